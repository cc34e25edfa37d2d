#pragma once
// The small painters the write box, the confirmation windows and the call form share.

#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/write/state.hpp"
#include "ui_kit/text.hpp"
#include "ui_kit/ui.hpp"

namespace lumvar::app::shell::write {

struct Piece {
  std::string text;
  ui_kit::FontId font;
  ui_kit::Color32 colour;
};
// Pieces appended into one wrapped label.
ui_kit::Response rich_label(ui_kit::Ui& ui, const std::vector<Piece>& pieces, float wrap_width);
void plain_label(ui_kit::Ui& ui, std::string_view text, const ui_kit::FontId& font, ui_kit::Color32 colour,
                 float wrap_width = 0);
float text_width(const ui_kit::FontId& font, std::string_view text);

enum class Seg : std::uint8_t { Plain, Strong, Mono };
struct CalloutSegment {
  std::string text;
  Seg kind = Seg::Plain;
};
// A framed note: a glyph and a wrapped run of segments.
void callout(ui_kit::Ui& ui, char32_t glyph, const std::vector<CalloutSegment>& segments);
// A glyph and a wrapped text in one colour.
void glyph_line(ui_kit::Ui& ui, char32_t glyph, std::string_view text, const ui_kit::FontId& font, ui_kit::Color32 colour);
// "Variant <mask>", the rest of the bytes in hex and the type label.
void encoded_preview(ui_kit::Ui& ui, const opc_core::Bytes& bytes, std::size_t limit, std::string_view label);
// Each line with its severity's glyph.
void result_lines(ui_kit::Ui& ui, const std::vector<ResultLine>& lines);
// The connection's colour dot, name, endpoint and identity.
void connection_summary(ui_kit::Ui& ui, const WriteConnection& c);
bool enter_pressed();

}  // namespace lumvar::app::shell::write
