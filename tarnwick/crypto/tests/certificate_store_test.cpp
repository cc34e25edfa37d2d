#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/x509.h>

#include <tarnwick/crypto/certificate_store.hpp>

#include "openssl_util.hpp"
#include "test_support.hpp"
#include "tool_support.hpp"

namespace certificate_store_test {

using namespace tarnwick_crypto;
namespace fs = std::filesystem;
using test_support::quote;
using test_support::run;

namespace {

CertificateAndKey make_cert(std::string common_name, unsigned bits = 2048) {
  X509Data data;
  data.common_name = std::move(common_name);
  data.key_size = bits;
  data.alt_host_names = {GeneralName::dns("peerhost"), GeneralName::uri("urn:peer")};
  return create_self_signed_certificate(data).value();
}

const CertificateAndKey& peer() {
  static CertificateAndKey made = make_cert("Peer");
  return made;
}

// The peer certificate with its validity moved into the past, signed again.
X509Certificate expired_peer() {
  detail::X509Ptr copy(X509_dup(peer().certificate.native()));
  X509_gmtime_adj(X509_getm_notBefore(copy.get()), -3 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(copy.get()), -86400);
  X509_sign(copy.get(), peer().key.native(), EVP_sha256());
  unsigned char* der = nullptr;
  int length = i2d_X509(copy.get(), &der);
  auto cert = X509Certificate::from_der(ByteView(der, static_cast<std::size_t>(length))).value();
  OPENSSL_free(der);
  return cert;
}

// The peer certificate under another subject, signed again; any common name, however odd.
X509Certificate with_common_name(const std::string& common_name) {
  detail::X509Ptr copy(X509_dup(peer().certificate.native()));
  X509_NAME* name = X509_NAME_new();
  if (!common_name.empty()) {
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(common_name.data()),
                               static_cast<int>(common_name.size()), -1, 0);
  }
  X509_NAME_add_entry_by_NID(name, NID_organizationName, V_ASN1_UTF8STRING,
                             reinterpret_cast<const unsigned char*>("Org"), 3, -1, 0);
  X509_set_subject_name(copy.get(), name);
  X509_NAME_free(name);
  X509_sign(copy.get(), peer().key.native(), EVP_sha256());
  unsigned char* der = nullptr;
  int length = i2d_X509(copy.get(), &der);
  auto cert = X509Certificate::from_der(ByteView(der, static_cast<std::size_t>(length))).value();
  OPENSSL_free(der);
  return cert;
}

int mode_of(const fs::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(CertificateStore, TrustDecisionTable) {
  static const X509Certificate small_key = make_cert("Small", 1024).certificate;
  static const X509Certificate expired = expired_peer();
  const X509Certificate& good = peer().certificate;
  enum class Place { None, Trusted, Rejected, Both, TrustedOtherContent };
  struct Case {
    const char* name;
    const X509Certificate* cert;
    Place place;
    bool trust_unknown = false, skip_verify = false, check_time = true;
    SecurityPolicy policy = SecurityPolicy::Basic256Sha256;
    std::optional<std::string> host, uri;
    StatusCode expected;
    std::string_view context_start = {};
  };
  const Case cases[] = {
      {.name = "trusted", .cert = &good, .place = Place::Trusted, .host = "peerhost", .uri = "urn:peer", .expected = status::Good},
      {.name = "rejected wins over trusted", .cert = &good, .place = Place::Both, .expected = status::BadSecurityChecksFailed,
       .context_start = "Certificate Peer ["},
      {.name = "rejected", .cert = &good, .place = Place::Rejected, .trust_unknown = true, .expected = status::BadSecurityChecksFailed},
      {.name = "unknown", .cert = &good, .place = Place::None, .expected = status::BadCertificateUntrusted},
      {.name = "unknown, trust unknown", .cert = &good, .place = Place::None, .trust_unknown = true, .expected = status::Good},
      {.name = "byte-unequal file under the same name", .cert = &good, .place = Place::TrustedOtherContent,
       .expected = status::BadUnexpectedError, .context_start = "Certificate in memory does not match the one on disk"},
      {.name = "key too short for the policy", .cert = &small_key, .place = Place::Trusted, .expected = status::BadSecurityChecksFailed},
      {.name = "key length checked even when skipping", .cert = &small_key, .place = Place::Trusted, .skip_verify = true,
       .expected = status::BadSecurityChecksFailed},
      {.name = "key fits the older policy", .cert = &small_key, .place = Place::Trusted, .policy = SecurityPolicy::Basic256,
       .expected = status::Good},
      {.name = "expired", .cert = &expired, .place = Place::Trusted, .expected = status::BadCertificateTimeInvalid},
      {.name = "expired, skip verify", .cert = &expired, .place = Place::Trusted, .skip_verify = true, .host = "wrong", .expected = status::Good},
      {.name = "expired, time not checked", .cert = &expired, .place = Place::Trusted, .check_time = false, .host = "peerhost",
       .expected = status::Good},
      {.name = "expired, time not checked, wrong host", .cert = &expired, .place = Place::Trusted, .check_time = false, .host = "other",
       .expected = status::BadCertificateHostNameInvalid},
      {.name = "wrong host", .cert = &good, .place = Place::Trusted, .host = "other", .expected = status::BadCertificateHostNameInvalid},
      {.name = "wrong application uri", .cert = &good, .place = Place::Trusted, .host = "PEERHOST", .uri = "urn:other",
       .expected = status::BadCertificateUriInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    CertificateStore store(dir.path());
    ASSERT_TRUE(store.ensure_pki_path());
    store.trust_unknown_certs = c.trust_unknown;
    store.skip_verify_certs = c.skip_verify;
    store.check_time = c.check_time;
    const std::string name = CertificateStore::cert_file_name(*c.cert);
    if (c.place == Place::Trusted || c.place == Place::Both) {
      ASSERT_TRUE(CertificateStore::write_cert(*c.cert, store.trusted_certs_dir() / name, false));
    }
    if (c.place == Place::Rejected || c.place == Place::Both) {
      ASSERT_TRUE(CertificateStore::write_cert(*c.cert, store.rejected_certs_dir() / name, false));
    }
    if (c.place == Place::TrustedOtherContent) {
      ASSERT_TRUE(CertificateStore::write_cert(small_key, store.trusted_certs_dir() / name, false));
    }
    std::optional<std::string_view> host, uri;
    if (c.host) host = *c.host;
    if (c.uri) uri = *c.uri;
    auto result = store.validate_or_reject_cert(*c.cert, c.policy, host, uri);
    EXPECT_EQ(result ? status::Good : result.error().status, c.expected)
        << (result ? std::string("Good") : result.error().fmt_text());
    if (!c.context_start.empty() && !result) {
      EXPECT_EQ(result.error().context.rfind(c.context_start, 0), 0u);
    }
  }
}

TEST(CertificateStore, UnknownCertificatesAreFiledOnce) {
  test_support::TempDir dir;
  CertificateStore store(dir.path());
  ASSERT_TRUE(store.ensure_pki_path());
  const auto& cert = peer().certificate;
  const std::string name = CertificateStore::cert_file_name(cert);
  auto first = store.validate_or_reject_cert(cert, SecurityPolicy::Basic256Sha256, std::nullopt, std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().status, status::BadCertificateUntrusted);
  EXPECT_EQ(first.error().context, "Certificate " + name + " is unknown and untrusted");
  EXPECT_EQ(test_support::read_bytes(store.rejected_certs_dir() / name), cert.to_der());
  auto second = store.validate_or_reject_cert(cert, SecurityPolicy::Basic256Sha256, std::nullopt, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, status::BadSecurityChecksFailed);

  // A person moves it to the trusted folder: now it passes.
  fs::rename(store.rejected_certs_dir() / name, store.trusted_certs_dir() / name);
  EXPECT_TRUE(store.validate_or_reject_cert(cert, SecurityPolicy::Basic256Sha256, "peerhost", "urn:peer"));

  store.trust_unknown_certs = true;
  const auto other = make_cert("Other", 2048).certificate;
  EXPECT_TRUE(store.validate_or_reject_cert(other, SecurityPolicy::Basic256Sha256, std::nullopt, std::nullopt));
  EXPECT_TRUE(fs::exists(store.trusted_certs_dir() / CertificateStore::cert_file_name(other)));
}

TEST(CertificateStore, MissingFoldersNameTheRejectedFolderFirst) {
  test_support::TempDir dir;
  CertificateStore store(dir / "pki");
  auto result = store.validate_or_reject_cert(peer().certificate, SecurityPolicy::Basic256Sha256, std::nullopt,
                                              std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, status::BadUnexpectedError);
  EXPECT_EQ(result.error().context,
            "Path for rejected certificates " + (dir / "pki" / "rejected").string() + " does not exist");
}

TEST(CertificateStore, FileNamesAreSafe) {
  struct Case {
    std::string common_name;
    std::string expected_name;  // empty: digits only
  };
  const Case cases[] = {
      {"  my/app  ", "myapp"},
      {"/ x", " x"},
      {" / / ", ""},
      {"", ""},
      {"..\\..\\etc\x01\x1f", "....etc"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},
      {std::string(100, 'n'), std::string(64, 'n')},
      {"a\n/b\tc", "abc"},
  };
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xF0\x9F\x94\x92";  // four bytes each
  for (const auto& c : cases) {
    SCOPED_TRACE(c.common_name);
    X509Certificate cert = with_common_name(c.common_name);
    const std::string digits = cert.thumbprint_hex();
    ASSERT_EQ(digits.size(), 40u);
    const std::string expected = c.expected_name.empty() ? digits + ".der" : c.expected_name + " [" + digits + "].der";
    EXPECT_EQ(CertificateStore::cert_file_name(cert), expected);
  }
  const std::string wide_name = CertificateStore::cert_file_name(with_common_name(wide));
  EXPECT_LE(wide_name.size(), 255u);
  EXPECT_EQ(wide_name.substr(0, 120), wide.substr(0, 120));
  // Different certificates under one name never share a file.
  EXPECT_NE(CertificateStore::cert_file_name(with_common_name("same")),
            CertificateStore::cert_file_name(make_cert("same", 1024).certificate));
}

TEST(CertificateStore, WriteNeverOverwritesWithoutTheFlag) {
  test_support::TempDir dir;
  const fs::path path = dir / "sub" / "file.der";
  Bytes first{1, 2, 3}, second{4, 5};
  ASSERT_EQ(write_to_file(first, path, false).value(), 3u);
  auto refused = write_to_file(second, path, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File " + path.string() +
                                 " already exists and will not be overwritten. Enable overwrite to disable this "
                                 "safeguard.");
  EXPECT_EQ(test_support::read_bytes(path), first);
  ASSERT_EQ(write_to_file(second, path, true).value(), 2u);
  EXPECT_EQ(test_support::read_bytes(path), second);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "sub")) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
  test_support::write_file(dir / "plain", first);
  EXPECT_EQ(write_to_file(first, dir / "plain" / "x", false).error(), (dir / "plain").string() + " is not a directory ");
}

TEST(CertificateStore, CreatesAndReadsTheOwnCertificateAndKey) {
  test_support::TempDir dir;
  X509Data data = X509Data::from_application_description(std::string("Own"), std::string("urn:own"));
  auto opened = CertificateStore::open_with_own_cert(dir.path(), std::nullopt, std::nullopt, data);
  ASSERT_TRUE(opened.cert);
  ASSERT_TRUE(opened.key);
  const fs::path cert_path = dir / "own" / "cert.der";
  const fs::path key_path = dir / "private" / "private.pem";
  EXPECT_EQ(test_support::read_bytes(cert_path), opened.cert->to_der());
  EXPECT_EQ(mode_of(key_path), 0600);
  EXPECT_EQ(mode_of(dir / "private"), 0700);
  EXPECT_TRUE(fs::is_directory(dir / "trusted"));
  EXPECT_TRUE(fs::is_directory(dir / "rejected"));
  std::string pem = test_support::read_text(key_path);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  auto tool = run("openssl pkey -in " + quote(key_path) + " -noout -check");
  EXPECT_EQ(tool.exit_code, 0) << tool.output;

  auto again = CertificateStore::open_with_own_cert(dir.path(), std::nullopt, std::nullopt, data);
  ASSERT_TRUE(again.cert);
  ASSERT_TRUE(again.key);
  EXPECT_EQ(again.cert->thumbprint(), opened.cert->thumbprint());
  EXPECT_EQ(X509_check_private_key(again.cert->native(), again.key->native()), 1);

  auto refused = again.store.create_own_cert_and_key(data);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("already exists and will not be overwritten"), std::string::npos);
}

TEST(CertificateStore, HalfPresentOwnFilesAreNeverPairedWithNewOnes) {
  X509Data data = X509Data::from_application_description(std::string("Own"), std::string("urn:own"));
  data.key_size = 1024;
  {
    test_support::TempDir dir;
    CertificateStore store(dir.path());
    ASSERT_TRUE(write_to_file(Bytes{1}, store.own_key_file(), false));
    auto made = store.create_own_cert_and_key(data);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find(store.own_key_file().string()), std::string::npos);
    EXPECT_FALSE(fs::exists(store.own_cert_file()));
  }
  {
    test_support::TempDir dir;
    CertificateStore store(dir.path());
    ASSERT_TRUE(write_to_file(Bytes{1}, store.own_cert_file(), false));
    auto opened = CertificateStore::open_with_own_cert(dir.path(), std::nullopt, std::nullopt, data);
    EXPECT_FALSE(opened.cert);
    EXPECT_FALSE(opened.key);
    EXPECT_FALSE(fs::exists(store.own_key_file()));
  }
}

TEST(CertificateStore, ReadsKeysOfEitherLabelAndAnyLineEnd) {
  test_support::TempDir dir;
  CertificateStore store(dir.path());
  fs::create_directories(dir / "private");
  const fs::path key_path = store.own_key_file();
  auto r = run("openssl genrsa -traditional -out " + quote(key_path) + " 1024");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_EQ(test_support::read_text(key_path).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  auto pkcs1 = store.read_own_pkey();
  ASSERT_TRUE(pkcs1) << pkcs1.error();
  EXPECT_EQ(pkcs1->bits(), 1024u);

  for (std::string_view eol : {"\r\n", "\r"}) {
    std::string text = test_support::read_text(key_path);
    std::string converted;
    for (char c : text) converted += c == '\n' ? std::string(eol) : std::string(1, c);
    test_support::write_file(key_path, as_bytes(converted));
    EXPECT_TRUE(store.read_own_pkey());
    text = converted;
    std::string back;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, eol.size(), eol) == 0) {
        back += '\n';
        i += eol.size() - 1;
      } else {
        back += text[i];
      }
    }
    test_support::write_file(key_path, as_bytes(back));
  }

  r = run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes-128-cbc -pass pass:secret -out " +
          quote(key_path));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto encrypted = store.read_own_pkey();
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error(), "Cannot read pkey from path " + key_path.string() + ": Cannot read pkey from path \"" +
                                   key_path.string() + "\"");
}

}  // namespace

}  // namespace certificate_store_test
