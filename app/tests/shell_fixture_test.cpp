/*
 * Pins the canned data an App shows when it runs without an engine, from servers and subscriptions
 * to certificates and recordings. The tests take it straight from the fixture functions or from an
 * App that make_app builds without a sink, then pass parts of it through the code that prepares
 * them for display, such as row builders, node notations and problem targets. The expected values
 * repeat the fixture's literals, so a change to the canned data has to be matched here.
 */
#include <gtest/gtest.h>

#include "lumvar/app/shell/explorer/sections.hpp"
#include "lumvar/app/shell/items/rows.hpp"
#include "lumvar/app/shell/node/notation.hpp"
#include "lumvar/app/shell/server/server_info.hpp"
#include "lumvar/app/shell/tabs.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell {
namespace {

// Comparing the keys as a vector pins their order too. Checks on pointers and sizes that later
// lines depend on use ASSERT, which ends the test before a null or an index past the end is used.
TEST(ShellFixture, ServerListOfTheSixServers) {
  const ServerList list = fixture_server_list();
  std::vector<std::string> keys;
  for (const auto& s : list.servers) keys.push_back(s.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"lab", "sim", "wtp", "hist", "gw2", "pal"}));
  const ServerEntry* wtp = find_server(list, "wtp");
  ASSERT_NE(wtp, nullptr);
  EXPECT_EQ(wtp->site, 1u);
  EXPECT_FALSE(wtp->not_ready);
  EXPECT_TRUE(wtp->alarms);
  EXPECT_EQ(wtp->unacked_alarms, 2u);
  EXPECT_EQ(wtp->login_text, "X.509 CN=eng-ws-04");
  ASSERT_EQ(wtp->subscriptions.size(), 3u);
  EXPECT_EQ(wtp->subscriptions[0].items.size(), 12u);
  EXPECT_TRUE(wtp->subscriptions[0].flagged);
  EXPECT_TRUE(wtp->subscriptions[2].events);
  // Values read as the grid writes them: the label in place of a code, grouped digits.
  EXPECT_EQ(wtp->subscriptions[0].items[3].value_text, "none");
  EXPECT_EQ(wtp->subscriptions[0].items[0].value_text, "1,461");
  EXPECT_TRUE(find_server(list, "lab")->not_ready);
  EXPECT_EQ(find_server(list, "gw2")->tone, 1);
  // The flag alone moves this server's tone from 1 to 3. The temporary list lasts until the end of
  // the statement, so the found entry must be read here and not kept.
  EXPECT_EQ(find_server(fixture_server_list(true), "gw2")->tone, 3);
  ASSERT_EQ(list.problems.size(), 10u);
  EXPECT_EQ(list.problems[0].detail, "Review the thumbprint before trusting it");
  // The canned NamespaceArray reaches the pages, and the own certificate's entry the list.
  ASSERT_NE(wtp->namespaces, nullptr);
  // Index 2 is the namespace of the NodeIds in the next test, which expects this URI in their
  // notation.
  EXPECT_EQ(wtp->namespaces->at(2), "urn:example:water-plant");
  ASSERT_TRUE(list.own_certificate.has_value());
  EXPECT_EQ(list.own_certificate->title, "CN=OPC Lumvar");
}

// The canned server and node pages have what they show: a session, a channel and the
// NamespaceArray for the server page; the namespace URI and the browse path of the node.
TEST(ShellFixture, CannedPagesHaveTheirSessionNamespacesAndPaths) {
  // Declared before the app, which is given its address, so that it is destroyed after it.
  FakeDesktop d;
  auto app = make_app(d);
  const auto& sessions = app->server_pages.fixture_sessions;
  ASSERT_TRUE(sessions.contains("wtp"));
  const opc_engine::ConnectionRecord& session = sessions.at("wtp");
  EXPECT_EQ(session.namespaces, *find_server(app->servers, "wtp")->namespaces);
  const ServerEntry& wtp = *find_server(app->servers, "wtp");
  // Both row builders read the same canned session, and a "-" as a row's first value fails the
  // test. Calling front() needs each row to hold at least one value.
  for (const auto& rows : {server::session_rows(&session, wtp, 41 * 60'000), server::channel_rows(&session, wtp)}) {
    for (const auto& r : rows) EXPECT_NE(r.value.front().text, "-") << r.label;
  }

  const auto& space = app->nav.space.caches.at("wtp");
  const opc_core::NodeId speed{2, std::string("Intake.P101.Speed")};
  const auto paths = space.cache->paths();
  // Notation 1 replaces namespace index 2 with its URI, while notation 2 writes the browse path
  // and keeps the index before each name below Objects.
  EXPECT_EQ(node::node_id_notation_text(space.namespaces, paths, speed, 1),
            "nsu=urn:example:water-plant;s=Intake.P101.Speed");
  EXPECT_EQ(node::node_id_notation_text(space.namespaces, paths, speed, 2), "/Objects/2:Intake/2:P101/2:Speed");
}

TEST(ShellFixture, ItemRowsCarryTheCannedState) {
  const ServerList list = fixture_server_list();
  const auto view = items::view_from_fixture(find_server(list, "wtp")->subscriptions[0]);
  ASSERT_EQ(view.items.size(), 12u);
  EXPECT_EQ(view.revised_publishing, 500u);
  const auto& turbidity = view.items[7];
  EXPECT_EQ(turbidity.status, 0x808C0000u);
  EXPECT_EQ(turbidity.label, "Filter F-202");
  ASSERT_TRUE(turbidity.samples);
  EXPECT_EQ(turbidity.samples->size(), 120u);
  const auto& flow = view.items[11];
  EXPECT_EQ(flow.revised_sampling, 1000u);
  // 372,000 ms is 6 min 12 s.
  EXPECT_EQ(flow.stale_age_ms, 372000u);
  EXPECT_TRUE(flow.browse_path);
}

// A subscription id decides the target before the page does: id 5 with P::Server still gives the
// subscription's tab. Without an id the page decides, and the certificates tab drops the server
// key.
TEST(ShellFixture, ProblemTargets) {
  using P = store::ProblemPage;
  const struct {
    ProblemEntry problem;
    Tab tab;
  } cases[] = {
      {{"wtp", 0, "t", "s", std::nullopt, "", P::Server}, tab::Server{"wtp"}},
      {{"wtp", 1, "t", "s", 2u, "", P::Subscription}, tab::Subscription{"wtp", {2}}},
      // Live problems name their subscription without a page kind.
      {{"lab", 1, "t", "s", 5u, "", P::Server}, tab::Subscription{"lab", {5}}},
      {{"wtp", 1, "t", "s", std::nullopt, "", P::Alarms}, tab::Alarms{"wtp"}},
      {{"wtp", 2, "t", "s", std::nullopt, "", P::Certificates}, tab::Certificates{}},
  };
  for (const auto& c : cases) EXPECT_EQ(problem_target(c.problem), c.tab) << c.problem.server;
}

TEST(ShellFixture, SectionsAndExportAction) {
  EXPECT_EQ(explore::fixture_recent_watch_lists().size(), 3u);
  const auto certs = explore::fixture_certificates();
  ASSERT_EQ(certs.size(), 6u);
  EXPECT_EQ(certs[1].title, "CN=wtp-scada.plant.local");
  EXPECT_TRUE(certs[1].attention);

  FakeDesktop desktop;
  auto app = make_app(desktop);
  // The canned recordings are listed, and the entries read as the section writes them.
  const auto& recorded = app->wire.recordings.entries;
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].title, "wtp-backwash-2610091402");
  // The bytes C2 B7 are a middle dot in UTF-8. The space after the escape also ends it, since a
  // hex digit there would be read as part of it.
  EXPECT_EQ(recordings::entry_detail(recorded[0], "Treatment SCADA"), "Treatment SCADA \xC2\xB7 Fri, 14:02 \xC2\xB7 18 min");
  EXPECT_EQ(recordings::entry_counts(recorded[1]), "0.6 MB \xC2\xB7 8,640 values \xC2\xB7 720 messages");
  EXPECT_EQ(recordings::entry_tooltip(recorded[1]), "");

  app->queue(action::ExportOwnCertificate{});
  app->apply_actions();
  // get_if gives null when the overlay holds another alternative, so this shows that applying the
  // queued action opened the export dialog.
  const auto* open = std::get_if<overlay::CertificateExport>(&app->overlay);
  ASSERT_NE(open, nullptr);
  EXPECT_NE(open->state, nullptr);
}

}  // namespace
}  // namespace lumvar::app::shell
