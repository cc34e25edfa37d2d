/*
 * Turns crashes into text reports and keeps a limited number of them in one folder. Installing the
 * hook first finishes the raw reports left there by an earlier run's signal handler, then
 * registers a callback for crashes in this run. Both paths shorten the message, build the text,
 * write it under a free numbered name and log one line. Each write also prunes the folder, taking
 * the age of a report from the number in its name.
 */
#include "lumvar/app/store/crash_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "lumvar/app/platform/crash_hook.hpp"
#include "lumvar/app/platform/files.hpp"
#include "lumvar/log.hpp"

#ifndef LUMVAR_SOURCE_REVISION
// Used when the build defines no revision. Revisions are cut to seven characters for display,
// which this word just fits.
#define LUMVAR_SOURCE_REVISION "unknown"
#endif

namespace lumvar::app::store {

namespace {

constexpr std::string_view kVersion = "0.1.1";

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// A clock set before 1970 counts as 0; the cast to unsigned would otherwise turn a small negative
// number into a huge one.
std::uint64_t now_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Replaces from left to right and does not search the inserted text again. The search text must
// not be empty: it would match at the same position forever.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(text.substr(start, at - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

// For example, 1700000000 is day 19675 with 80000 seconds left over. That gives era 5, year of era
// 23, day of year 258 and month index 8, so the text is "2023-11-14 22:13:20 UTC".
std::string utc_time_text(std::uint64_t unix_seconds) {
  // Days to civil date (Howard Hinnant's algorithm), valid far beyond any clock's range.
  const auto days = static_cast<std::int64_t>(unix_seconds / 86400);
  const auto rest = unix_seconds % 86400;
  // Moves day zero to 1 March of year 0. A leap day is then the last day of its counted year, and
  // the formulas below need no special case for February.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  // The month index starts at March: 8 is November and 10 is January. January and February belong
  // to the next civil year, which is why the year gains one for them.
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, month, day, rest / 3600, rest % 3600 / 60,
                     rest % 60);
}

// The limit counts code points, not bytes, and the cut falls just before a lead byte, so no UTF-8
// sequence is split. With a limit of 2, "a\xC3\xA9b" keeps its first three bytes.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string_view app_version() { return kVersion; }
std::string_view build_revision() { return std::string_view(LUMVAR_SOURCE_REVISION).substr(0, 7); }

// The home folder is replaced in the finished text, so paths in the message and the location are
// shortened as well as those in the backtrace.
std::string crash_report_text(std::string_view location, std::string_view message, std::string_view thread,
                              std::string_view backtrace, std::uint64_t unix_seconds,
                              const std::optional<std::filesystem::path>& home) {
  std::string text = fmt::format(
      "OPC Lumvar crash report\n"
      "version: {} ({})\n"
      "time: {} (unix {})\n"
      "os: linux {}\n"
      "thread: {}\n"
      "location: {}\n"
      "message: {}\n"
      "\n"
      "backtrace:\n"
      "{}\n",
      app_version(), build_revision(), utc_time_text(unix_seconds), unix_seconds,
      kArch, thread, location, message, backtrace);
  // A one-character home ("/") would turn every path into "~".
  if (home && home->string().size() > 1) text = replace_all(text, home->string(), "~");
  return text;
}

// Reads the number back out of a name that write_crash_report made: "crash-1700000000.txt" gives
// 1700000000. Other names give nullopt, which keeps foreign files out of the pruning.
std::optional<std::uint64_t> crash_report_number(std::string_view name) {
  constexpr std::string_view kPrefix = "crash-", kSuffix = ".txt";
  // The length test demands at least one character between prefix and suffix, so the subtraction
  // in the next step cannot wrap.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for 64 bits passes the digit test and is refused here.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Gives nullopt when the folder or the file cannot be created. If only the file fails, the older
// reports are still pruned.
std::optional<std::filesystem::path> write_crash_report(const std::filesystem::path& folder, std::string_view text,
                                                        std::uint64_t unix_seconds) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  std::optional<std::filesystem::path> written;
  // The time is only the first candidate for the name: if crash-100.txt exists, a second crash in
  // that second goes to crash-101.txt. The search gives up after 1000 numbers.
  for (std::uint64_t n = unix_seconds; n < unix_seconds + 1000 && !written; ++n) {
    const auto path = folder / fmt::format("crash-{}.txt", n);
    // O_EXCL makes the check and the creation one step, so an existing report is not overwritten
    // even if another process picks the same number.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name is worth trying the next number; another error, such as a read-only
      // folder, would most likely repeat.
      if (errno == EEXIST) continue;
      break;
    }
    std::string_view rest = text;
    // write may accept fewer bytes than offered, so the rest is offered again until nothing is
    // left.
    while (!rest.empty()) {
      const ssize_t put = ::write(fd, rest.data(), rest.size());
      if (put <= 0 && errno != EINTR) break;
      if (put > 0) rest.remove_prefix(static_cast<std::size_t>(put));
    }
    ::close(fd);
    written = path;
  }
  // The number comes first in the pair, so the sort is numeric: crash-999.txt counts as older than
  // crash-1000.txt, which sorting by name would reverse.
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> reports;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (auto number = crash_report_number(it->path().filename().string())) reports.emplace_back(*number, it->path());
  }
  std::sort(reports.begin(), reports.end());
  if (reports.size() > kCrashReportsKept) {
    // Removes from the oldest end: with three reports more than the limit, indexes 0, 1 and 2 go.
    for (std::size_t i = 0; i + kCrashReportsKept < reports.size(); ++i) std::filesystem::remove(reports[i].second, ec);
  }
  return written;
}

// Returns the paths of the finished reports. A raw file that cannot be parsed yields no report but
// is removed too, so it does not come back at the next start.
std::vector<std::filesystem::path> complete_pending_crash_reports(const std::filesystem::path& crash_folder,
                                                                  const std::optional<std::filesystem::path>& home) {
  std::vector<std::filesystem::path> written;
  // The names are gathered before any work starts, because the second loop adds and removes files
  // in the same folder, and a listing that is still open may or may not show such changes.
  std::vector<std::filesystem::path> pending;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(crash_folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (platform::is_signal_report_name(it->path().filename().string())) pending.push_back(it->path());
  }
  std::sort(pending.begin(), pending.end());
  for (const auto& path : pending) {
    auto raw = platform::read_file(path);
    // The current time is the fallback; read_signal_report receives the address and can put the
    // time of the crash there.
    std::uint64_t seconds = now_seconds();
    auto event = raw ? platform::read_signal_report(*raw, &seconds) : std::nullopt;
    if (event) {
      const std::string message = first_characters(event->message, kCrashMessageLimit);
      const std::string text =
          crash_report_text(event->location, message, event->thread, event->backtrace, seconds, home);
      if (auto report = write_crash_report(crash_folder, text, seconds)) written.push_back(*report);
      LUMVAR_LOG(lumvar::log::Level::Error, "opc_lumvar::crash",
                 fmt::format("the last run ended with {}: {}", event->location, message));
    }
    std::filesystem::remove(path, ec);
  }
  return written;
}

void install_panic_hook(std::filesystem::path crash_folder, std::optional<std::filesystem::path> home) {
  // What the last run's signal handler could not do, its report is finished now.
  (void)complete_pending_crash_reports(crash_folder, home);
  // This copy must be made before the call. The lambda moves crash_folder into its capture, and
  // the order in which arguments are evaluated is not fixed.
  const auto signal_folder = crash_folder;
  platform::install_crash_hook(
      [crash_folder = std::move(crash_folder), home = std::move(home)](const platform::CrashEvent& event) {
        const std::string message = first_characters(event.message, kCrashMessageLimit);
        const std::string text =
            crash_report_text(event.location, message, event.thread, event.backtrace, now_seconds(), home);
        (void)write_crash_report(crash_folder, text, now_seconds());
        LUMVAR_LOG(lumvar::log::Level::Error, "opc_lumvar::crash",
                   fmt::format("panic at {}: {}", event.location, message));
      },
      signal_folder);
}

}  // namespace lumvar::app::store
