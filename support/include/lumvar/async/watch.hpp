#pragma once
// Watch cell: one sender holds a current value, any number of receivers read it
// and wait for it to change. A send replaces the value and wakes every waiting
// receiver; receivers that were not waiting see the change on their next check
// (each keeps the version it last marked seen). Single-threaded.

#include <cstdint>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/async/wait_queue.hpp"

namespace lumvar::async::watch {

namespace detail {
template <typename T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitQueue waiters;
};
}  // namespace detail

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
    if (state_) {
      ++state_->receivers;
      seen_ = state_->version;
    }
  }
  Receiver(const Receiver& other) : Receiver(other.state_) { seen_ = other.seen_; }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (state_) --state_->receivers;
  }

  const T& borrow() const { return state_->value; }
  const T& borrow_and_update() {
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const { return state_->version != seen_; }
  void mark_seen() { seen_ = state_->version; }
  bool sender_alive() const { return state_->sender_alive; }

  // Waits for a value not yet seen and marks it seen. False when the sender is
  // gone and nothing new is left to see.
  asio::awaitable<bool> changed() {
    auto state = state_;
    while (true) {
      if (state->version != seen_) {
        seen_ = state->version;
        co_return true;
      }
      if (!state->sender_alive) co_return false;
      co_await state->waiters.async_wait(asio::use_awaitable);
    }
  }

  // Waits until the value satisfies `pred`; true, or false when the sender went
  // away first.
  template <typename Pred>
  asio::awaitable<bool> wait_for(Pred pred) {
    auto state = state_;
    while (true) {
      seen_ = state->version;
      if (pred(state->value)) co_return true;
      if (!state->sender_alive) co_return false;
      co_await state->waiters.async_wait(asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t seen_ = 0;
};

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

  void send(T value) {
    state_->value = std::move(value);
    bump();
  }
  // Changes the value in place; every receiver is woken.
  template <typename F>
  void send_modify(F&& f) {
    f(state_->value);
    bump();
  }
  const T& borrow() const { return state_->value; }
  Receiver<T> subscribe() const { return Receiver<T>(state_); }
  std::size_t receiver_count() const { return state_->receivers; }

 private:
  void bump() {
    ++state_->version;
    state_->waiters.notify_all();
  }
  void release() {
    if (!state_) return;
    state_->sender_alive = false;
    state_->waiters.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<detail::State<T>>(std::move(initial));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace lumvar::async::watch
