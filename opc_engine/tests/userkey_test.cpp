// User private keys: which block is taken, the encrypted forms, and every failure's words.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>

#include "opc_engine/pki.hpp"

namespace opc_engine::pki {
namespace {

using K = UserKeyError::Kind;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string strip(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::optional<std::span<const std::uint8_t>> pass(std::string_view p) {
  return std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
}

class UserKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = EVP_RSA_gen(1024);
    ec_ = EVP_EC_gen("P-256");
    ASSERT_TRUE(rsa_ && ec_);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(rsa_);
    EVP_PKEY_free(ec_);
  }
  static std::string pkcs8(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio);
  }
  static std::string traditional(const EVP_CIPHER* cipher, std::string_view passphrase) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(bio, rsa_, cipher,
                                         reinterpret_cast<const unsigned char*>(passphrase.data()),
                                         static_cast<int>(passphrase.size()), nullptr, nullptr);
    return bio_text(bio);
  }
  // PKCS#8 encrypted with PBES2 under the given derivation parameters.
  static std::string encrypted(EVP_PKEY* key, X509_ALGOR* scheme, std::string_view passphrase) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    X509_SIG* sig = PKCS8_set0_pbe(passphrase.data(), static_cast<int>(passphrase.size()), info, scheme);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8(bio, sig);
    X509_SIG_free(sig);
    PKCS8_PRIV_KEY_INFO_free(info);
    return bio_text(bio);
  }
  static X509_ALGOR* pbkdf2(int iterations, int prf = NID_hmacWithSHA256, const EVP_CIPHER* c = EVP_aes_256_cbc()) {
    return PKCS5_pbe2_set_iv(c, iterations, nullptr, 0, nullptr, prf);
  }
  static X509_ALGOR* scrypt(std::uint64_t n, std::uint64_t r, std::uint64_t p) {
    return PKCS5_pbe2_set_scrypt(EVP_aes_128_cbc(), nullptr, 0, nullptr, n, r, p);
  }
  // Scrypt costs the library would refuse to even describe: written into a valid scheme afterwards.
  static X509_ALGOR* scrypt_costs(std::uint64_t n, std::uint64_t r, std::uint64_t p) {
    X509_ALGOR* alg = scrypt(1024, 8, 1);
    auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    auto* params = static_cast<SCRYPT_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter));
    ASN1_INTEGER_set_uint64(params->costParameter, n);
    ASN1_INTEGER_set_uint64(params->blockSize, r);
    ASN1_INTEGER_set_uint64(params->parallelizationParameter, p);
    ASN1_TYPE_free(pbe2->keyfunc->parameter);
    pbe2->keyfunc->parameter = nullptr;
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), params, &pbe2->keyfunc->parameter);
    ASN1_TYPE_free(alg->parameter);
    alg->parameter = nullptr;
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &alg->parameter);
    SCRYPT_PARAMS_free(params);
    PBE2PARAM_free(pbe2);
    return alg;
  }
  // The same scheme with an encrypted body that was never derived: the costs alone are checked.
  static std::string crafted(X509_ALGOR* scheme) {
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_getm(sig, &alg, &digest);
    X509_ALGOR_copy(alg, scheme);
    X509_ALGOR_free(scheme);
    unsigned char junk[64] = {1, 2, 3};
    ASN1_OCTET_STRING_set(digest, junk, sizeof junk);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8(bio, sig);
    X509_SIG_free(sig);
    return bio_text(bio);
  }
  static std::string certificate_block() {
    return "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ+fakefakefakefake=\n-----END CERTIFICATE-----\n";
  }
  static inline EVP_PKEY* rsa_ = nullptr;
  static inline EVP_PKEY* ec_ = nullptr;
};

TEST_F(UserKeys, PlainBlocksPassThroughAndTheFirstKeyWins) {
  auto plain = pkcs8(rsa_);
  auto legacy = traditional(nullptr, "");
  ASSERT_TRUE(legacy.starts_with("-----BEGIN RSA PRIVATE KEY-----")) << legacy;
  // A certificate before the key, the passphrase ignored for a plain key.
  auto got = load_user_private_key(certificate_block() + plain, pass("ignored"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(strip(*got), strip(plain));
  got = load_user_private_key("junk\n" + legacy + plain, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(strip(*got), strip(legacy));
  // CR LF line ends and trailing blanks on body lines.
  std::string crlf;
  for (char c : plain) crlf += c == '\n' ? std::string("  \r\n") : std::string(1, c);
  auto block = find_pem_block(crlf, "PRIVATE KEY");
  ASSERT_TRUE(block);
  auto der = decode_pem_body(block->body);
  ASSERT_TRUE(der);
  EXPECT_GT(der->bytes.size(), 500u);
}

TEST_F(UserKeys, EncryptedPkcs8DecryptsWithPbkdf2AndScrypt) {
  auto plain = pkcs8(rsa_);
  for (X509_ALGOR* scheme : {pbkdf2(2048), pbkdf2(1000, NID_hmacWithSHA1, EVP_aes_128_cbc()), scrypt(1024, 8, 1)}) {
    auto text = encrypted(rsa_, scheme, "s3cret");
    ASSERT_TRUE(text.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----")) << text;
    auto got = load_user_private_key(text, pass("s3cret"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(strip(*got), strip(plain));
    EXPECT_EQ(load_user_private_key(text, pass("wrong")).error(), UserKeyError{K::WrongPassphrase});
    // An empty stored passphrase is a passphrase: wrong, not missing.
    EXPECT_EQ(load_user_private_key(text, pass("")).error(), UserKeyError{K::WrongPassphrase});
    EXPECT_EQ(load_user_private_key(text, std::nullopt).error(), UserKeyError{K::NeedsPassphrase});
  }
  auto ec = encrypted(ec_, pbkdf2(1000), "s3cret");
  EXPECT_EQ(load_user_private_key(ec, pass("s3cret")).error(), (UserKeyError{K::Unsupported, "the key is not an RSA key"}));
}

TEST_F(UserKeys, CraftedCostsAreRefusedBeforeAnyDerivation) {
  auto start = std::chrono::steady_clock::now();
  for (X509_ALGOR* scheme : {pbkdf2(2'000'000'000), scrypt_costs(std::uint64_t{1} << 30, 8, 1),
                             scrypt_costs(1 << 14, 8, 1 << 20), scrypt_costs(1 << 16, 8, 1)}) {
    auto got = load_user_private_key(crafted(scheme), pass("x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, K::Unsupported) << got.error().text();
  }
  // Refused, not derived: far below what a single one of these derivations would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto des = crafted(PKCS5_pbe2_set_iv(EVP_des_ede3_cbc(), 1000, nullptr, 0, nullptr, NID_hmacWithSHA256));
  auto got = load_user_private_key(des, pass("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, K::Unsupported);
  EXPECT_TRUE(got.error().text().starts_with("the private key is not supported: the cipher ")) << got.error().text();
}

TEST_F(UserKeys, LegacyEncryptionDecryptsAndReportsEachFault) {
  auto plain = traditional(nullptr, "");
  auto enc = traditional(EVP_aes_256_cbc(), "s3cret");
  ASSERT_NE(enc.find("DEK-Info: AES-256-CBC,"), std::string::npos) << enc;
  auto got = load_user_private_key(enc, pass("s3cret"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(strip(*got), strip(plain));
  // The cipher name in lower case is the same cipher.
  auto lower = enc;
  lower.replace(lower.find("AES-256-CBC"), 11, "aes-256-cbc");
  EXPECT_TRUE(load_user_private_key(lower, pass("s3cret")));

  auto iv_at = enc.find("AES-256-CBC,") + 12;
  auto des = enc;
  des.replace(enc.find("AES-256-CBC"), 11, "DES-EDE3-CBC");
  auto short_iv = enc;
  short_iv.erase(iv_at, 2);
  auto bad_body = enc;
  bad_body.insert(enc.find('\n', iv_at) + 2, "!");
  struct Case {
    const std::string* text;
    std::optional<std::string_view> passphrase;
    UserKeyError want;
  };
  for (const auto& c : std::vector<Case>{
           {&enc, std::nullopt, {K::NeedsPassphrase}},
           {&enc, "", {K::WrongPassphrase}},
           {&des, "s3cret", {K::Unsupported, "the cipher DES-EDE3-CBC"}},
           {&des, std::nullopt, {K::NeedsPassphrase}},
           {&short_iv, "s3cret", {K::Damaged, "the DEK-Info initialisation vector"}},
           {&bad_body, "s3cret", {K::Damaged, "the base64 text is not valid"}},
       }) {
    auto r = load_user_private_key(*c.text, c.passphrase ? pass(*c.passphrase) : std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error().text();
  }
  // A wrong passphrase fails, unless by chance it yields valid padding and one DER sequence.
  int wrong = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = load_user_private_key(enc, pass(fmt::format("guess{}", i)));
    if (r) continue;
    ++wrong;
    EXPECT_EQ(r.error(), UserKeyError{K::WrongPassphrase});
  }
  EXPECT_GE(wrong, 19);
}

TEST_F(UserKeys, FilesWithoutAKeyAndTheErrorTexts) {
  EXPECT_EQ(load_user_private_key(certificate_block(), pass("x")).error(), UserKeyError{K::NoPemKey});
  EXPECT_EQ(load_user_private_key("-----BEGIN PRIVATE KEY-----\nAAAA\n", std::nullopt).error(), UserKeyError{K::NoPemKey});
  auto plain = pkcs8(rsa_);
  auto with_dek = plain;
  with_dek.insert(with_dek.find('\n') + 1, "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n");
  EXPECT_EQ(load_user_private_key(with_dek, pass("x")).error(), UserKeyError{K::NoPemKey});
  auto broken = "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMAMCAQc=\n-----END ENCRYPTED PRIVATE KEY-----\n";
  auto damaged = load_user_private_key(broken, pass("x"));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, K::Damaged) << damaged.error().text();

  struct Text {
    UserKeyError e;
    std::string_view text;
  };
  for (const auto& t : std::vector<Text>{
           {{K::Read, "No such file or directory"}, "the private key file cannot be read: No such file or directory"},
           {{K::NoPemKey}, "the file holds no PEM private key"},
           {{K::NeedsPassphrase}, "the private key is encrypted and needs its passphrase"},
           {{K::WrongPassphrase}, "the key passphrase is wrong"},
           {{K::Unsupported, "the cipher X"}, "the private key is not supported: the cipher X"},
           {{K::Damaged, "the base64 text is not valid"}, "the private key file is damaged: the base64 text is not valid"},
       }) {
    EXPECT_EQ(t.e.text(), t.text);
  }
  for (std::string_view body : {"QUJD", "QUI=", "QQ=="}) EXPECT_TRUE(decode_pem_body(body)) << body;
  for (std::string_view body : {"QUJ", "Q=JD", "QUJD=", "QU*D"}) EXPECT_FALSE(decode_pem_body(body)) << body;
  EXPECT_EQ(decode_pem_body("QQ==")->bytes, std::vector<std::uint8_t>{'A'});
}

}  // namespace
}  // namespace opc_engine::pki
