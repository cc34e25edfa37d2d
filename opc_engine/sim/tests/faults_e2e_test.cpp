// Each fault switch, on from the start and switched while the simulator runs, as our client sees
// it.

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include "sim_fixture.hpp"
#include "subscription_probe.hpp"
#include "tarnwick/crypto/x509.hpp"

namespace sim_test {
namespace {

using opc_engine::sim::Fault;
using opc_engine::sim::FaultSet;
using opc_engine::sim::SimOptions;
using tarnwick_client::identity::Anonymous;

// What a client sees of the switches; each probe is read with one session on the None endpoint
// (or, for the certificate switches, by discovery and a secured connection).
struct Seen {
  StatusCode turbidity;
  bool source_frozen = false;
  bool short_tokens = false;
  bool expired_certificate = false;
  bool secured_session = false;
  double revised_sampling = 0;  // granted for a request of 5 ms
  bool lost_publish = false;     // a Publish response arrived emptied
};

// `fault` `on` is what the switches should show. A value switch reaches the values at the
// simulator's next generator tick, which a loaded machine may delay: the two value probes look
// again every 250 ms, for at most 10 s, until they show it, and report what they saw last.
Seen probe(const tarnwick_client::ClientConfig& config, const std::string& url, Fault fault, bool on) {
  const bool want_failure = on && fault == Fault::SensorFailure;
  const bool want_frozen = on && fault == Fault::FrozenTimestamps;
  Seen seen;
  auto endpoints = discover(config, url);
  auto none = find(endpoints, kNone, MessageSecurityMode::None);
  auto sign = find(endpoints, kBasic256Sha256, MessageSecurityMode::Sign);
  if (!none || !sign) return seen;
  if (auto cert = tarnwick_crypto::X509Certificate::from_der(sign->server_certificate.view())) {
    seen.expired_certificate = cert->not_after() < std::chrono::system_clock::now();
  }
  run_session(config, *none, Anonymous{}, [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
    decltype(tarnwick_types::DataValue{}.source_timestamp) previous;
    for (int look = 0; look < 41; ++look) {
      if (look > 0) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 250ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      std::vector<NodeId> ids{plant("Filtration.F201.Turbidity"), plant("Filtration.F201.DifferentialPressure")};
      auto values = co_await read(s, std::move(ids));
      if (values.size() != 2) break;
      seen.turbidity = values[0].status.value_or(StatusCode::Good);
      if (look > 0) seen.source_frozen = values[1].source_timestamp == previous;
      previous = values[1].source_timestamp;
      if (look > 0 && (seen.turbidity == StatusCode::BadSensorFailure) == want_failure &&
          seen.source_frozen == want_frozen) {
        break;
      }
    }
    seen.short_tokens = s.channel()->state()->token_renewal_due(std::chrono::steady_clock::now() + 8s);

    const auto subscription = co_await create_subscription(s, 100);
    std::vector<double> requested{5};
    auto items = co_await monitor(s, subscription, std::move(requested));
    if (items.size() == 1 && items[0].status_code.is_good()) {
      seen.revised_sampling = items[0].revised_sampling_interval;
      // Sampled every second, sixteen responses would take sixteen seconds; the
      // two subscription switches are not combined in this table.
      if (seen.revised_sampling < 1000) {
        std::size_t data_messages = 0;
        seen.lost_publish = (co_await find_emptied_message(s, subscription, 16, data_messages)).has_value();
      }
    }
  });
  // A client certificate the server has not seen: trusted automatically unless the switch is on.
  auto fresh = config;
  fresh.pki_dir = config.pki_dir.parent_path() / ("client-pki-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  auto secured = run_session(fresh, *sign, Anonymous{}, [](tarnwick_client::Session&) -> asio::awaitable<void> { co_return; });
  seen.secured_session = secured.connected;
  return seen;
}

void expect_effect(Fault fault, bool on, const Seen& seen) {
  SCOPED_TRACE(std::string(opc_engine::sim::fault_word(fault)) + (on ? " on" : " off"));
  EXPECT_EQ(seen.turbidity == StatusCode::BadSensorFailure, on && fault == Fault::SensorFailure);
  EXPECT_EQ(seen.source_frozen, on && fault == Fault::FrozenTimestamps);
  EXPECT_EQ(seen.short_tokens, on && fault == Fault::ShortTokenLifetime);
  EXPECT_EQ(seen.expired_certificate, on && fault == Fault::ExpiredCertificate);
  EXPECT_EQ(seen.revised_sampling, on && fault == Fault::ReviseSampling ? 1000.0 : 10.0);
  EXPECT_EQ(seen.lost_publish, on && fault == Fault::LosePublishResponse);
  // Whether a client accepts an expired server certificate is the client's decision.
  if (!(on && fault == Fault::ExpiredCertificate)) {
    EXPECT_EQ(seen.secured_session, !(on && fault == Fault::RejectClientCertificates));
  }
}

class FaultSwitch : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultSwitch, OnAtStartThenOffAndOnWhileRunning) {
  const Fault fault = GetParam();
  TempDir dir;
  SimOptions options;
  options.port = 0;
  options.pki_dir = dir.path / "sim-pki";
  options.faults = FaultSet{}.with(fault);
  SimHarness sim(options);
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto config = client_config(dir.path);
  expect_effect(fault, true, probe(config, sim.url(), fault, true));

  auto control = sim.running().control;
  const bool restarts = !(opc_engine::sim::Tuning::from(FaultSet{}.with(fault)) == opc_engine::sim::Tuning{});
  for (bool on : {false, true}) {
    const auto before = control->status();
    ASSERT_TRUE(control->switch_fault(fault, on));
    // The fault task reports each change it dealt with.
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (control->status().applied <= before.applied && std::chrono::steady_clock::now() < deadline) {
      control->wait_status(0, 100ms);
    }
    const auto after = control->status();
    ASSERT_GT(after.applied, before.applied);
    EXPECT_FALSE(after.last_error) << *after.last_error;
    EXPECT_EQ(after.restarts, before.restarts + (restarts ? 1 : 0));
    expect_effect(fault, on, probe(config, sim.url(), fault, on));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryClientVisibleSwitch, FaultSwitch,
                         ::testing::Values(Fault::SensorFailure, Fault::FrozenTimestamps, Fault::ShortTokenLifetime,
                                           Fault::ExpiredCertificate, Fault::RejectClientCertificates,
                                           Fault::ReviseSampling, Fault::LosePublishResponse),
                         [](const auto& info) {
                           std::string name(opc_engine::sim::fault_word(info.param));
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace sim_test
