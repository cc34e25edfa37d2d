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
  if (request.max_response_size != 0 && (bound == 0 || request.max_response_size < bound))
    bound = request.max_response_size;
  return bound;
}

namespace {

constexpr std::uint32_t kOpSymbolicId = 0x20;
constexpr std::uint32_t kOpLocalizedText = 0x40;
constexpr std::uint32_t kOpAdditionalInfo = 0x80;
constexpr std::uint32_t kOpInnerStatus = 0x100;
constexpr std::uint32_t kOpInnerDiagnostics = 0x200;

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
  if (mask == 0) return std::nullopt;
  std::vector<DiagnosticInfo> out;
  out.reserve(infos.size());
  for (auto* info : infos) {
    if (info && *info) {
      out.push_back(std::move(**info));
      reduce(out.back(), mask);
    } else {
      out.emplace_back();
    }
  }
  return out;
}

}  // namespace services
}  // namespace tarnwick_server
