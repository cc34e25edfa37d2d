#pragma once
// The access rules a running server hands its node managers, set from its configuration and
// its authenticator.

#include <memory>
#include <utility>

#include "tarnwick/server/authenticator.hpp"
#include "tarnwick/server/config.hpp"
#include "tarnwick/server/node_manager/context.hpp"

namespace tarnwick_server {

// Writes and calls as the default rules, opened to anonymous users only where the configuration
// says so; diagnostics only for accounts whose user token flag is set, never for anonymous users.
class ConfiguredAccessRules final : public DefaultUserAccessRules {
 public:
  ConfiguredAccessRules(const ServerConfig& config, std::shared_ptr<const Authenticator> authenticator)
      : DefaultUserAccessRules(Settings{config.anonymous_may_write, config.anonymous_may_call}),
        authenticator_(std::move(authenticator)) {}

  bool user_may_read_diagnostics(const UserIdentity& user) const override {
    return !user.anonymous && authenticator_ && authenticator_->user_token_flag(user.token);
  }

 private:
  std::shared_ptr<const Authenticator> authenticator_;
};

}  // namespace tarnwick_server
