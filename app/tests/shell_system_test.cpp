/*
 * Exercises the shell's system-facing helpers against real folders, child processes and threads,
 * plus the toast timing, which runs on plain numbers. Crash reports and the log file keep their
 * state on disk, so the order of calls within a test matters: each step builds on the files the
 * previous one left. Child processes and jobs finish at their own pace and are polled with a
 * bounded number of short sleeps. The toast is a state that toast_step changes, so its times must
 * be fed in rising order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include "lumvar/app/shell/job.hpp"
#include "lumvar/app/shell/system.hpp"
#include "lumvar/app/shell/toast.hpp"
#include "shell_test_util.hpp"

namespace shell = lumvar::app::shell;

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void touch(const std::filesystem::path& p, std::string_view text = "") { std::ofstream(p) << text; }
}  // namespace

TEST(ShellCrashReports, OnlyWellFormedNumbersAreListed) {
  shell::TempDir dir;
  // The number may carry a plus sign but not a minus sign, must have digits and nothing after
  // them, and must fit 64 bits: 18446744073709551616 is 2^64, one more than the largest value.
  for (const char* name : {"crash-+7.txt", "crash-.txt", "crash--3.txt", "crash-18446744073709551616.txt",
                           "crash-+7.log", "crash-+.txt", "crash-12a.txt", "notes.txt"}) {
    touch(dir.path() / name);
  }
  EXPECT_EQ(shell::list_crash_reports(dir.path()),
            (std::vector<shell::CrashReport>{{7, dir.path() / "crash-+7.txt"}}));
  EXPECT_TRUE(shell::list_crash_reports(dir.path() / "missing").empty());
}

TEST(ShellCrashReports, SeenNumberIsTrimmedAndDefaultsToZero) {
  // Surrounding blanks and a plus sign are accepted; text that is not one whole unsigned number
  // counts as 0.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {" 12 \n", 12}, {"+5", 5}, {"twelve", 0}, {"", 0}, {"-1", 0}, {"1 2", 0}};
  for (const auto& [text, want] : cases) {
    shell::TempDir dir;
    touch(dir.path() / "seen", text);
    EXPECT_EQ(shell::read_seen_number(dir.path()), want) << text;
  }
  shell::TempDir empty;
  EXPECT_EQ(shell::read_seen_number(empty.path()), 0u);
}

TEST(ShellCrashReports, EachReportIsOfferedOnce) {
  shell::TempDir dir;
  touch(dir.path() / "crash-5.txt");
  touch(dir.path() / "crash-9.txt");
  // The highest number is offered and stored as seen, which also retires report 5 without ever
  // offering it.
  EXPECT_EQ(shell::take_unseen_crash_report(dir.path()), dir.path() / "crash-9.txt");
  EXPECT_EQ(slurp(dir.path() / "seen"), "9");
  EXPECT_EQ(shell::take_unseen_crash_report(dir.path()), std::nullopt);
  // An unreadable seen file counts as 0, so report 9 is offered again.
  touch(dir.path() / "seen", "not a number");
  EXPECT_EQ(shell::take_unseen_crash_report(dir.path()), dir.path() / "crash-9.txt");
}

TEST(ShellLogFile, CreatedAtTheFirstRecordAndRotatedOnceAtTheCap) {
  shell::TempDir dir;
  const auto path = dir.path() / "logs" / "opc-lumvar.log";
  {
    shell::LogFile log(path, 100);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
    log.write("");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
    log.write(std::string(60, 'a'));
    // 60 + 30 = 90 bytes stays within the cap of 100; the next 20 would make 110.
    log.write(std::string(30, 'b'));
    EXPECT_EQ(std::filesystem::file_size(path), 90u);
    log.write(std::string(20, 'c'));  // would pass 100: the file moves aside
    EXPECT_EQ(slurp(path), std::string(20, 'c'));
    EXPECT_EQ(slurp(path.string() + ".1"), std::string(60, 'a') + std::string(30, 'b'));
    log.write(std::string(90, 'd'));
    log.write(std::string(150, 'e'));  // longer than the cap: written whole into a fresh file
    EXPECT_EQ(slurp(path), std::string(150, 'e'));
  }
  // A file that already holds most of the cap at start-up counts its bytes.
  shell::LogFile again(path, 160);
  // 150 bytes are already there, so one more gives 151 and fits under 160. Ten more would give
  // 161, which rotates the file.
  again.write("x");
  EXPECT_EQ(slurp(path), std::string(150, 'e') + "x");
  again.write(std::string(10, 'y'));
  EXPECT_EQ(slurp(path), std::string(10, 'y'));
}

TEST(ShellLogFile, FilterFromTheEnvironment) {
  using lumvar::log::Level;
  EXPECT_EQ(shell::log_filter_from(std::nullopt).level_for("ui_kit::fonts"), Level::Error);
  EXPECT_EQ(shell::log_filter_from(std::nullopt).level_for("tarnwick_client::config"), Level::Error);
  EXPECT_EQ(shell::log_filter_from(std::nullopt).level_for("opc_engine"), Level::Warn);
  EXPECT_EQ(shell::log_filter_from(std::string("info")).level_for("opc_engine::engine"), Level::Info);
  // One invalid level discards the whole text, including the valid "info" part, and opc_engine
  // gets the Warn it has when nothing is set.
  EXPECT_EQ(shell::log_filter_from(std::string("info,opc_engine=loud")).level_for("opc_engine"), Level::Warn);
  EXPECT_EQ(shell::log_filter_from(std::string("")).max_level(), Level::Off);
}

TEST(ShellOpener, ArgumentsNeverReadAsOptionsAndChildrenAreReaped) {
  // A leading dash would make the opened program take the path for an option; the "./" prefix
  // names the same file without that risk.
  EXPECT_EQ(shell::path_argument("-rf"), "./-rf");
  EXPECT_EQ(shell::path_argument("/tmp/-x"), "/tmp/-x");
  EXPECT_EQ(shell::path_argument("notes.txt"), "notes.txt");
  EXPECT_EQ(shell::spawn_detached("lumvar-no-such-program", {"a"}),
            std::optional<std::string>("lumvar-no-such-program was not found on this system"));
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(shell::spawn_detached("true", {"-R", "x"}).has_value());
  // Every child is waited for by its reaper: soon none is left.
  bool none_left = false;
  for (int i = 0; i < 200 && !none_left; ++i) {
    int status = 0;
    // waitpid returns 0 while children are still running and fails with ECHILD once none exist.
    // errno is read straight after the call, before anything can overwrite it.
    none_left = ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
    if (!none_left) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(none_left);
}

TEST(ShellJobs, ResultFailureAndRepaint) {
  // Atomic because the jobs' threads may increment it while this thread reads it.
  std::atomic<int> repaints{0};
  auto repaint = std::make_shared<const std::function<void()>>([&] { ++repaints; });
  // Polls for about one second at most, then returns whatever the last poll gives, so a stuck job
  // fails the test instead of hanging it.
  auto wait = [](auto& job) {
    for (int i = 0; i < 500; ++i) {
      auto p = job.poll();
      if (!std::holds_alternative<shell::JobPending>(p)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return job.poll();
  };
  auto ok = shell::spawn_job<int>(repaint, "opc-job", [] { return 42; });
  auto r = wait(ok);
  ASSERT_TRUE(std::holds_alternative<int>(r));
  EXPECT_EQ(std::get<int>(r), 42);
  auto broken = shell::spawn_job<int>(repaint, "opc-job", []() -> int { throw std::runtime_error("no"); });
  auto f = wait(broken);
  ASSERT_TRUE(std::holds_alternative<shell::JobFailed>(f));
  // The exception's own text "no" does not reach the result; a fixed sentence stands in its place.
  EXPECT_EQ(std::get<shell::JobFailed>(f).text, "The background work failed");
  // A result can be visible before its repaint call has run, so the count gets time to reach 2.
  for (int i = 0; i < 500 && repaints < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(repaints, 2);
}

TEST(ShellToast, FourSecondsNotCountingTimeUnderThePointer) {
  EXPECT_EQ(shell::ease(0), 0);
  EXPECT_EQ(shell::ease(1), 1);
  EXPECT_NEAR(shell::ease(0.5), 0.8024, 1e-3);
  shell::ToastState t;
  t.phase = shell::ToastState::Phase::Shown;
  t.shown_at = 100;
  auto f = shell::toast_step(t, 100.1, false);  // arriving
  EXPECT_TRUE(f.draw);
  EXPECT_LT(f.visibility, 1.0f);
  // Zero asks for another frame at once, which keeps the movement going.
  EXPECT_EQ(f.repaint_after, 0.0);
  f = shell::toast_step(t, 101, false);  // resting: one wake-up when it must leave
  EXPECT_EQ(f.visibility, 1.0f);
  EXPECT_DOUBLE_EQ(*f.repaint_after, 3.0);
  f = shell::toast_step(t, 102, true);  // ten seconds under the pointer
  // No wake-up is scheduled under the pointer, since the leaving time is unknown until the pointer
  // moves away.
  EXPECT_FALSE(f.repaint_after.has_value());
  f = shell::toast_step(t, 112, true);
  EXPECT_TRUE(f.draw);
  EXPECT_EQ(f.visibility, 1.0f);
  f = shell::toast_step(t, 113, false);  // the eleven hovered seconds do not count: age 2 s
  EXPECT_DOUBLE_EQ(*f.repaint_after, 2.0);
  // The counted age is 15.1 - 11 = 4.1 s, just past the four seconds; at 4.2 s the toast is gone
  // and its phase is reset.
  f = shell::toast_step(t, 115.1, false);  // leaving
  EXPECT_TRUE(f.draw);
  EXPECT_LT(f.visibility, 1.0f);
  f = shell::toast_step(t, 115.2, false);
  EXPECT_FALSE(f.draw);
  EXPECT_EQ(t.phase, shell::ToastState::Phase::None);
}
