#pragma once
// Small painting steps the explorer and the pages share: texts measured and drawn with the
// kit's fonts, click areas, fills and one-line texts cut with an ellipsis.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "ui_kit/theme.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::paint {

ImVec2 measure(const ui_kit::FontId& f, std::string_view text, float wrap = 0);
void text(ImDrawList* dl, const ui_kit::FontId& f, ImVec2 pos, ui_kit::Color32 c, std::string_view s, float wrap = 0);
// Draws the text so that its right edge is at `right`, centred on `mid_y`; answers its left x.
float text_right(ImDrawList* dl, const ui_kit::FontId& f, float right, float mid_y, ui_kit::Color32 c,
                 std::string_view s);
// The longest start of `s` (whole characters) that fits `width` with "…" appended, or all of it.
std::string elide(const ui_kit::FontId& f, std::string_view s, float width);
// One line through the kit's one-line layout from `pos`: cut with "…" where it passes `width`, and,
// with `tip`, shown whole in a tooltip while the pointer rests on a cut line. Returns whether it
// was cut (a caller with a tooltip of its own over the line puts the whole text there).
bool one_line(ImDrawList* dl, const ui_kit::FontId& f, ImVec2 pos, float width, ui_kit::Color32 c, std::string_view s,
              bool tip = true);
// A click area; true when clicked with the primary button this frame.
bool hit(const char* id, ImVec2 min, ImVec2 max, bool* hovered = nullptr, bool* secondary = nullptr);
// The kit's framed tooltip beside a hand-drawn area (`min`..`max`, screen points). Called every
// frame the area is drawn, with `hovered` as the area reports it: the kit opens the tooltip once
// the pointer rests there. Areas are told apart by their rectangle under the current id.
void tooltip(ImVec2 min, ImVec2 max, bool hovered, std::string_view text,
             const ui_kit::TooltipPlacement& placement = ui_kit::TooltipPlacement::BELOW,
             std::optional<std::string_view> shortcut = std::nullopt);
// The same under an id of the caller's, for an area that moves while the pointer rests on it.
void tooltip(ImGuiID id, ImVec2 min, ImVec2 max, bool hovered, std::string_view text,
             const ui_kit::TooltipPlacement& placement = ui_kit::TooltipPlacement::BELOW,
             std::optional<std::string_view> shortcut = std::nullopt);
void fill(ImDrawList* dl, ImVec2 a, ImVec2 b, ui_kit::Color32 c, float r = 0);
void hline(ImDrawList* dl, float x0, float x1, float y, ui_kit::Color32 c);
std::string glyph_text(char32_t c);

// A stretch of a paragraph in one face and colour.
struct TextRun {
  std::string_view text;
  ui_kit::FontId font;
  ui_kit::Color32 colour;
};
// Draws the runs word by word as one paragraph from `pos`; a word that would pass `right` starts
// a line `line_height` lower (a line's first word stays, however wide). Returns the lines used.
int flow(ImDrawList* dl, ImVec2 pos, float right, float line_height, std::span<const TextRun> runs);

}  // namespace lumvar::app::shell::paint

namespace lumvar::app::shell::paint {

// A page's empty state centred in the free area: the glyph in a rounded tile, the title and
// the wrapped message, in muted colours.
void empty_state(ImDrawList* dl, ImVec2 min, ImVec2 max, char32_t glyph, std::string_view title,
                 std::string_view message);
// The same with one button under the message (a failed read's "Read again"): true when clicked.
bool empty_state_button(ImDrawList* dl, ImVec2 min, ImVec2 max, char32_t glyph, std::string_view title,
                        std::string_view message, std::string_view button, std::string_view id);

}  // namespace lumvar::app::shell::paint
