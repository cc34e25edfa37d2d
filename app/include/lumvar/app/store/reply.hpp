#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lumvar::app::store {

// One answer from a background thread to the GUI. The GUI polls it during its frames; waiting
// is only for the exit flush, and always bounded. A job dropped without answering (its worker
// never started, or its store went away) closes the reply, so nobody waits for it.
template <typename T>
class Reply {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  // The job's end. Copies share one end; the last one to go closes the reply if nothing was
  // sent.
  class Sender {
   public:
    void send(T value) const {
      {
        std::lock_guard lock(guard_->state->mutex);
        guard_->state->value = std::move(value);
        guard_->state->closed = true;
      }
      guard_->state->ready.notify_all();
    }

   private:
    friend class Reply;
    struct Guard {
      explicit Guard(std::shared_ptr<State> s) : state(std::move(s)) {}
      Guard(const Guard&) = delete;
      Guard& operator=(const Guard&) = delete;
      std::shared_ptr<State> state;
      ~Guard() {
        {
          std::lock_guard lock(state->mutex);
          state->closed = true;
        }
        state->ready.notify_all();
      }
    };
    explicit Sender(std::shared_ptr<State> state) : guard_(std::make_shared<Guard>(std::move(state))) {}
    std::shared_ptr<Guard> guard_;
  };

  Reply() : state_(std::make_shared<State>()) {}
  Sender sender() const { return Sender(state_); }

  std::optional<T> try_take() const {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }
  // Closed without an answer: the job will never answer.
  bool closed_without_answer() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed && !state_->value;
  }
  std::optional<T> take_within(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, limit, [&] { return state_->closed || state_->value.has_value(); });
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  std::shared_ptr<State> state_;
};

// Asks the window for a new frame; safe from any thread.
using Repaint = std::function<void()>;
struct Done {};

}  // namespace lumvar::app::store
