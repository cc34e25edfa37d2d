// The Publishing view's model: windows over the publish log, latency figures, per-second
// counters, overflow recency, the stat texts, the banners and the suggested queue sizes.

#include <gtest/gtest.h>

#include "lumvar/app/shell/publishing/model.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell::publishing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed present, so results do not depend on when the tests run. Ages are subtracted from it,
// and the largest one used, 3500 s, still falls after Instant{} because the hour gives 3600 s.
const Instant kNow = Instant{} + std::chrono::hours(1);

// The record's time is counted back from kNow, so a larger age means an older record. The
// timelines below list their records oldest first.
opc_engine::PublishRecord event(Nanos age, opc_engine::PublishKind kind, std::uint32_t seq, std::uint32_t values = 0,
                                std::uint32_t overflows = 0, bool republished = false) {
  opc_engine::PublishRecord r;
  r.received_at = kNow - age;
  r.kind = kind;
  r.sequence_number = seq;
  r.data_change_count = values;
  r.overflow_count = overflows;
  r.republished = republished;
  return r;
}

// Holds the two records a model is built from: a connected connection and a subscription that
// asked for 1000 ms and has no answer from the server yet. Tests change the fields and then call
// model().
struct Fixture {
  opc_engine::ConnectionRecord conn;
  opc_engine::SubscriptionRecord sub;
  Fixture() {
    conn.state = opc_engine::ConnState::Connected;
    sub.requested_publishing_ms = 1000;
  }
  // Builds a new model from the records at each call, always at kNow. A model taken earlier does
  // not see later changes to conn or sub, so the tests call this again after each change.
  Model model(std::int64_t unix_s = 1000) { return build_model(conn, sub, kNow, unix_s); }
};

// Of the five records only the one of 61 s falls out, and its 100 values with it. That leaves 30 +
// 30 = 60 values over a span of 60 s, hence a rate of 1.0, and 2 + 1 = 3 overflows. The
// republished record counts as a data change as well.
TEST(PublishingModel, SixtySecondWindowCountsAndRate) {
  Fixture f;
  using K = opc_engine::PublishKind;
  // The keep-alive and the data change after it share number 3, because a keep-alive carries the
  // number the next notification will use.
  f.sub.timeline = {event(seconds(61), K::DataChange, 1, 100), event(seconds(60), K::DataChange, 2, 30, 2),
                    event(seconds(30), K::KeepAlive, 3), event(seconds(20), K::DataChange, 3, 30, 1, true),
                    event(milliseconds(400), K::StatusChange, 4)};
  const auto m = f.model();
  EXPECT_EQ(m.data_changes, 2u) << "exactly 60 s old is inside, 61 s is not";
  EXPECT_EQ(m.keep_alives, 1u);
  EXPECT_EQ(m.values, 60u);
  EXPECT_EQ(m.overflow_values, 3u);
  EXPECT_EQ(m.republished, 1u);
  EXPECT_DOUBLE_EQ(m.rate, 1.0);
  // Only the status change, 400 ms old, is inside this shorter window; the next record is already
  // 20 s old.
  EXPECT_EQ(m.timeline.size(), 1u) << "the 11-second window";

  Fixture one;
  // Divided by its real span of 0.4 s, this one record would show 17.5 values per second.
  one.sub.timeline = {event(milliseconds(400), K::DataChange, 9, 7)};
  EXPECT_DOUBLE_EQ(one.model().rate, 7.0) << "a span under 1 s counts as 1 s";
}

TEST(PublishingModel, LastSequenceUsedAndLatency) {
  using K = opc_engine::PublishKind;
  struct Case {
    K kind;
    std::uint32_t seq;
    std::uint32_t used;
  };
  // A keep-alive announces the next number, so 8 means that 7 was the last one used. At 0 nothing
  // is subtracted, since an unsigned 0 - 1 would wrap to 4294967295. A data change uses its own
  // number.
  for (const auto& c : {Case{K::KeepAlive, 8, 7}, Case{K::KeepAlive, 0, 0}, Case{K::DataChange, 8, 8}}) {
    Fixture f;
    f.sub.timeline = {event(seconds(1), c.kind, c.seq)};
    EXPECT_EQ(f.model().last_sequence_used, c.used);
  }
  std::vector<Nanos> twenty;
  // Pushed from 20 ms down to 1 ms, so a percentile read without sorting would give 1 ms at index
  // 19 instead of 20 ms. The mean is 210 / 20 = 10.5 ms.
  for (int i = 20; i >= 1; --i) twenty.push_back(milliseconds(i));
  auto [avg, p95] = latency_figures(twenty);
  EXPECT_EQ(*p95, milliseconds(20)) << "index 19 of 20";
  EXPECT_EQ(*avg, std::chrono::microseconds(10500));
  auto [a1, p1] = latency_figures({milliseconds(7)});
  EXPECT_EQ(*a1, milliseconds(7));
  EXPECT_EQ(*p1, milliseconds(7));
  // With no samples the average is empty, not zero, so a caller has to test it before reading it.
  EXPECT_FALSE(latency_figures({}).first);
  // Only the samples of the last minute count.
  Fixture f;
  // The buffer has room for 10, so the 90 s old sample is still held and only its age can keep it
  // out. If it counted, the 95th percentile would be 900 ms.
  f.conn.publish_response_window = opc_engine::BoundedFifo<std::pair<Instant, Nanos>>(10);
  f.conn.publish_response_window.push({kNow - seconds(90), milliseconds(900)});
  f.conn.publish_response_window.push({kNow - seconds(5), milliseconds(3)});
  EXPECT_EQ(*f.model().latency_p95, milliseconds(3));
}

TEST(PublishingModel, PerSecondCountersOfTheLastMinute) {
  // One slot per second, each holding 1, so the sum equals the number of slots still inside the
  // minute. With the last count at second 1000 and the present at 1030, 30 slots have expired and
  // 30 remain.
  std::array<std::uint32_t, 60> c{};
  for (std::size_t i = 0; i < 60; ++i) c[i] = 1;
  EXPECT_EQ(values_in_window(c, 1000, 1000), 60u);
  EXPECT_EQ(values_in_window(c, 1000, 1030), 30u) << "seconds older than a minute drop out";
  EXPECT_EQ(values_in_window(c, 1000, 2000), 0u);
  // The smallest int64 as the last counted second gives 0 although the slots are full. 1000 minus
  // that value does not fit an int64, so this input must not reach a plain subtraction.
  EXPECT_EQ(values_in_window(c, std::numeric_limits<std::int64_t>::min(), 1000), 0u);
}

TEST(PublishingModel, OverflowRecencyLimit) {
  struct Case {
    double publishing_ms;
    Nanos age;
    bool recent;
  };
  // The cases fit a limit of 10 s or three publishing intervals, whichever is longer. At 500 ms
  // three intervals are only 1.5 s, so 10 s decides; at 5 s they make 15 s, between the 14 and 16
  // tried here. At 4000 s the limit reaches back further than the hour between Instant{} and kNow.
  const Case cases[] = {{500, milliseconds(9900), true},
                        {500, milliseconds(10400), false},
                        {5000, seconds(14), true},
                        {5000, seconds(16), false},
                        {4000000, seconds(3500), true}};
  for (const auto& c : cases) {
    Fixture f;
    f.sub.requested_publishing_ms = c.publishing_ms;
    f.sub.items.resize(1);
    f.sub.items[0].last_overflow_at = kNow - c.age;
    EXPECT_EQ(f.model().items[0].overflowed_recently, c.recent) << c.publishing_ms;
  }
}

TEST(PublishingModel, SuggestedQueueSizes) {
  struct Case {
    double publishing, sampling;
    std::uint32_t queue;
    std::optional<std::uint32_t> suggested;
  };
  // The size is the samples per publish plus one, 1000 / 100 + 1 = 11, raised to the current size
  // + 1 and then held to 1000. The last case has the largest 32-bit size, where adding one would
  // wrap to 0.
  const Case cases[] = {{1000, 100, 1, 11},
                        {1000, 100, 20, 21},          // never below the current size + 1
                        {1000, 0, 1, 2},              // no sampling: one sample per publish
                        {100000, 1, 5, 1000},         // capped
                        {1000, 100, 999, 1000},
                        {1000, 100, 1000, std::nullopt},  // at the cap: no button
                        {1000, 100, 2000, std::nullopt},
                        {1000, 100, 4294967295u, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(suggested_queue_size(c.publishing, c.sampling, c.queue), c.suggested)
        << c.publishing << "/" << c.sampling << " q" << c.queue;
  }
}

TEST(PublishingModel, OverflowBannerNamesTheFirstItem) {
  Fixture f;
  f.sub.items.resize(2);
  for (std::uint32_t i = 0; i < 2; ++i) {
    f.sub.items[i].handle = {i + 1};
    f.sub.items[i].sampling_ms = 100;
    f.sub.items[i].queue_size = 1;
    f.sub.items[i].last_overflow_at = kNow - seconds(1);
  }
  const auto m = f.model();
  // Both items overflow but only handle 1 has a name here, so the title shows which of the two was
  // picked. With no lookup at all, further down, the handle's number stands in for the name.
  auto b = overflow_banner(m, [](opc_engine::ItemHandle h) -> std::optional<std::string> {
    if (h.value == 1) return "Flow";
    return std::nullopt;
  });
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "Flow overflows its queue.");
  EXPECT_EQ(b->message,
            "Sampled every 100 ms, published every 1 s: 10 samples for a queue of 1. The oldest is discarded and the "
            "next value carries the Overflow bit (0x0080).");
  EXPECT_EQ(b->queue_size, 11u);
  auto unnamed = overflow_banner(m, nullptr);
  EXPECT_EQ(unnamed->title, "Item 1 overflows its queue.");
}

// The banner says what caused the overflow flags: values queued while the user had publishing
// paused (the queue-size button would not help), or an item sampled faster than its queue holds
// between two publishes (it would), also just after a pause. An overflow that a pause cannot
// explain keeps the sampling figures.
TEST(PublishingModel, OverflowBannerSaysWhy) {
  struct Case {
    const char* what;
    double sampling;
    Nanos pause, resumed_ago;
    std::string title;
    // No message here means the text is not compared, while no queue size is compared and means
    // the banner must offer none.
    std::optional<std::string> message;
    std::optional<std::uint32_t> queue_size;
  };
  const std::string overflow_bit = "the next value carries the Overflow bit (0x0080).";
  // In the first case 8 s at 500 ms make 16 samples, too many for a queue of 2. In the second the
  // item already overflows without a pause, 5 samples per publish, so sampling is named. In the
  // third 600 ms bring about one sample, which fits. In the fourth the flags came 29 s after
  // Resume. The last two take one sample per publish, so the current size + 1 = 3 decides the
  // suggestion.
  const Case cases[] = {
      {"a paused subscription", 500, seconds(8), milliseconds(1500),
       "Speed overflowed its queue while publishing was paused.",
       "Sampled every 500 ms, not published for 8 s: 16 samples for a queue of 2. The oldest were discarded and "
       "the first value after Resume carries the Overflow bit (0x0080).",
       std::nullopt},
      {"an item sampled faster than it publishes", 100, seconds(8), milliseconds(1500), "Speed overflows its queue.",
       "Sampled every 100 ms, published every 500 ms: 5 samples for a queue of 2. The oldest is discarded and " +
           overflow_bit,
       6},
      {"a pause too short to fill the queue", 500, milliseconds(600), milliseconds(1500), "Speed overflows its queue.",
       std::nullopt, 3},
      {"a pause whose values came long before", 500, seconds(8), seconds(30), "Speed overflows its queue.",
       std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The user's Pause and Resume, as the application records them.
    FakeDesktop desktop;
    auto app = make_app(desktop);
    // The clock starts at the moment of Pause and is moved on to Resume. For 8 s and 1.5 s that is
    // kNow - 9.5 s and kNow - 1.5 s, so the flags set below at kNow - 1 s come half a second after
    // Resume.
    Instant clock = kNow - c.resumed_ago - c.pause;
    // Captured by reference, so moving clock on is what the second toggle sees. Each toggle is
    // applied before the clock moves, or both would be recorded at the same time.
    app->now = [&clock] { return clock; };
    app->queue(action::TogglePublishing{});
    app->apply_actions();
    clock += c.pause;
    app->queue(action::TogglePublishing{});
    app->apply_actions();

    Fixture f;
    f.sub.requested_publishing_ms = 500;
    f.sub.items.resize(1);
    auto& item = f.sub.items[0];
    item.handle = {1};
    item.sampling_ms = c.sampling;
    item.queue_size = 2;
    item.overflows = 12;
    item.last_overflow_at = kNow - milliseconds(1000);
    auto m = f.model();
    // The model is built from the two records alone, so the pause is handed over here, before the
    // banner is asked for.
    m.pause = app->publishing_pause;
    const auto b = overflow_banner(m, [](opc_engine::ItemHandle) { return std::optional<std::string>("Speed"); });
    ASSERT_TRUE(b);
    EXPECT_EQ(b->title, c.title);
    if (c.message) {
      EXPECT_EQ(b->message, *c.message);
    }
    EXPECT_EQ(b->queue_size, c.queue_size);
    EXPECT_EQ(b->item, opc_engine::ItemHandle{1});
  }
}

// "Queue size 6" pressed on the banner: the flags the item carried with its old queue tell nothing
// of the new one, and the banner goes with the server's answer, where it went on saying "5 samples
// for a queue of 6" and offering "Queue size 7" until the flags were 10 s old. The values queued
// before the change go out with the publish after it, flags and all; flags that come later are
// the item's as it is now and name it with its new figures.
TEST(PublishingModel, OverflowBannerFollowsAQueueChange) {
  struct Case {
    const char* what;
    // Empty means the queue was never changed: the item then keeps its old size of 2, otherwise it
    // already has 6.
    std::optional<Nanos> modified_ago;
    Nanos overflow_ago;
    std::optional<std::string> message;
    std::optional<std::uint32_t> queue_size;
  };
  const std::string rest = " The oldest is discarded and the next value carries the Overflow bit (0x0080).";
  // In the second case the flags come 0.8 s after the change, less than one publishing interval of
  // 1 s; in the third they come 7 s after it. The samples per publish are 1000 / 200 = 5 in both
  // banners, so the suggestion is 5 + 1 = 6 for a queue of 2, and 6 + 1 = 7 for a queue of 6.
  const Case cases[] = {
      {"flags from before the change", seconds(1), seconds(3), std::nullopt, std::nullopt},
      {"flags of values queued before it, in the next publish", milliseconds(1500), milliseconds(700), std::nullopt,
       std::nullopt},
      {"flags well after the change", seconds(8), seconds(1),
       "Sampled every 200 ms, published every 1 s: 5 samples for a queue of 6." + rest, 7},
      {"no change since the flags", std::nullopt, seconds(1),
       "Sampled every 200 ms, published every 1 s: 5 samples for a queue of 2." + rest, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.sub.items.resize(1);
    auto& item = f.sub.items[0];
    item.handle = {1};
    item.sampling_ms = 200;
    item.queue_size = c.modified_ago ? 6 : 2;
    item.revised = opc_engine::RevisedItem{200, item.queue_size};
    item.overflows = 40;
    item.last_overflow_at = kNow - c.overflow_ago;
    if (c.modified_ago) item.modified_at = kNow - *c.modified_ago;
    const auto b =
        overflow_banner(f.model(), [](opc_engine::ItemHandle) { return std::optional<std::string>("MotorCurrent"); });
    // Stops the test on a mismatch, so past the next line both the banner and the expected message
    // exist.
    ASSERT_EQ(b.has_value(), c.message.has_value()) << (b ? b->message : std::string());
    if (!b) continue;
    EXPECT_EQ(b->message, *c.message);
    EXPECT_EQ(b->queue_size, c.queue_size);
  }
}

// The steps build on each other: first no answer from the server, then an answer close to the
// request, then real revisions. Each step changes the same subscription, so their order matters.
TEST(PublishingModel, StatTextsAndRevisedBanner) {
  Fixture f;
  auto s = stats(f.model());
  EXPECT_EQ(s[0].detail, "requested, not answered yet");
  EXPECT_EQ(s[1].value, "-");
  EXPECT_EQ(s[1].detail, "not answered yet \xC2\xB7 MaxKeepAliveCount");
  EXPECT_EQ(s[2].detail, "not answered yet \xC2\xB7 \xE2\x89\xA5 3 \xC3\x97 keep-alive");
  EXPECT_EQ(s[4].value, "-");
  EXPECT_FALSE(revised_banner(f.model()));

  // A difference of 0.3 ms still reads as requested and raises no banner.
  f.sub.revised_publishing_ms = 1000.3;
  f.sub.revised_keep_alive_count = 10;
  s = stats(f.model());
  EXPECT_EQ(s[0].detail, "as requested");
  EXPECT_FALSE(s[0].accent);
  EXPECT_EQ(s[1].value, "10.0 s") << "10 × 1000.3 ms, rounded to whole ms";
  EXPECT_EQ(s[1].detail, "10 \xC3\x97 1 s \xC2\xB7 MaxKeepAliveCount");
  EXPECT_FALSE(revised_banner(f.model()));

  // The wording follows the direction of the revision: an interval shorter than requested means
  // the server will not go slower, and a longer one, 100 ms to 500 ms below, that it will not go
  // faster.
  f.sub.revised_publishing_ms = 250;
  s = stats(f.model());
  EXPECT_TRUE(s[0].accent);
  EXPECT_EQ(s[0].detail, "requested 1 s \xC2\xB7 revised");
  auto b = revised_banner(f.model());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "Publishing interval revised: 1 s \xE2\x86\x92 250 ms.");
  EXPECT_NE(b->message.find("not publish slower than 250 ms"), std::string::npos);
  f.sub.requested_publishing_ms = 100;
  f.sub.revised_publishing_ms = 500;
  EXPECT_NE(revised_banner(f.model())->message.find("not publish faster than 500 ms"), std::string::npos);
}

// The page says when the server has gone silent for a subscription, and for how long; the
// banner goes with the next message.
TEST(SilentPublishIsReported, OnThePublishingPage) {
  Fixture f;
  // The keep-alive time quoted in the banner is the product of the revised figures, 10 × 100 ms =
  // 1 s. These figures alone raise no banner; silent_since has to be set.
  f.sub.revised_publishing_ms = 100;
  f.sub.revised_keep_alive_count = 10;
  EXPECT_FALSE(silence_banner(f.model()));
  f.sub.silent_since = kNow - milliseconds(2500);
  auto b = silence_banner(f.model());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "The server has sent nothing for 2.5 s.");
  EXPECT_NE(b->message.find("keep-alive time (1 s)"), std::string::npos) << b->message;
  f.sub.recreated_count = 2;
  EXPECT_NE(silence_banner(f.model())->message.find("made again 2 times so far"), std::string::npos);
  // An ended connection has its own banner.
  f.conn.state = opc_engine::ConnState::Closed;
  EXPECT_FALSE(silence_banner(f.model()));
}

}  // namespace
}  // namespace lumvar::app::shell::publishing
