#pragma once
// History reads over the plant's stored samples: raw reads with continuation points, and six
// aggregates over processing intervals.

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

// The raw read, node by node. Each node's read takes each value from the operation's response
// budget and stops at the first that does not fit (or past the per-node limit), with a
// continuation point for the rest; it holds the history's read lock for that node only.
void history_read_raw(const SimNodes& nodes, const tarnwick_types::ReadRawModifiedDetails& details,
                      tarnwick_server::Items<tarnwick_server::HistoryReadOperation> items,
                      tarnwick_types::TimestampsToReturn timestamps);
// The same read as the server runs it: node by node, with the executor's other work (the
// server's other requests) let through between one node and the next.
asio::awaitable<void> history_read_raw_nodes(const SimNodes& nodes, const tarnwick_types::ReadRawModifiedDetails& details,
                                             tarnwick_server::Items<tarnwick_server::HistoryReadOperation> items,
                                             tarnwick_types::TimestampsToReturn timestamps);

// The processed read of one series (ticks ascending). One DataValue per interval, or the status
// that refuses the whole item.
std::expected<std::vector<DataValue>, StatusCode> compute_aggregate(
    const std::vector<std::pair<std::int64_t, double>>& samples, const tarnwick_types::ReadProcessedDetails& details,
    tarnwick_types::TimestampsToReturn timestamps);

asio::awaitable<void> history_read_processed_nodes(const SimNodes& nodes,
                                                   const tarnwick_types::ReadProcessedDetails& details,
                                                   tarnwick_server::Items<tarnwick_server::HistoryReadOperation> items,
                                                   tarnwick_types::TimestampsToReturn timestamps);

}  // namespace opc_engine::sim
