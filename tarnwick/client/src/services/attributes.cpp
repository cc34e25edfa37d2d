// Read, Write and HistoryRead.

#include "services/frame.hpp"
#include "tarnwick/client/services/session_services.hpp"

namespace tarnwick_client {

using namespace detail;
namespace ua = tarnwick_types;

// Asio starts a coroutine only when it is awaited, so the memory behind `nodes` must stay valid
// until the list is copied into the request below. That copy is made before the first suspension,
// after which the caller's list is no longer used.
asio::awaitable<ServiceResult<std::vector<ua::DataValue>>> SessionServices::read(std::span<const ua::ReadValueId> nodes,
                                                                                ua::TimestampsToReturn timestamps,
                                                                                double max_age) {
  Frame f(log_number(), kAttributesTarget);
  ua::ReadRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  request.max_age = max_age;
  request.timestamps_to_return = timestamps;
  f.opening("Read", {lumvar::log::field("nodes_to_read", nodes.size()),
                     lumvar::log::field("timestamps_to_return", static_cast<int>(timestamps)),
                     lumvar::log::field("max_age", max_age)});
  // An empty list ends the call here, after the opening event is logged but before anything is
  // sent.
  if (nodes.empty()) {
    co_return std::unexpected(f.refuse(StatusCode::BadNothingToDo, "read(), was not supplied with any nodes to read",
                                       "read was not supplied with any nodes to read"));
  }
  request.nodes_to_read = copy_list(nodes);
  // The failure text has no placeholder, so a response of another type is logged with these words
  // alone. If sending itself fails, that error is returned without this text.
  auto response = co_await exchange<ua::ReadResponse>(channel_, f, std::move(request), settings_.request_timeout,
                                                      "read() value failed");
  if (!response) co_return std::unexpected(std::move(response.error()));
  f.debug("read(), success");
  // A response of the right type can still carry a bad service result in its header, which becomes
  // the error of the whole call.
  if (auto ok = process_service_result(f, (*response)->response_header); !ok) co_return std::unexpected(ok.error());
  // The result list is optional in the response; an absent one becomes an empty vector, so callers
  // handle a single form.
  co_return std::move((*response)->results).value_or(std::vector<ua::DataValue>{});
}

// Follows the same steps as read, including the need for `nodes` to stay valid until it is copied.
asio::awaitable<ServiceResult<std::vector<ua::StatusCode>>> SessionServices::write(
    std::span<const ua::WriteValue> nodes) {
  Frame f(log_number(), kAttributesTarget);
  ua::WriteRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  f.opening("Write", {lumvar::log::field("num_nodes_to_write", nodes.size())});
  if (nodes.empty()) {
    co_return std::unexpected(f.refuse(StatusCode::BadNothingToDo,
                                       "write(), was not supplied with any nodes to write",
                                       "write was not supplied with any nodes to write"));
  }
  request.nodes_to_write = copy_list(nodes);
  // The "{}" is filled by exchange with the debug text of the unexpected response, not with a
  // status.
  auto response = co_await exchange<ua::WriteResponse>(channel_, f, std::move(request), settings_.request_timeout,
                                                       "write() failed {}");
  if (!response) co_return std::unexpected(std::move(response.error()));
  f.debug("write(), success");
  if (auto ok = process_service_result(f, (*response)->response_header); !ok) co_return std::unexpected(ok.error());
  // The codes are handed back unexamined: a good service result says nothing about a single node,
  // so the caller must look at each entry.
  co_return std::move((*response)->results).value_or(std::vector<ua::StatusCode>{});
}

// Differs from read in what it sends: the details are wrapped in an extension object, and a flag
// asks for continuation points to be released. `nodes` must again stay valid until the copy.
asio::awaitable<ServiceResult<std::vector<ua::HistoryReadResult>>> SessionServices::history_read(
    ua::HistoryReadDetails details, ua::TimestampsToReturn timestamps, bool release_continuation_points,
    std::span<const ua::HistoryReadValueId> nodes) {
  Frame f(log_number(), kAttributesTarget);
  ua::HistoryReadRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  // opening checks the level itself, but its arguments are built before the call; this outer test
  // avoids rendering the details as text when debug logging is off.
  if (f.debug_enabled()) {
    f.opening("HistoryRead", {lumvar::log::field("details", ua::debug_text(details)),
                              lumvar::log::field("timestamps_to_return", static_cast<int>(timestamps)),
                              lumvar::log::field("release_continuation_points", release_continuation_points),
                              lumvar::log::field("num_nodes_to_read", nodes.size())});
  }
  // No refusal of an empty list: the server decides.
  request.history_read_details = details.to_extension_object();
  request.timestamps_to_return = timestamps;
  request.release_continuation_points = release_continuation_points;
  request.nodes_to_read = copy_list(nodes);
  // This runs after the copy because it prints the request's own list, and the guard spares the
  // formatting of every node when tracing is off.
  if (lumvar::log::enabled(lumvar::log::Level::Trace, kAttributesTarget)) {
    LUMVAR_TRACE(kAttributesTarget,
                 f.text(fmt::format("history_read() requested to read nodes {}", ua::debug_text(request.nodes_to_read))));
  }
  auto response = co_await exchange<ua::HistoryReadResponse>(channel_, f, std::move(request),
                                                             settings_.request_timeout, "history_read() value failed");
  if (!response) co_return std::unexpected(std::move(response.error()));
  f.debug("history_read(), success");
  if (auto ok = process_service_result(f, (*response)->response_header); !ok) co_return std::unexpected(ok.error());
  // Bad statuses inside single results are not turned into an error here.
  co_return std::move((*response)->results).value_or(std::vector<ua::HistoryReadResult>{});
}

}  // namespace tarnwick_client
