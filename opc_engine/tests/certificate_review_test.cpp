// The issuer line of a server certificate's review: a CA of the issuers folder
// counts only when its name is the issuer and its key verifies the signature.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "session.hpp"
#include "tarnwick/crypto/certificate_create.hpp"

namespace opc_engine::detail {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key rsa_key() { return Key(EVP_RSA_gen(1024), &EVP_PKEY_free); }

Cert make_cert(const char* subject, const char* issuer, EVP_PKEY* key, EVP_PKEY* signer) {
  Cert c(X509_new(), &X509_free);
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
  X509_set_pubkey(c.get(), key);
  auto name = [](const char* cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return n;
  };
  X509_NAME* s = name(subject);
  X509_NAME* i = name(issuer);
  X509_set_subject_name(c.get(), s);
  X509_set_issuer_name(c.get(), i);
  X509_NAME_free(s);
  X509_NAME_free(i);
  X509_sign(c.get(), signer, EVP_sha256());
  return c;
}

std::vector<std::uint8_t> der_of(X509* c) {
  unsigned char* out = nullptr;
  int n = i2d_X509(c, &out);
  std::vector<std::uint8_t> v(out, out + n);
  OPENSSL_free(out);
  return v;
}

TEST(CertificateReview, NamesReadAsDistinguishedNameText) {
  tarnwick_crypto::X509Data data;
  data.common_name = "Plant B";
  data.organization = "Water Works";
  data.organizational_unit = "Ops";
  data.country = "DE";
  data.state = "Bavaria";
  auto made = tarnwick_crypto::create_self_signed_certificate(data);
  ASSERT_TRUE(made) << made.error();
  auto summary = summarize_certificate(made->certificate.to_der());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->subject, "CN=Plant B,O=Water Works,OU=Ops,C=DE,ST=Bavaria");
  EXPECT_EQ(summary->issuer, summary->subject);
}

TEST(CertificateReview, IssuerLineLooksForTheSigningCa) {
  auto ca_key = rsa_key(), leaf_key = rsa_key(), impostor_key = rsa_key();
  auto ca = der_of(make_cert("Plant CA", "Plant CA", ca_key.get(), ca_key.get()).get());
  auto impostor = der_of(make_cert("Plant CA", "Plant CA", impostor_key.get(), impostor_key.get()).get());
  auto other = der_of(make_cert("Other CA", "Other CA", ca_key.get(), ca_key.get()).get());
  auto leaf = der_of(make_cert("server", "Plant CA", leaf_key.get(), ca_key.get()).get());
  auto summary = summarize_certificate(leaf);
  ASSERT_TRUE(summary) << summary.error();

  auto issuer_line = [&](std::vector<std::vector<std::uint8_t>> issuers) {
    auto lines = review_certificate(*summary, "localhost", "", SecurityPolicyChoice::Basic256Sha256,
                                    std::chrono::system_clock::now(), issuers);
    EXPECT_EQ(lines.size(), 6u);
    return lines.at(4);
  };
  auto found = issuer_line({impostor, ca});
  EXPECT_EQ(found.text, fmt::format("Issued by {}, a CA in the certificate store's issuers folder; the signature "
                                    "verifies.", summary->issuer));
  EXPECT_EQ(found.severity, 0);

  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> issuers;
  } cases[] = {
      {"an empty folder", {}},
      {"the right name with another key", {impostor}},
      {"the right key under another name", {other}},
      {"a file that is no certificate", {{0x30, 0x03, 0x02, 0x01, 0x00}}},
  };
  for (const auto& c : cases) {
    auto line = issuer_line(c.issuers);
    EXPECT_EQ(line.severity, 1) << c.what;
    EXPECT_EQ(line.text, fmt::format("Issued by {}, which is not in the issuers folder. Trust applies to this "
                                     "certificate only.", summary->issuer))
        << c.what;
  }
}

TEST(OwnCertificateRenewal, ASummaryOrElseAnErrorReachesTheSharedState) {
  auto key = rsa_key();
  auto good = der_of(make_cert("renewed", "renewed", key.get(), key.get()).get());
  struct Case {
    const char* what;
    std::vector<std::uint8_t> der;
    bool summarised;
  } cases[] = {
      {"a certificate", good, true},
      {"bytes that are no certificate", {0x30, 0x03, 0x02, 0x01, 0x00}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineShared shared(summarize_certificate(good).value());
    store_renewed_certificate(shared, c.der);
    EXPECT_EQ(shared.own_certificate.has_value(), c.summarised);
    if (c.summarised) {
      EXPECT_EQ(shared.own_certificate->der, good);
      EXPECT_TRUE(shared.errors.empty());
    } else {
      ASSERT_EQ(shared.errors.size(), 1u);
      EXPECT_TRUE(shared.errors.front().error.message.starts_with("the own certificate was renewed but cannot be read: "))
          << shared.errors.front().error.message;
      EXPECT_FALSE(shared.errors.front().conn);
    }
  }
}

}  // namespace
}  // namespace opc_engine::detail
