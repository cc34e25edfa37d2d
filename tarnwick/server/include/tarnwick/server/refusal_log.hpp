#pragma once
// How often the server writes the refusals of one kind that a peer may bring on at will: the
// first of a run at once, then at most one line a period, which says how many were refused since
// the line before. A peer refused at full speed fills no log or disk, and the log still shows
// when the refusals began, each address a line names, and how many there were.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tarnwick_server {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPeriod = std::chrono::seconds(10);

  // For a refusal now: nothing when it is only counted; else the line is written, and this tells
  // how many were refused unwritten since the line before.
  std::optional<std::uint64_t> take(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (written_ && now - last_ < kPeriod) {
      ++unwritten_;
      return std::nullopt;
    }
    written_ = true;
    last_ = now;
    return std::exchange(unwritten_, 0);
  }

  // What a written line adds for the refusals counted before it.
  static std::string since(std::uint64_t unwritten) {
    if (unwritten == 0) return {};
    return fmt::format(" ({} more refused alike since the line before, unwritten)", unwritten);
  }

 private:
  std::mutex mutex_;
  bool written_ = false;
  Clock::time_point last_{};
  std::uint64_t unwritten_ = 0;
};

}  // namespace tarnwick_server
