/*
 * Turns what the user entered on a history page into a read request, and turns the server's
 * answers into rows, gaps, chart runs and CSV text. build_history_request checks the entry and
 * yields either a request or a sentence to show. fresh_results starts an empty result from that
 * request, and take_history_answer appends each answer's rows and then derives everything else
 * again from the whole row list. Gaps, runs and display entries refer to rows by index or time, so
 * they are valid only for the rows they were computed from. Times are Unix milliseconds here and
 * become OPC UA ticks only in the request.
 */
#include "lumvar/app/shell/history/model.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lumvar/app/shell/dialogs/csv.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/history/utc_time.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"
#include "ui_kit/palette.hpp"

namespace lumvar::app::shell::history {

namespace {

// The top bit of an OPC UA StatusCode marks Bad severity; Uncertain codes (0x4...) therefore do
// not count as bad.
bool status_bad(std::uint32_t code) { return (code & 0x8000'0000u) != 0; }

// Rounds down also for times before 1970, where C++ division alone would round towards zero: with
// v = -1 and step = 1000, q is 0, the remainder is -1, so q becomes -1 and the result is -1000.
// step must be positive.
std::int64_t floor_to(std::int64_t v, std::int64_t step) {
  std::int64_t q = v / step;
  if (v % step != 0 && v < 0) --q;
  return q * step;
}

std::string time_sentence(std::string_view which) {
  return fmt::format("\"{}\" is not a UTC time. Write it as 2026-10-13 14:30 or 2026-10-13 14:30:00.", which);
}

}  // namespace

// Copies the request into the results so the page can describe the read even after the user edits
// the entry fields. The new revision sets this empty row list apart from the previous results.
HistoryResults fresh_results(const HistoryRequest& request) {
  HistoryResults r;
  r.node_text = request.node_text;
  r.node = request.node;
  r.processed = request.processed;
  r.bounds_or_aggregate = request.bounds_or_aggregate;
  r.values_per_node = request.values_per_node;
  r.start = request.start;
  r.end = request.end;
  r.interval_ms = request.interval_ms;
  rows_changed(r);
  return r;
}

// The counter is shared by all results in the process, so two different results never carry the
// same revision, which a counter per object starting at zero could not promise.
void rows_changed(HistoryResults& r) {
  static std::atomic<std::uint64_t> last{0};
  r.rows_revision = ++last;
}

std::expected<NodeId, std::string> parse_node_id_entry(std::string_view text, opc_core::NamespaceTable table) {
  const std::string_view t = ui_kit::unicode_trim(text);
  if (t.empty()) return std::unexpected("Type the NodeId of the variable to read, for example ns=2;s=Storage.T301.Level.");
  // The plain form is tried first because it needs no namespace table; only the expanded form,
  // such as nsu=..., has to be resolved against the server's table.
  if (auto id = opc_core::parse_node_id_text(t)) return *id;
  auto expanded = opc_core::parse_expanded_node_id_text(t);
  if (!expanded) {
    return std::unexpected(fmt::format(
        "\"{}\" is not a NodeId. Write it as ns=2;s=Tag, i=2258 or nsu=urn:example:plant;s=Tag.", t));
  }
  auto resolved = opc_core::resolve_expanded_node_id(table, *expanded);
  if (!resolved) {
    return std::unexpected(fmt::format("{} does not resolve on this server: {}.", t, resolved.error().message()));
  }
  return *resolved;
}

// The clock comes in as now_ms, so the relative ranges and an empty "to" share one instant. An
// error stops the build at the first problem and its text is meant for the user.
std::expected<HistoryRequest, std::string> build_history_request(const HistoryPageState& state,
                                                                 opc_core::NamespaceTable table,
                                                                 std::int64_t now_ms) {
  auto node = parse_node_id_entry(state.node_text, table);
  if (!node) return std::unexpected(node.error());
  std::int64_t start = 0, end = now_ms;
  switch (state.range_choice) {
    case 0: start = now_ms - 3'600'000; break;
    case 1: start = now_ms - 28'800'000; break;
    // Midnight UTC of the current day, not local midnight.
    case 2: start = floor_to(now_ms, 86'400'000); break;
    default: {
      const auto from = parse_utc_text(state.from_text);
      if (!from) return std::unexpected(time_sentence("from"));
      start = *from;
      // An empty "to" leaves end at now_ms. The order check below still applies, so a "from" in
      // the future is refused.
      if (!ui_kit::unicode_trim(state.to_text).empty()) {
        const auto to = parse_utc_text(state.to_text);
        if (!to) return std::unexpected(time_sentence("to"));
        end = *to;
      }
      if (end <= start) return std::unexpected("\"to\" must be later than \"from\".");
    }
  }
  HistoryRequest r;
  r.node_text = std::string(ui_kit::unicode_trim(state.node_text));
  r.node = std::move(*node);
  r.processed = state.mode == 1;
  r.values_per_node = kValuesPerNode;
  if (r.processed) {
    const std::uint8_t choice = std::min<std::uint8_t>(state.interval_choice, 2);
    r.interval_ms = kIntervalChoicesMs[choice];
    r.bounds_or_aggregate = std::min<std::uint8_t>(state.aggregate_choice, 5);
    // Relative ranges are aligned to whole intervals, which drops the interval still running. With
    // a 900000 ms step, 13:37 to 14:37 becomes 13:30 to 14:30. A custom range is sent as typed.
    if (state.range_choice <= 2) {
      const auto step = static_cast<std::int64_t>(r.interval_ms);
      const std::int64_t s = floor_to(start, step), e = floor_to(end, step);
      // Just after midnight "today" can round to nothing: 00:00 to 00:03 with a 300000 ms step
      // gives s equal to e. The unrounded range is kept then.
      if (e > s) {
        start = s;
        end = e;
      }
    }
  } else {
    // The field has two meanings: an aggregate index for a processed read, and here, for a raw
    // read, a flag that asks for bounding values.
    r.bounds_or_aggregate = 1;
  }
  r.start = opc_core::DateTime{unix_ms_to_ticks(start)};
  r.end = opc_core::DateTime{unix_ms_to_ticks(end)};
  return r;
}

// Prefers the source timestamp and falls back to the server's. A value with neither has no place
// on the time axis and yields no row.
std::optional<HistoryRow> history_row(const opc_core::DataValue& v) {
  const auto& stamp = v.source_timestamp ? v.source_timestamp : v.server_timestamp;
  if (!stamp) return std::nullopt;
  HistoryRow row;
  row.time_ms = ticks_to_unix_ms(stamp->ticks);
  // An absent status means Good, which is code 0.
  row.status = v.status ? v.status->code : 0;
  // A null value still makes a row, because its time and status are needed to find Bad stretches.
  if (!v.value || v.value->is_null()) return row;
  if (const auto* a = v.value->array()) {
    row.value = opc_core::debug_text(opc_core::EngineValue(*a));
    return row;
  }
  const auto& s = *v.value->scalar();
  using K = opc_core::ScalarKind;
  switch (s.kind()) {
    case K::Boolean: row.value = std::string(std::get<bool>(s) ? "true" : "false"); break;
    case K::SByte: row.value = static_cast<double>(std::get<std::int8_t>(s)); break;
    case K::Byte: row.value = static_cast<double>(std::get<std::uint8_t>(s)); break;
    case K::Int16: row.value = static_cast<double>(std::get<std::int16_t>(s)); break;
    case K::UInt16: row.value = static_cast<double>(std::get<std::uint16_t>(s)); break;
    case K::Int32: row.value = static_cast<double>(std::get<std::int32_t>(s)); break;
    case K::UInt32: row.value = static_cast<double>(std::get<std::uint32_t>(s)); break;
    // A double holds whole numbers exactly only up to 2^53, so larger 64-bit values lose their
    // lowest digits here.
    case K::Int64: row.value = static_cast<double>(std::get<std::int64_t>(s)); break;
    case K::UInt64: row.value = static_cast<double>(std::get<std::uint64_t>(s)); break;
    case K::Float: row.value = static_cast<double>(std::get<float>(s)); break;
    case K::Double: row.value = std::get<double>(s); break;
    case K::String: {
      const auto& text = std::get<std::optional<std::string>>(s);
      // A null string is shown by its type name, while an empty string stays empty and
      // history_value_text later reports it as "no data".
      row.value = text ? *text : std::string("String");
      break;
    }
    default: row.value = opc_core::value_type_name(s);
  }
  return row;
}

bool row_drawable(const HistoryRow& row) {
  const auto* d = std::get_if<double>(&row.value);
  return d && std::isfinite(*d) && !status_bad(row.status);
}

// Finds the value range, the gaps and the runs in one pass. A bad gap comes from undrawable rows;
// the other kind comes from an unusually long step between two drawable neighbours. Runs are
// half-open index ranges, and only the second kind of gap ends one, so undrawable rows can lie
// inside a run.
HistoryAnalysis analyse_history_rows(std::span<const HistoryRow> rows, bool processed, std::int64_t interval_ms) {
  HistoryAnalysis a;
  std::optional<std::int64_t> limit;
  if (!processed && rows.size() >= 4) {
    std::vector<std::int64_t> diffs;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      std::int64_t d = 0;
      if (!__builtin_sub_overflow(rows[i].time_ms, rows[i - 1].time_ms, &d) && d > 0) diffs.push_back(d);
    }
    // The limit is three times the median step. Times of 0, 1, 2 and 10 s give steps 1, 1 and 8, a
    // median of 1 and a limit of 3 s, so the last step is a gap and the runs are [0, 3) and [3,
    // 4). With fewer than three positive steps no limit is set.
    if (diffs.size() >= 3) {
      std::sort(diffs.begin(), diffs.end());
      std::int64_t l = 0;
      if (__builtin_mul_overflow(diffs[diffs.size() / 2], std::int64_t{3}, &l)) l = std::numeric_limits<std::int64_t>::max();
      limit = l;
    }
  }
  std::optional<std::size_t> bad_start, run_start, last_usable;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!row_drawable(rows[i])) {
      if (!bad_start) bad_start = i;
      continue;
    }
    const double v = std::get<double>(rows[i].value);
    if (!a.range) {
      a.range = {v, v};
    } else {
      a.range->first = std::min(a.range->first, v);
      a.range->second = std::max(a.range->second, v);
    }
    if (bad_start) {
      a.gaps.push_back({rows[*bad_start].time_ms, rows[i].time_ms, true});
      bad_start.reset();
    }
    // Only direct neighbours are compared. If undrawable rows lie between them, the bad gap pushed
    // above already covers the stretch.
    if (last_usable && *last_usable + 1 == i && limit) {
      std::int64_t d = 0;
      const bool overflow = __builtin_sub_overflow(rows[i].time_ms, rows[*last_usable].time_ms, &d);
      if (overflow || d > *limit) {
        a.gaps.push_back({rows[*last_usable].time_ms, rows[i].time_ms, false});
        a.runs.emplace_back(*run_start, *last_usable + 1);
        run_start = i;
      }
    }
    if (!run_start) run_start = i;
    last_usable = i;
  }
  if (run_start) a.runs.emplace_back(*run_start, *last_usable + 1);
  if (bad_start) {
    const std::int64_t first = rows[*bad_start].time_ms;
    std::int64_t last = rows.back().time_ms;
    // A processed row stands for the interval that begins at its time, so a trailing bad gap
    // reaches one interval past the last row. On overflow it ends at the largest time.
    if (processed) last = __builtin_add_overflow(last, interval_ms, &last) ? std::numeric_limits<std::int64_t>::max() : last;
    a.gaps.push_back({first, std::max(first, last), true});
  }
  std::stable_sort(a.gaps.begin(), a.gaps.end(), [](const HistoryGap& x, const HistoryGap& y) { return x.start_ms < y.start_ms; });
  return a;
}

// Lists rows last to first and puts each time gap directly after the row that ends it. Bad gaps
// are left out because their rows are listed themselves. The used flags keep a gap from appearing
// twice when rows share a timestamp.
std::vector<DisplayEntry> display_list(std::span<const HistoryRow> rows, std::span<const HistoryGap> gaps) {
  std::vector<DisplayEntry> out;
  out.reserve(rows.size() + gaps.size());
  std::vector<bool> used(gaps.size(), false);
  for (std::size_t i = rows.size(); i-- > 0;) {
    out.push_back({DisplayEntry::Kind::Row, i});
    for (std::size_t g = 0; g < gaps.size(); ++g) {
      if (!gaps[g].bad && !used[g] && gaps[g].end_ms == rows[i].time_ms) {
        out.push_back({DisplayEntry::Kind::Gap, g});
        used[g] = true;
        break;
      }
    }
  }
  return out;
}

std::uint8_t value_decimals(const std::optional<std::pair<double, double>>& range) {
  if (!range) return 2;
  const double d = range->second - range->first;
  if (d > 0 && std::isfinite(d)) {
    // Fewer decimals for a wider range: a spread of 0.5 gives 3, 10 gives 1, and 100 or more gives
    // 0. The clamp stops at 4 for very small spreads.
    return static_cast<std::uint8_t>(std::clamp(2.0 - std::floor(std::log10(d)), 0.0, 4.0));
  }
  // With no usable spread the value itself decides: a constant 5 shows no decimals, a constant 5.5
  // shows two.
  return range->second == std::floor(range->second) ? 0 : 2;
}

// Pages add up: new rows go behind the old ones, so row indexes already selected stay valid. The
// analysis runs over all rows because a new page can change the median step and the range. Display
// needs the new gaps, and decimals needs the new range, so both come last.
void take_history_answer(HistoryResults& r, const opc_engine::answer::History& answer) {
  r.pages += 1;
  r.last_status = answer.status.code;
  for (const auto& v : answer.values) {
    if (auto row = history_row(v)) r.rows.push_back(std::move(*row));
  }
  r.cursor = answer.cursor;
  r.phase = ReadDone{};
  const auto interval = static_cast<std::int64_t>(std::max(0.0, r.interval_ms));
  HistoryAnalysis a = analyse_history_rows(r.rows, r.processed, interval);
  r.range = a.range;
  r.gaps = std::move(a.gaps);
  r.runs = std::move(a.runs);
  rows_changed(r);
  r.display = display_list(r.rows, r.gaps);
  r.decimals = value_decimals(r.range);
}

std::string history_value_text(const HistoryRow& row, std::uint8_t decimals, bool whole_numbers) {
  if (const auto* d = std::get_if<double>(&row.value)) {
    if (!std::isfinite(*d)) return "NaN";
    return format_number_grouped(*d, whole_numbers ? 0 : decimals);
  }
  if (const auto* s = std::get_if<std::string>(&row.value); s && !s->empty()) return *s;
  return "no data";
}

// Characters outside the kept set become '-', byte by byte, so ns=2;s=Storage.T301.Level gives
// history-2-s-Storage.T301.Level.csv.
std::string export_file_name(std::string_view node_text) {
  while (node_text.starts_with("ns=")) node_text.remove_prefix(3);
  std::string name;
  for (char c : node_text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    name += keep ? c : '-';
  }
  if (name.empty()) name = "node";
  return "history-" + name + ".csv";
}

std::string export_path(std::string_view chosen) {
  const std::filesystem::path p(chosen);
  const std::string file = p.filename().string();
  // The search starts at index 1 so that a leading dot does not count as an extension: ".trend"
  // becomes ".trend.csv", while "trend.txt" stays as chosen.
  if (!file.empty() && file.find('.', 1) != std::string::npos) return std::string(chosen);
  return std::string(chosen) + ".csv";
}

std::string shortest_number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation writes out every digit, and the largest double has 309 of them before the
  // point.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, ptr);
}

std::string history_csv(std::span<const HistoryRow> rows) {
  std::string out = "source_timestamp,value,status_code,status\n";
  out.reserve(out.size() + rows.size() * 64);
  for (const auto& r : rows) {
    const std::string time = format_utc_millis(r.time_ms);
    // A time that formats as "-" leaves the field empty, so the column holds timestamps or
    // nothing.
    if (time != "-") out += time;
    out += ',';
    if (const auto* d = std::get_if<double>(&r.value)) {
      out += shortest_number_text(*d);
    } else if (const auto* s = std::get_if<std::string>(&r.value)) {
      out += dialogs::csv_field(*s);
    }
    out += fmt::format(",0x{:08X},", r.status);
    out += dialogs::csv_field(opc_core::fmt_status_code(r.status));
    out += '\n';
  }
  return out;
}

std::optional<std::size_t> shown_entry(const HistoryResults& r) {
  if (r.display.empty()) return std::nullopt;
  for (std::size_t i = 0; i < r.display.size(); ++i) {
    const auto& e = r.display[i];
    if (const auto* row = std::get_if<SelectRow>(&r.selection)) {
      if (e.kind == DisplayEntry::Kind::Row && e.index == row->index) return i;
    } else if (const auto* gap = std::get_if<SelectGap>(&r.selection)) {
      // Gaps are matched by start time, not by index, because each further page rebuilds and may
      // renumber the gap list.
      if (e.kind == DisplayEntry::Kind::Gap && e.index < r.gaps.size() && r.gaps[e.index].start_ms == gap->start_ms) {
        return i;
      }
    }
  }
  // With no selection, or one that matches nothing any more, the first entry is shown, which is
  // the last row read.
  return 0;
}

}  // namespace lumvar::app::shell::history
