/*
 * Draws the alarms page of one connection and runs the per-frame work behind it. alarms_page looks
 * up the connection's view, draws header, banners and filter panel downwards along a running y,
 * then gives the remaining space to the condition grid with its inspector or to the event log. The
 * open tab, the selection and the filter panel's state persist in the UI kit's memory under an id
 * made from the key, while comment drafts and requested actions live in AlarmsPages. A refresh is
 * only queued while drawing; alarms_frame_step hands the queue on and collects the answers of
 * method calls.
 */
#include "lumvar/app/shell/alarms/page.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "../chart/draw.hpp"
#include "lumvar/app/shell/alarms/condition_inspector.hpp"
#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/history/utc_time.hpp"
#include "lumvar/app/shell/inspector_details.hpp"
#include "lumvar/app/shell/page_inspector.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::alarms {

namespace {

using draw::text;
using ui_kit::Color32;
using ui_kit::FontId;

// Private-use code points, so they show as icons only in a font that maps them.
constexpr char32_t kBell = 0xE059, kList = 0xE106, kFilter = 0xE0DC, kCheck = 0xE06C;

// The typed comment lives in AlarmsPages, where the answer to the method that sent it is seen.
struct AlarmsPageState {
  // Held by condition id, not by row number, so the selection follows its condition when the list
  // is reordered or shrinks.
  std::optional<NodeId> selected;
  // 0 shows the retained conditions, 1 the event log.
  std::uint8_t tab = 0;
  bool filter_open = false;
};

// Severity is coloured by band, not by value: bands 3, 2 and 1 have their own colour and any other
// result falls back to muted text.
Color32 band_colour(std::uint16_t severity, const ui_kit::Palette& pal) {
  switch (severity_band(severity)) {
    case 3: return pal.danger;
    case 2: return draw::orange(pal);
    case 1: return pal.warning;
    default: return pal.text_muted;
  }
}

// Draws the severity as a chip 18 px high whose right edge stays 10 px inside the cell. The width
// is the text plus 10 px but at least 34, so short numbers get chips of equal size: text 20 px
// wide would need 30, gets 34, and starts 7 px in.
void severity_label(ImDrawList* dl, const ImRect& cell, std::uint16_t severity, const ui_kit::Palette& pal) {
  const Color32 c = band_colour(severity, pal);
  const std::string t = std::to_string(severity);
  const FontId f = ui_kit::font_mono(11);
  const ImVec2 ts = draw::measure(f, t);
  const float w = std::max(ts.x + 10, 34.0f);
  const ImVec2 b(cell.Max.x - 10, cell.GetCenter().y + 9), a(b.x - w, b.y - 18);
  // The fill comes back as four channels packed into one integer, red in the top byte and alpha in
  // the lowest: 0x40201030 unpacks to red 0x40, green 0x20, blue 0x10, alpha 0x30. They are
  // already premultiplied, hence the constructor below.
  const std::uint32_t f15 = chip_fill_channels(c.r, c.g, c.b, c.a);
  draw::fill(dl, a, b, Color32::premultiplied(f15 >> 24, (f15 >> 16) & 0xFF, (f15 >> 8) & 0xFF, f15 & 0xFF), 3);
  text(dl, f, ImVec2(a.x + (w - ts.x) / 2, a.y + (18 - ts.y) / 2), c, t);
}

// A state that is neither True nor False gives empty text, so the grid cell stays blank instead of
// claiming one of the two.
std::string tri_text(TriState s, std::string_view yes, std::string_view no) {
  if (s == TriState::True) return std::string(yes);
  if (s == TriState::False) return std::string(no);
  return "";
}

std::string utc_time_of_day(std::int64_t ms) { return format_clock_time(ms); }

// Turns the pieces of one field value into styled text runs, in the same order. Only the Severity
// tone depends on the row, which is why the severity is passed along; it takes the same band
// colour as the chip in the grid.
std::vector<details::Run> field_runs(const std::vector<FieldPiece>& pieces, std::uint16_t severity,
                                     const ui_kit::Palette& pal) {
  std::vector<details::Run> runs;
  runs.reserve(pieces.size());
  for (const auto& p : pieces) {
    Color32 c = pal.text;
    // The tone picks the colour alone; the font comes from the piece's own size and medium flag
    // further down.
    switch (p.tone) {
      case FieldTone::Text: c = pal.text; break;
      case FieldTone::Faint: c = pal.text_faint; break;
      case FieldTone::Value: c = draw::text_value_colour(pal); break;
      case FieldTone::Number: c = draw::number_colour(pal); break;
      case FieldTone::Severity: c = band_colour(severity, pal); break;
    }
    runs.push_back({p.text, p.medium ? ui_kit::font_mono(p.size) : FontId::monospace(p.size), c});
  }
  return runs;
}

// The condition inspector's body at `a`, `width` wide; returns the height it drew.
float inspector_body(AlarmsPages& pages, ImDrawList* dl, ImVec2 a, float width, const ConnectionAlarmsView& view,
                     const ConditionRow& row) {
  const ui_kit::Palette& pal = ui_kit::palette();
  const float left = a.x, right = a.x + width;
  // From here y is the running bottom edge: the helpers take the current y and return the next
  // one, so the order of the calls is the order on screen.
  float y = details::text_block(dl, left, right, a.y + 4, row.message, pal.text) + 8;
  const ConditionFields fields = condition_fields(row);
  for (std::size_t i = 0; i < fields.rows.size(); ++i) {
    // The heading opens just ahead of the first limit row. When limit_from is not the index of a
    // row, no heading is drawn.
    if (i == fields.limit_from) y = details::section(dl, left, right, y, "Limit", "", false, pal);
    const auto runs = field_runs(fields.rows[i].value, row.severity, pal);
    y = details::row(dl, left, right, y, fields.rows[i].label, runs, pal);
  }
  // The mode decides the heading, the button and the method asked for, so the three agree within a
  // frame.
  const InspectorMode mode = inspector_mode(row);
  y = details::section(dl, left, right, y, mode == InspectorMode::Confirm ? "Confirm" : "Acknowledge", "", false, pal);
  const ConditionNotes notes = condition_notes(row, view.guard == 2, view.not_connected);
  // This loop also places the comment form, just ahead of the note at index before_form and only
  // when the notes ask for a form.
  for (std::size_t i = 0; i < notes.notes.size(); ++i) {
    if (i == notes.before_form && notes.form) {
      y += 6;
      ui_kit::Ui root = ui_kit::Ui::window();
      // The field is inset 12 px on both sides, which is where the width of 24 less comes from.
      // Its id carries the connection id, so the fields of two connections do not share one id.
      ui_kit::Ui form = root.child(ui_kit::Rect(ImVec2(left + 12, y), ImVec2(right - 12, y + 32)), ui_kit::Layout::top_down(),
                                   ui_kit::id_of("cond-comment" + view.connection_id));
      // Edits the draft in AlarmsPages directly, so the text outlives this frame and is there when
      // the button below is pressed.
      ui_kit::text_field(form, pages.comments[view.connection_id].text, "Comment (optional)", false, false, false,
                         width - 24);
      // 32 px of field and a gap of 6.
      y += 38;
      const bool confirm = mode == InspectorMode::Confirm;
      const draw::Button btn{confirm ? "Confirm" : "Acknowledge", confirm ? kCheckCheck : kCheck, 1, true, false, false,
                             confirm ? "i=9113" : "i=9111"};
      // Measured before the caption is drawn, because the caption gets only what the button
      // leaves.
      const float bw = draw::button_width(btn);
      std::string hex = event_id_text(row.event_id);
      // Eight hex digits are enough to recognise the event on a narrow panel; a longer id is cut
      // there and ends in an ellipsis.
      if (hex.size() > 8) hex = hex.substr(0, 8) + "\xE2\x80\xA6";
      // The room is the width less both 12 px margins, the button and a gap of 8, and never under
      // 40. With a width of 320 and a button of 110 it is 320 - 24 - 110 - 8 = 178.
      draw::text_cut(dl, FontId::monospace(11), ImVec2(left + 12, y + 8), pal.text_faint,
                     fmt::format("{} {} \xC2\xB7 EventId {}", confirm ? "Confirm" : "Acknowledge", confirm ? "i=9113" : "i=9111", hex),
                     std::max(40.0f, width - 24 - bw - 8));
      // The comment is not an argument here; the callee gets pages, which holds the draft under
      // the same connection id.
      if (draw::button(dl, "##cond-method", ImVec2(right - 12 - bw, y), 28, btn, pal)) {
        ask_condition_method(pages, row, view.connection_id, confirm);
      }
      y += 32;
    }
    y = details::note(dl, left, right, y, notes.notes[i], pal);
  }
  // y is absolute, so the start is taken off again to return a height, with 16 px of bottom
  // padding included.
  return y + 16 - a.y;
}

// The selected condition in the kit's inspector panel; returns the page's remaining rectangle.
ImRect inspector(App& app, AlarmsPages& pages, ImVec2 a, ImVec2 b, const ConnectionAlarmsView& view,
                 const ConditionRow& row) {
  // One string serves both the panel's copy text and the queued CopyText action, so the two cannot
  // differ.
  const std::string id_text = node_text(row.condition_id);
  PageInspector in;
  in.id = "cond-inspector" + view.connection_id;
  // The conditions grid starts at the region's top.
  keep_page_content(in.id, a.y, a.y + draw::kGridHeader + kRowsKeptInView * draw::kGridRow);
  in.title = row.source_name;
  in.subtitle = row.type_name;
  in.copy_text = id_text;
  // Captures by reference, so the body may run only while this function's arguments are alive,
  // that is during the page_inspector call below.
  in.body = [&](ImDrawList* dl, ImVec2 at, float width) { return inspector_body(pages, dl, at, width, view, row); };
  in.foot = std::pair{fmt::format("From subscription {} \xC2\xB7 Alarms", view.state.subscription_id), std::string()};
  const auto r = page_inspector(a, b, in);
  if (r.copied) app.queue(action::CopyText{id_text, "ConditionId"});
  return r.rest;
}

}  // namespace

void alarms_page(App& app, AlarmsPages& pages, ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& key) {
  // A key without alarms data draws nothing. This return comes before PushID, so the id stack
  // stays balanced.
  const ConnectionAlarmsView* shown = connection_alarms(app, key);
  if (!shown) return;
  const ConnectionAlarmsView& view = *shown;
  const AlarmsState& s = view.state;
  const ui_kit::Palette& pal = ui_kit::palette();
  const ImGuiID mem = ui_kit::id_of("alarms-tab" + key);
  // Works on a copy that is written back on the last line. A return added in between would drop
  // this frame's changes and leave the pushed id on the stack. On the first visit the defaults
  // apply: conditions tab, nothing selected, filter closed.
  AlarmsPageState st = ui_kit::memory().get<AlarmsPageState>(mem).value_or(AlarmsPageState{});
  ImGui::PushID(key.c_str());
  const float width = max.x - min.x;
  float y = min.y;

  // Header band.
  {
    float x = min.x + 12;
    const std::string conditions = fmt::format("Conditions  {}", s.conditions.size());
    const std::string events = fmt::format("Event log  {}", s.events.size());
    // Both buttons are built before the clicks are handled, so their last flag follows a click one
    // frame later, while the body below switches at once.
    const draw::Button seg1{conditions, kBell, 2, true, st.tab == 0}, seg2{events, kList, 2, true, st.tab == 1};
    if (draw::button(dl, "##alarms-seg-0", ImVec2(x, y + 5), 28, seg1, pal)) st.tab = 0;
    x += draw::button_width(seg1) + 2;
    if (draw::button(dl, "##alarms-seg-1", ImVec2(x, y + 5), 28, seg2, pal)) st.tab = 1;
    x += draw::button_width(seg2);
    // Not while the server holds no subscription for it (it waits to be made again), nor while it
    // may not (it is silent and asked what became of it).
    const bool can_refresh = !view.not_connected && s.subscription_state == SubscriptionState::Active &&
                             s.recreation_refusals == 0 && !s.silent_since;
    draw::Button refresh{"ConditionRefresh", kRefresh, 2, can_refresh};
    draw::Button filter{"Event filter", kFilter, 2, true, st.filter_open};
    // Tested with the labels still on. The 40 covers the right margin of 12, the gap of 6 and 22
    // px of air after the tabs: with x at 400, widths of 140 and 100 and max.x at 660, 400 + 240 +
    // 40 = 680 does not fit and both buttons lose their labels.
    const bool compact = x + draw::button_width(refresh) + draw::button_width(filter) + 40 > max.x;
    refresh.icon_only = filter.icon_only = compact;
    // Placed from the right edge inwards. The widths must be asked for after icon_only is set, or
    // the buttons would sit where their labelled forms belong.
    float bx = max.x - 12 - draw::button_width(filter);
    if (draw::button(dl, "##alarms-filter", ImVec2(bx, y + 5), 28, filter, pal)) st.filter_open = !st.filter_open;
    bx -= draw::button_width(refresh) + 6;
    bool refresh_hovered = false;
    if (draw::button(dl, "##alarms-refresh", ImVec2(bx, y + 5), 28, refresh, pal, &refresh_hovered)) {
      // Only queued, so the subscription is not touched in the middle of drawing.
      pages.actions.push_back(RefreshAction{key});
    }
    paint::tooltip(ImVec2(bx, y + 5), ImVec2(bx + draw::button_width(refresh), y + 33), refresh_hovered && !compact,
                   fmt::format("Calls ConditionRefresh (i=3875) for subscription {}", s.subscription_id));
    y += 38;
    draw::hline(dl, min.x, max.x, y, pal.border);
    y += 1;
  }
  // Banners.
  if (s.subscription_state == SubscriptionState::Refused && s.recreation_refusals > 0) {
    // At most one banner of this chain is drawn. The case with counted refusals must come before
    // the plain Refused one, which would otherwise match first and hide the count. As in the other
    // banners, 6 is used twice, once to place the box and once to advance: with y at 100 a box of
    // 44 is drawn at 106 and y becomes 150.
    y += 6 + draw::notice_box(dl, ImVec2(min.x, y + 6), width, 2,
                              "The server refused to make the event subscription again.",
                              fmt::format("{}, each of the {} times it was asked; it is no longer asked. No alarms or "
                                          "events arrive until it is created again.",
                                          s.refusal_label, s.recreation_refusals),
                              pal);
  } else if (s.subscription_state == SubscriptionState::Refused) {
    y += 6 + draw::notice_box(dl, ImVec2(min.x, y + 6), width, 2, "The server refused the event subscription.",
                              s.refusal_label + ". No alarms or events arrive until it is created again.", pal);
  } else if (s.subscription_state == SubscriptionState::Active && s.recreation_refusals > 0) {
    // The state is still Active here, so asking goes on, unlike the Refused cases above. Being
    // tested before the silence case, it also takes precedence over that one.
    y += 6 + draw::notice_box(dl, ImVec2(min.x, y + 6), width, 1,
                              "The server lost the event subscription and refuses to make it again.",
                              fmt::format("{}, {} times so far; it is asked again after a pause. No alarms or events "
                                          "arrive meanwhile.",
                                          s.refusal_label, s.recreation_refusals),
                              pal);
  } else if (s.subscription_state == SubscriptionState::Active && s.silent_since && !view.not_connected) {
    // Measured on the steady clock, so a change of the system time does not distort the count.
    const auto silent = std::chrono::duration<double>(std::chrono::steady_clock::now() - *s.silent_since).count();
    y += 6 + draw::notice_box(
                 dl, ImVec2(min.x, y + 6), width, 1,
                 fmt::format("The server has sent nothing for the event subscription for {:.0f} s.", std::max(0.0, silent)),
                 fmt::format("Not even the keep-alive it owes every {:.1f} s. It is asked what became of it, and made "
                             "again if the server let it go; alarms and events may be missed meanwhile.",
                             s.keep_alive_ms / 1000.0),
                 pal);
    // The banner counts seconds, and without input nothing else here would ask for a new frame to
    // move the number on.
    app.repaint_after(1.0);
  }
  // Both notices are optional and independent, so none, one or both may be stacked below the
  // banner.
  for (const auto& notice : {refresh_notice(s.refresh), limit_notice(s.refresh)}) {
    if (!notice) continue;
    y += 6 + draw::notice_box(dl, ImVec2(min.x, y + 6), width, 1, notice->title, notice->detail, pal);
  }
  // The event filter panel.
  if (st.filter_open) {
    y += 6;
    text(dl, ui_kit::font_semibold(11), ImVec2(min.x + 12, y + 9), pal.text_muted, "EventFilter");
    // Starts 90 px in and leaves 12 px at the right, hence the 102.
    draw::text_cut(dl, FontId::proportional(11), ImVec2(min.x + 90, y + 9), pal.text_faint,
                   "SelectClauses: SimpleAttributeOperand on BaseEventType / ConditionType \xC2\xB7 WhereClause: " +
                       where_text(s.of_types),
                   max.x - min.x - 102);
    y += 30;
    float cx = min.x + 12;
    for (std::size_t i = 0; i < s.select_clauses.size(); ++i) {
      const auto& c = s.select_clauses[i];
      const std::string t = clause_chip_text(i, c);
      const ImVec2 ts = draw::measure(FontId::proportional(11), t);
      if (cx + ts.x + 12 > max.x - 12) {
        cx = min.x + 12;
        y += ts.y + 12;
      }
      const ImVec2 a(cx, y), b(cx + ts.x + 12, y + ts.y + 6);
      draw::fill(dl, a, b, ui_kit::fade_color(pal.text, 0.05f), 4);
      dl->AddRect(a, b, ui_kit::to_im_color(pal.border), 4);
      text(dl, FontId::proportional(11), ImVec2(a.x + 6, a.y + 3), c.refusal ? pal.danger : pal.text_muted, t);
      // The hit areas all use the same name, so the index is pushed to keep their ids apart.
      ImGui::PushID(static_cast<int>(i));
      bool hovered = false;
      draw::hit("##clause", a, b, &hovered);
      ImGui::PopID();
      paint::tooltip(a, b, hovered, clause_tooltip(c));
      cx = b.x + 6;
    }
    // Covers the last line of chips only; earlier lines were added when they wrapped.
    y += 28;
    draw::hline(dl, min.x, max.x, y, pal.border);
    y += 1;
  }

  if (st.tab == 1) {
    text(dl, ui_kit::font_semibold(12), ImVec2(min.x + 12, y + 9), pal.text, std::to_string(s.events.size()));
    // The 12 px margin plus a gap of 4 after the number.
    float x = min.x + 16 + draw::measure(ui_kit::font_semibold(12), std::to_string(s.events.size())).x;
    text(dl, FontId::proportional(12), ImVec2(x, y + 9), pal.text_muted, "events");
    x += draw::measure(FontId::proportional(12), "events").x + 12;
    draw::text_cut(dl, FontId::proportional(12), ImVec2(x, y + 9), pal.text_muted,
                   fmt::format("subscription {} \xC2\xB7 EventNotifier on {} ({}) \xC2\xB7 newest received first{}",
                               s.subscription_id, s.notifier, s.notifier_name, events_tail(s.events.size(), s.total_received)),
                   max.x - x - 12);
    y += 32;
    if (s.events.empty()) {
      draw::empty_state(dl, ImVec2(min.x, y), max, kList, "No events yet",
                        "Events the filter lets through appear here as the server sends them.", pal);
    } else {
      const std::vector<draw::GridColumn> cols = {{"time", 90}, {"severity", 70, true}, {"source", 130},
                                                  {"event type", 210}, {"message", 330, false, true}, {"state", 220}};
      const FontId mono = FontId::monospace(12.5f), f12 = FontId::proportional(12);
      // No selected row is passed and the result is dropped, since the log is only for reading.
      draw::grid(
          dl, ui_kit::id_of("alarms-events" + key), ImVec2(min.x, y), max, cols, s.events.size(), std::nullopt,
          [&](std::size_t r, std::size_t c, const ImRect& cell, bool right) {
            // Rows are shown in the order of s.events, so that list must already be newest first
            // for the line above the grid to be true. The case numbers below follow the order of
            // cols, and the last column is the default.
            const EventRow& e = *s.events[r];
            switch (c) {
              case 0: draw::cell_text(dl, cell, mono, pal.text_faint, utc_time_of_day(e.time_ms), right); break;
              case 1: severity_label(dl, cell, e.severity, pal); break;
              case 2: draw::cell_text(dl, cell, f12, pal.text, e.source, right); break;
              case 3: draw::cell_text(dl, cell, mono, pal.text_faint, e.event_type, right); break;
              case 4:
                // Messages that mark the start or end of a refresh are faint, so they stand back
                // from real events.
                draw::cell_text(dl, cell, f12,
                                e.kind == EventKind::RefreshStart || e.kind == EventKind::RefreshEnd ? pal.text_faint : pal.text,
                                e.message, right);
                break;
              default: draw::cell_text(dl, cell, f12, pal.text_faint, e.state, right);
            }
          },
          pal, false);
    }
  } else {
    const std::string n = std::to_string(s.conditions.size());
    text(dl, ui_kit::font_semibold(12), ImVec2(min.x + 12, y + 9), pal.text, n);
    float x = min.x + 16 + draw::measure(ui_kit::font_semibold(12), n).x;
    text(dl, FontId::proportional(12), ImVec2(x, y + 9), pal.text_muted, "retained conditions");
    x += draw::measure(FontId::proportional(12), "retained conditions").x + 12;
    std::string refresh = refresh_status_text(s.refresh);
    // The separator is added only when there is refresh text before it, so a lone loss message
    // does not start with a dot.
    if (const std::string lost = events_lost_text(s.refresh); !lost.empty()) {
      refresh += (refresh.empty() ? "" : " \xC2\xB7 ") + lost;
    }
    // The counts stay whole on a narrow page; the refresh's line gives way.
    const std::string summary = condition_summary(s.conditions);
    if (!refresh.empty()) {
      // Keeps room for the summary, a gap of 12 before it and a margin of 12 after it. With max.x
      // at 900, x at 200 and a summary of 260 the refresh text gets 900 - 24 - 260 - 200 = 416.
      const float room = max.x - 24 - draw::measure(FontId::proportional(12), summary).x - x;
      x += draw::text_cut(dl, FontId::proportional(12), ImVec2(x, y + 9), pal.text_faint, refresh, std::max(room, 40.0f)) +
           12;
    }
    text(dl, FontId::proportional(12), ImVec2(x, y + 9), pal.text_muted, summary);
    y += 32;
    if (s.conditions.empty()) {
      draw::empty_state(dl, ImVec2(min.x, y), max, kBell, "No retained conditions",
                        "The server has no alarm that is active or waits for an acknowledge.", pal);
    } else {
      std::size_t index = 0;
      // Finds the row again by id each frame. If the condition is gone or nothing was selected,
      // index stays 0 and the first row is taken.
      for (std::size_t i = 0; i < s.conditions.size(); ++i) {
        if (st.selected && s.conditions[i]->condition_id == *st.selected) index = i;
      }
      // The arrows must not move the selection while a text field or another widget is in use; a
      // move would also throw away the comment being typed.
      if (!ImGui::GetIO().WantTextInput && !ImGui::IsAnyItemActive()) {
        // The selection stops at both ends and does not wrap, which keeps index valid for the
        // access below.
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow)) && index > 0) --index;
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow)) && index + 1 < s.conditions.size()) ++index;
      }
      // The inspector first, so the grid takes what the panel leaves.
      const ConditionRow& shown_row = *s.conditions[index];
      // Stored even when no one chose it, so the first row taken by default stays selected if it
      // later moves down the list.
      st.selected = shown_row.condition_id;
      CommentDraft& draft = pages.comments[key];
      // A draft belongs to one condition. When the selection changes by key, click or a vanished
      // row, the text is cleared before the inspector draws the field, so a comment written for
      // one condition is not sent with another.
      if (draft.owner != shown_row.condition_id) {
        draft.text.clear();
        draft.owner = shown_row.condition_id;
      }
      const ImRect rest = inspector(app, pages, ImVec2(min.x, y), max, view, shown_row);
      // The grid ends where the panel's remaining rectangle ends, so the two do not overlap.
      const float grid_right = rest.Max.x, grid_bottom = rest.Max.y;
      const std::vector<draw::GridColumn> cols = {{"severity", 70, true}, {"source", 130}, {"message", 330, false, true},
                                                  {"active", 72}, {"acked", 80}, {"confirmed", 100}, {"time", 90}};
      const FontId mono = FontId::monospace(12.5f), f12 = FontId::proportional(12);
      const auto res = draw::grid(
          dl, ui_kit::id_of("alarms-grid" + key), ImVec2(min.x, y), ImVec2(grid_right, grid_bottom), cols,
          s.conditions.size(), index,
          [&](std::size_t r, std::size_t c, const ImRect& cell, bool right) {
            const ConditionRow& row = *s.conditions[r];
            switch (c) {
              case 0:
                // The 2 px strip marks only conditions known to be unacknowledged; an unknown
                // state gets none. It is drawn before the chip in the same cell.
                if (row.acked == TriState::False) draw::fill(dl, cell.Min, ImVec2(cell.Min.x + 2, cell.Max.y), pal.warning);
                severity_label(dl, cell, row.severity, pal);
                break;
              case 1: draw::cell_text(dl, cell, f12, pal.text, row.source_name, right); break;
              case 2:
                // The message follows the same rule: stronger font and colour until the condition
                // is acknowledged.
                if (row.acked == TriState::False) {
                  draw::cell_text(dl, cell, ui_kit::font_medium(12), pal.text, row.message, right);
                } else {
                  draw::cell_text(dl, cell, f12, pal.text_muted, row.message, right);
                }
                break;
              case 3:
                draw::cell_text(dl, cell, f12, row.active == TriState::True ? pal.danger : pal.text_faint,
                                tri_text(row.active, "Active", "Inactive"), right);
                break;
              case 4:
                draw::cell_text(dl, cell, f12, row.acked == TriState::False ? pal.warning : pal.text_faint,
                                tri_text(row.acked, "Acked", "Unacked"), right);
                break;
              case 5: draw::cell_text(dl, cell, f12, pal.text_faint, tri_text(row.confirmed, "Confirmed", "Unconfirmed"), right); break;
              default: draw::cell_text(dl, cell, mono, pal.text_faint, utc_time_of_day(row.time_ms), right);
            }
          },
          pal);
      // The inspector is already drawn by now, so a clicked row appears in it on the next frame.
      if (res.clicked) st.selected = s.conditions[*res.clicked]->condition_id;
    }
  }
  ImGui::PopID();
  // Written last so that it holds the tab, filter and selection changes made anywhere above.
  ui_kit::memory().set<AlarmsPageState>(mem, std::move(st));
}

// The shared step behind the pages. Subscriptions are ensured before queued actions are applied,
// and answers are collected last, so the check on pending sees the calls still open after this
// step.
void alarms_frame_step(App& app, AlarmsPages& pages) {
  ensure_event_subscriptions(app);
  apply_alarm_actions(app, pages);
  collect_method_answers(app, pages);
  // An answer may arrive without any input, so while calls are open a frame is requested every 0.1
  // s to look for it; with none open the extra frames stop.
  if (!pages.pending.empty()) app.repaint_after(0.1);
}

}  // namespace lumvar::app::shell::alarms
