// The sampler's due rule, driven tick by tick with chosen times.

#include <gtest/gtest.h>

#include "tarnwick/server/node_manager/sync_sampler.hpp"

namespace {

using namespace tarnwick_server;
using namespace tarnwick_types;
using namespace std::chrono_literals;

struct Collect final : SampledValueSink {
  void deliver(std::span<SampledValue> batch) override { ticks.push_back(batch.size()); }
  std::vector<std::size_t> ticks;
};

const NodeId kNode(0, 2258U);

SyncSampler::Function counter(int* calls, bool yields = true) {
  return [calls, yields]() -> std::optional<DataValue> {
    ++*calls;
    if (!yields) return std::nullopt;
    return DataValue(Variant(std::int32_t{*calls}));
  };
}

TEST(SyncSampler, SamplesAtTheSmallestActiveInterval) {
  SyncSampler sampler;
  Collect sink;
  int calls = 0;
  const auto t0 = SyncSampler::Clock::now();
  sampler.add_item(kNode, 13, counter(&calls), {1, 1}, 1000ms, MonitoringMode::Reporting, t0);
  sampler.add_item(kNode, 13, counter(&calls), {1, 2}, 250ms, MonitoringMode::Sampling, t0);
  EXPECT_EQ(sampler.entry_interval(kNode, 13), 250ms);

  // Ticks every 100 ms: due at 300 ms (the first tick at or after 250 ms), then 600 ms.
  std::vector<int> sampled_at;
  for (int ms = 0; ms <= 700; ms += 100) {
    const int before = calls;
    sampler.tick(t0 + std::chrono::milliseconds(ms), sink);
    if (calls != before) sampled_at.push_back(ms);
  }
  EXPECT_EQ(sampled_at, (std::vector<int>{300, 600}));

  sampler.set_mode(kNode, 13, {1, 2}, MonitoringMode::Disabled);
  EXPECT_EQ(sampler.entry_interval(kNode, 13), 1000ms);
  sampler.set_mode(kNode, 13, {1, 1}, MonitoringMode::Disabled);
  EXPECT_FALSE(sampler.entry_interval(kNode, 13));
  const int before = calls;
  sampler.tick(t0 + 10s, sink);
  EXPECT_EQ(calls, before);
  EXPECT_TRUE(sampler.has_entry(kNode, 13));
}

TEST(SyncSampler, AFunctionThatYieldsNothingIsTriedAgain) {
  SyncSampler sampler;
  Collect sink;
  int calls = 0;
  const auto t0 = SyncSampler::Clock::now();
  sampler.add_item(kNode, 13, counter(&calls, false), {1, 1}, 100ms, MonitoringMode::Reporting, t0);
  sampler.tick(t0 + 100ms, sink);
  sampler.tick(t0 + 150ms, sink);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(sink.ticks.empty());
}

TEST(SyncSampler, TheLastItemTakesItsEntryAlong) {
  SyncSampler sampler;
  int first = 0;
  int second = 0;
  sampler.add_item(kNode, 13, counter(&first), {1, 1}, 100ms, MonitoringMode::Reporting);
  sampler.add_item(kNode, 13, counter(&second), {1, 2}, 100ms, MonitoringMode::Reporting);
  sampler.remove_item(kNode, 13, {1, 1});
  EXPECT_TRUE(sampler.has_entry(kNode, 13));
  sampler.remove_item(kNode, 13, {1, 2});
  EXPECT_FALSE(sampler.has_entry(kNode, 13));

  // A new registration makes a new entry with its own function.
  Collect sink;
  const auto t0 = SyncSampler::Clock::now();
  sampler.add_item(kNode, 13, counter(&second), {1, 3}, 100ms, MonitoringMode::Reporting, t0);
  sampler.tick(t0 + 100ms, sink);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  // Unknown handles and keys are skipped.
  sampler.set_interval(NodeId(0, 1U), 13, {1, 3}, 5ms);
  sampler.set_mode(kNode, 13, {9, 9}, MonitoringMode::Disabled);
  EXPECT_EQ(sampler.entry_interval(kNode, 13), 100ms);
}

}  // namespace
