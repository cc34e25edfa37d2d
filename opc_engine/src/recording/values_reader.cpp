// Reading values.csv back: rows split without copying, quoted fields unescaped into scratch
// buffers, times and status texts checked per row.
#include <array>
#include <unordered_map>

#include "opc_core/status.hpp"
#include "opc_engine/recording.hpp"

namespace opc_engine::recording {

namespace {

constexpr std::array<std::string_view, 6> kColumns = {"time", "node", "value", "status", "source_timestamp",
                                                      "server_timestamp"};

// The status table by name, built once: a row's status is looked up in constant time.
std::optional<std::uint32_t> status_of(std::string_view text) {
  static const auto* by_name = [] {
    auto* m = new std::unordered_map<std::string_view, std::uint32_t>();
    for (const auto& row : opc_core::status_code_names()) m->emplace(row.name, row.code);
    return m;
  }();
  if (text.starts_with("0x")) return parse_status_text(text);
  auto it = by_name->find(text);
  if (it == by_name->end()) return std::nullopt;
  return it->second;
}

CsvReadError field_error(std::size_t line, std::size_t column, std::string message) {
  CsvReadError e;
  e.kind = CsvReadError::Kind::Field;
  e.line = line;
  e.column = std::string(kColumns[column]);
  e.message = std::move(message);
  return e;
}

}  // namespace

ValuesCsvReader::ValuesCsvReader(std::string_view bytes) : bytes_(bytes) {}

std::optional<std::expected<ValuesRow, CsvReadError>> ValuesCsvReader::next() {
  if (ended_) return std::nullopt;
  if (!header_done_) {
    header_done_ = true;
    if (bytes_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    auto nl = bytes_.find('\n', at_);
    auto header = bytes_.substr(at_, nl == std::string_view::npos ? std::string_view::npos : nl - at_);
    if (header.ends_with('\r')) header.remove_suffix(1);
    if (header != kValuesHeader) {
      ended_ = true;
      CsvReadError e;
      e.kind = CsvReadError::Kind::Header;
      e.line = 1;
      return std::unexpected(std::move(e));
    }
    at_ = nl == std::string_view::npos ? bytes_.size() : nl + 1;
    line_ = 2;
  }
  if (at_ >= bytes_.size()) {
    ended_ = true;
    return std::nullopt;
  }

  // One record: fields up to the line feed that is not inside quotes.
  const std::size_t row_line = line_;
  std::array<std::string_view, 6> fields{};
  std::size_t count = 0;
  bool row_end = false;
  while (!row_end) {
    std::string_view field;
    if (at_ < bytes_.size() && bytes_[at_] == '"') {
      std::string* out = count < 6 ? &scratch_[count] : &scratch_[5];
      out->clear();
      std::size_t i = at_ + 1;
      bool closed = false;
      while (i < bytes_.size()) {
        auto q = bytes_.find('"', i);
        auto piece = bytes_.substr(i, q == std::string_view::npos ? std::string_view::npos : q - i);
        for (char c : piece) line_ += c == '\n';
        out->append(piece);
        if (q == std::string_view::npos) {
          i = bytes_.size();
          break;
        }
        if (q + 1 < bytes_.size() && bytes_[q + 1] == '"') {
          out->push_back('"');
          i = q + 2;
          continue;
        }
        i = q + 1;
        closed = true;
        break;
      }
      if (!closed) {
        ended_ = true;
        CsvReadError e;
        e.kind = CsvReadError::Kind::OpenQuote;
        e.line = row_line;
        return std::unexpected(std::move(e));
      }
      // Anything between the closing quote and the separator belongs to the field.
      auto stop = bytes_.find_first_of(",\n", i);
      if (stop == std::string_view::npos) stop = bytes_.size();
      out->append(bytes_.substr(i, stop - i));
      at_ = stop;
      field = *out;
    } else {
      auto stop = bytes_.find_first_of(",\n", at_);
      if (stop == std::string_view::npos) stop = bytes_.size();
      field = bytes_.substr(at_, stop - at_);
      at_ = stop;
    }
    if (at_ >= bytes_.size() || bytes_[at_] == '\n') {
      row_end = true;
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
    ended_ = true;
    CsvReadError e;
    e.kind = CsvReadError::Kind::Unterminated;
    e.line = row_line;
    return std::unexpected(std::move(e));
  }
  if (count != 6) {
    CsvReadError e;
    e.kind = CsvReadError::Kind::FieldCount;
    e.line = row_line;
    e.fields = count;
    return std::unexpected(std::move(e));
  }
  ValuesRow row;
  row.line = row_line;
  for (std::size_t column : {std::size_t{0}, std::size_t{4}, std::size_t{5}}) {
    if (fields[column].empty()) continue;
    auto ticks = parse_rfc3339_utc(fields[column]);
    if (!ticks) return std::unexpected(field_error(row_line, column, "not an ISO 8601 UTC timestamp"));
    (column == 0 ? row.time : column == 4 ? row.source_timestamp : row.server_timestamp) = ticks;
  }
  auto status = status_of(fields[3]);
  if (!status) return std::unexpected(field_error(row_line, 3, "not a status name or 0x code"));
  row.status = *status;
  row.node = std::string(fields[1]);
  row.value = std::string(fields[2]);
  return row;
}

ValuesReadSummary read_values_csv(std::string_view bytes, const std::function<void(ValuesRow&)>& visit) {
  ValuesReadSummary summary;
  ValuesCsvReader reader(bytes);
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
