#include "lumvar/app/store/conversion.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace lumvar::app::store {

namespace {

using opc_engine::SecurityPolicyChoice;

constexpr std::array<std::pair<std::string_view, SecurityPolicyChoice>, 6> kPolicies{{
    {"None", SecurityPolicyChoice::None},
    {"Basic256Sha256", SecurityPolicyChoice::Basic256Sha256},
    {"Basic128Rsa15", SecurityPolicyChoice::Basic128Rsa15},
    {"Basic256", SecurityPolicyChoice::Basic256},
    {"Aes128_Sha256_RsaOaep", SecurityPolicyChoice::Aes128Sha256RsaOaep},
    {"Aes256_Sha256_RsaPss", SecurityPolicyChoice::Aes256Sha256RsaPss},
}};

opc_engine::Identity identity_of(const Login& login, std::string_view password, std::string_view key_passphrase) {
  if (const auto* user = std::get_if<login::UserName>(&login))
    return opc_engine::identity::UserName{user->user, std::string(password)};
  if (const auto* cert = std::get_if<login::Certificate>(&login)) {
    opc_engine::identity::Certificate out{cert->cert_path, cert->key_path, std::nullopt};
    if (!key_passphrase.empty()) out.passphrase = std::string(key_passphrase);
    return out;
  }
  return opc_engine::identity::Anonymous{};
}

}  // namespace

std::expected<opc_engine::ConnectionProfile, std::string> to_connection_profile(const Profile& profile,
                                                                                std::string_view password,
                                                                                std::string_view key_passphrase) {
  const auto* policy = std::find_if(kPolicies.begin(), kPolicies.end(),
                                    [&](const auto& entry) { return entry.first == profile.policy; });
  if (policy == kPolicies.end())
    return std::unexpected(fmt::format("OPC Lumvar does not know the security policy {}.", profile.policy));
  opc_engine::ConnectionProfile out;
  out.name = profile.name;
  out.endpoint_url = profile.url;
  out.policy = policy->second;
  out.mode = static_cast<opc_engine::SecurityModeChoice>(profile.mode);
  out.keep_typed_host = profile.keep_typed_host;
  out.identity = identity_of(profile.login, password, key_passphrase);
  const Advanced& a = profile.advanced;
  auto& adv = out.advanced;
  adv.session_timeout_ms = a.session_timeout_ms;
  adv.request_timeout_ms = a.request_timeout_ms;
  adv.publishing_ms = a.publishing_ms;
  adv.keep_alive_count = a.keep_alive_count;
  adv.lifetime_count = a.lifetime_count;
  adv.channel_lifetime_ms = a.channel_lifetime_ms;
  adv.reconnect_initial_ms = a.reconnect_initial_ms;
  adv.reconnect_max_ms = a.reconnect_max_ms;
  adv.locale_ids = profile.locale_ids;
  // Above 4095 MB the size no longer fits the wire's 32 bits: the largest it can say.
  adv.max_message_size = a.max_message_mb > 4095 ? 0xFFFFFFFFu : a.max_message_mb * 1048576u;
  return out;
}

}  // namespace lumvar::app::store
