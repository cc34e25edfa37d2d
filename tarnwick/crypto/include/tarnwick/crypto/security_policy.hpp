#pragma once
// The OPC UA security policies and every per-policy choice: names, RSA schemes,
// symmetric algorithms, derived key lengths and acceptable key sizes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tarnwick_types {
class DebugWriter;
}

#include <tarnwick/crypto/bytes.hpp>
#include <tarnwick/crypto/error.hpp>
#include <tarnwick/crypto/keys.hpp>

namespace tarnwick_crypto {

// The three values of one direction of a secure channel, in derivation order.
struct DerivedKeys {
  SecureBytes signing_key;
  SecureBytes encryption_key;
  SecureBytes initialization_vector;
};

class SecurityPolicy {
 public:
  enum Value : std::uint8_t {
    Unknown = 0,
    None = 1,
    Aes128Sha256RsaOaep = 2,
    Basic256Sha256 = 3,
    Aes256Sha256RsaPss = 4,
    Basic128Rsa15 = 5,
    Basic256 = 6,
  };

  constexpr SecurityPolicy() = default;
  constexpr SecurityPolicy(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  constexpr Value value() const { return value_; }

  // Exact, case-sensitive match of the six URIs; anything else logs and gives Unknown.
  static SecurityPolicy from_uri(std::string_view uri);
  // The six short names or the six URIs; anything else logs and gives Unknown.
  static SecurityPolicy from_text(std::string_view text);

  std::string_view to_uri() const;
  // The short name ("Aes128-Sha256-RsaOaep"); Unknown gives "Unknown".
  std::string_view name() const;
  // The debug text: the value's own name ("Aes128Sha256RsaOaep", "None", "Unknown").
  std::string_view variant_name() const;
  void fmt_debug(tarnwick_types::DebugWriter& w) const;

  // URIs written into a SignatureData and into an encrypted user password; None has none.
  std::optional<std::string_view> asymmetric_signature_algorithm() const;
  std::optional<std::string_view> asymmetric_encryption_algorithm() const;

  std::size_t symmetric_signature_size() const;
  // Bytes each RSA block loses to padding: 11, 42 or 66.
  std::size_t asymmetric_padding_overhead() const;
  // (plain-text block size, bytes of the padding-size field) for a key of key_size bytes.
  std::pair<std::size_t, std::size_t> asymmetric_plain_text_block_size(std::size_t key_size) const;
  std::pair<std::size_t, std::size_t> asymmetric_plain_text_block_size(const PublicKey& key) const {
    return asymmetric_plain_text_block_size(key.size());
  }
  std::pair<std::size_t, std::size_t> asymmetric_plain_text_block_size(const PrivateKey& key) const {
    return asymmetric_plain_text_block_size(key.size());
  }
  std::size_t asymmetric_cipher_text_size(std::size_t plain_text_length, std::size_t key_size) const;
  std::size_t asymmetric_cipher_text_size(std::size_t plain_text_length, const PublicKey& key) const {
    return asymmetric_cipher_text_size(plain_text_length, key.size());
  }
  bool is_valid_key_length(std::size_t bits) const;

  std::size_t derived_signing_key_length() const;
  std::size_t derived_encryption_key_length() const;
  std::size_t secure_channel_nonce_length() const;

  // P_SHA1 or P_SHA256 over (secret, seed), split into signing key, encryption key and IV.
  DerivedKeys derive_keys(ByteView secret, ByteView seed) const;

  // HMAC of the policy into a buffer of exactly symmetric_signature_size() bytes.
  Status symmetric_sign(ByteView key, ByteView data, MutableByteView signature) const;
  Status symmetric_verify_signature(ByteView key, ByteView data, ByteView signature) const;
  // AES-CBC without padding; AES-128 or AES-256 by the policy's encryption key length.
  Result<std::size_t> symmetric_encrypt(ByteView key, ByteView iv, ByteView src, MutableByteView dst) const;
  Result<std::size_t> symmetric_decrypt(ByteView key, ByteView iv, ByteView src, MutableByteView dst) const;

  // The signature buffer must be exactly the key size.
  Result<std::size_t> asymmetric_sign(const PrivateKey& key, ByteView data, MutableByteView signature) const;
  Status asymmetric_verify_signature(const PublicKey& key, ByteView data, ByteView signature) const;
  // The destination must hold asymmetric_cipher_text_size() bytes.
  Result<std::size_t> asymmetric_encrypt(const PublicKey& key, ByteView plain, MutableByteView dst) const;
  // The cipher text must be whole key-size blocks and the destination at least as long.
  Result<std::size_t> asymmetric_decrypt(const PrivateKey& key, ByteView cipher, MutableByteView dst) const;

 private:
  Value value_ = Unknown;
};

// Programming errors (asking Unknown for a property, deriving keys for None) stop the program.
[[noreturn]] void policy_programming_error(std::string_view message);

}  // namespace tarnwick_crypto
