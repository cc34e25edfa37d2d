// The server takes an encrypted password secret apart: no secret, however formed, may read
// outside its buffers. Half of the inputs are encrypted first so that the layout checks
// behind the RSA layer see arbitrary plain text too.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lumvar/log.hpp"
#include "support/target.hpp"
#include "tarnwick/crypto/security_policy.hpp"
#include "tarnwick/crypto/user_identity.hpp"

namespace password_secret {

using namespace tarnwick_crypto;

namespace {

const PrivateKey& server_key() {
  static const PrivateKey key = PrivateKey::generate(1024).value();
  return key;
}

constexpr const char* kAlgorithms[] = {
    "http://www.w3.org/2001/04/xmlenc#rsa-oaep",
    "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256",
    "http://www.w3.org/2001/04/xmlenc#rsa-1_5",
    "http://www.w3.org/2001/04/xmlenc#rsa-oaep-unknown",
};
constexpr SecurityPolicy kPaddings[] = {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes256Sha256RsaPss,
                                        SecurityPolicy::Basic128Rsa15, SecurityPolicy::Basic256};

}  // namespace

LUMVAR_FUZZ_TARGET(password_secret) {
  static const bool quiet = [] {
    lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Off));
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const std::uint8_t selector = data[0];
  const std::size_t nonce_length = data[1] % 48;
  data += 2;
  size -= 2;
  if (size < nonce_length) return 0;
  ByteView nonce(data, nonce_length);
  ByteView rest(data + nonce_length, size - nonce_length);
  const std::size_t choice = (selector >> 1) & 3;

  Bytes secret;
  if (selector & 1) {
    // The rest is a plain text: encrypt it with the padding the algorithm names.
    if (rest.size() > 4 * 128) return 0;
    SecurityPolicy padding = kPaddings[choice];
    PublicKey pub = server_key().public_key();
    secret.resize(padding.asymmetric_cipher_text_size(rest.size(), pub));
    if (!padding.asymmetric_encrypt(pub, rest, secret)) return 0;
  } else {
    secret.assign(rest.begin(), rest.end());
  }
  tarnwick_types::UserNameIdentityToken token;
  token.encryption_algorithm = tarnwick_types::UAString(kAlgorithms[choice]);
  token.password = tarnwick_types::ByteString(std::span<const std::uint8_t>(secret.data(), secret.size()));
  auto result = decrypt_user_identity_token_password(token, nonce, &server_key());
  if (result && *result) {
    if ((*result)->size() > secret.size()) __builtin_trap();
    (void)identity_token_string(**result);
  }
  return 0;
}

}  // namespace password_secret
