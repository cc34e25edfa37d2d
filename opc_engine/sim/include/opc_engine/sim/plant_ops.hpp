#pragma once
// How the plant answers the services that change it: pump and filter methods, setpoint writes.

#include "opc_engine/sim/model.hpp"
#include "tarnwick/server/node_manager/memory.hpp"

namespace opc_engine::sim {

// Each call answered in order; the values produced are stored together afterwards.
void plant_call(SimNodes& nodes, tarnwick_server::AddressSpaceLock& space, const tarnwick_server::SubscriptionCache* cache,
                tarnwick_server::Items<tarnwick_server::CallOperation> items);
// Each write answered in order; `space` is the plant's address space, not yet locked.
void plant_write(const SimNodes& nodes, const tarnwick_server::RequestContext& ctx, tarnwick_server::AddressSpaceLock& space,
                 const tarnwick_server::SubscriptionCache* cache,
                 tarnwick_server::Items<tarnwick_server::WriteOperation> items);

}  // namespace opc_engine::sim
