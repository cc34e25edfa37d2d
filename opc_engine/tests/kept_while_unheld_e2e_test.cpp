// What the user does to a subscription the server does not hold at the moment (it lost it and
// refuses to make it again, or the connection is down): pause, a new publishing interval, items
// added, removed and changed are kept on the record, shown as asked, and once the server holds
// the subscription again it holds what the record shows. Against the stack's own server, whose
// answers a test wrapper follows to know what the server holds.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../../tarnwick/server/tests/server_fixture.hpp"
#include "../../tests/interop/tests/framed_relay.hpp"
#include "engine_fixture.hpp"
#include "subscription_faults.hpp"
#include "opc_engine/engine.hpp"
#include "tarnwick/server/node_services.hpp"

namespace opc_engine::kept_while_unheld_e2e_test {
namespace {

using namespace std::chrono_literals;
using engine_fixture::wait_for;
namespace ts = tarnwick_server;
namespace tt = tarnwick_types;

constexpr ConnId kConn{1};
constexpr SubId kSub{1};

using subscription_faults::Held;
using subscription_faults::SubscriptionFaults;

// A server over SubscriptionFaults. The server owns its services, which hold its parked Publish
// requests (answered on its thread before it ends): the test keeps a weak reference.
struct FaultyServer {
  std::unique_ptr<server_test::RunningServer> server;
  std::weak_ptr<SubscriptionFaults> faults;
  // Of the engine's session now.
  Held held(EngineShared& shared) {
    const auto session = shared.read([](const EngineShared& s) -> std::uint32_t {
      const auto* r = s.find_record(kConn);
      const auto* n = r && r->session_id ? std::get_if<std::uint32_t>(&r->session_id->identifier) : nullptr;
      return n ? *n : 0;
    });
    return server->on_server([w = faults, session] {
      auto f = w.lock();
      return f ? f->held(session) : Held{};
    });
  }
  void refuse(bool on) {
    if (auto f = faults.lock()) f->refuse(on);
  }
  void let_go_of_all() {
    server->on_server([w = faults] {
      if (auto f = w.lock()) f->let_go_of_all();
    });
  }
};

FaultyServer faulty_server(const std::filesystem::path& dir, std::uint16_t port = 0) {
  FaultyServer out;
  auto faults = std::make_shared<SubscriptionFaults>();
  out.faults = faults;
  out.server = std::make_unique<server_test::RunningServer>(
      server_test::test_config(dir, "unused"), true, ts::NodeManagers{},
      [f = std::move(faults)](ts::ServerBuilder& b) {
        b.service_builder([f](const std::shared_ptr<ts::ServerInfo>& info) {
          auto services = std::make_shared<ts::NodeServices>(info);
          f->set_inner(std::make_shared<ts::SubscriptionServices>(services));
          return services;
        });
        b.subscriptions(f);
      },
      port);
  return out;
}

// The record as the window shows it.
struct Shown {
  bool publishing = true;
  double requested_ms = 0;
  bool kept = false;
  std::optional<std::uint32_t> server_id;
  std::map<std::uint32_t, std::uint32_t> queue_by_handle;
  std::set<std::uint32_t> active;
  std::string text() const {
    std::vector<std::string> items;
    for (const auto& [handle, queue] : queue_by_handle) {
      items.push_back(fmt::format("item-{} queue {}{}", handle, queue, active.contains(handle) ? "" : " (not Active)"));
    }
    return fmt::format("publishing {}, {} ms, [{}]{}", publishing ? "on" : "off", requested_ms, fmt::join(items, ", "),
                       kept ? ", kept" : "");
  }
};

Shown shown(EngineShared& shared) {
  return shared.read([](const EngineShared& s) {
    Shown out;
    const auto* sub = engine_fixture::first_subscription(s, kConn);
    if (!sub) return out;
    out.publishing = sub->publishing_enabled;
    out.requested_ms = sub->requested_publishing_ms;
    out.kept = sub->kept;
    out.server_id = sub->server_subscription_id;
    for (const auto& i : sub->items) {
      out.queue_by_handle[i.handle.value] = i.queue_size;
      if (i.state == LifecycleState::Active) out.active.insert(i.handle.value);
    }
    return out;
  });
}

// What the test asks while the server holds none of the subscription, and what both the window
// and then the server must hold: publishing off, 1 s, item 2 gone, item 3 added, item 1's queue 5.
void ask_everything(EngineHandle& engine) {
  engine.send(cmd::SetPublishing{kConn, kSub, false});
  engine.send(cmd::ModifySubscription{kConn, kSub, 1000.0});
  engine.send(cmd::RemoveItems{kConn, kSub, {ItemHandle{2}}});
  engine.send(cmd::AddItems{kConn, kSub, {ItemRequest{ItemHandle{3}, NodeId{0, std::uint32_t{2254}}, "servers", 100.0, 2}}});
  engine.send(cmd::ModifyItems{kConn, kSub, {ItemChange{ItemHandle{1}, std::nullopt, 5}}});
}

bool asked_shows(const Shown& s) {
  return !s.publishing && s.requested_ms == 1000.0 && s.queue_by_handle == std::map<std::uint32_t, std::uint32_t>{{1, 5}, {3, 2}};
}

enum class Unheld : std::uint8_t { Refused, ServerGone, ConnectionCut };

struct Case {
  const char* what;
  Unheld how;
};

void run_case(const Case& c) {
  server_test::TempDir dir;
  auto server = faulty_server(dir.path);
  ASSERT_TRUE(server.server->started()) << server.server->why();
  const auto port = server.server->port();
  // Between the client and the server: while `cut`, every chunk is spoiled (the server closes the
  // connection) and no new connection reaches the server.
  std::atomic<bool> cut{false};
  interop::PortRelay relay([&](int) -> std::uint16_t { return cut ? std::uint16_t{1} : port; }, port,
                           [&](std::vector<std::uint8_t>& chunk, bool from_server) {
                             if (cut && !from_server) chunk[0] = chunk[1] = chunk[2] = 'X';
                           });
  ASSERT_TRUE(relay.rewrites()) << "port texts of different length";

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  auto profile = engine_fixture::quick_reconnect_profile("plant", relay.url());
  profile.keep_typed_host = true;
  engine.send(cmd::Connect{kConn, profile});
  auto connected = [](const EngineShared& s) {
    const auto* r = s.find_record(kConn);
    return r && r->state == ConnState::Connected;
  };
  ASSERT_TRUE(wait_for(shared, connected, 20s));
  // Keep-alive 5: a subscription the server let go of is silent, and asked after, in some 1.5 s.
  engine.send(cmd::CreateSubscription{kConn, kSub, 200.0,
                                      {ItemRequest{ItemHandle{1}, NodeId{0, std::uint32_t{2258}}, "time", 100.0, 1},
                                       ItemRequest{ItemHandle{2}, NodeId{0, std::uint32_t{2259}}, "state", 100.0, 1}},
                                      std::uint32_t{5}, std::uint32_t{3000}});
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return shown(shared).active.size() == 2; }, 20s));
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return server.held(shared).queue_by_handle.size() == 2; },
                       20s));

  // The server holds none of it now.
  switch (c.how) {
    case Unheld::Refused:
      server.refuse(true);
      server.let_go_of_all();
      ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
        const auto* sub = engine_fixture::first_subscription(s, kConn);
        return sub && sub->state == LifecycleState::Active && !sub->server_subscription_id && sub->recreation_failures > 0;
      }, 30s)) << "the subscription the server let go of does not wait to be made again";
      break;
    case Unheld::ServerGone:
      server = {};
      break;
    case Unheld::ConnectionCut:
      cut = true;
      break;
  }
  if (c.how != Unheld::Refused) {
    ASSERT_TRUE(wait_for(shared, [](const EngineShared& s) {
      const auto* r = s.find_record(kConn);
      return r && r->state == ConnState::Reconnecting;
    }, 20s)) << "the connection was not lost";
  }
  ask_everything(engine);
  // Shown as asked, kept for when the server holds it again.
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) {
    auto s = shown(shared);
    return asked_shows(s) && s.kept;
  }, 10s)) << "not shown as asked and kept: " << shown(shared).text();
  EXPECT_EQ(shown(shared).active, std::set<std::uint32_t>{1}) << "the added item is made before the server holds it";

  // The server holds it again.
  switch (c.how) {
    case Unheld::Refused: server.refuse(false); break;
    case Unheld::ServerGone:
      server = faulty_server(dir.path, port);
      ASSERT_TRUE(server.server->started()) << server.server->why();
      break;
    case Unheld::ConnectionCut: cut = false; break;
  }
  const bool caught_up = wait_for(shared, [&](const EngineShared& s) {
    auto now = shown(shared);
    return connected(s) && now.server_id && !now.kept && now.active == std::set<std::uint32_t>{1, 3};
  }, 40s);
  const auto after = shown(shared);
  ASSERT_TRUE(caught_up) << "what was kept was not made once the server held the subscription again: " << after.text();
  EXPECT_TRUE(asked_shows(after)) << "the window shows " << after.text();
  // The server holds what the window shows.
  const auto held = server.held(shared);
  EXPECT_EQ(held.subscriptions, 1u) << "the server holds " << held.text();
  EXPECT_FALSE(held.publishing) << "the server publishes: " << held.text();
  EXPECT_EQ(held.interval_ms, 1000.0) << held.text();
  EXPECT_EQ(held.queue_by_handle, after.queue_by_handle) << "the server holds " << held.text() << "; the window shows "
                                                         << after.text();
  engine.stop();
}

TEST(WhatTheUserDoesWhileItWaitsIsKept, AndTheServerHoldsItOnceItHoldsTheSubscriptionAgain) {
  const Case cases[] = {
      {"the server lost it and refuses to make it again", Unheld::Refused},
      {"the connection is down: the server went, and another takes its port", Unheld::ServerGone},
      {"the connection is down, the server still up", Unheld::ConnectionCut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_case(c);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The engine's picture is behind the server's: the server let the subscription go without a word
// and the engine has not found out yet, or it is making the subscription again and its items are
// not all asked for. What the user does meanwhile is kept, and the server then holds what the
// window shows.
enum class Behind : std::uint8_t { NotFoundOut, HalfMade };

// Whether a chunk from the server answers CreateMonitoredItems (its body's type id, 754, in the
// four-byte or the full numeric form, after the headers of a chunk without security).
bool answers_create_items(const std::vector<std::uint8_t>& chunk) {
  if (chunk.size() < 31 || chunk[0] != 'M' || chunk[1] != 'S' || chunk[2] != 'G') return false;
  const std::uint8_t* id = chunk.data() + 24;
  const bool four_byte = id[0] == 0x01 && id[1] == 0 && id[2] == 0xF2 && id[3] == 0x02;
  const bool numeric = id[0] == 0x02 && id[1] == 0 && id[2] == 0 && id[3] == 0xF2 && id[4] == 0x02 && id[5] == 0 &&
                       id[6] == 0;
  return four_byte || numeric;
}

void run_behind(Behind how) {
  server_test::TempDir dir;
  auto server = faulty_server(dir.path);
  ASSERT_TRUE(server.server->started()) << server.server->why();
  const auto port = server.server->port();
  // Armed, the relay holds the server's next answer to CreateMonitoredItems for 3 s, and everything
  // behind it.
  std::atomic<bool> hold_items{false};
  std::atomic<bool> holding{false};
  interop::PortRelay relay([&](int) { return port; }, port, [&](std::vector<std::uint8_t>& chunk, bool from_server) {
    if (from_server && hold_items && answers_create_items(chunk)) {
      hold_items = false;
      holding = true;
      std::this_thread::sleep_for(3s);
      holding = false;
    }
  });
  ASSERT_TRUE(relay.rewrites()) << "port texts of different length";

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  ASSERT_TRUE(engine_fixture::connect_plant(engine, kConn, relay.url()));
  // Keep-alive 20 x 200 ms: a subscription the server let go of is found silent only some 4.5 s later.
  engine.send(cmd::CreateSubscription{kConn, kSub, 200.0,
                                      {ItemRequest{ItemHandle{1}, NodeId{0, std::uint32_t{2258}}, "time", 100.0, 1},
                                       ItemRequest{ItemHandle{2}, NodeId{0, std::uint32_t{2259}}, "state", 100.0, 1}},
                                      std::uint32_t{20}, std::uint32_t{3000}});
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return shown(shared).active.size() == 2; }, 20s));
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return server.held(shared).queue_by_handle.size() == 2; },
                       20s));
  const auto before = shown(shared);

  std::map<std::uint32_t, std::uint32_t> wanted;  // what the window must show and the server hold, by handle
  if (how == Behind::NotFoundOut) {
    server.let_go_of_all();
    // At once, long before the subscription's silence would tell the engine: the server answers both
    // as commands on a subscription it does not hold.
    engine.send(cmd::RemoveItems{kConn, kSub, {ItemHandle{2}}});
    engine.send(cmd::AddItems{kConn, kSub, {ItemRequest{ItemHandle{3}, NodeId{0, std::uint32_t{2254}}, "servers", 100.0, 2}}});
    wanted = {{1, 1}, {3, 2}};
  } else {
    hold_items = true;
    server.let_go_of_all();
    ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) { return holding.load(); }, 30s))
        << "the subscription was not made again: " << shown(shared).text();
    engine.send(cmd::RemoveItems{kConn, kSub, {ItemHandle{2}}});
    wanted = {{1, 1}};
  }
  std::set<std::uint32_t> handles;
  for (const auto& [handle, queue] : wanted) handles.insert(handle);
  Held held;
  const bool settled = wait_for(shared, [&](const EngineShared& s) {
    const auto now = shown(shared);
    const auto* r = s.find_record(kConn);
    if (!r || r->state != ConnState::Connected || !now.server_id || now.server_id == before.server_id || now.kept ||
        now.active != handles) {
      return false;
    }
    held = server.held(shared);
    return held.subscriptions == 1 && held.queue_by_handle == wanted;
  }, 40s);
  const auto after = shown(shared);
  EXPECT_TRUE(settled) << "the server does not hold what the window shows: the window " << after.text()
                       << "; the server " << server.held(shared).text();
  EXPECT_EQ(after.queue_by_handle, wanted) << after.text();
  shared.read([](const EngineShared& s) {
    for (const auto& e : s.errors) {
      EXPECT_EQ(e.error.message.find("could not be made again"), std::string::npos) << e.error.message;
    }
    return 0;
  });
  engine.stop();
}

TEST(WhatTheUserDoesBeforeTheLossIsFoundOutIsKept, AndTheServerThenHoldsWhatTheRecordShows) {
  const std::pair<const char*, Behind> cases[] = {
      {"a removal and an addition the server answers as commands on a subscription it no longer holds",
       Behind::NotFoundOut},
      {"a removal while the re-creation's CreateMonitoredItems is out", Behind::HalfMade},
  };
  for (const auto& [what, how] : cases) {
    SCOPED_TRACE(what);
    run_behind(how);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace opc_engine::kept_while_unheld_e2e_test
