#pragma once
// X.509 v3 certificates: decoding from DER and PEM, the accessors the trust decision
// needs, and the validity, host-name and application-URI checks made on a peer.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tarnwick/crypto/bytes.hpp>
#include <tarnwick/crypto/error.hpp>
#include <tarnwick/crypto/keys.hpp>

typedef struct x509_st X509;

namespace tarnwick_crypto {

// One subjectAltName entry. IA5 kinds keep their text, iPAddress its 4 or 16 raw
// bytes, directoryName its RFC 4514 text; the other kinds keep nothing.
struct GeneralName {
  enum class Kind : std::uint8_t {
    OtherName,
    Rfc822Name,
    DnsName,
    X400Address,
    DirectoryName,
    EdiPartyName,
    Uri,
    IpAddress,
    RegisteredId,
  };
  Kind kind = Kind::DnsName;
  std::string value;

  static GeneralName dns(std::string text) { return {Kind::DnsName, std::move(text)}; }
  static GeneralName uri(std::string text) { return {Kind::Uri, std::move(text)}; }
  static GeneralName ip(std::span<const std::uint8_t> address) {
    return {Kind::IpAddress, std::string(address.begin(), address.end())};
  }
  bool operator==(const GeneralName&) const = default;

  // "DNS:localhost", "URI:urn:x", "IP:127.0.0.1" and the like.
  std::string debug_text() const;
};

// The text of one general name; iPAddress as dotted decimal or compressed IPv6.
std::optional<std::string> alt_name_text(const GeneralName& name);

using Thumbprint = std::array<std::uint8_t, 20>;
using TimePoint = std::chrono::system_clock::time_point;

class X509Certificate {
 public:
  // Inputs of this size or larger are refused before decoding.
  static constexpr std::size_t kMaxEncodedSize = std::size_t{1} << 28;

  // Exactly one DER certificate; trailing bytes are refused.
  static std::expected<X509Certificate, std::string> from_der(ByteView der);
  // One PEM block of any label whose body is a DER certificate; LF, CRLF and CR line ends.
  static std::expected<X509Certificate, std::string> from_pem(ByteView pem);
  // Null or empty bytes, or a decode failure: BadCertificateInvalid.
  static Result<X509Certificate> from_byte_string(ByteView der);

  Bytes to_der() const;
  Bytes as_byte_string() const { return to_der(); }
  Thumbprint thumbprint() const;
  std::string thumbprint_hex() const;
  std::optional<std::string> common_name() const;
  // The subject as RFC 4514 text, for display.
  std::string subject_text() const;
  Result<PublicKey> public_key() const;
  // Whole bytes of the modulus times 8; nothing when the key cannot be read.
  std::optional<std::size_t> key_length() const;
  // Nothing when the extension is absent or does not decode.
  std::optional<std::vector<GeneralName>> subject_alt_names() const;
  TimePoint not_before() const;
  TimePoint not_after() const;

  Status is_time_valid(TimePoint now) const;
  // Looks at the DNS and IP entries of the subjectAltName extension, whatever their position.
  Status is_hostname_valid(std::string_view hostname) const;
  // Looks at the URI entries of the subjectAltName extension, whatever their position.
  Status is_application_uri_valid(std::string_view application_uri) const;

  X509* native() const { return cert_.get(); }

 private:
  explicit X509Certificate(X509* cert);
  std::shared_ptr<X509> cert_;
};

// The file's extension chooses the decoder: exactly "der" or "pem".
std::expected<X509Certificate, std::string> read_cert_file(const std::filesystem::path& path);

// "2026-12-13 19:00:00 UTC", with a fraction only when the time has one.
std::string format_utc(TimePoint time);

}  // namespace tarnwick_crypto
