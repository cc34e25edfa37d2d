// Publish handling: the merge into the records, sequence tracking and the
// queue of missing numbers, through EngineShared.
#include <gtest/gtest.h>

#include <cmath>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "subscriptions/notifier.hpp"
#include "subscriptions/task.hpp"

namespace opc_engine::detail {
namespace {

using namespace std::chrono_literals;

constexpr ConnId kConn{1};
constexpr SubId kSub{4};
// DateTime counts 100 ns ticks from 1601, so 10000 ticks make one millisecond: kEpochTicks + 20000
// is Unix millisecond 2.
constexpr std::int64_t kEpochTicks = 116444736000000000;  // 1970-01-01 in DateTime ticks

// Each test gets a fresh state of one connection with one subscription and two items, handles 1
// and 2, and feeds messages straight into apply_notification. No session, server or event loop
// takes part.
class Merge : public ::testing::Test {
 protected:
  Merge() {
    ConnectionRecord rec;
    rec.conn = kConn;
    SubscriptionRecord s;
    s.sub = kSub;
    // High enough that the 601 merges of the chart test do not reach it; the test of the limit
    // itself lowers it to 3.
    s.timeline_limit = 10000;
    for (std::uint32_t h : {1u, 2u}) {
      ItemRecord item;
      item.handle = ItemHandle{h};
      item.chart_limit = 600;
      s.items.push_back(item);
    }
    // Runs once both items are in place and before the first merge, which has to find items by
    // their handle.
    s.rebuild_index();
    rec.subscriptions.push_back(std::move(s));
    shared.records.push_back(std::move(rec));
  }
  SubscriptionRecord& sub() { return shared.records[0].subscriptions[0]; }
  ItemRecord& item(std::size_t i) { return sub().items[i]; }
  static DataValue value(EngineScalar s, std::optional<std::uint32_t> status = std::nullopt) {
    DataValue v;
    v.value = EngineValue(std::move(s));
    if (status) v.status = StatusCode{*status};
    return v;
  }
  void merge(EngineNotification n, MergeClock clock = MergeClock::now()) {
    // Cleared before each merge, so that a later check of the flag tells of that merge alone and
    // not of an earlier one.
    shared.changed = false;
    // The 60 s is how long timeline records are kept: a merge 70 s later finds the earlier record
    // too old.
    apply_notification(shared, kConn, kSub, 60s, std::move(n), clock);
  }
  EngineNotification data(std::uint32_t seq, std::vector<ItemNotification> changes) {
    EngineNotification n;
    n.sequence_number = seq;
    n.data_changes = std::move(changes);
    return n;
  }
  EngineShared shared;
};

TEST_F(Merge, ChartPointsOnlyForFiniteNumbersWithoutBadStatus) {
  struct Case {
    const char* what;
    DataValue v;
    bool point;
  };
  std::vector<Case> cases = {
      {"double", value(2.5), true},
      {"uint64", value(std::uint64_t{7}), true},
      {"float", value(1.5f), true},
      {"NaN", value(std::nan("")), false},
      {"infinity", value(HUGE_VAL), false},
      {"bad status", value(3.0, 0x80340000U), false},
      {"uncertain status", value(3.0, 0x40000000U), true},
      {"boolean", value(true), false},
      {"string", value(std::optional<std::string>("x")), false},
  };
  // The cases share one item, so chart and notification counts are compared with their values
  // before the merge. Each message reuses number 1, which works because apply_notification does
  // not reject repeats; that is the task of SequenceWindow.
  for (auto& c : cases) {
    auto before = item(0).chart.size();
    auto notifications = item(0).notifications;
    merge(data(1, {{1, c.v}}));
    EXPECT_EQ(item(0).chart.size() - before, c.point ? 1u : 0u) << c.what;
    EXPECT_EQ(item(0).notifications, notifications + 1) << c.what;
    // The last value is replaced even when no chart point is made. For the NaN case this holds
    // only if DataValue's equality treats two NaNs as equal.
    EXPECT_EQ(item(0).last_value, c.v) << c.what;
  }
}

TEST_F(Merge, ChartTimeIsServerThenSourceThenMergeTime) {
  auto clock = MergeClock::now();
  auto v = value(1.0);
  v.server_timestamp = DateTime{kEpochTicks + 20000};
  v.source_timestamp = DateTime{kEpochTicks + 10000};
  merge(data(1, {{1, v}}), clock);
  v.server_timestamp.reset();
  merge(data(2, {{1, v}}), clock);
  // A zero source time counts as no time at all, so the third point falls back to the wall time of
  // the merge clock.
  v.source_timestamp = DateTime{0};
  merge(data(3, {{1, v}}), clock);
  ASSERT_EQ(item(0).chart.size(), 3u);
  EXPECT_EQ(item(0).chart[0].first, 2);
  EXPECT_EQ(item(0).chart[1].first, 1);
  EXPECT_EQ(item(0).chart[2].first, unix_ms(clock.wall));
}

TEST_F(Merge, ChartAndTimelineStayBounded) {
  // Values 0.0 to 600.0 make 601 points for a limit of 600, so the oldest, 0.0, is dropped and 1.0
  // becomes the front.
  for (int i = 0; i < 601; ++i) merge(data(i + 1, {{1, value(double(i))}}));
  EXPECT_EQ(item(0).chart.size(), 600u);
  EXPECT_EQ(item(0).chart.front().second, 1.0);
  sub().timeline_limit = 3;
  sub().timeline.clear();
  // Five messages, numbered 0 to 4, against a limit of 3 leave 2, 3 and 4.
  for (std::uint32_t i = 0; i < 5; ++i) merge(data(i, {}));
  ASSERT_EQ(sub().timeline.size(), 3u);
  EXPECT_EQ(sub().timeline.front().sequence_number, 2u);
}

TEST_F(Merge, OldTimelineRecordsLeaveAtTheNextMerge) {
  auto first = MergeClock::now();
  merge(data(1, {{1, value(1.0)}}), first);
  auto later = first;
  // Monotonic and wall time move together, as they would if 70 s had really passed.
  later.mono += 70s;
  later.wall += 70s;
  merge(data(2, {}), later);
  // The merge that drops record 1 also appends its own, so one remains. With neither data nor a
  // status change, message 2 is recorded as a keep-alive.
  ASSERT_EQ(sub().timeline.size(), 1u);
  EXPECT_EQ(sub().timeline.front().sequence_number, 2u);
  EXPECT_EQ(sub().timeline.front().kind, PublishKind::KeepAlive);
}

TEST_F(Merge, WakesOnStatusClassChangesAndStatusMessagesOnly) {
  merge(data(1, {{1, value(1.0)}}));
  EXPECT_FALSE(shared.changed) << "a plain value does not repaint";
  // Bit 0x80 is the overflow flag. The severity in the top two bits stays Good, so nothing wakes,
  // yet the item and the timeline record both count an overflow.
  merge(data(2, {{1, value(1.0, 0x00000080U)}}));
  EXPECT_FALSE(shared.changed) << "info bits never count";
  EXPECT_EQ(item(0).overflows, 1u);
  EXPECT_EQ(sub().timeline.back().overflow_count, 1u);
  merge(data(3, {{1, value(1.0, 0x40000000U)}}));
  EXPECT_TRUE(shared.changed) << "Good to Uncertain";
  // Handle 2 has had no value so far, so this also covers an item whose very first status is Bad.
  merge(data(4, {{2, value(1.0, 0x80000000U)}}));
  EXPECT_TRUE(shared.changed) << "no status to Bad";
  EngineNotification status_only;
  status_only.sequence_number = 5;
  status_only.status_change = StatusCode{0x80290000U};
  merge(status_only);
  EXPECT_TRUE(shared.changed);
  EXPECT_EQ(sub().timeline.back().kind, PublishKind::StatusChange);
  EXPECT_EQ(sub().last_status_change, StatusCode{0x80290000U});
  {
    // The wake set has its own mutex, and the block releases it before the next merge.
    std::lock_guard lock(shared.wake_set_mutex);
    shared.wake_set.insert(kSub);
  }
  merge(data(6, {}));
  EXPECT_TRUE(shared.changed) << "a followed subscription wakes on every merge";
}

TEST_F(Merge, UnknownHandlesAreCountedButDropped) {
  // No item has handle 99. The timeline counts the changes the message carried, 2, while only the
  // item with handle 1 takes a value.
  merge(data(1, {{1, value(1.0)}, {99, value(2.0)}}));
  EXPECT_EQ(sub().timeline.back().data_change_count, 2u);
  EXPECT_EQ(item(0).notifications, 1u);
  EXPECT_EQ(sub().timeline.back().kind, PublishKind::DataChange);
}

TEST_F(Merge, RepublishedValuesOlderThanTheCurrentOneAreIgnored) {
  auto at = [&](std::int64_t server, double x) {
    auto v = value(x);
    v.server_timestamp = DateTime{kEpochTicks + server};
    return v;
  };
  merge(data(5, {{1, at(5000, 5.0)}}));
  // Its server time, 3000 ticks, lies behind the 5000 of the value held, so the value stays. The
  // message still counts as republished.
  auto old = data(3, {{1, at(3000, 3.0)}});
  old.republished = true;
  merge(old);
  EXPECT_EQ(item(0).last_value, at(5000, 5.0));
  EXPECT_EQ(sub().republished_count, 1u);
  // Both changes are for the same item and apply in order: 6000 ticks is newer than 5000, then 7.0
  // has no time to compare and replaces it.
  auto newer = data(4, {{1, at(6000, 6.0)}, {1, value(7.0)}});
  newer.republished = true;
  merge(newer);
  EXPECT_EQ(item(0).last_value, value(7.0)) << "a value without timestamps always applies";
  EXPECT_EQ(sub().timeline.back().sequence_number, 4u) << "appended after the later message";
}

TEST_F(Merge, PerSecondCountersRollOver) {
  auto clock = MergeClock::now();
  merge(data(1, {{1, value(1.0)}}), clock);
  merge(data(2, {{1, value(1.0)}}), clock);
  auto s0 = unix_ms(clock.wall) / 1000;
  // The counters form a ring of 60 slots, indexed by Unix second modulo 60.
  EXPECT_EQ(item(0).per_second[s0 % 60], 2u);
  auto later = clock;
  // Second s0 + 61 falls in slot (s0 + 1) % 60, not in the slot that holds 2. Without clearing the
  // seconds passed over, the total would be 3.
  later.wall += 61s;
  merge(data(3, {{1, value(1.0)}}), later);
  std::uint32_t total = 0;
  for (auto c : item(0).per_second) total += c;
  EXPECT_EQ(total, 1u) << "a minute later every older second is cleared";
  auto back = clock;
  // This is 66 s behind the newest second. Using its own slot would put an old second into the
  // current minute, so it joins the 1 already counted at s0 + 61.
  back.wall -= 5s;
  merge(data(4, {{1, value(1.0)}}), back);
  EXPECT_EQ(item(0).per_second[(s0 + 61) % 60], 2u) << "a clock that went back counts into the newest second";
}

TEST_F(Merge, MissingConnectionOrSubscriptionDropsTheMessage) {
  // Called directly because merge() fills in the known connection and subscription. The call must
  // return without touching the existing record.
  apply_notification(shared, ConnId{9}, kSub, 60s, data(1, {{1, value(1.0)}}));
  apply_notification(shared, kConn, SubId{9}, 60s, data(1, {{1, value(1.0)}}));
  EXPECT_TRUE(sub().timeline.empty());
  EXPECT_EQ(item(0).notifications, 0u);
}

// One subscription's numbers as its answers bring them, whichever answer it is: a message is new
// once, a late one fills the gap it left, and any other that comes again is a repeat.
TEST(SequenceTracking, EachNumberIsNewOnceAndALateOneFillsItsGap) {
  using V = SequenceWindow::Verdict;
  // One row is one arrival and what the window must answer. With `carries` false the message is a
  // keep-alive, which names the number to come, so next stays at seq; a message that carries
  // something moves it to seq + 1.
  struct Arrival {
    const char* what;
    std::uint32_t seq;
    bool carries;
    V verdict;
    std::vector<std::uint32_t> missing;
    std::uint32_t given_up;
    std::uint32_t next;
  };
  const Arrival arrivals[] = {
      {"a keep-alive names the next number", 5, false, V::New, {}, 0, 5},
      {"a gap", 9, true, V::New, {5, 6, 7, 8}, 0, 10},
      {"a late Publish answer fills its place", 7, true, V::Fills, {}, 0, 10},
      {"once", 7, true, V::Repeat, {}, 0, 10},
      {"the probe's Republish of a message the Publish brought", 9, true, V::Repeat, {}, 0, 10},
      {"the next", 10, true, V::New, {}, 0, 11},
      {"the same message answered twice", 10, true, V::Repeat, {}, 0, 11},
      {"a keep-alive behind is no repeat, and tells nothing", 9, false, V::New, {}, 0, 11},
      {"a keep-alive of the next number", 11, false, V::New, {}, 0, 11},
      {"more missing than are fetched again", 200, true, V::New, {}, 125, 201},
      {"a late one in the window fetched again", 150, true, V::Fills, {}, 0, 201},
      {"one given up: a late answer for it is a repeat", 20, true, V::Repeat, {}, 0, 201},
  };
  // One window runs through the whole table, so each row depends on those before it and their
  // order matters.
  SequenceWindow w;
  for (const auto& a : arrivals) {
    SCOPED_TRACE(a.what);
    auto step = w.arrived(a.seq, a.carries);
    EXPECT_EQ(step.verdict, a.verdict);
    // From 11 expected to 200 arrived, 189 numbers are missing. The newest 64, 136 to 199, are to
    // be fetched and the older 125 are given up; the list is checked by its size and ends.
    if (a.seq == 200) {
      ASSERT_EQ(step.missing.size(), kMaxMissingPerMessage);
      EXPECT_EQ(step.missing.front(), 136u);
      EXPECT_EQ(step.missing.back(), 199u);
    } else {
      EXPECT_EQ(step.missing, a.missing);
    }
    EXPECT_EQ(step.given_up, a.given_up);
    EXPECT_EQ(w.next_expected(), a.next);
  }
  // The fetches: an awaited number fills its place once; one a late Publish answer filled does not.
  EXPECT_TRUE(w.awaits(5));
  EXPECT_TRUE(w.settle(5));
  EXPECT_FALSE(w.settle(5));
  EXPECT_FALSE(w.awaits(7));
  EXPECT_FALSE(w.settle(7)) << "7 came by its Publish answer: the Republish's is dropped";
  // 150 was among the numbers to fetch, but its late arrival in the table already filled the
  // place.
  EXPECT_FALSE(w.settle(150));
  EXPECT_EQ(w.arrived(6, true).verdict, V::Fills) << "still awaited while its fetch is out";

  // Made anew: numbers start again, and nothing of the old subscription is awaited.
  w.restart();
  EXPECT_FALSE(w.next_expected());
  // With nothing expected yet, the first number seen sets the start, so 1 and 2 are not reported
  // missing.
  EXPECT_EQ(w.arrived(3, true).verdict, V::New);
  EXPECT_EQ(w.next_expected(), 4u);
  EXPECT_FALSE(w.awaits(8));
  // 2 lies behind the expected 4 and was never awaited, so it is a repeat and not a gap being
  // filled.
  EXPECT_EQ(w.arrived(2, true).verdict, V::Repeat);

  // A server that numbers afresh without a word: far behind anything a late answer can be, its
  // messages are taken rather than dropped until its numbers catch up.
  SequenceWindow afresh;
  afresh.arrived(5000, true);
  // 4000 is 1001 behind the expected 5001 and still counts as late; 3 is 4998 behind and restarts
  // the numbering.
  EXPECT_EQ(afresh.arrived(4000, true).verdict, V::Repeat) << "within what a late answer can be";
  EXPECT_EQ(afresh.arrived(3, true).verdict, V::New) << "far behind: numbered afresh";
  EXPECT_EQ(afresh.next_expected(), 4u);

  // Numbers wrap past 0, which no message has.
  EXPECT_EQ(next_sequence_number(0xFFFFFFFFu), 1u);
  SequenceWindow wrap;
  wrap.arrived(0xFFFFFFFEu, true);
  EXPECT_EQ(wrap.next_expected(), 0xFFFFFFFFu);
  // The gap from 0xFFFFFFFF up to 2 holds two numbers, not three, because 0 is skipped.
  EXPECT_EQ(wrap.arrived(2, true).missing, (std::vector<std::uint32_t>{0xFFFFFFFFu, 1}));
  EXPECT_EQ(wrap.arrived(0xFFFFFFFFu, true).verdict, V::Fills) << "behind, across the wrap";
  EXPECT_EQ(wrap.arrived(0xFFFFFFF0u, true).verdict, V::Repeat);
  // 3 is expected and the keep-alive names 4 as the next number, so 3 was sent and lost.
  EXPECT_EQ(wrap.arrived(4, false).missing, (std::vector<std::uint32_t>{3})) << "a keep-alive shows a gap too";

  // What is awaited at once is bounded: past it, what is missing is given up.
  SequenceWindow many;
  many.arrived(1, true);
  std::uint32_t seq = 1;
  std::size_t awaited = 0;
  // Each step skips 99 numbers, for example 2 to 100 between 1 and 101. Whatever the limits allow,
  // fetched and given up must add up to 99, so no number vanishes uncounted.
  for (int gap = 0; gap < 5; ++gap) {
    seq += 100;
    auto step = many.arrived(seq, true);
    awaited += step.missing.size();
    EXPECT_EQ(step.missing.size() + step.given_up, 99u);
  }
  EXPECT_EQ(awaited, SequenceWindow::kAwaitedLimit);
  // seq is 501 here, so these settle 400 and 399, awaited since the fourth gap. That frees exactly
  // the two places needed for 502 and 503 when 504 arrives.
  EXPECT_TRUE(many.settle(seq - 101));
  EXPECT_TRUE(many.settle(seq - 102));
  EXPECT_EQ(many.arrived(seq + 3, true).missing, (std::vector<std::uint32_t>{seq + 1, seq + 2})) << "room again";
}

TEST(RepublishQueueing, FullQueueAndClosedTaskAreCounted) {
  EngineShared shared;
  ConnectionRecord rec;
  rec.conn = kConn;
  SubscriptionRecord s;
  s.sub = kSub;
  rec.subscriptions.push_back(s);
  shared.records.push_back(rec);
  RepublishQueue queue;
  std::vector<std::uint32_t> batch;
  for (std::uint32_t i = 0; i < 64; ++i) batch.push_back(i);
  queue_missing(shared, queue, kConn, kSub, batch, 0);
  // Offering the same 64 again neither lengthens the queue nor counts as unfetched, which the
  // total of 108 below confirms.
  queue_missing(shared, queue, kConn, kSub, batch, 0);
  EXPECT_EQ(queue.waiting(), 64u) << "a pending number is not queued twice";
  std::uint32_t next = 1000;
  for (int m = 0; m < 5; ++m) {
    batch.clear();
    for (std::uint32_t i = 0; i < 60; ++i) batch.push_back(next++);
    queue_missing(shared, queue, kConn, kSub, batch, 0);
  }
  // 64 and five batches of 60 make 364 numbers offered. The queue holds 256, and the other 108 are
  // counted as unfetched.
  EXPECT_EQ(queue.waiting(), 256u);
  EXPECT_EQ(shared.records[0].subscriptions[0].unfetched_count, 64u + 300u - 256u);
  queue.close();
  // The last argument is the number already given up by the caller. The closed queue takes neither
  // 5000 nor 5001, so 2 + 3 are added to the count.
  queue_missing(shared, queue, kConn, kSub, std::vector<std::uint32_t>{5000, 5001}, 3);
  EXPECT_EQ(shared.records[0].subscriptions[0].unfetched_count, 108u + 5u);
  EXPECT_FALSE(queue.pending(5000));
}

}  // namespace
}  // namespace opc_engine::detail

namespace opc_engine::detail {
namespace {

// A republish task whose session is gone gives up what waits, counts it, and
// closes the queue so that later gaps are counted rather than queued.
TEST(RepublishTask, EndsWithItsSessionAndCountsWhatItGaveUp) {
  auto shared = std::make_shared<EngineShared>();
  ConnectionRecord rec;
  rec.conn = kConn;
  rec.state = ConnState::Connected;
  SubscriptionRecord s;
  s.sub = kSub;
  rec.subscriptions.push_back(s);
  shared->records.push_back(rec);
  auto queue = std::make_shared<RepublishQueue>();
  std::vector<std::uint32_t> missing{7, 8, 9};
  queue_missing(*shared, *queue, kConn, kSub, missing, 0);
  asio::io_context io;
  // An empty weak pointer stands for a session that has already gone, so the task cannot fetch 7,
  // 8 and 9.
  asio::co_spawn(io, republish_task(shared, std::weak_ptr<tarnwick_client::Session>(), queue, 60s, kConn, kSub),
                 asio::detached);
  // Returns as soon as the task has ended; the second is only an upper bound should it keep
  // waiting.
  io.run_for(1s);
  EXPECT_EQ(shared->records[0].subscriptions[0].unfetched_count, 3u);
  std::vector<std::uint32_t> later{10};
  queue_missing(*shared, *queue, kConn, kSub, later, 0);
  // 10 goes straight into the count, 3 + 1, because the task closed the queue as it ended.
  EXPECT_EQ(shared->records[0].subscriptions[0].unfetched_count, 4u);
  EXPECT_FALSE(queue->pending(10));
}

}  // namespace
}  // namespace opc_engine::detail

namespace opc_engine::detail {
namespace {

// With nothing queued the task waits on the queue its own frame keeps alive; only the
// notifier going away can end it. A task left waiting keeps the queue and the engine state.
TEST(RepublishTask, EndsWhenItsNotifierGoesWhileNothingWaits) {
  auto shared = std::make_shared<EngineShared>();
  auto queue = std::make_shared<RepublishQueue>();
  auto notifier = std::make_shared<SubscriptionNotifier>(shared, queue, kConn, kSub, 60s);
  asio::io_context io;
  asio::co_spawn(io, republish_task(shared, std::weak_ptr<tarnwick_client::Session>(), queue, 60s, kConn, kSub),
                 asio::detached);
  // poll() runs what is ready without blocking, which takes the task to its wait on the empty
  // queue.
  io.poll();
  ASSERT_GT(queue.use_count(), 1) << "the task waits for work";
  notifier.reset();
  // A poll that runs out of work leaves the context stopped, and the next would then return
  // without running anything. The restart lets the task resume and finish.
  io.restart();
  io.poll();
  // Only the test's own pointers are left, which shows that the coroutine frame has been destroyed
  // and has released both the queue and the engine state.
  EXPECT_EQ(queue.use_count(), 1);
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_TRUE(queue->closed());
}

}  // namespace
}  // namespace opc_engine::detail
