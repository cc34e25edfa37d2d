// Call.

#include "services/frame.hpp"
#include "tarnwick/client/services/session_services.hpp"

namespace tarnwick_client {

using namespace detail;
namespace ua = tarnwick_types;

// Sends the whole span in one Call request and hands back the results in the order the server gave
// them, so a caller pairs result i with methods[i]. An empty span is refused before anything is
// exchanged with the server.
asio::awaitable<ServiceResult<std::vector<ua::CallMethodResult>>> SessionServices::call(
    std::span<const ua::CallMethodRequest> methods) {
  Frame f(log_number(), kMethodTarget);
  ua::CallRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  f.opening("Call", {lumvar::log::field("num_method_calls", methods.size())});
  if (methods.empty()) {
    co_return std::unexpected(f.refuse(StatusCode::BadNothingToDo,
                                       "call(), was not supplied with any methods to call",
                                       "call was not supplied with any methods to call"));
  }
  request.methods_to_call = copy_list(methods);
  auto response = co_await exchange<ua::CallResponse>(channel_, f, std::move(request), settings_.request_timeout);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto& r = **response;
  // A Bad service result is the call's error, whatever the results say: a
  // server that refused the whole call has no method results to offer.
  if (r.response_header.service_result.is_bad()) {
    if (auto ok = process_service_result(f, r.response_header); !ok) co_return std::unexpected(ok.error());
  }
  // Tested after the Bad check, so a refused call without a list is reported under the server's
  // own status and not as BadUnexpectedError.
  if (!r.results) {
    co_return std::unexpected(f.refuse(StatusCode::BadUnexpectedError,
                                       "call(), expecting a result from the call to the server, got nothing"));
  }
  // Pairing by position needs equal counts: three methods answered by two results end here, and no
  // partial list is returned.
  if (r.results->size() != methods.size()) {
    co_return std::unexpected(f.refuse(
        StatusCode::BadUnexpectedError,
        fmt::format("call(), expecting {} results from the call to the server, got {} results", methods.size(),
                    r.results->size())));
  }
  co_return std::move(*r.results);
}

asio::awaitable<ServiceResult<ua::CallMethodResult>> SessionServices::call_single(const ua::CallMethodRequest& method) {
  // The span of length one points at the caller's object, which must stay alive until this
  // coroutine has finished.
  auto results = co_await call(std::span<const ua::CallMethodRequest>(&method, 1));
  if (!results) co_return std::unexpected(std::move(results.error()));
  // front() needs no test for an empty list, because call() succeeds only when the count equals
  // the one method sent.
  co_return std::move(results->front());
}

}  // namespace tarnwick_client
