#pragma once
// Background jobs: work that may block runs on a thread of its own, hands one result back
// over a one-value channel and asks the window for a repaint. The window polls without
// waiting; a job that ended without a result reads as failed.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "lumvar/app/shell/format.hpp"
#include "lumvar/log.hpp"

namespace lumvar::app::shell {

inline constexpr std::string_view kBackgroundWorkFailed = "The background work failed";

struct JobPending {};
struct JobFailed {
  std::string text{kBackgroundWorkFailed};
};
template <class T>
using JobPoll = std::variant<JobPending, T, JobFailed>;

namespace detail {
template <class T>
struct JobSlot {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
};
}  // namespace detail

// The sending end: sends at most once; releasing it unsent makes the job read as failed.
template <class T>
class JobSender {
 public:
  explicit JobSender(std::shared_ptr<detail::JobSlot<T>> slot) : slot_(std::move(slot)) {}
  JobSender(JobSender&&) noexcept = default;
  JobSender& operator=(JobSender&&) noexcept = default;
  JobSender(const JobSender&) = delete;
  JobSender& operator=(const JobSender&) = delete;
  ~JobSender() { release(); }
  void send(T value) {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->value = std::move(value);
  }
  void release() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->sender_gone = true;
    }
    slot_.reset();
  }

 private:
  std::shared_ptr<detail::JobSlot<T>> slot_;
};

template <class T>
class Job {
 public:
  Job() : slot_(std::make_shared<detail::JobSlot<T>>()) {}
  JobSender<T> sender() { return JobSender<T>(slot_); }

  // Never waits.
  JobPoll<T> poll() {
    std::lock_guard lock(slot_->mutex);
    if (slot_->value) {
      T v = std::move(*slot_->value);
      slot_->value.reset();
      slot_->sender_gone = true;  // one value per job
      return JobPoll<T>(std::in_place_index<1>, std::move(v));
    }
    if (slot_->sender_gone) return JobFailed{};
    return JobPending{};
  }

 private:
  std::shared_ptr<detail::JobSlot<T>> slot_;
};

inline void request_repaint(const Repaint& repaint) {
  if (repaint && *repaint) (*repaint)();
}

// Starts `work` on a detached thread named `name`; the result goes to the returned Job,
// then the window is asked to repaint. A thread that cannot start is logged and its Job
// reads as failed.
template <class T>
Job<T> spawn_job(Repaint repaint, std::string name, std::function<T()> work) {
  Job<T> job;
  auto sender = job.sender();
  try {
    std::thread([name, work = std::move(work), sender = std::move(sender), repaint]() mutable {
      lumvar::log::set_thread_name(name);
      try {
        sender.send(work());
      } catch (...) {
        // A job that throws ends without a result: the window reads it as failed.
      }
      sender.release();
      request_repaint(repaint);
    }).detach();
  } catch (const std::system_error& e) {
    LUMVAR_WARN("opc_lumvar::job", fmt::format("a background job did not start: {}", e.what()));
  }
  return job;
}

}  // namespace lumvar::app::shell
