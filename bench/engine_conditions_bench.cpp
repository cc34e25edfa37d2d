// A refresh of 10,000 conditions the engine never saw, 5,000 a message, beside another
// connection's Reads on the same engine thread: each Read's time from command to answer while the
// refresh streams in, against the same Reads while the engine has nothing else to do (the floor,
// measured in the same run). The refreshing connection's server is our own with 10,000 retained
// conditions; the reading connection's is the fast loopback server, so that its Reads wait only on
// the engine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "../opc_engine/tests/condition_server.hpp"
#include "opc_engine/engine.hpp"
#include "engine_waits.hpp"
#include "temp_dir.hpp"
#include "ua_loopback.hpp"

namespace engine_conditions_bench {

namespace {

using namespace std::chrono_literals;
using opc_engine::ConnId;
using opc_engine::EngineShared;
using bench_engine::percentile;
using bench_engine::wait_until;

constexpr ConnId kAlarms{1}, kReader{2};
constexpr std::size_t kConditions = 10000;
constexpr std::uint64_t kPerMessage = 5000;
// The reader's pace: a Read, then this long before the next, as a client polling a value does.
constexpr auto kReadGap = 2ms;

// Whether the alarms connection's latest refresh ended holding the server's conditions of `round`.
bool refreshed(const EngineShared& s, std::size_t round) {
  const auto* r = s.find_record(kAlarms);
  if (!r || r->event_subscriptions.empty() || r->conditions.size() != kConditions) return false;
  if (r->event_subscriptions.front().refresh_state != opc_engine::RefreshState::Done) return false;
  const auto* id = std::get_if<std::string>(&r->conditions.begin()->condition_id.identifier);
  return id && id->starts_with(fmt::format("Plant.Condition.{}.", round));
}

void BM_ConditionRefreshBesideRead(benchmark::State& state) {
  bench_tmp::TempDir dir{"conditions"};
  condition_server::ConditionServer server(
      dir.path, {.conditions = kConditions, .queue_size = 2 * kConditions, .notifications_per_message = kPerMessage});
  if (!server.started()) {
    state.SkipWithError(server.why().c_str());
    return;
  }
  bench_loopback::FastUaServer reads_server;
  auto engine = bench_engine::connected_engine(dir.path / "pki", {{kAlarms, server.url()}, {kReader, reads_server.url()}});
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  auto& shared = *engine->shared();
  // The fields the list shows of a condition: what the list costs, not what the widest filter's
  // messages of 5,000 conditions (some 3 MB) cost to decode.
  using F = opc_engine::EventField;
  opc_engine::EventFilter filter;
  filter.fields = {F::EventType, F::ConditionId, F::Retain, F::Severity, F::SourceName,
                   F::ActiveState, F::AckedState, F::Time, F::Message};
  filter.of_types = {opc_engine::NodeId{0, std::uint32_t{2915}}, opc_engine::NodeId{0, std::uint32_t{2787}},
                     opc_engine::NodeId{0, std::uint32_t{2788}}};
  engine->send(opc_engine::cmd::CreateEventSubscription{kAlarms, opc_engine::SubId{1},
                                                        opc_engine::NodeId{0, std::uint32_t{2253}}, 100.0, filter});
  if (!wait_until(shared, [](const EngineShared& s) { return refreshed(s, 0); }, 120s)) {
    state.SkipWithError("the first refresh did not bring the server's conditions");
    return;
  }

  bench_engine::TimedReads read_ms(*engine, kReader, kReadGap);
  std::vector<double> floor, during, refresh_ms;
  std::size_t round = 0;
  for (auto _ : state) {
    // The floor: as many Reads as a refresh usually sees, with nothing else going on.
    for (int i = 0; i < 200; ++i) floor.push_back(read_ms());
    ++round;
    condition_server::fill_conditions(server.alarms(), kConditions, round);
    const auto asked = std::chrono::steady_clock::now();
    engine->send(opc_engine::cmd::ConditionRefresh{kAlarms, read_ms.next_id(), opc_engine::SubId{1}});
    const auto deadline = asked + 120s;
    while (!shared.read([&](const EngineShared& s) { return refreshed(s, round); })) {
      during.push_back(read_ms());
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the refresh did not end within 120 s");
        return;
      }
    }
    refresh_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
  }
  const double floor_p99 = percentile(floor, 0.99), during_p99 = percentile(during, 0.99);
  state.counters["floor_p50_ms"] = percentile(floor, 0.5);
  state.counters["floor_p99_ms"] = floor_p99;
  state.counters["during_p50_ms"] = percentile(during, 0.5);
  state.counters["during_p99_ms"] = during_p99;
  state.counters["during_max_ms"] = percentile(during, 1.0);
  state.counters["reads_during"] = static_cast<double>(during.size());
  state.counters["p99_ratio"] = floor_p99 > 0 ? during_p99 / floor_p99 : 0;
  state.counters["refresh_ms"] = percentile(refresh_ms, 0.5);
  state.counters["read_failures"] = static_cast<double>(read_ms.failures());
}
BENCHMARK(BM_ConditionRefreshBesideRead)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

}  // namespace engine_conditions_bench
