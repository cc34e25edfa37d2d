#pragma once
// The history chart: the rows of a read as a line over time, gaps as bands, the selected
// row marked, a hover card, and a click that selects a row or a gap.

#include <imgui.h>

#include <string>

#include "lumvar/app/shell/history/model.hpp"
#include "lumvar/app/shell/history/page_model.hpp"

namespace lumvar::app::shell::history {

// Draws into [min.x, max.x] from min.y, `height` high (kHistoryChartHeight with room to spare); returns
// this frame's click. The line is drawn from `line` while it was made from the same rows and plot, and
// made again into it otherwise.
HistorySelection history_chart(ImDrawList* dl, ImVec2 min, float max_x, const HistoryResults& r,
                               const SeriesName& series, const std::string& chart_id, KeptChartLine& line,
                               float height = kHistoryChartHeight);

}  // namespace lumvar::app::shell::history
