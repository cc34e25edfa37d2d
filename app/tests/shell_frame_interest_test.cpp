/*
 * Checks how the open tab decides which engine data the interface asks to be told about.
 * view_interest turns a tab, its view, the server list and the connection views into three sets:
 * subscriptions to wake for, connections to trace and connections whose events matter.
 * publish_view_interest writes those sets to the shared engine state when they differ from what is
 * there, and update_charted_subscriptions keeps a separate set for the chart view. The tests on a
 * live application build on the state their earlier steps left, so the order of the steps inside
 * them matters.
 */
#include <gtest/gtest.h>

#include "lumvar/app/shell/interest.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell {
namespace {

using opc_engine::ConnId;
using opc_engine::SubId;
using items::View;

// "wtp" with subscriptions 9, 4 and a skipped 5 (from "a.yaml"), "lab" with 2 (from "a.yaml").
ServerList interest_servers() {
  ServerList list;
  ServerEntry wtp{.key = "wtp", .name = "WTP"};
  // Each entry differs in what can select it: 9 belongs to no watch list, 4 is in "a.yaml", and 5
  // is in it too but skipped. The server page must leave 5 out, while the watch list page must
  // include it.
  wtp.subscriptions = {{.name = "Fast", .sub = {9}},
                       {.name = "Overview", .sub = {4}, .watch_list = "a.yaml"},
                       {.name = "Hidden", .sub = {5}, .skip = true, .watch_list = "a.yaml"}};
  ServerEntry lab{.key = "lab", .name = "Lab"};
  lab.subscriptions = {{.name = "Extruder", .sub = {2}, .watch_list = "a.yaml"}};
  list.servers = {wtp, lab};
  return list;
}

TEST(ShellFrameInterest, WhatEachTabKindAsksFor) {
  const ServerList servers = interest_servers();
  // "lab" gets no connection view, so a trace tab on it has no ConnId to ask for and its interest
  // stays empty.
  const std::vector<ConnectionView> views = {{"wtp", ConnId{7}}};
  struct Case {
    const char* what;
    std::optional<Tab> tab;
    View view;
    ViewInterest want;
  };
  // The expected braces hold the subscriptions, the traced connections and the event connections,
  // in that order. The publishing view wants every unskipped subscription of the server, 4 and 9,
  // where the trace view of the same tab wants 9 alone. The watch list crosses servers and so
  // collects 2 from "lab" beside 4 and 5 from "wtp".
  const Case cases[] = {
      {"no tab", std::nullopt, View::Items, {}},
      {"subscription items", tab::Subscription{"wtp", {9}}, View::Items, {{SubId{9}}, {}, {}}},
      {"subscription chart", tab::Subscription{"wtp", {9}}, View::Chart, {{SubId{9}}, {}, {}}},
      {"subscription publishing", tab::Subscription{"wtp", {9}}, View::Publishing, {{SubId{4}, SubId{9}}, {ConnId{7}}, {}}},
      {"subscription trace", tab::Subscription{"wtp", {9}}, View::Trace, {{SubId{9}}, {ConnId{7}}, {}}},
      {"node page", tab::Node{"wtp", "ns=2;s=X"}, View::Items, {{SubId{4}, SubId{9}}, {}, {}}},
      {"server page", tab::Server{"wtp"}, View::Items, {{SubId{4}, SubId{9}}, {}, {}}},
      {"server not in the list", tab::Server{"gone"}, View::Items, {}},
      {"trace", tab::Trace{"wtp"}, View::Items, {{}, {ConnId{7}}, {}}},
      {"trace without a connection view", tab::Trace{"lab"}, View::Items, {}},
      {"alarms", tab::Alarms{"wtp"}, View::Items, {{}, {}, {ConnId{7}}}},
      {"watch list, skipped entries too", tab::WatchList{"a.yaml"}, View::Items, {{SubId{2}, SubId{4}, SubId{5}}, {}, {}}},
      {"history", tab::History{"wtp"}, View::Items, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null tab pointer stands for having no tab open.
    EXPECT_EQ(view_interest(c.tab ? &*c.tab : nullptr, c.view, servers, views), c.want);
  }
}

struct LiveInterest : ::testing::Test {
  // The desktop and the sink are declared before the application, so they are destroyed after it.
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  opc_engine::EngineShared& shared() { return *app->live->shared; }

  void SetUp() override {
    // These replace what make_app set up, so that the ids in the expectations are known:
    // subscriptions 9, 4 and 5 on connection 7.
    app->servers = interest_servers();
    app->live->views = {{"wtp", ConnId{7}}};
  }
  void show(Tab t) {
    // Opening only queues an action; the tab is not open until apply_actions has run.
    app->queue(action::OpenTab{std::move(t)});
    app->apply_actions();
  }
  // Whether this frame published: the changed flag is set only by a publication here.
  bool frame_publishes() {
    shared().changed = false;
    publish_view_interest(*app);
    return shared().changed.load();
  }
};

TEST_F(LiveInterest, PublishesOnlyWhenTheInterestChanges) {
  show(tab::Node{"wtp", "ns=2;s=X"});
  EXPECT_TRUE(frame_publishes());
  EXPECT_EQ(shared().wake_set, (std::set<SubId>{SubId{4}, SubId{9}}));
  // The first publication gives both optional sets a value even though they are empty. That
  // differs from no value, which is what remains when nothing has been published.
  ASSERT_TRUE(shared().trace_watchers);
  EXPECT_TRUE(shared().trace_watchers->empty());
  ASSERT_TRUE(shared().event_wake_set);
  EXPECT_TRUE(shared().event_wake_set->empty());
  EXPECT_FALSE(frame_publishes());
  // The server page of the same server shows the same subscriptions.
  show(tab::Server{"wtp"});
  EXPECT_FALSE(frame_publishes());

  show(tab::Subscription{"wtp", {9}});
  // The view has to be set before the next frame. On the items view this tab would ask for 9
  // alone, and the wake set would shrink instead of staying at 4 and 9.
  app->subscription_pages.state(tab::Subscription{"wtp", {9}}).tab = View::Publishing;
  EXPECT_TRUE(frame_publishes());
  EXPECT_EQ(shared().wake_set, (std::set<SubId>{SubId{4}, SubId{9}}));
  EXPECT_EQ(*shared().trace_watchers, std::set<ConnId>{ConnId{7}});

  show(tab::Alarms{"wtp"});
  EXPECT_TRUE(frame_publishes());
  // A publication replaces the earlier sets rather than adding to them, so leaving the publishing
  // view also ends its wake-ups and its trace.
  EXPECT_TRUE(shared().wake_set.empty());
  EXPECT_TRUE(shared().trace_watchers->empty());
  EXPECT_EQ(*shared().event_wake_set, std::set<ConnId>{ConnId{7}});
}

TEST_F(LiveInterest, NothingIsPublishedWithoutARunningEngine) {
  // Clearing send stands for an engine that is not running. The trace tab would otherwise publish
  // connection 7, so the unset trace_watchers shows that the call stopped before writing.
  app->live->send = nullptr;
  show(tab::Trace{"wtp"});
  EXPECT_FALSE(frame_publishes());
  EXPECT_FALSE(shared().trace_watchers.has_value());
}

TEST_F(LiveInterest, ChartedSetFollowsTheChartView) {
  const Tab sub = tab::Subscription{"wtp", {9}};
  show(sub);
  // The counter is compared at the end: entering the chart adds one and leaving it adds one, so it
  // finishes at changes + 2 with two repaints, however often the update ran in between.
  const auto changes = app->live->changes;
  update_charted_subscriptions(*app);
  EXPECT_TRUE(app->live->charted.empty());
  EXPECT_EQ(app->live->changes, changes);

  desktop.repaints.clear();
  app->subscription_pages.state(sub).tab = View::Chart;
  update_charted_subscriptions(*app);
  update_charted_subscriptions(*app);  // staying on Chart changes nothing
  EXPECT_EQ(app->live->charted, std::set<SubId>{SubId{9}});
  app->subscription_pages.state(sub).tab = View::Items;
  update_charted_subscriptions(*app);
  EXPECT_TRUE(app->live->charted.empty());
  EXPECT_EQ(app->live->changes, changes + 2);
  EXPECT_EQ(desktop.repaints.size(), 2u);

  // The store's default view counts when the tab has chosen none.
  app->subscription_pages.state(sub).tab = View::Unchosen;
  app->subscription_pages.default_tab = View::Chart;
  update_charted_subscriptions(*app);
  EXPECT_EQ(app->live->charted, std::set<SubId>{SubId{9}});
}

TEST(ShellFrameInterest, ClosedTabsLoseTheirStateOnceStatesOutnumberTabs) {
  FakeDesktop desktop;
  auto app = make_app(desktop);  // fixture: three tabs
  ASSERT_EQ(app->nav.tabs.size(), 3u);
  // These are copies, because closing a tab changes nav.tabs and a reference into it could go
  // stale.
  const Tab first = app->nav.tabs[0], third = app->nav.tabs[2];
  app->subscription_pages.state(first).filter = "a";
  app->subscription_pages.state(third).filter = "b";
  app->queue(action::CloseTab{2});
  app->apply_actions();
  prune_tab_states(*app);  // two states, two tabs: kept
  EXPECT_TRUE(app->subscription_pages.states.contains(third));
  // This tab was never opened, so its state has no owner. It brings the states to three against
  // two tabs, and the pruning then drops both this one and the closed third tab's, leaving the
  // first.
  app->subscription_pages.state(tab::Subscription{"wtp", {42}});
  prune_tab_states(*app);  // three states, two tabs: the closed ones go
  EXPECT_EQ(app->subscription_pages.states.size(), 1u);
  EXPECT_EQ(app->subscription_pages.states.at(first).filter, "a");
}

}  // namespace
}  // namespace lumvar::app::shell
