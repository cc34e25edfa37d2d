/*
 * Draws the inspector's NodeId and DataValue sections and works out the notes and Variant bytes
 * they show. The drawing functions take a y position and return the y below what they drew, so
 * callers chain them and a section's height follows from its content. data_value_notes and
 * variant_block do no drawing, which keeps the choice of what to say apart from the layout. A
 * press on a copy button is not acted on here but handed back through the caller's optional
 * CopyRequest.
 */
#include "lumvar/app/shell/node/inspector_sections.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/node/node_page.hpp"
#include "opc_core/status.hpp"
#include "opc_core/writer.hpp"
#include "ui_kit/fonts.hpp"

namespace lumvar::app::shell::node {

using ui_kit::Color32;
using ui_kit::FontId;

Color32 separator(const ui_kit::Palette& pal) { return details::row_line(pal); }
// Centres by the height of "A" rather than of the text itself, so cells of one row line up
// whatever letters they hold.
float centre_y(const FontId& f, float top, float height) { return top + height / 2 - paint::measure(f, "A").y / 2; }

namespace {

float note_block(ImDrawList* dl, ImVec2 min, float width, float y, const Note& n, const ui_kit::Palette& pal) {
  return details::note(dl, min.x, min.x + width, y, n, pal);
}

}  // namespace

// Gives at most one note on status and one on the clock, in that order. A good status with close
// timestamps gives an empty list.
std::vector<Note> data_value_notes(const ValueRecord& v) {
  std::vector<Note> out;
  // OPC UA keeps the severity in the top two bits: 0x40000000 gives 1, uncertain, and 0x80000000
  // gives 2, bad.
  const std::uint32_t severity = v.status >> 30;
  if (severity != 0) {
    Note n{severity == 1 ? U'\uE193' : U'\uE084', true, {}};
    n.segments.push_back({opc_core::status_code_label(v.status), true});
    n.segments.push_back({": ", false});
    // The low 16 bits carry flags about the value, not the code's identity, so they are cleared
    // before the description is looked up. An unknown code leaves the text empty.
    n.segments.push_back({std::string(opc_core::status_code_description(v.status & 0xFFFF0000u).value_or("")), false});
    if (v.since_change_ms) {
      n.segments.push_back({fmt::format(" Last change {} ago; the value is the last one the gateway had.",
                                        format_duration_ms(*v.since_change_ms)),
                            false});
    }
    out.push_back(std::move(n));
  }
  const std::int64_t d = v.source_ms - v.server_ms;
  // A zero timestamp means none was given, and a difference from it would be meaningless. With
  // since_change_ms set the value is an old one, so its source time says nothing about the device
  // clock. Source 12000 and server 7000 differ by 5000 ms, which reads "5.0 s ahead of".
  if (!v.since_change_ms && v.source_ms != 0 && v.server_ms != 0 && std::llabs(d) > 2000) {
    out.push_back(Note{U'\uE087',
                       false,
                       {{"The device clock is ", false},
                        {fmt::format("{:.1f} s {}", static_cast<double>(std::llabs(d)) / 1000.0, d > 0 ? "ahead of" : "behind"),
                         true},
                        {" the server. Values are fresh (ServerTimestamp is current); trend and sort by ServerTimestamp "
                         "until the device time is set.",
                         false}}});
  }
  return out;
}

// Encodes the value to show its bytes. An encoding failure gives nullopt, and the section then
// leaves the Variant block out.
std::optional<VariantBlock> variant_block(const opc_core::EngineValue& value) {
  opc_core::ValueWriter w;
  if (!opc_core::encode_variant(w, value)) return std::nullopt;
  VariantBlock b;
  b.bytes.assign(w.buffer.begin(), w.buffer.end());
  b.value_text = value_cell_text(value);
  if (const auto* s = value.scalar()) b.value_text += " " + scalar_value_text(*s);
  return b;
}

float inspector_field_row(ImDrawList* dl, ImVec2 min, float width, float y, std::string_view label,
                          const std::vector<TextSegment>& value, const ui_kit::Palette& pal) {
  std::vector<details::Run> runs;
  runs.reserve(value.size());
  for (const auto& s : value) runs.push_back({s.text, ui_kit::font_mono(12.5f), style_colour(s.style, pal)});
  return details::row(dl, min.x, min.x + width, y, label, runs, pal);
}

float inspector_section_header(ImDrawList* dl, ImVec2 min, float width, float y, std::string_view title,
                               std::string_view hint, const ui_kit::Palette& pal) {
  return details::section(dl, min.x, min.x + width, y, title, hint, false, pal);
}

// Draws the three notations under one another and tints the one at index `notation`. The order of
// `texts` has to match the labels: namespace index, namespace URI, browse path.
float node_id_inspector_section(ImDrawList* dl, ImVec2 min, float width, float y, std::uint16_t namespace_index,
                                const std::array<std::string, 3>& texts, std::uint8_t notation,
                                std::optional<CopyRequest>& copy, const ui_kit::Palette& pal, bool first) {
  y = details::section(dl, min.x, min.x + width, y, "NodeId", "same node, three notations", first, pal);
  static constexpr std::string_view labels[] = {"Namespace index", "Namespace URI", "Browse path"};
  static constexpr std::string_view tags[] = {"this session", "portable", "readable"};
  const std::string copy_glyph = paint::glyph_text(0xE09E);
  for (std::size_t i = 0; i < 3; ++i) {
    // The value leaves room for its copy button at the card's right.
    const float wrap = std::max(width - 24 - 22, 1.0f);
    const ImVec2 v = paint::measure(ui_kit::font_mono(12), texts[i], wrap);
    // The 20.95 is the space above the value: 4 of padding, 15.95 for the label line and 1 of gap,
    // the same sum that places vy below. The last 4 is the bottom padding. A wrapped value makes
    // the row taller, and 17.4 is the least the value line takes.
    const float h = std::max(v.y, 17.4f) + 20.95f + 4;
    if (i == notation) paint::fill(dl, ImVec2(min.x, y), ImVec2(min.x + width, y + h), pal.accent_tint);
    paint::text(dl, FontId::proportional(11), ImVec2(min.x + 12, y + 4), pal.text_muted, labels[i]);
    paint::text_right(dl, FontId::proportional(11), min.x + width - 12, y + 4 + 8, pal.text_faint, tags[i]);
    const float vy = y + 4 + 15.95f + 1;
    paint::text(dl, ui_kit::font_mono(12), ImVec2(min.x + 12, vy), pal.text, texts[i], wrap);
    const ImVec2 ca(min.x + width - 12 - 20, vy - 2), cb(min.x + width - 12, vy + 16);
    bool hovered = false;
    // The three buttons share one id string, so the row index keeps them apart for ImGui.
    ImGui::PushID(static_cast<int>(i));
    // `copy` is written only on a press; otherwise it keeps what the caller passed in.
    if (paint::hit("##copy-notation", ca, cb, &hovered)) copy = CopyRequest{texts[i], fmt::format("NodeId ({})", labels[i])};
    ImGui::PopID();
    if (hovered) paint::fill(dl, ca, cb, pal.hover, 4);
    paint::tooltip(ca, cb, hovered, "Copy");
    paint::text(dl, ui_kit::font_icons(12), ImVec2(ca.x + 4, ca.y + 3), hovered ? pal.text : pal.text_faint, copy_glyph);
    y += h;
  }
  y += 2;
  // Namespace 0 is fixed by the OPC UA standard, so its index cannot move and needs no note.
  if (namespace_index != 0) {
    y = note_block(dl, min, width, y,
                   Note{U'\uE0F9',
                        false,
                        {{"Index ", false},
                         {fmt::format("{}", namespace_index), true},
                         {" comes from the server's NamespaceArray and may change after a restart. Watch lists store "
                          "the URI.",
                          false}}},
                   pal);
  }
  return y;
}

float data_value_inspector_section(ImDrawList* dl, ImVec2 min, float width, float y, const ValueRecord& v,
                                   const ui_kit::Palette& pal) {
  y = inspector_section_header(dl, min, width, y, "DataValue", "", pal);
  auto [text, kind] = item_value_text(v.value, v.label, v.decimals);
  std::vector<TextSegment> value{{text, value_text_style(static_cast<std::uint8_t>(kind))}};
  if (!v.unit.empty()) value.push_back({" " + v.unit, Style::Faint});
  y = inspector_field_row(dl, min, width, y, "Value", value, pal);
  // The same top two bits that data_value_notes reads, so the colour here and the note below
  // agree.
  const Style status_style = (v.status >> 30) == 0 ? Style::Good : (v.status >> 30) == 1 ? Style::Uncertain : Style::Bad;
  y = inspector_field_row(
      dl, min, width, y, "StatusCode",
      {{opc_core::status_code_label(v.status), status_style}, {fmt::format(" 0x{:08X}", v.status), Style::Faint}}, pal);
  auto clock = [](std::int64_t ms) { return ms == 0 ? std::string("-") : format_clock_time_ms(ms); };
  std::vector<TextSegment> source{{clock(v.source_ms), Style::Plain}};
  const std::int64_t d = v.source_ms - v.server_ms;
  // A difference up to 500 ms is left out. Above that it is shown faint, and above 2000 ms, where
  // the clock note also begins, in the warning colour. A source 1200 ms behind the server reads
  // "-1.2 s".
  if (v.source_ms != 0 && v.server_ms != 0 && std::llabs(d) > 500) {
    source.push_back({fmt::format(" {}{:.1f} s", d > 0 ? "+" : "-", static_cast<double>(std::llabs(d)) / 1000.0),
                      std::llabs(d) > 2000 ? Style::Uncertain : Style::Faint});
  }
  y = inspector_field_row(dl, min, width, y, "SourceTimestamp", source, pal);
  y = inspector_field_row(dl, min, width, y, "ServerTimestamp", {{clock(v.server_ms), Style::Plain}}, pal);
  if (const auto block = variant_block(v.value)) {
    // The bytes, then " =" and the value: side by side when both fit, else one under the other.
    const FontId mono = FontId::monospace(12.5f), medium = ui_kit::font_mono(12.5f);
    const Color32 bytes_colour = pal.dark ? Color32::rgb(207, 142, 109) : Color32::rgb(0, 51, 179);
    const float left = min.x + 12, right = min.x + width - 12;
    paint::hline(dl, min.x, min.x + width, y, separator(pal));
    y += 5;
    float x = left;
    const float line = paint::measure(mono, "A").y + 2;
    // Draws one piece and moves x on, wrapping first when the piece would pass the right edge. The
    // test x > left lets a piece wider than the whole row stay at the start of its line instead of
    // leaving an empty line above it.
    auto put = [&](const FontId& f, std::string_view s, Color32 c) {
      const float w = paint::measure(f, s).x;
      if (x + w > right && x > left) {
        x = left;
        y += line;
      }
      paint::text(dl, f, ImVec2(x, y), c, s);
      x += w;
    };
    put(FontId::proportional(12.5f), "Variant", pal.text_faint);
    for (std::size_t i = 0; i < block->bytes.size(); ++i) {
      // The space belongs to the piece, so a byte and its gap wrap together. The first byte, a
      // Variant's encoding byte, has a font of its own.
      put(i == 0 ? medium : mono, fmt::format(" {:02X}", block->bytes[i]), bytes_colour);
    }
    put(FontId::proportional(12.5f), " =", pal.text_faint);
    const float vw = paint::measure(mono, block->value_text).x;
    if (x + 7 + vw <= right) {
      paint::text(dl, mono, ImVec2(x + 7, y), pal.text, block->value_text);
    } else {
      // A value that does not fit after the bytes gets its own line and is cut there, so the
      // block's height stays known: one line plus the fixed gaps.
      y += line + 2;
      paint::text(dl, mono, ImVec2(left, y), pal.text, paint::elide(mono, block->value_text, right - left));
    }
    y += line + 4;
  }
  for (const auto& n : data_value_notes(v)) y = note_block(dl, min, width, y, n, pal);
  return y;
}

}  // namespace lumvar::app::shell::node
