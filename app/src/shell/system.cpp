/*
 * Keeps a size-capped log file, picks the log filter, hands paths to the desktop's opener and
 * finds crash reports not yet taken. Log writes share one descriptor and byte count under a mutex,
 * and the file is opened by the first write. Opening or revealing a path ends in spawn_detached,
 * whose result is an error text, or nothing when the program started. Crash reports are numbered
 * files, and a file named "seen" beside them remembers the greatest number handled between runs.
 */
#include "lumvar/app/shell/system.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lumvar/atomic_file.hpp"

extern char** environ;

namespace lumvar::app::shell {

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must hold mutex_ and have no descriptor open, since fd_ is overwritten here.
bool LogFile::open_locked() {
  // The log folder may be the first thing made under the config folder, which holds the secret key.
  if (path_.has_parent_path()) (void)lumvar::make_private_folders(path_.parent_path());
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return false;
  struct stat st {};
  // The file may hold records from an earlier run, so the count starts from its real size and the
  // cap covers those bytes too.
  count_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void LogFile::write(std::string_view record) {
  if (record.empty()) return;
  std::lock_guard lock(mutex_);
  if (fd_ < 0 && !open_locked()) return;
  // A record is never split over two files. With a cap of 100 and 90 bytes written, a 20-byte
  // record moves the file aside first; a 150-byte record still goes whole into an empty file.
  if (count_ > 0 && count_ + record.size() > cap_) {
    ::close(fd_);
    // Cleared before reopening, so that if the open fails the next write tries again and the
    // destructor does not close a stale descriptor.
    fd_ = -1;
    std::filesystem::path older = path_;
    // The rename replaces an earlier ".1", so one older file is kept at most.
    older += ".1";
    (void)std::rename(path_.c_str(), older.c_str());
    count_ = 0;
    if (!open_locked()) return;
  }
  std::size_t done = 0;
  while (done < record.size()) {
    const ssize_t n = ::write(fd_, record.data() + done, record.size() - done);
    if (n < 0) {
      // A signal can interrupt the write before any byte is taken; the same bytes are then tried
      // again.
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  count_ += record.size();
}

lumvar::log::Filter default_log_filter() {
  return lumvar::log::Filter::parse("warn,ui_kit::fonts=error,tarnwick_client::config=error").filter;
}

// An unset value and one that does not parse both give the default filter, while a value set to
// empty turns logging off.
lumvar::log::Filter log_filter_from(const std::optional<std::string>& value) {
  if (!value) return default_log_filter();
  if (value->empty()) return lumvar::log::Filter(lumvar::log::Level::Off);
  auto parsed = lumvar::log::Filter::parse(*value);
  if (parsed.error) return default_log_filter();
  return parsed.filter;
}

// A path such as "-x.txt" would be read as an option by the program it is passed to, so it becomes
// "./-x.txt".
std::string path_argument(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (!text.empty() && text.front() == '-') return "./" + text;
  return text;
}

std::optional<std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of owned, which must not change or go away before the
  // spawn call returns.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // The system's bare "No such file or directory" names neither the program nor what was missing.
  if (rc == ENOENT) return fmt::format("{} was not found on this system", program);
  if (rc != 0) return fmt::format("{} could not be started: {}", program, std::strerror(rc));
  try {
    // Some thread has to wait for the child, or it stays a zombie after it exits. The exit status
    // is dropped, so a program that starts and then fails is not reported.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The child is left unwaited; it is reaped when the program ends.
  }
  return std::nullopt;
}

std::optional<std::string> open_with_system(const std::filesystem::path& path) {
  return spawn_detached("xdg-open", {path_argument(path)});
}

// A path that is not a directory, or cannot be examined, opens its parent folder. A bare
// "notes.txt" has an empty parent, which becomes ".".
std::optional<std::string> reveal_with_system(const std::filesystem::path& path) {
  std::error_code ec;
  const auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  return open_with_system(folder.empty() ? std::filesystem::path(".") : folder);
}

// Takes digits with at most one leading plus: "+7" gives 7, while "", "-7", "7a" and numbers too
// large for 64 bits give nothing.
std::optional<std::uint64_t> parse_report_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<CrashReport> list_crash_reports(const std::filesystem::path& folder) {
  std::vector<CrashReport> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    constexpr std::string_view prefix = "crash-", suffix = ".txt";
    // The length test keeps the prefix and suffix from overlapping, which would make the
    // subtraction below wrap around.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const auto number = parse_report_number(
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (number) out.push_back({*number, folder / name});
  }
  return out;
}

std::uint64_t read_seen_number(const std::filesystem::path& crash_folder) {
  std::ifstream in(crash_folder / "seen", std::ios::binary);
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  std::string_view s = text.view();
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return 0;
  s = s.substr(first, s.find_last_not_of(blanks) - first + 1);
  return parse_report_number(s).value_or(0);
}

// Returns the unseen report with the greatest number and marks everything up to the greatest
// number as seen. With 3 seen and reports 4 and 6 present, it returns 6 and stores 6, so 4 is not
// offered later. If "seen" cannot be written, the path is still returned.
std::optional<std::filesystem::path> take_unseen_crash_report(const std::filesystem::path& crash_folder) {
  const std::uint64_t seen = read_seen_number(crash_folder);
  std::optional<CrashReport> newest;
  for (auto& r : list_crash_reports(crash_folder)) {
    if (r.number <= seen) continue;
    if (!newest || std::tie(r.number, r.path) > std::tie(newest->number, newest->path)) newest = r;
  }
  if (!newest) return std::nullopt;
  std::uint64_t greatest = 0;
  for (const auto& r : list_crash_reports(crash_folder)) greatest = std::max(greatest, r.number);
  if (std::FILE* f = std::fopen((crash_folder / "seen").c_str(), "wb")) {
    const std::string digits = fmt::format("{}", greatest);
    (void)std::fwrite(digits.data(), 1, digits.size(), f);
    std::fclose(f);
  }
  return newest->path;
}

}  // namespace lumvar::app::shell
