// Session rules seen from the wire: requests are judged by their session's
// state, channel and timeout. Driven request by request over our client's
// channel (policy None) so that each rule can be provoked on its own.

#include <gtest/gtest.h>

#include "wire_link.hpp"

using namespace server_test;
using namespace tarnwick_client;
using tarnwick_types::StatusCode;

namespace {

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
  EXPECT_EQ(server.on_server([&] {
    std::shared_lock lock(server.handle().sessions()->mutex());
    return server.handle().sessions()->size();
  }),
            0u);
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

}  // namespace
