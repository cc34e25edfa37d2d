// Items added to a subscription, from the Add items dialog and from a node's page, told as the
// engine reports what became of them: added once the server holds them; kept while the engine
// keeps them for a subscription the server does not hold (also when the send took it as held and
// the server had let it go unseen), then what the server did once it holds it again; not added,
// with the status, when the server refused them; a failure when nothing comes back in time. The
// refusals where nothing can be sent come at once.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/dialogs/prompts.hpp"
#include "lumvar/app/shell/items/pending.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell::items_added_test {
namespace {

using namespace std::chrono_literals;
using Record = opc_engine::SubscriptionRecord;
using Connection = opc_engine::ConnectionRecord;
using Change = std::function<void(Connection&, Record&)>;

constexpr std::uint32_t kNodeIdUnknown = 0x80340000u;

// The two places that add items, each as the user reaches it, with the subject its notices name.
struct Entry {
  const char* what;
  std::function<void(App&)> add;
  std::size_t items;
  const char* subject;
};
const Entry kEntries[] = {
    {"the Add items dialog",
     [](App& app) {
       dialogs::AddItemsRequest r;
       r.connection_key = "wtp";
       r.subscription_id = 1;
       r.nodes = {opc_core::NodeId{2, std::string("WTP.Filter2.DP")},
                  opc_core::NodeId{2, std::string("WTP.Inlet.Flow")}};
       r.sampling_ms = 250;
       dialogs::send_add_items(app, r);
     },
     2, "2 items"},
    {"a node's page",
     [](App& app) {
       app.queue(action::AddNodeToSubscription{"wtp", "ns=2;s=WTP.Filter2.DP", "Filter 2 DP", {1}});
       app.apply_actions();
     },
     1, "Filter 2 DP"},
};

// "wtp" live as connection 1 with its subscription 1, "Intake overview", on the server holding
// one item (handle 1); `change` may make it otherwise.
struct Rig {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  items::Instant clock = items::Instant{} + 1h;

  explicit Rig(const Change& change = {}) {
    app->servers = fixture_server_list();
    app->now = [this] { return clock; };
    app->live->views.push_back({"wtp", {1}});
    Connection r;
    r.conn = {1};
    r.state = opc_engine::ConnState::Connected;
    Record s;
    s.sub = {1};
    s.state = opc_engine::LifecycleState::Active;
    s.server_subscription_id = 5;
    opc_engine::ItemRecord held;
    held.handle = {1};
    held.state = opc_engine::LifecycleState::Active;
    held.server_item_id = 40;
    s.items.push_back(held);
    if (change) change(r, s);
    s.rebuild_index();
    r.subscriptions.push_back(std::move(s));
    app->live->shared->records.push_back(std::move(r));
  }
  Connection& connection() { return app->live->shared->records[0]; }
  Record& sub() { return connection().subscriptions[0]; }
  // The items of the AddItems sent, as the engine puts them on the record when it takes the
  // command: Pending, no server id.
  std::vector<opc_engine::ItemHandle> engine_takes() {
    std::vector<opc_engine::ItemHandle> handles;
    for (const auto& c : sink->sent) {
      const auto* add = std::get_if<opc_engine::cmd::AddItems>(&c);
      if (!add) continue;
      for (const auto& r : add->items) {
        opc_engine::ItemRecord item;
        item.handle = r.handle;
        item.node = r.node;
        sub().items.push_back(item);
        handles.push_back(r.handle);
      }
    }
    sub().rebuild_index();
    return handles;
  }
  // A frame's look at what is pending; the title of the notice it gave, empty for none.
  std::string frame() {
    app->toast = {};
    items::poll_ops(*app);
    app->show_queued_notices();
    return app->toast.title;
  }
};

// What the engine does to the new items.
void made(Record& s, opc_engine::ItemHandle h, std::uint32_t id) {
  auto* item = s.find_item(h);
  item->state = opc_engine::LifecycleState::Active;
  item->server_item_id = id;
}
void refused(Record& s, opc_engine::ItemHandle h) {
  auto* item = s.find_item(h);
  item->state = opc_engine::LifecycleState::Failed;
  item->failure_status = opc_core::StatusCode{kNodeIdUnknown};
}
// The server holds the subscription again, under a new id, and the catch-up is over.
void held_again(Connection& r, Record& s) {
  r.state = opc_engine::ConnState::Connected;
  s.server_subscription_id = 9;
  s.recreation_failures = 0;
  s.kept = false;
}

TEST(ItemsAdded, EachPlaceTellsWhatTheEngineReportsBecameOfTheItems) {
  using Handles = const std::vector<opc_engine::ItemHandle>&;
  struct Step {
    std::function<void(Rig&, Handles)> engine;
    items::Instant::duration later;
    // The notice's title from each place (the dialog's two items, the node's one), empty for none.
    const char* dialog;
    const char* node;
  };
  struct Case {
    const char* what;
    Change before;  // the record as the send sees it
    std::vector<Step> steps;
  };
  const auto none = [](Rig&, Handles) {};
  const auto keeps = [](Rig& rig, Handles) { rig.sub().kept = true; };
  const auto makes_all = [](Rig& rig, Handles h) {
    for (std::size_t i = 0; i < h.size(); ++i) made(rig.sub(), h[i], 41 + static_cast<std::uint32_t>(i));
  };
  const Case cases[] = {
      {"the server holds it and makes them",
       {},
       {{none, 0s, "", ""},
        {makes_all,
         0s, "2 items added to Intake overview", "Filter 2 DP added to Intake overview"}}},
      {"the server holds it and refuses them",
       {},
       {{[](Rig& rig, Handles h) {
           for (auto handle : h) refused(rig.sub(), handle);
         },
         0s, "2 items were not added to Intake overview", "Filter 2 DP was not added to Intake overview"}}},
      {"the server makes the first and refuses the rest",
       {},
       {{[](Rig& rig, Handles h) {
           made(rig.sub(), h[0], 41);
           for (std::size_t i = 1; i < h.size(); ++i) refused(rig.sub(), h[i]);
         },
         0s, "1 of 2 items added to Intake overview", "Filter 2 DP added to Intake overview"}}},
      {"it waits to be made again",
       [](Connection&, Record& s) {
         s.server_subscription_id.reset();
         s.recreation_failures = 2;
       },
       {{keeps, 0s, "2 items kept for Intake overview", "Filter 2 DP kept for Intake overview"},
        // Told once, and followed long past the answer deadline.
        {none, 10min, "", ""},
        {[=](Rig& rig, Handles h) {
           held_again(rig.connection(), rig.sub());
           makes_all(rig, h);
         },
         0s, "2 items added to Intake overview", "Filter 2 DP added to Intake overview"}}},
      {"the connection is down",
       [](Connection& r, Record&) { r.state = opc_engine::ConnState::Reconnecting; },
       {{keeps, 0s, "2 items kept for Intake overview", "Filter 2 DP kept for Intake overview"},
        {[](Rig& rig, Handles h) {
           held_again(rig.connection(), rig.sub());
           for (auto handle : h) refused(rig.sub(), handle);
         },
         0s, "2 items were not added to Intake overview", "Filter 2 DP was not added to Intake overview"}}},
      // The send took the subscription as held; the server had let it go, answered the items
      // with BadSubscriptionIdInvalid, and the engine keeps them until it has made it again.
      {"the server let it go before the engine found out",
       {},
       {{keeps, 0s, "2 items kept for Intake overview", "Filter 2 DP kept for Intake overview"},
        {[](Rig& rig, Handles) {
           rig.sub().server_subscription_id.reset();
           rig.sub().recreation_failures = 1;
         },
         1min, "", ""},
        {[=](Rig& rig, Handles h) {
           held_again(rig.connection(), rig.sub());
           makes_all(rig, h);
         },
         0s, "2 items added to Intake overview", "Filter 2 DP added to Intake overview"}}},
      {"nothing comes back",
       {},
       {{none, 29s, "", ""},
        {none, 1s, "2 items not confirmed for Intake overview", "Filter 2 DP not confirmed for Intake overview"}}},
  };
  for (const auto& entry : kEntries) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", entry.what, c.what));
      Rig rig(c.before);
      entry.add(*rig.app);
      ASSERT_EQ(rig.sink->sent.size(), 1u);
      // Nothing is told at the send: the record as it stood then is no answer.
      EXPECT_EQ(rig.app->toast.title, "");
      EXPECT_EQ(rig.frame(), "");
      const auto handles = rig.engine_takes();
      ASSERT_EQ(handles.size(), entry.items);
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE(fmt::format("step {}", i + 1));
        c.steps[i].engine(rig, handles);
        rig.clock += c.steps[i].later;
        EXPECT_EQ(rig.frame(), entry.items == 1 ? c.steps[i].node : c.steps[i].dialog);
      }
      // Told to the end: nothing more is followed.
      EXPECT_TRUE(rig.app->item_ops.item_adds.empty());
    }
  }
}

TEST(ItemsAdded, TheNoticesSayHowTheItemsWereMadeOrWhyNot) {
  // The dialog's details: how they were asked for once added, the server's status when refused.
  Rig rig;
  kEntries[0].add(*rig.app);
  auto handles = rig.engine_takes();
  made(rig.sub(), handles[0], 41);
  made(rig.sub(), handles[1], 42);
  EXPECT_EQ(rig.frame(), "2 items added to Intake overview");
  EXPECT_EQ(rig.app->toast.detail, "CreateMonitoredItems \xC2\xB7 sampling 250 ms \xC2\xB7 queue 1");

  // The dialog's own default, -1, follows the publishing interval.
  Rig following;
  dialogs::AddItemsRequest r;
  r.connection_key = "wtp";
  r.subscription_id = 1;
  r.nodes = {opc_core::NodeId{2, std::string("WTP.Inlet.Flow")}};
  dialogs::send_add_items(*following.app, r);
  made(following.sub(), following.engine_takes()[0], 43);
  EXPECT_EQ(following.frame(), "1 item added to Intake overview");
  EXPECT_EQ(following.app->toast.detail,
            "CreateMonitoredItems \xC2\xB7 sampling at the publishing interval \xC2\xB7 queue 1");

  Rig kept([](Connection& r, Record&) { r.state = opc_engine::ConnState::Reconnecting; });
  kEntries[1].add(*kept.app);
  handles = kept.engine_takes();
  kept.sub().kept = true;
  EXPECT_EQ(kept.frame(), "Filter 2 DP kept for Intake overview");
  EXPECT_EQ(kept.app->toast.detail,
            "The server does not hold the subscription now; the item is made with it when it does.");
  held_again(kept.connection(), kept.sub());
  refused(kept.sub(), handles[0]);
  EXPECT_EQ(kept.frame(), "Filter 2 DP was not added to Intake overview");
  EXPECT_EQ(kept.app->toast.detail,
            "Bad_NodeIdUnknown: The node id refers to a node that does not exist in the server address space.");
}

TEST(ItemsAdded, WhereNothingCanBeSentEachPlaceRefusesAtOnce) {
  struct Case {
    const char* what;
    Change before;
    bool engine_gone;
    const char* dialog;
    const char* dialog_detail;
    const char* node;
  };
  const Case cases[] = {
      {"the subscription failed",
       [](Connection&, Record& s) {
         s.state = opc_engine::LifecycleState::Failed;
         s.failure_text = "the server no longer held it";
       },
       false, "Cannot add items", "The subscription failed (the server no longer held it); it takes no items.",
       "Filter 2 DP was not added to Intake overview"},
      {"the engine has gone", {}, true, "Cannot add items", "This run shows the fixture, or the subscription is gone.",
       "Filter 2 DP was not added to Intake overview"},
  };
  for (const auto& entry : kEntries) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", entry.what, c.what));
      Rig rig(c.before);
      rig.sink->engine_gone = c.engine_gone;
      entry.add(*rig.app);
      EXPECT_TRUE(rig.sink->sent.empty());
      EXPECT_EQ(rig.app->toast.title, entry.items == 1 ? c.node : c.dialog);
      if (entry.items != 1) {
        EXPECT_EQ(rig.app->toast.detail, c.dialog_detail);
      }
      EXPECT_TRUE(rig.app->item_ops.item_adds.empty());
    }
  }
  // The fixture has no session to send to.
  FakeDesktop d;
  auto fixture = make_app(d);
  kEntries[0].add(*fixture);
  EXPECT_EQ(fixture->toast.title, "Cannot add items");
}

}  // namespace
}  // namespace lumvar::app::shell::items_added_test
