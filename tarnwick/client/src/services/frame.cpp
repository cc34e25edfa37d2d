/*
 * Names responses for log texts and turns failed ones into errors. A response of the expected type
 * has its header's service result checked, while one of another type always becomes an error. Both
 * paths log with the session prefix supplied by the frame.
 */
#include "services/frame.hpp"

#include "tarnwick/types/debug.hpp"

namespace tarnwick_client::detail {

std::string response_service_name(const tarnwick_types::DynEncodable& response) {
  std::string_view full = response.type_name();
  // In "a::ReadResponse" the last "::" is at 1, so three characters go and "ReadResponse" stays.
  if (auto colon = full.rfind("::"); colon != std::string_view::npos) full.remove_prefix(colon + 2);
  std::string name(full);
  constexpr std::string_view kSuffix = "Response";
  // The strict size test keeps a type named just "Response" from ending up with an empty name.
  if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
  return name;
}

std::string response_debug_text(const tarnwick_types::DynEncodable& response) {
  std::string body;
  {
    tarnwick_types::DebugWriter w(body, false);
    response.fmt_debug(w);
  }
  return fmt::format("{}({})", response_service_name(response), body);
}

std::expected<void, Error> process_service_result(const Frame& f, const tarnwick_types::ResponseHeader& header) {
  StatusCode status = header.service_result;
  // Uncertain passes too, since only bad statuses are stopped.
  if (!status.is_bad()) return {};
  LUMVAR_INFO(kSessionTarget, f.text(fmt::format("Received a bad service result {} from the request", status)));
  return std::unexpected(Error::make(status, "Received a bad service result from the server"));
}

Error process_unexpected_response(const Frame& f, const tarnwick_types::DynEncodable& response) {
  // The cast gives null for any type but a fault, which then falls through to BadUnknownResponse.
  if (const auto* fault = dynamic_cast<const tarnwick_types::ServiceFault*>(&response)) {
    StatusCode status = fault->response_header.service_result;
    // The caller gets the status and decides what it means.
    LUMVAR_DEBUG(kSessionTarget, f.text(fmt::format("Received a service fault of {} for the request", status)));
    return Error::make(status, "Request returned ServiceFault");
  }
  std::string text = fmt::format("Received an unexpected response to the request: {}", response_service_name(response));
  LUMVAR_ERROR(kSessionTarget, f.text(text));
  return Error::make(StatusCode::BadUnknownResponse, text);
}

}  // namespace tarnwick_client::detail
