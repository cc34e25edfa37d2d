// Certificate summaries and the six review lines of a server certificate.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <asio/ip/address.hpp>

#include "opc_engine/pki.hpp"
#include "session.hpp"
#include "tarnwick/crypto/x509.hpp"

namespace opc_engine::detail {

namespace {
// RFC 4514 text, most significant name last ("CN=server,O=Plant,C=DE"), the form people read
// and compare; the legacy one-line form ("/C=DE/O=Plant/CN=server") reads backwards.
std::string name_text(const X509_NAME* name) {
  // The BIO is held by a unique_ptr with BIO_free, so the early return below and the normal one
  // both release it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // Dropping ESC_MSB from the RFC 2253 flags leaves bytes above 127 as they are, so a name with an
  // umlaut stays readable instead of turning into hex escapes. The call returns a negative number
  // on failure, which gives an empty text.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  char* data = nullptr;
  // The pointer set here leads into the BIO's own buffer and is valid while the BIO lives, which
  // is why the text is copied into a string before returning.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}
}  // namespace

namespace {

using Hash = CertificateSummary::SignatureHash;

// One known signature algorithm. The hash decides what can be done with it: Other means the
// signature is shown by name but not checked.
struct AlgorithmRow {
  std::string_view oid;
  std::string_view name;
  Hash hash;
};
// Only RSA with SHA-1 or SHA-256 is verified; every other algorithm keeps its
// name (or, unlisted, its dotted OID) and is never taken for self-signed.
constexpr AlgorithmRow kAlgorithms[] = {
    {"1.2.840.113549.1.1.4", "md5WithRSAEncryption", Hash::Other},
    {"1.2.840.113549.1.1.5", "sha1WithRSAEncryption", Hash::Sha1},
    {"1.2.840.113549.1.1.10", "RSASSA-PSS", Hash::Other},
    {"1.2.840.113549.1.1.11", "sha256WithRSAEncryption", Hash::Sha256},
    {"1.2.840.113549.1.1.12", "sha384WithRSAEncryption", Hash::Other},
    {"1.2.840.113549.1.1.13", "sha512WithRSAEncryption", Hash::Other},
    {"1.2.840.10045.4.3.2", "ecdsa-with-SHA256", Hash::Other},
};

// The last argument of OBJ_obj2txt asks for the numeric form even where OpenSSL knows a name. The
// result is the full length needed, without the terminator, even when the buffer was too short:
// 127 characters fit in the 128 bytes, 128 do not and take the second pass with a buffer of 129.
std::string dotted(const ASN1_OBJECT* object) {
  char buffer[128];
  const int n = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
  if (n <= 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
  std::string long_text(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(long_text.data(), n + 1, object, 1);
  long_text.resize(static_cast<std::size_t>(n));
  return long_text;
}

// Runs an OpenSSL i2d encoder with a null output pointer, which makes OpenSSL allocate the buffer.
// The bytes are copied and the buffer is freed here; a failed encoding gives an empty vector.
template <typename T, typename Encode>
std::vector<std::uint8_t> der_of(const T* value, Encode encode) {
  unsigned char* out = nullptr;
  const int n = encode(value, &out);
  if (n <= 0 || !out) return {};
  std::vector<std::uint8_t> bytes(out, out + n);
  OPENSSL_free(out);
  return bytes;
}

// Takes the oldest error of this thread's OpenSSL queue and empties the rest, so that a later
// failure does not report a leftover of this one.
std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(e, buffer, sizeof buffer);
  return buffer;
}

// The buffer starts at the largest digest size and is cut to what was written, 20 bytes for SHA-1
// for example. A failed digest gives an empty vector.
std::vector<std::uint8_t> digest_of(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, md, nullptr) != 1) return {};
  out.resize(n);
  return out;
}

}  // namespace

// Two things make this fail: bytes that do not parse, and a signed part that cannot be encoded
// again. Whatever else is missing or unreadable leaves its field unfilled, and review_certificate
// turns many of those gaps into lines for the user.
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

  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  // The get0 calls lend pointers into the certificate: they must not be freed and are valid while
  // cert lives.
  X509_get0_signature(&signature, &algorithm, x);
  const ASN1_OBJECT* algorithm_oid = nullptr;
  if (algorithm) X509_ALGOR_get0(&algorithm_oid, nullptr, nullptr, algorithm);
  const std::string oid = algorithm_oid ? dotted(algorithm_oid) : std::string();
  s.signature_algorithm = oid;
  for (const auto& row : kAlgorithms) {
    if (row.oid == oid) {
      s.signature_algorithm = std::string(row.name);
      s.signature_hash = row.hash;
    }
  }
  s.signature_verifiable = s.signature_hash != Hash::Other;
  if (signature) {
    // When the flag is set, the low three bits hold the count of unused bits in the last byte. The
    // signature is taken over only if it consists of whole bytes.
    const bool aligned = !(signature->flags & ASN1_STRING_FLAG_BITS_LEFT) || (signature->flags & 0x07) == 0;
    if (aligned) s.signature.assign(signature->data, signature->data + signature->length);
  }

  unsigned char* tbs = nullptr;
  // A certificate's signature covers its TBS part, not the whole file. These bytes are the message
  // that the self-signature check at the end verifies.
  const int tbs_length = i2d_re_X509_tbs(x, &tbs);
  if (tbs_length <= 0 || !tbs) {
    return std::unexpected(fmt::format("cannot re-encode the certificate: {}", openssl_error_text()));
  }
  s.tbs_der.assign(tbs, tbs + tbs_length);
  OPENSSL_free(tbs);
  s.issuer_der = der_of(X509_get_issuer_name(x), [](const X509_NAME* n, unsigned char** out) {
    return i2d_X509_NAME(n, out);
  });
  s.subject_der = der_of(X509_get_subject_name(x), [](const X509_NAME* n, unsigned char** out) {
    return i2d_X509_NAME(n, out);
  });

  // The key is borrowed from the certificate. Its size is noted for RSA alone, and
  // review_certificate reads a size of 0 as no RSA key the policy can use.
  if (EVP_PKEY* key = X509_get0_pubkey(x)) {
    if (EVP_PKEY_base_id(key) == EVP_PKEY_RSA) s.rsa_key_bits = static_cast<std::uint32_t>(EVP_PKEY_bits(key));
  }
  // A key that could not be decoded may leave errors in the thread's queue; they are no failure of
  // this function.
  ERR_clear_error();

  // An extension that is absent, repeated or unreadable gives nothing.
  int critical = 0;
  // X509_get_ext_d2i hands over a newly allocated object, so it is freed here once its bits are
  // copied.
  if (auto* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &critical, nullptr))) {
    std::uint16_t bits = 0;
    // KeyUsage defines bits 0 to 8, and ASN.1 bit n becomes 1 << n. A certificate with
    // digitalSignature (bit 0) and keyEncipherment (bit 2) gives 0x01 | 0x04 = 0x05, which the
    // masks below take apart again.
    for (int n = 0; n <= 8; ++n) {
      if (ASN1_BIT_STRING_get_bit(usage, n)) bits |= static_cast<std::uint16_t>(1u << n);
    }
    s.key_usage = bits;
    ASN1_BIT_STRING_free(usage);
  }
  if (auto* purposes = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, &critical, nullptr))) {
    std::vector<std::string> oids;
    // The stack's elements belong to the stack, so they are turned into text before the whole
    // stack is freed in one call.
    for (int i = 0; i < sk_ASN1_OBJECT_num(purposes); ++i) oids.push_back(dotted(sk_ASN1_OBJECT_value(purposes, i)));
    s.extended_key_usage = std::move(oids);
    EXTENDED_KEY_USAGE_free(purposes);
  }
  ERR_clear_error();
  s.has_key_usage = s.key_usage.has_value();
  // Without the extension all four flags are false. has_key_usage keeps that case apart from an
  // extension that is there but lacks the bits.
  const std::uint16_t usage_bits = s.key_usage.value_or(0);
  s.digital_signature = usage_bits & 0x01;
  s.non_repudiation = usage_bits & 0x02;
  s.key_encipherment = usage_bits & 0x04;
  s.data_encipherment = usage_bits & 0x08;
  s.has_extended_key_usage = s.extended_key_usage.has_value();
  constexpr std::string_view kServerAuth = "1.3.6.1.5.5.7.3.1";
  // Only serverAuth is copied to extended_key_usages, so an empty list beside
  // has_extended_key_usage means that the extension is there without that purpose.
  if (s.extended_key_usage &&
      std::find(s.extended_key_usage->begin(), s.extended_key_usage->end(), kServerAuth) != s.extended_key_usage->end()) {
    s.extended_key_usages.emplace_back(kServerAuth);
  }

  if (auto names = cert->subject_alt_names()) {
    for (const auto& n : *names) {
      using K = tarnwick_crypto::GeneralName::Kind;
      if (n.kind == K::DnsName) s.dns_names.push_back(n.value);
      else if (n.kind == K::Uri) s.uris.push_back(n.value);
      else if (n.kind == K::IpAddress) {
        // An address in the certificate is raw bytes, not text: C0 A8 01 0A becomes 192.168.1.10.
        // Four bytes are IPv4, sixteen are IPv6, and any other length is left out.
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
  // The first URI is the one kept as the ApplicationUri, while review_certificate compares the
  // server's against the whole list.
  if (!s.uris.empty()) s.application_uri = s.uris.front();
  s.sha1_thumbprint = digest_of(EVP_sha1(), der);
  s.sha256_thumbprint = sha256_digest(der);
  s.thumbprint = sha1_thumbprint(der);
  if (auto cn = cert->common_name()) s.common_name = cn->starts_with("CN=") ? cn->substr(3) : *cn;

  // Two failed encodings would both be empty and compare equal, hence the first test. The
  // comparison is of the exact DER bytes, which is stricter than the X509_NAME_cmp behind
  // self_signed_name.
  if (!s.issuer_der.empty() && s.issuer_der == s.subject_der && s.signature_verifiable) {
    s.self_signature_verifies =
        pki::verify_signature_with_certificate(der, s.signature_hash == Hash::Sha256, s.tbs_der, s.signature);
    s.self_signed = s.self_signature_verifies;
  }
  return s;
}

// Looks for a CA whose subject is the certificate's issuer and whose RSA key verifies its
// signature. Several candidates may share a name, so a failed verification goes on to the next
// one; unreadable candidates are skipped.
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
    // X509_verify can also return a negative number for an error, so the result is compared with 1
    // and not used as a bool.
    if (X509_verify(x, key) == 1) return true;
  }
  return false;
}

// Each of the six steps adds exactly one line, in a fixed order: validity, host, ApplicationUri,
// key and algorithm, issuer, key usages. Severity 0 is good and 1 is a doubt the user may accept;
// with a 2, ConnectionTask::trust refuses the certificate.
std::vector<CheckLine> review_certificate(const CertificateSummary& c, std::string_view host_in,
                                          std::string_view application_uri,
                                          std::optional<SecurityPolicyChoice> known_policy, WallTime now,
                                          std::span<const std::vector<std::uint8_t>> issuers) {
  using namespace std::chrono;
  std::vector<CheckLine> lines;
  // Five minutes are granted on both ends. At 10:00 a certificate starting at 10:04 passes, since
  // 10:05 is not before 10:04; one that ended at 09:56 passes too and falls through to the plain
  // valid line.
  if (now + seconds(300) < c.not_before) {
    lines.push_back({"Not valid yet: its validity period starts in the future (check both clocks).", 1});
  } else if (now - seconds(300) > c.not_after) {
    lines.push_back({"Expired: its validity period has ended (or this machine's clock is wrong).", 1});
  } else if (c.not_after > now && c.not_after - now < seconds(2592000)) {
    // Shown for less than 30 days (2592000 s). The division drops the fraction, so 2.9 days read
    // as 2 and the last day as 0.
    lines.push_back({fmt::format("Valid now, but expires in {} days.",
                                 duration_cast<seconds>(c.not_after - now).count() / 86400), 1});
  } else {
    lines.push_back({"Valid now (within the validity period, 5 minutes of clock difference tolerated).", 0});
  }
  // An IPv6 host from a URL may come as [::1], and make_address does not accept the brackets.
  std::string host(host_in);
  while (!host.empty() && host.front() == '[') host.erase(host.begin());
  while (!host.empty() && host.back() == ']') host.pop_back();
  std::string names;
  for (const auto& d : c.dns_names) names += (names.empty() ? "" : ", ") + d;
  for (const auto& d : c.ip_addresses) names += (names.empty() ? "" : ", ") + d;
  if (names.empty()) names = "no host";
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  // A host that parses as an address is looked up among the addresses only, any other among the
  // DNS names only. Comparing parsed addresses makes different spellings of one IPv6 address
  // equal.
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
      // The wildcard stands for exactly one leading label. For *.plant.example the host
      // a.plant.example is cut to plant.example and matches, while a.b.plant.example is cut to
      // b.plant.example and does not. A host without a dot cannot match.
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
    // The two older policies take keys of 1024 to 2048 bits, the others 2048 to 4096. A 1024-bit
    // key therefore passes under Basic256 and blocks trust under a newer policy.
    bool legacy = policy == SecurityPolicyChoice::Basic128Rsa15 || policy == SecurityPolicyChoice::Basic256;
    std::uint32_t lo = legacy ? 1024 : 2048, hi = legacy ? 2048 : 4096;
    if (c.rsa_key_bits == 0) {
      lines.push_back({"The public key is not an RSA key the policy can use.", 2});
    } else if (c.rsa_key_bits < lo || c.rsa_key_bits > hi) {
      lines.push_back({fmt::format("The {}-bit key is outside {}-{} bits, which {} allows.", c.rsa_key_bits, lo, hi,
                                   pname), 2});
    } else if ((c.signature_algorithm == "md5WithRSAEncryption" || c.signature_algorithm == "sha1WithRSAEncryption") &&
               !legacy) {
      // Reached once the key size fits. Under a legacy policy a SHA-1 signature skips this branch
      // and is allowed by the next one.
      lines.push_back({fmt::format("Signed with {}: {} requires SHA-256.", c.signature_algorithm, pname), 2});
    } else if (c.signature_verifiable || c.signature_algorithm.starts_with("sha384") ||
               c.signature_algorithm.starts_with("sha512")) {
      lines.push_back({fmt::format("{}-bit key, {}: allowed by {}.", c.rsa_key_bits, c.signature_algorithm, pname), 0});
    } else {
      lines.push_back({fmt::format("The signature algorithm {} is not one this tool knows.", c.signature_algorithm), 1});
    }
  }
  if (c.self_signed_name) {
    // Severity 2 is kept for a signature that could be checked and failed. An algorithm that
    // cannot be verified here gives a doubt and leaves the decision to the user.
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
  // All usage problems are joined into a single line of severity 1, so they alone do not block
  // trust. Example: "KeyUsage lacks nonRepudiation, dataEncipherment; no ExtendedKeyUsage."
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

namespace opc_engine::pki {

// Checks an RSA PKCS #1 v1.5 signature over message with the key of the signer's certificate. For
// the self-signature check the signer is the certificate itself.
bool verify_signature_with_certificate(std::span<const std::uint8_t> signer_der, bool sha256,
                                       std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  auto signer = tarnwick_crypto::X509Certificate::from_der(signer_der);
  if (!signer) return false;
  auto key = signer->public_key();
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // The chain stops at the first step that fails, so a null context is not used. pctx belongs to
  // ctx and must not be freed on its own. EVP_DigestVerify may return 0 or a negative number, and
  // only 1 is a match.
  bool ok = ctx &&
            EVP_DigestVerifyInit(ctx.get(), &pctx, sha256 ? EVP_sha256() : EVP_sha1(), nullptr, key->native()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace opc_engine::pki
