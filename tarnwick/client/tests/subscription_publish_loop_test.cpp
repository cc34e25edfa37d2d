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

  void create_subscription(double revised_interval_ms) {
    ua::CreateSubscriptionResponse r;
    r.subscription_id = 5;
    r.revised_publishing_interval = revised_interval_ms;
    r.revised_max_keep_alive_count = 10;
    channel.answer(r);
    ASSERT_TRUE(run(services.create_subscription(20ms, 30, 10, 0, 0, true, nullptr)));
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

}  // namespace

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
