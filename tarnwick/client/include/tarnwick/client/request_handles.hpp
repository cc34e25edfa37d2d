#pragma once
// Request handles and time-out hints of outgoing request headers.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarnwick_client {

// Hands out request handles from a first value upwards, shared by every sender
// of a channel. After 4294967295 it starts again at the first value; 0 is never
// handed out when the first value is 1. Lock-free.
class RequestHandleCounter {
 public:
  explicit RequestHandleCounter(std::uint32_t first = 1) : first_(first), next_(first) {}
  RequestHandleCounter(std::uint32_t first, std::uint32_t next) : first_(first), next_(next) {}

  std::uint32_t next() {
    std::uint32_t handle = next_.fetch_add(1, std::memory_order_relaxed);
    while (handle < first_) {
      // The counter wrapped: this request takes the first handle, the next one first + 1.
      std::uint32_t expected = handle + 1;
      if (next_.compare_exchange_weak(expected, first_ + 1, std::memory_order_relaxed)) return first_;
      handle = next_.fetch_add(1, std::memory_order_relaxed);
    }
    return handle;
  }

 private:
  std::uint32_t first_;
  std::atomic<std::uint32_t> next_;
};

// Whole milliseconds, saturated at the u32 maximum (about 49.7 days).
inline std::uint32_t timeout_hint_ms(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms >= 4294967295LL) return 4294967295U;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace tarnwick_client
