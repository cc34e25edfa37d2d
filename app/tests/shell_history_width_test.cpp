// The history page drawn by the whole frame, headless, at the window sizes a user has: under the
// notices of a read that has them all (a continuation point, a stretch without data, Bad values)
// the chart's line and the values grid's rows are both drawn, above the inspector, whether the
// explorer is docked or not.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/shell/history/model.hpp"
#include "lumvar/app/shell/history/page_model.hpp"
#include "lumvar/app/shell/history/utc_time.hpp"
#include "shell_fakes.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/inspector.hpp"

namespace lumvar::app::shell {
namespace shell_history_width_test {
namespace {

constexpr std::int64_t kStartMs = 1'765'000'000'000;
constexpr float kStatusBar = 26;

// An hour of a level read raw: values from 0 to 30 every 15 s, a quarter of an hour with no data,
// three Bad values, and a continuation point for the next page.
history::HistoryResults an_hour_with_every_notice() {
  history::HistoryResults r = history::fresh_results(history::HistoryRequest{});
  r.node = opc_core::NodeId{2, std::string("Storage.T301.Level")};
  r.node_text = "ns=2;s=Storage.T301.Level";
  opc_engine::answer::History page;
  for (int i = 0; i < 240; ++i) {
    if (i >= 100 && i < 160) continue;
    opc_core::DataValue v;
    v.value = opc_core::EngineValue(opc_core::EngineScalar(static_cast<double>(i % 31)));
    v.source_timestamp = opc_core::DateTime{history::unix_ms_to_ticks(kStartMs + i * 15'000)};
    if (i >= 200 && i < 203) v.status = opc_core::StatusCode{0x80000000u};
    page.values.push_back(v);
  }
  opc_engine::HistoryCursor cursor;
  cursor.node = r.node;
  cursor.continuation_point = opc_core::Bytes(8, std::uint8_t{7});
  page.cursor = cursor;
  history::take_history_answer(r, page);
  return r;
}

struct Span {
  float top = 0, bottom = 0;
};

// The chart's line: the vertices in the line's colour below its legend bar (the topmost of them).
std::optional<Span> chart_line(ImVec2 page_min, float page_right, float visible_bottom) {
  const ImU32 colour = ui_kit::to_im_color(ui_kit::palette().series_1);
  std::vector<float> ys;
  for (ImGuiWindow* w : GImGui->Windows) {
    if (!w->WasActive || w->Hidden) continue;
    for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
      if (v.col == colour && v.pos.x >= page_min.x && v.pos.x <= page_right && v.pos.y >= page_min.y &&
          v.pos.y <= visible_bottom) {
        ys.push_back(v.pos.y);
      }
    }
  }
  if (ys.empty()) return std::nullopt;
  std::sort(ys.begin(), ys.end());
  const float legend = ys.front();
  const auto first = std::find_if(ys.begin(), ys.end(), [&](float y) { return y > legend + 10; });
  if (first == ys.end()) return std::nullopt;
  return Span{*first, ys.back()};
}

// The y of every line in the grid's row colour that runs across the whole width of the page left
// of the inspector, above `visible_bottom`: the grid's row separators (the chart's guides start
// right of its value labels).
std::vector<float> grid_row_lines(float left, float right, float visible_bottom) {
  const ImU32 colour = ui_kit::to_im_color(ui_kit::palette().border_subtle);
  std::map<int, std::pair<float, float>> extent;
  for (ImGuiWindow* w : GImGui->Windows) {
    if (!w->WasActive || w->Hidden) continue;
    for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
      if (v.col != colour || v.pos.y > visible_bottom) continue;
      auto [it, fresh] = extent.try_emplace(static_cast<int>(std::floor(v.pos.y)), v.pos.x, v.pos.x);
      it->second.first = std::min(it->second.first, v.pos.x);
      it->second.second = std::max(it->second.second, v.pos.x);
    }
  }
  std::vector<float> out;
  for (const auto& [y, x] : extent) {
    if (x.first <= left + 1 && x.second >= right - 1) out.push_back(static_cast<float>(y));
  }
  return out;
}

TEST(HistoryPageAtWidth, ChartAndGridBothShowUnderEveryNotice) {
  for (const ImVec2 size : {ImVec2(960, 640), ImVec2(1440, 900)}) {
    for (const bool explorer : {true, false}) {
      SCOPED_TRACE(fmt::format("{:.0f}x{:.0f}, explorer {}", size.x, size.y, explorer ? "open" : "closed"));
      kit_test::Kit kit(1.0f, size);
      FakeDesktop desktop;
      auto app = make_app(desktop);
      app->nav.side_open = explorer;
      auto& page = app->history_pages.pages["wtp"];
      page.node_text = "ns=2;s=Storage.T301.Level";
      page.auto_read_done = true;
      page.results = an_hour_with_every_notice();
      ASSERT_EQ(history::result_notices(*page.results).size(), 3u);
      app->queue(action::OpenTab{tab::History{"wtp"}});
      app->apply_actions();
      run_frames(*app);

      const auto panel = ui_kit::inspector_placement(ui_kit::id_of("history-inspectorwtp"));
      ASSERT_TRUE(panel.has_value());
      const bool stacked = size.x <= 960;
      const float left = explorer ? 340 : 40;
      const float right = stacked ? size.x : panel->panel.Min.x;
      const float bottom = stacked ? panel->panel.Min.y : size.y - kStatusBar;

      const auto line = chart_line(ImVec2(left, 74), right, bottom);
      ASSERT_TRUE(line.has_value()) << "no chart line is drawn";
      // The plot keeps at least its least height (the legend, the time labels and margins aside).
      const float least_plot = history::kHistoryChartMinHeight - 12 - 26 - 18;
      EXPECT_GE(line->bottom - line->top, least_plot - 2);
      if (!stacked) EXPECT_GE(line->bottom - line->top, history::kHistoryChartHeight - 12 - 26 - 18 - 2);

      const auto rows = grid_row_lines(left, right, bottom);
      ASSERT_GE(rows.size(), 2u) << "fewer than two rows of the grid are in view";
      EXPECT_GT(rows.front(), line->bottom) << "the grid is drawn over the chart";
    }
  }
}

}  // namespace
}  // namespace shell_history_width_test
}  // namespace lumvar::app::shell
