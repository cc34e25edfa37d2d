/*
 * Supplies the trust prompt for one fixture run: the fixture name that matches gets a prompt
 * filled with fixed certificate details and ready-written check results, and other names get none.
 * Nothing is verified here; the check results are plain text beside the certificate fields.
 */
#include "lumvar/app/shell/fixture_trust.hpp"

#include <chrono>

#include "lumvar/app/shell/dialogs/certificate.hpp"

namespace lumvar::app::shell {

namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

opc_engine::TrustReview canned_review() {
  opc_engine::TrustReview r;
  auto& c = r.certificate;
  c.subject = "CN=WTP SCADA, O=Tolvenhart Water, L=Riverside, C=DE";
  // Copied from the subject so that both names agree with self_signed_name below; the subject has
  // to be set first.
  c.issuer = c.subject;
  c.common_name = "WTP SCADA";
  c.self_signed_name = true;
  c.not_before = sys_days{std::chrono::year{2025} / 3 / 1};
  c.not_after = sys_days{std::chrono::year{2045} / 2 / 28};
  c.signature_algorithm = "sha256WithRSAEncryption";
  c.signature_verifiable = true;
  c.self_signature_verifies = true;
  c.rsa_key_bits = 2048;
  c.has_key_usage = true;
  c.digital_signature = c.non_repudiation = c.key_encipherment = c.data_encipherment = true;
  c.has_extended_key_usage = true;
  c.extended_key_usages = {"serverAuth", "clientAuth"};
  c.dns_names = {"wtp-scada.plant.local"};
  c.ip_addresses = {"10.20.0.15"};
  c.uris = {"urn:wtp-scada:opcua:server"};
  // Stand-in bytes: the digests shown are of these, the same on every run.
  const std::string_view der = "fixture certificate of the WTP SCADA server";
  c.der.assign(der.begin(), der.end());
  // Both digests are computed over der, so it has to be filled before them.
  c.thumbprint = opc_engine::sha1_thumbprint(c.der);
  c.sha256_thumbprint = opc_engine::sha256_digest(c.der);
  // These sentences repeat values set above, such as the host name, the ApplicationUri and the key
  // size; a change there needs the same change here.
  r.checks = {
      {"Valid now (within the validity period, 5 minutes of clock difference tolerated).", 0},
      {"The host name wtp-scada.plant.local is listed in the certificate.", 0},
      {"The certificate's ApplicationUri is the server's (urn:wtp-scada:opcua:server).", 0},
      {"2048-bit key, sha256WithRSAEncryption: allowed by Basic256Sha256.", 0},
      {"Self-signed, and the signature verifies with its own key. Trust applies to this certificate only.", 0},
      {"KeyUsage and ExtendedKeyUsage (serverAuth) are those of an application certificate.", 0},
  };
  return r;
}

}  // namespace

std::optional<TrustPrompt> fixture_trust_prompt(std::string_view fixture) {
  if (fixture != kTrustReviewFixture) return std::nullopt;
  TrustPrompt p;
  p.name = "WTP SCADA";
  p.url = "opc.tcp://wtp-scada.plant.local:4840";
  p.review = canned_review();
  // Taken from the certificate the prompt itself carries, so the review has to be assigned before
  // this.
  p.thumbprint = dialogs::certificate_summary(p.review.certificate).sha1;
  p.profile_id = "wtp";
  p.connection = opc_engine::ConnId{1};
  return p;
}

}  // namespace lumvar::app::shell
