#pragma once
// The mark of a recording that a program still writes: its recorder holds an flock(2) on
// "recording.lock" in the folder from before the first recording.json to after the last. The
// kernel lets the lock go with the process however it ends (stopped, killed, crashed), so a
// program that can take the lock knows that no one writes the folder: another copy of the
// program on the same recordings folder leaves a live recording to its writer.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace opc_engine::recording {

inline constexpr std::string_view kLockFileName = "recording.lock";

struct LockRefusal {
  bool held = false;  // by another open of the file: another program's recorder, or another of ours
  std::string cause;  // the system's text when the lock could not be tried
};

class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // Taken at once, or refused: never waits for a holder.
  static std::expected<FolderLock, LockRefusal> take(const std::filesystem::path& folder);

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace opc_engine::recording
