#pragma once
// A lock-free source of 32-bit handles that never hands out a value below its
// first value (so never 0 when first is 1) and starts again at first after
// 4294967295. Request handles (first 1) and monitored-item client handles
// (first 1000) both come from one of these.

#include <atomic>
#include <cstdint>

namespace tarnwick_client {

class HandleCounter {
 public:
  explicit HandleCounter(std::uint32_t first) : next_(first), first_(first) {}
  // Starts the sequence at `next` (used to exercise the wrap).
  HandleCounter(std::uint32_t first, std::uint32_t next) : next_(next), first_(first) {}

  HandleCounter(const HandleCounter&) = delete;
  HandleCounter& operator=(const HandleCounter&) = delete;

  std::uint32_t next() {
    for (;;) {
      std::uint32_t taken = next_.fetch_add(1, std::memory_order_relaxed);
      if (taken >= first_) return taken;
      // The counter wrapped past 4294967295 into the forbidden low values. Whoever
      // moves it back to first + 1 owns `first`; a loser draws again.
      std::uint32_t expected = taken + 1;
      if (next_.compare_exchange_strong(expected, first_ + 1, std::memory_order_relaxed)) return first_;
    }
  }

  std::uint32_t first() const { return first_; }

 private:
  std::atomic<std::uint32_t> next_;
  const std::uint32_t first_;
};

}  // namespace tarnwick_client
