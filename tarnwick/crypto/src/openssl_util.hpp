/*
 * Gives OpenSSL objects unique_ptr ownership, so that early returns release them, and declares the
 * shared algorithm getters and error text helper. The getters' objects belong to the process and
 * must not be freed by callers.
 */
#pragma once
// Owning handles for OpenSSL objects and algorithm objects fetched once per process.

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarnwick_crypto::detail {

// The free function is a template argument, so the deleter carries no state and each handle type
// names its own release call. unique_ptr skips the deleter for a null pointer.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

// The queued OpenSSL error texts, joined; clears the queue.
std::string openssl_error_text();

const EVP_MD* md_sha1();
const EVP_MD* md_sha256();
EVP_MAC* mac_hmac();
const EVP_CIPHER* cipher_aes128_cbc();
const EVP_CIPHER* cipher_aes256_cbc();

}  // namespace tarnwick_crypto::detail
