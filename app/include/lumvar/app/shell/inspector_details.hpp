#pragma once
// The details every page's inspector panel shows, drawn one way: section headers, rows of a
// label and a value, notes of an icon and text segments, and a wrapped text block. The pages
// say what to show; the geometry (insets, the label column, row heights, faces) lives here
// once, so a row on the trace page lines up with one on the history page.

#include <imgui.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/inspector_note.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell::details {

inline constexpr float kLabelInset = 10;    // a row's label and a section's title
inline constexpr float kValueColumn = 124;  // where a row's value starts
inline constexpr float kValueEnd = 8;       // room a value leaves at the right
inline constexpr float kRowHeight = 23;     // a row of one line
inline constexpr float kSectionHeight = 30;
inline constexpr float kNoteInset = 12;     // a note's left and right margin
inline constexpr float kNoteText = 30;      // where a note's text starts, after its icon
inline constexpr float kNoteLine = 14;

// The rule between rows and sections.
ui_kit::Color32 row_line(const ui_kit::Palette& pal);

// A piece of a row's value in one face and colour.
struct Run {
  std::string text;
  ui_kit::FontId font;
  ui_kit::Color32 colour;
};

// Everything below draws into `dl` across [left, right] from the top `y` and answers the y
// under what it drew.

// A section: a rule above it unless it is the first, its title and an optional hint at the right.
float section(ImDrawList* dl, float left, float right, float y, std::string_view title, std::string_view hint,
              bool first, const ui_kit::Palette& pal);

// How a row's value that is wider than its column is shown.
enum class Fit : std::uint8_t {
  Cut,   // on one line, ending in "…"
  Wrap,  // word by word on as many lines as it needs; the row grows with it
};
// A row: a rule along its top, the label at 11 pt in the muted colour and the value from the
// value column (past the label when a label is longer than the column); at least one line high.
float row(ImDrawList* dl, float left, float right, float y, std::string_view label, std::span<const Run> value,
          const ui_kit::Palette& pal, Fit fit = Fit::Cut);
// The height a row takes without drawing it.
float row_height(float left, float right, std::span<const Run> value, Fit fit = Fit::Cut, std::string_view label = {});

// A note: the icon, then the segments at 11 pt wrapped to the panel, plain ones in the faint
// colour and names in the muted colour.
float note(ImDrawList* dl, float left, float right, float y, const Note& n, const ui_kit::Palette& pal);
// A note of one plain text.
float note(ImDrawList* dl, float left, float right, float y, char32_t glyph, std::string_view text, bool alerting,
           const ui_kit::Palette& pal);

// A wrapped text at 13 pt across the panel.
float text_block(ImDrawList* dl, float left, float right, float y, std::string_view text, ui_kit::Color32 colour);

}  // namespace lumvar::app::shell::details
