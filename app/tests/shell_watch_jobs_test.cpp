// Watch-list file jobs: the save dialog's path, the temporary file, atomic replacement, and the
// answers of reads and writes that fail.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "lumvar/app/shell/watch/jobs.hpp"

namespace lumvar::app::shell::watch {
namespace {

namespace fs = std::filesystem;

// Owns one scratch folder for the length of a test. An ASSERT that returns early still runs the
// destructor, so the folder is cleared on that path too.
struct TempDir {
  fs::path path;
  TempDir() {
    // The process id keeps apart test programs that run at the same time, and the clock count
    // keeps apart folders made by one process.
    path = fs::temp_directory_path() / fmt::format("lumvar-watch-{}-{}", ::getpid(),
                                                   std::chrono::steady_clock::now().time_since_epoch().count());
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // Write access comes back first, because a test may have made the folder read-only and its
    // entries could not be removed then. The error_code overloads keep a failed clean-up from
    // throwing out of the destructor, which would end the process.
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

// Gives the bytes as they are on disk, so comparisons are exact. A file that cannot be opened
// gives an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A list the writer accepts: the item's alias `plant` is declared in the namespaces. Tests that
// need a refused list spoil a copy of it.
opc_core::WatchList sample_list() {
  opc_core::WatchList l;
  l.applicationUri = "urn:plant";
  l.namespaces = {{"plant", "urn:plant:scada"}};
  l.name = "Pumps";
  l.publishingInterval = 500;
  opc_core::WatchItem item;
  item.node.kind = opc_core::NodeRef::Kind::Alias;
  item.node.namespace_text = "plant";
  item.node.identifier = std::string("P101.Speed");
  item.label = "speed";
  l.items.push_back(item);
  return l;
}

TEST(WatchJobs, SavePathAndTemporaryName) {
  struct Case {
    const char* chosen;
    const char* target;
    const char* temp;
  };
  // A .yaml or .yml ending in any letter case is kept in the target, and the temporary name swaps
  // it for .yaml.tmp: /d/PLANT.YML gives /d/PLANT.yaml.tmp. Other names get the long ending added.
  // std::filesystem sees no extension in a name that merely begins with a dot, so /d/.yaml is
  // extended as well.
  const Case cases[] = {
      {"/d/plant", "/d/plant.uawatch.yaml", "/d/plant.uawatch.yaml.tmp"},
      {"/d/PLANT.YML", "/d/PLANT.YML", "/d/PLANT.yaml.tmp"},
      {"/d/plant.txt", "/d/plant.txt.uawatch.yaml", "/d/plant.txt.uawatch.yaml.tmp"},
      {"/d/plant.Yaml", "/d/plant.Yaml", "/d/plant.yaml.tmp"},
      {"/d/.yaml", "/d/.yaml.uawatch.yaml", "/d/.yaml.uawatch.yaml.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch_save_path(c.chosen), fs::path(c.target)) << c.chosen;
    EXPECT_EQ(watch_temp_path(watch_save_path(c.chosen)), fs::path(c.temp)) << c.chosen;
  }
  EXPECT_EQ(watch_temp_path("/d/.hidden"), fs::path("/d/.hidden.yaml.tmp"));
}

TEST(WatchJobs, SaveThenOpenGivesTheSameTextAndList) {
  TempDir dir;
  const auto path = dir.path / "plant.uawatch.yaml";
  {
    // The target exists beforehand, so the save has to replace a file, not just create one. The
    // unnamed stream closes at the end of this statement, before the save starts.
    std::ofstream(path) << "old contents\n";
  }
  const auto saved = save_watch_list(path, sample_list());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_all(path), *saved) << "the answer is byte for byte the file";
  EXPECT_FALSE(fs::exists(watch_temp_path(path)));
  const auto opened = open_watch_list(path);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->text, *saved);
  EXPECT_EQ(opened->list, sample_list());

  // The same through the background job, which answers once and asks for one repaint.
  std::atomic<int> repaints{0};
  // The job may call this from its own thread while the test reads the count, hence the atomic.
  auto repaint = std::make_shared<const std::function<void()>>([&] { ++repaints; });
  auto job = start_open_job(path, repaint);
  JobPoll<OpenResult> got = JobPending{};
  // 500 rounds of 10 ms bound the wait to about five seconds; a job that never answers then fails
  // the index check instead of hanging the test.
  for (int i = 0; i < 500; ++i) {
    got = job.poll();
    if (!std::holds_alternative<JobPending>(got)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(got.index(), 1u);
  ASSERT_TRUE(std::get<1>(got));
  EXPECT_EQ(std::get<1>(got)->list.name, "Pumps");
  // The repaint may come after the answer can already be polled, so the count gets a wait of its
  // own.
  for (int i = 0; i < 500 && repaints == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(repaints.load(), 1);
}

TEST(WatchJobs, FailuresAnswerOneMessageAndLeaveTheTargetAlone) {
  TempDir dir;
  // Not UTF-8.
  const auto bad = dir.path / "bad.uawatch.yaml";
  {
    // The bytes FF and FE occur nowhere in valid UTF-8, so the encoding alone is reason to refuse
    // the file.
    std::ofstream(bad, std::ios::binary) << "name: \xff\xfe\n";
  }
  auto r = open_watch_list(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), bad.string() + ": the file is not valid UTF-8 text");
  // Missing.
  r = open_watch_list(dir.path / "missing.yaml");
  ASSERT_FALSE(r);
  // rfind from position 0 matches at the start alone: the path prefix is fixed, the system's
  // wording after it is not.
  EXPECT_EQ(r.error().rfind((dir.path / "missing.yaml").string() + ": ", 0), 0u);
  // Too large: refused before reading.
  const auto big = dir.path / "big.yaml";
  {
    std::ofstream touch(big);
  }
  // Growing the empty file to one byte over the limit spares the test from writing that much text.
  fs::resize_file(big, kMaxWatchFileBytes + 1);
  r = open_watch_list(big);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too large"), std::string::npos);

  // The writer's own checks.
  auto twice = sample_list();
  twice.namespaces.push_back({"plant", "urn:other"});
  const auto target = dir.path / "p.yaml";
  auto s = save_watch_list(target, twice);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), target.string() + ": the alias `plant` is declared twice");
  EXPECT_FALSE(fs::exists(target));

  // A rename that fails (the target is a folder that is not empty): the folder is left as it was
  // and the temporary file is removed.
  const auto folder = dir.path / "taken.yaml";
  fs::create_directories(folder / "inside");
  s = save_watch_list(folder, sample_list());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind(folder.string() + ": ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_FALSE(fs::exists(watch_temp_path(folder)));
  // A folder that does not exist.
  s = save_watch_list(dir.path / "gone" / "p.yaml", sample_list());
  ASSERT_FALSE(s);
  // The message names the path the caller asked for, not the temporary one.
  EXPECT_EQ(s.error(), (dir.path / "gone" / "p.yaml").string() + ": No such file or directory");

  // A folder that cannot be written: the old file stays as it was, no temporary file is left.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  {
    // GTEST_SKIP leaves the test body, so this part has to stay last. The old file is written
    // while the folder still allows it.
    std::ofstream(target) << "kept\n";
  }
  // Without the write permission, files in the folder can be found and read, but not created,
  // renamed or removed.
  fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
  s = save_watch_list(target, sample_list());
  fs::permissions(dir.path, fs::perms::owner_all);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), target.string() + ": Permission denied");
  EXPECT_EQ(read_all(target), "kept\n");
  EXPECT_FALSE(fs::exists(watch_temp_path(target)));
}

}  // namespace
}  // namespace lumvar::app::shell::watch
