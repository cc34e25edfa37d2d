// Trusted and rejected certificate folders: file names, listing by content, and the two
// decisions that keep the folders exclusive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>

#include <fmt/format.h>

#include "lumvar/atomic_file.hpp"
#include "opc_engine/pki.hpp"
#include "pki/files.hpp"
#include "tarnwick/crypto/x509.hpp"

namespace opc_engine::pki {

namespace fs = std::filesystem;

namespace detail {

// Reads and writes certificate files and moves certificates between the trusted and rejected
// folders. A certificate is identified by its DER bytes, not by its file name:
// list_certificate_files turns each readable DER or PEM file into DER, and
// matching_certificate_files compares those bytes with the wanted ones. trust_certificate and
// reject_certificate both write the new copy first and then remove matching files from the
// opposite folder, so a failed write leaves the earlier decision in place. read_small_file gives
// nothing for a file that cannot be opened, is not regular or is too large.
std::optional<std::vector<std::uint8_t>> read_small_file(const fs::path& path) {
  // Non-blocking, so that a FIFO (or a device) among the certificates opens at once instead of
  // waiting for a writer; the fstat below then passes it over. Reads of a regular file ignore
  // the flag. Symbolic links are followed: a trusted certificate may well be one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::vector<std::uint8_t>> out;
  // The size is checked before the buffer is allocated, so a huge file costs no memory.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxPkiFile) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file that shrank during the read ends early and gives no result instead of a partial one.
    // An empty file gives an empty vector.
    if (got == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

bool write_all(int fd, std::span<const std::byte> bytes) {
  // write may take only part of the bytes, so the span moves on by what was written until it is
  // empty. Empty input succeeds without a call.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace detail

std::expected<void, std::error_code> write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return lumvar::replace_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                              lumvar::FileAccess::Shared);
}

namespace {

// One code point of UTF-8 text; a broken sequence counts as one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. With 0xA9 after
  // it the result is (3 << 6) | 0x29 = 0xE9.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is taken as one byte, which keeps the loop below
  // inside s.
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool dropped(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  // A slash left in the name would make the path point into a subfolder.
  return std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

bool unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool has_certificate_extension(const fs::path& p) {
  auto ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".der" || ext == ".pem" || ext == ".crt" || ext == ".cer";
}

}  // namespace

std::string certificate_file_name(const CertificateSummary& certificate) {
  std::string_view cn = certificate.common_name ? std::string_view(*certificate.common_name) : std::string_view();
  // Kept code points as byte ranges of the original text, so nothing is re-encoded.
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  std::vector<char32_t> points;
  // The limit counts kept code points, not bytes, so dropped characters use none of it.
  for (std::size_t i = 0; i < cn.size() && kept.size() < 64;) {
    auto start = i;
    auto cp = next_code_point(cn, i);
    if (dropped(cp)) continue;
    kept.emplace_back(start, i);
    points.push_back(cp);
  }
  // Spaces are trimmed only at the ends and after the filtering: a common name of " Pump/1 "
  // becomes Pump1.
  std::size_t first = 0, last = kept.size();
  while (first < last && unicode_space(points[first])) ++first;
  while (last > first && unicode_space(points[last - 1])) --last;
  std::string name;
  for (auto k = first; k < last; ++k) name.append(cn.substr(kept[k].first, kept[k].second - kept[k].first));
  // The thumbprint keeps certificates with the same common name apart, and it is the whole name
  // when nothing of the common name is left.
  auto thumbprint = sha1_thumbprint(certificate.der);
  if (name.empty()) return fmt::format("{}.der", thumbprint);
  return fmt::format("{} [{}].der", name, thumbprint);
}

std::vector<CertificateFile> list_certificate_files(const fs::path& folder) {
  std::vector<CertificateFile> out;
  std::error_code ec;
  std::vector<fs::path> paths;
  // Errors go to ec instead of being thrown: a missing folder gives an empty list, and an error
  // midway ends the search with the paths found so far.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (has_certificate_extension(it->path())) paths.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(paths.begin(), paths.end());
  for (auto& p : paths) {
    auto bytes = detail::read_small_file(p);
    if (!bytes) continue;
    // The extension does not decide the format: each file is tried as DER, then as PEM, and
    // skipped if neither fits.
    auto der = tarnwick_crypto::X509Certificate::from_der(*bytes);
    if (!der) der = tarnwick_crypto::X509Certificate::from_pem(*bytes);
    if (!der) continue;
    out.push_back(CertificateFile{std::move(p), der->to_der()});
  }
  return out;
}

std::vector<fs::path> matching_certificate_files(const fs::path& folder, std::span<const std::uint8_t> der) {
  std::vector<fs::path> out;
  for (auto& f : list_certificate_files(folder)) {
    if (std::ranges::equal(f.der, der)) out.push_back(std::move(f.path));
  }
  return out;
}

bool folder_holds_certificate(const fs::path& folder, std::span<const std::uint8_t> der) {
  return !matching_certificate_files(folder, der).empty();
}

std::expected<void, std::error_code> trust_certificate(const fs::path& root, const CertificateSummary& certificate) {
  if (auto laid = pki_layout(root); !laid) return laid;
  auto written = write_file_atomically(root / "trusted" / "certs" / certificate_file_name(certificate), certificate.der);
  if (!written) return written;
  remove_rejected_copies(root, certificate.der);
  return {};
}

void remove_rejected_copies(const fs::path& root, std::span<const std::uint8_t> der) {
  for (const auto& p : matching_certificate_files(root / "rejected" / "certs", der)) {
    // A copy that cannot be deleted is passed over, so that the others are still removed.
    std::error_code ignored;
    fs::remove(p, ignored);
  }
}

std::expected<void, std::error_code> reject_certificate(const fs::path& root, const CertificateSummary& certificate) {
  if (auto laid = pki_layout(root); !laid) return laid;
  auto written = write_file_atomically(root / "rejected" / "certs" / certificate_file_name(certificate), certificate.der);
  if (!written) return written;
  // Matching by content also finds copies that were put there under other names or as PEM.
  for (const auto& p : matching_certificate_files(root / "trusted" / "certs", certificate.der)) {
    std::error_code ignored;
    fs::remove(p, ignored);
  }
  return {};
}

}  // namespace opc_engine::pki
