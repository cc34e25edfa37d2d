// CSV fields, the connections export file and the import decisions.
#include <gtest/gtest.h>

#include <fstream>

#include "lumvar/app/shell/dialogs/csv.hpp"
#include "lumvar/app/shell/dialogs/transfer.hpp"
#include "lumvar/app/shell/job.hpp"
#include "store_temp_folder.hpp"

namespace d = lumvar::app::shell::dialogs;
namespace store = lumvar::app::store;

namespace {

// The URL is a valid one because plan_import reports a malformed URL as a problem; tests that need
// another server or a bad address overwrite it.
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
  // Two rules apply one after the other. A leading =, +, -, @, tab or carriage return gets an
  // apostrophe, so a spreadsheet takes the field as text. Then a comma, quote or line break puts
  // the field in quotes and doubles the inner ones. "\tx" needs the first rule only, "\rx" both,
  // and a tab or semicolon further in needs neither.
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
    // A missing password describes this workspace, not the connection, so b comes back with the
    // flag cleared. The other compared fields must survive, a's thumbprint included; it is
    // plan_import that drops that one.
    expected.password_missing = false;
    EXPECT_EQ(read->profiles[i], expected);
  }
  // Exporting nothing must still give a file the reader accepts, with both lists empty.
  const auto none = store::read_export_file(d::export_text(s, {}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->sites.empty());
  EXPECT_TRUE(none->profiles.empty());
}

TEST(DialogsTransfer, ExportsAskBeforeReplacingAFile) {
  lumvar::app::testing::TempFolder dir;
  const auto path = dir.path() / "out.json";
  // The last argument is the permission to replace. It isn't needed while the path is free, and
  // the steps below rely on this file being there.
  ASSERT_EQ(d::write_export(path, "one", false), d::ExportWrite::Written);
  EXPECT_EQ(d::write_export(path, "two", false), d::ExportWrite::Exists);
  std::ifstream in(path);
  std::string held((std::istreambuf_iterator<char>(in)), {});
  // The refusal must come before the file is opened for writing, or the old content would be gone
  // although Exists was returned.
  EXPECT_EQ(held, "one");
  ASSERT_EQ(d::write_export(path, "two", true), d::ExportWrite::Written);
  std::ifstream again(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "two");
  // No temporary neighbour may stay behind once the export is in place.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.json.tmp"));
}

TEST(DialogsTransfer, ImportDecisions) {
  const auto s = saved_store();
  auto same = s.profiles[0];             // id "a", same URL and user
  // The stored "a" is marked live and this copy is not, so replacing it counts as one weakened
  // guard. The copy moved below keeps the mark and counts none.
  same.safety.live_plant = false;        // a replacement that loosens a guard
  auto moved = s.profiles[0];
  moved.url = "opc.tcp://elsewhere:4840";  // same id, other server
  // The site is blanks only, which the plan turns into "Unsorted" further down.
  auto fresh = profile("n", "New", "  ");
  fresh.login = store::login::UserName{"op"};
  fresh.last_trusted_thumbprint = "CC:DD";
  auto renamed = profile("b", "Oven", "Line 1");
  const auto cands = d::import_candidates({same, fresh}, &s);
  EXPECT_TRUE(cands[0].conflict);
  EXPECT_FALSE(cands[1].conflict);
  // A clash starts out as Rename, so a saved connection is overwritten only after an explicit
  // choice.
  EXPECT_EQ(cands[0].resolution, d::ConflictResolution::Rename);
  // With no store there is nothing to clash with.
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
  // Replace keeps id "a" and its saved password while URL and user stay the same. Another URL
  // drops the saved secrets and marks the password missing, so it is not offered to a different
  // server. Rename derives the id from the name, "Press" to "press", and a clash without a choice
  // does the same, "Oven" to "oven". A new id stays as it is.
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
    // The lookup answers the same for whatever id it is asked. The rename and new rows still
    // expect a missing password, so a saved one counts only for a connection that is replaced.
    const auto plan = d::plan_import(s, {c.incoming}, choices, [&](const std::string&) { return c.saved_password; });
    ASSERT_EQ(plan.profiles.size(), 1u) << c.what;
    const auto& got = plan.profiles[0];
    EXPECT_EQ(got.profile.id, c.id) << c.what;
    EXPECT_EQ(got.profile.password_missing, c.missing) << c.what;
    EXPECT_EQ(got.drop_saved_secrets, c.drop_secrets) << c.what;
    EXPECT_EQ(plan.weakened.size(), c.weakened) << c.what;
    // No certificate acceptance comes in with a file: same and moved bring "AA:BB" and fresh
    // "CC:DD", and the plan clears them, even where the replaced connection holds the same
    // thumbprint.
    EXPECT_FALSE(got.profile.last_trusted_thumbprint) << c.what;
    EXPECT_TRUE(plan.problems.empty()) << c.what;
  }
  const auto blank = d::plan_import(s, {fresh}, {}, {});
  EXPECT_EQ(blank.profiles[0].profile.site, "Unsorted");
  auto broken = profile("x", "Broken", "Line 1");
  broken.url = "http://nope";
  // The problem starts with the connection's name, since one file can bring several.
  EXPECT_EQ(d::plan_import(s, {broken}, {}, {}).problems,
            (std::vector<std::string>{"Broken: Start with opc.tcp://, as in opc.tcp://host:4840/path."}));
  // Two imports of one name get two ids.
  const auto twice = d::plan_import(s, {renamed, renamed}, {}, {});
  // Both entries would become "oven", so the plan has to check new ids against those it has just
  // given out as well as those in the store.
  EXPECT_NE(twice.profiles[0].profile.id, twice.profiles[1].profile.id);

  auto target = s;
  ASSERT_TRUE(d::apply_import_plan(target, twice));
  // Three saved and two imported make five: with no choice given, neither import replaces the
  // stored "b".
  EXPECT_EQ(target.profiles.size(), 5u);
}

// One file naming one new id twice brings two connections, whatever the choice for that id.
TEST(DialogsTransfer, ImportOfOneIdTwiceKeepsBoth) {
  const auto s = saved_store();
  auto first = profile("n", "North", "Line 1");
  auto second = profile("n", "South", "Line 2");
  for (const auto choice : {d::ConflictResolution::Rename, d::ConflictResolution::Replace}) {
    // The store holds no "n", so even under Replace the second entry must not overwrite the first;
    // the choice is about connections saved before the import.
    const auto plan = d::plan_import(s, {first, second}, {{"n", choice}}, {});
    ASSERT_EQ(plan.profiles.size(), 2u);
    EXPECT_EQ(plan.profiles[0].profile.id, "n");
    EXPECT_NE(plan.profiles[1].profile.id, "n");
    auto target = s;
    ASSERT_TRUE(d::apply_import_plan(target, plan));
    EXPECT_EQ(target.profiles.size(), s.profiles.size() + 2);
  }
}

// A save that fails leaves the workspace in memory as it was: a later save must not write the
// imports the user was told failed.
TEST(DialogsTransfer, ImportRolledBackWhenTheSaveFails) {
  auto target = saved_store();
  // A folder cannot be created under /proc, not even by root, so the save fails on whatever
  // account runs the test.
  target.path = "/proc/lumvar-no-such-folder/workspace.json";
  const auto before = target.profiles;
  const auto sites = target.sites;
  auto fresh = profile("n", "New", "Line 9");
  const auto plan = d::plan_import(target, {fresh}, {}, {});
  EXPECT_FALSE(d::apply_import_plan(target, plan));
  EXPECT_EQ(target.profiles.size(), before.size());
  EXPECT_EQ(target.sites, sites);
  EXPECT_TRUE(std::none_of(target.profiles.begin(), target.profiles.end(),
                           [](const store::Profile& p) { return p.id == "n"; }));
}

TEST(DialogsTransferWindow, ModesButtonAndSelectAll) {
  auto s = saved_store();
  // The variable d and the namespace alias d live side by side: a name before :: is looked up
  // among namespaces and types only, so d:: still means the dialogs.
  auto d = d::new_transfer_dialog(&s);
  EXPECT_EQ(d.mode, d::TransferMode::Export);
  EXPECT_TRUE(d.path.ends_with("/opc-lumvar-connections.json")) << d.path;
  ASSERT_EQ(d.export_rows.size(), 3u);
  // Rows start selected, so the label counts the three profiles at once.
  EXPECT_EQ(d::transfer_button(d).label, "Export 3");
  d::select_all(d.export_rows, false);
  EXPECT_FALSE(d::all_selected(d.export_rows));
  const auto none = d::transfer_button(d);
  EXPECT_EQ(none.label, "Export 0");
  EXPECT_FALSE(none.enabled);
  // One row is chosen and two are not; select_all has to set them, not flip them, or this row
  // would end up cleared.
  d.export_rows[1].selected = true;
  d::select_all(d.export_rows, true);
  EXPECT_TRUE(d::all_selected(d.export_rows));

  d.message = "old";
  // The path and the message belong to the mode being left: an export path must not become the
  // file to import.
  d::switch_transfer_mode(d, d::TransferMode::Import);
  EXPECT_TRUE(d.path.empty());
  EXPECT_FALSE(d.message);
  EXPECT_EQ(d::transfer_button(d).label, "Read file");
  // Rows turn the button from reading to importing. The clashing row is selected and counted too,
  // since its default resolution is Rename.
  d.import_rows = d::import_candidates({profile("a", "Press", "Line 1"), profile("n", "New", "")}, &s);
  EXPECT_TRUE(d.import_rows[0].conflict);
  EXPECT_FALSE(d.import_rows[1].conflict);
  EXPECT_EQ(d::transfer_button(d).label, "Import 2");
  // Going back brings the suggested export path again, not the empty one of the import mode.
  d::switch_transfer_mode(d, d::TransferMode::Export);
  EXPECT_TRUE(d.path.ends_with("/opc-lumvar-connections.json"));
  EXPECT_TRUE(d::new_transfer_dialog(nullptr).export_rows.empty());
}

TEST(DialogsTransferWindow, AChosenPathCountsOnlyInTheModeItWasAskedIn) {
  auto s = saved_store();
  auto d = d::new_transfer_dialog(&s);
  d::switch_transfer_mode(d, d::TransferMode::Import);
  // The mode is noted when the file dialog is opened, because its answer can arrive after the user
  // has switched. The answer is taken only if that mode is still showing.
  d.pending_mode = d::TransferMode::Import;
  EXPECT_TRUE(d::take_transfer_choice(d, lumvar::app::platform::file_dialog::Chosen{"/tmp/in.json"}));
  EXPECT_EQ(d.path, "/tmp/in.json");
  d::switch_transfer_mode(d, d::TransferMode::Export);
  const std::string before = d.path;
  // This choice comes while Export shows, and no export dialog was asked for. Taking it would set
  // a file picked for import as the file to write.
  EXPECT_FALSE(d::take_transfer_choice(d, lumvar::app::platform::file_dialog::Chosen{"/tmp/other.json"}));
  EXPECT_EQ(d.path, before);
  // A failure leaves the path alone as well, but its reason is shown so that the user can type a
  // path.
  EXPECT_FALSE(d::take_transfer_choice(d, lumvar::app::platform::file_dialog::Failed{"No file dialog"}));
  EXPECT_EQ(d.message, "No file dialog. Type the path instead.");
}

TEST(DialogsTransferWindow, ImportRefusesInTheFixtureAndAsksBeforeLooseningAGuard) {
  auto s = saved_store();
  auto d = d::new_transfer_dialog(&s);
  auto loosened = profile("a", "Press", "Line 1");  // the saved "a" is a live plant
  d.import_rows = d::import_candidates({loosened}, &s);
  // The missing store is checked before the rows, so the user gets the reason that no choice in
  // the dialog can change.
  EXPECT_FALSE(d::decide_import(d, nullptr, {}).plan);
  EXPECT_EQ(d.message, "This run shows the fixture: nothing is saved.");

  d.import_rows[0].resolution = d::ConflictResolution::Replace;
  // The first press returns no plan, names the connection and arms the dialog; the second, with
  // the same rows, goes through. Nothing is written here: decide_import hands back a plan for the
  // caller to apply.
  EXPECT_FALSE(d::decide_import(d, &s, {}).plan);
  EXPECT_EQ(d.message, "Press would no longer be marked as a live plant. Press Import again to replace them anyway.");
  const auto second = d::decide_import(d, &s, {});
  ASSERT_TRUE(second.plan);
  ASSERT_EQ(second.plan->profiles.size(), 1u);
  EXPECT_EQ(second.plan->profiles[0].replaces, "a");

  d.import_rows[0].resolution = d::ConflictResolution::Rename;
  // Disarmed by hand, so the plan below cannot come from the earlier warning. Rename adds a
  // connection beside the stored "a", whose guard stays, and so needs no second press.
  d.weakening_armed = false;
  const auto renamed = d::decide_import(d, &s, {});
  ASSERT_TRUE(renamed.plan);
  EXPECT_NE(renamed.plan->profiles[0].profile.id, "a");
}

TEST(DialogsTransferWindow, JobAnswers) {
  using lumvar::app::shell::Job;
  auto s = saved_store();
  auto d = d::new_transfer_dialog(&s);
  d.path = "  /tmp/out.json ";
  // The answer is sent before the job is handed to the dialog, so take_transfer_answers finds it
  // waiting and no thread or delay is involved. The dialog is shared between calls, as with
  // repeated presses.
  const auto answer_write = [&](std::expected<d::ExportWrite, std::string> v) {
    Job<std::expected<d::ExportWrite, std::string>> job;
    job.sender().send(std::move(v));
    d.writing = std::move(job);
    return d::take_transfer_answers(d, &s);
  };
  // Exists is no failure: the message names the path without the blanks typed around it, and the
  // button turns to Replace, the permission write_export needs.
  EXPECT_FALSE(answer_write(d::ExportWrite::Exists));
  EXPECT_EQ(d.message, "/tmp/out.json exists already. Press Replace to overwrite it, or type another name.");
  EXPECT_EQ(d::transfer_button(d).label, "Replace");
  EXPECT_FALSE(answer_write(std::unexpected(std::string("Permission denied"))));
  EXPECT_EQ(d.message, "Could not export: Permission denied");
  // Of the three write answers, only Written returns a notice; the others leave their message in
  // the dialog.
  const auto closed = answer_write(d::ExportWrite::Written);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->title, "Connections exported");
  EXPECT_EQ(closed->detail, "/tmp/out.json \xC2\xB7 no secrets");

  d.writing = Job<std::expected<d::ExportWrite, std::string>>();
  // The temporary sender is destroyed at the end of this statement without having sent. The dialog
  // must report that as a failed export, or it would wait for an answer that cannot come.
  d.writing->sender();  // the job ends without an answer
  EXPECT_FALSE(d::take_transfer_answers(d, &s));
  EXPECT_EQ(d.message, "Could not export: The background work failed");

  Job<lumvar::app::store::ImportResult> read;
  // An empty vector is a successful read, so this message comes from the dialog's own check and
  // not from the reader.
  read.sender().send(std::vector<lumvar::app::store::Profile>{});
  d.reading = std::move(read);
  d::take_transfer_answers(d, &s);
  EXPECT_EQ(d.message, "The file holds no connections.");
  // Both jobs have to be cleared once answered, the abandoned one too, or the dialog would stay
  // busy.
  EXPECT_FALSE(d.busy());
}
