#pragma once
// What borders the pages: the activity bar of explorer sections and the side panel's
// draggable edge. The models are window-free; the drawing only queues UiActions.

#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "lumvar/app/shell/server_list.hpp"
#include "lumvar/app/shell/tabs.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::chrome {

struct ActivityItem {
  std::uint8_t section = 0;
  std::string label;  // the tooltip
  char32_t icon = 0;
  std::string shortcut;
  bool dot = false;  // errors or warnings wait
};
// The six section items, top to bottom; the Problems item counts errors and warnings only.
std::vector<ActivityItem> activity_items(const ServerList& servers);

// The narrow column at the window's left edge.
void activity_bar(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max);

// Side panel widths: at least 180, at most 60 % of the window clamped to 180 … 720.
float side_width_max(float window_width);
float clamp_side_width(float width, float window_width);

struct SideWidth {
  bool changed = false;
  float width = 300;
  bool animating = false;  // the edge's line is still fading: another frame is wanted
};
// The panel's right edge as a 6 px grab zone: dragging, arrow keys (16 px a press) and a
// double click (back to 300) change the width.
SideWidth resizable_side_panel(ImVec2 panel_min, ImVec2 panel_max, float width, float window_width);

}  // namespace lumvar::app::shell::chrome

namespace lumvar::app::shell::chrome {

// What labels a tab beside its title: its connection's name and colour, or "Workspace" in grey
// for a tab without a connection (or whose connection has no row).
struct TabConnection {
  std::string label;
  ui_kit::Color32 colour;
};
TabConnection tab_connection(const Tab& t, const ServerList& servers);

// A tab's width from its label's and title's widths: the label plus 88 px of fixed parts, the
// title in what is left of 300 px (elided when wider), at most 300 px in all.
struct TabWidths {
  float width = 0;
  float title = 0;  // the room the title gets
};
TabWidths tab_widths(float label_width, float title_width);

// The open tabs in a row; `min` is the strip's top left, `right` its right end.
void tab_strip(App& app, ImDrawList* dl, ImVec2 min, float right, float height);

}  // namespace lumvar::app::shell::chrome
