/*
 * Pins down the built-in demonstration workspace value by value: problems, connection rows,
 * subscriptions, histories, alarms and lists. The flag of fixture_workspace selects between two
 * states of the gw2 connection, and the other checks use the state for false. Many values describe
 * the same fact in different places, such as a clock lag and the problem that reports it, so a
 * change to the fixture usually has to be made in more than one expectation.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "lumvar/app/store/fixture.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::store::store_fixture_test {
namespace {

// Holds just the fields that are compared, so an expectation can be written as a plain list of
// values.
struct ProblemCase {
  std::string title;
  std::string subtitle;
  std::string detail;
  std::string connection;
  ProblemTarget target;
  ProblemSeverity severity;
};

// The size check leaves only this helper, not the calling test, but it must come first because the
// loop indexes both lists. The index is printed with each mismatch, as the texts alone do not show
// the position.
void expect_problems(const std::vector<Problem>& got, const std::vector<ProblemCase>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].title, want[i].title) << i;
    EXPECT_EQ(got[i].subtitle, want[i].subtitle) << i;
    EXPECT_EQ(got[i].detail, want[i].detail) << i;
    EXPECT_EQ(got[i].connection, want[i].connection) << i;
    EXPECT_EQ(got[i].target, want[i].target) << i;
    EXPECT_EQ(got[i].severity, want[i].severity) << i;
  }
}

// The gateway's problem is a parameter because it is the one entry that differs between the two
// states. The order counts: two errors, four warnings, then four infos. Within a severity the
// entries are not grouped by connection, as the lab entry stands before the wtp ones.
std::vector<ProblemCase> expected_problems(ProblemCase gateway) {
  using S = ProblemSeverity;
  const auto wtp1 = ProblemTarget::subscription_of("wtp", 1);
  const auto wtp2 = ProblemTarget::subscription_of("wtp", 2);
  // Status labels are fetched from opc_core so that its wording is not copied here. The queue text
  // follows from its own numbers: 250 ms of publishing at 50 ms per sample gives five samples, a
  // queue of 4 holds four, so one in five is lost.
  return {
      gateway,
      {"Server rejected this client's certificate", "10.30.2.40:4840",
       "ERR Bad_SecurityChecksFailed on OpenSecureChannel", "pal", ProblemTarget::server("pal"), S::Error},
      {opc_core::status_code_label(0x808C0000u), "Turbidity \xC2\xB7 ns=2;s=Filtration.F202.Turbidity",
       std::string(opc_core::status_code_description(0x808C0000u).value_or("")), "wtp", wtp1, S::Warning},
      {opc_core::status_code_label(0x40900000u), "OutletFlow \xC2\xB7 ns=2;s=Devices.RTU7.OutletFlow",
       "No update for 6 min", "wtp", wtp1, S::Warning},
      {"Queue overflow", "Fast trend \xC2\xB7 MotorCurrent",
       "Sampled every 50 ms, published every 250 ms, queue 4: one sample in five dropped", "wtp", wtp2, S::Warning},
      {"2 unacknowledged alarms", "Alarms & events", "Highest severity 700: Tank T-301 level high", "wtp",
       ProblemTarget{"wtp", std::nullopt, ProblemPage::Alarms}, S::Warning},
      {"Session timeout revised to 5 min", "Lab PLC", "Requested 60 min; reconnect after 5 min idle", "lab",
       ProblemTarget::server("lab"), S::Info},
      {"Publishing interval revised", "Fast trend", "Requested 100 ms, the server granted 250 ms", "wtp", wtp2, S::Info},
      {"Source clock 74 s behind the server", "Pump P-101, P-102", "SourceTimestamp lags ServerTimestamp by 74.0 s",
       "wtp", wtp1, S::Info},
      {"Server certificate expires in 23 days", "CN=wtp-scada.plant.local", "Valid to 2026-11-05", "wtp",
       ProblemTarget{"wtp", std::nullopt, ProblemPage::Certificates}, S::Info},
  };
}

TEST(StoreFixture, ProblemsSortedBySeverity) {
  // The gateway fails at a different stage in each state: first its certificate awaits a decision,
  // then with true the user token is rejected.
  expect_problems(fixture_workspace(false).model.problems,
                  expected_problems({"Server certificate not trusted", "CN=line2-edge-gw",
                                     "Review the thumbprint before trusting it", "gw2", ProblemTarget::server("gw2"),
                                     ProblemSeverity::Error}));
  expect_problems(fixture_workspace(true).model.problems,
                  expected_problems({"User token rejected", "User line2", "ActivateSession: Bad_IdentityTokenRejected",
                                     "gw2", ProblemTarget::server("gw2"), ProblemSeverity::Error}));
}

TEST(StoreFixture, RowsInSiteOrder) {
  const auto f = fixture_workspace(false);
  const auto& m = f.model;
  // The order matters beyond display, since the site number in each row below is an index into
  // this list.
  EXPECT_EQ(m.sites, (std::vector<SiteEntry>{{"bench", "Bench"}, {"wtp", "Water treatment plant"},
                                             {"pkg", "Packaging line 2"}}));
  // The connected flag and the duration are expected separately: lab and sim have a duration while
  // their flag is false. One cannot be derived from the other. Durations are in milliseconds, so
  // 720000 is 12 minutes.
  struct RowCase {
    std::string id, name, initials, url;
    std::uint64_t site;
    StatusTone tone;
    bool connected;
    std::optional<std::uint64_t> connected_for_ms;
    std::string login;
  } rows[] = {
      {"lab", "Lab PLC", "LP", "opc.tcp://10.20.4.17:4840", 0, StatusTone::Good, false, 720000, "User engineer"},
      {"sim", "Bench simulator", "SM", "opc.tcp://127.0.0.1:4841/opc-lumvar", 0, StatusTone::Good, false, 3300000,
       "Anonymous"},
      {"wtp", "Treatment SCADA", "TS", "opc.tcp://wtp-scada.plant.local:4840/ua", 1, StatusTone::Good, true, 2460000,
       "X.509 CN=eng-ws-04"},
      {"hist", "Plant historian", "PH", "opc.tcp://historian.plant.local:62541", 1, StatusTone::Good, true, 2340000,
       "User viewer"},
      {"gw2", "Line 2 edge gateway", "L2", "opc.tcp://10.30.2.5:4840", 2, StatusTone::Review, false, std::nullopt,
       "User line2"},
      {"pal", "Palletizer", "PZ", "opc.tcp://10.30.2.40:4840", 2, StatusTone::Rejected, false, std::nullopt,
       "Anonymous"},
  };
  ASSERT_EQ(m.rows.size(), std::size(rows));
  for (std::size_t i = 0; i < m.rows.size(); ++i) {
    const auto& r = m.rows[i];
    const auto& c = rows[i];
    EXPECT_EQ(r.id, c.id) << i;
    EXPECT_EQ(r.name, c.name) << c.id;
    EXPECT_EQ(r.initials, c.initials) << c.id;
    EXPECT_EQ(r.endpoint_url, c.url) << c.id;
    // Host and port are stored next to the URL, so the two could drift apart. Splitting the URL
    // again must give the same pair.
    EXPECT_EQ(endpoint_host_port(r.endpoint_url), (HostPort{r.host, r.port})) << c.id;
    EXPECT_EQ(r.site, c.site) << c.id;
    EXPECT_EQ(r.tone, c.tone) << c.id;
    EXPECT_EQ(r.connected, c.connected) << c.id;
    EXPECT_EQ(r.connected_for_ms, c.connected_for_ms) << c.id;
    EXPECT_EQ(login_label(r.login_kind, r.login_text), c.login) << c.id;
    // Expected for each row, even the rejected one, so the tone and not this text tells the rows
    // apart.
    EXPECT_EQ(r.status, "Running") << c.id;
    EXPECT_EQ(r.bench, c.id == "sim") << c.id;
    EXPECT_FALSE(r.saved) << c.id;
  }
  // The pointer from row() leads into a temporary workspace, which lives until the end of this
  // statement. Keeping the pointer for a later line would leave it dangling.
  EXPECT_EQ(fixture_workspace(true).model.row("gw2")->tone, StatusTone::Credentials);
  // The same count as in the "2 unacknowledged alarms" problem.
  EXPECT_EQ(m.row("wtp")->unacked_alarms, 2u);
  EXPECT_EQ(m.row("wtp")->guard, 1);
  EXPECT_EQ(m.row("hist")->guard, 2);
}

TEST(StoreFixture, PlantVariablesAndHistories) {
  const auto f = fixture_workspace(false);
  // Points into f, which therefore has to stay alive for the whole test.
  const auto* wtp = f.model.row("wtp");
  ASSERT_EQ(wtp->subscriptions.size(), 3u);
  const auto& overview = wtp->subscriptions[0];
  ASSERT_EQ(overview.items.size(), 12u);
  EXPECT_EQ(overview.watch_list, "intake-overview.uawatch.yaml");
  EXPECT_FALSE(overview.live);
  const auto& speed = overview.items[0];
  // This lag of 74000 ms is the 74 s named in the source clock problem.
  EXPECT_EQ(*speed.server_ms - *speed.source_ms, 74000);
  EXPECT_EQ(speed.browse_path, (BrowsePathSteps{{2, "Plant"}, {2, "Intake"}, {2, "P101"}, {2, "Speed"}}));
  EXPECT_EQ(overview.items[9].browse_path, (BrowsePathSteps{{2, "Plant"}, {2, "Dosing"}, {2, "DosingSetpoint"}}));
  // The number belongs to the step, not to the whole path: DeviceSet has 3, while the steps below
  // it have 2.
  EXPECT_EQ(overview.items[11].browse_path, (BrowsePathSteps{{3, "DeviceSet"}, {2, "RTU7"}, {2, "OutletFlow"}}));
  EXPECT_EQ(overview.items[11].revised_sampling_ms, 1000u);
  // A Boolean gets no history; a numeric one 120 samples a second apart ending at its last update.
  EXPECT_FALSE(overview.items[2].history);
  const auto& flow = *overview.items[11].history;
  ASSERT_EQ(flow.size(), 120u);
  // 372000 ms is 6.2 minutes, which the stale value problem gives as "No update for 6 min".
  EXPECT_EQ(flow.back().first, kFixtureTimeMs - 372000);
  // 120 samples have 119 gaps of one second between them, hence 119000 and not 120000.
  EXPECT_EQ(flow.back().first - flow.front().first, 119000);
  // Filter F-202's turbidity reads 0.0: its history swings by 0.05 around it.
  const auto& zero = *overview.items[7].history;
  // Both start on the wrong side of the expected band, so the first sample replaces them. With no
  // samples the difference would be -2 and the last check would fail.
  double low = 1, high = -1;
  for (const auto& [t, v] : zero) low = std::min(low, v), high = std::max(high, v);
  EXPECT_LE(high, 0.05 + 1e-12);
  EXPECT_GE(low, -0.05 - 1e-12);
  // Staying inside the band is not enough, as a flat line would do that too. More than half of the
  // full 0.1 swing must be used.
  EXPECT_GT(high - low, 0.05);
  // The first sample has index 0, so the value is 0.05 times the sine of 8, about 0.0495. Nothing
  // is added to it because the current reading is 0.0.
  const double k8 = 0.05 * std::sin(0 / 18.0 + 8);
  EXPECT_DOUBLE_EQ(zero.front().second, k8);
}

TEST(StoreFixture, AlarmsListsCertificatesAndRecordings) {
  const auto f = fixture_workspace(false);
  ASSERT_EQ(f.alarms.size(), 1u);
  const auto& a = f.alarms[0];
  EXPECT_EQ(a.row, "wtp");
  ASSERT_EQ(a.events.size(), 9u);
  // Newest first, and strictly so: two events with the same time would fail.
  for (std::size_t i = 1; i < a.events.size(); ++i) EXPECT_GT(a.events[i - 1].time_ms, a.events[i].time_ms) << i;
  EXPECT_EQ(a.events.front().state, "Active \xC2\xB7 Acked by operator.k");
  EXPECT_EQ(a.events.back().source, "Filter F-202");
  EXPECT_EQ(a.received, 9u);
  EXPECT_EQ(a.conditions[0].limit, 7.0);
  EXPECT_EQ(a.conditions[0].time_ms, kFixtureTimeMs - 441000);  // 14:12:41.5

  using K = CannedCertificateKind;
  // Entries that belong to a connection carry its id, while the client's own certificate and the
  // issuer have none. The flag is set only for the one with 23 days left, which also appears among
  // the problems.
  EXPECT_EQ(f.certificates,
            (std::vector<CannedCertificate>{
                {"CN=OPC Lumvar", "urn:eng-ws-04:opc-lumvar", std::nullopt, false, K::Own},
                {"CN=wtp-scada.plant.local", "Treatment SCADA \xC2\xB7 23 days left", "wtp", true, K::TrustedServer},
                {"CN=historian.plant.local", "Plant historian \xC2\xB7 to 2027-01-31", "hist", false, K::TrustedServer},
                {"CN=lab-plc-s7", "Lab PLC \xC2\xB7 to 2045-06-05", "lab", false, K::TrustedServer},
                {"CN=OPC Lumvar simulator", "Bench simulator \xC2\xB7 to 2027-10-01", "sim", false, K::TrustedServer},
                {"CN=Water Plant CA", "CA \xC2\xB7 CRL updated 2 days ago", std::nullopt, false, K::Issuer},
            }));
  EXPECT_EQ(f.watch_lists.size(), 3u);
  EXPECT_EQ(f.watch_lists[2], (CannedWatchList{"shift-report.uawatch.yaml", "hist", 9}));
  ASSERT_EQ(f.recordings.size(), 2u);
  EXPECT_EQ(f.recordings[0].values, 129600u);
}

}  // namespace
}  // namespace lumvar::app::store::store_fixture_test
