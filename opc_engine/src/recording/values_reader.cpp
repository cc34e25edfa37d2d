// Reading values.csv back: rows split without copying, quoted fields unescaped into scratch
// buffers, times and status texts checked per row.
#include <array>
#include <cstring>
#include <unordered_map>

#include "opc_core/status.hpp"
#include "opc_engine/recording.hpp"
#include "tarnwick/types/string.hpp"

namespace opc_engine::recording {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The position here is the column number that `read_row` passes to `field_error`, so the order
// must match the header and the writer's cells.
constexpr std::array<std::string_view, 6> kColumns = {"time", "node", "value", "status", "source_timestamp",
                                                      "server_timestamp"};

// The status table by name, built once: a row's status is looked up in constant time.
std::optional<std::uint32_t> status_of(std::string_view text) {
  // The map is never freed. Its keys are views, so the name texts in the status table must stay
  // alive as long as it is used.
  static const auto* by_name = [] {
    auto* m = new std::unordered_map<std::string_view, std::uint32_t>();
    // `emplace` keeps the first entry of a repeated name, which agrees with the front-to-back
    // search in `parse_status_text`.
    for (const auto& row : opc_core::status_code_names()) m->emplace(row.name, row.code);
    return m;
  }();
  if (text.starts_with("0x")) return parse_status_text(text);
  auto it = by_name->find(text);
  if (it == by_name->end()) return std::nullopt;
  return it->second;
}

std::unexpected<CsvReadError> error_of(CsvReadError::Kind kind, std::size_t line, std::size_t fields = 0) {
  CsvReadError e;
  e.kind = kind;
  e.line = line;
  e.fields = fields;
  return std::unexpected(std::move(e));
}

std::unexpected<CsvReadError> field_error(std::size_t line, std::size_t column, std::string message) {
  CsvReadError e;
  e.kind = CsvReadError::Kind::Field;
  e.line = line;
  e.column = std::string(kColumns[column]);
  e.message = std::move(message);
  return std::unexpected(std::move(e));
}

bool valid_utf8(std::string_view s) { return !tarnwick_types::utf8_error(s); }

// The first comma or line feed from `at`, or the end.
std::size_t field_end(std::string_view bytes, std::size_t at) {
  const char* p = bytes.data();
  while (at < bytes.size() && p[at] != ',' && p[at] != '\n') ++at;
  return at;
}

}  // namespace

ValuesCsvReader::ValuesCsvReader(std::string_view bytes, bool last) : bytes_(bytes), last_(last) {}

// The new bytes must begin where the unfinished record began, because reading restarts at offset
// 0. `line_` is kept, so line numbers run on across pieces.
void ValuesCsvReader::continue_with(std::string_view bytes, bool last) {
  bytes_ = bytes;
  last_ = last;
  at_ = 0;
  wants_more_ = false;
}

// Rewinds to the start of the unfinished record and restores its line number, since a partly read
// quoted field may have advanced `line_`. From then on `next` returns nothing until
// `continue_with` is called.
std::optional<std::expected<ValuesRow, CsvReadError>> ValuesCsvReader::need_more(std::size_t at, std::size_t line) {
  at_ = at;
  line_ = line;
  wants_more_ = true;
  return std::nullopt;
}

// An empty result means either the end of the data or that another piece is needed; `wants_more_`
// tells which. Blank lines between rows are skipped but counted.
std::optional<std::expected<ValuesRow, CsvReadError>> ValuesCsvReader::next() {
  if (ended_ || wants_more_) return std::nullopt;
  if (!header_done_) return read_header();
  while (at_ < bytes_.size()) {
    if (bytes_[at_] == '\n') {
      ++at_;
      ++line_;
    } else if (bytes_[at_] == '\r' && at_ + 1 < bytes_.size() && bytes_[at_ + 1] == '\n') {
      at_ += 2;
      // A carriage return at the end of a piece may be the first half of a line ending, so the
      // decision waits for the next byte.
      ++line_;
    } else if (bytes_[at_] == '\r' && at_ + 1 == bytes_.size() && !last_) {
      return need_more(at_, line_);
    } else {
      break;
    }
  }
  if (at_ < bytes_.size()) return read_row();
  if (!last_) return need_more(at_, line_);
  ended_ = true;
  return std::nullopt;
}

std::optional<std::expected<ValuesRow, CsvReadError>> ValuesCsvReader::read_header() {
  const auto nl = bytes_.find('\n', at_);
  if (nl == std::string_view::npos && !last_) return need_more(at_, line_);
  auto header = bytes_.substr(at_, nl == std::string_view::npos ? std::string_view::npos : nl - at_);
  // Set before the checks, so after a header error the next call goes on with the rows.
  header_done_ = true;
  at_ = nl == std::string_view::npos ? bytes_.size() : nl + 1;
  line_ = 2;
  if (header.ends_with('\r')) header.remove_suffix(1);
  if (!valid_utf8(header)) return error_of(CsvReadError::Kind::NotUtf8, 1, 1);
  if (header.starts_with(kByteOrderMark)) header.remove_prefix(kByteOrderMark.size());
  if (header != kValuesHeader) return error_of(CsvReadError::Kind::Header, 1);
  // Goes back for the first row; with `header_done_` set this can't recurse again.
  return next();
}

std::optional<std::expected<ValuesRow, CsvReadError>> ValuesCsvReader::read_row() {
  // Kept so that `need_more` can rewind the whole row whenever the piece ends inside it.
  const std::size_t start = at_;
  const std::size_t row_line = line_;
  // The first line is checked before it is split, so a stray byte never opens a quoted field.
  const auto nl = bytes_.find('\n', at_);
  if (nl == std::string_view::npos && !last_) return need_more(start, row_line);
  const std::size_t first_end = nl == std::string_view::npos ? bytes_.size() : nl;
  if (!valid_utf8(bytes_.substr(at_, first_end - at_))) {
    // Only this line is dropped. Reading resumes on the next one, even if the line had opened a
    // quoted field that runs on.
    at_ = first_end == bytes_.size() ? first_end : first_end + 1;
    ++line_;
    return error_of(CsvReadError::Kind::NotUtf8, row_line, 1);
  }

  // One record: fields up to the line feed that is not inside quotes.
  std::array<std::string_view, 6> fields{};
  std::size_t count = 0;
  bool row_end = false;
  while (!row_end) {
    std::string_view field;
    if (at_ < bytes_.size() && bytes_[at_] == '"') {
      // Fields past the sixth share the last buffer. Overwriting it is harmless, because such a
      // row ends as a FieldCount error.
      std::string* out = count < 6 ? &scratch_[count] : &scratch_[5];
      out->clear();
      std::size_t i = at_ + 1;
      bool closed = false;
      while (i < bytes_.size()) {
        auto q = bytes_.find('"', i);
        auto piece = bytes_.substr(i, q == std::string_view::npos ? std::string_view::npos : q - i);
        // Line feeds inside quotes belong to the field but still advance the line number.
        for (char c : piece) line_ += c == '\n';
        out->append(piece);
        if (q == std::string_view::npos) {
          i = bytes_.size();
          break;
        }
        // A doubled quote stands for one: `"a""b"` reads as `a"b`.
        if (q + 1 < bytes_.size() && bytes_[q + 1] == '"') {
          out->push_back('"');
          i = q + 2;
          continue;
        }
        if (q + 1 == bytes_.size() && !last_) break;  // the next piece may start with a second quote
        i = q + 1;
        closed = true;
        break;
      }
      if (!closed) {
        if (!last_) return need_more(start, row_line);
        ended_ = true;
        return error_of(CsvReadError::Kind::OpenQuote, row_line);
      }
      // Anything between the closing quote and the separator belongs to the field.
      auto stop = field_end(bytes_, i);
      out->append(bytes_.substr(i, stop - i));
      at_ = stop;
      field = *out;
    } else {
      auto stop = field_end(bytes_, at_);
      field = bytes_.substr(at_, stop - at_);
      at_ = stop;
    }
    if (at_ >= bytes_.size() || bytes_[at_] == '\n') {
      row_end = true;
      // Drops the carriage return of a CRLF ending. After a quoted last field it came in with the
      // text appended behind the closing quote.
      if (field.ends_with('\r')) field.remove_suffix(1);
    }
    if (count < 6) fields[count] = field;
    ++count;
    if (at_ < bytes_.size()) {
      if (bytes_[at_] == '\n') ++line_;
      ++at_;
    }
  }

  // Every row the writer makes ends with a line feed: without one the file was cut inside
  // the row, and six fields may still be there with the last one shortened or lost.
  if (at_ >= bytes_.size() && bytes_.back() != '\n') {
    if (!last_) return need_more(start, row_line);
    ended_ = true;
    return error_of(CsvReadError::Kind::Unterminated, row_line);
  }
  if (line_ > row_line + 1 && !valid_utf8(bytes_.substr(first_end + 1, at_ - first_end - 1))) {
    return error_of(CsvReadError::Kind::NotUtf8, row_line, line_ - row_line);
  }
  // The row is already consumed here, so after this and the field errors below the next call reads
  // the following row.
  if (count != 6) return error_of(CsvReadError::Kind::FieldCount, row_line, count);
  ValuesRow row;
  row.line = row_line;
  // An empty time cell is accepted and leaves `time` unset, whereas an empty node is an error.
  if (!fields[0].empty()) {
    row.time = parse_rfc3339_utc(fields[0]);
    if (!row.time) return field_error(row_line, 0, "not an ISO 8601 UTC timestamp");
  }
  if (fields[1].empty()) return field_error(row_line, 1, "empty");
  auto status = status_of(fields[3]);
  if (!status) return field_error(row_line, 3, "not a status name or 0x code");
  row.status = *status;
  for (std::size_t column : {std::size_t{4}, std::size_t{5}}) {
    if (fields[column].empty()) continue;
    auto ticks = parse_rfc3339_utc(fields[column]);
    if (!ticks) return field_error(row_line, column, "not an ISO 8601 UTC timestamp");
    (column == 4 ? row.source_timestamp : row.server_timestamp) = ticks;
  }
  row.node = fields[1];
  row.value = fields[2];
  return row;
}

ValuesReadSummary read_values_csv(std::string_view bytes, const std::function<void(ValuesRow&)>& visit) {
  ValuesReadSummary summary;
  ValuesCsvReader reader(bytes);
  // The outer optional ends the loop; the inner expected holds a row or a problem. Problems don't
  // stop the reading: all are counted, but only the first is kept.
  while (auto next = reader.next()) {
    if (*next) {
      ++summary.rows;
      visit(**next);
      continue;
    }
    ++summary.problems;
    if (!summary.first_problem) summary.first_problem = std::move(next->error());
  }
  return summary;
}

}  // namespace opc_engine::recording
