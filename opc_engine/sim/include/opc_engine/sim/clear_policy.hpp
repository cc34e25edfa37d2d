#pragma once
// An authenticator that lets user-name passwords travel without password encryption: on an
// endpoint without security (or one whose password policy is None) the user-name token policy
// names SecurityPolicy None. Every check is the inner authenticator's.

#include <memory>

#include "tarnwick/server/authenticator.hpp"

namespace opc_engine::sim {

class ClearPolicyAuthenticator final : public tarnwick_server::Authenticator {
 public:
  explicit ClearPolicyAuthenticator(std::shared_ptr<const tarnwick_server::Authenticator> inner)
      : inner_(std::move(inner)) {}

  asio::awaitable<std::expected<void, tarnwick_server::Error>> authenticate_anonymous(
      const tarnwick_server::ServerEndpoint& e) const override {
    return inner_->authenticate_anonymous(e);
  }
  asio::awaitable<std::expected<tarnwick_server::UserToken, tarnwick_server::Error>> authenticate_user_name(
      const tarnwick_server::ServerEndpoint& e, std::string_view user, std::string_view password) const override {
    return inner_->authenticate_user_name(e, user, password);
  }
  asio::awaitable<std::expected<tarnwick_server::UserToken, tarnwick_server::Error>> authenticate_x509(
      const tarnwick_server::ServerEndpoint& e, const tarnwick_crypto::Thumbprint& t) const override {
    return inner_->authenticate_x509(e, t);
  }
  asio::awaitable<std::expected<tarnwick_server::UserToken, tarnwick_server::Error>> authenticate_issued(
      const tarnwick_server::ServerEndpoint& e, std::span<const std::uint8_t> token) const override {
    return inner_->authenticate_issued(e, token);
  }
  std::vector<tarnwick_types::UserTokenPolicy> user_token_policies(const tarnwick_server::ServerEndpoint& e) const override;
  bool user_token_flag(std::string_view id) const override { return inner_->user_token_flag(id); }

 private:
  std::shared_ptr<const tarnwick_server::Authenticator> inner_;
};

}  // namespace opc_engine::sim
