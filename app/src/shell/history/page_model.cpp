/*
 * Turns the state of a history page into what the page shows: the item list, the name of the
 * series, notices, status texts and the split of height between chart and table. The functions on
 * HistoryResults read it and send nothing, so they can run again on each drawn frame. Two pieces
 * do change state: history_page_came_into_view records the drawn frame, and KeyboardHandOver holds
 * typed characters until a text field has the keyboard. In HistoryResults, bounds_or_aggregate has
 * two meanings: an index into kAggregates when processed is set, a yes/no for ReturnBounds
 * otherwise.
 */
#include "lumvar/app/shell/history/page_model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumvar/app/shell/chart/plot_model.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/history/utc_time.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::shell::history {

namespace {

// The top bit of an OPC UA StatusCode marks Bad severity. Uncertain codes (0x4...) leave it clear
// and so pass as not bad.
bool bad(std::uint32_t code) { return (code & 0x8000'0000u) != 0; }

std::string status_message(std::uint32_t code) {
  // The low 16 bits carry flags, not the code itself, so they are masked off: 0x804A0400 still
  // finds the text for 0x804A0000.
  switch (code & 0xFFFF'0000u) {
    case 0x804A'0000u:
      return "The server no longer has the continuation point (the session lost it, or it timed out). Read again.";
    case 0x804B'0000u:
      return "The server has no continuation point to give: it keeps only a few per session. Release the ones you do "
             "not need.";
    case 0x8072'0000u:
      return "The server does not support this read for this node: it may keep no history for it, or not implement "
             "processed reads or this aggregate.";
    case 0x801F'0000u: return "The node's AccessLevel has no HistoryRead bit, or this user may not read its history.";
    case 0x8034'0000u: return "The server has no node with this NodeId.";
    default: return std::string(opc_core::status_code_description(code).value_or(""));
  }
}

}  // namespace

std::vector<PageItem> page_items(std::span<const opc_engine::SubscriptionRecord> subscriptions) {
  std::vector<PageItem> items;
  for (const auto& sub : subscriptions) {
    if (sub.state != opc_engine::LifecycleState::Active) continue;
    for (const auto& item : sub.items) {
      // A charted item counts as numeric even before it has a last value; an item without chart
      // data needs a last value that reads as a numeric scalar.
      const bool numeric =
          !item.chart.empty() || (item.last_value.value && chart::numeric_scalar(*item.last_value.value));
      items.push_back({item.display_name, "", item.node, numeric});
    }
  }
  return items;
}

// Picks the first numeric item. Notation 1 asks for the expanded form and falls through to the
// plain NodeId text when the node cannot be expanded. With no numeric item the text is empty.
std::string prefill_node_text(std::span<const PageItem> items, opc_core::NamespaceTable namespaces,
                              std::uint8_t notation) {
  for (const auto& item : items) {
    if (!item.numeric) continue;
    if (notation == 1) {
      if (auto e = opc_core::node_id_to_expanded(namespaces, item.node)) return opc_core::fmt_expanded_node_id_text(*e);
    }
    return opc_core::fmt_node_id_text(item.node);
  }
  return "";
}

// Tries the names in order: the display name of the first item with this node, the cached name,
// the part of a string identifier after its last dot ("Plant.Line1.Temp" gives "Temp"), and last
// the NodeId as text. A unit is set in the first case alone.
SeriesName series_name(const HistoryResults& r, std::span<const PageItem> items,
                       const std::optional<std::string>& cached_name) {
  SeriesName s;
  bool found = false;
  for (const auto& item : items) {
    if (item.node == r.node) {
      s.name = item.display_name;
      s.unit = item.unit;
      found = true;
      break;
    }
  }
  if (!found) {
    if (cached_name) {
      s.name = *cached_name;
    } else if (const auto* text = std::get_if<std::string>(&r.node.identifier)) {
      const auto dot = text->rfind('.');
      s.name = dot == std::string::npos ? *text : text->substr(dot + 1);
    } else {
      s.name = opc_core::fmt_node_id_text(r.node);
    }
  }
  // The index is capped at 5, so a stored value of 9 takes the last permitted entry instead of
  // reading past it. kAggregates must therefore keep at least six entries; read_details_text
  // relies on the same cap.
  s.label = r.processed ? fmt::format("{}({})", kAggregates[std::min<std::uint8_t>(r.bounds_or_aggregate, 5)].name, s.name)
                        : s.name;
  return s;
}

// The checks are independent, so one result can give several notices, in the order of the code.
// For example, a read that got a page and then failed shows the failure together with the notices
// about its rows.
std::vector<PageNotice> result_notices(const HistoryResults& r) {
  std::vector<PageNotice> out;
  if (const auto* f = std::get_if<ReadFailed>(&r.phase)) out.push_back({NoticeKind::Danger, "The read failed.", f->sentence});
  if (r.pages >= 1 && bad(r.last_status)) {
    out.push_back({NoticeKind::Warning, opc_core::status_code_label(r.last_status) + ".", status_message(r.last_status)});
  }
  // Waiting for ReadDone keeps this notice away while a read is running or after it failed, when
  // an empty table says nothing about the range.
  if (r.pages >= 1 && !bad(r.last_status) && std::holds_alternative<ReadDone>(r.phase) && r.rows.empty()) {
    out.push_back({NoticeKind::Info, "No values in this range.",
                   fmt::format("The server answered {} for this node between these times. Try a wider range.",
                               opc_core::status_code_label(r.last_status))});
  }
  if (r.cursor) {
    const std::string pages = r.pages >= 2 ? fmt::format(" in {} pages", r.pages) : "";
    out.push_back({NoticeKind::Info,
                   fmt::format("The server returned {} values{} and a ContinuationPoint ({} bytes).",
                               format_number_grouped(static_cast<double>(r.rows.size()), 0), pages,
                               r.cursor->continuation_point.size()),
                   fmt::format("Next {} reads the following page; the chart and the table hold what was read so far. "
                               "Release unused continuation points: a server keeps only a few per session, so reading "
                               "again or closing this tab gives this one up.",
                               format_number_grouped(1000, 0))});
  }
  // Gaps marked bad are skipped here, because this notice says that no Bad values were stored. The
  // first remaining gap is described and the others are counted: three gaps give "(2 more like
  // it)".
  std::vector<const HistoryGap*> empty_gaps;
  for (const auto& g : r.gaps) {
    if (!g.bad) empty_gaps.push_back(&g);
  }
  if (!empty_gaps.empty()) {
    const HistoryGap& g = *empty_gaps.front();
    const std::string more = empty_gaps.size() > 1 ? fmt::format(" ({} more like it)", empty_gaps.size() - 1) : "";
    out.push_back({NoticeKind::Info, "Gaps are drawn as bands, never as a line.",
                   fmt::format("The gap at {} is {} with no data at all (no Bad values were stored, the server simply "
                               "has none){}.",
                               format_hour_minute(g.start_ms), format_span_ms(g.end_ms - g.start_ms), more)});
  }
  std::size_t bad_rows = 0;
  for (const auto& row : r.rows) bad_rows += row_drawable(row) ? 0 : 1;
  if (!r.rows.empty() && bad_rows > 0) {
    if (r.processed) {
      out.push_back({NoticeKind::Warning, fmt::format("{} of {} intervals have no data.", bad_rows, r.rows.size()),
                     "The server had nothing to aggregate there (Bad_NoData). They are drawn as bands; the table lists "
                     "them with their StatusCode."});
    } else {
      out.push_back({NoticeKind::Warning, fmt::format("{} of {} values are Bad or empty.", bad_rows, r.rows.size()),
                     "They are left out of the line and drawn as bands; the table lists them with their StatusCode."});
    }
  }
  return out;
}

std::string read_details_text(const HistoryResults& r) {
  if (r.processed) {
    const auto& a = kAggregates[std::min<std::uint8_t>(r.bounds_or_aggregate, 5)];
    // A negative interval becomes 0 before the cast, since converting a negative double to an
    // unsigned type is undefined.
    return fmt::format("ReadProcessedDetails \xC2\xB7 {} (i={}) \xC2\xB7 {}", a.name, a.node_number,
                       format_interval_ms(static_cast<std::uint32_t>(std::max(0.0, r.interval_ms))));
  }
  return fmt::format("ReadRawModifiedDetails \xC2\xB7 NumValuesPerNode {} \xC2\xB7 ReturnBounds {}", r.values_per_node,
                     r.bounds_or_aggregate ? "true" : "false");
}

// The order matters: last_status may still belong to an earlier page while a read is running or
// after one failed, so the phase is asked first.
std::pair<std::string, std::string> no_rows_state(const HistoryResults& r) {
  if (r.reading()) return {"Reading the history", "The server is answering the HistoryRead."};
  if (std::holds_alternative<ReadFailed>(r.phase)) {
    return {"The history was not read", "The notice above says why. Fix it and press HistoryRead."};
  }
  if (bad(r.last_status)) return {"Nothing to chart", "The server refused this read; the notice above says why."};
  return {"Nothing to chart", "This read returned no values."};
}

bool history_page_came_into_view(HistoryPageState& s, int frame) {
  // Also comparing with the current frame makes a second call in the same frame return false. Last
  // drawn in frame 10, the page is not fresh in frame 11 but is in frame 14.
  const bool fresh = s.drawn_frame != frame - 1 && s.drawn_frame != frame;
  s.drawn_frame = frame;
  return fresh;
}

// Call it ahead of the field and after_field behind it in each frame; field_active carries the
// answer from one frame to the next. True means "ask for the focus now" and comes once per
// hand-over. Typing a, b, c in three frames, with the field active at the end of the second, holds
// "a", then "ab", and delivers "abc" in the third.
bool KeyboardHandOver::before_field(std::vector<unsigned>& typed) {
  if (!waiting()) return false;
  if (field_active) {
    // Held characters go in front of this frame's, which were typed later.
    typed.insert(typed.begin(), held.begin(), held.end());
    held.clear();
    frames_left = 0;
    return false;
  }
  // Not active yet: this frame's characters wait too, so that none reaches the field before
  // the ones typed earlier (and none is dropped by the frame that activates it).
  for (unsigned c : typed) {
    if (held.size() < kHeldLimit) held.push_back(c);
  }
  typed.clear();
  if (focus_asked) return false;
  focus_asked = true;
  return true;
}

void KeyboardHandOver::after_field(bool active, std::vector<unsigned>& typed) {
  if (!waiting()) return;
  field_active = active;
  // The countdown runs on inactive frames alone. When it reaches zero the held text is given back
  // instead of being kept for a field that did not respond.
  if (active || --frames_left != 0) return;
  // The field never took the keyboard: what was held goes on to whoever reads it now.
  typed.insert(typed.begin(), held.begin(), held.end());
  held.clear();
}

ui_kit::ActionButton read_button(bool enabled, bool icon_only) {
  static const std::string history_glyph = "\xEE\x87\xB5";  // U+E1F5 history
  return ui_kit::ActionButton{.label = "HistoryRead", .icon = history_glyph, .kind = ui_kit::ButtonKind::Primary,
                              .enabled = enabled, .icon_only = icon_only};
}

// Covers the whole span of a read: asked for but not yet sent, and sent but not yet answered.
bool read_enabled(const HistoryPageState& s) {
  return !s.pending_request && !s.next_requested && !(s.results && s.results->reading());
}

bool same_day(const HistoryResults& r) {
  const std::int64_t a = ticks_to_unix_ms(r.start.ticks), b = ticks_to_unix_ms(r.end.ticks);
  // Division truncates towards zero, so times before 1970 are shifted first to round down: -1 ms
  // gives day -1, not day 0. The days are UTC days.
  auto day = [](std::int64_t ms) { return ms >= 0 ? ms / 86'400'000 : (ms - 86'399'999) / 86'400'000; };
  return day(a) == day(b);
}

// Notices shrink when their full form would push chart and table below their minimum heights, and
// when the compact form is really shorter. If both minimums were 100, with 300 available, 150 of
// notices and 40 compact, the compact form is used and 260 is left, which offers the chart 160.
ResultsLayout results_layout(float available, float notices, float compact) {
  ResultsLayout out;
  const float least = kHistoryChartMinHeight + kHistoryGridMinHeight;
  out.compact_notices = available - notices < least && compact < notices;
  const float left = available - (out.compact_notices ? compact : notices);
  // The table's minimum is set aside first and the chart gets the rest within its limits. In a
  // very small space the chart keeps its minimum and the table has to give way.
  out.chart_height = std::clamp(left - kHistoryGridMinHeight, kHistoryChartMinHeight, kHistoryChartHeight);
  return out;
}

}  // namespace lumvar::app::shell::history
