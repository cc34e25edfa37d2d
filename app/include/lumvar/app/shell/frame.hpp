#pragma once
// The per-frame update: input first, then results and notices, then the chrome, the
// explorer, the central tab area and the floating layers, then the queued actions and the
// end-of-frame upkeep. Drawing only queues UiActions; App applies them.

#include <optional>
#include <string>

#include <imgui.h>

#include "lumvar/app/shell/app.hpp"

namespace lumvar::app::shell {

// The explorer's width and placement for a window `window_width` points wide.
struct ExplorerPlacement {
  float width = 300;
  bool floating = false;  // narrow windows: the explorer floats over the content
};
ExplorerPlacement explorer_placement(float window_width, std::optional<float> stored_width);

// The empty state of a page that has nothing to show.
struct EmptyState {
  std::string glyph;
  std::string title;
  std::string message;
};
// The page of the active tab when it cannot be drawn: no tab, or a kind's fallback.
EmptyState central_empty_state(const App& app);

// The application mark: a rounded tile with a signal trace, painted from shapes into the box.
void draw_app_mark(ImDrawList* dl, ImVec2 min, ImVec2 max);

// Runs one frame inside ImGui's NewFrame/Render pair.
void run_frame(App& app);

// The window's clear colour: the panel fill of the theme.
ui_kit::Color32 clear_color(const App& app);

}  // namespace lumvar::app::shell
