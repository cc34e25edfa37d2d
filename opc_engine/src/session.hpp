#pragma once
// The engine's glue to the stack's client: working folders, configuration,
// endpoint queries and URL matching, certificate summaries.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "opc_engine/engine.hpp"
#include "opc_engine/pki.hpp"
#include "tarnwick/client/session.hpp"

namespace opc_engine::detail {

// A private working folder (0700, made with mkdtemp) with "trusted" and
// "rejected" inside; removed with everything in it when dropped.
struct ClientFolder {
  std::filesystem::path path;
  ClientFolder() = default;
  ClientFolder(const ClientFolder&) = delete;
  ClientFolder& operator=(const ClientFolder&) = delete;
  ~ClientFolder();
};
std::expected<std::unique_ptr<ClientFolder>, StackError> create_client_folder();

tarnwick_client::ClientConfig build_client_config(const EngineConfig& config, const std::filesystem::path& folder);
// The stack's client, made on a worker within kPkiFileWorkLimit (it reads the own certificate
// and key).
asio::awaitable<std::expected<tarnwick_client::Client, StackError>> make_client(tarnwick_client::ClientConfig config);
asio::awaitable<std::expected<std::vector<tarnwick_types::EndpointDescription>, StackError>> fetch_endpoints(
    const EngineConfig& config, const ClientFolder& folder, std::string url);

struct UrlParts {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::string_view> port;
  std::string_view path;
};
std::optional<UrlParts> split_endpoint_url(std::string_view url);
bool hosts_equal(std::string_view a, std::string_view b);
int endpoint_url_match(const UrlParts& typed, std::string_view endpoint_url);

// Makes sure the own certificate and key exist under the PKI root (made when
// missing or unreadable) and summarises the certificate.
std::expected<CertificateSummary, std::string> prepare_own_certificate(const EngineConfig& config);
pki::PkiSettings pki_settings(const EngineConfig& config);
// Runs file work on the PKI folders off the engine thread within kPkiFileWorkLimit: the failure
// text it gives, or `what` and the time-out when it did not end.
asio::awaitable<std::optional<std::string>> pki_file_work(std::function<std::optional<std::string>()> work,
                                                          std::string what);
// The same as a task of the engine: a failure becomes an engine error.
asio::awaitable<void> pki_file_task(std::shared_ptr<EngineShared> shared,
                                    std::function<std::optional<std::string>()> work, std::string what);
// Puts the renewed own certificate's summary into the shared state; one that cannot be
// summarised leaves none and records an engine error.
void store_renewed_certificate(EngineShared& shared, std::span<const std::uint8_t> der);

std::expected<CertificateSummary, std::string> summarize_certificate(std::span<const std::uint8_t> der);
// The six review lines for a server certificate. `issuers`: the certificates (DER)
// of the issuers folder, looked through for the CA that signed it.
std::vector<CheckLine> review_certificate(const CertificateSummary& c, std::string_view host,
                                          std::string_view application_uri,
                                          std::optional<SecurityPolicyChoice> policy, WallTime now,
                                          std::span<const std::vector<std::uint8_t>> issuers = {});
// The first of `issuers` whose subject is the certificate's issuer and whose RSA key
// verifies its signature.
bool signed_by_one_of(std::span<const std::uint8_t> der, std::span<const std::vector<std::uint8_t>> issuers);

}  // namespace opc_engine::detail
