/*
 * Stores short secrets under account names in one of three places: process memory, the OS
 * keychain, or a JSON file of encrypted entries. open_secret_store picks the place, and callers
 * then use get, set and remove without knowing which one they have. In the file backend a secret
 * is sealed with AES-256-GCM, turned into Base64 and put in a map that is rewritten whole, and get
 * walks the same path backwards. A folder lock covers changes to that file, while mutex_ guards
 * the cache of plain secrets. Failures come back as strings inside std::expected.
 */
#include "lumvar/app/store/secret_backend.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "lumvar/app/platform/files.hpp"
#include "lumvar/app/platform/keychain.hpp"
#include "lumvar/app/store/json.hpp"
#include "lumvar/app/store/profile.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/types/string.hpp"

namespace lumvar::app::store {

namespace {

constexpr const char* kTarget = "opc_lumvar::secrets";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// RAND_bytes reports success with exactly 1, so any other value counts as failure and the buffer
// must not be used as a key or nonce.
std::expected<void, std::string> random_bytes(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return std::unexpected(std::string("the system's entropy source failed"));
  return {};
}

// Frees the context on each return path of the seal and open functions. A failed allocation leaves
// ctx null, which the callers test before use and the free call accepts.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Keeps the account names of a failing keychain call out of the message, in a field.
void warn_keychain(std::string_view operation, std::string_view account, const std::string& error) {
  LUMVAR_LOG(lumvar::log::Level::Warn, kTarget, fmt::format("keychain {} failed: {}", operation, error),
             lumvar::log::field("account", account));
}

}  // namespace

// ---- Base64 -------------------------------------------------------------------------------

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four symbols: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter: a plain char of 0x80 or more may be negative, and its sign bits
    // would spill over the neighbouring bytes.
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes remain. "M" (77) gives v = 0x4D0000, whose top two groups are 19 and 16, so
  // the result is "TQ==". With two bytes the third symbol carries data and a single '=' follows.
  if (i < bytes.size()) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= std::uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict inverse of base64_encode. Symbols are checked before length and padding, so text with
// several faults reports its first bad symbol. Empty text decodes to an empty string.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  const auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Strips '=' from the end alone. One that stands earlier stays in the data and is rejected as a
  // symbol: "TQ==TQ==" fails at offset 2.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t padding = text.size() - data_len;
  for (std::size_t i = 0; i < data_len; ++i)
    if (value_of(text[i]) < 0)
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(std::uint8_t(text[i])), i));
  // A lone symbol in the last group holds 6 bits, too few for a byte, so no input could have
  // produced it.
  if (data_len % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", data_len));
  // Canonical padding only: exactly what the encoder writes.
  if (text.size() % 4 != 0 || padding > 2 || (data_len % 4 == 0 && padding != 0))
    return std::unexpected(std::string("Invalid padding"));
  std::string out;
  out.reserve(data_len * 3 / 4);
  // Bits queue up at the low end of acc. "TQ==" brings in 19 and 16, making 1232 with 12 bits;
  // shifting right by 4 yields 77, "M", and 4 zero bits are left. "TR==" would leave a 1 there and
  // is refused below.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Old bits shifted out at the top were already emitted. At most 12 bits are pending at once,
    // so 32 bits are ample.
    acc = (acc << 6) | static_cast<std::uint32_t>(value_of(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over after the last whole byte must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned>(std::uint8_t(text[data_len - 1])), data_len - 1));
  return out;
}

// ---- AES-256-GCM --------------------------------------------------------------------------

std::expected<std::string, std::string> seal_secret(const std::array<std::uint8_t, 32>& key, std::string_view plain) {
  // Layout is nonce, ciphertext, tag. GCM keeps the text's length, so a 5-byte secret seals to 12
  // + 5 + 16 = 33 bytes. open_sealed relies on this same order.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  // A fresh nonce for each call is essential: repeating one under the same key breaks GCM. It also
  // means that sealing the same secret twice gives different bytes.
  if (auto ok = random_bytes(bytes, kNonceSize); !ok) return std::unexpected(ok.error());
  if (plain.size() > (std::size_t{1} << 31)) return std::unexpected(std::string(kAuthenticationFailed));
  CipherContext c;
  int len = 0;
  // The 12-byte nonce is GCM's default length in OpenSSL, so no length call is needed. The tag
  // exists only after the final step, which is why it is fetched last.
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), bytes) != 1 ||
      EVP_EncryptUpdate(c.ctx, bytes + kNonceSize, &len, reinterpret_cast<const std::uint8_t*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, bytes + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, bytes + kNonceSize + plain.size()) != 1)
    return std::unexpected(std::string(kAuthenticationFailed));
  return out;
}

// Splits the layout written by seal_secret and returns the text only if the tag matches. A wrong
// key and altered bytes give the same error, since GCM can't tell them apart.
std::expected<std::string, std::string> open_sealed(const std::array<std::uint8_t, 32>& key, std::string_view sealed) {
  if (sealed.size() < kNonceSize) return std::unexpected(std::string(kCorruptEntry));
  // From 12 to 27 bytes there is a nonce but no room for a full tag. Exactly 28 bytes is valid and
  // stands for an empty secret. This check also keeps the subtraction below from wrapping.
  if (sealed.size() < kNonceSize + kTagSize) return std::unexpected(std::string(kAuthenticationFailed));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sealed.data());
  const std::size_t text_len = sealed.size() - kNonceSize - kTagSize;
  std::string plain(text_len, '\0');
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy_n(bytes + kNonceSize + text_len, kTagSize, tag.begin());
  CipherContext c;
  int len = 0;
  // DecryptUpdate writes text before anything is verified. The tag must be set before
  // DecryptFinal, which does the comparison, so plain must not leave this function until that call
  // succeeds.
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), bytes) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<std::uint8_t*>(plain.data()), &len, bytes + kNonceSize,
                        static_cast<int>(text_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<std::uint8_t*>(plain.data()) + len, &len) != 1)
    return std::unexpected(std::string(kAuthenticationFailed));
  return plain;
}

// ---- Memory -------------------------------------------------------------------------------

std::expected<void, std::string> MemoryBackend::set(std::string_view account, std::string_view secret) {
  // Exclusive, because the map changes; get takes the lock shared so that readers don't block each
  // other. An existing secret for the account is overwritten.
  std::unique_lock lock(mutex_);
  secrets_.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

// An unknown account is a success holding an empty optional, which is distinct from a stored empty
// string. The secret is copied out while the lock is held.
std::expected<std::optional<std::string>, std::string> MemoryBackend::get(std::string_view account) {
  std::shared_lock lock(mutex_);
  const auto it = secrets_.find(account);
  if (it == secrets_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

// Removing an account that isn't there succeeds, so callers need not look first.
std::expected<void, std::string> MemoryBackend::remove(std::string_view account) {
  std::unique_lock lock(mutex_);
  if (const auto it = secrets_.find(account); it != secrets_.end()) secrets_.erase(it);
  return {};
}

// ---- Keychain -----------------------------------------------------------------------------

std::expected<void, std::string> KeychainBackend::set(std::string_view account, std::string_view secret) {
  // A failure is both logged and returned, here and in get and remove, so the caller still decides
  // what to tell the user.
  auto done = platform::keychain::write(kKeychainService, account, secret);
  if (!done) warn_keychain("write", account, done.error());
  return done;
}

std::expected<std::optional<std::string>, std::string> KeychainBackend::get(std::string_view account) {
  auto found = platform::keychain::read(kKeychainService, account);
  if (!found) warn_keychain("read", account, found.error());
  return found;
}

std::expected<void, std::string> KeychainBackend::remove(std::string_view account) {
  auto done = platform::keychain::erase(kKeychainService, account);
  if (!done) warn_keychain("delete", account, done.error());
  return done;
}

// Its result steers open_secret_store when passed as the probe: success selects the keychain, and
// an error selects the encrypted file.
std::expected<void, std::string> system_keychain_probe() { return platform::keychain::install(); }

// ---- Encrypted file -----------------------------------------------------------------------

namespace {

// An advisory lock on the folder's lock file, held for one read-modify-write of the secret
// file: two instances sharing a config folder would otherwise drop each other's entries. The
// secret file itself is replaced by rename, so the lock lives in a file of its own.
class FolderLock {
 public:
  // Blocks until the lock is free. Each call opens the file anew and flock belongs to that open
  // description, so threads of one process exclude each other too. For the same reason a holder
  // must not take it again, or it would wait on itself.
  static std::expected<FolderLock, std::string> take(const std::filesystem::path& folder) {
    const auto path = folder / kSecretLockFile;
    FolderLock lock;
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with it the
    // lock. O_NOFOLLOW refuses a symbolic link in the lock file's place. A signal may interrupt
    // the call, hence the retry.
    do lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (lock.fd_ < 0 && errno == EINTR);
    if (lock.fd_ < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    int rc;
    do rc = ::flock(lock.fd_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    // The message is built from errno before the destructor of lock closes the descriptor, which
    // could change errno.
    if (rc != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    return lock;
  }
  // The source is left with -1, so its destructor closes nothing and the lock passes to the new
  // object.
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  }

 private:
  FolderLock() = default;
  int fd_ = -1;
};

}  // namespace

std::expected<std::unique_ptr<EncryptedFileBackend>, std::string> EncryptedFileBackend::open(
    const std::filesystem::path& folder) {
  // The folder must exist first, since the lock file is created inside it.
  if (auto made = make_private_folders(folder); !made) return std::unexpected(made.error());
  // Two instances starting together must not each make a key and keep the one that loses.
  auto file_lock = FolderLock::take(folder);
  if (!file_lock) return std::unexpected(file_lock.error());
  const auto key_path = folder / kSecretKeyFile;
  std::array<std::uint8_t, 32> key{};
  // Read under the lock: an instance that waited finds the key the first one wrote and uses it
  // rather than making its own.
  auto existing = platform::read_file(key_path);
  if (existing) {
    // A key of the wrong length is reported and left in place. Only a missing file leads to a new
    // key, because replacing one makes entries sealed with it unreadable.
    if (existing->size() != key.size()) return std::unexpected(std::string(kCorruptKey));
    std::copy(existing->begin(), existing->end(), key.begin());
  } else if (platform::is_not_found(existing.error())) {
    if (auto ok = random_bytes(key.data(), key.size()); !ok) return std::unexpected(ok.error());
    const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    // The key reaches the disk before a backend exists to use it, so no secret is sealed under a
    // key that failed to be saved.
    if (auto written = atomic_write(key_path, bytes, true); !written) return std::unexpected(written.error());
  } else {
    // A key that exists but cannot be read now is still the key of every stored secret.
    return std::unexpected(existing.error().message());
  }
  return std::unique_ptr<EncryptedFileBackend>(new EncryptedFileBackend(key, folder / kSecretFile));
}

// Returns the entries still sealed and in Base64. One malformed member fails the whole read, which
// stops set and remove from rewriting the file without the entries they could not understand.
std::expected<EncryptedFileBackend::Entries, std::string> EncryptedFileBackend::read_secret_file() const {
  auto text = platform::read_file(path_);
  if (!text) {
    // No file yet means nothing has been stored, so the first set starts from an empty map.
    if (platform::is_not_found(text.error())) return Entries{};
    return std::unexpected(text.error().message());
  }
  if (auto bad = tarnwick_types::utf8_error(*text)) return std::unexpected(*bad);
  auto parsed = json::parse(*text);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (!parsed->is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected a map at line {} column {}",
                                       json::describe(*parsed), parsed->end.line, parsed->end.column));
  Entries entries;
  for (const auto& member : parsed->members) {
    if (!member.value.is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string at line {} column {}",
                                         json::describe(member.value), member.value.end.line,
                                         member.value.end.column));
    entries.insert_or_assign(member.key, member.value.text);
  }
  return entries;
}

// Replaces the whole file, so entries must hold everything that is to survive. The caller must
// have held the FolderLock since reading them.
std::expected<void, std::string> EncryptedFileBackend::write_secret_file(const Entries& entries) const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [account, value] : entries) doc[account] = value;
  return atomic_write(path_, pretty(doc), true);
}

// Looks in the cache, then in the file. It takes no FolderLock, because the file is replaced by
// rename and a reader sees either the old or the new content in full. Missing accounts are not
// cached, so asking again reads the file again.
std::expected<std::optional<std::string>, std::string> EncryptedFileBackend::get(std::string_view account) {
  {
    std::shared_lock lock(mutex_);
    if (const auto it = cache_.find(account); it != cache_.end()) return std::optional<std::string>(it->second);
  }
  auto entries = read_secret_file();
  if (!entries) return std::unexpected(entries.error());
  const auto it = entries->find(std::string(account));
  if (it == entries->end()) return std::optional<std::string>{};
  auto sealed = base64_decode(it->second);
  if (!sealed) return std::unexpected(sealed.error());
  auto plain = open_sealed(key_, *sealed);
  if (!plain) return std::unexpected(plain.error());
  if (auto bad = tarnwick_types::utf8_error(*plain)) return std::unexpected(*bad);
  // mutex_ is taken again just for the insert, so reading and decrypting don't hold up other users
  // of the cache.
  std::unique_lock lock(mutex_);
  cache_.insert_or_assign(std::string(account), *plain);
  return std::optional<std::string>(std::move(*plain));
}

std::expected<void, std::string> EncryptedFileBackend::set(std::string_view account, std::string_view secret) {
  // Sealing needs neither the file nor the cache, so it is done before the lock to keep the time
  // other instances wait short.
  auto sealed = seal_secret(key_, secret);
  if (!sealed) return std::unexpected(sealed.error());
  auto file_lock = FolderLock::take(path_.parent_path());
  if (!file_lock) return std::unexpected(file_lock.error());
  // Must be read after the lock is taken: an older copy would miss entries another instance has
  // just added, and writing it back would erase them.
  auto entries = read_secret_file();
  if (!entries) return std::unexpected(entries.error());
  entries->insert_or_assign(std::string(account), base64_encode(*sealed));
  if (auto written = write_secret_file(*entries); !written) return written;
  // The cache follows the file. If the write fails, the function has already returned and get
  // still answers with the previous secret.
  std::unique_lock lock(mutex_);
  cache_.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

std::expected<void, std::string> EncryptedFileBackend::remove(std::string_view account) {
  auto file_lock = FolderLock::take(path_.parent_path());
  if (!file_lock) return std::unexpected(file_lock.error());
  auto entries = read_secret_file();
  if (!entries) return std::unexpected(entries.error());
  // Nothing is written when the account had no entry, yet the cache below is cleared all the same.
  if (entries->erase(std::string(account)) > 0) {
    if (auto written = write_secret_file(*entries); !written) return written;
  }
  std::unique_lock lock(mutex_);
  if (const auto it = cache_.find(account); it != cache_.end()) cache_.erase(it);
  return {};
}

// ---- Choice -------------------------------------------------------------------------------

std::expected<std::unique_ptr<SecretBackend>, std::string> open_secret_store(
    const std::optional<std::filesystem::path>& folder, const KeychainProbe& probe) {
  // Without a folder there is nowhere to keep a file, and the keychain is not even probed: secrets
  // last as long as the backend object.
  if (!folder) return std::make_unique<MemoryBackend>();
  auto keychain = probe();
  if (keychain) {
    LUMVAR_LOG(lumvar::log::Level::Info, kTarget, "secrets are kept in the OS keychain");
    return std::make_unique<KeychainBackend>();
  }
  LUMVAR_LOG(lumvar::log::Level::Warn, kTarget,
             fmt::format("no usable OS keychain ({}); secrets are kept in an encrypted file instead",
                         keychain.error()));
  auto file = EncryptedFileBackend::open(*folder);
  // There is no fall back to memory here. The caller gets an error instead of a store that would
  // silently forget its secrets on exit.
  if (!file) {
    LUMVAR_LOG(lumvar::log::Level::Error, kTarget, fmt::format("cannot open the encrypted secret file: {}", file.error()));
    return std::unexpected(file.error());
  }
  return std::unique_ptr<SecretBackend>(std::move(*file));
}

}  // namespace lumvar::app::store
