/*
 * Maps each OPC UA security policy to its names, sizes and algorithms, and runs the signing,
 * encryption and key derivation that follow from them. Symmetric work goes to the HMAC and AES
 * helpers; RSA work goes through rsa_context, which sets the padding and digest for the policy.
 * The size methods must agree with those choices, because encryption cuts its blocks by them.
 * Asking an Unknown policy for a property mostly ends the process, while the RSA operations and
 * the AES calls return an error for it instead.
 */
#include <tarnwick/crypto/security_policy.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <lumvar/log.hpp>
#include <openssl/rsa.h>

#include <tarnwick/crypto/symmetric.hpp>
#include <tarnwick/types/debug.hpp>

#include "openssl_util.hpp"

namespace tarnwick_crypto {

namespace {

constexpr std::string_view kPolicyTarget = "tarnwick_crypto::security_policy";

// The views point at string literals, so the ones handed out by to_uri and name stay valid for the
// whole run.
struct PolicyNames {
  SecurityPolicy::Value value;
  std::string_view uri;
  std::string_view name;
};

// Unknown has no row, so a lookup that matches cannot yield it, and names_of ends the process when
// asked for it.
constexpr std::array<PolicyNames, 6> kNames{{
    {SecurityPolicy::None, "http://opcfoundation.org/UA/SecurityPolicy#None", "None"},
    {SecurityPolicy::Basic128Rsa15, "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", "Basic128Rsa15"},
    {SecurityPolicy::Basic256, "http://opcfoundation.org/UA/SecurityPolicy#Basic256", "Basic256"},
    {SecurityPolicy::Basic256Sha256, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", "Basic256Sha256"},
    {SecurityPolicy::Aes128Sha256RsaOaep, "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
     "Aes128-Sha256-RsaOaep"},
    {SecurityPolicy::Aes256Sha256RsaPss, "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
     "Aes256-Sha256-RsaPss"},
}};

const PolicyNames& names_of(SecurityPolicy policy) {
  for (const auto& entry : kNames) {
    if (entry.value == policy.value()) return entry;
  }
  policy_programming_error("Unknown security policy");
}

// Decides the hash for signatures, HMAC and key derivation, but not for OAEP, where Basic256Sha256
// also uses SHA-1. None and Unknown give false here, so callers rule them out first.
bool uses_sha1(SecurityPolicy policy) {
  return policy == SecurityPolicy::Basic128Rsa15 || policy == SecurityPolicy::Basic256;
}

void require_known(SecurityPolicy policy) {
  if (policy == SecurityPolicy::Unknown) policy_programming_error("Unknown security policy");
}

Error unknown_policy_error() { return Error::make(status::BadSecurityPolicyRejected, "Unknown security policy"); }

// A context for one RSA operation with the policy's padding set up.
enum class RsaOp { Sign, Verify, Encrypt, Decrypt };

// Returns null when any step fails and leaves the OpenSSL errors queued, so the caller chooses
// between reporting and clearing them. The init call must come first, since it fixes the operation
// that the padding settings apply to.
detail::PkeyCtxPtr rsa_context(SecurityPolicy policy, EVP_PKEY* key, RsaOp op) {
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return nullptr;
  const bool encrypting = op == RsaOp::Encrypt || op == RsaOp::Decrypt;
  int ok = op == RsaOp::Sign     ? EVP_PKEY_sign_init(ctx.get())
           : op == RsaOp::Verify ? EVP_PKEY_verify_init(ctx.get())
           : op == RsaOp::Encrypt ? EVP_PKEY_encrypt_init(ctx.get())
                                  : EVP_PKEY_decrypt_init(ctx.get());
  if (ok <= 0) return nullptr;
  if (encrypting) {
    if (policy == SecurityPolicy::Basic128Rsa15) {
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    } else {
      // OAEP uses one digest for both the label hash and MGF1. Its overhead is twice the digest
      // length plus 2, which gives the 42 (SHA-1) and 66 (SHA-256) in asymmetric_padding_overhead;
      // change them together.
      const EVP_MD* md = policy == SecurityPolicy::Aes256Sha256RsaPss ? detail::md_sha256() : detail::md_sha1();
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) > 0;
    }
  } else {
    const EVP_MD* md = uses_sha1(policy) ? detail::md_sha1() : detail::md_sha256();
    ok = EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0;
    if (ok && policy == SecurityPolicy::Aes256Sha256RsaPss) {
      // Padding is set to PSS first because the salt length setting is accepted only in that mode.
      // The 32-byte salt equals the SHA-256 digest length.
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) > 0 && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), 32) > 0;
    } else if (ok) {
      ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0;
    }
  }
  return ok > 0 ? std::move(ctx) : nullptr;
}

// The digest the RSA signature covers.
bool digest(SecurityPolicy policy, ByteView data, std::uint8_t* out, unsigned* length) {
  // Must pick the same digest as the signing branch of rsa_context, since the RSA calls take this
  // hash as input and check its length against the configured digest.
  const EVP_MD* md = uses_sha1(policy) ? detail::md_sha1() : detail::md_sha256();
  return EVP_Digest(data.data(), data.size(), out, length, md, nullptr) > 0;
}

}  // namespace

// This must not return: callers such as names_of have no return statement after it.
void policy_programming_error(std::string_view message) {
  // A string_view need not end in a null byte, so the length is passed explicitly.
  std::fprintf(stderr, "tarnwick_crypto: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// Matches the whole URI exactly, including case. No match is logged and gives Unknown, which the
// caller should test before asking for properties, as to_uri would end the process.
SecurityPolicy SecurityPolicy::from_uri(std::string_view uri) {
  for (const auto& entry : kNames) {
    if (entry.uri == uri) return entry.value;
  }
  LUMVAR_ERROR(kPolicyTarget, fmt::format("Specified security policy uri \"{}\" is not recognized", uri));
  return Unknown;
}

SecurityPolicy SecurityPolicy::from_text(std::string_view text) {
  for (const auto& entry : kNames) {
    // Accepts the URI or the short name as the table spells it, so "Aes128-Sha256-RsaOaep" matches
    // but the form without hyphens does not.
    if (entry.uri == text || entry.name == text) return entry.value;
  }
  LUMVAR_ERROR(kPolicyTarget, fmt::format("Specified security policy \"{}\" is not recognized", text));
  return Unknown;
}

std::string_view SecurityPolicy::to_uri() const { return names_of(*this).uri; }

std::string_view SecurityPolicy::name() const {
  if (value_ == Unknown) return "Unknown";
  return names_of(*this).name;
}

// Gives the enumerator spelling without hyphens, unlike name(), and accepts Unknown, so debug
// output works for every value.
std::string_view SecurityPolicy::variant_name() const {
  switch (value_) {
    case Unknown: return "Unknown";
    case None: return "None";
    case Aes128Sha256RsaOaep: return "Aes128Sha256RsaOaep";
    case Basic256Sha256: return "Basic256Sha256";
    case Aes256Sha256RsaPss: return "Aes256Sha256RsaPss";
    case Basic128Rsa15: return "Basic128Rsa15";
    case Basic256: return "Basic256";
  }
  return "Unknown";
}

void SecurityPolicy::fmt_debug(tarnwick_types::DebugWriter& w) const { w.write(variant_name()); }

// An empty optional means that None has no signature algorithm; Unknown falls out of the switch
// and ends the process.
std::optional<std::string_view> SecurityPolicy::asymmetric_signature_algorithm() const {
  switch (value_) {
    case None: return std::nullopt;
    case Basic128Rsa15:
    case Basic256: return "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
    case Basic256Sha256:
    case Aes128Sha256RsaOaep: return "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
    case Aes256Sha256RsaPss: return "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
    case Unknown: break;
  }
  policy_programming_error("Unknown security policy");
}

std::optional<std::string_view> SecurityPolicy::asymmetric_encryption_algorithm() const {
  switch (value_) {
    case None: return std::nullopt;
    case Basic128Rsa15: return "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
    // These three share the OAEP identifier that goes with SHA-1, even where the policy signs with
    // SHA-256; rsa_context makes the same choice.
    case Basic256:
    case Basic256Sha256:
    case Aes128Sha256RsaOaep: return "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
    case Aes256Sha256RsaPss: return "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";
    case Unknown: break;
  }
  policy_programming_error("Unknown security policy");
}

std::size_t SecurityPolicy::symmetric_signature_size() const {
  require_known(*this);
  if (value_ == None) return 0;
  // The output lengths of HMAC-SHA1 and HMAC-SHA256.
  return uses_sha1(*this) ? 20 : 32;
}

// Bytes of each RSA block taken up by padding: 11 for PKCS#1 v1.5, and twice the digest length
// plus 2 for OAEP.
std::size_t SecurityPolicy::asymmetric_padding_overhead() const {
  switch (value_) {
    case None: return 0;
    case Basic128Rsa15: return 11;
    case Basic256:
    case Basic256Sha256:
    case Aes128Sha256RsaOaep: return 42;
    case Aes256Sha256RsaPss: return 66;
    case Unknown: break;
  }
  policy_programming_error("Unknown security policy");
}

// The key size is in bytes. For Basic256Sha256 a 256-byte key gives {214, 1} and a 512-byte key
// gives {470, 2}.
std::pair<std::size_t, std::size_t> SecurityPolicy::asymmetric_plain_text_block_size(std::size_t key_size) const {
  require_known(*this);
  if (value_ == None) return {0, 0};
  const std::size_t overhead = asymmetric_padding_overhead();
  // A key too small to carry any data has no block; encryption refuses it.
  const std::size_t block = key_size > overhead ? key_size - overhead : 0;
  return {block, key_size > 256 ? 2 : 1};
}

std::size_t SecurityPolicy::asymmetric_cipher_text_size(std::size_t plain_text_length, std::size_t key_size) const {
  require_known(*this);
  if (value_ == None) policy_programming_error("Cannot encrypt using security policy None");
  const std::size_t overhead = asymmetric_padding_overhead();
  // Without this check the subtraction below could wrap around or leave a block of zero to divide
  // by.
  if (key_size <= overhead) return 0;
  const std::size_t block = key_size - overhead;
  // Rounds up to whole blocks, each growing to the key size: 300 bytes under a 256-byte key with
  // overhead 42 need two blocks of 214, so 512 bytes. Empty input gives 0.
  return key_size * (plain_text_length / block + (plain_text_length % block != 0 ? 1 : 0));
}

// Takes bits, unlike the block size methods, which take bytes. Both limits are inclusive, and None
// accepts any length.
bool SecurityPolicy::is_valid_key_length(std::size_t bits) const {
  switch (value_) {
    case None: return true;
    case Basic128Rsa15:
    case Basic256: return bits >= 1024 && bits <= 2048;
    case Basic256Sha256:
    case Aes128Sha256RsaOaep:
    case Aes256Sha256RsaPss: return bits >= 2048 && bits <= 4096;
    case Unknown: break;
  }
  policy_programming_error("Unknown security policy");
}

std::size_t SecurityPolicy::derived_signing_key_length() const {
  switch (value_) {
    case Basic128Rsa15: return 16;
    case Basic256: return 24;
    case Basic256Sha256:
    case Aes128Sha256RsaOaep:
    case Aes256Sha256RsaPss: return 32;
    case None: policy_programming_error("Cannot derive encryption keys for security policy None");
    case Unknown: break;
  }
  policy_programming_error("Unknown security policy");
}

// symmetric_encrypt and symmetric_decrypt choose the cipher from this value: 16 selects AES-128
// and anything else AES-256. A further length would need changes there too.
std::size_t SecurityPolicy::derived_encryption_key_length() const {
  switch (value_) {
    case Basic128Rsa15:
    case Aes128Sha256RsaOaep: return 16;
    case Basic256:
    case Basic256Sha256:
    case Aes256Sha256RsaPss: return 32;
    case None: policy_programming_error("Cannot derive encryption keys for security policy None");
    case Unknown: break;
  }
  policy_programming_error("Unknown security policy");
}

std::size_t SecurityPolicy::secure_channel_nonce_length() const {
  require_known(*this);
  // None also gets 32, since only Unknown is refused here.
  return value_ == Basic128Rsa15 ? 16 : 32;
}

DerivedKeys SecurityPolicy::derive_keys(ByteView secret, ByteView seed) const {
  // For None or Unknown this call ends the process, so the hash choice below sees only policies
  // that derive keys.
  const std::size_t signing = derived_signing_key_length();
  const std::size_t encryption = derived_encryption_key_length();
  const std::size_t iv = kAesBlockSize;
  // P_SHA's output does not depend on the requested length, so one stream serves all three.
  SecureBytes stream =
      p_sha(uses_sha1(*this) ? HashAlgorithm::Sha1 : HashAlgorithm::Sha256, secret, seed, signing + encryption + iv);
  DerivedKeys keys;
  // The order of the slices is fixed: signing key, encryption key, then initialization vector.
  // Basic256Sha256 takes bytes 0-31, 32-63 and 64-79 of an 80-byte stream; both peers must cut
  // alike or their keys differ.
  keys.signing_key.assign(stream.begin(), stream.begin() + signing);
  keys.encryption_key.assign(stream.begin() + signing, stream.begin() + signing + encryption);
  keys.initialization_vector.assign(stream.begin() + signing + encryption, stream.end());
  return keys;
}

Status SecurityPolicy::symmetric_sign(ByteView key, ByteView data, MutableByteView signature) const {
  require_known(*this);
  if (value_ == None) return fail(status::BadInternalError, "Cannot sign using security policy None");
  return uses_sha1(*this) ? hmac_sha1_sign(key, data, signature) : hmac_sha256_sign(key, data, signature);
}

// Recomputes the signature with the same key and compares. A failure to compute it is passed on
// unchanged, while a mismatch becomes BadSecurityChecksFailed.
Status SecurityPolicy::symmetric_verify_signature(ByteView key, ByteView data, ByteView signature) const {
  require_known(*this);
  if (value_ == None) return fail(status::BadInternalError, "Cannot verify signature using security policy None");
  const std::size_t size = symmetric_signature_size();
  // Sized for the longer of the two HMAC outputs; with SHA-1 only the first 20 bytes are used.
  std::array<std::uint8_t, 32> expected{};
  auto signed_ok = symmetric_sign(key, data, MutableByteView(expected.data(), size));
  if (!signed_ok) return signed_ok;
  const bool equal = signature.size() == size && constant_time_equal(ByteView(expected.data(), size), signature);
  // The expected value is a valid signature for this data, so it is wiped before returning, and
  // the error text below lists only the signature received.
  OPENSSL_cleanse(expected.data(), expected.size());
  if (equal) return {};
  return fail(status::BadSecurityChecksFailed, fmt::format("Signature invalid: [{}]", fmt::join(signature, ", ")));
}

Result<std::size_t> SecurityPolicy::symmetric_encrypt(ByteView key, ByteView iv, ByteView src,
                                                      MutableByteView dst) const {
  // Checked first because derived_encryption_key_length would end the process for these two
  // values.
  if (value_ == None || value_ == Unknown) return fail(status::BadInternalError, "Cannot encrypt without a cipher");
  // The AES helpers take the source before the initialization vector, the reverse of this method.
  // Swapping them would still compile, as both are byte views.
  return derived_encryption_key_length() == 16 ? aes128_cbc_encrypt(key, src, iv, dst)
                                               : aes256_cbc_encrypt(key, src, iv, dst);
}

Result<std::size_t> SecurityPolicy::symmetric_decrypt(ByteView key, ByteView iv, ByteView src,
                                                      MutableByteView dst) const {
  if (value_ == None || value_ == Unknown) return fail(status::BadInternalError, "Cannot decrypt without a cipher");
  return derived_encryption_key_length() == 16 ? aes128_cbc_decrypt(key, src, iv, dst)
                                               : aes256_cbc_decrypt(key, src, iv, dst);
}

Result<std::size_t> SecurityPolicy::asymmetric_sign(const PrivateKey& key, ByteView data,
                                                    MutableByteView signature) const {
  if (value_ == Unknown) return std::unexpected(unknown_policy_error());
  if (value_ == None) return fail(status::BadInternalError, "Cannot sign using security policy None");
  // The buffer must match exactly, not merely be large enough: 256 bytes for a 2048-bit key.
  if (signature.size() != key.size()) {
    return fail(status::BadInvalidArgument,
                fmt::format("Signature buffer length {} is not the key size {}", signature.size(), key.size()));
  }
  std::uint8_t hash[EVP_MAX_MD_SIZE];
  unsigned hash_length = 0;
  auto ctx = rsa_context(*this, key.native(), RsaOp::Sign);
  // On input this is the room in the buffer; EVP_PKEY_sign replaces it with the length written.
  std::size_t length = signature.size();
  if (!ctx || !digest(*this, data, hash, &hash_length) ||
      EVP_PKEY_sign(ctx.get(), signature.data(), &length, hash, hash_length) <= 0) {
    return fail(status::BadUnexpectedError, detail::openssl_error_text());
  }
  return length;
}

Status SecurityPolicy::asymmetric_verify_signature(const PublicKey& key, ByteView data, ByteView signature) const {
  if (value_ == Unknown) return std::unexpected(unknown_policy_error());
  if (value_ == None) return fail(status::BadInternalError, "Cannot verify signature using security policy None");
  std::uint8_t hash[EVP_MAX_MD_SIZE];
  unsigned hash_length = 0;
  auto ctx = rsa_context(*this, key.native(), RsaOp::Verify);
  if (!ctx || !digest(*this, data, hash, &hash_length)) {
    return fail(status::BadUnexpectedError, detail::openssl_error_text());
  }
  // A signature of the wrong length is no signature by this key: a mismatch, not a fault.
  if (signature.size() != key.size()) return fail(status::BadSecurityChecksFailed, "Signature mismatch");
  // OpenSSL returns 1 for a match and 0 for a mismatch; other values mean the check could not be
  // carried out, and are reported with OpenSSL's own text.
  int result = EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash, hash_length);
  if (result == 1) return {};
  if (result == 0) {
    // A mismatch may leave entries in the queue, which would otherwise turn up in the text of a
    // later, unrelated error.
    ERR_clear_error();
    return fail(status::BadSecurityChecksFailed, "Signature mismatch");
  }
  // The RSA primitive refused the value itself (for example a value not below the modulus).
  std::string reason = detail::openssl_error_text();
  return fail(status::BadUnexpectedError, reason);
}

// Splits the plain text into pieces that fit under the padding and encrypts each to a full
// key-sized block. With Basic256Sha256 and a 256-byte key, 300 bytes become pieces of 214 and 86
// and 512 bytes of output.
Result<std::size_t> SecurityPolicy::asymmetric_encrypt(const PublicKey& key, ByteView plain,
                                                       MutableByteView dst) const {
  if (value_ == Unknown) return std::unexpected(unknown_policy_error());
  if (value_ == None) return fail(status::BadInternalError, "Cannot encrypt using security policy None");
  const std::size_t k = key.size();
  const std::size_t overhead = asymmetric_padding_overhead();
  // Must precede the subtraction that computes block, which would otherwise wrap around or give a
  // loop step of zero.
  if (k <= overhead) return fail(status::BadUnexpectedError, "PKeyError");
  if (plain.empty()) return 0;
  const std::size_t total = asymmetric_cipher_text_size(plain.size(), k);
  if (dst.size() < total) {
    return fail(status::BadInvalidArgument,
                fmt::format("Destination buffer is too small ({}) expected {}", dst.size(), total));
  }
  auto ctx = rsa_context(*this, key.native(), RsaOp::Encrypt);
  if (!ctx) {
    ERR_clear_error();
    return fail(status::BadUnexpectedError, "PKeyError");
  }
  const std::size_t block = k - overhead;
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < plain.size(); offset += block) {
    const std::size_t piece = std::min(block, plain.size() - offset);
    // Reset on every pass, because the call reads it as the room available and overwrites it with
    // the length produced.
    std::size_t out_length = k;
    // Each output must fill exactly k bytes, since asymmetric_decrypt finds the blocks by cutting
    // at multiples of the key size.
    if (EVP_PKEY_encrypt(ctx.get(), dst.data() + written, &out_length, plain.data() + offset, piece) <= 0 ||
        out_length != k) {
      ERR_clear_error();
      return fail(status::BadUnexpectedError, "PKeyError");
    }
    written += k;
  }
  return written;
}

Result<std::size_t> SecurityPolicy::asymmetric_decrypt(const PrivateKey& key, ByteView cipher,
                                                       MutableByteView dst) const {
  if (value_ == Unknown) return std::unexpected(unknown_policy_error());
  if (value_ == None) return fail(status::BadInternalError, "Cannot decrypt using security policy None");
  const std::size_t k = key.size();
  // Every refusal below carries one status and one text whatever the padding and the
  // cause, so the answer cannot tell a peer how far unpadding got.
  auto refused = [] {
    ERR_clear_error();
    return fail(status::BadSecurityChecksFailed, "PKeyError");
  };
  // Testing k first avoids a division by zero. Empty input passes and gives 0 bytes, since the
  // loop below does not run.
  if (k == 0 || cipher.size() % k != 0) return refused();
  // Plain text is shorter than the cipher text, but its exact length is known only after
  // unpadding, so the cipher length serves as the upper bound.
  if (dst.size() < cipher.size()) {
    return fail(status::BadInvalidArgument,
                fmt::format("Destination buffer is too small ({}) expected {}", dst.size(), cipher.size()));
  }
  auto ctx = rsa_context(*this, key.native(), RsaOp::Decrypt);
  if (!ctx) return refused();
  // Each block is decrypted into this key-sized scratch buffer, then only the unpadded bytes are
  // copied, so the pieces join without gaps in dst.
  SecureBytes block(k);
  std::size_t written = 0;
  bool ok = true;
  for (std::size_t offset = 0; offset < cipher.size(); offset += k) {
    std::size_t out_length = block.size();
    if (EVP_PKEY_decrypt(ctx.get(), block.data(), &out_length, cipher.data() + offset, k) <= 0) {
      ok = false;
      break;
    }
    std::memcpy(dst.data() + written, block.data(), out_length);
    written += out_length;
  }
  // One failed block refuses the whole message, and no count is returned for blocks decrypted
  // before it.
  if (!ok) return refused();
  return written;
}

}  // namespace tarnwick_crypto
