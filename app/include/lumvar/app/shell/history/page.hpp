#pragma once
// The history page of one connection tab: the request bar, the notices, the results header,
// the chart, the grid of rows and gaps, and the inspector of the shown line.

#include <imgui.h>

#include <string>

#include "lumvar/app/shell/history/reads.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::history {

void history_page(App& app, HistoryPages& pages, ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& key);

// The frame's step after the pages are drawn: reads, answers and exports, then the notices.
void history_frame_step(App& app, HistoryPages& pages);

}  // namespace lumvar::app::shell::history
