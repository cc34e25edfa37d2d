#pragma once
// The workbench's own PKI folder: its layout, the application's own certificate and key,
// the trusted and rejected certificate folders, and the user keys of X.509 identities.
// Everything here is synchronous file work: callers on the engine's threads run it on a
// blocking worker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "opc_engine/shared.hpp"

namespace opc_engine::pki {

struct PkiSettings {
  std::string application_name = "OPC Lumvar 0.1.1";
  std::string application_uri;              // the client's
  std::string certificate_application_uri;  // put into a new own certificate
  std::string host_name;                    // put into a new own certificate; may be empty
  std::filesystem::path root;
};

// "urn:<host>:opc-lumvar" for both URIs ("localhost" when the machine names none), the host
// name as the machine reports it.
PkiSettings default_pki_settings(std::filesystem::path root);

struct OwnCertificate {
  std::vector<std::uint8_t> der;
  std::string application_uri;
};

struct ClientCertificateSettings {
  std::string application_name;
  std::string application_uri;
  std::filesystem::path certificate_path;
  std::filesystem::path private_key_path;
};

std::expected<void, std::error_code> pki_layout(const std::filesystem::path& root);
std::filesystem::path own_certificate_file(const std::filesystem::path& root);
std::filesystem::path own_key_path(const std::filesystem::path& root);
std::optional<OwnCertificate> read_own_certificate(const std::filesystem::path& root);
void archive_own_certificate(const std::filesystem::path& root);
std::expected<OwnCertificate, std::string> create_own_certificate(const std::filesystem::path& root,
                                                                  std::string_view application_uri,
                                                                  std::string_view host_name);
std::expected<OwnCertificate, std::string> ensure_own_certificate(const PkiSettings& settings);
std::expected<OwnCertificate, std::string> renew_own_certificate(const PkiSettings& settings);
ClientCertificateSettings own_certificate_path(const PkiSettings& settings);

// Writes beside the target (".tmp" appended), forces it to disk, then renames it over the target.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> bytes);

std::expected<CertificateSummary, std::string> parse_certificate_summary(std::span<const std::uint8_t> der);
// Whether `signature` over `message` verifies, as RSA PKCS#1 v1.5 with SHA-256
// (`sha256`) or SHA-1, with the public key of the certificate `signer_der`.
bool verify_signature_with_certificate(std::span<const std::uint8_t> signer_der, bool sha256,
                                       std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

// Trusted and rejected certificates, named "<common name> [<SHA-1>].der".
std::string certificate_file_name(const CertificateSummary& certificate);
struct CertificateFile {
  std::filesystem::path path;
  std::vector<std::uint8_t> der;
};
// .der, .pem, .crt and .cer files (any case); PEM turned into DER; unreadable ones left out.
std::vector<CertificateFile> list_certificate_files(const std::filesystem::path& folder);
std::vector<std::filesystem::path> matching_certificate_files(const std::filesystem::path& folder,
                                                              std::span<const std::uint8_t> der);
bool folder_holds_certificate(const std::filesystem::path& folder, std::span<const std::uint8_t> der);
std::expected<void, std::error_code> trust_certificate(const std::filesystem::path& root,
                                                       const CertificateSummary& certificate);
void remove_rejected_copies(const std::filesystem::path& root, std::span<const std::uint8_t> der);
std::expected<void, std::error_code> reject_certificate(const std::filesystem::path& root,
                                                        const CertificateSummary& certificate);

// ---- user private keys ----

struct UserKeyError {
  enum class Kind : std::uint8_t { Read = 0, NoPemKey, NeedsPassphrase, WrongPassphrase, Unsupported, Damaged };
  Kind kind = Kind::NoPemKey;
  std::string detail;  // Read: the I/O error; Unsupported, Damaged: the detail text
  std::string text() const;
  bool operator==(const UserKeyError&) const = default;
};

struct PemBlock {
  std::string label;
  std::size_t offset = 0;
  std::string block;  // BEGIN marker to the end of the END marker
  std::string body;   // the base64 lines joined
  std::optional<std::string> dek_cipher;  // upper-cased
  std::string dek_iv;
};

// Derivation costs above these are refused before anything is derived: a crafted key file
// must not tie up a worker or its memory.
inline constexpr std::uint64_t kMaxPbkdf2Iterations = 1'000'000;
inline constexpr std::uint64_t kMaxScryptN = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxScryptMemory = std::uint64_t{32} << 20;  // 128·r·(N+p+2) bytes
inline constexpr std::uint64_t kMaxScryptWork = std::uint64_t{1} << 24;      // N·r·p

std::optional<PemBlock> find_pem_block(std::string_view text, std::string_view label);
// The wiped-on-release byte buffer the decoders hand out.
struct SecretBytes {
  std::vector<std::uint8_t> bytes;
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept;
  ~SecretBytes();
};
std::expected<SecretBytes, UserKeyError> decode_pem_body(std::string_view body);
// An unencrypted PEM key ("PRIVATE KEY" or "RSA PRIVATE KEY") from a key file's text.
std::expected<std::string, UserKeyError> load_user_private_key(std::string_view text,
                                                               std::optional<std::span<const std::uint8_t>> passphrase);
// Overwrites the whole capacity of a text that held key material.
void wipe(std::string& text);

}  // namespace opc_engine::pki
