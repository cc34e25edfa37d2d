#include "lumvar/app/shell/trust.hpp"

#include <cmath>

#include <fmt/format.h>

#include "lumvar/app/store/conversion.hpp"
#include "opc_core/status.hpp"
#include "opc_engine/pki.hpp"

namespace lumvar::app::shell {

bool TrustPrompt::any_check_failed() const {
  for (const auto& c : review.checks) {
    if (c.severity >= 2) return true;
  }
  return false;
}

std::string colon_thumbprint(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out.append(hex.substr(i, 2));
  }
  return out;
}

std::optional<TrustPrompt> raise_trust_prompt(const std::vector<opc_engine::ConnectionRecord>& records,
                                              PromptedCertificates& prompted) {
  for (const auto& r : records) {
    if (r.state != opc_engine::ConnState::AwaitingTrust || !r.trust_review) continue;
    const std::string thumb = colon_thumbprint(r.trust_review->certificate.thumbprint);
    if (!prompted.insert({r.conn.value, thumb}).second) continue;
    TrustPrompt p;
    p.name = r.name;
    p.url = r.endpoint_url;
    p.review = *r.trust_review;
    p.thumbprint = thumb;
    p.connection = r.conn;
    return p;
  }
  return std::nullopt;
}

std::string trusted_certificate_file(const opc_engine::CertificateSummary& c) {
  // The engine writes the file, so its naming is the one to show: the line must name the file
  // the user finds in the folder.
  if (!c.der.empty()) return opc_engine::pki::certificate_file_name(c);
  // Without the certificate's bytes there is no name to take: the thumbprint alone.
  return c.thumbprint + ".der";
}

namespace {

std::string failure_line(TrustPrompt& p, const opc_engine::ConnectionRecord& r) {
  const auto failure = store::connection_failure(r);
  const std::uint32_t code = failure && failure->status ? *failure->status : r.status;
  const std::string message =
      failure ? failure->message : fmt::format("The connection failed with {}.", opc_core::status_code_label(code));
  const std::string head = fmt::format("`{}` `0x{:08X}`. ", opc_core::status_code_label(code), code);
  // Refused at ActivateSession: the certificate was accepted, the login was not.
  p.certificate_fine = failure && failure->kind == store::FailureKind::LoginRefused;
  if (p.certificate_fine) return "ActivateSession \xE2\x86\x92 " + head + message + " The certificate is fine now.";
  return head + message;
}

std::string session_line(const opc_engine::ConnectionRecord& r) {
  std::string line = fmt::format("Session open \xC2\xB7 `{}` \xC2\xB7 `{}`", opc_engine::policy_message_name(r.policy),
                                 opc_engine::choice_name(r.mode));
  if (r.revised_session_timeout) {
    line += fmt::format(" \xC2\xB7 revised timeout {} min",
                        static_cast<long long>(std::nearbyint(*r.revised_session_timeout / 60000.0)));
  }
  return line;
}

}  // namespace

bool take_refused_decision(TrustPrompt& p, const opc_engine::ConnectionRecord* r,
                           const std::deque<opc_engine::EngineErrorRecord>& errors) {
  if (p.trust_mode == TrustMode::None || !r || r->state != opc_engine::ConnState::AwaitingTrust) return false;
  for (auto it = errors.rbegin(); it != errors.rend() && it->at >= p.decided_at; ++it) {
    if (it->conn != p.connection) continue;
    p.refusal = it->error.message;
    p.trust_mode = TrustMode::None;
    p.finished = false;
    return true;
  }
  return false;
}

void refresh_status_lines(TrustPrompt& p, const opc_engine::ConnectionRecord* r) {
  p.status_lines.clear();
  if (p.trust_mode == TrustMode::None) {
    if (p.refusal) p.status_lines.push_back({*p.refusal, 2});
    return;
  }
  if (p.trust_mode == TrustMode::Session) {
    // The engine keeps a test session's trust for that test alone: the connect that follows asks
    // again, and the line must not promise otherwise.
    p.status_lines.push_back({p.is_test ? "Trusted for this test only; nothing written to disk"
                                        : "Trusted until OPC Lumvar quits; nothing written to disk",
                              1});
  } else if (p.is_test) {
    // A test writes nothing: the dialog's save writes the certificate it was allowed to trust.
    p.status_lines.push_back({fmt::format("Written to `pki/trusted/certs/{}` when the connection is saved",
                                          trusted_certificate_file(p.review.certificate)),
                              1});
  } else {
    p.status_lines.push_back(
        {fmt::format("Saved to `pki/trusted/certs/{}`", trusted_certificate_file(p.review.certificate)), 1});
  }
  if (!r) {
    p.status_lines.push_back({"Connecting\xE2\x80\xA6", 0});
    return;
  }
  switch (r->state) {
    case opc_engine::ConnState::Connected: {
      p.status_lines.push_back({session_line(*r), 1});
      if (p.is_test) {
        p.status_lines.push_back({"Closing the test session\xE2\x80\xA6", 0});
      } else {
        p.finished = true;
      }
      break;
    }
    case opc_engine::ConnState::Failed:
      p.status_lines.push_back({failure_line(p, *r), 2});
      p.finished = true;
      break;
    case opc_engine::ConnState::Closed:
      // A test closes its session at once, often before a frame saw it open: what it negotiated
      // stays on the record and is worth showing.
      if (p.is_test && r->revised_session_timeout) p.status_lines.push_back({session_line(*r), 1});
      p.status_lines.push_back({p.is_test ? "Test session closed" : "Disconnected", 1});
      p.finished = true;
      break;
    default:
      p.status_lines.push_back({"Connecting\xE2\x80\xA6", 0});
      break;
  }
}

}  // namespace lumvar::app::shell
