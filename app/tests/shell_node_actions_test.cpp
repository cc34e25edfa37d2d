// The node page's actions: a node added to a subscription (or refused as already there) and
// the history page opened on a node, over a fake engine.

#include <gtest/gtest.h>

#include <functional>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/node/node_actions.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell {
namespace {

struct NodeActions : ::testing::Test {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);

  // The fixture's server list: "wtp" with its subscription 1, "Intake overview".
  void SetUp() override { app->servers = fixture_server_list(); }
  // "wtp" live as connection 1, its subscription 1 on the server holding items with handles 1
  // and 7; `change` may make it otherwise.
  void connect(const std::function<void(opc_engine::ConnectionRecord&, opc_engine::SubscriptionRecord&)>& change = {}) {
    app->live->views.push_back({"wtp", {1}});
    opc_engine::ConnectionRecord r;
    r.conn = {1};
    r.state = opc_engine::ConnState::Connected;
    opc_engine::SubscriptionRecord s;
    s.sub = {1};
    s.state = opc_engine::LifecycleState::Active;
    s.server_subscription_id = 5;
    if (change) change(r, s);
    for (std::uint32_t h : {1u, 7u}) {
      opc_engine::ItemRecord item;
      item.handle = {h};
      s.items.push_back(std::move(item));
    }
    r.subscriptions.push_back(std::move(s));
    app->live->shared->records.push_back(std::move(r));
  }
  void apply(UiAction a) {
    app->queue(std::move(a));
    app->apply_actions();
  }
};

TEST_F(NodeActions, AddingANodeSendsOneItemOnThePublishingIntervalAndSaysSo) {
  connect();
  apply(action::AddNodeToSubscription{"wtp", "ns=2;s=WTP.Filter2.DP", "Filter 2 DP", {1}});
  ASSERT_EQ(sink->sent.size(), 1u);
  const auto& add = std::get<opc_engine::cmd::AddItems>(sink->sent[0]);
  EXPECT_EQ(add.conn, opc_engine::ConnId{1});
  EXPECT_EQ(add.sub, opc_engine::SubId{1});
  ASSERT_EQ(add.items.size(), 1u);
  // After the largest handle in use, never one already taken.
  EXPECT_EQ(add.items[0].handle, opc_engine::ItemHandle{8});
  EXPECT_EQ(add.items[0].display_name, "Filter 2 DP");
  EXPECT_EQ(add.items[0].sampling_ms, -1);
  EXPECT_EQ(add.items[0].queue_size, 2u);
  EXPECT_EQ(add.items[0].node, (opc_core::NodeId{2, std::string("WTP.Filter2.DP")}));
  // Said once the server holds it, as the engine reports it.
  EXPECT_EQ(app->toast.title, "");
  auto& sub = app->live->shared->records[0].subscriptions[0];
  opc_engine::ItemRecord item;
  item.handle = {8};
  item.state = opc_engine::LifecycleState::Active;
  item.server_item_id = 12;
  sub.items.push_back(item);
  sub.rebuild_index();
  items::poll_ops(*app);
  app->show_queued_notices();
  EXPECT_EQ(app->toast.title, "Filter 2 DP added to Intake overview");
  EXPECT_EQ(app->toast.detail, "ns=2;s=WTP.Filter2.DP");
}

TEST_F(NodeActions, AddingANodeRefusedOrUnsent) {
  struct Case {
    const char* what;
    bool live;
    action::AddNodeToSubscription a;
    const char* toast;  // empty: no notice
    bool engine_gone = false;
  };
  const Case cases[] = {
      // The subscription already holds it (the fixture's list names it): nothing is sent.
      {"already there", true, {"wtp", "ns=2;s=Filtration.F201.Turbidity", "Turbidity", {1}}, "Turbidity is already in Intake overview"},
      {"not a NodeId", true, {"wtp", "ns=2;x=?", "Odd", {1}}, ""},
      {"no such subscription", true, {"wtp", "ns=2;s=A", "A", {9}}, ""},
      {"no such server", true, {"nowhere", "ns=2;s=A", "A", {1}}, ""},
      // Without a session nothing goes out, and the notice says it was not added.
      {"not connected", false, {"wtp", "ns=2;s=A", "A", {1}}, "A was not added to Intake overview"},
      {"send fails", true, {"wtp", "ns=2;s=A", "A", {1}}, "A was not added to Intake overview", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop d;
    auto s = std::make_shared<CommandSink>();
    app = make_app(d, s);
    app->servers = fixture_server_list();
    sink = s;
    if (c.live) connect();
    sink->engine_gone = c.engine_gone;
    apply(c.a);
    EXPECT_TRUE(sink->sent.empty());
    EXPECT_EQ(app->toast.title, c.toast);
  }
}

TEST_F(NodeActions, OpeningHistoryFillsTheNodeGivesBackTheCursorAndReadsNothing) {
  connect();
  auto& page = app->history_pages.pages["wtp"];
  page.results = history::HistoryResults{};
  page.results->cursor = opc_engine::HistoryCursor{{}, opc_engine::RawDetails{}, {1, 2}};
  page.next_requested = true;
  apply(action::OpenHistory{"wtp", "ns=2;s=WTP.Clearwell.Level"});
  EXPECT_EQ(page.node_text, "ns=2;s=WTP.Clearwell.Level");
  EXPECT_FALSE(page.results->cursor);
  EXPECT_EQ(page.release_list.size(), 1u);
  EXPECT_FALSE(page.next_requested);
  EXPECT_FALSE(page.pending_request);
  EXPECT_TRUE(sink->sent.empty());
  ASSERT_NE(app->nav.active_tab(), nullptr);
  EXPECT_EQ(*app->nav.active_tab(), Tab(tab::History{"wtp"}));
  EXPECT_TRUE(app->nav.expanded.contains("c:wtp"));
  // A second time focuses the same tab.
  const auto tabs = app->nav.tabs.size();
  apply(action::OpenHistory{"wtp", "ns=2;s=WTP.Inlet.Flow"});
  EXPECT_EQ(app->nav.tabs.size(), tabs);
  EXPECT_EQ(page.node_text, "ns=2;s=WTP.Inlet.Flow");
}

}  // namespace
}  // namespace lumvar::app::shell
