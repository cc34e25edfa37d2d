#pragma once
// One-shot reply channel: one value travels once from a Sender to a Receiver.
// The Receiver learns when the Sender is dropped without sending (nullopt), and
// the Sender learns when nobody waits any more (send returns false, is_closed).
// Single-threaded: both ends live on the same executor.

#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/async/wait_queue.hpp"

namespace lumvar::async::oneshot {

namespace detail {
template <typename T>
struct State {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitQueue waiters;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Hands the value over. False when the receiver is gone (the value is dropped)
  // or this sender was already used.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    state->sender_alive = false;
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    state->waiters.notify_all();
    return true;
  }

  // As send, but a receiver waiting on this thread resumes inside the call
  // (its continuation runs before this returns): a reply handed over without a
  // trip through the event loop's queue.
  bool send_inline(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    state->sender_alive = false;
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    state->waiters.notify_one_inline();
    state->waiters.notify_all();
    return true;
  }

  bool is_closed() const { return !state_ || !state_->receiver_alive; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void release() {
    if (!state_) return;
    state_->sender_alive = false;
    state_->waiters.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The value, or nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    while (!state->value && state->sender_alive) co_await state->waiters.async_wait(asio::use_awaitable);
    if (state->value) {
      std::optional<T> out = std::move(state->value);
      state->value.reset();
      co_return out;
    }
    co_return std::nullopt;
  }

  // Completes (void(std::error_code)) once the sender has sent or been dropped;
  // try_receive then tells which. Unlike receive() it needs no coroutine of its
  // own, so a caller that waits on every request allocates no frame for it.
  template <typename CompletionToken>
  auto async_wait_done(CompletionToken&& token) {
    return state_->waiters.async_wait(std::forward<CompletionToken>(token));
  }

  // Without waiting: the value if it has arrived.
  std::optional<T> try_receive() {
    if (!state_ || !state_->value) return std::nullopt;
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

  // Closed: the sender has sent or been dropped.
  bool sender_done() const { return !state_ || !state_->sender_alive; }

 private:
  void release() {
    if (!state_) return;
    state_->receiver_alive = false;
    state_->value.reset();
    state_.reset();
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace lumvar::async::oneshot
