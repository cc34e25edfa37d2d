// Peer certificates arrive from the network and the disk: any bytes must decode or be refused.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lumvar/log.hpp"
#include "support/target.hpp"
#include "tarnwick/crypto/certificate_store.hpp"
#include "tarnwick/crypto/security_policy.hpp"
#include "tarnwick/crypto/x509.hpp"

namespace certificate {

using namespace tarnwick_crypto;

namespace {

void exercise(const X509Certificate& cert) {
  Bytes der = cert.to_der();
  // Writing a decoded certificate out and reading it back must give the same thumbprint; the abort
  // makes a mismatch show up as a crash.
  auto again = X509Certificate::from_der(der);
  if (!again || again->thumbprint() != cert.thumbprint()) std::abort();
  (void)cert.common_name();
  (void)cert.subject_text();
  (void)CertificateStore::cert_file_name(cert);
  if (auto names = cert.subject_alt_names()) {
    for (const auto& name : *names) {
      (void)alt_name_text(name);
      (void)name.debug_text();
    }
  }
  // key_length can be absent, and the policy check runs only on a length that was read.
  if (auto bits = cert.key_length()) (void)SecurityPolicy(SecurityPolicy::Basic256Sha256).is_valid_key_length(*bits);
  (void)cert.is_time_valid(std::chrono::system_clock::now());
  (void)cert.is_hostname_valid("localhost");
  (void)cert.is_hostname_valid("::1");
  (void)cert.is_application_uri_valid("urn:fuzz");
}

}  // namespace

LUMVAR_FUZZ_TARGET(certificate) {
  // The static initialiser runs on the first input only and turns logging off for the inputs after
  // it too.
  static const bool quiet = [] {
    lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Off));
    return true;
  }();
  (void)quiet;
  ByteView input(data, size);
  // Each decoder gets the same bytes, so one input tries the DER, PEM and byte string paths in
  // turn.
  if (auto cert = X509Certificate::from_der(input)) exercise(*cert);
  if (auto cert = X509Certificate::from_pem(input)) exercise(*cert);
  (void)X509Certificate::from_byte_string(input);
  return 0;
}

}  // namespace certificate
