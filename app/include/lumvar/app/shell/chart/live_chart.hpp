#pragma once
// The live chart: up to four numeric items as lines over a window of evenly spaced points that
// ends at the newest sample, with its series inspector, the mixed-units notice and the table of
// latest, minimum, average and maximum; and the plot painter it draws with.

#include <imgui.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumvar/app/shell/chart/plot_model.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell::chart {

struct ChartCaptions {
  std::string header_hint;
  std::string inspector_foot;
  std::string latest_title;
  TimeBase time_base = TimeBase::Now;  // the time axis counts back from this
};

struct ChartSeries {
  std::string label;
  std::vector<float> points;
  std::string unit;
  ui_kit::Color32 colour;
};

// The series colour by position.
ui_kit::Color32 series_colour(std::size_t position, bool dark);

// The plot's height, and the least it gives up to on a short page.
inline constexpr float kPlotHeight = 250, kPlotMinHeight = 120;

// Paints the plot (`height` high) at `min` across `width`; nothing is returned.
void paint_chart_plot(ImDrawList* dl, ImVec2 min, float width, std::span<const ChartSeries> series, std::int64_t step_ms,
                      std::optional<std::uint16_t> decimals, const std::string& id, float height = kPlotHeight,
                      TimeBase time_base = TimeBase::Now);

// Draws the whole chart into [min, max].
void live_chart(ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& id, std::span<const ChartItem> items,
                ChartState& state, std::size_t points, std::int64_t step_ms, const ChartCaptions& captions);

// The series inspector's content at `at`, `width` wide, drawn into the panel's body: one box per
// chartable item, then the items that are not charted. Returns its height; a ticked or cleared
// box fills `toggle` with the item's handle.
float chart_series_inspector(ImDrawList* dl, ImVec2 at, float width, const std::string& id,
                             const std::vector<const ChartItem*>& chartable_items,
                             const std::vector<const ChartItem*>& series, const std::vector<const ChartItem*>& not_charted,
                             const ChartState& state, std::optional<std::uint32_t>& toggle);

// The series of a frame, built from the items (exposed for the benchmark).
std::vector<ChartSeries> build_series(std::span<const ChartItem* const> series, std::size_t points, std::int64_t step_ms,
                                      bool dark);

}  // namespace lumvar::app::shell::chart
