// The engine's anonymous connection from 127.0.0.1 against a peer of another address that asks
// for the simulator's whole anonymous share of items.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../tarnwick/server/tests/raw_client.hpp"
#include "../sim/tests/subscription_probe.hpp"
#include "engine_fixture.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/model.hpp"
#include "opc_engine/sim/options.hpp"

namespace item_share_e2e_test {
namespace {

using namespace std::chrono_literals;
using namespace opc_engine;
using engine_fixture::start_sim;
using engine_fixture::wait_for;
using server_test::RawChannel;
namespace ua = tarnwick_types;

// An activated anonymous session of `address` on a channel of its own, with a subscription.
struct Peer {
  std::unique_ptr<RawChannel> raw;
  std::uint32_t subscription = 0;
};

Peer peer_of(const std::string& url, std::uint16_t port, const std::string& address) {
  Peer p{std::make_unique<RawChannel>(port, url, address)};
  if (!server_test::open_anonymous(*p.raw)) {
    ADD_FAILURE() << address << ": no anonymous session";
    return p;
  }
  p.subscription = server_test::subscription_of(*p.raw, 600, 20);
  EXPECT_NE(p.subscription, 0u) << address;
  return p;
}

// `count` items on the server's clock, 500 a call: how many the server took.
std::size_t take_items(Peer& p, std::size_t count) {
  std::size_t good = 0;
  for (std::size_t asked = 0; asked < count; asked += 500) {
    const auto n = std::min<std::size_t>(500, count - asked);
    const auto answer = p.raw->decoded(p.raw->call(sim_test::watch_request(p.subscription, ua::NodeId(0, 2258U), n)));
    const auto* created = answer ? answer->get_if<ua::CreateMonitoredItemsResponse>() : nullptr;
    if (!created || !created->results) break;
    for (const auto& result : *created->results) good += result.status_code.is_good() ? 1 : 0;
  }
  return good;
}

ua::StatusCode reads(Peer& p) {
  ua::ReadRequest read;
  read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(ua::NodeId(0, 2259U))};
  return p.raw->status_of(p.raw->call(std::move(read)));
}

struct ItemSeen {
  LifecycleState state = LifecycleState::Pending;
  StatusCode failure;
  std::uint64_t notifications = 0;
};

ItemSeen item_of(const EngineShared& s, ConnId conn, ItemHandle handle) {
  ItemSeen seen;
  const auto* r = s.find_record(conn);
  if (!r || r->subscriptions.empty()) return seen;
  for (const auto& item : r->subscriptions.front().items) {
    if (item.handle != handle) continue;
    seen.state = item.state;
    seen.failure = item.failure_status;
    seen.notifications = item.notifications;
  }
  return seen;
}

// 127.0.0.2 asks for the whole share in four sessions and is given all but one session's part;
// the engine subscribing one item meanwhile gets it at once, and its values, with nothing freed
// by the peer and nothing taken from it.
TEST(NoAddressHoldsAWholeShare, TheEngineSubscribingOneItemGetsNotifications) {
  sim_test::TempDir dir;
  auto sim = start_sim(dir.path);
  ASSERT_TRUE(sim->ok()) << sim->error();
  const std::string url = sim->url();
  const auto port = engine_fixture::port_of(url);
  const auto per_session = static_cast<std::size_t>(opc_engine::sim::kItemsPerAnonymousSession);

  std::vector<Peer> greedy;
  for (int i = 0; i < 4; ++i) {
    greedy.push_back(peer_of(url, port, "127.0.0.2"));
    EXPECT_EQ(take_items(greedy.back(), per_session), i < 3 ? per_session : 0u)
        << "session " << i << ": one address holds no more than the share less one session's part";
  }

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  const ConnId conn{1};
  const NodeId speed{2, std::string("Intake.P101.Speed")};
  engine.send(cmd::Connect{conn, engine_fixture::quick_reconnect_profile("bench", url)});
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared& s) {
    const auto* r = s.find_record(conn);
    return r && r->state == ConnState::Connected && r->session_id;
  }));
  engine.send(cmd::CreateSubscription{conn, SubId{1}, 200.0, {ItemRequest{ItemHandle{1}, speed, std::nullopt, 100.0, 10}},
                                      std::nullopt, std::nullopt});
  EXPECT_TRUE(wait_for(shared, [&](const EngineShared& s) {
    const auto item = item_of(s, conn, ItemHandle{1});
    return item.state == LifecycleState::Failed || item.notifications > 0;
  }));
  const auto item = shared.read([&](const EngineShared& s) { return item_of(s, conn, ItemHandle{1}); });
  EXPECT_EQ(item.state, LifecycleState::Active) << "refused " << ua::StatusCode(item.failure.code).name();
  EXPECT_GT(item.notifications, 0u) << "the engine's item got no value";

  for (auto& p : greedy) EXPECT_EQ(reads(p), ua::StatusCode::Good) << "a session of the peer was closed";
  for (auto& p : greedy) p.raw->close_session();
}

}  // namespace
}  // namespace item_share_e2e_test
