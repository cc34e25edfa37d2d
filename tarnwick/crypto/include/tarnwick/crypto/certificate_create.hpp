#pragma once
// Self-signed application instance certificates and the host names they carry.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tarnwick/crypto/keys.hpp>
#include <tarnwick/crypto/x509.hpp>
#include <tarnwick/types/generated/types.hpp>

namespace tarnwick_crypto {

struct X509Data {
  std::string common_name;
  std::string organization;
  std::string organizational_unit;
  std::string country;
  std::string state;
  std::vector<GeneralName> alt_host_names;
  std::uint32_t key_size = 2048;
  std::uint32_t certificate_duration_days = 365;

  // The defaults drawn from an application's description: its name (null written as
  // "[null]") for CN, O and OU; "IE" and "Dublin"; the URI and every host name.
  static X509Data from_application_description(const tarnwick_types::ApplicationDescription& description);
  static X509Data from_application_description(const std::optional<std::string>& application_name,
                                               const std::optional<std::string>& application_uri);
};

// The URI first, then the extra names, then localhost and its addresses, then the
// machine's names and (with add_ip_addresses) what they resolve to.
std::vector<GeneralName> collect_alt_host_names(std::string_view application_uri,
                                                const std::vector<std::string>& extra_host_names,
                                                bool add_localhost, bool add_computer_name, bool add_ip_addresses);

// The host name alone when there is one, else COMPUTERNAME and NAME from the environment.
std::vector<std::string> computer_names();
std::optional<std::string> hostname();

struct CertificateAndKey {
  X509Certificate certificate;
  PrivateKey key;
};

std::expected<CertificateAndKey, std::string> create_self_signed_certificate(const X509Data& data);

}  // namespace tarnwick_crypto
