#pragma once
// Small painting helpers of the trace, decoder and recordings pages: text, fills, click areas
// and the empty state, straight onto the window's draw list.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <string_view>

#include <imgui.h>

#include "lumvar/app/shell/trace/model.hpp"
#include "ui_kit/fonts.hpp"
#include "ui_kit/theme.hpp"

// A namespace of their own: the explorer's paint helpers use the same names, and two inline and
// out-of-line definitions of one name (hline rounds differently here) must not meet in one program.
namespace lumvar::app::shell::trace_paint {

using ui_kit::Color32;
using ui_kit::FontId;

// The decode-tree grid that the Trace view's inspector and the chunk decoder page share.
inline constexpr float kDissectHeaderHeight = 30, kDissectRowHeight = 24;

inline ImVec2 measure(const FontId& f, std::string_view s, float wrap = 0) {
  ImFont* ft = ui_kit::font_for(f);
  if (!ft) return ImVec2(0, f.size);
  return ft->CalcTextSizeA(f.size, FLT_MAX, wrap, s.data(), s.data() + s.size());
}

inline void text(ImDrawList* dl, const FontId& f, ImVec2 pos, Color32 c, std::string_view s, float wrap = 0) {
  ImFont* ft = ui_kit::font_for(f);
  if (!ft || s.empty()) return;
  dl->AddText(ft, f.size, ImVec2(std::round(pos.x), std::round(pos.y)), ui_kit::to_im_color(c), s.data(),
              s.data() + s.size(), wrap);
}

inline void fill(ImDrawList* dl, ImVec2 a, ImVec2 b, Color32 c, float r = 0) {
  dl->AddRectFilled(a, b, ui_kit::to_im_color(c), r);
}
inline void stroke(ImDrawList* dl, ImVec2 a, ImVec2 b, Color32 c, float r = 0) {
  dl->AddRect(a, b, ui_kit::to_im_color(c), r);
}
inline void hline(ImDrawList* dl, float x0, float x1, float y, Color32 c) {
  dl->AddLine(ImVec2(x0, y + 0.5f), ImVec2(x1, y + 0.5f), ui_kit::to_im_color(c));
}

// A click area; true when clicked this frame.
inline bool hit(const char* id, ImVec2 min, ImVec2 max, bool* hovered = nullptr) {
  ImGui::SetCursorScreenPos(min);
  const bool clicked =
      ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, max.x - min.x), std::max(1.0f, max.y - min.y)));
  if (hovered) *hovered = ImGui::IsItemHovered();
  return clicked;
}

inline Color32 tone_colour(trace::Tone t, const ui_kit::Palette& pal) {
  switch (t) {
    case trace::Tone::Muted: return pal.text_muted;
    case trace::Tone::Faint: return pal.text_faint;
    case trace::Tone::Link: return pal.accent;
    case trace::Tone::Success: return pal.success;
    case trace::Tone::Warning: return pal.warning;
    case trace::Tone::Danger: return pal.danger;
    default: return pal.text;
  }
}

// A small button: optional icon and label; drawn selected on a tinted fill. Returns its width
// through `width` and whether it was clicked.
inline bool small_button(ImDrawList* dl, const char* id, ImVec2 pos, std::string_view icon, std::string_view label,
                         bool selected, const ui_kit::Palette& pal, float* width = nullptr, float height = 26) {
  const FontId f = ui_kit::font_medium(12.5f);
  const float iw = icon.empty() ? 0 : 16;
  const float lw = label.empty() ? 0 : measure(f, label).x;
  const float w = 10 + iw + (icon.empty() || label.empty() ? 0 : 4) + lw + 10;
  if (width) *width = w;
  bool hovered = false;
  const bool clicked = hit(id, pos, ImVec2(pos.x + w, pos.y + height), &hovered);
  if (selected) fill(dl, pos, ImVec2(pos.x + w, pos.y + height), pal.accent_tint, 6);
  else if (hovered) fill(dl, pos, ImVec2(pos.x + w, pos.y + height), pal.hover, 6);
  float x = pos.x + 10;
  const Color32 c = selected ? pal.accent_text : pal.text_muted;
  if (!icon.empty()) {
    text(dl, ui_kit::font_icons(13), ImVec2(x, pos.y + (height - 13) / 2), c, icon);
    x += iw + (label.empty() ? 0 : 4);
  }
  text(dl, f, ImVec2(x, pos.y + (height - 12.5f) / 2 - 1), selected ? pal.text : pal.text_muted, label);
  return clicked;
}

inline void empty_state(ImDrawList* dl, ImVec2 min, ImVec2 max, std::string_view glyph_text, std::string_view title,
                        std::string_view message, const ui_kit::Palette& pal) {
  const float cx = (min.x + max.x) / 2;
  const float wrap = std::min(460.0f, max.x - min.x - 40);
  const auto msg = measure(FontId::proportional(13), message, wrap);
  float y = (min.y + max.y) / 2 - 60;
  const auto g = measure(ui_kit::font_icons(28), glyph_text);
  text(dl, ui_kit::font_icons(28), ImVec2(cx - g.x / 2, y), pal.text_faint, glyph_text);
  y += 44;
  const auto t = measure(ui_kit::font_semibold(15), title);
  text(dl, ui_kit::font_semibold(15), ImVec2(cx - t.x / 2, y), pal.text, title);
  y += 28;
  text(dl, FontId::proportional(13), ImVec2(cx - msg.x / 2, y), pal.text_muted, message, wrap);
}

// One class colour of the hex dump.
inline Color32 byte_class_colour(std::uint8_t c, const ui_kit::Palette& pal) {
  switch (c) {
    case 1: return pal.tint_2;
    case 2: return pal.tint_4;
    case 3: return pal.tint_5;
    case 4: return pal.tint_3;
    case 5: return pal.tint_1;
    default: return pal.text_muted;
  }
}

}  // namespace lumvar::app::shell::trace_paint
