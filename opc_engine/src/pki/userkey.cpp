// User private keys of X.509 identities: the first PEM key of a file, decrypted when it is
// encrypted (PKCS#8 with PBES2, or the legacy DEK-Info form), handed back as plain PEM.
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "opc_engine/pki.hpp"

namespace opc_engine::pki {

namespace {

// Turns the text of a key file into plain PEM. load_user_private_key picks the block that starts
// earliest among those find_pem_block finds for these labels, and returns it unchanged if it is
// not encrypted. An encrypted PKCS#8 block goes to decrypt_pkcs8, which has scheme_unsupported
// check the algorithms and their costs before a key is derived; an RSA block with a DEK-Info
// header goes to decrypt_legacy. Both decode the base64 with decode_pem_body and write their
// result with pem_of. Failures come back as a UserKeyError, whose kind tells a wrong passphrase
// from a damaged or unsupported file.
constexpr std::string_view kLabels[] = {"ENCRYPTED PRIVATE KEY", "PRIVATE KEY", "RSA PRIVATE KEY"};

UserKeyError error(UserKeyError::Kind kind, std::string detail = {}) { return UserKeyError{kind, std::move(detail)}; }

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The last OpenSSL error's reason, for the Damaged and Unsupported details.
std::string openssl_reason(std::string_view fallback) {
  // Takes the most recent error and then empties the queue, so that an old entry cannot show up as
  // the reason of a later failure. A code without a text gives the fallback.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? std::string(reason) : std::string(fallback);
}

std::string pem_of(std::string_view label, std::span<const std::uint8_t> der) {
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  std::array<char, 68> line{};
  for (std::size_t at = 0; at < der.size(); at += 48) {
    auto n = std::min<std::size_t>(48, der.size() - at);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()), der.data() + at, static_cast<int>(n));
    out.append(line.data(), static_cast<std::size_t>(written));
    out += '\n';
  }
  OPENSSL_cleanse(line.data(), line.size());
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

std::string dotted(const ASN1_OBJECT* obj) {
  char buf[128] = {};
  // The last argument asks for the numeric form. The call returns the full length even when the
  // text was cut, so the length is capped at the 127 characters the buffer can hold.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)) : "unknown";
}

// Frees an OpenSSL object at the end of its scope, so the early returns below need no cleanup.
// Keep each one where it is made: a copy would free the same pointer a second time.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p) Free(p);
  }
};

// Returns the reason why the parameters are refused, or nothing when they are accepted. This runs
// before PKCS8_decrypt, so an excessive iteration count is turned down without doing the work.
std::optional<std::string> pbkdf2_unsupported(const X509_ALGOR* keyfunc, std::size_t key_length) {
  Owned<PBKDF2PARAM, PBKDF2PARAM_free> p{
      static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), keyfunc->parameter))};
  if (!p.p) return "the PBKDF2 parameters cannot be decoded";
  if (p.p->salt == nullptr || p.p->salt->type != V_ASN1_OCTET_STRING) return "a PBKDF2 salt that is not an octet string";
  std::uint64_t iterations = 0;
  if (ASN1_INTEGER_get_uint64(&iterations, p.p->iter) != 1 || iterations == 0) return "a PBKDF2 iteration count out of range";
  if (iterations > kMaxPbkdf2Iterations) {
    return fmt::format("a PBKDF2 iteration count of {} (at most {} are accepted)", iterations, kMaxPbkdf2Iterations);
  }
  // The length is optional. If given, it must equal the cipher's, for example 32 for AES-256.
  if (p.p->keylength) {
    std::uint64_t kl = 0;
    if (ASN1_INTEGER_get_uint64(&kl, p.p->keylength) != 1 || kl != key_length) return "a PBKDF2 key length that does not fit the cipher";
  }
  // An absent function means the standard's default, HMAC-SHA1, which is among those accepted.
  if (p.p->prf) {
    int prf = OBJ_obj2nid(p.p->prf->algorithm);
    if (prf != NID_hmacWithSHA1 && prf != NID_hmacWithSHA224 && prf != NID_hmacWithSHA256 &&
        prf != NID_hmacWithSHA384 && prf != NID_hmacWithSHA512) {
      return fmt::format("the PBKDF2 function {}", dotted(p.p->prf->algorithm));
    }
  }
  return std::nullopt;
}

std::optional<std::string> scrypt_unsupported(const X509_ALGOR* keyfunc, std::size_t key_length) {
  Owned<SCRYPT_PARAMS, SCRYPT_PARAMS_free> p{
      static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), keyfunc->parameter))};
  if (!p.p) return "the scrypt parameters cannot be decoded";
  std::uint64_t n = 0, r = 0, par = 0;
  // N has to be a power of two: 16384 & 16383 is 0, while 24 & 23 is 16 and is refused. Ruling out
  // zero here also keeps the division by par below valid.
  if (ASN1_INTEGER_get_uint64(&n, p.p->costParameter) != 1 || ASN1_INTEGER_get_uint64(&r, p.p->blockSize) != 1 ||
      ASN1_INTEGER_get_uint64(&par, p.p->parallelizationParameter) != 1 || n < 2 || (n & (n - 1)) != 0 || r == 0 ||
      par == 0) {
    return "scrypt parameters out of range";
  }
  // Checked one factor at a time so that no product overflows.
  bool too_costly = n > kMaxScryptN || r > 64 || par > 64 || n * r > kMaxScryptWork / par ||
                    128 * r * (n + par + 2) > kMaxScryptMemory;
  // For N=16384, r=8 and p=1 the memory figure is 128 * 8 * 16387 = 16780288 bytes, about 16 MiB.
  if (too_costly) return fmt::format("scrypt costs N={} r={} p={} (above what is accepted)", n, r, par);
  if (p.p->keyLength) {
    std::uint64_t kl = 0;
    if (ASN1_INTEGER_get_uint64(&kl, p.p->keyLength) != 1 || kl != key_length) return "a scrypt key length that does not fit the cipher";
  }
  return std::nullopt;
}

// PBES2 with PBKDF2 or scrypt and AES-CBC with a 16-byte IV; anything else is named.
std::optional<std::string> scheme_unsupported(const X509_ALGOR* alg) {
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) return fmt::format("the encryption scheme {}", dotted(alg->algorithm));
  Owned<PBE2PARAM, PBE2PARAM_free> pbe2{
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter))};
  if (!pbe2.p || !pbe2.p->keyfunc || !pbe2.p->encryption) return "the PBES2 parameters cannot be decoded";
  int cipher = OBJ_obj2nid(pbe2.p->encryption->algorithm);
  std::size_t key_length = cipher == NID_aes_128_cbc ? 16 : cipher == NID_aes_192_cbc ? 24 : cipher == NID_aes_256_cbc ? 32 : 0;
  if (key_length == 0) return fmt::format("the cipher {}", dotted(pbe2.p->encryption->algorithm));
  const ASN1_TYPE* iv = pbe2.p->encryption->parameter;
  // The type is tested first because octet_string is the valid union member only for that type.
  if (!iv || iv->type != V_ASN1_OCTET_STRING || ASN1_STRING_length(iv->value.octet_string) != 16) {
    return "a cipher initialisation vector that is not 16 bytes";
  }
  int kdf = OBJ_obj2nid(pbe2.p->keyfunc->algorithm);
  if (kdf == NID_id_pbkdf2) return pbkdf2_unsupported(pbe2.p->keyfunc, key_length);
  if (kdf == NID_id_scrypt) return scrypt_unsupported(pbe2.p->keyfunc, key_length);
  return fmt::format("the key derivation {}", dotted(pbe2.p->keyfunc->algorithm));
}

// Decodes, checks the scheme, decrypts and encodes again as plain PKCS#8. Since structure and
// scheme are checked first, a failure of the decryption itself is reported as a wrong passphrase.
std::expected<std::string, UserKeyError> decrypt_pkcs8(const PemBlock& block, std::span<const std::uint8_t> pass) {
  using K = UserKeyError::Kind;
  auto body = decode_pem_body(block.body);
  if (!body) return std::unexpected(body.error());
  // d2i_X509_SIG moves this pointer past what it parsed, which lets the test below find bytes
  // after the structure.
  const unsigned char* at = body->bytes.data();
  Owned<X509_SIG, X509_SIG_free> sig{d2i_X509_SIG(nullptr, &at, static_cast<long>(body->bytes.size()))};
  if (!sig.p) return std::unexpected(error(K::Damaged, openssl_reason("not an encrypted private key")));
  if (at != body->bytes.data() + body->bytes.size()) {
    return std::unexpected(error(K::Damaged, fmt::format("trailing data at DER byte {}", at - body->bytes.data())));
  }
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig.p, &alg, nullptr);
  if (auto why = scheme_unsupported(alg)) return std::unexpected(error(K::Unsupported, *why));
  // An empty span may have a null pointer, so an empty literal takes its place; the length passed
  // is still 0.
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info{
      PKCS8_decrypt(sig.p, reinterpret_cast<const char*>(pass.empty() ? reinterpret_cast<const std::uint8_t*>("")
                                                                       : pass.data()),
                    static_cast<int>(pass.size()))};
  // A wrong passphrase leaves entries in the queue that could otherwise surface in a later
  // openssl_reason.
  ERR_clear_error();
  if (!info.p) return std::unexpected(error(K::WrongPassphrase));
  const ASN1_OBJECT* key_alg = nullptr;
  if (PKCS8_pkey_get0(&key_alg, nullptr, nullptr, nullptr, info.p) != 1 || dotted(key_alg) != "1.2.840.113549.1.1.1") {
    return std::unexpected(error(K::Unsupported, "the key is not an RSA key"));
  }
  // Starting from null makes OpenSSL allocate the buffer. It holds the plain key, hence the
  // clearing free once the PEM is built.
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.p, &der);
  if (n <= 0) return std::unexpected(error(K::Damaged, openssl_reason("the key cannot be encoded")));
  std::string pem = pem_of("PRIVATE KEY", std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  return pem;
}

// Exactly one DER SEQUENCE whose length covers every remaining byte.
bool one_der_sequence(std::span<const std::uint8_t> b) {
  if (b.size() < 2 || b[0] != 0x30) return false;
  std::size_t header = 2, length = b[1];
  // The high bit marks the long form, where the low bits count the length bytes. The start 30 82
  // 04 A4 has two of them, giving 0x04A4 = 1188 after a header of 4, so exactly 1192 bytes must be
  // there. A count of 0 is the indefinite form, which DER does not allow.
  if (length & 0x80) {
    std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || b.size() < 2 + count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | b[2 + i];
    header += count;
  }
  return header + length == b.size();
}

// block.dek_cipher must be set, as it is dereferenced without a test; load_user_private_key comes
// here only when it is.
std::expected<std::string, UserKeyError> decrypt_legacy(const PemBlock& block, std::span<const std::uint8_t> pass) {
  using K = UserKeyError::Kind;
  // find_pem_block has put the name in upper case, so an exact comparison is enough.
  const EVP_CIPHER* cipher = *block.dek_cipher == "AES-128-CBC"   ? EVP_aes_128_cbc()
                             : *block.dek_cipher == "AES-192-CBC" ? EVP_aes_192_cbc()
                             : *block.dek_cipher == "AES-256-CBC" ? EVP_aes_256_cbc()
                                                                  : nullptr;
  if (!cipher) return std::unexpected(error(K::Unsupported, "the cipher " + *block.dek_cipher));
  std::array<std::uint8_t, 16> iv{};
  const auto& hex = block.dek_iv;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bool iv_ok = hex.size() == 32;
  for (std::size_t i = 0; iv_ok && i < 16; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    iv_ok = hi >= 0 && lo >= 0;
    iv[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!iv_ok) return std::unexpected(error(K::Damaged, "the DEK-Info initialisation vector"));
  auto body = decode_pem_body(block.body);
  if (!body) return std::unexpected(body.error());
  const auto& data = body->bytes;
  if (data.empty() || data.size() % 16 != 0) return std::unexpected(error(K::WrongPassphrase));

  std::array<unsigned char, EVP_MAX_KEY_LENGTH> key{};
  struct Cleanse {
    std::span<unsigned char> s;
    ~Cleanse() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe_key{key};
  // Given a null pointer, EVP_BytesToKey only returns the key length and derives nothing, so an
  // empty passphrase points at this byte with length 0.
  static const unsigned char empty = 0;
  // The legacy derivation is one round of MD5 with the first 8 bytes of the initialisation vector
  // as salt. No vector is asked for in return, because the header already gave it.
  if (EVP_BytesToKey(cipher, EVP_md5(), iv.data(), pass.empty() ? &empty : pass.data(), static_cast<int>(pass.size()),
                     1, key.data(), nullptr) <= 0) {
    return std::unexpected(error(K::Damaged, openssl_reason("the key cannot be derived")));
  }
  // EVP_DecryptUpdate may write up to one block more than its input, hence the 16 spare bytes.
  // SecretBytes wipes the plain key on every return.
  SecretBytes plain(std::vector<std::uint8_t>(data.size() + 16));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int out1 = 0, out2 = 0;
  // OpenSSL's own padding removal is switched off, so that bad padding can be told apart from
  // other failures and reported as a wrong passphrase.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &out1, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + out1, &out2) == 1;
  if (!ok) return std::unexpected(error(K::Damaged, openssl_reason("the key cannot be decrypted")));
  std::size_t len = static_cast<std::size_t>(out1 + out2);
  // The last byte tells how many padding bytes there are, and each must have that same value. A
  // 1192-byte key is padded to 1200 with eight bytes of value 8.
  std::uint8_t pad = len ? plain.bytes[len - 1] : 0;
  bool padding = pad >= 1 && pad <= 16 && pad <= len;
  for (std::size_t i = 0; padding && i < pad; ++i) padding = plain.bytes[len - 1 - i] == pad;
  if (!padding) return std::unexpected(error(K::WrongPassphrase));
  len -= pad;
  std::span<const std::uint8_t> der(plain.bytes.data(), len);
  // A wrong key gives valid-looking padding about once in 256 tries, so the result must also be
  // one complete DER sequence.
  if (!one_der_sequence(der)) return std::unexpected(error(K::WrongPassphrase));
  return pem_of("RSA PRIVATE KEY", der);
}

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old secret has to be wiped before the move gives up its memory. Without the test above,
    // a self-assignment would wipe its own content.
    OPENSSL_cleanse(bytes.data(), bytes.capacity());
    bytes = std::move(other.bytes);
  }
  return *this;
}
// The whole capacity is wiped because a vector that was shrunk, as in decode_pem_body, keeps bytes
// beyond its size.
SecretBytes::~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.capacity()); }

std::string UserKeyError::text() const {
  switch (kind) {
    case Kind::Read: return "the private key file cannot be read: " + detail;
    case Kind::NoPemKey: return "the file holds no PEM private key";
    case Kind::NeedsPassphrase: return "the private key is encrypted and needs its passphrase";
    case Kind::WrongPassphrase: return "the key passphrase is wrong";
    case Kind::Unsupported: return "the private key is not supported: " + detail;
    case Kind::Damaged: return "the private key file is damaged: " + detail;
  }
  return {};
}

std::optional<PemBlock> find_pem_block(std::string_view text, std::string_view label) {
  // The dashes are part of the marker, so a search for PRIVATE KEY does not match inside an
  // ENCRYPTED PRIVATE KEY line.
  auto begin_marker = fmt::format("-----BEGIN {}-----", label);
  auto end_marker = fmt::format("-----END {}-----", label);
  auto begin = text.find(begin_marker);
  if (begin == std::string_view::npos) return std::nullopt;
  auto inner = begin + begin_marker.size();
  auto end = text.find(end_marker, inner);
  if (end == std::string_view::npos) return std::nullopt;
  PemBlock b;
  b.label = std::string(label);
  b.offset = begin;
  b.block = std::string(text.substr(begin, end + end_marker.size() - begin));
  std::string_view rest = text.substr(inner, end - inner);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    // Base64 has no colon, so a line with one is a header and stays out of the body. From
    // "DEK-Info: aes-256-cbc,A1B2" the cipher becomes AES-256-CBC and the vector A1B2; other
    // headers are skipped.
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto value = trim(line.substr(colon + 1));
      auto comma = value.find(',');
      if (iequals(trim(line.substr(0, colon)), "DEK-Info") && comma != std::string_view::npos) {
        b.dek_cipher = upper(trim(value.substr(0, comma)));
        b.dek_iv = std::string(trim(value.substr(comma + 1)));
      }
      continue;
    }
    b.body.append(line);
  }
  return b;
}

std::expected<SecretBytes, UserKeyError> decode_pem_body(std::string_view body) {
  auto damaged = [] { return std::unexpected(error(UserKeyError::Kind::Damaged, "the base64 text is not valid")); };
  if (body.size() % 4 != 0) return damaged();
  std::size_t pad = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // Padding may stand only in the last two places, and nothing but padding may follow it.
    if (c == '=' && i + 2 >= body.size()) {
      ++pad;
    } else if (!alpha || pad > 0) {
      return damaged();
    }
  }
  if (pad == 1 && body.back() != '=') return damaged();
  SecretBytes out(std::vector<std::uint8_t>(body.size() / 4 * 3));
  // An empty body is a success with no bytes; both callers turn it down themselves.
  if (body.empty()) return out;
  int n = EVP_DecodeBlock(out.bytes.data(), reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(body.size()));
  if (n < 0) return damaged();
  // EVP_DecodeBlock counts padding as zero bytes: TWE= decodes to 3 bytes, and taking off the one
  // pad leaves the real 2.
  out.bytes.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::expected<std::string, UserKeyError> load_user_private_key(std::string_view text,
                                                               std::optional<std::span<const std::uint8_t>> passphrase) {
  using K = UserKeyError::Kind;
  std::optional<PemBlock> chosen;
  for (auto label : kLabels) {
    auto b = find_pem_block(text, label);
    if (b && (!chosen || b->offset < chosen->offset)) chosen = std::move(b);
  }
  if (!chosen) return std::unexpected(error(K::NoPemKey));
  // Wipes both copies of the key text on return. The plain block returned below is copied out
  // before this destructor runs.
  struct WipeBlock {
    PemBlock& b;
    ~WipeBlock() {
      wipe(b.block);
      wipe(b.body);
    }
  } wipe_block{*chosen};
  const auto& label = chosen->label;
  if (!chosen->dek_cipher) {
    if (label != "ENCRYPTED PRIVATE KEY") return chosen->block;
  } else if (label == "PRIVATE KEY") {
    return std::unexpected(error(K::NoPemKey));
  }
  // No passphrase differs from an empty one: an empty span is tried as a passphrase of length 0.
  if (!passphrase) return std::unexpected(error(K::NeedsPassphrase));
  if (label == "ENCRYPTED PRIVATE KEY") return decrypt_pkcs8(*chosen, *passphrase);
  return decrypt_legacy(*chosen, *passphrase);
}

}  // namespace opc_engine::pki
