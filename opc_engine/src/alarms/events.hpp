#pragma once
// Event batches of event subscriptions: conditions kept per ConditionId, the
// refresh protocol (RefreshStart, retained conditions, RefreshEnd, the server's
// overflow note) and the connection's bounded event log.

#include <optional>
#include <span>
#include <vector>

#include "opc_engine/shared.hpp"
#include "subscriptions/publish.hpp"

namespace opc_engine::detail {

using EventValues = std::vector<EngineValue>;
using EventBatch = std::vector<EventValues>;

// A NodeId scalar, else none.
std::optional<NodeId> value_as_node_id(const EngineValue& v);

// What a batch told of the refresh protocol, for whoever keeps the subscription's refreshes.
struct BatchNews {
  bool refresh_ended = false;   // a refresh ended whole
  bool refresh_wanted = false;  // events were lost: the conditions want a refresh
};

// Applies one batch under one exclusive section; never fails. The events are read before the
// lock is taken, so the section holds only the steps on the list and the log.
BatchNews handle_event_batch(EngineShared& shared, ConnId conn, SubId sub, std::span<const EventField> requested,
                             std::span<const EventField> accepted, const EventBatch& batch,
                             const MergeClock& clock = MergeClock::now());

// A message of the subscription whose events could not be read: a loss as the server's overflow
// event tells one (a refresh under way is cut and one is asked for).
BatchNews handle_lost_events(EngineShared& shared, ConnId conn, SubId sub, const MergeClock& clock = MergeClock::now());

}  // namespace opc_engine::detail
