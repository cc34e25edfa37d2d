/*
 * Tests how user identity secrets travel from client to server. The client side encrypts a
 * password under a policy picked from the channel and the token policy; its result is turned into
 * a token and passed to the server side, which picks the decryption from the token's algorithm.
 * Other tests build plain texts by hand, encrypt them and check how the server side refuses them.
 * A certificate token is checked through its signature instead. One server certificate and key
 * pair is shared by the tests, while nonces are made fresh in each test.
 */
#include <gtest/gtest.h>

#include <tarnwick/crypto/certificate_create.hpp>
#include <tarnwick/crypto/symmetric.hpp>
#include <tarnwick/crypto/user_identity.hpp>

#include "test_support.hpp"

namespace user_identity_test {

using namespace tarnwick_crypto;
using Mode = MessageSecurityMode;

namespace {

struct Server {
  X509Certificate cert;
  PrivateKey key;
};

// Made on the first call and kept until the program ends, so key generation is paid for once. The
// tests expect 256-byte cipher texts from this key, which means a 2048-bit RSA modulus.
const Server& server() {
  static Server made = [] {
    X509Data data;
    data.common_name = "Server";
    data.alt_host_names = {GeneralName::uri("urn:server")};
    auto pair = create_self_signed_certificate(data).value();
    return Server{pair.certificate, pair.key};
  }();
  return made;
}

// The length matters to the tests below: sums such as 35 = 3 + 32 and the case of 31, one less
// than the nonce, rest on 32 bytes.
Bytes nonce32() {
  Bytes nonce(32);
  fill_random_bytes(nonce);
  return nonce;
}

// An argument of nullopt leaves its field as default-constructed, so a test can tell a field that
// was never set from one set to an empty string.
tarnwick_types::UserTokenPolicy token_policy(std::optional<std::string> id, std::optional<std::string> uri) {
  tarnwick_types::UserTokenPolicy policy;
  if (id) policy.policy_id = *id;
  if (uri) policy.security_policy_uri = *uri;
  policy.token_type = tarnwick_types::UserTokenType::UserName;
  return policy;
}

// Builds a token field by field, so a test can combine an algorithm and a password that no
// encryption call produced, or leave either unset.
tarnwick_types::UserNameIdentityToken user_token(std::optional<std::string> algorithm, std::optional<Bytes> password) {
  tarnwick_types::UserNameIdentityToken token;
  if (algorithm) token.encryption_algorithm = *algorithm;
  if (password) token.password = tarnwick_types::ByteString(std::move(*password));
  return token;
}

// Carries the client's result over to the server side as a client would send it. The policy id is
// left out, as the decryption tests do not depend on it.
tarnwick_types::UserNameIdentityToken user_token(const EncryptedPassword& encrypted) {
  tarnwick_types::UserNameIdentityToken token;
  token.encryption_algorithm = encrypted.encryption_algorithm;
  token.password = encrypted.password;
  return token;
}

std::string text(const SecureBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Encrypts an arbitrary secret plain text, for layouts a correct client never makes.
Bytes encrypt_plain(SecurityPolicy policy, const Bytes& plain) {
  PublicKey key = server().cert.public_key().value();
  // The output buffer must have its full size before the call. The policy works that size out from
  // the plain text length and the key.
  Bytes out(policy.asymmetric_cipher_text_size(plain.size(), key));
  policy.asymmetric_encrypt(key, plain, out).value();
  return out;
}

// Builds length, password and nonce in that order. The announced length is written as given and
// not computed from the other two, so a test can state a wrong one. For example, 35 becomes the
// bytes 23 00 00 00 in hex, lowest byte first.
Bytes layout(std::uint32_t announced, std::string_view password, const Bytes& nonce) {
  Bytes plain;
  for (int shift = 0; shift < 32; shift += 8) plain.push_back(static_cast<std::uint8_t>(announced >> shift));
  for (char c : password) plain.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t b : nonce) plain.push_back(b);
  return plain;
}

TEST(UserIdentity, SecretLayoutAndRoundTripPerAlgorithm) {
  struct Row {
    SecurityPolicy policy;
    const char* algorithm;
  };
  // Pairs each policy with the algorithm URI its token must carry. Three of the policies share one
  // URI, so the server side cannot learn the exact policy from the token, just the kind of padding
  // to undo.
  const Row rows[] = {
      {SecurityPolicy::Basic256Sha256, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
      {SecurityPolicy::Aes128Sha256RsaOaep, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
      {SecurityPolicy::Basic256, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
      {SecurityPolicy::Aes256Sha256RsaPss, "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256"},
      {SecurityPolicy::Basic128Rsa15, "http://www.w3.org/2001/04/xmlenc#rsa-1_5"},
  };
  Bytes nonce = nonce32();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.policy.name()));
    for (std::string_view password : {std::string_view("abc"), std::string_view(""), std::string_view("pässwörd")}) {
      auto encrypted = encrypt_user_name_token_password(row.policy, Mode::SignAndEncrypt, token_policy("p1", std::nullopt), nonce,
                                                        &server().cert, as_bytes(password));
      ASSERT_TRUE(encrypted) << encrypted.error().fmt_text();
      EXPECT_EQ(encrypted->policy_id.view(), "p1");
      EXPECT_EQ(encrypted->encryption_algorithm.view(), row.algorithm);
      // One RSA block: a 2048-bit key gives 256 bytes of cipher text however short the password
      // is.
      EXPECT_EQ(encrypted->password.view().size(), 256u);
      // The server side reverses it, chosen by the algorithm alone.
      auto back = decrypt_user_identity_token_password(user_token(*encrypted), nonce, &server().key);
      ASSERT_TRUE(back) << back.error().fmt_text();
      // Two layers are checked: the call succeeded, and it holds a password. A token with a null
      // password also succeeds but holds none, as ServerAlgorithmSelection shows.
      ASSERT_TRUE(back->has_value());
      EXPECT_EQ(text(**back), password);
    }
  }
  // The layout itself: L = 3 + 32 as little-endian, then the password, then the nonce.
  auto encrypted = encrypt_user_name_token_password(SecurityPolicy::Basic256Sha256, Mode::SignAndEncrypt, token_policy(std::nullopt, std::nullopt), nonce,
                                                    &server().cert, as_bytes("abc"));
  // Decryption writes into a buffer as large as the modulus and returns the true length, here 4 +
  // 3 + 32 = 39. The rest of the buffer has to be cut off before the comparison with the expected
  // layout.
  Bytes plain(256);
  auto n = SecurityPolicy(SecurityPolicy::Basic256Sha256)
               .asymmetric_decrypt(server().key, encrypted->password.view(), plain);
  ASSERT_EQ(n.value(), 39u);
  plain.resize(39);
  EXPECT_EQ(plain, layout(35, "abc", nonce));
}

// Runs the client's choice between plain text, encryption and refusal over combinations of channel
// policy, channel mode and token policy. The refusals are told apart by their error context, as
// two outcomes do not check a status.
TEST(UserIdentity, ClientDecisionTable) {
  const std::optional<std::string> none_uri = "http://opcfoundation.org/UA/SecurityPolicy#None";
  const std::optional<std::string> b256_uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  // Plain and PlainWarned both send the password unchanged and differ in whether a warning is
  // logged. Each of the Refused values stands for one error message.
  enum Outcome { Plain, PlainWarned, Encrypted, RefusedMode, RefusedSign, RefusedUnknown, RefusedNoAsym };
  struct Case {
    SecurityPolicy channel;
    Mode mode;
    // With nullopt the policy URI stays unset and the channel's policy applies. A set value takes
    // precedence over the channel, so a None channel with a Basic256Sha256 token policy still
    // encrypts the password.
    std::optional<std::string> token_policy;
    Outcome outcome;
  };
  // The rows pin the order of the checks. Mode Invalid, or mode None on a channel whose policy is
  // not None, is refused first, even where the token policy is None. With mode Sign, an explicit
  // None token policy gives RefusedSign, while a None policy taken over from the channel gives
  // RefusedNoAsym. A warning is due when plain text goes over a channel whose policy is None; on
  // Basic256Sha256 with SignAndEncrypt the channel itself hides the password, so that row expects
  // Plain.
  const Case cases[] = {
      {SecurityPolicy::None, Mode::None, std::nullopt, PlainWarned},
      {SecurityPolicy::None, Mode::Invalid, std::nullopt, RefusedMode},
      {SecurityPolicy::None, Mode::Sign, std::nullopt, RefusedNoAsym},
      {SecurityPolicy::Basic256Sha256, Mode::None, std::nullopt, RefusedMode},
      {SecurityPolicy::Basic256Sha256, Mode::Sign, std::nullopt, Encrypted},
      {SecurityPolicy::Basic256Sha256, Mode::SignAndEncrypt, std::nullopt, Encrypted},
      {SecurityPolicy::Basic256Sha256, Mode::SignAndEncrypt, std::string(), Encrypted},
      {SecurityPolicy::None, Mode::None, b256_uri, Encrypted},
      {SecurityPolicy::None, Mode::Sign, b256_uri, Encrypted},
      {SecurityPolicy::None, Mode::Invalid, b256_uri, RefusedMode},
      {SecurityPolicy::None, Mode::None, none_uri, PlainWarned},
      {SecurityPolicy::None, Mode::SignAndEncrypt, none_uri, PlainWarned},
      {SecurityPolicy::None, Mode::Sign, none_uri, RefusedSign},
      {SecurityPolicy::Basic256Sha256, Mode::SignAndEncrypt, none_uri, Plain},
      {SecurityPolicy::Basic256Sha256, Mode::Sign, none_uri, RefusedSign},
      {SecurityPolicy::Basic256Sha256, Mode::None, none_uri, RefusedMode},
      {SecurityPolicy::Basic256Sha256, Mode::Sign, std::string("Basic256Sha256"), Encrypted},
      {SecurityPolicy::Basic256Sha256, Mode::Sign, std::string("Basic999"), RefusedUnknown},
      {SecurityPolicy::Unknown, Mode::Sign, std::nullopt, RefusedUnknown},
  };
  Bytes nonce = nonce32();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.channel.name(), static_cast<int>(c.mode), c.token_policy.value_or("-")));
    // A new capture for each row makes the warning count start at zero. It must exist before the
    // call below, or the warning would be missed.
    test_support::LogCapture log;
    auto result = encrypt_user_name_token_password(c.channel, c.mode, token_policy("id", c.token_policy), nonce, &server().cert,
                                                   as_bytes("pw"));
    const int warnings = log.count("is being sent over the network in plain text");
    switch (c.outcome) {
      case Plain:
      case PlainWarned:
        ASSERT_TRUE(result) << result.error().fmt_text();
        EXPECT_EQ(result->password.value(), test_support::bytes_of("pw"));
        // A null algorithm marks the password as unencrypted. The server side returns such a
        // password as it stands.
        EXPECT_TRUE(result->encryption_algorithm.is_null());
        EXPECT_EQ(warnings, c.outcome == PlainWarned ? 1 : 0);
        break;
      case Encrypted:
        ASSERT_TRUE(result) << result.error().fmt_text();
        EXPECT_EQ(result->password.view().size(), 256u);
        EXPECT_FALSE(result->encryption_algorithm.is_null());
        EXPECT_EQ(warnings, 0);
        break;
      case RefusedMode:
        // ASSERT leaves the test at once, so error() is not read from a result that succeeded.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, status::BadSecurityChecksFailed);
        EXPECT_EQ(result.error().context, "Invalid message security mode");
        break;
      case RefusedSign:
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, status::BadSecurityPolicyRejected);
        EXPECT_EQ(result.error().context, "User token policy security policy is None but message security mode is Sign");
        break;
      case RefusedUnknown:
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().context, "Unknown user token security policy");
        break;
      case RefusedNoAsym:
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().context, "Security policy does not support asymmetric encryption");
        break;
    }
  }
  // Encrypting needs the public key from the server certificate, so a null certificate must give
  // an error here. The plain text route works without one, as PasswordsNeverReachTheLog shows.
  auto no_cert = encrypt_user_name_token_password(SecurityPolicy::Basic256Sha256, Mode::Sign, token_policy(std::nullopt, std::nullopt), nonce, nullptr,
                                                  as_bytes("pw"));
  EXPECT_FALSE(no_cert);
}

// Feeds hand-made plain texts through real encryption, so that the layout checks behind the RSA
// step are what gets tested. Both padding kinds must give the same status and context for the same
// layout.
TEST(UserIdentity, ServerRefusesBadLayouts) {
  const Bytes nonce = nonce32();
  struct Case {
    const char* name;
    Bytes plain;
    std::string expected;  // empty: accepted
  };
  // The announced length stays 35 while the plain text grows from 39 to 44 bytes. Bytes behind the
  // nonce are accepted as padding as long as they are zero, and the next variant sets the last one
  // to 1.
  Bytes padded = layout(35, "abc", nonce);
  padded.insert(padded.end(), 5, 0);
  Bytes dirty = padded;
  dirty.back() = 1;
  // Flips one bit in the last nonce byte, so the sizes all fit and the nonce comparison alone can
  // refuse it.
  Bytes wrong_nonce = layout(35, "abc", nonce);
  wrong_nonce.back() ^= 1;
  // The size cases sit at the edges. Announcing 36 needs 4 + 36 = 40 bytes where 39 exist.
  // Announcing 0xFFFFFFFF would wrap to 3 if 4 were added in 32 bits, and so pass a careless size
  // check. Announcing 31 matches the bytes present but is one short of the nonce, which would
  // leave a password length of -1. Two bytes cannot hold the four-byte length at all.
  const Case cases[] = {
      {"exact", layout(35, "abc", nonce), ""},
      {"zero bytes after the nonce", padded, ""},
      {"non-zero byte after the nonce", dirty, "Non-zero padding bytes in decrypted password"},
      {"announced length beyond the plain text", layout(36, "abc", nonce), "Invalid plaintext size"},
      {"announced length near 2^32", layout(0xFFFFFFFFu, "abc", nonce), "Invalid plaintext size"},
      {"wrong nonce", wrong_nonce, "Invalid nonce"},
      {"announced length shorter than the nonce", layout(31, "", Bytes(nonce.begin(), nonce.begin() + 31)),
       "Invalid plaintext size"},
      {"too short for a length", Bytes{1, 0}, "Invalid plaintext size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (SecurityPolicy padding : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Basic128Rsa15}) {
      auto result = padding == SecurityPolicy::Basic128Rsa15
                        ? decrypt_password_secret_pkcs1(encrypt_plain(padding, c.plain), nonce, server().key)
                        : decrypt_password_secret_oaep(encrypt_plain(padding, c.plain), nonce, server().key);
      if (c.expected.empty()) {
        ASSERT_TRUE(result) << result.error().fmt_text();
        EXPECT_EQ(text(*result), "abc");
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, status::BadDecodingError);
        EXPECT_EQ(result.error().context, c.expected);
      }
    }
  }
  // Failures of the RSA layer itself read alike for every padding.
  Bytes garbage(256, 0x55);
  // The braces hold function pointers, so the three functions must keep the same signature for
  // this loop to compile.
  for (auto decrypt : {decrypt_password_secret_pkcs1, decrypt_password_secret_oaep, decrypt_password_secret_oaep_sha256}) {
    EXPECT_EQ(decrypt(garbage, nonce, server().key).error().context, "PKeyError");
    EXPECT_EQ(decrypt(Bytes(255, 1), nonce, server().key).error().context, "PKeyError");
    EXPECT_EQ(decrypt({}, nonce, server().key).error().context, "Missing server secret");
  }
}

// The token's algorithm field decides the route: unset means plain text, a known URI means
// decryption, anything else is refused.
TEST(UserIdentity, ServerAlgorithmSelection) {
  test_support::LogCapture log;
  Bytes nonce = nonce32();
  // No key is passed, because a password without an algorithm is returned as it is.
  auto plain = decrypt_user_identity_token_password(user_token(std::nullopt, test_support::bytes_of("open")), nonce,
                                                    nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(text(**plain), "open");
  // A null password is a success that holds no value, so callers must check the inner optional
  // before reading it.
  auto null_password = decrypt_user_identity_token_password(user_token(std::string(), std::nullopt), nonce, nullptr);
  ASSERT_TRUE(null_password);
  EXPECT_FALSE(null_password->has_value());

  // One URI differs in its last letter and the other in the case of its scheme. Both are refused,
  // so the comparison is exact and not by prefix or without regard to case.
  for (std::string algorithm : {"http://www.w3.org/2001/04/xmlenc#rsa-oaeq", "HTTP://www.w3.org/2001/04/xmlenc#rsa-oaep"}) {
    auto refused = decrypt_user_identity_token_password(user_token(algorithm, Bytes(256)), nonce, &server().key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, status::BadIdentityTokenInvalid);
    EXPECT_EQ(refused.error().context, "Identity token rejected, unsupported encryption algorithm " + algorithm);
  }
  // One log line for each of the two refusals above; the successful calls before them must not add
  // any.
  EXPECT_EQ(log.count("has rejected unsupported user identity encryption algorithm"), 2);
  // The algorithm is known here, so the missing key is what fails. The caller gets a general
  // message that does not name the cause.
  auto no_key = decrypt_user_identity_token_password(
      user_token(std::string("http://www.w3.org/2001/04/xmlenc#rsa-oaep"), Bytes(256)), nonce, nullptr);
  EXPECT_EQ(no_key.error().context, "Failed to decrypt identity token password");
  EXPECT_EQ(no_key.error().status, status::BadIdentityTokenInvalid);
}

TEST(UserIdentity, PasswordsNeverReachTheLog) {
  // Capture runs at trace level and starts before the first call, so messages of the lowest level
  // are searched too, over the plain route, the encrypted route and the decryption.
  test_support::LogCapture log;
  Bytes nonce = nonce32();
  const std::string password = "hunter2-secret";
  auto plain = encrypt_user_name_token_password(SecurityPolicy::None, Mode::None, token_policy(std::nullopt, std::nullopt), nonce, nullptr, as_bytes(password));
  ASSERT_TRUE(plain);
  auto encrypted = encrypt_user_name_token_password(SecurityPolicy::Basic256Sha256, Mode::Sign, token_policy(std::nullopt, std::nullopt), nonce,
                                                    &server().cert, as_bytes(password));
  ASSERT_TRUE(encrypted);
  auto back = decrypt_user_identity_token_password(user_token(*encrypted), nonce, &server().key);
  ASSERT_TRUE(back);
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(password), std::string::npos) << line.message;
}

TEST(UserIdentity, PasswordText) {
  auto good = identity_token_string(secure_copy(as_bytes("grüße")));
  ASSERT_TRUE(good);
  EXPECT_EQ(std::string_view(good->data(), good->size()), "grüße");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte (those run from 0x80 to
  // 0xBF), so the text is invalid.
  SecureBytes bad{'a', 0xC3, 0x28};
  auto refused = identity_token_string(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, status::BadIdentityTokenInvalid);
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test. The decoder's own detail may follow the colon.
  EXPECT_EQ(refused.error().context.rfind("Failed to decode identity token to string: ", 0), 0u);
}

TEST(UserIdentity, X509TokenSignatureCoversServerCertificateAndNonce) {
  X509Data data;
  data.common_name = "User";
  data.key_size = 2048;
  auto user = create_self_signed_certificate(data).value();
  Bytes nonce = nonce32();
  Bytes server_der = server().cert.as_byte_string();
  // The user's private key signs the server certificate together with the nonce. Verification
  // takes the user's public key from the token, so the token and the signature must come from the
  // same pair.
  auto signature = create_signature_data(user.key, SecurityPolicy::Basic256Sha256, server_der, nonce).value();
  tarnwick_types::X509IdentityToken user_der;
  user_der.certificate_data = tarnwick_types::ByteString(user.certificate.as_byte_string());
  EXPECT_TRUE(verify_x509_identity_token(user_der, signature, SecurityPolicy::Basic256Sha256, server().cert, nonce));
  // Changing nothing but the nonce must break the signature; otherwise a signature made for one
  // nonce would also pass for another.
  Bytes other = nonce32();
  EXPECT_EQ(verify_x509_identity_token(user_der, signature, SecurityPolicy::Basic256Sha256, server().cert, other)
                .error()
                .status,
            status::BadSecurityChecksFailed);
  // A token without certificate data gets the certificate status and not the signature one, as
  // there is no key to verify with.
  EXPECT_EQ(verify_x509_identity_token(tarnwick_types::X509IdentityToken(), signature, SecurityPolicy::Basic256Sha256, server().cert, nonce)
                .error()
                .status,
            status::BadCertificateInvalid);
}

}  // namespace

}  // namespace user_identity_test
