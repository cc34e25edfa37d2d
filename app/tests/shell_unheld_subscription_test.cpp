// A subscription the server does not hold at the moment, as the window tells it: the items page of
// one that waits to be made again says so and that changes are kept; the alarms page of a silent
// event subscription says it is asked after; a publishing interval kept for it is told as kept and
// then as the server grants it; a pause or resume is told once as the engine reports it: done, kept
// for a subscription the server does not hold now, or refused.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "drawn_text.hpp"
#include "lumvar/app/shell/items/pending.hpp"
#include "shell_fakes.hpp"
#include "shell_live_bench.hpp"

namespace lumvar::app::shell::unheld_subscription_test {
namespace {

using namespace std::chrono_literals;

const ImVec2 kWindows[] = {ImVec2(960, 640), ImVec2(1440, 900)};

std::string page_text(ImVec2 size) {
  return drawn::unspaced(drawn::text_in(ImRect(ImVec2(40, 40), ImVec2(size.x, size.y - 26))));
}

// Runs `check` on a live window of each size, the explorer put away.
template <class Check>
void at_each_size(Check check) {
  for (const auto size : kWindows) {
    SCOPED_TRACE(fmt::format("{}x{}", size.x, size.y));
    kit_test::Kit kit(1.0f, size);
    LiveBench live;
    live.app->nav.side_open = false;
    check(*live.app, size);
  }
}

TEST(UnheldSubscriptionPages, TheItemsPageOfOneThatWaitsToBeMadeAgainSaysChangesAreKept) {
  at_each_size([](App& app, ImVec2 size) {
    auto& sub = app.live->shared->records[0].subscriptions[0];
    sub.state = opc_engine::LifecycleState::Active;
    sub.recreation_failures = 2;
    sub.recreation_status = opc_core::StatusCode{0x80770000u};
    app.queue(action::OpenTab{tab::Subscription{"wtp", {1}}});
    app.apply_actions();
    run_frames(app);
    const auto text = page_text(size);
    EXPECT_NE(text.find(drawn::unspaced("The server lost this subscription and refuses to make it again.")),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(drawn::unspaced("Bad_TooManySubscriptions, 2 times so far")), std::string::npos) << text;
    // On the server again: nothing more is said.
    sub.server_subscription_id = 4;
    ++app.live->shared->revision;
    app.live->shared->records[0].revision = app.live->shared->revision;
    run_frames(app);
    EXPECT_EQ(page_text(size).find(drawn::unspaced("refuses to make it again")), std::string::npos);
  });
}

TEST(UnheldSubscriptionPages, TheAlarmsPageOfASilentEventSubscriptionSaysItIsAskedAfter) {
  at_each_size([](App& app, ImVec2 size) {
    auto& rec = app.live->shared->records[0];
    opc_engine::EventSubscriptionRecord e;
    e.sub = {7};
    e.state = opc_engine::LifecycleState::Active;
    e.notifier = opc_core::NodeId{0, std::uint32_t{2253}};
    e.server_subscription_id = 9;
    e.requested_publishing_ms = 500;
    e.revised_publishing_ms = 500;
    e.revised_keep_alive_count = 10;
    e.silent_since = std::chrono::steady_clock::now() - 12s;
    rec.event_subscriptions.push_back(e);
    rec.alarms_stamp = 1;
    // After the frames that open the connection's first subscription.
    run_frames(app);
    app.queue(action::OpenTab{tab::Alarms{"wtp"}});
    app.apply_actions();
    run_frames(app);
    const auto text = page_text(size);
    EXPECT_NE(text.find(drawn::unspaced("The server has sent nothing for the event subscription for 12 s.")),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(drawn::unspaced("the keep-alive it owes every 5.0 s")), std::string::npos) << text;
    // Heard from again (made again, or it spoke): nothing more is said.
    rec.event_subscriptions[0].silent_since.reset();
    rec.alarms_stamp = 2;
    run_frames(app);
    EXPECT_EQ(page_text(size).find(drawn::unspaced("has sent nothing")), std::string::npos);
  });
}

TEST(UnheldSubscriptionInterval, AKeptIntervalIsToldKeptThenAsTheServerAnswers) {
  const auto t0 = items::Instant{} + 100s;
  const auto sent = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    bool refused;  // once held again the server refuses it, and the record goes back
    const char* last;
  };
  const Case cases[] = {
      {"granted", false, "Publishing interval 1 s"},
      {"refused", true, "Subscription 2 keeps its interval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<opc_engine::ConnectionRecord> records(1);
    records[0].conn = {4};
    records[0].subscriptions.resize(1);
    auto& sub = records[0].subscriptions[0];
    sub.sub = {2};
    sub.state = opc_engine::LifecycleState::Active;
    sub.requested_publishing_ms = 1000;
    sub.kept = true;
    items::PendingIntervalChange p{"Subscription 2", 1000, sent, {4}, {2}, t0};
    std::deque<opc_engine::EngineErrorRecord> errors;
    std::vector<Notice> notices;
    EXPECT_EQ(items::on_modify_subscription_done(p, records, errors, t0, notices), items::Poll::Waiting);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Publishing interval 1 s kept");
    // Told once, and long past the answer deadline still followed.
    EXPECT_EQ(items::on_modify_subscription_done(p, records, errors, t0 + 10min, notices), items::Poll::Waiting);
    EXPECT_EQ(notices.size(), 1u);
    sub.kept = false;
    if (c.refused) {
      errors.push_back({opc_engine::StackError::of("BadInvalidArgument: the server refused"), opc_engine::ConnId{4},
                        sent + 1s, {}, opc_engine::SubId{2}});
      sub.requested_publishing_ms = 250;
      sub.revised_publishing_ms = 250;
    } else {
      sub.revised_publishing_ms = 1000;
    }
    EXPECT_EQ(items::on_modify_subscription_done(p, records, errors, t0 + 10min, notices), items::Poll::Done);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].title, c.last);
  }
}

// "wtp" live as connection 3 with its subscriptions 1 and 2, "Intake overview" and "Fast trend",
// both on the server and publishing as `enabled` says; the press of Pause (or Resume) follows.
struct PauseRig {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  items::Instant clock = items::Instant{} + 1h;

  explicit PauseRig(bool enabled) {
    app->servers = fixture_server_list();
    app->now = [this] { return clock; };
    app->live->views.push_back({"wtp", {3}});
    opc_engine::ConnectionRecord r;
    r.conn = {3};
    r.state = opc_engine::ConnState::Connected;
    for (std::uint32_t id : {1u, 2u}) {
      opc_engine::SubscriptionRecord s;
      s.sub = {id};
      s.state = opc_engine::LifecycleState::Active;
      s.server_subscription_id = 10 + id;
      s.publishing_enabled = enabled;
      r.subscriptions.push_back(std::move(s));
    }
    app->live->shared->records = {std::move(r)};
    app->nav.publishing = app->previous_publishing = enabled;
  }
  opc_engine::ConnectionRecord& connection() { return app->live->shared->records[0]; }
  opc_engine::SubscriptionRecord& sub(std::uint32_t id) { return connection().subscriptions[id - 1]; }
  // A frame's step; the title of the notice it gave, empty for none.
  std::string frame() {
    app->toast = {};
    app->publishing_pause_step();
    return app->toast.title;
  }
  void refuses(std::uint32_t id) {
    app->live->shared->errors.push_back(
        {opc_engine::StackError::of(fmt::format("SetPublishingMode refused for sub-{}", id), 0x80020000u),
         opc_engine::ConnId{3}, std::chrono::steady_clock::now(), {}, opc_engine::SubId{id}});
  }
};

// What the engine makes of a SetPublishing: done on the server, or kept as asked for when the
// server holds the subscription again.
void made(opc_engine::SubscriptionRecord& s, bool enabled) { s.publishing_enabled = enabled; }
void kept(opc_engine::SubscriptionRecord& s, bool enabled) {
  s.publishing_enabled = enabled;
  s.kept = true;
}
void lost(opc_engine::SubscriptionRecord& s) {
  s.server_subscription_id.reset();
  s.recreation_failures = 1;
}

TEST(UnheldSubscriptionPause, APressIsToldOnceAsTheEngineReportsWhatBecameOfIt) {
  using Change = std::function<void(PauseRig&, bool enabled)>;
  struct Case {
    const char* what;
    bool resume;
    Change before;  // the records as the press sees them
    Change engine;  // what the engine made of it
    std::chrono::seconds later;
    const char* title;
    const char* detail;
  };
  const auto nothing = [](PauseRig&, bool) {};
  const auto both_kept = [](PauseRig& rig, bool on) {
    kept(rig.sub(1), on);
    kept(rig.sub(2), on);
  };
  const Case cases[] = {
      {"the server holds both", false, nothing,
       [](PauseRig& rig, bool on) {
         made(rig.sub(1), on);
         made(rig.sub(2), on);
       },
       0s, "Publishing paused", "SetPublishingMode false \xC2\xB7 items keep sampling on the server"},
      {"both wait to be made again", false,
       [](PauseRig& rig, bool) {
         lost(rig.sub(1));
         lost(rig.sub(2));
       },
       both_kept,
       0s, "Pause kept for 2 subscriptions",
       "The server does not hold Intake overview and Fast trend now; they are paused when it does."},
      {"the connection is down", true,
       [](PauseRig& rig, bool) { rig.connection().state = opc_engine::ConnState::Reconnecting; },
       both_kept,
       0s, "Resume kept for 2 subscriptions",
       "The server does not hold Intake overview and Fast trend now; they publish again when it does."},
      // The press took both as held; the server had let one go, answered BadSubscriptionIdInvalid,
      // and the engine keeps the pause for it.
      {"the server let one go before the engine found out", false, nothing,
       [](PauseRig& rig, bool on) {
         made(rig.sub(1), on);
         kept(rig.sub(2), on);
       },
       0s, "Publishing paused",
       "The server does not hold Fast trend now; it is paused when it does. Intake overview is paused."},
      {"the server refuses one and the engine keeps the other", false,
       [](PauseRig& rig, bool) { lost(rig.sub(1)); },
       [](PauseRig& rig, bool on) {
         kept(rig.sub(1), on);
         rig.refuses(2);
       },
       0s, "Fast trend was not paused",
       "BadInternalError (0x80020000): SetPublishingMode refused for sub-2. The server does not hold Intake overview "
       "now; it is paused when it does."},
      {"nothing comes back", false, nothing, nothing, 30s, "2 subscriptions were not paused",
       "Intake overview: The server did not answer in time. \xC2\xB7 Fast trend: The server did not answer in time."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PauseRig rig(c.resume ? false : true);
    c.before(rig, c.resume);
    // Nothing is told at the press or the send: the records as they stood then are no answer.
    rig.app->queue(action::TogglePublishing{});
    rig.app->apply_actions();
    EXPECT_EQ(rig.app->toast.title, "");
    EXPECT_EQ(rig.frame(), "");
    EXPECT_EQ(rig.sink->sent.size(), 2u);
    c.engine(rig, c.resume);
    rig.clock += c.later - 1s;
    EXPECT_EQ(rig.frame(), c.later > 0s ? "" : c.title);
    rig.clock += 1s;
    if (c.later > 0s) {
      EXPECT_EQ(rig.frame(), c.title);
    }
    EXPECT_EQ(rig.app->toast.detail, c.detail);
    // One notice, told once.
    EXPECT_EQ(rig.frame(), "");
  }
}

TEST(UnheldSubscriptionPause, AKeptPauseTheServerDoesNotTakeOnceItHoldsTheSubscriptionIsTold) {
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "takes it" : "does not");
    PauseRig rig(true);
    lost(rig.sub(1));
    rig.app->nav.publishing = false;
    rig.frame();
    kept(rig.sub(1), false);
    made(rig.sub(2), false);
    EXPECT_EQ(rig.frame(), "Publishing paused");
    // Made again; the catch-up over, the record says what the server holds.
    rig.sub(1).server_subscription_id = 21;
    rig.sub(1).kept = false;
    if (!takes) {
      rig.sub(1).publishing_enabled = true;
      rig.refuses(1);
    }
    EXPECT_EQ(rig.frame(), takes ? "" : "Intake overview was not paused");
    if (!takes) {
      EXPECT_NE(rig.app->toast.detail.find("SetPublishingMode refused for sub-1"), std::string::npos);
    }
    EXPECT_EQ(rig.frame(), "");
  }
}

}  // namespace
}  // namespace lumvar::app::shell::unheld_subscription_test
