/*
 * Reads a whole file into a string through a POSIX descriptor, retrying calls that a signal
 * interrupts and handing the errno of any other failed open or read back as an error_code.
 */
#include "lumvar/app/platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lumvar::app::platform {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::error_code(error, std::generic_category()));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace lumvar::app::platform
