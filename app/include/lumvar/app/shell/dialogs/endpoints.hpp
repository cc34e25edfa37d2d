#pragma once
// What the connection dialog makes of a server's endpoints: labels and verdicts, the preferred
// endpoint, following a chosen endpoint, the password that would travel in clear text, the
// explanation of a security mismatch, and the short labels of a failed test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/dialogs/form.hpp"
#include "lumvar/app/store/conversion.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::dialogs {

// "None", "Sign", "Sign & Encrypt".
std::string_view mode_label(std::uint8_t mode);
// "Anonymous", "UserName", "Certificate", "IssuedToken".
std::string_view token_kind_name(std::uint8_t kind);
// The policy's short name by the engine's choice.
std::string_view policy_short_name(opc_engine::SecurityPolicyChoice policy);

struct PolicyVerdict {
  std::string_view text;
  std::string badge;
  bool warning = false;
};
PolicyVerdict policy_verdict(const EndpointOption& endpoint);
// The option's title, "{policy} · {mode}", and its description "{verdict} Tokens: {kinds}.".
std::string endpoint_title(const EndpointOption& endpoint);
std::string endpoint_description(const EndpointOption& endpoint);
// "None", or "{policy} · {mode}".
std::string endpoint_label(const EndpointOption& endpoint);

std::optional<std::size_t> preferred_endpoint(const std::vector<EndpointOption>& endpoints);
// Follows the option: policy, mode, the advertised URL and a login kind the option accepts.
void select_endpoint(ConnectionForm& form, std::size_t index);
std::string user_token_policy(const ConnectionForm& form);
bool endpoints_match_url(const ConnectionForm& form);
std::optional<std::string> cleartext_password_refusal(const ConnectionForm& form);

struct MismatchExplanation {
  std::string message;
  std::string action;
};
MismatchExplanation explain_endpoint_mismatch(const ConnectionForm& form);

// The dialog's copy of an engine answer.
EndpointsInfo endpoints_info(const opc_engine::EndpointsAnswer& answer);

// The short label of a failed test or query, by the kind the store classified.
std::string_view failure_label(store::FailureKind kind);

}  // namespace lumvar::app::shell::dialogs
