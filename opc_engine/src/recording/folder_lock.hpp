#pragma once
// The mark of a recording that a program still writes: its recorder holds an flock(2) on
// "recording.lock" in the folder from before the first recording.json to after the last. The
// kernel lets the lock go with the process however it ends (stopped, killed, crashed), so a
// program that can take the lock knows that no one writes the folder: another copy of the
// program on the same recordings folder leaves a live recording to its writer.

#include <cstdint>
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

  // Whether a recorder holds the folder's lock now, told without holding it: the lock file is
  // neither made nor replaced, and the writer's lock is never let go. The test asks for a shared
  // lock, which no recorder's exclusive one allows; had, it shows that no one writes and is let
  // go at once. It never stands in a writer's way: a recorder locks only the folder it has just
  // made, before its first recording.json, and only a folder with one is ever tested. Unknown
  // when the file system cannot tell.
  enum class Writer : std::uint8_t { None, Writing, Unknown };
  static Writer writer(const std::filesystem::path& folder);

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace opc_engine::recording
