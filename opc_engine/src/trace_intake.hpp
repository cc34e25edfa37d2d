#pragma once
// The connection task's side of the wire tap: a bounded queue the tap pushes
// into without waiting, and the intake that moves batches of records into the
// connection record (trace, Publish statistics, session facts) and on to a
// running recording.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "opc_engine/engine.hpp"
#include "opc_engine/shared.hpp"

namespace opc_engine::detail {

inline constexpr std::size_t kTapQueueLimit = 16384;
inline constexpr std::size_t kTapByteBudget = 16777216;
inline constexpr std::size_t kTapOverflowLimit = 256;
inline constexpr std::size_t kTraceBatch = 256;

// Safe from any thread: the transport pushes, the connection task takes.
class TapQueue {
 public:
  // Never waits. A record that does not fit is kept in the overflow list when
  // it carries a session fact the connection record mirrors, else counted as
  // dropped. False when nothing was queued (no need to wake the task).
  bool push(TraceRecord record);
  // Moves up to `limit` queued records, then the whole overflow list, to the
  // end of `batch`; gives the dropped count since the last take (reset to 0).
  std::uint64_t take(std::vector<TraceRecord>& batch, std::size_t limit = kTraceBatch);
  // After close every push is dropped silently.
  void close();

  std::size_t queued_bytes() const;
  std::size_t overflow_size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<TraceRecord> records_;
  std::size_t queued_bytes_ = 0;
  bool open_ = true;
  mutable std::mutex overflow_mutex_;
  std::vector<TraceRecord> overflow_;
  std::atomic<std::uint64_t> dropped_{0};
};

// The size the chunk has on the wire once security is applied; absent when
// it cannot be told from the plain chunk.
std::optional<std::uint64_t> wire_size(SecurityPolicyChoice policy, SecurityModeChoice mode,
                                       const std::vector<std::uint8_t>& chunk);

// Moves `batch` into the record of `conn` (emptied on return, its room kept),
// sends copies to the connection's running recording and wakes the GUI when
// something it shows changed or it watches this connection's trace.
void apply_trace_records(EngineShared& shared, ConnId conn, std::vector<TraceRecord>& batch,
                         const EngineConfig& config, std::uint64_t dropped);

}  // namespace opc_engine::detail
