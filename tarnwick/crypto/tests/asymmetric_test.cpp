#include <gtest/gtest.h>

#include <tarnwick/crypto/security_policy.hpp>
#include <tarnwick/crypto/symmetric.hpp>

#include "test_support.hpp"

namespace asymmetric_test {

using namespace tarnwick_crypto;

namespace {

const SecurityPolicy kRsaPolicies[] = {SecurityPolicy::Basic128Rsa15, SecurityPolicy::Basic256,
                                       SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep,
                                       SecurityPolicy::Aes256Sha256RsaPss};

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random_bytes(out);
  return out;
}

TEST(Asymmetric, SignAndVerifyPerPolicy) {
  const PrivateKey& key = test_support::rsa_key(2048);
  PublicKey pub = key.public_key();
  Bytes data = random_bytes(300);
  for (SecurityPolicy policy : kRsaPolicies) {
    SCOPED_TRACE(std::string(policy.name()));
    Bytes signature(key.size());
    ASSERT_EQ(policy.asymmetric_sign(key, data, signature).value(), 256u);
    EXPECT_TRUE(policy.asymmetric_verify_signature(pub, data, signature));
    Bytes changed = data;
    changed[7] ^= 0x01;
    auto mismatch = policy.asymmetric_verify_signature(pub, changed, signature);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().status, status::BadSecurityChecksFailed);
    EXPECT_EQ(mismatch.error().context, "Signature mismatch");
    EXPECT_FALSE(policy.asymmetric_verify_signature(pub, data, ByteView(signature).first(255)));
  }
}

TEST(Asymmetric, SchemesDifferBetweenHashes) {
  // A SHA-1 signature must not pass as a SHA-256 one, nor PKCS#1 v1.5 as PSS.
  const PrivateKey& key = test_support::rsa_key(2048);
  Bytes data = random_bytes(64), signature(256);
  ASSERT_TRUE(SecurityPolicy(SecurityPolicy::Basic256).asymmetric_sign(key, data, signature));
  EXPECT_FALSE(SecurityPolicy(SecurityPolicy::Basic256Sha256).asymmetric_verify_signature(key.public_key(), data, signature));
  ASSERT_TRUE(SecurityPolicy(SecurityPolicy::Basic256Sha256).asymmetric_sign(key, data, signature));
  EXPECT_FALSE(
      SecurityPolicy(SecurityPolicy::Aes256Sha256RsaPss).asymmetric_verify_signature(key.public_key(), data, signature));
}

TEST(Asymmetric, PssSignaturesAreRandomisedAndPkcs1AreNot) {
  const PrivateKey& key = test_support::rsa_key(2048);
  Bytes data = random_bytes(64), a(256), b(256);
  SecurityPolicy pss = SecurityPolicy::Aes256Sha256RsaPss;
  ASSERT_TRUE(pss.asymmetric_sign(key, data, a));
  ASSERT_TRUE(pss.asymmetric_sign(key, data, b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(pss.asymmetric_verify_signature(key.public_key(), data, a));
  EXPECT_TRUE(pss.asymmetric_verify_signature(key.public_key(), data, b));
  SecurityPolicy pkcs1 = SecurityPolicy::Basic256Sha256;
  ASSERT_TRUE(pkcs1.asymmetric_sign(key, data, a));
  ASSERT_TRUE(pkcs1.asymmetric_sign(key, data, b));
  EXPECT_EQ(a, b);
}

TEST(Asymmetric, EncryptDecryptRoundTripsAcrossBlockBoundaries) {
  const PrivateKey& key = test_support::rsa_key(2048);
  PublicKey pub = key.public_key();
  for (SecurityPolicy policy : kRsaPolicies) {
    SCOPED_TRACE(std::string(policy.name()));
    const std::size_t block = policy.asymmetric_plain_text_block_size(pub).first;
    for (std::size_t length : {std::size_t{1}, block, block + 1, 3 * block}) {
      Bytes plain = random_bytes(length);
      Bytes cipher(policy.asymmetric_cipher_text_size(length, pub));
      ASSERT_EQ(policy.asymmetric_encrypt(pub, plain, cipher).value(), cipher.size());
      Bytes back(cipher.size());
      auto written = policy.asymmetric_decrypt(key, cipher, back);
      ASSERT_TRUE(written) << written.error().fmt_text();
      back.resize(*written);
      EXPECT_EQ(back, plain);
    }
  }
  Bytes cipher(512), plain = random_bytes(215);
  SecurityPolicy policy = SecurityPolicy::Basic256Sha256;
  EXPECT_EQ(policy.asymmetric_encrypt(pub, plain, cipher).value(), 512u);
  Bytes empty;
  EXPECT_EQ(policy.asymmetric_encrypt(pub, empty, cipher).value(), 0u);
}

TEST(Asymmetric, DecryptFailuresLookAlikeForEveryPadding) {
  const PrivateKey& key = test_support::rsa_key(2048);
  const PrivateKey& other = test_support::rsa_key(2048, 1);
  for (SecurityPolicy policy : kRsaPolicies) {
    SCOPED_TRACE(std::string(policy.name()));
    Bytes plain = random_bytes(100), cipher(256), back(512);
    ASSERT_TRUE(policy.asymmetric_encrypt(key.public_key(), plain, cipher));
    auto wrong_key = policy.asymmetric_decrypt(other, cipher, back);
    auto garbage = policy.asymmetric_decrypt(key, random_bytes(256), back);
    auto partial = policy.asymmetric_decrypt(key, ByteView(cipher).first(255), back);
    for (const auto& result : {wrong_key, garbage, partial}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().status, status::BadSecurityChecksFailed);
      EXPECT_EQ(result.error().context, "PKeyError");
    }
  }
}

TEST(Asymmetric, NoneAndBadBuffersAreRefused) {
  const PrivateKey& key = test_support::rsa_key(2048);
  SecurityPolicy none = SecurityPolicy::None;
  Bytes buffer(256), data{1, 2, 3};
  EXPECT_EQ(none.asymmetric_sign(key, data, buffer).error().context, "Cannot sign using security policy None");
  EXPECT_EQ(none.asymmetric_verify_signature(key.public_key(), data, buffer).error().context,
            "Cannot verify signature using security policy None");
  EXPECT_EQ(none.asymmetric_encrypt(key.public_key(), data, buffer).error().context,
            "Cannot encrypt using security policy None");
  EXPECT_EQ(none.asymmetric_decrypt(key, buffer, buffer).error().status, status::BadInternalError);
  SecurityPolicy policy = SecurityPolicy::Basic256Sha256;
  Bytes small(255);
  EXPECT_FALSE(policy.asymmetric_sign(key, data, small));
  EXPECT_FALSE(policy.asymmetric_encrypt(key.public_key(), data, small));
  Bytes cipher(256);
  ASSERT_TRUE(policy.asymmetric_encrypt(key.public_key(), data, cipher));
  EXPECT_EQ(policy.asymmetric_decrypt(key, cipher, small).error().status, status::BadInvalidArgument);
}

TEST(Asymmetric, KeySizesFromOneToFourKilobits) {
  for (unsigned bits : {1024u, 4096u}) {
    const PrivateKey& key = test_support::rsa_key(bits);
    EXPECT_EQ(key.size(), bits / 8);
    EXPECT_EQ(key.bits(), bits);
    SecurityPolicy policy = bits == 1024 ? SecurityPolicy::Basic128Rsa15 : SecurityPolicy::Aes256Sha256RsaPss;
    Bytes data = random_bytes(700), signature(key.size());
    ASSERT_TRUE(policy.asymmetric_sign(key, data, signature));
    EXPECT_TRUE(policy.asymmetric_verify_signature(key.public_key(), data, signature));
    Bytes cipher(policy.asymmetric_cipher_text_size(data.size(), key.public_key())), back(cipher.size());
    ASSERT_TRUE(policy.asymmetric_encrypt(key.public_key(), data, cipher));
    back.resize(policy.asymmetric_decrypt(key, cipher, back).value());
    EXPECT_EQ(back, data);
  }
}

TEST(Keys, Pkcs8RoundTripAndRsaOnly) {
  const PrivateKey& key = test_support::rsa_key(2048);
  SecureBytes der = key.to_pkcs8_der();
  auto back = PrivateKey::from_pkcs8_der(der);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bits(), 2048u);
  Bytes data{1, 2, 3}, signature(256);
  ASSERT_TRUE(SecurityPolicy(SecurityPolicy::Basic256Sha256).asymmetric_sign(*back, data, signature));
  EXPECT_TRUE(SecurityPolicy(SecurityPolicy::Basic256Sha256).asymmetric_verify_signature(key.public_key(), data, signature));
  Bytes truncated(der.begin(), der.end() - 1);
  EXPECT_FALSE(PrivateKey::from_pkcs8_der(truncated));
  EXPECT_FALSE(PrivateKey::from_pkcs1_der(der));
}

}  // namespace

}  // namespace asymmetric_test
