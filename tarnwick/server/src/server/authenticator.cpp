/*
 * Decides which kinds of user identity an endpoint offers to clients and checks the identity a
 * client then presents. Both sides start from the endpoint's list of token ids, looked up in the
 * configured user_tokens_; an id with no entry there is passed over. The policy list is computed
 * anew on each request, and supports() answers from that same list. A successful name or
 * certificate check yields a UserToken holding the configured id, while a refusal carries
 * BadIdentityTokenRejected. The awaitable functions finish without suspending on anything, the
 * name and certificate ones by wrapping a plain check.
 */
#include "tarnwick/server/authenticator.hpp"

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "tarnwick/crypto/bytes.hpp"

namespace tarnwick_server {

namespace {
constexpr std::string_view kAuthenticatorTarget = "tarnwick_server::authenticator";
using tarnwick_types::StatusCode;
using tarnwick_types::UserTokenPolicy;
using tarnwick_types::UserTokenType;

Error rejected(std::string text) { return Error::make(StatusCode::BadIdentityTokenRejected, std::move(text)); }
}  // namespace

// The id follows the policy that protects the password, which may differ from the channel's.
// Policies without a case of their own share the last id.
std::string_view user_name_policy_id(const ServerEndpoint& endpoint) {
  switch (endpoint.password_policy().value()) {
    case SecurityPolicy::None:
      return "userpass_none";
    case SecurityPolicy::Basic128Rsa15:
      return "userpass_rsa_15";
    case SecurityPolicy::Aes256Sha256RsaPss:
      return "userpass_rsa_oaep_sha256";
    default:
      return "userpass_rsa_oaep";
  }
}

bool Authenticator::supports(const ServerEndpoint& endpoint, UserTokenType type) const {
  for (const auto& policy : user_token_policies(endpoint)) {
    if (policy.token_type == type) return true;
  }
  return false;
}

std::vector<UserTokenPolicy> DefaultAuthenticator::user_token_policies(const ServerEndpoint& endpoint) const {
  std::vector<UserTokenPolicy> out;
  if (endpoint.admits_anonymous()) {
    UserTokenPolicy p;
    p.policy_id = "anonymous";
    p.token_type = UserTokenType::Anonymous;
    out.push_back(std::move(p));
  }
  // Tells whether the endpoint lists at least one configured account of the wanted kind: with a
  // certificate, or without one. The anonymous id is skipped because it stands for no account and
  // was dealt with above.
  auto first_token = [&](bool with_cert) -> bool {
    for (const auto& id : endpoint.user_token_ids) {
      if (id == kAnonymousTokenId) continue;
      auto it = user_tokens_.find(id);
      if (it == user_tokens_.end()) continue;
      if (it->second.x509.has_value() == with_cert) return true;
    }
    return false;
  };
  // One policy covers all accounts of a kind: an endpoint listing three password accounts and one
  // certificate account offers two policies, not four.
  if (first_token(false)) {
    UserTokenPolicy p;
    p.policy_id = tarnwick_types::UAString(user_name_policy_id(endpoint));
    p.token_type = UserTokenType::UserName;
    // A password policy other than the channel's must be named, or clients
    // encrypt under the channel's (on a None endpoint: not at all).
    if (endpoint.password_policy() != endpoint.policy()) {
      p.security_policy_uri = tarnwick_types::UAString(endpoint.password_policy().to_uri());
    }
    out.push_back(std::move(p));
  }
  if (first_token(true)) {
    UserTokenPolicy p;
    p.policy_id = "x509";
    p.token_type = UserTokenType::Certificate;
    p.security_policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
    out.push_back(std::move(p));
  }
  if (out.empty()) {
    LUMVAR_DEBUG(kAuthenticatorTarget, fmt::format("user_identity_tokens() returned zero endpoints for endpoint {} / {} {}",
                                      endpoint.path, endpoint.security_policy, endpoint.security_mode));
  }
  return out;
}

std::vector<UserTokenPolicy> BenchAuthenticator::user_token_policies(const ServerEndpoint& endpoint) const {
  auto out = DefaultAuthenticator::user_token_policies(endpoint);
  // The base class leaves the URI empty when the password policy equals the channel's. Here None
  // is spelled out even then, so on a None endpoint the client reads it explicitly instead of
  // inferring it.
  if (endpoint.password_policy() == SecurityPolicy::None) {
    for (auto& p : out) {
      if (p.token_type == UserTokenType::UserName) {
        p.security_policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#None";
      }
    }
  }
  return out;
}

asio::awaitable<std::expected<void, Error>> DefaultAuthenticator::authenticate_anonymous(
    const ServerEndpoint& endpoint) const {
  if (endpoint.admits_anonymous()) co_return std::expected<void, Error>();
  co_return std::unexpected(
      rejected(fmt::format("Endpoint \"{}\" does not support anonymous authentication", endpoint.path)));
}

// The first account on the endpoint that has this name and no certificate decides the outcome. A
// wrong password ends the search at once, so a second account with the same name further down the
// list is not tried.
std::expected<UserToken, Error> DefaultAuthenticator::check_user_name(const ServerEndpoint& endpoint,
                                                                      std::string_view user,
                                                                      std::string_view password) const {
  for (const auto& id : endpoint.user_token_ids) {
    auto it = user_tokens_.find(id);
    if (it == user_tokens_.end() || it->second.x509 || it->second.user != user) continue;
    // An account without a password, or with an empty one, admits nobody; the
    // comparison takes the same time wherever the texts differ.
    const auto& stored = it->second.pass;
    bool matches = stored && !stored->empty() &&
                   tarnwick_crypto::constant_time_equal(tarnwick_crypto::as_bytes(*stored),
                                                        tarnwick_crypto::as_bytes(password));
    // The token carries the configured id, not the user name; user_token_flag looks accounts up by
    // that id.
    if (matches) return UserToken{id};
    LUMVAR_ERROR(kAuthenticatorTarget, fmt::format("Cannot authenticate \"{}\", password is invalid", it->second.user));
    return std::unexpected(rejected(fmt::format("Cannot authenticate user \"{}\"", user)));
  }
  LUMVAR_ERROR(kAuthenticatorTarget, fmt::format("Cannot authenticate \"{}\", user not found for endpoint", user));
  return std::unexpected(rejected(fmt::format("Cannot authenticate \"{}\"", user)));
}

// The coroutine starts only when awaited and holds views, not copies, so the caller must keep the
// endpoint, name and password alive until it has finished.
asio::awaitable<std::expected<UserToken, Error>> DefaultAuthenticator::authenticate_user_name(
    const ServerEndpoint& endpoint, std::string_view user, std::string_view password) const {
  co_return check_user_name(endpoint, user, password);
}

// The match is on the thumbprint alone, and the first listed account that has it wins. An account
// without a stored thumbprint cannot match, even though its x509 entry makes the endpoint offer
// the certificate policy.
std::expected<UserToken, Error> DefaultAuthenticator::check_x509(const ServerEndpoint& endpoint,
                                                                 const tarnwick_crypto::Thumbprint& thumbprint) const {
  for (const auto& id : endpoint.user_token_ids) {
    auto it = user_tokens_.find(id);
    if (it != user_tokens_.end() && it->second.thumbprint && *it->second.thumbprint == thumbprint) {
      return UserToken{id};
    }
  }
  return std::unexpected(rejected("Authentication failed"));
}

asio::awaitable<std::expected<UserToken, Error>> DefaultAuthenticator::authenticate_x509(
    const ServerEndpoint& endpoint, const tarnwick_crypto::Thumbprint& thumbprint) const {
  co_return check_x509(endpoint, thumbprint);
}

// Issued tokens are refused without being read, in line with the policy list above, which does not
// offer them.
asio::awaitable<std::expected<UserToken, Error>> DefaultAuthenticator::authenticate_issued(
    const ServerEndpoint&, std::span<const std::uint8_t>) const {
  co_return std::unexpected(rejected("Issued identity token unsupported"));
}

// An unknown id counts as having the flag off.
bool DefaultAuthenticator::user_token_flag(std::string_view user_token_id) const {
  auto it = user_tokens_.find(std::string(user_token_id));
  return it != user_tokens_.end() && it->second.user_token_flag;
}

}  // namespace tarnwick_server
