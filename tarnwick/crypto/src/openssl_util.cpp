#include "openssl_util.hpp"

#include <cstdio>
#include <cstdlib>

#include <tarnwick/crypto/bytes.hpp>
#include <tarnwick/crypto/error.hpp>

namespace tarnwick_crypto::detail {

std::string openssl_error_text() {
  std::string text;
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

std::string status_name(std::uint32_t code) {
  const auto& table = tarnwick_types::generated::kStatusCodeTable;
  std::size_t lo = 0, hi = tarnwick_types::generated::kStatusCodeCount;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (table[mid].code < code) lo = mid + 1;
    else hi = mid;
  }
  if (lo < tarnwick_types::generated::kStatusCodeCount && table[lo].code == code) return table[lo].name;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", code);
  return buffer;
}

std::string Error::to_string() const { return status_name(status) + ": " + context; }

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

}  // namespace tarnwick_crypto
