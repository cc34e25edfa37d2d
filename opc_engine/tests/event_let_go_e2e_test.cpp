// An event subscription the server lets go of while the session lives on: the server deletes the
// session's subscriptions, or outlives a client held past the subscription's lifetime. The engine
// finds it out within its keep-alive, as it does a data subscription, says so on the alarms page
// meanwhile, makes it again and refreshes its conditions, so that events arrive again.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "faulty_condition_server.hpp"
#include "engine_fixture.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/model.hpp"

namespace opc_engine::event_let_go_e2e_test {
namespace {

using namespace std::chrono_literals;
using engine_fixture::alarms_filter;
using engine_fixture::wait_for;
namespace ts = tarnwick_server;

constexpr ConnId kConn{1};
constexpr SubId kEvents{1};
constexpr std::size_t kConditions = 20;
// Keep-alive 10 x 100 ms; the event subscription's lifetime count (100) makes its lifetime 10 s.
constexpr double kPublishingMs = 100;

using subscription_faults::SubscriptionFaults;

struct Seen {
  LifecycleState state = LifecycleState::Pending;
  std::optional<std::uint32_t> server_id;
  std::optional<FeatureMonoTime> silent_since;
  std::uint32_t silences = 0;
  RefreshState refresh = RefreshState::Idle;
  FeatureMonoTime refresh_at{};
  std::uint64_t events = 0;
  std::size_t conditions = 0;
  std::string text() const {
    return fmt::format("state {}, {} server id, {}, refresh {}, {} events, {} conditions", static_cast<int>(state),
                       server_id ? "with a" : "without a", silent_since ? "silent" : "not silent",
                       static_cast<int>(refresh), events, conditions);
  }
};

Seen seen(EngineShared& shared) {
  return shared.read([](const EngineShared& s) {
    Seen out;
    const auto* r = s.find_record(kConn);
    if (!r || r->event_subscriptions.empty()) return out;
    const auto& e = r->event_subscriptions.front();
    out.state = e.state;
    out.server_id = e.server_subscription_id;
    out.silent_since = e.silent_since;
    out.silences = e.silences;
    out.refresh = e.refresh_state;
    out.refresh_at = e.refresh_progress_at;
    out.events = e.events_received;
    out.conditions = r->conditions.size();
    return out;
  });
}

struct Case {
  const char* what;
  bool hold;  // the client is held past the lifetime, else the server deletes the subscriptions
};

void run_case(const Case& c) {
  server_test::TempDir dir;
  condition_server::Options options;
  options.conditions = kConditions;
  condition_server::FaultyConditionServer faulty(dir.path, options);
  auto& server = *faulty.server;
  auto& lets_go = faulty.faults;
  ASSERT_TRUE(server.started()) << server.why();
  ASSERT_TRUE(lets_go);

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  ASSERT_TRUE(engine_fixture::connect_plant(engine, kConn, server.url()));
  engine.send(cmd::CreateEventSubscription{kConn, kEvents, NodeId{0, std::uint32_t{2253}}, kPublishingMs,
                                           alarms_filter()});
  ASSERT_TRUE(wait_for(shared, [&](const EngineShared&) {
    auto now = seen(shared);
    return now.server_id && now.refresh == RefreshState::Done && now.conditions == kConditions;
  }, 20s)) << "the event subscription was not made and refreshed: " << seen(shared).text();
  const auto before = seen(shared);
  const int creates_before = lets_go->creates();

  const auto lost_at = std::chrono::steady_clock::now();
  if (c.hold) {
    lets_go->hold(true);
  } else {
    server.on_server([l = lets_go] { l->let_go_of_all(); });
  }
  // Meanwhile the page is told: the subscription is silent, and asked what became of it.
  bool told = false;
  if (c.hold) {
    // Past its lifetime of 10 s, with the margin a busy server takes.
    const auto until = lost_at + 13s;
    while (std::chrono::steady_clock::now() < until) {
      told = told || seen(shared).silent_since.has_value();
      std::this_thread::sleep_for(20ms);
    }
    lets_go->hold(false);
  }
  const auto answered_from = std::chrono::steady_clock::now();
  const bool again = wait_for(shared, [&](const EngineShared&) {
    auto now = seen(shared);
    told = told || now.silent_since.has_value();
    return now.state == LifecycleState::Active && now.server_id && now.server_id != before.server_id &&
           !now.silent_since && now.refresh == RefreshState::Done && now.refresh_at > lost_at &&
           now.events > before.events + kConditions && now.conditions == kConditions;
  }, 40s);
  const auto after = seen(shared);
  EXPECT_TRUE(again) << "the event subscription the server let go of was not made again with its conditions, "
                     << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                         answered_from)
                            .count()
                     << " s on: " << after.text() << " (before: " << before.text() << ")";
  EXPECT_TRUE(told || after.silences > before.silences)
      << "the subscription was never marked silent while the server held none of it";
  EXPECT_GT(lets_go->creates(), creates_before) << "CreateSubscription was never asked again";
  // Nothing lost for good: no error says the subscription was given up.
  shared.read([](const EngineShared& s) {
    for (const auto& e : s.errors) {
      EXPECT_EQ(e.error.message.find("no longer made again"), std::string::npos) << e.error.message;
    }
    return 0;
  });
  // And it stays: events keep arriving on the subscription made again (the server's refresh
  // answers a ConditionRefresh asked now).
  engine.send(cmd::ConditionRefresh{kConn, RequestId{77}, kEvents});
  EXPECT_TRUE(wait_for(shared, [&](const EngineShared&) { return seen(shared).events > after.events; }, 20s))
      << "no events after it was made again: " << seen(shared).text();
  engine.stop();
}

TEST(AnEventSubscriptionLetGoIsMadeAgain, AgainstTheStacksOwnServer) {
  const Case cases[] = {
      {"the server deletes the session's subscriptions", false},
      {"the server outlives a client held past the subscription's lifetime", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_case(c);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace opc_engine::event_let_go_e2e_test
