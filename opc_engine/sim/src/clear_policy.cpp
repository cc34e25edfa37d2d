#include "opc_engine/sim/clear_policy.hpp"

namespace opc_engine::sim {

std::vector<tarnwick_types::UserTokenPolicy> ClearPolicyAuthenticator::user_token_policies(
    const tarnwick_server::ServerEndpoint& e) const {
  auto policies = inner_->user_token_policies(e);
  // The password policy, when configured, decides; otherwise the endpoint's own policy.
  if (e.password_policy() != tarnwick_crypto::SecurityPolicy::None) return policies;
  for (auto& p : policies) {
    if (p.token_type == tarnwick_types::UserTokenType::UserName) {
      p.security_policy_uri = tarnwick_types::UAString("http://opcfoundation.org/UA/SecurityPolicy#None");
    }
  }
  return policies;
}

}  // namespace opc_engine::sim
