#pragma once
// Where the connection secrets live: the desktop keychain when one answers, else an encrypted
// file in the config folder (its key beside it), else memory for this run when there is no
// config folder at all.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace lumvar::app::store {

inline constexpr std::string_view kKeychainService = "opc-lumvar";
inline constexpr std::string_view kSecretKeyFile = "secret.key";
inline constexpr std::string_view kSecretFile = "secrets.enc.json";
// Locked around every change of the secret file.
inline constexpr std::string_view kSecretLockFile = "secrets.enc.json.lock";
inline constexpr std::string_view kCorruptKey = "secret.key is corrupt (wrong length)";
inline constexpr std::string_view kCorruptEntry = "corrupt secret entry";
inline constexpr std::string_view kAuthenticationFailed = "the secret does not decrypt with secret.key (authentication failed)";

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual std::expected<void, std::string> set(std::string_view account, std::string_view secret) = 0;
  // Nothing when the account has no secret.
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view account) = 0;
  // Success also when there was nothing to remove.
  virtual std::expected<void, std::string> remove(std::string_view account) = 0;
};

class MemoryBackend final : public SecretBackend {
 public:
  std::expected<void, std::string> set(std::string_view account, std::string_view secret) override;
  std::expected<std::optional<std::string>, std::string> get(std::string_view account) override;
  std::expected<void, std::string> remove(std::string_view account) override;

 private:
  std::shared_mutex mutex_;
  std::map<std::string, std::string, std::less<>> secrets_;
};

class KeychainBackend final : public SecretBackend {
 public:
  std::expected<void, std::string> set(std::string_view account, std::string_view secret) override;
  std::expected<std::optional<std::string>, std::string> get(std::string_view account) override;
  std::expected<void, std::string> remove(std::string_view account) override;
};

// AES-256-GCM entries in secrets.enc.json keyed by the 32 bytes of secret.key.
class EncryptedFileBackend final : public SecretBackend {
 public:
  // Creates the folder, and secret.key only when it does not exist: any other failure to
  // examine it fails here rather than replacing a key and orphaning every stored secret.
  static std::expected<std::unique_ptr<EncryptedFileBackend>, std::string> open(const std::filesystem::path& folder);

  std::expected<void, std::string> set(std::string_view account, std::string_view secret) override;
  std::expected<std::optional<std::string>, std::string> get(std::string_view account) override;
  std::expected<void, std::string> remove(std::string_view account) override;

  using Entries = std::map<std::string, std::string>;  // account -> Base64 text
  // Empty only when the file does not exist.
  std::expected<Entries, std::string> read_secret_file() const;
  std::expected<void, std::string> write_secret_file(const Entries& entries) const;

 private:
  EncryptedFileBackend(std::array<std::uint8_t, 32> key, std::filesystem::path path)
      : key_(key), path_(std::move(path)) {}

  std::array<std::uint8_t, 32> key_;
  std::filesystem::path path_;
  std::shared_mutex mutex_;
  std::map<std::string, std::string, std::less<>> cache_;
};

// Whether the desktop keychain is usable; replaceable so tests can choose either road.
using KeychainProbe = std::function<std::expected<void, std::string>()>;
std::expected<void, std::string> system_keychain_probe();

// Picks the store once per SecretStore. Without a folder: memory. A failure stands for the
// whole run.
std::expected<std::unique_ptr<SecretBackend>, std::string> open_secret_store(
    const std::optional<std::filesystem::path>& folder, const KeychainProbe& probe = system_keychain_probe);

// The encrypted entry's Base64 (standard alphabet, padded) with the decoder's own messages.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

// nonce (12) | ciphertext | tag (16) of one secret, and its reverse.
std::expected<std::string, std::string> seal_secret(const std::array<std::uint8_t, 32>& key, std::string_view plain);
std::expected<std::string, std::string> open_sealed(const std::array<std::uint8_t, 32>& key, std::string_view sealed);

}  // namespace lumvar::app::store
