// History reads over the stored samples: raw reads with their bounds and continuation points, and
// the six aggregates over processing intervals.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "opc_engine/sim/history.hpp"

namespace opc_engine::sim {
namespace {

using tarnwick_server::HistoryReadOperation;
using tarnwick_types::ReadProcessedDetails;
using tarnwick_types::ReadRawModifiedDetails;
using tarnwick_types::TimestampsToReturn;

constexpr std::int64_t kSecond = 10'000'000;
const std::int64_t kBase = sim_date_time(1'700'000'000'000).ticks();

// Every interval of a processed read at once, as the server builds them one by one: one
// DataValue per interval, or the refusal.
std::expected<std::vector<DataValue>, StatusCode> compute_aggregate(const std::vector<std::pair<std::int64_t, double>>& s,
                                                                    const ReadProcessedDetails& d, TimestampsToReturn ts) {
  auto plan = aggregate_plan(d);
  if (!plan) return std::unexpected(plan.error());
  std::vector<DataValue> out;
  out.reserve(static_cast<std::size_t>(plan->count));
  for (std::int64_t i = 0; i < plan->count; ++i) out.push_back(aggregate_interval(*plan, s, i, ts));
  return out;
}

// One sample a second for ten minutes, value = seconds since the first.
std::vector<std::pair<std::int64_t, double>> series() {
  std::vector<std::pair<std::int64_t, double>> s;
  for (int i = 0; i < 600; ++i) s.emplace_back(kBase + i * kSecond, static_cast<double>(i));
  return s;
}

// A raw read as the server runs it, on an executor of its own until it ends.
void read_raw(const SimNodes& nodes, const ReadRawModifiedDetails& d, tarnwick_server::Items<HistoryReadOperation> items,
              TimestampsToReturn ts) {
  asio::io_context io;
  asio::co_spawn(io, history_read_raw_nodes(nodes, d, items, ts, 0), asio::detached);
  io.run();
}

ReadProcessedDetails details(std::int64_t start, std::int64_t end, double interval_ms, std::vector<std::uint32_t> aggs) {
  ReadProcessedDetails d;
  d.start_time = DateTime::from_ticks(start);
  d.end_time = DateTime::from_ticks(end);
  d.processing_interval = interval_ms;
  std::vector<NodeId> ids;
  for (auto a : aggs) ids.emplace_back(0, a);
  d.aggregate_type = std::move(ids);
  return d;
}

TEST(Aggregates, RefusalsAsStatuses) {
  struct Case {
    const char* what;
    ReadProcessedDetails d;
    StatusCode status;
  };
  const std::int64_t hour = 3600 * kSecond;
  ReadProcessedDetails other_ns = details(kBase, kBase + hour, 1000, {2342});
  (*other_ns.aggregate_type)[0] = NodeId(1, 2342U);
  const Case cases[] = {
      {"two aggregates", details(kBase, kBase + hour, 1000, {2342, 2346}), StatusCode::BadAggregateListMismatch},
      {"no aggregate", details(kBase, kBase + hour, 1000, {}), StatusCode::BadAggregateListMismatch},
      {"Total", details(kBase, kBase + hour, 1000, {2344}), StatusCode::BadAggregateNotSupported},
      {"another namespace", other_ns, StatusCode::BadAggregateNotSupported},
      {"end before start", details(kBase + hour, kBase, 1000, {2342}), StatusCode::BadInvalidArgument},
      {"empty range", details(kBase, kBase, 1000, {2342}), StatusCode::BadInvalidArgument},
      {"null start", details(0, kBase, 1000, {2342}), StatusCode::BadInvalidArgument},
      {"interval below one tick", details(kBase, kBase + hour, 0.00001, {2342}), StatusCode::BadInvalidArgument},
      {"10,028 intervals", details(kBase, kBase + hour, 359, {2342}), StatusCode::BadTooManyOperations},
      {"an interval too large for ticks", details(kBase, kBase + hour, 1e300, {2342}), StatusCode::BadInvalidArgument},
      {"infinite interval", details(kBase, kBase + hour, std::numeric_limits<double>::infinity(), {2342}),
       StatusCode::BadInvalidArgument},
      {"extreme times", details(std::numeric_limits<std::int64_t>::min() + 1, std::numeric_limits<std::int64_t>::max() - 1,
                                0, {2342}),
       StatusCode::BadInvalidArgument},
      {"a not-a-number interval", details(kBase, kBase + hour, std::nan(""), {2342}), StatusCode::BadInvalidArgument},
      {"an infinitely negative interval", details(kBase, kBase + hour, -std::numeric_limits<double>::infinity(), {2342}),
       StatusCode::BadInvalidArgument},
  };
  const auto s = series();
  for (const auto& c : cases) {
    auto r = compute_aggregate(s, c.d, TimestampsToReturn::Both);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.status) << c.what;
  }
  // Exactly 10,000 intervals are served; an interval of 0 is the whole range as one.
  auto most = compute_aggregate(s, details(kBase, kBase + hour, 360, {2352}), TimestampsToReturn::Both);
  ASSERT_TRUE(most.has_value());
  EXPECT_EQ(most->size(), 10000U);
  // An interval of 0, or a negative one, is the whole range as one.
  const struct {
    const char* what;
    double interval_ms;
  } whole_range[] = {{"0", 0}, {"-0", -0.0}, {"-5 ms", -5}, {"-1e300 ms", -1e300}};
  for (const auto& c : whole_range) {
    SCOPED_TRACE(c.what);
    auto whole = compute_aggregate(s, details(kBase, kBase + hour, c.interval_ms, {2352}), TimestampsToReturn::Both);
    ASSERT_TRUE(whole.has_value()) << whole.error().name();
    ASSERT_EQ(whole->size(), 1U);
    EXPECT_EQ(*whole->front().value->get_if<std::int32_t>(), 600);
    EXPECT_EQ(whole->front().source_timestamp->ticks(), kBase);
  }
}

TEST(Aggregates, ValuesStatusesAndTimestamps) {
  const auto s = series();
  const std::int64_t minute = 60 * kSecond;
  auto one = [&](std::uint32_t agg, std::int64_t start, std::int64_t end, double interval) {
    auto r = compute_aggregate(s, details(start, end, interval, {agg}), TimestampsToReturn::Both);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<DataValue>{};
  };
  // A full minute in the middle: 60 samples, values 60..119.
  auto avg = one(2342, kBase + minute, kBase + 2 * minute, 60000);
  ASSERT_EQ(avg.size(), 1U);
  EXPECT_EQ(*avg[0].value->get_if<double>(), 89.5);
  EXPECT_EQ(avg[0].status, StatusCode(0x00000001U));
  EXPECT_EQ(avg[0].source_timestamp->ticks(), kBase + minute);
  EXPECT_EQ(*one(2346, kBase + minute, kBase + 2 * minute, 60000)[0].value->get_if<double>(), 60.0);
  EXPECT_EQ(*one(2347, kBase + minute, kBase + 2 * minute, 60000)[0].value->get_if<double>(), 119.0);
  EXPECT_EQ(*one(2352, kBase + minute, kBase + 2 * minute, 60000)[0].value->get_if<std::int32_t>(), 60);
  // Stepped: the value before the interval holds into it.
  auto ta = one(2343, kBase + minute + kSecond / 2, kBase + minute + kSecond / 2 + 2 * kSecond, 0);
  ASSERT_EQ(ta.size(), 1U);
  EXPECT_DOUBLE_EQ(*ta[0].value->get_if<double>(), (60.0 * 0.5 + 61.0 * 1.0 + 62.0 * 0.5) / 2.0);
  // Interpolation between two samples and exactly on one.
  auto between = one(2341, kBase + kSecond / 4, kBase + kSecond, 0);
  EXPECT_DOUBLE_EQ(*between[0].value->get_if<double>(), 0.25);
  EXPECT_EQ(between[0].status, StatusCode(0x00000002U));
  EXPECT_EQ(*one(2341, kBase + 7 * kSecond, kBase + 8 * kSecond, 0)[0].value->get_if<double>(), 7.0);

  // Before the first sample: no data, with the bit of the aggregate's kind.
  auto early_avg = one(2342, kBase - 2 * minute, kBase - minute, 0);
  EXPECT_EQ(early_avg[0].status, StatusCode(0x809B0001U));
  EXPECT_FALSE(early_avg[0].value.has_value());
  EXPECT_EQ(one(2352, kBase - 2 * minute, kBase - minute, 0)[0].status, StatusCode(0x809B0001U));
  EXPECT_EQ(one(2341, kBase - 2 * minute, kBase - minute, 0)[0].status, StatusCode(0x809B0002U));

  // An interval that reaches past the last sample is partial; the last one is cut at the end.
  auto tail = one(2342, kBase + 9 * minute, kBase + 10 * minute + 30 * kSecond, 60000);
  ASSERT_EQ(tail.size(), 2U);
  EXPECT_EQ(tail[0].status, StatusCode(0x00000001U));
  EXPECT_EQ(tail[1].status, StatusCode(0x809B0001U));
  EXPECT_EQ(tail[1].source_timestamp->ticks(), kBase + 10 * minute);
  auto overhang = one(2342, kBase + 9 * minute + 30 * kSecond, kBase + 10 * minute + 30 * kSecond, 60000);
  EXPECT_EQ(overhang[0].status, StatusCode(0x00000005U));

  // Bad statuses of stored samples do not matter; timestamps follow TimestampsToReturn.
  auto neither = compute_aggregate(s, details(kBase, kBase + minute, 60000, {2342}), TimestampsToReturn::Neither);
  ASSERT_TRUE(neither.has_value());
  EXPECT_FALSE((*neither)[0].source_timestamp || (*neither)[0].server_timestamp);
  auto source = compute_aggregate(s, details(kBase, kBase + minute, 60000, {2342}), TimestampsToReturn::Source);
  EXPECT_TRUE((*source)[0].source_timestamp && !(*source)[0].server_timestamp);
}

class RawHistory : public ::testing::Test {
 protected:
  RawHistory() : nodes(plant_variables(2), FaultCell::make({}), PlantState{kStartMs, {true, false}, {false, false}}) {
    nodes.fill_history(kStartMs);
  }
  static constexpr std::int64_t kStartMs = 1'700'000'000'000;
  const NodeId level = NodeId(2, tarnwick_types::UAString("Storage.T301.Level"));
  DateTime at_second(std::int64_t offset) { return sim_date_time(kStartMs + offset * 1000); }

  HistoryReadOperation read(const ReadRawModifiedDetails& d, NodeId node, tarnwick_server::ContinuationPoint cp = nullptr,
                            TimestampsToReturn ts = TimestampsToReturn::Both) {
    HistoryReadOperation op;
    op.node_id = std::move(node);
    op.continuation_point_in = std::move(cp);
    HistoryReadOperation* items[] = {&op};
    read_raw(nodes, d, items, ts);
    return op;
  }
  static std::vector<DataValue> values(const HistoryReadOperation& op) {
    const auto data = op.history_data ? tarnwick_server::history_page_of(*op.history_data) : std::nullopt;
    return data && data->data_values ? *data->data_values : std::vector<DataValue>{};
  }

  SimNodes nodes;
};

TEST_F(RawHistory, BoundsLimitsAndContinuation) {
  ReadRawModifiedDetails d;
  d.start_time = at_second(-9);
  d.end_time = at_second(1);
  auto all = read(d, level);
  EXPECT_EQ(all.status, StatusCode::Good);
  ASSERT_EQ(values(all).size(), 10U);  // -9 .. 0, start inclusive
  EXPECT_EQ(values(all).front().source_timestamp->ticks(), at_second(-9).ticks());
  EXPECT_FALSE(all.continuation_point_out);

  d.num_values_per_node = 4;
  auto page = read(d, level);
  ASSERT_EQ(values(page).size(), 4U);
  auto* cp = tarnwick_server::continuation_as<RawHistoryContinuation>(page.continuation_point_out);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->at.ticks(), at_second(-6).ticks());
  auto next = read(d, level, std::move(page.continuation_point_out));
  ASSERT_EQ(values(next).size(), 4U);
  EXPECT_EQ(values(next).front().source_timestamp->ticks(), at_second(-5).ticks());

  d.num_values_per_node = 10;  // exactly as many as there are: no continuation
  EXPECT_FALSE(read(d, level).continuation_point_out);

  // Backward: start later than end, newest first, start included, end excluded.
  ReadRawModifiedDetails back;
  back.start_time = at_second(0);
  back.end_time = at_second(-3);
  auto b = values(read(back, level));
  ASSERT_EQ(b.size(), 3U);
  EXPECT_EQ(b[0].source_timestamp->ticks(), at_second(0).ticks());
  EXPECT_EQ(b[2].source_timestamp->ticks(), at_second(-2).ticks());

  ReadRawModifiedDetails same;
  same.start_time = same.end_time = at_second(-3);
  auto none = read(same, level);
  EXPECT_EQ(none.status, StatusCode::GoodNoData);
  EXPECT_TRUE(values(none).empty());
}

// With one bound the read runs away from it: after a start time oldest first,
// before an end time newest first; the pages continue in the same direction.
TEST_F(RawHistory, OneBoundReadsAwayFromIt) {
  struct Case {
    const char* what;
    DateTime start, end;
    std::vector<std::int64_t> first_page, second_page;  // seconds of the samples
  };
  const Case cases[] = {
      {"only an end time", DateTime(), at_second(-5), {-5, -6, -7}, {-8, -9, -10}},
      {"only a start time", at_second(-9), DateTime(), {-9, -8, -7}, {-6, -5, -4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadRawModifiedDetails d;
    d.start_time = c.start;
    d.end_time = c.end;
    d.num_values_per_node = 3;
    auto seconds = [&](const HistoryReadOperation& op) {
      std::vector<std::int64_t> out;
      for (const auto& v : values(op)) out.push_back((v.source_timestamp->ticks() - at_second(0).ticks()) / kSecond);
      return out;
    };
    auto first = read(d, level);
    EXPECT_EQ(first.status, StatusCode::Good);
    EXPECT_EQ(seconds(first), c.first_page);
    ASSERT_TRUE(first.continuation_point_out);
    auto second = read(d, level, std::move(first.continuation_point_out));
    EXPECT_EQ(seconds(second), c.second_page);
  }
}

TEST_F(RawHistory, RefusalsAndTimestamps) {
  ReadRawModifiedDetails d;
  d.start_time = at_second(-2);
  d.end_time = at_second(1);
  EXPECT_EQ(read(ReadRawModifiedDetails{}, level).status, StatusCode::BadInvalidArgument);
  EXPECT_EQ(read(d, NodeId(2, tarnwick_types::UAString("Storage.T301.Volume"))).status,
            StatusCode::BadHistoryOperationUnsupported);
  EXPECT_EQ(read(d, level, std::make_unique<tarnwick_server::EmptyContinuationPoint>()).status,
            StatusCode::BadContinuationPointInvalid);
  ReadRawModifiedDetails modified = d;
  modified.is_read_modified = true;
  EXPECT_EQ(read(modified, level).status, StatusCode::BadHistoryOperationUnsupported);

  d.num_values_per_node = 1;
  auto server_only = read(d, level, nullptr, TimestampsToReturn::Server);
  ASSERT_EQ(values(server_only).size(), 1U);
  EXPECT_FALSE(values(server_only)[0].source_timestamp);
  // The continuation point still carries the source time of the last sample handed out.
  auto* cp = tarnwick_server::continuation_as<RawHistoryContinuation>(server_only.continuation_point_out);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->at.ticks(), at_second(-2).ticks());
}

// A read of several nodes over all their history against a response budget that holds about
// one and a half nodes' values: the first node whole, the second cut where the room ends, the
// rest nothing but a continuation point; resumed, every node comes out whole and in order.
class HistoryReadOverBudget : public RawHistory {
 protected:
  static std::size_t bytes_of(const DataValue& v) { return v.byte_len(tarnwick_types::EncodingContext()); }
  static std::vector<std::int64_t> times(const std::vector<DataValue>& values) {
    std::vector<std::int64_t> out;
    for (const auto& v : values) out.push_back(v.source_timestamp ? v.source_timestamp->ticks() : -1);
    return out;
  }
  ReadRawModifiedDetails everything() {
    ReadRawModifiedDetails d;
    d.start_time = at_second(-7200);
    d.end_time = at_second(1);
    return d;
  }
  // Five reads of `level` that share a budget of one and a half times `whole`, run by `read_all`:
  // what they built fits the room, the first is whole, the second stops at the value that no
  // longer fitted, the rest are empty, and all but the first hold a continuation point.
  template <class ReadAll>
  std::vector<HistoryReadOperation> five_reads_over_budget(const std::vector<DataValue>& whole, ReadAll read_all) {
    std::size_t node_bytes = 0;
    for (const auto& v : whole) node_bytes += bytes_of(v);
    const std::size_t room = node_bytes + node_bytes / 2;
    tarnwick_server::ResponseBudget budget(room);
    std::vector<HistoryReadOperation> ops(5);
    std::vector<HistoryReadOperation*> refs;
    for (auto& op : ops) {
      op.node_id = level;
      op.budget = &budget;
      refs.push_back(&op);
    }
    read_all(tarnwick_server::Items<HistoryReadOperation>(refs));
    for (auto& op : ops) op.budget = nullptr;

    std::size_t taken = 0;
    for (const auto& op : ops) {
      EXPECT_EQ(op.status, StatusCode::Good);
      for (const auto& v : values(op)) taken += bytes_of(v);
    }
    EXPECT_LE(taken, room);
    EXPECT_EQ(values(ops[0]).size(), whole.size());
    EXPECT_FALSE(ops[0].continuation_point_out);
    const std::size_t cut = values(ops[1]).size();
    EXPECT_GT(cut, 0U);
    EXPECT_LT(cut, whole.size());
    // The value the second node stopped at is the one that no longer fitted.
    if (cut < whole.size()) EXPECT_GT(taken + bytes_of(whole[cut]), room);
    for (std::size_t i = 1; i < ops.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(ops[i].continuation_point_out);
      if (i > 1) EXPECT_TRUE(values(ops[i]).empty());
    }
    return ops;
  }
};

TEST_F(HistoryReadOverBudget, ValuesStopWhereTheResponseIsFullAndContinue) {
  const auto whole = values(read(everything(), level));
  ASSERT_GT(whole.size(), 1000U);
  auto ops = five_reads_over_budget(
      whole, [&](tarnwick_server::Items<HistoryReadOperation> items) { read_raw(nodes, everything(), items, TimestampsToReturn::Both); });
  ASSERT_FALSE(HasFailure());

  // Resumed with room enough, each node's pages join into its whole history, once each.
  for (std::size_t i = 1; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = values(ops[i]);
    auto rest = read(everything(), level, std::move(ops[i].continuation_point_out));
    EXPECT_FALSE(rest.continuation_point_out);
    for (auto& v : values(rest)) got.push_back(std::move(v));
    EXPECT_EQ(times(got), times(whole));
  }
}

// The read as the server runs it lets other work through between nodes: a task queued behind
// the read's start runs once the first node is done and before the last one is.
TEST_F(HistoryReadOverBudget, OtherWorkRunsBetweenNodes) {
  asio::io_context io;
  std::vector<HistoryReadOperation> ops(3);
  std::vector<HistoryReadOperation*> refs;
  for (auto& op : ops) {
    op.node_id = level;
    refs.push_back(&op);
  }
  const auto d = everything();
  asio::co_spawn(io, history_read_raw_nodes(nodes, d, refs, TimestampsToReturn::Both, 0), asio::detached);
  std::optional<std::size_t> done_when_others_ran;
  asio::post(io, [&] {
    std::size_t done = 0;
    for (const auto& op : ops) done += op.history_data.has_value() ? 1 : 0;
    done_when_others_ran = done;
  });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done_when_others_ran.has_value());
  EXPECT_GE(*done_when_others_ran, 1U);
  EXPECT_LT(*done_when_others_ran, ops.size());
  for (const auto& op : ops) EXPECT_EQ(values(op).size(), values(ops[0]).size());
}

// An Average over the last hour in 10,000 intervals, read for several nodes against a response
// budget that holds about one and a half nodes' intervals.
class ProcessedHistoryOverBudget : public HistoryReadOverBudget {
 protected:
  static ReadProcessedDetails hour_average() {
    ReadProcessedDetails d;
    d.start_time = sim_date_time(kStartMs - 3600 * 1000);
    d.end_time = sim_date_time(kStartMs);
    d.processing_interval = 360;
    d.aggregate_type = std::vector<NodeId>{NodeId(0, 2342U)};
    return d;
  }
  // The read as the server runs it, on an executor of its own until it ends.
  void read_processed(tarnwick_server::Items<HistoryReadOperation> items) {
    asio::io_context io;
    const auto d = hour_average();
    asio::co_spawn(io, history_read_processed_nodes(nodes, d, items, TimestampsToReturn::Both, 0),
                   asio::detached);
    io.run();
  }
  std::vector<DataValue> whole() {
    std::shared_lock lock(nodes.history().mutex);
    auto all = compute_aggregate(history_samples_as_numbers(nodes.history().rings.at(*nodes.row_of(level))),
                                 hour_average(), TimestampsToReturn::Both);
    return all ? *all : std::vector<DataValue>{};
  }
};

// What the read builds is what the response carries, nothing past the room; the server keeps for
// the rest where to resume, not the intervals themselves.
TEST_F(ProcessedHistoryOverBudget, IntervalsStopWhereTheResponseIsFullAndContinue) {
  const auto all = whole();
  ASSERT_EQ(all.size(), 10000U);
  auto ops = five_reads_over_budget(all, [&](tarnwick_server::Items<HistoryReadOperation> items) { read_processed(items); });
  ASSERT_FALSE(HasFailure());
  for (std::size_t i = 1; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    const auto* cp = tarnwick_server::continuation_as<ProcessedHistoryContinuation>(ops[i].continuation_point_out);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(cp->next_interval, static_cast<std::int64_t>(values(ops[i]).size()));
    EXPECT_EQ(cp->held_bytes(), 0U);
  }

  // Resumed with room enough, each node's pages join into the whole read, once each.
  for (std::size_t i = 1; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = values(ops[i]);
    HistoryReadOperation rest;
    rest.node_id = level;
    rest.continuation_point_in = std::move(ops[i].continuation_point_out);
    HistoryReadOperation* one[] = {&rest};
    read_processed(one);
    EXPECT_EQ(rest.status, StatusCode::Good);
    EXPECT_FALSE(rest.continuation_point_out);
    for (auto& v : values(rest)) got.push_back(std::move(v));
    EXPECT_EQ(got, all);
  }

  // A continuation point of another read, or past the read's last interval, is refused.
  HistoryReadOperation foreign;
  foreign.node_id = level;
  foreign.continuation_point_in = std::make_unique<RawHistoryContinuation>(at_second(-5));
  HistoryReadOperation past;
  past.node_id = level;
  past.continuation_point_in = std::make_unique<ProcessedHistoryContinuation>(10000);
  HistoryReadOperation* refused[] = {&foreign, &past};
  read_processed(refused);
  EXPECT_EQ(foreign.status, StatusCode::BadContinuationPointInvalid);
  EXPECT_EQ(past.status, StatusCode::BadContinuationPointInvalid);
}

// One node's read, raw or processed, lets other work through while it builds its values: a task
// queued behind the read's start runs before the node is done.
TEST_F(ProcessedHistoryOverBudget, OtherWorkRunsWithinOneNode) {
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>(tarnwick_server::Items<HistoryReadOperation>)> read;
  };
  const auto raw = everything();
  const auto processed = hour_average();
  const Case cases[] = {
      {"raw", [&](auto items) { return history_read_raw_nodes(nodes, raw, items, TimestampsToReturn::Both, 100); }},
      {"processed",
       [&](auto items) { return history_read_processed_nodes(nodes, processed, items, TimestampsToReturn::Both, 100); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    HistoryReadOperation op;
    op.node_id = level;
    HistoryReadOperation* one[] = {&op};
    asio::co_spawn(io, c.read(one), asio::detached);
    std::optional<bool> done_when_others_ran;
    asio::post(io, [&] { done_when_others_ran = op.history_data.has_value(); });
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(done_when_others_ran.has_value());
    EXPECT_FALSE(*done_when_others_ran);
    EXPECT_EQ(op.status, StatusCode::Good);
    // Paused or not, the node's values come out whole and once each.
    auto got = values(op);
    EXPECT_GT(got.size(), 3000U);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const DataValue& a, const DataValue& b) {
      return a.source_timestamp->ticks() < b.source_timestamp->ticks();
    }));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end(),
                                 [](const DataValue& a, const DataValue& b) {
                                   return a.source_timestamp->ticks() == b.source_timestamp->ticks();
                                 }),
              got.end());
  }
}

TEST(HistoryNumbers, OnlyTimedNumbersCount) {
  std::deque<DataValue> ring;
  auto push = [&](Variant v, bool timed) {
    DataValue dv(std::move(v));
    if (timed) dv.source_timestamp = DateTime::from_ticks(kBase + static_cast<std::int64_t>(ring.size()));
    ring.push_back(std::move(dv));
  };
  push(Variant(std::int16_t{-5}), true);
  push(Variant(std::uint32_t{4294967295U}), true);
  push(Variant(true), true);
  push(Variant(std::uint8_t{1}), true);
  push(Variant(std::int64_t{1}), true);
  push(Variant("text"), true);
  push(Variant(2.5), false);
  push(Variant(1.5F), true);
  const auto n = history_samples_as_numbers(ring);
  ASSERT_EQ(n.size(), 3U);
  EXPECT_EQ(n[0].second, -5.0);
  EXPECT_EQ(n[1].second, 4294967295.0);
  EXPECT_EQ(n[2].second, 1.5);
}

}  // namespace
}  // namespace opc_engine::sim
