// Our client staying connected to an independent OPC UA server (node-opcua)
// through what happens to long-lived connections: short-lived channel tokens
// renewed under load, a server that restarts, a server that stops answering,
// and certificates that one side refuses.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "client_interop.hpp"
#include "framed_relay.hpp"

namespace tarnwick_types {
// Failure messages name the status.
static void PrintTo(const StatusCode& s, std::ostream* os) { *os << s.text(); }
}  // namespace tarnwick_types

namespace client_resilience_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;
using namespace client_interop;

namespace {

constexpr const char* kNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
constexpr const char* kBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
using Clock = std::chrono::steady_clock;
using tarnwick_types::MessageSecurityMode;

interop::Peer::Options peer_with(std::vector<std::pair<std::string, std::string>> env) {
  interop::Peer::Options o;
  o.env = std::move(env);
  return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(ClientResilience, RenewsShortLivedChannelTokensWhileRequestsGoOn) {
  // The peer grants tokens of one second; the client asks for exactly that.
  PeerFixture fx(peer_with({{"LUMVAR_PEER_TOKEN_LIFETIME_MS", "1000"}}));
  LUMVAR_REQUIRE_PEER(fx.ready(), fx.why);
  auto endpoint = fx.endpoint(kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  auto config = fx.config;
  config.channel_lifetime = 1000;
  LiveSession live(config, *endpoint, identity::Anonymous{});
  ASSERT_TRUE(live.created());
  ASSERT_TRUE(live.wait_event<events::Connected>(0, 20s)) << live.trace();

  const auto first = live.token();
  EXPECT_EQ(first.lifetime_ms, 1000u) << "the peer revised the requested lifetime";
  std::vector<std::uint32_t> token_ids{first.token_id};
  int reads = 0;
  auto busy = [&](Clock::duration how_long) {
    auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
      // Several requests at once: the one that finds the token due renews it,
      // the others wait for that renewal instead of starting their own.
      for (const auto& state : live.read_states(4, 5s)) {
        ++reads;
        EXPECT_TRUE(state.has_value()) << "read " << reads << ": " << state.error();
        if (!state) return;
        EXPECT_EQ(*state, 0);
      }
      token_ids.push_back(live.token().token_id);
      live.run_for(100ms);
    }
  };
  busy(3s);
  // Idle past the token's whole life (and the server's grace after it): the
  // next request renews before it goes out.
  live.run_for(1600ms);
  busy(1500ms);

  const auto last = live.token();
  // The peer numbers its tokens 1, 2, 3, ...: one renewal per due token, never two.
  std::size_t renewals = 0;
  for (std::size_t i = 1; i < token_ids.size(); ++i) {
    EXPECT_LE(token_ids[i] - token_ids[i - 1], 1u) << "sample " << i;
    if (token_ids[i] != token_ids[i - 1]) ++renewals;
  }
  EXPECT_GE(renewals, 4u) << "over " << reads << " reads";
  EXPECT_EQ(last.channel_id, first.channel_id) << "renewal must keep the channel";
  EXPECT_TRUE(live.all<events::TransportLost>().empty()) << live.trace();
  EXPECT_EQ(live.all<events::Connected>().size(), 1u) << live.trace();
}

TEST(ClientResilience, ReconnectsWithANewSessionAfterThePeerRestarts) {
  PeerFixture fx;
  LUMVAR_REQUIRE_PEER(fx.ready(), fx.why);
  auto endpoint = fx.endpoint(kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  auto config = fx.config;
  config.session_retry_limit = -1;
  config.session_retry_initial = 100ms;
  config.session_retry_max = 500ms;
  config.keep_alive_interval = 1s;
  LiveSession live(config, *endpoint, identity::Anonymous{});
  ASSERT_TRUE(live.created());
  auto first = live.wait_event<events::Connected>(0, 20s);
  ASSERT_TRUE(first) << live.trace();
  const auto first_id = std::get<events::Connected>(live.events()[*first].event).mode.session_id;
  ASSERT_TRUE(live.read_state().has_value());

  // The server goes away: the loop sees the transport end and retries.
  ASSERT_TRUE(fx.peer->stop());
  auto lost = live.wait_event<events::TransportLost>(*first, 10s);
  ASSERT_TRUE(lost) << live.trace();
  EXPECT_TRUE(std::get<events::TransportLost>(live.events()[*lost].event).status.is_bad());
  EXPECT_NE(live.session().link_state(), SessionLinkState::Connected);
  ASSERT_TRUE(live.wait_event<events::ConnectFailed>(*lost, 10s)) << live.trace();

  // It comes back on the same port (same certificate) while the client keeps trying.
  std::atomic<bool> restarted{false};
  std::atomic<bool> restart_ok{false};
  std::string why;
  std::thread restarter([&] {
    restart_ok = fx.peer->restart(&why);
    restarted = true;
  });
  live.run_until([&] { return restarted.load(); }, 70s);
  restarter.join();
  ASSERT_TRUE(restart_ok) << why;

  // The new server knows nothing of the old session: it is created anew.
  auto again = live.wait_event<events::Connected>(*lost, 20s);
  ASSERT_TRUE(again) << live.trace();
  const auto& mode = std::get<events::Connected>(live.events()[*again].event).mode;
  EXPECT_EQ(mode.kind, ConnectMode::Created) << live.trace();
  EXPECT_FALSE(mode.session_id.is_null());
  EXPECT_NE(mode.session_id.fmt_text(), first_id.fmt_text());
  EXPECT_EQ(live.session().session_id()->fmt_text(), mode.session_id.fmt_text());
  EXPECT_EQ(live.session().link_state(), SessionLinkState::Connected);
  auto state = live.read_state();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, 0);
  EXPECT_FALSE(live.loop_result().has_value());
}

TEST(ClientResilience, ReactivatesItsSessionOnANewChannelAfterTheConnectionDrops) {
  PeerFixture fx;
  LUMVAR_REQUIRE_PEER(fx.ready(), fx.why);
  auto data = tarnwick_crypto::X509Data::from_application_description(std::string("lumvar operator"),
                                                                      std::string("urn:lumvar:operator"));
  auto user_cert = tarnwick_crypto::create_self_signed_certificate(data);
  ASSERT_TRUE(user_cert) << user_cert.error();
  struct Case {
    const char* name;
    const char* policy;
    MessageSecurityMode security;
    IdentityToken identity;
    ConnectMode::Kind mode;
  };
  // The new channel has new keys and the server a new nonce: the activation
  // must sign and encrypt with those.
  const Case cases[] = {
      {"None, anonymous", kNone, MessageSecurityMode::None, identity::Anonymous{}, ConnectMode::Reactivated},
      {"Basic256Sha256, user name", kBasic256Sha256, MessageSecurityMode::SignAndEncrypt,
       identity::UserName{fx.user, fx.password, false}, ConnectMode::Reactivated},
      {"Aes256Sha256RsaPss, anonymous", "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
       MessageSecurityMode::SignAndEncrypt, identity::Anonymous{}, ConnectMode::Reactivated},
      // This peer cannot compare X.509 user tokens when a session moves to a
      // new channel and answers with a ServiceFault: the client falls back to
      // a new session within the same attempt.
      {"Basic256Sha256, X.509 user", kBasic256Sha256, MessageSecurityMode::SignAndEncrypt,
       identity::X509{user_cert->certificate, user_cert->key}, ConnectMode::Created},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = fx.endpoint(c.policy, c.security);
    ASSERT_TRUE(endpoint);
    auto config = fx.config;
    config.session_retry_initial = 100ms;
    LiveSession live(config, *endpoint, c.identity);
    ASSERT_TRUE(live.created());
    auto first = live.wait_event<events::Connected>(0, 20s);
    ASSERT_TRUE(first) << live.trace();
    const auto first_id = std::get<events::Connected>(live.events()[*first].event).mode.session_id;
    ASSERT_TRUE(live.read_state().has_value());

    fx.peer->drop_connections();
    auto lost = live.wait_event<events::TransportLost>(*first, 10s);
    ASSERT_TRUE(lost) << live.trace();
    auto again = live.wait_event<events::Connected>(*lost, 10s);
    ASSERT_TRUE(again) << live.trace();
    const auto& mode = std::get<events::Connected>(live.events()[*again].event).mode;
    EXPECT_EQ(mode.kind, c.mode) << live.trace();
    if (c.mode == ConnectMode::Reactivated) {
      EXPECT_EQ(mode.session_id.fmt_text(), first_id.fmt_text());
    } else {
      EXPECT_NE(mode.session_id.fmt_text(), first_id.fmt_text());
    }
    auto state = live.read_state();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(*state, 0);
  }
}

TEST(ClientResilience, DetectsAPeerThatStopsAnsweringWithinTheKeepAliveCount) {
  PeerFixture fx;
  LUMVAR_REQUIRE_PEER(fx.ready(), fx.why);
  auto endpoint = fx.endpoint(kNone, MessageSecurityMode::None);
  ASSERT_TRUE(endpoint);
  auto config = fx.config;
  config.keep_alive_interval = 1s;
  config.max_failed_keep_alive_count = 3;
  config.request_timeout = 500ms;
  // A reconnect to the frozen server gives up as soon as a request would.
  config.connect_timeout = 500ms;
  config.session_retry_limit = -1;
  config.session_retry_initial = 100ms;
  config.session_retry_max = 500ms;
  LiveSession live(config, *endpoint, identity::Anonymous{});
  ASSERT_TRUE(live.created());
  auto connected = live.wait_event<events::Connected>(0, 20s);
  ASSERT_TRUE(connected) << live.trace();
  // A healthy server passes its checks.
  ASSERT_TRUE(live.wait_event<events::KeepAlive>(*connected, 5s, [](const events::KeepAlive& k) {
    return k.outcome.succeeded;
  })) << live.trace();

  // Frozen: the socket stays open, nothing is answered.
  fx.peer->pause();
  const auto paused_at = Clock::now();
  const std::size_t from = live.events().size();
  auto failed = [](const events::KeepAlive& k) { return !k.outcome.succeeded; };
  std::optional<std::size_t> third;
  std::size_t next = from;
  for (int i = 0; i < 3; ++i) {
    auto found = live.wait_event<events::KeepAlive>(next, 10s, failed);
    ASSERT_TRUE(found) << "failure " << i + 1 << " not reported: " << live.trace();
    EXPECT_EQ(std::get<events::KeepAlive>(live.events()[*found].event).outcome.status,
              tarnwick_types::StatusCode::BadTimeout);
    next = *found + 1;
    third = found;
  }
  // Three checks one interval apart, each failing at the request timeout.
  const double detected = seconds(live.events()[*third].at - paused_at);
  EXPECT_GE(detected, 2.0) << live.trace();
  EXPECT_LE(detected, 3.0 + 0.5 + 1.0) << live.trace();
  EXPECT_TRUE(live.all<events::TransportLost>(from).empty()) << "the loop must notice before the transport does";

  // The loop closes the session and gives up the connection; the frozen
  // server cannot finish a new one.
  auto lost = live.wait_event<events::TransportLost>(*third, 5s);
  ASSERT_TRUE(lost) << live.trace();
  EXPECT_LE(seconds(live.events()[*lost].at - live.events()[*third].at), 2.0) << live.trace();
  EXPECT_NE(live.session().link_state(), SessionLinkState::Connected);
  auto refused = live.wait_event<events::ConnectFailed>(*lost, 5s);
  ASSERT_TRUE(refused) << live.trace();
  EXPECT_EQ(std::get<events::ConnectFailed>(live.events()[*refused].event).status, tarnwick_types::StatusCode::BadTimeout);

  // Thawed, the server is reached again.
  fx.peer->resume();
  ASSERT_TRUE(live.wait_event<events::Connected>(*lost, 15s)) << live.trace();
  auto state = live.read_state();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, 0);
}

TEST(ClientResilience, ReportsACertificateTheServerRefuses) {
  PeerFixture fx(peer_with({{"LUMVAR_PEER_REJECT_UNKNOWN_CLIENTS", "1"}}));
  LUMVAR_REQUIRE_PEER(fx.ready(), fx.why);
  auto endpoint = fx.endpoint(kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  auto outcome = fx.run_session(*endpoint, identity::Anonymous{}, 0);
  EXPECT_FALSE(outcome.connected);
  // The refusal ends the first attempt with a Bad status. This peer wraps its
  // ServiceFault in a malformed Error message (no error code where the code
  // belongs), which the client reports as a communication error instead of
  // taking the channel id found there for a status.
  const auto status = outcome.final_status;
  EXPECT_TRUE(status == tarnwick_types::StatusCode::BadSecurityChecksFailed ||
              status == tarnwick_types::StatusCode::BadCertificateUntrusted ||
              status == tarnwick_types::StatusCode::BadCommunicationError)
      << status.text() << " / " << outcome.failure;
  EXPECT_TRUE(outcome.events.empty() || outcome.events.back() == "ConnectStarted") << "no retry with limit 0";
  // It was our certificate the peer refused.
  std::size_t refused = 0;
  for (const auto& f : fs::directory_iterator(fx.peer->pki_folder() / "server" / "rejected")) {
    if (f.is_regular_file()) ++refused;
  }
  EXPECT_EQ(refused, 1u);
}

TEST(ClientResilience, ReportsAServerCertificateTheClientDoesNotTrust) {
  PeerFixture fx;
  LUMVAR_REQUIRE_PEER(fx.ready(), fx.why);
  auto endpoint = fx.endpoint(kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  fx.config.trust_server_certificates = false;
  auto refused = fx.run_session(*endpoint, identity::Anonymous{}, 0);
  EXPECT_FALSE(refused.connected);
  EXPECT_EQ(refused.final_status, tarnwick_types::StatusCode::BadCertificateUntrusted)
      << refused.final_status.text() << " / " << refused.failure;

  // The refused certificate waits in the rejected folder; once the user moves
  // it to the trusted one, the same server is accepted.
  const auto pki = fx.config.pki_dir;
  std::vector<fs::path> rejected;
  for (const auto& f : fs::directory_iterator(pki / "rejected")) rejected.push_back(f.path());
  ASSERT_EQ(rejected.size(), 1u);
  fs::rename(rejected[0], pki / "trusted" / rejected[0].filename());
  auto accepted = fx.run_session(*endpoint, identity::Anonymous{}, 0);
  EXPECT_TRUE(accepted.connected) << accepted.failure;
  EXPECT_TRUE(accepted.closed_cleanly) << accepted.failure;
}

// The refusal comes before any session request: the server sees the channel
// opened and closed again, and nothing else (no CreateSession that it would
// keep until the session times out).
TEST(ClientResilience, RefusesAnUntrustedServerBeforeAnySessionRequest) {
  PeerFixture fx;
  LUMVAR_REQUIRE_PEER(fx.ready(), fx.why);
  auto endpoint = fx.endpoint(kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  std::mutex mutex;
  std::vector<std::string> from_client;
  const std::uint16_t peer_port = fx.peer->port();
  interop::FramedRelay relay([&](int) { return peer_port; },
                             [&](std::vector<std::uint8_t>& chunk, bool from_server) {
                               if (from_server) return;
                               std::lock_guard lock(mutex);
                               from_client.emplace_back(chunk.begin(), chunk.begin() + 3);
                             });
  auto through_relay = *endpoint;
  std::string url(endpoint->endpoint_url.view());
  const auto port_text = ":" + std::to_string(peer_port);
  const auto at = url.find(port_text);
  ASSERT_NE(at, std::string::npos) << url;
  url.replace(at, port_text.size(), ":" + std::to_string(relay.port()));
  through_relay.endpoint_url = tarnwick_types::UAString(url);

  fx.config.trust_server_certificates = false;
  auto refused = fx.run_session(through_relay, identity::Anonymous{}, 0);
  EXPECT_FALSE(refused.connected);
  EXPECT_EQ(refused.final_status, tarnwick_types::StatusCode::BadCertificateUntrusted)
      << refused.final_status.text() << " / " << refused.failure;
  EXPECT_TRUE(relay.wait_until_clients_end(std::chrono::seconds(10))) << "the client kept its connection open";
  std::lock_guard lock(mutex);
  EXPECT_EQ(from_client, (std::vector<std::string>{"HEL", "OPN", "CLO"}));
}

}  // namespace

}  // namespace client_resilience_test
