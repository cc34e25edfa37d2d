/*
 * Pins down what SecurityPolicy answers for each policy: debug text, names and URIs, sizes,
 * accepted RSA key lengths and algorithm URIs. Expected values are written as literals, so a
 * changed constant in the policy tables shows up as a failure here. The tests share only a
 * constant list of the RSA policies and can run in any order. Text that matches no policy gives
 * Unknown plus a log line, while some calls on None or Unknown end the process, which is why the
 * last test uses death checks.
 */
#include <gtest/gtest.h>

#include <tarnwick/crypto/security_policy.hpp>
#include <tarnwick/types/debug.hpp>

#include "test_support.hpp"

namespace security_policy_test {

using tarnwick_crypto::SecurityPolicy;

namespace {

// None is left out because it has no RSA sizes to compare; the round-trip test checks its URI on
// its own line.
const SecurityPolicy kRsaPolicies[] = {SecurityPolicy::Basic128Rsa15, SecurityPolicy::Basic256,
                                       SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep,
                                       SecurityPolicy::Aes256Sha256RsaPss};

TEST(SecurityPolicy, DebugTextIsTheVariantName) {
  using P = SecurityPolicy;
  // Debug text follows the enumerator spelling, without separators. It is not the text that
  // from_text reads, which has hyphens for the Aes policies ("Aes128-Sha256-RsaOaep").
  const std::pair<SecurityPolicy, const char*> rows[] = {
      {P::Unknown, "Unknown"},
      {P::None, "None"},
      {P::Aes128Sha256RsaOaep, "Aes128Sha256RsaOaep"},
      {P::Basic256Sha256, "Basic256Sha256"},
      {P::Aes256Sha256RsaPss, "Aes256Sha256RsaPss"},
      {P::Basic128Rsa15, "Basic128Rsa15"},
      {P::Basic256, "Basic256"},
  };
  for (const auto& [policy, text] : rows) EXPECT_EQ(tarnwick_types::debug_text(policy), text);
  // Inside a record it prints the same way.
  std::string out;
  tarnwick_types::DebugWriter w(out);
  {
    // The inner block destroys the scope before out is read. No call here writes the closing
    // brace, so the comparison depends on the scope's end doing it.
    tarnwick_types::DebugScope s(w, tarnwick_types::DebugScope::Kind::Record, "Channel");
    s.field("policy", SecurityPolicy(P::Aes128Sha256RsaOaep));
  }
  EXPECT_EQ(out, "Channel { policy: Aes128Sha256RsaOaep }");
}

TEST(SecurityPolicy, NamesAndUrisRoundTrip) {
  // from_text takes both the short name and the full URI, while from_uri takes the full URI only.
  for (SecurityPolicy policy : kRsaPolicies) {
    EXPECT_EQ(SecurityPolicy::from_uri(policy.to_uri()), policy);
    EXPECT_EQ(SecurityPolicy::from_text(policy.name()), policy);
    EXPECT_EQ(SecurityPolicy::from_text(policy.to_uri()), policy);
  }
  EXPECT_EQ(SecurityPolicy::from_uri("http://opcfoundation.org/UA/SecurityPolicy#None"), SecurityPolicy::None);
  // The same policy is spelled with hyphens in its short name and with underscores in its URI, so
  // neither form can be built from the other by adding a prefix.
  EXPECT_EQ(SecurityPolicy::from_text("Aes128-Sha256-RsaOaep"), SecurityPolicy::Aes128Sha256RsaOaep);
  EXPECT_EQ(SecurityPolicy::from_uri("http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep"),
            SecurityPolicy::Aes128Sha256RsaOaep);
  EXPECT_EQ(SecurityPolicy(SecurityPolicy::Aes256Sha256RsaPss).to_uri(),
            "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss");
}

TEST(SecurityPolicy, UnrecognisedNamesGiveUnknownAndLogTheTextAsReceived) {
  // The capture has to exist before the lookups, since the counts at the end cover what they log.
  test_support::LogCapture log;
  // A correct short name still fails here because from_uri does not fall back to names.
  EXPECT_EQ(SecurityPolicy::from_uri("Aes128-Sha256-RsaOaep"), SecurityPolicy::Unknown);
  EXPECT_EQ(SecurityPolicy::from_text("none"), SecurityPolicy::Unknown);
  // Matching is exact: lower case, a trailing space and a shortened name such as "Basic25" are
  // each refused, with no trimming or prefix match.
  EXPECT_EQ(SecurityPolicy::from_text("Basic256 "), SecurityPolicy::Unknown);
  EXPECT_EQ(SecurityPolicy::from_text("Basic25"), SecurityPolicy::Unknown);
  EXPECT_EQ(SecurityPolicy::from_uri("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256 "),
            SecurityPolicy::Unknown);
  // The two lookups log different wording ("policy uri" against "policy"), and the quoted text
  // keeps its trailing space so the log shows what was received.
  EXPECT_EQ(log.count("Specified security policy uri \"Aes128-Sha256-RsaOaep\" is not recognized"), 1);
  EXPECT_EQ(log.count("Specified security policy \"none\" is not recognized"), 1);
  EXPECT_EQ(log.count("Specified security policy \"Basic256 \" is not recognized"), 1);
}

TEST(SecurityPolicy, SizesPerPolicy) {
  struct Row {
    SecurityPolicy policy;
    // Plain text bytes that fit in one RSA block of a 2048-bit key, which is 256 bytes less the
    // padding: 256 - 11 = 245 for PKCS#1 v1.5, 256 - 42 = 214 for OAEP with SHA-1 and 256 - 66 =
    // 190 for OAEP with SHA-256.
    std::size_t block_2048;
    std::size_t signature;
    // Key lengths in bytes. Basic256 (24 and 32) and Aes128Sha256RsaOaep (32 and 16) have unequal
    // lengths, so they would reveal the two being swapped.
    std::size_t signing_key, encryption_key;
    std::size_t nonce;
  };
  const Row rows[] = {
      {SecurityPolicy::Basic128Rsa15, 245, 20, 16, 16, 16},
      {SecurityPolicy::Basic256, 214, 20, 24, 32, 32},
      {SecurityPolicy::Basic256Sha256, 214, 32, 32, 32, 32},
      {SecurityPolicy::Aes128Sha256RsaOaep, 214, 32, 32, 16, 32},
      {SecurityPolicy::Aes256Sha256RsaPss, 190, 32, 32, 32, 32},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.policy.name()));
    // The argument is the RSA key size in bytes, not bits. The second number of the pair depends
    // on that size: 1 for 256 bytes, 2 for 512.
    EXPECT_EQ(row.policy.asymmetric_plain_text_block_size(256), std::make_pair(row.block_2048, std::size_t{1}));
    EXPECT_EQ(row.policy.asymmetric_plain_text_block_size(512).second, 2u);
    EXPECT_EQ(row.policy.symmetric_signature_size(), row.signature);
    EXPECT_EQ(row.policy.derived_signing_key_length(), row.signing_key);
    EXPECT_EQ(row.policy.derived_encryption_key_length(), row.encryption_key);
    EXPECT_EQ(row.policy.secure_channel_nonce_length(), row.nonce);
  }
  SecurityPolicy none = SecurityPolicy::None;
  // None answers these two size questions with zeros instead of stopping the process.
  EXPECT_EQ(none.symmetric_signature_size(), 0u);
  EXPECT_EQ(none.asymmetric_plain_text_block_size(256), std::make_pair(std::size_t{0}, std::size_t{0}));
}

TEST(SecurityPolicy, CipherTextSizeCountsWholeBlocks) {
  SecurityPolicy policy = SecurityPolicy::Basic256Sha256;
  // Sizes round up to whole blocks: 214 bytes fill one 256-byte block, 215 need two and give 512,
  // and empty input needs none.
  EXPECT_EQ(policy.asymmetric_cipher_text_size(0, 256), 0u);
  EXPECT_EQ(policy.asymmetric_cipher_text_size(1, 256), 256u);
  EXPECT_EQ(policy.asymmetric_cipher_text_size(214, 256), 256u);
  EXPECT_EQ(policy.asymmetric_cipher_text_size(215, 256), 512u);
  EXPECT_EQ(SecurityPolicy(SecurityPolicy::Basic128Rsa15).asymmetric_cipher_text_size(246, 256), 512u);
}

// Lengths here are in bits. Both ends of the range are accepted, and 1016 and 4104 lie one byte
// outside 1024 and 4096.
TEST(SecurityPolicy, KeyLengthBounds) {
  EXPECT_TRUE(SecurityPolicy(SecurityPolicy::Basic256).is_valid_key_length(2048));
  EXPECT_TRUE(SecurityPolicy(SecurityPolicy::Basic256).is_valid_key_length(1024));
  EXPECT_FALSE(SecurityPolicy(SecurityPolicy::Basic256).is_valid_key_length(4096));
  EXPECT_FALSE(SecurityPolicy(SecurityPolicy::Basic128Rsa15).is_valid_key_length(1016));
  EXPECT_FALSE(SecurityPolicy(SecurityPolicy::Basic256Sha256).is_valid_key_length(1024));
  EXPECT_TRUE(SecurityPolicy(SecurityPolicy::Basic256Sha256).is_valid_key_length(4096));
  EXPECT_FALSE(SecurityPolicy(SecurityPolicy::Aes256Sha256RsaPss).is_valid_key_length(4104));
  EXPECT_TRUE(SecurityPolicy(SecurityPolicy::None).is_valid_key_length(512));
}

TEST(SecurityPolicy, AlgorithmUris) {
  // None yields an empty optional, so callers have to check for a value before dereferencing the
  // result.
  EXPECT_EQ(SecurityPolicy(SecurityPolicy::None).asymmetric_signature_algorithm(), std::nullopt);
  EXPECT_EQ(SecurityPolicy(SecurityPolicy::Basic256).asymmetric_signature_algorithm(),
            "http://www.w3.org/2000/09/xmldsig#rsa-sha1");
  EXPECT_EQ(SecurityPolicy(SecurityPolicy::Aes128Sha256RsaOaep).asymmetric_signature_algorithm(),
            "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
  EXPECT_EQ(SecurityPolicy(SecurityPolicy::Aes256Sha256RsaPss).asymmetric_signature_algorithm(),
            "http://opcfoundation.org/UA/security/rsa-pss-sha2-256");
  EXPECT_EQ(SecurityPolicy(SecurityPolicy::Basic128Rsa15).asymmetric_encryption_algorithm(),
            "http://www.w3.org/2001/04/xmlenc#rsa-1_5");
  EXPECT_EQ(SecurityPolicy(SecurityPolicy::Basic256Sha256).asymmetric_encryption_algorithm(),
            "http://www.w3.org/2001/04/xmlenc#rsa-oaep");
  EXPECT_EQ(SecurityPolicy(SecurityPolicy::Aes256Sha256RsaPss).asymmetric_encryption_algorithm(),
            "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256");
}

TEST(SecurityPolicyDeathTest, ProgrammingErrorsStop) {
  // EXPECT_DEATH runs the statement in a child process and matches the text against its stderr, so
  // the message must be written there before the process ends.
  EXPECT_DEATH(SecurityPolicy(SecurityPolicy::None).derive_keys({}, {}),
               "Cannot derive encryption keys for security policy None");
  // None has a plain text block size of 0, so no block count exists for 10 bytes and the call
  // stops rather than returning a number.
  EXPECT_DEATH(SecurityPolicy(SecurityPolicy::None).asymmetric_cipher_text_size(10, 256),
               "Cannot encrypt using security policy None");
  // A default-constructed policy is treated as Unknown, which has no sizes at all, unlike None.
  EXPECT_DEATH(SecurityPolicy().symmetric_signature_size(), "Unknown security policy");
}

}  // namespace

}  // namespace security_policy_test
