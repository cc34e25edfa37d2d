// The engine's data subscriptions across restarts of the bench simulator: a new server takes the
// port and knows none of the old subscriptions, so the client makes them again under the ids the
// new server hands out, which start from 1 again. Every subscription must keep receiving its own
// items' values, and the engine must address it and its items by the new ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine_fixture.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/model.hpp"

namespace opc_engine {
namespace {

using namespace std::chrono_literals;
using engine_fixture::start_sim;
using engine_fixture::wait_for;

constexpr ConnId kConn{1};

// Three subscriptions of two items each, no item shared; every value changes at every sample.
const std::vector<std::vector<const char*>> kTags = {
    {"Intake.P101.Speed", "Filtration.F201.Turbidity"},
    {"Filtration.F202.DifferentialPressure", "Storage.T301.Level"},
    {"Filtration.F201.DifferentialPressure", "Storage.T301.Volume"},
};

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const ConnectionRecord* connected(const EngineShared& s) {
  const auto* r = s.find_record(kConn);
  return r && r->state == ConnState::Connected ? r : nullptr;
}

// The subscriptions whose every item has a value the server stamped after `since_ms`.
std::set<std::uint32_t> fresh_since(const EngineShared& s, std::int64_t since_ms) {
  std::set<std::uint32_t> fresh;
  const auto* r = connected(s);
  if (!r) return fresh;
  for (const auto& sub : r->subscriptions) {
    bool all = !sub.items.empty();
    for (const auto& item : sub.items) all = all && !item.chart.empty() && item.chart.back().first > since_ms;
    if (all) fresh.insert(sub.sub.value);
  }
  return fresh;
}

// The items without a value stamped after `since_ms`, for a failure's message.
std::string stale_items(const EngineShared& s, std::int64_t since_ms) {
  std::string out;
  const auto* r = s.find_record(kConn);
  if (!r) return " no connection";
  for (const auto& sub : r->subscriptions) {
    for (const auto& item : sub.items) {
      if (!item.chart.empty() && item.chart.back().first > since_ms) continue;
      out += fmt::format(" {}/{} (state {}, {} points)", display(sub.sub), item.display_name,
                         static_cast<std::uint32_t>(item.state), item.chart.size());
    }
  }
  return out;
}

TEST(ServerRestartKeepsEverySubscription, EachSubscriptionDeliversItsValuesAfterTwoRestarts) {
  sim_test::TempDir dir;
  auto sim = start_sim(dir.path);
  ASSERT_TRUE(sim->ok()) << sim->error();
  const std::string url = sim->url();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));

  StartOptions o;
  o.pki_root = dir.path / "pki";
  auto started = start_engine(o);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  ConnectionProfile p;
  p.name = "bench";
  p.endpoint_url = url;
  p.advanced.request_timeout_ms = 10000;
  p.advanced.reconnect_initial_ms = 100;
  p.advanced.reconnect_max_ms = 500;
  engine.send(cmd::Connect{kConn, p});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) { return connected(s) != nullptr; }));

  std::uint32_t handle = 1;
  for (std::uint32_t k = 0; k < kTags.size(); ++k) {
    std::vector<ItemRequest> items;
    for (const char* tag : kTags[k]) {
      items.push_back(ItemRequest{ItemHandle{handle++}, NodeId{2, std::string(tag)}, std::nullopt, 100.0, 10});
    }
    engine.send(cmd::CreateSubscription{kConn, SubId{k + 1}, 200.0, items, std::nullopt, std::nullopt});
  }
  const std::set<std::uint32_t> all{1, 2, 3};
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared& s) { return fresh_since(s, 0) == all; }, 30s))
      << shared.read([](const EngineShared& s) { return stale_items(s, 0); });

  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(fmt::format("after restart {}", restart));
    sim.reset();
    ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) { return connected(s) == nullptr; }));
    const auto restarted_ms = unix_ms_now();
    sim = start_sim(dir.path, port);
    ASSERT_TRUE(sim->ok()) << sim->error();
    EXPECT_TRUE(wait_for(shared, [&](const EngineShared& s) { return fresh_since(s, restarted_ms) == all; }, 30s))
        << "items without a value from the new server:"
        << shared.read([&](const EngineShared& s) { return stale_items(s, restarted_ms); });
  }

  // The engine addresses each subscription by the id the last server gave it: pausing one
  // silences that one and no other.
  const auto errors_before = shared.read([](const EngineShared& s) { return s.errors.size(); });
  auto publishing = [&](std::uint32_t k, bool enabled) {
    engine.send(cmd::SetPublishing{kConn, SubId{k}, enabled});
    return wait_for(shared, [&](const EngineShared& s) {
      const auto* r = connected(s);
      return r && r->subscriptions[k - 1].publishing_enabled == enabled;
    });
  };
  for (std::uint32_t k = 1; k <= kTags.size(); ++k) {
    SCOPED_TRACE(fmt::format("sub-{} paused", k));
    ASSERT_TRUE(publishing(k, false));
    // What was sampled before the pause may still arrive for a moment.
    const auto paused_ms = unix_ms_now() + 600;
    auto others = all;
    others.erase(k);
    EXPECT_TRUE(wait_for(
        shared,
        [&](const EngineShared& s) {
          auto fresh = fresh_since(s, paused_ms + 400);
          return std::includes(fresh.begin(), fresh.end(), others.begin(), others.end());
        },
        10s))
        << "items without a value while another subscription is paused:"
        << shared.read([&](const EngineShared& s) { return stale_items(s, paused_ms + 400); });
    shared.read([&](const EngineShared& s) {
      for (const auto& item : s.find_record(kConn)->subscriptions[k - 1].items) {
        EXPECT_TRUE(item.chart.empty() || item.chart.back().first <= paused_ms)
            << item.display_name << " kept receiving values while its subscription was paused";
      }
      return 0;
    });
    const auto resumed_ms = unix_ms_now();
    ASSERT_TRUE(publishing(k, true));
    EXPECT_TRUE(wait_for(shared, [&](const EngineShared& s) { return fresh_since(s, resumed_ms) == all; }, 10s));
  }
  shared.read([&](const EngineShared& s) {
    std::set<std::uint32_t> server_ids;
    for (const auto& sub : s.find_record(kConn)->subscriptions) {
      EXPECT_EQ(sub.state, LifecycleState::Active) << display(sub.sub);
      if (sub.server_subscription_id) server_ids.insert(*sub.server_subscription_id);
      for (const auto& item : sub.items) EXPECT_EQ(item.state, LifecycleState::Active) << display(sub.sub);
    }
    EXPECT_EQ(server_ids.size(), all.size()) << "one server id per subscription";
    for (auto it = s.errors.begin() + static_cast<std::ptrdiff_t>(errors_before); it != s.errors.end(); ++it) {
      ADD_FAILURE() << "refused: " << it->error.text();
    }
    return 0;
  });

  engine.send(cmd::Disconnect{kConn});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    const auto* r = s.find_record(kConn);
    return r && r->state == ConnState::Closed;
  }));
}

}  // namespace
}  // namespace opc_engine
