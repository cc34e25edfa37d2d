// Certificate summaries and the six review lines of a server certificate.
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <asio/ip/address.hpp>

#include "session.hpp"
#include "tarnwick/crypto/x509.hpp"

namespace opc_engine::detail {

namespace {
// RFC 4514 text, most significant name last ("CN=server,O=Plant,C=DE"), the form people read
// and compare; the legacy one-line form ("/C=DE/O=Plant/CN=server") reads backwards.
std::string name_text(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}
}  // namespace

std::expected<CertificateSummary, std::string> summarize_certificate(std::span<const std::uint8_t> der) {
  auto cert = tarnwick_crypto::X509Certificate::from_der(der);
  if (!cert) return std::unexpected(fmt::format("not a valid X.509 certificate: {}", cert.error()));
  X509* x = cert->native();
  CertificateSummary s;
  s.der.assign(der.begin(), der.end());
  s.subject = name_text(X509_get_subject_name(x));
  s.issuer = name_text(X509_get_issuer_name(x));
  s.self_signed_name = X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0;
  s.not_before = cert->not_before();
  s.not_after = cert->not_after();
  int nid = X509_get_signature_nid(x);
  s.signature_algorithm = nid != NID_undef ? OBJ_nid2ln(nid) : "unknown";
  s.signature_verifiable = nid == NID_sha1WithRSAEncryption || nid == NID_sha256WithRSAEncryption;
  if (EVP_PKEY* key = X509_get0_pubkey(x)) {
    if (EVP_PKEY_base_id(key) == EVP_PKEY_RSA) s.rsa_key_bits = static_cast<std::uint32_t>(EVP_PKEY_bits(key));
    s.self_signature_verifies = X509_verify(x, key) == 1;
  }
  auto ku = X509_get_extension_flags(x);
  s.has_key_usage = (ku & EXFLAG_KUSAGE) != 0;
  auto usage = X509_get_key_usage(x);
  s.digital_signature = usage & KU_DIGITAL_SIGNATURE;
  s.non_repudiation = usage & KU_NON_REPUDIATION;
  s.key_encipherment = usage & KU_KEY_ENCIPHERMENT;
  s.data_encipherment = usage & KU_DATA_ENCIPHERMENT;
  s.has_extended_key_usage = (ku & EXFLAG_XKUSAGE) != 0;
  if (s.has_extended_key_usage && (X509_get_extended_key_usage(x) & XKU_SSL_SERVER)) {
    s.extended_key_usages.push_back("1.3.6.1.5.5.7.3.1");
  }
  if (auto names = cert->subject_alt_names()) {
    for (const auto& n : *names) {
      using K = tarnwick_crypto::GeneralName::Kind;
      if (n.kind == K::DnsName) s.dns_names.push_back(n.value);
      else if (n.kind == K::Uri) s.uris.push_back(n.value);
      else if (n.kind == K::IpAddress) {
        if (n.value.size() == 4) {
          asio::ip::address_v4::bytes_type b;
          std::copy(n.value.begin(), n.value.end(), b.begin());
          s.ip_addresses.push_back(asio::ip::address_v4(b).to_string());
        } else if (n.value.size() == 16) {
          asio::ip::address_v6::bytes_type b;
          std::copy(n.value.begin(), n.value.end(), b.begin());
          s.ip_addresses.push_back(asio::ip::address_v6(b).to_string());
        }
      }
    }
  }
  s.thumbprint = sha1_thumbprint(der);
  if (auto cn = cert->common_name()) s.common_name = cn->starts_with("CN=") ? cn->substr(3) : *cn;
  return s;
}

bool signed_by_one_of(std::span<const std::uint8_t> der, std::span<const std::vector<std::uint8_t>> issuers) {
  if (issuers.empty()) return false;
  auto cert = tarnwick_crypto::X509Certificate::from_der(der);
  if (!cert) return false;
  X509* x = cert->native();
  for (const auto& candidate : issuers) {
    auto ca = tarnwick_crypto::X509Certificate::from_der(candidate);
    if (!ca) continue;
    if (X509_NAME_cmp(X509_get_subject_name(ca->native()), X509_get_issuer_name(x)) != 0) continue;
    EVP_PKEY* key = X509_get0_pubkey(ca->native());
    if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) continue;
    if (X509_verify(x, key) == 1) return true;
  }
  return false;
}

std::vector<CheckLine> review_certificate(const CertificateSummary& c, std::string_view host_in,
                                          std::string_view application_uri,
                                          std::optional<SecurityPolicyChoice> known_policy, WallTime now,
                                          std::span<const std::vector<std::uint8_t>> issuers) {
  using namespace std::chrono;
  std::vector<CheckLine> lines;
  if (now + seconds(300) < c.not_before) {
    lines.push_back({"Not valid yet: its validity period starts in the future (check both clocks).", 1});
  } else if (now - seconds(300) > c.not_after) {
    lines.push_back({"Expired: its validity period has ended (or this machine's clock is wrong).", 1});
  } else if (c.not_after > now && c.not_after - now < seconds(2592000)) {
    lines.push_back({fmt::format("Valid now, but expires in {} days.",
                                 duration_cast<seconds>(c.not_after - now).count() / 86400), 1});
  } else {
    lines.push_back({"Valid now (within the validity period, 5 minutes of clock difference tolerated).", 0});
  }
  std::string host(host_in);
  while (!host.empty() && host.front() == '[') host.erase(host.begin());
  while (!host.empty() && host.back() == ']') host.pop_back();
  std::string names;
  for (const auto& d : c.dns_names) names += (names.empty() ? "" : ", ") + d;
  for (const auto& d : c.ip_addresses) names += (names.empty() ? "" : ", ") + d;
  if (names.empty()) names = "no host";
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    bool listed = false;
    for (const auto& ip : c.ip_addresses) {
      std::error_code e2;
      auto a = asio::ip::make_address(ip, e2);
      if (!e2 && a == address) listed = true;
    }
    lines.push_back(listed ? CheckLine{fmt::format("The address {} is listed in the certificate.", address.to_string()), 0}
                           : CheckLine{fmt::format("The address {} is not listed in the certificate (it names {}).",
                                                   address.to_string(), names), 1});
  } else {
    bool listed = false;
    for (const auto& d : c.dns_names) {
      if (hosts_equal(d, host)) listed = true;
      if (d.starts_with("*.")) {
        auto dot = host.find('.');
        if (dot != std::string::npos && hosts_equal(std::string_view(host).substr(dot + 1), std::string_view(d).substr(2))) listed = true;
      }
    }
    lines.push_back(listed ? CheckLine{fmt::format("The host name {} is listed in the certificate.", host), 0}
                           : CheckLine{fmt::format("The host name {} is not listed in the certificate (it names {}).",
                                                   host, names), 1});
  }
  if (c.uris.empty()) {
    lines.push_back({"The certificate carries no ApplicationUri.", 1});
  } else if (application_uri.empty()) {
    lines.push_back({"The server did not state its ApplicationUri, so there is nothing to compare.", 1});
  } else if (std::find(c.uris.begin(), c.uris.end(), application_uri) != c.uris.end()) {
    lines.push_back({fmt::format("The certificate's ApplicationUri is the server's ({}).", application_uri), 0});
  } else {
    std::string uris;
    for (const auto& u : c.uris) uris += (uris.empty() ? "" : ", ") + u;
    lines.push_back({fmt::format("The certificate names {} but the server says it is {}.", uris, application_uri), 1});
  }
  if (!known_policy) {
    lines.push_back({"The endpoint's security policy is unknown, so the key cannot be judged against it.", 1});
  } else if (*known_policy == SecurityPolicyChoice::None) {
    lines.push_back({"SecurityPolicy None: the certificate secures nothing on the channel.", 0});
  } else {
    auto policy = *known_policy;
    auto pname = policy_message_name(policy);
    bool legacy = policy == SecurityPolicyChoice::Basic128Rsa15 || policy == SecurityPolicyChoice::Basic256;
    std::uint32_t lo = legacy ? 1024 : 2048, hi = legacy ? 2048 : 4096;
    if (c.rsa_key_bits == 0) {
      lines.push_back({"The public key is not an RSA key the policy can use.", 2});
    } else if (c.rsa_key_bits < lo || c.rsa_key_bits > hi) {
      lines.push_back({fmt::format("The {}-bit key is outside {}-{} bits, which {} allows.", c.rsa_key_bits, lo, hi,
                                   pname), 2});
    } else if ((c.signature_algorithm == "md5WithRSAEncryption" || c.signature_algorithm == "sha1WithRSAEncryption") &&
               !legacy) {
      lines.push_back({fmt::format("Signed with {}: {} requires SHA-256.", c.signature_algorithm, pname), 2});
    } else if (c.signature_verifiable || c.signature_algorithm.starts_with("sha384") ||
               c.signature_algorithm.starts_with("sha512")) {
      lines.push_back({fmt::format("{}-bit key, {}: allowed by {}.", c.rsa_key_bits, c.signature_algorithm, pname), 0});
    } else {
      lines.push_back({fmt::format("The signature algorithm {} is not one this tool knows.", c.signature_algorithm), 1});
    }
  }
  if (c.self_signed_name) {
    if (c.self_signature_verifies) {
      lines.push_back({"Self-signed, and the signature verifies with its own key. Trust applies to this certificate only.", 0});
    } else if (!c.signature_verifiable) {
      lines.push_back({fmt::format("Claims to be self-signed, but its signature algorithm ({}) cannot be verified here.",
                                   c.signature_algorithm), 1});
    } else {
      lines.push_back({"Claims to be self-signed, but the signature does not verify with its own key.", 2});
    }
  } else if (c.signature_verifiable && signed_by_one_of(c.der, issuers)) {
    lines.push_back({fmt::format("Issued by {}, a CA in the certificate store's issuers folder; the signature verifies.",
                                 c.issuer), 0});
  } else {
    lines.push_back({fmt::format("Issued by {}, which is not in the issuers folder. Trust applies to this certificate only.",
                                 c.issuer), 1});
  }
  std::vector<std::string> problems;
  if (!c.has_key_usage) {
    problems.push_back("no KeyUsage");
  } else {
    std::vector<std::string> missing;
    if (!c.digital_signature) missing.push_back("digitalSignature");
    if (!c.non_repudiation) missing.push_back("nonRepudiation");
    if (!c.key_encipherment) missing.push_back("keyEncipherment");
    if (!c.data_encipherment) missing.push_back("dataEncipherment");
    if (!missing.empty()) problems.push_back(fmt::format("KeyUsage lacks {}", fmt::join(missing, ", ")));
  }
  if (!c.has_extended_key_usage) problems.push_back("no ExtendedKeyUsage");
  else if (c.extended_key_usages.empty()) problems.push_back("ExtendedKeyUsage lacks serverAuth");
  if (problems.empty()) {
    lines.push_back({"KeyUsage and ExtendedKeyUsage (serverAuth) are those of an application certificate.", 0});
  } else {
    lines.push_back({fmt::format("{}.", fmt::join(problems, "; ")), 1});
  }
  return lines;
}

}  // namespace opc_engine::detail
