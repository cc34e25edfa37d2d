#pragma once
// The certificate trust prompt: raised for a connection that waits for a trust decision,
// it sends the user's decision to the engine and then follows the connection, one status
// line per step, until its session opens or fails.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "opc_engine/shared.hpp"

namespace lumvar::app::shell {

enum class TrustMode : std::uint8_t { None, Session, Permanent };

struct StatusLine {
  std::string text;
  std::uint8_t kind = 0;  // 0 in progress, 1 done, 2 failed
  friend bool operator==(const StatusLine&, const StatusLine&) = default;
};

struct TrustPrompt {
  std::string name;
  std::string url;
  opc_engine::TrustReview review;
  std::string thumbprint;  // SHA-1, bytes separated by ':'
  std::vector<StatusLine> status_lines;
  std::optional<std::string> profile_id;
  opc_engine::ConnId connection;
  bool is_test = false;
  bool finished = false;
  bool certificate_fine = false;
  TrustMode trust_mode = TrustMode::None;
  bool memo_pending = false;  // a permanent trust's profile memo, written once the engine wrote the file
  // When the decision was sent, and the engine's refusal of it (a certificate that cannot be
  // written to the trusted folder): the review then asks again, saying why.
  std::chrono::steady_clock::time_point decided_at{};
  std::optional<std::string> refusal;

  bool any_check_failed() const;
};

enum class TrustChoice : std::uint8_t { TrustPermanently, TrustForSession, Reject, Close, FixCredentials };

using PromptedCertificates = std::set<std::pair<std::uint32_t, std::string>>;

// "AB:CD:…" from 40 hexadecimal digits.
std::string colon_thumbprint(std::string_view hex);
// The first record waiting for a decision whose (connection, thumbprint) was not prompted yet;
// the pair is then remembered.
std::optional<TrustPrompt> raise_trust_prompt(const std::vector<opc_engine::ConnectionRecord>& records,
                                              PromptedCertificates& prompted);
// The file a permanent trust writes, as the certificate store names it: the common name made
// safe for a file name, then the thumbprint.
std::string trusted_certificate_file(const opc_engine::CertificateSummary& certificate);
// Rebuilds the status lines from the connection's record (none: not known yet).
void refresh_status_lines(TrustPrompt& p, const opc_engine::ConnectionRecord* record);
// Takes back a decision the engine refused: an error for the connection raised since the
// decision while it still waits. True when the prompt changed.
bool take_refused_decision(TrustPrompt& p, const opc_engine::ConnectionRecord* record,
                           const std::deque<opc_engine::EngineErrorRecord>& errors);

}  // namespace lumvar::app::shell
