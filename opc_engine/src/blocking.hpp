#pragma once
// Synchronous work (file scans, key derivations, key generation) kept off the engine thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/log.hpp"

namespace opc_engine::detail {

// Runs `work` on its own thread and waits for it without blocking the engine
// thread; nullopt when it has not finished within `limit`.
template <class T>
asio::awaitable<std::optional<T>> run_blocking(std::function<T()> work, std::chrono::milliseconds limit) {
  struct State {
    std::mutex mutex;
    std::optional<T> result;
  };
  auto state = std::make_shared<State>();
  std::thread([state, work = std::move(work)]() mutable {
    lumvar::log::set_thread_name("opc-blocking");
    auto r = work();
    std::lock_guard lock(state->mutex);
    state->result = std::move(r);
  }).detach();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      std::lock_guard lock(state->mutex);
      if (state->result) co_return std::move(state->result);
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Work on the PKI folders: a disk that hangs must not hold up the engine or a connection.
inline constexpr std::chrono::seconds kPkiFileWorkLimit{10};

}  // namespace opc_engine::detail
