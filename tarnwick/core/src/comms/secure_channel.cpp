/*
 * Secures outgoing message chunks and strips security from incoming ones, and keeps the nonces,
 * token and derived keys this needs. Outgoing chunks enter apply_security, which copies, signs or
 * signs and encrypts them, handing OpenSecureChannel chunks to apply_asymmetric. Incoming chunks
 * go through verify_and_remove, which picks remove_asymmetric, remove_symmetric or neither and
 * returns a plain chunk with its parsed headers. Symmetric work needs keys from
 * set_security_token, so the policy, both nonces and the token fields must be set before it is
 * called. Chunk processing is const and leaves the channel's state as it was; failures are
 * returned as errors.
 */
#include "tarnwick/core/secure_channel.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "tarnwick/crypto/symmetric.hpp"

namespace tarnwick_core {

using tarnwick_types::ByteString;
using tarnwick_types::EncodingResult;
using tarnwick_types::fail;

namespace {

constexpr std::string_view kSecureChannelTarget = "tarnwick_core::comms::secure_channel";

// The security layer reports through the stack's Error already.
const Error& from_crypto(const Error& e) { return e; }

// Gives only the length, so that nonce contents stay out of logs and error texts.
std::string redacted(const ByteString& b) {
  return b.is_null() ? std::string("ByteString { value: None }") : fmt::format("<{} bytes redacted>", b.size());
}

// Half-open, as in range(0, 48) giving "0..48", where byte 48 is not included.
std::string range(std::size_t a, std::size_t b) { return fmt::format("{}..{}", a, b); }

// In bytes. Every policy other than Basic128Rsa15 gets 32, None and Unknown included, so callers
// that care must test for those first.
std::size_t nonce_length(SecurityPolicy policy) { return policy == SecurityPolicy::Basic128Rsa15 ? 16 : 32; }

// An Unknown policy counts as protected when the mode signs, so such a chunk goes on to
// remove_symmetric and is refused there instead of being passed through as plain.
bool protects_symmetric(SecurityPolicy policy, MessageSecurityMode mode) {
  return policy != SecurityPolicy::None &&
         (mode == MessageSecurityMode::Sign || mode == MessageSecurityMode::SignAndEncrypt);
}

Error too_short(std::string_view what) {
  return Error::make(StatusCode::BadSecurityChecksFailed, fmt::format("Chunk is too short for its {}", what));
}

// Writes padding_size bytes of padding at `out`: one-byte form (every byte holds
// padding_size - 1) or, for receiver keys above 2048 bits, the two-byte form.
void write_padding(std::uint8_t* out, std::size_t padding_size, std::size_t min_padding) {
  // Zero means the chunk is not encrypted and so has no padding at all, not even a length byte.
  if (padding_size == 0) return;
  if (min_padding == 2) {
    // The count excludes the last low byte and the high byte. For padding_size 300 the value is
    // 298, or 0x12A: 299 bytes of 0x2A are written, then one byte of 0x01. verify_padding reads
    // back 1 * 256 + 42 = 298 and adds the 2 again.
    const std::size_t value = padding_size - 2;
    LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
               fmt::format("adding extra padding - padding_byte = {}, extra_padding_byte = {}", value & 0xFF,
                           value >> 8));
    std::memset(out, static_cast<int>(value & 0xFF), padding_size - 1);
    out[padding_size - 1] = static_cast<std::uint8_t>(value >> 8);
  } else {
    // A padding_size of 4 writes four bytes of 3. The last one doubles as the length byte that
    // verify_padding looks at first.
    std::memset(out, static_cast<int>((padding_size - 1) & 0xFF), padding_size);
  }
}

// Computes the padding that makes sequence header, body, padding and signature fill whole blocks.
// With a body of 20, a signature of 32, a block of 16 and a minimum of 1, the plain size is 61, 3
// more bytes reach 64, and the result is 4. When the sum already fits, min_padding bytes are still
// added, because the receiver always reads a length byte from an encrypted chunk.
std::size_t padding_for(std::size_t body_length, std::size_t signature, std::size_t block, std::size_t min_padding) {
  if (block == 0) return 0;
  const std::size_t plain = kSequenceHeaderSize + body_length + signature + min_padding;
  const std::size_t extra = plain % block == 0 ? 0 : block - plain % block;
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
             fmt::format("sequence_header(8) + body({}) + signature ({}) = plain text size = {} / with padding {} = "
                         "{}, plain_text_block_size = {}",
                         body_length, signature, plain, extra, plain + extra, block));
  return extra + min_padding;
}

}  // namespace

// A null encoding context is replaced by a fresh one, so the channel always has a context to use.
SecureChannel::SecureChannel(std::optional<X509Certificate> cert, std::optional<PrivateKey> private_key,
                             ChannelRole role, EncodingContextHandle encoding_context)
    : role_(role),
      token_created_at_(DateTime::now()),
      cert_(std::move(cert)),
      private_key_(std::move(private_key)),
      encoding_context_(encoding_context ? std::move(encoding_context) : std::make_shared<SharedEncodingContext>()) {}

// A certificate or key that can't be read is logged and left out rather than returned as an error.
// The channel is still usable without security; under another policy make_security_header and
// apply_asymmetric fail with BadConfigurationError when they miss it.
SecureChannel SecureChannel::from_store(const tarnwick_crypto::CertificateStore& store, ChannelRole role,
                                       EncodingContextHandle encoding_context) {
  std::optional<X509Certificate> cert;
  std::optional<PrivateKey> key;
  if (auto c = store.read_own_cert()) {
    cert = std::move(*c);
  } else {
    LUMVAR_LOG(lumvar::log::Level::Error, kSecureChannelTarget,
               fmt::format(" Failed to read own certificate: {} . Check paths, crypto won't work", c.error()));
  }
  if (auto k = store.read_own_pkey()) {
    key = std::move(*k);
  } else {
    LUMVAR_LOG(lumvar::log::Level::Error, kSecureChannelTarget,
               fmt::format(" Failed to read own private key: {} . Check paths, crypto won't work", k.error()));
  }
  return SecureChannel(std::move(cert), std::move(key), role, std::move(encoding_context));
}

// A nonce that was never created goes out as null, not as an empty string.
ByteString SecureChannel::local_nonce_as_byte_string() const {
  if (local_nonce_.empty()) return ByteString::null();
  return ByteString(std::span<const std::uint8_t>(local_nonce_));
}

// Derives both directions' keys for the current token. The policy, both nonces, token_id_,
// token_lifetime_ and token_created_at_ must already hold the new token's values. Local keys are
// replaced at once, while remote key sets are kept per token, so chunks the peer secured under an
// earlier token can still be opened during a renewal.
void SecureChannel::set_security_token() {
  if (security_policy_ == SecurityPolicy::None || security_policy_ == SecurityPolicy::Unknown) {
    LUMVAR_LOG(lumvar::log::Level::Error, kSecureChannelTarget,
               fmt::format("No keys can be derived under security policy {}", security_policy_.name()));
    return;
  }
  const DateTime now = DateTime::now();
  // Expired sets are dropped on each token change, which keeps the map from growing over a long
  // connection's renewals.
  std::erase_if(remote_keys_, [&](const auto& entry) { return entry.second.second <= now; });

  // What the peer sends is protected with keys from our nonce as secret and its
  // nonce as seed; what we send, the other way round. Both ends thus agree.
  AesDerivedKeys remote = security_policy_.derive_keys(local_nonce_, remote_nonce_);
  // Expiry 1.25 x the lifetime, rounded up to whole milliseconds, in integers.
  const std::uint64_t expiry_ms = (static_cast<std::uint64_t>(token_lifetime_) * 5 + 3) / 4;
  // With a lifetime of 3601 ms the expiry is (18005 + 3) / 4 = 4502 ms after creation, the exact
  // 4501.25 rounded up. The quarter on top of the lifetime leaves time for late chunks.
  const DateTime expiry = token_created_at_.add_duration(std::chrono::milliseconds(expiry_ms));
  remote_keys_.insert_or_assign(token_id_, std::make_pair(std::move(remote), expiry));
  local_keys_ = security_policy_.derive_keys(remote_nonce_, local_nonce_);
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
             fmt::format("Derived keys for token {} ({} remote key sets held)", token_id_, remote_keys_.size()));
}

// Returns null for a token without keys, which callers report as BadSecureChannelClosed. The
// pointer leads into remote_keys_, so don't hold it across set_security_token, which may erase or
// replace the entry.
const AesDerivedKeys* SecureChannel::remote_keys_for_token(std::uint32_t token_id) const {
  auto it = remote_keys_.find(token_id);
  return it == remote_keys_.end() ? nullptr : &it->second.first;
}

// Token id 0 stands for no token yet, so there is nothing to renew. Otherwise renewal is due once
// more than three quarters of the lifetime have passed: for 60000 ms, after 45000 ms. The lifetime
// is widened to 64 bits before multiplying so that large values don't overflow.
bool SecureChannel::should_renew_security_token() const {
  if (token_id_ == 0) return false;
  const auto elapsed = DateTime::now().duration_since(token_created_at_);
  const auto renew_after = std::chrono::milliseconds(static_cast<std::uint64_t>(token_lifetime_) * 3 / 4);
  return elapsed > renew_after;
}

// Returns a point in time, not a duration: the moment 4/3 of the lifetime after the token was
// created, which is 80000 ms for a lifetime of 60000.
std::chrono::steady_clock::time_point SecureChannel::token_expiry_remaining() const {
  // Milliseconds, like every other use of the revised lifetime.
  const auto lifetime = std::chrono::milliseconds(static_cast<std::uint64_t>(token_lifetime_) * 4 / 3);
  const DateTime deadline = token_created_at_.add_duration(lifetime);
  // The token's creation is wall clock time, while the result is on the steady clock. The
  // remaining time is therefore worked out on the first and added to the second's current time; a
  // deadline already past gives now rather than an earlier time.
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.duration_since(DateTime::now()));
  const auto now = std::chrono::steady_clock::now();
  return remaining.count() < 0 ? now : now + remaining;
}

// The length follows the policy, so the policy must be set first. The keys in use don't change
// until set_security_token is called again.
void SecureChannel::create_random_nonce() {
  local_nonce_.resize(nonce_length(security_policy_));
  tarnwick_crypto::fill_random_bytes(local_nonce_);
}

// Takes a non-null nonce of any length; check_nonce_length is the separate test for that. A null
// nonce is accepted only under policy None, and it leaves the stored remote nonce as it was.
EncodingResult<void> SecureChannel::set_remote_nonce_from_byte_string(const ByteString& nonce) {
  if (nonce.is_null()) {
    if (security_policy_ == SecurityPolicy::None) return {};
    LUMVAR_LOG(lumvar::log::Level::Error, kSecureChannelTarget, fmt::format("Remote nonce is invalid {}", redacted(nonce)));
    return fail(Error::make(StatusCode::BadNonceInvalid, "Remote nonce is invalid"));
  }
  auto bytes = nonce.view();
  remote_nonce_.assign(bytes.begin(), bytes.end());
  return {};
}

// Tests without storing. Under policy None any nonce passes, as no keys are derived from it.
EncodingResult<void> SecureChannel::check_nonce_length(const ByteString& nonce) const {
  if (security_policy_ == SecurityPolicy::None) return {};
  const std::size_t expected = nonce_length(security_policy_);
  if (nonce.is_null() || nonce.size() != expected) {
    std::string text =
        fmt::format("Nonce is invalid length {}, expecting {}. {}", nonce.size(), expected, redacted(nonce));
    LUMVAR_LOG(lumvar::log::Level::Error, kSecureChannelTarget, text);
    return fail(Error::make(StatusCode::BadNonceInvalid, std::move(text)));
  }
  return {};
}

// An empty value clears the remote certificate. One that can't be parsed returns the error and
// leaves the previous certificate in place.
EncodingResult<void> SecureChannel::set_remote_cert_from_byte_string(const ByteString& der) {
  if (der.is_empty()) {
    remote_cert_.reset();
    return {};
  }
  auto cert = X509Certificate::from_byte_string(der.view());
  if (!cert) return fail(from_crypto(cert.error()));
  remote_cert_ = std::move(*cert);
  return {};
}

// Builds the header for an outgoing chunk from the channel's state. Ordinary chunks need only the
// token id, by which the receiver finds its keys, so the checks below concern OpenSecureChannel
// alone.
EncodingResult<SecurityHeader> SecureChannel::make_security_header(bool is_open_secure_channel) const {
  if (!is_open_secure_channel) return SecurityHeader(SymmetricSecurityHeader{token_id_});
  if (security_policy_ == SecurityPolicy::Unknown) {
    return fail(Error::make(StatusCode::BadSecurityPolicyRejected, "Security policy cannot be unknown"));
  }
  AsymmetricSecurityHeader h;
  // The URI is set even for policy None, because the receiving side, as in remove_asymmetric,
  // refuses an empty one.
  h.security_policy_uri = UAString(std::string(security_policy_.to_uri()));
  if (security_policy_ == SecurityPolicy::None) {
    LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget, "AsymmetricSecurityHeader security policy none");
    return SecurityHeader(std::move(h));
  }
  if (!cert_) {
    return fail(Error::make(StatusCode::BadConfigurationError,
                            "The own application certificate is missing; it is required for security policy " +
                                std::string(security_policy_.name())));
  }
  h.sender_certificate = ByteString(cert_->to_der());
  // Without a remote certificate the thumbprint stays unset and the header is still built;
  // apply_asymmetric later refuses to secure the chunk.
  if (remote_cert_) {
    auto thumb = remote_cert_->thumbprint();
    h.receiver_certificate_thumbprint = ByteString(std::span<const std::uint8_t>(thumb));
  }
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget, fmt::format("AsymmetricSecurityHeader = {}", h.debug_text()));
  return SecurityHeader(std::move(h));
}

// Length in bytes of the signature a chunk with this header ends with. The symmetric length comes
// from the policy, the asymmetric one from the size of the signing key. A result of 0 also covers
// an unknown policy and a sender certificate that can't be read.
std::size_t SecureChannel::signature_size(const SecurityHeader& header) const {
  if (std::holds_alternative<SymmetricSecurityHeader>(header)) {
    if (security_policy_ == SecurityPolicy::Unknown) return 0;
    return security_policy_.symmetric_signature_size();
  }
  const auto& asym = std::get<AsymmetricSecurityHeader>(header);
  if (asym.sender_certificate.is_empty()) {
    LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
               "No certificate / public key was supplied in the asymmetric security header");
    return 0;
  }
  // Our own certificate is the sender of what we write; its key signs.
  if (private_key_) return private_key_->size();
  // Without a private key the length is taken from the public key in the sender's certificate,
  // which has the same size as the private key that belongs to it.
  auto cert = X509Certificate::from_byte_string(asym.sender_certificate.view());
  if (!cert) return 0;
  auto key = cert->public_key();
  return key ? key->size() : 0;
}

// Returns the plain text block size and the least number of padding bytes, the two inputs
// padding_for needs. A pair of zeros means the chunk is not encrypted and gets no padding.
EncodingResult<std::pair<std::size_t, std::size_t>> SecureChannel::encrypt_and_sign_sizes(
    const SecurityHeader& header, bool is_open_secure_channel) const {
  // Ordinary chunks are encrypted only under SignAndEncrypt. For OpenSecureChannel the mode plays
  // no part here: with a policy in force it is both signed and encrypted.
  if (security_policy_ == SecurityPolicy::None ||
      (!is_open_secure_channel && security_mode_ != MessageSecurityMode::SignAndEncrypt)) {
    return std::pair<std::size_t, std::size_t>{0, 0};
  }
  if (std::holds_alternative<SymmetricSecurityHeader>(header)) {
    return std::pair<std::size_t, std::size_t>{tarnwick_crypto::kAesBlockSize, 1};
  }
  const auto& asym = std::get<AsymmetricSecurityHeader>(header);
  if (asym.sender_certificate.is_empty()) {
    LUMVAR_LOG(lumvar::log::Level::Error, kSecureChannelTarget,
               "Sender has not supplied a certificate so it is doubtful that this will work");
    return std::pair<std::size_t, std::size_t>{tarnwick_crypto::kAesBlockSize, 1};
  }
  if (!remote_cert_) {
    return fail(Error::make(StatusCode::BadCertificateInvalid,
                            "Missing server certificate, this is required for asymmetric encryption"));
  }
  auto key = remote_cert_->public_key();
  if (!key) return fail(from_crypto(key.error()));
  // The block size is that of the receiver's key, since encryption uses it. RSA padding takes part
  // of each block, so fewer plain bytes fit than the key has. A key above 256 bytes can need more
  // padding than one length byte can express, hence the minimum of 2; a 4096-bit key has 512 bytes
  // and falls in that case.
  auto [block, _] = security_policy_.asymmetric_plain_text_block_size(*key);
  return std::pair<std::size_t, std::size_t>{block, key->size() > 256 ? 2 : 1};
}

// An estimate for sizing buffers, not the exact size: a plain chunk of 8192 bytes gives 18432.
std::size_t SecureChannel::max_secured_size(std::size_t plain_size) const {
  if (security_policy_ == SecurityPolicy::None) return plain_size;
  // RSA blocks lose at least 11 bytes of 128 or more: at most doubles, plus
  // signature and padding.
  return plain_size * 2 + 2048;
}

// Takes a plain chunk and writes the secured one to the front of destination, returning how many
// bytes it takes up. The destination may be larger than that but must not overlap data, which is
// copied with memcpy. After an error the destination may already hold partial output and must not
// be sent.
EncodingResult<std::size_t> SecureChannel::apply_security(std::span<const std::uint8_t> data,
                                                          std::span<std::uint8_t> destination) const {
  if (security_policy_ == SecurityPolicy::None || security_mode_ == MessageSecurityMode::None ||
      security_mode_ == MessageSecurityMode::Invalid) {
    if (data.size() > destination.size()) {
      std::string text = fmt::format("The size of the message chunk {}, exceeds the size of the destination buffer {}",
                                     data.size(), destination.size());
      LUMVAR_LOG(lumvar::log::Level::Error, kSecureChannelTarget, text);
      return fail(Error::make(StatusCode::BadEncodingLimitsExceeded, std::move(text)));
    }
    std::memcpy(destination.data(), data.data(), data.size());
    return data.size();
  }
  if (security_policy_ == SecurityPolicy::Unknown) {
    return fail(Error::make(StatusCode::BadSecurityPolicyRejected, "Security policy cannot be unknown"));
  }

  // The chunk is parsed again from its bytes to learn the body length, which sets the padding, and
  // the sequence header's offset, where encryption begins.
  auto info = tarnwick_core::chunk_info(data, decoding_options());
  if (!info) return fail(std::move(info.error()));
  if (info->message_type == MessageChunkType::OpenSecureChannel) return apply_asymmetric(data, *info, destination);

  const std::size_t signature = signature_size(info->security_header);
  auto sizes = encrypt_and_sign_sizes(info->security_header, false);
  if (!sizes) return fail(std::move(sizes.error()));
  const auto [block, min_padding] = *sizes;
  const std::size_t padding = padding_for(info->body_length, signature, block, min_padding);
  // In Sign mode padding is 0 and only the signature is added. Under SignAndEncrypt, a 44-byte
  // chunk whose sequence header starts at 16 has a body of 20; with padding 4 and signature 32 the
  // total is 80, and the range from 16 to 80 is four AES blocks.
  const std::size_t total = data.size() + padding + signature;
  if (total > destination.size()) {
    std::string text = fmt::format("The size of the message chunk {}, exceeds the size of the destination buffer {}",
                                   total, destination.size());
    LUMVAR_LOG(lumvar::log::Level::Error, kSecureChannelTarget, text);
    return fail(Error::make(StatusCode::BadEncodingLimitsExceeded, std::move(text)));
  }
  // The local keys are set by set_security_token, so an ordinary chunk can't be secured before a
  // token has been established.
  if (!local_keys_) return fail(Error::make(StatusCode::BadInternalError, "No local keys to secure the chunk with"));

  // Built in place: plain chunk, padding, signature slot; then signed and, for
  // SignAndEncrypt, encrypted over itself.
  std::memcpy(destination.data(), data.data(), data.size());
  write_padding(destination.data() + data.size(), padding, min_padding);
  // The size field lies inside the signed range, so it must get its final value before signing; a
  // later change would make the peer's verification fail. The total is passed in because
  // destination can be longer than the chunk.
  if (auto r = update_message_size(destination, static_cast<std::uint32_t>(total)); !r) return fail(std::move(r.error()));
  const std::size_t signed_len = total - signature;
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
             fmt::format("signed_range = {}, signature len = {}", range(0, signed_len), signature));
  // The signature covers everything before it, from the first header byte through the padding.
  auto signed_ok = security_policy_.symmetric_sign(local_keys_->signing_key, destination.first(signed_len),
                                                   destination.subspan(signed_len, signature));
  if (!signed_ok) return fail(from_crypto(signed_ok.error()));
  if (security_mode_ == MessageSecurityMode::Sign) {
    LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget, "encrypt_and_sign security mode == Sign");
    return total;
  }

  // Encryption starts at the sequence header. The headers before it stay readable, because the
  // receiver needs the token id to choose the decryption keys.
  const std::size_t header = info->sequence_header_offset;
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
             fmt::format("encrypt_and_sign security mode == SignAndEncrypt, signed_range = {}, encrypted_range = {}",
                         range(0, signed_len), range(header, total)));
  // The range includes the signature, so the receiver has to decrypt before it can verify. Input
  // and output are the same span.
  auto plain = destination.subspan(header, total - header);
  auto encrypted = security_policy_.symmetric_encrypt(local_keys_->encryption_key, local_keys_->initialization_vector,
                                                      plain, plain);
  if (!encrypted) return fail(from_crypto(encrypted.error()));
  return header + *encrypted;
}

// Secures an OpenSecureChannel chunk: signed with our private key, encrypted with the public key
// from the peer's certificate. Both must be present before any work starts. Unlike the symmetric
// path it can't work in place, since RSA output is longer than its input, so the plain form is
// built in a buffer of its own.
EncodingResult<std::size_t> SecureChannel::apply_asymmetric(std::span<const std::uint8_t> data, const ChunkInfo& info,
                                                            std::span<std::uint8_t> destination) const {
  if (!private_key_) {
    return fail(Error::make(StatusCode::BadConfigurationError,
                            "The own private key is missing; it is required to sign OpenSecureChannel"));
  }
  if (!remote_cert_) {
    return fail(Error::make(StatusCode::BadCertificateInvalid,
                            "Missing server certificate, this is required for asymmetric encryption"));
  }
  auto remote_key = remote_cert_->public_key();
  if (!remote_key) return fail(from_crypto(remote_key.error()));

  auto sizes = encrypt_and_sign_sizes(info.security_header, true);
  if (!sizes) return fail(std::move(sizes.error()));
  const auto [block, min_padding] = *sizes;
  // The signature is as long as our own key, while block and padding follow the peer's key. The
  // two keys may differ in size, so these values can't be swapped.
  const std::size_t signature = private_key_->size();
  const std::size_t padding = padding_for(info.body_length, signature, block, min_padding);

  // Holds the chunk, its padding and an empty slot for the signature, in that order.
  std::vector<std::uint8_t> padded(data.size() + padding + signature, 0);
  std::memcpy(padded.data(), data.data(), data.size());
  write_padding(padded.data() + data.size(), padding, min_padding);

  const std::size_t header = info.sequence_header_offset;
  const std::size_t plain_len = padded.size() - header;
  // Each plain block becomes one block of the peer's key size. With 214-byte plain blocks and a
  // 256-byte key, a body of 132 and a signature of 256 get 32 bytes of padding: 8 + 132 + 32 + 256
  // = 428 plain bytes, two blocks, which become 512.
  const std::size_t cipher_len = security_policy_.asymmetric_cipher_text_size(plain_len, *remote_key);
  const std::size_t total = header + cipher_len;
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
             fmt::format("Header size = {}, Encrypted range = {}, Signed range = {}, Signature range = {}, "
                         "signature size = {}",
                         header, range(header, padded.size()), range(0, padded.size() - signature),
                         range(padded.size() - signature, padded.size()), signature));
  if (total > destination.size()) {
    std::string text = fmt::format("The size of the message chunk {}, exceeds the size of the destination buffer {}",
                                   total, destination.size());
    LUMVAR_LOG(lumvar::log::Level::Error, kSecureChannelTarget, text);
    return fail(Error::make(StatusCode::BadEncodingLimitsExceeded, std::move(text)));
  }
  // The signature covers the final size on the wire.
  if (auto r = update_message_size(padded, static_cast<std::uint32_t>(total)); !r) return fail(std::move(r.error()));
  // Signing takes the plain bytes, so it has to come before encryption; the signature is then
  // encrypted along with the rest.
  const std::size_t signed_len = padded.size() - signature;
  auto signed_ok = security_policy_.asymmetric_sign(*private_key_, std::span<const std::uint8_t>(padded).first(signed_len),
                                                    std::span<std::uint8_t>(padded).subspan(signed_len));
  if (!signed_ok) return fail(from_crypto(signed_ok.error()));

  // The headers are copied from padded, not from data, because only padded carries the updated
  // size that was signed.
  std::memcpy(destination.data(), padded.data(), header);
  auto encrypted = security_policy_.asymmetric_encrypt(*remote_key, std::span<const std::uint8_t>(padded).subspan(header),
                                                       destination.subspan(header, cipher_len));
  if (!encrypted) return fail(from_crypto(encrypted.error()));
  // The signed header already states a size based on the calculated length. If encryption produced
  // another length, that field would be wrong on the wire, so the chunk is given up.
  if (*encrypted != cipher_len) {
    return fail(Error::make(StatusCode::BadInternalError,
                            fmt::format("Encrypted block size {} is not the same as calculated cipher text size {}",
                                        *encrypted, cipher_len)));
  }
  return total;
}

EncodingResult<UnsecuredChunk> SecureChannel::verify_and_remove_security(std::span<const std::uint8_t> data) const {
  return verify_and_remove(data, nullptr);
}

// Passes the chunk itself along as well, so that one with no security to remove is returned as a
// copy of it instead of being built anew from its bytes.
EncodingResult<UnsecuredChunk> SecureChannel::verify_and_remove_security(const MessageChunk& raw) const {
  return verify_and_remove(raw.data(), &raw);
}

// Common path for both overloads; whole may be null. Only the headers that are never encrypted are
// read first, and they decide which removal applies.
EncodingResult<UnsecuredChunk> SecureChannel::verify_and_remove(std::span<const std::uint8_t> data,
                                                                const MessageChunk* whole) const {
  const DecodingOptions options = decoding_options();
  auto headers = decode_received_headers(data, options);
  if (!headers) return fail(std::move(headers.error()));
  // OpenSecureChannel always goes to remove_asymmetric, whatever the channel's own policy and
  // mode, because such a chunk names its policy in its header.
  const bool opn = headers->prefix.message_type == MessageChunkType::OpenSecureChannel;
  if (!opn && !protects_symmetric(security_policy_, security_mode_)) {
    // Nothing to remove: the headers read above are the plain chunk's, so only the sequence
    // header is left to read.
    ChunkInfo info;
    info.message_type = headers->prefix.message_type;
    info.is_final = headers->prefix.is_final;
    info.message_size = headers->prefix.message_size;
    info.secure_channel_id = headers->prefix.secure_channel_id;
    info.security_header = std::move(headers->security_header);
    info.sequence_header_offset = headers->encrypted_data_offset;
    // The reader starts at the sequence header, so its positions count from there and the offsets
    // below are computed from the header's end instead.
    BinaryReader r(data.subspan(headers->encrypted_data_offset));
    auto sequence = r.read<std::uint32_t>();
    if (!sequence) return fail(std::move(sequence.error()));
    auto request = r.read<std::uint32_t>();
    if (!request) return fail(std::move(request.error()));
    info.sequence_number = *sequence;
    info.request_id = *request;
    info.body_offset = headers->encrypted_data_offset + kSequenceHeaderSize;
    info.body_length = data.size() - info.body_offset;
    // The policy is left empty: only OpenSecureChannel chunks report one.
    return UnsecuredChunk{whole ? *whole : MessageChunk(data),
                          std::nullopt, std::move(info)};
  }
  auto plain = opn ? remove_asymmetric(data, *headers) : remove_symmetric(data, *headers);
  if (!plain) return plain;
  // The sequence header may have been encrypted until now, and the length has changed, so the info
  // is read from the stripped chunk and its offsets apply to that one, not to data.
  auto info = tarnwick_core::chunk_info(plain->chunk, options);
  if (!info) return fail(std::move(info.error()));
  plain->info = std::move(*info);
  return plain;
}

// Decrypts with our private key, then verifies with the public key in the sender's certificate
// from the header. The policy comes from the header too and is returned with the chunk, so the
// caller can see which one the peer used.
EncodingResult<UnsecuredChunk> SecureChannel::remove_asymmetric(std::span<const std::uint8_t> data,
                                                                const ReceivedChunkHeaders& headers) const {
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget, "Decrypting OpenSecureChannel");
  const auto* asym = std::get_if<AsymmetricSecurityHeader>(&headers.security_header);
  if (!asym) {
    return fail(Error::make(StatusCode::BadUnexpectedError,
                            fmt::format("Expected asymmetric security header, got {}",
                                        security_header_debug_text(headers.security_header))));
  }
  const std::string_view uri = asym->security_policy_uri.view();
  // decode_security_header lets an empty URI through; here it counts as unknown and is refused.
  const SecurityPolicy policy = uri.empty() ? SecurityPolicy(SecurityPolicy::Unknown) : SecurityPolicy::from_uri(uri);
  if (policy == SecurityPolicy::Unknown) {
    return fail(Error::make(StatusCode::BadSecurityPolicyRejected,
                            fmt::format("Security policy \"{}\" provided by client is unknown so it is has been rejected",
                                        uri)));
  }
  // A chunk without security is returned unchanged, before certificates, thumbprint or keys are
  // looked at.
  if (policy == SecurityPolicy::None) {
    return UnsecuredChunk{MessageChunk(data), policy};
  }
  if (asym->sender_certificate.is_null()) {
    return fail(Error::make(StatusCode::BadCertificateInvalid, "Sender certificate is null"));
  }
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
             fmt::format("Sender certificate byte length = {}", asym->sender_certificate.size()));
  auto sender = X509Certificate::from_byte_string(asym->sender_certificate.view());
  if (!sender) return fail(from_crypto(sender.error()));
  auto verification_key = sender->public_key();
  if (!verification_key) return fail(from_crypto(verification_key.error()));

  const auto thumb = asym->receiver_certificate_thumbprint.view();
  bool thumb_ok = false;
  // The thumbprint tells which certificate the sender encrypted for. If it isn't ours, our key
  // can't decrypt the chunk, so this is settled before the decryption. Having no certificate of
  // our own ends in the same error.
  if (cert_ && thumb.size() == kThumbprintSize) {
    const auto own = cert_->thumbprint();
    thumb_ok = std::equal(thumb.begin(), thumb.end(), own.begin(), own.end());
  }
  if (!thumb_ok) {
    return fail(Error::make(StatusCode::BadNoValidCertificates,
                            "Supplied thumbprint does not match application certificate's thumbprint"));
  }
  if (!private_key_) {
    return fail(Error::make(StatusCode::BadConfigurationError,
                            "The own private key is missing; it is required to decrypt OpenSecureChannel"));
  }

  const std::size_t offset = headers.encrypted_data_offset;
  const std::size_t size = data.size();
  const std::size_t key_size = private_key_->size();
  // RSA cipher text comes in blocks of the key's size: with a 256-byte key a range of 512 passes
  // and one of 500 is refused. Testing size against offset first keeps the unsigned subtraction
  // from wrapping.
  if (size <= offset || (size - offset) % key_size != 0) {
    return fail(Error::make(StatusCode::BadSecurityChecksFailed,
                            fmt::format("Encrypted range {} is not a whole number of {}-byte blocks",
                                        range(offset, size), key_size)));
  }
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget, fmt::format("Decrypting message range {}", range(offset, size)));
  // Sized for the cipher text, which is longer than the plain text it yields; the surplus is cut
  // off at the end. The readable headers are copied in because the signature covers them too.
  std::vector<std::uint8_t> out(size, 0);
  std::memcpy(out.data(), data.data(), offset);
  auto decrypted = policy.asymmetric_decrypt(*private_key_, data.subspan(offset), std::span<std::uint8_t>(out).subspan(offset));
  if (!decrypted) return fail(from_crypto(decrypted.error()));
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
             fmt::format("Decrypted bytes = {} compared to encrypted range {}", *decrypted, size - offset));

  // The signature's length follows the sender's key, not ours, which set the block size above.
  const std::size_t verify_size = verification_key->size();
  const std::size_t end = offset + *decrypted;
  // Sequence header, at least one padding byte and the signature must fit.
  if (*decrypted < kSequenceHeaderSize + 1 + verify_size) return fail(too_short("signature and padding"));
  // Can't go below the sequence header's end, thanks to the length check just before. The size
  // field still holds the value from the wire at this point, as the sender signed it, so it must
  // not be rewritten until the signature has been checked.
  const std::size_t signature_start = end - verify_size;
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
             fmt::format("Verification key size = {}; Verifying signature range {} with signature at {}", verify_size,
                         range(0, signature_start), range(signature_start, end)));
  auto verified = policy.asymmetric_verify_signature(*verification_key,
                                                     std::span<const std::uint8_t>(out).first(signature_start),
                                                     std::span<const std::uint8_t>(out).subspan(signature_start, verify_size));
  if (!verified) return fail(from_crypto(verified.error()));
  // The sender padded for the key it encrypted with: ours.
  auto padding_start = verify_padding(out, key_size, signature_start, offset + kSequenceHeaderSize);
  if (!padding_start) return fail(std::move(padding_start.error()));
  // Cuts off padding and signature together, as the padding comes first. The size field is then
  // rewritten to match the shorter chunk.
  out.resize(*padding_start);
  (void)update_message_size(out, static_cast<std::uint32_t>(out.size()));
  return UnsecuredChunk{MessageChunk(std::move(out)), policy};
}

// Handles chunks under the channel's own policy and mode, Sign or SignAndEncrypt. The keys are
// picked by the token id in the header rather than the current token, so chunks from before a
// renewal can still be opened.
EncodingResult<UnsecuredChunk> SecureChannel::remove_symmetric(std::span<const std::uint8_t> data,
                                                               const ReceivedChunkHeaders& headers) const {
  const auto* sym = std::get_if<SymmetricSecurityHeader>(&headers.security_header);
  if (!sym) {
    return fail(Error::make(StatusCode::BadUnexpectedError,
                            fmt::format("Expected symmetric security header, got {}",
                                        security_header_debug_text(headers.security_header))));
  }
  if (security_policy_ == SecurityPolicy::Unknown) {
    return fail(Error::make(StatusCode::BadSecurityPolicyRejected, "Security policy cannot be unknown"));
  }
  const std::size_t offset = headers.encrypted_data_offset;
  const std::size_t size = data.size();
  const std::size_t signature = security_policy_.symmetric_signature_size();

  if (security_mode_ == MessageSecurityMode::Sign) {
    // A signed chunk has no padding, so sequence header and signature are the minimum. The check
    // also keeps size - signature from wrapping below.
    if (size < offset + kSequenceHeaderSize + signature) return fail(too_short("signature"));
    const std::size_t signature_start = size - signature;
    LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
               fmt::format("signed range = {}, signature range = {}", range(0, signature_start),
                           range(signature_start, size)));
    const AesDerivedKeys* keys = remote_keys_for_token(sym->token_id);
    if (!keys) return fail(Error::make(StatusCode::BadSecureChannelClosed, "Missing verification key"));
    auto verified = security_policy_.symmetric_verify_signature(keys->signing_key, data.first(signature_start),
                                                                data.subspan(signature_start));
    if (!verified) return fail(from_crypto(verified.error()));
    // Everything up to the signature is kept. The copy is needed because data is read-only and the
    // size field has to change.
    std::vector<std::uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(signature_start));
    (void)update_message_size(out, static_cast<std::uint32_t>(out.size()));
    return UnsecuredChunk{MessageChunk(std::move(out)), std::nullopt};
  }

  // SignAndEncrypt: the encrypted range must be whole AES blocks holding at least
  // the sequence header, one padding byte and the signature.
  const std::size_t encrypted_len = size > offset ? size - offset : 0;
  // A range of 64 passes, one of 60 does not. An empty range is tested separately because zero is
  // also a multiple of the block size.
  if (encrypted_len == 0 || encrypted_len % tarnwick_crypto::kAesBlockSize != 0) {
    return fail(Error::make(StatusCode::BadSecurityChecksFailed,
                            fmt::format("Encrypted range {} is not a whole number of AES blocks", range(offset, size))));
  }
  // With a 32-byte signature the minimum is 8 + 1 + 32 = 41, so the smallest whole number of
  // blocks that passes is 48 bytes.
  if (encrypted_len < kSequenceHeaderSize + 1 + signature) return fail(too_short("signature and padding"));
  const AesDerivedKeys* keys = remote_keys_for_token(sym->token_id);
  if (!keys) return fail(Error::make(StatusCode::BadSecureChannelClosed, "Missing decryption keys"));
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
             fmt::format("Secure decrypt called with encrypted range {}", range(offset, size)));
  std::vector<std::uint8_t> out(size);
  std::memcpy(out.data(), data.data(), offset);
  auto decrypted = security_policy_.symmetric_decrypt(keys->encryption_key, keys->initialization_vector,
                                                      data.subspan(offset), std::span<std::uint8_t>(out).subspan(offset));
  if (!decrypted) return fail(from_crypto(decrypted.error()));
  const std::size_t end = offset + *decrypted;
  const std::size_t signature_start = end - signature;
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
             fmt::format("signed range = {}, signature range = {}", range(0, signature_start),
                         range(signature_start, end)));
  // The sender signed first and encrypted afterwards, so the signature is checked against the
  // decrypted bytes, with the readable headers in front of them.
  auto verified = security_policy_.symmetric_verify_signature(
      keys->signing_key, std::span<const std::uint8_t>(out).first(signature_start),
      std::span<const std::uint8_t>(out).subspan(signature_start, signature));
  if (!verified) return fail(from_crypto(verified.error()));
  // AES keys have at most 32 bytes, far below the 256 that verify_padding compares with, so
  // symmetric chunks always use the one-byte form.
  auto padding_start =
      verify_padding(out, keys->encryption_key.size(), signature_start, offset + kSequenceHeaderSize);
  if (!padding_start) return fail(std::move(padding_start.error()));
  out.resize(*padding_start);
  (void)update_message_size(out, static_cast<std::uint32_t>(out.size()));
  return UnsecuredChunk{MessageChunk(std::move(out)), std::nullopt};
}

// Reads the padding backwards from padding_end, where the signature starts, and returns the index
// of its first byte, which is the end of the body. min_start is the end of the sequence header;
// padding that would reach before it is refused. With padding_end 48 and a last byte of 3, the
// start is 44 and bytes 44 to 47 must all be 3.
EncodingResult<std::size_t> SecureChannel::verify_padding(std::span<const std::uint8_t> data, std::size_t key_length,
                                                          std::size_t padding_end, std::size_t min_start) {
  auto out_of_chunk = [](std::size_t padding) {
    return Error::make(StatusCode::BadSecurityChecksFailed,
                       fmt::format("Padding of {} bytes reaches outside the chunk body", padding));
  };
  // Must come first: it keeps the subtraction for room from wrapping and the reads before
  // padding_end inside data.
  if (padding_end > data.size() || padding_end < min_start) return fail(out_of_chunk(0));
  const std::size_t room = padding_end - min_start;
  std::size_t start = 0;
  std::size_t last = 0;  // index of the last byte that must equal the padding byte
  std::uint8_t padding_byte = 0;
  // Chooses the form by the same limit as encrypt_and_sign_sizes, so both ends must judge by the
  // same key, the receiver's.
  if (key_length > 256) {
    if (room < 2) return fail(out_of_chunk(2));
    padding_byte = data[padding_end - 2];
    const std::uint8_t extra = data[padding_end - 1];
    // The stored number leaves out the two final bytes. With a low byte of 42 and a high byte of 1
    // it is 298, and the padding starts 300 bytes before padding_end.
    const std::size_t size = static_cast<std::size_t>(extra) * 256 + padding_byte;
    LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget,
               fmt::format("Extra padding - extra_padding_byte = {}, padding_byte = {}, padding_end = {}, "
                           "padding_size = {}",
                           extra, padding_byte, padding_end, size));
    if (size + 2 > room) return fail(out_of_chunk(size + 2));
    start = padding_end - size - 2;
    // The final byte is the high part of the length and may differ from the others, so the
    // comparison stops one byte before it.
    last = padding_end - 2;
  } else {
    if (room < 1) return fail(out_of_chunk(1));
    padding_byte = data[padding_end - 1];
    // Compared with room before subtracting, so start can't fall below min_start or wrap. The 1 is
    // the length byte itself.
    if (static_cast<std::size_t>(padding_byte) + 1 > room) return fail(out_of_chunk(padding_byte + 1u));
    start = padding_end - padding_byte - 1;
    last = padding_end - 1;
  }
  // Each byte must repeat the length byte, as write_padding lays it out; one that differs fails
  // the whole chunk.
  for (std::size_t i = start; i <= last; ++i) {
    if (data[i] != padding_byte) {
      return fail(Error::make(StatusCode::BadSecurityChecksFailed,
                              fmt::format("Expected padding byte {}, got {} at index {}", padding_byte, data[i], i)));
    }
  }
  LUMVAR_LOG(lumvar::log::Level::Trace, kSecureChannelTarget, fmt::format("padding_range = {}", range(start, padding_end)));
  return start;
}

// Forwards to the logging library's own switch and keeps no state here.
bool trace_locks_enabled() { return lumvar::log::trace_locks_enabled(); }

}  // namespace tarnwick_core
