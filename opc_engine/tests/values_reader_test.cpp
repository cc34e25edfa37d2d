// values.csv read back: what the writer wrote comes back row for row, every problem is
// reported with its line, and a file cut anywhere still yields its whole rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "opc_core/value_text.hpp"
#include "opc_engine/recording.hpp"

namespace opc_engine::recording {
namespace {

std::vector<CsvRow> sample_rows() {
  std::vector<CsvRow> rows;
  rows.push_back({"2024-03-01T12:00:00.000Z", "i=2258", "2024-03-01T12:00:00.000Z", 0, std::nullopt,
                  "2024-03-01T12:00:00.0000001Z"});
  rows.push_back({"2024-03-01T12:00:00.100Z", "nsu=urn:plant;s=Line 1, \"Press\"", "12.5", 0x80020000,
                  "2024-03-01T11:59:59.999Z", std::nullopt});
  rows.push_back({std::nullopt, "ns=7;i=1", "first line\nsecond, with \"quotes\"", 0x40920000, std::nullopt,
                  std::nullopt});
  rows.push_back({"2024-03-01T12:00:01.000Z", "ns=7;i=2", "[1, 2, 3]", 0x00A00000, std::nullopt, std::nullopt});
  rows.push_back({"2024-03-01T12:00:01.000Z", "ns=7;i=3", "", 0x12345678, std::nullopt, std::nullopt});
  return rows;
}

std::string file_of(const std::vector<CsvRow>& rows) {
  std::string out = std::string(kValuesHeader) + "\n";
  for (const auto& r : rows) write_values_csv_row(out, r);
  return out;
}

// What a row reads back as, in the writer's terms.
CsvRow as_written(const ValuesRow& r) {
  auto text = [](std::optional<std::uint64_t> t) -> std::optional<std::string> {
    return t ? opc_core::ticks_to_csv_time(*t) : std::nullopt;
  };
  return CsvRow{text(r.time), r.node, r.value, r.status, text(r.source_timestamp), text(r.server_timestamp)};
}

bool same(const CsvRow& a, const CsvRow& b) {
  return a.time == b.time && a.node == b.node && a.value == b.value && a.status == b.status &&
         a.source_timestamp == b.source_timestamp && a.server_timestamp == b.server_timestamp;
}

TEST(ValuesReader, ReadsBackWhatTheWriterWroteWithLineNumbers) {
  auto rows = sample_rows();
  std::vector<ValuesRow> read;
  auto summary = read_values_csv(file_of(rows), [&](ValuesRow& r) { read.push_back(r); });
  EXPECT_EQ(summary.problems, 0u) << summary.first_problem->fmt();
  ASSERT_EQ(read.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(same(as_written(read[i]), rows[i])) << i;
  // The third row's value holds a line break: the rows after it start one line later.
  std::vector<std::size_t> lines;
  for (const auto& r : read) lines.push_back(r.line);
  EXPECT_EQ(lines, (std::vector<std::size_t>{2, 3, 4, 6, 7}));
  // A byte-order mark before the header and CR LF line ends are accepted.
  auto crlf = "\xEF\xBB\xBF" + std::string(kValuesHeader) + "\r\n,i=1,1,Good,,\r\n";
  read.clear();
  summary = read_values_csv(crlf, [&](ValuesRow& r) { read.push_back(r); });
  EXPECT_EQ(summary.problems, 0u);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_FALSE(read[0].time);
  EXPECT_EQ(read[0].value, "1");
}

TEST(ValuesReader, EachProblemNamesItsLineAndReadingGoesOn) {
  const std::string header = std::string(kValuesHeader) + "\n";
  struct Case {
    std::string file;
    std::string problem;
    std::uint64_t rows;
  };
  for (const auto& c : std::vector<Case>{
           {"time,node\n,i=1,1,Good,,\n", fmt::format("line 1: the header is not `{}`", kValuesHeader), 0},
           {"", fmt::format("line 1: the header is not `{}`", kValuesHeader), 0},
           {header + ",i=1,1,Good,\n,i=2,2,Good,,\n", "line 2: 5 fields instead of 6", 1},
           {header + ",i=1,\"a,b\",Good,,,\n", "line 2: 7 fields instead of 6", 0},
           {header + "2024-02-30T00:00:00Z,i=1,1,Good,,\n,i=2,2,Good,,\n",
            "line 2: `time`: not an ISO 8601 UTC timestamp", 1},
           {header + ",i=1,1,Good,,1601-01-01T00:00:00Z\n", "line 2: `server_timestamp`: not an ISO 8601 UTC timestamp", 0},
           {header + ",i=1,1,Fine,,\n", "line 2: `status`: not a status name or 0x code", 0},
           {header + ",i=1,1,0x100000000,,\n", "line 2: `status`: not a status name or 0x code", 0},
           {header + ",i=1,1,Good,,\n,i=2,\"open\nstill open,Good,,\n", "line 3: the file ends inside a quoted field", 1},
           {header + ",i=1,1,Good,,\n,i=2,2,Good,,", "line 3: the file ends inside this row", 1},
       }) {
    auto summary = read_values_csv(c.file, [](ValuesRow&) {});
    ASSERT_TRUE(summary.first_problem) << c.file;
    EXPECT_EQ(summary.first_problem->fmt(), c.problem);
    EXPECT_EQ(summary.rows, c.rows) << c.file;
  }
}

TEST(ValuesReader, AFileCutAtAnyByteGivesItsWholeRowsFirst) {
  auto rows = sample_rows();
  auto file = std::string(kValuesHeader) + "\n";
  std::vector<std::size_t> ends;  // the length of the file up to each row's line feed included
  for (const auto& r : rows) {
    write_values_csv_row(file, r);
    ends.push_back(file.size());
  }
  for (std::size_t cut = 0; cut <= file.size(); ++cut) {
    std::vector<ValuesRow> read;
    auto summary = read_values_csv(std::string_view(file).substr(0, cut), [&](ValuesRow& r) { read.push_back(r); });
    auto whole = static_cast<std::size_t>(std::ranges::count_if(ends, [&](std::size_t e) { return e <= cut; }));
    // Every whole row reads as written; the row at the cut is the one problem reported.
    ASSERT_EQ(read.size(), whole) << "cut " << cut << ": " << file.substr(0, cut);
    for (std::size_t i = 0; i < read.size(); ++i) ASSERT_TRUE(same(as_written(read[i]), rows[i])) << "cut " << cut;
    bool at_boundary = cut == kValuesHeader.size() || cut == kValuesHeader.size() + 1 ||
                       std::ranges::find(ends, cut) != ends.end();
    EXPECT_EQ(summary.problems, at_boundary ? 0u : 1u) << "cut " << cut;
  }
}

}  // namespace
}  // namespace opc_engine::recording
