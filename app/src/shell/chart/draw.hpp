#pragma once
// Small drawing helpers the chart, history and alarms pages share: text, empty states,
// notice boxes, click areas and a fixed-row grid that lays out only its visible rows.

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui_kit/theme.hpp"
#include "ui_kit/ui.hpp"

namespace lumvar::app::shell::draw {

using ui_kit::Color32;
using ui_kit::FontId;

// Palette roles the kit names differently.
inline Color32 info(const ui_kit::Palette& p) { return p.accent_text; }
inline Color32 orange(const ui_kit::Palette& p) { return p.series_2; }
inline Color32 row_line(const ui_kit::Palette& p) { return p.border_subtle; }
inline Color32 hover_fill(const ui_kit::Palette& p) { return p.fill_faint; }
inline Color32 selected_fill(const ui_kit::Palette& p) { return p.accent_tint; }
inline Color32 hover_line(const ui_kit::Palette& p) { return p.border_strong; }
inline Color32 header_fill(const ui_kit::Palette& p) { return p.panel; }
inline Color32 number_colour(const ui_kit::Palette& p) { return p.tint_3; }
inline Color32 text_value_colour(const ui_kit::Palette& p) { return p.tint_4; }

ImVec2 measure(const FontId& f, std::string_view s, float wrap = 0);
void text(ImDrawList* dl, const FontId& f, ImVec2 pos, Color32 c, std::string_view s, float wrap = 0);
// One line cut with "…" to max_width; returns the drawn width.
float text_cut(ImDrawList* dl, const FontId& f, ImVec2 pos, Color32 c, std::string_view s, float max_width);
void fill(ImDrawList* dl, ImVec2 a, ImVec2 b, Color32 c, float radius = 0);
void hline(ImDrawList* dl, float x0, float x1, float y, Color32 c);
void vline(ImDrawList* dl, float x, float y0, float y1, Color32 c);
// An invisible button; true when clicked this frame.
bool hit(const char* id, ImVec2 a, ImVec2 b, bool* hovered = nullptr);
std::string icon(char32_t code_point);

void empty_state(ImDrawList* dl, ImVec2 min, ImVec2 max, char32_t glyph, std::string_view title,
                 std::string_view message, const ui_kit::Palette& pal);

// A framed notice (0 info, 1 warning, 2 danger) 20 px narrower than `width`; title and
// message in one row from 480 px, stacked below. Returns the height it took.
float notice_box(ImDrawList* dl, ImVec2 at, float width, std::uint8_t kind, std::string_view title,
                 std::string_view message, const ui_kit::Palette& pal);
// The height notice_box takes, without drawing.
float notice_box_height(float width, std::string_view title, std::string_view message);

struct GridColumn {
  std::string title;
  float width = 80;
  bool right = false;
  bool grows = false;
};
struct GridResult {
  std::optional<std::size_t> clicked;
  std::optional<std::size_t> hovered;
};
using CellPainter = std::function<void(std::size_t row, std::size_t column, const ImRect& cell, bool right)>;
// The left edges of the columns between min_x and max_x, and the right edge last. The growing
// columns share the width left over; on a grid narrower than its columns they give it up first
// (down to a third of their own width), so the columns after them stay in view.
std::vector<float> grid_column_edges(const std::vector<GridColumn>& columns, float min_x, float max_x);
// The grid's header and row heights.
inline constexpr float kGridHeader = 30, kGridRow = 24;
// Header and rows of those heights, only visible rows painted; scroll kept in the kit's memory.
GridResult grid(ImDrawList* dl, ImGuiID id, ImVec2 min, ImVec2 max, const std::vector<GridColumn>& columns,
                std::size_t rows, std::optional<std::size_t> selected, const CellPainter& paint,
                const ui_kit::Palette& pal, bool selectable = true);
// A cell text: 10 px margin, vertically centred, cut with "…".
float cell_text(ImDrawList* dl, const ImRect& cell, const FontId& f, Color32 c, std::string_view s, bool right);

// A small button drawn from shapes: ghost, secondary or primary; returns a click.
struct Button {
  std::string_view label;
  std::optional<char32_t> glyph;
  std::uint8_t kind = 0;  // 0 secondary, 1 primary, 2 ghost
  bool enabled = true;
  bool selected = false;
  bool icon_only = false;
  std::string_view secondary;
};
float button_width(const Button& b);
bool button(ImDrawList* dl, const char* id, ImVec2 at, float height, const Button& b, const ui_kit::Palette& pal,
            bool* hovered = nullptr);

}  // namespace lumvar::app::shell::draw
