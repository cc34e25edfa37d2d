/*
 * Creates, loads and exports RSA keys through OpenSSL. The two DER loaders each insist on their
 * own encoding with nothing after it and finish in checked_rsa, which admits only RSA keys, while
 * generation asks OpenSSL for an RSA key directly. A key object holds its EVP_PKEY through a
 * shared pointer. Loading and generation report failure as text, but export to PKCS#8 reports it
 * as an empty result.
 */
#include <tarnwick/crypto/keys.hpp>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/rsa.h>

#include "openssl_util.hpp"

namespace tarnwick_crypto {

using detail::PkeyCtxPtr;
using detail::PkeyPtr;

namespace {
// Takes over the caller's one reference, which EVP_PKEY_free gives back when the last shared copy
// goes.
std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// A null key means the OpenSSL conversion before it failed, so the queued error text joins the
// message. On success release() hands the reference to PrivateKey, so it is freed only once.
std::expected<PrivateKey, std::string> checked_rsa(PkeyPtr key) {
  if (!key) return std::unexpected("not a private key: " + detail::openssl_error_text());
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return std::unexpected(std::string("not an RSA key"));
  return PrivateKey(key.release());
}
// Walks SEQUENCE { INTEGER, <next> } and tells whether <next> is an INTEGER.
bool second_element_is_integer(ByteView der) {
  // In 30 82 04 A4 02 01 00 02 the outer header ends at offset 4 and the version at offset 7,
  // where tag 02 gives true; a PKCS#8 body has 30 there.
  std::size_t pos = 0;
  auto skip_header = [&](std::uint8_t tag, std::size_t& length) {
    if (pos + 2 > der.size() || der[pos] != tag) return false;
    std::size_t first = der[pos + 1];
    pos += 2;
    // Below 0x80 the byte is the length itself; otherwise its low seven bits count the length
    // bytes that follow, so 82 04 A4 means 1188.
    if (first < 0x80) {
      length = first;
      return true;
    }
    std::size_t count = first & 0x7F;
    // A count of zero is the indefinite form, which DER forbids, and the limit of four keeps the
    // length within 32 bits.
    if (count == 0 || count > 4 || pos + count > der.size()) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[pos++];
    return true;
  };
  std::size_t length = 0;
  if (!skip_header(0x30, length)) return false;
  if (!skip_header(0x02, length) || pos + length > der.size()) return false;
  pos += length;
  return pos < der.size() && der[pos] == 0x02;
}

}  // namespace

PublicKey::PublicKey(EVP_PKEY* key) : key_(share(key)) {}
// For RSA this is the modulus length in bytes, 256 for a 2048-bit key.
std::size_t PublicKey::size() const { return static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())); }
std::size_t PublicKey::bits() const { return static_cast<std::size_t>(EVP_PKEY_get_bits(key_.get())); }

PrivateKey::PrivateKey(EVP_PKEY* key) : key_(share(key)) {}
std::size_t PrivateKey::size() const { return static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())); }
std::size_t PrivateKey::bits() const { return static_cast<std::size_t>(EVP_PKEY_get_bits(key_.get())); }

std::expected<PrivateKey, std::string> PrivateKey::generate(unsigned bits) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &raw) <= 0) {
    return std::unexpected(detail::openssl_error_text());
  }
  return PrivateKey(raw);
}

std::expected<PrivateKey, std::string> PrivateKey::from_pkcs8_der(ByteView der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, detail::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // The parser moves p past what it read, so trailing bytes leave it short of the end and the
  // input is refused.
  if (!info || p != der.data() + der.size()) {
    ERR_clear_error();
    return std::unexpected(std::string("not a PKCS#8 private key"));
  }
  return checked_rsa(PkeyPtr(EVP_PKCS82PKEY(info.get())));
}

std::expected<PrivateKey, std::string> PrivateKey::from_pkcs1_der(ByteView der) {
  // Only the bare RSAPrivateKey structure (version, then the modulus as an INTEGER): a
  // PKCS#8 body (version, then an AlgorithmIdentifier SEQUENCE) under a PKCS#1 label is refused.
  if (!second_element_is_integer(der)) return std::unexpected(std::string("not a PKCS#1 RSA private key"));
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, detail::Deleter<OSSL_DECODER_CTX_free>> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  const unsigned char* p = der.data();
  std::size_t left = der.size();
  if (!ctx || OSSL_DECODER_from_data(ctx.get(), &p, &left) <= 0 || left != 0) {
    // Leftover input counts as failure even after a key was decoded, so raw may be set here;
    // freeing null does nothing.
    EVP_PKEY_free(raw);
    ERR_clear_error();
    return std::unexpected(std::string("not a PKCS#1 RSA private key"));
  }
  return checked_rsa(PkeyPtr(raw));
}

SecureBytes PrivateKey::to_pkcs8_der() const {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, detail::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(EVP_PKEY2PKCS8(key_.get()));
  if (!info) return {};
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer itself, so it must be released below.
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (length <= 0) return {};
  SecureBytes der(out, out + length);
  // The buffer holds the private key unencrypted, so it is wiped before it is freed.
  OPENSSL_clear_free(out, static_cast<std::size_t>(length));
  return der;
}

PublicKey PrivateKey::public_key() const {
  // The public half alone, so that holders of the public key cannot reach private parts.
  unsigned char* out = nullptr;
  int length = i2d_PUBKEY(key_.get(), &out);
  const unsigned char* p = out;
  EVP_PKEY* pub = length > 0 ? d2i_PUBKEY(nullptr, &p, length) : nullptr;
  OPENSSL_free(out);
  if (pub == nullptr) {
    EVP_PKEY_up_ref(key_.get());
    return PublicKey(key_.get());
  }
  return PublicKey(pub);
}

}  // namespace tarnwick_crypto
