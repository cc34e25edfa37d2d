/*
 * Turns a subscription's items into CSV text and writes it to disk in a background job. items_csv
 * builds the whole text in one string, with the helpers appending straight to it to spare a string
 * per field; start_items_csv_job then takes over that text and its row count, and csv_job_notice
 * turns the polled result into a message. Text from the server goes through append_server_field,
 * while node ids and non-string values are quoted only when they need it.
 */
#include "lumvar/app/shell/items/csv.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "lumvar/app/shell/dialogs/csv.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "opc_core/status.hpp"
#include "opc_core/value_text.hpp"

namespace lumvar::app::shell::items {

void append_server_field(std::string& out, std::string_view text) { dialogs::append_csv_field(out, text); }
void append_field(std::string& out, std::string_view text) { dialogs::append_csv_quoted(out, text); }

namespace {

using Out = std::string;

// Appends raw text, then quotes what was appended when it holds a comma, a quote, CR or LF:
// the common field is written once with no string of its own.
template <typename Write>
void append_checked(Out& out, Write&& write) {
  const std::size_t at = out.size();
  write(out);
  const std::string_view added(out.data() + at, out.size() - at);
  if (added.find_first_of(",\"\r\n") == std::string_view::npos) return;
  // The copy is needed because `added` points into `out`, which is cut back and written again
  // below.
  const std::string copy(added);
  out.resize(at);
  append_field(out, copy);
}

void append_unsigned(Out& out, std::uint64_t v) {
  // Room for the longest case: 20 digits for the largest 64-bit number.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_signed(Out& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest text that reads back, never in exponent form.
void append_double(Out& out, double v) {
  // Fixed notation can be long: about 309 digits for the largest double and over 320 characters
  // for the smallest ones.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Fills exactly `width` characters from the right, padded with zeros and with no terminator: 7 at
// width 3 gives "007". Higher digits that do not fit are dropped.
void append_digits(char* at, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Subtracting 146,096 first makes the division round down for a negative `z`.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// The first and last times a calendar date is written for: 1601-01-01 and 9999-12-31.
constexpr std::int64_t kFirstMs = -11644473600000;
// The limits keep the year at four digits, which the fixed 24-character layout of append_time
// depends on.
constexpr std::int64_t kLastMs = 253402300799999;

// Writes nothing for a time outside the limits or for 0, which stands for "no time"; the exact
// start of 1970 therefore also gives an empty field.
void append_time(Out& out, std::int64_t unix_ms) {
  if (unix_ms == 0 || unix_ms < kFirstMs || unix_ms > kLastMs) return;
  std::int64_t days = unix_ms / 86400000;
  std::int64_t rest = unix_ms % 86400000;
  // Division rounds towards zero, so times before 1970 need a day borrowed: -1 ms becomes day -1
  // with 86,399,999 ms left, which is 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  const auto ms = static_cast<unsigned>(rest);
  char buf[24];
  append_digits(buf, static_cast<unsigned>(y), 4);
  buf[4] = '-';
  append_digits(buf + 5, m, 2);
  buf[7] = '-';
  append_digits(buf + 8, d, 2);
  buf[10] = 'T';
  append_digits(buf + 11, ms / 3600000, 2);
  buf[13] = ':';
  append_digits(buf + 14, ms / 60000 % 60, 2);
  buf[16] = ':';
  append_digits(buf + 17, ms / 1000 % 60, 2);
  buf[19] = '.';
  append_digits(buf + 20, ms % 1000, 3);
  buf[23] = 'Z';
  out.append(buf, 24);
}

// The value field without its quoting; false when the value is a text from the server.
void append_value(Out& out, const ItemRow& row) {
  // A null value leaves the field empty.
  if (row.value.is_null()) return;
  const auto* s = row.value.scalar();
  if (!s) {
    out += item_value_text(row.value, std::nullopt, row.decimals).first;
    return;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // bool must be tested first, because it also counts as an integral type and would come out
        // as a number.
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          append_signed(out, v);
        } else if constexpr (std::is_integral_v<T>) {
          append_unsigned(out, v);
        } else if constexpr (std::is_floating_point_v<T>) {
          // Infinities and NaN have no plain decimal form, so they take the display text instead.
          if (std::isfinite(v)) {
            append_double(out, static_cast<double>(v));
          } else {
            out += item_value_text(row.value, std::nullopt, row.decimals).first;
          }
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          if (v) out += *v;
        } else {
          out += item_value_text(row.value, std::nullopt, row.decimals).first;
        }
      },
      s->base());
}

// The NodeId in the notation, written in place for the index and URI forms of numeric and
// string identifiers (the forms nearly every item has).
void append_node(Out& out, const std::vector<std::string>& namespaces, const ItemRow& row, Notation n) {
  const auto& id = row.node;
  const bool simple = id.identifier.index() <= 1;
  // An index beyond the namespace table has no URI to write, so such a node falls back to the
  // "ns=" form.
  const bool by_uri = n == Notation::NamespaceUri && id.namespace_index != 0 && id.namespace_index < namespaces.size();
  if (!simple || (n == Notation::BrowsePath && row.browse_path)) {
    out += node_text(namespaces, row, n);
    return;
  }
  if (by_uri) {
    out += "nsu=";
    for (char c : namespaces[id.namespace_index]) {
      // The semicolon ends the URI, so one inside it is escaped, and the percent sign too so that
      // the escapes stay unambiguous: "urn:a;b" becomes "nsu=urn:a%3Bb;".
      if (c == '%') out += "%25";
      else if (c == ';') out += "%3B";
      else out += c;
    }
    out += ';';
  } else if (id.namespace_index != 0) {
    out += "ns=";
    append_unsigned(out, id.namespace_index);
    out += ';';
  }
  if (id.identifier.index() == 0) {
    out += "i=";
    append_unsigned(out, std::get<0>(id.identifier));
  } else {
    out += "s=";
    out += std::get<1>(id.identifier);
  }
}

}  // namespace

// The bare value with no CSV quoting; a caller placing it in a CSV line must quote it.
std::string csv_value(const ItemRow& row) {
  std::string out;
  append_value(out, row);
  return out;
}

std::string csv_time(std::int64_t unix_ms) {
  std::string out;
  append_time(out, unix_ms);
  return out;
}

// Writes the rows in the order of `sub.items`, not of `handles`. Repeated handles count once, and
// handles with no matching item are skipped, so `rows` can be smaller than the number of handles.
CsvExport items_csv(const ConnectionInfo& conn, const SubscriptionView& sub,
                    const std::vector<opc_engine::ItemHandle>& handles, Notation notation) {
  CsvExport out;
  out.text.reserve(96 + 120 * handles.size());
  out.text += kCsvHeader;
  out.text += '\n';
  std::vector<opc_engine::ItemHandle> wanted = handles;
  // Sorted and without repeats, so each row is found by binary search and its position can index
  // `taken`.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<bool> taken(wanted.size(), false);  // each item at most once
  // Most rows share a status: its label is looked up once per change.
  std::optional<std::uint32_t> status_of_label;
  std::string label;
  auto& t = out.text;
  for (const auto& row : sub.items) {
    auto it = std::lower_bound(wanted.begin(), wanted.end(), row.handle);
    if (it == wanted.end() || !(*it == row.handle)) continue;
    const auto k = static_cast<std::size_t>(it - wanted.begin());
    if (taken[k]) continue;
    taken[k] = true;
    append_server_field(t, row.display_name);
    t += ',';
    append_checked(t, [&](Out& o) { append_node(o, conn.namespaces, row, notation); });
    t += ',';
    const bool is_string = row.value.scalar() && row.value.scalar()->kind() == opc_core::ScalarKind::String;
    if (is_string) {
      const auto& text = std::get<std::optional<std::string>>(row.value.scalar()->base());
      append_server_field(t, text ? std::string_view(*text) : std::string_view());
    } else {
      append_checked(t, [&](Out& o) { append_value(o, row); });
    }
    t += ',';
    append_server_field(t, row.unit);
    t += ',';
    // The status starts out empty and so differs from the first row's, which makes the first label
    // get looked up too.
    if (status_of_label != row.status) {
      label = opc_core::status_code_label(row.status);
      status_of_label = row.status;
    }
    append_field(t, label);
    t += ',';
    append_time(t, row.source_ms);
    t += ',';
    append_time(t, row.server_ms);
    t += '\n';
    ++out.rows;
  }
  return out;
}

std::string slug_name(std::string_view name) {
  std::string mapped;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') {
      mapped += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80) {
      mapped += static_cast<char>(c);  // letters and digits of other scripts are kept
    } else {
      mapped += '-';
    }
  }
  std::string out;
  std::size_t i = 0;
  while (i < mapped.size()) {
    // The last part has no dash after it; find then returns npos, which is limited to the end of
    // the text.
    const auto j = std::min(mapped.find('-', i), mapped.size());
    if (j > i) {
      if (!out.empty()) out += '-';
      out.append(mapped, i, j - i);
    }
    i = j + 1;
  }
  return out;
}

std::string default_csv_name(std::string_view name) {
  std::string out = slug_name(name);
  if (out.empty()) out = "items";
  return out + ".csv";
}

std::filesystem::path with_csv_extension(std::filesystem::path p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  // A name that has an extension keeps it, whichever it is. A leading dot does not count as one:
  // ".data" becomes ".data.csv", while "data.txt" stays.
  if (dot == std::string::npos || dot == 0) p += ".csv";
  return p;
}

CsvJobResult write_items_csv(const std::filesystem::path& path, const std::string& text, std::size_t rows) {
  auto r = store::atomic_write(path, text, false);
  if (!r) return CsvFailed{r.error()};
  return CsvWritten{path, rows};
}

Job<CsvJobResult> start_items_csv_job(Repaint repaint, std::filesystem::path path, std::string text, std::size_t rows) {
  // The job owns the path and the text, so nothing of the caller's has to outlive this call.
  std::function<CsvJobResult()> work = [path = std::move(path), text = std::move(text), rows] {
    return write_items_csv(path, text, rows);
  };
  return spawn_job<CsvJobResult>(std::move(repaint), "opc-csv-export", std::move(work));
}

std::optional<Notice> csv_job_notice(const JobPoll<CsvJobResult>& poll) {
  // No notice while the job is running, so the caller can go on polling.
  if (std::holds_alternative<JobPending>(poll)) return std::nullopt;
  if (std::holds_alternative<JobFailed>(poll)) {
    return Notice{"The CSV file was not written", "The writer stopped.", glyph(glyphs::kFailure)};
  }
  const auto& r = std::get<1>(poll);
  if (const auto* w = std::get_if<CsvWritten>(&r)) {
    // A path ending in a separator has no file name, so the whole path is shown instead.
    const std::string name = w->path.filename().empty() ? w->path.string() : w->path.filename().string();
    return Notice{fmt::format("Exported {}", name), fmt::format("{} rows", w->rows), glyph(0xE0B2)};
  }
  return Notice{"The CSV file was not written", std::get<CsvFailed>(r).text, glyph(glyphs::kFailure)};
}

}  // namespace lumvar::app::shell::items
