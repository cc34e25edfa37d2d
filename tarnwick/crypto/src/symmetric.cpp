/*
 * Computes HMACs, the P_SHA key expansion, unpadded AES-CBC and random bytes on top of OpenSSL.
 * The public functions mostly pick a digest, or a cipher with its key length, and pass it to
 * hmac_sign or aes_cbc, which check the buffer lengths before any cryptography runs. Wrong lengths
 * and cipher failures come back as a status, while a failing HMAC or random generator ends the
 * process through crypto_failure.
 */
#include <tarnwick/crypto/symmetric.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include "openssl_util.hpp"

namespace tarnwick_crypto {

namespace {

const char* digest_name(HashAlgorithm hash) { return hash == HashAlgorithm::Sha1 ? "SHA1" : "SHA256"; }
// Has to agree with digest_name: p_sha allocates its block from this number before OpenSSL writes
// the digest into it.
std::size_t digest_size(HashAlgorithm hash) { return hash == HashAlgorithm::Sha1 ? 20 : 32; }

// An HMAC context keyed once; each mac() call restarts it with the same key.
class Hmac {
 public:
  // A constructor cannot return an error, so a failed setup is kept in ok_ and shows up as false
  // from the first mac() call.
  Hmac(HashAlgorithm hash, ByteView key) : ctx_(EVP_MAC_CTX_new(detail::mac_hmac())) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name(hash)), 0),
        OSSL_PARAM_construct_end()};
    // EVP_MAC_init reads a null key as "keep the current key", so an empty key is passed as a
    // non-null pointer with length zero.
    static const unsigned char empty_key = 0;
    ok_ = ctx_ && EVP_MAC_CTX_set_params(ctx_.get(), params) > 0 &&
          EVP_MAC_init(ctx_.get(), key.empty() ? &empty_key : key.data(), key.size(), nullptr) > 0;
  }

  // HMAC over the concatenation of the parts into out (digest size bytes).
  bool mac(std::initializer_list<ByteView> parts, std::uint8_t* out) {
    if (!ok_) return false;
    // The constructor has already started the context for the first message. Later messages need a
    // restart, and the null key makes OpenSSL reuse the one already set.
    if (!first_ && EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) <= 0) return false;
    first_ = false;
    for (ByteView part : parts) {
      if (!part.empty() && EVP_MAC_update(ctx_.get(), part.data(), part.size()) <= 0) return false;
    }
    std::size_t written = 0;
    return EVP_MAC_final(ctx_.get(), out, &written, EVP_MAX_MD_SIZE) > 0;
  }

 private:
  detail::MacCtxPtr ctx_;
  bool ok_ = false;
  bool first_ = true;
};

// Used where no meaningful result can be given: p_sha and fill_random_bytes have no error return,
// so continuing would hand out unusable bytes.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "tarnwick_crypto: %s failed: %s\n", what, detail::openssl_error_text().c_str());
  std::abort();
}

Status hmac_sign(HashAlgorithm hash, ByteView key, ByteView data, MutableByteView signature, const char* name) {
  const std::size_t size = digest_size(hash);
  // The length must match exactly, so a longer buffer is refused too rather than left partly
  // filled: 32 bytes for SHA-256, 20 for SHA-1.
  if (signature.size() != size) {
    return fail(status::BadInvalidArgument,
                fmt::format("Signature buffer length must be exactly {} bytes to receive {} signature", size, name));
  }
  std::uint8_t out[EVP_MAX_MD_SIZE];
  Hmac hmac(hash, key);
  if (!hmac.mac({data}, out)) crypto_failure("HMAC");
  std::memcpy(signature.data(), out, size);
  // OPENSSL_cleanse is used because a plain memset of a dying local may be optimised away.
  OPENSSL_cleanse(out, sizeof out);
  return {};
}

Result<std::size_t> aes_cbc(const EVP_CIPHER* cipher, std::size_t key_length, bool encrypt, ByteView key,
                            ByteView src, ByteView iv, MutableByteView dst) {
  const char* refusal = encrypt ? "Padding error" : "Unpad Error";
  // Without padding the output is as long as the input, so dst needs only src.size() bytes here;
  // check_aes_buffers asks for one block more.
  if (src.size() % kAesBlockSize != 0 || dst.size() < src.size()) return fail(status::BadUnexpectedError, refusal);
  // OpenSSL receives bare pointers and reads as many key and IV bytes as the cipher needs, so
  // short ones must be stopped here.
  if (key.size() != key_length || iv.size() != kAesBlockSize) {
    return fail(status::BadUnexpectedError,
                fmt::format("AES key ({}) or IV ({}) has the wrong length", key.size(), iv.size()));
  }
  // An empty source succeeds with zero bytes, but only after the key and IV lengths have passed.
  if (src.empty()) return 0;
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  // Padding is switched off, so one update call yields all the blocks and no final call is needed.
  // With padding on, decryption would hold back the last block and written would fall short of
  // src.size().
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) <= 0 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) <= 0 ||
      EVP_CipherUpdate(ctx.get(), dst.data(), &written, src.data(), static_cast<int>(src.size())) <= 0 ||
      static_cast<std::size_t>(written) != src.size()) {
    return fail(status::BadUnexpectedError, refusal);
  }
  return src.size();
}

}  // namespace

// Expands secret and seed into n bytes, one digest per round. For n = 80 with SHA-256, three
// rounds give 96 bytes, and the last 16 are cut off. With n = 0 no round runs and the result is
// empty.
SecureBytes p_sha(HashAlgorithm hash, ByteView secret, ByteView seed, std::size_t n) {
  const std::size_t size = digest_size(hash);
  SecureBytes out;
  // A round can overshoot n by less than one digest, so this reserve covers the loop and the key
  // bytes are not moved by a reallocation.
  out.reserve(n + size);
  SecureBytes a(seed.begin(), seed.end());  // A(0) = seed
  SecureBytes block(size);
  Hmac hmac(hash, secret);
  while (out.size() < n) {
    if (!hmac.mac({a}, block.data())) crypto_failure("HMAC");  // A(i) = HMAC(S, A(i-1))
    a.assign(block.begin(), block.end());
    if (!hmac.mac({a, seed}, block.data())) crypto_failure("HMAC");
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(n);
  return out;
}

Status hmac_sha256_sign(ByteView key, ByteView data, MutableByteView signature) {
  return hmac_sign(HashAlgorithm::Sha256, key, data, signature, "hmac_sha256");
}

Status hmac_sha1_sign(ByteView key, ByteView data, MutableByteView signature) {
  return hmac_sign(HashAlgorithm::Sha1, key, data, signature, "hmac_sha1");
}

// Checks lengths only and reports the first failure, in the order destination, IV, source. A
// source of 32 bytes needs a destination of at least 48.
Status check_aes_buffers(std::size_t source_length, std::size_t iv_length, std::size_t destination_length) {
  if (destination_length < source_length + kAesBlockSize) {
    return fail(status::BadUnexpectedError, fmt::format("Destination buffer is too small ({}) expected {} + {}",
                                                        destination_length, source_length, kAesBlockSize));
  }
  if (iv_length != kAesBlockSize) {
    return fail(status::BadUnexpectedError,
                fmt::format("IV is not an expected size ({}), expected {}", iv_length, kAesBlockSize));
  }
  if (source_length % kAesBlockSize != 0) {
    return fail(status::BadUnexpectedError, fmt::format("Source length ({}) is not a multiple of block size ({}), got {}",
                                                        source_length, kAesBlockSize, source_length));
  }
  return {};
}

Result<std::size_t> aes128_cbc_encrypt(ByteView key, ByteView src, ByteView iv, MutableByteView dst) {
  return aes_cbc(detail::cipher_aes128_cbc(), 16, true, key, src, iv, dst);
}
Result<std::size_t> aes256_cbc_encrypt(ByteView key, ByteView src, ByteView iv, MutableByteView dst) {
  return aes_cbc(detail::cipher_aes256_cbc(), 32, true, key, src, iv, dst);
}
Result<std::size_t> aes128_cbc_decrypt(ByteView key, ByteView src, ByteView iv, MutableByteView dst) {
  return aes_cbc(detail::cipher_aes128_cbc(), 16, false, key, src, iv, dst);
}
Result<std::size_t> aes256_cbc_decrypt(ByteView key, ByteView src, ByteView iv, MutableByteView dst) {
  return aes_cbc(detail::cipher_aes256_cbc(), 32, false, key, src, iv, dst);
}

void fill_random_bytes(MutableByteView buffer) {
  if (buffer.empty()) return;
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) crypto_failure("RAND_bytes");
}

}  // namespace tarnwick_crypto
