// values.csv: the texts of its cells, its rows, and the readers of its time and status cells.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "opc_core/status.hpp"
#include "opc_core/value_text.hpp"
#include "opc_engine/recording.hpp"

namespace opc_engine::recording {

// Appends to `out` without clearing it. Text holding a line feed, carriage return, quote or comma
// is wrapped in quotes with inner quotes doubled, so `a"b` becomes `"a""b"`; other text goes in as
// it is.
void write_csv_field(std::string& out, std::string_view text) {
  if (text.find_first_of("\n\r\",") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// A missing value and a null value both give an empty cell, so the file can't tell them apart. An
// array of two or more elements contains ", ", which makes `write_csv_field` quote the cell.
std::string value_cell_text(const std::optional<EngineValue>& value) {
  if (!value || value->is_null()) return {};
  if (const auto* s = value->scalar()) return opc_core::value_to_text(*s);
  const auto* a = value->array();
  std::string out = "[";
  // An array without a value list gives `[]`, the same text as an empty one.
  if (a->values) {
    bool first = true;
    for (const auto& e : *a->values) {
      if (!first) out.append(", ");
      first = false;
      out.append(opc_core::value_to_text(e));
    }
  }
  out.push_back(']');
  return out;
}

// A negative tick count becomes 0 before the cast, since the unsigned type would turn it into a
// huge time.
std::uint64_t unix_ms_to_ticks(std::int64_t ms) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, opc_core::unix_ms_to_ticks(ms)));
}

namespace {
// Zero and negative ticks count as no time, and `write_values_csv_row` leaves their cell empty.
// `parse_rfc3339_utc` refuses tick 0 to match.
std::optional<std::string> time_text(const std::optional<DateTime>& t) {
  if (!t || t->ticks <= 0) return std::nullopt;
  return opc_core::ticks_to_csv_time(static_cast<std::uint64_t>(t->ticks));
}
}  // namespace

CsvRow csv_row_from_value(std::int64_t time_ms, std::string node_text, const ValueRecord& record) {
  CsvRow row;
  row.time = opc_core::ticks_to_csv_time(unix_ms_to_ticks(time_ms));
  row.node = std::move(node_text);
  row.value = value_cell_text(record.value.value);
  // A record without a status is written with code 0, which is Good in OPC UA.
  row.status = record.value.status ? record.value.status->code : 0;
  row.source_timestamp = time_text(record.value.source_timestamp);
  row.server_timestamp = time_text(record.value.server_timestamp);
  return row;
}

// Only node and value go through `write_csv_field`; the times and status are appended unquoted and
// so must hold no comma, quote or line break. The final line feed is required, as
// `ValuesCsvReader` takes a last row without one as cut off.
void write_values_csv_row(std::string& out, const CsvRow& row) {
  if (row.time) out.append(*row.time);
  out.push_back(',');
  write_csv_field(out, row.node);
  out.push_back(',');
  write_csv_field(out, row.value);
  out.push_back(',');
  out.append(opc_core::status_code_to_string(row.status));
  out.push_back(',');
  if (row.source_timestamp) out.append(*row.source_timestamp);
  out.push_back(',');
  if (row.server_timestamp) out.append(*row.server_timestamp);
  out.push_back('\n');
}

// Days since 1970-01-01, negative before it. January and February count as months of the previous
// year, so a leap day falls at the year's end. For 1970-01-01, `y` is 1969, `era` 4, `yoe` 369,
// `doy` 306 and `doe` 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted by 399 to round down and keep
  // `yoe` within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(y - era * 400);
  const std::int64_t doy = (153 * ((static_cast<std::int64_t>(m) + 9) % 12) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

namespace {
// Does no bounds check: the caller must make sure that `at + n` lies within `text`.
std::optional<std::int64_t> digits(std::string_view text, std::size_t at, std::size_t n) {
  std::int64_t v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Whether month `m` of year `y` (proleptic Gregorian) has a day `d`.
bool day_in_month(std::int64_t y, std::int64_t m, std::int64_t d) {
  static constexpr std::int64_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  // `m` indexes the table, so it must already be 1 to 12; `parse_rfc3339_utc` tests the month
  // earlier in the same condition.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}
}  // namespace

std::optional<std::uint64_t> parse_rfc3339_utc(std::string_view text) {
  // The length is tested first, which makes the fixed positions here and in the `digits` calls
  // below valid.
  if (text.size() < 20 || text.back() != 'Z' || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Only the writer's forms read back: no February 30, no year before 1601 (the ticks would be negative).
  if (*month < 1 || *month > 12 || *day < 1 || !day_in_month(*year, *month, *day) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  std::int64_t fraction = 0;
  // Twenty characters is the form without a fraction. With one, at least 22 are needed, so a point
  // directly followed by `Z` is refused.
  if (text.size() != 20) {
    if (text[19] != '.' || text.size() < 22) return std::nullopt;
    auto frac = text.substr(20, text.size() - 21);
    // A tick is 100 ns, so the first decimal is worth 1000000 ticks and `.5` gives 5000000. After
    // seven digits `scale` is 0: later ones must still be digits but no longer count.
    std::int64_t scale = 1000000;
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
      if (scale > 0) {
        fraction += (c - '0') * scale;
        scale /= 10;
      }
    }
  }
  std::int64_t seconds = 0, ticks = 0;
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // 11644473600 is the number of seconds from 1601 to 1970, which moves the Unix-based day count
  // to the tick epoch. 1601-01-01T00:00:00Z is day -134774 and comes out as tick 0, which is
  // refused.
  if (__builtin_mul_overflow(days, std::int64_t{86400}, &seconds) ||
      __builtin_add_overflow(seconds, *hour * 3600 + *minute * 60 + *second + 11644473600, &seconds) ||
      __builtin_mul_overflow(seconds, std::int64_t{10000000}, &ticks) ||
      __builtin_add_overflow(ticks, fraction, &ticks) || ticks <= 0) {
    return std::nullopt;  // tick 0 is the writer's "no time" and has no text
  }
  return static_cast<std::uint64_t>(ticks);
}

// Hex digits may be of either case, but the prefix must be a lowercase `0x`. A bare `0x` is looked
// up as a name.
std::optional<std::uint32_t> parse_status_text(std::string_view text) {
  if (text.size() > 2 && text.starts_with("0x")) {
    std::uint64_t v = 0;
    for (char c : text.substr(2)) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint64_t>(d);
      // Checking after each digit keeps `v` within 32 bits before the next multiplication, so a
      // long text can't wrap around; leading zeros do no harm.
      if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
  }
  for (const auto& row : opc_core::status_code_names()) {
    if (row.name == text) return row.code;
  }
  return std::nullopt;
}

std::string CsvReadError::fmt() const {
  switch (kind) {
    case Kind::Header: return fmt::format("line {}: the header is not `{}`", line, kValuesHeader);
    case Kind::FieldCount: return fmt::format("line {}: {} fields instead of 6", line, fields);
    case Kind::Field: return fmt::format("line {}: `{}`: {}", line, column, message);
    case Kind::OpenQuote: return fmt::format("line {}: the file ends inside a quoted field", line);
    case Kind::Unterminated: return fmt::format("line {}: the file ends inside this row", line);
    case Kind::NotUtf8:
      // For this kind `fields` carries the number of lines the row spans, not a field count.
      if (fields > 1) return fmt::format("line {}: not valid UTF-8, the row of {} lines is skipped", line, fields);
      return fmt::format("line {}: not valid UTF-8, the line is skipped", line);
  }
  return {};
}

// ---- trace.pcapng ----

std::string_view pcapng_application_name() { return "OPC Lumvar 0.1.1"; }

std::uint64_t capture_micros(std::chrono::system_clock::time_point wall) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
  // A time before the epoch becomes 0 rather than wrapping in the unsigned cast.
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1000;
}

// Takes the record by value so that its bytes can be moved, not copied, into the trace record.
std::vector<std::uint8_t> write_chunk_record_header(ChunkRecord record, std::uint64_t micros) {
  opc_core::TraceRecord r;
  r.received = record.received;
  r.token_id = record.token_id;
  r.secure_channel_id = record.channel_id;
  r.sequence_number = record.sequence_number;
  r.request_id = record.request_id;
  r.extra = record.wire_size;
  r.chunk = std::move(record.bytes);
  // The formats library takes signed microseconds; beyond its range the time saturates.
  auto signed_micros = micros > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                           ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(micros);
  return opc_core::write_chunk_record_header(r, signed_micros);
}

}  // namespace opc_engine::recording
