/*
 * Protects a user's password on its way to the server and recovers it there, and checks the
 * signature that goes with an X.509 identity token. On the sending side
 * encrypt_user_name_token_password decides from policies and mode whether the password goes out
 * plain, encrypted or not at all. On the receiving side the token's algorithm URI alone selects
 * the path: none means a plain password, a known one leads to decrypt_secret. encrypt_with and
 * decrypt_secret share one layout, a 4-byte little-endian length, the password, then the server
 * nonce, and must change together.
 */
#include <tarnwick/crypto/user_identity.hpp>

#include <cstring>

#include <fmt/format.h>
#include <lumvar/log.hpp>

#include "text_util.hpp"

namespace tarnwick_crypto {

namespace {

constexpr std::string_view kIdentityTarget = "tarnwick_crypto::user_identity";
constexpr std::string_view kRsa15 = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

std::unexpected<Error> refuse_mode() { return fail(status::BadSecurityChecksFailed, "Invalid message security mode"); }
std::unexpected<Error> unknown_token_policy() {
  return fail(status::BadSecurityPolicyRejected, "Unknown user token security policy");
}

// Leaves the encryption algorithm unset, which is how decrypt_user_identity_token_password
// recognises a plain password.
Result<EncryptedPassword> plain_password(const tarnwick_types::UserTokenPolicy& token_policy, ByteView password, bool warn) {
  if (warn) {
    LUMVAR_WARN(kIdentityTarget,
                "A user identity's password is being sent over the network in plain text. This could be a serious "
                "security issue");
  }
  return EncryptedPassword{token_policy.policy_id, tarnwick_types::ByteString(password), tarnwick_types::UAString()};
}

// Builds length, password and nonce, then encrypts them with the server's key. The length counts
// password and nonce but not itself: a 5-byte password and a 32-byte nonce give 37, the header 25
// 00 00 00 and 41 bytes to encrypt.
Result<EncryptedPassword> encrypt_with(SecurityPolicy policy, const tarnwick_types::UserTokenPolicy& token_policy,
                                       ByteView server_nonce, const X509Certificate* server_cert, ByteView password) {
  // The certificate is a pointer because plain passwords do without one; only this path requires
  // it.
  if (server_cert == nullptr) {
    return fail(status::BadCertificateInvalid, "Cannot encrypt the password without the server certificate");
  }
  // The length field has 32 bits, so the sum is checked before it is narrowed.
  if (password.size() + server_nonce.size() > 0xFFFFFFFFu) return fail(status::BadEncodingError, "Password too long");
  const auto length = static_cast<std::uint32_t>(password.size() + server_nonce.size());
  SecureBytes secret;
  // Reserved in one go so that growing the buffer does not move the password around in memory.
  secret.reserve(4 + length);
  for (int shift = 0; shift < 32; shift += 8) secret.push_back(static_cast<std::uint8_t>(length >> shift));
  secret.insert(secret.end(), password.begin(), password.end());
  secret.insert(secret.end(), server_nonce.begin(), server_nonce.end());

  auto key = server_cert->public_key();
  if (!key) return std::unexpected(key.error());
  // The buffer gets the size the policy computes for this key, and is cut afterwards to what was
  // really written.
  Bytes encrypted(policy.asymmetric_cipher_text_size(secret.size(), *key));
  auto written = policy.asymmetric_encrypt(*key, secret, encrypted);
  if (!written) return fail(status::BadEncodingError, written.error().fmt_text());
  encrypted.resize(*written);
  return EncryptedPassword{token_policy.policy_id, tarnwick_types::ByteString(std::move(encrypted)),
                           tarnwick_types::UAString(*policy.asymmetric_encryption_algorithm())};
}

// Decrypts the secret block by block with the padding of `policy` and checks its layout.
Result<SecureBytes> decrypt_secret(SecurityPolicy policy, ByteView secret, ByteView server_nonce,
                                   const PrivateKey& server_key) {
  if (secret.empty()) return fail(status::BadDecodingError, "Missing server secret");
  // The secret is a run of RSA blocks, each as long as the key. With a 256-byte key, 512 bytes are
  // two blocks and 300 bytes are refused. A size of zero is tested first, since it would divide by
  // zero.
  const std::size_t k = server_key.size();
  // The same answer as a failed block, so the layout cannot be probed through it.
  if (k == 0 || secret.size() % k != 0) return fail(status::BadDecodingError, "PKeyError");
  // RSA padding makes the plaintext shorter than the ciphertext, so a buffer of the secret's size
  // has room for it.
  SecureBytes plain(secret.size(), 0);
  auto decrypted = policy.asymmetric_decrypt(server_key, secret, plain);
  if (!decrypted) return fail(status::BadDecodingError, "PKeyError");
  const std::size_t p = *decrypted;
  if (p < 4) return fail(status::BadDecodingError, "Invalid plaintext size");
  // The announced length is widened before any arithmetic, and checked against what was
  // decrypted before a byte beyond the header is read.
  const std::uint64_t announced = static_cast<std::uint64_t>(plain[0]) | static_cast<std::uint64_t>(plain[1]) << 8 |
                                  static_cast<std::uint64_t>(plain[2]) << 16 | static_cast<std::uint64_t>(plain[3]) << 24;
  // In 32 bits an announced length of 0xFFFFFFFF plus 4 would wrap to 3 and slip past the
  // comparison below; in 64 bits it stays large and is refused.
  const std::uint64_t end = announced + 4;
  if (p < end) return fail(status::BadDecodingError, "Invalid plaintext size");
  if (p > end) {
    // Bytes after the announced end are accepted only if they are all zero. They are ORed together
    // without an early exit, so the loop takes the same course wherever a non-zero byte sits.
    std::uint8_t tail = 0;
    for (std::size_t i = static_cast<std::size_t>(end); i < p; ++i) tail |= plain[i];
    if (tail != 0) return fail(status::BadDecodingError, "Non-zero padding bytes in decrypted password");
  }
  const std::size_t n = server_nonce.size();
  // Keeps the subtraction below from wrapping and password_end from falling before the header.
  // With 37 announced and a 32-byte nonce, end is 41, password_end is 9 and the password is bytes
  // 4 to 8.
  if (announced < n) return fail(status::BadDecodingError, "Invalid plaintext size");
  const std::size_t password_end = static_cast<std::size_t>(end) - n;
  // The nonce ties the secret to this server's challenge: one encrypted for a different nonce is
  // refused even though it decrypts properly.
  if (!constant_time_equal(ByteView(plain.data() + password_end, n), server_nonce)) {
    return fail(status::BadDecodingError, "Invalid nonce");
  }
  return SecureBytes(plain.begin() + 4, plain.begin() + static_cast<std::ptrdiff_t>(password_end));
}

}  // namespace

// A security policy in the token policy takes precedence, and the channel's policy is used only
// when the token names none. The channel mode then decides whether that combination is allowed,
// and whether a plain password deserves a warning.
Result<EncryptedPassword> encrypt_user_name_token_password(SecurityPolicy channel_policy,
                                                           MessageSecurityMode channel_mode,
                                                           const tarnwick_types::UserTokenPolicy& token_policy,
                                                           ByteView server_nonce,
                                                           const X509Certificate* server_cert, ByteView password) {
  using Mode = MessageSecurityMode;
  // Null and empty URIs both count as "not given"; an unrecognised URI does count as given and is
  // refused below.
  const bool token_policy_given = !token_policy.security_policy_uri.is_null() && !token_policy.security_policy_uri.is_empty();
  if (token_policy_given) {
    const SecurityPolicy token = SecurityPolicy::from_text(token_policy.security_policy_uri.view());
    if (token == SecurityPolicy::Unknown || channel_policy == SecurityPolicy::Unknown) return unknown_token_policy();
    const bool token_none = token == SecurityPolicy::None;
    if (channel_policy == SecurityPolicy::None) {
      switch (channel_mode) {
        case Mode::Invalid: return refuse_mode();
        // The channel has no security policy of its own here, so a token policy of None sends the
        // password readable, with a warning. Any other token policy encrypts it whatever the
        // channel does.
        case Mode::None:
        case Mode::SignAndEncrypt:
          if (token_none) return plain_password(token_policy, password, true);
          return encrypt_with(token, token_policy, server_nonce, server_cert, password);
        case Mode::Sign:
          // Leaves the switch for the refusal after it: signing alone does not hide a password,
          // and the token policy brings no encryption.
          if (token_none) break;
          return encrypt_with(token, token_policy, server_nonce, server_cert, password);
      }
    } else {
      switch (channel_mode) {
        case Mode::Invalid:
        case Mode::None: return refuse_mode();
        case Mode::Sign:
          if (token_none) break;
          return encrypt_with(token, token_policy, server_nonce, server_cert, password);
        case Mode::SignAndEncrypt:
          // No warning, because the channel itself encrypts the message that carries the password.
          if (token_none) return plain_password(token_policy, password, false);
          return encrypt_with(token, token_policy, server_nonce, server_cert, password);
      }
    }
    // Sign mode gets here through the breaks above, with a token policy of None. The refuse_mode()
    // after it catches mode values that no case handles.
    if (channel_mode == Mode::Sign) {
      return fail(status::BadSecurityPolicyRejected,
                  "User token policy security policy is None but message security mode is Sign");
    }
    return refuse_mode();
  }

  if (channel_policy == SecurityPolicy::Unknown) return unknown_token_policy();
  if (channel_policy == SecurityPolicy::None) {
    if (channel_mode == Mode::None) return plain_password(token_policy, password, true);
    // Without a token policy the channel's policy would have to encrypt the password, and None has
    // no algorithm for that.
    if (channel_mode == Mode::Sign || channel_mode == Mode::SignAndEncrypt) {
      return fail(status::BadSecurityPolicyRejected, "Security policy does not support asymmetric encryption");
    }
    return refuse_mode();
  }
  if (channel_mode == Mode::Sign || channel_mode == Mode::SignAndEncrypt) {
    return encrypt_with(channel_policy, token_policy, server_nonce, server_cert, password);
  }
  // Reached under a real channel policy when the mode is neither Sign nor SignAndEncrypt.
  return refuse_mode();
}

// Has three outcomes: an error, an empty optional when an unencrypted token has a null password,
// or the password bytes. Callers must test both layers before using the value.
Result<std::optional<SecureBytes>> decrypt_user_identity_token_password(
    const tarnwick_types::UserNameIdentityToken& token, ByteView server_nonce, const PrivateKey* server_key) {
  if (token.encryption_algorithm.is_null() || token.encryption_algorithm.is_empty()) {
    if (token.password.is_null()) return std::optional<SecureBytes>();
    return std::optional<SecureBytes>(secure_copy(token.password.view()));
  }
  const std::string_view algorithm = token.encryption_algorithm.view();
  // The policy serves only to select the RSA padding that goes with the algorithm URI; it need not
  // be the policy of the channel or of the token.
  SecurityPolicy padding = SecurityPolicy::Unknown;
  if (algorithm == kRsaOaepSha256) padding = SecurityPolicy::Aes256Sha256RsaPss;
  else if (algorithm == kRsaOaep) padding = SecurityPolicy::Basic256Sha256;
  else if (algorithm == kRsa15) padding = SecurityPolicy::Basic128Rsa15;
  if (padding == SecurityPolicy::Unknown) {
    LUMVAR_ERROR(kIdentityTarget, fmt::format("decrypt_user_identity_token_password has rejected unsupported user identity "
                                      "encryption algorithm \"{}\"",
                                      algorithm));
    return fail(status::BadIdentityTokenInvalid,
                fmt::format("Identity token rejected, unsupported encryption algorithm {}", algorithm));
  }
  // Checked only now, so that plain passwords can be read without a server key.
  if (server_key == nullptr) return std::unexpected(identity_token_decrypt_error());
  auto plain = decrypt_secret(padding, token.password.view(), server_nonce, *server_key);
  if (!plain) return std::unexpected(plain.error());
  return std::optional<SecureBytes>(std::move(*plain));
}

// This and the next two functions skip the URI lookup: the caller fixes the padding, and the
// layout and nonce checks of decrypt_secret still apply.
Result<SecureBytes> decrypt_password_secret_oaep_sha256(ByteView secret, ByteView server_nonce,
                                                        const PrivateKey& server_key) {
  return decrypt_secret(SecurityPolicy::Aes256Sha256RsaPss, secret, server_nonce, server_key);
}

Result<SecureBytes> decrypt_password_secret_oaep(ByteView secret, ByteView server_nonce, const PrivateKey& server_key) {
  return decrypt_secret(SecurityPolicy::Basic256Sha256, secret, server_nonce, server_key);
}

Result<SecureBytes> decrypt_password_secret_pkcs1(ByteView secret, ByteView server_nonce,
                                                  const PrivateKey& server_key) {
  return decrypt_secret(SecurityPolicy::Basic128Rsa15, secret, server_nonce, server_key);
}

// The user's certificate provides the key, and the signed data is the server's certificate plus
// its nonce. Only the signature is checked here; validity dates are the business of
// X509Certificate::is_time_valid.
Status verify_x509_identity_token(const tarnwick_types::X509IdentityToken& token, const SignatureData& signature,
                                  SecurityPolicy policy, const X509Certificate& server_cert, ByteView server_nonce) {
  auto cert = X509Certificate::from_byte_string(token.certificate_data.view());
  if (!cert) return std::unexpected(cert.error());
  return verify_signature_data(signature, policy, *cert, server_cert, server_nonce);
}

Error identity_token_decrypt_error() {
  return Error::make(status::BadIdentityTokenInvalid, "Failed to decrypt identity token password");
}

// Passwords arrive as raw bytes and must be valid UTF-8 to become a string. The bytes 61 62 FF
// fail with index 2; the message gives the position but none of the password.
Result<SecureString> identity_token_string(const SecureBytes& password) {
  std::string_view text(reinterpret_cast<const char*>(password.data()), password.size());
  if (auto offset = detail::utf8_error_offset(text)) {
    return fail(status::BadIdentityTokenInvalid,
                fmt::format("Failed to decode identity token to string: invalid utf-8 sequence from index {}", *offset));
  }
  return make_secure_string(text);
}

}  // namespace tarnwick_crypto
