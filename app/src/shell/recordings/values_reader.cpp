/*
 * Reads values.csv into one series of chart points per node. A SeriesTable is first built from the
 * manifest, which gives each item its series and its initial value; read_values then streams the
 * file, accept_row turns ticks into milliseconds, and add_row decides whether a row becomes a
 * point. Rows that cannot be used are noted as problems and reading goes on, while a stream error
 * ends it with a failure. Each point also widens the table's time span, from which the chart's
 * grid is later worked out.
 */
#include "lumvar/app/shell/recordings/values_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "opc_core/value_text.hpp"

namespace lumvar::app::shell::recordings {

namespace rec = opc_engine::recording;

namespace {

// The recording keeps ticks unsigned; past the i64 range is past the DateTime maximum.
std::int64_t ticks_to_unix_ms(std::uint64_t ticks) {
  return opc_core::ticks_to_unix_ms(static_cast<std::int64_t>(
      std::min<std::uint64_t>(ticks, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
}

}  // namespace

// The whole text has to be one finite number, so "5 " and "inf" give nothing. as_float parses at
// single precision, so the result is the value a Float can hold: "0.1" becomes about 0.100000001,
// and "1e39" is out of range.
std::optional<double> parse_number(std::string_view text, bool as_float) {
  if (text.empty()) return std::nullopt;
  if (as_float) {
    float f = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(f)) return std::nullopt;
    return static_cast<double>(f);
  }
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

namespace {

// The top bit of an OPC UA status code marks it as bad. Uncertain codes such as 0x40000000 pass
// and are charted.
bool is_bad(std::uint32_t status) { return (status & 0x80000000u) != 0; }

}  // namespace

namespace {

std::string problem(const rec::CsvReadError& e) { return "values.csv: " + e.fmt(); }

void accept_row(const rec::ValuesRow& row, SeriesTable& table, Problems& problems, ValuesOutcome& out) {
  // The engine's reader lets a row without a time through; a chart point needs one.
  if (!row.time) {
    problems.add(problem({rec::CsvReadError::Kind::Field, row.line, 0, "time", "not an ISO 8601 UTC timestamp"}));
    return;
  }
  // Zero ticks count as no timestamp; otherwise the point would land at the start of the tick
  // calendar and stretch the chart's span.
  auto unix_ms = [](std::optional<std::uint64_t> t) -> std::optional<std::int64_t> {
    if (!t || *t == 0) return std::nullopt;
    return ticks_to_unix_ms(*t);
  };
  table.add_row(row.node, row.value, row.status, ticks_to_unix_ms(*row.time), unix_ms(row.source_timestamp),
                unix_ms(row.server_timestamp));
  ++out.values_read;
}

}  // namespace

// The items are filled in first, because get looks up name, unit and type there. Creating the
// series in manifest order fixes their order, and an item without a single row still gets one. If
// a node is listed twice, the first entry supplies these details.
SeriesTable::SeriesTable(const rec::Manifest& m) : started_ms(m.started_ms) {
  for (const auto& item : m.items) items.emplace(item.node, item);
  for (const auto& item : m.items) {
    auto& s = get(item.node);
    if (!item.initial) continue;
    const std::uint32_t status = rec::parse_status_text(item.initial->status).value_or(0);
    if (s.numeric && !is_bad(status)) {
      // The initial value was already there when recording began, so its point is placed at the
      // start.
      if (auto v = parse_number(item.initial->value, s.as_float)) add_point(s, m.started_ms, *v);
    }
    s.last_text = item.initial->value;
    s.last_status = status;
  }
}

// Finds or creates the series of a node, trying the one used last before the index, which pays off
// when rows of one node follow each other. Use the returned reference before calling get again,
// since that may append to series.
RecordingSeries& SeriesTable::get(std::string_view node) {
  if (last_ < series.size() && series[last_].node == node) return series[last_];
  if (auto it = index.find(node); it != index.end()) {
    last_ = it->second;
    return series[last_];
  }
  RecordingSeries s;
  s.node = std::string(node);
  if (auto it = items.find(s.node); it != items.end()) {
    s.name = it->second.name;
    s.unit = it->second.unit;
    s.data_type = it->second.data_type;
  } else {
    s.name = s.node;
  }
  static constexpr std::string_view numeric[] = {"Byte",   "SByte",  "Int16",  "Int32", "Int64",
                                                 "UInt16", "UInt32", "UInt64", "Float", "Double"};
  // Types not in this list, such as Boolean, are not charted. A node without a known type starts
  // as not numeric, and add_row decides from its values.
  s.numeric = s.data_type && std::find(std::begin(numeric), std::end(numeric), *s.data_type) != std::end(numeric);
  s.as_float = s.data_type == "Float";
  series.push_back(std::move(s));
  last_ = series.size() - 1;
  // The key is taken from the stored series, because s has been moved from by now.
  index.emplace(series.back().node, last_);
  return series.back();
}

void SeriesTable::add_point(RecordingSeries& s, std::int64_t time_ms, double value) {
  s.points.push_back(chart::Sample{time_ms, value});
  // One fractional value clears this for good, and the item is then shown with two decimals.
  s.whole_numbers = s.whole_numbers && std::floor(value) == value;
  // Both ends are compared, since server and source times need not rise from row to row.
  span = span ? std::pair{std::min(span->first, time_ms), std::max(span->second, time_ms)} : std::pair{time_ms, time_ms};
}

void SeriesTable::add_row(std::string_view node, std::string_view value, std::uint32_t status, std::int64_t row_ms,
                          std::optional<std::int64_t> source_ms, std::optional<std::int64_t> server_ms) {
  auto& s = get(node);
  ++s.rows;
  std::optional<double> number;
  // An empty value leaves an untyped series as it was. After "5" and "abc" the series is not
  // numeric, and a later "7" makes it numeric again; its earlier points stay.
  if (!s.data_type && !value.empty()) {
    // An untyped series is charted while its latest non-empty value reads as a number.
    number = parse_number(value, false);
    s.numeric = number.has_value();
  } else if (s.numeric && !is_bad(status)) {
    number = parse_number(value, s.as_float);
  }
  if (s.numeric && !is_bad(status) && number) {
    // A value that had stood since before the recording started, first delivered during it (its
    // item subscribed then), is placed where the recording received it: the chart spans the
    // recording, not the value's age.
    std::int64_t at = server_ms.value_or(source_ms.value_or(row_ms));
    // The server's time is preferred, then the source's, then the row's own. With a start of
    // 10,000, a server time of 4,000 and a row time of 12,000, the point goes to 12,000.
    if (at < started_ms) at = row_ms;
    add_point(s, at, *number);
  }
  // Set for every row, even a bad or unreadable one, so the item shows the latest text and status
  // beside the older points.
  s.last_text = value;
  s.last_status = status;
}

ValuesOutcome read_values(std::istream& in, SeriesTable& table, Problems& problems) {
  // Blocks of 64 KiB; a row longer than the block left over grows it to hold the row.
  constexpr std::size_t kBlock = std::size_t{64} << 10;
  ValuesOutcome out;
  std::string buffer(kBlock, '\0');
  std::size_t held = 0;
  rec::ValuesCsvReader reader({}, false);
  while (true) {
    // A full buffer here means that the reader could use none of it, so one row is longer than the
    // block. Without growing, the next read would ask for zero bytes and the loop would not end.
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);
    in.read(buffer.data() + held, static_cast<std::streamsize>(buffer.size() - held));
    held += static_cast<std::size_t>(in.gcount());
    // A short read at the end of the file also clears the stream's good state, so this alone is no
    // error; bad tells a real one apart. If the file ends exactly at the buffer's end, one more
    // pass reads nothing and sets this.
    const bool last = !in;
    if (in.bad()) {
      out.failure = "the file could not be read to its end";
      return out;
    }
    reader.continue_with(std::string_view(buffer.data(), held), last);
    while (auto next = reader.next()) {
      if (*next) accept_row(**next, table, problems, out);
      else problems.add(problem(next->error()));
    }
    if (last) return out;
    const std::size_t used = reader.consumed();
    // Carries the unfinished row to the front for the next read: with 100 bytes held and 70 used,
    // 30 move. The ranges can overlap, hence memmove, and the rows must be drained first because
    // the reader was given this buffer.
    std::memmove(buffer.data(), buffer.data() + used, held - used);
    held -= used;
  }
}

}  // namespace lumvar::app::shell::recordings
