#pragma once
// The common frame of every client service call: log texts with the session
// prefix, the refusal of empty input, the exchange over the channel with the
// response-type check, and the service-result check.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

// g++ 12 mistakes Asio's aligned coroutine-frame allocation for a mismatched
// new/delete pair once a coroutine body is inlined; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "lumvar/log.hpp"
#include "tarnwick/client/services/service_channel.hpp"
#include "tarnwick/types/generated/types.hpp"

namespace tarnwick_client::detail {

using tarnwick_types::Error;
using tarnwick_types::StatusCode;

inline constexpr std::string_view kAttributesTarget = "tarnwick_client::session::services::attributes";
inline constexpr std::string_view kMethodTarget = "tarnwick_client::session::services::method";
inline constexpr std::string_view kViewTarget = "tarnwick_client::session::services::view";
inline constexpr std::string_view kSubscriptionServiceTarget =
    "tarnwick_client::session::services::subscriptions::service";
inline constexpr std::string_view kSubscriptionsTarget = "tarnwick_client::session::services::subscriptions";
inline constexpr std::string_view kSubscriptionStateTarget = "tarnwick_client::session::services::subscriptions::state";
inline constexpr std::string_view kEventLoopTarget =
    "tarnwick_client::session::services::subscriptions::event_loop_state";
inline constexpr std::string_view kSessionTarget = "tarnwick_client::session";

class Frame {
 public:
  Frame(std::uint32_t log_number, std::string_view target) : number_(log_number), target_(target) {}

  std::string text(std::string_view t) const { return fmt::format("session:{} {}", number_, t); }
  void error(std::string_view t) const { LUMVAR_ERROR(target_, text(t)); }
  void warn(std::string_view t) const { LUMVAR_WARN(target_, text(t)); }
  void info(std::string_view t) const { LUMVAR_INFO(target_, text(t)); }
  void debug(std::string_view t) const { LUMVAR_DEBUG(target_, text(t)); }
  bool debug_enabled() const { return lumvar::log::enabled(lumvar::log::Level::Debug, target_); }
  // The DEBUG event that opens a call, "Sending <Service> request", with its fields.
  void opening(std::string_view service, std::initializer_list<lumvar::log::Field> fields) const {
    if (!lumvar::log::enabled(lumvar::log::Level::Debug, target_)) return;
    lumvar::log::emit(lumvar::log::Level::Debug, target_, text(fmt::format("Sending {} request", service)), fields);
  }
  // Logs `log_text` at ERROR and yields the error with `context`.
  Error refuse(StatusCode status, std::string_view log_text, std::string_view context) const {
    error(log_text);
    return Error::make(status, std::string(context));
  }
  Error refuse(StatusCode status, std::string_view text_and_context) const {
    return refuse(status, text_and_context, text_and_context);
  }
  std::uint32_t number() const { return number_; }
  std::string_view target() const { return target_; }

 private:
  std::uint32_t number_;
  std::string_view target_;
};

// "Read" for a ReadResponse, "ServiceFault" for a fault.
std::string response_service_name(const tarnwick_types::DynEncodable& response);
// The service name, then the response structure's debug text in parentheses.
std::string response_debug_text(const tarnwick_types::DynEncodable& response);

// Passes a Good or Uncertain service result; a Bad one is logged at INFO and
// becomes the call's error.
std::expected<void, Error> process_service_result(const Frame& f, const tarnwick_types::ResponseHeader& header);
// The error of a response of the wrong type: a ServiceFault's service result,
// else BadUnknownResponse naming the response's service.
Error process_unexpected_response(const Frame& f, const tarnwick_types::DynEncodable& response);

template <typename T>
std::size_t count_of(const std::optional<std::vector<T>>& v) {
  return v ? v->size() : 0;
}

template <typename T>
std::optional<std::vector<T>> copy_list(std::span<const T> items) {
  return std::vector<T>(items.begin(), items.end());
}

// Sends `request` and checks the response type. When the response is not a
// `Resp`, `failure_text` (if any; "{}" becomes the response's debug text) is
// logged at ERROR and the unexpected-response error returned. A ServiceFault
// whose status `expected_fault` accepts (asked when it arrives) is an ordinary
// answer: its text is logged at DEBUG.
template <typename Resp, typename Req>
asio::awaitable<std::expected<std::unique_ptr<Resp>, Error>> exchange(
    ServiceChannel& channel, const Frame& f, Req request, Duration timeout, std::string_view failure_text = {},
    std::function<bool(StatusCode)> expected_fault = {}) {
  auto sent = co_await channel.send(std::make_unique<Req>(std::move(request)), timeout);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  ServiceMessage response = std::move(*sent);
  if (!response) co_return std::unexpected(Error::make(StatusCode::BadUnknownResponse, "Empty response"));
  if (auto* typed = dynamic_cast<Resp*>(response.get())) {
    response.release();
    co_return std::unique_ptr<Resp>(typed);
  }
  if (!failure_text.empty()) {
    const auto* fault = dynamic_cast<const tarnwick_types::ServiceFault*>(response.get());
    const bool expected = fault && expected_fault && expected_fault(fault->response_header.service_result);
    std::string text = failure_text.find("{}") != std::string_view::npos
                           ? fmt::format(fmt::runtime(failure_text), response_debug_text(*response))
                           : std::string(failure_text);
    if (expected) {
      f.debug(text);
    } else {
      f.error(text);
    }
  }
  co_return std::unexpected(process_unexpected_response(f, *response));
}

}  // namespace tarnwick_client::detail
