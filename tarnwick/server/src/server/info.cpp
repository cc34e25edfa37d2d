/*
 * Builds what the server tells clients about itself: its application description and the endpoints
 * it offers. The description is made once from the configuration and copied into each endpoint,
 * whereas the URL and the token policies are worked out per call. endpoints() filters on the
 * transport profile and the requested URL, then lets new_endpoint_description() fill in each
 * entry. The handle counter here is independent of that and gives out numbers that do not fall
 * below a fixed start.
 */
#include "tarnwick/server/info.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log_targets.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/core/url.hpp"

namespace tarnwick_server {

namespace {

// Folds only A to Z, which suits host names and does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string profiles_text(const std::optional<std::vector<tarnwick_types::UAString>>& profiles) {
  if (!profiles) return "None";
  std::vector<std::string> parts;
  for (const auto& p : *profiles) parts.push_back(p.fmt_text());
  return fmt::format("[{}]", fmt::join(parts, ", "));
}
}  // namespace

// The usual path is a single atomic increment, which gives each caller a different number. A
// result below first_ means that the 32-bit counter has wrapped, and the loop moves it back into
// range.
std::uint32_t AtomicHandle::next_id() {
  std::uint32_t v = next_.fetch_add(1);
  if (v >= first_) return v;
  while (true) {
    std::uint32_t expected = v + 1;
    // With first_ at 1000 and v at 0 after a wrap, the counter stands at 1. Swapping 1 for 1001
    // gives this caller 1000 and the next one 1001.
    if (next_.compare_exchange_strong(expected, first_ + 1)) return first_;
    if (expected < first_) {
      v = expected;
      continue;
    }
    // The counter is already back in range, so another caller has reset it and a normal increment
    // will do.
    v = next_.fetch_add(1);
    if (v >= first_) return v;
  }
}

tarnwick_types::ApplicationDescription application_description_of(const ServerConfig& config) {
  tarnwick_types::ApplicationDescription d;
  d.application_uri = config.application_uri;
  d.product_uri = config.product_uri;
  d.application_name = tarnwick_types::LocalizedText(tarnwick_types::UAString(""),
                                                     tarnwick_types::UAString(config.application_name));
  d.application_type = tarnwick_types::ApplicationType::Server;
  // With no URLs configured the field stays unset instead of becoming an empty list.
  if (!config.discovery_urls.empty()) {
    std::vector<tarnwick_types::UAString> urls;
    for (const auto& u : config.discovery_urls) urls.emplace_back(u);
    d.discovery_urls = std::move(urls);
  }
  return d;
}

// The description and the diagnostics switch are read from the config member, since cfg has been
// moved from by then. config must therefore stay declared ahead of them.
ServerInfo::ServerInfo(std::shared_ptr<const ServerConfig> cfg, std::shared_ptr<const Authenticator> auth,
                       std::shared_ptr<LockedStore> store, tarnwick_types::BuildInfo build_info)
    : config(std::move(cfg)),
      authenticator(std::move(auth)),
      certificate_store(std::move(store)),
      application_description(application_description_of(*config)),
      diagnostics(config->diagnostics_enabled),
      status(std::move(build_info)) {}

// The port is read on each call, so the URL follows its current value.
std::string ServerInfo::base_url() const { return fmt::format("opc.tcp://{}:{}", config->host, port.load()); }

// Without all_fields the product URI, the application name and the certificate are left out; the
// rest is the same.
tarnwick_types::EndpointDescription ServerInfo::new_endpoint_description(const ServerEndpoint& endpoint,
                                                                         bool all_fields) const {
  tarnwick_types::EndpointDescription d;
  d.endpoint_url = tarnwick_types::UAString(base_url() + endpoint.path);
  d.server = application_description;
  if (!all_fields) {
    d.server.product_uri = tarnwick_types::UAString();
    d.server.application_name = tarnwick_types::LocalizedText();
  }
  if (all_fields && certificate) d.server_certificate = tarnwick_types::ByteString(certificate->to_der());
  d.security_mode = endpoint.mode();
  d.security_policy_uri = tarnwick_types::UAString(endpoint.policy().to_uri());
  d.user_identity_tokens = authenticator->user_token_policies(endpoint);
  // A user-name policy that activation would refuse is not offered: a client
  // that followed it would have sent the password for nothing, perhaps readable.
  std::erase_if(*d.user_identity_tokens, [&](const tarnwick_types::UserTokenPolicy& p) {
    if (p.token_type != tarnwick_types::UserTokenType::UserName) return false;
    // An empty URI on a token policy means that the channel's own policy applies.
    const auto token_policy =
        p.security_policy_uri.is_empty() ? endpoint.policy() : SecurityPolicy::from_uri(p.security_policy_uri.view());
    // An unencrypted password is acceptable on a SignAndEncrypt channel, which hides it. In any
    // other mode the policy is dropped unless clear-text passwords are allowed by configuration.
    if (token_policy == SecurityPolicy::None) {
      return endpoint.mode() != tarnwick_types::MessageSecurityMode::SignAndEncrypt &&
             !config->allow_clear_text_passwords;
    }
    // A password encrypted by the client can be read only with the server's private key.
    return !private_key;
  });
  d.transport_profile_uri = tarnwick_types::UAString(kBinaryTransportProfile);
  d.security_level = endpoint.security_level;
  return d;
}

// nullopt says that no requested profile is the binary one; an empty list says that no endpoint
// could be given. An absent or empty profile list sets no condition.
std::optional<std::vector<tarnwick_types::EndpointDescription>> ServerInfo::endpoints(
    const tarnwick_types::UAString& endpoint_url,
    const std::optional<std::vector<tarnwick_types::UAString>>& profiles) const {
  LUMVAR_DEBUG(kInfoTarget, fmt::format("Endpoints requested, transport profile uris {}", profiles_text(profiles)));
  if (profiles && !profiles->empty()) {
    bool binary = false;
    for (const auto& p : *profiles) binary = binary || (!p.is_null() && p.view() == kBinaryTransportProfile);
    if (!binary) {
      LUMVAR_ERROR(kInfoTarget,
                   fmt::format("Client wants to connect with a non binary transport {}", profiles_text(profiles)));
      return std::nullopt;
    }
  }
  std::vector<tarnwick_types::EndpointDescription> out;
  auto host = tarnwick_core::hostname_from_url(endpoint_url.view());
  if (!host) {
    LUMVAR_WARN(kInfoTarget,
                fmt::format("Endpoint url \"{}\" is unrecognized, using default", endpoint_url.fmt_text()));
    // An unreadable URL gets the default endpoint alone, and nothing if none is configured or its
    // id is not among the endpoints.
    if (config->default_endpoint) {
      auto it = config->endpoints.find(*config->default_endpoint);
      if (it != config->endpoints.end()) out.push_back(new_endpoint_description(it->second, true));
    }
    return out;
  }
  // A different host name is only logged. The client may reach the server under another name, so
  // it still gets the full list.
  if (!ascii_iequal(*host, config->host)) {
    LUMVAR_DEBUG(kInfoTarget,
                 fmt::format("Endpoint url \"{}\" hostname supplied by caller does not match server's hostname \"{}\"",
                             endpoint_url.fmt_text(), config->host));
  }
  for (const auto& [id, endpoint] : config->endpoints) out.push_back(new_endpoint_description(endpoint, true));
  return out;
}

}  // namespace tarnwick_server
