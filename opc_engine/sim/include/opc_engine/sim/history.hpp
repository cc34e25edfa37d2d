#pragma once
// History reads over the plant's stored samples, raw and with six aggregates over processing
// intervals: both built no further than the response carries, with continuation points for the rest.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "opc_engine/sim/model.hpp"
#include "tarnwick/server/node_manager/node_manager.hpp"

namespace opc_engine::sim {

// Where a raw read resumes: after the source timestamp of the last sample handed out, or, when
// that is null, at the request's own bound (the response had no room for any of the node's
// samples).
struct RawHistoryContinuation final : tarnwick_server::ContinuationState {
  explicit RawHistoryContinuation(DateTime t) : at(t) {}
  DateTime at;
};

struct TimeBound {
  DateTime time;  // null: no bound
  bool inclusive = false;
};
bool sample_in_time_range(const TimeBound& lower, const TimeBound& upper, const DataValue& sample);

// The numeric view of one ring: (source ticks, value) for samples with a time and a number.
std::vector<std::pair<std::int64_t, double>> history_samples_as_numbers(const std::deque<DataValue>& ring);

// Where a processed read resumes: the first interval not yet handed out.
struct ProcessedHistoryContinuation final : tarnwick_server::ContinuationState {
  explicit ProcessedHistoryContinuation(std::int64_t i) : next_interval(i) {}
  std::int64_t next_interval;
};

// The raw read, node by node, as the server runs it. Each node's read takes each value from the
// operation's response budget and stops at the first that does not fit (or past the per-node
// limit), with a continuation point for the rest. The executor's other work (the server's other
// requests) is let through between one node and the next, and within a node after every
// `values_per_turn` values (0: only between nodes); the history's read lock is held only while a
// turn's values are taken.
asio::awaitable<void> history_read_raw_nodes(const SimNodes& nodes, const tarnwick_types::ReadRawModifiedDetails& details,
                                             tarnwick_server::Items<tarnwick_server::HistoryReadOperation> items,
                                             tarnwick_types::TimestampsToReturn timestamps, std::size_t values_per_turn);

// The processing intervals of one processed read, or the status that refuses every item.
struct AggregatePlan {
  std::uint32_t aggregate = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t interval = 0;  // ticks
  std::int64_t count = 0;
};
std::expected<AggregatePlan, StatusCode> aggregate_plan(const tarnwick_types::ReadProcessedDetails& details);
// Interval `i` of `plan` over one series (ticks ascending).
DataValue aggregate_interval(const AggregatePlan& plan, const std::vector<std::pair<std::int64_t, double>>& samples,
                             std::int64_t i, tarnwick_types::TimestampsToReturn timestamps);

// The processed read, budgeted and paced as the raw read is: intervals are computed one by one
// from a copy of the node's samples and each is taken from the response budget; at the first that
// does not fit the node gets a continuation point at that interval, so a read never computes more
// than its response carries.
asio::awaitable<void> history_read_processed_nodes(const SimNodes& nodes,
                                                   const tarnwick_types::ReadProcessedDetails& details,
                                                   tarnwick_server::Items<tarnwick_server::HistoryReadOperation> items,
                                                   tarnwick_types::TimestampsToReturn timestamps,
                                                   std::size_t values_per_turn);

}  // namespace opc_engine::sim
