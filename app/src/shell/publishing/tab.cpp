/*
 * Draws the publishing tab of one subscription: an inspector panel, stat tiles, banners, a
 * ten-second timeline and the grid of monitored items. publishing_tab builds a Model from the
 * engine's shared record under a lock, shows an empty state when there is none or the subscription
 * failed, and otherwise draws the inspector first and the rest in a scrolling child window. The
 * parts are stacked from top to bottom, each placed by the height or bottom edge of the one
 * before. Input leaves by two ways here: a clicked row writes the caller's selection, and the
 * overflow banner's button queues an action on the app.
 */
#include "lumvar/app/shell/publishing/tab.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <shared_mutex>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/inspector_details.hpp"
#include "lumvar/app/shell/page_inspector.hpp"
#include "lumvar/app/shell/publishing/empty_state.hpp"
#include "lumvar/app/shell/publishing/model.hpp"
#include "lumvar/app/shell/publishing/texts.hpp"
#include "opc_core/status.hpp"
#include "ui_kit/fonts.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::publishing {

using ui_kit::Color32;
using ui_kit::FontId;

namespace {

// Draws nothing when the font is missing. A wrap of 0 means no wrapping in ImGui, and the end
// pointer is passed because a string_view need not end in a null character.
void text(ImDrawList* dl, const FontId& f, ImVec2 pos, Color32 c, std::string_view s, float wrap = 0) {
  ImFont* ft = ui_kit::font_for(f);
  if (!ft) return;
  dl->AddText(ft, f.size, ImVec2(std::round(pos.x), std::round(pos.y)), ui_kit::to_im_color(c), s.data(),
              s.data() + s.size(), wrap);
}
// Measures with the font and size that text() draws with, so a layout matches its words; 0 without
// a font.
float width(const FontId& f, std::string_view s) {
  ImFont* ft = ui_kit::font_for(f);
  return ft ? ft->CalcTextSizeA(f.size, FLT_MAX, 0, s.data(), s.data() + s.size()).x : 0;
}
// The same wrap width must be given to text(), or the space set aside will not match the lines
// drawn.
float wrapped_height(const FontId& f, std::string_view s, float wrap) {
  ImFont* ft = ui_kit::font_for(f);
  return ft ? ft->CalcTextSizeA(f.size, FLT_MAX, wrap, s.data(), s.data() + s.size()).y : 0;
}
void hline(ImDrawList* dl, float x0, float x1, float y, Color32 c) {
  dl->AddLine(ImVec2(x0, y + 0.5f), ImVec2(x1, y + 0.5f), ui_kit::to_im_color(c));
}
// Used both when stat_tile_layout adds up the strip's height and when draw_tab places the rows;
// the two must agree.
constexpr float kTileRowGap = 12;
// The items table: its header and each row.
constexpr float kGridHeader = 30, kGridRow = 24;
Color32 warning(const ui_kit::Palette& pal) { return pal.dark ? Color32::rgb(226, 180, 92) : Color32::rgb(163, 107, 0); }
Color32 info(const ui_kit::Palette& pal) { return pal.dark ? Color32::rgb(107, 155, 250) : Color32::rgb(42, 99, 214); }

Color32 role_colour(Role r, const ui_kit::Palette& pal) {
  // There is no default case, so a compiler that checks enum switches can point out a new Role.
  // The return after the switch covers values outside the enum.
  switch (r) {
    case Role::Text: return pal.text;
    case Role::Muted: return pal.text_muted;
    case Role::Faint: return pal.text_faint;
    case Role::Warning: return warning(pal);
    case Role::Accent: return pal.accent;
    case Role::Danger: return pal.dark ? Color32::rgb(229, 103, 95) : Color32::rgb(201, 55, 44);
  }
  return pal.text;
}
// A colour with every channel (alpha too) scaled to `percent`.
Color32 at(Color32 c, int percent) {
  // The product is computed as int, so 255 * 30 / 100 gives 76, rounded down. A percent above 100
  // could pass 255 and wrap in the cast.
  auto k = [&](std::uint8_t v) { return static_cast<std::uint8_t>(v * percent / 100); };
  return Color32{k(c.r), k(c.g), k(c.b), k(c.a)};
}
ui_kit::FontId segment_font(const Segment& s, float size) {
  // The medium flag counts only for monospaced segments.
  if (!s.mono) return FontId::proportional(size);
  return s.medium ? ui_kit::font_mono(size) : FontId::monospace(size);
}
float banner(ImDrawList* dl, ImVec2 min, float right, Color32 accent, const Banner& b, const ui_kit::Palette& pal,
             bool* clicked) {
  // The banner grows with its message, so a message of two lines never runs under the button.
  const float wrap = right - min.x - 60;
  // At least 12, so the banner keeps a line's height even when the measure is 0 for want of a
  // font.
  const float message_h = std::max(12.0f, wrapped_height(FontId::proportional(12), b.message, wrap));
  // 26 is the message's offset from the top. Below it come 18 of margin, or 40 for a gap of 8, the
  // button's 24 and 8 more. A message 12 high makes a banner of 56, or 78 with the button.
  const float h = 26 + message_h + (b.queue_size ? 40 : 18);
  dl->AddRectFilled(min, ImVec2(right, min.y + h), ui_kit::to_im_color(ui_kit::mix_color(accent, pal.bg, 0.09f)));
  text(dl, ui_kit::font_icons(13), ImVec2(min.x + 14, min.y + 10), accent, glyph(0xE193));
  text(dl, ui_kit::font_semibold(12), ImVec2(min.x + 36, min.y + 9), pal.text, b.title);
  text(dl, FontId::proportional(12), ImVec2(min.x + 36, min.y + 26), pal.text_muted, b.message, wrap);
  // clicked is written only when there is a button, so the caller must set it to false beforehand.
  if (b.queue_size) {
    const std::string label = fmt::format("Queue size {}", *b.queue_size);
    // The extra 20 is the padding of 10 on either side of the label.
    const ImVec2 a(min.x + 36, min.y + 26 + message_h + 8), z(a.x + width(ui_kit::font_medium(12), label) + 20, a.y + 24);
    bool hovered = false;
    *clicked = ui_kit::area_button("##queue-size", a, z, &hovered);
    dl->AddRectFilled(a, z, ui_kit::to_im_color(hovered ? pal.accent_hover : pal.accent), 6);
    text(dl, ui_kit::font_medium(12), ImVec2(a.x + 10, a.y + 5), pal.on_accent, label);
  }
  hline(dl, min.x, right, min.y + h - 1, pal.border);
  return h;
}

using LaneNames = std::function<std::optional<std::string>(opc_engine::SubId)>;

// Draws the mark centred on c. HollowCircle and Tick take their colours from the palette and
// ignore col, as the plot's own circles and ticks do.
void legend_mark(ImDrawList* dl, ImVec2 c, MarkKind k, Color32 col, const ui_kit::Palette& pal) {
  switch (k) {
    case MarkKind::Bar:
      dl->AddRectFilled(ImVec2(c.x - 5, c.y - 4), ImVec2(c.x + 5, c.y + 4), ui_kit::to_im_color(col), 2);
      break;
    case MarkKind::HollowCircle: dl->AddCircle(c, 3.25f, ui_kit::to_im_color(pal.text_faint), 0, 1.5f); break;
    case MarkKind::FilledCircle: dl->AddCircleFilled(c, 4, ui_kit::to_im_color(col)); break;
    case MarkKind::Diamond: {
      // The corners run clockwise on screen, as ImGui expects for an antialiased convex fill.
      const ImVec2 p[4] = {{c.x, c.y - 4.5f}, {c.x + 4.5f, c.y}, {c.x, c.y + 4.5f}, {c.x - 4.5f, c.y}};
      dl->AddConvexPolyFilled(p, 4, ui_kit::to_im_color(at(col, 25)));
      dl->AddPolyline(p, 4, ui_kit::to_im_color(col), ImDrawFlags_Closed, 1.5f);
      break;
    }
    case MarkKind::Tick:
      dl->AddRectFilled(ImVec2(c.x - 1.5f, c.y - 4), ImVec2(c.x + 1.5f, c.y + 4), ui_kit::to_im_color(at(pal.text, 30)), 2);
      break;
  }
}

// The ten-second publish timeline of the whole session; returns its bottom edge.
float timeline(ImDrawList* dl, ImVec2 min, float right, const Model& m, const items::ConnectionInfo& conn,
               const items::SubscriptionView& sub, const LaneNames& lane_name, const ui_kit::Palette& pal) {
  // Header band: title, subtitle when there is room, legend on the right.
  const float band_mid = min.y + 15;
  const FontId title_font = ui_kit::font_semibold(11), small = FontId::proportional(11);
  const std::string_view title = "Publish timeline";
  text(dl, title_font, ImVec2(min.x + 12, band_mid - 7), pal.text_muted, title);
  bool any_status = false, any_republished = false;
  // Looks through the events of all lanes first, so the legend can be told whether status changes
  // or republished messages occur.
  for (const auto& l : m.lanes) {
    for (const auto& e : l.events) {
      any_status |= e.kind == opc_engine::PublishKind::StatusChange;
      any_republished |= e.republished;
    }
  }
  const auto legend = timeline_legend(any_status, any_republished);
  float legend_w = 0;
  for (const auto& e : legend) legend_w += 10 + 4 + width(small, e.label) + 10;
  // Each entry's width includes 10 of space behind its label. Adding that back once makes the last
  // label end 10 from the right edge.
  float lx = right - 10 - legend_w + 10;
  for (const auto& e : legend) {
    legend_mark(dl, ImVec2(lx + 5, band_mid), e.mark, role_colour(e.role, pal), pal);
    text(dl, small, ImVec2(lx + 14, band_mid - 7), pal.text_faint, e.label);
    lx += 14 + width(small, e.label) + 10;
  }
  const std::string subtitle = fmt::format("last 10 s \xC2\xB7 session {}, all subscriptions", conn.name);
  const float title_w = width(title_font, title);
  // The subtitle is left out rather than drawn into the legend. With a title of 90, a subtitle of
  // 230 and a legend of 300, the strip must be at least 668 wide.
  if (right - min.x >= title_w + width(small, subtitle) + legend_w + 48) {
    text(dl, small, ImVec2(min.x + 18 + title_w, band_mid - 7), pal.text_faint, subtitle);
  }
  // Plot area.
  const float top = min.y + 30;
  const float h = timeline_plot_height(m.lanes.size());
  hline(dl, min.x, right, top, pal.border);
  const float x0 = min.x + 12, x1 = right - 12;
  const float plot_l = x0 + kLaneLabelWidth, plot_r = right - 20;
  // One lane more than there are subscriptions, for the session's requests on top.
  const float lanes_h = static_cast<float>(m.lanes.size() + 1) * kLaneStep;
  const float lane0 = top + 6;
  // A time later than m.now gives age 0, not a negative one, so such a mark sits on the "now"
  // line.
  auto age_s = [&](Instant t) { return t > m.now ? 0.0 : std::chrono::duration<double>(m.now - t).count(); };
  const FontId label_mono = ui_kit::font_mono(11.5f);
  // Lane 0: the session's Publish requests.
  dl->AddRectFilled(ImVec2(x0, lane0), ImVec2(x1, lane0 + 24), ui_kit::to_im_color(at(pal.text, 3)));
  text(dl, label_mono, ImVec2(x0 + 8, lane0 + 5), pal.text, "session");
  text(dl, small, ImVec2(x0 + 66, lane0 + 5), pal.text_faint, "requests");
  for (int k = 0; k <= 10; ++k) {
    // Dereferenced without a check, so timeline_x must return a position for every whole second
    // from 0 to 10, both ends included.
    const float x = *timeline_x(plot_l, plot_r, k);
    dl->AddLine(ImVec2(std::round(x) + 0.5f, lane0), ImVec2(std::round(x) + 0.5f, lane0 + lanes_h),
                ui_kit::to_im_color(pal.dark ? Color32::rgb(47, 49, 53) : Color32::rgb(239, 240, 243)));
    const FontId tick_font = FontId::monospace(10.5f);
    const std::string label = k == 0 ? std::string("now") : fmt::format("-{} s", k);
    const float w = width(tick_font, label);
    // The "now" label ends at its line, where the others are centred, so it does not stretch
    // towards the right edge.
    text(dl, tick_font, ImVec2(k == 0 ? x - w : x - w / 2, lane0 + lanes_h + 5), pal.text_faint, label);
  }
  // The mark nearest the pointer, for the tooltip.
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const bool inside = mouse.x >= min.x && mouse.x <= right && mouse.y >= top && mouse.y <= top + h;
  // Starts above the limit of 5 used below, so the first mark within reach is accepted.
  float best_dx = 6;
  std::string hover_text;
  ImVec2 hover_mark;
  // Keeps the closest mark in the lane under the pointer. With marks 3 and 2 away, the second
  // replaces the first; on a tie the earlier one stays. label is a callable run only for a mark
  // that wins, which saves formatting text for the rest.
  auto consider = [&](float x, float mid, auto&& label) {
    if (!inside || std::abs(mouse.y - mid) > 13) return;
    const float dx = std::abs(mouse.x - x);
    if (dx <= 5 && dx < best_dx) {
      best_dx = dx;
      hover_text = label();
      hover_mark = ImVec2(x, mid);
    }
  };
  for (Instant t : m.requests) {
    const auto x = timeline_x(plot_l, plot_r, age_s(t));
    // No position means the request lies outside the plotted span, so it is skipped; the events
    // below are treated alike.
    if (!x) continue;
    dl->AddRectFilled(ImVec2(*x - 0.5f, lane0 + 7), ImVec2(*x + 1, lane0 + 17), ui_kit::to_im_color(at(pal.text, 30)));
    consider(*x, lane0 + 13, [] { return std::string("PublishRequest"); });
  }
  for (std::size_t i = 0; i < m.lanes.size(); ++i) {
    const auto& lane = m.lanes[i];
    // i + 1 because lane 0 belongs to the session.
    const float lt = lane0 + kLaneStep * static_cast<float>(i + 1);
    dl->AddRectFilled(ImVec2(x0, lt), ImVec2(x1, lt + 24), ui_kit::to_im_color(at(pal.text, i % 2 == 0 ? 5 : 3)));
    // The tint goes over the stripe, marking the lane of the subscription this tab shows.
    if (lane.sub == sub.sub) {
      dl->AddRectFilled(ImVec2(x0, lt), ImVec2(x1, lt + 24), ui_kit::to_im_color(at(pal.accent, 7)));
    }
    text(dl, label_mono, ImVec2(x0 + 8, lt + 5), pal.text, fmt::format("sub {}", lane.sub.value));
    // The name follows the lane's number, however many digits it has, and stays left of the plot.
    const std::string number = fmt::format("sub {}", lane.sub.value);
    // A number 40 wide leaves the name at x0 + 56; one 70 wide pushes it to x0 + 86.
    const float name_x = std::max(x0 + 56, x0 + 8 + width(label_mono, number) + 8);
    // Cuts a long name 6 short of the plot, so it cannot run into the marks.
    dl->PushClipRect(ImVec2(x0, lt), ImVec2(plot_l - 6, lt + 24), true);
    text(dl, small, ImVec2(name_x, lt + 5), pal.text_faint, timeline_lane_name(lane_name(lane.sub), lane.sub));
    dl->PopClipRect();
    const float c = lt + 12;
    for (const auto& e : lane.events) {
      const auto x = timeline_x(plot_l, plot_r, age_s(e.received_at));
      if (!x) continue;
      // Tested before the kind, so a republished data change appears as a diamond and not as a
      // bar.
      if (e.republished) {
        const ImVec2 p[4] = {{*x, c - 5.5f}, {*x + 5.5f, c}, {*x, c + 5.5f}, {*x - 5.5f, c}};
        dl->AddConvexPolyFilled(p, 4, ui_kit::to_im_color(at(pal.accent, 25)));
        dl->AddPolyline(p, 4, ui_kit::to_im_color(pal.accent), ImDrawFlags_Closed, 1.5f);
      } else if (e.kind == opc_engine::PublishKind::DataChange) {
        // Bars stand on a base 2 above the lane's lower edge and grow upwards with the number of
        // changes. An overflow changes only the colour.
        const float bottom = lt + 24 - 2;
        const Color32 col = e.overflow_count != 0 ? warning(pal) : pal.accent;
        dl->AddRectFilled(ImVec2(*x - 2, bottom - timeline_bar_height(e.data_change_count)), ImVec2(*x + 2, bottom),
                          ui_kit::to_im_color(col), 1);
      } else if (e.kind == opc_engine::PublishKind::KeepAlive) {
        dl->AddCircle(ImVec2(*x, c), 4, ui_kit::to_im_color(pal.text_faint), 0, 1.5f);
      } else {
        // Takes each kind not handled above, status changes among them.
        dl->AddCircleFilled(ImVec2(*x, c), 4, ui_kit::to_im_color(role_colour(Role::Danger, pal)));
      }
      // Called for the event just drawn; the lambda may capture e by reference because consider
      // runs it at once or not at all.
      consider(*x, c, [&] { return timeline_event_label(e); });
    }
  }
  // The marks drift left under a resting pointer: the rest counts on the timeline as a whole, and
  // the tooltip stands beside the mark it names.
  paint::tooltip(ImGui::GetID("##timeline-mark"), ImVec2(hover_mark.x - 5, hover_mark.y - 12),
                 ImVec2(hover_mark.x + 5, hover_mark.y + 12), inside, hover_text);
  return top + h;
}

// The monitored items as the server runs them.
void grid(ImVec2 min, ImVec2 max, const Model& m, const items::ConnectionInfo& conn, const items::SubscriptionView& sub,
          std::optional<opc_engine::ItemHandle>& selected, const ui_kit::Palette& pal) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Without room for the header nothing is drawn, and no child window is opened.
  if (max.y - min.y < kGridHeader) return;
  float fixed = 0;
  for (const auto& c : kGridColumns) fixed += c.width;
  // Width beyond the columns' own sum: 900 available against 700 fixed leaves 200. A strip that is
  // too narrow gives 0, so columns keep their widths and do not shrink.
  const float extra = std::max(0.0f, (max.x - min.x) - fixed);
  // The size ties this code to the column table: kGridColumns needs at least nine entries, and
  // grid_cells must not return more than nine cells.
  std::array<float, 9> widths{};
  // Each growing column receives the whole extra, so the widths add up to the strip only if a
  // single column grows.
  for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = kGridColumns[i].width + (kGridColumns[i].grows ? extra : 0);
  // The handle column fits its widest handle (a watch list's run to seven digits), taking the
  // width from the item column while that keeps its own.
  std::uint32_t widest = 0;
  // Goes through all rows, not just the visible ones, so the column does not change width while
  // scrolling.
  for (const auto& row : m.items) widest = std::max(widest, row.handle.value);
  const float handle_w = width(FontId::monospace(12.5f), fmt::format("{}", widest)) + 20;
  if (handle_w > widths[0]) {
    // If the handles need 90 where the column has 60, an item column of 300 gives up 30 and
    // becomes 270. It stops at its own base width, after which the table gets wider instead.
    widths[1] = std::max(kGridColumns[1].width, widths[1] - (handle_w - widths[0]));
    widths[0] = handle_w;
  }
  dl->AddRectFilled(min, ImVec2(max.x, min.y + kGridHeader),
                    ui_kit::to_im_color(pal.dark ? Color32::rgb(43, 45, 48) : Color32::rgb(247, 248, 250)));
  float x = min.x;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const auto& c = kGridColumns[i];
    const FontId tf = FontId::proportional(12), hf = FontId::proportional(10.5f);
    const std::string_view hint = c.hint;
    const float w = width(tf, c.title) + (hint.empty() ? 0 : 4 + width(hf, hint));
    // A right-aligned heading is measured together with its hint, so the pair ends 10 from the
    // column's edge, in line with the cells below.
    const float tx = c.right ? x + widths[i] - 10 - w : x + 10;
    text(dl, tf, ImVec2(tx, min.y + 8), pal.text_muted, c.title);
    if (!hint.empty()) text(dl, hf, ImVec2(tx + width(tf, c.title) + 4, min.y + 9.5f), pal.text_faint, hint);
    x += widths[i];
  }
  hline(dl, min.x, max.x, min.y + kGridHeader - 1, pal.border);
  // Highlighting follows this result and not selected itself; a click in the loop writes selected.
  const auto shown = shown_selection(m, selected);
  const ImVec2 body(min.x, min.y + kGridHeader);
  ImGui::SetCursorScreenPos(body);
  // ImGui keeps the scroll position by window id, so the connection and subscription in the id
  // give each grid its own.
  const std::string id = fmt::format("publishing-grid-{}-{}", conn.key, sub.sub.value);
  ImGui::BeginChild(id.c_str(), ImVec2(max.x - min.x, max.y - body.y), false, ImGuiWindowFlags_NoBackground);
  // The child's own draw list is clipped to its area. The header went to the parent's list above,
  // so it stays in place while rows scroll.
  ImDrawList* bl = ImGui::GetWindowDrawList();
  // Taken before any row moves the cursor. It already includes the scroll offset, so row r lies at
  // origin.y + r * row_h without further correction.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float row_h = kGridRow, scroll = ImGui::GetScrollY(), view_h = max.y - body.y;
  const std::size_t n = m.items.size();
  // Only rows in view are built. Scrolled by 50 in a view 240 high with rows of 24, first is 2 and
  // last is 13, so rows 2 to 12 are drawn. Both are capped at n for short or empty lists.
  const std::size_t first = std::min(n, static_cast<std::size_t>(std::floor(scroll / row_h)));
  const std::size_t last = std::min(n, static_cast<std::size_t>(std::ceil((scroll + view_h) / row_h)));
  const FontId cell_font = FontId::monospace(12.5f);
  for (std::size_t r = first; r < last; ++r) {
    const auto& row = m.items[r];
    const ImVec2 a(origin.x, origin.y + row_h * static_cast<float>(r)), b(origin.x + (max.x - min.x), a.y + row_h);
    ImGui::SetCursorScreenPos(a);
    // The handle and not the row index identifies the button, so a press stays with its item if
    // rows shift; this needs handles to be unique within the grid.
    ImGui::PushID(static_cast<int>(row.handle.value));
    if (ImGui::InvisibleButton("##publishing-row", ImVec2(b.x - a.x, row_h))) selected = row.handle;
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    const bool is_sel = shown && *shown == row.handle;
    if (is_sel) {
      bl->AddRectFilled(a, b, ui_kit::to_im_color(pal.dark ? Color32::rgb(37, 50, 74) : Color32::rgb(232, 238, 253)));
    } else if (hovered) {
      bl->AddRectFilled(a, b, ui_kit::to_im_color(pal.dark ? Color32::rgb(38, 40, 44) : Color32::rgb(244, 246, 250)));
    }
    const auto cells = grid_cells(row, m.effective_ms(), item_name(sub, row.handle), is_sel);
    float cx = a.x;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      float w = 0;
      // The segments of a cell are summed first, because a right-aligned cell needs its full width
      // before the first one is placed.
      for (const auto& sg : cells[i]) w += width(cell_font, sg.text);
      const float tx = kGridColumns[i].right ? cx + widths[i] - 10 - w : cx + 10;
      // Keeps text too long for its column out of the neighbouring cells.
      bl->PushClipRect(ImVec2(cx + 4, a.y), ImVec2(cx + widths[i] - 4, b.y), true);
      float px = tx;
      for (const auto& sg : cells[i]) {
        text(bl, cell_font, ImVec2(px, a.y + 5), role_colour(sg.role, pal), sg.text);
        px += width(cell_font, sg.text);
      }
      bl->PopClipRect();
      cx += widths[i];
    }
  }
  ImGui::Dummy(ImVec2(max.x - min.x, row_h * static_cast<float>(n)));
  ImGui::EndChild();
}

// The subscription inspector: requested against revised parameters and the session's figures.
float inspector_body(ImDrawList* dl, ImVec2 min, float panel_width, const Model& m, const items::ConnectionInfo& conn,
                     const ui_kit::Palette& pal) {
  const float left = min.x, right = min.x + panel_width;
  float y = min.y;
  // Only the first section is announced as such to details::section.
  bool first = true;
  for (const auto& section : inspector_sections(m, conn.name)) {
    y = details::section(dl, left, right, y, section.title, section.hint, first, pal);
    first = false;
    for (const auto& r : section.rows) {
      std::vector<details::Run> runs;
      runs.reserve(r.value.size());
      for (const auto& sg : r.value) runs.push_back({sg.text, segment_font(sg, 12.5f), role_colour(sg.role, pal)});
      // A value wider than its column ("8 requests shared by 3 subscriptions") wraps, and the
      // row grows with it.
      y = details::row(dl, left, right, y, r.label, runs, pal, details::Fit::Wrap);
    }
  }
  for (const auto& note : inspector_notes(m)) {
    details::Note n{0xE0F9, false, {}};
    for (const auto& sg : note) n.segments.push_back({sg.text, sg.mono});
    y = details::note(dl, left, right, y, n, pal);
  }
  // Returns the height used, with 16 of space below the last note, and not a bottom edge as
  // timeline does.
  return y + 16 - min.y;
}

// Names the panel and also the height draw_tab reports through keep_page_content. Both have to use
// this one function so that they mean the same panel.
std::string inspector_id(const items::ConnectionInfo& conn, const items::SubscriptionView& sub) {
  return fmt::format("publishing-inspector{}{}", conn.key, sub.sub.value);
}

// The subscription inspector in the kit's panel; returns the tab's remaining rectangle.
ImRect inspector(ImVec2 min, ImVec2 max, const Model& m, const items::ConnectionInfo& conn,
                 const items::SubscriptionView& sub, const ui_kit::Palette& pal) {
  PageInspector in;
  in.id = inspector_id(conn, sub);
  in.title = fmt::format("Subscription {}", sub.sub.value);
  // The lambda holds references to this function's arguments, so it is meant to run only within
  // the page_inspector call below.
  in.body = [&](ImDrawList* dl, ImVec2 at, float w) { return inspector_body(dl, at, w, m, conn, pal); };
  in.foot = std::pair{std::string("Requested and revised by CreateSubscription"), std::string()};
  return page_inspector(min, max, in).rest;
}

// The tab's tiles, notices, timeline and grid from `min` (the top of the tab's scrolling part,
// `rest` the part the panel leaves).
void draw_tab(App& app, ImDrawList* dl, ImVec2 min, const ImRect& rest, const Model& m, const items::ConnectionInfo& conn,
              const items::SubscriptionView& sub, std::optional<opc_engine::ItemHandle>& selected,
              const ui_kit::Palette& pal) {
  // Asked from the child window, so the width already leaves out a vertical scrollbar when one is
  // shown.
  const float right = min.x + ImGui::GetContentRegionAvail().x;
  LaneNames lane_name = [&](opc_engine::SubId id) -> std::optional<std::string> {
    // Names come from the app's server list and not from the engine's record. An unknown server or
    // subscription gives nullopt, which timeline_lane_name receives as it is.
    if (const ServerEntry* e = find_server(app.servers, conn.key)) {
      for (const auto& s : e->subscriptions) {
        if (s.sub == id) return s.name;
      }
    }
    return std::nullopt;
  };
  // Stat strip: the six tiles, in as many rows as their words need.
  const auto tiles = stats(m);
  // 24 is the margin of 12 on both sides of the strip.
  const TileLayout layout = stat_tile_layout(tiles, right - min.x - 24);
  float row_top = min.y + 12;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::size_t row = i / layout.columns;
    // At the start of each later row, moves down by the height of the row before and the gap. With
    // six tiles in three columns this happens once, at tile 3.
    if (i > 0 && i % layout.columns == 0) row_top += layout.row_heights[row - 1] + kTileRowGap;
    const ImVec2 a(min.x + 12 + layout.tile_width * static_cast<float>(i % layout.columns), row_top);
    const auto& t = tiles[i];
    dl->PushClipRect(a, ImVec2(a.x + layout.tile_width - 6, a.y + layout.row_heights[row]), true);
    text(dl, FontId::proportional(11), ImVec2(a.x + 8, a.y), pal.text_muted, t.label);
    text(dl, ui_kit::font_semibold(15), ImVec2(a.x + 8, a.y + 16), t.accent ? warning(pal) : pal.text, t.value);
    // Wraps at the width stat_tile_layout measured with, so the row height it computed fits these
    // lines.
    text(dl, FontId::proportional(11), ImVec2(a.x + 8, a.y + 40), pal.text_faint, t.detail, layout.text_width);
    dl->PopClipRect();
  }
  float y = min.y + 12 + layout.height;
  hline(dl, min.x, right, y - 1, pal.border);
  // Takes the click result of the banners whose clicks are not acted on; only the overflow banner
  // has its own flag.
  bool unused = false;
  if (m.connection_ended) {
    y += banner(dl, ImVec2(min.x, y), right, info(pal),
                {"The connection ended.", "These are the last numbers the session had.", std::nullopt, std::nullopt}, pal,
                &unused);
  }
  if (auto b = silence_banner(m)) y += banner(dl, ImVec2(min.x, y), right, warning(pal), *b, pal, &unused);
  if (auto b = revised_banner(m)) y += banner(dl, ImVec2(min.x, y), right, info(pal), *b, pal, &unused);
  auto name_of = [&](opc_engine::ItemHandle h) -> std::optional<std::string> {
    if (auto n = item_name(sub, h)) return std::move(n->display_name);
    return std::nullopt;
  };
  if (auto b = overflow_banner(m, name_of)) {
    bool clicked = false;
    y += banner(dl, ImVec2(min.x, y), right, warning(pal), *b, pal, &clicked);
    // Both the queue size and the item must be present to form the operation. It is put on the
    // app's queue and not carried out while drawing.
    if (clicked && b->queue_size && b->item) {
      app.queue(action::ItemsOp{items::op::SetQueueSize{conn.key, sub.sub, *b->item, *b->queue_size}});
    }
  }
  y = timeline(dl, ImVec2(min.x, y), right, m, conn, sub, lane_name, pal);
  // The lowest bottom edge the tab can do with: everything down to the timeline, then the grid's
  // header and its first few rows.
  const float least = y + kGridHeader + kRowsKeptInView * kGridRow;
  // least - min.y is the content's height whatever the scroll, since both move together. With rest
  // starting at 100 and the page scrolled by 80, min.y is 20; a least of 620 gives 600, so 700 is
  // reported, the same as unscrolled.
  keep_page_content(inspector_id(conn, sub), rest.Min.y, rest.Min.y + (least - min.y));
  // The grid fills the visible part when there is room, and otherwise reaches down to least, which
  // makes the page scroll.
  grid(ImVec2(min.x, y), ImVec2(right, std::max(least, min.y + rest.GetHeight())), m, conn, sub, selected, pal);
}

}  // namespace

TileLayout stat_tile_layout(std::span<const Stat> tiles, float strip) {
  const FontId small = FontId::proportional(11);
  // What a tile must show unbroken: its label and value on one line each, every word of its
  // detail (which wraps between words).
  float widest_word = 0;
  for (const auto& t : tiles) {
    widest_word = std::max({widest_word, width(ui_kit::font_semibold(15), t.value), width(small, t.label)});
    const std::string_view s = t.detail;
    std::size_t at = 0;
    // Steps from space to space: "12 of 40" yields "12", "of" and "40". When no space is left, end
    // becomes the string's size and the loop finishes after that word.
    while (at < s.size()) {
      const auto end = std::min(s.find(' ', at), s.size());
      widest_word = std::max(widest_word, width(small, s.substr(at, end - at)));
      at = end + 1;
    }
  }
  TileLayout l;
  // At least 1, so an empty list of tiles still gives a valid column count to divide by.
  const std::size_t count = std::max<std::size_t>(tiles.size(), 1);
  // Six tiles are tried in 6, then 3, then 2 columns. On a strip of 600 with a widest word of 90,
  // six columns leave 84 for text, too little, while three leave 184 and are taken. The last
  // choice stays even if a word does not fit.
  for (const std::size_t columns : {count, (count + 1) / 2, std::size_t{2}}) {
    l.columns = std::max<std::size_t>(columns, 1);
    l.tile_width = strip / static_cast<float>(l.columns);
    // 16 is the padding of 8 on each side. The floor of 1 matters because ImGui takes a wrap width
    // of 0 as no wrapping.
    l.text_width = std::max(1.0f, l.tile_width - 16);
    if (widest_word <= l.text_width) break;
  }
  for (std::size_t first = 0; first < tiles.size(); first += l.columns) {
    float detail = 30;  // two lines at least, so the strip keeps its height as the numbers change
    for (std::size_t i = first; i < std::min(tiles.size(), first + l.columns); ++i) {
      // The tallest detail sets the height for its whole row.
      detail = std::max(detail, wrapped_height(small, tiles[i].detail, l.text_width));
    }
    // 40 is the offset at which draw_tab places the detail inside a tile; change the two together.
    l.row_heights.push_back(40 + detail);
  }
  for (float h : l.row_heights) l.height += h;
  // Gaps lie only between rows. The check for empty is needed because size() - 1 is unsigned and
  // would wrap to a huge number.
  if (!l.row_heights.empty()) l.height += kTileRowGap * static_cast<float>(l.row_heights.size() - 1);
  return l;
}

void publishing_tab(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const items::ConnectionInfo& conn,
                    const items::SubscriptionView& sub, std::optional<opc_engine::ItemHandle>& selected) {
  const ui_kit::Palette& pal = ui_kit::palette();
  std::optional<Model> model;
  // Each step that fails here leaves model empty, from an engine that is not running to a
  // subscription id absent from the record, and all of these end in the same empty state.
  if (app.engine_running() && app.live->shared) {
    if (const auto* view = app.live->view(conn.key)) {
      const auto unix_s = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      // rec points into the shared data, so the lock has to cover both the lookup and build_model.
      // It is released at the end of this block, and drawing does not hold it.
      std::shared_lock lock(app.live->shared->mutex);
      if (const auto* rec = app.live->shared->find_record(view->conn)) {
        for (const auto& s : rec->subscriptions) {
          if (s.sub == sub.sub) model = build_model(*rec, s, std::chrono::steady_clock::now(), unix_s);
        }
      }
    }
  }
  if (!model) {
    empty_state(dl, min, max, glyph(0xE038), "No publish loop",
                "The fixture has no session to publish on. Run without OPC_LUMVAR_FIXTURE to see the bench simulator's.",
                pal);
    return;
  }
  if (model->state == opc_engine::LifecycleState::Failed) {
    // The stored failure text is preferred; without one, the status code's label explains the
    // refusal.
    if (model->failure_text) {
      empty_state(dl, min, max, glyph(0xE084), "The subscription failed", *model->failure_text, pal);
    } else {
      empty_state(dl, min, max, glyph(0xE084), "The server refused the subscription",
                  opc_core::status_code_label(model->status), pal);
    }
    return;
  }
  // Set here because it comes from the app and not the record; it must be in place before the
  // inspector and the tab read the model.
  model->pause = app.publishing_pause;
  // The marks move with time even when no input arrives, so the next frame is requested about 30
  // times a second. The empty states returned earlier and ask for none.
  app.repaint_after(1.0 / 30);
  // The inspector first, so the tab takes what the panel leaves.
  const ImRect rest = inspector(min, max, *model, conn, sub, pal);
  // The tab's own part scrolls when a stacked panel, at its least, still leaves it too little for
  // the tiles, the timeline and the grid's first rows.
  ImGui::SetCursorScreenPos(rest.Min);
  // ImGui reads a child size of 0 or less as relative to the space left, so both sides are kept at
  // 1 or more.
  ImGui::BeginChild("##publishing-page", ImVec2(std::max(1.0f, rest.GetWidth()), std::max(1.0f, rest.GetHeight())),
                    false, ImGuiWindowFlags_NoBackground);
  // The cursor is read inside the child, so the starting point already moves with the scroll; rest
  // stays fixed and gives the visible area.
  draw_tab(app, ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), rest, *model, conn, sub, selected, pal);
  ImGui::EndChild();
}

}  // namespace lumvar::app::shell::publishing
