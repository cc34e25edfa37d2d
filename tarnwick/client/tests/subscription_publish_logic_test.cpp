#include <gtest/gtest.h>

#include <vector>

#include "tarnwick/client/subscriptions/acknowledgements.hpp"
#include "tarnwick/client/subscriptions/publish_loop_logic.hpp"

namespace subscription_publish_logic_test {

using namespace tarnwick_client;

namespace {
constexpr std::uint32_t kTooMany = PublishLoopLogic::kBadTooManyPublishRequests;
}

TEST(Acknowledgements, FailedPublishPutsItsAcksBackBehindNewOnesAndNoneIsSentTwice) {
  AcknowledgementQueue q;
  q.push({1, 5});
  q.push({1, 6});
  auto first = q.take();  // publish A carries 5, 6
  EXPECT_TRUE(q.empty());
  q.push({1, 7});         // arrives while A is out
  auto second = q.take(); // publish B carries 7 only
  EXPECT_EQ(second, (std::vector<Acknowledgement>{{1, 7}}));
  q.put_back(std::move(first));  // A failed
  q.push({2, 1});
  EXPECT_EQ(q.take(), (std::vector<Acknowledgement>{{1, 5}, {1, 6}, {2, 1}}));
  // B succeeded: its acknowledgement is gone for good.
  EXPECT_TRUE(q.take().empty());

  q.push({1, 9});
  q.put_back({{1, 5}, {1, 6}});
  EXPECT_EQ(q.pending(), (std::vector<Acknowledgement>{{1, 9}, {1, 5}, {1, 6}}));
  q.clear();
  EXPECT_TRUE(q.empty());
}

TEST(Acknowledgements, OnlyRefusalsOtherThanUnknownSequenceNumberAreReported) {
  std::vector<Acknowledgement> sent{{1, 5}, {1, 6}, {2, 7}, {3, 8}};
  using tarnwick_types::StatusCode;
  std::vector<StatusCode> results{StatusCode::Good, StatusCode::BadSequenceNumberUnknown,
                                  StatusCode::BadSubscriptionIdInvalid, StatusCode::Uncertain};
  auto rejected = rejected_acknowledgements(sent, results);
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].ack, (Acknowledgement{2, 7}));
  EXPECT_EQ(rejected[0].status, StatusCode::BadSubscriptionIdInvalid);
  EXPECT_EQ(rejected[1].ack, (Acknowledgement{3, 8}));
  // Fewer results than acknowledgements: only the paired ones are looked at.
  EXPECT_TRUE(rejected_acknowledgements(sent, std::vector<StatusCode>{}).empty());
}

TEST(PublishLoopLogic, TickRespectsTheBoundsAndTheAbsenceOfSubscriptions) {
  PublishLoopLogic absent(true);
  EXPECT_FALSE(absent.on_tick(0, 4).send);  // nothing known yet
  EXPECT_TRUE(absent.on_trigger().send);    // a trigger still sends, and clears the absence
  EXPECT_TRUE(absent.on_tick(0, 4).send);

  PublishLoopLogic l(false);
  EXPECT_FALSE(l.on_tick(0, 0).send);  // no subscription: both bounds 0
  EXPECT_TRUE(l.on_tick(3, 4).send);
  EXPECT_FALSE(l.on_tick(4, 4).send);
  EXPECT_TRUE(l.on_tick(4, 4).advance_last_publish);  // the tick moves on either way

  // More notifications: send even beyond the bounds; otherwise only below the minimum.
  EXPECT_TRUE(l.on_response(true, 10, 2).send);
  EXPECT_TRUE(l.on_response(false, 1, 2).send);
  EXPECT_FALSE(l.on_response(false, 2, 2).send);

  EXPECT_EQ(l.on_failure(PublishLoopLogic::kBadNoSubscription),
            PublishOutcome::failed(PublishLoopLogic::kBadNoSubscription));
  EXPECT_FALSE(l.on_tick(0, 4).send);
  EXPECT_FALSE(l.on_response(false, 0, 0).send);  // a success clears the absence
  EXPECT_TRUE(l.on_tick(0, 4).send);
}

TEST(PublishLoopLogic, BackOffHoldsEverythingUntilASuccessAndNeverStalls) {
  PublishLoopLogic l(false);
  EXPECT_EQ(l.on_failure(kTooMany), PublishOutcome::failed(kTooMany));
  EXPECT_TRUE(l.backing_off());
  // Publish requests still out: the tick is disarmed, triggers and responses start nothing.
  EXPECT_FALSE(l.tick_armed(true, 2));
  EXPECT_FALSE(l.on_trigger().send);
  // The first success clears the flag but starts nothing itself.
  auto d = l.on_response(false, 0, 2);
  EXPECT_FALSE(d.send);
  EXPECT_EQ(d.log, "Skipping publish due BadTooManyPublishRequests");
  EXPECT_FALSE(l.backing_off());
  EXPECT_TRUE(l.on_response(false, 0, 2).send);

  // Backed off with nothing left in flight: the tick is armed and sends one probe.
  l.on_failure(kTooMany);
  EXPECT_TRUE(l.tick_armed(true, 0));
  EXPECT_TRUE(l.on_tick(0, 4).send);
  l.on_failure(kTooMany);               // the probe is refused too
  EXPECT_TRUE(l.on_tick(0, 4).send);    // and the next tick tries again
  EXPECT_FALSE(l.tick_armed(false, 0)); // no next publish time: no tick
}

TEST(PublishLoopLogic, FailureOutcomesTable) {
  struct Case {
    std::uint32_t status;
    PublishOutcome::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {0x800A0000U, PublishOutcome::Kind::Failed, "Publish request timed out"},
      {0x80780000U, PublishOutcome::Kind::Failed, "Server returned BadTooManyPublishRequests, backing off"},
      {0x80250000U, PublishOutcome::Kind::Fatal, "Publish response indicates session is dead"},
      {0x80260000U, PublishOutcome::Kind::Fatal, "Publish response indicates session is dead"},
      {0x80790000U, PublishOutcome::Kind::Failed, "Publish response indicates that there are no subscriptions"},
      {0x80AE0000U, PublishOutcome::Kind::Failed, ""},
  };
  for (const Case& c : cases) {
    PublishLoopLogic l(false);
    EXPECT_EQ(l.on_failure(c.status).kind, c.kind) << std::hex << c.status;
    EXPECT_EQ(PublishLoopLogic::failure_text(c.status), c.text) << std::hex << c.status;
  }
}

}  // namespace subscription_publish_logic_test
