#ifdef LUMVAR_BENCH_APP_SHELL
// The live chart's frame with eight long series (its painter thins by stride), the history
// chart's frame with eight charts of 100,000 rows (each reduced per pixel column and kept), and the history
// CSV export of a million rows, each beside a floor of the same run: a memcpy of the points the
// frame reads, and writing the same number of bytes to a file.

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "lumvar/app/shell/chart/live_chart.hpp"
#include "lumvar/app/shell/history/chart.hpp"
#include "lumvar/app/shell/history/model.hpp"
#include "lumvar/app/shell/history/reads.hpp"
#include "headless_gui.hpp"
#include "ui_kit/context.hpp"

namespace chart_bench {

namespace {

using namespace lumvar::app::shell;

constexpr std::size_t kSeries = 8;
constexpr std::size_t kPoints = 100'000;

std::vector<chart::ChartSeries> long_series() {
  std::vector<chart::ChartSeries> out(kSeries);
  for (std::size_t s = 0; s < kSeries; ++s) {
    out[s].label = "Series " + std::to_string(s);
    out[s].unit = "m";
    out[s].colour = chart::series_colour(s, false);
    out[s].points.resize(kPoints);
    for (std::size_t i = 0; i < kPoints; ++i)
      out[s].points[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i) * (1 + s)) * 10 + s);
  }
  return out;
}

using ChartFrame = lumvar::bench::HeadlessGui;

// One frame: the plot of eight 100,000-point series across 1,200 px.
void BM_ChartFrame8x100k(benchmark::State& state) {
  ChartFrame frame;
  const auto series = long_series();
  for (auto _ : state) {
    ImGui::NewFrame();
    ui_kit::begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("chart", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    chart::paint_chart_plot(ImGui::GetWindowDrawList(), ImVec2(20, 40), 1200, series, 100, std::uint16_t{2}, "bench");
    ImGui::End();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}
BENCHMARK(BM_ChartFrame8x100k)->Unit(benchmark::kMillisecond);

// Floor: copying every point the frame reads once.
void BM_ChartFloorMemcpy(benchmark::State& state) {
  const auto series = long_series();
  std::vector<float> dst(kPoints);
  for (auto _ : state) {
    for (const auto& s : series) std::memcpy(dst.data(), s.points.data(), kPoints * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ChartFloorMemcpy)->Unit(benchmark::kMillisecond);

// Eight history results of 100,000 raw rows each, analysed as a read leaves them.
std::vector<history::HistoryResults> long_histories() {
  std::vector<history::HistoryResults> out(kSeries);
  const std::int64_t t0 = 1'765'000'000'000;
  for (std::size_t s = 0; s < kSeries; ++s) {
    auto& r = out[s];
    r.rows.resize(kPoints);
    for (std::size_t i = 0; i < kPoints; ++i) {
      r.rows[i].time_ms = t0 + static_cast<std::int64_t>(i) * 100;
      r.rows[i].value = std::sin(0.001 * static_cast<double>(i) * (1 + s)) * 10 + static_cast<double>(s);
    }
    auto analysis = history::analyse_history_rows(r.rows, false, 0);
    r.range = analysis.range;
    r.gaps = std::move(analysis.gaps);
    r.runs = std::move(analysis.runs);
    history::rows_changed(r);
  }
  return out;
}

// One frame of eight history charts, 1,200 px wide, stacked. Each chart turns its rows into points and
// reduces them to a minimum and maximum per pixel column when its read, rows or size change, and keeps the
// result: with `changed` every frame's charts are a pixel wider or narrower than the last (each line made
// again, as on the frame after a read), else they are drawn again as the page does while nothing changed.
void history_chart_frames(benchmark::State& state, bool changed) {
  ChartFrame frame(ImVec2(1440, 8 * history::kHistoryChartHeight + 40));
  const auto histories = long_histories();
  std::vector<history::KeptChartLine> lines(kSeries);
  const history::SeriesName name{"Level", "m", "Level"};
  float right = 1220;
  for (auto _ : state) {
    if (changed) right = right == 1220 ? 1219 : 1220;
    ImGui::NewFrame();
    ui_kit::begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("history", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    for (std::size_t s = 0; s < kSeries; ++s) {
      const float y = 20 + static_cast<float>(s) * history::kHistoryChartHeight;
      auto click = history::history_chart(ImGui::GetWindowDrawList(), ImVec2(20, y), right, histories[s], name,
                                          "history-" + std::to_string(s), lines[s]);
      benchmark::DoNotOptimize(click);
    }
    ImGui::End();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}

void BM_HistoryChartFrame8x100k(benchmark::State& state) { history_chart_frames(state, false); }
BENCHMARK(BM_HistoryChartFrame8x100k)->Unit(benchmark::kMillisecond);

// The same frame when every chart's line must be made again.
void BM_HistoryChartFrame8x100kChanged(benchmark::State& state) { history_chart_frames(state, true); }
BENCHMARK(BM_HistoryChartFrame8x100kChanged)->Unit(benchmark::kMillisecond);

// Floor: copying every row the history frame reads once.
void BM_HistoryChartFloorMemcpy(benchmark::State& state) {
  const auto histories = long_histories();
  std::vector<unsigned char> dst(kPoints * sizeof(history::HistoryRow));
  for (auto _ : state) {
    for (const auto& h : histories) std::memcpy(dst.data(), static_cast<const void*>(h.rows.data()), dst.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_HistoryChartFloorMemcpy)->Unit(benchmark::kMillisecond);

std::vector<history::HistoryRow> million_rows() {
  std::vector<history::HistoryRow> rows(1'000'000);
  const std::int64_t t0 = 1'765'000'000'000;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].time_ms = t0 + static_cast<std::int64_t>(i) * 1000;
    rows[i].value = 40.0 + std::sin(0.01 * static_cast<double>(i)) * 5;
    rows[i].status = i % 997 == 0 ? 0x80000000u : 0;
  }
  return rows;
}

std::string bench_path(const char* name) {
  return (std::filesystem::temp_directory_path() / fmt::format("lumvar-bench-{}-{}", ::getpid(), name)).string();
}

// The whole export: the text of a million rows and its atomic write.
void BM_HistoryExport1M(benchmark::State& state) {
  const auto rows = million_rows();
  const auto path = bench_path("history.csv");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = history::history_csv(rows);
    bytes = text.size();
    auto outcome = history::write_history_csv(path, text, rows.size());
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  std::filesystem::remove(path);
}
BENCHMARK(BM_HistoryExport1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// Floor: writing as many bytes to a file with one write and fsync.
void BM_HistoryExportFloorWrite(benchmark::State& state) {
  const auto text = history::history_csv(million_rows());
  const auto path = bench_path("floor.csv");
  for (auto _ : state) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    out.close();
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_HistoryExportFloorWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace chart_bench

#endif
