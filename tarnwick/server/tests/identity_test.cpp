// Who may activate a session: password accounts (an empty stored password
// admits nobody) and X.509 user certificates (validity checked, the token
// signature judged under the token policy's algorithm, not the channel's).

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "tarnwick/crypto/certificate_create.hpp"
#include "tarnwick/server/authenticator.hpp"
#include "wire_link.hpp"

namespace identity_test {

using namespace server_test;
using tarnwick_types::StatusCode;

namespace {

// Puts identities to the server's checks in two ways: straight to DefaultAuthenticator as a table
// of names and passwords, and over a connection to a running server. The connected tests build a
// configuration, start the server, pick a discovered endpoint by policy and mode, and compare how
// the session ended. The certificate test makes its users with user_certificate, wraps them with
// x509_token and drives a Link step by step, so that it can sign under a policy of its choosing;
// run_session then covers the same login through the client.
TEST(PasswordAccounts, AnEmptyOrMissingStoredPasswordNeverMatches) {
  tarnwick_server::ServerEndpoint endpoint;
  endpoint.path = "/";
  endpoint.security_policy = "None";
  endpoint.security_mode = "None";
  // The endpoint lists all three accounts, so what sets them apart is the stored password alone;
  // "nobody" is neither listed here nor in the map.
  endpoint.user_token_ids = {"empty", "missing", "set"};
  std::map<std::string, tarnwick_server::ServerUserToken> accounts;
  accounts["empty"] = tarnwick_server::ServerUserToken{"empty", std::string(), std::nullopt, std::nullopt, false};
  accounts["missing"] = tarnwick_server::ServerUserToken{"missing", std::nullopt, std::nullopt, std::nullopt, false};
  accounts["set"] = tarnwick_server::ServerUserToken{"set", std::string("secret"), std::nullopt, std::nullopt, false};
  tarnwick_server::DefaultAuthenticator auth(std::move(accounts));
  struct Case {
    const char* user;
    std::string_view password;
    bool admitted;
  };
  // The length 7 is given because a view made from the bare literal would stop at the NUL. A
  // comparison that stopped there too would take those seven bytes for "secret" and admit them.
  const Case cases[] = {
      {"empty", "", false},          {"empty", "x", false},        {"missing", "", false},
      {"set", "secret", true},       {"set", "secreT", false},     {"set", "secret ", false},
      {"set", "", false},            {"set", std::string_view("secret\0", 7), false},
      {"nobody", "secret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + std::string(c.password));
    auto result = auth.check_user_name(endpoint, c.user, c.password);
    EXPECT_EQ(result.has_value(), c.admitted);
    if (!result) {
      // An unknown name and a wrong password have to give the same status, so the answer does not
      // tell which accounts exist.
      EXPECT_EQ(result.error().status, StatusCode::BadIdentityTokenRejected);
    }
  }
}

TEST(PasswordAccounts, AnAccountConfiguredWithAnEmptyPasswordCannotLogIn) {
  TempDir dir;
  RunningServer server(test_config(dir.path, ""));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  // An encrypted channel is chosen so that the refusal cannot be put down to a password sent in
  // the clear.
  auto endpoint = find(discover(config, server.url()), kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  auto outcome = run_session(config, *endpoint, tarnwick_client::identity::UserName{"operator", "", false});
  EXPECT_FALSE(outcome.connected);
  EXPECT_EQ(outcome.final_status, StatusCode::BadIdentityTokenRejected) << outcome.failure;
}

TEST(PasswordAccounts, APasswordPolicyOtherThanTheChannelsIsAdvertisedAndUsed) {
  TempDir dir;
  const std::string password = random_text("pw-");
  auto server_config = test_config(dir.path, password);
  // Only the "none" endpoint is changed; the secured one keeps its setting and serves as the
  // comparison below.
  server_config.endpoints["none"].password_security_policy = "Basic256Sha256";
  server_config.allow_clear_text_passwords = false;
  RunningServer server(std::move(server_config));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  auto endpoints = discover(config, server.url());
  auto user_policy_uri = [](const tarnwick_types::EndpointDescription& e) {
    for (const auto& p : e.user_identity_tokens.value_or(std::vector<tarnwick_types::UserTokenPolicy>{})) {
      if (p.token_type == tarnwick_types::UserTokenType::UserName) return std::string(p.security_policy_uri.view());
    }
    // A text that is no URI, so an endpoint lacking a user name policy fails both comparisons
    // below instead of passing for one whose policy has no name.
    return std::string("no user name policy");
  };
  auto none = find(endpoints, kNone, MessageSecurityMode::None);
  auto secured = find(endpoints, kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(none && secured);
  EXPECT_EQ(user_policy_uri(*none), kBasic256Sha256);
  EXPECT_EQ(user_policy_uri(*secured), "") << "the channel's own policy needs no name";

  // So the password crosses the None channel encrypted, with no clear-text opt-in on either side.
  auto outcome = run_session(config, *none, tarnwick_client::identity::UserName{"operator", password, false});
  EXPECT_TRUE(outcome.connected) << outcome.failure;
  // The same login with one character added: the refusal shows that the server compares the
  // decrypted password and does not admit whatever arrives encrypted.
  auto wrong = run_session(config, *none, tarnwick_client::identity::UserName{"operator", password + "x", false});
  EXPECT_EQ(wrong.final_status, StatusCode::BadIdentityTokenRejected) << wrong.failure;
}

// ---------------------------------------------------------------------------
// X.509 user certificates

// The token policy names Basic256Sha256 (the default names Basic128Rsa15,
// whose SHA-1 signatures this OpenSSL refuses).
class Sha256CertificateTokens : public tarnwick_server::DefaultAuthenticator {
 public:
  using DefaultAuthenticator::DefaultAuthenticator;
  // Takes the base's list and rewrites the certificate entries alone, so the other kinds of token
  // keep the policies they had.
  std::vector<tarnwick_types::UserTokenPolicy> user_token_policies(
      const tarnwick_server::ServerEndpoint& endpoint) const override {
    auto out = DefaultAuthenticator::user_token_policies(endpoint);
    for (auto& p : out) {
      if (p.token_type == tarnwick_types::UserTokenType::Certificate) p.security_policy_uri = kBasic256Sha256;
    }
    return out;
  }
};

// The two halves belong together: the token signature made with key is verified with the public
// key in certificate.
struct UserCertificate {
  tarnwick_crypto::X509Certificate certificate;
  tarnwick_crypto::PrivateKey key;
};

// A self-signed user certificate; `expired` moves its validity to one day in
// 2020 and signs it again, so it is expired rather than tampered.
UserCertificate user_certificate(const std::string& name, bool expired) {
  tarnwick_crypto::X509Data request;
  request.common_name = name;
  request.organization = "OPC Lumvar tests";
  request.key_size = 2048;
  auto made = tarnwick_crypto::create_self_signed_certificate(request);
  EXPECT_TRUE(made) << (made ? "" : made.error());
  if (!expired) return UserCertificate{std::move(made->certificate), std::move(made->key)};
  // Works on a duplicate, which keeps the public key, so made->key still matches the certificate
  // after the change.
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_dup(made->certificate.native()), X509_free);
  // Given null, ASN1_UTCTIME_set allocates a new time, which the pointer then owns. The two values
  // are Unix seconds 86400 apart, the one day of validity.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(ASN1_UTCTIME_set(nullptr, 1577836800), ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> to(ASN1_UTCTIME_set(nullptr, 1577923200), ASN1_TIME_free);
  // The set1 calls copy the time, so from and to still free their own.
  EXPECT_EQ(X509_set1_notBefore(cert.get(), from.get()), 1);
  EXPECT_EQ(X509_set1_notAfter(cert.get(), to.get()), 1);
  // X509_sign returns the signature's length on success, hence a test for more than 0 where the
  // setters are compared with 1.
  EXPECT_GT(X509_sign(cert.get(), made->key.native(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it has to be freed with OPENSSL_free
  // once copied. A failure returns a negative length, which max turns into an empty range.
  const int length = i2d_X509(cert.get(), &der);
  std::vector<std::uint8_t> bytes(der, der + std::max(length, 0));
  OPENSSL_free(der);
  auto reread = tarnwick_crypto::X509Certificate::from_der(bytes);
  EXPECT_TRUE(reread);
  return UserCertificate{std::move(*reread), std::move(made->key)};
}

// Carries the certificate but no proof of holding its key: that is the signature, handed to
// activate_status beside the token.
tarnwick_types::ExtensionObject x509_token(const UserCertificate& user) {
  tarnwick_types::X509IdentityToken token;
  token.policy_id = "x509";
  token.certificate_data = tarnwick_types::ByteString(user.certificate.to_der());
  return tarnwick_types::ExtensionObject::from(std::move(token));
}

TEST(CertificateUsers, ValidityAndTheTokenPolicysSignatureAreChecked) {
  TempDir dir;
  const auto good = user_certificate("certuser", false);
  const auto expired = user_certificate("expireduser", true);
  const auto stranger = user_certificate("stranger", false);

  auto server_config = test_config(dir.path, random_text("pw-"));
  // Two of the three certificates become accounts, each with its file and thumbprint; stranger is
  // left out on purpose for the case of no account.
  for (const auto& [id, user] : {std::pair{"certuser", &good}, std::pair{"expireduser", &expired}}) {
    auto file = dir.path / (std::string(id) + ".der");
    auto der = user->certificate.to_der();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // well before the server starts.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                static_cast<std::streamsize>(der.size()));
    server_config.user_tokens[id] =
        tarnwick_server::ServerUserToken{id, std::nullopt, file, user->certificate.thumbprint(), false};
  }
  for (auto& [id, e] : server_config.endpoints) e.user_token_ids = {"ANONYMOUS", "operator", "certuser", "expireduser"};
  // Copied before server_config is moved into the server below, since the authenticator that
  // replaces the default one needs the same accounts.
  std::map<std::string, tarnwick_server::ServerUserToken> accounts = server_config.user_tokens;
  RunningServer server(std::move(server_config), false, {}, [&](tarnwick_server::ServerBuilder& builder) {
    builder.authenticator(std::make_shared<Sha256CertificateTokens>(accounts));
  });
  ASSERT_TRUE(server.started()) << server.why();
  const std::string url = server.url();
  auto config = client_config(dir.path);
  // The channel signs with RSA-PSS; the token policy with PKCS#1 v1.5.
  auto endpoint = find(discover(config, url), kAes256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);

  using tarnwick_crypto::SecurityPolicy;
  struct Case {
    const char* name;
    const UserCertificate* user;
    SecurityPolicy signed_under;
    StatusCode status;
  };
  // The first and last cases use the same user and differ only in the signing policy, so the
  // refusal of the first comes from the algorithm. The accepted case stands last so that its
  // session is the one read after the loop.
  const Case cases[] = {
      {"signed under the channel's policy", &good, SecurityPolicy::Aes256Sha256RsaPss, StatusCode::BadSecurityChecksFailed},
      {"expired certificate", &expired, SecurityPolicy::Basic256Sha256, StatusCode::BadCertificateTimeInvalid},
      {"certificate of no account", &stranger, SecurityPolicy::Basic256Sha256, StatusCode::BadIdentityTokenRejected},
      {"valid, signed under the token policy", &good, SecurityPolicy::Basic256Sha256, StatusCode::Good},
  };
  Link link(config, url, nullptr, *endpoint, 60000);
  ASSERT_TRUE(link.open());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(link.create(url));
    // Has to follow create: the signature covers the server's certificate and the nonce the link
    // holds for this session, so one made for an earlier case would not verify.
    auto signature = tarnwick_crypto::create_signature_data(c.user->key, c.signed_under, link.server_certificate.view(),
                                                            link.server_nonce.view());
    ASSERT_TRUE(signature);
    EXPECT_EQ(link.activate_status(x509_token(*c.user), *signature), c.status);
  }
  // Activation answering Good is not taken on its word: a Read must also succeed in the session
  // the last case activated, after three refusals on the same link.
  EXPECT_EQ(link.read_state(), StatusCode::Good);

  // Our own client, signing as the token policy says, logs in end to end.
  auto outcome = run_session(config, *endpoint, tarnwick_client::identity::X509{good.certificate, good.key});
  EXPECT_TRUE(outcome.connected) << outcome.failure;
  EXPECT_TRUE(outcome.closed_cleanly) << outcome.failure;
}

}  // namespace

}  // namespace identity_test
