// The watch-list flow: opened files become recent entries, tabs and subscriptions on a connected
// server; saved files become recent entries and subscription sources; failures become notices.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/chrome/placeholder.hpp"
#include "lumvar/app/shell/items/pending.hpp"
#include "lumvar/app/shell/items/rows.hpp"
#include "lumvar/app/shell/watch/flow.hpp"
#include "shell_fakes.hpp"
#include "shell_test_util.hpp"

namespace lumvar::app::shell::watch {
namespace {

using opc_core::NodeRef;

// Leaves sampling, queue and deadband unset, so a test that needs them sets them afterwards. For
// Kind::Alias, `ns` is a name that the list's own namespaces must declare; for Kind::Uri it is the
// namespace URI itself.
opc_core::WatchItem item(NodeRef::Kind kind, std::string ns, std::string id, std::optional<std::string> label = {}) {
  opc_core::WatchItem i;
  i.node.kind = kind;
  i.node.namespace_text = std::move(ns);
  i.node.identifier = std::move(id);
  i.label = std::move(label);
  return i;
}

// The alias "plant" stands for urn:plant:scada, which sits at index 2 of the namespaces in the
// live records below, so both items resolve to ns=2. Only the first item has a label, and neither
// has a sampling interval or queue size, so tests see the flow's defaults for those.
opc_core::WatchList plant_list() {
  opc_core::WatchList l;
  l.name = "Pumps";
  l.publishingInterval = 500;
  l.namespaces = {{"plant", "urn:plant:scada"}};
  l.items = {item(NodeRef::Kind::Alias, "plant", "P101.Speed", "speed"), item(NodeRef::Kind::Alias, "plant", "P101.Flow")};
  return l;
}

// The value is sent before the job is returned, so a single watch_flow call finds the answer there
// and the test needs no thread and no waiting.
template <class T>
Job<T> answered(T value) {
  Job<T> j;
  auto s = j.sender();
  s.send(std::move(value));
  return j;
}

// An app with one connected server. The key "wtp" ties the server entry to the view, and ConnId 5
// ties the view to the engine's record; a test breaks one of these links to see the flow refuse.
// `desktop` and `sink` stand before `app` because members are initialised in order of declaration
// and make_app uses both.
struct Live {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  Live() {
    app->live->views.push_back(ConnectionView{"wtp", opc_engine::ConnId{5}});
    opc_engine::ConnectionRecord r;
    r.conn = opc_engine::ConnId{5};
    r.state = opc_engine::ConnState::Connected;
    // Position is meaning here: a resolved NodeId carries the index of its URI in this list, so
    // moving an entry changes the node ids the tests expect.
    r.namespaces = {"http://opcfoundation.org/UA/", "urn:wtp", "urn:plant:scada"};
    app->live->shared->records.push_back(r);
    // Starts from no tabs, so that the tests can count just those the flow opens.
    app->nav.tabs.clear();
    ServerEntry wtp;
    wtp.key = "wtp";
    wtp.name = "WTP SCADA";
    wtp.not_ready = false;
    app->servers.servers = {wtp};
  }
  // One round of the flow: an open job that has its answer already, one poll, then the actions the
  // poll queued. The text is only a stub; the subscription is made from the parsed `list`, which
  // is why the two may differ.
  void open(opc_core::WatchList list, std::string path = "/w/plant.uawatch.yaml") {
    app->watch.jobs.push_back(job::Open{answered<OpenResult>(OpenedFile{"name: Pumps\n", std::move(list)}), path});
    watch_flow(*app);
    app->apply_actions();
  }
  // Picks the CreateSubscription commands out of all that was sent, in the order of sending. The
  // sink is not emptied between calls, so the counts add up over a whole test: a second open gives
  // 2, not 1.
  std::vector<opc_engine::cmd::CreateSubscription> created() const {
    std::vector<opc_engine::cmd::CreateSubscription> out;
    for (const auto& c : sink->sent) {
      if (auto* cs = std::get_if<opc_engine::cmd::CreateSubscription>(&c)) out.push_back(*cs);
    }
    return out;
  }
};

TEST(WatchFlow, OpenedListIsSubscribedOnTheConnectedServer) {
  Live t;
  t.open(plant_list());
  const auto created = t.created();
  ASSERT_EQ(created.size(), 1u);
  const auto& c = created[0];
  EXPECT_EQ(c.conn, opc_engine::ConnId{5});
  EXPECT_EQ(c.publishing_ms, 500);
  ASSERT_EQ(c.items.size(), 2u);
  // The alias leads to urn:plant:scada, and that URI's place in the record's namespaces gives
  // index 2.
  EXPECT_EQ(c.items[0].node, (opc_core::NodeId{2, std::string("P101.Speed")}));
  // With no sampling in the list the command asks for -1, which in OPC UA means sampling at the
  // subscription's publishing interval. The queue size falls back to 2.
  EXPECT_EQ(c.items[0].sampling_ms, -1.0);
  EXPECT_EQ(c.items[0].queue_size, 2u);
  EXPECT_NE(c.items[0].handle, c.items[1].handle);
  // The list names neither count, so the command leaves both unset. CountsAndRecentLimit covers
  // the cases where one or both are given.
  EXPECT_FALSE(c.keep_alive_count);
  EXPECT_FALSE(c.lifetime_count);

  EXPECT_EQ(t.app->toast.title, "Opened plant.uawatch.yaml");
  EXPECT_EQ(t.app->toast.detail, "2 items on WTP SCADA");
  ASSERT_EQ(t.app->nav.tabs.size(), 1u) << "every item resolved: no watch-list tab";
  EXPECT_EQ(t.app->nav.tabs[0], Tab(tab::Subscription{"wtp", c.sub}));
  const auto* recent = t.app->watch.recent.find("/w/plant.uawatch.yaml");
  ASSERT_TRUE(recent && recent->report);
  EXPECT_EQ(recent->report->resolved_count, 2u);
  // Sources and labels are keyed by server key and subscription id together. Within a subscription
  // the labels are keyed by the node's text form, not by item handle.
  EXPECT_EQ(t.app->watch.sources.at({"wtp", c.sub.value}), "/w/plant.uawatch.yaml");
  EXPECT_EQ(t.app->watch.labels.at({"wtp", c.sub.value}).at("ns=2;s=P101.Speed"), "speed");
  EXPECT_EQ(t.app->settings.recent_watch, std::vector<std::string>{"/w/plant.uawatch.yaml"});

  // The same file again: a second subscription and tab, one recent entry.
  t.open(plant_list());
  EXPECT_EQ(t.created().size(), 2u);
  EXPECT_EQ(t.app->nav.tabs.size(), 2u);
  EXPECT_EQ(t.app->watch.recent.paths.size(), 1u);
}

// A list subscribed on a connection that has a subscription of its name already (the bench's own
// "Intake overview", subscribed at start) keeps the list's name; its items' handles go on from the
// connection's highest, as items added anywhere there do, so its tab's h column shows small
// handles of its own.
TEST(WatchFlow, ASecondSubscriptionOfOneNameKeepsItAndItsHandlesGoOn) {
  Live t;
  ConnectionView& view = t.app->live->views.back();
  view.planned.push_back(store::PlannedWatchList{"Pumps", 500, {}});
  opc_engine::SubscriptionRecord own;
  own.sub = opc_engine::SubId{1};
  // Handles 1 to 12 are taken on the connection before the list is opened, so the list's two items
  // must get 13 and 14. Starting again from 1 would give one connection two items with the same
  // handle.
  for (std::uint32_t h = 1; h <= 12; ++h) {
    opc_engine::ItemRecord i;
    i.handle = opc_engine::ItemHandle{h};
    own.items.push_back(i);
  }
  t.app->live->shared->records.back().subscriptions.push_back(own);
  t.open(plant_list());
  const auto created = t.created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(view.names.at(created[0].sub.value), "Pumps");
  ASSERT_EQ(created[0].items.size(), 2u);
  EXPECT_EQ(created[0].items[0].handle, opc_engine::ItemHandle{13});
  EXPECT_EQ(created[0].items[1].handle, opc_engine::ItemHandle{14});
}

// Subscribes from a recent entry, with no file job: the action looks up the path among the
// remembered lists, so what is remembered there decides whether anything is sent.
TEST(WatchFlow, TheBandSubscribesALoadedListOnTheFirstServerWithASession) {
  Live t;
  const std::string path = "/w/plant.uawatch.yaml";
  // Known only as a file that did not read: nothing to subscribe.
  t.app->watch.recent.remember(RecentWatchList{path, "items: [", std::unexpected(std::string("bad")), std::nullopt});
  t.app->queue(action::SubscribeWatchList{path});
  t.app->apply_actions();
  EXPECT_TRUE(t.created().empty());
  EXPECT_EQ(t.app->toast.phase, ToastState::Phase::None);

  t.app->watch.recent.remember(RecentWatchList{path, "name: Pumps\n", plant_list(), std::nullopt});
  // The action goes by the entry's tone: 0 passes here as a server with its session up, and 6
  // further down as one without.
  t.app->servers.servers[0].tone = 0;
  t.app->nav.tabs = {tab::WatchList{path}};
  t.app->queue(action::SubscribeWatchList{path});
  t.app->apply_actions();
  // The second pass applies what the subscribe action queued itself while the first pass ran, such
  // as the opening of the subscription's tab.
  t.app->apply_actions();
  const auto created = t.created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].conn, opc_engine::ConnId{5});
  EXPECT_EQ(t.app->watch.sources.at({"wtp", created[0].sub.value}), path);
  EXPECT_EQ(t.app->nav.tabs.back(), Tab(tab::Subscription{"wtp", created[0].sub}));
  const auto* entry = t.app->watch.recent.find(path);
  ASSERT_TRUE(entry && entry->report);
  EXPECT_EQ(entry->report->resolved_count, 2u);

  // Without a server whose session is up the flow's own notice says so.
  t.app->servers.servers[0].tone = 6;
  t.app->queue(action::SubscribeWatchList{path});
  t.app->apply_actions();
  // Still the one command from before, as the sink keeps its history; the refused request added
  // nothing.
  EXPECT_EQ(t.created().size(), 1u);
  EXPECT_EQ(t.app->toast.title, "Not subscribed");
}

// A subscription made from a watch list stays the connection's: after Disconnect and Connect the
// new session is asked for it again under the same SubId, with what it held when the old session
// ended (an item added to it since included), and its tab keeps its name meanwhile.
TEST(WatchFlow, ASubscriptionFromAListComesBackAfterDisconnectAndConnect) {
  // Does not use Live, because here the app must make the connections itself: each ConnectServer
  // gives the view a new ConnId, and the test then plays the engine for that id.
  FakeDesktop desktop;
  auto sink = std::make_shared<CommandSink>();
  auto app = make_app(desktop, sink);
  app->nav.tabs.clear();
  auto& shared = *app->live->shared;
  using opc_engine::ConnState;
  // Plays the engine's part: finds or adds the record of `conn` under the shared lock, sets its
  // state and stamps it with a new revision so that the change can be noticed. Without `held` the
  // record's subscriptions stay as they are, so a record set to Closed still has what its session
  // held.
  const auto set_record = [&](opc_engine::ConnId conn, ConnState state,
                              const std::optional<opc_engine::SubscriptionRecord>& held = std::nullopt) {
    std::unique_lock lock(shared.mutex);
    auto* r = shared.find_record(conn);
    if (!r) {
      r = &shared.records.emplace_back();
      r->conn = conn;
      r->namespaces = {"http://opcfoundation.org/UA/", "urn:wtp", "urn:plant:scada"};
    }
    r->state = state;
    if (held) r->subscriptions = {*held};
    r->revision = ++shared.revision;
  };
  // Counts for one connection only, so that the command sent on the old session is not taken for
  // one sent on the new.
  const auto created_on = [&](opc_engine::ConnId conn) {
    std::vector<opc_engine::cmd::CreateSubscription> out;
    for (const auto& c : sink->sent) {
      if (auto* cs = std::get_if<opc_engine::cmd::CreateSubscription>(&c); cs && cs->conn == conn) out.push_back(*cs);
    }
    return out;
  };
  // Refreshes the list before each lookup, so the entry reflects the latest set_record. The
  // pointer leads into app->servers and should not be used after the next call, which rebuilds
  // that list.
  const auto entry_of = [&](opc_engine::SubId sub) -> const SubscriptionEntry* {
    app->refresh_server_list();
    const ServerEntry* row = find_server(app->servers, "wtp");
    if (!row) return nullptr;
    for (const auto& e : row->subscriptions) {
      if (e.sub == sub) return &e;
    }
    return nullptr;
  };

  app->queue(action::ConnectServer{"wtp"});
  app->apply_actions();
  const auto first = app->live->view("wtp")->conn;
  set_record(first, ConnState::Connected);
  // The flow picks its server from the app's server list, so the list has to take in the Connected
  // record before the file is opened.
  app->refresh_server_list();
  const std::string path = "/w/plant.uawatch.yaml";
  app->watch.jobs.push_back(job::Open{answered<OpenResult>(OpenedFile{"name: Pumps\n", plant_list()}), path});
  watch_flow(*app);
  app->apply_actions();
  ASSERT_EQ(created_on(first).size(), 1u);
  const auto made = created_on(first)[0];
  const Tab tab = tab::Subscription{"wtp", made.sub};
  // The engine holds it, with an item added to it since from a node page.
  opc_engine::SubscriptionRecord held;
  held.sub = made.sub;
  held.requested_publishing_ms = 500;
  std::vector<opc_engine::ItemRequest> items = made.items;
  // This item is in no file, and its sampling of 100 and queue of 5 differ from the defaults of -1
  // and 2. A subscription rebuilt from the watch list instead of from the engine's record would
  // come back with two items, not three, and fail the checks below.
  items.push_back(opc_engine::ItemRequest{opc_engine::ItemHandle{7}, opc_core::NodeId{2, std::string("P101.Level")},
                                          std::string("Level"), 100, 5});
  for (const auto& i : items) {
    opc_engine::ItemRecord r;
    r.handle = i.handle;
    r.node = i.node;
    r.sampling_ms = i.sampling_ms;
    r.queue_size = i.queue_size;
    held.items.push_back(r);
  }
  set_record(first, ConnState::Connected, held);
  ASSERT_TRUE(entry_of(made.sub));
  EXPECT_EQ(entry_of(made.sub)->name, "Pumps");

  app->queue(action::DisconnectServer{"wtp"});
  app->apply_actions();
  // Passes no `held`, so the closed record still lists all three items; that is the content the
  // new session has to be asked for.
  set_record(first, ConnState::Closed);
  app->queue(action::ConnectServer{"wtp"});
  app->apply_actions();
  const auto second = app->live->view("wtp")->conn;
  ASSERT_NE(second, first);
  set_record(second, ConnState::Connecting);
  app->subscribe_planned();
  EXPECT_TRUE(created_on(second).empty()) << "nothing is asked of a session that is not up";
  EXPECT_EQ(tab_title(tab, app->servers), "Pumps") << "the tab keeps its name while the session comes up";
  const SubscriptionEntry* waiting = entry_of(made.sub);
  EXPECT_TRUE(waiting && waiting->skip) << "the explorer lists only what a session holds";

  set_record(second, ConnState::Connected);
  app->subscribe_planned();
  // The second call comes before the engine has reported the subscription on the new connection.
  // It must see that the request is out already, or the server would get a duplicate.
  app->subscribe_planned();
  const auto again = created_on(second);
  ASSERT_EQ(again.size(), 1u) << "the list's subscription is asked for again, once";
  // The id must be the same, since the open tab, the name and the source path are all looked up by
  // it.
  EXPECT_EQ(again[0].sub, made.sub);
  EXPECT_EQ(again[0].publishing_ms, std::optional<double>(500));
  ASSERT_EQ(again[0].items.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(again[0].items[i].handle, items[i].handle) << i;
    EXPECT_EQ(again[0].items[i].node, items[i].node) << i;
    EXPECT_EQ(again[0].items[i].sampling_ms, items[i].sampling_ms) << i;
    EXPECT_EQ(again[0].items[i].queue_size, items[i].queue_size) << i;
  }
  // Only now does the new session hold the subscription, which turns the entry's skip from true to
  // false.
  set_record(second, ConnState::Connected, held);
  const SubscriptionEntry* back = entry_of(made.sub);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->skip);
  EXPECT_EQ(back->name, "Pumps");
  EXPECT_EQ(back->watch_list, std::optional<std::string>(path));
  EXPECT_EQ(tab_title(tab, app->servers), "Pumps");

  // A connection deleted takes what it kept with it.
  app->queue(action::DeleteConnection{"wtp"});
  app->apply_actions();
  EXPECT_FALSE(app->live->kept.contains("wtp"));
}

TEST(WatchFlow, UnresolvedItemsOpenTheWatchListTab) {
  struct Case {
    std::vector<opc_core::WatchItem> items;
    std::size_t sent;
    std::string title;
    std::string detail;
    std::size_t tabs;
  };
  // In the first case "plant" resolves and urn:elsewhere, which is not among the server's
  // namespaces, does not: 1 of 2 fails, one command goes out, and there are two tabs. In the
  // second the alias "nope" is not declared either, so nothing is sent and only the watch-list tab
  // opens. In the third nothing fails, yet an empty list makes no subscription, so the watch-list
  // tab opens instead of a subscription's.
  const Case cases[] = {
      {{item(NodeRef::Kind::Alias, "plant", "A"), item(NodeRef::Kind::Uri, "urn:elsewhere", "B")}, 1,
       "1 of 2 items did not resolve", "plant.uawatch.yaml on WTP SCADA: 1 subscribed, see the Watch list tab", 2},
      {{item(NodeRef::Kind::Alias, "nope", "A"), item(NodeRef::Kind::Uri, "urn:elsewhere", "B")}, 0,
       "2 of 2 items did not resolve", "plant.uawatch.yaml on WTP SCADA: 0 subscribed, see the Watch list tab", 1},
      {{}, 0, "Opened plant.uawatch.yaml", "0 items on WTP SCADA", 1},
  };
  for (const auto& c : cases) {
    Live t;
    auto l = plant_list();
    l.items = c.items;
    t.open(l);
    EXPECT_EQ(t.created().size(), c.sent) << c.title;
    EXPECT_EQ(t.app->toast.title, c.title);
    EXPECT_EQ(t.app->toast.detail, c.detail);
    ASSERT_EQ(t.app->nav.tabs.size(), c.tabs) << c.title;
    EXPECT_EQ(t.app->nav.tabs[0], Tab(tab::WatchList{"/w/plant.uawatch.yaml"}));
    // The subscription's tab is opened after the watch list's, so the last index is the active
    // one; with a single tab that is the watch list, at index 0.
    EXPECT_EQ(t.app->nav.active, c.tabs - 1) << "a subscription tab is the selected one";
  }
}

// Walks through the separate reasons for sending nothing: no ready server entry, an engine record
// that is not Connected, no view for the server's key, and an app made without a command sink.
// Each has its own notice, and the first and last also check that the file's tab still opens.
TEST(WatchFlow, NothingIsSentWithoutAConnectedSession) {
  // No server with a session.
  {
    Live t;
    for (auto& e : t.app->servers.servers) e.not_ready = true;
    t.open(plant_list());
    EXPECT_TRUE(t.created().empty());
    EXPECT_EQ(t.app->toast.title, "Not subscribed");
    EXPECT_EQ(t.app->toast.detail, "No server is connected. Connect to one, then open the file again.");
    ASSERT_EQ(t.app->nav.tabs.size(), 1u);
    ASSERT_TRUE(t.app->watch.recent.find("/w/plant.uawatch.yaml"));
    // The file is remembered as recent but has no report, because a report comes from resolving
    // the items against a server's namespaces and there was none.
    EXPECT_FALSE(t.app->watch.recent.find("/w/plant.uawatch.yaml")->report);
  }
  // The engine's record says the session is down.
  {
    Live t;
    // The server entry still counts as ready, so only the engine's record can stop the command:
    // the flow has to check both.
    t.app->live->shared->records[0].state = opc_engine::ConnState::Reconnecting;
    t.open(plant_list());
    EXPECT_TRUE(t.created().empty());
    EXPECT_EQ(t.app->toast.detail, "WTP SCADA is not connected");
  }
  {
    Live t;
    t.app->live->views.clear();
    t.open(plant_list());
    EXPECT_EQ(t.app->toast.detail, "no server wtp");
  }
  // The fixture: a recent entry and a tab, never a command.
  FakeDesktop d;
  auto fixture = make_app(d);
  fixture->nav.tabs.clear();
  fixture->watch.jobs.push_back(job::Open{answered<OpenResult>(OpenedFile{"x", plant_list()}), "/w/p.yaml"});
  watch_flow(*fixture);
  fixture->apply_actions();
  EXPECT_EQ(fixture->toast.title, "Not subscribed");
  EXPECT_EQ(fixture->toast.detail, "The fixture has no server to subscribe on.");
  EXPECT_EQ(fixture->nav.tabs.size(), 1u);
}

TEST(WatchFlow, SavesFailuresAndJobsStillRunning) {
  Live t;
  Job<OpenResult> running;  // never answers while the test runs
  // Holds the sender for the whole test. A job whose sender is gone counts as over, as the next
  // one shows, and would leave the list.
  auto keep = running.sender();
  Job<OpenResult> dropped;
  // The sender goes without having sent a value. The flow must drop such a job rather than keep
  // polling it, and must make no recent entry for its path.
  dropped.sender().release();
  t.app->watch.jobs.push_back(job::Open{std::move(running), "/w/slow.yaml"});
  t.app->watch.jobs.push_back(job::Open{std::move(dropped), "/w/gone.yaml"});
  // A save job carries the server key, the list and the SubId along, so that its answer can become
  // a recent entry with a report and the source path of subscription 3.
  t.app->watch.jobs.push_back(job::Save{answered<SaveResult>(std::string("saved text")), "/w/one.yaml", "wtp",
                                        [] {
                                          auto l = plant_list();
                                          l.items.resize(1);
                                          return l;
                                        }(),
                                        opc_engine::SubId{3}});
  // Stands last on purpose: the jobs are handled in order and a later notice replaces an earlier
  // one, so the failure is what remains in the toast after the successful save.
  t.app->watch.jobs.push_back(
      job::Save{answered<SaveResult>(std::unexpected(std::string("/w/ro.yaml: Permission denied"))), "/w/ro.yaml", "wtp",
                plant_list(), opc_engine::SubId{4}});
  watch_flow(*t.app);
  t.app->apply_actions();
  ASSERT_EQ(t.app->watch.jobs.size(), 1u) << "the running job stays";
  EXPECT_EQ(t.app->toast.title, "The watch list was not saved") << "the last notice of the frame stays";
  EXPECT_EQ(t.app->toast.detail, "/w/ro.yaml: Permission denied");
  EXPECT_TRUE(t.app->nav.tabs.empty()) << "saving never opens a tab";
  const auto* saved = t.app->watch.recent.find("/w/one.yaml");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->text, "saved text");
  ASSERT_TRUE(saved->report);
  EXPECT_EQ(t.app->watch.sources.at({"wtp", 3}), "/w/one.yaml");
  EXPECT_FALSE(t.app->watch.recent.find("/w/ro.yaml"));
  EXPECT_FALSE(t.app->watch.recent.find("/w/gone.yaml"));
}

TEST(WatchFlow, CountsAndRecentLimit) {
  struct Case {
    std::optional<std::uint32_t> keep_alive, lifetime, sent_keep_alive, sent_lifetime;
  };
  // The command carries both counts or neither. A missing one is filled in beside the one given:
  // keep-alive 5 alone gets lifetime 100, and lifetime 50 alone gets keep-alive 10. With neither
  // in the list both stay unset.
  for (const auto& c : {Case{5, 50, 5, 50}, Case{5, std::nullopt, 5, 100}, Case{std::nullopt, 50, 10, 50},
                        Case{std::nullopt, std::nullopt, std::nullopt, std::nullopt}}) {
    auto l = plant_list();
    l.keepAliveCount = c.keep_alive;
    l.lifetimeCount = c.lifetime;
    l.items[1].sampling = 250;
    l.items[1].queue = 7;
    l.items[1].label = "twice";
    l.items.push_back(l.items[1]);
    l.items.back().label = "later";
    l.items.back().deadband = {opc_core::Deadband::Kind::Percent, 1.5};
    // The highest handle in use, passed by reference and raised before each use: the first item
    // gets 41, the unresolved one takes no handle, and the variable ends at 42, ready for the next
    // items on the connection.
    std::uint32_t handle = 40;
    const std::vector<std::expected<opc_core::NodeId, std::string>> resolved{
        opc_core::NodeId{2, std::string("A")}, std::unexpected(std::string("no")), opc_core::NodeId{2, std::string("B")},
        opc_core::NodeId{2, std::string("B")}};
    const auto b = build_subscription(l, resolved, opc_engine::ConnId{1}, opc_engine::SubId{9}, handle);
    EXPECT_EQ(b.command.keep_alive_count, c.sent_keep_alive);
    EXPECT_EQ(b.command.lifetime_count, c.sent_lifetime);
    ASSERT_EQ(b.command.items.size(), 2u) << "the failed item is skipped";
    EXPECT_EQ(b.command.items[0].handle, opc_engine::ItemHandle{41});
    EXPECT_EQ(b.command.items[1].sampling_ms, 250);
    EXPECT_EQ(b.command.items[1].queue_size, 7u);
    EXPECT_EQ(handle, 42u);
    EXPECT_EQ(b.labels.at("ns=2;s=B"), "later") << "a later item of the same node replaces the label";
    // The deadband is returned beside the command, keyed by the node's text form as the labels
    // are.
    EXPECT_EQ(b.deadbands.at("ns=2;s=B"), (DeadbandEntry{opc_core::Deadband::Kind::Percent, 1.5}));
    EXPECT_EQ(b.labels.at("ns=2;s=A"), "speed");
  }
  RecentWatchLists r;
  // Newest first, with room for eight: after 0 to 9 the list holds 9 down to 2, and 0 and 1 are
  // gone. Remembering 5 again moves it to the front and replaces its text without pushing another
  // path out.
  for (int i = 0; i < 10; ++i) r.remember(RecentWatchList{fmt::format("/w/{}.yaml", i), "", opc_core::WatchList{}, {}});
  r.remember(RecentWatchList{"/w/5.yaml", "again", opc_core::WatchList{}, {}});
  ASSERT_EQ(r.paths.size(), 8u);
  EXPECT_EQ(r.paths.front(), "/w/5.yaml");
  EXPECT_EQ(r.find("/w/5.yaml")->text, "again");
  EXPECT_FALSE(r.find("/w/1.yaml")) << "dropped from the list, dropped from the entries";
}

// A round trip: the subscription becomes a list whose items name their namespace by URI, and
// resolving that list against the same namespaces must give back the same node ids.
TEST(WatchFlow, SubscriptionSavedAsListResolvesToTheSameNodes) {
  items::ConnectionInfo conn;
  conn.namespaces = {"http://opcfoundation.org/UA/", "urn:wtp", "urn:plant:scada"};
  items::SubscriptionView sub;
  sub.name = "Pumps";
  sub.requested_publishing = 1000;
  auto row = [](opc_core::NodeId id, std::optional<std::string> label, std::uint32_t sampling) {
    items::ItemRow r;
    r.node = std::move(id);
    r.label = std::move(label);
    r.requested_sampling = sampling;
    return r;
  };
  // The three rows cover the base namespace, a normal item and one with no URI. The row to be
  // dropped stands last, so that l.items and sub.items still match index by index below.
  sub.items = {row(opc_core::NodeId{0, std::uint32_t{2258}}, std::nullopt, 0),
               row(opc_core::NodeId{2, std::string("P101.Speed")}, "speed", 250),
               row(opc_core::NodeId{7, std::string("lost")}, std::nullopt, 0)};
  const auto l = watch_list_from_subscription(conn, sub);
  // Taken from index 1 of the namespace array, which OPC UA reserves for the server's own
  // application URI.
  EXPECT_EQ(l.applicationUri, "urn:wtp");
  EXPECT_EQ(l.name, "Pumps");
  EXPECT_EQ(l.publishingInterval, 1000);
  ASSERT_EQ(l.items.size(), 2u) << "namespace 7 has no URI on this server";
  EXPECT_EQ(l.items[1].label, "speed");
  EXPECT_EQ(l.items[1].sampling, 250);
  // A requested sampling of 0 is written as no sampling at all, not as the number 0.
  EXPECT_FALSE(l.items[0].sampling);
  const auto back = resolve_watch_items(l, conn.namespaces);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(*back[0], sub.items[0].node);
  EXPECT_EQ(*back[1], sub.items[1].node);
  EXPECT_TRUE(opc_core::write_watch_list_yaml(l)) << "the writer accepts what the page saves";
}

// Two connections up and the second chosen in the top bar (which opens its page): a watch list's
// band then offers that server, lists both, and subscribes where the user points.
TEST(SubscribeOnCurrentServer, TheBandTargetsTheServerChosenInTheTopBar) {
  Live t;
  t.app->live->views.push_back(ConnectionView{"lab", opc_engine::ConnId{6}});
  // A copy of the first record under ConnId 6, so both servers have the same namespaces and the
  // list resolves equally on either; only the connection id tells where a subscription went.
  opc_engine::ConnectionRecord lab_record = t.app->live->shared->records[0];
  lab_record.conn = opc_engine::ConnId{6};
  t.app->live->shared->records.push_back(lab_record);
  ServerEntry lab = t.app->servers.servers[0];
  lab.key = "lab";
  lab.name = "Lab bench PLC";
  t.app->servers.servers.push_back(lab);
  for (auto& s : t.app->servers.servers) s.tone = 0;
  const std::string path = "/w/plant.uawatch.yaml";
  t.app->watch.recent.remember(RecentWatchList{path, "name: Pumps\n", plant_list(), std::nullopt});

  t.app->queue(action::OpenTab{tab::Server{"lab"}});
  t.app->apply_actions();
  // Opening the watch list's tab must not lose the choice: that tab belongs to no server, so
  // nav.on_server() has to go on giving "lab".
  t.app->queue(action::OpenTab{tab::WatchList{path}});
  t.app->apply_actions();
  const auto band = chrome::watch_band(t.app->servers, t.app->nav.on_server(), true, path);
  EXPECT_EQ(band.subscribe_label, "Subscribe on Lab bench PLC");
  EXPECT_TRUE(band.can_subscribe);
  EXPECT_EQ(band.choices, (std::vector<chrome::WatchBandChoice>{{"wtp", "WTP SCADA"}, {"lab", "Lab bench PLC"}}));

  struct Case {
    std::string asked;  // the band's button: its target; the menu: the server picked there
    opc_engine::ConnId conn;
  };
  // Each subscription opens its tab, and the user is then on its server: after the one made on
  // WTP SCADA, the band's own target is WTP SCADA.
  const Case cases[] = {{band.target, opc_engine::ConnId{6}}, {"wtp", opc_engine::ConnId{5}}, {"", opc_engine::ConnId{5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    t.app->queue(action::OpenTab{tab::WatchList{path}});
    // An empty target leaves the choice to the current server. In the last case that is WTP SCADA,
    // whose subscription tab the case before it opened.
    t.app->queue(action::SubscribeWatchList{path, c.asked});
    t.app->apply_actions();
    t.app->apply_actions();
    ASSERT_FALSE(t.created().empty());
    EXPECT_EQ(t.created().back().conn, c.conn);
  }
  EXPECT_EQ(t.created().size(), 3u);

  // Once the chosen server's session is down, the band falls back to one that is up.
  t.app->servers.servers[1].tone = 6;
  EXPECT_EQ(chrome::watch_band(t.app->servers, t.app->nav.on_server(), true, path).subscribe_label,
            "Subscribe on WTP SCADA");
}

// "Queue size 6" on the Publishing page, then "Save as new watch list…", then the file opened
// again: the reopened item asks for the queue it had, where the file held no queue sizes and the
// item came back with the default of 2 (and overflowed at every publish again).
TEST(SavedWatchListKeepsQueueSizes, ThroughSaveAndOpenAgain) {
  Live t;
  TempDir dir;
  const std::string path = (dir.path() / "fast-trend.uawatch.yaml").string();
  // Takes the place of the platform's file dialog and answers at once with the chosen path, so the
  // save runs to a real file in the temporary directory without a window.
  t.app->item_ops.dialog_runner = [&](const platform::FileDialogRequest&) {
    return platform::FileDialogOutcome(platform::file_dialog::Chosen{path});
  };
  // The engine's record once ModifyMonitoredItems answered: MotorCurrent asks for 6, Speed for 2.
  opc_engine::SubscriptionRecord sub;
  sub.sub = opc_engine::SubId{3};
  sub.requested_publishing_ms = 1000;
  auto record = [](std::uint32_t handle, std::string id, double sampling, std::uint32_t queue) {
    opc_engine::ItemRecord i;
    i.handle = opc_engine::ItemHandle{handle};
    i.node = opc_core::NodeId{2, std::move(id)};
    i.display_name = "item";
    i.sampling_ms = sampling;
    i.queue_size = queue;
    i.revised = opc_engine::RevisedItem{sampling, queue};
    return i;
  };
  sub.items = {record(1, "P101.MotorCurrent", 200, 6), record(2, "P101.Speed", 500, 2)};
  // Put straight into the engine's record, without a command, so created() stays empty until the
  // file is opened again and then counts only the reopened subscription.
  t.app->live->shared->records[0].subscriptions.push_back(sub);
  t.app->servers.servers[0].subscriptions.push_back(SubscriptionEntry{.name = "Fast trend", .sub = sub.sub});

  items::Op save = items::op::SaveWatchList{"wtp", sub.sub};
  items::apply_op(*t.app, save);
  // Polls the dialogs first and the file jobs second, because a dialog's answer starts a save job.
  // Both lists must be empty before it reports success, or it could stop between the two steps.
  // The 30 s deadline turns a job that never answers into a failed test instead of a hang.
  auto settle = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      items::poll_ops(*t.app);
      watch_flow(*t.app);
      if (t.app->item_ops.dialogs.empty() && t.app->watch.jobs.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(settle());
  ASSERT_EQ(t.app->toast.title, "Saved fast-trend.uawatch.yaml") << t.app->toast.detail;
  const std::string text = read_file(path);
  EXPECT_NE(text.find("queue: 6"), std::string::npos) << text;
  EXPECT_NE(text.find("queue: 2"), std::string::npos) << text;

  start_open(*t.app, path);
  ASSERT_TRUE(settle());
  t.app->apply_actions();
  const auto created = t.created();
  ASSERT_EQ(created.size(), 1u) << t.app->toast.title << ": " << t.app->toast.detail;
  ASSERT_EQ(created[0].items.size(), 2u);
  EXPECT_EQ(created[0].items[0].node, (opc_core::NodeId{2, std::string("P101.MotorCurrent")}));
  // The 6 can only have come through the file: without a stored queue size the item would be asked
  // for with the default of 2. Speed's 2 equals that default, which is why the file's text is
  // checked for both.
  EXPECT_EQ(created[0].items[0].queue_size, 6u);
  EXPECT_EQ(created[0].items[0].sampling_ms, 200);
  EXPECT_EQ(created[0].items[1].queue_size, 2u);
}

}  // namespace
}  // namespace lumvar::app::shell::watch
