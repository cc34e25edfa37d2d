#include <gtest/gtest.h>

#include <vector>

#include "tarnwick/client/request_handles.hpp"
#include "tarnwick/client/retry.hpp"

namespace retry_test {

using namespace std::chrono_literals;
using tarnwick_client::Duration;
using tarnwick_client::PublishLimits;
using tarnwick_client::RetryBackoff;
using tarnwick_client::RetrySettings;
using tarnwick_client::SkippingTicker;

namespace {

std::vector<Duration> pauses(RetrySettings s, int max_calls) {
  RetryBackoff b(s);
  std::vector<Duration> out;
  for (int i = 0; i < max_calls; ++i) {
    auto p = b.next_pause();
    if (!p) break;
    out.push_back(*p);
  }
  return out;
}

TEST(RetryBackoff, DoublesUpToTheLongestPauseAndStopsAtTheLimit) {
  EXPECT_EQ(pauses({std::nullopt, 30s, 1s}, 8),
            (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  // Limit 0: no retry at all; limit 2: exactly two pauses (three attempts).
  EXPECT_TRUE(pauses({0u, 30s, 1s}, 5).empty());
  EXPECT_EQ(pauses({2u, 30s, 100ms}, 5), (std::vector<Duration>{100ms, 200ms}));
  // A longest pause below the first: the first is used once, then the longest.
  EXPECT_EQ(pauses({std::nullopt, 500ms, 2s}, 3), (std::vector<Duration>{2s, 500ms, 500ms}));
  // No overflow when the cap is huge.
  auto big = pauses({std::nullopt, Duration::max(), Duration::max() / 3}, 4);
  ASSERT_EQ(big.size(), 4u);
  EXPECT_EQ(big[3], Duration::max());
  EXPECT_EQ(tarnwick_client::retry_limit_from_config(-1), std::nullopt);
  EXPECT_EQ(tarnwick_client::retry_limit_from_config(3), 3u);
}

TEST(SkippingTicker, FirstTickAtOnceThenEveryPeriodSkippingMissedOnes) {
  auto t0 = SkippingTicker::Clock::time_point{} + 1000s;
  SkippingTicker t(t0, 10s);
  EXPECT_EQ(t.due(), t0);
  t.advance(t0 + 1s);  // quick work: the next tick one period after the first
  EXPECT_EQ(t.due(), t0 + 10s);
  t.advance(t0 + 37s);  // slow work: ticks at 20 s and 30 s are skipped
  EXPECT_EQ(t.due(), t0 + 40s);
  t.advance(t0 + 40s);  // finishing exactly on a tick does not replay it
  EXPECT_EQ(t.due(), t0 + 50s);
}

TEST(PublishLimits, RequestBoundsFollowSubscriptionsAndRoundTrip) {
  PublishLimits l;
  l.subscriptions = 2;
  l.publishing_interval = 500ms;
  l.set_round_trip(1200ms);
  EXPECT_EQ(l.min_publish_requests, 4u);
  EXPECT_EQ(l.max_publish_requests, 12u);  // 4 x ceil(1200 / 500)
  l.set_round_trip(3ms);                   // never below 10 ms
  EXPECT_EQ(l.message_round_trip, 10ms);
  EXPECT_EQ(l.max_publish_requests, 4u);
  l.publishing_interval = 0ms;
  l.set_round_trip(5s);
  EXPECT_EQ(l.max_publish_requests, l.min_publish_requests);
}

}  // namespace

namespace {

TEST(RequestHandles, RunFromOneAndSkipZeroAfterWrapping) {
  tarnwick_client::RequestHandleCounter counter;
  EXPECT_EQ(counter.next(), 1u);
  EXPECT_EQ(counter.next(), 2u);
  tarnwick_client::RequestHandleCounter wrap(1, 4294967294U);
  EXPECT_EQ(wrap.next(), 4294967294U);
  EXPECT_EQ(wrap.next(), 4294967295U);
  EXPECT_EQ(wrap.next(), 1u);  // wrapped: back to the first handle, never 0
  EXPECT_EQ(wrap.next(), 2u);

  EXPECT_EQ(tarnwick_client::timeout_hint_ms(std::chrono::seconds(60)), 60000u);
  EXPECT_EQ(tarnwick_client::timeout_hint_ms(std::chrono::hours(24 * 50)), 4294967295u);
  EXPECT_EQ(tarnwick_client::timeout_hint_ms(std::chrono::microseconds(1500)), 1u);
}

}  // namespace

}  // namespace retry_test
