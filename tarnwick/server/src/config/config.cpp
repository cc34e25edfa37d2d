/*
 * Checks a server configuration, finds the endpoint a client asks for and derives the list limits
 * used in decoding requests. Validation gathers every error as text and does not stop at the
 * first, while missing application names and uris are only logged as warnings. Endpoints hold
 * their security policy and mode as text, which is parsed again at each lookup, so a misspelt text
 * matches no valid request. The two list limits share one table of operation limits, and the one
 * for requests falls back to the general one.
 */
#include "tarnwick/server/config.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "log_targets.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/core/url.hpp"

namespace tarnwick_server {

namespace {
constexpr std::string_view kConfigTarget = "tarnwick_server::config::server";
constexpr std::string_view kTypesTarget = "tarnwick_types::impls";

std::string join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

// The single error an endpoint's policy and mode texts can give, if any.
std::optional<std::string> policy_and_mode_error(const std::string& id, const ServerEndpoint& e) {
  // The first fault found is the one reported, so the pairing check further down compares only
  // values that were recognised.
  SecurityPolicy policy = SecurityPolicy::from_text(e.security_policy);
  if (policy == SecurityPolicy::Unknown) {
    return fmt::format(
        "Endpoint {} is invalid. Security policy \"{}\" is invalid. Valid values are None, Basic128Rsa15, Basic256, "
        "Basic256Sha256, Aes128Sha256RsaOaep, Aes256Sha256RsaPss,",
        id, e.security_policy);
  }
  MessageSecurityMode mode = security_mode_from_text(e.security_mode);
  if (mode == MessageSecurityMode::Invalid) {
    return fmt::format("Endpoint {} is invalid. Security mode \"{}\" is invalid. Valid values are None, Sign, "
                       "SignAndEncrypt",
                       id, e.security_mode);
  }
  // Both sides must be None or neither: policy None with mode Sign gives true against false and is
  // refused.
  if ((policy == SecurityPolicy::None) != (mode == MessageSecurityMode::None)) {
    return fmt::format("Endpoint {} is invalid. Security policy and security mode must both contain None or neither "
                       "of them should (1).",
                       id);
  }
  return std::nullopt;
}

// An empty result means the endpoint is valid. The id serves only for the messages.
std::vector<std::string> endpoint_errors(const std::string& id, const ServerEndpoint& e, const ServerConfig& config) {
  std::vector<std::string> errors;
  for (const auto& token_id : e.user_token_ids) {
    // The anonymous id needs no entry among the user tokens; user_token_errors even refuses one
    // that uses it.
    if (token_id != kAnonymousTokenId && !config.user_tokens.contains(token_id)) {
      errors.push_back(fmt::format("Cannot find user token with id {}", token_id));
    }
  }
  // An unset password policy is fine, because password_policy() then takes the endpoint's own,
  // which is checked below.
  if (e.password_security_policy &&
      SecurityPolicy::from_text(*e.password_security_policy) == SecurityPolicy::Unknown) {
    errors.push_back(fmt::format("Endpoint {} is invalid. Password security policy \"{}\" is invalid. Valid values "
                                 "are None, Basic128Rsa15, Basic256, Basic256Sha256",
                                 id, *e.password_security_policy));
  }
  if (auto error = policy_and_mode_error(id, e)) errors.push_back(std::move(*error));
  return errors;
}

std::vector<std::string> user_token_errors(const std::string& id, const ServerUserToken& token) {
  std::vector<std::string> errors;
  if (id == kAnonymousTokenId) {
    errors.push_back(fmt::format("User token {} is invalid because id is a reserved value, use another value.", id));
  }
  // A token with a certificate needs a user name just as one with a password does.
  if (token.user.empty()) errors.push_back(fmt::format("User token {} has an empty user name.", id));
  // Exactly one of password and certificate must be set; both and neither each give their own
  // error.
  if (token.pass && token.x509) {
    errors.push_back(fmt::format("User token {} holds a password and certificate info - it cannot be both.", id));
  } else if (!token.pass && !token.x509) {
    errors.push_back(fmt::format("User token {} fails to provide a password or certificate info.", id));
  }
  return errors;
}
}  // namespace

std::filesystem::path default_server_pki_dir() {
  // The overload with an error code does not throw. If the working directory cannot be read, the
  // result is the relative path ./pki.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return (ec ? std::filesystem::path(".") : cwd) / "pki";
}

// The match is exact and case-sensitive, so "sign" gives Invalid. An unknown text is logged at
// each call, thus also each time a lookup parses such an endpoint.
MessageSecurityMode security_mode_from_text(std::string_view text) {
  if (text == "None") return MessageSecurityMode::None;
  if (text == "Sign") return MessageSecurityMode::Sign;
  if (text == "SignAndEncrypt") return MessageSecurityMode::SignAndEncrypt;
  LUMVAR_ERROR(kTypesTarget, fmt::format("Specified security mode \"{}\" is not recognized", text));
  return MessageSecurityMode::Invalid;
}

// A text that is not recognised comes back as Unknown, not as the endpoint's own policy: the
// fallback is for an unset value only.
SecurityPolicy ServerEndpoint::password_policy() const {
  return SecurityPolicy::from_text(password_security_policy ? *password_security_policy : security_policy);
}

MessageSecurityMode ServerEndpoint::mode() const { return security_mode_from_text(security_mode); }

// Doubled braces print as single ones, so the token ids appear as {a, b}. A set password policy
// reads Some("..."), an unset one None.
std::string ServerEndpoint::debug_text() const {
  return fmt::format(
      "ServerEndpoint {{ path: \"{}\", security_policy: \"{}\", security_mode: \"{}\", security_level: {}, "
      "password_security_policy: {}, user_token_ids: {{{}}} }}",
      path, security_policy, security_mode, security_level,
      password_security_policy ? fmt::format("Some(\"{}\")", *password_security_policy) : std::string("None"),
      fmt::join(user_token_ids, ", "));
}

// The first match in the order of the endpoint map wins, and null means there is none. The pointer
// leads into this configuration and must not outlive it or the entry.
const ServerEndpoint* ServerConfig::find_endpoint(std::string_view url, std::string_view base_url,
                                                  SecurityPolicy policy, MessageSecurityMode mode) const {
  for (const auto& [id, endpoint] : endpoints) {
    // Nothing is put between the two parts, so the slash must come from the path or the base url.
    std::string endpoint_url = fmt::format("{}{}", base_url, endpoint.path);
    if (!tarnwick_core::url_matches_except_host(endpoint_url, url)) continue;
    if (endpoint.policy() != policy || endpoint.mode() != mode) continue;
    LUMVAR_TRACE(kInfoTarget, fmt::format("Found matching endpoint for url {} - {}", url, endpoint.debug_text()));
    return &endpoint;
  }
  return nullptr;
}

// Same test of policy and mode as find_endpoint, but for any url.
bool ServerConfig::offers(SecurityPolicy policy, MessageSecurityMode mode) const {
  for (const auto& [id, endpoint] : endpoints) {
    if (endpoint.policy() == policy && endpoint.mode() == mode) return true;
  }
  return false;
}

namespace {
// The limits of the operation lists requests carry.
std::array<std::uint64_t, 14> operation_limits(const OperationalLimits& l) {
  // The number of values must equal the array's size. A value left out would be filled in as 0,
  // which request_list_limit treats as a missing limit.
  return {l.max_nodes_per_translate_browse_paths_to_node_ids, l.max_nodes_per_read, l.max_nodes_per_write,
          l.max_nodes_per_method_call, l.max_nodes_per_browse, l.max_nodes_per_register_nodes,
          l.max_monitored_items_per_call, l.max_nodes_per_history_read_data, l.max_nodes_per_history_read_events,
          l.max_nodes_per_history_update, l.max_node_descs_per_query, l.max_nodes_per_node_management,
          l.max_references_per_references_management, l.max_subscriptions_per_call};
}
}  // namespace

std::uint64_t ServerConfig::decoding_array_limit() const {
  // With a message size set, the operation limits play no part: an array length of 1000 and a
  // message size of 4194304 give 4194304. The result is never below max_array_length.
  if (max_message_size != 0) return std::max(max_array_length, max_message_size);
  const auto limits = operation_limits(operational_limits);
  // A limit of 0 cannot raise the maximum here, so if all are 0 the result is max_array_length.
  return std::max(max_array_length, *std::max_element(limits.begin(), limits.end()));
}

std::uint64_t ServerConfig::request_list_limit() const {
  const auto limits = operation_limits(operational_limits);
  // A single 0 means that some list has no limit of its own, so the largest of the others cannot
  // bound them all.
  if (std::find(limits.begin(), limits.end(), std::uint64_t{0}) != limits.end()) return decoding_array_limit();
  // The extra one lets a list just past the largest limit through this bound: with a largest limit
  // of 10000 the result is 10001.
  return *std::max_element(limits.begin(), limits.end()) + 1;
}

// An empty result means the configuration is valid. The three warnings do not count as errors.
std::vector<std::string> validate_server_config(const ServerConfig& config) {
  if (config.application_name.empty()) LUMVAR_WARN(kConfigTarget, "No application was set");
  if (config.application_uri.empty()) LUMVAR_WARN(kConfigTarget, "No application uri was set");
  if (config.product_uri.empty()) LUMVAR_WARN(kConfigTarget, "No product uri was set");

  std::vector<std::string> errors;
  if (config.endpoints.empty()) errors.emplace_back("Server configuration is invalid. It defines no endpoints");
  for (const auto& [id, endpoint] : config.endpoints) {
    auto own = endpoint_errors(id, endpoint, config);
    // An endpoint's errors become a single entry: two unknown user tokens give one text with both
    // messages, separated by a comma.
    if (!own.empty()) errors.push_back(fmt::format("Endpoint {} failed to validate: {}", id, join(own)));
  }
  // Leaving the default endpoint unset is allowed, but a set one must be a key of the endpoint
  // map.
  if (config.default_endpoint && !config.endpoints.contains(*config.default_endpoint)) {
    errors.push_back(fmt::format("Endpoints does not contain default endpoint {}", *config.default_endpoint));
  }
  for (const auto& [id, token] : config.user_tokens) {
    auto own = user_token_errors(id, token);
    if (!own.empty()) errors.push_back(fmt::format("User token {} failed to validate: {}", id, join(own)));
  }
  // These three lengths must not be 0, unlike max_message_size, for which decoding_array_limit has
  // a case of its own.
  if (config.max_array_length == 0) errors.emplace_back("Server configuration is invalid. Max array length is invalid");
  if (config.max_string_length == 0) {
    errors.emplace_back("Server configuration is invalid. Max string length is invalid");
  }
  if (config.max_byte_string_length == 0) {
    errors.emplace_back("Server configuration is invalid. Max byte string length is invalid");
  }
  if (config.discovery_urls.empty()) errors.emplace_back("Server configuration is invalid. Discovery urls not set");
  return errors;
}

}  // namespace tarnwick_server
