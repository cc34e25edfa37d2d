#pragma once
// values.csv of a recording read back, in blocks through the engine's row reader, into one
// series per node. A bad header, row, cell or quote, and a line that is not UTF-8, is a counted
// problem; the rest reads on.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumvar/app/shell/chart/plot_model.hpp"
#include "opc_engine/recording.hpp"

namespace lumvar::app::shell::recordings {

// Every problem counts; only the first five keep their texts.
struct Problems {
  static constexpr std::size_t kKept = 5;
  std::vector<std::string> texts;
  std::uint64_t count = 0;
  void add(std::string text) {
    ++count;
    if (texts.size() < kKept) texts.push_back(std::move(text));
  }
};

struct RecordingSeries {
  std::string node;
  std::string name;
  std::string unit;
  std::optional<std::string> data_type;
  bool numeric = false;
  bool as_float = false;      // "Float": values read as 32-bit floats
  bool whole_numbers = true;  // every point's value is a whole number
  std::vector<chart::Sample> points;  // ms since 1970; in the chart's own form, handed to it as they are
  std::string last_text;
  std::uint32_t last_status = 0;
  std::uint64_t rows = 0;
};

// Looked up by the row's view of the node, without making a string of it.
struct NodeHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct SeriesTable {
  std::vector<RecordingSeries> series;
  std::unordered_map<std::string, std::size_t, NodeHash, std::equal_to<>> index;
  std::unordered_map<std::string, opc_engine::recording::ManifestItem> items;  // by node
  std::int64_t started_ms = 0;
  // The earliest and the latest time of any series' point.
  std::optional<std::pair<std::int64_t, std::int64_t>> span;

  explicit SeriesTable(const opc_engine::recording::Manifest& m = {});
  RecordingSeries& get(std::string_view node);
  // One accepted values.csv row.
  void add_row(std::string_view node, std::string_view value, std::uint32_t status, std::int64_t row_ms,
               std::optional<std::int64_t> source_ms, std::optional<std::int64_t> server_ms);

 private:
  void add_point(RecordingSeries& s, std::int64_t time_ms, double value);
  // The series of the row before: a node's values often come in runs of rows.
  std::size_t last_ = 0;
};

// values.csv read in blocks: each accepted row goes to the table and counts in `values_read`.
struct ValuesOutcome {
  std::uint64_t values_read = 0;
  std::optional<std::string> failure;  // a read error of the stream
};
ValuesOutcome read_values(std::istream& in, SeriesTable& table, Problems& problems);

// Whole numbers of a series' values: as a 32-bit float for "Float", else 64-bit; finite only.
std::optional<double> parse_number(std::string_view text, bool as_float);

}  // namespace lumvar::app::shell::recordings
