// Replacing a small file: the new content or the old one, never a temporary file left
// behind, private files private.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "lumvar/atomic_file.hpp"

namespace lumvar::atomic_file_test {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and removes it, contents included, when the test's scope ends,
// also after a failed ASSERT. The error_code overload of remove_all reports a failed removal
// through ec, so the destructor doesn't throw for it.
struct Folder {
  fs::path path;
  Folder() {
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/lumvar-atomic-file-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Permission bits only: the mask drops the file type, and lstat reports on a link itself instead
// of what it points to. As st starts zeroed, a path that can't be read gives 0, which matches none
// of the modes expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AtomicFile, ReplacesTheContentAndNarrowsPrivateFiles) {
  Folder dir;
  const auto target = dir.path / "secrets.json";
  std::ofstream(target) << "old";
  // A wide temporary file from an earlier run must not pass its mode on.
  std::ofstream(temporary_beside(target)) << "stale";
  fs::permissions(temporary_beside(target), fs::perms::all);
  ASSERT_TRUE(replace_file(target, "new", FileAccess::Private));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temporary_beside(target)));

  const auto shared = dir.path / "settings.json";
  // The mask belongs to the whole process. It is pinned so that the 0644 expected below doesn't
  // depend on the caller's environment, then put back for later tests.
  const auto mask = ::umask(022);
  ASSERT_TRUE(replace_file(shared, "{}", FileAccess::Shared));
  ::umask(mask);
  EXPECT_EQ(mode_of(shared), 0644u);

  const auto named = dir.path / "list.uawatch.yaml";
  ASSERT_TRUE(replace_file(named, "name: a\n", FileAccess::Shared, dir.path / "list.uawatch.yaml.tmp"));
  EXPECT_EQ(slurp(named), "name: a\n");
  EXPECT_FALSE(fs::exists(dir.path / "list.uawatch.yaml.tmp"));
}

TEST(AtomicFile, AFailingStepLeavesThePathAsItWasAndNoTemporaryFile) {
  Folder dir;
  struct Case {
    const char* name;
    fs::path target;
  } cases[] = {
      {"the path is a folder", dir.path / "taken"},
      {"the folder is missing", dir.path / "missing" / "file.json"},
  };
  // Only the first case's path is created; "missing" has to stay absent. The inner folder keeps
  // "taken" non-empty, and its survival shows at the end that nothing was cleared to make room.
  fs::create_directories(dir.path / "taken" / "inside");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = replace_file(c.target, "new", FileAccess::Private);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().value(), 0);
    EXPECT_FALSE(fs::exists(temporary_beside(c.target)));
  }
  EXPECT_TRUE(fs::is_directory(dir.path / "taken" / "inside"));

  // A link planted where the temporary file goes is not followed.
  const auto victim = dir.path / "victim";
  std::ofstream(victim) << "untouched";
  const auto target = dir.path / "file.json";
  fs::create_symlink(victim, temporary_beside(target));
  EXPECT_FALSE(replace_file(target, "new", FileAccess::Shared));
  EXPECT_EQ(slurp(victim), "untouched");
  EXPECT_FALSE(fs::exists(target));
}

TEST(AtomicFile, PrivateFoldersAreMadeForTheUserAlone) {
  Folder dir;
  fs::create_directories(dir.path / "open");
  // Owner 0700, group 0040 and others 0004 add up to the 0744 checked after the call, a mode
  // distinct from the 0700 that new folders get.
  fs::permissions(dir.path / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(make_private_folders(dir.path / "open" / "config" / "pki"));
  EXPECT_EQ(mode_of(dir.path / "open"), 0744u) << "a folder that exists keeps its mode";
  EXPECT_EQ(mode_of(dir.path / "open" / "config"), 0700u);
  EXPECT_EQ(mode_of(dir.path / "open" / "config" / "pki"), 0700u);
  // A repeated call finds every folder in place and must still succeed.
  ASSERT_TRUE(make_private_folders(dir.path / "open" / "config" / "pki"));
  // A regular file as parent can't hold a folder, so the call has to report failure.
  std::ofstream(dir.path / "plain") << "x";
  EXPECT_FALSE(make_private_folders(dir.path / "plain" / "below"));
}

}  // namespace
}  // namespace lumvar::atomic_file_test
