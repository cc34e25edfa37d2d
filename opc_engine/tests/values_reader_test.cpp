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
  return CsvRow{text(r.time), std::string(r.node), std::string(r.value), r.status, text(r.source_timestamp),
                text(r.server_timestamp)};
}

// The rows as read, kept past the reader's next call, with their lines.
struct ReadBack {
  std::vector<CsvRow> rows;
  std::vector<std::size_t> lines;
  ValuesReadSummary summary;
  explicit ReadBack(std::string_view file) {
    summary = read_values_csv(file, [&](ValuesRow& r) {
      rows.push_back(as_written(r));
      lines.push_back(r.line);
    });
  }
};

bool same(const CsvRow& a, const CsvRow& b) {
  return a.time == b.time && a.node == b.node && a.value == b.value && a.status == b.status &&
         a.source_timestamp == b.source_timestamp && a.server_timestamp == b.server_timestamp;
}

TEST(ValuesReader, ReadsBackWhatTheWriterWroteWithLineNumbers) {
  auto rows = sample_rows();
  const auto file = file_of(rows);
  ReadBack read(file);
  EXPECT_EQ(read.summary.problems, 0u) << read.summary.first_problem->fmt();
  ASSERT_EQ(read.rows.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(same(read.rows[i], rows[i])) << i;
  // The third row's value holds a line break: the rows after it start one line later.
  EXPECT_EQ(read.lines, (std::vector<std::size_t>{2, 3, 4, 6, 7}));
  // A byte-order mark before the header, CR LF line ends and empty lines between rows are accepted.
  auto crlf = "\xEF\xBB\xBF" + std::string(kValuesHeader) + "\r\n\r\n,i=1,1,Good,,\r\n\n";
  ReadBack again(crlf);
  EXPECT_EQ(again.summary.problems, 0u);
  ASSERT_EQ(again.rows.size(), 1u);
  EXPECT_FALSE(again.rows[0].time);
  EXPECT_EQ(again.rows[0].value, "1");
  EXPECT_EQ(again.lines[0], 3u);
}

TEST(ValuesReader, EachProblemNamesItsLineAndReadingGoesOn) {
  const std::string header = std::string(kValuesHeader) + "\n";
  struct Case {
    std::string file;
    std::string problem;
    std::uint64_t rows;
  };
  for (const auto& c : std::vector<Case>{
           {"time,node\n,i=1,1,Good,,\n", fmt::format("line 1: the header is not `{}`", kValuesHeader), 1},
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
           {header + ",,1,Good,,\n,i=2,2,Good,,\n", "line 2: `node`: empty", 1},
           {header + ",i=1,\xC3\x28,Good,,\n,i=2,\"\",Good,,\n", "line 2: not valid UTF-8, the line is skipped", 1},
           {header + ",i=1,\"a\n\xFF\nb\",Good,,\n,i=2,2,Good,,\n", "line 2: not valid UTF-8, the row of 3 lines is skipped",
            1},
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
    ReadBack read(std::string_view(file).substr(0, cut));
    const auto& summary = read.summary;
    auto whole = static_cast<std::size_t>(std::ranges::count_if(ends, [&](std::size_t e) { return e <= cut; }));
    // Every whole row reads as written; the row at the cut is the one problem reported.
    ASSERT_EQ(read.rows.size(), whole) << "cut " << cut << ": " << file.substr(0, cut);
    for (std::size_t i = 0; i < read.rows.size(); ++i) ASSERT_TRUE(same(read.rows[i], rows[i])) << "cut " << cut;
    bool at_boundary = cut == kValuesHeader.size() || cut == kValuesHeader.size() + 1 ||
                       std::ranges::find(ends, cut) != ends.end();
    EXPECT_EQ(summary.problems, at_boundary ? 0u : 1u) << "cut " << cut;
  }
}

// The same file fed in pieces of a few bytes: the rows and problems are those of the whole file.
TEST(ValuesReader, PiecesOfAnySizeReadLikeTheWholeFile) {
  auto file = "\xEF\xBB\xBF" + std::string(kValuesHeader) + "\r\n";
  for (const auto& r : sample_rows()) write_values_csv_row(file, r);
  file += "\r\n,i=9,\xFF,Good,,\n,i=9,1,Good,,,\n,i=9,\"x\"\"\",Good,,\n,i=9,\"open";
  auto text_of = [](std::string_view bytes, std::size_t piece) {
    std::string out, held;
    ValuesCsvReader reader({}, false);
    for (std::size_t at = 0;;) {
      const auto take = std::min(piece, bytes.size() - at);
      held.append(bytes.substr(at, take));
      at += take;
      reader.continue_with(held, at == bytes.size());
      while (auto next = reader.next()) {
        if (*next) out += fmt::format("{} {}|{}\n", (*next)->line, (*next)->node, (*next)->value);
        else out += next->error().fmt() + "\n";
      }
      if (at == bytes.size()) return out;
      held.erase(0, reader.consumed());
    }
  };
  const auto whole = text_of(file, file.size());
  for (const char* expected : {"7 ns=7;i=3|\n", "line 9: not valid UTF-8, the line is skipped\n",
                               "line 10: 7 fields instead of 6\n", "11 i=9|x\"\n",
                               "line 12: the file ends inside a quoted field\n"}) {
    EXPECT_NE(whole.find(expected), std::string::npos) << expected << " in\n" << whole;
  }
  for (std::size_t piece : {1, 2, 3, 5, 8, 13, 64}) EXPECT_EQ(text_of(file, piece), whole) << "pieces of " << piece;
}

}  // namespace
}  // namespace opc_engine::recording
