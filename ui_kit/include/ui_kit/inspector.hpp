#pragma once
// The inspector side panel shared by the application's pages: placement beside or below
// the page, the user's resizing, header with Copy, scrolling body and a measured foot.

#include <functional>
#include <optional>
#include <string_view>

#include <ui_kit/theme.hpp>
#include <ui_kit/ui.hpp>

namespace ui_kit {

inline constexpr float INSPECTOR_DEFAULT_WIDTH = 380.0f;
inline constexpr float INSPECTOR_MIN_WIDTH = 280.0f;
inline constexpr float INSPECTOR_MAX_WIDTH = 640.0f;
inline constexpr float INSPECTOR_STACK_WIDTH = 960.0f;
inline constexpr float INSPECTOR_HEADER_HEIGHT = 36.0f;
// A stacked panel keeps at least its header, its foot and this much body; the page above it
// keeps at least INSPECTOR_PAGE_MIN_HEIGHT.
inline constexpr float INSPECTOR_MIN_BODY_HEIGHT = 48.0f;
inline constexpr float INSPECTOR_PAGE_MIN_HEIGHT = 96.0f;

struct InspectorDrag {
  ImGuiID handle = 0;
  float start_width = 0;  // the stacked panel's height for its top edge
  float start_x = 0;      // y for the top edge
};

struct Inspector {
  bool stacked = false;
  const Palette* palette = &Palette::LIGHT;
  ImGuiID id = 0;
  std::string_view title;
  std::optional<std::string_view> subtitle;
  std::optional<std::string_view> copy_text;
  bool* copied = nullptr;
  ImGuiID foot_height_id = 0;
  float foot_height = 0;
  // What the page's own content needs of a stacked panel's region (set_inspector_page_need).
  float page_need = 0;
  std::function<void(Ui&)> body;
  std::function<void(Ui&)> foot;  // empty: no foot

  void show(Ui& ui);
};

// Where an inspector was placed in the last frame it was shown, in screen points: its panel,
// the visible part of its scrolling body, the body's content height and scroll, and the last
// control its body drew (absent when the body drew none). Pages that lay out around the panel
// and the layout checks read it.
struct InspectorPlacement {
  Rect panel;
  bool stacked = false;
  Rect body;
  float content_height = 0;
  float scroll_y = 0;
  float scroll_max_y = 0;
  ImGuiID body_window = 0;
  std::optional<Rect> last_control;
};
std::optional<InspectorPlacement> inspector_placement(ImGuiID inspector_id);

std::optional<float> inspector_stored_width();
float inspector_live_width();
void set_inspector_width(float width);
// Clamps and rounds a width the way the committed width is kept.
float inspector_clamp_width(float width);
// Height of a stacked inspector for an available height and measured foot: the user's height
// when one is kept, else 45 % of what is available, always within what the page can give. A
// page that needs `page_need` of the height for its main content gets it: the panel gives way,
// down to its header, foot and INSPECTOR_MIN_BODY_HEIGHT of body.
float inspector_stacked_size(float available_height, float foot_height,
                             std::optional<float> chosen_height = std::nullopt, float page_need = 0);

// The height, from the top of the region the inspector was shown in, that the page's main
// content needs above a stacked panel. The page measures it as it draws, after the panel took
// its place, so a change of more than half a point is kept and the frame drawn again, as the
// foot's height is.
void set_inspector_page_need(ImGuiID inspector_id, float height);

// The stacked panel's height the user chose by dragging its top edge; absent until a drag, and
// again after a double-click on the edge.
std::optional<float> inspector_stored_height();
// The height in effect this frame: a drag's, else the stored one.
std::optional<float> inspector_live_height();
void set_inspector_height(std::optional<float> height);
void show_inspector(Ui& ui, Inspector& inspector);
void show_inspector_foot(Ui& ui, Inspector& inspector, const Rect& r, float body_top, float& foot_top);

}  // namespace ui_kit
