#pragma once
// What every part of a built server reads: the frozen configuration, the own
// certificate and key, the application description, the authenticator, the
// certificate store, the diagnostics and status, and the listening port.
// Also the endpoint descriptions clients are offered.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tarnwick/crypto/certificate_store.hpp"
#include "tarnwick/server/authenticator.hpp"
#include "tarnwick/server/config.hpp"
#include "tarnwick/server/diagnostics.hpp"

namespace tarnwick_server {

// A shared id allocator that never hands out a value below its first one: after
// the last u32 it starts again at `first`.
class AtomicHandle {
 public:
  explicit AtomicHandle(std::uint32_t first = 1) : next_(first), first_(first) {}
  std::uint32_t next_id();
  void set_next(std::uint32_t next) { next_.store(next); }

 private:
  std::atomic<std::uint32_t> next_;
  std::uint32_t first_;
};

// The certificate store behind its reader-writer lock; never held across a wait.
struct LockedStore {
  explicit LockedStore(tarnwick_crypto::CertificateStore s) : store(std::move(s)) {}
  mutable std::shared_mutex mutex;
  tarnwick_crypto::CertificateStore store;
};

inline constexpr std::string_view kBinaryTransportProfile =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

struct ServerInfo {
  ServerInfo(std::shared_ptr<const ServerConfig> config, std::shared_ptr<const Authenticator> authenticator,
             std::shared_ptr<LockedStore> store, tarnwick_types::BuildInfo build_info);

  std::shared_ptr<const ServerConfig> config;
  std::shared_ptr<const Authenticator> authenticator;
  std::shared_ptr<LockedStore> certificate_store;
  std::optional<tarnwick_crypto::X509Certificate> certificate;
  std::optional<tarnwick_crypto::PrivateKey> private_key;
  tarnwick_types::ApplicationDescription application_description;
  ServerDiagnostics diagnostics;
  ServerStatus status;
  AtomicHandle secure_channel_ids{1};
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::uint8_t> service_level{255};

  // "opc.tcp://host:port" with the port the server listens on.
  std::string base_url() const;
  // One endpoint as clients see it; without `all_fields` the product URI, the
  // application name and the server certificate are left null.
  tarnwick_types::EndpointDescription new_endpoint_description(const ServerEndpoint& endpoint, bool all_fields) const;
  // The descriptions offered for a request URL and transport profiles; nothing
  // when the client asks for a transport other than UA TCP binary.
  std::optional<std::vector<tarnwick_types::EndpointDescription>> endpoints(
      const tarnwick_types::UAString& endpoint_url,
      const std::optional<std::vector<tarnwick_types::UAString>>& transport_profile_uris) const;
};

// The application description of a configuration (also what a new certificate describes).
tarnwick_types::ApplicationDescription application_description_of(const ServerConfig& config);

}  // namespace tarnwick_server
