#pragma once
// Merging one notification message into the engine's records: last values,
// chart points, per-second counts and the publish timeline of a subscription.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "opc_engine/shared.hpp"

namespace opc_engine::detail {

struct ItemNotification {
  std::uint32_t client_handle = 0;
  DataValue value;
};

// One notification message in engine form.
struct EngineNotification {
  std::optional<DateTime> publish_time;
  std::vector<ItemNotification> data_changes;
  std::optional<StatusCode> status_change;
  std::optional<std::chrono::nanoseconds> publish_latency;
  std::uint32_t sequence_number = 0;
  bool republished = false;
  // The message held notification data: it used its sequence number, even when none of its
  // bodies could be read.
  bool carries = false;
  // Bodies of the message that reached the client undecoded: what they held is lost.
  std::uint32_t lost_bodies = 0;
};

// The clocks of one merge, read once; tests pass their own.
struct MergeClock {
  FeatureMonoTime mono;
  FeatureWallTime wall;
  static MergeClock now() { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }
};

// Unix milliseconds of a wall-clock time: 0 before 1970, saturating at the top.
std::int64_t unix_ms(FeatureWallTime wall);

// The merge. Never fails; what cannot be placed is dropped. A message with bodies the client
// could not read marks every active item of the subscription lost (BadDataLost, until its next
// value), and a recording of the connection gets a BadDataLost row per item.
void apply_notification(EngineShared& shared, ConnId conn, SubId sub, std::chrono::nanoseconds window,
                        EngineNotification n, const MergeClock& clock = MergeClock::now());

// The server lost the subscription and it was made again: nothing can fetch what the lost one
// held, so each active item's value is marked not current (BadDataLost, until its next value),
// the re-creation is counted, and a recording of the connection gets a BadDataLost row per item.
void apply_recreation(EngineShared& shared, ConnId conn, SubId sub, const MergeClock& clock = MergeClock::now());

// The server lost the subscription and making it again failed (the `failures`-th time in a
// row, for `why`): it holds no server id until a try takes; what it misses meanwhile is marked
// as apply_recreation marks it, once for the gap. `given_up`: the subscription and its items are
// Failed with the server's answer, which the failure text and the error queue give.
void apply_recreation_failed(EngineShared& shared, ConnId conn, SubId sub, const StackError& why,
                             std::uint32_t failures, bool given_up, const MergeClock& clock = MergeClock::now());

}  // namespace opc_engine::detail
