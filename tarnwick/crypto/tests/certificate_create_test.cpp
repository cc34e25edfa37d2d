#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <tarnwick/crypto/certificate_create.hpp>

#include "test_support.hpp"
#include "tool_support.hpp"

namespace certificate_create_test {

using namespace tarnwick_crypto;
using test_support::quote;
using test_support::run;

namespace {

X509Data sample_data(unsigned key_size = 2048) {
  X509Data data = X509Data::from_application_description(std::string("Lumvar Test"), std::string("urn:lumvar:test"));
  data.key_size = key_size;
  return data;
}

const CertificateAndKey& sample() {
  static CertificateAndKey made = create_self_signed_certificate(sample_data()).value();
  return made;
}

std::string tool_text(const X509Certificate& cert, test_support::TempDir& dir) {
  test_support::write_file(dir / "c.der", cert.to_der());
  auto r = run("openssl x509 -inform DER -in " + quote(dir / "c.der") + " -noout -text");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

TEST(CertificateCreate, DefaultsFromAnApplicationDescription) {
  X509Data data = sample_data();
  EXPECT_EQ(data.common_name, "Lumvar Test");
  EXPECT_EQ(data.organization, "Lumvar Test");
  EXPECT_EQ(data.organizational_unit, "Lumvar Test");
  EXPECT_EQ(data.country, "IE");
  EXPECT_EQ(data.state, "Dublin");
  EXPECT_EQ(data.certificate_duration_days, 365u);
  ASSERT_GE(data.alt_host_names.size(), 4u);
  EXPECT_EQ(data.alt_host_names[0], GeneralName::uri("urn:lumvar:test"));
  EXPECT_EQ(data.alt_host_names[1], GeneralName::dns("localhost"));
  EXPECT_EQ(alt_name_text(data.alt_host_names[2]), "127.0.0.1");
  EXPECT_EQ(alt_name_text(data.alt_host_names[3]), "::1");
  EXPECT_EQ(X509Data::from_application_description(std::nullopt, std::nullopt).common_name, "[null]");
}

TEST(CertificateCreate, OpensslAcceptsTheCertificateAndSeesTheExtensionsInOrder) {
  const auto& made = sample();
  test_support::TempDir dir;
  std::string text = tool_text(made.certificate, dir);
  std::size_t last = 0;
  for (const char* heading : {"X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier",
                              "X509v3 Basic Constraints: critical", "X509v3 Key Usage: critical",
                              "X509v3 Extended Key Usage", "X509v3 Subject Alternative Name"}) {
    std::size_t at = text.find(heading);
    ASSERT_NE(at, std::string::npos) << heading << "\n" << text;
    EXPECT_GT(at, last) << heading;
    last = at;
  }
  EXPECT_NE(text.find("DirName:/ST=Dublin/C=IE/OU=Lumvar Test/O=Lumvar Test/CN=Lumvar Test"), std::string::npos);
  EXPECT_NE(text.find("Version: 3"), std::string::npos);
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.find("Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Certificate Sign"),
            std::string::npos);
  EXPECT_NE(text.find("TLS Web Client Authentication, TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("URI:urn:lumvar:test, DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Subject: ST = Dublin, C = IE, OU = Lumvar Test, O = Lumvar Test, CN = Lumvar Test"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);

  auto pem = run("openssl x509 -inform DER -in " + quote(dir / "c.der") + " -out " + quote(dir / "c.pem"));
  ASSERT_EQ(pem.exit_code, 0) << pem.output;
  auto verify = run("openssl verify -CAfile " + quote(dir / "c.pem") + " " + quote(dir / "c.pem"));
  EXPECT_EQ(verify.exit_code, 0) << verify.output;
  EXPECT_NE(verify.output.find(": OK"), std::string::npos) << verify.output;

  // The key belongs to the certificate.
  EXPECT_TRUE(X509_check_private_key(made.certificate.native(), made.key.native()) == 1);
}

TEST(CertificateCreate, SubjectTypesAndValidity) {
  const auto& cert = sample().certificate;
  const X509_NAME* subject = X509_get_subject_name(cert.native());
  ASSERT_EQ(X509_NAME_entry_count(subject), 5);
  const int expected_nids[] = {NID_stateOrProvinceName, NID_countryName, NID_organizationalUnitName,
                               NID_organizationName, NID_commonName};
  for (int i = 0; i < 5; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expected_nids[i]);
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(entry)),
              expected_nids[i] == NID_countryName ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING);
  }
  EXPECT_EQ(cert.common_name(), "Lumvar Test");
  EXPECT_EQ(cert.not_after() - cert.not_before(), std::chrono::hours(24 * 365));
  EXPECT_TRUE(cert.is_time_valid(std::chrono::system_clock::now()));
  EXPECT_TRUE(cert.is_application_uri_valid("urn:lumvar:test"));
  EXPECT_TRUE(cert.is_hostname_valid("localhost"));
  EXPECT_TRUE(cert.is_hostname_valid("127.0.0.1"));
}

TEST(CertificateCreate, SerialsAreRandomPositiveSixteenBytes) {
  X509Data data = sample_data(1024);
  data.alt_host_names = collect_alt_host_names("urn:x", {}, true, false, false);
  auto a = create_self_signed_certificate(data).value();
  auto b = create_self_signed_certificate(data).value();
  auto serial = [](const X509Certificate& cert) {
    const ASN1_INTEGER* s = X509_get0_serialNumber(cert.native());
    EXPECT_EQ(ASN1_STRING_type(s), V_ASN1_INTEGER);  // not V_ASN1_NEG_INTEGER
    return Bytes(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
  };
  Bytes sa = serial(a.certificate), sb = serial(b.certificate);
  EXPECT_EQ(sa.size(), 16u);
  EXPECT_EQ(sb.size(), 16u);
  EXPECT_NE(sa, sb);
  EXPECT_NE(a.certificate.thumbprint(), b.certificate.thumbprint());
  EXPECT_NE(a.key.to_pkcs8_der(), b.key.to_pkcs8_der());
}

TEST(CertificateCreate, SubjectEdgeCases) {
  X509Data data = sample_data(1024);
  data.alt_host_names.clear();
  data.organizational_unit.clear();
  data.certificate_duration_days = 1;
  auto made = create_self_signed_certificate(data);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(made->certificate.native())), 4);
  EXPECT_EQ(made->certificate.subject_alt_names(), std::nullopt);
  EXPECT_EQ(made->certificate.not_after() - made->certificate.not_before(), std::chrono::seconds(86400));

  X509Data comma = sample_data(1024);
  comma.common_name = "Lumvar, Inc";
  auto refused = create_self_signed_certificate(comma);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid der");
  comma.common_name = "a+b";
  EXPECT_EQ(create_self_signed_certificate(comma).error(), "Invalid der");
}

TEST(CertificateCreate, AltHostNames) {
  auto names = collect_alt_host_names("urn:a", {"10.1.2.3", "fe80::1", "plc.local", "bücher"}, false, false, false);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], GeneralName::uri("urn:a"));
  EXPECT_EQ(alt_name_text(names[1]), "10.1.2.3");
  EXPECT_EQ(names[2].kind, GeneralName::Kind::IpAddress);
  EXPECT_EQ(names[2].value.size(), 16u);
  EXPECT_EQ(names[3], GeneralName::dns("plc.local"));
  auto with_computer = collect_alt_host_names("", {}, false, true, false);
  ASSERT_GE(with_computer.size(), 1u);
  EXPECT_EQ(with_computer[0], GeneralName::uri(""));
  auto host = hostname();
  if (host && !host->empty()) {
    EXPECT_EQ(computer_names(), std::vector<std::string>{*host});
  }
}

}  // namespace

namespace {

TEST(CertificateCreate, DefaultsFromTheStandardDescription) {
  tarnwick_types::ApplicationDescription description;
  description.application_name.text = "Plant HMI";
  description.application_uri = "urn:plant:hmi";
  X509Data data = X509Data::from_application_description(description);
  EXPECT_EQ(data.common_name, "Plant HMI");
  EXPECT_EQ(data.organizational_unit, "Plant HMI");
  ASSERT_FALSE(data.alt_host_names.empty());
  EXPECT_EQ(data.alt_host_names[0], GeneralName::uri("urn:plant:hmi"));
  X509Data unnamed = X509Data::from_application_description(tarnwick_types::ApplicationDescription());
  EXPECT_EQ(unnamed.common_name, "[null]");
  EXPECT_EQ(unnamed.alt_host_names[0], GeneralName::uri(""));
}

}  // namespace

}  // namespace certificate_create_test
