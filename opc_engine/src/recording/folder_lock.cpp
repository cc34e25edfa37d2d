#include "recording/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace opc_engine::recording {

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor lets the lock go.
FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FolderLock, LockRefusal> FolderLock::take(const std::filesystem::path& folder) {
  const auto path = folder / kLockFileName;
  int fd;
  // Close-on-exec: a program this one starts must not hold the recording open after it ends.
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(LockRefusal{false, std::strerror(errno)});
  FolderLock lock(fd);
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    return std::unexpected(LockRefusal{e == EWOULDBLOCK, std::strerror(e)});
  }
  return lock;
}

FolderLock::Writer FolderLock::writer(const std::filesystem::path& folder) {
  const auto path = folder / kLockFileName;
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  while (fd < 0 && errno == EINTR);
  // A recorder makes the file before it writes anything the folder is listed by.
  if (fd < 0) return errno == ENOENT ? Writer::None : Writer::Unknown;
  int rc;
  do rc = ::flock(fd, LOCK_SH | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  const int e = errno;
  ::close(fd);
  if (rc == 0) return Writer::None;
  return e == EWOULDBLOCK ? Writer::Writing : Writer::Unknown;
}

}  // namespace opc_engine::recording
