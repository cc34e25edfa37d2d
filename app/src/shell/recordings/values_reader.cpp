#include "lumvar/app/shell/recordings/values_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace lumvar::app::shell::recordings {

namespace rec = opc_engine::recording;

namespace {

constexpr std::int64_t kUnixEpochMs = 11'644'473'600'000;

std::int64_t ticks_to_unix_ms(std::uint64_t ticks) { return static_cast<std::int64_t>(ticks / 10'000) - kUnixEpochMs; }

}  // namespace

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

bool is_bad(std::uint32_t status) { return (status & 0x80000000u) != 0; }

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

namespace {

// Splits one record on commas outside quotes; "" inside quotes is one quote.
std::vector<std::string> split_record(std::string_view record) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const char c = record[i];
    if (c == '"') {
      if (quoted && i + 1 < record.size() && record[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string problem(const rec::CsvReadError& e) { return "values.csv: " + e.fmt(); }

void accept_record(std::string_view record, std::size_t line, SeriesTable& table, Problems& problems,
                   ValuesOutcome& out) {
  auto f = split_record(record);
  if (f.size() != 6) {
    problems.add(problem({rec::CsvReadError::Kind::FieldCount, line, f.size(), {}, {}}));
    return;
  }
  auto field_error = [&](std::string_view column, std::string_view message) {
    problems.add(problem({rec::CsvReadError::Kind::Field, line, 0, std::string(column), std::string(message)}));
  };
  constexpr std::string_view kTime = "not an ISO 8601 UTC timestamp";
  auto time = rec::parse_rfc3339_utc(f[0]);
  if (!time) return field_error("time", kTime);
  if (f[1].empty()) return field_error("node", "empty");
  auto status = rec::parse_status_text(f[3]);
  if (!status) return field_error("status", "not a status name or 0x code");
  std::optional<std::int64_t> source, server;
  if (!f[4].empty()) {
    auto t = rec::parse_rfc3339_utc(f[4]);
    if (!t) return field_error("source_timestamp", kTime);
    source = *t == 0 ? std::nullopt : std::optional(ticks_to_unix_ms(*t));
  }
  if (!f[5].empty()) {
    auto t = rec::parse_rfc3339_utc(f[5]);
    if (!t) return field_error("server_timestamp", kTime);
    server = *t == 0 ? std::nullopt : std::optional(ticks_to_unix_ms(*t));
  }
  table.add_row(f[1], f[2], *status, ticks_to_unix_ms(*time), source, server);
  ++out.values_read;
}

}  // namespace

SeriesTable::SeriesTable(const rec::Manifest& m) : started_ms(m.started_ms) {
  for (const auto& item : m.items) items.emplace(item.node, item);
  for (const auto& item : m.items) {
    auto& s = get(item.node);
    if (!item.initial) continue;
    const std::uint32_t status = rec::parse_status_text(item.initial->status).value_or(0);
    if (s.numeric && !is_bad(status)) {
      if (auto v = parse_number(item.initial->value, s.data_type == "Float")) s.points.emplace_back(m.started_ms, *v);
    }
    s.last_text = item.initial->value;
    s.last_status = status;
  }
}

RecordingSeries& SeriesTable::get(const std::string& node) {
  if (auto it = index.find(node); it != index.end()) return series[it->second];
  RecordingSeries s;
  s.node = node;
  if (auto it = items.find(node); it != items.end()) {
    s.name = it->second.name;
    s.unit = it->second.unit;
    s.data_type = it->second.data_type;
  } else {
    s.name = node;
  }
  static constexpr std::string_view numeric[] = {"Byte",   "SByte",  "Int16",  "Int32", "Int64",
                                                 "UInt16", "UInt32", "UInt64", "Float", "Double"};
  s.numeric = s.data_type && std::find(std::begin(numeric), std::end(numeric), *s.data_type) != std::end(numeric);
  series.push_back(std::move(s));
  index.emplace(node, series.size() - 1);
  return series.back();
}

void SeriesTable::add_row(const std::string& node, const std::string& value, std::uint32_t status, std::int64_t row_ms,
                          std::optional<std::int64_t> source_ms, std::optional<std::int64_t> server_ms) {
  auto& s = get(node);
  ++s.rows;
  // An untyped series is charted while its latest non-empty value reads as a number.
  if (!s.data_type && !value.empty()) s.numeric = parse_number(value, false).has_value();
  if (s.numeric && !is_bad(status)) {
    if (auto v = parse_number(value, s.data_type == "Float")) s.points.emplace_back(server_ms.value_or(source_ms.value_or(row_ms)), *v);
  }
  s.last_text = value;
  s.last_status = status;
}

ValuesOutcome read_values(std::istream& in, SeriesTable& table, Problems& problems) {
  ValuesOutcome out;
  std::string line, record;
  std::size_t line_number = 0, record_line = 0, quotes = 0;
  bool header_done = false;
  while (std::getline(in, line)) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line that is not UTF-8 is skipped on its own; the rest of the file still reads.
    if (!valid_utf8(line)) {
      problems.add(fmt::format("values.csv: line {}: not valid UTF-8, the line is skipped", line_number));
      if (!header_done) header_done = true;
      continue;
    }
    if (!header_done) {
      header_done = true;
      std::string_view h = line;
      if (h.starts_with("\xEF\xBB\xBF")) h.remove_prefix(3);
      if (h != rec::kValuesHeader) problems.add(problem({rec::CsvReadError::Kind::Header, line_number, 0, {}, {}}));
      continue;
    }
    if (record.empty() && quotes == 0 && record_line == 0) {
      if (line.empty()) continue;
      record_line = line_number;
      record = line;
    } else {
      record += '\n';
      record += line;
    }
    quotes += static_cast<std::size_t>(std::count(line.begin(), line.end(), '"'));
    if (quotes % 2 == 0) {
      accept_record(record, record_line, table, problems, out);
      record.clear();
      quotes = 0;
      record_line = 0;
    }
  }
  if (in.bad()) out.failure = "the file could not be read to its end";
  if (record_line != 0) problems.add(problem({rec::CsvReadError::Kind::OpenQuote, record_line, 0, {}, {}}));
  return out;
}

}  // namespace lumvar::app::shell::recordings
