#pragma once
// Owned coroutines and bounded waits.
//
// Task<T>: a coroutine spawned on an executor whose handle owns it. Dropping the
// handle cancels the coroutine (terminal cancellation of whatever it awaits), so
// an abandoned operation unwinds instead of running on unobserved. join() waits
// for its result. A coroutine its executor's context destroyed unrun (the context
// stopped and went with the coroutine suspended) counts as done.
//
// ContextTeardown: held on a thread while it destroys a context that still has
// coroutines suspended on it.
//
// with_timeout: runs an awaitable against a timer; on expiry the awaitable is
// cancelled and unwound before with_timeout returns.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/async/wait_queue.hpp"

namespace lumvar::async {

// void results travel as Unit.
struct Unit {};

template <typename T>
using TaskValue = std::conditional_t<std::is_void_v<T>, Unit, T>;

// A context destroyed with coroutines suspended on it destroys their frames in an order of its
// own: one side of an `||` before the other, a task's frames before the frame that holds its
// handle. A cancellation emitted then, by a handle dropped with a later frame, walks into the
// cancellation handlers that the freed frames' operations left installed. While one of these
// lives on a thread, dropping or cancelling a Task there emits nothing: the context takes the
// coroutine with it, and no handler of that context will run again.
class ContextTeardown {
 public:
  ContextTeardown() { ++depth(); }
  ~ContextTeardown() { --depth(); }
  ContextTeardown(const ContextTeardown&) = delete;
  ContextTeardown& operator=(const ContextTeardown&) = delete;
  static bool active() { return depth() > 0; }

 private:
  static int& depth() {
    thread_local int d = 0;
    return d;
  }
};

template <typename T>
class Task {
  struct State {
    asio::cancellation_signal signal;
    std::optional<TaskValue<T>> result;
    std::exception_ptr error;
    bool done = false;
    WaitQueue joiners;
  };

 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { cancel(); }

  template <typename Executor>
  static Task spawn(const Executor& ex, asio::awaitable<T> work) {
    Task task;
    auto state = std::make_shared<State>();
    task.state_ = state;
    auto slot = state->signal.slot();
    // The completion handler lives in the coroutine's bottom frame: it goes uncalled only when
    // the frames are destroyed without the coroutine ending, and then the state says so.
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(ex, std::move(work),
                     asio::bind_cancellation_slot(slot, [held = Held{state}](std::exception_ptr e) {
                       if (!e) held.state->result.emplace();
                       finish(*held.state, e);
                     }));
    } else {
      asio::co_spawn(ex, std::move(work),
                     asio::bind_cancellation_slot(slot, [held = Held{state}](std::exception_ptr e, T value) {
                       if (!e) held.state->result.emplace(std::move(value));
                       finish(*held.state, e);
                     }));
    }
    return task;
  }

  bool valid() const { return state_ != nullptr; }
  bool done() const { return state_ && state_->done; }

  // Asks the coroutine to stop; it unwinds at its current wait.
  void cancel() {
    if (state_ && !state_->done && !ContextTeardown::active()) state_->signal.emit(asio::cancellation_type::terminal);
  }

  // Lets the coroutine run on without an owner.
  void detach() { state_.reset(); }

  // The coroutine's result; nullopt when it ended by an exception (cancellation
  // included). Cancelling the joiner does not cancel the task.
  asio::awaitable<std::optional<TaskValue<T>>> join() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    while (!state->done) co_await state->joiners.async_wait(asio::use_awaitable);
    co_return std::move(state->result);
  }

  std::exception_ptr error() const { return state_ ? state_->error : nullptr; }

 private:
  // The state as the completion handler holds it: the last holder marks the task done, without
  // waking joiners (they wait in the same context, which is going too).
  struct Held {
    std::shared_ptr<State> state;
    explicit Held(std::shared_ptr<State> s) : state(std::move(s)) {}
    Held(Held&&) noexcept = default;
    Held(const Held&) = delete;
    ~Held() {
      if (state) state->done = true;
    }
  };
  static void finish(State& state, std::exception_ptr e) {
    state.error = e;
    state.done = true;
    state.joiners.notify_all();
  }
  std::shared_ptr<State> state_;
};

template <typename T, typename Executor>
Task<T> spawn_task(const Executor& ex, asio::awaitable<T> work) {
  return Task<T>::spawn(ex, std::move(work));
}

// The awaitable's result, or nullopt when the timeout came first.
template <typename T>
asio::awaitable<std::optional<TaskValue<T>>> with_timeout(asio::awaitable<T> op,
                                                          std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (result.index() != 0) co_return std::nullopt;
  if constexpr (std::is_void_v<T>) {
    co_return Unit{};
  } else {
    co_return std::get<0>(std::move(result));
  }
}

}  // namespace lumvar::async
