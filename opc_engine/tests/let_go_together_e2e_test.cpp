// The server lets go of every subscription of one live session at once, again and again: the two
// data subscriptions and the event subscription are each found silent by their own probe and made
// again, the re-creations meeting each other. Each comes back under an id the server holds, with
// values and events, and none is failed. Against the stack's own server, directly and through a
// link that delays every request of the client, which stretches the re-creations over each other.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../../tests/interop/tests/framed_relay.hpp"
#include "faulty_condition_server.hpp"
#include "engine_fixture.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/model.hpp"

namespace opc_engine::let_go_together_e2e_test {
namespace {

using namespace std::chrono_literals;
using engine_fixture::alarms_filter;
using engine_fixture::wait_for;
namespace ts = tarnwick_server;

constexpr ConnId kConn{1};
constexpr SubId kFirst{1};
constexpr SubId kSecond{2};
constexpr SubId kEvents{3};
constexpr std::size_t kConditions = 10;
constexpr int kLetGos = 5;
// Keep-alive 10 x 100 ms: a subscription the server let go of is found silent some 1.5 s later.
// Their items do not change, and the conditions only with a refresh: each subscription is heard by
// its keep-alive alone, all three made within moments of each other, so they fall silent together.
constexpr double kPublishingMs = 100;

using subscription_faults::SubscriptionFaults;

struct Seen {
  struct One {
    LifecycleState state = LifecycleState::Pending;
    std::optional<std::uint32_t> server_id;
    std::uint64_t received = 0;  // values of its item, or events
    std::string text(const char* what) const {
      return fmt::format("{} {} under {}, {} received", what,
                         state == LifecycleState::Active   ? "Active"
                         : state == LifecycleState::Failed ? "Failed"
                                                           : "Pending",
                         server_id ? fmt::format("id {}", *server_id) : std::string("no id"), received);
    }
  };
  One first, second, events;
  std::uint32_t session = 0;
  std::vector<std::string> given_up;  // errors that say a subscription is not made again
  std::string text() const {
    return fmt::format("{}; {}; {}{}", first.text("data 1"), second.text("data 2"), events.text("events"),
                       given_up.empty() ? "" : fmt::format("; errors: {}", fmt::join(given_up, " | ")));
  }
};

Seen seen(EngineShared& shared) {
  return shared.read([](const EngineShared& s) {
    Seen out;
    const auto* r = s.find_record(kConn);
    if (!r) return out;
    const auto* n = r->session_id ? std::get_if<std::uint32_t>(&r->session_id->identifier) : nullptr;
    out.session = n ? *n : 0;
    for (const auto& sub : r->subscriptions) {
      auto& one = sub.sub == kFirst ? out.first : out.second;
      one.state = sub.state;
      one.server_id = sub.server_subscription_id;
      for (const auto& item : sub.items) one.received += item.notifications;
    }
    for (const auto& e : r->event_subscriptions) {
      out.events.state = e.state;
      out.events.server_id = e.server_subscription_id;
      out.events.received = e.events_received;
    }
    for (const auto& e : s.errors) {
      const auto& m = e.error.message;
      if (m.find("could not be made again") != std::string::npos || m.find("no longer") != std::string::npos) {
        out.given_up.push_back(m);
      }
    }
    return out;
  });
}

// Back, after a let-go that `before` saw the state of: Active under a new id the server holds,
// and receiving again (more than `more`).
bool back(const Seen::One& now, const Seen::One& before, const std::set<std::uint32_t>& held, std::uint64_t more) {
  return now.state == LifecycleState::Active && now.server_id && now.server_id != before.server_id &&
         held.contains(*now.server_id) && now.received > before.received + more;
}

void run_case(bool delayed) {
  server_test::TempDir dir;
  condition_server::Options options;
  options.conditions = kConditions;
  condition_server::FaultyConditionServer faulty(dir.path, options);
  auto& server = *faulty.server;
  auto& lets_go = faulty.faults;
  ASSERT_TRUE(server.started()) << server.why();
  ASSERT_TRUE(lets_go);
  const auto port = engine_fixture::port_of(server.url());
  // Every chunk the client sends waits a while on its way, as on a link some way off.
  interop::PortRelay relay([&](int) { return port; }, port, [&](std::vector<std::uint8_t>&, bool from_server) {
    if (!from_server) std::this_thread::sleep_for(40ms);
  });
  ASSERT_TRUE(relay.rewrites()) << "port texts of different length";

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  const auto url = delayed ? relay.url() : server.url();
  ASSERT_TRUE(engine_fixture::connect_plant(engine, kConn, url));
  // ServerStatus.State and BuildInfo.ProductName.
  for (auto [sub, node] : {std::pair{kFirst, 2259U}, std::pair{kSecond, 2261U}}) {
    engine.send(cmd::CreateSubscription{kConn, sub, kPublishingMs,
                                        {ItemRequest{ItemHandle{sub.value}, NodeId{0, std::uint32_t{node}}, "still", 100.0, 1}},
                                        std::uint32_t{10}, std::uint32_t{3000}});
  }
  engine.send(cmd::CreateEventSubscription{kConn, kEvents, NodeId{0, std::uint32_t{2253}}, kPublishingMs,
                                           alarms_filter()});
  auto held = [&](std::uint32_t session) {
    return server.on_server([w = std::weak_ptr<SubscriptionFaults>(lets_go), session] {
      auto f = w.lock();
      return f ? f->held_ids(session) : std::set<std::uint32_t>{};
    });
  };
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) {
    auto now = seen(shared);
    return now.first.received > 0 && now.second.received > 0 && now.events.received >= kConditions;
  }, 30s)) << "the subscriptions were not made: " << seen(shared).text();

  for (int round = 1; round <= kLetGos; ++round) {
    SCOPED_TRACE(fmt::format("let-go {} of {}", round, kLetGos));
    const auto before = seen(shared);
    server.on_server([w = std::weak_ptr<SubscriptionFaults>(lets_go)] {
      if (auto f = w.lock()) f->let_go_of_all();
    });
    std::set<std::uint32_t> ids;
    const bool all_back = wait_for(shared, [&](const EngineShared&) {
      auto now = seen(shared);
      if (!now.given_up.empty()) return true;
      ids = held(now.session);
      return back(now.first, before.first, ids, 0) && back(now.second, before.second, ids, 0) &&
             back(now.events, before.events, ids, kConditions / 2);
    }, 60s);
    const auto after = seen(shared);
    ASSERT_TRUE(all_back && after.given_up.empty())
        << "not every subscription came back: " << after.text()
        << fmt::format("; the server holds [{}]; before: ", fmt::join(ids, ", ")) << before.text();
  }
  engine.stop();
}

TEST(SubscriptionsLetGoTogetherAllComeBack, AgainstTheStacksOwnServer) {
  for (bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "through a link that delays the client's requests" : "directly");
    run_case(delayed);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace opc_engine::let_go_together_e2e_test
