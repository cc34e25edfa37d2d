#pragma once
// Turning the two failure shapes of a response into errors: a bad service
// result in the expected response, and a response of another type (most often
// a ServiceFault).

#include <expected>

#include "tarnwick/core/response_message.hpp"
#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/structs/response_header.hpp"

namespace tarnwick_client {

// Good and Uncertain pass; Bad becomes an error with the service result unchanged.
std::expected<void, tarnwick_types::Error> process_service_result(const tarnwick_types::ResponseHeader& header);

// A ServiceFault keeps the server's status ("Request returned ServiceFault");
// any other response is BadUnknownResponse naming its service.
tarnwick_types::Error process_unexpected_response(tarnwick_core::ResponseMessage response);

}  // namespace tarnwick_client
