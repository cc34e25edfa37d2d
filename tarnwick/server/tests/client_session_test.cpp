// Our own client against our own server: discovery, secure channels under
// every offered policy, anonymous and user-name logins, and the session rules
// a client can observe.

#include <gtest/gtest.h>

#include "server_fixture.hpp"

using namespace server_test;
using namespace tarnwick_client;

namespace {

struct SecurityCase {
  const char* name;
  const char* policy_uri;
  MessageSecurityMode mode;
};

class OwnClient : public ::testing::TestWithParam<SecurityCase> {};

TEST_P(OwnClient, ConnectsAnonymouslyReadsServerValuesAndCloses) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  auto endpoint = find(discover(config, server.url()), GetParam().policy_uri, GetParam().mode);
  ASSERT_TRUE(endpoint) << "no " << GetParam().name << " endpoint offered";
  auto outcome = run_session(config, *endpoint, identity::Anonymous{});
  EXPECT_TRUE(outcome.connected) << outcome.failure;
  ASSERT_EQ(outcome.namespaces.size(), 2u);
  EXPECT_EQ(outcome.namespaces[0], "http://opcfoundation.org/UA/");
  EXPECT_EQ(outcome.state, 0);  // Running
  EXPECT_TRUE(outcome.closed_cleanly) << outcome.failure;
  EXPECT_TRUE(server.stop());
  ASSERT_TRUE(server.result());
  EXPECT_TRUE(server.result()->has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Policies, OwnClient,
    ::testing::Values(SecurityCase{"None", kNone, MessageSecurityMode::None},
                      SecurityCase{"Basic256Sha256Sign", kBasic256Sha256, MessageSecurityMode::Sign},
                      SecurityCase{"Basic256Sha256SignAndEncrypt", kBasic256Sha256, MessageSecurityMode::SignAndEncrypt},
                      SecurityCase{"Aes128Sha256RsaOaep", kAes128, MessageSecurityMode::SignAndEncrypt},
                      SecurityCase{"Aes256Sha256RsaPss", kAes256, MessageSecurityMode::SignAndEncrypt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnClientIdentity, UserNameAndPasswordEncryptedForTheServer) {
  TempDir dir;
  const std::string password = random_text("pw-");
  RunningServer server(test_config(dir.path, password));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  auto endpoint = find(discover(config, server.url()), kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);

  auto ok = run_session(config, *endpoint, identity::UserName{"operator", password, false});
  EXPECT_TRUE(ok.connected) << ok.failure;
  EXPECT_TRUE(ok.closed_cleanly) << ok.failure;

  auto wrong = run_session(config, *endpoint, identity::UserName{"operator", password + "x", false});
  EXPECT_FALSE(wrong.connected);
  EXPECT_EQ(wrong.final_status, tarnwick_types::StatusCode::BadIdentityTokenRejected) << wrong.failure;

  auto unknown = run_session(config, *endpoint, identity::UserName{"nobody", password, false});
  EXPECT_FALSE(unknown.connected);
}

TEST(OwnClientIdentity, ReadablePasswordOnlyWhereTheConfigurationAllowsIt) {
  TempDir dir;
  const std::string password = random_text("pw-");
  for (bool allowed : {false, true}) {
    auto server_config = test_config(dir.path, password);
    server_config.allow_clear_text_passwords = allowed;
    RunningServer server(std::move(server_config));
    ASSERT_TRUE(server.started()) << server.why();
    auto config = client_config(dir.path);
    auto endpoint = find(discover(config, server.url()), kNone, MessageSecurityMode::None);
    ASSERT_TRUE(endpoint);
    auto outcome = run_session(config, *endpoint, identity::UserName{"operator", password, true});
    EXPECT_EQ(outcome.connected, allowed) << outcome.failure;
    if (!allowed) {
      EXPECT_EQ(outcome.final_status, tarnwick_types::StatusCode::BadSecurityChecksFailed);
    }
  }
}

TEST(OwnClientIdentity, AnonymousRefusedWhereTheEndpointDoesNotAdmitIt) {
  TempDir dir;
  auto server_config = test_config(dir.path, random_text("pw-"));
  for (auto& [id, e] : server_config.endpoints) e.user_token_ids = {"operator"};
  RunningServer server(std::move(server_config));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  auto endpoints = discover(config, server.url());
  auto endpoint = find(endpoints, kNone, MessageSecurityMode::None);
  ASSERT_TRUE(endpoint);
  ASSERT_TRUE(endpoint->user_identity_tokens);
  for (const auto& p : *endpoint->user_identity_tokens) EXPECT_NE(p.token_type, tarnwick_types::UserTokenType::Anonymous);
  auto outcome = run_session(config, *endpoint, identity::Anonymous{});
  EXPECT_FALSE(outcome.connected);
}

TEST(OwnClientChannel, UntrustedClientCertificateIsRefusedAndFiledAsRejected) {
  TempDir dir;
  auto server_config = test_config(dir.path, random_text("pw-"));
  server_config.trust_client_certs = false;
  RunningServer server(std::move(server_config));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  auto endpoints = discover(config, server.url());
  // Discovery over None needs no certificate; the secured channel does.
  auto endpoint = find(endpoints, kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  auto outcome = run_session(config, *endpoint, identity::Anonymous{});
  EXPECT_FALSE(outcome.connected);
  EXPECT_TRUE(outcome.final_status.is_bad()) << outcome.failure;
  auto rejected = dir.path / "server-pki" / "rejected";
  ASSERT_TRUE(fs::exists(rejected));
  EXPECT_FALSE(fs::is_empty(rejected));

  // Moved into the trust list, the same certificate opens the channel.
  for (const auto& f : fs::directory_iterator(rejected)) {
    fs::rename(f.path(), dir.path / "server-pki" / "trusted" / f.path().filename());
  }
  auto trusted = run_session(config, *endpoint, identity::Anonymous{});
  EXPECT_TRUE(trusted.connected) << trusted.failure;
}

}  // namespace
