/*
 * Turns the engine's certificate record into text for the dialogs: names are copied, times become
 * UTC dates, and thumbprint bytes become upper-case hex pairs joined by colons.
 * certificate_summary drives this through utc_date and colon_hex. thumbprint_groups splits such a
 * colon text into short runs, and thumbprints_differ compares two texts. The functions keep no
 * state between calls.
 */
#include "lumvar/app/shell/dialogs/certificate.hpp"

#include <chrono>

#include <fmt/format.h>

namespace lumvar::app::shell::dialogs {

// Counts days in a calendar whose year starts in March, so the leap day falls last. 719468 shifts
// the count to 1 March of year 0, and January and February go to the next year at the end. For 0
// seconds, era is 4, yoe 369, doy 306 and mp 10, giving 1970-01-01. Negative times are clamped to
// that date.
std::string utc_date(std::int64_t seconds) {
  std::int64_t z = seconds < 0 ? 0 : seconds / 86400;
  z += 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string colon_hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{:02X}", i ? ":" : "", bytes[i]);
  return out;
}

namespace {

std::string colon_pairs(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

std::int64_t seconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

CertificateSummary certificate_summary(const opc_engine::CertificateSummary& c) {
  CertificateSummary s;
  s.subject = c.subject;
  s.issuer = c.issuer;
  if (!c.uris.empty()) s.application_uri = c.uris.front();
  s.dns_names = c.dns_names;
  s.ip_addresses = c.ip_addresses;
  s.valid_from = utc_date(seconds_of(c.not_before));
  s.valid_to = utc_date(seconds_of(c.not_after));
  s.key = c.rsa_key_bits ? fmt::format("RSA {}", c.rsa_key_bits) : std::string("not RSA");
  s.signature_algorithm = c.signature_algorithm;
  // Without raw SHA-1 bytes the hex text of thumbprint is split into pairs, so the field keeps the
  // same colon form.
  s.sha1 = c.sha1_thumbprint.empty() ? colon_pairs(c.thumbprint) : colon_hex(c.sha1_thumbprint);
  s.sha256 = colon_hex(c.sha256_thumbprint);
  s.self_signed = c.self_signed_name;
  return s;
}

// "AA:BB:CC:DD:EE" gives "AA BB CC DD" and "EE"; empty pieces between colons are dropped.
std::vector<std::string> thumbprint_groups(std::string_view colon_thumbprint) {
  std::vector<std::string> pairs;
  std::size_t start = 0;
  while (start <= colon_thumbprint.size()) {
    const std::size_t colon = colon_thumbprint.find(':', start);
    const std::size_t end = colon == std::string_view::npos ? colon_thumbprint.size() : colon;
    if (end > start) pairs.emplace_back(colon_thumbprint.substr(start, end - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::vector<std::string> groups;
  for (std::size_t i = 0; i < pairs.size(); i += 4) {
    std::string g;
    for (std::size_t j = i; j < std::min(i + 4, pairs.size()); ++j) g += (j > i ? " " : "") + pairs[j];
    groups.push_back(std::move(g));
  }
  return groups;
}

bool thumbprints_differ(std::string_view a, std::string_view b) {
  // Separators count: "AA:BB" and "AABB" differ by length, while "aa" and "AA" are equal.
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return true;
  }
  return false;
}

}  // namespace lumvar::app::shell::dialogs
