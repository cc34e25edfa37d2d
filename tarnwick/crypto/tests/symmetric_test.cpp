/*
 * Compares key derivation, HMAC and AES-CBC with independent references. One-shot OpenSSL HMAC
 * calls are built up into a plain reference stream, which checks p_sha directly and then
 * derive_keys, whose output must be consecutive slices of that stream. Most inputs are random, and
 * published vectors anchor the results to fixed answers. The remaining tests fix the buffer size
 * rules and the status and text of each refusal.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <tarnwick/crypto/security_policy.hpp>
#include <tarnwick/crypto/symmetric.hpp>

#include "test_support.hpp"

namespace symmetric_test {

using namespace tarnwick_crypto;

namespace {

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Two digits make one byte, so "6bc1" gives 0x6b and 0xc1. An odd last digit is dropped, and
  // stoi throws if a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

Bytes hmac_ref(const EVP_MD* md, ByteView key, ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // The buffer fits the largest digest; HMAC stores the real size in length, 20 for SHA-1 and 32
  // for SHA-256, and only that part is returned.
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &length);
  return Bytes(out, out + length);
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The pseudo-random function written out plainly over one-shot HMAC calls.
Bytes p_hash_ref(const EVP_MD* md, ByteView secret, ByteView seed, std::size_t n) {
  Bytes out;
  // The chain starts from the seed. Each round replaces a with the HMAC of the previous a alone,
  // then emits the HMAC of a followed by the seed; the emitted block never feeds the chain.
  Bytes a(seed.begin(), seed.end());
  while (out.size() < n) {
    a = hmac_ref(md, secret, a);
    Bytes block = hmac_ref(md, secret, concat(a, seed));
    out.insert(out.end(), block.begin(), block.end());
  }
  // Whole blocks are appended, so the tail is cut off: 33 bytes with SHA-256 take two rounds, 64
  // bytes, of which 33 remain.
  out.resize(n);
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random_bytes(out);
  return out;
}

// Copies into ordinary Bytes so derived keys can be compared with the reference values.
Bytes plain(const SecureBytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }

TEST(PSha, FirstBlockAndOneByteMoreMatchTheDefinition) {
  Bytes secret = random_bytes(32), seed = random_bytes(32);
  Bytes a1 = hmac_ref(EVP_sha1(), secret, seed);
  Bytes first = hmac_ref(EVP_sha1(), secret, concat(a1, seed));
  EXPECT_EQ(plain(p_sha(HashAlgorithm::Sha1, secret, seed, 20)), first);
  // The second link is computed from the first link, not from the first output block.
  Bytes a2 = hmac_ref(EVP_sha1(), secret, a1);
  Bytes second = hmac_ref(EVP_sha1(), secret, concat(a2, seed));
  Bytes expected21 = first;
  // 21 bytes is one more than a SHA-1 digest, so the second round must run and give up just its
  // first byte.
  expected21.push_back(second[0]);
  EXPECT_EQ(plain(p_sha(HashAlgorithm::Sha1, secret, seed, 21)), expected21);
}

TEST(PSha, MatchesReferenceForManyLengthsAndEmptySeed) {
  // 31, 32 and 33 straddle one SHA-256 block. 72 and 80 are totals that derive_keys needs, 24 + 32
  // + 16 and 32 + 32 + 16, and 0 must give an empty result.
  for (std::size_t n : {0u, 1u, 16u, 31u, 32u, 33u, 64u, 72u, 80u, 200u}) {
    for (std::size_t seed_length : {0u, 16u, 32u}) {
      Bytes secret = random_bytes(32), seed = random_bytes(seed_length);
      EXPECT_EQ(plain(p_sha(HashAlgorithm::Sha1, secret, seed, n)), p_hash_ref(EVP_sha1(), secret, seed, n));
      EXPECT_EQ(plain(p_sha(HashAlgorithm::Sha256, secret, seed, n)), p_hash_ref(EVP_sha256(), secret, seed, n));
    }
  }
}

TEST(PSha, PublishedSha256Vector) {
  // The TLS 1.2 PRF test vector for SHA-256: the label is simply a prefix of the seed.
  Bytes secret = from_hex("9b63232436de25e783fae7d5b7c17e88");
  Bytes seed = test_support::bytes_of("test label");
  Bytes tail = from_hex("a0ba9f936cda311827a6f796ffd5198c");
  // The label has to come before the seed bytes. The 100 expected bytes take four SHA-256 rounds,
  // the last one cut short.
  seed.insert(seed.end(), tail.begin(), tail.end());
  Bytes expected = from_hex(
      "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f707"
      "7def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
  EXPECT_EQ(plain(p_sha(HashAlgorithm::Sha256, secret, seed, expected.size())), expected);
}

TEST(DeriveKeys, SplitsOneStreamPerPolicy) {
  struct Row {
    SecurityPolicy policy;
    const EVP_MD* md;
    std::size_t signing, encryption;
  };
  const Row rows[] = {
      {SecurityPolicy::Basic128Rsa15, EVP_sha1(), 16, 16},
      {SecurityPolicy::Basic256, EVP_sha1(), 24, 32},
      {SecurityPolicy::Basic256Sha256, EVP_sha256(), 32, 32},
      {SecurityPolicy::Aes128Sha256RsaOaep, EVP_sha256(), 32, 16},
      {SecurityPolicy::Aes256Sha256RsaPss, EVP_sha256(), 32, 32},
  };
  Bytes secret = random_bytes(32), seed = random_bytes(32);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.policy.name()));
    // The last 16 bytes are the initialization vector, one AES block. For Basic256 the total is 24
    // + 32 + 16 = 72: signing key in bytes 0 to 23, encryption key in 24 to 55, vector in 56 to
    // 71.
    const std::size_t total = row.signing + row.encryption + 16;
    Bytes stream = p_hash_ref(row.md, secret, seed, total);
    DerivedKeys keys = row.policy.derive_keys(secret, seed);
    EXPECT_EQ(plain(keys.signing_key), Bytes(stream.begin(), stream.begin() + row.signing));
    EXPECT_EQ(plain(keys.encryption_key),
              Bytes(stream.begin() + row.signing, stream.begin() + row.signing + row.encryption));
    EXPECT_EQ(plain(keys.initialization_vector), Bytes(stream.begin() + row.signing + row.encryption, stream.end()));
    // Secret and seed have the same type and length here, so the compiler would not notice them
    // being exchanged; the keys must differ when they are.
    DerivedKeys swapped = row.policy.derive_keys(seed, secret);
    EXPECT_NE(plain(swapped.encryption_key), plain(keys.encryption_key));
  }
}

TEST(Hmac, BufferMustHaveTheExactSize) {
  Bytes key = random_bytes(32), data = test_support::bytes_of("chunk");
  for (std::size_t size : {31u, 33u}) {
    // The 0xAA fill lets the comparison below show that a refused call wrote nothing. A buffer one
    // byte too long is refused just like one too short.
    Bytes buffer(size, 0xAA);
    auto result = hmac_sha256_sign(key, data, buffer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, status::BadInvalidArgument);
    EXPECT_EQ(result.error().context,
              "Signature buffer length must be exactly 32 bytes to receive hmac_sha256 signature");
    EXPECT_EQ(buffer, Bytes(size, 0xAA));
  }
  // One byte short of the 20 that SHA-1 needs.
  Bytes buffer20(19);
  EXPECT_EQ(hmac_sha1_sign(key, data, buffer20).error().context,
            "Signature buffer length must be exactly 20 bytes to receive hmac_sha1 signature");
  Bytes out32(32), out20(20);
  ASSERT_TRUE(hmac_sha256_sign(key, data, out32));
  ASSERT_TRUE(hmac_sha1_sign(key, data, out20));
  EXPECT_EQ(out32, hmac_ref(EVP_sha256(), key, data));
  EXPECT_EQ(out20, hmac_ref(EVP_sha1(), key, data));
}

TEST(Hmac, VerifyPerPolicy) {
  // One 32-byte key serves every policy, because HMAC takes keys of any length, even where the
  // derived signing key would be 16 or 24 bytes.
  Bytes key = random_bytes(32), data = random_bytes(1000);
  for (SecurityPolicy policy : {SecurityPolicy::Basic128Rsa15, SecurityPolicy::Basic256, SecurityPolicy::Basic256Sha256,
                                SecurityPolicy::Aes128Sha256RsaOaep, SecurityPolicy::Aes256Sha256RsaPss}) {
    SCOPED_TRACE(std::string(policy.name()));
    // Sized from the policy, since signing demands the exact length.
    Bytes signature(policy.symmetric_signature_size());
    ASSERT_TRUE(policy.symmetric_sign(key, data, signature));
    EXPECT_TRUE(policy.symmetric_verify_signature(key, data, signature));
    Bytes tampered = signature;
    // Changing the last byte catches a comparison that stops early.
    tampered.back() ^= 1;
    auto bad = policy.symmetric_verify_signature(key, data, tampered);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, status::BadSecurityChecksFailed);
    Bytes longer = signature;
    // The correct signature followed by a zero byte must fail, so the length counts as well as the
    // leading bytes.
    longer.push_back(0);
    EXPECT_FALSE(policy.symmetric_verify_signature(key, data, longer));
  }
  // 19 bytes where Basic256 expects 20. The refusal lists them in decimal, and 255 shows they are
  // printed as unsigned values.
  Bytes short_signature{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 255};
  auto result = SecurityPolicy(SecurityPolicy::Basic256).symmetric_verify_signature(key, data, short_signature);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, status::BadSecurityChecksFailed);
  EXPECT_EQ(result.error().context,
            "Signature invalid: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 255]");
  // None refuses to verify even an empty signature, and does so with an error result rather than
  // by ending the process.
  EXPECT_EQ(SecurityPolicy(SecurityPolicy::None).symmetric_verify_signature(key, data, {}).error().context,
            "Cannot verify signature using security policy None");
}

TEST(Aes, BufferChecksInOrder) {
  // Arguments are the source, IV and destination lengths. The destination must hold the source
  // plus one spare block, 32 + 16 = 48, so 47 is one byte short.
  auto small = check_aes_buffers(32, 16, 47);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().status, status::BadUnexpectedError);
  EXPECT_EQ(small.error().context, "Destination buffer is too small (47) expected 32 + 16");
  EXPECT_TRUE(check_aes_buffers(32, 16, 48));
  EXPECT_EQ(check_aes_buffers(32, 15, 48).error().context, "IV is not an expected size (15), expected 16");
  // 64 leaves room for 33 + 16 = 49, so the block multiple is the only rule broken.
  EXPECT_EQ(check_aes_buffers(33, 16, 64).error().context,
            "Source length (33) is not a multiple of block size (16), got 33");
}

TEST(Aes, KnownAnswerAndRoundTrip) {
  // NIST SP 800-38A, CBC, first block.
  Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
  Bytes plain_block = from_hex("6bc1bee22e409f96e93d7e117393172a");
  // Exactly one block is enough for a one-block source: no padding is added, and the encrypt call
  // does not ask for the spare block that check_aes_buffers wants.
  Bytes out(16);
  ASSERT_EQ(aes128_cbc_encrypt(from_hex("2b7e151628aed2a6abf7158809cf4f3c"), plain_block, iv, out).value(), 16u);
  EXPECT_EQ(out, from_hex("7649abac8119b246cee98e9b12e9197d"));
  Bytes key256 = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  // Uses the same IV again, so the first call must have left it unchanged for this answer to
  // match.
  ASSERT_TRUE(aes256_cbc_encrypt(key256, plain_block, iv, out));
  EXPECT_EQ(out, from_hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"));

  Bytes data = random_bytes(65536), key = random_bytes(32), cipher(65536 + 16), back(65536 + 16);
  ASSERT_EQ(aes256_cbc_encrypt(key, data, iv, cipher).value(), 65536u);
  // Only the 65536 bytes written are passed on; the spare 16 in the buffer are not cipher text and
  // would decrypt to an extra block.
  ASSERT_EQ(aes256_cbc_decrypt(key, ByteView(cipher).first(65536), iv, back).value(), 65536u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 65536), data);
}

TEST(Aes, RefusesPartialBlocksAndSmallDestinations) {
  Bytes key = random_bytes(16), iv = random_bytes(16), dst(64);
  // Empty input is a whole number of blocks, so it succeeds with 0 bytes written.
  EXPECT_EQ(aes128_cbc_encrypt(key, {}, iv, dst).value(), 0u);
  // 17 bytes is one block and one byte over. As nothing pads the input, encryption and decryption
  // both refuse it, each with its own text.
  auto partial = aes128_cbc_encrypt(key, random_bytes(17), iv, dst);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().status, status::BadUnexpectedError);
  EXPECT_EQ(partial.error().context, "Padding error");
  EXPECT_EQ(aes128_cbc_decrypt(key, random_bytes(17), iv, dst).error().context, "Unpad Error");
  Bytes small(16);
  // The source is valid here but needs 32 bytes of output and gets 16; the text is the same as for
  // a partial block.
  EXPECT_EQ(aes128_cbc_encrypt(key, random_bytes(32), iv, small).error().context, "Padding error");
}

TEST(Random, FillsDistinctBuffers) {
  Bytes a(32), b(32);
  fill_random_bytes(a);
  fill_random_bytes(b);
  // Two random 32-byte buffers match with a chance of 1 in 2^256, so equality would mean that the
  // fill did not happen or repeated itself.
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32, 0));
}

}  // namespace

}  // namespace symmetric_test
