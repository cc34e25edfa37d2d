/*
 * Turns a configuration into a client. The configuration is checked first, and a failed check ends
 * the attempt before the certificate store is opened. Otherwise the store is opened, its
 * verification switches are set from the configuration, and both are moved into the new client.
 */
#include "tarnwick/client/client.hpp"

#include "lumvar/log.hpp"

namespace tarnwick_client {

namespace {
constexpr std::string_view kBuilderTarget = "tarnwick_client::builder";
constexpr std::string_view kClientTarget = "tarnwick_client::session::client";
}  // namespace

std::expected<Client, std::vector<std::string>> Client::create(ClientConfig config) {
  auto errors = check_client_config(config);
  if (!errors.empty()) {
    // Each error is logged and the whole list returned, so the caller learns of every failed check
    // at once.
    for (const auto& e : errors) LUMVAR_ERROR(kBuilderTarget, e);
    return std::unexpected(std::move(errors));
  }

  std::optional<tarnwick_crypto::X509Data> create;
  if (config.create_sample_certificate) {
    create = tarnwick_crypto::X509Data::from_application_description(config.application_name,
                                                                      config.application_uri);
  }
  // Own certificate paths replace the store's defaults only as a pair.
  std::optional<std::filesystem::path> cert_path, key_path;
  if (config.certificate_path && config.private_key_path) {
    cert_path = config.certificate_path;
    key_path = config.private_key_path;
  }
  auto opened = tarnwick_crypto::CertificateStore::open_with_own_cert(config.pki_dir, cert_path, key_path, create);
  // A missing certificate or key is logged but does not stop creation.
  if (!opened.cert || !opened.key) {
    LUMVAR_ERROR(kClientTarget,
                 "Client is missing its application instance certificate and/or its private key. Encrypted "
                 "endpoints will not function correctly.");
  }
  // The configuration says when to verify and the store when to skip, hence the negation.
  opened.store.skip_verify_certs = !config.verify_server_certificates;
  opened.store.trust_unknown_certs = config.trust_server_certificates;
  opened.store.check_time = true;
  auto store = std::make_shared<LockedCertificateStore>(std::move(opened.store));
  return Client(std::move(config), std::move(store));
}

}  // namespace tarnwick_client
