#pragma once
// The shell's small system services: the log file, the default log filter, the system
// opener and the crash report listing.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumvar/log.hpp"

namespace lumvar::app::shell {

// The log file: created at the first record (with its folders), kept under the cap by
// moving it aside once as "<name>.1". Failures drop the record: logging never stops the
// program.
class LogFile {
 public:
  static constexpr std::uint64_t kDefaultCap = 1048576;
  explicit LogFile(std::filesystem::path path, std::uint64_t cap = kDefaultCap) : path_(std::move(path)), cap_(cap) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void write(std::string_view record);
  const std::filesystem::path& path() const { return path_; }

 private:
  bool open_locked();
  std::mutex mutex_;
  std::filesystem::path path_;
  std::uint64_t cap_;
  std::uint64_t count_ = 0;
  int fd_ = -1;
};

// warn everywhere, error for the toolkit's font loading and the client's configuration.
lumvar::log::Filter default_log_filter();
// OPC_LUMVAR_LOG's value as a whole, or the default filter when unset or malformed.
lumvar::log::Filter log_filter_from(const std::optional<std::string>& value);

// Starts `program` with `args` as its own argv (never through a shell) and reaps it on a
// detached thread. When it cannot start, a text naming the program and why ("xdg-open was not
// found on this system").
std::optional<std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);
// The argument that hands `path` to a program: a relative path starting with "-" gets "./"
// in front so that it can never read as an option.
std::string path_argument(const std::filesystem::path& path);
// Opens a file or a folder with the desktop's default application (xdg-open).
std::optional<std::string> open_with_system(const std::filesystem::path& path);
// Shows a file in the file manager: the desktop has no portable "select this file", so the
// folder that holds it is opened.
std::optional<std::string> reveal_with_system(const std::filesystem::path& path);

struct CrashReport {
  std::uint64_t number = 0;
  std::filesystem::path path;
  friend bool operator==(const CrashReport&, const CrashReport&) = default;
};
// "crash-<number>.txt" entries of the folder in listing order; an unreadable folder gives none.
std::vector<CrashReport> list_crash_reports(const std::filesystem::path& folder);
// An unsigned decimal with an optional leading "+", white space trimmed; none otherwise.
std::optional<std::uint64_t> parse_report_number(std::string_view text);
// The crash folder's "seen" number; 0 when missing or not a number.
std::uint64_t read_seen_number(const std::filesystem::path& crash_folder);
// The newest report above "seen"; when there is one, "seen" is moved to the greatest number
// first, so each report is offered once.
std::optional<std::filesystem::path> take_unseen_crash_report(const std::filesystem::path& crash_folder);

}  // namespace lumvar::app::shell
