/*
 * Draws the history page of one server with ImGui and runs the per-frame work behind it.
 * history_page collects the items and names it needs, draws the request bar, inspector, notices,
 * chart and grid, and records what the user asks for in that page's HistoryPageState. It sends no
 * read and writes no file itself; it leaves a pending request or a flag there. history_frame_step
 * passes all pages to history_read_and_export, shows the resulting notices and keeps frames coming
 * while work is in progress. Because drawing is immediate, the order of calls within a frame
 * decides both layout and which state a later part sees.
 */
#include "lumvar/app/shell/history/page.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "../chart/draw.hpp"
#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/page_inspector.hpp"
#include "lumvar/app/shell/dialogs/widgets.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/history/chart.hpp"
#include "lumvar/app/shell/history/page_model.hpp"
#include "lumvar/app/shell/history/utc_time.hpp"
#include "lumvar/app/shell/inspector_details.hpp"
#include "opc_core/status.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/palette.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::history {

namespace {

using draw::text;
using ui_kit::Color32;
using ui_kit::FontId;

constexpr char32_t kHistoryGlyph = 0xE1F5;

// Used for drawing the strip and also for reserving its space in history_page, so both follow a
// change here.
constexpr float kNoticeStripHeight = 26;

// A copy made anew for each frame, so the drawing code holds no reference into the engine's
// record.
struct PageContext {
  std::vector<PageItem> items;
  // Stays empty when the items come from the app's server list, since only a live record supplies
  // the table.
  std::vector<std::string> namespaces;
  std::optional<std::string> cached_name;  // for the read's node
};

// Ignores thousands separators and then requires strtod to use up the whole text: "1,234.5" is
// numeric, "12 bar" and an empty text are not.
bool numeric_text(std::string_view s) {
  std::string t;
  for (char c : s) {
    if (c != ',') t += c;
  }
  if (t.empty()) return false;
  char* end = nullptr;
  std::strtod(t.c_str(), &end);
  return end && *end == '\0';
}

// Takes items from the engine while a live run exists and from the app's server list otherwise.
// The two are never mixed: in a live run, a key without a view gives an empty context.
PageContext context(App& app, const std::string& key, const std::optional<NodeId>& read_node) {
  PageContext c;
  if (app.live && app.live->shared) {
    // A live run: the items, their values and the names come from the engine's record.
    if (const ConnectionView* v = app.live->view(key)) {
      const opc_engine::ConnId conn = v->conn;
      // Everything is copied into c inside the callback, which is the only place where the record
      // is used.
      app.live->shared->read([&](const opc_engine::EngineShared& s) {
        if (const auto* r = s.find_record(conn)) {
          c.items = page_items(r->subscriptions);
          for (auto& item : c.items) {
            // Units are not taken from the subscriptions but from the view's metadata, looked up
            // by node. An item without an entry there keeps the unit page_items gave it.
            if (auto m = v->meta.items.find(item.node); m != v->meta.items.end()) item.unit = m->second.units;
          }
          c.namespaces = r->namespaces;
          if (read_node) {
            if (auto n = r->nodes.find(*read_node); n != r->nodes.end() && n->second.display_name.text) {
              c.cached_name = *n->second.display_name.text;
            }
          }
        }
        return 0;
      });
    }
    return c;
  }
  if (const ServerEntry* s = find_server(app.servers, key)) {
    for (const auto& sub : s->subscriptions) {
      if (sub.skip) continue;
      for (const auto& item : sub.items) {
        auto node = opc_core::parse_node_id_text(item.node_text);
        // An item whose node text does not parse cannot be read by NodeId, so it is left out.
        if (!node) continue;
        c.items.push_back({item.display_name, item.unit, std::move(*node), numeric_text(item.value_text)});
      }
    }
  }
  return c;
}

// A system clock set before 1970 would give a negative time; it is raised to 0.
std::int64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// Leaves either a notice or a pending request. On an error the previous results stay on the page
// beside the notice, and on success an old notice disappears. A second request before the first is
// taken up replaces it.
void build_read(HistoryPageState& s, const PageContext& c) {
  auto r = build_history_request(s, c.namespaces, now_ms());
  if (!r) {
    s.notice = r.error();
    return;
  }
  s.notice.reset();
  s.pending_request = std::move(*r);
}

// Severity wins over type, so a Bad number is drawn as Bad and not in the number colour.
Color32 value_colour(const HistoryRow& row, const ui_kit::Palette& pal) {
  if (row.status & 0x8000'0000u) return pal.danger;
  // The top two bits hold the severity, and 01 is Uncertain: 0x40920000 masked with 0xC0000000
  // gives 0x40000000.
  if ((row.status & 0xC000'0000u) == 0x4000'0000u) return pal.warning;
  if (std::holds_alternative<double>(row.value)) return draw::number_colour(pal);
  if (const auto* s = std::get_if<std::string>(&row.value); s && !s->empty()) return draw::text_value_colour(pal);
  return pal.text_faint;
}

Color32 status_colour(std::uint32_t status, const ui_kit::Palette& pal) {
  if (status & 0x8000'0000u) return pal.danger;
  if ((status & 0xC000'0000u) == 0x4000'0000u) return pal.warning;
  // A Good status that carries info bits is drawn a little stronger than a plain one, so that it
  // can be noticed in a long column.
  return opc_core::status_code_info_bits(status).empty() ? pal.text_faint : pal.text_muted;
}

// ---- the request bar ---------------------------------------------------------------------

// The frame's typed characters as a plain list while it lives, written back to ImGui after.
struct TypedCharacters {
  std::vector<unsigned> list;
  // Takes the queue as it is at construction. Changes to list reach ImGui only in the destructor,
  // so the object's scope must close before the text field that should see them runs.
  TypedCharacters() {
    for (ImWchar c : ImGui::GetIO().InputQueueCharacters) list.push_back(c);
  }
  ~TypedCharacters() {
    ImVector<ImWchar>& queue = ImGui::GetIO().InputQueueCharacters;
    queue.resize(0);
    for (unsigned c : list) queue.push_back(static_cast<ImWchar>(c));
  }
  // A copy would write the queue a second time when destroyed, possibly with an outdated list.
  TypedCharacters(const TypedCharacters&) = delete;
  TypedCharacters& operator=(const TypedCharacters&) = delete;
};

// Draws the bar, stores each change straight into the page state, and returns true if the user
// asked for a read in this frame. The caller builds the request afterwards.
bool request_bar(ImDrawList* dl, ui_kit::Ui& page, HistoryPageState& s, ImVec2 min, float width) {
  const ui_kit::Palette& pal = ui_kit::palette();
  bool asked = false;
  const float y = min.y + 8;
  // Mode: two segments.
  float x = min.x + 12;
  const char* modes[] = {"Raw", "Processed"};
  for (int m = 0; m < 2; ++m) {
    draw::Button b{modes[m], std::nullopt, 2, true, s.mode == m};
    // Both segments use the same label, so the loop index is needed to give them separate ImGui
    // ids.
    ImGui::PushID(m);
    if (draw::button(dl, "##history-mode", ImVec2(x, y), 30, b, pal) && s.mode != m) s.mode = static_cast<std::uint8_t>(m);
    ImGui::PopID();
    x += draw::button_width(b) + 2;
  }
  x += 8;
  const bool enabled = read_enabled(s);
  // Widths of the selects with their spacing: 158 for Raw, and 494 for Processed, which shows two
  // more.
  const float selects = 150 + (s.mode == 1 ? 190 + 130 + 16 : 0) + 8;
  const float right = min.x + width - 12;
  const float button_w = 120;
  const float left_for_node = right - x - selects - button_w - 8;
  const bool icon_only = left_for_node < 200;
  // The node field takes what is left. With 700 between x and right, Raw leaves 700 - 158 - 128 =
  // 414. Processed leaves 78, which is under 200, so the button shrinks to its icon and returns
  // 88, making the field 166 wide.
  const float node_w = std::clamp(left_for_node + (icon_only ? button_w - 32 : 0), 96.0f, 560.0f);
  ui_kit::Ui row = page.child(ui_kit::Rect(ImVec2(x, y), ImVec2(right, y + 32)), ui_kit::Layout::left_to_right(true),
                              ui_kit::id_of("history-request-bar"));
  row.spacing = ImVec2(8, 0);
  // Read once, before the field: before_field may end the waiting, and after_field must still run
  // in the same frame to complete the pair.
  const bool handing_over = s.node_keys.waiting();
  bool ask_focus = false;
  // The inner scope ends before the text field is drawn, so the field reads the queue as
  // before_field left it.
  if (handing_over) {
    TypedCharacters typed;
    ask_focus = s.node_keys.before_field(typed.list);
  }
  const ui_kit::Response node = ui_kit::labeled_text_field(row, "node", s.node_text, node_w);
  // Focus can be requested only after the field is drawn, because its id comes from the response.
  if (ask_focus) dialogs::take_keyboard(node.id);
  // history_page tests this before it draws the bar, so it sees the value of the previous frame.
  s.node_active = node.has_focus;
  if (handing_over) {
    TypedCharacters typed;
    s.node_keys.after_field(node.has_focus, typed.list);
  }
  // Enter ends the edit, so it shows as lost focus together with the key press. Losing focus
  // through a click elsewhere starts no read.
  if (node.lost_focus && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) && enabled) asked = true;
  // The positions matter, not the words: build_history_request switches on the stored index, with
  // 3 as the custom range.
  static const std::vector<std::string> ranges = {"last 1 h", "last 8 h", "today", "custom\xE2\x80\xA6"};
  // The chosen index becomes bounds_or_aggregate and later selects the entry of kAggregates, so
  // this order has to match that table.
  static const std::vector<std::string> aggregates = {"Average", "Minimum", "Maximum", "Interpolative", "Count", "TimeAverage"};
  static const std::vector<std::string> intervals = {"5 min", "15 min", "1 h"};
  // The select works on a size_t while the state keeps one byte, so the choice is copied out and
  // written back only on a change.
  std::size_t range = s.range_choice;
  if (ui_kit::select(row, "from", ranges, range, 150)) s.range_choice = static_cast<std::uint8_t>(range);
  if (s.mode == 1) {
    std::size_t a = s.aggregate_choice, i = s.interval_choice;
    if (ui_kit::select(row, "aggregate", aggregates, a, 190)) s.aggregate_choice = static_cast<std::uint8_t>(a);
    if (ui_kit::select(row, "every", intervals, i, 130)) s.interval_choice = static_cast<std::uint8_t>(i);
  }
  if (read_button(enabled, icon_only).show(row).clicked && enabled) asked = true;
  return asked;
}

// Edits the two texts only. They are not checked while typing; build_history_request parses them
// when a read is asked for.
void custom_row(ui_kit::Ui& page, HistoryPageState& s, ImDrawList* dl, ImVec2 at, float width) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ui_kit::Ui row = page.child(ui_kit::Rect(ImVec2(at.x + 12, at.y + 8), ImVec2(at.x + width - 12, at.y + 40)),
                              ui_kit::Layout::left_to_right(true), ui_kit::id_of("history-custom-range"));
  row.spacing = ImVec2(8, 0);
  ui_kit::labeled_text_field(row, "range from", s.from_text, 230);
  ui_kit::labeled_text_field(row, "to", s.to_text, 200);
  // Placed after the fields' actual extent, since the labels make the row wider than the two given
  // widths.
  const float hx = row.min_rect().Max.x + 10;
  text(dl, FontId::proportional(12), ImVec2(hx, at.y + 16), pal.text_faint,
       "UTC, as 2026-10-13 14:30. An empty \"to\" is now.");
}

// ---- the inspector -------------------------------------------------------------------------

// Where the inspector's details go next; the details are drawn the way every inspector draws them.
struct Inspector {
  ImDrawList* dl;
  // y is the top of the next detail. Each method replaces it with the value its drawing helper
  // returns, so call order is the order on screen.
  float x, right, y;
  const ui_kit::Palette& pal;

  void section(std::string_view title, bool first) { y = details::section(dl, x, right, y, title, "", first, pal); }
  // Label and value segments (text, colour, font).
  void field(std::string_view label, std::initializer_list<std::tuple<std::string, Color32, FontId>> parts) {
    std::vector<details::Run> runs;
    runs.reserve(parts.size());
    // The parts give colour before font while Run takes font before colour, so the two change
    // places here.
    for (const auto& [t, c, f] : parts) runs.push_back({t, f, c});
    y = details::row(dl, x, right, y, label, runs, pal);
  }
  void note(char32_t g, std::string_view body, bool alerting) { y = details::note(dl, x, right, y, g, body, alerting, pal); }
};

// Describes the entry that shown_entry picks and then the request. The request part reads the
// results' own copy, so it fits the rows on screen even if the bar has been changed since.
void history_inspector(Inspector& in, const HistoryResults& r, const SeriesName& series) {
  const auto& pal = in.pal;
  const FontId mono = FontId::monospace(12.5f);
  in.section("Selected", true);
  const auto shown = shown_entry(r);
  if (!shown) {
    in.field("Value", {{"nothing read yet", pal.text_faint, mono}});
  } else if (r.display[*shown].kind == DisplayEntry::Kind::Gap) {
    const HistoryGap& g = r.gaps[r.display[*shown].index];
    in.field("From", {{format_utc_millis(g.start_ms), pal.text, mono}});
    in.field("To", {{format_utc_millis(g.end_ms), pal.text, mono}});
    in.field("Length", {{format_span_ms(g.end_ms - g.start_ms), pal.warning, mono}});
    in.note(0xE0F9,
            g.bad ? "The values here are Bad or empty. The line stops at the gap."
                  : "The server stored nothing for this stretch, and returned no Bad values for it. The line stops at "
                    "the gap.",
            false);
  } else {
    const HistoryRow& row = r.rows[r.display[*shown].index];
    // Count results are whole numbers, so they are shown without the decimals derived from the
    // range.
    const bool whole = r.processed && r.bounds_or_aggregate == kCountAggregate;
    in.field(r.processed ? "Interval start" : "Time", {{format_utc_millis(row.time_ms), pal.text, mono}});
    // A unit follows numbers only; after a text, an array or "no data" it would mislead.
    const std::string unit = std::holds_alternative<double>(row.value) && !series.unit.empty() ? " " + series.unit : "";
    in.field("Value", {{history_value_text(row, r.decimals, whole), value_colour(row, pal), mono},
                       {unit, pal.text_faint, mono}});
    // Good is shown in the success colour here, unlike in the grid, where status_colour keeps it
    // quiet.
    const Color32 sc = (row.status & 0x8000'0000u) ? pal.danger
                       : (row.status & 0xC000'0000u) == 0x4000'0000u ? pal.warning
                                                                      : pal.success;
    in.field("StatusCode", {{opc_core::status_code_label(row.status), sc, mono},
                            {fmt::format(" 0x{:08X}", row.status), pal.text_faint, mono}});
    std::vector<std::string> flags;
    // The two lowest bits are one field, so calculated and interpolated exclude each other, while
    // bit 4 is independent. Low bits of 5 therefore give both "Calculated" and "Partial".
    if ((row.status & 3) == 1) flags.push_back("Calculated (an aggregate)");
    if ((row.status & 3) == 2) flags.push_back("Interpolated (computed between two stored values)");
    if (row.status & 4) {
      flags.push_back(r.processed ? "Partial (the interval has a gap, so it covers less than " +
                                        format_interval_ms(static_cast<std::uint32_t>(std::max(0.0, r.interval_ms))) + ")"
                                  : "Partial (the value covers less than its whole period)");
    }
    if (!flags.empty()) {
      std::string t = "HistorianBits: ";
      for (std::size_t i = 0; i < flags.size(); ++i) t += (i ? ", " : "") + flags[i];
      in.note(0xE0F9, t + ".", false);
    }
    if (row.status & 0x8000'0000u) {
      // A code without a known description still shows its label.
      in.note(0xE084,
              opc_core::status_code_label(row.status) + ": " +
                  std::string(opc_core::status_code_description(row.status).value_or("")),
              true);
    }
  }
  in.section("Request", false);
  if (r.processed) {
    // The limit of 5 is the same one build_history_request applies, and it keeps the index inside
    // the table.
    const auto& a = kAggregates[std::min<std::uint8_t>(r.bounds_or_aggregate, 5)];
    in.field("Details", {{"ReadProcessedDetails", pal.text, mono}});
    in.field("StartTime", {{format_utc_seconds(ticks_to_unix_ms(r.start.ticks)), pal.text, mono}});
    in.field("EndTime", {{format_utc_seconds(ticks_to_unix_ms(r.end.ticks)), pal.text, mono}});
    in.field("ProcessingInterval", {{shortest_number_text(r.interval_ms) + " ms", pal.text, mono}});
    in.field("AggregateType", {{fmt::format("{} (i={})", a.name, a.node_number), pal.text, mono}});
    in.field("Configuration", {{"UseServerCapabilitiesDefaults", pal.text, mono}});
  } else {
    in.field("Details", {{"ReadRawModifiedDetails", pal.text, mono}});
    in.field("StartTime", {{format_utc_seconds(ticks_to_unix_ms(r.start.ticks)), pal.text, mono}});
    in.field("EndTime", {{format_utc_seconds(ticks_to_unix_ms(r.end.ticks)), pal.text, mono}});
    in.field("IsReadModified", {{"false", pal.text, mono}});
    in.field("NumValuesPerNode", {{std::to_string(r.values_per_node), pal.text, mono}});
    // For a raw read the shared field is a flag, not an aggregate index.
    in.field("ReturnBounds", {{r.bounds_or_aggregate ? "true" : "false", pal.text, mono}});
  }
  in.field("TimestampsToReturn", {{"Source", pal.text, mono}});
  // pages is 0 until the first answer has been taken, and before that there is no status or time
  // to show.
  if (r.pages >= 1) {
    const std::string elapsed = r.pages == 1 ? fmt::format(" {} ms", r.elapsed_ms)
                                             : fmt::format(" {} ms \xC2\xB7 page {}", r.elapsed_ms, r.pages);
    in.field("Result", {{opc_core::status_code_label(r.last_status), (r.last_status & 0x8000'0000u) ? pal.danger : pal.text, mono},
                        {elapsed, pal.text_faint, mono}});
  }
  // Only the size is shown, since the continuation point is opaque data that has meaning to the
  // server alone.
  if (r.cursor) in.field("ContinuationPoint", {{fmt::format("{} bytes", r.cursor->continuation_point.size()), pal.text, mono}});
}

// ---- the notices ---------------------------------------------------------------------------

// The notices side by side on one line, each its icon and as much of its title as fits (and of
// its message, when alone); a notice's whole text shows on hover.
float notice_strip(ImDrawList* dl, ImVec2 at, float width, std::span<const PageNotice> notices,
                   const ui_kit::Palette& pal) {
  if (notices.empty()) return 0;
  const float gap = 6;
  // Each notice gets an equal share: a width of 620 with three notices gives (600 - 12) / 3 = 196.
  // The minimum of 60 keeps the sum from starting at a negative width on a very narrow page.
  const float each = (std::max(60.0f, width - 20) - gap * static_cast<float>(notices.size() - 1)) /
                     static_cast<float>(notices.size());
  const FontId tf = ui_kit::font_semibold(12), mf = FontId::proportional(12);
  for (std::size_t i = 0; i < notices.size(); ++i) {
    const PageNotice& n = notices[i];
    const auto kind = static_cast<std::uint8_t>(n.kind);
    const Color32 c = kind == 2 ? pal.danger : kind == 1 ? pal.warning : draw::info(pal);
    const char32_t g = kind == 2 ? 0xE084 : kind == 1 ? 0xE193 : 0xE0F9;
    // Rounding both edges to whole pixels keeps the one-pixel frames sharp when the shares are
    // fractional.
    const ImVec2 a(std::round(at.x + 10 + static_cast<float>(i) * (each + gap)), at.y);
    const ImVec2 b(std::round(a.x + each), at.y + kNoticeStripHeight);
    draw::fill(dl, a, b, ui_kit::mix_color(c, pal.bg, 0.09f), 6);
    dl->AddRect(a, b, ui_kit::to_im_color(ui_kit::mix_color(c, pal.bg, 0.35f)), 6);
    const float ty = a.y + kNoticeStripHeight / 2 - draw::measure(tf, "Ag").y / 2;
    text(dl, ui_kit::font_icons(13), ImVec2(a.x + 8, a.y + 6), c, draw::icon(g));
    const float tw = draw::text_cut(dl, tf, ImVec2(a.x + 28, ty), c, n.title, b.x - a.x - 36);
    const float mx = a.x + 28 + tw + 10;
    // The message appears only if more than 40 pixels remain after the title; less would show
    // hardly more than a cut word.
    if (b.x - 8 - mx > 40) draw::text_cut(dl, mf, ImVec2(mx, ty), pal.text, n.message, b.x - 8 - mx);
    bool hovered = false;
    // All notices share one hit label, so the index tells them apart.
    ImGui::PushID(static_cast<int>(i));
    draw::hit("##history-notice", a, b, &hovered);
    ImGui::PopID();
    paint::tooltip(a, b, hovered, fmt::format("{}\n{}", n.title, n.message));
  }
  return kNoticeStripHeight;
}

// ---- the grid ------------------------------------------------------------------------------

void paint_cell(ImDrawList* dl, const HistoryResults& r, const DisplayEntry& e, std::size_t col, const ImRect& cell,
                bool right, bool same, bool whole, const ui_kit::Palette& pal) {
  const FontId mono = FontId::monospace(12.5f);
  // The entry's index points into rows or into gaps depending on its kind, so the kind has to be
  // tested before either list is used.
  if (e.kind == DisplayEntry::Kind::Row) {
    const HistoryRow& row = r.rows[e.index];
    // If all rows fall on one day, the date is dropped and only the clock time is shown.
    if (col == 0) draw::cell_text(dl, cell, mono, pal.text_muted, same ? format_clock_time_ms(row.time_ms) : format_utc_millis(row.time_ms), right);
    if (col == 1) draw::cell_text(dl, cell, mono, value_colour(row, pal), history_value_text(row, r.decimals, whole), right);
    if (col == 2) draw::cell_text(dl, cell, FontId::proportional(12), status_colour(row.status, pal), opc_core::fmt_status_code(row.status), right);
    return;
  }
  const HistoryGap& g = r.gaps[e.index];
  if (col == 0) {
    if (same) {
      // The end comes first because the list runs from new to old. The returned width tells where
      // the fainter start time begins.
      const float w = draw::cell_text(dl, cell, mono, pal.text_muted, format_clock_time(g.end_ms), false);
      ImRect rest(ImVec2(cell.Min.x + w, cell.Min.y), cell.Max);
      draw::cell_text(dl, rest, mono, pal.text_faint, " \xE2\x80\xA6 " + format_clock_time(g.start_ms), false);
    } else {
      // With dates shown, there is only room made for one time, the gap's end; the inspector gives
      // both.
      draw::cell_text(dl, cell, mono, pal.text_muted, format_utc_seconds(g.end_ms), false);
    }
  }
  if (col == 1) draw::cell_text(dl, cell, mono, pal.text_faint, "no data", right);
  if (col == 2) {
    // display_list passes on only gaps without Bad rows, which is why this wording fits each gap
    // shown here.
    draw::cell_text(dl, cell, FontId::proportional(12), pal.warning,
                    "gap \xC2\xB7 nothing stored for " + format_span_ms(g.end_ms - g.start_ms), right);
  }
}

}  // namespace

// Called for a visible page in each frame. Input is handled before the results are drawn, and the
// inspector claims its space before the chart and grid, so moving these steps changes what the
// later ones can use.
void history_page(App& app, HistoryPages& pages, ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& key) {
  const ui_kit::Palette& pal = ui_kit::palette();
  // The first show of a key creates its state here; later frames find the same entry again.
  HistoryPageState& s = pages.pages[key];
  const std::optional<NodeId> read_node = s.results ? std::optional(s.results->node) : std::nullopt;
  const PageContext ctx = context(app, key, read_node);
  ImGui::PushID(key.c_str());
  // First show: the node field takes the keyboard, so what the user types right after opening
  // the page lands in it (replacing a prefilled text, which the field selects).
  // Every time the page comes into view (opened from the palette or the explorer, or its tab
  // chosen again), not only the first time.
  if (history_page_came_into_view(s, ImGui::GetFrameCount())) s.node_keys.start();
  // The handover of the keyboard takes more than one frame, so the next one is requested at once
  // instead of waiting for input.
  if (s.node_keys.waiting()) app.repaint_after(0);
  // A prefilled item is read at once; text the user types waits for the button. Nothing is
  // filled in under the user's cursor.
  if (!s.auto_read_done && !s.node_active) {
    if (ui_kit::unicode_trim(s.node_text).empty()) {
      s.node_text = prefill_node_text(ctx.items, ctx.namespaces, app.nav.node_id_mode);
      // If there is no item to fill in yet, auto_read_done stays false and the prefill is tried
      // again in the next frame, as items may arrive later.
      if (!s.node_text.empty()) {
        // Set before the request is built, so a prefilled text that fails to build is not tried
        // again in every frame.
        s.auto_read_done = true;
        build_read(s, ctx);
      }
    } else {
      // Text that is already there came from elsewhere, so the automatic read is given up for
      // good.
      s.auto_read_done = true;
    }
  }
  const float width = max.x - min.x;
  ui_kit::Ui root = ui_kit::Ui::window();
  ui_kit::Ui page = root.child(ui_kit::Rect(min, max), ui_kit::Layout::top_down(), ui_kit::id_of("history-page-" + key));
  float y = min.y;
  bool asked = request_bar(dl, page, s, ImVec2(min.x, y), width);
  y += 46;
  // The index 3 is "custom" in the bar's range list.
  if (s.range_choice == 3) {
    custom_row(page, s, dl, ImVec2(min.x, y), width);
    y += 46;
  }
  draw::hline(dl, min.x, max.x, y, pal.border);
  // Comes after custom_row, so an edit made to the range in this same frame is part of the
  // request.
  if (asked) build_read(s, ctx);
  if (s.notice) y += draw::notice_box(dl, ImVec2(min.x, y + 8), width, 1, "Cannot read yet.", *s.notice, pal) + 8;
  if (!s.results) {
    draw::empty_state(dl, ImVec2(min.x, y), max, kHistoryGlyph, "Read the history of a node",
                      "Type a NodeId, pick a time range and press HistoryRead. Raw reads page through the server's "
                      "values; Processed asks it for an aggregate.",
                      pal);
    // This early return needs its own PopID; without it the id pushed above would stay on ImGui's
    // stack.
    ImGui::PopID();
    return;
  }
  HistoryResults& r = *s.results;
  const SeriesName series = series_name(r, ctx.items, ctx.cached_name);
  // The inspector first, so the results take what the panel leaves.
  PageInspector panel;
  panel.id = "history-inspector" + key;
  panel.title = "HistoryRead";
  panel.subtitle = opc_core::fmt_node_id_text(r.node);
  // Captures locals by reference, so the panel must not be kept beyond this call. It returns the
  // height used, including 10 pixels below the last detail.
  panel.body = [&](ImDrawList* bdl, ImVec2 at, float w) {
    Inspector in{bdl, at.x, at.x + w, at.y, pal};
    history_inspector(in, r, series);
    return in.y + 10 - at.y;
  };
  panel.foot = std::pair{std::string("Times in UTC, the server's clock"), std::string()};
  // A stacked panel leaves the results header, the notices on one line, the chart at its least and
  // the grid's first rows in view.
  const auto notices = result_notices(r);
  const float least_notices = notices.empty() ? 0 : kNoticeStripHeight + 6;
  // Tells the panel how far down the page content must reach, using the least heights. It shares
  // the panel's id and has to come before page_inspector, which does the split.
  keep_page_content(panel.id, y,
                    y + kHistoryResultsHeader + least_notices + kHistoryChartMinHeight + kHistoryGridMinHeight);
  const ImRect rest = page_inspector(ImVec2(min.x, y), max, panel).rest;
  // Nothing of the results is painted on the panel, whatever is left above it.
  dl->PushClipRect(ImVec2(min.x, y), rest.Max, true);
  const float main_right = rest.Max.x;
  const float body_bottom = rest.Max.y;

  // Results header.
  {
    const float hy = y + 4;
    const FontId count_font = FontId::proportional(12);
    const std::string count = format_number_grouped(static_cast<double>(r.rows.size()), 0);
    float x = min.x + 12;
    text(dl, count_font, ImVec2(x, hy + 9), pal.text, count);
    x += draw::measure(count_font, count).x + 5;
    const std::string word = r.processed ? "intervals" : "values";
    text(dl, count_font, ImVec2(x, hy + 9), pal.text_muted, word);
    x += draw::measure(count_font, word).x + 12;
    // The right-hand group is laid out from right to left: bx moves left by each width, and
    // whatever stays between x and bx goes to the summary text.
    float bx = main_right - 12;
    const draw::Button exp{"Export CSV", 0xE0B2, 2, !r.rows.empty()};
    bx -= draw::button_width(exp);
    // The click only leaves a flag; the export runs in the frame step. The button is disabled
    // without rows.
    if (draw::button(dl, "##history-export", ImVec2(bx, hy + 2), 28, exp, pal)) s.export_requested = true;
    // A cursor means the server holds more data. While a further page is being read the button
    // stays visible but disabled, so the "Reading" text is needed only when there is no cursor.
    if (r.cursor) {
      const std::string label = "Next " + format_number_grouped(1000, 0);
      const draw::Button next{label, 0xE049, 0, !r.reading()};
      bx -= draw::button_width(next) + 8;
      if (draw::button(dl, "##history-next", ImVec2(bx, hy + 2), 28, next, pal)) s.next_requested = true;
      const std::string ind = "continuation point: more data";
      const float iw = draw::measure(FontId::proportional(12), ind).x;
      bx -= iw + 26;
      text(dl, ui_kit::font_icons(12), ImVec2(bx, hy + 9), pal.warning, draw::icon(0xE0F9));
      text(dl, FontId::proportional(12), ImVec2(bx + 18, hy + 9), pal.warning, ind);
    } else if (r.reading()) {
      const float rw = draw::measure(FontId::proportional(12), "Reading\xE2\x80\xA6").x;
      bx -= rw + 12;
      text(dl, FontId::proportional(12), ImVec2(bx, hy + 9), pal.text_muted, "Reading\xE2\x80\xA6");
    }
    // Below 120 pixels the summary is dropped, because it would be cut to almost nothing.
    if (bx - x > 120) draw::text_cut(dl, FontId::proportional(11), ImVec2(x, hy + 10), pal.text_muted, read_details_text(r), bx - x - 12);
    y += kHistoryResultsHeader;
  }
  // The notices as boxes, measured first: on a short page they become one line so that the
  // chart and the grid both stay in view.
  float boxes = 0;
  // Uses the same width and the same 6 pixels of spacing as the drawing loop below. If the two
  // differ, the layout is chosen for a height that is not the one drawn.
  for (const auto& n : notices) boxes += draw::notice_box_height(main_right - min.x, n.title, n.message) + 6;
  const float strip = notices.empty() ? 0 : kNoticeStripHeight + 6;
  // Chooses from the remaining height, so y must already be past the results header.
  const ResultsLayout layout = results_layout(body_bottom - y, boxes, strip);
  if (layout.compact_notices) {
    y += notice_strip(dl, ImVec2(min.x, y), main_right - min.x, notices, pal) + 6;
  } else {
    for (const auto& n : notices) {
      y += draw::notice_box(dl, ImVec2(min.x, y), main_right - min.x, static_cast<std::uint8_t>(n.kind), n.title,
                            n.message, pal) + 6;
    }
  }

  std::optional<HistorySelection> chosen;
  // The row list can be empty before the first answer or after a read that found nothing;
  // no_rows_state picks the text.
  if (r.rows.empty()) {
    const auto [title, message] = no_rows_state(r);
    draw::empty_state(dl, ImVec2(min.x, y), ImVec2(main_right, body_bottom), kHistoryGlyph, title, message, pal);
  } else {
    {
      HistorySelection c = history_chart(dl, ImVec2(min.x, y), main_right, r, series, "history-chart" + key, s.chart_line,
                                         layout.chart_height);
      // An empty selection means the chart was not clicked, and it must not clear the current one.
      if (!std::holds_alternative<std::monostate>(c)) chosen = c;
      y += layout.chart_height;
    }
    const bool same = same_day(r);
    const bool whole = r.processed && r.bounds_or_aggregate == kCountAggregate;
    const std::vector<draw::GridColumn> cols = {
        {r.processed ? "interval start" : "SourceTimestamp", same ? 196.0f : 210.0f, false, false},
        {"value", 120, true, false},
        {"status", 260, false, true},
    };
    // Taken before this frame's click is applied, so the highlighted row matches the entry the
    // inspector has just drawn.
    const auto shown = shown_entry(r);
    const auto res = draw::grid(
        dl, ui_kit::id_of("history-grid" + key), ImVec2(min.x, y), ImVec2(main_right, body_bottom), cols, r.display.size(),
        shown,
        [&](std::size_t row, std::size_t col, const ImRect& cell, bool right) {
          // The grid's row number is a position in display, which mixes rows and gaps, and not an
          // index into rows.
          paint_cell(dl, r, r.display[row], col, cell, right, same, whole, pal);
        },
        pal);
    // Runs after the chart, so a grid click replaces a chart selection made in the same frame.
    if (res.clicked) {
      const DisplayEntry& e = r.display[*res.clicked];
      chosen = e.kind == DisplayEntry::Kind::Row ? HistorySelection(SelectRow{e.index})
                                                 : HistorySelection(SelectGap{r.gaps[e.index].start_ms});
    }
  }
  dl->PopClipRect();
  // Stored at the very end, so chart, grid and inspector all draw one frame with the same
  // selection; the new one appears in the next.
  if (chosen) r.selection = *chosen;
  ImGui::PopID();
}

// Does the work the pages have asked for. It covers every page, not just the visible one, so a
// read or an export goes on while another tab is shown.
void history_frame_step(App& app, HistoryPages& pages) {
  // Installed once and only if nothing is set, so a dialog function supplied beforehand is kept.
  if (!pages.start_save_dialog) {
    Repaint repaint;
    if (app.live && app.live->repaint) repaint = std::make_shared<const std::function<void()>>(app.live->repaint);
    // The shared pointer is captured by value, so the callback stays alive as long as this
    // function does.
    pages.start_save_dialog = [repaint](std::string title, std::string name) {
      return start_system_save_dialog(std::move(title), std::move(name), repaint);
    };
  }
  // The servers whose history tab is still open, which lets the call below tell them from pages
  // whose tab has been closed.
  std::vector<std::string> open;
  for (const auto& t : app.nav.tabs) {
    if (const auto* h = std::get_if<tab::History>(&t)) open.push_back(h->server);
  }
  std::vector<PendingNotice> notices;
  history_read_and_export(app, pages, open, notices);
  for (auto& n : notices) {
    // A failure always uses the failure glyph, whatever the notice brought along.
    std::string g = n.failure ? glyph(glyphs::kFailure) : std::move(n.glyph);
    app.show_outcome_notice(std::move(n.title), std::move(n.detail), std::move(g), n.failure);
  }
  // Reads in flight are polled: ask for frames until their answers are in.
  for (const auto& [key, page] : pages.pages) {
    // One busy page is enough to ask for the next frame, so the loop stops there. An open save
    // dialog counts too, as its answer is picked up by polling.
    if ((page.results && page.results->outstanding) || page.export_dialog) {
      app.repaint_after(0.1);
      break;
    }
  }
  // File writes are held apart from the pages, so they need their own check to be followed to
  // their end.
  if (!pages.writes.empty()) app.repaint_after(0.1);
}

}  // namespace lumvar::app::shell::history
