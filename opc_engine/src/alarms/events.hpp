#pragma once
// Event batches of event subscriptions: conditions kept per ConditionId, the
// refresh protocol (RefreshStart, retained conditions, RefreshEnd) and the
// connection's bounded event log.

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

// Applies one batch under one exclusive section; never fails.
void handle_event_batch(EngineShared& shared, ConnId conn, SubId sub, std::span<const EventField> requested,
                        std::span<const EventField> accepted, const EventBatch& batch,
                        const MergeClock& clock = MergeClock::now());

}  // namespace opc_engine::detail
