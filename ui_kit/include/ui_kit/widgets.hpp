#pragma once
// The kit's widgets. Each is immediate: described afresh every frame, it allocates its
// area in the Ui, paints and returns the interaction.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <ui_kit/text.hpp>
#include <ui_kit/theme.hpp>
#include <ui_kit/ui.hpp>

namespace ui_kit {

// ---- Tooltip, focus ring, icon button ---------------------------------------------------

enum class Align : std::uint8_t { Start, Center, End };
struct Align2 {
  Align x, y;
};
struct TooltipPlacement {
  // Which point of the widget the tooltip attaches to; the tooltip's opposite point meets it.
  Align2 align;
  Align2 fallback;
  float gap;
  float max_width;

  static const TooltipPlacement BELOW;
  static const TooltipPlacement BESIDE;
  static const TooltipPlacement ABOVE_NARROW;
};

// Seconds the pointer rests on a widget before its tooltip opens.
inline constexpr double TOOLTIP_DELAY = 0.5;

const Response& show_tooltip(const Response& r, std::string_view text, const TooltipPlacement& placement,
                             std::optional<std::string_view> shortcut = std::nullopt);
// Where a tooltip of the given size goes (exposed for tests).
Rect tooltip_rect(const Rect& widget, ImVec2 size, const TooltipPlacement& placement, const Rect& screen);
float tooltip_max_width(const TooltipPlacement& placement, float screen_width);

std::optional<bool> focus_visible();
void focus_ring(const Painter& p, const Rect& r, std::uint8_t radius, Color32 color);
Response icon_button(Ui& ui, std::string_view glyph, std::string_view tooltip, float edge);
// A clickable area its caller paints (an ImGui invisible button over [min, max]) that Tab stops at
// as at the kit's buttons: it shows the keyboard focus with the focus ring, and Enter or Space
// presses it then.
bool area_button(const char* id, ImVec2 min, ImVec2 max, bool* hovered = nullptr, std::uint8_t radius = 6);
float icon_button_glyph_size(float edge);

// ---- Action button ------------------------------------------------------------------------

enum class ButtonKind : std::uint8_t { Secondary = 0, Primary = 1, Ghost = 2, Danger = 3 };

struct ButtonLayout {
  std::optional<Galley> label;
  std::optional<Galley> secondary;
  ImVec2 size{0, 0};
  float margin = 0;
};

struct ActionButton {
  std::string_view label;
  std::optional<std::string_view> icon;
  float icon_width = 14.0f;
  std::optional<std::string_view> secondary;
  ButtonKind kind = ButtonKind::Secondary;
  bool small = false;
  bool enabled = true;
  bool selected = false;
  bool icon_only = false;

  ButtonLayout measure(const Ui& ui) const;
  float width(const Ui& ui) const;
  Response show(Ui& ui) const;
};

// ---- Text fields --------------------------------------------------------------------------

inline constexpr float AVAILABLE = std::numeric_limits<float>::infinity();

Response text_field(Ui& ui, std::string& text, std::string_view hint, bool monospace, bool password, bool invalid,
                    float width);
Response search_field(Ui& ui, std::string& text, std::string_view hint, float width);
// The inspector's compact single-line field: monospace 12.5 pt in a frame of its own height; a
// disabled one is filled half-way towards the panel and takes no input; a focused one gets a
// ring 2 px outside its frame.
Response input_frame(Ui& ui, std::string& text, bool error, bool enabled, float width, float height);
Response labeled_text_field(Ui& ui, std::string_view label, std::string& text, float width);
Response confirmation_field(Ui& ui, std::string& text, const std::function<void(Ui&)>& prompt);
// The input frame under an editor. ImGui has no painter slots to fill later, so the frame
// is drawn first, with the focus the editor had when the frame began.
void paint_input_frame(const Painter& p, const Rect& r, const Palette& pal, bool focused, bool invalid);

// ---- Menus and select ---------------------------------------------------------------------

enum class CheckMark : std::uint8_t { CheckOff = 0, CheckOn = 1, Plain = 2 };

Response menu_item(Ui& ui, std::string_view icon, std::string_view label, std::optional<std::string_view> shortcut,
                   bool danger, bool enabled, CheckMark check);
void menu_heading(Ui& ui, std::string_view text);
void menu_separator(Ui& ui);
// A text the select shows after its chosen value, in a colour of its own (what a server granted
// in place of the value asked for).
struct SelectAside {
  std::string_view text;
  Color32 colour;
};
bool select(Ui& ui, std::string_view label, std::span<const std::string> options, std::size_t& selected,
            float width, std::optional<SelectAside> aside = std::nullopt);
// The width a select needs to show its label, `value` and `aside` uncut.
float select_fit_width(std::string_view label, std::string_view value, std::string_view aside = {});
bool menu_row_active(Ui& ui, const Response& row);
Response select_option_row(Ui& ui, std::string_view text, bool chosen);
float menu_item_width(float label_width, std::optional<float> shortcut_width, CheckMark check);
// The select popup's outer top-left corner for a button rectangle and chosen index.
ImVec2 select_popup_origin(const Rect& button, std::size_t selected);

// ---- Grid cells ---------------------------------------------------------------------------

struct RichGridCell {
  Ui* ui;
  Rect rect;
  bool right_aligned = false;
};

struct GridColumn {
  std::string_view title;
  std::optional<std::string_view> unit;
  bool right_aligned = false;
};

enum class CellFont : std::uint8_t { Mono = 0, MonoMedium = 1, Proportional = 2 };

struct GridIcon {
  std::string glyph;
  Color32 color;
};

struct GridCell {
  std::string text;
  Color32 text_color;
  std::string secondary;
  Color32 secondary_color;
  CellFont font = CellFont::Mono;
  bool underline = false;
  std::optional<Color32> background;
  std::optional<GridIcon> leading_icon;
  std::optional<GridIcon> trailing_icon;

  static GridCell make(const Palette& p) {
    GridCell c;
    c.text_color = p.text;
    c.secondary_color = p.text_faint;
    return c;
  }
};

FontId cell_font(CellFont f);
float rich_grid_cell_job(RichGridCell& cell, LayoutJob job);
float rich_grid_cell_text(RichGridCell& cell, std::string_view text, const FontId& font, Color32 color);
float rich_grid_cell_text_pair(RichGridCell& cell, std::string_view main, Color32 main_color,
                               std::string_view secondary, Color32 secondary_color, const FontId& font);
void grid_header_cell(const Painter& p, const Rect& r, const GridColumn& column, const Palette& pal);
void paint_grid_cell(const Painter& p, const Rect& r, const GridCell& cell, bool right_aligned);

// ---- Section header, paragraph, stat strip -------------------------------------------------

struct StatTile {
  std::string_view label;
  std::string_view value;
  std::string_view detail;
  std::optional<std::string_view> tile_icon;
  std::optional<Color32> value_color;
  bool clickable = false;
};

Response section_header(Ui& ui, std::string_view title, std::optional<std::string_view> hint, bool first);
Response paragraph(Ui& ui, std::string_view text, const FontId& font, Color32 color);
void stat_strip(Ui& ui, std::span<const StatTile, 6> tiles);
struct StatStripGrid {
  int columns;
  int rows;
};
StatStripGrid stat_strip_grid(float width);

// ---- Switch and checkbox -----------------------------------------------------------------

float ease_out_expo(float t);
Response switch_row(Ui& ui, bool& value, std::string_view title, std::optional<std::string_view> description);
Response checkbox(Ui& ui, bool& value, std::string_view label, const FontId& font, bool muted, bool enabled,
                  float row_height);

// ---- Small shared pieces -------------------------------------------------------------------

// A connection's 14 px colour chip with its initials, its name, and " · {secondary}" in the
// muted colour when there is one; 6 px between the parts.
Response connection_label_row(Ui& ui, Color32 color, std::string_view chip, std::string_view name,
                              std::string_view secondary, const Palette& pal);
// A label in the monospace font at 12 pt.
Response mono_label(Ui& ui, std::string_view text, Color32 color);
// A heading of three runs in one colour: semibold 15 pt, monospace 14 pt, semibold 15 pt
// ("Write ", the node, "?").
LayoutJob mixed_heading_job(std::string_view lead, std::string_view code, std::string_view tail, Color32 color);
// A 12 px icon glyph and an 11 pt label, 4 px apart, in one colour.
Response icon_label_pair(Ui& ui, std::string_view glyph, std::string_view label, Color32 color);

// ---- Connection chip ------------------------------------------------------------------------

Response connection_chip(Ui& ui, Color32 color, std::string_view monogram, std::string_view name,
                         std::string_view detail, bool live);

}  // namespace ui_kit
