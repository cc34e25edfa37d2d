/*
 * Draws text, fills, lines, hit areas and empty-state messages for the explorer panels on an ImGui
 * draw list. Positions are screen coordinates chosen by the caller. Centred and right-aligned text
 * is first sized by measure and then drawn by text, so both calls need the same font and wrap
 * width or the alignment drifts. Clicks and hover come from hit, whose hover result callers pass
 * on to tooltip. Nothing here keeps state of its own between frames.
 */
#include "lumvar/app/shell/explorer/paint.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui_internal.h>

#include "lumvar/app/shell/glyph.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/text.hpp"
#include "ui_kit/fonts.hpp"
#include "ui_kit/ui.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::paint {

// A missing font still yields one line height, f.size, with zero width. An empty string also
// measures one line high in ImGui, so a caller that wants no height for absent text must test for
// it first.
ImVec2 measure(const ui_kit::FontId& f, std::string_view s, float wrap) {
  ImFont* ft = ui_kit::font_for(f);
  if (!ft) return ImVec2(0, f.size);
  return ft->CalcTextSizeA(f.size, FLT_MAX, wrap, s.data(), s.data() + s.size());
}

void text(ImDrawList* dl, const ui_kit::FontId& f, ImVec2 pos, ui_kit::Color32 c, std::string_view s, float wrap) {
  ImFont* ft = ui_kit::font_for(f);
  if (!ft || s.empty()) return;
  // Centring code hands in fractional positions; rounding to whole pixels keeps the glyph edges
  // sharp.
  dl->AddText(ft, f.size, ImVec2(std::round(pos.x), std::round(pos.y)), ui_kit::to_im_color(c), s.data(),
              s.data() + s.size(), wrap);
}

// Lays the runs out as one paragraph: x and lines carry over from run to run, so a change of font
// or colour does not start a new line. Returns the number of lines used, which is 1 even with no
// runs.
int flow(ImDrawList* dl, ImVec2 pos, float right, float line_height, std::span<const TextRun> runs) {
  float x = pos.x;
  int lines = 1;
  for (const TextRun& run : runs) {
    std::size_t i = 0;
    while (i < run.text.size()) {
      std::size_t j = run.text.find(' ', i);
      // Each piece keeps its trailing space, so "set point" splits into "set " and "point". The
      // space counts in the width test as well.
      j = j == std::string_view::npos ? run.text.size() : j + 1;
      const std::string_view word = run.text.substr(i, j - i);
      const float w = measure(run.font, word).x;
      // The second test keeps a word wider than the whole line at the line start, where it runs
      // over; without it an empty line would come first.
      if (x + w > right && x > pos.x) {
        x = pos.x;
        ++lines;
      }
      text(dl, run.font, ImVec2(x, pos.y + static_cast<float>(lines - 1) * line_height), run.colour, word);
      x += w;
      i = j;
    }
  }
  return lines;
}

// Returns the left edge of the drawn text so that a caller can go on placing things to its left.
// Empty text gives right back unchanged. mid_y is the vertical centre, not the top.
float text_right(ImDrawList* dl, const ui_kit::FontId& f, float right, float mid_y, ui_kit::Color32 c,
                 std::string_view s) {
  if (s.empty()) return right;
  const ImVec2 m = measure(f, s);
  text(dl, f, ImVec2(right - m.x, mid_y - m.y / 2), c, s);
  return right - m.x;
}

// Text that fits comes back whole, otherwise the longest start that leaves room for the ellipsis.
// If not even the ellipsis fits, or width is zero or negative, the result is empty.
std::string elide(const ui_kit::FontId& f, std::string_view s, float width) {
  if (width <= 0) return {};
  if (measure(f, s).x <= width) return std::string(s);
  const std::string_view dots = "\xE2\x80\xA6";
  const float dots_w = measure(f, dots).x;
  std::size_t keep = 0;
  // Grow by whole characters while the start and the ellipsis fit.
  for (std::size_t i = 0; i < s.size();) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so next steps over them and the cut
    // never splits a character.
    std::size_t next = i + 1;
    while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
    if (measure(f, s.substr(0, next)).x + dots_w > width) break;
    keep = next;
    i = next;
  }
  if (keep == 0 && dots_w > width) return {};
  return std::string(s.substr(0, keep)) + std::string(dots);
}

// Returns whether the text was cut, which includes non-empty text given no width at all. The
// tooltip with the full text is offered only for cut text and only when tip is set.
bool one_line(ImDrawList* dl, const ui_kit::FontId& f, ImVec2 pos, float width, ui_kit::Color32 c, std::string_view s,
              bool tip) {
  if (width <= 0 || s.empty()) return !s.empty();
  const auto g = ui_kit::layout_text(s, f, c, width);
  g->paint(ui_kit::Painter{dl, 1.0f}, ImVec2(std::round(pos.x), std::round(pos.y)));
  if (!g->elided || !tip) return g->elided;
  const ImVec2 end(pos.x + width, pos.y + std::max(g->size.y, f.size));
  // The rectangle test alone ignores windows lying on top, so the window must be hovered too. The
  // flag lets that hold while another item is active.
  const bool hovered = ImGui::IsMouseHoveringRect(pos, end) &&
                       ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  tooltip(pos, end, hovered, s);
  return true;
}

// Reports a left click as the result and a right click through secondary, never both for one
// press. It moves ImGui's cursor, so callers that lay out by cursor must allow for that.
bool hit(const char* id, ImVec2 min, ImVec2 max, bool* hovered, bool* secondary) {
  ImGui::SetCursorScreenPos(min);
  // ImGui asserts on an invisible button of zero size, hence at least 1 pixel for either side.
  const bool pressed =
      ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, max.x - min.x), std::max(1.0f, max.y - min.y)),
                             ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  if (hovered) *hovered = ImGui::IsItemHovered();
  // The button fires on release, so the mouse button released in this frame tells which one was
  // used.
  const bool right = pressed && ImGui::GetIO().MouseReleased[ImGuiMouseButton_Right];
  if (secondary) *secondary = right;
  return pressed && !right;
}

void tooltip(ImVec2 min, ImVec2 max, bool hovered, std::string_view text, const ui_kit::TooltipPlacement& placement,
             std::optional<std::string_view> shortcut) {
  // The kit keeps the hover delay per id: the rectangle's own, so that moving to the next area
  // under the same id starts the delay again.
  const float corners[] = {min.x, min.y, max.x, max.y};
  // GetID brings in the current id stack, so equal rectangles in different scopes get different
  // ids.
  tooltip(ImHashData(corners, sizeof corners, ImGui::GetID("##area-tooltip")), min, max, hovered, text, placement,
          shortcut);
}

void tooltip(ImGuiID id, ImVec2 min, ImVec2 max, bool hovered, std::string_view text,
             const ui_kit::TooltipPlacement& placement, std::optional<std::string_view> shortcut) {
  ui_kit::Response r;
  r.id = id;
  r.rect = ui_kit::Rect(min, max);
  r.hovered = hovered;
  ui_kit::show_tooltip(r, text, placement, shortcut);
}

void fill(ImDrawList* dl, ImVec2 a, ImVec2 b, ui_kit::Color32 c, float r) {
  dl->AddRectFilled(a, b, ui_kit::to_im_color(c), r);
}

// Snaps y to the middle of its pixel row: 10.2 and 10.9 both give 10.5.
void hline(ImDrawList* dl, float x0, float x1, float y, ui_kit::Color32 c) {
  dl->AddLine(ImVec2(x0, std::floor(y) + 0.5f), ImVec2(x1, std::floor(y) + 0.5f), ui_kit::to_im_color(c));
}

std::string glyph_text(char32_t c) { return glyph(c); }

}  // namespace lumvar::app::shell::paint

namespace lumvar::app::shell::paint {

namespace {

float empty_state_bottom(ImDrawList* dl, ImVec2 min, ImVec2 max, char32_t g, std::string_view title,
                         std::string_view message);

}  // namespace

void empty_state(ImDrawList* dl, ImVec2 min, ImVec2 max, char32_t g, std::string_view title, std::string_view message) {
  (void)empty_state_bottom(dl, min, max, g, title, message);
}

bool empty_state_button(ImDrawList* dl, ImVec2 min, ImVec2 max, char32_t g, std::string_view title,
                        std::string_view message, std::string_view button, std::string_view id) {
  // The block is centred without counting the button, which hangs 14 pixels below the text.
  const float bottom = empty_state_bottom(dl, min, max, g, title, message);
  ui_kit::Ui root = ui_kit::Ui::window();
  ui_kit::ActionButton b;
  b.label = button;
  const float w = b.width(root);
  const float cx = std::round((min.x + max.x) / 2);
  const ImVec2 at(std::round(cx - w / 2), bottom + 14);
  ui_kit::Ui bar = root.child(ui_kit::Rect(at, ImVec2(at.x + w + 1, at.y + 30)), ui_kit::Layout::left_to_right(),
                              ui_kit::id_of(id));
  const bool clicked = b.show(bar).clicked;
  root.end();
  return clicked;
}

namespace {

// Centres an icon tile, the title and the message as one block and returns the y of its bottom
// edge, from which more can be placed.
float empty_state_bottom(ImDrawList* dl, ImVec2 min, ImVec2 max, char32_t g, std::string_view title,
                         std::string_view message) {
  const ui_kit::Palette& pal = ui_kit::palette();
  const float cx = std::round((min.x + max.x) / 2);
  // Leaves 80 pixels of margin within limits: an area 300 wide wraps at 220, one of 150 at 120 and
  // one of 500 at 290.
  const float wrap = std::clamp(max.x - min.x - 80, 120.0f, 290.0f);
  const ImVec2 t = measure(ui_kit::font_semibold(13), title, wrap);
  const ImVec2 m = message.empty() ? ImVec2(0, 0) : measure(ui_kit::FontId::proportional(12), message, wrap);
  // 40 is the tile, 12 and 6 are the gaps. A 13 pixel title and a 12 pixel message make a block of
  // 83, which starts 41.5 above the middle before rounding.
  float y = std::round((min.y + max.y) / 2 - (40 + 12 + t.y + 6 + m.y) / 2);
  fill(dl, ImVec2(cx - 20, y), ImVec2(cx + 20, y + 40), pal.fill_faint, 8);
  const std::string gt = glyph_text(g);
  const ImVec2 gm = measure(ui_kit::font_icons(20), gt);
  text(dl, ui_kit::font_icons(20), ImVec2(cx - gm.x / 2, y + 20 - gm.y / 2), pal.text_muted, gt);
  y += 52;
  text(dl, ui_kit::font_semibold(13), ImVec2(cx - t.x / 2, y), pal.text, title, wrap);
  y += t.y + 6;
  if (!message.empty()) text(dl, ui_kit::FontId::proportional(12), ImVec2(cx - m.x / 2, y), pal.text_muted, message, wrap);
  return y + m.y;
}

}  // namespace

}  // namespace lumvar::app::shell::paint
