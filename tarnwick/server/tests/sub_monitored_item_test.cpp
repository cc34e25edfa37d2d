/*
 * Checks one monitored item on its own, along with the functions that revise sampling intervals
 * and queue sizes and parse filters. A test builds a creation record, constructs the item from it,
 * which normally queues the initial value, and feeds samples through notify_data_value. Results
 * are read from the queue or, for what a publishing cycle sends, collected into a CollectState
 * that must be flushed before its packed messages are read. Time is passed in as an argument, so
 * sampling delays are exercised without waiting.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "heap_figures.hpp"
#include "tarnwick/server/subscriptions/monitored_item.hpp"

namespace sub_monitored_item_test {

namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
using ts::SamplingInterval;
using ua::StatusCode;

namespace {

const ua::DateTime kT0 = ua::DateTime::from_ticks(133'000'000'000'000'000);

// A tick is 100 ns, so a millisecond is 10,000 ticks: at_ms(200) lies 2,000,000 ticks after kT0.
ua::DateTime at_ms(std::int64_t ms) { return ua::DateTime::from_ticks(kT0.ticks() + ms * 10'000); }

// The status stays absent unless given; change detection must treat that as Good, although the two
// differ in the data.
ua::DataValue value(double v, std::int64_t source_ms, std::optional<StatusCode> status = std::nullopt) {
  ua::DataValue d{ua::Variant(v)};
  d.status = status;
  d.source_timestamp = at_ms(source_ms);
  d.server_timestamp = at_ms(source_ms);
  return d;
}

// Sampling 0 lets a sample reach the queue as it arrives. The initial value takes one queue slot
// from the start, which is why the sizes expected below begin at 1.
ts::CreateMonitoredItem record(double sampling_ms = 0, std::uint32_t queue = 10, bool discard_oldest = true) {
  ts::CreateMonitoredItem r;
  r.id = 7;
  r.item_to_monitor.node_id = ua::NodeId(2, 1001);
  r.client_handle = 42;
  r.sampling_interval = sampling_ms;
  r.queue_size = queue;
  r.discard_oldest = discard_oldest;
  r.status = StatusCode::Good;
  r.initial_value = value(0, 0);
  return r;
}

std::vector<ua::DataValue> queued_values(const ts::MonitoredItem& item) {
  std::vector<ua::DataValue> out;
  for (const auto& n : item.queue()) out.push_back(std::get<ua::MonitoredItemNotification>(n).value);
  return out;
}

// Goes through the real parser, so the item gets a filter in the form a client's would have. A
// refused filter fails the expectation and yields the default, so the caller's table can still be
// built.
ts::ParsedMonitoringFilter data_change(ua::DataChangeTrigger trigger, std::uint32_t type, double v,
                                       std::optional<ts::EuRange> eu = std::nullopt) {
  ua::DataChangeFilter f;
  f.trigger = trigger;
  f.deadband_type = type;
  f.deadband_value = v;
  auto parsed = ts::parse_monitoring_filter(ua::ExtensionObject::from(f), eu);
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(ts::ParsedMonitoringFilter{});
}

std::size_t data_count(const ua::NotificationMessage& m) {
  if (!m.notification_data) return 0;
  const auto* dc = m.notification_data->at(0).as<ua::DataChangeNotification>();
  return dc && dc->monitored_items ? dc->monitored_items->size() : 0;
}

}  // namespace

TEST(SamplingRevision, TableOfRequests) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double requested;
    double revised;
  } cases[] = {{-1, -1}, {-0.0, 50}, {0, 50}, {10, 50}, {50, 50}, {1e9, 1e9}, {nan, -1}, {inf, -1}, {-inf, -1}};
  // Zero, negative zero and 10 are raised to the minimum of 50, while -1 passes through. NaN and
  // both infinities become -1 instead of being clamped.
  for (const auto& c : cases) EXPECT_EQ(ts::revise_sampling_interval(c.requested, 50), c.revised) << c.requested;

  EXPECT_EQ(SamplingInterval::from_millis(-1).kind(), SamplingInterval::Kind::Negative);
  EXPECT_EQ(SamplingInterval::from_millis(-0.0).kind(), SamplingInterval::Kind::Zero);
  EXPECT_EQ(SamplingInterval::from_millis(100.5).to_millis(), 100.5);
  // Unlike the revision above, the conversion saturates: NaN and 1e300 both give the largest
  // interval.
  EXPECT_EQ(SamplingInterval::from_millis(nan), SamplingInterval::largest());
  EXPECT_EQ(SamplingInterval::from_millis(1e300), SamplingInterval::largest());
  EXPECT_EQ(SamplingInterval::largest().to_millis(), 9223372036854775807.0);
}

TEST(QueueRevision, TableOfRequests) {
  struct Case {
    std::uint32_t requested, max, revised;
  } cases[] = {{0, 3, 1}, {1, 3, 1}, {2, 3, 2}, {5, 3, 3}, {5, 0, 1}};
  // The result is at least 1, even with a maximum of 0, so there is room for the newest value.
  for (const auto& c : cases) EXPECT_EQ(ts::revise_queue_size(c.requested, c.max), c.revised);
}

TEST(MonitoringFilter, DeadbandRulesTable) {
  struct Case {
    std::uint32_t type;
    double value;
    std::optional<ts::EuRange> eu;
    bool ok;
  } cases[] = {
      {0, 0, std::nullopt, true},           {1, 0, std::nullopt, true},       {1, -0.5, std::nullopt, false},
      {2, 100, ts::EuRange{0, 10}, true},   {2, 100.5, ts::EuRange{0, 10}, false},
      {2, 10, std::nullopt, false},         {2, 10, ts::EuRange{5, 5}, false}, {3, 1, std::nullopt, false},
      {0xFFFFFFFF, 1, std::nullopt, false},
  };
  // Type 1 is an absolute deadband and must not be negative. Type 2 is a percentage up to 100 and
  // needs a range wider than zero, so {5, 5} is refused like a missing range. Unknown types are
  // refused.
  for (const auto& c : cases) {
    ua::DataChangeFilter f;
    f.deadband_type = c.type;
    f.deadband_value = c.value;
    auto parsed = ts::parse_monitoring_filter(ua::ExtensionObject::from(f), c.eu);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.type << " " << c.value;
    if (!c.ok) {
      EXPECT_EQ(parsed.error(), StatusCode::BadDeadbandFilterInvalid);
    }
  }
  // The percentage is stored as a fraction, 100 becoming 1.0, with the range's low end as offset
  // and its width, 10 - 0, as divisor.
  auto percent = data_change(ua::DataChangeTrigger::StatusValue, 2, 100, ts::EuRange{0, 10});
  auto p = std::get<ua::Deadband::Percent>(std::get<ts::ParsedDataChangeFilter>(percent).deadband.kind);
  EXPECT_EQ(p.offset, 0);
  EXPECT_EQ(p.divisor, 10);
  EXPECT_EQ(p.threshold, 1.0);

  auto other = ts::parse_monitoring_filter(ua::ExtensionObject::from(ua::AggregateFilter{}), std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), StatusCode::BadFilterNotAllowed);
}

TEST(MonitoredItemIntake, ChangeDetectionTable) {
  using T = ua::DataChangeTrigger;
  // The constructor queues first, and second is judged against it. An absolute deadband of 1.0
  // swallows a move of 0.5 and reports one of 1.5. Ten percent of the range 0 to 200 is 20 units,
  // so 100 to 115 stays silent and 100 to 125 is reported.
  struct Case {
    const char* name;
    ts::ParsedMonitoringFilter filter;
    ua::DataValue first, second;
    bool queued;
  } cases[] = {
      {"same value", {}, value(5, 0), value(5, 10), false},
      {"no filter: status change reported", {}, value(5, 0), value(5, 10, StatusCode::BadOutOfService), true},
      {"trigger Status ignores value", data_change(T::Status, 0, 0), value(5, 0), value(6, 10), false},
      {"trigger Status sees status", data_change(T::Status, 0, 0), value(5, 0), value(5, 10, StatusCode::UncertainLastUsableValue), true},
      {"timestamp trigger", data_change(T::StatusValueTimestamp, 0, 0), value(5, 0), value(5, 10), true},
      {"absolute inside", data_change(T::StatusValue, 1, 1.0), value(10, 0), value(10.5, 10), false},
      {"absolute outside", data_change(T::StatusValue, 1, 1.0), value(10, 0), value(11.5, 10), true},
      {"percent inside", data_change(T::StatusValue, 2, 10, ts::EuRange{0, 200}), value(100, 0), value(115, 10), false},
      {"percent outside", data_change(T::StatusValue, 2, 10, ts::EuRange{0, 200}), value(100, 0), value(125, 10), true},
      // A first value read with Good and a write that carries no status: the same status.
      {"absent status is Good", data_change(T::StatusValue, 1, 5.0), value(0, 0, StatusCode::Good), value(2, 10), false},
      {"absent status is Good, no filter", {}, value(5, 0, StatusCode::Good), value(5, 10), false},
  };
  for (auto& c : cases) {
    auto r = record();
    r.filter = c.filter;
    r.initial_value = c.first;
    ts::MonitoredItem item(r, kT0);
    ASSERT_EQ(item.queue().size(), 1u) << c.name;
    item.notify_data_value(c.second, at_ms(10), false);
    EXPECT_EQ(item.queue().size(), c.queued ? 2u : 1u) << c.name;
  }
}

TEST(MonitoredItemIntake, FullQueueDropsAnEndAndMarksOverflowWithItsInfoType) {
  for (bool discard_oldest : {true, false}) {
    auto r = record(0, 2, discard_oldest);
    r.initial_value = value(1, 0);
    ts::MonitoredItem item(r, kT0);
    item.notify_data_value(value(2, 1), at_ms(1), false);
    // The queue is full with 1 and 2 when 3 arrives. Discarding the oldest leaves 2 and 3;
    // otherwise the newest entry, 2, gives way and leaves 1 and 3. The overflow mark sits on the
    // last entry in both modes.
    item.notify_data_value(value(3, 2), at_ms(2), false);
    auto q = queued_values(item);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].value, ua::Variant(discard_oldest ? 2.0 : 1.0));
    EXPECT_EQ(q[1].value, ua::Variant(3.0));
    EXPECT_FALSE(q[0].status.has_value());
    // Good with InfoType DataValue and the Overflow bit.
    EXPECT_EQ(q[1].status, StatusCode(0x480));
  }
}

TEST(MonitoredItemIntake, HeldBackSampleKeepsItsOwnSourceTimestamp) {
  ts::MonitoredItem item(record(1000), kT0);
  ASSERT_EQ(item.queue().size(), 1u);
  // With sampling at 1000 ms these samples are too early for the queue. The call still returns
  // true, and the later sample replaces the held one, so the value 2 survives.
  EXPECT_TRUE(item.notify_data_value(value(1, 200), at_ms(200), false));
  EXPECT_TRUE(item.notify_data_value(value(2, 400), at_ms(400), false));
  EXPECT_EQ(item.queue().size(), 1u);
  EXPECT_TRUE(item.has_held_sample());

  // Before its due time a publishing cycle leaves it held.
  ua::NotificationMessage unused;
  ts::SequenceCounter seq;
  ts::CollectState early;
  early.now = at_ms(900);
  early.sequence = &seq;
  item.collect_notifications(early, false);
  EXPECT_TRUE(item.has_held_sample());
  early.flush();
  ASSERT_EQ(early.packed.size(), 1u);

  // At 1000 ms the held sample is due. It goes out with the source time of 400 ms, not with the
  // time of the cycle.
  ts::CollectState due;
  due.now = at_ms(1000);
  due.sequence = &seq;
  item.collect_notifications(due, false);
  due.flush();
  EXPECT_FALSE(item.has_held_sample());
  ASSERT_EQ(due.packed.size(), 1u);
  const auto* dc = due.packed[0].message.notification_data->at(0).as<ua::DataChangeNotification>();
  ASSERT_TRUE(dc && dc->monitored_items && dc->monitored_items->size() == 1);
  EXPECT_EQ(dc->monitored_items->at(0).value.value, ua::Variant(2.0));
  EXPECT_EQ(dc->monitored_items->at(0).value.source_timestamp, at_ms(400));
  EXPECT_EQ(dc->monitored_items->at(0).client_handle, 42u);
}

// An item's queue keeps only the few slots a steady flow reuses: a burst that filled a long queue
// leaves no storage behind once a publishing cycle took it.
TEST(MonitoredItemIntake, BurstThatFilledALongQueueLeavesNoStorageOnceTaken) {
  ts::MonitoredItem item(record(0, 1000), kT0);
  ts::SequenceCounter seq;
  // The instant lies well past the last sample, so none is too early. The count covers the first
  // packed message, so the whole burst has to fit into it.
  auto take = [&] {
    ts::CollectState out;
    out.now = at_ms(100'000);
    out.sequence = &seq;
    item.collect_notifications(out, false);
    out.flush();
    return out.packed.empty() ? 0 : data_count(out.packed[0].message);
  };
  ASSERT_EQ(take(), 1u);  // the initial value
  const std::size_t start = server_test::live_heap_bytes();
  // Each value differs from the one before, so change detection passes them all, and 1000 slots
  // hold them without overflow.
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(item.notify_data_value(value(i, i), at_ms(i), false));
  EXPECT_EQ(item.queue().size(), 1000u);
  EXPECT_EQ(take(), 1000u);
  EXPECT_TRUE(item.queue().empty());
  // A thousand entries of 200 bytes would keep about 200,000 bytes, well above the slack of
  // 49,152, so retained storage would be noticed.
  const std::size_t end = server_test::live_heap_bytes();
  // Slack for freed blocks in the allocator's per-thread cache, which count as in use (tens of
  // kilobytes in a fresh process); storage kept per item is some 200 bytes or more each.
  EXPECT_LT(end, start + 48 * 1024) << "live heap grew from " << start << " to " << end;

  // The next value is queued and taken as before.
  ASSERT_TRUE(item.notify_data_value(value(2000, 2000), at_ms(2000), false));
  EXPECT_EQ(queued_values(item), std::vector<ua::DataValue>{value(2000, 2000)});
  EXPECT_EQ(take(), 1u);
}

TEST(MonitoredItemIntake, TimestampsToReturnAndModes) {
  auto r = record();
  r.timestamps_to_return = ua::TimestampsToReturn::Neither;
  ts::MonitoredItem item(r, kT0);
  auto q = queued_values(item);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_FALSE(q[0].source_timestamp || q[0].server_timestamp);
  // Timestamps are stripped from the queued copy, while the item's last value keeps its own.
  EXPECT_TRUE(item.last_value()->source_timestamp.has_value());

  // Without an initial value the item still queues an entry, with a waiting status and the
  // creation time as its source timestamp.
  auto placeholder = record();
  placeholder.initial_value.reset();
  ts::MonitoredItem waiting(placeholder, kT0);
  q = queued_values(waiting);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].status, StatusCode::BadWaitingForInitialData);
  EXPECT_EQ(q[0].source_timestamp, kT0);

  // A disabled item refuses samples and does not queue its record's initial value either.
  auto disabled = record();
  disabled.monitoring_mode = ua::MonitoringMode::Disabled;
  ts::MonitoredItem off(disabled, kT0);
  EXPECT_FALSE(off.notify_data_value(value(9, 5), at_ms(5), false));
  EXPECT_TRUE(off.queue().empty());
}

TEST(MonitoredItemModify, ShrinksQueueFromTheChosenEndAndRefusalChangesNothing) {
  for (bool discard_oldest : {true, false}) {
    ts::MonitoredItem item(record(0, 10), kT0);
    for (int i = 1; i < 5; ++i) item.notify_data_value(value(i, i), at_ms(i), false);
    ASSERT_EQ(item.queue().size(), 5u);
    // The queue holds 0 to 4 here. Shrinking to two slots from the old end leaves 3 in front, from
    // the new end 0. The flag in this request decides, not the one the item was created with.
    ua::MonitoringParameters p;
    p.client_handle = 43;
    p.queue_size = 2;
    p.discard_oldest = discard_oldest;
    EXPECT_EQ(item.modify(ua::TimestampsToReturn::Source, p, {}), StatusCode::Good);
    auto q = queued_values(item);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].value, ua::Variant(discard_oldest ? 3.0 : 0.0));
    EXPECT_EQ(item.client_handle(), 43u);
  }

  ts::MonitoredItem item(record(250, 10), kT0);
  ua::DataChangeFilter bad;
  bad.deadband_type = 1;
  bad.deadband_value = -1;
  // Each setting checked below differs between this request and the item, so a change applied
  // before the filter is refused would show.
  ua::MonitoringParameters p;
  p.filter = ua::ExtensionObject::from(bad);
  p.sampling_interval = 5;
  p.queue_size = 1;
  p.client_handle = 99;
  EXPECT_EQ(item.modify(ua::TimestampsToReturn::Neither, p, {}), StatusCode::BadDeadbandFilterInvalid);
  EXPECT_EQ(item.timestamps_to_return(), ua::TimestampsToReturn::Both);
  EXPECT_EQ(item.sampling_interval().to_millis(), 250);
  EXPECT_EQ(item.queue_size(), 10u);
  EXPECT_EQ(item.client_handle(), 42u);
}

}  // namespace sub_monitored_item_test
