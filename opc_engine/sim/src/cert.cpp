// The expired server certificate: an ordinary self-signed certificate whose validity is moved to
// one day in 2020 and which is signed again, so that clients report it as expired, not tampered.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "opc_engine/sim/server.hpp"
#include "tarnwick/crypto/certificate_create.hpp"

namespace opc_engine::sim {

namespace {

// Copies the bytes out, because the pointer OpenSSL hands back still belongs to the BIO and dies
// with it. An empty BIO gives an empty string.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// Returns the certificate and then its key, both as PEM text. The one-day duration requested here
// is only a start; the dates are replaced below and the signature is renewed last.
std::expected<std::pair<std::string, std::string>, std::string> sim_make_expired_certificate() {
  tarnwick_crypto::X509Data request;
  request.common_name = "OPC Lumvar simulator (expired)";
  request.organization = "OPC Lumvar";
  request.alt_host_names = tarnwick_crypto::collect_alt_host_names("urn:opc-lumvar:simulator",
                                                                    {"localhost", "127.0.0.1", "::1"}, false, false, false);
  request.key_size = 2048;
  request.certificate_duration_days = 1;
  auto made = tarnwick_crypto::create_self_signed_certificate(request);
  if (!made) return std::unexpected(made.error());

  // Works on a duplicate, so the certificate that came with the key is left unchanged.
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_dup(made->certificate.native()), X509_free);
  if (!cert) return std::unexpected(std::string("the expired certificate cannot be encoded"));
  // Seconds since 1970: the first is the start of 1 January 2020 in UTC, and the second is 86400
  // seconds, one day, later. The setters copy the times, so both pointers still free their own.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> not_before(ASN1_UTCTIME_set(nullptr, 1577836800), ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> not_after(ASN1_UTCTIME_set(nullptr, 1577923200), ASN1_TIME_free);
  if (!not_before || !not_after || X509_set1_notBefore(cert.get(), not_before.get()) != 1 ||
      X509_set1_notAfter(cert.get(), not_after.get()) != 1) {
    return std::unexpected(std::string("the expired certificate's validity cannot be set"));
  }
  // Re-signed under the digest the certificate already names, so its signature stays valid.
  int digest_nid = NID_undef, key_nid = NID_undef;
  if (!OBJ_find_sigid_algs(X509_get_signature_nid(cert.get()), &digest_nid, &key_nid)) digest_nid = NID_sha256;
  const EVP_MD* md = EVP_get_digestbynid(digest_nid);
  // Signing has to come after the dates are set, because the signature covers them. X509_sign
  // returns the signature's size, so zero or less means failure.
  if (!md || X509_sign(cert.get(), made->key.native(), md) <= 0) {
    return std::unexpected(std::string("the expired certificate cannot be signed"));
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return std::unexpected(std::string("the expired certificate cannot be written as PEM: encoder failed"));
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_secmem()), BIO_free);
  // With a null cipher the key is written without encryption, so reading it back takes no
  // passphrase.
  if (!key_bio || PEM_write_bio_PKCS8PrivateKey(key_bio.get(), made->key.native(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(std::string("the expired certificate's key cannot be written as PEM: encoder failed"));
  }
  return std::pair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace

// Makes the certificate on the first call and hands out copies afterwards, so all callers see the
// same key pair. Concurrent first callers wait for it, and an error is remembered just like a
// success.
std::expected<std::pair<std::string, std::string>, std::string> expired_certificate_pem() {
  static std::once_flag once;
  static std::expected<std::pair<std::string, std::string>, std::string> result;
  std::call_once(once, [] { result = sim_make_expired_certificate(); });
  return result;
}

}  // namespace opc_engine::sim
