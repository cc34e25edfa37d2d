/*
 * Draws the building blocks of a page straight into an ImDrawList at absolute screen positions:
 * text, lines, boxes, notices, buttons and a scrolling grid. Layout rests on measure, so a block
 * must be measured and drawn with the same font and wrap width; notice_shape and button_width hold
 * that shared arithmetic for notices and buttons. Button clicks go through hit, which places a
 * real ImGui item. The grid instead reads the mouse itself and keeps its scroll offset between
 * frames in the kit's memory, under the id its caller passes.
 */
#include "draw.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/fonts.hpp"
#include "ui_kit/text.hpp"

namespace lumvar::app::shell::draw {

// Without a font the result is zero wide but still f.size high, so stacked layouts keep their line
// spacing. A wrap of 0 means no wrapping. The end pointer is passed because a string_view need not
// end in a null byte.
ImVec2 measure(const FontId& f, std::string_view s, float wrap) {
  ImFont* ft = ui_kit::font_for(f);
  if (!ft) return ImVec2(0, f.size);
  return ft->CalcTextSizeA(f.size, FLT_MAX, wrap, s.data(), s.data() + s.size());
}

// Rounds the position to whole pixels, since callers centre text and so arrive at fractions.
void text(ImDrawList* dl, const FontId& f, ImVec2 pos, Color32 c, std::string_view s, float wrap) {
  ImFont* ft = ui_kit::font_for(f);
  if (!ft || s.empty()) return;
  dl->AddText(ft, f.size, ImVec2(std::round(pos.x), std::round(pos.y)), ui_kit::to_im_color(c), s.data(),
              s.data() + s.size(), wrap);
}

// A negative max_width, as a very narrow caller may compute, counts as 0. The returned width is
// that of the laid-out text after cutting, not of the full string.
float text_cut(ImDrawList* dl, const FontId& f, ImVec2 pos, Color32 c, std::string_view s, float max_width) {
  if (s.empty()) return 0;
  const auto g = ui_kit::layout_text(s, f, c, std::max(0.0f, max_width));
  g->paint(ui_kit::Painter{dl, 1.0f}, ImVec2(std::round(pos.x), std::round(pos.y)));
  return g->size.x;
}

void fill(ImDrawList* dl, ImVec2 a, ImVec2 b, Color32 c, float radius) {
  dl->AddRectFilled(a, b, ui_kit::to_im_color(c), radius);
}

// Flooring first gives the same line for any y within one pixel: 10.0 and 10.9 both become 10.5,
// so a line keeps its look when a layout shifts by a fraction.
void hline(ImDrawList* dl, float x0, float x1, float y, Color32 c) {
  const float yy = std::floor(y) + 0.5f;
  dl->AddLine(ImVec2(x0, yy), ImVec2(x1, yy), ui_kit::to_im_color(c));
}

void vline(ImDrawList* dl, float x, float y0, float y1, Color32 c) {
  const float xx = std::floor(x) + 0.5f;
  dl->AddLine(ImVec2(xx, y0), ImVec2(xx, y1), ui_kit::to_im_color(c));
}

// Moves ImGui's cursor to a and leaves it there for the item. ImGui rejects a button with a zero
// side, hence the minimum of 1 px. IsItemHovered refers to the last item placed, so it must
// directly follow the button.
bool hit(const char* id, ImVec2 a, ImVec2 b, bool* hovered) {
  ImGui::SetCursorScreenPos(a);
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, b.x - a.x), std::max(1.0f, b.y - a.y)));
  if (hovered) *hovered = ImGui::IsItemHovered();
  return clicked;
}

std::string icon(char32_t code_point) { return glyph(code_point); }

// Stacks icon, title and message around the middle of the area. The icon takes 44 px and the title
// 28, the same steps by which y advances below; total must change with them.
void empty_state(ImDrawList* dl, ImVec2 min, ImVec2 max, char32_t g, std::string_view title, std::string_view message,
                 const ui_kit::Palette& pal) {
  const float cx = (min.x + max.x) / 2;
  // Leaves 40 px of margin within limits of 60 and 460: an area 300 px wide wraps at 260.
  const float wrap = std::max(60.0f, std::min(460.0f, max.x - min.x - 40));
  const ImVec2 msg = measure(FontId::proportional(13), message, wrap);
  const float total = 44 + 28 + msg.y;
  // In an area too short for the block the top stays 12 px below min.y, so the text runs over at
  // the bottom instead of covering what lies above.
  float y = std::max(min.y + 12, (min.y + max.y) / 2 - total / 2);
  const std::string gl = icon(g);
  const ImVec2 gs = measure(ui_kit::font_icons(28), gl);
  text(dl, ui_kit::font_icons(28), ImVec2(cx - gs.x / 2, y), pal.text_faint, gl);
  y += 44;
  const ImVec2 t = measure(ui_kit::font_semibold(15), title);
  text(dl, ui_kit::font_semibold(15), ImVec2(cx - t.x / 2, y), pal.text, title);
  y += 28;
  // Centre each wrapped line by measuring the block once; ImGui wraps left-aligned.
  text(dl, FontId::proportional(13), ImVec2(cx - msg.x / 2, y), pal.text_muted, message, wrap);
}

namespace {

// The measurements both notice functions need: w is the box width, inner the text width beside the
// icon, title_w the title unwrapped, and row tells whether title and message share a line.
struct NoticeShape {
  float w = 0, inner = 0, title_w = 0, h = 0;
  bool row = false;
};

NoticeShape notice_shape(float width, std::string_view title, std::string_view message) {
  const FontId tf = ui_kit::font_semibold(12.5f), mf = FontId::proportional(12.5f);
  NoticeShape s;
  s.w = std::max(60.0f, width - 20);
  // 20 px are the outer margins; the 42 taken off next are 34 for the icon and 8 at the right. A
  // width of 500 gives w 480 and inner 438.
  s.inner = s.w - 42;
  s.title_w = measure(tf, title).x;
  // The title may use less than 60 percent of inner, so the message beside it is not squeezed. At
  // a width of 500 that means a title under 250.8 px.
  s.row = width >= 480 && s.title_w + 12 < s.inner * 0.6f;
  if (s.row) {
    const ImVec2 msg = measure(mf, message, s.inner - s.title_w - 12);
    s.h = std::max(28.0f, std::max(measure(tf, title).y, msg.y) + 14);
  } else {
    const ImVec2 msg = measure(mf, message, s.inner);
    // 18 is 7 px above, 4 between title and message and 7 below, matching the offsets in
    // notice_box. The minimum of 28 leaves 7 px around the 14 px icon.
    s.h = std::max(28.0f, measure(tf, title, s.inner).y + msg.y + 18);
  }
  return s;
}

}  // namespace

float notice_box_height(float width, std::string_view title, std::string_view message) {
  return notice_shape(width, title, message).h;
}

// A kind other than 1 or 2 is drawn as information. The offsets and wrap widths here must repeat
// those measured in notice_shape, or text would leave the frame.
float notice_box(ImDrawList* dl, ImVec2 at, float width, std::uint8_t kind, std::string_view title,
                 std::string_view message, const ui_kit::Palette& pal) {
  const Color32 c = kind == 2 ? pal.danger : kind == 1 ? pal.warning : info(pal);
  const char32_t g = kind == 2 ? 0xE084 : kind == 1 ? 0xE193 : 0xE0F9;
  const NoticeShape s = notice_shape(width, title, message);
  const ImVec2 a(at.x + 10, at.y);
  const FontId tf = ui_kit::font_semibold(12.5f), mf = FontId::proportional(12.5f);
  const float inner = s.inner, title_w = s.title_w, h = s.h;
  const bool row = s.row;
  const ImVec2 b(a.x + s.w, a.y + h);
  fill(dl, a, b, ui_kit::mix_color(c, pal.bg, 0.09f), 6);
  dl->AddRect(a, b, ui_kit::to_im_color(ui_kit::mix_color(c, pal.bg, 0.35f)), 6);
  text(dl, ui_kit::font_icons(14), ImVec2(a.x + 12, a.y + 7), c, icon(g));
  if (row) {
    text(dl, tf, ImVec2(a.x + 34, a.y + 7), c, title);
    text(dl, mf, ImVec2(a.x + 34 + title_w + 12, a.y + 7), pal.text, message, inner - title_w - 12);
  } else {
    text(dl, tf, ImVec2(a.x + 34, a.y + 7), c, title, inner);
    text(dl, mf, ImVec2(a.x + 34, a.y + 11 + measure(tf, title, inner).y), pal.text, message, inner);
  }
  return h;
}

// A cell narrower than 20 px leaves no room for text and lays it out at width 0. Right alignment
// uses the width after cutting, so a shortened text still ends at the margin.
float cell_text(ImDrawList* dl, const ImRect& cell, const FontId& f, Color32 c, std::string_view s, bool right) {
  if (s.empty()) return 0;
  const float max_w = std::max(0.0f, cell.GetWidth() - 20);
  const auto g = ui_kit::layout_text(s, f, c, max_w);
  const float x = right ? cell.Max.x - 10 - g->size.x : cell.Min.x + 10;
  g->paint(ui_kit::Painter{dl, 1.0f}, ImVec2(std::round(x), std::round(cell.GetCenter().y - g->size.y / 2)));
  return g->size.x;
}

// Works in two passes: the first sums the widths, the second hands out the difference. Widths 100,
// 120 and 180 with the last two growing, in 300 px, give shrinkable 200 and cut 100, so the
// growing ones become 80 and 120. In 500 px each gains 50 instead. The result has one more entry
// than there are columns.
std::vector<float> grid_column_edges(const std::vector<GridColumn>& columns, float min_x, float max_x) {
  float fixed = 0, shrinkable = 0;
  int growing = 0;
  for (const auto& c : columns) {
    fixed += c.width;
    if (c.grows) {
      ++growing;
      shrinkable += c.width * (2.0f / 3.0f);
    }
  }
  const float spare = std::max(0.0f, (max_x - min_x) - fixed);
  // Cut stops at shrinkable, so in a very narrow grid the edges run past max_x. At most one of
  // spare and cut is above zero.
  const float cut = std::min(std::max(0.0f, fixed - (max_x - min_x)), shrinkable);
  std::vector<float> xs;
  float x = min_x;
  for (const auto& c : columns) {
    xs.push_back(x);
    float w = c.width;
    // Growing columns share spare equally but shrink in proportion to their width. The division by
    // growing is reached only when at least one column grows.
    if (c.grows) w += spare / static_cast<float>(growing) - (shrinkable > 0 ? cut * c.width * (2.0f / 3.0f) / shrinkable : 0);
    x += w;
  }
  xs.push_back(x);
  return xs;
}

GridResult grid(ImDrawList* dl, ImGuiID id, ImVec2 min, ImVec2 max, const std::vector<GridColumn>& columns,
                std::size_t rows, std::optional<std::size_t> selected, const CellPainter& paint,
                const ui_kit::Palette& pal, bool selectable) {
  GridResult result;
  constexpr float kHeader = kGridHeader, kRow = kGridRow;
  // Too small an area draws nothing and leaves the stored scroll alone. This return must stay
  // ahead of the two clip pushes, which are popped at the end.
  if (max.y - min.y < kHeader + 4 || max.x - min.x < 40) return result;
  const std::vector<float> xs = grid_column_edges(columns, min.x, max.x);
  dl->PushClipRect(min, max, true);
  fill(dl, min, ImVec2(max.x, min.y + kHeader), header_fill(pal));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const ImRect cell(ImVec2(xs[c], min.y), ImVec2(xs[c + 1], min.y + kHeader));
    cell_text(dl, cell, FontId::proportional(12), pal.text_muted, columns[c].title, columns[c].right);
    vline(dl, xs[c + 1] - 1, min.y, min.y + kHeader, row_line(pal));
  }
  hline(dl, min.x, max.x, min.y + kHeader - 1, pal.border);
  // Scrolling.
  const ImVec2 body_min(min.x, min.y + kHeader);
  const float body_h = max.y - body_min.y;
  const float content = kRow * static_cast<float>(rows);
  float scroll = ui_kit::memory().get<float>(id).value_or(0.0f);
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  // The header lies outside this test, so rows scrolled beneath it do not react to the mouse.
  const bool inside = mouse.x >= body_min.x && mouse.x < max.x && mouse.y >= body_min.y && mouse.y < max.y &&
                      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  if (inside && ImGui::GetIO().MouseWheel != 0) scroll -= ImGui::GetIO().MouseWheel * kRow * 3;
  // Clamping each frame also pulls the offset back when rows have disappeared or the body has
  // grown. Ten rows of 24 px in a 100 px body allow at most 140.
  scroll = std::clamp(scroll, 0.0f, std::max(0.0f, content - body_h));
  ui_kit::memory().set<float>(id, scroll);
  const std::size_t first = static_cast<std::size_t>(scroll / kRow);
  // The 2 extra rows cover one partly hidden at each end. With scroll 47 and a 100 px body, first
  // is 1 and last is 7: row 1 shows its final pixel and row 6 its first three.
  const std::size_t last = std::min(rows, first + static_cast<std::size_t>(body_h / kRow) + 2);
  dl->PushClipRect(body_min, max, true);
  for (std::size_t r = first; r < last; ++r) {
    const float y = body_min.y + kRow * static_cast<float>(r) - scroll;
    const ImRect row(ImVec2(min.x, y), ImVec2(max.x, y + kRow));
    const bool hovered = inside && mouse.y >= std::max(y, body_min.y) && mouse.y < y + kRow;
    if (hovered) result.hovered = r;
    if (selectable && selected == r) {
      fill(dl, row.Min, row.Max, selected_fill(pal));
    } else if (hovered) {
      fill(dl, row.Min, row.Max, hover_fill(pal));
    }
    // Reacts to the press, whereas hit reports a click on release.
    if (hovered && selectable && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) result.clicked = r;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const ImRect cell(ImVec2(xs[c], y), ImVec2(xs[c + 1], y + kRow));
      paint(r, c, cell, columns[c].right);
    }
    hline(dl, min.x, max.x, y + kRow - 1, row_line(pal));
  }
  // Stops the column lines at the last row when the rows do not fill the body.
  const float rows_bottom = std::min(max.y, body_min.y + content - scroll);
  for (std::size_t c = 1; c < xs.size(); ++c) vline(dl, xs[c] - 1, body_min.y, rows_bottom, row_line(pal));
  dl->PopClipRect();
  dl->PopClipRect();
  return result;
}

// Adds up the steps button draws with: 10 px at each side, 20 for a glyph and 6 before the
// secondary text. Change both together.
float button_width(const Button& b) {
  const FontId f = ui_kit::font_medium(12.5f);
  if (b.icon_only) return 28;
  float w = measure(f, b.label).x + 20;
  if (b.glyph) w += 20;
  if (!b.secondary.empty()) w += measure(FontId::proportional(10.5f), b.secondary).x + 6;
  return std::round(w);
}

// A disabled button still takes up its area and reports hover, so a tooltip can show, but it never
// returns a click.
bool button(ImDrawList* dl, const char* id, ImVec2 at, float height, const Button& b, const ui_kit::Palette& pal,
            bool* hovered_out) {
  const float w = button_width(b);
  const ImVec2 end(at.x + w, at.y + height);
  bool hovered = false;
  const bool clicked = hit(id, at, end, &hovered) && b.enabled;
  if (hovered_out) *hovered_out = hovered;
  Color32 bg = Color32::transparent(), fg = b.enabled ? pal.text : pal.text_faint;
  // Order decides the background: a primary button ignores selected, and a selected one keeps its
  // tint under the mouse.
  if (b.kind == 1) {
    bg = b.enabled ? (hovered ? pal.accent_hover : pal.accent) : pal.fill_faint;
    fg = b.enabled ? pal.on_accent : pal.text_faint;
  } else if (b.selected) {
    bg = pal.accent_tint;
  } else if (hovered && b.enabled) {
    bg = pal.hover;
  } else if (b.kind == 0) {
    bg = pal.surface;
  }
  fill(dl, at, end, bg, 6);
  if (b.kind == 0) dl->AddRect(at, end, ui_kit::to_im_color(pal.border_strong), 6);
  // 7 px on either side centre the 14 px glyph in the 28 px icon-only button.
  float x = at.x + (b.icon_only ? 7 : 10);
  const float cy = at.y + height / 2;
  if (b.glyph) {
    const std::string g = icon(*b.glyph);
    text(dl, ui_kit::font_icons(14), ImVec2(x, cy - 7.5f), fg, g);
    x += 20;
  }
  if (!b.icon_only) {
    const FontId f = ui_kit::font_medium(12.5f);
    text(dl, f, ImVec2(x, cy - measure(f, b.label).y / 2), fg, b.label);
    x += measure(f, b.label).x + 6;
    if (!b.secondary.empty()) {
      const FontId sf = FontId::proportional(10.5f);
      text(dl, sf, ImVec2(x, cy - measure(sf, b.secondary).y / 2), b.kind == 1 && b.enabled ? pal.on_accent : pal.text_faint,
           b.secondary);
    }
  } else {
    // An icon-only button shows its label as a tooltip, since the label is not drawn.
    paint::tooltip(at, end, hovered, b.label);
  }
  if (hovered && b.enabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

}  // namespace lumvar::app::shell::draw
