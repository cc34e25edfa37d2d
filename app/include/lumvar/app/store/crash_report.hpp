#pragma once
// Crash reports: a plain-text file per crash in the per-user "crash" folder, the newest ten
// kept, the user's home folder hidden.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace lumvar::app::store {

inline constexpr std::size_t kCrashMessageLimit = 2000;  // characters
inline constexpr std::size_t kCrashReportsKept = 10;

// The product's version ("major.minor.patch") and the short revision of the source it was built
// from (seven hex digits, "unknown" outside a checkout); crash reports and About show both.
std::string_view app_version();
std::string_view build_revision();

std::string crash_report_text(std::string_view location, std::string_view message, std::string_view thread,
                              std::string_view backtrace, std::uint64_t unix_seconds,
                              const std::optional<std::filesystem::path>& home);

// "YYYY-MM-DD HH:MM:SS UTC" of the proleptic Gregorian calendar.
std::string utc_time_text(std::uint64_t unix_seconds);

// The first `limit` characters (not bytes) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit);

// "crash-<n>.txt" with n a decimal number (optional "+", digits, fits 64 bits); else nothing.
std::optional<std::uint64_t> crash_report_number(std::string_view file_name);

// Writes crash-<seconds>.txt, never over an earlier report: a name already taken (two crashes
// in one second) moves on to the next free number. Then keeps the ten highest numbers. Every
// failure is swallowed: the caller is a dying process. Answers the path written, if any.
std::optional<std::filesystem::path> write_crash_report(const std::filesystem::path& folder, std::string_view text,
                                                        std::uint64_t unix_seconds);

// Turns the reports that signal handlers left in the folder into crash reports (the frames
// demangled, the home folder shortened, the oldest beyond ten removed), removes them and logs
// each; the reports written.
std::vector<std::filesystem::path> complete_pending_crash_reports(const std::filesystem::path& crash_folder,
                                                                  const std::optional<std::filesystem::path>& home);
// Finishes the last run's pending reports, then installs the process's crash hook: an uncaught
// exception is reported and logged "panic at …: …" at once, a signal leaves a pending report;
// then the previous handler.
void install_panic_hook(std::filesystem::path crash_folder, std::optional<std::filesystem::path> home);

}  // namespace lumvar::app::store
