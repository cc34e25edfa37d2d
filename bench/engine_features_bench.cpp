// The publish merge: one notification message of 1,000 data changes into
// EngineShared (item lookup, chart point, per-second count, last value, timeline
// record, under the write lock). The floor copies the same message and moves its
// values into a flat array: what any consumer of the values pays.
#include <benchmark/benchmark.h>

#include "subscriptions/publish.hpp"

namespace engine_features_bench {

namespace {

using namespace opc_engine;

constexpr std::uint32_t kItems = 1000;

detail::EngineNotification message_template() {
  detail::EngineNotification n;
  n.sequence_number = 1;
  for (std::uint32_t i = 0; i < kItems; ++i) {
    DataValue v;
    v.value = EngineValue(EngineScalar(static_cast<double>(i)));
    v.status = StatusCode{0};
    v.server_timestamp = DateTime{133485408000000000 + i};
    v.source_timestamp = v.server_timestamp;
    n.data_changes.push_back(detail::ItemNotification{i + 1, v});
  }
  return n;
}

void BM_PublishMerge(benchmark::State& state) {
  const bool floor = state.range(0) != 0;
  EngineShared shared;
  ConnectionRecord rec;
  rec.conn = ConnId{1};
  SubscriptionRecord sub;
  sub.sub = SubId{1};
  for (std::uint32_t i = 0; i < kItems; ++i) {
    ItemRecord item;
    item.handle = ItemHandle{i + 1};
    sub.items.push_back(std::move(item));
  }
  sub.rebuild_index();
  rec.subscriptions.push_back(std::move(sub));
  shared.records.push_back(std::move(rec));
  auto tmpl = message_template();
  std::vector<DataValue> flat(kItems);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    auto n = tmpl;
    n.sequence_number = ++seq;
    if (floor) {
      for (std::size_t i = 0; i < n.data_changes.size(); ++i) flat[i] = std::move(n.data_changes[i].value);
      benchmark::DoNotOptimize(flat.data());
    } else {
      detail::apply_notification(shared, ConnId{1}, SubId{1}, std::chrono::seconds(60), std::move(n));
    }
  }
  state.counters["item_notifications_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kItems, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublishMerge)->ArgName("floor")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace engine_features_bench
