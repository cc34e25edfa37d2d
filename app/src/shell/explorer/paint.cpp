#include "lumvar/app/shell/explorer/paint.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "lumvar/app/shell/glyph.hpp"
#include "ui_kit/fonts.hpp"

namespace lumvar::app::shell::paint {

ImVec2 measure(const ui_kit::FontId& f, std::string_view s, float wrap) {
  ImFont* ft = ui_kit::font_for(f);
  if (!ft) return ImVec2(0, f.size);
  return ft->CalcTextSizeA(f.size, FLT_MAX, wrap, s.data(), s.data() + s.size());
}

void text(ImDrawList* dl, const ui_kit::FontId& f, ImVec2 pos, ui_kit::Color32 c, std::string_view s, float wrap) {
  ImFont* ft = ui_kit::font_for(f);
  if (!ft || s.empty()) return;
  dl->AddText(ft, f.size, ImVec2(std::round(pos.x), std::round(pos.y)), ui_kit::to_im_color(c), s.data(),
              s.data() + s.size(), wrap);
}

float text_right(ImDrawList* dl, const ui_kit::FontId& f, float right, float mid_y, ui_kit::Color32 c,
                 std::string_view s) {
  if (s.empty()) return right;
  const ImVec2 m = measure(f, s);
  text(dl, f, ImVec2(right - m.x, mid_y - m.y / 2), c, s);
  return right - m.x;
}

std::string elide(const ui_kit::FontId& f, std::string_view s, float width) {
  if (width <= 0) return {};
  if (measure(f, s).x <= width) return std::string(s);
  const std::string_view dots = "\xE2\x80\xA6";
  const float dots_w = measure(f, dots).x;
  std::size_t keep = 0;
  // Grow by whole characters while the start and the ellipsis fit.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t next = i + 1;
    while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
    if (measure(f, s.substr(0, next)).x + dots_w > width) break;
    keep = next;
    i = next;
  }
  if (keep == 0 && dots_w > width) return {};
  return std::string(s.substr(0, keep)) + std::string(dots);
}

bool hit(const char* id, ImVec2 min, ImVec2 max, bool* hovered, bool* secondary) {
  ImGui::SetCursorScreenPos(min);
  const bool pressed =
      ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, max.x - min.x), std::max(1.0f, max.y - min.y)),
                             ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  if (hovered) *hovered = ImGui::IsItemHovered();
  const bool right = pressed && ImGui::GetIO().MouseReleased[ImGuiMouseButton_Right];
  if (secondary) *secondary = right;
  return pressed && !right;
}

void fill(ImDrawList* dl, ImVec2 a, ImVec2 b, ui_kit::Color32 c, float r) {
  dl->AddRectFilled(a, b, ui_kit::to_im_color(c), r);
}

void hline(ImDrawList* dl, float x0, float x1, float y, ui_kit::Color32 c) {
  dl->AddLine(ImVec2(x0, std::floor(y) + 0.5f), ImVec2(x1, std::floor(y) + 0.5f), ui_kit::to_im_color(c));
}

std::string glyph_text(char32_t c) { return glyph(c); }

}  // namespace lumvar::app::shell::paint
