/*
 * Replaces a file's contents in one step, so a reader of the path finds either the old bytes or
 * the new ones. The bytes go to a temporary file, are flushed to disk, and the temporary is then
 * renamed over the path. The shorter overloads fill in a temporary name and an empty write
 * callback and end in the last one.
 */
#include "lumvar/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace lumvar {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the
// remaining 6. An empty callback falls back to the system write.
bool write_all(int fd, std::string_view bytes, const WriteCall& write) {
  while (!bytes.empty()) {
    const ssize_t n = write ? write(fd, bytes.data(), bytes.size()) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so one is supplied for last_error to report.
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  auto tmp = path;
  tmp += ".tmp";
  return tmp;
}

std::filesystem::path unique_temporary_beside(const std::filesystem::path& path) {
  static std::atomic<unsigned long long> next{0};
  auto tmp = path;
  // The process id separates processes and the counter separates calls within one: the first call
  // for "a.json" in process 41 gives "a.json.41-0.tmp".
  tmp += "." + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1)) + ".tmp";
  return tmp;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                  FileAccess access) {
  return replace_file(path, bytes, access, temporary_beside(path));
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                  FileAccess access, const std::filesystem::path& temporary) {
  return replace_file(path, bytes, access, temporary, WriteCall{});
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                  FileAccess access, const std::filesystem::path& temporary,
                                                  const WriteCall& write) {
  const bool private_file = access == FileAccess::Private;
  const auto fail = [&](std::error_code e) -> std::expected<void, std::error_code> {
    ::unlink(temporary.c_str());
    // The caller's last_error() was evaluated before this lambda ran, so the unlink cannot
    // overwrite the reported errno.
    return std::unexpected(e);
  };
  {
    Fd file;
    do {
      file.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       private_file ? 0600 : 0666);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) return std::unexpected(last_error());
    // An earlier, wider file of the same name keeps its mode through O_CREAT: narrow it.
    if (private_file) {
      int rc;
      do rc = ::fchmod(file.fd, 0600);
      while (rc != 0 && errno == EINTR);
      if (rc != 0) return fail(last_error());
    }
    if (!write_all(file.fd, bytes, write)) return fail(last_error());
    if (::fsync(file.fd) != 0) return fail(last_error());
    const int fd = file.fd;
    // Giving up the descriptor first keeps the destructor from closing it a second time.
    file.fd = -1;
    if (::close(fd) != 0) return fail(last_error());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(last_error());
  // The rename is durable only once the folder's entry is flushed too.
  const auto parent = path.parent_path();
  Fd dir;
  dir.fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A file system that cannot flush a folder has replaced the file all the same.
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

// Recurses to the nearest existing ancestor, then creates downwards. Folders already there keep
// their mode. The recursion stops at an empty path or at the root, which is its own parent.
std::expected<void, std::error_code> make_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  if (auto parent = folder.parent_path(); parent != folder) {
    if (auto made = make_private_folders(parent); !made) return made;
  }
  // EEXIST counts as success because another process may create the folder after the check above.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  return {};
}

}  // namespace lumvar
