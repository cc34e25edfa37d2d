// The items grid's per-frame work over 10,000 items that all changed since the last frame (the
// copy out of the engine's records, flashes, the filter, the visible rows' cell texts), and the
// items CSV export of 100,000 rows written to a file. Floors in the same run: copying the same
// records, and writing the same bytes to a file.
#ifdef LUMVAR_BENCH_APP_SHELL
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "lumvar/app/shell/items/csv.hpp"
#include "lumvar/app/shell/items/model.hpp"
#include "lumvar/app/shell/items/rows.hpp"

namespace items_bench {

namespace {

using namespace lumvar::app::shell::items;

constexpr std::int64_t kNowMs = 1'765'000'000'000;
constexpr std::int64_t kTicksPerMs = 10'000;
constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000;  // 1601 to 1970 in 100 ns ticks

const auto kMonoNow = std::chrono::steady_clock::now();

opc_core::DateTime at_ms(std::int64_t ms) { return opc_core::DateTime{kEpochTicks + ms * kTicksPerMs}; }

opc_engine::SubscriptionRecord record(std::size_t n) {
  opc_engine::SubscriptionRecord r;
  r.sub = opc_engine::SubId{1};
  r.requested_publishing_ms = 100;
  r.items.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& it = r.items[i];
    it.handle = opc_engine::ItemHandle{static_cast<std::uint32_t>(i + 1)};
    it.node = opc_core::NodeId{2, fmt::format("Line{}.Pump{}.Flow", i / 100, i % 100)};
    it.display_name = fmt::format("Pump {} flow", i);
    it.sampling_ms = 100;
    it.queue_size = 2;
    it.state = opc_engine::LifecycleState::Active;
    it.last_value.value = opc_core::EngineValue(opc_core::EngineScalar(static_cast<double>(i) * 0.25));
    it.last_value.status = opc_core::StatusCode{0};
    it.last_value.source_timestamp = at_ms(kNowMs);
    it.last_value.server_timestamp = at_ms(kNowMs);
  }
  return r;
}

void change_all(opc_engine::SubscriptionRecord& r, std::int64_t tick) {
  for (auto& it : r.items) {
    it.last_value.value = opc_core::EngineValue(opc_core::EngineScalar(static_cast<double>(tick) + it.handle.value));
    it.last_value.source_timestamp = at_ms(kNowMs + tick * 100);
    ++it.stamp;
  }
}

// One frame of the items grid: its rows copied out of the records, flashes stepped, the filter
// applied (the cache refreshed for changed rows) and the visible rows' cells made.
void BM_ItemsGridFrame10k(benchmark::State& state) {
  auto rec = record(10'000);
  PageState page;
  RowStore store;
  std::int64_t tick = 0;
  double now = 0;
  std::size_t shown_count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change_all(rec, ++tick);
    state.ResumeTiming();
    auto view = subscription_rows(rec, "Pumps", RowContext{}, store, kNowMs + tick * 100, kMonoNow);
    auto flashes = step_flashes(view.items, page.flashes, now += 0.1);
    auto shown = shown_rows(view.items, "pump 1", page.search, 1);
    // About forty rows fit on a screen.
    for (std::size_t r = 0; r < std::min<std::size_t>(40, shown.size()); ++r) {
      const auto& row = view.items[shown[r]];
      benchmark::DoNotOptimize(value_cell(row));
      benchmark::DoNotOptimize(status_cell(row));
      benchmark::DoNotOptimize(source_time_cell(row));
      benchmark::DoNotOptimize(sampling_cell(row));
    }
    shown_count = shown.size();
    benchmark::DoNotOptimize(flashes);
  }
  state.counters["shown"] = static_cast<double>(shown_count);
}
BENCHMARK(BM_ItemsGridFrame10k)->Unit(benchmark::kMillisecond);

// The floor: copying the changed records themselves.
void BM_ItemsGridFrame10kFloor(benchmark::State& state) {
  auto rec = record(10'000);
  std::int64_t tick = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change_all(rec, ++tick);
    state.ResumeTiming();
    auto copy = rec.items;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ItemsGridFrame10kFloor)->Unit(benchmark::kMillisecond);

struct Export {
  ConnectionInfo conn;
  SubscriptionView sub;
  std::vector<opc_engine::ItemHandle> handles;
  std::filesystem::path path;
  Export() {
    conn.key = "bench";
    conn.namespaces = {"http://opcfoundation.org/UA/", "urn:bench", "urn:bench:plant"};
    RowStore store;
    sub = subscription_rows(record(100'000), "Pumps", RowContext{}, store, kNowMs, kMonoNow);
    for (const auto& r : sub.items) handles.push_back(r.handle);
    path = std::filesystem::temp_directory_path() / fmt::format("lumvar-bench-items-{}.csv", ::getpid());
  }
  ~Export() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

void BM_ItemsCsvExport100k(benchmark::State& state) {
  Export e;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto csv = items_csv(e.conn, e.sub, e.handles, Notation::NamespaceUri);
    bytes = csv.text.size();
    auto written = write_items_csv(e.path, csv.text, csv.rows);
    if (!std::holds_alternative<CsvWritten>(written)) state.SkipWithError("the export failed");
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ItemsCsvExport100k)->Unit(benchmark::kMillisecond);

// The floor: the same bytes copied once and written to the same kind of file.
void BM_ItemsCsvExport100kFloor(benchmark::State& state) {
  Export e;
  const auto text = items_csv(e.conn, e.sub, e.handles, Notation::NamespaceUri).text;
  for (auto _ : state) {
    std::string copy = text;
    std::ofstream out(e.path, std::ios::binary | std::ios::trunc);
    out.write(copy.data(), static_cast<std::streamsize>(copy.size()));
    out.close();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ItemsCsvExport100kFloor)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace items_bench

#endif
