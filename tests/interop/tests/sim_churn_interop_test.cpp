// node-opcua's client churns sessions against the bench simulator running in this process: what
// the simulator's server still holds afterwards is read from its containers, and its memory from
// this process's heap (the client runs in a process of its own).

#include <algorithm>
#include <chrono>
#include <memory>
#include <shared_mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "heap_figures.hpp"
#include "interop/peer.hpp"
#include "opc_engine/sim/server.hpp"
#include "own_server.hpp"
#include "sim_fixture.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace sim_churn_interop_test {

namespace {

namespace ts = tarnwick_server;

struct Held {
  std::size_t sessions = 0;
  std::size_t service_states = 0;
  std::size_t subscription_records = 0;
  std::size_t subscriptions = 0;
  std::size_t indexed_items = 0;
  friend bool operator==(const Held&, const Held&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Held& h) {
    return os << "sessions " << h.sessions << ", service states " << h.service_states << ", subscription records "
              << h.subscription_records << ", subscriptions " << h.subscriptions << ", indexed items "
              << h.indexed_items;
  }
};

Held held_by(sim_test::SimHarness& sim) {
  return sim.on_sim([&] {
    Held h;
    sim.running().control->with_instance([&](opc_engine::sim::ServerInstance* instance) {
      if (!instance) return;
      const auto& handle = instance->handle();
      {
        std::shared_lock lock(handle.sessions()->mutex());
        h.sessions = handle.sessions()->size();
      }
      auto services = std::dynamic_pointer_cast<ts::NodeServices>(handle.services());
      if (!services) return;
      const auto& cache = *services->subscriptions();
      h.service_states = services->session_state_count();
      h.subscription_records = cache.session_record_count();
      h.subscriptions = cache.held_subscription_count();
      h.indexed_items = cache.index_size();
    });
    return h;
  });
}

Held eventually_nothing(sim_test::SimHarness& sim) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Held h = held_by(sim);
  while (!(h == Held{}) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    h = held_by(sim);
  }
  return h;
}

TEST(SimChurnInterop, NodeClientChurnLeavesTheSimulatorHoldingNothing) {
  sim_test::TempDir dir;
  opc_engine::sim::SimOptions options;
  options.port = 0;
  options.pki_dir = dir.path / "sim-pki";
  // Room for every item of the churn, abandoned sessions' included: a refusal is not what this
  // test is about.
  options.max_monitored_items = 2000 * 100;
  options.max_anonymous_monitored_items = 2000 * 100;
  sim_test::SimHarness sim(options);
  ASSERT_TRUE(sim.ok()) << sim.error();
  const nlohmann::json nodes = {"ns=2;s=Intake.P101.Speed", "ns=2;s=Intake.P101.MotorCurrent",
                                "ns=2;s=Filtration.F201.Turbidity", "ns=2;s=Storage.T301.Level"};
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  auto churn = [&](int sessions, milliseconds bound) {
    const nlohmann::json churn_options = {
        {"sessions", sessions}, {"items", 100}, {"nodes", nodes}, {"watchdogMs", bound.count()}};
    return interop::run_node_script("churn_client.js", {sim.url(), churn_options.dump()},
                                    std::chrono::duration_cast<std::chrono::seconds>(bound) + std::chrono::seconds(10));
  };
  // A first round lets the allocator and the server's tables reach their working size.
  constexpr int kWarm = 100;
  const auto warm_from = Clock::now();
  auto warm = churn(kWarm, std::chrono::seconds(110));
  const auto warm_took = std::chrono::duration_cast<milliseconds>(Clock::now() - warm_from);
  LUMVAR_REQUIRE_PEER(warm, warm.error());
  ASSERT_FALSE(warm->contains("error")) << warm->dump();
  ASSERT_EQ(eventually_nothing(sim), Held{});
  const std::size_t start_heap = server_test::live_heap_bytes();
  const std::size_t start_resident = server_test::resident_bytes_trimmed();

  // The round's bound goes by this run's pace: three times what the warm round took a session,
  // at least the 110 s an optimised build takes a fraction of, and within the test's own timeout.
  constexpr int kSessions = 2000;
  const auto bound = std::clamp(warm_took * (3 * kSessions / kWarm), milliseconds(110'000), milliseconds(240'000));
  const auto churn_from = Clock::now();
  auto r = churn(kSessions, bound);
  const auto churn_took = std::chrono::duration_cast<milliseconds>(Clock::now() - churn_from);
  RecordProperty("churn_ms", fmt::format("warm round {} ms, {} sessions {} ms of {} ms", warm_took.count(), kSessions,
                                         churn_took.count(), bound.count()));
  LUMVAR_REQUIRE_PEER(r, r.error());
  const auto& j = *r;
  EXPECT_FALSE(j.contains("error")) << j.dump();
  EXPECT_EQ(j.value("sessions", 0), kSessions) << j.dump();
  EXPECT_EQ(j.value("closed", 0), kSessions / 2) << j.dump();
  EXPECT_EQ(j.value("pointsLeft", 0), kSessions) << j.dump();
  EXPECT_EQ(j.value("items", 0), kSessions * 100) << j.dump();
  EXPECT_EQ(eventually_nothing(sim), Held{});
  const std::size_t end_heap = server_test::live_heap_bytes();
  EXPECT_LT(end_heap, start_heap + (1U << 20)) << "live heap grew from " << start_heap << " to " << end_heap;
#if !defined(__SANITIZE_ADDRESS__)
  // Resident memory after a round differs from one run to the next by the allocator's
  // fragmentation alone: in 13 runs the 2,000-session round ended between 3.9 MB below and 4.9 MB
  // above where it started, while the live heap stayed put. What is kept per session or per item
  // shows in the live heap above; this bound catches memory kept outside the heap (buffers and
  // stacks of their own), from about 4 kB per session up.
  const std::size_t end_resident = server_test::resident_bytes_trimmed();
  EXPECT_LT(end_resident, start_resident + (8U << 20))
      << "resident memory grew from " << start_resident << " to " << end_resident;
#endif
  RecordProperty("live_heap_growth_bytes", std::to_string(end_heap - std::min(end_heap, start_heap)));
}

}  // namespace

}  // namespace sim_churn_interop_test
