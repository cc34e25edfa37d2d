#pragma once
// The endpoint the loopback benchmarks connect to: security None and an anonymous login, the cheapest session
// a server offers, so the figures measure the stack rather than cryptography.

#include <string>
#include <vector>

#include "tarnwick/types/generated/types.hpp"

namespace bench_loopback {

inline tarnwick_types::EndpointDescription anonymous_none_endpoint(const std::string& url) {
  tarnwick_types::EndpointDescription endpoint;
  endpoint.endpoint_url = tarnwick_types::UAString(url);
  endpoint.security_policy_uri = tarnwick_types::UAString("http://opcfoundation.org/UA/SecurityPolicy#None");
  endpoint.security_mode = tarnwick_types::MessageSecurityMode::None;
  tarnwick_types::UserTokenPolicy anonymous;
  anonymous.policy_id = tarnwick_types::UAString("anonymous");
  anonymous.token_type = tarnwick_types::UserTokenType::Anonymous;
  endpoint.user_identity_tokens = std::vector<tarnwick_types::UserTokenPolicy>{anonymous};
  return endpoint;
}

}  // namespace bench_loopback
