#pragma once
// The per-connection state of a secure channel: role, policy and mode, channel id
// and token, own certificate and key, the peer's certificate, the nonces of the
// last OpenSecureChannel and the keys derived from them (one set for what we send,
// one set per token for what the peer sends). It also secures outgoing chunks and
// removes the security of incoming ones. The channel has no lock of its own: the
// client keeps it behind a reader-writer lock, the server's connection task owns it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "tarnwick/core/message_chunk.hpp"
#include "tarnwick/core/security_mode.hpp"
#include "tarnwick/core/tcp_types.hpp"
#include "tarnwick/crypto/certificate_store.hpp"
#include "tarnwick/crypto/keys.hpp"
#include "tarnwick/crypto/security_policy.hpp"
#include "tarnwick/crypto/x509.hpp"
#include "tarnwick/types/date_time.hpp"
#include "tarnwick/types/encoding.hpp"

namespace tarnwick_core {

using tarnwick_crypto::PrivateKey;
using tarnwick_crypto::SecurityPolicy;
using tarnwick_crypto::X509Certificate;
using tarnwick_types::DateTime;
using tarnwick_types::EncodingContext;

// A connection's encoding context behind a reader-writer lock, shared by the
// channel and its transport (the client writes its clock offset there).
class SharedEncodingContext {
 public:
  explicit SharedEncodingContext(EncodingContext context = EncodingContext()) : context_(std::move(context)) {}

  template <class Lock, class T>
  class Guard {
   public:
    Guard(Lock lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    Lock lock_;
    T* value_;
  };

  Guard<std::shared_lock<std::shared_mutex>, const EncodingContext> read() const {
    return {std::shared_lock<std::shared_mutex>(mutex_), context_};
  }
  Guard<std::unique_lock<std::shared_mutex>, EncodingContext> write() {
    return {std::unique_lock<std::shared_mutex>(mutex_), context_};
  }
  // A copy of the options, taken under the read lock.
  DecodingOptions decoding_options() const {
    std::shared_lock lock(mutex_);
    return context_.options();
  }

 private:
  mutable std::shared_mutex mutex_;
  EncodingContext context_;
};

using EncodingContextHandle = std::shared_ptr<SharedEncodingContext>;

enum class ChannelRole : std::uint8_t { Client = 1, Server = 2 };

// One direction's key set: HMAC key, AES key, 16-byte IV. Wiped when freed.
using AesDerivedKeys = tarnwick_crypto::DerivedKeys;

// What removing security from a received chunk gives.
struct UnsecuredChunk {
  MessageChunk chunk;  // plain text, message size field set to its length
  // For OpenSecureChannel chunks: the policy named in the asymmetric header.
  std::optional<SecurityPolicy> policy;
  // The plain chunk's headers, decoded once here for every later step.
  ChunkInfo info;
};

class SecureChannel {
 public:
  // The own certificate and key may be absent (a configuration fault, logged here):
  // then only policy None works.
  SecureChannel(std::optional<X509Certificate> cert, std::optional<PrivateKey> private_key, ChannelRole role,
                EncodingContextHandle encoding_context);

  // Reads the own certificate and key out of the store (a failure is logged and
  // leaves that part absent); the channel keeps no reference to the store.
  static SecureChannel from_store(const tarnwick_crypto::CertificateStore& store, ChannelRole role,
                                  EncodingContextHandle encoding_context);

  ChannelRole role() const { return role_; }

  SecurityPolicy security_policy() const { return security_policy_; }
  void set_security_policy(SecurityPolicy policy) { security_policy_ = policy; }
  MessageSecurityMode security_mode() const { return security_mode_; }
  void set_security_mode(MessageSecurityMode mode) { security_mode_ = mode; }

  std::uint32_t secure_channel_id() const { return secure_channel_id_; }
  void set_secure_channel_id(std::uint32_t id) { secure_channel_id_ = id; }
  std::uint32_t token_id() const { return token_id_; }
  void set_token_id(std::uint32_t id) { token_id_ = id; }
  DateTime token_created_at() const { return token_created_at_; }
  void set_token_created_at(DateTime at) { token_created_at_ = at; }
  // Revised lifetime of the current token, milliseconds.
  std::uint32_t token_lifetime() const { return token_lifetime_; }
  void set_token_lifetime(std::uint32_t ms) { token_lifetime_ = ms; }

  const std::optional<X509Certificate>& cert() const { return cert_; }
  void set_cert(std::optional<X509Certificate> cert) { cert_ = std::move(cert); }
  const std::optional<PrivateKey>& private_key() const { return private_key_; }
  void set_private_key(std::optional<PrivateKey> key) { private_key_ = std::move(key); }
  std::optional<X509Certificate> remote_cert() const { return remote_cert_; }
  void set_remote_cert(std::optional<X509Certificate> cert) { remote_cert_ = std::move(cert); }

  // The nonce this side sent in the last OpenSecureChannel (null when empty).
  tarnwick_types::ByteString local_nonce_as_byte_string() const;
  std::span<const std::uint8_t> local_nonce() const { return local_nonce_; }
  void set_local_nonce(std::span<const std::uint8_t> nonce) { local_nonce_.assign(nonce.begin(), nonce.end()); }
  std::span<const std::uint8_t> remote_nonce() const { return remote_nonce_; }
  void set_remote_nonce(std::span<const std::uint8_t> nonce) { remote_nonce_.assign(nonce.begin(), nonce.end()); }

  const std::optional<AesDerivedKeys>& local_keys() const { return local_keys_; }
  void set_local_keys(std::optional<AesDerivedKeys> keys) { local_keys_ = std::move(keys); }

  const EncodingContextHandle& encoding_context() const { return encoding_context_; }
  // A copy of the connection's decoding options, taken under its read lock.
  DecodingOptions decoding_options() const { return encoding_context_->decoding_options(); }

  // --- tokens and nonces ---

  // Derives and installs the keys of the token just recorded (id, creation time,
  // lifetime, both nonces set). Entries of tokens whose expiry (1.25 x lifetime
  // after creation) has passed are purged first. Under policy None or Unknown
  // nothing is derived (a caller fault, logged).
  void set_security_token();
  // Keys for verifying and decrypting chunks the peer protected with this token.
  const AesDerivedKeys* remote_keys_for_token(std::uint32_t token_id) const;
  std::size_t remote_key_count() const { return remote_keys_.size(); }
  // True once more than 3/4 of the token's lifetime has passed since its creation.
  bool should_renew_security_token() const;
  // Server side: the monotonic instant at which the current token counts as
  // expired (4/3 of its lifetime after its creation).
  std::chrono::steady_clock::time_point token_expiry_remaining() const;
  // Fresh random local nonce: 16 bytes for Basic128Rsa15, 32 otherwise.
  void create_random_nonce();
  // Null is refused (BadNonceInvalid) except under policy None; any other value is stored.
  tarnwick_types::EncodingResult<void> set_remote_nonce_from_byte_string(const tarnwick_types::ByteString& nonce);
  // Under a policy other than None the nonce must be 16 (Basic128Rsa15) or 32 bytes.
  tarnwick_types::EncodingResult<void> check_nonce_length(const tarnwick_types::ByteString& nonce) const;
  // Null or empty clears the peer certificate; other bytes must parse.
  tarnwick_types::EncodingResult<void> set_remote_cert_from_byte_string(const tarnwick_types::ByteString& der);

  // --- chunk headers and sizes ---

  // The security header of an outgoing chunk. OPN under a policy other than None
  // needs the own certificate (BadConfigurationError without it).
  tarnwick_types::EncodingResult<SecurityHeader> make_security_header(bool is_open_secure_channel) const;
  // Bytes of the signature that follows a chunk with this header.
  std::size_t signature_size(const SecurityHeader& header) const;
  // (plain-text block size, minimum padding) of a chunk; (0, 0) when not encrypted.
  tarnwick_types::EncodingResult<std::pair<std::size_t, std::size_t>> encrypt_and_sign_sizes(
      const SecurityHeader& header, bool is_open_secure_channel) const;
  tarnwick_types::EncodingResult<ChunkInfo> chunk_info(const MessageChunk& chunk) const {
    return tarnwick_core::chunk_info(chunk, decoding_options());
  }

  // --- securing and unsecuring ---

  // Writes the chunk as it goes on the wire into `destination`: unchanged under
  // policy None or mode None, else padded, signed and (OPN, SignAndEncrypt)
  // encrypted. Returns the number of bytes written.
  tarnwick_types::EncodingResult<std::size_t> apply_security(std::span<const std::uint8_t> chunk,
                                                            std::span<std::uint8_t> destination) const;
  tarnwick_types::EncodingResult<std::size_t> apply_security(const MessageChunk& chunk,
                                                            std::span<std::uint8_t> destination) const {
    return apply_security(chunk.data(), destination);
  }
  // Room a secured chunk can take at most, for a plain chunk of `plain_size` bytes.
  std::size_t max_secured_size(std::size_t plain_size) const;

  // Checks the headers and size of a received chunk, decrypts it and verifies its
  // signature and padding with the keys of its token; hands back the plain chunk.
  // Reads the channel only.
  tarnwick_types::EncodingResult<UnsecuredChunk> verify_and_remove_security(std::span<const std::uint8_t> data) const;
  // The same for a received chunk, whose bytes are shared, not copied, when nothing protects them.
  tarnwick_types::EncodingResult<UnsecuredChunk> verify_and_remove_security(const MessageChunk& raw) const;

  // Checks the padding that ends at `padding_end` and gives its start. Nothing
  // before `min_start` (the end of the sequence header) may be taken as padding.
  static tarnwick_types::EncodingResult<std::size_t> verify_padding(std::span<const std::uint8_t> data,
                                                                  std::size_t key_length, std::size_t padding_end,
                                                                  std::size_t min_start);

 private:
  tarnwick_types::EncodingResult<UnsecuredChunk> verify_and_remove(std::span<const std::uint8_t> data,
                                                                  const MessageChunk* whole) const;
  tarnwick_types::EncodingResult<UnsecuredChunk> remove_asymmetric(std::span<const std::uint8_t> data,
                                                                  const ReceivedChunkHeaders& headers) const;
  tarnwick_types::EncodingResult<UnsecuredChunk> remove_symmetric(std::span<const std::uint8_t> data,
                                                                 const ReceivedChunkHeaders& headers) const;
  tarnwick_types::EncodingResult<std::size_t> apply_asymmetric(std::span<const std::uint8_t> data, const ChunkInfo& info,
                                                              std::span<std::uint8_t> destination) const;

  ChannelRole role_;
  SecurityPolicy security_policy_ = SecurityPolicy::None;
  MessageSecurityMode security_mode_ = MessageSecurityMode::None;
  std::uint32_t secure_channel_id_ = 0;
  std::uint32_t token_id_ = 0;
  DateTime token_created_at_;
  std::uint32_t token_lifetime_ = 0;
  std::optional<X509Certificate> cert_;
  std::optional<PrivateKey> private_key_;
  std::optional<X509Certificate> remote_cert_;
  tarnwick_crypto::SecureBytes local_nonce_;
  tarnwick_crypto::SecureBytes remote_nonce_;
  std::optional<AesDerivedKeys> local_keys_;
  std::unordered_map<std::uint32_t, std::pair<AesDerivedKeys, DateTime>> remote_keys_;
  EncodingContextHandle encoding_context_;
};

// Lock tracing switch (TARNWICK_TRACE_LOCKS set to anything but "0").
bool trace_locks_enabled();

}  // namespace tarnwick_core
