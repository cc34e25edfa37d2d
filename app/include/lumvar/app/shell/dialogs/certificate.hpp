#pragma once
// A certificate in the texts every dialog shows it with: dates as calendar days, the key in
// short, thumbprints as colon-separated upper-case pairs.

#include <cstdint>
#include <string>
#include <vector>

#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::dialogs {

struct CertificateSummary {
  std::string subject;
  std::string issuer;
  std::string application_uri;  // empty when the certificate names none
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::string valid_from;  // "YYYY-MM-DD", UTC
  std::string valid_to;
  std::string key;  // "RSA 2048" or "not RSA"
  std::string signature_algorithm;
  std::string sha1;    // 20 pairs joined by ":"
  std::string sha256;  // 32 pairs joined by ":"
  bool self_signed = false;
};

// The UTC calendar day of a time in seconds since 1970; earlier times give 1970-01-01.
std::string utc_date(std::int64_t seconds);
// "AB:CD:…" from bytes or from hexadecimal digits.
std::string colon_hex(const std::vector<std::uint8_t>& bytes);
CertificateSummary certificate_summary(const opc_engine::CertificateSummary& certificate);

// The thumbprint in groups of four byte pairs for comparing by eye: "AB CD EF 01", …
std::vector<std::string> thumbprint_groups(std::string_view colon_thumbprint);
// Whether two thumbprints differ, ignoring ASCII letter case.
bool thumbprints_differ(std::string_view a, std::string_view b);

}  // namespace lumvar::app::shell::dialogs
