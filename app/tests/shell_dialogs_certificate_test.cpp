// The certificate texts the trust review shows.
#include <gtest/gtest.h>

#include "lumvar/app/shell/dialogs/certificate.hpp"

namespace d = lumvar::app::shell::dialogs;

// The table covers the edges: a time before the epoch is shown as the epoch's first day, the last
// second of a leap day still belongs to that day, and 2100 has no leap day.
TEST(DialogsCertificate, CalendarDays) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-1, "1970-01-01"},              // 1969-12-31T23:59:59Z
      {0, "1970-01-01"},
      {1709251199, "2024-02-29"},      // 2024-02-29T23:59:59Z
      {4107542400, "2100-03-01"},      // no 29 February in 2100
      {253402300799, "9999-12-31"},    // the last time a certificate can carry
  };
  for (const auto& [seconds, day] : cases) EXPECT_EQ(d::utc_date(seconds), day) << seconds;
}

TEST(DialogsCertificate, SummaryOfAnEngineCertificate) {
  opc_engine::CertificateSummary c;
  c.subject = "CN=plant";
  c.issuer = "CN=plant";
  c.self_signed_name = true;
  c.rsa_key_bits = 2048;
  c.der = {0x30, 0x00};
  c.sha1_thumbprint.assign(20, 0x01);
  c.sha256_thumbprint.assign(32, 0xAB);
  // 86400 seconds are one full day, hence 1970-01-02 below.
  c.not_before = std::chrono::system_clock::time_point{} + std::chrono::seconds(86400);
  auto s = d::certificate_summary(c);
  EXPECT_EQ(s.key, "RSA 2048");
  EXPECT_EQ(s.valid_from, "1970-01-02");
  EXPECT_TRUE(s.application_uri.empty());
  EXPECT_TRUE(s.self_signed);
  // Two digits per byte with a colon between bytes: 20 * 3 - 1 = 59, and for SHA-256 32 * 3 - 1 =
  // 95.
  EXPECT_EQ(s.sha1.size(), 59u);
  EXPECT_EQ(s.sha256.size(), 95u);
  // The digests shown are the summary's own, not worked out again here.
  EXPECT_EQ(s.sha1.substr(0, 6), "01:01:");
  EXPECT_EQ(s.sha256.substr(0, 6), "AB:AB:");
  // Zero bits mean that the key is not RSA. Of several URIs only the first is shown.
  c.rsa_key_bits = 0;
  c.uris = {"urn:a", "urn:b"};
  s = d::certificate_summary(c);
  EXPECT_EQ(s.key, "not RSA");
  EXPECT_EQ(s.application_uri, "urn:a");
}

TEST(DialogsCertificate, ThumbprintGroupsAndComparison) {
  const std::string t = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01";
  // Twenty bytes in groups of four make five groups, with spaces in place of the colons.
  const auto groups = d::thumbprint_groups(t);
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0], "AB CD EF 01");
  // Letter case is ignored, but a missing first byte or a change in the very last one counts as a
  // difference.
  EXPECT_FALSE(d::thumbprints_differ(t, "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01"));
  EXPECT_TRUE(d::thumbprints_differ(t, t.substr(3)));
  EXPECT_TRUE(d::thumbprints_differ(t, "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:02"));
}
