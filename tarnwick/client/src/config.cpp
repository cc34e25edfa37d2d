/*
 * Checks a client configuration and derives decoding limits from it. The check collects error
 * texts instead of stopping at the first, and an empty list means the configuration passed. Errors
 * of a user token are gathered by a helper and joined into one text under the token's id. Some
 * findings are also logged while the check runs, so it has effects beyond its result.
 */
#include "tarnwick/client/config.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "lumvar/log.hpp"
#include "tarnwick/crypto/security_policy.hpp"
#include "tarnwick/types/encoding.hpp"

namespace tarnwick_client {

namespace {

constexpr std::string_view kConfigTarget = "tarnwick_client::config";
constexpr std::string_view kTypesTarget = "tarnwick_types::impls";

// The three security mode texts, case-sensitive.
bool known_security_mode(std::string_view text) {
  // The comparison is exact, so "sign" is refused and logged here, before the caller adds its own
  // error text.
  if (text == "None" || text == "Sign" || text == "SignAndEncrypt") return true;
  LUMVAR_ERROR(kTypesTarget, fmt::format("Specified security mode \"{}\" is not recognized", text));
  return false;
}

std::vector<std::string> user_token_errors(const UserTokenConfig& token) {
  std::vector<std::string> errors;
  if (token.user.empty()) errors.emplace_back("User token has an empty name.");
  bool cert = token.cert_path.has_value();
  bool key = token.private_key_path.has_value();
  // A token needs exactly one kind of credential: a password alone, or a certificate path together
  // with a key path. A certificate path without a key path gives the "fails to provide both" text;
  // a password with either path gives "it cannot be both".
  if (!token.password) {
    if (!cert && !key) {
      errors.push_back(fmt::format("User token {} fails to provide a password or certificate info.", token.user));
    } else if (!cert || !key) {
      errors.push_back(
          fmt::format("User token {} fails to provide both a certificate path and a private key path.", token.user));
    }
  } else if (cert || key) {
    errors.push_back(fmt::format("User token {} holds a password and certificate info - it cannot be both.", token.user));
  }
  return errors;
}

}  // namespace

std::filesystem::path default_pki_dir() {
  // The error_code overload does not throw when the working directory can't be read; the result is
  // then the relative path "./pki".
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  return cwd / "pki";
}

// The body limit follows the message limit: a max_message_size of 65536 gives 65536, while 0 gives
// 2147483647, the largest signed 32-bit value.
tarnwick_types::DecodingOptions decoding_options(const ClientConfig& config) {
  tarnwick_types::DecodingOptions options;
  options.max_decoding_depth = 10;
  options.max_string_length = config.max_string_length;
  options.max_byte_string_length = config.max_byte_string_length;
  // A notification message or a history page is one body as long as the message: what the Hello
  // asked for is what the client takes, whatever its byte-string limit.
  options.max_body_length = config.max_message_size != 0 ? config.max_message_size
                                                         : std::numeric_limits<std::int32_t>::max();
  options.max_array_length = config.max_array_length;
  options.max_decoded_size_ratio = config.max_decoded_size_ratio;
  options.decoded_size_floor = config.decoded_size_floor;
  return options;
}

std::vector<std::string> check_client_config(const ClientConfig& config) {
  std::vector<std::string> errors;
  if (config.application_name.empty()) errors.emplace_back("Application name is empty");
  if (config.application_uri.empty()) errors.emplace_back("Application uri is empty");
  if (config.user_tokens.contains("ANONYMOUS")) errors.emplace_back("User tokens contains the reserved \"ANONYMOUS\" id");
  if (config.user_tokens.contains("")) errors.emplace_back("User tokens contains an endpoint with an empty id");
  for (const auto& [id, token] : config.user_tokens) {  // std::map: byte-wise ascending ids
    auto token_errors = user_token_errors(token);
    if (!token_errors.empty()) {
      errors.push_back(fmt::format("Token {} failed to validate: {}", id, fmt::join(token_errors, ", ")));
    }
  }
  if (config.endpoints.empty()) {
    // An empty endpoint list is only a warning, and the default endpoint id is then not checked at
    // all.
    LUMVAR_WARN(kConfigTarget, "Endpoint config contains no endpoints");
  } else {
    if (config.endpoints.contains("")) errors.emplace_back("Endpoints contains an endpoint with an empty id");
    // An empty default id means none was chosen and passes.
    if (!config.default_endpoint.empty() && !config.endpoints.contains(config.default_endpoint)) {
      errors.push_back(
          fmt::format("Default endpoint id {} does not exist in list of endpoints", config.default_endpoint));
    }
    for (const auto& [id, endpoint] : config.endpoints) {
      // The mode is looked at only when the policy is known, so an endpoint wrong in both yields
      // one error, about its policy.
      if (tarnwick_crypto::SecurityPolicy::from_text(endpoint.security_policy) ==
          tarnwick_crypto::SecurityPolicy::Unknown) {
        errors.push_back(fmt::format("Endpoint {} security policy {} is invalid", id, endpoint.security_policy));
      } else if (!known_security_mode(endpoint.security_mode)) {
        errors.push_back(fmt::format("Endpoint {} security mode {} is invalid", id, endpoint.security_mode));
      }
    }
  }
  // With the lower bound at -1, a limit of -1 passes and -2 is refused.
  if (config.session_retry_limit < -1) {
    errors.push_back(fmt::format(
        "Session retry limit of {} is invalid - must be -1 (infinite), 0 (never) or a positive value",
        config.session_retry_limit));
  }
  return errors;
}

}  // namespace tarnwick_client
