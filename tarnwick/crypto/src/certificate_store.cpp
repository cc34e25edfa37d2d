/*
 * Keeps an application's own certificate and key on disk and decides, by the folder a peer's
 * certificate lies in, whether that peer is accepted. A peer's file name is built from its common
 * name and thumbprint, so one certificate maps to the same name in the trusted and the rejected
 * folder. Validation looks that name up, files unknown certificates in one of the two folders, and
 * then compares bytes, key length, validity, host name and URI. Writes go to a temporary file
 * beside the target, which is moved into place once complete. Opening a store prepares the
 * folders, reads the own pair and, if asked, creates it.
 */
#include <tarnwick/crypto/certificate_store.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <lumvar/log.hpp>

#include <tarnwick/crypto/symmetric.hpp>

#include "pem.hpp"

namespace tarnwick_crypto {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreTarget = "tarnwick_crypto::certificate_store";
// Keeps "{name} [{40 digits}].der" well below the 255-byte limit of a file name.
constexpr std::size_t kMaxNameCodePoints = 64;
// The byte cap is needed besides the code point cap, since 64 code points of 4 bytes would be 256
// bytes. At most 120 bytes plus 47 for " [", 40 digits, "]" and ".der" make 167, and the temporary
// name in write_to_file adds 22 more, giving 189.
constexpr std::size_t kMaxNameBytes = 120;

// symlink_status does not follow links, so a dangling symbolic link counts as existing and is not
// silently replaced.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Decodes one UTF-8 code point at i (the text comes from a certificate and was checked).
char32_t decode_at(std::string_view text, std::size_t& i) {
  // The lead byte gives the number of continuation bytes, and each of those adds six bits. For C3
  // A9, extra is 1, C3 & 1F is 3, and 3 << 6 combined with 29 hex gives U+00E9; i moves on by 2.
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
  // A sequence cut off at the end of the text yields U+FFFD and advances by one byte, so the
  // caller's loop still makes progress.
  if (i + extra >= text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += extra + 1;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string quoted(const fs::path& path) { return fmt::format("\"{}\"", path.string()); }

std::unexpected<std::string> safeguard(const fs::path& path) {
  return std::unexpected(fmt::format(
      "File {} already exists and will not be overwritten. Enable overwrite to disable this safeguard.",
      path.string()));
}

// A rename is durable only once the directory itself is flushed. This is best effort: failures are
// ignored because the file is already in place. An empty path, the parent of a bare file name,
// stands for the current directory.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Moves the finished temporary file into place; without overwrite an existing target wins.
bool move_into_place(const fs::path& from, const fs::path& to, bool overwrite, bool& existed) {
  // The flag lets the caller tell a target that already exists from other failures. The temporary
  // file is left for the caller to remove when false is returned.
  existed = false;
  // rename() replaces the target in one step, so a reader sees either the old file or the complete
  // new one.
  if (overwrite) return std::rename(from.c_str(), to.c_str()) == 0;
  // The existence test and the move are a single operation here, so a file that appeared after the
  // caller's own check is still not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) {
    existed = true;
    return false;
  }
  // EINVAL and ENOSYS mean that the flag or the call is not supported, which leads to the link()
  // fallback; other errors are real failures. After a successful link() both names refer to the
  // same file, and removing the temporary one completes the move.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace rename: link() refuses an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) {
    existed = errno == EEXIST;
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace

// Links are followed, so a link to a directory is accepted. Missing parents are created too, and a
// path that could not be examined is also tried, leaving create_directories to report the error.
std::expected<void, std::string> ensure_dir(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(fmt::format("Cannot make directories for {}", path.string()));
    return {};
  }
  if (status.type() != fs::file_type::directory) return std::unexpected(fmt::format("{} is not a directory ", path.string()));
  return {};
}

std::expected<std::size_t, std::string> write_to_file(ByteView bytes, const fs::path& path, bool overwrite,
                                                      FileAccess access) {
  // This early test saves the work in the common case; the binding decision is made in
  // move_into_place.
  if (!overwrite && path_exists(path)) return safeguard(path);
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = ensure_dir(parent); !made) return std::unexpected(made.error());
  }
  std::uint8_t suffix[8];
  fill_random_bytes(suffix);
  // The temporary file shares the target's folder because a rename cannot cross file systems. For
  // "own.der" the name is ".own.der.tmp-" followed by 16 random hex digits.
  const fs::path temporary = parent / fmt::format(".{}.tmp-{}", path.filename().string(), to_hex(suffix));
  // The mode is given at creation and survives the rename, so a private file is not open to other
  // users even while it is being written. The process umask narrows 0666.
  const mode_t mode = access == FileAccess::Private ? 0600 : 0666;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(fmt::format("Could not create file {}", path.string()));
  std::size_t written = 0;
  bool ok = true;
  // write() may take only part of the data, so the loop continues from the count reached. An
  // interrupted call is repeated; a result of zero counts as failure, since retrying it could loop
  // forever. Empty input skips the loop and creates an empty file.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename. Otherwise a crash could leave the final name pointing
  // at missing or partial content.
  ok = ok && ::fsync(fd) == 0;
  // close() stands first in the expression so that it runs even when ok is already false. Its own
  // failure counts as a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("Could not write bytes to file {}", path.string()));
  }
  bool existed = false;
  if (!move_into_place(temporary, path, overwrite, existed)) {
    ::unlink(temporary.c_str());
    // Losing a race against another writer gives the same message as the early test.
    if (existed) return safeguard(path);
    return std::unexpected(fmt::format("Could not create file {}", path.string()));
  }
  sync_directory(parent);
  return written;
}

CertificateStore::CertificateStore(fs::path pki) : pki_path(std::move(pki)) {}

// Only the two folders for peers are made here; folders for the own certificate and key are made
// when those files are written.
std::expected<void, std::string> CertificateStore::ensure_pki_path() const {
  for (const char* sub : {"trusted", "rejected"}) {
    if (auto made = ensure_dir(pki_path / sub); !made) return made;
  }
  return {};
}

std::expected<X509Certificate, std::string> CertificateStore::read_own_cert() const {
  auto cert = read_cert_file(own_cert_file());
  if (!cert) return std::unexpected(fmt::format("Cannot read cert from path {}: {}", own_cert_file().string(), cert.error()));
  return cert;
}

std::expected<PrivateKey, std::string> CertificateStore::read_own_pkey() const {
  const fs::path path = own_key_file();
  // Read straight into wiped memory: a stream's own buffer would keep a copy of the key.
  SecureBytes bytes;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    struct stat st {};
    // Only a non-empty regular file under 1 MiB (1,048,576 bytes) is read, which bounds the
    // allocation. In the other cases bytes stays empty and the common error at the end is
    // returned.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (1 << 20)) {
      bytes.resize(static_cast<std::size_t>(st.st_size));
      std::size_t got = 0;
      while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // A file that shrank or failed midway leaves fewer bytes than announced. Cutting the buffer
      // to what arrived keeps the unread tail out of the parser.
      bytes.resize(got);
    }
    ::close(fd);
  }
  if (!bytes.empty()) {
    if (auto block = detail::parse_pem(bytes)) {
      // Starts as an error, so the tests below also hold when no decoder ran. The PEM label picks
      // the decoder, and any other label ends in the common error.
      std::expected<PrivateKey, std::string> key = std::unexpected(std::string());
      if (block->label == "PRIVATE KEY") key = PrivateKey::from_pkcs8_der(block->body);
      if (!key && block->label == "RSA PRIVATE KEY") key = PrivateKey::from_pkcs1_der(block->body);
      if (key) return key;
    }
  }
  return std::unexpected(
      fmt::format("Cannot read pkey from path {}: Cannot read pkey from path {}", path.string(), quoted(path)));
}

// The common name " a/b " gives "ab [digits].der", with digits being the thumbprint; without a
// usable name the result is "digits.der". Trusted and rejected lookups depend on this mapping, so
// changing it would make files already stored unfindable.
std::string CertificateStore::cert_file_name(const X509Certificate& cert) {
  const std::string common_name = cert.common_name().value_or("");
  // Trim white space at both ends, then drop what could escape or confuse a file name:
  // path separators and control characters. The name is capped; the thumbprint keeps it unique.
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // byte ranges of code points
  // Code points and their byte ranges are kept side by side: the tests work on code points, while
  // the copy takes the original bytes.
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < common_name.size();) {
    std::size_t start = i;
    points.push_back(decode_at(common_name, i));
    spans.emplace_back(start, i);
  }
  std::size_t first = 0, last = points.size();
  while (first < last && is_unicode_space(points[first])) ++first;
  while (last > first && is_unicode_space(points[last - 1])) --last;
  std::string name;
  std::size_t kept = 0;
  // Skipped characters do not count towards the 64. Both limits stop between code points, so the
  // name stays valid UTF-8; forty characters of 3 bytes each, for instance, reach the 120-byte
  // limit exactly.
  for (std::size_t i = first; i < last && kept < kMaxNameCodePoints; ++i) {
    if (points[i] == U'/' || points[i] == U'\\' || is_control(points[i]) || points[i] == 0xFFFD) continue;
    if (name.size() + (spans[i].second - spans[i].first) > kMaxNameBytes) break;
    name.append(common_name, spans[i].first, spans[i].second - spans[i].first);
    ++kept;
  }
  // The name can be non-empty and still blank: "/ /" loses its separators and leaves a single
  // space. This scan finds no other character and selects the thumbprint-only name.
  bool only_space = true;
  for (std::size_t i = first; i < last; ++i) {
    if (points[i] != U'/' && points[i] != U'\\' && !is_control(points[i]) && !is_unicode_space(points[i])) {
      only_space = false;
    }
  }
  const std::string digits = cert.thumbprint_hex();
  // A name of nothing but blanks and separators is no name.
  if (name.empty() || only_space) return digits + ".der";
  return fmt::format("{} [{}].der", name, digits);
}

std::expected<std::size_t, std::string> CertificateStore::write_cert(const X509Certificate& cert, const fs::path& path,
                                                                     bool overwrite) {
  Bytes der = cert.to_der();
  LUMVAR_INFO(kStoreTarget, fmt::format("Writing X509 cert to {}", path.string()));
  return write_to_file(der, path, overwrite);
}

std::expected<CertificateAndKey, std::string> CertificateStore::create_own_cert_and_key(const X509Data& data) const {
  const fs::path cert_path = own_cert_file();
  const fs::path key_path = own_key_file();
  // Both files are checked before anything is written: a new certificate next to an
  // old key (or the reverse) would pair a certificate with a key it does not belong to.
  if (path_exists(cert_path)) return safeguard(cert_path);
  if (path_exists(key_path)) return safeguard(key_path);

  auto made = create_self_signed_certificate(data);
  if (!made) return std::unexpected(made.error());

  const fs::path key_dir = key_path.parent_path();
  if (!key_dir.empty()) {
    std::error_code ec;
    // This must be read before ensure_dir, which would make the folder exist in every case.
    const bool existed = fs::exists(key_dir, ec);
    if (auto dir = ensure_dir(key_dir); !dir) return std::unexpected(dir.error());
    // A folder made here, or the PKI folder's own, is closed to other users.
    const auto relative = fs::relative(fs::weakly_canonical(key_dir, ec), fs::weakly_canonical(pki_path, ec), ec);
    // Both paths are resolved before they are compared. With a PKI folder "pki", the key folder
    // "pki/private" gives "private" and is inside, while a folder beside it gives a path starting
    // with ".." and is outside.
    const bool inside_pki = !ec && !relative.empty() && *relative.begin() != "..";
    // An existing folder outside the PKI folder keeps its permissions, as other programs may use
    // it. An error here is ignored; the key file has its own private mode.
    if (!existed || inside_pki) fs::permissions(key_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }

  if (auto written = write_cert(made->certificate, cert_path, false); !written) return std::unexpected(written.error());
  SecureBytes der = made->key.to_pkcs8_der();
  SecureBytes pem = detail::write_pem("PRIVATE KEY", der);
  if (auto written = write_to_file(pem, key_path, false, FileAccess::Private); !written) {
    return std::unexpected(written.error());
  }
  return made;
}

// The certificate and key in the result are either both set or both empty. Failures are logged,
// not returned, and the store itself is handed back in every case.
OpenedStore CertificateStore::open_with_own_cert(const fs::path& pki_path, const std::optional<fs::path>& own_cert_path,
                                                 const std::optional<fs::path>& own_key_path,
                                                 const std::optional<X509Data>& create) {
  OpenedStore opened{CertificateStore(pki_path), std::nullopt, std::nullopt};
  // The two paths are taken as a pair; if only one is given, the store keeps its defaults for
  // both.
  if (own_cert_path && own_key_path) {
    opened.store.own_cert_path = *own_cert_path;
    opened.store.own_key_path = *own_key_path;
  }
  if (!opened.store.ensure_pki_path()) {
    LUMVAR_ERROR(kStoreTarget,
                 "Folder for storing certificates cannot be examined so server has no application instance certificate "
                 "or private key.");
    return opened;
  }
  auto cert = opened.store.read_own_cert();
  auto key = opened.store.read_own_pkey();
  if (cert && key) {
    opened.cert = std::move(*cert);
    opened.key = std::move(*key);
    return opened;
  }
  // Creation is tried when either file could not be read. A file that exists but is damaged is not
  // replaced, because create_own_cert_and_key refuses existing files and that error is logged.
  if (create) {
    LUMVAR_INFO(kStoreTarget, "Creating sample application instance certificate and private key");
    auto made = opened.store.create_own_cert_and_key(*create);
    if (!made) {
      LUMVAR_ERROR(kStoreTarget, fmt::format("Certificate creation failed, error = {}", made.error()));
      return opened;
    }
    opened.cert = std::move(made->certificate);
    opened.key = std::move(made->key);
    return opened;
  }
  // In the else branch exactly one of the two failed. error() may be called only on that one, as
  // calling it on an object holding a value is undefined.
  if (!cert && !key) {
    LUMVAR_ERROR(kStoreTarget, fmt::format("Failed to get cert and private key: {}, {}", cert.error(), key.error()));
  } else {
    LUMVAR_ERROR(kStoreTarget, fmt::format("Failed to get cert or private key: {}", !cert ? cert.error() : key.error()));
  }
  return opened;
}

// The checks run in a fixed order and the first failure decides the status. The folder decision
// comes first and may write a file; the later checks only read.
Status CertificateStore::validate_or_reject_cert(const X509Certificate& cert, SecurityPolicy policy,
                                                 std::optional<std::string_view> hostname,
                                                 std::optional<std::string_view> application_uri) const {
  const std::string name = cert_file_name(cert);
  LUMVAR_DEBUG(kStoreTarget, fmt::format("Validating cert with name on disk {}", name));

  const fs::path rejected = rejected_certs_dir();
  if (!path_exists(rejected)) {
    std::string text = fmt::format("Path for rejected certificates {} does not exist", rejected.string());
    LUMVAR_ERROR(kStoreTarget, text);
    return fail(status::BadUnexpectedError, text);
  }
  // The rejected folder is consulted before the trusted one, so a certificate present in both is
  // refused.
  if (path_exists(rejected / name)) {
    std::string text = fmt::format("Certificate {} is untrusted because it resides in the rejected directory", name);
    LUMVAR_WARN(kStoreTarget, text);
    return fail(status::BadSecurityChecksFailed, text);
  }
  const fs::path trusted = trusted_certs_dir();
  if (!path_exists(trusted)) {
    std::string text = fmt::format("Path for trusted certificates {} does not exist", trusted.string());
    LUMVAR_ERROR(kStoreTarget, text);
    return fail(status::BadUnexpectedError, text);
  }
  const fs::path on_disk = trusted / name;
  if (!path_exists(on_disk)) {
    if (trust_unknown_certs) {
      // The result of the write is ignored because the comparison below covers it: if nothing was
      // stored, no match is found and the certificate is refused.
      LUMVAR_WARN(kStoreTarget, fmt::format("Certificate {} is unknown but policy will store it into the trusted directory", name));
      (void)write_cert(cert, on_disk, true);
    } else {
      // The peer is refused whether or not this write succeeds. Once stored, its next attempt ends
      // at the rejected-folder test with BadSecurityChecksFailed instead of
      // BadCertificateUntrusted. Moving the file to the trusted folder under the same name lets a
      // later attempt get past the folder checks.
      LUMVAR_WARN(kStoreTarget,
                  fmt::format("Certificate {} is unknown and untrusted so it will be stored in rejected directory", name));
      (void)write_cert(cert, rejected / name, true);
      return fail(status::BadCertificateUntrusted, fmt::format("Certificate {} is unknown and untrusted", name));
    }
  }

  // Finding the right file name is not enough, since a file's content need not fit its name. The
  // flag stays false unless the stored certificate can be read and its encoding equals the
  // presented one.
  bool matches = false;
  if (!path_exists(on_disk)) {
    LUMVAR_TRACE(kStoreTarget, "Cannot find cert on disk");
  } else if (auto stored = read_cert_file(on_disk); !stored) {
    LUMVAR_TRACE(kStoreTarget, fmt::format("Cannot read cert from disk {} - {}", quoted(on_disk), stored.error()));
  } else {
    LUMVAR_TRACE(kStoreTarget, "Comparing cert on disk to memory");
    Bytes a = stored->to_der(), b = cert.to_der();
    // Two failed encodings would both be empty and compare equal, so an empty one does not count
    // as a match.
    matches = !a.empty() && a == b;
  }
  if (!matches) {
    std::string text = fmt::format(
        "Certificate in memory does not match the one on disk {} so cert will automatically be treated as untrusted",
        on_disk.string());
    LUMVAR_ERROR(kStoreTarget, text);
    return fail(status::BadUnexpectedError, text);
  }

  auto bits = cert.key_length();
  if (!bits) {
    std::string text = fmt::format("Cannot read key length from certificate {}", name);
    LUMVAR_ERROR(kStoreTarget, text);
    return fail(status::BadSecurityChecksFailed, text);
  }
  if (!policy.is_valid_key_length(*bits)) {
    std::string text =
        fmt::format("Certificate {} has an invalid key length {} for the policy {}", name, *bits, policy.name());
    LUMVAR_WARN(kStoreTarget, text);
    return fail(status::BadSecurityChecksFailed, text);
  }
  // This switch drops the time, host name and URI checks only. The folder, byte comparison and key
  // length checks have already passed at this point.
  if (skip_verify_certs) {
    LUMVAR_DEBUG(kStoreTarget, fmt::format("Skipping additional verifications for certificate {}", name));
    return {};
  }
  if (check_time) {
    if (auto valid = cert.is_time_valid(std::chrono::system_clock::now()); !valid) return valid;
  }
  // An absent host name or application URI means that the caller has nothing to compare, and that
  // check is left out.
  if (hostname) {
    if (auto valid = cert.is_hostname_valid(*hostname); !valid) return valid;
  }
  if (application_uri) {
    if (auto valid = cert.is_application_uri_valid(*application_uri); !valid) return valid;
  }
  return {};
}

}  // namespace tarnwick_crypto
