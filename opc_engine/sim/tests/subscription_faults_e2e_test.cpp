// The two subscription faults as our client sees them through the front relay: ReviseSampling
// raises the sampling intervals the server grants; LosePublishResponse empties some Publish
// responses on their way to the client while the server keeps the real message for Republish.

#include <gtest/gtest.h>

#include <map>

#include "sim_fixture.hpp"
#include "subscription_probe.hpp"
#include "tarnwick/server/config.hpp"

namespace sim_test {
namespace {

namespace ua = tarnwick_types;
using opc_engine::sim::Fault;
using opc_engine::sim::FaultSet;
using opc_engine::sim::SimOptions;
using tarnwick_client::Session;
using tarnwick_client::identity::Anonymous;
using tarnwick_client::identity::UserName;

SimOptions options_with(const fs::path& dir, FaultSet faults) {
  SimOptions o;
  o.port = 0;
  o.pki_dir = dir / "sim-pki";
  o.faults = faults;
  return o;
}

// The simulator with `faults` and a session of `who` on its None endpoint running `script`.
void with_session(FaultSet faults, Script script, tarnwick_client::IdentityToken who = Anonymous{}) {
  TempDir dir;
  SimHarness sim(options_with(dir.path, faults));
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto config = client_config(dir.path);
  auto none = find(discover(config, sim.url()), kNone, MessageSecurityMode::None);
  ASSERT_TRUE(none);
  auto out = run_session(config, *none, std::move(who), std::move(script));
  EXPECT_TRUE(out.script_done) << out.failure;
}

TEST(SimSubscriptionFaults, ReviseSamplingRaisesTheGrantedSamplingInterval) {
  struct Case {
    bool on;
    std::vector<double> revised;  // for 250 ms, 2000 ms and 5 ms
  } cases[] = {{false, {250, 2000, 10}}, {true, {1000, 2000, 1000}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on ? "revise-sampling on" : "revise-sampling off");
    std::vector<double> revised;
    with_session(c.on ? FaultSet{}.with(Fault::ReviseSampling) : FaultSet{},
                 [&](Session& s) -> asio::awaitable<void> {
                   const auto subscription = co_await create_subscription(s);
                   std::vector<double> requested{250, 2000, 5};
                   auto results = co_await monitor(s, subscription, std::move(requested));
                   for (const auto& r : results)
                     revised.push_back(r.status_code.is_good() ? r.revised_sampling_interval : -2);
                 });
    EXPECT_EQ(revised, c.revised);
  }
}

// `count` items on the tank's level in one call: the status of each, or the call's own status for
// each when it was refused whole; empty without an answer.
asio::awaitable<std::vector<ua::StatusCode>> watch_level(Session& s, std::uint32_t subscription, std::size_t count) {
  auto r = watch_request(subscription, plant("Storage.T301.Level"), count);
  r.request_header = s.make_request_header();
  auto reply = co_await s.send(tarnwick_core::RequestMessage(std::move(r)));
  std::vector<ua::StatusCode> statuses;
  if (!reply) co_return statuses;
  if (const auto status = (*reply).response_header().service_result; !status.is_good()) {
    statuses.assign(count, status);
  } else if (const auto* response = reply->get_if<ua::CreateMonitoredItemsResponse>(); response && response->results) {
    for (const auto& result : *response->results) statuses.push_back(result.status_code);
  }
  co_return statuses;
}

TEST(SimSubscriptionBounds, OneSubscriptionTakesAFewThousandItemsAndNoMore) {
  // A signed-in user's subscription takes the simulator's bound; an anonymous session what one
  // anonymous session may hold of the share all anonymous sessions have.
  const struct {
    const char* who;
    tarnwick_client::IdentityToken identity;
    std::uint64_t taken;
  } cases[] = {
      {"operator", UserName{"operator", std::string(opc_engine::sim::kDefaultOperatorPassword), false}, 5000},
      {"anonymous", Anonymous{}, opc_engine::sim::kItemsPerAnonymousSession},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    std::size_t taken = 0;
    std::optional<ua::StatusCode> refused;
    with_session(FaultSet{}, [&](Session& s) -> asio::awaitable<void> {
      const auto subscription = co_await create_subscription(s);
      // Calls of a thousand items each, until the server stops taking them (bounded).
      for (int call = 0; call < 10 && !refused; ++call) {
        const auto statuses = co_await watch_level(s, subscription, 1000);
        if (statuses.empty()) co_return;
        for (const auto& status : statuses) {
          if (status.is_good()) ++taken;
          else refused = status;
        }
      }
    }, c.identity);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(refused, ua::StatusCode::BadTooManyMonitoredItems);
  }
}

// The bench connection logs in anonymously unless told otherwise, and a bench client may watch
// more than a thousand values in one subscription.
TEST(SimulatorManyItems, TwelveHundredItemsInOneAnonymousSubscriptionAreAllGood) {
  std::map<std::string, std::size_t> statuses;
  with_session(FaultSet{}, [&](Session& s) -> asio::awaitable<void> {
    const auto subscription = co_await create_subscription(s);
    // Two calls, each within the limit on items per call.
    for (int call = 0; call < 2; ++call) {
      for (const auto& status : co_await watch_level(s, subscription, 600)) ++statuses[std::string(status.name())];
    }
  });
  EXPECT_EQ(statuses, (std::map<std::string, std::size_t>{{"Good", 1200}}));
}

TEST(SimSubscriptionFaults, LosePublishResponseEmptiesSomeResponsesAndRepublishRecoversThem) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "lose-publish-response on" : "lose-publish-response off");
    std::optional<ua::NotificationMessage> emptied;
    std::size_t data_messages = 0;
    with_session(on ? FaultSet{}.with(Fault::LosePublishResponse) : FaultSet{},
                 [&](Session& s) -> asio::awaitable<void> {
                   const auto subscription = co_await create_subscription(s);
                   std::vector<double> requested{100};
                   auto results = co_await monitor(s, subscription, std::move(requested));
                   if (results.size() != 1 || !results[0].status_code.is_good()) co_return;
                   // Every fifth message with notifications is emptied: 16 responses hold at
                   // least one such message, and as many pass unharmed when the switch is off.
                   emptied = co_await find_emptied_message(s, subscription, 16, data_messages);
                 });
    EXPECT_GE(data_messages, 4u);
    ASSERT_EQ(emptied.has_value(), on);
    if (on) {
      ASSERT_TRUE(emptied->notification_data);
      ASSERT_EQ(emptied->notification_data->size(), 1u);
      const auto* changes = emptied->notification_data->at(0).as<ua::DataChangeNotification>();
      ASSERT_NE(changes, nullptr);
      ASSERT_TRUE(changes->monitored_items);
      EXPECT_FALSE(changes->monitored_items->empty());
    }
  }
}

}  // namespace
}  // namespace sim_test
