/*
 * Answers history reads from the ring of recent samples kept for each node, either as raw values
 * or as aggregates over equal intervals. Both kinds go node by node through a shared pacer, which
 * lets other work on the executor run after a set number of values. The rings are guarded by the
 * history mutex, which is never held across a pause: raw reads look the ring up again, aggregate
 * reads work on a copy. When the response is full, or a raw read meets its limit, a continuation
 * point records where the next request goes on.
 */
#include "opc_engine/sim/history.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace opc_engine::sim {

using tarnwick_server::HistoryReadOperation;
using tarnwick_types::TimestampsToReturn;

namespace {

constexpr std::int64_t kMaxIntervals = 10000;

void thin_timestamps(DataValue& v, TimestampsToReturn ts) {
  switch (ts) {
    case TimestampsToReturn::Source: v.server_timestamp.reset(); v.server_picoseconds.reset(); break;
    case TimestampsToReturn::Server: v.source_timestamp.reset(); v.source_picoseconds.reset(); break;
    case TimestampsToReturn::Neither:
      v.server_timestamp.reset();
      v.server_picoseconds.reset();
      v.source_timestamp.reset();
      v.source_picoseconds.reset();
      break;
    default: break;
  }
}

// The caller must hold the history mutex, and the pointer is good only while it does. Null covers
// both an unknown node and one for which no history is kept.
const std::deque<DataValue>* ring_of(const SimNodes& nodes, const NodeId& id) {
  auto row = nodes.row_of(id);
  if (!row) return nullptr;
  auto it = nodes.history().rings.find(*row);
  return it == nodes.history().rings.end() ? nullptr : &it->second;
}

void set_history(HistoryReadOperation& item, std::vector<DataValue> values) {
  tarnwick_types::HistoryData data;
  data.data_values = std::move(values);
  item.history_data = tarnwick_server::history_page(std::move(data));
}

// The listed types all fit into a double without loss. Any other type, such as a string or a
// 64-bit integer, gives nothing, and its samples are left out of aggregates.
std::optional<double> number_of(const Variant& v) {
  if (auto* x = v.get_if<std::int16_t>()) return *x;
  if (auto* x = v.get_if<std::uint16_t>()) return *x;
  if (auto* x = v.get_if<std::int32_t>()) return *x;
  if (auto* x = v.get_if<std::uint32_t>()) return *x;
  if (auto* x = v.get_if<float>()) return *x;
  if (auto* x = v.get_if<double>()) return *x;
  return std::nullopt;
}

}  // namespace

// A null bound leaves that side open, and a sample without a source time is never in range. With
// an exclusive lower bound of 100, tick 100 is refused and 101 accepted.
bool sample_in_time_range(const TimeBound& lower, const TimeBound& upper, const DataValue& sample) {
  if (!sample.source_timestamp) return false;
  const std::int64_t t = sample.source_timestamp->ticks();
  if (!lower.time.is_null()) {
    const std::int64_t l = lower.time.ticks();
    if (t < l || (t == l && !lower.inclusive)) return false;
  }
  if (!upper.time.is_null()) {
    const std::int64_t u = upper.time.ticks();
    if (t > u || (t == u && !upper.inclusive)) return false;
  }
  return true;
}

// Keeps the ring's order. aggregate_interval searches the result by halving, so the ring has to be
// in ascending source time.
std::vector<std::pair<std::int64_t, double>> history_samples_as_numbers(const std::deque<DataValue>& ring) {
  std::vector<std::pair<std::int64_t, double>> out;
  out.reserve(ring.size());
  for (const auto& s : ring) {
    if (!s.source_timestamp || !s.value) continue;
    if (auto v = number_of(*s.value)) out.emplace_back(s.source_timestamp->ticks(), *v);
  }
  return out;
}

namespace {

// Paces one request's read: after `per_turn` values built (0: no bound) and between one node and
// the next, the read lets the executor's other work run. Nothing may be locked across a pause.
class Turns {
 public:
  explicit Turns(std::size_t per_turn) : per_turn_(per_turn) {}
  // The current turn has built its share.
  bool used_up() const { return per_turn_ != 0 && used_ >= per_turn_; }
  // Called after a value is built, so the check in used_up stops the turn at the value after the
  // last allowed one.
  void spend(std::size_t values) { used_ += values; }
  asio::awaitable<void> pause() {
    // Reset before yielding, so every turn starts with its full share and makes progress.
    used_ = 0;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

 private:
  std::size_t per_turn_;
  std::size_t used_ = 0;
};

// Copies samples in the asked direction until the range, the node's limit or the response's budget
// ends. The limit counts over all turns, because kept lives outside the loop.
asio::awaitable<void> history_read_raw_one(const SimNodes& nodes, const tarnwick_types::ReadRawModifiedDetails& d,
                                           HistoryReadOperation& item, TimestampsToReturn ts, Turns& turns) {
  if (d.is_read_modified) {
    item.status = StatusCode::BadHistoryOperationUnsupported;
    co_return;
  }
  // Zero means the client sets no limit, so it gets the server's maximum, as does a larger
  // request.
  const std::uint32_t limit =
      d.num_values_per_node == 0 || d.num_values_per_node > kMaxHistoryValuesPerNode ? kMaxHistoryValuesPerNode
                                                                                     : d.num_values_per_node;
  {
    // Checked before the times, so a node without history gets that status even when the range is
    // also invalid.
    std::shared_lock lock(nodes.history().mutex);
    if (!ring_of(nodes, item.node_id)) {
      item.status = StatusCode::BadHistoryOperationUnsupported;
      co_return;
    }
  }
  if (d.start_time.is_null() && d.end_time.is_null()) {
    item.status = StatusCode::BadInvalidArgument;
    co_return;
  }
  // A start later than the end asks for newest first. With start 200 and end 100 the read goes
  // back from 200, included, to 100, excluded; with only a start it runs forward with no upper
  // end.
  const bool backward = d.start_time.is_null() || (!d.end_time.is_null() && d.start_time.ticks() > d.end_time.ticks());
  TimeBound lower, upper;
  if (!backward) {
    // The start belongs to the range and the end does not, so reads of 100 to 200 and 200 to 300
    // do not both return the sample at 200.
    lower = {d.start_time, true};
    upper = {d.end_time, false};
  } else if (d.start_time.is_null()) {
    // Only an end time: the read starts there and runs back, newest first,
    // so "the last values before now" is one request.
    upper = {d.end_time, true};
  } else {
    lower = {d.end_time, false};
    upper = {d.start_time, true};
  }
  DateTime resume;
  if (item.continuation_point_in) {
    const auto* cp = tarnwick_server::continuation_as<RawHistoryContinuation>(item.continuation_point_in);
    if (!cp) {
      item.status = StatusCode::BadContinuationPointInvalid;
      co_return;
    }
    resume = cp->at;
    // The read resumes just past the last value sent, on the side it moves away from. A null time
    // means the earlier response had no room for even one value, so the original bounds still
    // apply.
    if (!resume.is_null()) (backward ? upper : lower) = TimeBound{resume, false};
  }
  std::vector<DataValue> kept;
  kept.reserve(4);
  bool more = false;
  for (;;) {
    bool paused = false;
    {
      std::shared_lock lock(nodes.history().mutex);
      const auto* ring = ring_of(nodes, item.node_id);
      if (!ring) break;
      // True ends the turn: the node's limit is reached, the response has no room left, or the
      // turn has built its share.
      auto take = [&](const DataValue& s) {
        if (!sample_in_time_range(lower, upper, s)) return false;
        // Tested only for a sample that is in range, so a continuation point is given only when
        // something is left. With a limit of 2, two matching samples end the read and a third sets
        // more.
        if (kept.size() == limit) {
          more = true;
          return true;
        }
        // Comes before the budget is asked, so a sample put off to the next turn is not charged
        // twice.
        if (turns.used_up()) {
          paused = true;
          return true;
        }
        DataValue v = s;
        thin_timestamps(v, ts);
        // The value is charged after its timestamps were thinned, so the budget counts what is
        // really sent.
        if (item.budget && !item.budget->take(v)) {
          more = true;
          return true;
        }
        // The continuation point carries the source time even when the value goes without it.
        resume = *s.source_timestamp;
        kept.push_back(std::move(v));
        turns.spend(1);
        return false;
      };
      if (backward) {
        // The loop body is empty because take does the work; the end test comes first, so it is
        // never called past the last sample.
        for (auto it = ring->rbegin(); it != ring->rend() && !take(*it); ++it) {}
      } else {
        for (auto it = ring->begin(); it != ring->end() && !take(*it); ++it) {}
      }
    }
    if (!paused) break;
    // The ring may move on meanwhile; the next turn picks up after the last value taken, as a
    // continuation point would.
    (backward ? upper : lower) = TimeBound{resume, false};
    co_await turns.pause();
  }
  item.continuation_point_out.reset();
  if (more) item.continuation_point_out = std::make_unique<RawHistoryContinuation>(resume);
  // A response without room for the first value is not the same as no data: it reports Good and
  // carries a continuation point.
  item.status = kept.empty() && !more ? StatusCode::GoodNoData : StatusCode::Good;
  set_history(item, std::move(kept));
}

// Node by node, with the executor's other work (the server's other requests) let through between
// one node and the next.
template <class ReadOne>
asio::awaitable<void> node_by_node(tarnwick_server::Items<HistoryReadOperation> items, std::size_t values_per_turn,
                                   ReadOne read_one) {
  // One pacer serves the whole request, and the pause before each further node gives that node a
  // fresh share.
  Turns turns(values_per_turn);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) co_await turns.pause();
    co_await read_one(*items[i], turns);
  }
}

}  // namespace

asio::awaitable<void> history_read_raw_nodes(const SimNodes& nodes, const tarnwick_types::ReadRawModifiedDetails& d,
                                             tarnwick_server::Items<HistoryReadOperation> items, TimestampsToReturn ts,
                                             std::size_t values_per_turn) {
  co_await node_by_node(items, values_per_turn, [&](HistoryReadOperation& item, Turns& turns) {
    return history_read_raw_one(nodes, d, item, ts, turns);
  });
}

// Checks the request once, independently of any node, and turns it into ticks. Exactly one
// aggregate is accepted, and it must be a numeric id in namespace 0 from the supported list.
std::expected<AggregatePlan, StatusCode> aggregate_plan(const tarnwick_types::ReadProcessedDetails& d) {
  if (!d.aggregate_type || d.aggregate_type->size() != 1) return std::unexpected(StatusCode::BadAggregateListMismatch);
  const NodeId& agg = d.aggregate_type->front();
  const auto* num = agg.namespace_index == 0 ? agg.identifier.numeric() : nullptr;
  if (!num || std::find(kSimAggregateFunctions.begin(), kSimAggregateFunctions.end(), *num) == kSimAggregateFunctions.end()) {
    return std::unexpected(StatusCode::BadAggregateNotSupported);
  }
  const std::int64_t start = d.start_time.ticks();
  const std::int64_t end = d.end_time.ticks();
  if (d.start_time.is_null() || d.end_time.is_null() || end <= start) return std::unexpected(StatusCode::BadInvalidArgument);
  // 0, or any negative interval, asks for the whole range as one interval; one that is not a
  // number or infinite asks for nothing sensible and is refused.
  if (!std::isfinite(d.processing_interval)) return std::unexpected(StatusCode::BadInvalidArgument);
  // Saturating arithmetic throughout: an enormous interval or extreme times must give a status,
  // never an overflow.
  std::int64_t span;
  // The end is later than the start here, but with a very early start the difference can still
  // exceed 64 bits.
  if (__builtin_sub_overflow(end, start, &span)) return std::unexpected(StatusCode::BadInvalidArgument);
  std::int64_t r;
  if (d.processing_interval > 0) {
    // The interval comes in milliseconds and a tick is 100 ns, so 1000 ms become 10,000,000 ticks.
    // Anything below one tick truncates to 0 and is refused further down.
    const double ticks = std::trunc(d.processing_interval * 10000.0);
    // Must precede the cast, since converting a double outside the integer's range is undefined
    // behaviour.
    if (!(ticks < 9.2e18)) return std::unexpected(StatusCode::BadInvalidArgument);
    r = static_cast<std::int64_t>(ticks);
  } else {
    r = span;
  }
  if (r < 1) return std::unexpected(StatusCode::BadInvalidArgument);
  // Rounds up without adding to span, which could overflow. A range of 25 s in steps of 10 s gives
  // 2 full intervals and a short third.
  const std::int64_t count = span / r + (span % r != 0 ? 1 : 0);
  if (count > kMaxIntervals) return std::unexpected(StatusCode::BadTooManyOperations);
  return AggregatePlan{*num, start, end, r, count};
}

// Computes interval i on its own from the sorted samples, so a read can stop and resume at any
// index. It expects i to lie from 0 to below the plan's count, which also keeps the start of the
// interval from overflowing.
DataValue aggregate_interval(const AggregatePlan& plan, const std::vector<std::pair<std::int64_t, double>>& s,
                             std::int64_t i, TimestampsToReturn ts) {
  enum class A { Interpolative = 2341, Average = 2342, TimeAverage = 2343, Minimum = 2346, Maximum = 2347, Count = 2352 };
  const A kind = static_cast<A>(plan.aggregate);
  const std::size_t n = s.size();
  // Takes the distance of the first two samples as the usual one. With fewer than two, or no
  // positive distance, it falls back to 10,000,000 ticks, one second.
  const std::int64_t spacing = n >= 2 && s[1].first - s[0].first > 0 ? s[1].first - s[0].first : 10'000'000;
  auto lower_index = [&](std::int64_t t) {
    return static_cast<std::size_t>(std::lower_bound(s.begin(), s.end(), t,
                                                     [](const auto& p, std::int64_t x) { return p.first < x; }) -
                                    s.begin());
  };
  const std::int64_t z = plan.start + i * plan.interval;
  std::int64_t zr;
  // The last interval is cut at the end of the range: for a range of 0 to 25 in steps of 10,
  // interval 2 starts at 20 and ends at 25, not 30.
  const std::int64_t e = __builtin_add_overflow(z, plan.interval, &zr) || zr > plan.end ? plan.end : zr;
  DataValue dv;
  const std::size_t first = lower_index(z);
  // The end is exclusive, so a sample exactly on a border counts only in the interval that starts
  // there.
  const std::size_t last = lower_index(e);
  const std::size_t count_in = last - first;
  if (kind == A::Interpolative) {
    const std::size_t a = first;
    // A value is given only between two samples or exactly on one; nothing is extended past the
    // first or the last sample.
    if (a == n || (s[a].first > z && a == 0)) {
      dv.status = StatusCode(0x809B0002U);
    } else {
      dv.status = StatusCode(0x00000002U);
      if (s[a].first == z) {
        dv.value = Variant(s[a].second);
      } else {
        const auto& p = s[a - 1];
        const auto& q = s[a];
        // A straight line between the neighbours: with 2.0 at tick 10 and 4.0 at tick 20, tick 15
        // gives 3.0. The divisor is positive because the asked time lies strictly between them.
        dv.value = Variant(p.second + (q.second - p.second) * static_cast<double>(z - p.first) /
                                          static_cast<double>(q.first - p.first));
      }
    }
  } else if (count_in == 0) {
    dv.status = StatusCode(0x809B0001U);
  } else {
    // The two tests differ on purpose-made borders: with samples every 10 ticks, the interval 0 to
    // 30 holds 0, 10 and 20 and is complete, as 20 lies just one spacing before the end. Without
    // the sample at 0 the first gap is 10, and the interval is partial.
    const bool partial = s[first].first - z >= spacing || e - s[last - 1].first > spacing;
    dv.status = StatusCode(partial ? 0x00000005U : 0x00000001U);
    switch (kind) {
      case A::Average: {
        // Negative zero is the neutral start for a floating-point sum: samples that are all -0.0
        // keep their sign, which a start at 0.0 would lose.
        double sum = -0.0;
        for (std::size_t k = first; k < last; ++k) sum += s[k].second;
        dv.value = Variant(sum / static_cast<double>(count_in));
        break;
      }
      case A::Minimum:
      case A::Maximum: {
        double best = kind == A::Minimum ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
        for (std::size_t k = first; k < last; ++k) {
          const double v = s[k].second;
          if (std::isnan(v)) continue;
          best = kind == A::Minimum ? std::min(best, v) : std::max(best, v);
        }
        dv.value = Variant(best);
        break;
      }
      case A::Count: dv.value = Variant(static_cast<std::int32_t>(count_in)); break;
      // Each value holds until the next sample and is weighted by that time. In the interval 0 to
      // 10, with 4.0 from before and 9.0 at tick 4, the result is (4 * 4 + 9 * 6) / 10 = 7.0.
      case A::TimeAverage: {
        double weight = 0, total = 0;
        auto segment = [&](std::int64_t from, std::int64_t to, double v) {
          const double dur = static_cast<double>(to - from);
          weight += v * dur;
          total += dur;
        };
        // Without an earlier sample, the stretch before the first one is left out of both the
        // weight and the total, so it does not pull the average towards zero.
        if (first > 0) segment(z, s[first].first, s[first - 1].second);
        for (std::size_t k = first + 1; k < last; ++k) segment(s[k - 1].first, s[k].first, s[k - 1].second);
        segment(s[last - 1].first, e, s[last - 1].second);
        dv.value = Variant(total > 0 ? weight / total : s[first].second);
        break;
      }
      default: break;
    }
  }
  // An interval is stamped with its start, even when it has no value.
  dv.source_timestamp = DateTime::from_ticks(z);
  dv.server_timestamp = DateTime::from_ticks(z);
  dv.source_picoseconds = 0;
  dv.server_picoseconds = 0;
  thin_timestamps(dv, ts);
  return dv;
}

namespace {

// The node is checked before the plan, so one without history reports that even if the request
// itself is faulty. A bad plan is then reported on each remaining node.
asio::awaitable<void> history_read_processed_one(const SimNodes& nodes, const std::expected<AggregatePlan, StatusCode>& plan,
                                                 HistoryReadOperation& item, TimestampsToReturn ts, Turns& turns) {
  std::int64_t next = 0;
  std::vector<std::pair<std::int64_t, double>> samples;
  {
    std::shared_lock lock(nodes.history().mutex);
    const auto* ring = ring_of(nodes, item.node_id);
    if (!ring) {
      item.status = StatusCode::BadHistoryOperationUnsupported;
      co_return;
    }
    if (!plan) {
      item.status = plan.error();
      co_return;
    }
    if (item.continuation_point_in) {
      const auto* cp = tarnwick_server::continuation_as<ProcessedHistoryContinuation>(item.continuation_point_in);
      // The index must fit the plan of this request: with 3 intervals only 0 to 2 can be resumed.
      if (!cp || cp->next_interval < 0 || cp->next_interval >= plan->count) {
        item.status = StatusCode::BadContinuationPointInvalid;
        co_return;
      }
      next = cp->next_interval;
    }
    // A response already full takes nothing from this node: it only gets its place back.
    if (!item.budget || !item.budget->spent()) samples = history_samples_as_numbers(*ring);
  }
  // The samples are this read's own copy, so the turns may pause between intervals.
  std::vector<DataValue> kept;
  bool more = false;
  for (; next < plan->count; ++next) {
    if (item.budget && item.budget->spent()) {
      more = true;
      break;
    }
    if (turns.used_up()) co_await turns.pause();
    DataValue v = aggregate_interval(*plan, samples, next, ts);
    // If the value does not fit, next still names this interval, so the following request computes
    // it again and nothing is skipped.
    if (item.budget && !item.budget->take(v)) {
      more = true;
      break;
    }
    kept.push_back(std::move(v));
    turns.spend(1);
  }
  item.continuation_point_out.reset();
  if (more) item.continuation_point_out = std::make_unique<ProcessedHistoryContinuation>(next);
  // Gaps in the data show in the status of the single intervals, not in that of the node.
  item.status = StatusCode::Good;
  set_history(item, std::move(kept));
}

}  // namespace

asio::awaitable<void> history_read_processed_nodes(const SimNodes& nodes, const tarnwick_types::ReadProcessedDetails& d,
                                                   tarnwick_server::Items<HistoryReadOperation> items,
                                                   TimestampsToReturn ts, std::size_t values_per_turn) {
  // Worked out once and kept in this coroutine's frame, so the reference each node's read receives
  // stays valid across the pauses.
  const auto plan = aggregate_plan(d);
  co_await node_by_node(items, values_per_turn, [&](HistoryReadOperation& item, Turns& turns) {
    return history_read_processed_one(nodes, plan, item, ts, turns);
  });
}

}  // namespace opc_engine::sim
