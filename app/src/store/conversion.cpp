/*
 * Translates between the store's own types and the engine's, in both directions. Going down, a
 * stored profile and the separately passed secrets become an engine connection profile, or an
 * error text when the policy name is unknown. Coming up, an engine connection record becomes
 * either a failure summary or a list of certificate checks, each produced in one connection state
 * only and nullopt in the others. The functions here hold no state between calls.
 */
#include "lumvar/app/store/conversion.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "opc_core/status.hpp"
#include "opc_engine/errors.hpp"

namespace lumvar::app::store {

namespace {

using opc_engine::SecurityPolicyChoice;

// Policy names as a profile spells them. The lookup is an exact, case-sensitive match, and the two
// Aes names carry an underscore that their enumerators lack, so a name cannot be derived from the
// enum.
constexpr std::array<std::pair<std::string_view, SecurityPolicyChoice>, 6> kPolicies{{
    {"None", SecurityPolicyChoice::None},
    {"Basic256Sha256", SecurityPolicyChoice::Basic256Sha256},
    {"Basic128Rsa15", SecurityPolicyChoice::Basic128Rsa15},
    {"Basic256", SecurityPolicyChoice::Basic256},
    {"Aes128_Sha256_RsaOaep", SecurityPolicyChoice::Aes128Sha256RsaOaep},
    {"Aes256_Sha256_RsaPss", SecurityPolicyChoice::Aes256Sha256RsaPss},
}};

// The login supplies only the user name or the file paths; the secrets arrive beside it and are
// copied into the result. A login that is neither a user name nor a certificate becomes anonymous,
// and both secrets are then ignored.
opc_engine::Identity identity_of(const Login& login, std::string_view password, std::string_view key_passphrase) {
  if (const auto* user = std::get_if<login::UserName>(&login))
    return opc_engine::identity::UserName{user->user, std::string(password)};
  if (const auto* cert = std::get_if<login::Certificate>(&login)) {
    opc_engine::identity::Certificate out{cert->cert_path, cert->key_path, std::nullopt};
    // An empty passphrase is handed on as nullopt, so the engine sees "none given" and not a
    // passphrase of length zero.
    if (!key_passphrase.empty()) out.passphrase = std::string(key_passphrase);
    return out;
  }
  return opc_engine::identity::Anonymous{};
}

}  // namespace

std::expected<opc_engine::ConnectionProfile, std::string> to_connection_profile(const Profile& profile,
                                                                                std::string_view password,
                                                                                std::string_view key_passphrase) {
  const auto* policy = std::find_if(kPolicies.begin(), kPolicies.end(),
                                    [&](const auto& entry) { return entry.first == profile.policy; });
  if (policy == kPolicies.end())
    return std::unexpected(fmt::format("OPC Lumvar does not know the security policy {}.", profile.policy));
  opc_engine::ConnectionProfile out;
  out.name = profile.name;
  out.endpoint_url = profile.url;
  out.policy = policy->second;
  // The number is carried over as it is, with no lookup: the profile's mode and the engine's enum
  // must keep the same numbering.
  out.mode = static_cast<opc_engine::SecurityModeChoice>(profile.mode);
  out.keep_typed_host = profile.keep_typed_host;
  out.identity = identity_of(profile.login, password, key_passphrase);
  const Advanced& a = profile.advanced;
  auto& adv = out.advanced;
  adv.session_timeout_ms = a.session_timeout_ms;
  adv.request_timeout_ms = a.request_timeout_ms;
  adv.publishing_ms = a.publishing_ms;
  adv.keep_alive_count = a.keep_alive_count;
  adv.lifetime_count = a.lifetime_count;
  adv.channel_lifetime_ms = a.channel_lifetime_ms;
  adv.reconnect_initial_ms = a.reconnect_initial_ms;
  adv.reconnect_max_ms = a.reconnect_max_ms;
  adv.locale_ids = profile.locale_ids;
  // Above 4095 MB the size no longer fits the wire's 32 bits: the largest it can say.
  adv.max_message_size = a.max_message_mb > 4095 ? 0xFFFFFFFFu : a.max_message_mb * 1048576u;
  return out;
}

namespace {

// Folds the engine's finer kinds into those the store tells apart; a refused connection and an
// unknown host both become Unreachable, for example. A kind without a case here falls to Other.
FailureKind kind_of(opc_engine::FailureKind engine) {
  using E = opc_engine::FailureKind;
  switch (engine) {
    case E::Unreachable:
    case E::ConnectionRefused:
    case E::HostNotFound: return FailureKind::Unreachable;
    case E::RejectedEarlier: return FailureKind::Rejected;
    case E::NotTrustedByServer: return FailureKind::NotTrustedByServer;
    case E::LoginRefused:
    case E::UserSignatureInvalid: return FailureKind::LoginRefused;
    case E::PasswordUnencrypted: return FailureKind::PasswordUnencrypted;
    case E::PolicyRejected: return FailureKind::PolicyRefused;
    case E::KeyPassphraseMissing:
    case E::KeyPassphraseWrong: return FailureKind::KeyPassphrase;
    default: return FailureKind::Other;
  }
}

}  // namespace

FailureKind failure_kind_of(opc_engine::FailureKind engine) { return kind_of(engine); }

// Gives a result only for a record in the Failed state. The status is always copied; the kind is
// set only when the engine left an explanation and otherwise keeps its default.
std::optional<ConnectionFailure> connection_failure(const opc_engine::ConnectionRecord& record) {
  if (record.state != opc_engine::ConnState::Failed) return std::nullopt;
  ConnectionFailure out;
  out.status = record.status;
  // The text comes from the most specific source there is: the explanation, then a non-empty last
  // error, then the label of the status code.
  if (record.explanation) {
    out.message = opc_engine::explain_connection_failure(*record.explanation);
    out.kind = kind_of(record.explanation->kind);
  } else if (record.last_error && !record.last_error->message.empty()) {
    out.message = record.last_error->message;
  } else {
    out.message = fmt::format("The connection failed with {}.", opc_core::status_code_label(record.status));
  }
  return out;
}

std::optional<CertificateReview> certificate_checks(const opc_engine::ConnectionRecord& record) {
  if (record.state != opc_engine::ConnState::AwaitingTrust || !record.trust_review) return std::nullopt;
  const auto& review = *record.trust_review;
  // The engine lists validity, host, ApplicationUri, key and signature, issuer, key usage; the
  // prompt leads with the issuer.
  const auto line = [&](std::size_t index) -> CertificateCheck {
    // A check the engine did not deliver gives a default entry. It still receives its name below,
    // so the prompt shows all six rows however short the list is.
    if (index >= review.checks.size()) return {};
    return CertificateCheck{review.checks[index].text, {}, review.checks[index].severity == 0};
  };
  const bool self_signed = review.certificate.self_signed_name;
  CertificateReview out;
  out.certificate = review.certificate;
  struct Row {
    std::string_view name;
    std::size_t index;
  };
  // Each number is a position in the engine's list, so a change of order there must be repeated
  // here. The issuer row has to stay first, because the self-signed exception below is applied to
  // the front entry.
  const Row rows[] = {{self_signed ? "Self-signed" : "Issued by a CA", 4}, {"Valid now", 0}, {"Host matches", 1},
                      {"ApplicationUri matches", 2}, {"Key fits the policy", 3}, {"Key usage", 5}};
  for (const auto& row : rows) {
    CertificateCheck check = line(row.index);
    check.name = row.name;
    out.checks.push_back(std::move(check));
  }
  // A self-signed certificate has no issuer to check: that row never counts against it.
  if (self_signed) out.checks.front().passed = true;
  return out;
}

}  // namespace lumvar::app::store
