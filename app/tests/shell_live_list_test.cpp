/*
 * Builds an app on fakes, fills the shared engine state and the window's views by hand, and checks
 * the server list that refresh_server_list derives from them. No engine or network takes part.
 * Views and engine records are joined by ConnId, while the saved store supplies the sites, the row
 * order and the login. The data goes in first, then the change counter is raised, and only then is
 * the list refreshed and read. A second case swaps in an empty store and expects the hint instead
 * of rows.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "lumvar/app/shell/explorer/sections.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell {
namespace {

using opc_engine::ConnId;
using opc_engine::ConnState;

// The live window's list is the workspace model's: sites and rows in the store's order with
// the profile's login, problems sorted by severity, and the own certificate's entry.
TEST(ShellLiveList, SitesRowsProblemsAndOwnCertificateComeFromTheWorkspaceModel) {
  FakeDesktop d;
  auto app = make_app(d, std::make_shared<CommandSink>());
  auto& shared = *app->live->shared;
  // The views are added with lab first, yet wtp is expected as the first row, which shows that the
  // order is the store's and not that of the views.
  app->live->views.push_back({"lab", ConnId{8}});
  app->live->views.push_back({"wtp", ConnId{7}});
  app->live->views.back().planned.push_back({});
  // The subscription record below is given no name, so the expected "Intake overview" has to come
  // from this planned entry.
  app->live->views.back().planned.back().name = "Intake overview";
  {
    // The block limits the lock to the filling of the shared state, so it is released before the
    // refresh runs on the same thread.
    std::unique_lock lock(shared.mutex);
    opc_engine::CertificateSummary own;
    own.subject = "CN=OPC Lumvar, O=Test";
    own.not_after = std::chrono::sys_days{std::chrono::year{2036} / 10 / 10};
    own.thumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
    shared.own_certificate = own;

    opc_engine::ConnectionRecord wtp;
    wtp.conn = ConnId{7};
    wtp.state = ConnState::Connected;
    wtp.endpoint_url = "opc.tcp://wtp-scada:4841/ua";
    for (std::uint32_t i = 0; i < 3; ++i) {
      opc_engine::ConditionRecord c;
      c.condition_id = opc_core::NodeId{2, i};
      // Conditions 0 and 1 are unacknowledged and condition 2 is unknown. The row expects 2
      // alarms, so an unknown state does not count.
      c.acked = i < 2 ? opc_engine::TriState::False : opc_engine::TriState::Unknown;
      wtp.conditions.put(std::move(c));
    }
    auto& sub = wtp.subscriptions.emplace_back();
    sub.sub = opc_engine::SubId{1};
    sub.requested_publishing_ms = 100;
    // Differs from the requested 100 ms on purpose, to raise the "Publishing interval revised"
    // problem.
    sub.revised_publishing_ms = 250;
    auto& item = sub.items.emplace_back();
    item.handle = opc_engine::ItemHandle{1};
    item.display_name = "Turbidity";
    item.node = opc_core::NodeId{2, std::string("Filter.F202.Turbidity")};
    // This is the OPC UA status Bad_SensorFailure, whose name is expected as the title of the most
    // severe problem.
    item.last_value.status = opc_core::StatusCode{0x808C0000u};
    shared.records.push_back(std::move(wtp));

    opc_engine::ConnectionRecord lab;
    lab.conn = ConnId{8};
    lab.state = ConnState::Connecting;
    lab.endpoint_url = "opc.tcp://lab-plc:4840";
    shared.records.push_back(std::move(lab));
    ++shared.revision;
  }
  ++app->live->changes;
  app->refresh_server_list();
  const ServerList& list = app->servers;

  ASSERT_EQ(list.sites.size(), 2u);
  EXPECT_EQ(list.sites[0].id, "water-treatment");
  EXPECT_EQ(list.sites[1].name, "Packaging");
  ASSERT_EQ(list.servers.size(), 2u);
  const ServerEntry& wtp = list.servers[0];
  const ServerEntry& lab = list.servers[1];
  EXPECT_EQ(wtp.key, "wtp");
  EXPECT_EQ(wtp.state_text, "Connected");
  EXPECT_FALSE(wtp.not_ready);
  EXPECT_EQ(wtp.badge, std::optional<std::string>("WS"));
  EXPECT_EQ(wtp.url, "opc.tcp://wtp-scada:4841/ua");
  EXPECT_EQ(wtp.unacked_alarms, 2u);
  ASSERT_EQ(wtp.subscriptions.size(), 1u);
  EXPECT_EQ(wtp.subscriptions[0].name, "Intake overview");
  EXPECT_TRUE(wtp.subscriptions[0].flagged);
  EXPECT_EQ(wtp.subscriptions[0].items.at(0).canned, nullptr);
  // The login is the saved profile's, not only what the session reports.
  EXPECT_EQ(lab.login_text, "User operator");
  EXPECT_EQ(lab.state_text, "Connecting");
  EXPECT_TRUE(lab.not_ready);

  std::vector<std::pair<std::uint8_t, std::string>> problems;
  for (const auto& p : list.problems) problems.emplace_back(p.severity, p.title);
  // Severity 1 sorts before 2. The two problems of severity 2 keep the order of the rows, wtp's
  // before lab's.
  const std::vector<std::pair<std::uint8_t, std::string>> expected = {
      {1, "Bad_SensorFailure"}, {2, "Publishing interval revised"}, {2, "Connecting"}};
  EXPECT_EQ(problems, expected);

  ASSERT_TRUE(list.own_certificate.has_value());
  const auto certs = explore::certificate_entries(shared.own_certificate, {}, {}, list, 0);
  ASSERT_FALSE(certs.empty());
  EXPECT_EQ(certs[0].title, "CN=OPC Lumvar, O=Test");
  // The detail joins the expiry date and the first four bytes of the thumbprint, 01234567 shown as
  // 01:23:45:67. The escaped bytes are a middle dot in UTF-8.
  EXPECT_EQ(certs[0].detail, "to 2036-10-10 \xC2\xB7 SHA-1 01:23:45:67...");
  EXPECT_FALSE(certs[0].attention);
}

// With nothing saved and no bench connection there are no rows, so no own certificate entry
// either, and the explorer says how to add a server.
TEST(ShellLiveList, AnEmptyWorkspaceHasNoRowsAndSaysHowToAddOne) {
  FakeDesktop d;
  auto app = make_app(d, std::make_shared<CommandSink>());
  // Replaces the store that make_app filled, whose saved servers would otherwise give rows.
  app->store = store::Store::in_memory();
  ++app->live->changes;
  app->refresh_server_list();
  EXPECT_TRUE(app->servers.servers.empty());
  EXPECT_FALSE(app->servers.own_certificate.has_value());
  EXPECT_EQ(app->servers.empty_message, std::optional<std::string>("No connection is saved yet. Press Ctrl N to add a server."));
}

}  // namespace
}  // namespace lumvar::app::shell
