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
#include "subscriptions/task.hpp"

namespace opc_engine {
namespace {

using namespace std::chrono_literals;
using engine_fixture::start_sim;
using engine_fixture::wait_for;

// The subscriptions of two connections to one server, two items each, no item shared within a
// connection; every value changes at every sample. Made in this order, so the server's ids of
// the first connection's subscriptions are not 1, 2, 3.
struct Made {
  ConnId conn;
  SubId sub;
  std::vector<const char*> tags;
};
const std::vector<Made> kMade = {
    {ConnId{1}, SubId{1}, {"Intake.P101.Speed", "Filtration.F201.Turbidity"}},
    {ConnId{2}, SubId{1}, {"Intake.P101.Speed", "Storage.T301.Level"}},
    {ConnId{1}, SubId{2}, {"Filtration.F202.DifferentialPressure", "Storage.T301.Level"}},
    {ConnId{1}, SubId{3}, {"Filtration.F201.DifferentialPressure", "Storage.T301.Volume"}},
};
using Key = std::pair<std::uint32_t, std::uint32_t>;  // connection, subscription

std::string key_text(Key k) { return fmt::format("conn-{}/sub-{}", k.first, k.second); }

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const SubscriptionRecord* find(const EngineShared& s, Key k) {
  const auto* r = s.find_record(ConnId{k.first});
  if (!r || r->state != ConnState::Connected) return nullptr;
  for (const auto& sub : r->subscriptions) {
    if (sub.sub.value == k.second) return &sub;
  }
  return nullptr;
}

// The subscriptions whose every item has a value the server stamped after `since_ms`.
std::set<Key> fresh_since(const EngineShared& s, std::int64_t since_ms) {
  std::set<Key> fresh;
  for (const auto& m : kMade) {
    Key k{m.conn.value, m.sub.value};
    const auto* sub = find(s, k);
    if (!sub || sub->items.empty()) continue;
    bool all = true;
    for (const auto& item : sub->items) all = all && !item.chart.empty() && item.chart.back().first > since_ms;
    if (all) fresh.insert(k);
  }
  return fresh;
}

// The items without a value stamped after `since_ms`, for a failure's message.
std::string stale_items(const EngineShared& s, std::int64_t since_ms) {
  std::string out;
  for (const auto& m : kMade) {
    Key k{m.conn.value, m.sub.value};
    const auto* sub = find(s, k);
    if (!sub) {
      out += fmt::format(" {} (not connected or missing)", key_text(k));
      continue;
    }
    for (const auto& item : sub->items) {
      if (!item.chart.empty() && item.chart.back().first > since_ms) continue;
      out += fmt::format(" {}/{} (state {}, {} points)", key_text(k), item.display_name,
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
  const auto port = engine_fixture::port_of(url);

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  auto both_connected = [](const EngineShared& s) {
    for (std::uint32_t c : {1u, 2u}) {
      const auto* r = s.find_record(ConnId{c});
      if (!r || r->state != ConnState::Connected) return false;
    }
    return true;
  };
  for (std::uint32_t c : {1u, 2u}) {
    engine.send(cmd::Connect{ConnId{c}, engine_fixture::quick_reconnect_profile(fmt::format("bench {}", c), url)});
  }
  ASSERT_TRUE(wait_for(shared, both_connected));

  std::uint32_t handle = 1;
  std::set<Key> all;
  for (const auto& m : kMade) {
    std::vector<ItemRequest> items;
    for (const char* tag : m.tags) {
      items.push_back(ItemRequest{ItemHandle{handle++}, NodeId{2, std::string(tag)}, std::nullopt, 100.0, 10});
    }
    engine.send(cmd::CreateSubscription{m.conn, m.sub, 200.0, items, std::nullopt, std::nullopt});
    const Key k{m.conn.value, m.sub.value};
    ASSERT_TRUE(wait_for(shared, [&](const EngineShared& s) {
      const auto* sub = find(s, k);
      return sub && sub->server_subscription_id;
    }));
    all.insert(k);
  }
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared& s) { return fresh_since(s, 0) == all; }, 30s))
      << shared.read([](const EngineShared& s) { return stale_items(s, 0); });

  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(fmt::format("after restart {}", restart));
    sim.reset();
    ASSERT_TRUE(wait_for(shared, [&](const EngineShared& s) { return !both_connected(s); }));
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
  auto publishing = [&](Key k, bool enabled) {
    engine.send(cmd::SetPublishing{ConnId{k.first}, SubId{k.second}, enabled});
    return wait_for(shared, [&](const EngineShared& s) {
      const auto* sub = find(s, k);
      return sub && sub->publishing_enabled == enabled;
    });
  };
  for (const Key& k : all) {
    SCOPED_TRACE(fmt::format("{} paused", key_text(k)));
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
      for (const auto& item : find(s, k)->items) {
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
    for (const auto& k : all) {
      const auto* sub = find(s, k);
      EXPECT_EQ(sub->state, LifecycleState::Active) << key_text(k);
      for (const auto& item : sub->items) EXPECT_EQ(item.state, LifecycleState::Active) << key_text(k);
    }
    for (auto it = s.errors.begin() + static_cast<std::ptrdiff_t>(errors_before); it != s.errors.end(); ++it) {
      ADD_FAILURE() << "refused: " << it->error.text();
    }
    return 0;
  });

  for (std::uint32_t c : {1u, 2u}) engine.send(cmd::Disconnect{ConnId{c}});
  ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
    for (std::uint32_t c : {1u, 2u}) {
      const auto* r = s.find_record(ConnId{c});
      if (!r || r->state != ConnState::Closed) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace opc_engine

namespace opc_engine::detail {
namespace {

// What the records become once the session has carried its subscriptions over a reconnect.
TEST(ServerRestartKeepsEverySubscription, RecordsFollowTheSessionAndMarkWhatItLost) {
  auto item = [](std::uint32_t handle, std::optional<std::uint32_t> server_id, LifecycleState state) {
    ItemRecord i;
    i.handle = ItemHandle{handle};
    i.server_item_id = server_id;
    i.state = state;
    if (state == LifecycleState::Failed) i.failure_status = StatusCode{status::BadNodeIdUnknown};
    return i;
  };
  auto subscription = [](std::uint32_t sub, std::optional<std::uint32_t> server_id, LifecycleState state,
                         std::vector<ItemRecord> items) {
    SubscriptionRecord s;
    s.sub = SubId{sub};
    s.server_subscription_id = server_id;
    s.state = state;
    s.items = std::move(items);
    s.rebuild_index();
    return s;
  };
  ConnectionRecord rec;
  rec.subscriptions.push_back(subscription(
      1, 1, LifecycleState::Active,
      {item(1, 11, LifecycleState::Active), item(2, 12, LifecycleState::Active),
       item(3, std::nullopt, LifecycleState::Failed)}));
  rec.subscriptions.push_back(subscription(2, 2, LifecycleState::Active, {item(4, 21, LifecycleState::Active)}));
  rec.subscriptions.push_back(
      subscription(3, std::nullopt, LifecycleState::Pending, {item(5, std::nullopt, LifecycleState::Pending)}));

  // The session holds sub-1 under the server id 2 with item-1 alone, and no longer holds sub-2.
  std::unordered_map<SubId, SessionSubscription> held;
  held[SubId{1}] = SessionSubscription{nullptr, RevisedSubscription{2, 250, 10, 30}, {}};
  held[SubId{1}].items[1] = SessionSubscription::Item{31, RevisedItem{1000, 1}};
  held[SubId{3}] = SessionSubscription{nullptr, RevisedSubscription{7, 250, 10, 30}, {}};
  auto lost = follow_session(rec, held, 42);

  EXPECT_EQ(lost, (std::vector<SubId>{SubId{2}}));
  auto& one = rec.subscriptions[0];
  EXPECT_EQ(one.state, LifecycleState::Active);
  EXPECT_EQ(one.server_subscription_id, 2u);
  EXPECT_EQ(one.revised_publishing_ms, 250.0);
  EXPECT_EQ(one.revised_keep_alive_count, 10u);
  EXPECT_EQ(one.revised_lifetime_count, 30u);
  EXPECT_EQ(one.stamp, 42u);
  struct Expected {
    std::uint32_t handle;
    LifecycleState state;
    std::optional<std::uint32_t> server_id;
    std::uint32_t failure;
  };
  const Expected items[] = {
      {1, LifecycleState::Active, 31, 0},
      {2, LifecycleState::Failed, 12, status::BadMonitoredItemIdInvalid},  // not made again
      {3, LifecycleState::Failed, std::nullopt, status::BadNodeIdUnknown},  // refused before: as it was
  };
  EXPECT_EQ(one.find_item(ItemHandle{1})->revised, (RevisedItem{1000, 1}));  // as the new server revised it
  for (const auto& e : items) {
    const auto* i = one.find_item(ItemHandle{e.handle});
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->state, e.state) << "item-" << e.handle;
    EXPECT_EQ(i->server_item_id, e.server_id) << "item-" << e.handle;
    EXPECT_EQ(i->failure_status.code, e.failure) << "item-" << e.handle;
  }
  const auto& two = rec.subscriptions[1];
  EXPECT_EQ(two.state, LifecycleState::Failed);
  EXPECT_EQ(two.failure_status.code, status::BadSubscriptionIdInvalid);
  EXPECT_EQ(two.items[0].state, LifecycleState::Failed);
  EXPECT_EQ(two.items[0].failure_status.code, status::BadSubscriptionIdInvalid);
  // One still being made is its own command's business.
  const auto& three = rec.subscriptions[2];
  EXPECT_EQ(three.state, LifecycleState::Pending);
  EXPECT_FALSE(three.server_subscription_id);
  EXPECT_EQ(three.items[0].state, LifecycleState::Pending);
}

}  // namespace
}  // namespace opc_engine::detail
