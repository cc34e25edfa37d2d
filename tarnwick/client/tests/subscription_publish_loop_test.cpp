// The publish loop driven against a scripted channel that answers at once.

#include <gtest/gtest.h>

#include "lumvar/async/task.hpp"
#include "services_fake_channel.hpp"
#include "tarnwick/client/services/session_services.hpp"

namespace subscription_publish_loop_test {

using namespace services_test;
using namespace std::chrono_literals;
using namespace tarnwick_client;
using ua::StatusCode;

namespace {

ua::PublishResponse keep_alive(std::uint32_t sub) {
  ua::PublishResponse r;
  r.subscription_id = sub;
  return r;
}

struct LoopRun {
  FakeChannel channel;
  SessionServices services;
  std::vector<PublishOutcome> outcomes;

  explicit LoopRun(ServiceSettings settings) : services(channel, settings, [] { return 2u; }) {}

  void create_subscription(double revised_interval_ms, std::unique_ptr<SubscriptionCallback> callback = nullptr) {
    ua::CreateSubscriptionResponse r;
    r.subscription_id = 5;
    r.revised_publishing_interval = revised_interval_ms;
    r.revised_max_keep_alive_count = 10;
    channel.answer(r);
    ASSERT_TRUE(run(services.create_subscription(20ms, 30, 10, 0, 0, true, std::move(callback))));
  }

  void run_loop(Duration how_long) {
    asio::io_context io;
    auto task = lumvar::async::spawn_task(
        io.get_executor(), services.publish_loop([this](const PublishOutcome& o) { outcomes.push_back(o); }));
    io.run_for(how_long);
    task.cancel();
    io.run_for(50ms);
  }

  std::size_t publishes_sent() const {
    std::size_t n = 0;
    for (const auto& m : channel.sent) n += dynamic_cast<const ua::PublishRequest*>(m.get()) != nullptr;
    return n;
  }
};

// Counts the silences the loop tells.
struct Silences final : SubscriptionCallback {
  explicit Silences(std::shared_ptr<int> told) : told(std::move(told)) {}
  void on_notification(ua::NotificationMessage, const MonitoredItemMap&, const ClientHandleMap&) override {}
  void on_silence(Duration) override { ++*told; }
  std::shared_ptr<int> told;
};

}  // namespace

// A server that answers no Publish, a subscription of 20 ms x 10 (silent past 0.7 s), 1.5 s:
// told silent while the connection takes in what comes, not while it is behind what arrived
// (the answers may be waiting unread), unless it fell behind after the silence was due.
TEST(PublishLoop, ASilenceIsMeasuredUpToWhatTheConnectionTookIn) {
  struct Case {
    const char* what;
    std::optional<Duration> behind_after;  // from the start; none: never behind
    bool told;
  };
  for (const Case& c : {Case{"taking in what comes", std::nullopt, true}, Case{"behind all along", 0ms, false},
                        Case{"behind from past the silence", 1000ms, true}}) {
    SCOPED_TRACE(c.what);
    ServiceSettings settings;
    settings.min_publishing_interval = 10ms;
    LoopRun fx(settings);
    auto told = std::make_shared<int>(0);
    fx.create_subscription(20, std::make_unique<Silences>(told));
    fx.channel.hold = true;
    if (c.behind_after) fx.channel.behind = std::chrono::steady_clock::now() + *c.behind_after;
    fx.run_loop(1500ms);
    EXPECT_EQ(*told > 0, c.told) << *told << " silences told";
  }
}

TEST(PublishLoop, KeepsPublishingAfterBackingOffWithNothingInFlight) {
  ServiceSettings settings;
  settings.min_publishing_interval = 10ms;
  LoopRun fx(settings);
  fx.create_subscription(20);
  fx.channel.fault(StatusCode::BadTooManyPublishRequests);
  for (int i = 0; i < 200; ++i) fx.channel.answer(keep_alive(5));
  fx.run_loop(400ms);
  ASSERT_GE(fx.outcomes.size(), 3u);
  EXPECT_EQ(fx.outcomes[0], PublishOutcome::failed(StatusCode::BadTooManyPublishRequests.bits()));
  // The back-off ended with the next tick's single Publish; publishing went on from there.
  EXPECT_EQ(fx.outcomes[1], PublishOutcome::delivered());
  // This server answers at once, so every answer below the minimum in flight asks
  // for the next Publish straight away; all that matters here is that it goes on.
  std::size_t delivered = 0;
  for (const auto& o : fx.outcomes) delivered += o == PublishOutcome::delivered();
  EXPECT_GE(delivered, 3u);
  EXPECT_GE(fx.publishes_sent(), 4u);
}

TEST(PublishLoop, FatalStatusesAreReportedAsFatalAndTheTriggerStartsAPublish) {
  ServiceSettings settings;
  settings.min_publishing_interval = 10ms;
  LoopRun fx(settings);
  // No subscription: ticks start nothing, but a trigger does.
  fx.channel.fault(StatusCode::BadSessionIdInvalid);
  asio::io_context io;
  auto task = lumvar::async::spawn_task(
      io.get_executor(), fx.services.publish_loop([&](const PublishOutcome& o) { fx.outcomes.push_back(o); }));
  io.run_for(50ms);
  EXPECT_EQ(fx.publishes_sent(), 0u);
  fx.services.fire_publish_trigger();
  io.run_for(50ms);
  task.cancel();
  io.run_for(20ms);
  ASSERT_EQ(fx.outcomes.size(), 1u);
  EXPECT_EQ(fx.outcomes[0], PublishOutcome::fatal(StatusCode::BadSessionIdInvalid.bits()));
}

}  // namespace subscription_publish_loop_test
