/*
 * Turns a server's endpoint answer into options that the connection dialog can describe, rank and
 * apply to its form. endpoints_info converts the engine's policies into short names, and the
 * verdict, score and label functions then compare those strings. preferred_endpoint proposes an
 * index, and select_endpoint copies the entry at an index into the form. The password check and
 * the mismatch text work from the form afterwards.
 */
#include "lumvar/app/shell/dialogs/endpoints.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lumvar::app::shell::dialogs {

// Every value above 1 reads as Sign & Encrypt, in line with form_to_profile, which caps the mode
// at 2.
std::string_view mode_label(std::uint8_t mode) {
  switch (mode) {
    case 0: return "None";
    case 1: return "Sign";
    default: return "Sign & Encrypt";
  }
}

// The numbers are shared with ConnectionForm::login_kind, which select_endpoint compares with them
// directly.
std::string_view token_kind_name(std::uint8_t kind) {
  switch (kind) {
    case 0: return "Anonymous";
    case 1: return "UserName";
    case 2: return "Certificate";
    default: return "IssuedToken";
  }
}

// These spellings are keys as well as labels: policy_verdict, preferred_endpoint and
// endpoint_label compare them literally, so a changed spelling, even an underscore, must change
// there too.
std::string_view policy_short_name(opc_engine::SecurityPolicyChoice policy) {
  using P = opc_engine::SecurityPolicyChoice;
  switch (policy) {
    case P::None: return "None";
    case P::Basic256Sha256: return "Basic256Sha256";
    case P::Basic128Rsa15: return "Basic128Rsa15";
    case P::Basic256: return "Basic256";
    case P::Aes128Sha256RsaOaep: return "Aes128_Sha256_RsaOaep";
    case P::Aes256Sha256RsaPss: return "Aes256_Sha256_RsaPss";
  }
  return "None";
}

// The last value is true for None and the two deprecated policies. The other policies carry the
// server's own level in place of a warning word, such as "level 3" for a security_level of 3.
PolicyVerdict policy_verdict(const EndpointOption& e) {
  const std::string level = fmt::format("level {}", e.security_level);
  if (e.policy == "None") {
    return {"No signing, no encryption. Anyone on the network can read and change the traffic.", "insecure", true};
  }
  if (e.policy == "Basic128Rsa15") {
    return {"Deprecated since 1.04: SHA-1 and PKCS#1 v1.5. Only for old devices that offer nothing else.",
            "deprecated", true};
  }
  if (e.policy == "Basic256") return {"Deprecated since 1.04: SHA-1 signatures.", "deprecated", true};
  if (e.policy == "Basic256Sha256") {
    return {"AES-256-CBC, HMAC-SHA256, RSA-OAEP keys. The common baseline.", level, false};
  }
  if (e.policy == "Aes128_Sha256_RsaOaep") return {"AES-128-CBC, HMAC-SHA256, RSA-OAEP.", level, false};
  if (e.policy == "Aes256_Sha256_RsaPss") {
    return {"AES-256-CBC, HMAC-SHA256, RSA-PSS signatures. The strongest RSA policy.", level, false};
  }
  return {"A policy this version of OPC Lumvar does not describe.", level, false};
}

std::string endpoint_title(const EndpointOption& e) {
  return fmt::format("{} \xC2\xB7 {}", e.policy, mode_label(e.mode));
}

std::string endpoint_description(const EndpointOption& e) {
  std::vector<std::string_view> kinds;
  for (const auto& t : e.tokens) kinds.push_back(token_kind_name(t.kind));
  return fmt::format("{} Tokens: {}.", policy_verdict(e).text, fmt::join(kinds, ", "));
}

// None has no mode to add, and explain_endpoint_mismatch relies on this exact text to recognise a
// list without security.
std::string endpoint_label(const EndpointOption& e) {
  if (e.policy == "None") return "None";
  return endpoint_title(e);
}

std::optional<std::size_t> preferred_endpoint(const std::vector<EndpointOption>& endpoints) {
  if (endpoints.empty()) return std::nullopt;
  // The policy outweighs the mode: Aes256_Sha256_RsaPss with Sign scores 8 and beats
  // Basic256Sha256 with Sign & Encrypt at 7. Mode 0, the deprecated policies and unknown names
  // score 0.
  auto score = [](const EndpointOption& e) {
    if (e.mode == 0) return 0;
    int s = 0;
    if (e.policy == "Aes256_Sha256_RsaPss") s = 8;
    else if (e.policy == "Basic256Sha256" || e.policy == "Aes128_Sha256_RsaOaep") s = 6;
    else return 0;
    return s + (e.mode == 2 ? 1 : 0);
  };
  // When nothing scores above 0 the first entry is returned, so a result does not imply a secure
  // endpoint. On equal scores the earlier entry wins, because only a higher score replaces it.
  std::size_t best = 0;
  int best_score = 0;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const int s = score(endpoints[i]);
    if (s > best_score) {
      best = i;
      best_score = s;
    }
  }
  return best;
}

void select_endpoint(ConnectionForm& form, std::size_t index) {
  if (!form.endpoints || index >= form.endpoints->endpoints.size()) return;
  const EndpointOption& e = form.endpoints->endpoints[index];
  form.selected_endpoint = index;
  form.policy = e.policy;
  form.mode = e.mode;
  // The offered URL is kept only when the answer names an advertised host; otherwise the URL from
  // an earlier choice is cleared.
  form.advertised_endpoint_url =
      form.endpoints->advertised_host ? std::optional<std::string>(e.url) : std::nullopt;
  auto offers = [&](std::uint8_t kind) {
    return std::any_of(e.tokens.begin(), e.tokens.end(), [&](const UserTokenOption& t) { return t.kind == kind; });
  };
  if (offers(form.login_kind)) return;
  // The current login kind stays if the endpoint accepts it. Otherwise user name is tried first,
  // then anonymous, then certificate; if none is offered, the kind is left as it was.
  for (std::uint8_t kind : {std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{2}}) {
    if (offers(kind)) {
      form.login_kind = kind;
      return;
    }
  }
}

// The first user name token decides. A token without a policy of its own takes that of its
// endpoint, and without a chosen endpoint or such a token the form's channel policy stands in.
std::string user_token_policy(const ConnectionForm& form) {
  if (const EndpointOption* e = form.chosen_endpoint()) {
    for (const auto& t : e->tokens) {
      if (t.kind == 1) return t.policy.value_or(e->policy);
    }
  }
  return form.policy;
}

// White space around the typed URL does not count, but another edit makes the list stale. The
// result is also false when there is no list, so true permits reading form.endpoints.
bool endpoints_match_url(const ConnectionForm& form) {
  return form.endpoints && form.endpoints->asked_url == trim(form.url);
}

std::optional<std::string> cleartext_password_refusal(const ConnectionForm& form) {
  if (form.login_kind != 1) return std::nullopt;
  // With a token policy of None only an encrypted channel hides the password: Basic256Sha256 with
  // Sign is refused, while the same policy with Sign & Encrypt passes.
  if (user_token_policy(form) == "None" && form.mode != 2) {
    return "Not sent: the password would travel in clear text. The user token policy is None and the channel is "
           "not Sign & Encrypt. Pick an endpoint that is Sign & Encrypt, or whose token policy encrypts the "
           "password.";
  }
  return std::nullopt;
}

MismatchExplanation explain_endpoint_mismatch(const ConnectionForm& form) {
  const std::string requested =
      form.policy == "None" ? std::string("None") : fmt::format("{} \xC2\xB7 {}", form.policy, mode_label(form.mode));
  // A list fetched for another address says nothing about this server, so the message names only
  // what was requested. This test must also come before form.endpoints is dereferenced.
  if (!endpoints_match_url(form)) {
    return {fmt::format("The server does not offer {}.", requested), "Use what the server offers"};
  }
  const auto& list = form.endpoints->endpoints;
  MismatchExplanation out;
  const auto best = preferred_endpoint(list);
  out.action = best ? fmt::format("Use {}", endpoint_label(list[*best])) : "Use what the server offers";
  // The empty list has to be handled first, since all_of is true for an empty range and would
  // report that the server offers None.
  if (list.empty()) {
    out.message = fmt::format("The server does not offer {}, and lists no endpoint.", requested);
  } else if (std::all_of(list.begin(), list.end(), [](const EndpointOption& e) { return endpoint_label(e) == "None"; })) {
    out.message = "The server only offers None (no security).";
  } else if (list.size() == 1) {
    out.message = fmt::format("The server only offers {}.", endpoint_label(list[0]));
  } else {
    std::vector<std::string> labels;
    for (const auto& e : list) labels.push_back(endpoint_label(e));
    out.message = fmt::format("The server does not offer {}. It offers {}.", requested, fmt::join(labels, ", "));
  }
  return out;
}

EndpointsInfo endpoints_info(const opc_engine::EndpointsAnswer& a) {
  EndpointsInfo info;
  info.asked_url = a.url;
  info.application_uri = a.application_uri;
  info.application_name = a.application_name;
  info.advertised_host = a.advertised_host;
  for (const auto& offer : a.endpoints) {
    EndpointOption e;
    e.url = offer.endpoint_url;
    e.policy = std::string(policy_short_name(offer.policy));
    e.mode = static_cast<std::uint8_t>(offer.mode);
    e.security_level = offer.security_level;
    for (const auto& [kind, policy] : offer.user_tokens) {
      UserTokenOption t{kind, std::nullopt};
      // Values above 5 name no policy here and leave the token's policy empty, which
      // user_token_policy resolves to the endpoint's policy.
      if (policy <= 5) t.policy = std::string(policy_short_name(static_cast<opc_engine::SecurityPolicyChoice>(policy)));
      e.tokens.push_back(std::move(t));
    }
    info.endpoints.push_back(std::move(e));
  }
  return info;
}

std::string_view failure_label(store::FailureKind kind) {
  using K = store::FailureKind;
  switch (kind) {
    case K::Unreachable: return "Unreachable";
    case K::Rejected: return "Certificate rejected";
    case K::NotTrustedByServer: return "Not trusted by the server";
    case K::LoginRefused: return "Login refused";
    case K::PasswordUnencrypted: return "Not sent: a password in clear text";
    case K::PolicyRefused: return "Security not offered";
    case K::KeyPassphrase: return "Key passphrase";
    default: return "Connection failed";
  }
}

}  // namespace lumvar::app::shell::dialogs
