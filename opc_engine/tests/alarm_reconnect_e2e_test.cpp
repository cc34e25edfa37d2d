// The engine's own reconnect against the bench simulator: the server goes away and a new one
// takes its port, as a fault switch restarts it. The connection's event subscription is taken up
// again and its conditions are replayed, so the alarms it shows are the new server's.
#include <gtest/gtest.h>

#include <thread>

#include "engine_fixture.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/model.hpp"

namespace opc_engine {
namespace {

using namespace std::chrono_literals;
using engine_fixture::start_sim;
using engine_fixture::alarms_filter;
using engine_fixture::wait_for;

// The connection's event subscription, refreshed and holding the server's conditions, with a
// RefreshEnd received after `since`.
bool replayed_since(const EngineShared& s, FeatureMonoTime since) {
  const auto* r = s.find_record(ConnId{1});
  if (!r || r->state != ConnState::Connected || r->event_subscriptions.size() != 1) return false;
  const auto& e = r->event_subscriptions.front();
  if (e.state != LifecycleState::Active || e.refresh_state != RefreshState::Done || r->conditions.empty()) return false;
  return std::any_of(r->events.begin(), r->events.end(), [&](const EventRecord& ev) {
    return ev.kind == EventKind::RefreshEnd && ev.received_at > since;
  });
}

TEST(EventSubscriptionReconnect, AServerRestartBringsBackTheSubscriptionAndItsConditions) {
  sim_test::TempDir dir;
  auto sim = start_sim(dir.path);
  ASSERT_TRUE(sim->ok()) << sim->error();
  const std::string url = sim->url();
  const auto port = engine_fixture::port_of(url);

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  engine.send(cmd::Connect{ConnId{1}, engine_fixture::quick_reconnect_profile("bench", url)});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    return r && r->state == ConnState::Connected;
  }));
  engine.send(cmd::CreateEventSubscription{ConnId{1}, SubId{1}, NodeId{0, std::uint32_t{2253}}, 500.0, alarms_filter()});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) { return replayed_since(s, FeatureMonoTime{}); }));

  // The server goes away; the connection notices and tries again until a new one answers.
  sim.reset();
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    return r && r->state != ConnState::Connected;
  }));
  const auto restarted = std::chrono::steady_clock::now();
  sim = start_sim(dir.path, port);
  ASSERT_TRUE(sim->ok()) << sim->error();
  EXPECT_TRUE(wait_for(shared, [&](const EngineShared& s) { return replayed_since(s, restarted); }))
      << "the reconnect did not refresh the conditions of the event subscription";

  // ConditionRefresh from the alarms page reaches the subscription the new server holds.
  engine.send(cmd::ConditionRefresh{ConnId{1}, RequestId{1}, SubId{1}});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) { return s.answers.contains(RequestId{1}); }));
  const auto answer = shared.read([](const EngineShared& s) { return s.answers.at(RequestId{1}).answer; });
  const auto* done = std::get_if<answer::ConditionDone>(&answer);
  ASSERT_TRUE(done) << "ConditionRefresh failed";
  EXPECT_EQ(done->status.code, 0u);
  engine.send(cmd::Disconnect{ConnId{1}});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    return r && r->state == ConnState::Closed;
  }));
}

}  // namespace
}  // namespace opc_engine
