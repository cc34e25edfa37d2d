#pragma once
// The timing rules of a session's subscriptions: when the next Publish is due,
// how long the server may stay silent (keep-alive timeout) and how many Publish
// requests to keep in flight. Pure functions over the subscriptions' timing
// fields, so the rules can be checked without a session.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "tarnwick/client/retry.hpp"

namespace tarnwick_client {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;

struct SubscriptionTiming {
  Duration publishing_interval{};  // the server's revised interval, whole milliseconds
  std::uint32_t max_keep_alive_count = 0;
  bool publishing_enabled = true;
};

// a * n, or the largest duration when the product does not fit.
inline Duration saturating_mul(Duration a, std::uint64_t n) {
  if (a <= Duration::zero() || n == 0) return Duration::zero();
  if (static_cast<std::uint64_t>(a.count()) > static_cast<std::uint64_t>(Duration::max().count()) / n) {
    return Duration::max();
  }
  return Duration(static_cast<Duration::rep>(static_cast<std::uint64_t>(a.count()) * n));
}

inline Instant saturating_add(Instant t, Duration d) {
  if (d > Duration::zero() && t > Instant::max() - d) return Instant::max();
  if (d < Duration::zero() && t < Instant::min() - d) return Instant::min();
  return t + d;
}

// t - d for a non-negative d, or the clock's earliest instant.
inline Instant saturating_sub(Instant t, Duration d) {
  if (d <= Duration::zero()) return t;
  if (t < Instant::min() + d) return Instant::min();
  return t - d;
}

// The smallest effective interval (the larger of a subscription's interval and
// the session's minimum) over the enabled subscriptions; none when none is enabled.
template <typename Range, typename Proj>
std::optional<Duration> shortest_enabled_interval(const Range& subs, Duration min_publishing_interval, Proj proj) {
  std::optional<Duration> best;
  for (const auto& s : subs) {
    const SubscriptionTiming& t = proj(s);
    if (!t.publishing_enabled) continue;
    Duration effective = t.publishing_interval > min_publishing_interval ? t.publishing_interval
                                                                         : min_publishing_interval;
    if (!best || effective < *best) best = effective;
  }
  return best;
}

// The smallest interval x keep-alive count over every subscription, enabled or
// not; none when there are no subscriptions.
template <typename Range, typename Proj>
std::optional<Duration> keep_alive_timeout(const Range& subs, Proj proj) {
  std::optional<Duration> best;
  for (const auto& s : subs) {
    const SubscriptionTiming& t = proj(s);
    Duration product = saturating_mul(t.publishing_interval, t.max_keep_alive_count);
    if (!best || product < *best) best = product;
  }
  return best;
}

// How long a subscription may go without a message, data or keep-alive, before its server counts
// as silent: its keep-alive time (interval x keep-alive count) and a margin for the wire and a
// busy server (a publishing interval, four round trips, half a second: the largest).
inline Duration silence_limit(const SubscriptionTiming& t, Duration round_trip) {
  Duration margin = std::max({t.publishing_interval, 4 * round_trip, Duration(std::chrono::milliseconds(500))});
  Duration keep_alive = saturating_mul(t.publishing_interval, t.max_keep_alive_count);
  return keep_alive > Duration::max() - margin ? Duration::max() : keep_alive + margin;
}

// How long one Publish may wait for its answer. A server holds a Publish until a subscription
// has data or its keep-alive is due, and answers the requests it holds oldest first: with at most
// `max_requests` out, the last waits no longer than that many of the longest keep-alive times.
// Beyond that (and a margin of two round trips, a second at least) the request or its answer is
// lost, and waiting the configured time (a minute) would leave the loop without Publish requests
// at the server for that long. Never longer than configured.
inline Duration publish_wait(Duration configured, std::optional<Duration> longest_keep_alive,
                             std::uint64_t max_requests, Duration round_trip) {
  if (!longest_keep_alive || *longest_keep_alive <= Duration::zero()) return configured;
  Duration margin = std::max(2 * round_trip, Duration(std::chrono::seconds(1)));
  Duration held = saturating_mul(*longest_keep_alive, std::max<std::uint64_t>(max_requests, 1));
  Duration wait = held > Duration::max() - margin ? Duration::max() : held + margin;
  return std::min(wait, configured);
}

// New publish limits for `count` subscriptions whose shortest enabled interval
// is `shortest`; the round trip of `previous` is kept. An enabled interval
// below one millisecond counts as one millisecond, so the round-trip ratio is
// always defined and grows with a fast subscription instead of vanishing.
inline PublishLimits publish_limits_for(const PublishLimits& previous, std::uint64_t count,
                                        std::optional<Duration> shortest) {
  PublishLimits limits = previous;
  limits.subscriptions = count;
  if (shortest) {
    limits.publishing_interval =
        *shortest < std::chrono::milliseconds(1) ? Duration(std::chrono::milliseconds(1)) : *shortest;
  } else {
    limits.publishing_interval = Duration::zero();
  }
  limits.recompute();
  return limits;
}

// When the next Publish is due: the last one plus the shortest enabled
// interval, or plus the keep-alive timeout when every subscription is
// disabled; none without subscriptions.
inline std::optional<Instant> next_publish_instant(Instant last_publish, bool any_subscription,
                                                   std::optional<Duration> shortest_enabled,
                                                   std::optional<Duration> keep_alive) {
  if (!any_subscription) return std::nullopt;
  std::optional<Duration> interval = shortest_enabled ? shortest_enabled : keep_alive;
  if (!interval) return std::nullopt;
  return saturating_add(last_publish, *interval);
}

}  // namespace tarnwick_client
