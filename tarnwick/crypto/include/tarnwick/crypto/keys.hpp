#pragma once
// RSA keys. Both wrap an OpenSSL key object that is never changed after creation,
// so copies share it.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <tarnwick/crypto/bytes.hpp>

typedef struct evp_pkey_st EVP_PKEY;

namespace tarnwick_crypto {

class PublicKey {
 public:
  // Takes ownership of an RSA key.
  explicit PublicKey(EVP_PKEY* key);

  // Modulus length in bytes: the length of every signature and RSA block.
  std::size_t size() const;
  std::size_t bits() const;
  EVP_PKEY* native() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

class PrivateKey {
 public:
  explicit PrivateKey(EVP_PKEY* key);

  // A fresh key with public exponent 65537.
  static std::expected<PrivateKey, std::string> generate(unsigned bits);
  // PKCS#8 PrivateKeyInfo and PKCS#1 RSAPrivateKey DER; only RSA keys are accepted.
  static std::expected<PrivateKey, std::string> from_pkcs8_der(ByteView der);
  static std::expected<PrivateKey, std::string> from_pkcs1_der(ByteView der);

  SecureBytes to_pkcs8_der() const;
  PublicKey public_key() const;

  std::size_t size() const;
  std::size_t bits() const;
  EVP_PKEY* native() const { return key_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace tarnwick_crypto
