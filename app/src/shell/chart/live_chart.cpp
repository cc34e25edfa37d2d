/*
 * Draws a live chart with its legend and read-out, a table of figures below it and an inspector
 * where the series are ticked. live_chart leads: it sorts the items, settles the selection, lets
 * the inspector take its space, then has build_series prepare points for paint_chart_plot and
 * fills the table for the same end time. An item's position in the series list picks its colour,
 * so plot, inspector and table must all use that one list. A tick is only noted while drawing and
 * reaches the state at the very end, so one frame shows one selection throughout.
 */
#include "lumvar/app/shell/chart/live_chart.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "draw.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/inspector_details.hpp"
#include "lumvar/app/shell/page_inspector.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/format.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::chart {

namespace {

using draw::text;
using ui_kit::Color32;
using ui_kit::FontId;

// A value without a unit gets no trailing space.
std::string value_text(float v, std::uint16_t decimals, const std::string& unit) {
  std::string out;
  ui_kit::format_axis_value(out, decimals, v);
  if (!unit.empty()) out += " " + unit;
  return out;
}

}  // namespace

// Position is the place in the series list, not a property of the item, so removing an earlier
// series shifts the colours of those after it. A fifth series would repeat the first colour. The
// light and dark lists pair up by index.
Color32 series_colour(std::size_t position, bool dark) {
  static const Color32 light[4] = {Color32::rgb(42, 120, 214), Color32::rgb(235, 104, 52), Color32::rgb(27, 175, 122),
                                   Color32::rgb(123, 97, 209)};
  static const Color32 darkc[4] = {Color32::rgb(57, 135, 229), Color32::rgb(217, 89, 38), Color32::rgb(25, 158, 112),
                                   Color32::rgb(139, 111, 224)};
  return (dark ? darkc : light)[position % 4];
}

// Every series is sampled against the same end time, so points counted back from the newest line
// up across series. A series without samples keeps its entry with no points; dropping it would
// shift the colours and legend of the rest.
std::vector<ChartSeries> build_series(std::span<const ChartItem* const> series, std::size_t points, std::int64_t step_ms,
                                      bool dark) {
  std::vector<ChartSeries> out;
  const auto end = end_time(series);
  for (std::size_t i = 0; i < series.size(); ++i) {
    ChartSeries s;
    s.label = chart_label(*series[i]);
    s.unit = series[i]->unit;
    s.colour = series_colour(i, dark);
    if (end && series[i]->samples) s.points = hold_points(*series[i]->samples, *end, step_ms, points);
    out.push_back(std::move(s));
  }
  return out;
}

// Series may differ in length; they are aligned at the right, where the newest point lies. With
// fewer than two points in the longest series, only value lines and legend appear. The margins
// hold the value labels at the left, the legend above and the time labels below.
void paint_chart_plot(ImDrawList* dl, ImVec2 min, float width, std::span<const ChartSeries> series, std::int64_t step_ms,
                      std::optional<std::uint16_t> decimals, const std::string& id, float height, TimeBase time_base) {
  const ui_kit::Palette& pal = ui_kit::palette();
  // At 120 px the margins of 48 and 6 still leave a plot 66 px wide, which keeps w positive for
  // the divisions by it. Height has no such floor here; live_chart passes at least kPlotMinHeight.
  const float w_all = std::max(120.0f, width);
  const ImVec2 max(min.x + w_all, min.y + height);
  const float left = min.x + 48, right = max.x - 6, top = min.y + 26, bottom = max.y - 18;
  const float w = right - left, h = bottom - top;
  std::size_t S = 0;
  for (const auto& s : series) S = std::max(S, s.points.size());
  std::vector<std::span<const float>> spans;
  // The spans refer to the points inside series and copy nothing, so they hold only while series
  // does.
  for (const auto& s : series) spans.emplace_back(s.points);
  const ValueAxis axis = value_axis_of(spans);
  const std::uint16_t value_decimals = decimals.value_or(axis.tick_decimals);
  // Screen y grows downwards, so the fraction is inverted: with h at 200, a fraction of 0.25 lands
  // 150 px below top.
  auto y_of = [&](double v) { return top + static_cast<float>(h * (1 - axis.fraction(v))); };
  const FontId lf = FontId::monospace(10.5f);
  // One more line than there are intervals, so both ends of the axis are labelled.
  for (int i = 0; i <= axis.intervals; ++i) {
    const float y = std::floor(y_of(axis.value(i))) + 0.5f;
    dl->AddLine(ImVec2(left, y), ImVec2(right, y), ui_kit::to_im_color(draw::row_line(pal)));
    const std::string l = tick_label(axis, i);
    const ImVec2 sz = draw::measure(lf, l);
    text(dl, lf, ImVec2(left - 8 - sz.x, y - sz.y / 2), pal.text_faint, l);
  }
  if (S >= 2) {
    // In each label k counts steps back from the newest point. For S of 60 the middle label has
    // mid 29 and k 30, and sits at 29/59 of the width, so it names the time of a real point rather
    // than the exact centre.
    const std::int64_t mid = static_cast<std::int64_t>((S - 1) / 2);
    const struct {
      std::int64_t k;
      float x;
      int align;
    } labels[] = {{static_cast<std::int64_t>(S - 1), left, 0},
                  {static_cast<std::int64_t>(S - 1) - mid, left + w * static_cast<float>(mid) / static_cast<float>(S - 1), 1},
                  {0, right, 2}};
    for (const auto& l : labels) {
      const std::string t = relative_time_label(step_ms, l.k, time_base);
      const ImVec2 sz = draw::measure(lf, t);
      // The outer labels are aligned inwards so that they stay within the plot's sides; the middle
      // one is centred on its point.
      const float x = l.align == 0 ? l.x : l.align == 1 ? l.x - sz.x / 2 : l.x - sz.x;
      text(dl, lf, ImVec2(x, max.y - 2 - sz.y), pal.text_faint, t);
    }
    // Keeps roughly one to two points per pixel in long series: 2000 points on 500 px give a
    // stride of 4. Skipped points are not averaged, so a short spike between two kept points is
    // not drawn.
    const std::size_t stride = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<float>(S) / std::max(w, 1.0f)));
    std::vector<ImVec2> pts;
    for (const auto& s : series) {
      const std::size_t n = s.points.size();
      // One point makes no line, though the read-out can still mark it.
      if (n < 2) continue;
      pts.clear();
      pts.reserve(n / stride + 2);
      auto at = [&](std::size_t k) {
        // S - n shifts a shorter series to the right. With S of 60 and n of 20, its first point
        // takes slot 40 and its last slot 59, the right edge.
        return ImVec2(left + w * static_cast<float>(k + S - n) / static_cast<float>(S - 1), y_of(s.points[k]));
      };
      for (std::size_t k = 0; k < n; k += stride) pts.push_back(at(k));
      // The newest point must be drawn even when the stride steps over it: 10 points at stride 4
      // yield 0, 4 and 8, then 9 is added here.
      if ((n - 1) % stride != 0) pts.push_back(at(n - 1));
      dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), ui_kit::to_im_color(s.colour), 0, 1.75f);
    }
  }
  // Legend.
  {
    float x = min.x;
    const float cy = min.y + 8;
    for (std::size_t i = 0; i < series.size(); ++i) {
      const auto& s = series[i];
      // The legend shows the newest point, or no value when the series has none.
      const std::string v = s.points.empty() ? "" : value_text(s.points.back(), value_decimals, s.unit);
      const float lw = draw::measure(FontId::proportional(11), s.label).x;
      const float vw = draw::measure(ui_kit::font_mono(11.5f), v).x;
      // An entry is a 10 px dash, a gap of 6, the label, another 6 and the value. The first that
      // does not fit ends the legend, and the count includes it: stopping at index 2 of 4 shows
      // +2, provided that text fits itself.
      if (x + 16 + lw + 6 + vw > max.x) {
        const std::string more = fmt::format("+{}", series.size() - i);
        if (x + draw::measure(FontId::proportional(11), more).x <= max.x) {
          text(dl, FontId::proportional(11), ImVec2(x, cy - 7), pal.text_faint, more);
        }
        break;
      }
      draw::fill(dl, ImVec2(x, cy - 1), ImVec2(x + 10, cy + 1), s.colour, 1);
      text(dl, FontId::proportional(11), ImVec2(x + 16, cy - 7), pal.text_muted, s.label);
      text(dl, ui_kit::font_mono(11.5f), ImVec2(x + 16 + lw + 6, cy - 7.5f), pal.text, v);
      x += 16 + lw + 6 + vw + 14;
    }
  }
  // Read-out.
  ImGui::PushID(id.c_str());
  bool hovered = false;
  // One invisible button covers the whole chart. The id pushed before it keeps this fixed name
  // distinct when several charts share a window.
  draw::hit("##plot", min, max, &hovered);
  ImGui::PopID();
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  // The 6 px of slack above and below let the mouse reach values lying on the plot's edges.
  if (S >= 2 && hovered && mouse.x >= left && mouse.x <= right && mouse.y >= top - 6 && mouse.y <= bottom + 6) {
    // Picks the nearest slot: with S of 5 and w of 400, a mouse 130 px from left gives 1.3 and so
    // slot 1.
    const auto i = static_cast<std::size_t>(std::clamp(std::round(static_cast<float>(S - 1) * (mouse.x - left) / w), 0.0f,
                                                       static_cast<float>(S - 1)));
    const float x = std::floor(left + w * static_cast<float>(i) / static_cast<float>(S - 1)) + 0.5f;
    dl->AddLine(ImVec2(x, top), ImVec2(x, bottom), ui_kit::to_im_color(draw::hover_line(pal)));
    struct Row {
      std::string label, value;
      Color32 colour;
    };
    std::vector<Row> rows;
    for (const auto& s : series) {
      const std::size_t n = s.points.size();
      // Skips a series that does not reach back to this slot. The sum avoids an unsigned
      // subtraction that would wrap. With S of 60 and n of 20, slot 10 is skipped and slot 45 maps
      // to point 5.
      if (i + n < S) continue;
      const std::size_t k = i + n - S;
      const ImVec2 c(left + w * static_cast<float>(i) / static_cast<float>(S - 1), y_of(s.points[k]));
      // The larger disc beneath gives the coloured dot a rim that sets it off from the lines.
      dl->AddCircleFilled(c, 5.5f, ui_kit::to_im_color(pal.dark ? Color32::rgb(30, 31, 34) : Color32::rgb(255, 255, 255)));
      dl->AddCircleFilled(c, 3.5f, ui_kit::to_im_color(s.colour));
      rows.push_back({s.label, value_text(s.points[k], value_decimals, s.unit), s.colour});
    }
    const std::string header = readout_time_label(step_ms, static_cast<std::int64_t>(S - 1 - i), time_base);
    const FontId f = FontId::proportional(11), mf = FontId::monospace(11);
    float inner = std::max(124.0f, draw::measure(mf, header).x);
    // 26 is the 16 px before the label plus at least 10 between label and value.
    for (const auto& r : rows) inner = std::max(inner, 26 + draw::measure(f, r.label).x + draw::measure(mf, r.value).x);
    const float hh = draw::measure(mf, header).y;
    // Follows the drawing below: 6 px, the header, 3 px, 16 for each row and 6 at the bottom.
    const float bw = inner + 16, bh = hh + 6 + 3 + 16 * static_cast<float>(rows.size()) + 6;
    float bx = mouse.x + 12;
    // The box moves to the other side of the mouse when it would pass the chart's right edge.
    if (bx + bw > max.x) bx = mouse.x - 12 - bw;
    const ImVec2 a(bx, top + 4), b(bx + bw, top + 4 + bh);
    // The foreground list lies above the window's content and outside the clip rectangle
    // live_chart pushes on dl, so the box is not cut at the plot's edge.
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    ui_kit::Painter{fg, 1.0f}.shadow(ui_kit::Rect(a, b), 6, pal.shadow);
    draw::fill(fg, a, b, pal.surface, 6);
    fg->AddRect(a, b, ui_kit::to_im_color(pal.border), 6);
    text(fg, mf, ImVec2(a.x + 8, a.y + 6), pal.text_faint, header);
    float ry = a.y + 6 + hh + 3;
    for (const auto& r : rows) {
      draw::fill(fg, ImVec2(a.x + 8, ry + 7), ImVec2(a.x + 18, ry + 9), r.colour, 1);
      text(fg, f, ImVec2(a.x + 24, ry + 1), pal.text_muted, r.label);
      text(fg, mf, ImVec2(b.x - 8 - draw::measure(mf, r.value).x, ry + 1), pal.text, r.value);
      ry += 16;
    }
  }
}

// Draws the tick list and below it the items that cannot be charted, and returns the height used.
// It leaves the state untouched and reports a changed tick through toggle. Two items and nothing
// uncharted take 6 + 52 + 6, or 64 px.
float chart_series_inspector(ImDrawList* dl, ImVec2 at, float width, const std::string& id,
                             const std::vector<const ChartItem*>& chartable_items,
                             const std::vector<const ChartItem*>& series, const std::vector<const ChartItem*>& not_charted,
                             const ChartState& state, std::optional<std::uint32_t>& toggle) {
  const ui_kit::Palette& pal = ui_kit::palette();
  const float right = at.x + width;
  float y = at.y + 6;
  ui_kit::Ui root = ui_kit::Ui::window();
  for (std::size_t i = 0; i < chartable_items.size(); ++i) {
    const ChartItem& item = *chartable_items[i];
    // Compares addresses, not contents, so series and chartable_items must point into the same
    // item storage, as they do in live_chart. A copied item would never appear ticked.
    const auto pos = std::find(series.begin(), series.end(), &item);
    bool ticked = pos != series.end();
    // A ticked item stays enabled so that it can be cleared once four are chosen. Four is also the
    // number of distinct colours in series_colour.
    const bool enabled = ticked || !state.selection || state.selection->size() < 4;
    // The row's id is built from the item's handle, not its index, so it stays with the item when
    // the list changes.
    ui_kit::Ui row = root.child(ui_kit::Rect(ImVec2(at.x + 12, y), ImVec2(right - 40, y + 26)), ui_kit::Layout::left_to_right(true),
                                ui_kit::id_with(ui_kit::id_of(id + "-series"), static_cast<int>(item.handle)));
    const auto r = ui_kit::checkbox(row, ticked, chart_label(item), FontId::proportional(13), false, enabled, 26);
    if (r.changed) toggle = item.handle;
    paint::tooltip(r.rect.Min, r.rect.Max, !enabled && r.hovered, "Four series at most: clear one first");
    // The right end holds the series colour for a ticked item and the unit otherwise. The index of
    // the match in series is what series_colour expects.
    if (ticked) {
      const auto p = static_cast<std::size_t>(pos - series.begin());
      dl->AddCircleFilled(ImVec2(right - 16, y + 13), 4, ui_kit::to_im_color(series_colour(p, pal.dark)));
    } else {
      const ImVec2 us = draw::measure(FontId::proportional(12), item.unit);
      text(dl, FontId::proportional(12), ImVec2(right - 12 - us.x, y + 6), pal.text_faint, item.unit);
    }
    y += 26;
  }
  if (!not_charted.empty()) {
    y = details::section(dl, at.x, right, y + 2, "Not charted", "not numbers", false, pal);
    // These rows show name and current value only and have no tick box.
    for (const ChartItem* item : not_charted) {
      text(dl, FontId::proportional(13), ImVec2(at.x + 12, y + 4), pal.text_muted, chart_label(*item));
      const std::string t = value_cell_text(item->value);
      const ImVec2 ts = draw::measure(FontId::proportional(12), t);
      text(dl, FontId::proportional(12), ImVec2(right - 12 - ts.x, y + 5), pal.text_faint, t);
      y += 24;
    }
    const std::string note = fmt::format("{} {} Boolean, enumerations, text or arrays and are not charted.",
                                         not_charted.size(), not_charted.size() == 1 ? "item is" : "items are");
    y = details::note(dl, at.x, right, y, 0xE0F9, note, false, pal);
  }
  return y + 6 - at.y;
}

void live_chart(ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& id, std::span<const ChartItem> items,
                ChartState& state, std::size_t points, std::int64_t step_ms, const ChartCaptions& captions) {
  const ui_kit::Palette& pal = ui_kit::palette();
  // Both lists hold pointers into items, which must stay in place for the whole call.
  std::vector<const ChartItem*> chartable_items, not_charted;
  for (const auto& item : items) (chartable(item) ? chartable_items : not_charted).push_back(&item);
  if (chartable_items.empty()) {
    draw::empty_state(dl, min, max, 0xE2A5, "Nothing to chart", "None of the items carries a number.", pal);
    return;
  }
  // Must come before series_items, which picks the series from the state this call has worked on.
  resolve_selection(state, items);
  const auto series = series_items(state, items);
  // Inspector: the series to chart, in the kit's panel; the chart takes what it leaves.
  std::optional<std::uint32_t> toggle;
  PageInspector in;
  in.id = id + "-series-inspector";
  in.title = "Series";
  in.subtitle = fmt::format("{} of {}", series.size(), chartable_items.size());
  // Captures locals by reference, so the callback is valid only during this call. It gets the same
  // series list as the plot and table.
  in.body = [&](ImDrawList* bdl, ImVec2 at, float width) {
    return chart_series_inspector(bdl, at, width, id, chartable_items, series, not_charted, state, toggle);
  };
  in.foot = std::pair{captions.inspector_foot, std::string()};
  // Runs before the chart is laid out, because the rectangle it leaves sets the chart's right and
  // bottom edges.
  const ImRect rest = page_inspector(min, max, in).rest;
  const float chart_right = rest.Max.x, chart_bottom = rest.Max.y;
  dl->PushClipRect(rest.Min, rest.Max, true);

  // Chart area.
  float y = min.y;
  std::string names;
  for (std::size_t i = 0; i < series.size(); ++i) names += (i ? ", " : "") + series[i]->display_name;
  text(dl, ui_kit::font_semibold(11), ImVec2(min.x + 12, y + 9), pal.text_muted, series.empty() ? "No series" : names);
  text(dl, FontId::proportional(11), ImVec2(min.x + 20 + draw::measure(ui_kit::font_semibold(11), series.empty() ? "No series" : names).x, y + 9),
       pal.text_faint, captions.header_hint);
  y += 30;
  const auto end = end_time(series);
  // Without an end time no sample can be placed on the time axis, so chosen series still waiting
  // for data get their own message.
  if (series.empty() || !end) {
    draw::empty_state(dl, ImVec2(min.x, y), ImVec2(chart_right, chart_bottom), 0xE2A5,
                      series.empty() ? "No series" : "Waiting for values",
                      series.empty() ? "Pick items on the right."
                                     : "The chart starts with the first notification of the chosen items.",
                      pal);
  } else {
    std::uint16_t decimals = 0;
    // The plot shows all its values with the largest number of decimals among the series, while
    // the table uses each item's own.
    for (const ChartItem* s : series) decimals = std::max<std::uint16_t>(decimals, s->decimals);
    const auto built = build_series(series, points, step_ms, pal.dark);
    // The plot takes the height the series table and the units notice leave: a tall window
    // gets a tall plot, and a page left short by a stacked inspector keeps the time axis and
    // the table in view (the plot gives up height first, down to its least).
    const auto keys = unit_keys(series);
    const std::string mixed = keys.size() >= 2 ? mixed_units_message(keys) : std::string();
    // The 8 px are the gaps of 4 above and below the box. The width must equal the one given to
    // notice_box below, or a different wrap would make this height wrong.
    const float notice_height =
        keys.size() >= 2 ? 8 + draw::notice_box_height(chart_right - min.x - 8, "Mixed units", mixed) : 0;
    // A 28 px header plus 26 px per series: three series need 106.
    const float table_height = 28 + 26 * static_cast<float>(series.size());
    // The plot at its least and the whole table stay above a stacked panel.
    keep_page_content(in.id, min.y, y + kPlotMinHeight + 20 + notice_height + table_height);
    // With 600 px left, three series and no notice, the plot gets 600 - 20 - 106, or 474 px. When
    // that falls below the minimum, the table is pushed down and the clip rectangle cuts what does
    // not fit.
    const float plot_height = std::max(kPlotMinHeight, chart_bottom - y - 20 - table_height - notice_height);
    paint_chart_plot(dl, ImVec2(min.x + 12, y + 8), chart_right - min.x - 24, built, step_ms, decimals, id + "-plot",
                     plot_height, captions.time_base);
    y += plot_height + 12;
    if (keys.size() >= 2) {
      // notice_box adds 10 px on the left itself, so starting at 2 lines the frame up with the
      // plot at 12.
      y += 4 + draw::notice_box(dl, ImVec2(min.x + 2, y + 4), chart_right - min.x - 8, 0, "Mixed units", mixed, pal) + 4;
      draw::hline(dl, min.x, chart_right, y, pal.border);
    }
    // The series table.
    const float tw = chart_right - min.x;
    // Four number columns and the unit take 414 px and the series column gets the rest: 286 of
    // 700. Below 534 px it stays at 120 and the right-hand columns are clipped.
    const float fixed = 86 * 4 + 70;
    const float cols[] = {std::max(120.0f, tw - fixed), 86, 86, 86, 86, 70};
    const char* titles[] = {"series", captions.latest_title.c_str(), "min", "avg", "max", "unit"};
    draw::fill(dl, ImVec2(min.x, y), ImVec2(chart_right, y + 28),
               pal.dark ? Color32::rgb(43, 45, 48) : Color32::rgb(255, 255, 255));
    float x = min.x;
    for (int c = 0; c < 6; ++c) {
      const ImVec2 ts = draw::measure(FontId::proportional(11), titles[c]);
      // The number columns are right-aligned, as their values are below.
      const bool right = c >= 1 && c <= 4;
      text(dl, FontId::proportional(11), ImVec2(right ? x + cols[c] - 12 - ts.x : x + 12, y + 8), pal.text_muted, titles[c]);
      x += cols[c];
    }
    y += 28;
    draw::hline(dl, min.x, chart_right, y - 1, pal.border);
    for (std::size_t i = 0; i < series.size(); ++i) {
      const ChartItem& item = *series[i];
      // Takes the same end, step and point count as build_series, so the figures describe the time
      // span the plot covers.
      const SeriesStats st = series_stats(item, *end, step_ms, points);
      dl->AddCircleFilled(ImVec2(min.x + 18, y + 13), 4, ui_kit::to_im_color(series_colour(i, pal.dark)));
      text(dl, FontId::proportional(13), ImVec2(min.x + 30, y + 5), pal.text, item.display_name);
      if (item.label && !item.label->empty()) {
        const float lx = min.x + 30 + draw::measure(FontId::proportional(13), item.display_name).x + 6;
        // The label is left out whole if it would reach into the first number column.
        if (lx + draw::measure(FontId::proportional(12), *item.label).x < min.x + cols[0]) {
          text(dl, FontId::proportional(12), ImVec2(lx, y + 6), pal.text_faint, *item.label);
        }
      }
      float cx = min.x + cols[0];
      // The order must match the titles and widths of columns 1 to 4.
      const std::optional<double> nums[] = {st.latest, st.min, st.avg, st.max};
      for (int c = 0; c < 4; ++c) {
        // A missing figure keeps this placeholder; a present one replaces it.
        std::string t = "\xE2\x80\x94";
        if (nums[c]) {
          t.clear();
          ui_kit::format_axis_value(t, item.decimals, *nums[c]);
        }
        const ImVec2 ts = draw::measure(FontId::monospace(12.5f), t);
        text(dl, FontId::monospace(12.5f), ImVec2(cx + cols[c + 1] - 12 - ts.x, y + 5),
             c == 0 && nums[c] ? draw::number_colour(pal) : pal.text, t);
        cx += cols[c + 1];
      }
      // After the four steps above, cx is the left edge of the unit column.
      text(dl, FontId::proportional(12), ImVec2(cx + 12, y + 6), pal.text_faint, item.unit);
      y += 26;
      draw::hline(dl, min.x, chart_right, y - 1, draw::row_line(pal));
    }
  }
  dl->PopClipRect();
  // Applied last because the lists and colours drawn above rest on the earlier selection; the
  // change shows in the next frame.
  if (toggle) apply_toggle(state, *toggle);
}

}  // namespace lumvar::app::shell::chart
