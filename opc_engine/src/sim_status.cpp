/*
 * Copies the simulator's status into the shared state from a coroutine that polls with a zero
 * wait. The control is held only during each look, so this task does not keep it alive across the
 * pause, and a new version replaces the whole record.
 */
#include "sim_status.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "opc_engine/sim/sim.hpp"

namespace opc_engine::detail {

namespace {
// The simulator's status lives behind a condition variable; the engine thread
// must not block on it, so it looks for a new version this often.
constexpr auto kStatusPoll = std::chrono::milliseconds(100);
constexpr std::uint16_t kFaultBits = 127;
}  // namespace

void mirror_simulator_status(EngineShared& shared, const sim::SimControl& control) {
  {
    std::unique_lock lock(shared.mutex);
    ++shared.revision;
    auto status = control.status();
    SimulatorRecord r;
    r.url = control.url();
    r.message = std::move(status.last_error);
    r.restarts = status.restarts;
    r.faults = static_cast<std::uint16_t>(control.faults()->bits.load(std::memory_order_acquire) & kFaultBits);
    // True while, say, 3 of 5 changes are applied; a stopped simulator is never shown as pending.
    r.pending = status.applied < status.changes && !status.stopped;
    shared.simulator = std::move(r);
  }
  shared.notify();
}

asio::awaitable<void> simulator_status_task(std::weak_ptr<sim::SimControl> control,
                                            std::shared_ptr<EngineShared> shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<std::uint64_t> seen;
  while (true) {
    {
      auto held = control.lock();
      if (!held) co_return;
      auto version = held->wait_status(seen.value_or(~std::uint64_t{0}), std::chrono::milliseconds(0));
      // `seen` starts empty and an empty optional equals no version, so the first pass mirrors
      // whatever the status is.
      if (version != seen) {
        seen = version;
        mirror_simulator_status(*shared, *held);
      }
    }
    timer.expires_after(kStatusPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace opc_engine::detail
