/*
 * Makes keys and self-signed certificates on demand and joins two of them into a client and a
 * server channel that are ready for use in tests. make_pair takes its identities from a cache, so
 * repeated pairs share keys and certificates, while nonces are made anew for each pair whose
 * policy is not None.
 */
#pragma once
// Test identities and a client/server pair of secure channels set up as after an
// OpenSecureChannel exchange, without sockets.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "tarnwick/core/secure_channel.hpp"

namespace tarnwick_core::testing {

struct Identity {
  tarnwick_crypto::PrivateKey key;
  X509Certificate cert;
};

// The certificate is valid for 3600 seconds from its creation. Version 2 means X.509 v3, as the
// field counts from zero. Signing comes last because the signature covers the fields set before
// it.
inline X509Certificate self_signed(const tarnwick_crypto::PrivateKey& key, const std::string& cn) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.native());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key.native(), EVP_sha256());
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so the bytes are copied out and the
  // buffer goes back through OPENSSL_free.
  int len = i2d_X509(x, &der);
  std::vector<std::uint8_t> bytes(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  auto cert = X509Certificate::from_der(bytes);
  if (!cert) throw std::runtime_error(cert.error());
  return *cert;
}

// Keys are costly to make: one per (name, bits), kept for the test program's life.
inline const Identity& identity(const std::string& name, unsigned bits = 2048) {
  static std::map<std::pair<std::string, unsigned>, std::unique_ptr<Identity>> cache;
  auto& slot = cache[{name, bits}];
  // The slot is empty on first use and stays so when making the identity throws, so the next call
  // tries again.
  if (!slot) {
    auto key = tarnwick_crypto::PrivateKey::generate(bits);
    if (!key) throw std::runtime_error(key.error());
    slot = std::make_unique<Identity>(Identity{*key, self_signed(*key, name)});
  }
  return *slot;
}

struct ChannelPair {
  SecureChannel client;
  SecureChannel server;
};

// Both ends with their identities, the policy and mode set, each knowing the
// other's certificate, nonces exchanged and token `token_id` installed.
inline ChannelPair make_pair(SecurityPolicy policy, MessageSecurityMode mode, unsigned server_bits = 2048,
                             std::uint32_t channel_id = 5, std::uint32_t token_id = 1) {
  const Identity& c = identity("client", 2048);
  const Identity& s = identity("server", server_bits);
  ChannelPair p{SecureChannel(c.cert, c.key, ChannelRole::Client, std::make_shared<SharedEncodingContext>()),
                SecureChannel(s.cert, s.key, ChannelRole::Server, std::make_shared<SharedEncodingContext>())};
  for (SecureChannel* ch : {&p.client, &p.server}) {
    ch->set_security_policy(policy);
    ch->set_security_mode(mode);
    ch->set_secure_channel_id(channel_id);
    ch->set_token_id(token_id);
    ch->set_token_lifetime(3600000);
    ch->set_token_created_at(DateTime::now());
  }
  p.client.set_remote_cert(s.cert);
  p.server.set_remote_cert(c.cert);
  if (policy != SecurityPolicy::None) {
    // Both nonces must exist before they are swapped, and each side needs its own and the other's
    // before set_security_token.
    p.client.create_random_nonce();
    p.server.create_random_nonce();
    p.client.set_remote_nonce(p.server.local_nonce());
    p.server.set_remote_nonce(p.client.local_nonce());
    if (mode == MessageSecurityMode::Sign || mode == MessageSecurityMode::SignAndEncrypt) {
      p.client.set_security_token();
      p.server.set_security_token();
    }
  }
  return p;
}

}  // namespace tarnwick_core::testing
