/*
 * Wraps an OpenSSL X.509 certificate: loads it, exposes its key, names, dates and thumbprint, and
 * checks it against a time, a host name or an application URI. PEM, byte string and file input all
 * end up in from_der, so its size and trailing-data checks hold for each of them. Accessors read
 * from the held certificate on each call instead of caching. The host and URI checks share
 * subject_alt_names, whose entries are copies that stay valid after OpenSSL's list is freed.
 */
#include <tarnwick/crypto/x509.hpp>

#include <arpa/inet.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <lumvar/log.hpp>
#include <openssl/core_names.h>

#include "openssl_util.hpp"
#include "pem.hpp"

namespace tarnwick_crypto {

namespace {

constexpr std::string_view kX509Target = "tarnwick_crypto::x509";

// Takes the length from the ASN.1 string instead of searching for a terminator. A name with a zero
// byte inside keeps its full length and so cannot match a shorter host name.
std::string ia5_text(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// Prints the name in RFC 2253 form, but with the escaping of high bytes switched off so that
// non-ASCII letters stay readable. The text is copied out because the memory belongs to the BIO,
// which is freed on return. A failure gives an empty string.
std::string name_text(const X509_NAME* name) {
  detail::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// IpAddress keeps the raw address bytes, not text; is_hostname_valid and alt_name_text depend on
// that. The kinds without a value are still listed, so the entry count matches the certificate.
GeneralName convert(const GENERAL_NAME* name) {
  using Kind = GeneralName::Kind;
  switch (name->type) {
    case GEN_EMAIL: return {Kind::Rfc822Name, ia5_text(name->d.rfc822Name)};
    case GEN_DNS: return {Kind::DnsName, ia5_text(name->d.dNSName)};
    case GEN_URI: return {Kind::Uri, ia5_text(name->d.uniformResourceIdentifier)};
    case GEN_IPADD: return {Kind::IpAddress, ia5_text(name->d.iPAddress)};
    case GEN_DIRNAME: return {Kind::DirectoryName, name_text(name->d.directoryName)};
    case GEN_X400: return {Kind::X400Address, {}};
    case GEN_EDIPARTY: return {Kind::EdiPartyName, {}};
    case GEN_RID: return {Kind::RegisteredId, {}};
    default: return {Kind::OtherName, {}};
  }
}

std::optional<TimePoint> asn1_to_time(const ASN1_TIME* time) {
  struct tm tm {};
  // The null test has to come first, because ASN1_TIME_to_tm takes a null time to mean the current
  // time.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  using namespace std::chrono;
  // struct tm counts years from 1900 and months from 0, so 124 and 0 become January 2024.
  year_month_day date{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                      day(static_cast<unsigned>(tm.tm_mday))};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

std::string debug_list(const std::vector<GeneralName>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += names[i].debug_text();
  }
  return text + "]";
}

// Folds only A to Z, independent of the locale; other bytes must be identical.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The host as raw address bytes when it is an IPv4 or IPv6 literal.
std::optional<std::string> ip_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 4);
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return std::string(reinterpret_cast<char*>(buffer), 16);
  return std::nullopt;
}

}  // namespace

std::string GeneralName::debug_text() const {
  switch (kind) {
    case Kind::DnsName: return "DNS:" + value;
    case Kind::Uri: return "URI:" + value;
    case Kind::Rfc822Name: return "email:" + value;
    // An address that is neither 4 nor 16 bytes long has no text form, so its size is shown
    // instead, for example "IP:<8 bytes>".
    case Kind::IpAddress: return "IP:" + alt_name_text(*this).value_or("<" + std::to_string(value.size()) + " bytes>");
    case Kind::DirectoryName: return "DirName:" + value;
    case Kind::OtherName: return "othername";
    case Kind::X400Address: return "X400Name";
    case Kind::EdiPartyName: return "EdiPartyName";
    case Kind::RegisteredId: return "RegisteredID";
  }
  return "?";
}

// Returns text for the kinds that carry a usable value and nothing for the others. An IpAddress is
// turned from raw bytes into dotted or colon form, with the byte count choosing the family.
std::optional<std::string> alt_name_text(const GeneralName& name) {
  using Kind = GeneralName::Kind;
  switch (name.kind) {
    case Kind::DnsName:
    case Kind::Rfc822Name:
    case Kind::Uri:
    case Kind::DirectoryName: return name.value;
    case Kind::IpAddress: {
      char buffer[INET6_ADDRSTRLEN];
      if (name.value.size() == 4 && inet_ntop(AF_INET, name.value.data(), buffer, sizeof buffer)) return buffer;
      if (name.value.size() == 16 && inet_ntop(AF_INET6, name.value.data(), buffer, sizeof buffer)) return buffer;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

std::string format_utc(TimePoint time) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(time);
  // floor rounds towards the past, also for times before 1970, so the remainder handed to the
  // clock is never negative.
  auto day_point = floor<days>(ns);
  year_month_day date(day_point);
  hh_mm_ss<nanoseconds> clock(ns - day_point);
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  long long fraction = clock.subseconds().count();
  if (fraction != 0) {
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 ns prints as ".500",
    // 1000 ns as ".000001" and 1500 ns as ".000001500". Whole seconds get no fraction.
    if (fraction % 1000000 == 0) text += fmt::format(".{:03}", fraction / 1000000);
    else if (fraction % 1000 == 0) text += fmt::format(".{:06}", fraction / 1000);
    else text += fmt::format(".{:09}", fraction);
  }
  return text + " UTC";
}

// Takes over the pointer and releases it with X509_free, so the caller must not free it as well.
X509Certificate::X509Certificate(X509* cert) : cert_(cert, X509_free) {}

// Accepts exactly one DER certificate with nothing after it. The size limit is tested first,
// before OpenSSL parses anything.
std::expected<X509Certificate, std::string> X509Certificate::from_der(ByteView der) {
  if (der.size() >= kMaxEncodedSize) {
    return std::unexpected(fmt::format("overflow: {} bytes exceed the limit for a certificate", der.size()));
  }
  const unsigned char* p = der.data();
  detail::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected("not a DER certificate: " + detail::openssl_error_text());
  // d2i_X509 moves p past the bytes it consumed, so the distance from the start is the
  // certificate's length. If 1000 of 1010 bytes were used, the input is refused with 10 remaining.
  const std::size_t used = static_cast<std::size_t>(p - der.data());
  if (used != der.size()) {
    return std::unexpected(
        fmt::format("trailing data: the certificate takes {} bytes, {} bytes remain", used, der.size() - used));
  }
  // release() hands ownership to the new object; with get() the certificate would be freed twice.
  return X509Certificate(cert.release());
}

// Unwraps the PEM block and leaves the checking of its body to from_der. The block's label is not
// examined here.
std::expected<X509Certificate, std::string> X509Certificate::from_pem(ByteView pem) {
  auto block = detail::parse_pem(pem);
  if (!block) return std::unexpected(block.error());
  return from_der(block->body);
}

// The variant for certificates received as byte strings: it turns each failure into
// BadCertificateInvalid and replaces the detailed text from from_der with a fixed one.
Result<X509Certificate> X509Certificate::from_byte_string(ByteView der) {
  if (der.empty()) return fail(status::BadCertificateInvalid, "Cannot make certificate from null bytestring");
  auto cert = from_der(der);
  if (!cert) return fail(status::BadCertificateInvalid, "X509Error");
  return std::move(*cert);
}

Bytes X509Certificate::to_der() const {
  // A null out pointer makes i2d_X509 allocate the buffer itself, which is why it is copied and
  // then released with OPENSSL_free. A failed encoding returns empty bytes.
  unsigned char* out = nullptr;
  int length = i2d_X509(cert_.get(), &out);
  if (length <= 0) return {};
  Bytes der(out, out + length);
  OPENSSL_free(out);
  return der;
}

// SHA-1 over the complete DER encoding, so a change to any byte of the certificate gives a
// different thumbprint.
Thumbprint X509Certificate::thumbprint() const {
  Bytes der = to_der();
  Thumbprint digest{};
  unsigned length = 0;
  EVP_Digest(der.data(), der.size(), digest.data(), &length, detail::md_sha1(), nullptr);
  return digest;
}

std::string X509Certificate::thumbprint_hex() const { return to_hex(thumbprint()); }

// Returns the first common name in the subject, converted to UTF-8. No value means there is none,
// while an empty string can also mean that the entry could not be converted.
std::optional<std::string> X509Certificate::common_name() const {
  const X509_NAME* subject = X509_get_subject_name(cert_.get());
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0) return std::string();
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
  }
  return std::nullopt;
}

std::string X509Certificate::subject_text() const { return name_text(X509_get_subject_name(cert_.get())); }

// Accepts only RSA keys whose numbers are plausible, and returns a key that holds its own
// reference. verify_signature_data and key_length both go through these checks.
Result<PublicKey> X509Certificate::public_key() const {
  EVP_PKEY* key = X509_get0_pubkey(cert_.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    // Clears what OpenSSL queued, so that this failure does not turn up in the text of a later,
    // unrelated error.
    ERR_clear_error();
    return fail(status::BadCertificateInvalid, "The certificate's public key is not an RSA key");
  }
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  // Each call allocates a new number and leaves the pointer null on failure. The BnPtr wrappers
  // take both over, so one is still freed if the other could not be read.
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw);
  detail::BnPtr n(n_raw), e(e_raw);
  if (!n || !e) {
    ERR_clear_error();
    return fail(status::BadCertificateInvalid, "The certificate's RSA key cannot be read");
  }
  // An RSA modulus is a product of odd primes and therefore odd. Exactly 4096 bits still pass.
  if (BN_num_bits(n.get()) > 4096 || !BN_is_odd(n.get())) {
    return fail(status::BadCertificateInvalid, "The certificate's RSA modulus is longer than 4096 bits or even");
  }
  // The exponent must be odd, at least 3, at most 33 bits long and smaller than the modulus. An
  // exponent of 1 has a single bit and fails; the common 65537 has 17 bits and passes.
  if (!BN_is_odd(e.get()) || BN_num_bits(e.get()) < 2 || BN_num_bits(e.get()) > 33 || BN_cmp(e.get(), n.get()) >= 0) {
    return fail(status::BadCertificateInvalid, "The certificate's RSA public exponent is invalid");
  }
  // X509_get0_pubkey only lends the key, so a reference is added before the pointer goes to
  // PublicKey; otherwise the key's lifetime would hang on the certificate.
  EVP_PKEY_up_ref(key);
  return PublicKey(key);
}

// The length in bits, so a key size of 256 gives 2048. A key that public_key refuses has no length
// here.
std::optional<std::size_t> X509Certificate::key_length() const {
  auto key = public_key();
  if (!key) return std::nullopt;
  return key->size() * 8;
}

// No value means that the extension is absent, occurs more than once or cannot be decoded. An
// empty vector means it was read but holds no names, and is_application_uri_valid treats the two
// separately.
std::optional<std::vector<GeneralName>> X509Certificate::subject_alt_names() const {
  int critical = 0;
  detail::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert_.get(), NID_subject_alt_name, &critical, nullptr)));
  if (!names) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::vector<GeneralName> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) out.push_back(convert(sk_GENERAL_NAME_value(names.get(), i)));
  return out;
}

// An unreadable date becomes TimePoint::min() here, which cannot be told from a real value;
// is_time_valid therefore reads the dates itself to report that case.
TimePoint X509Certificate::not_before() const {
  return asn1_to_time(X509_get0_notBefore(cert_.get())).value_or(TimePoint::min());
}

TimePoint X509Certificate::not_after() const {
  return asn1_to_time(X509_get0_notAfter(cert_.get())).value_or(TimePoint::min());
}

// Both ends belong to the validity period: now equal to not_before or to not_after passes. An
// unreadable date gives BadCertificateInvalid, a time outside the period
// BadCertificateTimeInvalid.
Status X509Certificate::is_time_valid(TimePoint now) const {
  auto before = asn1_to_time(X509_get0_notBefore(cert_.get()));
  if (!before) {
    LUMVAR_ERROR(kX509Target, "Certificate has no before date");
    return fail(status::BadCertificateInvalid, "Certificate has no not_before date");
  }
  if (now < *before) {
    LUMVAR_ERROR(kX509Target, "Certificate < before date)");
    return fail(status::BadCertificateTimeInvalid, fmt::format("Certificate not yet valid (valid from {}, current time {})",
                                                               format_utc(*before), format_utc(now)));
  }
  auto after = asn1_to_time(X509_get0_notAfter(cert_.get()));
  if (!after) {
    LUMVAR_ERROR(kX509Target, "Certificate has no after date");
    return fail(status::BadCertificateInvalid, "Certificate has no not_after date");
  }
  if (now > *after) {
    LUMVAR_ERROR(kX509Target, "Certificate has expired (> after date)");
    return fail(status::BadCertificateTimeInvalid, fmt::format("Certificate has expired (valid to {}, current time {})",
                                                               format_utc(*after), format_utc(now)));
  }
  LUMVAR_TRACE(kX509Target, "Certificate is valid for this time");
  return {};
}

// Passes if one alternative name matches. DNS names are compared whole, ignoring ASCII case and
// without expanding wildcards; the subject's common name is not consulted.
Status X509Certificate::is_hostname_valid(std::string_view hostname) const {
  LUMVAR_TRACE(kX509Target, fmt::format("is_hostname_valid against {} on cert", hostname));
  if (hostname.empty()) {
    LUMVAR_ERROR(kX509Target, "Hostname is empty");
    return fail(status::BadCertificateHostNameInvalid, "Certificate hostname is empty");
  }
  auto names = subject_alt_names();
  if (!names) {
    LUMVAR_ERROR(kX509Target, "Cert has no subject alt names at all");
    return fail(status::BadCertificateHostNameInvalid, "Certificate has no subject alt names");
  }
  // Comparing raw bytes lets different spellings of one address match, such as "::1" and
  // "0:0:0:0:0:0:0:1". For an ordinary host name address is empty and IpAddress entries are passed
  // over.
  const auto address = ip_literal(hostname);
  for (const auto& name : *names) {
    const bool match = (name.kind == GeneralName::Kind::DnsName && ascii_iequal(name.value, hostname)) ||
                       (name.kind == GeneralName::Kind::IpAddress && address && name.value == *address);
    if (match) {
      LUMVAR_INFO(kX509Target, fmt::format("Certificate host name {} is good", hostname));
      return {};
    }
  }
  std::string list = debug_list(*names);
  LUMVAR_WARN(kX509Target, fmt::format("Did not find hostname {} in alt names {}", hostname, list));
  return fail(status::BadCertificateHostNameInvalid,
              fmt::format("Certificate hostname ({}) not found in alt names ({})", hostname, list));
}

// The URI must equal one of the certificate's URI entries exactly, including case. All URI entries
// are tried, not just the first.
Status X509Certificate::is_application_uri_valid(std::string_view application_uri) const {
  auto names = subject_alt_names();
  if (!names) {
    LUMVAR_ERROR(kX509Target, "Cert has no subject alt names at all");
    return fail(status::BadCertificateUriInvalid, "Certificate has no subject alt names");
  }
  if (names->empty()) {
    LUMVAR_ERROR(kX509Target, "Cert has zero subject alt names");
    return fail(status::BadCertificateUriInvalid, "Certificate has no subject alt names");
  }
  // These are views into names, which therefore has to outlive them; they are collected only for
  // the error message.
  std::vector<std::string_view> uris;
  for (const auto& name : *names) {
    if (name.kind != GeneralName::Kind::Uri) continue;
    if (name.value == application_uri) return {};
    uris.push_back(name.value);
  }
  if (uris.empty()) {
    LUMVAR_ERROR(kX509Target, fmt::format("Cert has no URI among its alt names {}", debug_list(*names)));
    return fail(status::BadCertificateUriInvalid, "Certificate has no URI subject alt name");
  }
  std::string text =
      fmt::format("Application uri {} does not match the alt name URI {}", application_uri, fmt::join(uris, ", "));
  LUMVAR_ERROR(kX509Target, text);
  return fail(status::BadCertificateUriInvalid, text);
}

// The extension chooses the parser, not the content, and it is compared with case, so "cert.DER"
// is refused. A parse failure is reported with the path in place of the parser's own message.
std::expected<X509Certificate, std::string> read_cert_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(fmt::format("Could not open cert file {}", path.string()));
  Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::unexpected(fmt::format("Could not read bytes from cert file {}", path.string()));
  const std::string extension = path.extension().string();
  std::expected<X509Certificate, std::string> cert = std::unexpected(std::string());
  if (extension == ".der") {
    cert = X509Certificate::from_der(bytes);
  } else if (extension == ".pem") {
    cert = X509Certificate::from_pem(bytes);
  } else {
    return std::unexpected(std::string("Only .der and .pem certificates are supported"));
  }
  if (!cert) return std::unexpected(fmt::format("Could not read cert from cert file {}", path.string()));
  return cert;
}

}  // namespace tarnwick_crypto
