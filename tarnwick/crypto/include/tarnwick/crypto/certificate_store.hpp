#pragma once
// The PKI folder on disk: own certificate and key, the flat "trusted" and "rejected"
// folders, and the trust decision on a peer's certificate.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tarnwick/crypto/certificate_create.hpp>
#include <tarnwick/crypto/error.hpp>
#include <tarnwick/crypto/keys.hpp>
#include <tarnwick/crypto/security_policy.hpp>
#include <tarnwick/crypto/x509.hpp>

namespace tarnwick_crypto {

// Shared files get 0666 less the umask; private ones 0600 in a folder of 0700.
enum class FileAccess { Shared, Private };

// Creates a missing folder with its parents; refuses a path that is not a folder.
std::expected<void, std::string> ensure_dir(const std::filesystem::path& path);

// Writes through a temporary file and a rename, so a crash never leaves a partial file.
// Without overwrite an existing path is refused, also when it appears meanwhile.
std::expected<std::size_t, std::string> write_to_file(ByteView bytes, const std::filesystem::path& path,
                                                      bool overwrite, FileAccess access = FileAccess::Shared);

class CertificateStore;

struct OpenedStore;

class CertificateStore {
 public:
  explicit CertificateStore(std::filesystem::path pki_path);

  // Reads (or, with a creation request, makes) the own certificate and key.
  static OpenedStore open_with_own_cert(const std::filesystem::path& pki_path,
                                        const std::optional<std::filesystem::path>& own_cert_path,
                                        const std::optional<std::filesystem::path>& own_key_path,
                                        const std::optional<X509Data>& create);

  std::expected<void, std::string> ensure_pki_path() const;
  std::filesystem::path trusted_certs_dir() const { return pki_path / "trusted"; }
  std::filesystem::path rejected_certs_dir() const { return pki_path / "rejected"; }
  std::filesystem::path own_cert_file() const { return pki_path / own_cert_path; }
  std::filesystem::path own_key_file() const { return pki_path / own_key_path; }

  std::expected<X509Certificate, std::string> read_own_cert() const;
  std::expected<PrivateKey, std::string> read_own_pkey() const;

  // "{common name} [{thumbprint}].der", or "{thumbprint}.der" without a usable name.
  static std::string cert_file_name(const X509Certificate& cert);
  static std::expected<std::size_t, std::string> write_cert(const X509Certificate& cert,
                                                            const std::filesystem::path& path, bool overwrite);

  // Never replaces an existing own certificate or key.
  std::expected<CertificateAndKey, std::string> create_own_cert_and_key(const X509Data& data) const;

  Status validate_or_reject_cert(const X509Certificate& cert, SecurityPolicy policy,
                                 std::optional<std::string_view> hostname,
                                 std::optional<std::string_view> application_uri) const;

  std::filesystem::path own_cert_path = "own/cert.der";
  std::filesystem::path own_key_path = "private/private.pem";
  std::filesystem::path pki_path;
  bool check_time = true;
  bool skip_verify_certs = false;
  bool trust_unknown_certs = false;
};

struct OpenedStore {
  CertificateStore store;
  std::optional<X509Certificate> cert;
  std::optional<PrivateKey> key;
};

}  // namespace tarnwick_crypto
