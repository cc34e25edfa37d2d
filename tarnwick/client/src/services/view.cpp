// Browse and BrowseNext.

#include "services/frame.hpp"
#include "tarnwick/client/services/session_services.hpp"

namespace tarnwick_client {

using namespace detail;
namespace ua = tarnwick_types;

// Asks the server for the references of all given nodes in one request. It refuses an empty span
// first, then passes on a failed exchange, then a Bad service result, and only after these touches
// the results.
asio::awaitable<ServiceResult<std::vector<ua::BrowseResult>>> SessionServices::browse(
    std::span<const ua::BrowseDescription> nodes, std::uint32_t max_references_per_node,
    std::optional<ua::ViewDescription> view) {
  Frame f(log_number(), kViewTarget);
  ua::BrowseRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  f.opening("Browse", {lumvar::log::field("num_nodes_to_browse", nodes.size())});
  if (nodes.empty()) {
    co_return std::unexpected(f.refuse(StatusCode::BadNothingToDo, "browse was not supplied with any nodes to browse"));
  }
  // Without a view the request keeps its default ViewDescription. The argument is the coroutine's
  // own copy, so it can be moved from.
  if (view) request.view = std::move(*view);
  request.requested_max_references_per_node = max_references_per_node;
  request.nodes_to_browse = copy_list(nodes);
  auto response = co_await exchange<ua::BrowseResponse>(channel_, f, std::move(request), settings_.request_timeout,
                                                        "browse failed");
  if (!response) co_return std::unexpected(std::move(response.error()));
  f.debug("browse, success");
  if (auto ok = process_service_result(f, (*response)->response_header); !ok) co_return std::unexpected(ok.error());
  // An absent results list becomes an empty vector, so a success can carry no entries even though
  // nodes were asked for.
  co_return std::move((*response)->results).value_or(std::vector<ua::BrowseResult>{});
}

// Continues earlier browses from their continuation points, in the same order of checks as
// browse(). The points are copied into the request, so the caller's span is not consumed.
asio::awaitable<ServiceResult<std::vector<ua::BrowseResult>>> SessionServices::browse_next(
    std::span<const ua::ByteString> continuation_points, bool release_continuation_points) {
  Frame f(log_number(), kViewTarget);
  ua::BrowseNextRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  f.opening("BrowseNext", {lumvar::log::field("num_continuation_points", continuation_points.size()),
                           lumvar::log::field("release_continuation_points", release_continuation_points)});
  if (continuation_points.empty()) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadNothingToDo, "browse_next was not supplied with any continuation points"));
  }
  // With true the server frees the points and sends no further references. OPC UA leaves the
  // results empty in that case, which the last line turns into an empty vector and not an error.
  request.release_continuation_points = release_continuation_points;
  request.continuation_points = copy_list(continuation_points);
  auto response = co_await exchange<ua::BrowseNextResponse>(channel_, f, std::move(request),
                                                            settings_.request_timeout, "browse_next failed");
  if (!response) co_return std::unexpected(std::move(response.error()));
  f.debug("browse_next, success");
  if (auto ok = process_service_result(f, (*response)->response_header); !ok) co_return std::unexpected(ok.error());
  co_return std::move((*response)->results).value_or(std::vector<ua::BrowseResult>{});
}

}  // namespace tarnwick_client
