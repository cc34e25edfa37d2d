#include <gtest/gtest.h>

#include <vector>

#include "tarnwick/client/subscriptions/timing.hpp"

namespace subscription_timing_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;

namespace {
const SubscriptionTiming& id(const SubscriptionTiming& t) { return t; }

PublishLimits limits(const std::vector<SubscriptionTiming>& subs, Duration min_interval,
                     Duration round_trip = 10ms) {
  PublishLimits prev;
  prev.message_round_trip = round_trip;
  return publish_limits_for(prev, subs.size(), shortest_enabled_interval(subs, min_interval, id));
}
}  // namespace

TEST(SubscriptionTiming, NextPublishTimeFollowsTheShortestEnabledIntervalOrTheKeepAlive) {
  Instant last = Instant(10s);
  // No subscription: none.
  EXPECT_EQ(next_publish_instant(last, false, std::nullopt, std::nullopt), std::nullopt);

  // 100 ms below a minimum of 250 ms is timed at 250 ms.
  std::vector<SubscriptionTiming> subs{{100ms, 10, true}};
  auto shortest = shortest_enabled_interval(subs, 250ms, id);
  EXPECT_EQ(next_publish_instant(last, true, shortest, keep_alive_timeout(subs, id)), last + 250ms);

  // All disabled: last publish + keep-alive timeout.
  subs = {{500ms, 10, false}, {1000ms, 3, false}};
  shortest = shortest_enabled_interval(subs, 100ms, id);
  EXPECT_EQ(shortest, std::nullopt);
  EXPECT_EQ(keep_alive_timeout(subs, id), Duration(3s));
  EXPECT_EQ(next_publish_instant(last, true, shortest, keep_alive_timeout(subs, id)), last + 3s);

  // The session starts with last publish = creation - minimum, so a 500 ms
  // subscription is first due 400 ms after creation with a 100 ms minimum.
  Instant created = Instant(20s);
  Instant start = saturating_sub(created, 100ms);
  subs = {{500ms, 10, true}};
  EXPECT_EQ(next_publish_instant(start, true, shortest_enabled_interval(subs, 100ms, id), std::nullopt),
            created + 400ms);
  subs = {{100ms, 10, true}};
  EXPECT_EQ(next_publish_instant(start, true, shortest_enabled_interval(subs, 100ms, id), std::nullopt), created);
}

TEST(SubscriptionTiming, KeepAliveTimeoutSaturatesAndClockArithmeticNeverOverflows) {
  std::vector<SubscriptionTiming> subs{{Duration::max() / 2, 3, true}};
  EXPECT_EQ(keep_alive_timeout(subs, id), Duration::max());
  EXPECT_EQ(keep_alive_timeout(std::vector<SubscriptionTiming>{}, id), std::nullopt);
  EXPECT_EQ(next_publish_instant(Instant::max() - 1s, true, Duration(2s), std::nullopt), Instant::max());
  EXPECT_EQ(saturating_sub(Instant::min() + 1s, 2s), Instant::min());
}

TEST(SubscriptionTiming, PublishLimitsTable) {
  struct Case {
    std::vector<SubscriptionTiming> subs;
    Duration min_interval;
    Duration round_trip;
    std::uint64_t min_requests;
    std::uint64_t max_requests;
  };
  const Case cases[] = {
      {{{5ms, 10, true}}, 1ms, 10ms, 2, 4},                            // ceil(10 / 5) = 2
      {{{1000ms, 10, true}}, 1ms, 10ms, 2, 2},
      {{{500ms, 10, false}, {500ms, 10, false}}, 1ms, 10ms, 4, 4},    // none enabled: max = min
      {{{1000ms, 10, true}, {2000ms, 10, true}}, 100ms, 10ms, 4, 4},
      {{{1000ms, 10, true}, {2000ms, 10, true}}, 100ms, 2500ms, 4, 12},
      // An effective interval below 1 ms counts as 1 ms: no division by zero.
      {{{0ms, 10, true}}, Duration(500us), 10ms, 2, 20},
      {{{0ms, 10, true}}, 0ms, 10ms, 2, 20},
      {{}, 100ms, 10ms, 0, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    PublishLimits l = limits(c.subs, c.min_interval, c.round_trip);
    EXPECT_EQ(l.subscriptions, c.subs.size()) << "case " << i;
    EXPECT_EQ(l.min_publish_requests, c.min_requests) << "case " << i;
    EXPECT_EQ(l.max_publish_requests, c.max_requests) << "case " << i;
    EXPECT_GE(l.max_publish_requests, l.min_publish_requests) << "case " << i;
    EXPECT_EQ(l.message_round_trip, c.round_trip) << "case " << i;
  }
}

// When a subscription counts as silent, and how long a Publish may wait before it counts as lost:
// both follow the keep-alive, so that a server that stops answering is noticed in seconds.
TEST(SubscriptionTiming, SilenceLimitAndPublishWaitTable) {
  struct Case {
    SubscriptionTiming timing;
    Duration round_trip;
    Duration silence_limit;
  };
  const Case limits[] = {
      {{100ms, 10, true}, 10ms, 1500ms},     // keep-alive 1 s, half a second's margin
      {{1000ms, 10, true}, 10ms, 11000ms},   // a publishing interval's margin
      {{100ms, 10, true}, 200ms, 1800ms},    // four round trips
      {{100ms, 10, false}, 10ms, 1500ms},    // keep-alives come with publishing off too
      {{Duration::max(), 10, true}, 10ms, Duration::max()},
  };
  for (const auto& c : limits) {
    EXPECT_EQ(silence_limit(c.timing, c.round_trip), c.silence_limit)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.timing.publishing_interval).count();
  }
  struct Wait {
    std::optional<Duration> longest_keep_alive;
    std::uint64_t max_requests;
    Duration round_trip;
    Duration wait;
  };
  const Wait waits[] = {
      {1000ms, 2, 10ms, 3000ms},  // two keep-alives and a second
      {1000ms, 0, 10ms, 2000ms},  // one request at least
      {1000ms, 2, 2s, 6000ms},    // two round trips past a second
      {40s, 2, 10ms, 60s},        // never past the configured minute
      {std::nullopt, 2, 10ms, 60s},
      {Duration::max(), 3, 10ms, 60s},
  };
  for (const auto& w : waits) {
    EXPECT_EQ(publish_wait(60s, w.longest_keep_alive, w.max_requests, w.round_trip), w.wait);
  }
}

}  // namespace subscription_timing_test
