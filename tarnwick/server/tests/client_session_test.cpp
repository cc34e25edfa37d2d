// Our own client against our own server: discovery, secure channels under
// every offered policy, anonymous and user-name logins, and the session rules
// a client can observe.

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "wire_link.hpp"

namespace client_session_test {

using namespace server_test;
using namespace tarnwick_client;

namespace {

// Runs the project's client against a server started inside the test and checks what the client
// gets to see. Each test makes a temporary directory, starts a server on it, derives the client's
// configuration from the same directory, asks the server for its endpoints and picks one by policy
// URI and mode. The session run against that endpoint reports whether it connected, its final
// status and a failure text. The server has to be up before discovery, and the choice has to be
// checked before it is dereferenced. SecurityCase is one row of the parameterised test. The last
// test also sends single requests over a channel of its own.
struct SecurityCase {
  // Ends up in the generated test name, so it must be non-empty, unique among the rows and free of
  // characters such as '-' or '#'.
  const char* name;
  const char* policy_uri;
  MessageSecurityMode mode;
};

class OwnClient : public ::testing::TestWithParam<SecurityCase> {};

// Takes one security row through the whole life of a session: discover, connect, read, close, stop
// the server.
TEST_P(OwnClient, ConnectsAnonymouslyReadsServerValuesAndCloses) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  // Policy and mode are both needed to pick the endpoint: two rows share the Basic256Sha256 URI
  // and differ only in Sign or SignAndEncrypt.
  auto endpoint = find(discover(config, server.url()), GetParam().policy_uri, GetParam().mode);
  ASSERT_TRUE(endpoint) << "no " << GetParam().name << " endpoint offered";
  auto outcome = run_session(config, *endpoint, identity::Anonymous{});
  EXPECT_TRUE(outcome.connected) << outcome.failure;
  // Must end the test on a mismatch, since the next line indexes the list.
  ASSERT_EQ(outcome.namespaces.size(), 2u);
  EXPECT_EQ(outcome.namespaces[0], "http://opcfoundation.org/UA/");
  EXPECT_EQ(outcome.state, 0);  // Running
  EXPECT_TRUE(outcome.closed_cleanly) << outcome.failure;
  EXPECT_TRUE(server.stop());
  // There are two layers here: whether the stopped server left a result at all, and whether that
  // result holds a value. The first is an ASSERT because the next line dereferences it.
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

// The three logins go to the same server and endpoint, so only the identity differs between them.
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

  // Appending a character makes the password differ from the right one whatever random text was
  // drawn.
  auto wrong = run_session(config, *endpoint, identity::UserName{"operator", password + "x", false});
  EXPECT_FALSE(wrong.connected);
  EXPECT_EQ(wrong.final_status, tarnwick_types::StatusCode::BadIdentityTokenRejected) << wrong.failure;

  // The password is the operator's valid one, so only the user name can cause the refusal. The
  // status is left open here.
  auto unknown = run_session(config, *endpoint, identity::UserName{"nobody", password, false});
  EXPECT_FALSE(unknown.connected);
}

// The user-name policy of the None endpoint, if it offers one.
std::optional<tarnwick_types::UserTokenPolicy> user_name_policy(const tarnwick_types::EndpointDescription& e) {
  // A missing list counts as an empty one. The loop runs over a temporary list, and returning p
  // copies the policy out before that list is gone.
  for (const auto& p : e.user_identity_tokens.value_or(std::vector<tarnwick_types::UserTokenPolicy>{})) {
    if (p.token_type == tarnwick_types::UserTokenType::UserName) return p;
  }
  return std::nullopt;
}

TEST(OwnClientIdentity, ReadablePasswordOnlyWhereTheConfigurationAllowsIt) {
  TempDir dir;
  const std::string password = random_text("pw-");
  // Both passes share the directory and the password. Each pass's server is destroyed at the end
  // of the loop body, before the next one starts.
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    auto server_config = test_config(dir.path, password);
    server_config.allow_clear_text_passwords = allowed;
    // Asks for the password under policy None, which means readable; the flag above then decides
    // whether the server goes along with that.
    server_config.endpoints["none"].password_security_policy = "None";
    RunningServer server(std::move(server_config));
    ASSERT_TRUE(server.started()) << server.why();
    auto config = client_config(dir.path);
    auto endpoint = find(discover(config, server.url()), kNone, MessageSecurityMode::None);
    ASSERT_TRUE(endpoint);
    // A readable password the server would refuse is not invited.
    EXPECT_EQ(user_name_policy(*endpoint).has_value(), allowed);
    // The server offered no user-name policy in this pass, so one is added to the client's
    // description of the endpoint. The server's own configuration stays as it was.
    if (!allowed) {
      tarnwick_types::UserTokenPolicy p;
      p.policy_id = "userpass_none";
      p.token_type = tarnwick_types::UserTokenType::UserName;
      endpoint->user_identity_tokens->push_back(std::move(p));
    }
    // A client that sends it anyway is refused.
    auto outcome = run_session(config, *endpoint, identity::UserName{"operator", password, true});
    EXPECT_EQ(outcome.connected, allowed) << outcome.failure;
    if (!allowed) {
      // The password itself is right, so the status differs from the BadIdentityTokenRejected that
      // a wrong password gets: what is refused is the way it was sent.
      EXPECT_EQ(outcome.final_status, tarnwick_types::StatusCode::BadSecurityChecksFailed);
    }
  }
}

// Where nothing else is configured, the None endpoint asks for the password
// encrypted for the server, and our client sends it so.
TEST(OwnClientIdentity, TheNoneEndpointAsksForAnEncryptedPassword) {
  TempDir dir;
  const std::string password = random_text("pw-");
  RunningServer server(test_config(dir.path, password));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  auto endpoint = find(discover(config, server.url()), kNone, MessageSecurityMode::None);
  ASSERT_TRUE(endpoint);
  auto policy = user_name_policy(*endpoint);
  ASSERT_TRUE(policy);
  // The channel has no security of its own, so the token policy has to name the one under which
  // the password is encrypted.
  EXPECT_EQ(policy->security_policy_uri.view(), kBasic256Sha256);
  auto outcome = run_session(config, *endpoint, identity::UserName{"operator", password, false});
  EXPECT_TRUE(outcome.connected) << outcome.failure;
}

TEST(OwnClientIdentity, AnonymousRefusedWhereTheEndpointDoesNotAdmitIt) {
  TempDir dir;
  auto server_config = test_config(dir.path, random_text("pw-"));
  // Replaces the whole list on every endpoint, so no endpoint is left admitting anonymous users.
  for (auto& [id, e] : server_config.endpoints) e.user_token_ids = {"operator"};
  RunningServer server(std::move(server_config));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  auto endpoints = discover(config, server.url());
  auto endpoint = find(endpoints, kNone, MessageSecurityMode::None);
  ASSERT_TRUE(endpoint);
  ASSERT_TRUE(endpoint->user_identity_tokens);
  for (const auto& p : *endpoint->user_identity_tokens) EXPECT_NE(p.token_type, tarnwick_types::UserTokenType::Anonymous);
  // The client tries although no anonymous policy was offered. Only the failure is checked, not
  // which side ended the attempt.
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
  // The refusal itself, not a failure to read what came back.
  EXPECT_EQ(outcome.final_status, tarnwick_types::StatusCode::BadCertificateUntrusted) << outcome.failure;
  auto rejected = dir.path / "server-pki" / "rejected";
  // Checked first because is_empty throws for a path that does not exist.
  ASSERT_TRUE(fs::exists(rejected));
  EXPECT_FALSE(fs::is_empty(rejected));

  // Moved into the trust list, the same certificate opens the channel.
  for (const auto& f : fs::directory_iterator(rejected)) {
    // Renaming takes the certificate out of the rejected directory as well as putting it among the
    // trusted ones.
    fs::rename(f.path(), dir.path / "server-pki" / "trusted" / f.path().filename());
  }
  // The server was not restarted, so it has to take note of the changed trust directory while
  // running.
  auto trusted = run_session(config, *endpoint, identity::Anonymous{});
  EXPECT_TRUE(trusted.connected) << trusted.failure;
}

// A server without a None endpoint: discovery still works over a None channel
// (the one every client asks first), and a session opens under a secured
// endpoint; on the None channel nothing but discovery is served.
TEST(SecureOnly, OurClientDiscoversOverNoneAndOpensASessionUnderBasic256Sha256SignAndEncrypt) {
  TempDir dir;
  auto server_config = test_config(dir.path, random_text("pw-"));
  server_config.endpoints.erase("none");
  RunningServer server(std::move(server_config));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  auto endpoints = discover(config, server.url());
  // The five pairs of the OwnClient rows less the erased None endpoint: 5 - 1 = 4.
  EXPECT_EQ(endpoints.size(), 4u);
  EXPECT_FALSE(find(endpoints, kNone, MessageSecurityMode::None));
  auto endpoint = find(endpoints, kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  auto outcome = run_session(config, *endpoint, identity::Anonymous{});
  EXPECT_TRUE(outcome.connected) << outcome.failure;

  // Sends requests one by one over a None channel, to see the status of each.
  Link none(config, server.url());
  ASSERT_TRUE(none.open());
  tarnwick_types::FindServersRequest find_servers;
  find_servers.endpoint_url = tarnwick_types::UAString(server.url());
  EXPECT_EQ(none.status_of(std::move(find_servers)), tarnwick_types::StatusCode::Good);
  tarnwick_types::CreateSessionRequest create;
  create.endpoint_url = tarnwick_types::UAString(server.url());
  create.session_name = "over none";
  create.requested_session_timeout = 60000;
  // The refusal comes at CreateSession already, before any identity is presented.
  EXPECT_EQ(none.status_of(std::move(create)), tarnwick_types::StatusCode::BadSecurityPolicyRejected);
  tarnwick_types::ReadRequest read;
  read.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
      tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, 2259U))};
  EXPECT_EQ(none.status_of(std::move(read)), tarnwick_types::StatusCode::BadSecurityPolicyRejected);
  // The refusals leave no session behind; the channel still serves discovery.
  EXPECT_EQ(server.on_server([&] {
    // The session table is read on the server's side and under its lock. A count of zero also
    // needs the earlier secured session to be gone.
    std::shared_lock lock(server.handle().sessions()->mutex());
    return server.handle().sessions()->size();
  }),
            0u);
  tarnwick_types::GetEndpointsRequest get;
  get.endpoint_url = tarnwick_types::UAString(server.url());
  auto answer = none.call(std::move(get));
  ASSERT_TRUE(answer) << answer.error();
  auto* got = answer->get_if<tarnwick_types::GetEndpointsResponse>();
  ASSERT_TRUE(got);
  // The same four endpoints that discovery returned at the start, so the refused requests changed
  // nothing in what is offered.
  EXPECT_EQ(got->endpoints.value_or(std::vector<tarnwick_types::EndpointDescription>{}).size(), 4u);
}

}  // namespace

}  // namespace client_session_test
