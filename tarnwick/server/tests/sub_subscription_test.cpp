/*
 * Drives single subscriptions by hand, with no server around them, and checks the state machine,
 * the packing of messages, the queue bound, sequence numbers and the timing of cycles. A test
 * builds a subscription whose clock begins at kStart, gives it items with values to send,
 * overwrites its state and counters with force_state, then calls tick with chosen instants and
 * flags and reads back state, counters and queue. The timing tests use the lifetime counter as a
 * count of the cycles run: in Late, with no Publish request waiting, each cycle lowers it by one.
 */
#include <gtest/gtest.h>

#include "sub_fixture.hpp"
#include "tarnwick/server/subscriptions/subscription.hpp"

namespace sub_subscription_test {

namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
using S = ts::ServerSubscriptionState;
using ua::StatusCode;
using sub_test::kNow;
using sub_test::kStart;

namespace {

// The id doubles as node identifier and client handle, so items made with different ids differ in
// all three.
ts::CreateMonitoredItem item_record(std::uint32_t id, double v) {
  ts::CreateMonitoredItem r;
  r.id = id;
  r.item_to_monitor.node_id = ua::NodeId(2, id);
  r.client_handle = id;
  r.queue_size = 10;
  r.status = StatusCode::Good;
  r.initial_value = ua::DataValue(ua::Variant(v));
  return r;
}

// The item starts with its own id as value, and marking it new after the insert leaves that value
// to be sent: the next cycle that may publish packs it without any notify_data_value call.
void add_item(ts::Subscription& s, std::uint32_t id) {
  s.items().insert_or_assign(id, ts::MonitoredItem(item_record(id, id), kNow));
  s.mark_new(id);
}

// The defaults match the table's expectations: a lifetime counter that is reset reads 10 and a
// keep-alive counter 5.
ts::SubscriptionParameters params(std::uint32_t lifetime = 10, std::uint32_t keep_alive = 5) {
  ts::SubscriptionParameters p;
  p.publishing_interval = std::chrono::milliseconds(100);
  p.max_lifetime_count = lifetime;
  p.max_keep_alive_count = keep_alive;
  p.max_queued_notifications = 10;
  return p;
}

// A keep-alive is told by its absent notification data, so check this before dereferencing that
// member.
bool is_keep_alive(const ua::NotificationMessage& m) { return !m.notification_data; }

}  // namespace

// Each row sets up one state and the inputs of the table, runs one step and checks the next state,
// the counters and what was queued.
TEST(SubscriptionStateTable, Rows) {
  enum Out { None, Data, KeepAlive, Timeout };
  struct Row {
    const char* name;
    S state;
    // T and P go to tick: the timer fired, a Publish request waits. E enables publishing, D adds
    // an item with an unsent value, Q puts a message in the queue beforehand. M tells force_state
    // whether a message was already sent: with it false, an idle timer cycle from Normal queues a
    // first keep-alive, or turns Late when no request waits.
    bool T, P, E, D, Q, M;
    std::uint32_t lifetime, keep_alive;
    S next;
    // The maxima are 10 and 5. In "normal publishes data" lifetime 4 becomes 9, reset to 10 and
    // lowered by the timer; "late answered with data" has no timer and stays at 10. A row that
    // expires at 1 keeps the 1.
    std::uint32_t lifetime_after, keep_alive_after;
    Out queued;
  } rows[] = {
      {"creating", S::Creating, false, false, true, false, false, true, 10, 5, S::Normal, 10, 5, None},
      {"normal no timer", S::Normal, false, true, true, true, false, false, 7, 5, S::Normal, 7, 5, None},
      {"normal publishes data", S::Normal, true, true, true, true, false, false, 4, 5, S::Normal, 9, 5, Data},
      {"normal queue waiting, lifetime left", S::Normal, true, true, true, false, true, true, 5, 5, S::Normal, 5, 5, None},
      {"normal queue waiting, expires", S::Normal, true, true, true, false, true, true, 1, 5, S::Closed, 1, 5, Timeout},
      {"normal to keep-alive", S::Normal, true, true, true, false, false, true, 6, 3, S::KeepAlive, 5, 5, None},
      {"normal first keep-alive", S::Normal, true, true, true, false, false, false, 6, 5, S::Normal, 9, 5, KeepAlive},
      {"normal no publish, nothing sent", S::Normal, true, false, true, false, false, false, 6, 5, S::Late, 5, 5, None},
      {"normal no publish, data", S::Normal, true, false, true, true, false, true, 6, 5, S::Late, 5, 5, None},
      {"normal no publish, idle", S::Normal, true, false, true, false, false, true, 6, 2, S::KeepAlive, 5, 5, None},
      {"disabled data is not data", S::Normal, true, true, false, true, false, true, 6, 5, S::KeepAlive, 5, 5, None},
      {"late expires", S::Late, true, false, true, false, false, true, 1, 5, S::Closed, 1, 5, Timeout},
      {"late counts down", S::Late, true, false, true, false, false, true, 4, 5, S::Late, 3, 5, None},
      {"late answered with data", S::Late, false, true, true, true, false, true, 4, 5, S::Normal, 10, 5, Data},
      {"late answered with keep-alive", S::Late, false, true, true, false, false, true, 4, 5, S::KeepAlive, 10, 5, KeepAlive},
      {"keep-alive no timer", S::KeepAlive, false, true, true, true, false, true, 4, 3, S::KeepAlive, 4, 3, None},
      {"keep-alive publishes data", S::KeepAlive, true, true, true, true, false, true, 4, 3, S::Normal, 9, 3, Data},
      {"keep-alive due", S::KeepAlive, true, true, true, false, false, true, 4, 1, S::KeepAlive, 3, 5, KeepAlive},
      {"keep-alive counts down", S::KeepAlive, true, true, true, false, false, true, 4, 3, S::KeepAlive, 3, 2, None},
      {"keep-alive zero, expires", S::KeepAlive, true, false, true, false, false, true, 1, 0, S::Closed, 1, 0, Timeout},
      {"keep-alive due without publish", S::KeepAlive, true, false, true, false, false, true, 4, 1, S::Late, 3, 1, None},
      {"keep-alive data without publish", S::KeepAlive, true, false, true, true, false, true, 4, 3, S::Late, 3, 3, None},
      {"closed stays", S::Closed, true, true, true, false, false, true, 4, 3, S::Closed, 4, 3, None},
  };
  for (const auto& r : rows) {
    auto p = params();
    p.publishing_enabled = r.E;
    ts::Subscription s(1, p, kStart);
    if (r.D) add_item(s, 11);
    if (r.Q) s.enqueue_message(ua::NotificationMessage{});
    // Must follow add_item and enqueue_message, so that the row's state and counters are what tick
    // starts from.
    s.force_state(r.state, r.M, r.lifetime, r.keep_alive);
    // Rows with Q begin with one message in the queue, so only the difference shows what the step
    // added.
    const std::size_t before = s.queue().size();
    std::vector<ts::MonitoredItemRef> closed;
    // One second is ten intervals of 100 ms, enough for the timer not to be skipped, yet the step
    // counts as one cycle: "late counts down" goes from 4 to 3.
    s.tick(kNow, kStart + std::chrono::seconds(1), r.T, r.P, closed);
    EXPECT_EQ(s.state(), r.next) << r.name;
    EXPECT_EQ(s.lifetime_counter(), r.lifetime_after) << r.name;
    EXPECT_EQ(s.keep_alive_counter(), r.keep_alive_after) << r.name;
    const std::size_t added = s.queue().size() - before;
    if (r.queued == None) {
      EXPECT_EQ(added, 0u) << r.name;
      continue;
    }
    // Fatal, because back() below needs a message in the queue.
    ASSERT_EQ(added, 1u) << r.name;
    const auto& m = s.queue().back().message;
    switch (r.queued) {
      case KeepAlive:
        EXPECT_TRUE(is_keep_alive(m)) << r.name;
        break;
      case Data:
        ASSERT_FALSE(is_keep_alive(m)) << r.name;
        EXPECT_NE(m.notification_data->at(0).as<ua::DataChangeNotification>(), nullptr) << r.name;
        break;
      case Timeout: {
        ASSERT_FALSE(is_keep_alive(m)) << r.name;
        const auto* change = m.notification_data->at(0).as<ua::StatusChangeNotification>();
        ASSERT_NE(change, nullptr) << r.name;
        EXPECT_EQ(change->status, StatusCode::BadTimeout);
        EXPECT_TRUE(s.items().empty()) << r.name;
        break;
      }
      default:
        break;
    }
  }
}

TEST(Subscription, ClosingHandsOutEveryItem) {
  ts::Subscription s(3, params(), kStart);
  add_item(s, 1);
  add_item(s, 2);
  // With lifetime 1 and no Publish request, the next timer cycle expires the subscription and
  // fills the closed list.
  s.force_state(S::Late, true, 1, 5);
  std::vector<ts::MonitoredItemRef> closed;
  s.tick(kNow, kStart + std::chrono::seconds(1), true, false, closed);
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& r : closed) EXPECT_EQ(r.subscription_id, 3u);
}

// Five items at two per message make three messages in a single tick, numbered from 1.
TEST(Subscription, PacksAtMostTheLimitPerMessageWithConsecutiveNumbers) {
  auto p = params();
  p.max_notifications_per_publish = 2;
  ts::Subscription s(1, p, kStart);
  for (std::uint32_t id = 1; id <= 5; ++id) add_item(s, id);
  s.force_state(S::Normal, false, 10, 5);
  std::vector<ts::MonitoredItemRef> closed;
  s.tick(kNow, kStart + std::chrono::seconds(1), true, true, closed);
  ASSERT_EQ(s.queue().size(), 3u);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = s.queue()[i].message;
    EXPECT_EQ(m.sequence_number, i + 1);
    sizes.push_back(m.notification_data->at(0).as<ua::DataChangeNotification>()->monitored_items->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
}

TEST(Subscription, TheQueueBoundCountsCyclesAndDropsTheOldestWhole) {
  // Five items, two per message: every cycle packs three messages. The queue holds two cycles.
  auto p = params();
  p.max_notifications_per_publish = 2;
  p.max_queued_notifications = 2;
  ts::Subscription s(1, p, kStart);
  for (std::uint32_t id = 1; id <= 5; ++id) add_item(s, id);
  s.force_state(S::Normal, false, 10, 5);
  std::vector<ts::MonitoredItemRef> closed;
  int cycle = 0;
  auto run_cycle = [&] {
    ++cycle;
    if (cycle > 1) {
      // The first cycle sends the items' initial values; later ones need fresh values to have
      // anything to pack. Item 1 gets 21 in cycle two and 31 in cycle three, so no value repeats.
      for (std::uint32_t id = 1; id <= 5; ++id) s.notify_data_value(id, ua::DataValue(ua::Variant(10.0 * cycle + id)), kNow);
    }
    s.tick(kNow, kStart + std::chrono::seconds(cycle), true, true, closed);
  };
  auto waiting = [&] {
    std::vector<std::uint32_t> numbers;
    for (const auto& m : s.queue()) numbers.push_back(m.message.sequence_number);
    return numbers;
  };

  // One cycle split over more messages than the bound loses none of them.
  run_cycle();
  EXPECT_EQ(waiting(), (std::vector<std::uint32_t>{1, 2, 3}));
  run_cycle();
  EXPECT_EQ(waiting(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  // A third cycle pushes the first out, all of its messages and only those.
  run_cycle();
  EXPECT_EQ(waiting(), (std::vector<std::uint32_t>{4, 5, 6, 7, 8, 9}));
  // A cycle partly sent is still one entry: what is left of it goes when the next overflows.
  EXPECT_EQ(s.take_message().message.sequence_number, 4u);
  // Before this cycle 5 and 6 are left of cycle two and 7 to 9 of cycle three. Packing 10 to 12
  // makes three cycles for a bound of two, so 5 and 6 go.
  run_cycle();
  EXPECT_EQ(waiting(), (std::vector<std::uint32_t>{7, 8, 9, 10, 11, 12}));
}

TEST(Subscription, QueueBoundKeepAliveNumberAndSequenceWrap) {
  auto p = params();
  // Messages enqueued directly count as one entry each, so the second pushes out the first.
  p.max_queued_notifications = 1;
  ts::Subscription s(1, p, kStart);
  ua::NotificationMessage a, b;
  a.sequence_number = 1;
  b.sequence_number = 2;
  s.enqueue_message(a);
  s.enqueue_message(b);
  ASSERT_EQ(s.queue().size(), 1u);
  EXPECT_EQ(s.queue().front().message.sequence_number, 2u);

  ts::SequenceCounter seq;
  // The counter wraps from its largest value to 1, leaving out 0.
  seq.set_next(0xFFFFFFFFU);
  EXPECT_EQ(seq.take(), 0xFFFFFFFFU);
  EXPECT_EQ(seq.take(), 1u);

  // A keep-alive shows the number the next data message takes.
  ts::Subscription k(2, params(), kStart);
  // No message sent yet and no item to report, so the first timer cycle answers with a keep-alive.
  // It takes no number: peek still gives 1 afterwards.
  k.force_state(S::Normal, false, 10, 5);
  std::vector<ts::MonitoredItemRef> closed;
  k.tick(kNow, kStart + std::chrono::seconds(1), true, true, closed);
  ASSERT_EQ(k.queue().size(), 1u);
  EXPECT_EQ(k.queue().back().message.sequence_number, 1u);
  EXPECT_EQ(k.sequence().peek(), 1u);
}

TEST(Subscription, TimerTicksInsideThePublishingIntervalAreSkipped) {
  ts::Subscription s(1, params(), kStart);
  s.force_state(S::Late, true, 4, 5);
  std::vector<ts::MonitoredItemRef> closed;
  // Only 50 of the 100 ms have passed, so no cycle runs; the tick at exactly 100 ms does run one.
  s.tick(kNow, kStart + std::chrono::milliseconds(50), true, false, closed);
  EXPECT_EQ(s.lifetime_counter(), 4u);
  s.tick(kNow, kStart + std::chrono::milliseconds(100), true, false, closed);
  EXPECT_EQ(s.lifetime_counter(), 3u);
  // A clock that went backwards counts as no time at all.
  s.tick(kNow, kStart, true, false, closed);
  EXPECT_EQ(s.lifetime_counter(), 3u);
}

TEST(Subscription, CyclesKeepTheIntervalsCadenceWhateverTheTicksJitter) {
  auto p = params(1000, 10);
  p.publishing_interval = std::chrono::milliseconds(500);
  ts::Subscription s(1, p, kStart);
  // A lifetime of 1000 keeps the subscription from expiring during the test, and 1000 minus the
  // counter is the number of cycles run.
  s.force_state(S::Late, true, 1000, 10);
  std::vector<ts::MonitoredItemRef> closed;
  // The server's ticks come every 100 ms, each a little late by an amount that varies, as timers
  // do: 10 s of them hold 20 cycles of 500 ms, whatever the lateness.
  for (int k = 1; k <= 100; ++k) {
    // Odd ticks come 2 ms late, even ones on time. Were the next cycle timed from the tick that
    // ran the last, one at 502 ms would make the tick at 1000 ms too early and push the cycle to
    // 1102 ms, giving 16 cycles instead of 20.
    const auto late = std::chrono::milliseconds(k % 2 == 1 ? 2 : 0);
    s.tick(kNow, kStart + k * std::chrono::milliseconds(100) + late, true, false, closed);
  }
  EXPECT_EQ(1000u - s.lifetime_counter(), 20u);
  // A subscription far behind (a stalled thread) goes on from now, not in a burst of cycles.
  s.tick(kNow, kStart + std::chrono::seconds(20), true, false, closed);
  // The tick before came 10 s, or 20 intervals, after the last cycle and ran just one. This one,
  // 100 ms later, must add none; working off the backlog one cycle per tick would give 22.
  s.tick(kNow, kStart + std::chrono::seconds(20) + std::chrono::milliseconds(100), true, false, closed);
  EXPECT_EQ(1000u - s.lifetime_counter(), 21u);
}

}  // namespace sub_subscription_test
