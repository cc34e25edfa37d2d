#pragma once
// A saved connection and its secrets into the engine's connection request.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "lumvar/app/store/profile.hpp"
#include "opc_engine/model.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::store {

// Only the policy name is checked ("OPC Lumvar does not know the security policy …."); the
// engine corrects lifetimes and reconnect pauses itself. An empty key passphrase means the
// key is not encrypted.
std::expected<opc_engine::ConnectionProfile, std::string> to_connection_profile(const Profile& profile,
                                                                                std::string_view password,
                                                                                std::string_view key_passphrase);

// What the GUI makes of a failed connection.
enum class FailureKind : std::uint8_t {
  Unreachable = 0,
  Rejected = 1,
  NotTrustedByServer = 2,
  LoginRefused = 3,
  PasswordUnencrypted = 4,
  PolicyRefused = 5,
  KeyPassphrase = 6,
  Other = 7,
};

struct ConnectionFailure {
  std::string message;
  std::optional<std::uint32_t> status;
  FailureKind kind = FailureKind::Other;
  bool operator==(const ConnectionFailure&) const = default;
};

// The GUI's kind of an engine failure kind.
FailureKind failure_kind_of(opc_engine::FailureKind engine);

// Nothing unless the record is Failed.
std::optional<ConnectionFailure> connection_failure(const opc_engine::ConnectionRecord& record);

struct CertificateCheck {
  std::string verdict;    // the engine's sentence
  std::string_view name;  // the row's title
  bool passed = false;
};

struct CertificateReview {
  opc_engine::CertificateSummary certificate;
  std::vector<CertificateCheck> checks;  // six rows
};

// Nothing unless the record waits for a trust decision on a server certificate.
std::optional<CertificateReview> certificate_checks(const opc_engine::ConnectionRecord& record);

}  // namespace lumvar::app::store
