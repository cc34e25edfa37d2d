/*
 * Follows a crash report from its text to its file on disk. Formatting and naming are checked
 * first with plain function calls, then the limit on kept reports, and last the whole route with
 * child processes that really die. A fatal signal leaves a raw pending file, which
 * complete_pending_crash_reports turns into a readable report later, while an uncaught exception
 * yields the finished report at once. The tests share no state: those that write files use a
 * TempFolder of their own.
 */
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumvar/app/platform/crash_hook.hpp"
#include "lumvar/app/platform/files.hpp"
#include "lumvar/app/store/crash_report.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::store::store_crash_report_test {
namespace {

using testing::TempFolder;

// A closing newline does not add an empty last line, but an empty line in the middle is kept:
// "a\n\nb\n" gives "a", "" and "b". The line counts below depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Directory iteration has no fixed order, so the names are sorted to be comparable. The order is
// by byte, which puts "crash-1.log" before "crash-103.txt" because '.' sorts below '0'.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StoreCrashReport, TextLineByLine) {
  // The home folder occurs in both the message and the backtrace, since both must be shortened to
  // "~". The backtrace is passed without a final newline, yet the report must end with one.
  const std::string text = crash_report_text("src/a.cpp:10:5", "boom in /home/ada/x", "opc-engine",
                                             "   0: f\n   1: /home/ada/lib.so(g+0x1)", 951782400, "/home/ada");
  const auto lines = lines_of(text);
  // Seven header lines, an empty line, the heading and two frames make 11. The indexing below
  // needs this count, so the test stops if it differs.
  ASSERT_EQ(lines.size(), 11u) << text;
  EXPECT_EQ(lines[0], "OPC Lumvar crash report");
  // Only the part in brackets is left open, and it must not be empty. The version number itself is
  // fixed here and has to change along with the program's.
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("version: 0\\.1\\.1 \\(.+\\)"));
  EXPECT_EQ(lines[2], "time: 2000-02-29 00:00:00 UTC (unix 951782400)");
  EXPECT_THAT(lines[3], ::testing::StartsWith("os: linux "));
  EXPECT_EQ(lines[4], "thread: opc-engine");
  EXPECT_EQ(lines[5], "location: src/a.cpp:10:5");
  EXPECT_EQ(lines[6], "message: boom in ~/x");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "backtrace:");
  EXPECT_EQ(lines[10], "   1: ~/lib.so(g+0x1)");
  EXPECT_EQ(text.back(), '\n');

  // A home of one character is left alone.
  EXPECT_NE(crash_report_text("l", "/etc", "main", "", 0, "/").find("message: /etc"), std::string::npos);
}

TEST(StoreCrashReport, TimesAndMessageLimit) {
  // Covers the epoch, the leap day of 2000 (a century year that is a leap year because 400 divides
  // it), the last second of a day and a date past the signed 32-bit range. 951782400 is 11016
  // whole days, hence midnight.
  struct Case {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {1781395199, "2026-06-13 23:59:59 UTC"},
      {4102444800, "2100-01-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_time_text(c.seconds), c.text) << c.seconds;

  const std::string long_text(5000, 'x');
  EXPECT_EQ(first_characters(long_text, kCrashMessageLimit).size(), 2000u);
  // The limit counts characters, not bytes: two of the three two-byte characters remain, which is
  // four bytes. Cutting at two bytes would leave one character.
  EXPECT_EQ(first_characters("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

TEST(StoreCrashReport, ReportNames) {
  // A leading plus sign is accepted, a minus sign is not. The largest 64-bit value is still a
  // number, and one more gives nullopt instead of wrapping to 0.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {"crash-100.txt", 100},
      {"crash-+7.txt", 7},
      {"crash-18446744073709551615.txt", 18446744073709551615ull},
      {"crash-18446744073709551616.txt", std::nullopt},
      {"crash-abc.txt", std::nullopt},
      {"crash-.txt", std::nullopt},
      {"crash-1.log", std::nullopt},
      {"crash--1.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_report_number(c.name), c.number) << c.name;
}

TEST(StoreCrashReport, KeepsTheTenNewestAndLosesNone) {
  TempFolder dir;
  // Twelve reports are on disk before the new one. Writing number 200 makes thirteen, so 100, 101
  // and 102 must go and 103 to 111 stay with it. Files whose name holds no report number are
  // neither counted nor removed.
  for (int n = 100; n <= 111; ++n) std::ofstream(dir / fmt::format("crash-{}.txt", n)) << n;
  for (const char* other : {"crash-abc.txt", "crash-.txt", "crash-1.log"}) std::ofstream(dir / other) << "keep";
  ASSERT_TRUE(write_crash_report(dir.path(), "new", 200));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"crash-.txt", "crash-1.log", "crash-103.txt", "crash-104.txt", "crash-105.txt",
                                      "crash-106.txt", "crash-107.txt", "crash-108.txt", "crash-109.txt",
                                      "crash-110.txt", "crash-111.txt", "crash-200.txt", "crash-abc.txt"}));

  // Two crashes in one second: the second report takes the next free name.
  TempFolder same;
  // Both calls pass the second 500. The first file must keep its content, so the second report
  // moves on to 501.
  const auto first = write_crash_report(same.path(), "first", 500);
  const auto second = write_crash_report(same.path(), "second", 500);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "crash-500.txt");
  EXPECT_EQ(second->filename(), "crash-501.txt");
  EXPECT_EQ(platform::read_file(*first).value(), "first");
}

TEST(StoreCrashReport, ThreadNames) {
  // Linux gives the first thread the program's name, so "main" has to come from the function
  // itself. The check holds only while the test runs on that thread.
  EXPECT_EQ(platform::current_thread_name(), "main");
  std::string named, unnamed;
  // The immediate join orders the write to named before the read below.
  std::thread([&] {
    pthread_setname_np(pthread_self(), "opc-secrets");
    named = platform::current_thread_name();
  }).join();
  EXPECT_EQ(named, "opc-secrets");
}

TEST(StoreCrashReport, PendingSignalReportsAreFinishedAtTheNextStart) {
  TempFolder dir;
  std::filesystem::create_directories(dir / "crash");
  // The raw form a signal leaves behind: time in plain seconds, symbols still mangled, frames
  // without numbers and the home folder spelled out. Each of these is rewritten in the finished
  // report.
  std::ofstream(dir / "crash" / "pending-4242.crash")
      << "location: signal SEGV at address 0x10\n"
         "message: SIGSEGV: Segmentation fault\n"
         "thread: opc-engine\n"
         "time: 1781395199\n"
         "backtrace:\n"
         "/home/ada/bin/opc-lumvar(_ZN6lumvar3app5crashEv+0x12)[0x55d0]\n"
         "/lib/libc.so.6(+0x3c)[0x7f00]\n";
  // Cut off before its location: nothing to report, but it goes all the same.
  std::ofstream(dir / "crash" / "pending-17.crash") << "locat";
  // The part after "pending-" is not a number, so the file is left alone and appears again in the
  // listing below.
  std::ofstream(dir / "crash" / "pending-x.crash") << "not ours";
  const auto written = complete_pending_crash_reports(dir / "crash", std::filesystem::path("/home/ada"));
  ASSERT_EQ(written.size(), 1u);
  // Named after the time stored in the pending file, not after the time at which it was finished.
  EXPECT_EQ(written.front().filename(), "crash-1781395199.txt");
  EXPECT_EQ(names_in(dir / "crash"), (std::vector<std::string>{"crash-1781395199.txt", "pending-x.crash"}));
  const auto lines = lines_of(platform::read_file(written.front()).value());
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[2], "time: 2026-06-13 23:59:59 UTC (unix 1781395199)");
  EXPECT_EQ(lines[4], "thread: opc-engine");
  EXPECT_EQ(lines[5], "location: signal SEGV at address 0x10");
  EXPECT_EQ(lines[6], "message: SIGSEGV: Segmentation fault");
  // The frame gets a number from 0, the symbol is demangled and the home folder becomes "~".
  // Offset and address stay as they were. The next frame has no symbol and only gains its number.
  EXPECT_EQ(lines[9], "   0: ~/bin/opc-lumvar(lumvar::app::crash()+0x12)[0x55d0]");
  EXPECT_EQ(lines[10], "   1: /lib/libc.so.6(+0x3c)[0x7f00]");
}

// Gives the content only when the folder holds exactly one file. Otherwise it returns a text such
// as "2 reports", so the caller's check fails with the count in its output. Being exact, it also
// catches a crash that leaves two files.
std::string only_report(const std::filesystem::path& folder) {
  std::vector<std::string> names = names_in(folder);
  if (names.size() != 1) return fmt::format("{} reports", names.size());
  return platform::read_file(folder / names.front()).value_or("");
}

// The report is written by the dying child; the parent finds it on disk.
TEST(StoreCrashReportDeathTest, AbortLeavesAReportWithItsBacktrace) {
  // The fast style forks without starting the program again, so the child writes into the folder
  // the parent made. A restarted child would run the test from its beginning and build a
  // TempFolder of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempFolder dir;
  // The hook is installed inside the statement so that it exists only in the child. The parent
  // keeps its normal signal handling.
  EXPECT_DEATH(
      {
        install_panic_hook(dir / "crash", std::nullopt);
        std::abort();
      },
      "");
  // The handler itself only wrote what it could without allocating; the next start finishes it.
  const auto left = names_in(dir / "crash");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(platform::is_signal_report_name(left.front())) << left.front();
  const auto finished = complete_pending_crash_reports(dir / "crash", std::nullopt);
  ASSERT_EQ(finished.size(), 1u);
  const std::string report = only_report(dir / "crash");
  EXPECT_THAT(report, ::testing::StartsWith("OPC Lumvar crash report\n")) << report;
  EXPECT_THAT(report, ::testing::HasSubstr("message: SIGABRT: Aborted"));
  EXPECT_THAT(report, ::testing::HasSubstr("thread: main"));
  const auto at = report.find("backtrace:\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_THAT(report.substr(at), ::testing::HasSubstr("   0: "));
  // The frames must name the test program itself, so this text has to follow if the test binary is
  // renamed.
  EXPECT_THAT(report.substr(at), ::testing::HasSubstr("lumvar_app_tests"));
}

// No call to complete_pending_crash_reports is needed: this route writes the finished report while
// dying. Since only_report accepts a single file, the end of the process must not add a pending
// one.
TEST(StoreCrashReportDeathTest, UncaughtExceptionOnAThreadIsReportedWithItsText) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempFolder dir;
  EXPECT_DEATH(
      {
        install_panic_hook(dir / "crash", std::nullopt);
        std::thread([] {
          pthread_setname_np(pthread_self(), "opc-worker");
          throw std::runtime_error(std::string(3000, 'e'));
        }).join();
      },
      "");
  const std::string report = only_report(dir / "crash");
  EXPECT_THAT(report, ::testing::HasSubstr("location: uncaught exception std::runtime_error\n")) << report;
  // The newline right after 2000 letters proves the cut: the exception text has 3000, and a longer
  // message would not match.
  EXPECT_THAT(report, ::testing::HasSubstr("message: " + std::string(2000, 'e') + "\n"));
  EXPECT_THAT(report, ::testing::HasSubstr("thread: opc-worker"));
}

TEST(StoreCrashReportDeathTest, SegmentationFaultIsReported) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempFolder dir;
  EXPECT_DEATH(
      {
        install_panic_hook(dir / "crash", std::nullopt);
        ::raise(SIGSEGV);
      },
      "");
  (void)complete_pending_crash_reports(dir / "crash", std::nullopt);
  const std::string report = only_report(dir / "crash");
  EXPECT_THAT(report, ::testing::HasSubstr("message: SIGSEGV: Segmentation fault"));
  // The signal is raised by hand, not caused by a bad access, so the address has no expected value
  // and only its prefix is checked.
  EXPECT_THAT(report, ::testing::HasSubstr("location: signal SEGV at address 0x"));
}

}  // namespace
}  // namespace lumvar::app::store::store_crash_report_test
