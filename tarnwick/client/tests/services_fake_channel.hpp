#pragma once
// A scripted stand-in for a session's channel: each request is answered by the
// next scripted reply (a response structure or an error), and every request
// sent is kept for inspection.

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnwick/client/request_handles.hpp"
#include "tarnwick/client/services/service_channel.hpp"
#include "tarnwick/types/generated/types.hpp"

namespace services_test {

namespace ua = tarnwick_types;
using tarnwick_client::Duration;
using tarnwick_client::ServiceMessage;
using Reply = std::function<std::expected<ServiceMessage, ua::Error>(const ua::DynEncodable& request)>;

class FakeChannel : public tarnwick_client::ServiceChannel {
 public:
  ua::RequestHeader make_request_header(Duration timeout) override {
    ua::RequestHeader h;
    h.request_handle = handles.next();
    h.timeout_hint = tarnwick_client::timeout_hint_ms(timeout);
    ++headers_made;
    return h;
  }

  asio::awaitable<std::expected<ServiceMessage, ua::Error>> send(ServiceMessage request, Duration timeout) override {
    timeouts.push_back(timeout);
    if (!connected) {
      co_return std::unexpected(
          ua::Error::make(ua::StatusCode::BadNotConnected, "Unable to send request, transport is not connected"));
    }
    if (delay > Duration::zero()) {
      // A server some way off: other callers run while this request is out.
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (hold || timeouts.size() > hold_after) {
      // A server that keeps the request: the caller waits until it gives up.
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (script.empty()) {
      sent.push_back(std::move(request));
      co_return std::unexpected(ua::Error::make(ua::StatusCode::BadTimeout, "nothing scripted"));
    }
    Reply reply = std::move(script.front());
    script.pop_front();
    auto result = reply(*request);
    sent.push_back(std::move(request));
    co_return result;
  }

  // Queues a reply that answers with `response` whatever the request was.
  template <typename T>
  void answer(T response) {
    script.push_back([r = std::make_shared<T>(std::move(response))](const ua::DynEncodable&)
                         -> std::expected<ServiceMessage, ua::Error> { return std::make_unique<T>(*r); });
  }
  void fail(ua::StatusCode status, std::string text) {
    script.push_back([status, text](const ua::DynEncodable&) -> std::expected<ServiceMessage, ua::Error> {
      return std::unexpected(ua::Error::make(status, text));
    });
  }
  void fault(ua::StatusCode status) {
    ua::ServiceFault f;
    f.response_header.service_result = status;
    answer(std::move(f));
  }

  bool closing() const override { return is_closing; }
  std::optional<std::chrono::steady_clock::time_point> behind_since() const override { return behind; }

  template <typename T>
  const T& request(std::size_t i) const {
    return dynamic_cast<const T&>(*sent.at(i));
  }

  tarnwick_client::RequestHandleCounter handles{1};
  std::size_t headers_made = 0;
  bool connected = true;
  bool hold = false;
  // How long each request waits for its answer.
  Duration delay{};
  // Requests after this many are kept like `hold` does.
  std::size_t hold_after = std::numeric_limits<std::size_t>::max();
  bool is_closing = false;  // a CloseSession of ours is under way
  std::optional<std::chrono::steady_clock::time_point> behind;  // what behind_since() says
  std::deque<Reply> script;
  std::vector<ServiceMessage> sent;
  std::vector<Duration> timeouts;
};

// Runs one awaitable to its end on a fresh io_context.
template <typename T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace services_test
