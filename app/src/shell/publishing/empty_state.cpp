/*
 * Draws the placeholder of an empty panel: an icon on a tile, with a title and a wrapped message
 * below, centred as one block. Measuring comes first, because the block can be centred only once
 * the heights of the title and the message are known. empty_state_layout turns those heights into
 * the top position, and drawing goes down from there.
 */
#include "lumvar/app/shell/publishing/empty_state.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "ui_kit/fonts.hpp"

namespace lumvar::app::shell {

namespace {

// Wrapped lines of `s` at `wrap`, as ImGui breaks them.
std::vector<std::string_view> wrapped_lines(ImFont* f, float size, std::string_view s, float wrap) {
  // The views point into s, so its text has to outlive the result.
  std::vector<std::string_view> lines;
  const char* p = s.data();
  const char* end = s.data() + s.size();
  while (p < end) {
    // ImGui wants a scale relative to the font's own size here, hence the division.
    const char* brk = f->CalcWordWrapPositionA(f->FontSize > 0 ? size / f->FontSize : 1, p, end, wrap);
    if (brk == p) brk = p + 1;  // a word wider than the line still advances
    const char* line_end = brk;
    if (line_end > p && line_end[-1] == '\n') --line_end;
    lines.emplace_back(p, static_cast<std::size_t>(line_end - p));
    p = brk;
    // Blanks at the break are dropped so that the next line does not start with them; at most one
    // newline goes with them.
    while (p < end && (*p == ' ' || *p == '\n')) {
      if (*p == '\n') {
        ++p;
        break;
      }
      ++p;
    }
  }
  return lines;
}

}  // namespace

// Leaves 16 points on either side, within limits: a width of 200 gives 168, 400 gives 290, and
// anything below 152 gives 120.
float empty_state_message_wrap(float free_width) { return std::clamp(free_width - 32, 120.0f, 290.0f); }

EmptyStateLayout empty_state_layout(ImVec2 min, ImVec2 max, float title_h, float message_h) {
  EmptyStateLayout l;
  // 48 is the 40-point tile with the gap below it, and 8 is the gap above the message. For y from
  // 0 to 400, a title of 13 and a message of 24, the block is 93 and top is 153.5, rounded to 154.
  const float block = title_h + 48 + 8 + message_h;
  l.top = std::round((min.y + max.y) / 2 - block / 2);
  l.title_wrap = std::max(1.0f, max.x - min.x - 32);
  l.message_wrap = empty_state_message_wrap(max.x - min.x);
  return l;
}

ImVec2 empty_state(ImDrawList* dl, ImVec2 min, ImVec2 max, std::string_view icon, std::string_view title,
                   std::string_view message, const ui_kit::Palette& pal) {
  // Nothing else is laid out in the panel's area.
  ImGui::SetCursorScreenPos(min);
  // ImGui asserts on an invisible button of size 0, so an empty area gets none.
  if (max.x > min.x && max.y > min.y) ImGui::InvisibleButton("##empty-state", ImVec2(max.x - min.x, max.y - min.y));
  const bool dark = pal.dark;
  const ui_kit::Color32 tile = dark ? ui_kit::Color32::rgb(38, 40, 44) : ui_kit::Color32::rgb(244, 246, 250);
  const ui_kit::FontId title_font = ui_kit::font_semibold(13);
  const ui_kit::FontId message_font = ui_kit::FontId::proportional(12);
  ImFont* tf = ui_kit::font_for(title_font);
  ImFont* mf = ui_kit::font_for(message_font);
  const float free_w = max.x - min.x;
  // The same formula as in empty_state_layout, needed before that call because the title's height
  // depends on it.
  const float title_wrap = std::max(1.0f, free_w - 32);
  const float message_wrap = empty_state_message_wrap(free_w);
  const ImVec2 title_size = tf && !title.empty()
                                ? tf->CalcTextSizeA(title_font.size, FLT_MAX, title_wrap, title.data(), title.data() + title.size())
                                : ImVec2(0, 0);
  std::vector<std::string_view> lines;
  if (mf && !message.empty()) lines = wrapped_lines(mf, message_font.size, message, message_wrap);
  const float line_h = message_font.size;
  const float message_h = static_cast<float>(lines.size()) * line_h;
  const auto l = empty_state_layout(min, max, title_size.y, message_h);
  const float cx = (min.x + max.x) / 2;
  dl->AddRectFilled(ImVec2(cx - 20, l.top), ImVec2(cx + 20, l.top + 40), ui_kit::to_im_color(tile), 10);
  const ui_kit::FontId icon_font = ui_kit::font_icons(20);
  if (ImFont* icf = ui_kit::font_for(icon_font)) {
    const ImVec2 g = icf->CalcTextSizeA(icon_font.size, FLT_MAX, 0, icon.data(), icon.data() + icon.size());
    dl->AddText(icf, icon_font.size, ImVec2(std::round(cx - g.x / 2), std::round(l.top + 20 - g.y / 2)),
                ui_kit::to_im_color(pal.text_faint), icon.data(), icon.data() + icon.size());
  }
  const float title_top = l.top + 48;
  if (tf && !title.empty()) {
    dl->AddText(tf, title_font.size, ImVec2(std::round(cx - title_size.x / 2), title_top), ui_kit::to_im_color(pal.text),
                title.data(), title.data() + title.size(), title_wrap);
  }
  const float message_top = title_top + title_size.y + 8;
  float y = message_top;
  // lines stays empty when mf is null, so the font can be used here without another check.
  for (auto line : lines) {
    const float w = mf->CalcTextSizeA(message_font.size, FLT_MAX, 0, line.data(), line.data() + line.size()).x;
    dl->AddText(mf, message_font.size, ImVec2(std::round(cx - w / 2), std::round(y)), ui_kit::to_im_color(pal.text_muted),
                line.data(), line.data() + line.size());
    y += line_h;
  }
  // The centre and the lower end of the message, from which a caller can place something below.
  return ImVec2(cx, message_top + message_h);
}

}  // namespace lumvar::app::shell
