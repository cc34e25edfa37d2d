#pragma once
// Who a user is: the token policies an endpoint offers and the check of a
// presented identity against the configured accounts. Replaceable; the server
// shares one immutable object between all its connections.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnwick/server/config.hpp"
#include "tarnwick/types/encoding.hpp"

namespace tarnwick_server {

using tarnwick_types::Error;

// The id of the configured user token a client proved, or "ANONYMOUS".
struct UserToken {
  std::string id;
  friend bool operator==(const UserToken&, const UserToken&) = default;
};

// The policy id of an endpoint's user-name token policy, by its password policy.
std::string_view user_name_policy_id(const ServerEndpoint& endpoint);

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual asio::awaitable<std::expected<void, Error>> authenticate_anonymous(const ServerEndpoint& endpoint) const = 0;
  virtual asio::awaitable<std::expected<UserToken, Error>> authenticate_user_name(const ServerEndpoint& endpoint,
                                                                                  std::string_view user,
                                                                                  std::string_view password) const = 0;
  virtual asio::awaitable<std::expected<UserToken, Error>> authenticate_x509(
      const ServerEndpoint& endpoint, const tarnwick_crypto::Thumbprint& thumbprint) const = 0;
  virtual asio::awaitable<std::expected<UserToken, Error>> authenticate_issued(
      const ServerEndpoint& endpoint, std::span<const std::uint8_t> token) const = 0;
  virtual std::vector<tarnwick_types::UserTokenPolicy> user_token_policies(const ServerEndpoint& endpoint) const = 0;
  virtual bool user_token_flag(std::string_view user_token_id) const = 0;

  bool supports(const ServerEndpoint& endpoint, tarnwick_types::UserTokenType type) const;
};

class DefaultAuthenticator : public Authenticator {
 public:
  explicit DefaultAuthenticator(std::map<std::string, ServerUserToken> user_tokens)
      : user_tokens_(std::move(user_tokens)) {}

  asio::awaitable<std::expected<void, Error>> authenticate_anonymous(const ServerEndpoint& endpoint) const override;
  asio::awaitable<std::expected<UserToken, Error>> authenticate_user_name(const ServerEndpoint& endpoint,
                                                                          std::string_view user,
                                                                          std::string_view password) const override;
  asio::awaitable<std::expected<UserToken, Error>> authenticate_x509(
      const ServerEndpoint& endpoint, const tarnwick_crypto::Thumbprint& thumbprint) const override;
  asio::awaitable<std::expected<UserToken, Error>> authenticate_issued(
      const ServerEndpoint& endpoint, std::span<const std::uint8_t> token) const override;
  std::vector<tarnwick_types::UserTokenPolicy> user_token_policies(const ServerEndpoint& endpoint) const override;
  bool user_token_flag(std::string_view user_token_id) const override;

  // The checks without the coroutine frame (the operations above wrap these).
  std::expected<UserToken, Error> check_user_name(const ServerEndpoint& endpoint, std::string_view user,
                                                  std::string_view password) const;
  std::expected<UserToken, Error> check_x509(const ServerEndpoint& endpoint,
                                             const tarnwick_crypto::Thumbprint& thumbprint) const;

 protected:
  std::map<std::string, ServerUserToken> user_tokens_;
};

// The simulator's: the default, except that a UserName policy of an endpoint
// whose password policy is None names the None policy URI.
class BenchAuthenticator : public DefaultAuthenticator {
 public:
  using DefaultAuthenticator::DefaultAuthenticator;
  std::vector<tarnwick_types::UserTokenPolicy> user_token_policies(const ServerEndpoint& endpoint) const override;
};

}  // namespace tarnwick_server
