// Our client against an independent OPC UA server (node-opcua): connect,
// create and activate a session, read the server's NamespaceArray and close,
// under each security policy and mode and each kind of user identity.

#include <gtest/gtest.h>

#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "client_interop.hpp"

namespace client_session_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;
using namespace client_interop;

namespace {

// Each row picks one peer endpoint by policy_uri and mode together, while name only labels the run
// and the failure text. The tests share one path: a PeerFixture of their own, an endpoint looked
// up on it, then run_session with an identity, whose returned outcome is judged afterwards. An
// endpoint has to be found before it is dereferenced, so that check is an ASSERT and most later
// ones are EXPECTs. googletest needs the names to be unique and made of letters, digits or
// underscores.
struct SecurityCase {
  const char* name;
  const char* policy_uri;
  tarnwick_types::MessageSecurityMode mode;
};

class ClientSession : public ::testing::TestWithParam<SecurityCase> {};

TEST_P(ClientSession, ConnectsReadsNamespaceArrayAndCloses) {
  PeerFixture fx;
  LUMVAR_REQUIRE_PEER(fx.ready(), fx.why);
  const auto& c = GetParam();
  auto endpoint = fx.endpoint(c.policy_uri, c.mode);
  ASSERT_TRUE(endpoint) << "the peer offers no " << c.name << " endpoint";
  auto outcome = fx.run_session(*endpoint, identity::Anonymous{});
  EXPECT_TRUE(outcome.connected) << outcome.failure;
  EXPECT_FALSE(outcome.namespaces.empty());
  // Guarded because the check above does not end the test and front() on an empty vector is
  // undefined. OPC UA reserves index 0 of the NamespaceArray for this URI.
  if (!outcome.namespaces.empty()) EXPECT_EQ(outcome.namespaces.front(), "http://opcfoundation.org/UA/");
  EXPECT_TRUE(outcome.closed_cleanly) << outcome.failure;
}

// Basic256Sha256 stands here twice with different modes, so its names carry the mode too. The
// generator at the end puts the name into the test's own, as in
// Policies/ClientSession.ConnectsReadsNamespaceArrayAndCloses/None.
INSTANTIATE_TEST_SUITE_P(
    Policies, ClientSession,
    ::testing::Values(
        SecurityCase{"None", "http://opcfoundation.org/UA/SecurityPolicy#None", tarnwick_types::MessageSecurityMode::None},
        SecurityCase{"Basic256Sha256Sign", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                     tarnwick_types::MessageSecurityMode::Sign},
        SecurityCase{"Basic256Sha256SignAndEncrypt", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                     tarnwick_types::MessageSecurityMode::SignAndEncrypt},
        SecurityCase{"Aes128Sha256RsaOaep", "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
                     tarnwick_types::MessageSecurityMode::SignAndEncrypt},
        SecurityCase{"Aes256Sha256RsaPss", "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
                     tarnwick_types::MessageSecurityMode::SignAndEncrypt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientIdentity, UserNameAndPasswordEncryptedForTheServer) {
  PeerFixture fx;
  LUMVAR_REQUIRE_PEER(fx.ready(), fx.why);
  auto endpoint = fx.endpoint("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                              tarnwick_types::MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  auto ok = fx.run_session(*endpoint, identity::UserName{fx.user, fx.password, false});
  EXPECT_TRUE(ok.connected) << ok.failure;
  EXPECT_TRUE(ok.closed_cleanly);

  // A wrong password is refused by the server and reported with its status.
  auto refused = fx.run_session(*endpoint, identity::UserName{fx.user, fx.password + "-wrong", false}, 0);
  // The same endpoint and user have just succeeded, so the password is the one thing that differs
  // in this attempt.
  EXPECT_FALSE(refused.connected);
  EXPECT_TRUE(refused.final_status.is_bad());

  // Over a None channel the token policy's own encryption protects the password.
  auto plain_channel = fx.endpoint("http://opcfoundation.org/UA/SecurityPolicy#None",
                                   tarnwick_types::MessageSecurityMode::None);
  // A second lookup, since the endpoint used so far is the encrypted one. A peer without a None
  // endpoint ends the test here.
  ASSERT_TRUE(plain_channel);
  auto over_none = fx.run_session(*plain_channel, identity::UserName{fx.user, fx.password, false});
  EXPECT_TRUE(over_none.connected) << over_none.failure;
}

TEST(ClientIdentity, X509UserCertificate) {
  PeerFixture fx;
  LUMVAR_REQUIRE_PEER(fx.ready(), fx.why);
  auto endpoint = fx.endpoint("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                              tarnwick_types::MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  // This certificate stands for a user, with a name and URI of its own, and is made afresh in each
  // run.
  auto data = tarnwick_crypto::X509Data::from_application_description(std::string("lumvar operator"),
                                                                      std::string("urn:lumvar:operator"));
  auto made = tarnwick_crypto::create_self_signed_certificate(data);
  ASSERT_TRUE(made) << made.error();
  // Certificate and key are moved into the identity, so made must not be read for them after this
  // line.
  auto outcome = fx.run_session(*endpoint, identity::X509{std::move(made->certificate), std::move(made->key)});
  EXPECT_TRUE(outcome.connected) << outcome.failure;
  EXPECT_TRUE(outcome.closed_cleanly);
}

}  // namespace

}  // namespace client_session_test
