/*
 * Paints one-line grid cells: text becomes a LayoutJob, single_row limits it to one row, and the
 * resulting Galley is centred vertically against the left or right edge. Rich cells funnel through
 * rich_grid_cell_job, which returns the painted width, while header and plain cells draw straight
 * to a Painter. The 20 taken off a cell's width is 10 of padding on each side, and the x positions
 * rely on the same 10.
 */
#include <ui_kit/widgets.hpp>

#include <algorithm>
#include <cmath>

#include "widget_util.hpp"

namespace ui_kit {

FontId cell_font(CellFont f) {
  switch (f) {
    case CellFont::Mono: return FontId::monospace(12.5f);
    case CellFont::MonoMedium: return font_mono(12.5f);
    case CellFont::Proportional: return FontId::proportional(13);
  }
  return FontId::monospace(12.5f);
}

namespace {
// Breaking anywhere lets the row fill up mid-word, and newlines do not end it. The max stops a
// cell narrower than its padding from giving a negative wrap width.
void single_row(LayoutJob& job, float limit) {
  job.wrap_width = std::max(0.0f, limit);
  job.max_rows = 1;
  job.break_anywhere = true;
  job.break_on_newline = false;
}
}  // namespace

// Takes the job by value because the row limits are written into it. An empty job paints nothing
// and returns 0.
float rich_grid_cell_job(RichGridCell& cell, LayoutJob job) {
  if (job.text.empty()) return 0.0f;
  single_row(job, cell.rect.GetWidth() - 20.0f);
  const Galley g = layout(job);
  const float x = cell.right_aligned ? cell.rect.Max.x - 10.0f - g.size.x : cell.rect.Min.x + 10.0f;
  g.paint(cell.ui->painter(), ImVec2(x, cell.rect.GetCenter().y - g.size.y / 2.0f));
  return g.size.x;
}

float rich_grid_cell_text(RichGridCell& cell, std::string_view text, const FontId& font, Color32 color) {
  LayoutJob job;
  job.append(text, 0.0f, TextFormat{font, color});
  return rich_grid_cell_job(cell, std::move(job));
}

float rich_grid_cell_text_pair(RichGridCell& cell, std::string_view main, Color32 main_color,
                               std::string_view secondary, Color32 secondary_color, const FontId& font) {
  LayoutJob job;
  job.append(main, 0.0f, TextFormat{font, main_color});
  job.append(secondary, 0.0f, TextFormat{font, secondary_color});
  return rich_grid_cell_job(cell, std::move(job));
}

void grid_header_cell(const Painter& p, const Rect& r, const GridColumn& column, const Palette& pal) {
  LayoutJob job;
  job.append(column.title, 0.0f, TextFormat{font_medium(12), pal.text});
  if (column.unit) job.append(*column.unit, 6.0f, TextFormat{FontId::monospace(10.5f), pal.text_faint});
  single_row(job, r.GetWidth() - 20.0f);
  const Galley g = layout(job);
  const float x = column.right_aligned ? r.Max.x - 10.0f - g.size.x : r.Min.x + 10.0f;
  g.paint(p, ImVec2(x, r.GetCenter().y - g.size.y / 2.0f));
  const float px = ppp();
  // Centres the separator on a physical pixel so it stays sharp. With px = 2 and Max.x = 100,
  // round(198.5) = 199, and 199.5 / 2 = 99.75, so the half-unit line covers 99.5 to 100.
  const float sx = (std::round((r.Max.x - 0.5f) * px - 0.5f) + 0.5f) / px;
  p.line(ImVec2(sx, r.Min.y), ImVec2(sx, r.Max.y), 1.0f / px, pal.border_subtle);
}

void paint_grid_cell(const Painter& p, const Rect& r, const GridCell& cell, bool right_aligned) {
  if (cell.background) p.rect_filled(r, 0.0f, *cell.background);
  const float lead = cell.leading_icon ? 18.0f : 0.0f;
  const float trail = cell.trailing_icon ? 18.0f : 0.0f;
  const float cy = r.GetCenter().y;
  if (cell.text.empty() && cell.secondary.empty()) {
    if (cell.leading_icon) {
      const float x = right_aligned ? r.Max.x - 16.0f : r.Min.x + 16.0f;
      p.glyph(cell.leading_icon->glyph, font_icons(12), ImVec2(x, cy), cell.leading_icon->color);
    }
    return;
  }
  const FontId font = cell_font(cell.font);
  LayoutJob job;
  job.append(cell.text, 0.0f, TextFormat{font, cell.text_color, cell.underline});
  if (!cell.secondary.empty()) job.append(cell.secondary, 0.0f, TextFormat{font, cell.secondary_color});
  single_row(job, r.GetWidth() - 20.0f - lead - trail);
  const Galley g = layout(job);
  // Here x is the start of the whole group, leading icon included. In a right-aligned cell from 0
  // to 100 with 30 of text and both icons, x = 100 - 10 - 18 - 30 - 18 = 24, the text spans 42 to
  // 72 and the trailing icon sits at 82.
  const float x = right_aligned ? r.Max.x - 10.0f - trail - g.size.x - lead : r.Min.x + 10.0f;
  if (cell.leading_icon) p.glyph(cell.leading_icon->glyph, font_icons(12), ImVec2(x + 6.0f, cy), cell.leading_icon->color);
  g.paint(p, ImVec2(x + lead, cy - g.size.y / 2.0f));
  if (cell.trailing_icon) {
    p.glyph(cell.trailing_icon->glyph, font_icons(12), ImVec2(x + lead + g.size.x + 10.0f, cy),
            cell.trailing_icon->color);
  }
}

}  // namespace ui_kit
