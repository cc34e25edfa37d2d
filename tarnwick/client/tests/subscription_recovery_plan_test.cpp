#include <gtest/gtest.h>

#include <vector>

#include "tarnwick/client/subscriptions/recovery_plan.hpp"

namespace subscription_recovery_plan_test {

using namespace tarnwick_client;

TEST(RecoveryPlan, OnlyGoodTransferResultsCountAsTransferred) {
  std::vector<std::uint32_t> ids{7, 9, 11};
  std::vector<std::uint32_t> results{0x002D0000U /* GoodSubscriptionTransferred */, 0x40000000U};
  EXPECT_EQ(untransferred_subscriptions(ids, std::span<const std::uint32_t>(results)),
            (std::vector<std::uint32_t>{9, 11}));  // Uncertain, then no result at all
  EXPECT_EQ(untransferred_subscriptions(ids, std::nullopt), ids);  // the transfer failed
  std::vector<std::uint32_t> all_good{0, 0, 0};
  EXPECT_TRUE(untransferred_subscriptions(ids, std::span<const std::uint32_t>(all_good)).empty());
  // Already on this session (BadNothingToDo) stays; unknown to the server is re-created.
  std::vector<std::uint32_t> reactivated{0x800F0000U, 0x80280000U /* BadSubscriptionIdInvalid */, 0x800F0000U};
  EXPECT_EQ(untransferred_subscriptions(ids, std::span<const std::uint32_t>(reactivated)),
            (std::vector<std::uint32_t>{9}));
}

TEST(RecoveryPlan, ItemsAreSentInChunksOfTheConfiguredSize) {
  using R = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(item_chunks(2500, 1000), (R{{0, 1000}, {1000, 2000}, {2000, 2500}}));
  EXPECT_EQ(item_chunks(1000, 1000), (R{{0, 1000}}));
  EXPECT_TRUE(item_chunks(0, 1000).empty());
  EXPECT_TRUE(item_chunks(10, 0).empty());
}

TEST(RecoveryPlan, TriggeringLinksAreCarriedOverToTheNewIds) {
  // Old items 4, 9, 12 re-created in two requests; 12 was refused.
  ItemIdMap ids;
  std::vector<std::uint32_t> first_old{9, 4};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> first_results{{0, 101}, {0, 102}};
  ids.record_created(first_old, first_results);
  std::vector<std::uint32_t> second_old{12};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> second_results{{0x80340000U, 0}};
  ids.record_created(second_old, second_results);
  EXPECT_EQ(ids.find(9), 101u);
  EXPECT_EQ(ids.find(4), 102u);
  EXPECT_EQ(ids.find(12), std::nullopt);

  // Item 9 triggered 4 and 12: the new link names 4's new id; 12 cannot be restored.
  auto links = remap_triggering(9, {4, 12}, ids);
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, (TriggeringLinks{101, {102}}));
  // Ascending in new ids, whatever the old order was.
  ItemIdMap swapped;
  swapped.insert(1, 50);
  swapped.insert(2, 30);
  swapped.insert(3, 40);
  EXPECT_EQ(*remap_triggering(1, {2, 3}, swapped), (TriggeringLinks{50, {30, 40}}));
  // Nothing to re-apply: no links, triggering item lost, or every link lost.
  EXPECT_FALSE(remap_triggering(9, {}, ids));
  EXPECT_FALSE(remap_triggering(12, {4}, ids));
  EXPECT_FALSE(remap_triggering(4, {12}, ids));
}

}  // namespace subscription_recovery_plan_test
