/*
 * Checks certificate parsing, name checks, validity times and key access against certificates made
 * by the openssl command-line tool, so the library is not tested merely against its own output.
 * One tool-made certificate is created on first use and shared as DER and PEM; tests that need
 * other properties make their own in a temporary folder. The openssl program must be on the path
 * for these tests to pass.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <tarnwick/crypto/certificate_create.hpp>
#include <tarnwick/crypto/x509.hpp>

#include "test_support.hpp"
#include "tool_support.hpp"

namespace x509_test {

using namespace tarnwick_crypto;
using test_support::quote;
using test_support::run;

namespace {

std::string base64_pem(const Bytes& der, std::string_view label, std::string_view eol) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < der.size(); i += 3) {
    // Packs up to three bytes into 24 bits, with zeros for missing ones. The two bytes 4D 61 give
    // 4D6100, which is written as TWE=: three characters carry data and one = marks the absent
    // byte.
    std::uint32_t g = der[i] << 16 | (i + 1 < der.size() ? der[i + 1] << 8 : 0) | (i + 2 < der.size() ? der[i + 2] : 0);
    b64 += alphabet[g >> 18 & 63];
    b64 += alphabet[g >> 12 & 63];
    b64 += i + 1 < der.size() ? alphabet[g >> 6 & 63] : '=';
    b64 += i + 2 < der.size() ? alphabet[g & 63] : '=';
  }
  std::string out = "-----BEGIN " + std::string(label) + "-----" + std::string(eol);
  // Wraps the text at 64 characters with the chosen line end, which is the part the PEM tests
  // vary.
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + std::string(eol);
  return out + "-----END " + std::string(label) + "-----" + std::string(eol);
}

// A certificate made by the openssl tool, read back as DER and PEM.
struct ToolCert {
  // Kept with the bytes because the fingerprint check runs the tool on peer.pem again later, so
  // the folder must still be there.
  test_support::TempDir dir;
  Bytes der;
  Bytes pem;
};

const ToolCert& tool_cert() {
  static ToolCert cert = [] {
    ToolCert made;
    auto pem = made.dir / "peer.pem";
    // Other tests rely on these values: the order DNS, URI, IP, IP of the alt names, the 2048-bit
    // key and the two days of validity. In IP:::1 the first colon ends the prefix and ::1 is the
    // address.
    auto r = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + quote(made.dir / "peer.key") + " -out " +
                 quote(pem) + " -days 2 -subj '/O=Peer Org/CN=peer app' " +
                 "-addext 'subjectAltName=DNS:peerhost,URI:urn:peer:app,IP:10.0.0.1,IP:::1'");
    // EXPECT is used here because ASSERT needs a function that returns void, and this lambda
    // returns the certificate.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    r = run("openssl x509 -in " + quote(pem) + " -outform DER -out " + quote(made.dir / "peer.der"));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    made.der = test_support::read_bytes(made.dir / "peer.der");
    made.pem = test_support::read_bytes(pem);
    return made;
  }();
  return cert;
}

TEST(X509, ToolMadeCertificateParsesFromDerAndPem) {
  const auto& tool = tool_cert();
  auto from_der = X509Certificate::from_der(tool.der);
  auto from_pem = X509Certificate::from_pem(tool.pem);
  ASSERT_TRUE(from_der) << from_der.error();
  ASSERT_TRUE(from_pem) << from_pem.error();
  EXPECT_EQ(from_der->thumbprint(), from_pem->thumbprint());
  // Encoding again must give the input byte for byte, since thumbprints and signatures are
  // computed over these bytes.
  EXPECT_EQ(from_der->to_der(), tool.der);
  EXPECT_EQ(from_der->common_name(), "peer app");
  EXPECT_EQ(from_der->key_length(), 2048u);
  auto names = from_der->subject_alt_names();
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 4u);
  EXPECT_EQ((*names)[0], GeneralName::dns("peerhost"));
  EXPECT_EQ((*names)[1], GeneralName::uri("urn:peer:app"));
  EXPECT_EQ(alt_name_text((*names)[2]), "10.0.0.1");
  EXPECT_EQ(alt_name_text((*names)[3]), "::1");

  auto r = run("openssl x509 -in " + quote(tool.dir / "peer.pem") + " -noout -fingerprint -sha1");
  std::string hex;
  // Keeps what follows the equals sign, drops the colons and lowers the case, so AB:CD becomes
  // abcd. The part before it has to go, as the word Fingerprint contains hex letters itself.
  for (char c : r.output.substr(r.output.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(from_der->thumbprint_hex(), hex);
}

TEST(X509, HostAndUriChecksLookAtEntriesByType) {
  auto cert = X509Certificate::from_der(tool_cert().der).value();
  // The DNS name comes first and the URI second: neither position matters.
  EXPECT_TRUE(cert.is_hostname_valid("peerhost"));
  // Host names compare without regard to case, while the application URI further down must match
  // exactly.
  EXPECT_TRUE(cert.is_hostname_valid("PEERHOST"));
  EXPECT_TRUE(cert.is_hostname_valid("10.0.0.1"));
  EXPECT_TRUE(cert.is_hostname_valid("::1"));
  // Another spelling of ::1: IP entries are compared as addresses, not as text.
  EXPECT_TRUE(cert.is_hostname_valid("0:0::1"));
  EXPECT_TRUE(cert.is_application_uri_valid("urn:peer:app"));

  // A URI entry is no host name, and a DNS entry no application URI.
  auto uri_as_host = cert.is_hostname_valid("urn:peer:app");
  ASSERT_FALSE(uri_as_host);
  EXPECT_EQ(uri_as_host.error().status, status::BadCertificateHostNameInvalid);
  EXPECT_EQ(uri_as_host.error().context,
            "Certificate hostname (urn:peer:app) not found in alt names ([DNS:peerhost, URI:urn:peer:app, IP:10.0.0.1, "
            "IP:::1])");
  auto host_as_uri = cert.is_application_uri_valid("peerhost");
  ASSERT_FALSE(host_as_uri);
  EXPECT_EQ(host_as_uri.error().status, status::BadCertificateUriInvalid);
  EXPECT_FALSE(cert.is_application_uri_valid("URN:peer:app"));
  // A trailing dot is not stripped, so the fully qualified spelling does not match the entry.
  EXPECT_FALSE(cert.is_hostname_valid("peerhost."));
  EXPECT_FALSE(cert.is_hostname_valid("10.0.0.2"));
  EXPECT_EQ(cert.is_hostname_valid("").error().context, "Certificate hostname is empty");
}

TEST(X509, ChecksWithoutAltNames) {
  test_support::TempDir dir;
  auto r = run("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + quote(dir / "k.pem") + " -out " +
               quote(dir / "c.pem") + " -days 1 -subj '/CN=bare'");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto cert = read_cert_file(dir / "c.pem").value();
  EXPECT_EQ(cert.subject_alt_names(), std::nullopt);
  // The common name is bare, yet the host name bare is refused: the check does not fall back to
  // the subject.
  EXPECT_EQ(cert.is_hostname_valid("bare").error().context, "Certificate has no subject alt names");
  EXPECT_EQ(cert.is_application_uri_valid("urn:bare").error().context, "Certificate has no subject alt names");
  EXPECT_EQ(cert.key_length(), 1024u);
}

TEST(X509, DecodingRefusesTrailingBytesAndEmptyInput) {
  // Works on a copy, since the shared certificate is used by other tests.
  Bytes der = tool_cert().der;
  der.push_back(0);
  auto trailing = X509Certificate::from_der(der);
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().find("trailing"), std::string::npos);
  auto as_bytestring = X509Certificate::from_byte_string(der);
  ASSERT_FALSE(as_bytestring);
  EXPECT_EQ(as_bytestring.error().status, status::BadCertificateInvalid);
  // from_der describes the problem in its text, while from_byte_string reports a status with this
  // fixed context.
  EXPECT_EQ(as_bytestring.error().context, "X509Error");
  auto empty = X509Certificate::from_byte_string({});
  EXPECT_EQ(empty.error().context, "Cannot make certificate from null bytestring");
  // One byte short, so the length in the outer DER header runs past the end of the data.
  Bytes truncated(tool_cert().der.begin(), tool_cert().der.end() - 1);
  EXPECT_FALSE(X509Certificate::from_der(truncated));
}

TEST(X509, PemAcceptsAnyLineEndAndLabel) {
  const Bytes& der = tool_cert().der;
  auto reference = X509Certificate::from_der(der).value().thumbprint();
  for (std::string_view eol : {"\n", "\r\n", "\r"}) {
    // The label may vary as long as the BEGIN and END lines agree; the mismatch below is refused.
    for (std::string_view label : {"CERTIFICATE", "TRUSTED CERTIFICATE"}) {
      std::string pem = base64_pem(der, label, eol);
      auto cert = X509Certificate::from_pem(as_bytes(pem));
      ASSERT_TRUE(cert) << cert.error();
      EXPECT_EQ(cert->thumbprint(), reference);
    }
  }
  std::string pem = base64_pem(der, "CERTIFICATE", "\n");
  std::string mismatched = pem;
  // The last occurrence is the one in the END line. Both labels are 11 characters long, so just
  // that line changes.
  mismatched.replace(mismatched.rfind("CERTIFICATE"), 11, "PRIVATE KEY");
  EXPECT_FALSE(X509Certificate::from_pem(as_bytes(mismatched)));
  std::string corrupt = pem;
  // The BEGIN line takes 27 characters and its line end one more, so index 40 is the 13th base64
  // character. An asterisk is not in the alphabet.
  corrupt[40] = '*';
  EXPECT_FALSE(X509Certificate::from_pem(as_bytes(corrupt)));
}

TEST(X509, ReadCertFileChoosesTheDecoderByExtension) {
  test_support::TempDir dir;
  test_support::write_file(dir / "a.der", tool_cert().der);
  test_support::write_file(dir / "a.pem", tool_cert().pem);
  test_support::write_file(dir / "a.DER", tool_cert().der);
  // PEM content under a .der name. The extension alone picks the decoder and the content is not
  // tried as the other format, so reading fails. Extensions also match by case, which is why a.DER
  // is refused above.
  test_support::write_file(dir / "b.der", tool_cert().pem);
  EXPECT_TRUE(read_cert_file(dir / "a.der"));
  EXPECT_TRUE(read_cert_file(dir / "a.pem"));
  EXPECT_EQ(read_cert_file(dir / "a.DER").error(), "Only .der and .pem certificates are supported");
  EXPECT_EQ(read_cert_file(dir / "b.der").error(), "Could not read cert from cert file " + (dir / "b.der").string());
  EXPECT_EQ(read_cert_file(dir / "none.der").error(), "Could not open cert file " + (dir / "none.der").string());
}

TEST(X509, TimeValidityBoundsAreInclusive) {
  auto cert = X509Certificate::from_der(tool_cert().der).value();
  TimePoint before = cert.not_before(), after = cert.not_after();
  // The two days asked of the tool come back as exactly 48 hours.
  EXPECT_EQ(after - before, std::chrono::hours(48));
  EXPECT_TRUE(cert.is_time_valid(before));
  EXPECT_TRUE(cert.is_time_valid(after));
  // Half a second too early must already fail, so the comparison may not round to whole seconds.
  auto early = cert.is_time_valid(before - std::chrono::milliseconds(500));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().status, status::BadCertificateTimeInvalid);
  EXPECT_EQ(early.error().context, "Certificate not yet valid (valid from " + format_utc(before) + ", current time " +
                                       format_utc(before - std::chrono::milliseconds(500)) + ")");
  // Certificate times are whole seconds, so half a second before one ends in .500.
  EXPECT_NE(early.error().context.find(".500 UTC)"), std::string::npos);
  auto late = cert.is_time_valid(after + std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().status, status::BadCertificateTimeInvalid);
  EXPECT_EQ(late.error().context.rfind("Certificate has expired (valid to ", 0), 0u);
}

TEST(X509, FormatUtc) {
  using namespace std::chrono;
  // 4 March 2026, 05:06:07. The fraction is left out when zero, takes three digits for whole
  // milliseconds and six for microseconds.
  TimePoint t = sys_days(year(2026) / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  EXPECT_EQ(format_utc(t), "2026-03-04 05:06:07 UTC");
  EXPECT_EQ(format_utc(t + milliseconds(120)), "2026-03-04 05:06:07.120 UTC");
  EXPECT_EQ(format_utc(t + microseconds(1)), "2026-03-04 05:06:07.000001 UTC");
}

TEST(X509, PublicKeyChecks) {
  auto cert = X509Certificate::from_der(tool_cert().der).value();
  auto key = cert.public_key();
  ASSERT_TRUE(key);
  // In bytes, while key_length counts bits: 256 * 8 = 2048.
  EXPECT_EQ(key->size(), 256u);
  test_support::TempDir dir;
  auto r = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + quote(dir / "k.pem") +
               " -out " + quote(dir / "c.pem") + " -days 1 -subj '/CN=ec'");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // An elliptic curve certificate still parses. Asking for its public key is what fails, and its
  // key length is absent and not zero.
  auto ec = read_cert_file(dir / "c.pem").value();
  EXPECT_EQ(ec.public_key().error().status, status::BadCertificateInvalid);
  EXPECT_EQ(ec.key_length(), std::nullopt);
}

}  // namespace

}  // namespace x509_test
