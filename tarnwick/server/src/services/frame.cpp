/*
 * Supplies what the service handlers share around their own work: reply headers and faults, the
 * context handed to node managers, byte limits for answers, and diagnostics cut down to what the
 * client asked for. Every limit here uses 0 for "no limit", so two limits combine to the smaller
 * non-zero one, and page_bound narrows what response_bound returns. operation_diagnostics moves
 * the details out of the handler's items, so it has to run after the managers have filled them.
 * largest_answer needs no handler result: it derives a size ceiling from the request and the
 * configuration.
 */
#include "services/frame.hpp"

#include "tarnwick/server/info.hpp"
#include "tarnwick/types/date_time.hpp"

namespace tarnwick_server {

tarnwick_types::ResponseHeader response_header(std::uint32_t request_handle, StatusCode result) {
  tarnwick_types::ResponseHeader h;
  h.timestamp = tarnwick_types::DateTime::now();
  h.request_handle = request_handle;
  h.service_result = result;
  return h;
}

tarnwick_core::ResponseMessage service_fault(std::uint32_t request_handle, StatusCode status) {
  tarnwick_types::ServiceFault f;
  f.response_header = response_header(request_handle, status);
  return tarnwick_core::ResponseMessage(std::move(f));
}

namespace services {

std::shared_ptr<const RequestContextShared> make_context(const ServiceRequest& request) {
  auto shared = std::make_shared<RequestContextShared>();
  shared->user = request.user;
  shared->session_id = request.session_id;
  shared->session = request.session;
  shared->server = request.server;
  return shared;
}

ServiceResponse fault(const ServiceRequest& request, StatusCode status) {
  return ServiceResponse{service_fault(request.request_handle, status), request.request_id};
}

std::size_t response_bound(const ServiceRequest& request) {
  std::size_t bound = 0;
  if (request.server && request.server->info && request.server->info->config)
    bound = static_cast<std::size_t>(request.server->info->config->max_message_size);
  // The client's bound wins when it is smaller or when the server has none: 65536 and 8192 give
  // 8192, 0 and 8192 give 8192, 65536 and 0 stay at 65536.
  if (request.max_response_size != 0 && (bound == 0 || request.max_response_size < bound))
    bound = request.max_response_size;
  return bound;
}

std::size_t page_bound(const ServiceRequest& request) {
  std::size_t bound = response_bound(request);
  std::size_t page = 0;
  if (request.server && request.server->info && request.server->info->config)
    page = static_cast<std::size_t>(request.server->info->config->max_page_bytes);
  if (page != 0 && (bound == 0 || page < bound)) bound = page;
  return bound;
}

namespace {

constexpr std::uint32_t kOpSymbolicId = 0x20;
constexpr std::uint32_t kOpLocalizedText = 0x40;
constexpr std::uint32_t kOpAdditionalInfo = 0x80;
constexpr std::uint32_t kOpInnerStatus = 0x100;
constexpr std::uint32_t kOpInnerDiagnostics = 0x200;

// Clears each field whose bit is missing from the mask and applies the same mask at every nested
// level. With 0x60 the symbolic id and localized text stay, while the additional info, inner
// status and nested record go.
void reduce(DiagnosticInfo& info, std::uint32_t mask) {
  if (!(mask & kOpSymbolicId)) info.symbolic_id.reset();
  if (!(mask & kOpLocalizedText)) info.localized_text.reset();
  if (!(mask & kOpAdditionalInfo)) info.additional_info.reset();
  if (!(mask & kOpInnerStatus)) info.inner_status_code.reset();
  if (!(mask & kOpInnerDiagnostics)) {
    info.inner_diagnostic_info.reset();
  } else if (info.inner_diagnostic_info) {
    reduce(*info.inner_diagnostic_info, mask);
  }
}

}  // namespace

std::optional<std::vector<DiagnosticInfo>> operation_diagnostics(
    std::uint32_t mask, std::span<std::optional<DiagnosticInfo>* const> infos) {
  // Returns before anything is moved, so the callers' diagnostics stay untouched with a mask of 0.
  if (mask == 0) return std::nullopt;
  std::vector<DiagnosticInfo> out;
  out.reserve(infos.size());
  for (auto* info : infos) {
    if (info && *info) {
      out.push_back(std::move(**info));
      reduce(out.back(), mask);
    } else {
      // An operation without details still gets an empty entry, which keeps entry i matched to
      // operation i.
      out.emplace_back();
    }
  }
  return out;
}

}  // namespace services

namespace {

// The operations of a request answered with a status each, for the kinds answered so.
std::optional<std::size_t> status_operations(const tarnwick_core::RequestMessage& request) {
  using namespace tarnwick_types;
  // An absent list counts as 0 operations, which is still a value; nullopt is kept for kinds that
  // are not answered this way.
  auto count = [](const auto& list) -> std::size_t { return list ? list->size() : 0; };
  if (const auto* r = request.get_if<WriteRequest>()) return count(r->nodes_to_write);
  if (const auto* r = request.get_if<AddReferencesRequest>()) return count(r->references_to_add);
  if (const auto* r = request.get_if<DeleteNodesRequest>()) return count(r->nodes_to_delete);
  if (const auto* r = request.get_if<DeleteReferencesRequest>()) return count(r->references_to_delete);
  if (const auto* r = request.get_if<SetMonitoringModeRequest>()) return count(r->monitored_item_ids);
  if (const auto* r = request.get_if<DeleteMonitoredItemsRequest>()) return count(r->monitored_item_ids);
  if (const auto* r = request.get_if<DeleteSubscriptionsRequest>()) return count(r->subscription_ids);
  return std::nullopt;
}

}  // namespace

std::size_t largest_answer(const tarnwick_core::RequestMessage& request, const ServerConfig& config,
                           std::size_t message_bound) {
  using K = tarnwick_core::RequestMessage::Kind;
  auto within = [message_bound](std::size_t bytes) {
    // A message bound of 0 must not win the comparison, or it would turn a known size into "no
    // limit".
    return message_bound != 0 && message_bound < bytes ? message_bound : bytes;
  };
  switch (request.kind()) {
    case K::Browse: case K::BrowseNext: case K::HistoryRead: case K::QueryFirst: case K::QueryNext:
      return config.max_page_bytes == 0 ? message_bound : within(static_cast<std::size_t>(config.max_page_bytes));
    default:
      break;
  }
  // Diagnostics carry text of varying length, so the operation count alone gives no ceiling and
  // only the message bound holds.
  if (request.request_header().return_diagnostics.bits != 0) return message_bound;
  // A fault is smaller than any of these answers.
  const auto operations = status_operations(request);
  if (!operations) return message_bound;
  // Each answer of a status per operation has the same encoded form, whatever its kind.
  return within(services::status_answer_bytes<tarnwick_types::WriteResponse>(*operations));
}

}  // namespace tarnwick_server
