// The history chart drawn headless: the line it keeps between frames (reduced per pixel column) is
// made again when an answer adds rows or the plot's size changes.

#include <gtest/gtest.h>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "lumvar/app/shell/history/chart.hpp"
#include "lumvar/app/shell/history/model.hpp"
#include "lumvar/app/shell/history/utc_time.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell::history {
namespace {

constexpr std::int64_t kStartMs = 1'765'000'000'000;

opc_engine::answer::History values(std::int64_t first_ms, int n, double (*value)(int) = [](int i) { return double(i % 50); }) {
  opc_engine::answer::History h;
  for (int i = 0; i < n; ++i) {
    opc_core::DataValue v;
    v.value = opc_core::EngineValue(opc_core::EngineScalar(value(i)));
    v.source_timestamp = opc_core::DateTime{unix_ms_to_ticks(first_ms + i * 1000)};
    h.values.push_back(v);
  }
  return h;
}

// Every vertex of the line inside the plot (below the legend), after one frame.
std::vector<ImVec2> line_vertices(const HistoryResults& r, float right, KeptChartLine& line) {
  ImGui::NewFrame();
  ui_kit::begin_frame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("history", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  (void)history_chart(dl, ImVec2(0, 20), right, r, SeriesName{"Level", "m", "Level"}, "chart", line);
  std::vector<ImVec2> out;
  const ImU32 colour = ui_kit::to_im_color(ui_kit::palette().series_1);
  for (const auto& v : dl->VtxBuffer)
    if (v.col == colour && v.pos.y > 20 + 8 + 20) out.push_back(v.pos);
  ImGui::End();
  ui_kit::end_frame();
  ImGui::Render();
  return out;
}

std::vector<float> line_xs(const HistoryResults& r, float right, KeptChartLine& line) {
  std::vector<float> xs;
  for (const auto& p : line_vertices(r, right, line)) xs.push_back(p.x);
  return xs;
}

// How many of `xs` lie between the fractions `a` and `b` of their extent.
std::size_t between(const std::vector<float>& xs, float a, float b) {
  const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
  const float l = *lo + a * (*hi - *lo), h = *lo + b * (*hi - *lo);
  return static_cast<std::size_t>(std::count_if(xs.begin(), xs.end(), [&](float x) { return x > l && x < h; }));
}

TEST(HistoryChart, TheKeptLineFollowsNewRowsAndTheWidth) {
  kit_test::Kit kit;
  HistoryResults r = fresh_results(HistoryRequest{});
  KeptChartLine line;
  take_history_answer(r, values(kStartMs, 10'000));
  const auto first = line_xs(r, 1000, line);
  ASSERT_FALSE(first.empty());
  EXPECT_GT(between(first, 0.76f, 0.99f), 0u);
  EXPECT_EQ(line_xs(r, 1000, line), first);

  // A next page an hour after the first one ends: the first page's rows move left of three quarters of the
  // plot, and nothing of the line lies between them and the new rows at the right edge.
  take_history_answer(r, values(kStartMs + 10'000'000 + 3'600'000, 3));
  const auto second = line_xs(r, 1000, line);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(between(second, 0.76f, 0.99f), 0u);
  EXPECT_GT(between(second, 0.01f, 0.7f), 0u);

  // A narrower plot: the line ends further left.
  const auto narrow = line_xs(r, 600, line);
  ASSERT_FALSE(narrow.empty());
  EXPECT_LT(*std::max_element(narrow.begin(), narrow.end()), *std::max_element(second.begin(), second.end()) - 300);
}

// A second read of the same range with as many rows, the same first, middle and last values and others
// elsewhere, in the same results object: drawn from its own values, not from the line kept for the first.
TEST(HistoryChart, ASecondReadOfTheSameShapeIsDrawnFromItsOwnValues) {
  kit_test::Kit kit;
  HistoryResults r = fresh_results(HistoryRequest{});
  KeptChartLine line;
  take_history_answer(r, values(kStartMs, 10'000));
  std::vector<float> before;
  for (const auto& p : line_vertices(r, 1000, line)) before.push_back(p.y);
  r = fresh_results(HistoryRequest{});
  take_history_answer(r, values(kStartMs, 10'000, [](int i) {
                        return i == 0 || i == 5'000 || i == 9'999 ? double(i % 50) : double(49 - i % 50);
                      }));
  std::vector<float> after;
  for (const auto& p : line_vertices(r, 1000, line)) after.push_back(p.y);
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after, before);
}

// Two pages whose charts carry the same id (as the same server's page drawn in two windows would): each keeps
// the line of its own rows, so drawing the one never makes the other's again. Rows changed in place without
// a new revision show whether a line was kept or made again.
TEST(HistoryChart, EachPageKeepsTheLineOfItsOwnRows) {
  kit_test::Kit kit;
  HistoryResults a = fresh_results(HistoryRequest{}), b = fresh_results(HistoryRequest{});
  KeptChartLine line_a, line_b;
  take_history_answer(a, values(kStartMs, 10'000));
  take_history_answer(b, values(kStartMs, 10'000, [](int i) { return double(49 - i % 50); }));
  const auto drawn_a = line_vertices(a, 1000, line_a);
  ASSERT_FALSE(drawn_a.empty());
  ASSERT_FALSE(line_vertices(b, 1000, line_b).empty());
  for (auto& row : a.rows) row.value = 25.0;
  const auto again_a = line_vertices(a, 1000, line_a);
  ASSERT_EQ(again_a.size(), drawn_a.size());
  for (std::size_t i = 0; i < again_a.size(); ++i) EXPECT_EQ(again_a[i].y, drawn_a[i].y) << i;
}

}  // namespace
}  // namespace lumvar::app::shell::history
