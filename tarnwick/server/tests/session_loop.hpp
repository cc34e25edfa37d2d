#pragma once
// A client session's loop and a test's script run on an io_context of the test's own.

#include <chrono>

#include <asio/io_context.hpp>

#include "tarnwick/client/session.hpp"

namespace server_test {

// Runs `io` until `done`, for at most `limit`; whether it got there. Then stops the session and
// runs `io` until its loop and the script have unwound, and `after` more for what the stop sends.
// A script still waiting on the session would be woken through `io` when the session goes, after
// `io` has gone; a slow run may take longer to unwind than a fixed moment.
inline bool run_until_done(asio::io_context& io, tarnwick_client::Session& session, const bool& done,
                           std::chrono::steady_clock::duration limit,
                           std::chrono::milliseconds after = std::chrono::milliseconds(500)) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kStep = std::chrono::milliseconds(20);
  const auto deadline = Clock::now() + limit;
  while (!done && Clock::now() < deadline) io.run_for(kStep);
  const bool ended = done;
  session.stop();
  const auto unwound = Clock::now() + std::chrono::seconds(10);
  while (!done && Clock::now() < unwound) io.run_for(kStep);
  io.run_for(after);
  return ended;
}

}  // namespace server_test
