#pragma once
// The reconnect schedule of a session and the small timing rules of its
// connected life: doubling pauses with a cap and a retry limit, the keep-alive
// ticker that skips missed ticks, and the bounds on Publish requests in flight.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnwick_client {

using Duration = std::chrono::nanoseconds;

struct RetrySettings {
  std::optional<std::uint32_t> limit;  // absent: retry for ever
  Duration longest_pause{std::chrono::seconds(30)};
  Duration first_pause{std::chrono::seconds(1)};
};

// From the configuration's signed retry limit: negative means no limit.
inline std::optional<std::uint32_t> retry_limit_from_config(std::int32_t value) {
  if (value < 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

class RetryBackoff {
 public:
  explicit RetryBackoff(const RetrySettings& settings)
      : limit_(settings.limit), longest_pause_(settings.longest_pause), next_pause_(settings.first_pause) {}

  // The pause before the next attempt, or nullopt when the limit is reached.
  // Pauses run first, 2·first, 4·first, ... capped at the longest pause; with
  // limit N there are N pauses, so N + 1 attempts in all.
  std::optional<Duration> next_pause() {
    if (limit_ && attempts_ >= *limit_) return std::nullopt;
    Duration pause = next_pause_;
    Duration doubled = next_pause_ > Duration::max() / 2 ? Duration::max() : next_pause_ * 2;
    next_pause_ = doubled < longest_pause_ ? doubled : longest_pause_;
    ++attempts_;
    return pause;
  }

  std::uint32_t attempts() const { return attempts_; }

 private:
  std::optional<std::uint32_t> limit_;
  Duration longest_pause_;
  Duration next_pause_;
  std::uint32_t attempts_ = 0;
};

// A fixed-period ticker whose first tick is due at once and which skips ticks
// missed while the previous tick's work was still running: the next tick is the
// first multiple of the period (from the first tick) after now, never a burst.
class SkippingTicker {
 public:
  using Clock = std::chrono::steady_clock;

  SkippingTicker(Clock::time_point first, Duration period) : first_(first), period_(period), next_(first) {}

  // When the next tick is due.
  Clock::time_point due() const { return next_; }

  // Marks the due tick taken; `now` is when its work ended (or when it fired).
  void advance(Clock::time_point now) {
    if (period_ <= Duration::zero()) {
      next_ = now;
      return;
    }
    auto next = next_ + period_;
    if (next <= now) {
      auto elapsed = now - first_;
      auto periods = elapsed / period_ + 1;
      next = first_ + periods * period_;
    }
    next_ = next;
  }

 private:
  Clock::time_point first_;
  Duration period_;
  Clock::time_point next_;
};

// The session's bounds on Publish requests in flight, shared with the publish
// loop. The keep-alive sets the round trip; the subscription code sets the
// number of subscriptions and the smallest publishing interval.
struct PublishLimits {
  static constexpr Duration kMinRoundTrip = std::chrono::milliseconds(10);

  std::uint64_t subscriptions = 0;
  std::uint64_t min_publish_requests = 0;
  std::uint64_t max_publish_requests = 0;
  Duration message_round_trip = kMinRoundTrip;
  Duration publishing_interval = Duration::zero();

  // Two requests per subscription at least; enough more to cover a round trip
  // that spans several publishing intervals.
  void recompute() {
    min_publish_requests = 2 * subscriptions;
    auto interval_ms = std::chrono::duration_cast<std::chrono::milliseconds>(publishing_interval).count();
    if (interval_ms <= 0) {
      max_publish_requests = min_publish_requests;
      return;
    }
    auto round_trip_ms = std::chrono::duration_cast<std::chrono::milliseconds>(message_round_trip).count();
    float ratio = static_cast<float>(round_trip_ms) / static_cast<float>(interval_ms);
    auto factor = static_cast<std::uint64_t>(ratio);
    if (static_cast<float>(factor) < ratio) ++factor;
    max_publish_requests = min_publish_requests * factor;
  }

  void set_round_trip(Duration measured) {
    message_round_trip = measured > kMinRoundTrip ? measured : kMinRoundTrip;
    recompute();
  }

  friend bool operator==(const PublishLimits&, const PublishLimits&) = default;
};

}  // namespace tarnwick_client
