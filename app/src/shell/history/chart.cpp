/*
 * Draws a history result as a chart over time and turns the pointer's position into a hover card
 * and, on a click, a selection. One mapping from time and value to pixels serves the guides, gap
 * bands, lines and markers, and the hover code runs the time part backwards. Points are computed
 * relative to the plot and kept between frames in a line object the caller owns, so an unchanged
 * chart is not reduced again. The selection is returned and not stored: the highlight drawn here
 * comes from the one in the results passed in.
 */
#include "lumvar/app/shell/history/chart.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "../chart/draw.hpp"
#include "lumvar/app/shell/chart/plot_model.hpp"
#include "lumvar/app/shell/history/utc_time.hpp"
#include "opc_core/status.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/format.hpp"

namespace lumvar::app::shell::history {

namespace {

using chart::Point;
using draw::text;
using ui_kit::Color32;
using ui_kit::FontId;

std::string value_text(double v, std::uint8_t decimals, const std::string& unit) {
  std::string out;
  ui_kit::format_axis_value(out, decimals, v);
  if (!unit.empty()) out += " " + unit;
  return out;
}

// Each side gets its own pattern of 3 on and 3 off, starting at its first corner. A side 8 long
// gets dashes from 0 to 3 and from 6 to 8, the last one cut at the corner. A side without length
// is left out, since its direction would divide by zero.
void dashed_rect(ImDrawList* dl, ImVec2 a, ImVec2 b, Color32 c) {
  const auto col = ui_kit::to_im_color(c);
  auto dash = [&](ImVec2 p, ImVec2 q) {
    const float len = std::hypot(q.x - p.x, q.y - p.y);
    if (len <= 0) return;
    const ImVec2 d((q.x - p.x) / len, (q.y - p.y) / len);
    for (float s = 0; s < len; s += 6) {
      const float e = std::min(len, s + 3);
      dl->AddLine(ImVec2(p.x + d.x * s, p.y + d.y * s), ImVec2(p.x + d.x * e, p.y + d.y * e), col);
    }
  };
  dash(a, ImVec2(b.x, a.y));
  dash(ImVec2(b.x, a.y), b);
  dash(b, ImVec2(a.x, b.y));
  dash(ImVec2(a.x, b.y), a);
}

// Shows two lines of text beside the pointer, where t2 and t4 are optional second parts that
// follow their line's first part after a gap of 10. The card is as wide as the longer line, at
// least 124, plus 16 of padding.
void hover_card(const std::string& chart_id, const std::string& t1, const std::string& t2, const std::string& t3,
                const std::string& t4, const ui_kit::Palette& pal, float right_edge, float pointer_x, float plot_top) {
  const FontId f = FontId::proportional(11);
  const float line1 = draw::measure(f, t1).x + (t2.empty() ? 0 : 10 + draw::measure(f, t2).x);
  const float line2 = draw::measure(f, t3).x + (t4.empty() ? 0 : 10 + draw::measure(f, t4).x);
  const float w = std::max({line1, 124.0f, line2}) + 16, h = 44;
  float left = pointer_x + 12;
  // A card that would pass the right edge moves to the pointer's left: with the pointer at 500, a
  // width of 140 and an edge at 600, it would end at 652 and starts at 348 instead.
  if (left + w > right_edge) left = pointer_x - 12 - w;
  const ImVec2 a(left, plot_top + 4), b(left + w, plot_top + 4 + h);
  // A layer above the page: the foreground list of the viewport, named by the chart id.
  (void)chart_id;
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  ui_kit::Painter{dl, 1.0f}.shadow(ui_kit::Rect(a, b), 6, pal.shadow);
  draw::fill(dl, a, b, pal.surface, 6);
  dl->AddRect(a, b, ui_kit::to_im_color(pal.border), 6);
  const float fh = draw::measure(f, "Ag").y;
  text(dl, f, ImVec2(a.x + 8, a.y + 14 - fh / 2), pal.text_faint, t1);
  if (!t2.empty()) text(dl, f, ImVec2(a.x + 8 + draw::measure(f, t1).x + 10, a.y + 14 - fh / 2), pal.text, t2);
  text(dl, f, ImVec2(a.x + 8, a.y + 30 - fh / 2), pal.text_muted, t3);
  if (!t4.empty()) text(dl, f, ImVec2(a.x + 8 + draw::measure(f, t3).x + 10, a.y + 30 - fh / 2), pal.text, t4);
}

// Where a time and a value lie on the plot. The line is made in the plot's own frame, from the whole pixel
// left of it and its top, so a plot moved by whole pixels keeps it; the rest of the chart adds that origin.
struct PlotMapping {
  float base = 0, offset = 0, top = 0, width = 0, height = 0;
  std::int64_t t0 = 0, t1 = 0;
  chart::ValueAxis axis;

  // Requires t1 to be greater than t0, or this divides by zero. The time is scaled in double
  // because millisecond timestamps are too large for a float to keep apart. With a span of 1000 ms
  // and a width of 400, a time 250 ms after t0 lies 100 right of the offset.
  float local_x(std::int64_t t) const {
    return offset + static_cast<float>(width * (static_cast<double>(t - t0) / static_cast<double>(t1 - t0)));
  }
  // Screen y grows downwards, so a fraction of 0 lands at the plot's bottom and 1 at its top.
  float local_y(double v) const { return static_cast<float>(height * (1 - axis.fraction(v))); }
  float x_of(std::int64_t t) const { return base + local_x(t); }
  float y_of(double v) const { return top + local_y(v); }
};

// Every drawable row of a run as a point, reduced to a minimum and maximum per pixel column where a run has
// more than two points a column; made again only when the rows or the plot changed. Rows of unknown
// revision are never kept.
const std::vector<std::vector<Point>>& kept_line(KeptChartLine& line, const HistoryResults& r, const PlotMapping& m) {
  // The key leaves out base and top because the points do not contain them; whatever does change a
  // point must be part of it.
  const ChartLineKey key{r.rows_revision, m.offset, m.width, m.height, ui_kit::pixels_per_point(),
                         m.t0,            m.t1,     m.axis.start, m.axis.span};
  if (key.rows_revision != 0 && line.key == key) return line.runs;
  line.key = key;
  line.runs.clear();
  const std::size_t n = r.rows.size();
  const float plot_px = m.width * ui_kit::pixels_per_point();
  std::vector<Point> pts;
  for (const auto& [first, end] : r.runs) {
    pts.clear();
    for (std::size_t i = first; i < end && i < n; ++i) {
      // Skipping such rows is also what makes std::get<double> valid below. The points on either
      // side of a skipped row are joined, as only a new run breaks the line.
      if (!row_drawable(r.rows[i])) continue;
      pts.push_back({m.local_x(r.rows[i].time_ms), m.local_y(std::get<double>(r.rows[i].value))});
    }
    if (pts.empty()) continue;
    // A plot 400 wide at 2 pixels per point has 800 columns, so a run is reduced once it has more
    // than 1600 points.
    if (static_cast<float>(pts.size()) > 2 * plot_px) line.runs.push_back(chart::reduce_per_column(pts));
    else line.runs.push_back(pts);
  }
  return line.runs;
}

}  // namespace

// Returns the empty selection unless this frame's click hit a gap or a row. Layers are painted in
// order, so gap bands lie under the lines and the selected row's marker above them.
HistorySelection history_chart(ImDrawList* dl, ImVec2 min, float max_x, const HistoryResults& r,
                               const SeriesName& series, const std::string& chart_id, KeptChartLine& line_kept,
                               float height) {
  const ui_kit::Palette& pal = ui_kit::palette();
  HistorySelection clicked;
  const ImVec2 area_min(min.x + 12, min.y + 8);
  const ImVec2 area_max(std::max(area_min.x + 120, max_x - 12),
                        area_min.y + std::max(height, kHistoryChartMinHeight) - 12);
  const Color32 line = pal.series_1;

  // The value axis.
  const chart::ValueAxis axis = r.range ? chart::value_axis(r.range->first, r.range->second) : chart::value_axis(0, 1);
  const FontId label_font = FontId::monospace(10.5f);
  // Just the lowest and highest labels are measured to set the left margin, which is at least 48
  // wide.
  const float wider = std::max(draw::measure(label_font, chart::tick_label(axis, 0)).x,
                               draw::measure(label_font, chart::tick_label(axis, axis.intervals)).x);
  const float left = area_min.x + std::max(wider + 14, 48.0f), right = area_max.x - 6;
  const float top = area_min.y + 26, bottom = area_max.y - 18;
  // This must come before front() and back(), which need at least one row. Nothing has been drawn
  // at this point.
  if (r.rows.empty() || right - left < 10) return clicked;
  const std::int64_t t0 = r.rows.front().time_ms;
  // In a processed result the axis runs one interval past the last row: rows at 0, 60000 and
  // 120000 ms with an interval of 60000 end it at 180000. The next line keeps the span above zero
  // when there is a single raw row.
  std::int64_t t1 = r.rows.back().time_ms + (r.processed ? static_cast<std::int64_t>(r.interval_ms) : 0);
  t1 = std::max(t1, t0 + 1);
  const double tspan = static_cast<double>(t1 - t0);
  // The left edge is split into a whole pixel and a remainder, so 60.4 becomes a base of 60 and an
  // offset of 0.4. Scrolling by whole pixels then leaves the kept line's key unchanged.
  const float base = std::floor(left);
  const PlotMapping map{base, left - base, top, right - left, bottom - top, t0, t1, axis};

  // Guides and labels.
  for (int k = 0; k <= axis.intervals; ++k) {
    const float y = std::floor(map.y_of(axis.value(k))) + 0.5f;
    dl->AddLine(ImVec2(left, y), ImVec2(right, y), ui_kit::to_im_color(draw::row_line(pal)));
    const std::string l = chart::tick_label(axis, k);
    const ImVec2 s = draw::measure(label_font, l);
    text(dl, label_font, ImVec2(left - 8 - s.x, y - s.y / 2), pal.text_faint, l);
  }
  for (int k = 0; k <= 4; ++k) {
    // Multiplying before dividing makes the last mark fall exactly on t1: a span of 10 ms gives 0,
    // 2, 5, 7 and 10. The first and last labels are aligned inwards so that they do not stick out
    // past the plot.
    const std::int64_t t = t0 + k * (t1 - t0) / 4;
    const std::string l = format_hour_minute(t);
    const ImVec2 s = draw::measure(label_font, l);
    const float x = map.x_of(t);
    const float lx = k == 0 ? x : k == 4 ? x - s.x : x - s.x / 2;
    text(dl, label_font, ImVec2(lx, area_max.y - 2 - s.y), pal.text_faint, l);
  }

  // Gap bands.
  for (const auto& g : r.gaps) {
    // A band is at least 2 wide, so a very short gap can still be seen. Whether it is the selected
    // one is decided by its start time alone.
    const float xa = map.x_of(g.start_ms), xb = std::max(map.x_of(g.end_ms), xa + 2);
    const bool sel = std::holds_alternative<SelectGap>(r.selection) && std::get<SelectGap>(r.selection).start_ms == g.start_ms;
    draw::fill(dl, ImVec2(xa, top), ImVec2(xb, bottom), ui_kit::fade_color(pal.warning, sel ? 0.22f : 0.10f));
    dashed_rect(dl, ImVec2(xa, top), ImVec2(xb, bottom), ui_kit::fade_color(pal.warning, 0.35f));
  }

  // Lines, one per run, moved to where the plot lies this frame.
  const auto& drawn = kept_line(line_kept, r, map);
  std::vector<ImVec2> placed;
  for (const auto& run : drawn) {
    placed.resize(run.size());
    for (std::size_t i = 0; i < run.size(); ++i) placed[i] = ImVec2(base + run[i].x, top + run[i].y);
    // A polyline needs two points, so a run with a single one is drawn as a dot. Dots on every
    // point depend on the row count of the whole result, not of the run.
    if (placed.size() == 1) dl->AddCircleFilled(placed[0], 2.5f, ui_kit::to_im_color(line));
    if (placed.size() >= 2) dl->AddPolyline(placed.data(), static_cast<int>(placed.size()), ui_kit::to_im_color(line), 0, 1.75f);
    if (r.rows.size() <= 80) {
      for (const auto& p : placed) dl->AddCircleFilled(p, 2.5f, ui_kit::to_im_color(line));
    }
  }

  // The selected row.
  if (const auto* s = std::get_if<SelectRow>(&r.selection); s && s->index < r.rows.size()) {
    const auto& row = r.rows[s->index];
    const float x = std::floor(map.x_of(row.time_ms)) + 0.5f;
    dl->AddLine(ImVec2(x, top), ImVec2(x, bottom), ui_kit::to_im_color(ui_kit::fade_color(pal.accent, 0.55f)));
    if (row_drawable(row)) {
      const ImVec2 c(map.x_of(row.time_ms), map.y_of(std::get<double>(row.value)));
      dl->AddCircleFilled(c, 6, ui_kit::to_im_color(pal.bg));
      dl->AddCircleFilled(c, 4, ui_kit::to_im_color(line));
    }
  }

  // Legend.
  draw::fill(dl, ImVec2(area_min.x, area_min.y + 7), ImVec2(area_min.x + 10, area_min.y + 9), line, 2);
  const FontId lf = FontId::proportional(11);
  const float lw = draw::measure(lf, series.label).x;
  text(dl, lf, ImVec2(area_min.x + 16, area_min.y + 8 - draw::measure(lf, "Ag").y / 2), pal.text_muted, series.label);
  // Searches backwards for the last drawable row, whose value stands beside the series name. The
  // decrement inside the condition lets the unsigned index reach 0 without wrapping; if no row is
  // drawable, no value is shown.
  for (std::size_t i = r.rows.size(); i-- > 0;) {
    if (!row_drawable(r.rows[i])) continue;
    const std::string v = value_text(std::get<double>(r.rows[i].value), r.decimals, series.unit);
    const FontId vf = ui_kit::font_mono(11.5f);
    text(dl, vf, ImVec2(area_min.x + 16 + lw + 6, area_min.y + 8 - draw::measure(vf, "Ag").y / 2), pal.text, v);
    break;
  }

  // Hover and click.
  ImGui::PushID(chart_id.c_str());
  bool hovered = false;
  const bool click = draw::hit("##history-chart", area_min, area_max, &hovered);
  ImGui::PopID();
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  // The hit area covers the whole chart, but only the plot itself, with 6 of slack above and
  // below, reacts. A click on the legend or the axis labels selects nothing.
  if (hovered && mouse.x >= left && mouse.x <= right && mouse.y >= top - 6 && mouse.y <= bottom + 6) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Arrow);
    const auto t = t0 + static_cast<std::int64_t>(tspan * (mouse.x - left) / (right - left));
    // A gap takes precedence over nearby rows. Both its ends count as inside, and the first match
    // wins.
    const HistoryGap* gap = nullptr;
    for (const auto& g : r.gaps) {
      if (g.start_ms <= t && t <= g.end_ms) {
        gap = &g;
        break;
      }
    }
    if (gap) {
      dl->AddLine(ImVec2(std::floor(mouse.x) + 0.5f, top), ImVec2(std::floor(mouse.x) + 0.5f, bottom),
                  ui_kit::to_im_color(draw::hover_line(pal)));
      hover_card(chart_id, fmt::format("{} to {}", format_hour_minute(gap->start_ms), format_hour_minute(gap->end_ms)), "",
                 gap->bad ? "Bad values" : "no data", format_span_ms(gap->end_ms - gap->start_ms), pal, area_max.x,
                 mouse.x, top);
      if (click) clicked = SelectGap{gap->start_ms};
    } else {
      // Finds the row nearest in time, which needs the rows sorted by time. With rows at 100 and
      // 200, a pointer at 140 first finds 200, then steps back since 40 is less than 60. Past the
      // last row, as in a processed result's final interval, the last row is taken.
      const auto it = std::lower_bound(r.rows.begin(), r.rows.end(), t,
                                       [](const HistoryRow& row, std::int64_t v) { return row.time_ms < v; });
      std::size_t i = it == r.rows.end() ? r.rows.size() - 1 : static_cast<std::size_t>(it - r.rows.begin());
      if (it != r.rows.end() && i > 0) {
        const auto after = r.rows[i].time_ms - t, before = t - r.rows[i - 1].time_ms;
        if (!(after < before)) i -= 1;  // the earlier on a tie
      }
      const auto& row = r.rows[i];
      const float x = std::floor(map.x_of(row.time_ms)) + 0.5f;
      dl->AddLine(ImVec2(x, top), ImVec2(x, bottom), ui_kit::to_im_color(draw::hover_line(pal)));
      // A row that cannot be drawn still gets its line and card, with its status in place of a
      // value and no dot.
      std::string v = opc_core::status_code_label(row.status);
      if (row_drawable(row)) {
        const ImVec2 c(map.x_of(row.time_ms), map.y_of(std::get<double>(row.value)));
        dl->AddCircleFilled(c, 5.5f, ui_kit::to_im_color(pal.bg));
        dl->AddCircleFilled(c, 3.5f, ui_kit::to_im_color(line));
        v = value_text(std::get<double>(row.value), r.decimals, series.unit);
      }
      hover_card(chart_id, format_utc_millis(row.time_ms), "", series.label, v, pal, area_max.x, mouse.x, top);
      if (click) clicked = SelectRow{i};
    }
  }
  return clicked;
}

}  // namespace lumvar::app::shell::history
