/*
 * Checks how the workspace file is named, loaded, repaired and saved, using real files in a
 * TempFolder for each case. Loading accepts incomplete content and fills gaps, but moves a file it
 * cannot read aside and explains this in store.notice. Saving goes through a temporary file with
 * the suffix .tmp that is renamed over the target, so a failed write leaves the old content in
 * place. Some tests change file modes, so the order of chmod, load and assertions matters.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "lumvar/app/platform/files.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::store::store_workspace_test {
namespace {

using testing::TempFolder;

void write_text(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the content is complete when the
  // function returns. Binary mode keeps the bytes as given.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& path) { return platform::read_file(path).value_or("<none>"); }

TEST(StoreWorkspace, Slugs) {
  struct Case {
    const char* text;
    const char* slug;
  } cases[] = {
      {"  Lab  PLC #1 ", "lab-plc-1"},
      {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},
      {"---", ""},
      {"Boiler_03", "boiler-03"},
      {"", ""},
  };
  // A run of characters other than ASCII letters and digits becomes one hyphen, and none is left
  // at either end. In "  Lab  PLC #1 " the space and the # together give a single hyphen. Accented
  // letters count as separators, which turns the second case into n-code.
  for (const auto& c : cases) EXPECT_EQ(slugify(c.text), c.slug) << c.text;
  EXPECT_EQ(site_slug("---"), "site");
  EXPECT_EQ(site_slug("North Hall"), "north-hall");
}

TEST(StoreWorkspace, UniqueIds) {
  std::vector<Profile> profiles;
  EXPECT_EQ(unique_profile_id(profiles, "!!!"), "connection");
  // The id sim is taken even when there are no profiles, as it belongs to the bench connection, so
  // numbering starts at 2.
  EXPECT_EQ(unique_profile_id(profiles, "SIM"), "sim-2");
  profiles.push_back(default_profile());
  profiles.back().id = "connection";
  EXPECT_EQ(unique_profile_id(profiles, "!!!"), "connection-2");
  for (const char* id : {"lab-plc", "lab-plc-2"}) {
    profiles.push_back(default_profile());
    profiles.back().id = id;
  }
  // Both lab-plc and lab-plc-2 are in use, so the first free number is 3.
  EXPECT_EQ(unique_profile_id(profiles, "Lab PLC"), "lab-plc-3");
}

TEST(StoreWorkspace, LoadRules) {
  struct Case {
    const char* file;
    std::vector<std::string> sites;
    std::vector<std::string> ids;
  };
  // A profile without an id is dropped. A missing or blank site becomes "Unsorted", which is added
  // to the list only if no entry matches it without regard to case. Hence "unsorted" is enough,
  // and HALL joins Hall. Repeated names already in the site list are kept.
  const Case cases[] = {
      {"{}", {}, {}},
      {"[]", {}, {}},
      {R"({"version": 0, "profiles": [{}]})", {}, {}},
      {R"({"profiles": [{"id": "a", "name": "1"}, {"id": "a", "name": "2"}, {"id": "b"}]})", {"Unsorted"}, {"a", "b"}},
      {R"({"sites": ["unsorted", "x", "x"], "profiles": [{"id": "a", "site": "  "}]})",
       {"unsorted", "x", "x"}, {"a"}},
      {R"({"sites": [], "profiles": [{"id": "a", "site": "Hall"}, {"id": "b", "site": "HALL"}]})", {"Hall"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    write_text(dir / "workspace.json", c.file);
    Store store = Store::load(dir / "workspace.json");
    EXPECT_FALSE(store.notice) << c.file << ": " << store.notice.value_or("");
    EXPECT_EQ(store.sites, c.sites) << c.file;
    std::vector<std::string> ids;
    for (const auto& p : store.profiles) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids) << c.file;
    // Of two profiles with one id the first wins.
    if (std::string(c.file).find("\"name\": \"1\"") != std::string::npos) EXPECT_EQ(store.profiles.front().name, "1");
    if (std::string(c.file).find("\"  \"") != std::string::npos) EXPECT_EQ(store.profiles.front().site, "Unsorted");
    // Filling gaps while loading must not write to disk. The file changes only with an explicit
    // save.
    EXPECT_EQ(store.saves, 0u);
  }
}

TEST(StoreWorkspace, MissingFileIsAFirstStart) {
  TempFolder dir;
  Store store = Store::load(dir / "workspace.json");
  EXPECT_FALSE(store.notice);
  EXPECT_TRUE(store.profiles.empty());
  // Loading must not create the file either, so a first start leaves the folder empty.
  EXPECT_FALSE(std::filesystem::exists(dir / "workspace.json"));
}

TEST(StoreWorkspace, UnusableFilesAreMovedAsideNeverOverwritten) {
  struct Case {
    std::string file;
    std::string reason;
  };
  // The positions count from 1. In the third line of the second file, two spaces, the quoted key,
  // the colon and a space take 11 columns, which puts the 3 in column 12.
  const Case cases[] = {
      {R"({"version": 2})", "it was written by a newer version (2 > 1)"},
      {"{\n  \"version\": 1,\n  \"sites\": 3\n}", "invalid type: integer `3`, expected a sequence at line 3 column 12"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"sites\": [\"\xFF\"]}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    const auto path = dir / "workspace.json";
    write_text(path, c.file);
    Store store = Store::load(path);
    ASSERT_TRUE(store.notice) << c.file;
    EXPECT_TRUE(store.profiles.empty());
    // The store keeps the original path, so the next save writes a new file there and not to the
    // one moved aside.
    EXPECT_EQ(store.path, path);
    std::filesystem::path aside;
    // The folder held just this one file, so the single entry left is the moved one, whose full
    // name is not known beforehand.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) aside = entry.path();
    ASSERT_EQ(aside.filename().string().rfind("workspace.json.broken-", 0), 0u) << aside;
    EXPECT_EQ(read_text(aside), c.file);
    EXPECT_EQ(*store.notice, fmt::format("The saved connections could not be read ({}). The file was kept as {} and "
                                         "the workspace is empty.",
                                         c.reason, aside.string()));
  }
}

TEST(StoreWorkspace, ReadFailureOtherThanMissingIsMovedAside) {
  TempFolder dir;
  // A folder in place of the file makes the read fail with an error other than "not found", which
  // must not pass for a first start.
  std::filesystem::create_directories(dir / "workspace.json" / "inner");
  Store store = Store::load(dir / "workspace.json");
  ASSERT_TRUE(store.notice);
  EXPECT_EQ(store.notice->rfind("The saved connections could not be read (Is a directory). The file was kept as ", 0), 0u)
      << *store.notice;
  EXPECT_FALSE(std::filesystem::exists(dir / "workspace.json"));
}

TEST(StoreWorkspace, UnreadableFileThatCannotBeMovedIsLeftAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads and renames anything";
  TempFolder dir;
  const auto path = dir / "workspace.json";
  write_text(path, R"({"version": 1})");
  ::chmod(path.c_str(), 0);
  ::chmod(dir.path().c_str(), 0500);  // no rename inside the folder
  // Both modes are restored right after the load and before any assertion. ASSERT_TRUE leaves the
  // test when it fails, and the file must be readable again for the last comparison.
  Store store = Store::load(path);
  ::chmod(dir.path().c_str(), 0700);
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(store.notice);
  EXPECT_NE(store.notice->find("and the file could not be moved aside ("), std::string::npos) << *store.notice;
  EXPECT_NE(store.notice->find("will not overwrite it until you save."), std::string::npos);
  EXPECT_EQ(read_text(path), R"({"version": 1})");
}

TEST(StoreWorkspace, UpsertAndSave) {
  TempFolder dir;
  // The folder sub does not exist yet. Loading accepts that, and the first save has to create it.
  Store store = Store::load(dir / "sub" / "workspace.json");
  Profile p = default_profile();
  p.id = "a";
  p.site = "hall";
  p.password_missing = true;
  ASSERT_TRUE(store.upsert_profile(p, {SecretChange::remove(SecretKind::Password),
                                       SecretChange::set(SecretKind::KeyPassphrase, "k")}));
  // Removing a password does not clear the missing mark. Only setting one does, as the second
  // upsert shows.
  EXPECT_TRUE(store.profiles.front().password_missing);
  p.name = "renamed";
  p.site = "HALL";
  ASSERT_TRUE(store.upsert_profile(p, {SecretChange::set(SecretKind::Password, "pw")}));
  // The same id replaces the profile instead of adding another, and HALL finds the site hall
  // already present.
  ASSERT_EQ(store.profiles.size(), 1u);
  EXPECT_EQ(store.profiles.front().name, "renamed");
  EXPECT_FALSE(store.profiles.front().password_missing);
  EXPECT_EQ(store.sites, std::vector<std::string>{"hall"});
  EXPECT_EQ(store.saves, 2u);

  Store again = Store::load(dir / "sub" / "workspace.json");
  EXPECT_EQ(again.profiles, store.profiles);
  // Secrets must not reach the workspace file, so the password text may not occur anywhere in it.
  EXPECT_EQ(read_text(dir / "sub" / "workspace.json").find("pw"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "workspace.json.tmp"));

  Store memory = Store::in_memory();
  EXPECT_EQ(memory.notice, std::string(kNoConfigFolderNotice));
  // Without a path there is nothing to write, yet save still succeeds and is counted.
  EXPECT_TRUE(memory.save());
  EXPECT_EQ(memory.saves, 1u);
}

TEST(StoreWorkspace, AtomicWrite) {
  TempFolder dir;
  const auto path = dir / "a" / "b" / "secret.key";
  write_text(dir / "wide", "old");
  ::chmod((dir / "wide").c_str(), 0644);
  // The last argument asks for a private file with mode 0600. The folders a and b are created on
  // the way.
  ASSERT_TRUE(atomic_write(path, "0123", true));
  EXPECT_EQ(read_text(path), "0123");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing temporary file left wide by an earlier run is narrowed too.
  const auto tmp_of_wide = dir / "wide.tmp";
  write_text(tmp_of_wide, "junk");
  ::chmod(tmp_of_wide.c_str(), 0666);
  ASSERT_TRUE(atomic_write(dir / "wide", "new", true));
  ASSERT_EQ(::stat((dir / "wide").c_str(), &st), 0);
  // The target was 0644 before. It ends up as 0600 because the rename puts the narrowed temporary
  // file in its place, and the old junk in that file must be gone too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(dir / "wide"), "new");

  // Renaming over a folder fails: the old entry stays and no temporary file is left.
  std::filesystem::create_directories(dir / "folder" / "inner");
  auto failed = atomic_write(dir / "folder", "x", false);
  EXPECT_FALSE(failed);
  EXPECT_FALSE(std::filesystem::exists(dir / "folder.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

}  // namespace
}  // namespace lumvar::app::store::store_workspace_test
