#pragma once
// Asynchronous mutex: waiters suspend instead of blocking the thread, and the
// lock passes to them in arrival order. Meant for sections that wait (a token
// renewal awaiting its reply) on one single-threaded executor.

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/async/wait_queue.hpp"

namespace lumvar::async {

class AsyncMutex {
  struct State {
    bool locked = false;
    WaitQueue waiters;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return state_ != nullptr; }

    void unlock() {
      if (!state_) return;
      // Hand the lock straight to the oldest waiter so nobody can barge in.
      if (!state_->waiters.notify_one()) state_->locked = false;
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    auto state = state_;
    if (!state->locked) {
      state->locked = true;
      co_return Guard(state);
    }
    // A waiter is only completed by a hand-over (the lock stays marked locked);
    // a cancelled waiter is removed from the queue and never owns it.
    co_await state->waiters.async_wait(asio::use_awaitable);
    co_return Guard(state);
  }

  Guard try_lock() {
    if (state_->locked) return Guard();
    state_->locked = true;
    return Guard(state_);
  }

  bool is_locked() const { return state_->locked; }
  std::size_t waiting() const { return state_->waiters.size(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumvar::async
