#pragma once
// Bounded multi-producer, single-consumer queue with a timed send.
//
// Senders are copyable handles; when the last one is dropped the queue ends for
// the receiver once it is drained. The receiver can close the queue: later sends
// fail with Closed, and entries still queued can be drained with try_receive.
// Dropping the receiver closes the queue and drops what it held.
// Single-threaded: every handle lives on the same executor.
//
// The receiver may install a direct consumer: a send into an empty queue first
// offers the entry to it, and an entry it takes is never queued, so a consumer
// that is idle handles it inside the sender's call with no hand-off.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/async/wait_queue.hpp"

namespace lumvar::async {

enum class SendError { Timeout, Closed };

namespace detail {
template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_closed = false;
  WaitQueue item_waiters;  // the receiver
  WaitQueue room_waiters;  // senders waiting for room
  std::function<bool(T&)> direct;  // takes (moves from) an entry offered to an empty queue
};
}  // namespace detail

template <typename T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    if (state_) ++state_->senders;
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender(QueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  bool is_closed() const { return !state_ || state_->receiver_closed; }
  explicit operator bool() const { return state_ != nullptr; }

  // Queues without waiting. The item is handed back when there is no room or the
  // queue is closed.
  std::optional<SendError> try_send(T& item) {
    if (is_closed()) return SendError::Closed;
    if (state_->items.size() >= state_->capacity) return SendError::Timeout;
    push(*state_, std::move(item));
    return std::nullopt;
  }

  // Queues the item, waiting at most `timeout` for room. On failure the item is
  // dropped. Does not suspend when there is room.
  asio::awaitable<std::optional<SendError>> send(T item, std::chrono::steady_clock::duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto state = state_;
    if (!state || state->receiver_closed) co_return SendError::Closed;
    if (state->items.size() < state->capacity) {
      push(*state, std::move(item));
      co_return std::nullopt;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout);
    while (true) {
      if (state->receiver_closed) co_return SendError::Closed;
      if (state->items.size() < state->capacity) break;
      auto which = co_await (state->room_waiters.async_wait(asio::use_awaitable) ||
                             timer.async_wait(asio::use_awaitable));
      if (which.index() == 1) co_return state->receiver_closed ? SendError::Closed : SendError::Timeout;
    }
    push(*state, std::move(item));
    co_return std::nullopt;
  }

 private:
  static void push(detail::QueueState<T>& state, T&& item) {
    if (state.items.empty() && state.direct && state.direct(item)) return;
    state.items.push_back(std::move(item));
    state.item_waiters.notify_one();
  }
  void release() {
    if (!state_) return;
    if (--state_->senders == 0) state_->item_waiters.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { release(); }

  // The next entry, or nullopt when the queue is closed (by the receiver, or by
  // the last sender leaving) and empty.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    while (true) {
      if (!state) co_return std::nullopt;
      // No declaration in the condition: g++ 12 destroys such a variable
      // too early inside a coroutine.
      std::optional<T> item = pop(*state);
      if (item) co_return item;
      if (state->receiver_closed || state->senders == 0) co_return std::nullopt;
      co_await state->item_waiters.async_wait(asio::use_awaitable);
    }
  }

  std::optional<T> try_receive() { return state_ ? pop(*state_) : std::nullopt; }

  // Suspends until an entry is queued, the queue ends or wake() is called;
  // returns at once when one of them already holds.
  asio::awaitable<void> wait_ready() {
    auto state = state_;
    if (!state || !state->items.empty() || state->receiver_closed || state->senders == 0) co_return;
    co_await state->item_waiters.async_wait(asio::use_awaitable);
  }
  // Ends a wait_ready (or lets a receive look again) without an entry.
  void wake() {
    if (state_) state_->item_waiters.notify_all();
  }

  // Offers entries sent into an empty queue to `consumer` first (see above).
  // The consumer must not send into this queue. close() removes it.
  void set_direct_consumer(std::function<bool(T&)> consumer) {
    if (state_ && !state_->receiver_closed) state_->direct = std::move(consumer);
  }

  // Stops every later send; entries already queued stay for try_receive.
  void close() {
    if (!state_ || state_->receiver_closed) return;
    state_->receiver_closed = true;
    state_->direct = nullptr;
    state_->room_waiters.notify_all();
  }

  bool closed_and_empty() const {
    return !state_ || ((state_->receiver_closed || state_->senders == 0) && state_->items.empty());
  }
  std::size_t size() const { return state_ ? state_->items.size() : 0; }

 private:
  static std::optional<T> pop(detail::QueueState<T>& state) {
    if (state.items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state.items.front()));
    state.items.pop_front();
    state.room_waiters.notify_one();
    return out;
  }
  void release() {
    if (!state_) return;
    close();
    state_->items.clear();
    state_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace lumvar::async
