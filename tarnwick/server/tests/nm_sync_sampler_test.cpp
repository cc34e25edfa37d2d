// The sampler's due rule, driven tick by tick with chosen times, and its own task.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <asio/io_context.hpp>

#include "heap_figures.hpp"
#include "tarnwick/server/node_manager/sync_sampler.hpp"

namespace nm_sync_sampler_test {

namespace {

using namespace tarnwick_server;
using namespace tarnwick_types;
using namespace std::chrono_literals;

struct Collect final : SampledValueSink {
  void deliver(std::span<SampledValue> batch) override {
    ticks.push_back(batch.size());
    total += batch.size();
  }
  std::vector<std::size_t> ticks;
  std::size_t total = 0;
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

  // Ticks every 100 ms: due at 250 ms, taken at 300 ms (the first tick at or after it); the
  // next slot is 500 ms, counted from the slot and not from the late tick.
  std::vector<int> sampled_at;
  for (int ms = 0; ms <= 1000; ms += 100) {
    const int before = calls;
    sampler.tick(t0 + std::chrono::milliseconds(ms), sink);
    if (calls != before) sampled_at.push_back(ms);
  }
  EXPECT_EQ(sampled_at, (std::vector<int>{300, 500, 800, 1000}));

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

// 1,000 items at 100 ms, registered a few microseconds apart as one request does, on a
// sampler driven by `wake` (the time it is woken at, given the time it asked for, or the
// previous wake for a fixed tick). Counts the samples taken in the 10 s after the first second.
struct RateRun {
  std::size_t samples = 0;
  std::size_t wakes = 0;
};

template <class Wake>
RateRun run_thousand_items(Wake wake) {
  SyncSampler sampler;
  Collect sink;
  const auto t0 = SyncSampler::Clock::time_point() + 1000h;
  for (std::uint32_t i = 0; i < 1000; ++i)
    sampler.add_item(NodeId(1, i), 13, [] { return std::optional<DataValue>(DataValue(Variant(1.0))); }, {1, i},
                     100ms, MonitoringMode::Reporting, t0 + std::chrono::microseconds(3 * i));
  RateRun run;
  auto now = t0;
  auto asked = t0;
  std::size_t before_window = 0;
  while (now < t0 + 11s) {
    asked = sampler.tick(now, sink);
    ++run.wakes;
    if (now < t0 + 1s) before_window = sink.total;
    now = wake(now, asked);
  }
  run.samples = sink.total - before_window;
  return run;
}

// Late by 0 to 40 ms on every wake: a loaded machine, measured on the sampler's own clock.
auto lateness() {
  return [rng = std::mt19937(40), spread = std::uniform_int_distribution<int>(0, 40'000)]() mutable {
    return std::chrono::microseconds(spread(rng));
  };
}

// Entries lie in one array: an entry that goes leaves the others found by their keys, each with
// its own function and interval.
TEST(SyncSampler, RemovingAnEntryKeepsTheOthersFoundByTheirKeys) {
  SyncSampler sampler;
  const auto t0 = SyncSampler::Clock::now();
  int calls[3] = {0, 0, 0};
  const NodeId nodes[3] = {NodeId(2, 1U), NodeId(2, 2U), NodeId(2, 3U)};
  for (std::uint32_t i = 0; i < 3; ++i)
    sampler.add_item(nodes[i], 13, counter(&calls[i]), {1, i + 1}, 100ms, MonitoringMode::Reporting, t0);
  sampler.remove_item(nodes[0], 13, {1, 1});
  EXPECT_FALSE(sampler.has_entry(nodes[0], 13));
  sampler.set_interval(nodes[2], 13, {1, 3}, 300ms);
  EXPECT_EQ(sampler.entry_interval(nodes[2], 13), 300ms);
  EXPECT_EQ(sampler.entry_interval(nodes[1], 13), 100ms);

  struct Nodes final : SampledValueSink {
    void deliver(std::span<SampledValue> batch) override {
      for (const auto& v : batch) seen.push_back(v.node);
    }
    std::vector<NodeId> seen;
  } sink;
  sampler.tick(t0 + 100ms, sink);
  EXPECT_EQ(sink.seen, std::vector<NodeId>{nodes[1]});
  sampler.tick(t0 + 300ms, sink);
  ASSERT_EQ(sink.seen.size(), 3u);
  EXPECT_EQ(std::count(sink.seen.begin(), sink.seen.end(), nodes[1]), 2);
  EXPECT_EQ(std::count(sink.seen.begin(), sink.seen.end(), nodes[2]), 1);
  EXPECT_EQ(calls[0], 0);
  EXPECT_EQ(calls[2], 1);
}

// The entries' array, their index and a wake's batch follow the entries there are now: a thousand
// entries sampled once and removed leave the heap where it was before them.
TEST(SyncSampler, EntriesThatWentLeaveNoStorageBehind) {
  SyncSampler sampler;
  const auto t0 = SyncSampler::Clock::now();
  struct Count final : SampledValueSink {
    void deliver(std::span<SampledValue> batch) override { total += batch.size(); }
    std::size_t total = 0;
  } sink;
  int calls = 0;
  auto node = [](std::uint32_t i) { return NodeId(2, 1000 + i); };
  // The tables reach their smallest working size with one entry first.
  sampler.add_item(node(0), 13, counter(&calls), {1, 1}, 100ms, MonitoringMode::Reporting, t0);
  sampler.tick(t0 + 100ms, sink);
  sampler.remove_item(node(0), 13, {1, 1});
  const std::size_t start = server_test::live_heap_bytes();

  constexpr std::uint32_t kEntries = 1000;
  for (std::uint32_t i = 0; i < kEntries; ++i)
    sampler.add_item(node(i), 13, counter(&calls), {1, i + 1}, 100ms, MonitoringMode::Reporting, t0);
  sampler.tick(t0 + 100ms, sink);
  EXPECT_EQ(sink.total, 1u + kEntries);
  for (std::uint32_t i = 0; i < kEntries; ++i) sampler.remove_item(node(i), 13, {1, i + 1});
  EXPECT_FALSE(sampler.has_entry(node(kEntries - 1), 13));
  const std::size_t end = server_test::live_heap_bytes();
  // Slack for freed blocks in the allocator's per-thread cache, which count as in use (tens of
  // kilobytes in a fresh process); storage kept per item is some 200 bytes or more each.
  EXPECT_LT(end, start + 48 * 1024) << "live heap grew from " << start << " to " << end;
}

TEST(SamplingRate, ThousandItemsAt100msTakeTenThousandSamplesASecondOnLateFixedTicks) {
  // A fixed 100 ms tick whose every wake comes a little late: each item's slot still comes
  // round every 100 ms.
  auto late = lateness();
  auto base = SyncSampler::Clock::time_point() + 1000h;
  const auto run = run_thousand_items([&](auto, auto) {
    base += 100ms;
    return base + late();
  });
  EXPECT_NEAR(static_cast<double>(run.samples), 100'000.0, 1'000.0);
}

TEST(SamplingRate, ThousandItemsAt100msTakeTenThousandSamplesASecondWakingForTheEarliestDue) {
  auto late = lateness();
  const auto run = run_thousand_items([&](auto, auto asked) { return asked + late(); });
  EXPECT_NEAR(static_cast<double>(run.samples), 100'000.0, 1'000.0);
  // Items of one phase share their wakes: about ten a second, not one per item.
  EXPECT_LE(run.wakes, 200u);
}

TEST(SamplingRate, AStallSkipsTheMissedSlotsWithoutABurstAndKeepsThePhase) {
  SyncSampler sampler;
  Collect sink;
  int calls = 0;
  const auto t0 = SyncSampler::Clock::time_point() + 1000h;
  sampler.add_item(kNode, 13, counter(&calls), {1, 1}, 100ms, MonitoringMode::Reporting, t0);
  EXPECT_EQ(sampler.tick(t0 + 100ms, sink), t0 + 200ms);
  // Stalled for 1.05 s: one sample, and the next slot stays on the 100 ms grid.
  EXPECT_EQ(sampler.tick(t0 + 1250ms, sink), t0 + 1300ms);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sampler.tick(t0 + 1260ms, sink), t0 + 1300ms);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(sampler.tick(t0 + 1300ms, sink), t0 + 1400ms);
  EXPECT_EQ(calls, 3);
}

// Runs `io` until `done` holds or 10 s pass.
template <class Done>
bool run_until(asio::io_context& io, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  return done();
}

TEST(SyncSampler, TheStartedTaskWakesForAnItemAddedLaterAndEndsWithTheSampler) {
  asio::io_context io;
  auto sink = std::make_shared<Collect>();
  auto sampler = std::make_unique<SyncSampler>();
  // A period of 0 still samples (at the 100 ms default), with nothing ticking the task from outside.
  sampler->start(io.get_executor(), 0ms, sink);
  io.run_for(50ms);
  EXPECT_EQ(sink->total, 0u);
  int calls = 0;
  const auto added = SyncSampler::Clock::now();
  sampler->add_item(kNode, 13, counter(&calls), {1, 1}, 10ms, MonitoringMode::Reporting, added);
  EXPECT_TRUE(run_until(io, [&] { return sink->total >= 3; }));
  // Never faster than the period: three samples take at least 300 ms.
  EXPECT_GE(SyncSampler::Clock::now() - added, 300ms);

  // The task ends with the sampler though an item is still registered: the run time runs dry.
  sampler.reset();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
}

}  // namespace

}  // namespace nm_sync_sampler_test
