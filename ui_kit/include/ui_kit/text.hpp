#pragma once
// Multi-font text layout: sections in their own fonts and colours, wrapping, a row limit
// and the "…" that ends cut text. ImGui 1.86 draws one font per call; the kit lays out
// the runs itself and draws each with its font.

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ui_kit/theme.hpp>
#include <ui_kit/ui.hpp>

namespace ui_kit {

inline constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // U+2026

struct TextFormat {
  FontId font;
  Color32 color;
  bool underline = false;
  std::optional<float> line_height;  // row height for rows holding this section
};

struct LayoutJob {
  struct Section {
    float leading_space = 0.0f;
    std::uint32_t begin = 0, end = 0;  // bytes of text
    TextFormat format;
  };
  std::string text;
  std::vector<Section> sections;
  float wrap_width = std::numeric_limits<float>::infinity();
  int max_rows = 0;  // 0: no limit
  bool break_anywhere = false;
  bool break_on_newline = true;
  bool elide = true;  // cut text ends with "…"

  void append(std::string_view s, float leading_space, TextFormat format);
  static LayoutJob single_line(std::string_view s, TextFormat format, float max_width);
};

struct Galley {
  struct Run {
    std::uint32_t section = 0;
    std::uint32_t begin = 0, end = 0;  // bytes of text; an ellipsis run has begin == end
    bool ellipsis = false;
    float x = 0, width = 0;
  };
  struct Row {
    float top = 0, height = 0, ascent = 0, width = 0;
    std::uint32_t first_run = 0, run_count = 0;
  };
  std::string text;
  std::vector<TextFormat> formats;  // one per section
  std::vector<Run> runs;
  std::vector<Row> rows;
  ImVec2 size{0, 0};
  bool elided = false;

  // Paints at pos (top-left). override_color replaces every section's colour.
  void paint(const Painter& p, ImVec2 pos, std::optional<Color32> override_color = std::nullopt) const;
  // The text of one row as drawn, "…" included (tests read it).
  std::string row_text(std::size_t row) const;
  std::string shown_text() const;
};

Galley layout(const LayoutJob& job);

// One row, cut anywhere with "…" at max_width (a negative or NaN width counts as 0).
std::shared_ptr<const Galley> layout_text(std::string_view text, const FontId& font, Color32 color,
                                          float max_width);

// Row height of a font at its size, in points.
float font_row_height(const FontId& font);

// The line-height layout: every section gets line_height; returns the laid-out galley and
// the whole-point offset that centres the tallest font row in a line.
struct LineHeightLayout {
  Galley galley;
  float offset = 0;
};
LineHeightLayout layout_with_line_height(LayoutJob job, float line_height);

}  // namespace ui_kit
