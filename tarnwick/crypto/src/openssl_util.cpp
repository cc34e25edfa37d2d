/*
 * Supplies the shared OpenSSL helpers: error text, algorithm objects, constant-time comparison and
 * hex output. Each algorithm getter fetches its object on the first call and returns the same
 * pointer afterwards. A missing algorithm ends the process, so callers need no null check.
 */
#include "openssl_util.hpp"

#include <cstdio>
#include <cstdlib>

#include <tarnwick/crypto/bytes.hpp>
#include <tarnwick/crypto/error.hpp>

namespace tarnwick_crypto::detail {

std::string openssl_error_text() {
  std::string text;
  // ERR_get_error removes the oldest entry of this thread's queue and returns 0 once it is empty,
  // which ends the loop.
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string("unknown OpenSSL error") : text;
}

namespace {
template <typename T>
T* required(T* algorithm, const char* name) {
  if (algorithm == nullptr) {
    std::fprintf(stderr, "OpenSSL does not provide %s\n", name);
    std::abort();
  }
  return algorithm;
}
}  // namespace

// Fetched once and kept for the process: implicit fetches cost a lookup on every call.
const EVP_MD* md_sha1() {
  // Initialisation of a local static runs once even when several threads make the first call
  // together.
  static EVP_MD* md = required(EVP_MD_fetch(nullptr, "SHA1", nullptr), "SHA1");
  return md;
}
const EVP_MD* md_sha256() {
  static EVP_MD* md = required(EVP_MD_fetch(nullptr, "SHA256", nullptr), "SHA256");
  return md;
}
EVP_MAC* mac_hmac() {
  static EVP_MAC* mac = required(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC");
  return mac;
}
const EVP_CIPHER* cipher_aes128_cbc() {
  static EVP_CIPHER* cipher = required(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), "AES-128-CBC");
  return cipher;
}
const EVP_CIPHER* cipher_aes256_cbc() {
  static EVP_CIPHER* cipher = required(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr), "AES-256-CBC");
  return cipher;
}

}  // namespace tarnwick_crypto::detail

namespace tarnwick_crypto {

bool constant_time_equal(ByteView a, ByteView b) {
  // Only the lengths can end the comparison early; the position of a differing byte does not
  // affect its duration.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so 0x3F becomes "3f".
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

}  // namespace tarnwick_crypto
