/*
 * Times the cryptographic work of a secure channel under five security policies: RSA signing and
 * verifying, RSA encryption and decryption of one block, and symmetric signing plus encryption of
 * a chunk. every_rsa_policy registers one run per policy, passing its enum value as the argument
 * that policy_arg turns back into a policy. Keys, random input and output buffers are prepared
 * before each timed loop, and the RSA benchmarks share one key pair.
 */
#include <benchmark/benchmark.h>

#include "tarnwick/crypto/security_policy.hpp"
#include "tarnwick/crypto/symmetric.hpp"

namespace crypto_bench {

using namespace tarnwick_crypto;

namespace {

const PrivateKey& bench_key() {
  // Generated on the first call and then reused. 2048 bits suits all five policies: it is the
  // upper limit of Basic128Rsa15 and Basic256 and the lower limit of the other three.
  static const PrivateKey key = PrivateKey::generate(2048).value();
  return key;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random_bytes(out);
  return out;
}

SecurityPolicy policy_arg(const benchmark::State& state) {
  // The cast is unchecked, so the argument has to be a value registered by every_rsa_policy.
  return static_cast<SecurityPolicy::Value>(state.range(0));
}

// One OpenSecureChannel-sized proof: sign and verify about a certificate's worth of data.
void BM_CryptoAsymmetricSignVerify(benchmark::State& state) {
  const SecurityPolicy policy = policy_arg(state);
  const PrivateKey& key = bench_key();
  const PublicKey pub = key.public_key();
  const Bytes data = random_bytes(1024);
  // An RSA signature is as long as the modulus, 256 bytes for this key.
  Bytes signature(key.size());
  for (auto _ : state) {
    if (!policy.asymmetric_sign(key, data, signature)) state.SkipWithError("sign failed");
    if (!policy.asymmetric_verify_signature(pub, data, signature)) state.SkipWithError("verify failed");
  }
  state.SetLabel(std::string(policy.name()));
}

// One full RSA block each way.
void BM_CryptoAsymmetricEncryptDecrypt(benchmark::State& state) {
  const SecurityPolicy policy = policy_arg(state);
  const PrivateKey& key = bench_key();
  const PublicKey pub = key.public_key();
  // Padding uses up part of the block, so the plain size depends on the policy; PKCS #1 v1.5, for
  // example, leaves 256 - 11 = 245 bytes.
  const Bytes plain = random_bytes(policy.asymmetric_plain_text_block_size(pub).first);
  Bytes cipher(key.size()), back(key.size());
  for (auto _ : state) {
    if (!policy.asymmetric_encrypt(pub, plain, cipher)) state.SkipWithError("encrypt failed");
    if (!policy.asymmetric_decrypt(key, cipher, back)) state.SkipWithError("decrypt failed");
  }
  state.SetLabel(std::string(policy.name()));
}

// A 64 KiB chunk signed and then encrypted, as a SignAndEncrypt message chunk is.
void BM_CryptoSymmetricSignEncrypt64K(benchmark::State& state) {
  const SecurityPolicy policy = policy_arg(state);
  const DerivedKeys keys = policy.derive_keys(random_bytes(32), random_bytes(32));
  // 65,536 is a multiple of the 16-byte AES block, so the cipher text needs no padding and is as
  // long as the chunk.
  const std::size_t size = 64 * 1024;
  const Bytes chunk = random_bytes(size);
  Bytes signature(policy.symmetric_signature_size());
  Bytes cipher(size);
  for (auto _ : state) {
    if (!policy.symmetric_sign(keys.signing_key, chunk, signature)) state.SkipWithError("sign failed");
    if (!policy.symmetric_encrypt(keys.encryption_key, keys.initialization_vector, chunk, cipher)) {
      state.SkipWithError("encrypt failed");
    }
    benchmark::DoNotOptimize(cipher.data());
  }
  // Counts the chunk once per iteration although it is both signed and encrypted, so the rate
  // covers the two steps together.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.SetLabel(std::string(policy.name()));
}

void every_rsa_policy(benchmark::internal::Benchmark* b) {
  for (auto policy : {SecurityPolicy::Basic128Rsa15, SecurityPolicy::Basic256, SecurityPolicy::Basic256Sha256,
                      SecurityPolicy::Aes128Sha256RsaOaep, SecurityPolicy::Aes256Sha256RsaPss}) {
    b->Arg(policy);
  }
}

}  // namespace

BENCHMARK(BM_CryptoAsymmetricSignVerify)->Apply(every_rsa_policy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CryptoAsymmetricEncryptDecrypt)->Apply(every_rsa_policy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CryptoSymmetricSignEncrypt64K)->Apply(every_rsa_policy)->Unit(benchmark::kMicrosecond);

}  // namespace crypto_bench
