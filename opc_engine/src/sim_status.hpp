#pragma once
// Mirrors the attached bench simulator's status into the shared state.

#include <memory>

#include <asio/awaitable.hpp>

#include "opc_engine/shared.hpp"

namespace opc_engine::sim {
class SimControl;
}

namespace opc_engine::detail {

// One mirroring: the simulator record is replaced and the GUI woken.
void mirror_simulator_status(EngineShared& shared, const sim::SimControl& control);

// Mirrors at once, then after every status change; ends when the simulator's
// control is gone (the engine and the simulator both let go of it).
asio::awaitable<void> simulator_status_task(std::weak_ptr<sim::SimControl> control,
                                            std::shared_ptr<EngineShared> shared);

}  // namespace opc_engine::detail
