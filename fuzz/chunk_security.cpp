// Removing security from received chunks with real keys in place: every length in a
// chunk is hostile, including the padding of a chunk whose signature is valid.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "support/target.hpp"
#include "tarnwick/core/secure_channel.hpp"

namespace chunk_security {

using namespace tarnwick_core;

namespace {

struct Fixture {
  std::unique_ptr<SecureChannel> sender[2];
  std::unique_ptr<SecureChannel> receiver[2];
  std::unique_ptr<SecureChannel> opn_receiver;

  Fixture() {
    const MessageSecurityMode modes[2] = {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt};
    for (int i = 0; i < 2; ++i) {
      sender[i] = std::make_unique<SecureChannel>(std::nullopt, std::nullopt, ChannelRole::Client, nullptr);
      receiver[i] = std::make_unique<SecureChannel>(std::nullopt, std::nullopt, ChannelRole::Server, nullptr);
      for (SecureChannel* ch : {sender[i].get(), receiver[i].get()}) {
        ch->set_security_policy(SecurityPolicy::Basic256Sha256);
        ch->set_security_mode(modes[i]);
        ch->set_token_id(1);
        ch->set_token_lifetime(3600000);
        ch->create_random_nonce();
      }
      sender[i]->set_remote_nonce(receiver[i]->local_nonce());
      receiver[i]->set_remote_nonce(sender[i]->local_nonce());
      sender[i]->set_security_token();
      receiver[i]->set_security_token();
    }
    // An OPN receiver with its own identity.
    auto key = tarnwick_crypto::PrivateKey::generate(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key->native());
    X509_sign(x, key->native(), EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    auto cert = X509Certificate::from_der(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    X509_free(x);
    opn_receiver = std::make_unique<SecureChannel>(*cert, *key, ChannelRole::Server, nullptr);
    opn_receiver->set_security_policy(SecurityPolicy::Basic256Sha256);
    opn_receiver->set_security_mode(MessageSecurityMode::SignAndEncrypt);
  }
};

void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

LUMVAR_FUZZ_TARGET(chunk_security) {
  static Fixture f;
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  const int mode = selector & 1;

  if ((selector & 6) == 0) {
    // Raw bytes as a received chunk.
    (void)f.receiver[mode]->verify_and_remove_security(rest);
    (void)f.opn_receiver->verify_and_remove_security(rest);
    return 0;
  }
  if ((selector & 6) == 2) {
    // A well-formed MSG header around hostile bytes: reaches the length checks.
    std::vector<std::uint8_t> chunk = {'M', 'S', 'G', 'F'};
    put_u32(chunk, static_cast<std::uint32_t>(16 + rest.size()));
    put_u32(chunk, 0);
    put_u32(chunk, 1);
    chunk.insert(chunk.end(), rest.begin(), rest.end());
    (void)f.receiver[mode]->verify_and_remove_security(chunk);
    return 0;
  }
  // Hostile plain text (sequence header, body and padding chosen by the input),
  // validly signed and encrypted with the sender's keys: reaches the padding check.
  const auto& keys = *f.sender[mode]->local_keys();
  std::vector<std::uint8_t> chunk = {'M', 'S', 'G', 'F'};
  put_u32(chunk, 0);
  put_u32(chunk, 0);
  put_u32(chunk, 1);
  chunk.insert(chunk.end(), rest.begin(), rest.end());
  if (mode == 1) {
    // Whole AES blocks once the 32-byte signature is added.
    while ((chunk.size() - 16 + 32) % 16 != 0) chunk.push_back(0);
  }
  chunk.resize(chunk.size() + 32);
  (void)update_message_size(chunk, static_cast<std::uint32_t>(chunk.size()));
  const SecurityPolicy policy = SecurityPolicy::Basic256Sha256;
  const std::size_t signed_len = chunk.size() - 32;
  (void)policy.symmetric_sign(keys.signing_key, std::span<const std::uint8_t>(chunk).first(signed_len),
                              std::span<std::uint8_t>(chunk).subspan(signed_len));
  if (mode == 1) {
    auto plain = std::span<std::uint8_t>(chunk).subspan(16);
    (void)policy.symmetric_encrypt(keys.encryption_key, keys.initialization_vector, plain, plain);
  }
  (void)f.receiver[mode]->verify_and_remove_security(chunk);
  return 0;
}

}  // namespace chunk_security
