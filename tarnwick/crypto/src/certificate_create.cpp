/*
 * Builds a self-signed RSA certificate with its private key and gathers the names it should carry.
 * An application description becomes an X509Data, whose alternative names start with the
 * application URI and go on with localhost, the machine's names and their resolved addresses. The
 * creation step then generates the key, writes the subject as text, parses that text back into
 * attributes and encodes them in reverse order. Serial, validity, public key and extensions
 * follow, and signing comes last because the signature covers everything set before it. The result
 * is decoded again from its own encoding before it is handed out.
 */
#include <tarnwick/crypto/certificate_create.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <openssl/x509v3.h>

#include <tarnwick/crypto/symmetric.hpp>

#include "openssl_util.hpp"
#include "text_util.hpp"

namespace tarnwick_crypto {

namespace {

// DNS and URI entries are stored as IA5String, which holds 7-bit characters. The loop variable is
// unsigned because a plain char may be signed, and a byte such as 0xC3 would then compare as
// negative and pass. Empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c > 0x7F) return false;
  }
  return true;
}

void add_host_name(std::vector<GeneralName>& names, const std::string& text) {
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) {
    names.push_back(GeneralName::ip(std::span<const std::uint8_t>(buffer, 4)));
  } else if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    names.push_back(GeneralName::ip(std::span<const std::uint8_t>(buffer, 16)));
  } else if (is_ascii(text)) {
    names.push_back(GeneralName::dns(text));
  }
}

// RFC 4514 attributes of one relative distinguished name, in text order.
using Rdn = std::vector<std::pair<std::string, std::string>>;

// Reads "CN=a,O=b" text the way a distinguished-name reader does: ',' separates
// names, '+' attributes within one, '\' escapes the next character.
std::optional<std::vector<Rdn>> parse_dn(std::string_view text) {
  std::vector<Rdn> rdns;
  // An empty name is valid and has no attributes. Without this exit the final finish_attribute()
  // would reject the empty piece.
  if (text.empty()) return rdns;
  Rdn current;
  std::string piece;
  // Splits at the first '=', so "CN=a=b" gives the value "a=b". A missing '=', an empty type or a
  // type outside the list (matched case-sensitively) fails the whole parse; an empty value is
  // accepted. Success clears the piece for the next attribute.
  auto finish_attribute = [&]() -> bool {
    std::size_t eq = piece.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    std::string type = piece.substr(0, eq);
    for (const char* known : {"CN", "O", "OU", "C", "ST", "L"}) {
      if (type == known) {
        current.emplace_back(type, piece.substr(eq + 1));
        piece.clear();
        return true;
      }
    }
    return false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The escaped character goes into the piece without being seen as a separator: "CN=a\,b" is
    // one attribute with the value "a,b". A backslash at the very end has nothing to escape and is
    // malformed.
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      piece += text[++i];
    } else if (c == '+') {
      // The attribute stays in the current group, so "CN=a+O=b" gives one Rdn of two attributes,
      // while "CN=a,O=b" gives two Rdns.
      if (!finish_attribute()) return std::nullopt;
    } else if (c == ',') {
      if (!finish_attribute()) return std::nullopt;
      rdns.push_back(std::move(current));
      // A moved-from vector has an unspecified content; clearing it makes sure that the next group
      // starts empty.
      current.clear();
    } else {
      piece += c;
    }
  }
  // The last attribute has no separator after it and is finished here. A trailing ',' or '+'
  // leaves an empty piece, which is refused.
  if (!finish_attribute()) return std::nullopt;
  rdns.push_back(std::move(current));
  return rdns;
}

using NamePtr = std::unique_ptr<X509_NAME, detail::Deleter<X509_NAME_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, detail::Deleter<X509_EXTENSION_free>>;

// X509_add_ext stores a copy, so the local extension is still freed here. The position -1 appends.
bool add_conf_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The caller owns the returned name. Null means a kind that is not handled here or a failed
// allocation, and everything allocated so far has then been freed.
GENERAL_NAME* to_openssl(const GeneralName& name) {
  GENERAL_NAME* out = GENERAL_NAME_new();
  if (out == nullptr) return nullptr;
  ASN1_STRING* value = nullptr;
  int type = 0;
  switch (name.kind) {
    case GeneralName::Kind::DnsName: type = GEN_DNS; value = ASN1_IA5STRING_new(); break;
    case GeneralName::Kind::Uri: type = GEN_URI; value = ASN1_IA5STRING_new(); break;
    case GeneralName::Kind::Rfc822Name: type = GEN_EMAIL; value = ASN1_IA5STRING_new(); break;
    case GeneralName::Kind::IpAddress: type = GEN_IPADD; value = ASN1_OCTET_STRING_new(); break;
    default: GENERAL_NAME_free(out); return nullptr;
  }
  // Until the value is attached, it and the name are separate objects, so a failure must free
  // both. For an IP address the bytes copied are the raw 4 or 16 bytes, not text.
  if (value == nullptr || ASN1_STRING_set(value, name.value.data(), static_cast<int>(name.value.size())) != 1) {
    ASN1_STRING_free(value);
    GENERAL_NAME_free(out);
    return nullptr;
  }
  // Ownership of the value passes to the name; from here on freeing the name frees both.
  GENERAL_NAME_set0_value(out, type, value);
  return out;
}

}  // namespace

X509Data X509Data::from_application_description(const tarnwick_types::ApplicationDescription& description) {
  return from_application_description(description.application_name.text.fmt_text(),
                                      description.application_uri.value());
}

// A missing application name shows up as the literal "[null]" in the common name, organization and
// unit alike.
X509Data X509Data::from_application_description(const std::optional<std::string>& application_name,
                                                 const std::optional<std::string>& application_uri) {
  X509Data data;
  const std::string name = application_name.value_or("[null]");
  data.common_name = name;
  data.organization = name;
  data.organizational_unit = name;
  data.country = "IE";
  data.state = "Dublin";
  data.alt_host_names = collect_alt_host_names(application_uri.value_or(""), {}, true, true, true);
  data.key_size = 2048;
  data.certificate_duration_days = 365;
  return data;
}

std::optional<std::string> hostname() {
  struct utsname info {};
  if (uname(&info) != 0) return std::nullopt;
  std::string name(info.nodename);
  // The name may end up in a certificate, so a node name that is not valid UTF-8 is treated as no
  // name.
  if (!detail::valid_utf8(name)) return std::nullopt;
  return name;
}

std::vector<std::string> computer_names() {
  // The environment is consulted only when the system gives no usable name. Both variables can
  // then contribute, in the order listed.
  if (auto name = hostname(); name && !name->empty()) return {*name};
  std::vector<std::string> names;
  for (const char* variable : {"COMPUTERNAME", "NAME"}) {
    if (const char* value = std::getenv(variable); value != nullptr && detail::valid_utf8(value)) names.emplace_back(value);
  }
  return names;
}

// The order of the result is fixed: URI, extra hosts, localhost with its loopback addresses,
// computer names, then resolved addresses. add_ip_addresses has no effect alone; it extends the
// localhost and computer-name groups.
std::vector<GeneralName> collect_alt_host_names(std::string_view application_uri,
                                                const std::vector<std::string>& extra_host_names, bool add_localhost,
                                                bool add_computer_name, bool add_ip_addresses) {
  std::vector<GeneralName> names;
  if (is_ascii(application_uri)) names.push_back(GeneralName::uri(std::string(application_uri)));
  for (const auto& extra : extra_host_names) add_host_name(names, extra);
  if (add_localhost) {
    add_host_name(names, "localhost");
    if (add_ip_addresses) {
      add_host_name(names, "127.0.0.1");
      add_host_name(names, "::1");
    }
  }
  if (add_computer_name) {
    std::vector<std::string> computers = computer_names();
    // getaddrinfo without hints usually reports one address once per socket type. The set folds
    // these repeats and gives a sorted order that does not depend on the resolver.
    std::set<std::string> addresses;
    if (add_ip_addresses) {
      for (const auto& computer : computers) {
        addrinfo* result = nullptr;
        // A name that does not resolve only loses its addresses; the name itself is still added
        // below. The result list exists, and is freed, only after success.
        if (getaddrinfo(computer.c_str(), "0", nullptr, &result) != 0) continue;
        for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
          char buffer[INET6_ADDRSTRLEN];
          const void* address = nullptr;
          if (ai->ai_family == AF_INET) address = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
          if (ai->ai_family == AF_INET6) address = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
          // Addresses are kept as text so that both families fit one set; add_host_name turns them
          // back into raw bytes.
          if (address != nullptr && inet_ntop(ai->ai_family, address, buffer, sizeof buffer)) addresses.insert(buffer);
        }
        freeaddrinfo(result);
      }
    }
    for (const auto& computer : computers) add_host_name(names, computer);
    for (const auto& address : addresses) add_host_name(names, address);
  }
  return names;
}

std::expected<CertificateAndKey, std::string> create_self_signed_certificate(const X509Data& data) {
  auto key = PrivateKey::generate(data.key_size);
  if (!key) return std::unexpected(fmt::format("Failed to generate RSA private key: {}", key.error()));

  std::string subject_text;
  // Empty fields are skipped. For an application name "Pump" with the defaults above, the text is
  // "CN=Pump,O=Pump,OU=Pump,C=IE,ST=Dublin".
  for (const auto& [type, value] :
       {std::pair<const char*, const std::string*>{"CN", &data.common_name}, {"O", &data.organization},
        {"OU", &data.organizational_unit}, {"C", &data.country}, {"ST", &data.state}}) {
    if (value->empty()) continue;
    if (!subject_text.empty()) subject_text += ',';
    subject_text += fmt::format("{}={}", type, *value);
  }
  auto rdns = parse_dn(subject_text);
  if (!rdns) return std::unexpected(std::string("Invalid der"));
  NamePtr subject(X509_NAME_new());
  // The text lists the most specific name first; the encoded name holds it last.
  for (auto rdn = rdns->rbegin(); rdn != rdns->rend(); ++rdn) {
    // Zero starts a new relative distinguished name; the -1 set after the first attribute makes
    // the following ones join it.
    int set = 0;
    for (const auto& [type, value] : *rdn) {
      // The string type follows the attribute: PrintableString for C, UTF8String for the rest.
      if (X509_NAME_add_entry_by_txt(subject.get(), type.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, set) != 1) {
        ERR_clear_error();
        return std::unexpected(std::string("Invalid der"));
      }
      set = -1;
    }
  }

  detail::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_subject_name(cert.get(), subject.get()) != 1 || X509_set_issuer_name(cert.get(), subject.get()) != 1) {
    return std::unexpected(std::string("Invalid der"));
  }

  // A random positive 16-byte serial: a renewed certificate never repeats an older one.
  std::uint8_t serial_bytes[16];
  fill_random_bytes(serial_bytes);
  // Clearing the top bit keeps the encoded integer positive, and setting 0x40 keeps the first byte
  // from being zero, so the length stays 16 bytes. For example 0xFF becomes 0x7F and 0x05 becomes
  // 0x45.
  serial_bytes[0] = static_cast<std::uint8_t>((serial_bytes[0] & 0x7F) | 0x40);
  detail::BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return std::unexpected(std::string("Invalid der"));
  }

  const std::time_t now = std::time(nullptr);
  // The cast comes before the product so that it is computed in time_t: 365 days give 31,536,000
  // seconds.
  const std::time_t end = now + static_cast<std::time_t>(data.certificate_duration_days) * 86400;
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), end) == nullptr) {
    return std::unexpected(std::string("Invalid der"));
  }
  // The key has to be in place before the extensions, because the subject key identifier "hash" is
  // computed from it.
  if (X509_set_pubkey(cert.get(), key->native()) != 1) return std::unexpected(std::string("Invalid public key"));

  X509V3_CTX ctx;
  // Issuer and subject are the same certificate. The authority key identifier is read from the
  // issuer, so the subject key identifier, issuer name and serial must be set before it; the &&
  // chain below keeps that order.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  bool ok = add_conf_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
            add_conf_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always,issuer:always") &&
            add_conf_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
            add_conf_extension(cert.get(), &ctx, NID_key_usage,
                               "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign") &&
            add_conf_extension(cert.get(), &ctx, NID_ext_key_usage, "clientAuth,serverAuth");
  if (ok && !data.alt_host_names.empty()) {
    detail::GeneralNamesPtr names(GENERAL_NAMES_new());
    for (const auto& name : data.alt_host_names) {
      GENERAL_NAME* converted = to_openssl(name);
      // A pushed name belongs to the list; one that was not pushed is freed here. A single name
      // that cannot be converted fails the whole certificate.
      if (converted == nullptr || sk_GENERAL_NAME_push(names.get(), converted) <= 0) {
        GENERAL_NAME_free(converted);
        ok = false;
        break;
      }
    }
    // With an empty subject the alternative names are the only identity left, so the extension is
    // then marked critical.
    const int critical = X509_NAME_entry_count(subject.get()) == 0 ? 1 : 0;
    ok = ok && X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), critical, X509V3_ADD_APPEND) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return std::unexpected(std::string("Invalid der"));
  }

  // X509_sign returns the signature length, so zero and below mean failure. Any later change to
  // the certificate would invalidate the signature.
  if (X509_sign(cert.get(), key->native(), detail::md_sha256()) <= 0) {
    ERR_clear_error();
    return std::unexpected(std::string("Invalid signature"));
  }
  // Hand out the certificate as a peer would see it: decoded from its own encoding.
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer, which must stay alive until
  // from_der has read it.
  int length = i2d_X509(cert.get(), &der);
  if (length <= 0) return std::unexpected(std::string("Invalid signature"));
  auto decoded = X509Certificate::from_der(ByteView(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  if (!decoded) return std::unexpected(std::string("Invalid signature"));
  return CertificateAndKey{std::move(*decoded), std::move(*key)};
}

}  // namespace tarnwick_crypto
