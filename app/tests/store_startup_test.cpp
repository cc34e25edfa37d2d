/*
 * Checks how the program turns its environment and settings into a running start. The small
 * readers of single settings are tested with tables, and the tests after them run the whole start,
 * which yields either a fixture start or a live one holding the stored workspace, the engine and,
 * unless switched off, a simulator. Live starts use real folders, certificates and threads, so the
 * tests shut parts down in a set order before they look at or remove the files.
 */
#include <fstream>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "lumvar/app/store/startup.hpp"
#include "opc_engine/pki.hpp"
#include "opc_engine/sim/sim.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::store::store_startup_test {
namespace {

using Text = std::optional<std::string>;

TEST(StoreStartup, EnvironmentReadings) {
  // Absent, empty and "0" leave fixture mode off; other values in the table turn it on, and
  // "login-refused" also sets the refusal. The second setting turns it on only for the exact text
  // "fixture", so "Fixture" does nothing.
  struct FixtureCase {
    Text fixture, smoke;
    bool fixture_mode, login_refused;
  } fixtures[] = {
      {std::nullopt, std::nullopt, false, false}, {"0", std::nullopt, false, false},
      {"", std::nullopt, false, false},           {"1", std::nullopt, true, false},
      {"yes", std::nullopt, true, false},         {"login-refused", std::nullopt, true, true},
      {std::nullopt, "fixture", true, false},     {std::nullopt, "Fixture", false, false},
      {"login-refused", "fixture", true, true},
  };
  for (const auto& c : fixtures) {
    const auto mode = fixture_switch(c.fixture, c.smoke);
    EXPECT_EQ(mode.has_value(), c.fixture_mode) << c.fixture.value_or("-") << "/" << c.smoke.value_or("-");
    // The refusal flag exists only when fixture mode is on, so it is read only then.
    if (mode) EXPECT_EQ(mode->login_refused, c.login_refused);
  }

  // Text that isn't a whole port number falls back to 4841. One leading '+' is accepted and so is
  // 0, but a space, a sign alone or trailing letters are not. 65535 is the largest 16-bit value,
  // so 65536 falls back instead of wrapping round to 0.
  const std::pair<Text, std::uint16_t> ports[] = {
      {"4842", 4842}, {"+4842", 4842}, {"0", 0},       {"65535", 65535}, {"65536", 4841}, {"-1", 4841},
      {" 4842", 4841}, {"48a", 4841},  {"", 4841},     {"+", 4841},      {std::nullopt, 4841},
  };
  for (const auto& [text, port] : ports) EXPECT_EQ(parse_sim_port(text), port) << text.value_or("-");

  EXPECT_TRUE(bench_security_on("encrypted"));
  EXPECT_FALSE(bench_security_on("Encrypted"));
  EXPECT_FALSE(bench_security_on(std::nullopt));

  EXPECT_EQ(application_uri_for("bench-7"), "urn:bench-7:opc-lumvar");
  // An empty host name is treated like a missing one; otherwise the URI would have a blank part
  // between its colons.
  EXPECT_EQ(application_uri_for(""), "urn:localhost:opc-lumvar");
  EXPECT_EQ(application_uri_for(std::nullopt), "urn:localhost:opc-lumvar");

}

TEST(StoreStartup, TemporaryPkiFoldersAreNewAndPrivate) {
  // Two folders are made in one process, so the process id in the name isn't enough to tell them
  // apart.
  const auto a = temporary_pki_folder(), b = temporary_pki_folder();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  for (const auto& folder : {*a, *b}) {
    // rfind with position 0 tests for a prefix: it returns 0 when the name starts with the text
    // and npos otherwise.
    EXPECT_EQ(folder.filename().string().rfind(fmt::format("opc-lumvar-pki-{}-", ::getpid()), 0), 0u);
    struct stat st {};
    // lstat doesn't follow a symbolic link, so a link planted under this name would fail the
    // directory check below instead of being judged by its target.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The folder is to hold a private key, so group and others get no access at all.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    std::filesystem::remove_all(folder);
  }
  // A name that stays the same from run to run could be taken by someone else first.
  EXPECT_NE(a->filename().string().substr(0, a->filename().string().size() - 6),
            fmt::format("opc-lumvar-pki-{}-", ::getpid()));
}

TEST(StoreStartup, CertificateUriOfAnExistingCertificateIsTheOneInUse) {
  testing::TempFolder dir;
  ASSERT_TRUE(opc_engine::pki::pki_layout(dir / "pki"));
  // Puts a certificate in place under the old host name, as though an earlier start had made it.
  auto made = opc_engine::pki::create_own_certificate(dir / "pki", "urn:old-bench:opc-lumvar", "old-bench");
  ASSERT_TRUE(made) << made.error();
  StartSettings settings;
  settings.folders = platform::ConfigFolders{dir.path(), dir.path()};
  // On its own this name would give urn:renamed-bench:opc-lumvar. The URI in the existing
  // certificate has to win, because OPC UA peers compare the application URI with the one in the
  // certificate.
  settings.host_name = "renamed-bench";
  settings.start_simulator = false;
  auto outcome = load_workspace_and_start_engine(settings, {});
  // A reference into outcome, which keeps ownership; it is valid only until outcome is assigned
  // again or destroyed.
  auto& live = *std::get<std::unique_ptr<LiveStart>>(outcome);
  ASSERT_TRUE(live.engine) << live.start_failure.value_or("");
  EXPECT_EQ(live.application_uri, "urn:old-bench:opc-lumvar");
  EXPECT_EQ(live.engine->config()->application_uri, "urn:old-bench:opc-lumvar");
  // Copies the certificate details out of the engine's shared state, so they can be inspected
  // after the read has ended.
  const auto own = live.engine->shared()->read([](const opc_engine::EngineShared& s) { return s.own_certificate; });
  ASSERT_TRUE(own);
  EXPECT_EQ(own->uris, std::vector<std::string>{"urn:old-bench:opc-lumvar"});
  live.engine.reset();
  ASSERT_TRUE(live.store.secrets);
  // Lets the secret store finish its queued work while the folder still exists; dir is declared
  // first and so is destroyed last.
  EXPECT_TRUE(flush_and_wait(*live.store.secrets, std::chrono::seconds(30)));
}

TEST(StoreStartup, FixtureModeTouchesNothing) {
  testing::TempFolder dir;
  StartSettings settings;
  settings.fixture = "login-refused";
  // Names a folder that doesn't exist yet, so its absence afterwards shows that fixture mode
  // created nothing.
  settings.folders = platform::ConfigFolders{dir / "cfg", dir / "cfg"};
  auto outcome = load_workspace_and_start_engine(settings, {});
  ASSERT_TRUE(std::holds_alternative<FixtureStart>(outcome));
  EXPECT_TRUE(std::get<FixtureStart>(outcome).login_refused);
  EXPECT_FALSE(std::filesystem::exists(dir / "cfg"));
}

TEST(StoreStartup, LiveStartKeepsEverythingInTheConfigFolder) {
  testing::TempFolder dir;
  // One profile and no list of sites, so the "Hall" expected below has to come from the profile
  // itself.
  std::ofstream(dir / "workspace.json") << R"({"profiles": [{"id": "plc", "site": "Hall"}]})";
  StartSettings settings;
  settings.folders = platform::ConfigFolders{dir.path(), dir.path()};
  // These three settings go through the readers tested above: "+4999" becomes 4999, "encrypted"
  // turns security on, and the empty host name becomes localhost.
  settings.sim_port = "+4999";
  settings.bench_security = "encrypted";
  settings.host_name = "";
  auto outcome = load_workspace_and_start_engine(settings, {});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LiveStart>>(outcome));
  auto& live = *std::get<std::unique_ptr<LiveStart>>(outcome);
  // GoogleTest evaluates the streamed message only when the check fails, that is, when
  // start_failure holds a text, so the dereference is sound.
  EXPECT_FALSE(live.start_failure) << *live.start_failure;
  ASSERT_TRUE(live.engine);
  EXPECT_EQ(live.store.profiles.size(), 1u);
  EXPECT_EQ(live.store.sites, std::vector<std::string>{"Hall"});
  EXPECT_EQ(live.store.path, dir / "workspace.json");
  EXPECT_EQ(live.pki_folder, dir / "pki");
  EXPECT_EQ(live.sim_port, 4999);
  EXPECT_TRUE(live.bench_security);
  EXPECT_EQ(live.application_uri, "urn:localhost:opc-lumvar");
  ASSERT_TRUE(live.store.secrets);
  ASSERT_TRUE(flush_and_wait(*live.store.secrets, std::chrono::seconds(30)));
  EXPECT_TRUE(std::filesystem::exists(dir / "pki" / "own" / "cert.der"));
  // The simulator runs beside the engine, on the asked port or, when that is taken, another.
  ASSERT_TRUE(live.bench);
  // The simulator starts in the background and reports through a reply, hence the wait.
  auto report = live.bench->start_report().take_within(std::chrono::seconds(30));
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(report->has_value()) << report->error();
  EXPECT_TRUE((*report)->url.starts_with("opc.tcp://127.0.0.1:")) << (*report)->url;
  live.bench.reset();
  // The report still holds the control after the bench is gone, which makes it possible to see
  // that dropping the bench stopped the simulator.
  EXPECT_TRUE((*report)->control->status().stopped);
  live.engine.reset();
  // Its certificate stays in the data folder, private to the user, for the next start.
  const auto sim_pki = dir / "sim-pki";
  // Just the permission bits are compared: owner_all is 0700, with nothing for group or others.
  EXPECT_EQ(std::filesystem::status(sim_pki).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::recursive_directory_iterator(sim_pki)) {
    if (e.is_regular_file()) kept.push_back(e.path());
  }
  EXPECT_FALSE(kept.empty());
  const auto first_write = std::filesystem::last_write_time(kept.front());
  // Destroys the first live start before the second one opens the same folder. The reference live
  // dangles from here on and must not be used again.
  outcome = FixtureStart{};
  auto again = load_workspace_and_start_engine(settings, {});
  auto& second = *std::get<std::unique_ptr<LiveStart>>(again);
  ASSERT_TRUE(second.bench);
  auto second_report = second.bench->start_report().take_within(std::chrono::seconds(30));
  ASSERT_TRUE(second_report && second_report->has_value());
  // An unchanged write time means that the second start reused the simulator's file rather than
  // making it anew.
  EXPECT_EQ(std::filesystem::last_write_time(kept.front()), first_write);
}

// With no folders set, the program still starts: the workspace has no path, a notice tells the
// user, and the certificates go to a temporary folder.
TEST(StoreStartup, WithoutConfigFolderNothingIsSaved) {
  StartSettings settings;
  auto outcome = load_workspace_and_start_engine(settings, {});
  auto& live = *std::get<std::unique_ptr<LiveStart>>(outcome);
  EXPECT_EQ(live.store.notice, std::string(kNoConfigFolderNotice));
  EXPECT_FALSE(live.store.path);
  EXPECT_EQ(live.pki_folder.filename().string().rfind("opc-lumvar-pki-", 0), 0u);
  EXPECT_FALSE(live.start_failure) << *live.start_failure;
  // The engine goes first, so it isn't running on the certificate folder while that is deleted.
  // The folder lies outside the test's own temporary folders, so it has to be removed by hand.
  live.engine.reset();
  std::filesystem::remove_all(live.pki_folder);
}

}  // namespace
}  // namespace lumvar::app::store::store_startup_test
