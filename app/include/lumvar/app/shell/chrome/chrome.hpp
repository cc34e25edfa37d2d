#pragma once
// The chrome around every page: the top bar and the status bar, drawn each frame from the
// application's state; every control only queues a UiAction.

#include <imgui.h>

#include "lumvar/app/shell/app.hpp"

namespace lumvar::app::shell::chrome {

// The 40 px strip across the top of a window `width` points wide.
void top_bar(App& app, ImDrawList* dl, float width);
// The 26 px strip along the bottom edge.
void status_bar(App& app, ImDrawList* dl, ImVec2 bar_min, ImVec2 bar_max);

}  // namespace lumvar::app::shell::chrome
