/*
 * Turns a response's status into an Error for the callers. A header is judged by its service
 * result alone, and a response of the wrong type is split into service faults and real mismatches.
 */
#include "tarnwick/client/service_result.hpp"

#include <fmt/format.h>

#include "lumvar/log.hpp"

namespace tarnwick_client {

namespace {
constexpr std::string_view kResultTarget = "tarnwick_client::session";
using tarnwick_types::Error;
using tarnwick_types::StatusCode;
}  // namespace

std::expected<void, Error> process_service_result(const tarnwick_types::ResponseHeader& header) {
  // Only Bad stops the caller; an Uncertain result passes like a Good one.
  if (!header.service_result.is_bad()) return {};
  LUMVAR_INFO(kResultTarget, fmt::format("Received a bad service result {} from the request", header.service_result));
  return std::unexpected(Error::make(header.service_result, "Received a bad service result from the server"));
}

Error process_unexpected_response(tarnwick_core::ResponseMessage response) {
  // A fault keeps the server's own status, while any other type becomes BadUnknownResponse with
  // the response's name in the text.
  if (response.is_service_fault()) {
    auto status = response.response_header().service_result;
    // The caller gets the status and decides what it means.
    LUMVAR_DEBUG(kResultTarget, fmt::format("Received a service fault of {} for the request", status));
    return Error::make(status, "Request returned ServiceFault");
  }
  auto text = fmt::format("Received an unexpected response to the request: {}", response.name());
  LUMVAR_ERROR(kResultTarget, text);
  return Error::make(StatusCode::BadUnknownResponse, std::move(text));
}

}  // namespace tarnwick_client
