#pragma once
// HMAC, AES-CBC without padding, the P_SHA pseudo-random function and random bytes.

#include <cstddef>

#include <tarnwick/crypto/bytes.hpp>
#include <tarnwick/crypto/error.hpp>

namespace tarnwick_crypto {

inline constexpr std::size_t kAesBlockSize = 16;

enum class HashAlgorithm { Sha1, Sha256 };

// n bytes of P_SHA1 / P_SHA256 with secret (the HMAC key) and seed.
SecureBytes p_sha(HashAlgorithm hash, ByteView secret, ByteView seed, std::size_t n);

// The buffer must be exactly 32 (20) bytes; otherwise BadInvalidArgument and it is left unchanged.
Status hmac_sha256_sign(ByteView key, ByteView data, MutableByteView signature);
Status hmac_sha1_sign(ByteView key, ByteView data, MutableByteView signature);

Status check_aes_buffers(std::size_t source_length, std::size_t iv_length, std::size_t destination_length);

Result<std::size_t> aes128_cbc_encrypt(ByteView key, ByteView src, ByteView iv, MutableByteView dst);
Result<std::size_t> aes256_cbc_encrypt(ByteView key, ByteView src, ByteView iv, MutableByteView dst);
Result<std::size_t> aes128_cbc_decrypt(ByteView key, ByteView src, ByteView iv, MutableByteView dst);
Result<std::size_t> aes256_cbc_decrypt(ByteView key, ByteView src, ByteView iv, MutableByteView dst);

// Fills the buffer from OpenSSL's per-thread DRBG; aborts if the generator is unusable.
void fill_random_bytes(MutableByteView buffer);

}  // namespace tarnwick_crypto
