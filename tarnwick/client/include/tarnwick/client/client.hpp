#pragma once
// A checked client configuration together with its opened certificate store.
// Made once per connection (and per endpoint query); never changed afterwards.

#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tarnwick/client/config.hpp"
#include "tarnwick/crypto/certificate_store.hpp"

namespace tarnwick_client {

// The certificate store shared by a client and its channels. The lock is held
// only for short sections that never wait.
struct LockedCertificateStore {
  explicit LockedCertificateStore(tarnwick_crypto::CertificateStore s) : store(std::move(s)) {}
  mutable std::shared_mutex mutex;
  tarnwick_crypto::CertificateStore store;
};
using SharedCertificateStore = std::shared_ptr<LockedCertificateStore>;

class Client {
 public:
  // Checks the configuration (every problem, logged and returned; nothing is
  // created on disk then), opens the PKI folder and reads or creates the own
  // certificate and key. A missing certificate or key is logged, not refused:
  // only secured endpoints need them.
  static std::expected<Client, std::vector<std::string>> create(ClientConfig config);

  const ClientConfig& config() const { return config_; }
  const SharedCertificateStore& certificate_store() const { return certificate_store_; }

 private:
  Client(ClientConfig config, SharedCertificateStore store)
      : config_(std::move(config)), certificate_store_(std::move(store)) {}
  ClientConfig config_;
  SharedCertificateStore certificate_store_;
};

}  // namespace tarnwick_client
