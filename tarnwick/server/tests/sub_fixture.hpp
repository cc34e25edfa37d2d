#pragma once
// What the subscription tests share: the instants a test's cache runs at (a wall-clock time for
// timestamps, a monotonic start its ticks count from) and the acknowledgement a client sends.

#include <chrono>
#include <cstdint>

#include "tarnwick/server/subscriptions/subscription.hpp"

namespace sub_test {

inline const tarnwick_types::DateTime kNow = tarnwick_types::DateTime::from_ticks(133'000'000'000'000'000);
inline const auto kStart = tarnwick_server::MonotonicClock::time_point{} + std::chrono::hours(1);

inline tarnwick_types::SubscriptionAcknowledgement ack(std::uint32_t subscription, std::uint32_t sequence) {
  tarnwick_types::SubscriptionAcknowledgement a;
  a.subscription_id = subscription;
  a.sequence_number = sequence;
  return a;
}

}  // namespace sub_test
