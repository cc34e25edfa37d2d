/*
 * Lays out and paints the kit's composite rows, from badge labels and headings to the six-tile
 * strip, the switch, the checkbox and the connection chip. A widget usually lays out its text
 * first, because the measured galleys decide how large an area to ask the Ui for, and then paints
 * at fixed offsets from the rectangle that comes back. The space is claimed even when the
 * rectangle turns out not to be visible, so what follows keeps its place. The switch and the
 * checkbox flip the caller's bool before they paint, so a click shows in the same frame. No state
 * is held here; the switch's animation lives in the kit's state under the response id.
 */
#include <ui_kit/widgets.hpp>

#include <algorithm>
#include <cmath>

#include <ui_kit/context.hpp>
#include <ui_kit/palette.hpp>

#include "widget_util.hpp"

namespace ui_kit {

// ---- Small shared pieces -------------------------------------------------------------------

Response connection_label_row(Ui& ui, Color32 color, std::string_view chip, std::string_view name,
                              std::string_view secondary, const Palette& pal) {
  // The name is laid out first and uncut, since its width decides what is left for the secondary
  // text.
  const Galley ng = detail::one_line(name, FontId::proportional(12), pal.text);
  std::optional<Galley> sg;
  if (!secondary.empty()) {
    // The secondary text gives way first when the row is narrower than the whole line.
    const float room = ui.available_width() - (20.0f + ng.size.x + 6.0f);
    const std::string text = std::string("\xC2\xB7 ").append(secondary);
    // With 200 px available and a name 100 px wide, room is 200 - (20 + 100 + 6) = 74 px. If the
    // width is unbounded or the name leaves no room, the text is laid out uncut instead of being
    // cut to nothing.
    sg = std::isfinite(room) && room > 0 ? detail::one_line_cut(text, FontId::proportional(12), pal.text_muted, room)
                                         : detail::one_line(text, FontId::proportional(12), pal.text_muted);
  }
  const float h = std::max(14.0f, std::max(ng.size.y, sg ? sg->size.y : 0.0f));
  // These parts must add up to the paint offsets below: the badge takes 14 px, the name starts at
  // 20, and the secondary text starts at 26 plus the name's width.
  const float w = 14.0f + 6.0f + ng.size.x + (sg ? 6.0f + sg->size.x : 0.0f);
  const Response r = ui.allocate(ImVec2(w, h), Sense::Hover);
  if (!ui.is_visible(r.rect)) return r;
  const Painter p = ui.painter();
  const float cy = r.rect.GetCenter().y;
  const float x = r.rect.Min.x;
  paint_badge(p, Rect(ImVec2(x, cy - 7.0f), ImVec2(x + 14.0f, cy + 7.0f)), color, chip, true);
  ng.paint(p, ImVec2(x + 20.0f, cy - ng.size.y / 2.0f));
  if (sg) sg->paint(p, ImVec2(x + 26.0f + ng.size.x, cy - sg->size.y / 2.0f));
  return r;
}

Response mono_label(Ui& ui, std::string_view text, Color32 color) {
  const Galley g = detail::one_line(text, FontId::monospace(12), color);
  // An empty text still claims an area 1 px wide.
  const Response r = ui.allocate(ImVec2(std::max(g.size.x, 1.0f), g.size.y), Sense::Hover);
  if (ui.is_visible(r.rect)) g.paint(ui.painter(), r.rect.Min);
  return r;
}

// Only builds the job: the wrap width stays at its default, and layout and painting are left to
// the caller. The blanks between the runs have to be part of the strings passed in.
LayoutJob mixed_heading_job(std::string_view lead, std::string_view code, std::string_view tail, Color32 color) {
  LayoutJob job;
  job.append(lead, 0.0f, TextFormat{font_semibold(15), color});
  job.append(code, 0.0f, TextFormat{font_mono(14), color});
  job.append(tail, 0.0f, TextFormat{font_semibold(15), color});
  return job;
}

Response icon_label_pair(Ui& ui, std::string_view glyph, std::string_view label, Color32 color) {
  const Galley lg = detail::one_line(label, FontId::proportional(11), color);
  const float h = std::max(12.0f, lg.size.y);
  const Response r = ui.allocate(ImVec2(12.0f + 4.0f + lg.size.x, h), Sense::Hover);
  if (!ui.is_visible(r.rect)) return r;
  const Painter p = ui.painter();
  const float cy = r.rect.GetCenter().y;
  // The glyph is centred in a 12 px slot, hence the 6; the label starts at 16, after the slot and
  // the 4 px gap.
  p.glyph(glyph, font_icons(12), ImVec2(r.rect.Min.x + 6.0f, cy), color);
  lg.paint(p, ImVec2(r.rect.Min.x + 16.0f, cy - lg.size.y / 2.0f));
  return r;
}

// ---- Section header, paragraph, stat strip -----------------------------------------------

Response section_header(Ui& ui, std::string_view title, std::optional<std::string_view> hint, bool first) {
  const Palette& pal = ui.palette();
  // The first header of a list has neither this gap nor the rule, as there is nothing above to
  // separate it from.
  if (!first) ui.add_space(6.0f);
  const float w = ui.available_width();
  const Response r = ui.allocate(ImVec2(w, 30.0f), Sense::Hover);
  const Painter p = ui.painter();
  if (!first) {
    const float y = snap_to_pixel_center(r.rect.Min.y + 0.5f, ppp());
    p.line(ImVec2(r.rect.Min.x, y), ImVec2(r.rect.Max.x, y), 1.0f / ppp(), pal.border_subtle);
  }
  const float cy = r.rect.GetCenter().y;
  // The title is cut to leave 12 px on both sides of the row.
  const Galley tg = detail::one_line_cut(title, font_semibold(11), pal.text_muted, w - 24.0f);
  tg.paint(p, ImVec2(r.rect.Min.x + 12.0f, cy - tg.size.y / 2.0f));
  if (hint) {
    const Galley hg = detail::one_line(*hint, FontId::proportional(11), pal.text_faint);
    // The hint follows the title's measured end: 18 is the 12 px inset plus a 6 px gap.
    hg.paint(p, ImVec2(r.rect.Min.x + 18.0f + tg.size.x, cy - hg.size.y / 2.0f));
  }
  return r;
}

Response paragraph(Ui& ui, std::string_view text, const FontId& font, Color32 color) {
  const float w = ui.available_width();
  LayoutJob job;
  job.append(text, 0.0f, TextFormat{font, color});
  job.wrap_width = w;
  // The line height scales with the font, so 12 pt text gets lines of 17.4. switch_row uses the
  // same ratio with the products written out.
  const auto lh = layout_with_line_height(std::move(job), 1.45f * font.size);
  // The whole available width is claimed even when the text is shorter; the height follows from
  // the wrapped lines.
  const Response r = ui.allocate(ImVec2(w, lh.galley.size.y), Sense::Hover);
  if (ui.is_visible(r.rect)) lh.galley.paint(ui.painter(), ImVec2(r.rect.Min.x, r.rect.Min.y + lh.offset));
  return r;
}

StatStripGrid stat_strip_grid(float width) {
  // A tile gets at least 136 px where the width allows it. A width of 500 gives floor(3.67) = 3
  // columns and (6 + 2) / 3 = 2 rows; 700 gives 5 columns and, rounded up, 2 rows. The lower bound
  // of 1 also keeps the division below from dividing by zero.
  const int columns = std::clamp(static_cast<int>(std::floor(width / 136.0f)), 1, 6);
  return {columns, (6 + columns - 1) / columns};
}

void stat_strip(Ui& ui, std::span<const StatTile, 6> tiles) {
  const Palette& pal = ui.palette();
  const float W = ui.available_width();
  const StatStripGrid grid = stat_strip_grid(W);
  // The strip is one allocation, and the tiles are placed inside it by hand, 60 px to a row.
  const Response strip = ui.allocate(ImVec2(W, static_cast<float>(grid.rows) * 60.0f), Sense::Hover);
  const Painter p = ui.painter();
  const float px = ppp();
  const float line_w = 1.0f / px;
  const float by = snap_to_pixel_center(strip.rect.Max.y - 0.5f, px);
  p.line(ImVec2(strip.rect.Min.x, by), ImVec2(strip.rect.Max.x, by), line_w, pal.border);
  if (!ui.is_visible(strip.rect)) return;
  const float tile_w = W / static_cast<float>(grid.columns);
  for (int i = 0; i < 6; ++i) {
    const StatTile& t = tiles[static_cast<std::size_t>(i)];
    // Tiles fill row by row: with 4 columns, tile 5 lands in column 1 of row 1.
    const int col = i % grid.columns, row = i / grid.columns;
    const float left = strip.rect.Min.x + static_cast<float>(col) * tile_w;
    const float top = strip.rect.Min.y + static_cast<float>(row) * 60.0f;
    // The tile stops at 59 of its 60 px, so the hover fill leaves the last pixel to the rule
    // beneath it.
    const Rect tr(ImVec2(left, top), ImVec2(left + tile_w, top + 59.0f));
    if (t.clickable) {
      // Mixing the index into the strip's id gives each tile an id of its own that stays the same
      // from frame to frame.
      const Response tr_resp = ui.interact(tr, id_with(strip.id, i), Sense::Click);
      if (tr_resp.hovered) p.rect_filled(tr, 0.0f, pal.fill_faint);
    }
    // No divider follows the last column, nor the last tile, which may end its row early.
    if (col != grid.columns - 1 && i != 5) {
      const float x = snap_to_pixel_center(tr.Max.x - 0.5f, px);
      p.line(ImVec2(x, tr.Min.y), ImVec2(x, tr.Max.y), line_w, pal.border_subtle);
    }
    // The last row needs no rule, because the strip's bottom border already runs there.
    if (row != grid.rows - 1) {
      const float y = snap_to_pixel_center(top + 59.5f, px);
      p.line(ImVec2(tr.Min.x, y), ImVec2(tr.Max.x, y), line_w, pal.border_subtle);
    }
    const float x0 = left + 12.0f;
    float label_x = x0;
    if (t.tile_icon) {
      p.glyph(*t.tile_icon, font_icons(12), ImVec2(x0 + 6.0f, top + 15.0f), pal.text_muted);
      label_x = x0 + 17.0f;
    }
    // The label gives up the same 17 px that the icon moved it by, so its right inset stays at 12.
    // A 136 px tile with an icon leaves 136 - 24 - 17 = 95 px.
    const Galley lg = detail::one_line_cut(t.label, FontId::proportional(11), pal.text_muted,
                                           tile_w - 24.0f - (label_x - x0));
    lg.paint(p, ImVec2(label_x, top + 15.0f - lg.size.y / 2.0f));
    const Galley vg = detail::one_line_cut(t.value, font_mono(13), t.value_color.value_or(pal.text), tile_w - 24.0f);
    vg.paint(p, ImVec2(x0, top + 31.0f - vg.size.y / 2.0f));
    const Galley dg = detail::one_line_cut(t.detail, FontId::proportional(11), pal.text_faint, tile_w - 24.0f);
    dg.paint(p, ImVec2(x0, top + 47.0f - dg.size.y / 2.0f));
  }
}

// ---- Switch and checkbox -----------------------------------------------------------------------

float ease_out_expo(float t) { return t >= 1.0f ? 1.0f : 1.0f - std::pow(2.0f, -10.0f * t); }

Response switch_row(Ui& ui, bool& value, std::string_view title, std::optional<std::string_view> description) {
  const Palette& pal = ui.palette();
  const float W = ui.available_width();
  // The text starts at 40, after the 30 px track and a 10 px gap. The floor of 60 keeps the wrap
  // width usable in a very narrow row: 200 px gives 160, but 80 px gives 60.
  const float limit = std::max(W - 40.0f, 60.0f);
  LayoutJob tj;
  tj.append(title, 0.0f, TextFormat{font_medium(13), pal.text});
  tj.wrap_width = limit;
  const auto tl = layout_with_line_height(std::move(tj), 18.85f);
  std::optional<LineHeightLayout> dl;
  if (description) {
    LayoutJob dj;
    dj.append(*description, 0.0f, TextFormat{FontId::proportional(12), pal.text_faint});
    dj.wrap_width = limit;
    dl = layout_with_line_height(std::move(dj), 17.4f);
  }
  // The track ends 19 px below the top, so a single title line of 18.85 must not make the row
  // shorter than that.
  const float h = std::max(tl.galley.size.y + (dl ? dl->galley.size.y : 0.0f), 19.0f);
  Response r = ui.allocate(ImVec2(W, h), Sense::Press);
  // The flip comes before animate_bool, so the knob starts moving in the frame of the click;
  // mark_changed tells the caller through the response.
  if (r.clicked) {
    value = !value;
    r.mark_changed();
  }
  // Called before the visibility test, so the animation state keeps up while the row is out of
  // view. A switch seen for the first time starts at its final position and doesn't slide.
  const float e = animate_bool(r.id, value, 0.15f, ease_out_expo);
  if (!ui.is_visible(r.rect)) return r;
  const Painter p = ui.painter();
  const ImVec2 o = r.rect.Min;
  const Rect track(o + ImVec2(0, 1), o + ImVec2(30, 19));
  p.rect_filled(track, 9.0f, mix_color(pal.accent, pal.border_strong, e));
  // The knob's shadow is half a pixel larger and sits 1 px lower than the knob, so it shows mainly
  // below. The knob's centre travels from x = 11 to 21.
  p.circle_filled(o + ImVec2(11.0f + 10.0f * e, 11.0f), 7.5f, Color32::premultiplied(0, 0, 0, 40));
  p.circle_filled(o + ImVec2(11.0f + 10.0f * e, 10.0f), 7.0f, Color32::rgb(255, 255, 255));
  if (r.has_focus) focus_ring(p, track, 9, pal.accent);
  tl.galley.paint(p, o + ImVec2(40.0f, tl.offset));
  if (dl) dl->galley.paint(p, o + ImVec2(40.0f, tl.galley.size.y + dl->offset));
  return r;
}

Response checkbox(Ui& ui, bool& value, std::string_view label, const FontId& font, bool muted, bool enabled,
                  float row_height) {
  const Palette& pal = ui.palette();
  std::optional<Galley> lg;
  float w = 14.0f;
  if (!label.empty()) {
    lg = detail::one_line(label, font, muted ? pal.text_muted : pal.text);
    w = 14.0f + 8.0f + lg->size.x;
  }
  // A disabled box only senses hovering, and its value is left alone below.
  Response r = ui.allocate(ImVec2(w, row_height), enabled ? Sense::Press : Sense::Hover, enabled);
  if (enabled && r.clicked) {
    value = !value;
    r.mark_changed();
  }
  if (!ui.is_visible(r.rect)) return r;
  // Fading the painter dims the box, the glyph and the label together.
  const Painter p = enabled ? ui.painter() : ui.painter().with_opacity(0.5f);
  const float cy = r.rect.GetCenter().y;
  const Rect box(ImVec2(r.rect.Min.x, cy - 7.0f), ImVec2(r.rect.Min.x + 14.0f, cy + 7.0f));
  if (value) {
    p.rect_filled(box, 3.0f, pal.accent);
    p.glyph("\xEE\x81\xAC", font_icons(12), box.GetCenter(), Color32::rgb(255, 255, 255));
  } else {
    p.rect_filled(box, 3.0f, pal.input);
    p.rect_stroke(box, 3.0f, 1.0f, pal.border_strong);
  }
  if (r.has_focus) focus_ring(p, box, 3, pal.accent);
  // The label starts after the 14 px box and its 8 px gap; rounding puts its top on a whole point.
  if (lg) lg->paint(p, ImVec2(box.Min.x + 22.0f, std::round(cy - lg->size.y / 2.0f)));
  return r;
}

// ---- Connection chip ------------------------------------------------------------------------------

Response connection_chip(Ui& ui, Color32 color, std::string_view monogram, std::string_view name,
                         std::string_view detail_text, bool live) {
  const Palette& pal = ui.palette();
  const Galley ng = detail::one_line(name, FontId::proportional(13), pal.text);
  const Galley dg = detail::one_line(detail_text, FontId::proportional(11), pal.text_faint);
  // The 60 is 30 px up to the name, 6 px before the detail and 24 px at the right, where the live
  // dot sits. A name of 100 and a detail of 80 need 240, so the minimum of 278 applies.
  float w = std::max(ng.size.x + dg.size.x + 60.0f, 278.0f);
  // A sizing pass must report the natural width; filling the available width is left to the real
  // pass.
  if (!ui.sizing_pass) w = std::max(w, ui.available_width());
  const Response r = ui.allocate(ImVec2(w, 28.0f), Sense::Click);
  if (!ui.is_visible(r.rect)) return r;
  const bool hot = menu_row_active(ui, r);
  const Painter p = ui.painter();
  if (hot) {
    p.rect_filled(r.rect, 5.0f, pal.accent);
    set_cursor_hand();
  }
  const float cy = r.rect.GetCenter().y;
  const float x = r.rect.Min.x;
  paint_badge(p, Rect(ImVec2(x + 8.0f, cy - 7.0f), ImVec2(x + 22.0f, cy + 7.0f)), color, monogram, true);
  // The galleys were laid out before the highlight was known, because the response needs their
  // size first, so the final colour is passed at paint time.
  ng.paint(p, ImVec2(x + 30.0f, cy - ng.size.y / 2.0f), hot ? pal.on_accent : pal.text);
  dg.paint(p, ImVec2(x + 30.0f + ng.size.x + 6.0f, cy - dg.size.y / 2.0f), hot ? pal.on_accent : pal.text_faint);
  if (live) p.circle_filled(ImVec2(r.rect.Max.x - 11.0f, cy), 3.0f, pal.success);
  return r;
}

}  // namespace ui_kit
