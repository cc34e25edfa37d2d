#pragma once
// What the session and its event loop share: the connect log target, the session's log line and
// the wait that never ends by itself.

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lumvar/async/wait_queue.hpp"

namespace tarnwick_client::session_lines {

inline constexpr std::string_view kConnectTarget = "tarnwick_client::session::connect";

inline std::string session_line(std::uint32_t log_id, std::string_view text) {
  return fmt::format("session:{} {}", log_id, text);
}

// Waits for ever (until cancelled).
inline asio::awaitable<void> never() {
  lumvar::async::WaitQueue nobody;
  co_await nobody.async_wait(asio::use_awaitable);
}

}  // namespace tarnwick_client::session_lines
