// A process killed (SIGKILL) at random moments while it saves the workspace, the
// settings, a watch list and a trusted certificate: every file left is whole, the
// old or the new content, and the next start leaves no temporary file behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <random>
#include <thread>

#include "lumvar/app/platform/files.hpp"
#include "lumvar/app/shell/settings.hpp"
#include "lumvar/app/shell/watch/jobs.hpp"
#include "lumvar/app/store/startup.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "opc_engine/pki.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app {
namespace {

namespace fs = std::filesystem;
using Version = std::uint64_t;

// Forty entries of some 75 characters make the workspace text about 3 kB, and each one carries the
// version, so a text mixed from two versions cannot equal either of them.
std::vector<std::string> sites_of(Version v) {
  std::vector<std::string> sites;
  for (int i = 0; i < 40; ++i) sites.push_back(fmt::format("site-{}-{}-{}", v, i, std::string(60, 'w')));
  return sites;
}
// The version stands in all twenty paths as "list-V-I", the marker by which expect_whole finds it
// again.
shell::Settings settings_of(Version v) {
  shell::Settings s;
  for (int i = 0; i < 20; ++i) s.recent_watch.push_back(fmt::format("/plant/list-{}-{}.uawatch.yaml", v, i));
  return s;
}
// Only the name varies with the version, so the name alone tells which save a watch list came
// from.
opc_core::WatchList list_of(Version v) {
  opc_core::WatchList l;
  l.name = fmt::format("list-{}", v);
  l.publishingInterval = 500;
  return l;
}
// The version a text names after `marker`, if any.
std::optional<Version> version_in(std::string_view text, std::string_view marker) {
  // The first marker decides, and the number ends at the first character that is no digit:
  // "site-3000002-0-www" with marker "site-" gives 3000002. A marker with no digits after it, or a
  // number too large for 64 bits, gives no version.
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  Version v = 0;
  auto digits = text.substr(at + marker.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}
// A failed read becomes an empty text, in which no marker is found, so the caller's ASSERT_TRUE(v)
// reports it.
std::string text_of(const fs::path& p) { return platform::read_file(p).value_or(""); }

// Everything the child writes lies under this one folder, so a single recursive search of it finds
// the temporaries of all four kinds of save.
struct Files {
  fs::path config;
  fs::path workspace() const { return config / "workspace.json"; }
  fs::path settings() const { return config / "settings.json"; }
  fs::path watch() const { return config / "plant.uawatch.yaml"; }
  fs::path pki() const { return config / "pki"; }
};

struct Certificate {
  opc_engine::CertificateSummary summary;
  std::string file_name;
};

// Runs in the forked child and must not return, or the child would go on into the parent's test
// loop. Results are dropped because only the files matter; the parent notices saves that never
// succeed by its own checks. The certificate list must not be empty, since its size is a divisor.
[[noreturn]] void save_forever(const Files& f, Version from, const std::vector<Certificate>& certificates) {
  store::Store workspace;
  workspace.path = f.workspace();
  for (Version v = from;; ++v) {
    // One version goes through the four saves in turn, so a kill can leave the workspace at
    // version 5 and the settings still at 4. That is why expect_whole reads a version from each
    // file separately.
    workspace.sites = sites_of(v);
    (void)workspace.save();
    (void)shell::save_settings(settings_of(v), f.settings());
    (void)shell::watch::save_watch_list(f.watch(), list_of(v));
    (void)opc_engine::pki::trust_certificate(f.pki(), certificates[v % certificates.size()].summary);
  }
}

// What each file holds: nothing, or the whole text of one version.
void expect_whole(const Files& f, const fs::path& scratch, const std::vector<Certificate>& certificates) {
  // A missing file is accepted here, as the kill may come before its first save; the test checks
  // at its end that the files exist.
  if (fs::exists(f.workspace())) {
    auto text = text_of(f.workspace());
    auto v = version_in(text, "site-");
    ASSERT_TRUE(v) << "workspace.json: " << text.substr(0, 200);
    // The expected text comes from the same save code, run into the scratch folder with the
    // version found. Comparing whole texts also catches a file that is cut off after its first
    // site.
    store::Store expected;
    expected.path = scratch / "workspace.json";
    expected.sites = sites_of(*v);
    ASSERT_TRUE(expected.save());
    EXPECT_EQ(text, text_of(scratch / "workspace.json"));
  }
  if (fs::exists(f.settings())) {
    auto text = text_of(f.settings());
    auto v = version_in(text, "list-");
    ASSERT_TRUE(v) << "settings.json: " << text.substr(0, 200);
    EXPECT_EQ(text, shell::serialize_settings(settings_of(*v)));
    EXPECT_EQ(shell::parse_settings(text), settings_of(*v));
  }
  if (fs::exists(f.watch())) {
    auto opened = shell::watch::open_watch_list(f.watch());
    ASSERT_TRUE(opened) << opened.error();
    auto v = version_in(opened->list.name, "list-");
    ASSERT_TRUE(v) << opened->list.name;
    EXPECT_EQ(opened->text, opc_core::write_watch_list_yaml(list_of(*v)).value());
  }
  // A certificate's bytes are the same at every save, so no version is needed: a file that exists
  // must equal the DER exactly.
  for (const auto& c : certificates) {
    const auto path = f.pki() / "trusted" / "certs" / c.file_name;
    if (!fs::exists(path)) continue;
    auto bytes = text_of(path);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), c.summary.der) << c.file_name;
  }
}

// The search has to be recursive because certificates are stored in subfolders of pki. Only the
// last extension counts, so "a.json.tmp" is found.
std::vector<fs::path> temporaries_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.path().extension() == ".tmp") found.push_back(e.path());
  }
  return found;
}

TEST(KillDuringSave, EveryFileLeftIsWholeAndTheNextStartClearsTemporaries) {
  testing::TempFolder dir;
  const Files files{dir / "config"};
  fs::create_directories(files.config);
  fs::create_directories(dir / "scratch");
  std::vector<Certificate> certificates;
  for (const char* host : {"plc-a", "plc-b"}) {
    // Made before the first fork and outside the config folder, so child and parent hold the same
    // bytes and the key files are no part of the search for temporaries.
    auto made = opc_engine::pki::create_own_certificate(dir / host, fmt::format("urn:{}:server", host), host);
    ASSERT_TRUE(made) << made.error();
    auto summary = opc_engine::pki::parse_certificate_summary(made->der);
    ASSERT_TRUE(summary) << summary.error();
    summary->der = made->der;
    certificates.push_back({*summary, opc_engine::pki::certificate_file_name(*summary)});
  }

  // The fixed seed repeats the sequence of pauses, though where in a save each kill lands still
  // depends on scheduling.
  std::mt19937 random(20261215);
  // Long enough for a loaded machine to finish several saves between kills, short enough for
  // most kills to land inside one.
  std::uniform_int_distribution<int> pause_us(1000, 60000);
  constexpr int kRounds = 120;
  // Only reported as a test property, not checked, because the number depends on timing.
  int killed_with_temporary = 0;
  std::optional<Version> last_seen;
  int advanced = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Each round starts a million versions higher: round 3 writes 3000000, 3000001 and so on. A
    // version therefore tells its round, and new content is not mistaken for old.
    if (child == 0) save_forever(files, static_cast<Version>(round) * 1'000'000, certificates);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting reaps the child and ensures it has stopped writing before the files are read. The
    // status check then rules out a child that ended by a normal exit.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (!temporaries_in(files.config).empty()) ++killed_with_temporary;
    SCOPED_TRACE(round);
    expect_whole(files, dir / "scratch", certificates);
    // An ASSERT inside expect_whole leaves only that function, so the loop has to stop here
    // itself.
    if (HasFatalFailure()) return;
    if (fs::exists(files.settings())) {
      auto v = version_in(text_of(files.settings()), "list-");
      // Counts rounds whose settings differ from those last seen; more than 12 of the 120 must do
      // so.
      if (v && v != last_seen) ++advanced;
      last_seen = v;
    }
  }
  // The saves really ran while the kills came.
  EXPECT_GT(advanced, kRounds / 10);
  // Without this, a file that was never written would have passed every round unchecked.
  for (const auto& p : {files.workspace(), files.settings(), files.watch()}) EXPECT_TRUE(fs::exists(p)) << p;
  RecordProperty("kills_leaving_a_temporary_file", killed_with_temporary);

  // The next start.
  store::StartSettings start;
  start.folders = platform::ConfigFolders{files.config, files.config};
  start.start_simulator = false;
  auto outcome = store::load_workspace_and_start_engine(start, {});
  // Both cleanups, the workspace start and this one for the watch list, must run before the search
  // below.
  shell::watch::remove_stale_temporaries({files.watch().string()});
  EXPECT_EQ(temporaries_in(files.config), std::vector<fs::path>{});
  // If the start ended in another outcome, std::get throws and the test fails.
  auto& live = *std::get<std::unique_ptr<store::LiveStart>>(outcome);
  EXPECT_FALSE(live.store.notice) << *live.store.notice;
  live.engine.reset();
  if (live.store.secrets) (void)store::flush_and_wait(*live.store.secrets, std::chrono::seconds(30));
}

}  // namespace
}  // namespace lumvar::app
