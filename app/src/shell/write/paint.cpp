/*
 * Draws the labels, callouts and result lines of the write and call boxes. Text is gathered in a
 * layout job and laid out at its wrap width first, because the height to allocate is known only
 * then; painting follows only if the area is visible. The callouts and result lines share one
 * frame and one set of text styles, and the plain label and the encoded preview are built on
 * rich_label.
 */
#include "lumvar/app/shell/write/paint.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/store/status_model.hpp"
#include "ui_kit/fonts.hpp"
#include "ui_kit/theme.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::write {

using ui_kit::Color32;
using ui_kit::FontId;
using ui_kit::Rect;
using ui_kit::Ui;

// Lays out pieces of different fonts and colours as one wrapped text. The space is allocated even
// when the text is out of view, so what follows keeps its place while scrolling.
ui_kit::Response rich_label(Ui& ui, const std::vector<Piece>& pieces, float wrap_width) {
  ui_kit::LayoutJob job;
  // A very narrow or negative width is raised to 20 px, so the layout always has some room to wrap
  // in.
  job.wrap_width = std::max(20.0f, wrap_width);
  job.elide = false;
  for (const auto& p : pieces) job.append(p.text, 0, ui_kit::TextFormat{p.font, p.colour});
  const auto g = ui_kit::layout(job);
  const auto r = ui.allocate(ImVec2(std::max(g.size.x, 1.0f), g.size.y), ui_kit::Sense::Hover);
  if (ui.is_visible(r.rect)) g.paint(ui.painter(), r.rect.Min);
  return r;
}

void plain_label(Ui& ui, std::string_view text, const FontId& font, Color32 colour, float wrap_width) {
  // A wrap width of zero or less means the width that is available.
  rich_label(ui, {{std::string(text), font, colour}}, wrap_width > 0 ? wrap_width : std::max(ui.available_width(), 20.0f));
}

float text_width(const FontId& font, std::string_view text) {
  ImFont* f = ui_kit::font_for(font);
  // Without a loaded font the width is estimated at 0.55 of the font size for each byte: 10 bytes
  // at size 12 give 66 px. Characters of several bytes count several times.
  if (!f) return font.size * 0.55f * static_cast<float>(text.size());
  return f->CalcTextSizeA(font.size, 1e9f, 0, text.data(), text.data() + text.size()).x;
}

namespace {

// One callout: a panel-coloured frame with a 10 px margin, the glyph centred in a 14 x 18 box and
// the text 8 px after it, wrapped at what is left.
void framed_callout(Ui& ui, std::string_view glyph_text, Color32 glyph_colour, ui_kit::LayoutJob job) {
  const auto& pal = ui.palette();
  const float w = ui.available_width();
  // Margins, glyph box and gap take 42 px together, so a callout 300 px wide wraps its text at
  // 258.
  job.wrap_width = std::max(20.0f, w - 10 - 14 - 8 - 10);
  job.elide = false;
  const auto gal = ui_kit::layout(job);
  // The content is at least as high as the 18 px glyph box, and 20 px are added for the two
  // margins: a text 15 px high gives a frame of 38.
  const auto r = ui.allocate(ImVec2(w, std::max(18.0f, gal.size.y) + 20), ui_kit::Sense::Hover);
  if (!ui.is_visible(r.rect)) return;
  const auto p = ui.painter();
  p.rect_filled(r.rect, 6, pal.panel);
  p.glyph(glyph_text, ui_kit::font_icons(14), ImVec2(r.rect.Min.x + 10 + 7, r.rect.Min.y + 10 + 9), glyph_colour);
  gal.paint(p, ImVec2(r.rect.Min.x + 10 + 14 + 8, r.rect.Min.y + 10));
}

// The text runs of a callout: plain, status, code (faint) and strong.
void append_run(ui_kit::LayoutJob& job, SegmentKind kind, std::string_view text, const ui_kit::Palette& pal) {
  switch (kind) {
    case SegmentKind::Plain: job.append(text, 0, ui_kit::TextFormat{FontId::proportional(12), pal.text}); break;
    case SegmentKind::Status: job.append(text, 0, ui_kit::TextFormat{ui_kit::font_mono(11.5f), pal.text}); break;
    case SegmentKind::Code: job.append(text, 0, ui_kit::TextFormat{ui_kit::font_mono(11.5f), pal.text_faint}); break;
    default: job.append(text, 0, ui_kit::TextFormat{ui_kit::font_semibold(12), pal.text}); break;
  }
}

}  // namespace

// Translates the callout's own segment kinds into those of result lines, so both share append_run.
// Mono becomes Status, which has the same mono font in the normal text colour.
void callout(Ui& ui, char32_t g, const std::vector<CalloutSegment>& segments) {
  const auto& pal = ui.palette();
  ui_kit::LayoutJob job;
  for (const auto& s : segments) {
    const SegmentKind kind = s.kind == Seg::Strong ? SegmentKind::Strong : s.kind == Seg::Mono ? SegmentKind::Status
                                                                                               : SegmentKind::Plain;
    append_run(job, kind, s.text, pal);
  }
  framed_callout(ui, glyph(g), pal.text_muted, std::move(job));
}

void glyph_line(Ui& ui, char32_t g, std::string_view text, const FontId& font, Color32 colour) {
  const float w = ui.available_width();
  ui_kit::LayoutJob job;
  // The text starts 18 px in, to the right of the glyph, so that much is taken off the wrap width;
  // wrapped lines keep the same indent.
  job.wrap_width = std::max(20.0f, w - 18);
  job.elide = false;
  job.append(text, 0, ui_kit::TextFormat{font, colour});
  const auto gal = ui_kit::layout(job);
  const auto r = ui.allocate(ImVec2(w, std::max(14.0f, gal.size.y)), ui_kit::Sense::Hover);
  if (!ui.is_visible(r.rect)) return;
  ui.painter().glyph(glyph(g), ui_kit::font_icons(12), ImVec2(r.rect.Min.x + 6, r.rect.Min.y + 8), colour);
  gal.paint(ui.painter(), ImVec2(r.rect.Min.x + 18, r.rect.Min.y));
}

void encoded_preview(Ui& ui, const opc_core::Bytes& bytes, std::size_t limit, std::string_view label) {
  const auto& pal = ui.palette();
  std::vector<Piece> pieces;
  pieces.push_back({"Variant ", FontId::proportional(11.5f), pal.text_faint});
  // The first byte of an encoded Variant holds its type and array flags, so it is shown apart in a
  // stronger colour. limit goes to hex_preview for the remaining bytes only. The check also keeps
  // begin() + 1 valid; with no bytes only the two labels are drawn.
  if (!bytes.empty()) {
    pieces.push_back({fmt::format("{:02X} ", bytes.front()), ui_kit::font_mono(11.5f), pal.text});
    const opc_core::Bytes rest(bytes.begin() + 1, bytes.end());
    pieces.push_back({hex_preview(rest, limit), ui_kit::font_mono(11.5f), pal.text_muted});
  }
  pieces.push_back({fmt::format("  {}", label), FontId::proportional(11), pal.text_faint});
  rich_label(ui, pieces, ui.available_width());
}

void result_lines(Ui& ui, const std::vector<ResultLine>& lines) {
  const auto& pal = ui.palette();
  // Indexed by severity together with colours below: 0 is information, 1 success, 2 warning and 3
  // danger. The two arrays must keep the same order and length.
  static constexpr char32_t glyphs[] = {0xE145, 0xE226, 0xE193, 0xE084};
  const Color32 colours[] = {pal.accent_text, pal.success, pal.warning, pal.danger};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    // A severity above 3 is shown as danger instead of reading past the arrays.
    const std::uint8_t s = std::min<std::uint8_t>(l.severity, 3);
    ui_kit::LayoutJob job;
    for (const auto& seg : l.segments) append_run(job, seg.kind, seg.text, pal);
    // Takes the layout's own item spacing off, so the gap comes to 6 px in all: with a spacing of
    // 4 only 2 are added.
    if (i > 0) ui.add_space(6 - ui.spacing.y);
    framed_callout(ui, glyph(glyphs[s]), colours[s], std::move(job));
  }
}

void connection_summary(Ui& ui, const WriteConnection& c) {
  const auto& pal = ui.palette();
  ui_kit::connection_label_row(ui, c.colour, store::initials(c.name), c.name,
                               fmt::format("{} \xC2\xB7 {}", c.endpoint_url, c.identity), pal);
}

bool enter_pressed() {
  // The false turns key repeat off, so holding Enter down counts as one press.
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

}  // namespace lumvar::app::shell::write
