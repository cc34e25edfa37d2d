// CSV fields, the connections export file and the import decisions.
#include <gtest/gtest.h>

#include <fstream>

#include "lumvar/app/shell/dialogs/csv.hpp"
#include "lumvar/app/shell/dialogs/transfer.hpp"
#include "store_temp_folder.hpp"

namespace d = lumvar::app::shell::dialogs;
namespace store = lumvar::app::store;

namespace {

store::Profile profile(std::string id, std::string name, std::string site) {
  auto p = store::default_profile();
  p.id = std::move(id);
  p.name = std::move(name);
  p.site = std::move(site);
  p.url = "opc.tcp://plc:4840";
  return p;
}

store::Store saved_store() {
  auto s = store::Store::in_memory();
  s.sites = {"Line 1", "Line 2"};
  auto a = profile("a", "Press", "Line 1");
  a.login = store::login::UserName{"op"};
  a.safety.live_plant = true;
  a.last_trusted_thumbprint = "AA:BB";
  auto b = profile("b", "Oven", "Line 1");
  b.password_missing = true;
  auto c = profile("c", "Stray", "Gone");  // a site the list does not hold
  s.profiles = {a, b, c};
  return s;
}

}  // namespace

TEST(DialogsCsv, QuotingAndFormulaNeutralising) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"1,2", "\"1,2\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""},
      {"a\tb;c", "a\tb;c"},
      {"\xC3\xBC,", "\"\xC3\xBC,\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(d::csv_field(in), out) << in;
}

TEST(DialogsTransfer, ExportFileRoundTrip) {
  const auto s = saved_store();
  const auto text = d::export_text(s, {"a", "b", "c"});
  EXPECT_EQ(text.back(), '}');
  const auto read = store::read_export_file(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->sites, (std::vector<std::string>{"Line 1"}));
  ASSERT_EQ(read->profiles.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto expected = s.profiles[i];
    expected.password_missing = false;
    EXPECT_EQ(read->profiles[i], expected);
  }
  const auto none = store::read_export_file(d::export_text(s, {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->sites.empty());
  EXPECT_TRUE(none->profiles.empty());
}

TEST(DialogsTransfer, ExportsAskBeforeReplacingAFile) {
  lumvar::app::testing::TempFolder dir;
  const auto path = dir.path() / "out.json";
  ASSERT_EQ(d::write_export(path, "one", false), d::ExportWrite::Written);
  EXPECT_EQ(d::write_export(path, "two", false), d::ExportWrite::Exists);
  std::ifstream in(path);
  std::string held((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(held, "one");
  ASSERT_EQ(d::write_export(path, "two", true), d::ExportWrite::Written);
  std::ifstream again(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "two");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.json.tmp"));
}

TEST(DialogsTransfer, ImportDecisions) {
  const auto s = saved_store();
  auto same = s.profiles[0];             // id "a", same URL and user
  same.safety.live_plant = false;        // a replacement that loosens a guard
  auto moved = s.profiles[0];
  moved.url = "opc.tcp://elsewhere:4840";  // same id, other server
  auto fresh = profile("n", "New", "  ");
  fresh.login = store::login::UserName{"op"};
  fresh.last_trusted_thumbprint = "CC:DD";
  auto renamed = profile("b", "Oven", "Line 1");
  const auto cands = d::import_candidates({same, fresh}, &s);
  EXPECT_TRUE(cands[0].conflict);
  EXPECT_FALSE(cands[1].conflict);
  EXPECT_EQ(cands[0].resolution, d::ConflictResolution::Rename);
  EXPECT_FALSE(d::import_candidates({same}, nullptr)[0].conflict);

  struct Case {
    const char* what;
    store::Profile incoming;
    std::optional<d::ConflictResolution> choice;
    bool saved_password;
    std::string id;
    bool missing;
    bool drop_secrets;
    std::size_t weakened;
  };
  const Case cases[] = {
      {"replace, same URL and user, password saved", same, d::ConflictResolution::Replace, true, "a", false, false, 1},
      {"replace, same login, nothing saved", same, d::ConflictResolution::Replace, false, "a", true, false, 1},
      {"replace, other URL", moved, d::ConflictResolution::Replace, true, "a", true, true, 0},
      {"rename", same, d::ConflictResolution::Rename, true, "press", true, false, 0},
      {"clash without a choice", renamed, std::nullopt, true, "oven", false, false, 0},
      {"new", fresh, std::nullopt, true, "n", true, false, 0},
  };
  for (const auto& c : cases) {
    std::map<std::string, d::ConflictResolution> choices;
    if (c.choice) choices[c.incoming.id] = *c.choice;
    const auto plan = d::plan_import(s, {c.incoming}, choices, [&](const std::string&) { return c.saved_password; });
    ASSERT_EQ(plan.profiles.size(), 1u) << c.what;
    const auto& got = plan.profiles[0];
    EXPECT_EQ(got.profile.id, c.id) << c.what;
    EXPECT_EQ(got.profile.password_missing, c.missing) << c.what;
    EXPECT_EQ(got.drop_saved_secrets, c.drop_secrets) << c.what;
    EXPECT_EQ(plan.weakened.size(), c.weakened) << c.what;
    EXPECT_FALSE(got.profile.last_trusted_thumbprint) << c.what;
    EXPECT_TRUE(plan.problems.empty()) << c.what;
  }
  const auto blank = d::plan_import(s, {fresh}, {}, {});
  EXPECT_EQ(blank.profiles[0].profile.site, "Unsorted");
  auto broken = profile("x", "Broken", "Line 1");
  broken.url = "http://nope";
  EXPECT_EQ(d::plan_import(s, {broken}, {}, {}).problems,
            (std::vector<std::string>{"Broken: Start with opc.tcp://, as in opc.tcp://host:4840/path."}));
  // Two imports of one name get two ids.
  const auto twice = d::plan_import(s, {renamed, renamed}, {}, {});
  EXPECT_NE(twice.profiles[0].profile.id, twice.profiles[1].profile.id);

  auto target = s;
  ASSERT_TRUE(d::apply_import_plan(target, twice));
  EXPECT_EQ(target.profiles.size(), 5u);
}
