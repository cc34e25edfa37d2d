/*
 * Lays out a notice, an icon followed by wrapped text, and a header that sets such a notice beside
 * its action buttons. The header keeps both on one row when it is wide enough and otherwise stacks
 * the actions below the text. Either way it draws into child Uis and then claims the area they
 * used in the parent, so what follows is placed after it.
 */
#include <ui_kit/notice.hpp>

#include <algorithm>
#include <cmath>

#include <ui_kit/text.hpp>

namespace ui_kit {

std::string_view notice_glyph(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::Info: return "\xEE\x83\xB9";     // U+E0F9 info
    case NoticeKind::Warning: return "\xEE\x86\x93";  // U+E193 alert-triangle
    case NoticeKind::Error: return "\xEE\x82\x84";    // U+E084 circle-x
  }
  // Reached only by a value outside the enumerators, which then shows the info glyph.
  return "\xEE\x83\xB9";
}

// Headline and detail are one job, so the detail continues on the headline's line and wraps with
// it. The gap of 4 is dropped when there is no headline. The caller's horizontal spacing is left
// at 8, and line.palette must be set.
void notice_line(const NoticeLine& line, Ui& ui) {
  const Palette& pal = *line.palette;
  ui.spacing.x = 8.0f;
  const Rect icon = ui.allocate_space(ImVec2(14, 14));
  if (ui.is_visible(icon)) ui.painter().glyph(notice_glyph(line.kind), font_icons(14), icon.GetCenter(), line.icon_color);
  LayoutJob job;
  if (!line.headline.empty()) job.append(line.headline, 0.0f, TextFormat{font_medium(12), pal.text});
  job.append(line.detail, line.headline.empty() ? 0.0f : 4.0f, TextFormat{FontId::proportional(12), pal.text_muted});
  job.wrap_width = std::max(0.0f, ui.available_width());
  const Galley g = layout(job);
  const Rect r = ui.allocate_space(g.size);
  if (ui.is_visible(r)) g.paint(ui.painter(), r.Min);
}

std::function<void(Ui&)> notice_line_boxed(const NoticeLine& line) {
  // The line is captured by copy so the function can outlive the argument; the palette it refers
  // to must still be alive when it runs.
  return [line](Ui& ui) { notice_line(line, ui); };
}

// Contents fill from the right edge, so the first button added is the rightmost. The returned
// rectangle is the area really used, which tells the caller how much room is left.
Rect spaced_child_ui(Ui& ui, const Rect& r, const std::function<void(Ui&)>& contents) {
  Ui c = ui.child(r, Layout::right_to_left(true));
  c.spacing.x = 6.0f;
  if (contents) contents(c);
  return c.min_rect();
}

void responsive_header(Ui& ui, float width, const NoticeLine& line, const std::function<void(Ui&)>& actions) {
  ui.set_width(width - 20.0f);
  ui.set_min_height(28.0f);
  if (width >= NOTICE_STACK_WIDTH) {
    Rect row = ui.available_rect();
    row.Max.y = row.Min.y + ImGui::GetFrameHeight();
    Rect used;
    if (!ui.sizing_pass) {
      // The actions go first because the text gets what they leave: a row of 600 with actions of
      // 150 and spacing 8 leaves 442.
      const Rect acts = spaced_child_ui(ui, row, actions);
      const float line_w = std::max(row.GetWidth() - acts.GetWidth() - ui.spacing.x, 0.0f);
      Ui lc = ui.child(Rect(row.Min, ImVec2(row.Min.x + line_w, row.Max.y)), Layout::left_to_right(true));
      lc.wrap_text = true;
      notice_line(line, lc);
      used = lc.min_rect();
      used.Add(acts);
    } else {
      Ui lc = ui.child(row, Layout::left_to_right(true));
      notice_line(line, lc);
      const Rect lr = lc.min_rect();
      // While sizing, the actions follow the text from the left in an open-ended area; aligning
      // them right would report the whole row instead of the natural width.
      Ui ac = ui.child(Rect(ImVec2(lr.Max.x + ui.spacing.x, row.Min.y), ImVec2(FLT_MAX, row.Max.y)),
                       Layout::left_to_right(true));
      ac.spacing.x = 6.0f;
      if (actions) actions(ac);
      used = lr;
      used.Max.x = lr.Max.x + ui.spacing.x + ac.min_rect().GetWidth();
    }
    // Snaps the edges to steps of 1/32, which a float holds exactly at ordinary screen
    // coordinates: 10.02 becomes 321 / 32 = 10.03125.
    used.Min = ImVec2(std::round(used.Min.x * 32.0f) / 32.0f, std::round(used.Min.y * 32.0f) / 32.0f);
    used.Max = ImVec2(std::round(used.Max.x * 32.0f) / 32.0f, std::round(used.Max.y * 32.0f) / 32.0f);
    ui.allocate_rect(used);
    return;
  }
  const Rect avail = ui.available_rect();
  Ui column = ui.child(avail, Layout::top_down());
  column.spacing.y = 4.0f;
  {
    const Rect cr = column.available_rect();
    Ui row = column.child(Rect(cr.Min, ImVec2(cr.Max.x, cr.Min.y + ImGui::GetFrameHeight())),
                          Layout::left_to_right(true));
    notice_line_boxed(line)(row);
    column.allocate_rect(row.min_rect());
  }
  {
    const Rect cr = column.available_rect();
    // The indent of 22 is the icon's 14 plus the spacing of 8, so the actions start under the
    // text.
    Ui arow = column.child(Rect(ImVec2(cr.Min.x + 22.0f, cr.Min.y), ImVec2(cr.Max.x, cr.Min.y + 28.0f)),
                           Layout::left_to_right(true));
    arow.spacing.x = 6.0f;
    if (actions) actions(arow);
    // With no actions drawn no row is claimed, and the header ends at the text. Otherwise the full
    // height of 28 is kept, even for lower buttons.
    if (arow.min_rect().GetWidth() > 0.0f) {
      column.allocate_rect(Rect(arow.max_rect().Min, ImVec2(arow.min_rect().Max.x, arow.max_rect().Max.y)));
    }
  }
  Rect used = column.min_rect();
  used.Min = ImVec2(std::round(used.Min.x * 32.0f) / 32.0f, std::round(used.Min.y * 32.0f) / 32.0f);
  used.Max = ImVec2(std::round(used.Max.x * 32.0f) / 32.0f, std::round(used.Max.y * 32.0f) / 32.0f);
  ui.allocate_rect(used);
}

// Info notices get no band, so callers must handle the empty result.
std::optional<Color32> notice_band_fill(NoticeKind kind, Color32 icon_color, const Palette& p) {
  if (kind == NoticeKind::Info) return std::nullopt;
  return mix_color(icon_color, p.bg, 0.09f);
}

}  // namespace ui_kit
