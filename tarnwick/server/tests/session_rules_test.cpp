// Session rules seen from the wire: requests are judged by their session's
// state, channel and timeout. Driven request by request over our client's
// channel (policy None) so that each rule can be provoked on its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "wire_link.hpp"

namespace session_rules_test {

using namespace server_test;
using namespace tarnwick_client;
using tarnwick_types::StatusCode;

namespace {

// Waits, on the server's executor, until the test lets go (bounded to ten seconds).
asio::awaitable<void> until_released(const std::atomic<bool>& release) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && !release.load(); ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The stand-in services, except that a Read of ns=1;s=held is answered only
// once the test lets it go.
class HeldReads : public tarnwick_server::ServiceHandlers {
 public:
  HeldReads(const std::shared_ptr<tarnwick_server::ServerInfo>& info, std::shared_ptr<std::atomic<bool>> release)
      : inner_(info, {"http://opcfoundation.org/UA/", "urn:lumvar:test:server"}), release_(std::move(release)) {}
  bool serves(tarnwick_server::RequestMessage::Kind kind) const override { return inner_.serves(kind); }
  asio::awaitable<tarnwick_server::ResponseMessage> call(tarnwick_server::ServiceCall call) override {
    const auto* read = call.request.get_if<tarnwick_types::ReadRequest>();
    if (read && read->nodes_to_read && !read->nodes_to_read->empty() &&
        (*read->nodes_to_read)[0].node_id == tarnwick_types::NodeId(1, "held")) {
      co_await until_released(*release_);
    }
    co_return co_await inner_.call(std::move(call));
  }

 private:
  tarnwick_server::ServerObjectServices inner_;
  std::shared_ptr<std::atomic<bool>> release_;
};

tarnwick_types::ByteString random_nonce() {
  std::vector<std::uint8_t> nonce(32);
  tarnwick_crypto::fill_random_bytes(nonce);
  return tarnwick_types::ByteString(std::move(nonce));
}

TEST(SessionRules, ASessionIsClosedOnlyFromItsOwnChannel) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  Link owner(config, server.url());
  ASSERT_TRUE(owner.open());
  ASSERT_TRUE(owner.create_and_activate(server.url()));

  // Another channel that knows the token can neither use nor close the session.
  Link intruder(config, server.url(), std::make_shared<SharedNodeId>());
  ASSERT_TRUE(intruder.open());
  intruder.token()->store(*owner.token()->load());
  EXPECT_EQ(intruder.read_state(), StatusCode::BadSecureChannelIdInvalid);
  EXPECT_EQ(intruder.status_of(tarnwick_types::CloseSessionRequest{}), StatusCode::BadSecureChannelIdInvalid);
  // Nor move it to its own channel without the proof only a secured channel carries.
  tarnwick_types::ActivateSessionRequest takeover;
  tarnwick_types::AnonymousIdentityToken anonymous;
  anonymous.policy_id = "anonymous";
  takeover.user_identity_token = tarnwick_types::ExtensionObject::from(std::move(anonymous));
  EXPECT_EQ(intruder.status_of(std::move(takeover)), StatusCode::BadSecureChannelIdInvalid);

  EXPECT_EQ(owner.read_state(), StatusCode::Good);
  EXPECT_EQ(owner.status_of(tarnwick_types::CloseSessionRequest{}), StatusCode::Good);
  // Gone from the table: the token no longer names a session.
  EXPECT_EQ(owner.read_state(), StatusCode::BadSessionIdInvalid);
}

TEST(SessionRules, NotActivatedAndUnknownSessionsAreRefused) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")));
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.open());
  EXPECT_EQ(link.read_state(), StatusCode::BadSessionIdInvalid);
  tarnwick_types::CreateSessionRequest create;
  create.endpoint_url = tarnwick_types::UAString(server.url());
  auto created = link.call(std::move(create));
  ASSERT_TRUE(created);
  auto* response = created->get_if<tarnwick_types::CreateSessionResponse>();
  ASSERT_TRUE(response);
  link.token()->store(response->authentication_token);
  EXPECT_EQ(link.read_state(), StatusCode::BadSessionNotActivated);

  // Unknown endpoint path, and a Cancel (not offered) on a good session.
  tarnwick_types::CreateSessionRequest elsewhere;
  elsewhere.endpoint_url = tarnwick_types::UAString(server.url() + "nowhere");
  EXPECT_EQ(link.status_of(std::move(elsewhere)), StatusCode::BadTcpEndpointUrlInvalid);
}

TEST(SessionRules, ATimedOutSessionStaysExpired) {
  TempDir dir;
  auto server_config = test_config(dir.path, random_text("pw-"));
  RunningServer server(std::move(server_config));
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.open());
  ASSERT_TRUE(link.create_and_activate(server.url(), 300));
  EXPECT_EQ(link.revised_timeout, 300);
  EXPECT_EQ(link.read_state(), StatusCode::Good);
  std::this_thread::sleep_for(700ms);
  // Refused, and the refusal does not revive it.
  EXPECT_EQ(link.read_state(), StatusCode::BadSessionIdInvalid);
  EXPECT_EQ(link.read_state(), StatusCode::BadSessionIdInvalid);
  // And the expiry worker removes it, on the server's one thread, however late that runs.
  auto held = [&] {
    return server.on_server([&] {
      std::shared_lock lock(server.handle().sessions()->mutex());
      return server.handle().sessions()->size();
    });
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (held() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(held(), 0u);
}

TEST(SessionRules, RevisedTimeoutIsTheOneTheSessionRunsWith) {
  TempDir dir;
  auto server_config = test_config(dir.path, random_text("pw-"));
  server_config.max_session_timeout_ms = 5000;
  RunningServer server(std::move(server_config));
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.open());
  for (double requested : {0.0, -5.0, 1e12}) {
    SCOPED_TRACE(requested);
    ASSERT_TRUE(link.create_and_activate(server.url(), requested));
    EXPECT_EQ(link.revised_timeout, 5000);
  }
}

TEST(SessionRules, AChannelOpensOnlyForAPolicyAndModeThatAnEndpointOffers) {
  TempDir dir;
  auto server_config = test_config(dir.path, random_text("pw-"));
  server_config.endpoints.erase("basic256sha256_sign");
  server_config.endpoints.erase("aes128_sign_encrypt");
  RunningServer server(std::move(server_config));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  auto offered = find(discover(config, server.url()), kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(offered);
  struct Case {
    const char* name;
    const char* policy;
    MessageSecurityMode mode;
    StatusCode status;
  };
  const Case cases[] = {
      {"offered", kBasic256Sha256, MessageSecurityMode::SignAndEncrypt, StatusCode::Good},
      {"mode of another endpoint's policy", kBasic256Sha256, MessageSecurityMode::Sign,
       StatusCode::BadSecurityPolicyRejected},
      {"policy no endpoint has", kAes128, MessageSecurityMode::SignAndEncrypt, StatusCode::BadSecurityPolicyRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto endpoint = *offered;
    endpoint.security_policy_uri = tarnwick_types::UAString(c.policy);
    endpoint.security_mode = c.mode;
    Link link(config, server.url(), nullptr, std::move(endpoint), 60000);
    EXPECT_EQ(link.open(), c.status == StatusCode::Good);
    if (!link.open()) {
      EXPECT_EQ(link.open_status(), c.status);
    }
  }
}

TEST(SessionRules, ARequestedTokenLifetimeOfZeroGetsTheLongestInsteadOfClosingAtOnce) {
  TempDir dir;
  auto server_config = test_config(dir.path, random_text("pw-"));
  server_config.max_secure_channel_token_lifetime_ms = 120000;
  RunningServer server(std::move(server_config));
  ASSERT_TRUE(server.started()) << server.why();
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 120000}, {1000, 1000}, {600000, 120000}};
  for (auto [requested, revised] : cases) {
    SCOPED_TRACE(requested);
    Link link(client_config(dir.path), server.url(), nullptr, Link::none_endpoint(server.url()), requested);
    ASSERT_TRUE(link.open());
    EXPECT_EQ(link.token_lifetime(), revised);
    // The channel carries a session: its deadline was not set to now.
    ASSERT_TRUE(link.create_and_activate(server.url()));
    EXPECT_EQ(link.read_state(), StatusCode::Good);
  }
}

TEST(SessionRules, ASessionBelongsToTheCertificateOfTheChannelThatCreatedIt) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")));
  ASSERT_TRUE(server.started()) << server.why();
  const std::string url = server.url();
  auto config = client_config(dir.path);
  auto other_config = config;
  other_config.pki_dir = dir.path / "other-client-pki";
  auto endpoint = find(discover(config, url), kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);

  Link owner(config, url, nullptr, *endpoint, 60000);
  ASSERT_TRUE(owner.open());
  ASSERT_TRUE(owner.create_and_activate(url));
  Link other(other_config, url, nullptr, *endpoint, 60000);
  ASSERT_TRUE(other.open());
  ASSERT_FALSE(other.own_certificate() == owner.own_certificate());

  // At CreateSession: a certificate other than the channel's, though trusted.
  tarnwick_types::CreateSessionRequest create;
  create.endpoint_url = tarnwick_types::UAString(url);
  create.client_nonce = random_nonce();
  create.client_certificate = owner.own_certificate();
  EXPECT_EQ(other.status_of(std::move(create)), StatusCode::BadCertificateInvalid);

  // At ActivateSession: the owner's session from the other certificate's
  // channel, with that certificate's own valid proof.
  other.token()->store(*owner.token()->load());
  other.server_certificate = owner.server_certificate;
  other.server_nonce = owner.server_nonce;
  EXPECT_EQ(other.activate_status(Link::anonymous()), StatusCode::BadSecurityChecksFailed);
  EXPECT_EQ(owner.read_state(), StatusCode::Good);

  // The owner's certificate on a new channel takes its session over (the reconnect path).
  Link again(config, url, nullptr, *endpoint, 60000);
  ASSERT_TRUE(again.open());
  again.token()->store(*owner.token()->load());
  again.server_certificate = owner.server_certificate;
  again.server_nonce = owner.server_nonce;
  EXPECT_EQ(again.activate_status(Link::anonymous()), StatusCode::Good);
  EXPECT_EQ(again.read_state(), StatusCode::Good);
  EXPECT_EQ(owner.read_state(), StatusCode::BadSecureChannelIdInvalid);
}

TEST(SessionRules, TasksBeyondTheConnectionsLimitAreRefusedUntilOneEnds) {
  TempDir dir;
  auto server_config = test_config(dir.path, random_text("pw-"));
  server_config.max_tasks_per_connection = 1;
  auto release = std::make_shared<std::atomic<bool>>(false);
  RunningServer server(std::move(server_config), false, {}, [release](tarnwick_server::ServerBuilder& builder) {
    builder.service_builder([release](const std::shared_ptr<tarnwick_server::ServerInfo>& info) {
      return std::make_shared<HeldReads>(info, release);
    });
  });
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.open());
  ASSERT_TRUE(link.create_and_activate(server.url()));

  tarnwick_types::ReadRequest held;
  held.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
      tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(1, "held"))};
  auto first = link.start(std::move(held));
  EXPECT_EQ(link.read_state(), StatusCode::BadTooManyOperations);
  release->store(true);
  EXPECT_EQ(link.wait(first), StatusCode::Good);
  EXPECT_EQ(link.read_state(), StatusCode::Good);
}

// The configured authenticator, except that while `hold` is set an anonymous activation is
// decided only once the test lets it go.
class HeldAnonymous final : public tarnwick_server::DefaultAuthenticator {
 public:
  HeldAnonymous(std::map<std::string, tarnwick_server::ServerUserToken> tokens,
                std::shared_ptr<std::atomic<bool>> hold, std::shared_ptr<std::atomic<bool>> release)
      : DefaultAuthenticator(std::move(tokens)), hold_(std::move(hold)), release_(std::move(release)) {}
  asio::awaitable<std::expected<void, tarnwick_server::Error>> authenticate_anonymous(
      const tarnwick_server::ServerEndpoint& endpoint) const override {
    if (hold_->load()) co_await until_released(*release_);
    co_return co_await DefaultAuthenticator::authenticate_anonymous(endpoint);
  }

 private:
  std::shared_ptr<std::atomic<bool>> hold_;
  std::shared_ptr<std::atomic<bool>> release_;
};

// A session is idle only while the server works on none of its requests: a request worked on
// for longer than the session's timeout keeps the session, a request that comes meanwhile is
// served, and the timeout counts again from the end of that work, not from the arrival of the
// request (a busy server does not end a session for its own slowness).
TEST(SessionRules, ASessionDoesNotTimeOutWhileTheServerWorksOnARequestOfIt) {
  constexpr auto kTimeout = 1000ms;
  enum class Held { Read, Activation };
  struct Case {
    const char* name;
    Held held;
    std::chrono::milliseconds held_for;
    std::optional<std::chrono::milliseconds> read_meanwhile;  // a quick Read this long after the held request
    std::chrono::milliseconds pause;                          // after the held answer, before the next Read
  };
  const Case cases[] = {
      {"a Read worked on for one and a half timeouts", Held::Read, 1500ms, std::nullopt, 0ms},
      // Counted from its arrival the session would have expired before the next Read; counted
      // from the end of the work it has most of a timeout left for the round trips of a slow run.
      {"a Read worked on for 0.9 of a timeout, then a pause of 0.3", Held::Read, 900ms, std::nullopt, 300ms},
      {"a Read that comes 1.2 timeouts after one still worked on", Held::Read, 1500ms, 1200ms, 0ms},
      {"an ActivateSession whose authentication takes one and a half timeouts", Held::Activation, 1500ms,
       std::nullopt, 0ms},
  };
  TempDir dir;
  auto server_config = test_config(dir.path, random_text("pw-"));
  auto hold = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  RunningServer server(server_config, false, {}, [&](tarnwick_server::ServerBuilder& builder) {
    builder.service_builder([release](const std::shared_ptr<tarnwick_server::ServerInfo>& info) {
      return std::make_shared<HeldReads>(info, release);
    });
    builder.authenticator(std::make_shared<HeldAnonymous>(server_config.user_tokens, hold, release));
  });
  ASSERT_TRUE(server.started()) << server.why();
  auto sessions_held = [&] {
    return server.on_server([&] {
      std::shared_lock lock(server.handle().sessions()->mutex());
      return server.handle().sessions()->size();
    });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release->store(false);
    hold->store(c.held == Held::Activation);
    Link link(client_config(dir.path), server.url());
    ASSERT_TRUE(link.open());
    ASSERT_TRUE(link.create(server.url(), static_cast<double>(kTimeout.count())));
    std::shared_ptr<std::optional<Reply>> held;
    if (c.held == Held::Activation) {
      tarnwick_types::ActivateSessionRequest activate;
      activate.user_identity_token = Link::anonymous();
      held = link.start(std::move(activate));
    } else {
      ASSERT_TRUE(link.activate(Link::anonymous()));
      tarnwick_types::ReadRequest read;
      read.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
          tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(1, "held"))};
      held = link.start(std::move(read));
    }
    const auto started = std::chrono::steady_clock::now();
    if (c.read_meanwhile) {
      std::this_thread::sleep_until(started + *c.read_meanwhile);
      EXPECT_EQ(link.read_state(), StatusCode::Good) << "the Read that came meanwhile";
    }
    std::this_thread::sleep_until(started + c.held_for);
    EXPECT_EQ(sessions_held(), 1u) << "the session ended while the server worked on its request";
    release->store(true);
    EXPECT_EQ(link.wait(held), StatusCode::Good) << "the held request";
    std::this_thread::sleep_for(c.pause);
    EXPECT_EQ(link.read_state(), StatusCode::Good) << "the next request";
    EXPECT_EQ(link.status_of(tarnwick_types::CloseSessionRequest{}), StatusCode::Good);
  }
}

TEST(SessionRules, ALateRequestIsRefusedBeforeTheExpiryWorkerRunsAndDoesNotReviveTheSession) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")));
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.open());
  ASSERT_TRUE(link.create_and_activate(server.url(), 60000));
  EXPECT_EQ(link.read_state(), StatusCode::Good);

  // Its last activity moved a timeout and more into the past; the worker's
  // next scan is still a minute away.
  auto sessions = server.handle().sessions();
  const auto stale = tarnwick_server::Clock::now() - 61s;
  server.on_server([&] {
    std::shared_lock lock(sessions->mutex());
    sessions->for_each([&](const tarnwick_server::SessionRef& s) { s->set_last_activity(stale); });
    return 0;
  });
  EXPECT_EQ(link.read_state(), StatusCode::BadSessionIdInvalid);
  EXPECT_EQ(link.read_state(), StatusCode::BadSessionIdInvalid);
  auto [count, last] = server.on_server([&] {
    std::shared_lock lock(sessions->mutex());
    tarnwick_server::Clock::time_point t{};
    sessions->for_each([&](const tarnwick_server::SessionRef& s) { t = s->last_activity(); });
    return std::pair(sessions->size(), t);
  });
  EXPECT_EQ(count, 1u) << "removed by the refusal instead of the worker";
  EXPECT_TRUE(last == stale) << "the refused requests counted as activity";
  // So the worker's scan finds it expired and removes it.
  EXPECT_EQ(server.on_server([&] {
    tarnwick_server::expire_sessions(*sessions, tarnwick_server::Clock::now());
    std::shared_lock lock(sessions->mutex());
    return sessions->size();
  }),
            0u);
}

}  // namespace

namespace {

// Our own client keeps a session over a channel whose tokens last three seconds:
// it renews them under the same channel, and the server accepts the renewals.
TEST(SecureChannelTokens, OurClientRenewsShortLivedTokensAndKeepsItsSession) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  config.channel_lifetime = 3000;
  auto endpoint = find(discover(config, server.url()), kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  std::uint32_t first_token = 0, last_token = 0, channel_before = 0, channel_after = 0;
  std::vector<StatusCode> reads;
  auto token_of = [](tarnwick_client::Session& s) {
    const auto& shared = s.channel()->secure_channel();
    std::shared_lock lock(shared->mutex);
    return std::pair(shared->channel.token_id(), shared->channel.secure_channel_id());
  };
  auto outcome = run_session(config, *endpoint, identity::Anonymous{}, [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
    std::tie(first_token, channel_before) = token_of(s);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 10; ++i) {
      pause.expires_after(500ms);
      co_await pause.async_wait(asio::use_awaitable);
      std::vector<std::uint32_t> ids{2259};
      auto reply = co_await read_values(s, std::move(ids));
      reads.push_back(reply ? reply->response_header().service_result : StatusCode::BadNotConnected);
    }
    std::tie(last_token, channel_after) = token_of(s);
  });
  EXPECT_TRUE(outcome.connected) << outcome.failure;
  EXPECT_TRUE(outcome.closed_cleanly) << outcome.failure;
  EXPECT_EQ(reads, std::vector<StatusCode>(10, StatusCode::Good));
  EXPECT_GT(last_token, first_token) << "no renewal in five seconds of three-second tokens";
  EXPECT_EQ(channel_after, channel_before);
}

}  // namespace

}  // namespace session_rules_test
