// A subscription the server does not hold at the moment, as the window tells it: the items page of
// one that waits to be made again says so and that changes are kept; the alarms page of a silent
// event subscription says it is asked after; a publishing interval kept for it is told as kept and
// then as the server grants it; a pause the engine reports refused is told where the user paused.

#include <gtest/gtest.h>

#include <chrono>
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

TEST(UnheldSubscriptionPause, ARefusedPauseIsToldAndAKeptOneIsNot) {
  FakeDesktop d;
  auto sink = std::make_shared<CommandSink>();
  auto app = make_app(d, sink);
  auto records = [&](bool one_enabled, bool two_enabled) {
    std::unique_lock lock(app->live->shared->mutex);
    opc_engine::ConnectionRecord r;
    r.conn = {3};
    r.state = opc_engine::ConnState::Connected;
    for (auto [id, enabled] : {std::pair{1u, one_enabled}, std::pair{2u, two_enabled}}) {
      opc_engine::SubscriptionRecord s;
      s.sub = {id};
      s.state = opc_engine::LifecycleState::Active;
      s.publishing_enabled = enabled;
      r.subscriptions.push_back(std::move(s));
    }
    app->live->shared->records = {std::move(r)};
  };
  records(true, true);
  app->nav.publishing = false;
  app->publishing_pause_step();
  ASSERT_EQ(sink->sent.size(), 2u);
  // The engine kept the pause of 1 (the record says it off), and the server refused 2's.
  records(false, true);
  {
    std::unique_lock lock(app->live->shared->mutex);
    app->live->shared->errors.push_back({opc_engine::StackError::of("SetPublishingMode refused for sub-2", 0x80020000u),
                                         opc_engine::ConnId{3}, std::chrono::steady_clock::now(), {},
                                         opc_engine::SubId{2}});
  }
  app->publishing_pause_step();
  EXPECT_EQ(app->toast.title, "Subscription 2 was not paused");
  EXPECT_NE(app->toast.detail.find("SetPublishingMode refused for sub-2"), std::string::npos) << app->toast.detail;
  // Told once.
  app->toast = {};
  app->publishing_pause_step();
  EXPECT_TRUE(app->toast.title.empty()) << app->toast.title;
}

}  // namespace
}  // namespace lumvar::app::shell::unheld_subscription_test
