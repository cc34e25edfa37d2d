/*
 * Checks how a recording folder, made of recording.json, values.csv and trace.pcapng, is read back
 * into series, chart items, trace rows and a list of problems. Small builders produce the input:
 * manifest() the description, row() one CSV line, packet() and trace_file() the capture bytes. The
 * plain tests hand these to single reading steps in memory, while the RecordingFolder tests write
 * them to disk and go through read_recording. The expectations share one rule: damaged data leaves
 * a problem text and what could still be read is kept, but a missing manifest fails the whole
 * read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "lumvar/app/shell/recordings/reader.hpp"
#include "opc_core/pcapng.hpp"
#include "shell_trace_fixtures.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::shell::recordings {
namespace {

namespace rec = opc_engine::recording;
using opc_core::Bytes;

constexpr std::string_view kHeader = "time,node,value,status,source_timestamp,server_timestamp";

// The three items cover different paths: a Double with an initial value, a Float without one, and
// a Boolean that is not charted. Their order matters, because tests address chart items by
// position, 0 to 2, and nodes known only from rows come after them.
rec::Manifest manifest() {
  rec::Manifest m;
  m.name = "bench-2506151430";
  m.server = "sim";
  m.server_name = "Bench simulator";
  m.started_ms = 1'749'997'800'000;  // 2025-06-15T14:30:00Z
  m.ended_ms = m.started_ms + 10'000;
  m.state = rec::ManifestState::Complete;
  m.items = {{"ns=2;s=Storage.T301.Level", "Level", "Double", rec::Initial{"4.5", "Good"}, "m"},
             {"ns=2;s=Storage.T302.Level", "Level", "Float", std::nullopt, "m"},
             {"ns=2;s=Pump.Running", "Running", "Boolean", std::nullopt, ""}};
  return m;
}

// Runs read_values over a text held in memory. The table starts from manifest(), so the T301
// series already has its initial point before the first row is read.
struct Read {
  SeriesTable table{manifest()};
  Problems problems;
  ValuesOutcome outcome;
  explicit Read(std::string_view text) {
    std::istringstream in{std::string(text)};
    outcome = read_values(in, table, problems);
  }
  // The result refers into `table`, so it is of no use once the table has been moved away. An
  // unknown node makes at() throw, which fails the test instead of adding an empty series.
  const RecordingSeries& series(const std::string& node) { return table.series[table.index.at(node)]; }
};

// The row's own time is half a second later than its server timestamp (01.5 against 01), so a
// point's time shows which of the two was used. The source timestamp stays empty.
std::string row(std::string_view node, std::string_view value, std::string_view status = "Good") {
  return fmt::format("2025-06-15T14:30:01.5Z,{},{},{},,2025-06-15T14:30:01Z\n", node, value, status);
}

TEST(RecordingReader, ValuesCsvCorpus) {
  // `accepted` counts the rows taken, and `problems` must match the texts exactly, including their
  // order and line numbers.
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t accepted;
    std::vector<std::string> problems;
  };
  const std::string header = std::string(kHeader) + "\n";
  const std::vector<Case> cases = {
      {"byte order mark and CRLF", "\xEF\xBB\xBF" + std::string(kHeader) + "\r\n" + row("ns=2;s=A", "1") + "\r\n", 1, {}},
      {"wrong header", "time,node\n" + row("ns=2;s=A", "1"), 1,
       {"values.csv: line 1: the header is not `time,node,value,status,source_timestamp,server_timestamp`"}},
      {"quoted comma and newline", header + "2025-06-15T14:30:01Z,ns=2;s=A,\"a,\nb\",Good,,\n" + row("ns=2;s=B", "2"), 2, {}},
      {"seven fields", header + row("ns=2;s=A", "1") + row("ns=2;s=A", "1") + row("ns=2;s=A", "1") +
                           "2025-06-15T14:30:01Z,ns=2;s=A,1,Good,,,x\n" + row("ns=2;s=A", "2"),
       4, {"values.csv: line 5: 7 fields instead of 6"}},
      {"bad cells", header + "yesterday,ns=2;s=A,1,Good,,\n2025-06-15T14:30:01Z,,1,Good,,\n" +
                        "2025-06-15T14:30:01Z,ns=2;s=A,1,Fine,,\n2025-06-15T14:30:01Z,ns=2;s=A,1,Good,x,\n",
       0,
       {"values.csv: line 2: `time`: not an ISO 8601 UTC timestamp", "values.csv: line 3: `node`: empty",
        "values.csv: line 4: `status`: not a status name or 0x code",
        "values.csv: line 5: `source_timestamp`: not an ISO 8601 UTC timestamp"}},
      {"file ends in a quote", header + row("ns=2;s=A", "1") + "2025-06-15T14:30:01Z,ns=2;s=A,\"open,Good,,\n", 1,
       {"values.csv: line 3: the file ends inside a quoted field"}},
      {"a line that is not UTF-8 is skipped", header + row("ns=2;s=A", "\xC3\x28") + row("ns=2;s=A", "3"), 1,
       {"values.csv: line 2: not valid UTF-8, the line is skipped"}},
      {"empty lines between rows", header + "\n" + row("ns=2;s=A", "1") + "\n\n", 1, {}},
  };
  for (const auto& c : cases) {
    Read r(c.text);
    EXPECT_EQ(r.outcome.values_read, c.accepted) << c.what;
    EXPECT_EQ(r.problems.texts, c.problems) << c.what;
    // Even the texts with problems leave `failure` unset: bad rows are reported through Problems,
    // not as a failed read.
    EXPECT_FALSE(r.outcome.failure) << c.what;
  }
}

// `count` goes on after the list of texts is full: seven rows with the unreadable time "x" give a
// count of 7 but only five texts, so a badly damaged file cannot grow the list without end.
TEST(RecordingReader, SevenBadRowsKeepFiveTexts) {
  std::string text = std::string(kHeader) + "\n";
  for (int i = 0; i < 7; ++i) text += "x,ns=2;s=A,1,Good,,\n";
  Read r(text);
  EXPECT_EQ(r.problems.count, 7u);
  EXPECT_EQ(r.problems.texts.size(), 5u);
}

TEST(RecordingReader, SeriesPointsAndChartItems) {
  Read r(std::string(kHeader) + "\n" + row("ns=2;s=Storage.T301.Level", "5.25") +
         row("ns=2;s=Storage.T302.Level", "0.1") + row("ns=2;s=Storage.T301.Level", "7", "0x80000000") +
         row("ns=2;s=Loose", "1.5") + row("ns=2;s=Loose", "2.5") + row("ns=2;s=Loose", "ready") +
         row("ns=2;s=Pump.Running", "true"));
  const auto& t301 = r.series("ns=2;s=Storage.T301.Level");
  // The manifest's initial value at the start, then the row by its server timestamp; the Bad row adds nothing.
  ASSERT_EQ(t301.points.size(), 2u);
  EXPECT_EQ(t301.points[0].time_ms, 1'749'997'800'000);
  EXPECT_EQ(t301.points[0].value, 4.5);
  EXPECT_EQ(t301.points[1].time_ms, 1'749'997'801'000);
  // The last status and text follow the latest row even when it adds no point, so the Bad row with
  // "7" shows here although the newest point is still 5.25.
  EXPECT_EQ(t301.last_status, 0x80000000u);
  EXPECT_EQ(t301.last_text, "7");
  // The node is a Float, so "0.1" is expected as the nearest 32-bit float widened to double, about
  // 0.1000000015, and not as the double 0.1.
  EXPECT_EQ(r.series("ns=2;s=Storage.T302.Level").points[0].value, static_cast<double>(0.1f));
  const auto& loose = r.series("ns=2;s=Loose");
  // One text that is no number, "ready", turns `numeric` off for the series, but the two points
  // read before it stay.
  EXPECT_FALSE(loose.numeric);
  EXPECT_EQ(loose.points.size(), 2u);

  // The table is given away here. `t301` and `loose` refer into it, so they must not be read below
  // this line.
  auto items = chart_items(std::move(r.table), {});
  ASSERT_EQ(items.size(), 4u);
  ASSERT_EQ(items[0].history->size(), 2u);
  EXPECT_EQ((*items[0].history)[1].time_ms, 1'749'997'801'000);
  EXPECT_EQ((*items[0].history)[1].value, 5.25);
  EXPECT_EQ(items[2].history->size(), 0u);  // Running: not charted
  EXPECT_EQ(items[3].decimals, 2);
  // Both items are named Level, so the part of the node id before the name tells them apart.
  // Loose, which is not in the manifest, has no qualifier.
  EXPECT_EQ(items[0].qualifier, "T301");
  EXPECT_EQ(items[1].qualifier, "T302");
  EXPECT_EQ(items[0].handle, 1u);
  EXPECT_EQ(items[0].node, (opc_core::NodeId{2, std::string("Storage.T301.Level")}));
  EXPECT_EQ(items[0].decimals, 2);
  EXPECT_EQ(items[0].status, 0x80000000u);
  EXPECT_EQ(items[2].value, opc_core::EngineValue{opc_core::EngineScalar{true}});  // Running, a Boolean
  EXPECT_EQ(items[3].value, opc_core::EngineValue{opc_core::EngineScalar{std::optional<std::string>("ready")}});
  EXPECT_EQ(items[3].qualifier, std::nullopt);
}

// A point's time is the row's server timestamp, else its source timestamp, else the row's own
// time; a timestamp from before the recording started (a value that had stood since then, first
// delivered when it was subscribed during the recording) gives way to the row's time, so the
// chart spans the recording and no more.
TEST(RecordingReader, APointNeverLiesBeforeTheRecording) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> source, server;
    std::int64_t at;
  };
  const std::int64_t start = manifest().started_ms, row_ms = start + 5'000;
  const Case cases[] = {
      {"server timestamp", start + 1'000, start + 2'000, start + 2'000},
      {"source timestamp alone", start + 1'000, std::nullopt, start + 1'000},
      {"no timestamp", std::nullopt, std::nullopt, row_ms},
      {"server timestamp 13 min before the start", start - 60'000, start - 780'000, row_ms},
      {"source timestamp before the start, no server timestamp", start - 60'000, std::nullopt, row_ms},
  };
  for (const auto& c : cases) {
    // A fresh table for each case keeps the points at two: the manifest's initial value, then this
    // row.
    SeriesTable t{manifest()};
    t.add_row("ns=2;s=Storage.T301.Level", "5", 0, row_ms, c.source, c.server);
    const auto& points = t.series[t.index.at("ns=2;s=Storage.T301.Level")].points;
    ASSERT_EQ(points.size(), 2u) << c.what;  // the initial value at the start, then the row
    EXPECT_EQ(points[1].time_ms, c.at) << c.what;
    // The span is rounded up to whole seconds and one is added for the point at the start. A row
    // 5,000 ms in gives (5000 + 999) / 1000 + 1 = 6 points, and one 1,000 ms in gives 2.
    EXPECT_EQ(chart_layout(t).points_per_series, static_cast<std::uint64_t>((c.at - start + 999) / 1000 + 1)) << c.what;
  }
}

TEST(RecordingReader, ChartLayoutFitsSixHundredPoints) {
  struct Case {
    std::int64_t span_ms;
    std::uint64_t points, interval;
  };
  // At one value per second, 599 s needs 599 + 1 = 600 points, which just fits. 600 s would need
  // 601, so the interval doubles to 2,000 ms and 300 + 1 = 301 points remain. A zero span still
  // gets two points.
  for (const auto& c : std::vector<Case>{{-1, 2, 1000}, {599'000, 600, 1000}, {600'000, 301, 2000}, {0, 2, 1000}}) {
    SeriesTable t;
    // A span of -1 stands for a table without any row; it must give the same smallest layout as a
    // zero span.
    if (c.span_ms >= 0) {
      t.add_row("a", "1", 0, 0, std::nullopt, std::nullopt);
      t.add_row("a", "2", 0, c.span_ms, std::nullopt, std::nullopt);
    }
    const auto l = chart_layout(t);
    EXPECT_EQ(l.points_per_series, c.points) << c.span_ms;
    EXPECT_EQ(l.interval_ms, c.interval) << c.span_ms;
  }
}

// Wraps one chunk as a complete packet block that can be appended to a file as it is. The time is
// the same constant for each packet, so the tests rely on file order and request ids instead.
Bytes packet(const Bytes& chunk, bool received, std::uint32_t request) {
  opc_core::TraceRecord r;
  r.received = received;
  r.request_id = request;
  r.secure_channel_id = 1;
  r.token_id = 1;
  r.chunk = chunk;
  return opc_core::write_chunk_record_header(r, 1'750'000'000'000'000);
}

// Makes a capture of the header followed by one unanswered request per id, counting from 0. With
// `requests` at 0 only the header remains, onto which a test can append a block of its own.
Bytes trace_file(int requests) {
  Bytes file = opc_core::write_pcapng_header("OPC Lumvar test");
  for (int i = 0; i < requests; ++i) {
    auto req = trace_fixtures::msg(trace_fixtures::read_request({opc_core::NodeId{}}, 13), static_cast<std::uint32_t>(i));
    auto p = packet(req, false, static_cast<std::uint32_t>(i));
    file.insert(file.end(), p.begin(), p.end());
  }
  return file;
}

TEST(RecordingReader, TracePcapngCorpus) {
  Problems ok;
  EXPECT_EQ(trace_chunk_records(trace_file(3), ok).size(), 3u);
  EXPECT_EQ(ok.count, 0u);

  // Cut inside the last packet: the earlier ones stay.
  Bytes cut = trace_file(3);
  // Ten bytes are fewer than the last block holds, so only the third packet is damaged and two
  // records are left.
  cut.resize(cut.size() - 10);
  Problems p1;
  EXPECT_EQ(trace_chunk_records(cut, p1).size(), 2u);
  ASSERT_EQ(p1.texts.size(), 1u);
  EXPECT_TRUE(p1.texts[0].starts_with("trace.pcapng ends inside a block at byte ")) << p1.texts[0];

  // Another link type.
  Bytes link = trace_file(1);
  // The section header's total length sits at byte 4, low byte first. Two of its four bytes are
  // enough for so short a block, and the interface block starts right after it.
  const std::size_t shb_len = link[4] | (link[5] << 8);
  // The link type is the first field after the interface block's type and length. 147 fits in one
  // byte, so overwriting the low byte is enough to make it 1.
  link[shb_len + 8] = 1;
  Problems p2;
  EXPECT_TRUE(trace_chunk_records(link, p2).empty());
  EXPECT_EQ(p2.texts, (std::vector<std::string>{"trace.pcapng: the interface has link type 1, not 147"}));

  // A packet shorter than its header is skipped; the next one reads.
  Bytes shorty = trace_file(0);
  opc_core::TraceRecord tiny;
  Bytes block = opc_core::write_chunk_record_header(tiny, 0);
  // Captured and packet length 10: the header would need 24.
  block[20] = 10;
  // Only the two packet lengths change. The block's own total length stays correct, so the reader
  // can still find the block's end and reports the packet rather than a broken block.
  block[24] = 10;
  shorty.insert(shorty.end(), block.begin(), block.end());
  Problems p3;
  EXPECT_TRUE(trace_chunk_records(shorty, p3).empty());
  ASSERT_EQ(p3.texts.size(), 1u);
  EXPECT_EQ(p3.texts[0], "trace.pcapng: a packet is skipped: 10 bytes are fewer than the 24-byte header");

  Problems p4;
  EXPECT_TRUE(trace_chunk_records(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, p4).empty());
  EXPECT_EQ(p4.texts, (std::vector<std::string>{"trace.pcapng: not a pcapng file: no section header at byte 0"}));
}

TEST(RecordingReader, BigEndianSectionReadsLikeLittleEndian) {
  // The section header, interface and packet blocks with every length and word byte-swapped.
  Bytes le = trace_file(1);
  // Offsets and lengths are read from the untouched `le` while `be` is being changed; reading them
  // from `be` would give swapped numbers and lose the way through the blocks.
  Bytes be = le;
  auto swap32 = [&](std::size_t at) { std::reverse(be.begin() + static_cast<std::ptrdiff_t>(at), be.begin() + static_cast<std::ptrdiff_t>(at + 4)); };
  auto swap16 = [&](std::size_t at) { std::swap(be[at], be[at + 1]); };
  auto u32 = [&](std::size_t at) { return std::uint32_t(le[at]) | (std::uint32_t(le[at + 1]) << 8) | (std::uint32_t(le[at + 2]) << 16) | (std::uint32_t(le[at + 3]) << 24); };
  std::size_t p = 0;
  while (p < le.size()) {
    const std::uint32_t type = u32(p), len = u32(p + 4);
    swap32(p);
    swap32(p + 4);
    // A pcapng block repeats its total length in its last four bytes, so both copies have to be
    // swapped.
    swap32(p + len - 4);
    if (type == 0x0A0D0D0A) {
      // The byte-order magic is swapped here, which is what tells a reader the section is
      // big-endian. The block type cannot tell it, since 0A 0D 0D 0A reads the same in both
      // directions.
      swap32(p + 8);
      swap16(p + 12);
      swap16(p + 14);
    } else if (type == 1) {
      swap16(p + 8);
      swap32(p + 12);
    } else if (type == 6) {
      // Five 32-bit words come before the packet data: interface, two halves of the time, captured
      // length and original length. The data itself is a byte string and must keep its order.
      for (std::size_t k = 8; k < 28; k += 4) swap32(p + k);
    }
    p += len;
  }
  Problems problems;
  auto records = trace_chunk_records(be, problems);
  EXPECT_EQ(problems.texts, std::vector<std::string>{});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].bytes, trace_chunk_records(le, problems)[0].bytes);
}

// Gives each test its own temporary recording folder that already holds a valid manifest. Tests
// then add the data files they need, or remove the manifest.
class RecordingFolder : public ::testing::Test {
 protected:
  lumvar::app::testing::TempFolder temp;
  std::filesystem::path folder() { return temp.path() / "bench-2506151430"; }
  void write(const std::string& name, std::string_view bytes) {
    // Binary mode keeps line ends and capture bytes as given on every platform. The unnamed stream
    // closes at the end of the statement, so the file is complete before read_recording opens it.
    std::ofstream(folder() / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void SetUp() override {
    std::filesystem::create_directories(folder());
    auto m = manifest();
    m.mode = "SignAndEncrypt";
    m.policy = "Basic128Rsa15";
    ASSERT_TRUE(rec::write_recording_manifest(folder(), m));
  }
};

// Missing data files are problems and not errors: the recording opens with an empty trace and its
// items come from the manifest alone. The security names written in SetUp come back as numbers on
// the trace.
TEST_F(RecordingFolder, OnlyTheManifestOpensWithTwoProblems) {
  auto r = read_recording(folder());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->problems, (std::vector<std::string>{"values.csv is missing", "trace.pcapng is missing"}));
  EXPECT_TRUE((*r)->trace.rows().empty());
  EXPECT_EQ((*r)->trace.security_mode, 2);
  EXPECT_EQ((*r)->trace.security_policy, 2);
  EXPECT_EQ((*r)->items.size(), 3u);  // the manifest's items, one with its initial value
}

TEST_F(RecordingFolder, ValuesAndTraceReadBack) {
  write("values.csv", std::string(kHeader) + "\n" + row("ns=2;s=Storage.T301.Level", "5"));
  auto file = trace_file(4);
  write("trace.pcapng", std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  auto r = read_recording(folder());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->problem_count, 0u);
  EXPECT_EQ((*r)->values_read, 1u);
  EXPECT_EQ((*r)->trace.rows().size(), 4u);
  // The size adds up the capture and the CSV, where the + 1 is the newline after the header. The
  // manifest's own bytes are not part of it.
  EXPECT_EQ((*r)->summary.size_bytes, file.size() + std::string(kHeader).size() + 1 + row("ns=2;s=Storage.T301.Level", "5").size());
}

TEST_F(RecordingFolder, ATraceLongerThanABlockReadsLikeTheWholeFile) {
  // More than one 1 MiB block of requests and responses, a two-chunk response across them, then a cut-off.
  Bytes file = opc_core::write_pcapng_header("OPC Lumvar test");
  std::uint32_t id = 0;
  // 5 << 19 is 2,621,440 bytes, or 2.5 MiB, so the file crosses a 1 MiB boundary twice.
  while (file.size() < (std::size_t{5} << 19)) {
    auto req = trace_fixtures::msg(trace_fixtures::read_request({opc_core::NodeId{}}, 13), id);
    auto p = packet(req, false, id);
    file.insert(file.end(), p.begin(), p.end());
    if (id % 3 == 0) {
      // The response in two chunks, its first chunk a block of its own.
      auto resp = trace_fixtures::msg(trace_fixtures::default_structure("ReadResponse"), id);
      // Both chunks need the 24 bytes of headers, so the second repeats them and continues the
      // body at byte 30. 'C' in byte 3 marks the first chunk as one with more to follow; the
      // second keeps the mark of the whole message.
      Bytes first(resp.begin(), resp.begin() + 30), second(resp.begin(), resp.begin() + 24);
      first[3] = 'C';
      second.insert(second.end(), resp.begin() + 30, resp.end());
      for (const auto& c : {first, second}) {
        auto q = packet(c, true, id);
        file.insert(file.end(), q.begin(), q.end());
      }
    }
    ++id;
  }
  Bytes cut = file;
  cut.resize(cut.size() - 7);
  write("trace.pcapng", std::string_view(reinterpret_cast<const char*>(cut.data()), cut.size()));
  auto r = read_recording(folder());
  ASSERT_TRUE(r) << r.error();

  // The reference result: the same bytes parsed in one piece and inserted into a model in file
  // order. The folder read must match it row by row.
  trace::TraceModel whole;
  Problems problems;
  for (const auto& c : trace_chunk_records(cut, problems)) whole.insert(c);
  const auto& rows = (*r)->trace.rows();
  // The file holds more messages than the model keeps, so the row numbers and the links from
  // responses to requests are compared with the row limit in force.
  ASSERT_EQ(rows.size(), trace::TraceModel::kMaxRows);
  ASSERT_EQ(rows.size(), whole.rows().size());
  EXPECT_EQ((*r)->trace.next_row_number(), whole.next_row_number());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].bytes, whole.rows()[i].bytes) << i;
    EXPECT_EQ(rows[i].request_row, whole.rows()[i].request_row) << i;
  }
  EXPECT_GT(std::count_if(rows.begin(), rows.end(), [](const auto& m) { return m.service == "ReadResponse"; }), 1000);
  // The cut-off is the one problem besides the missing values.csv.
  EXPECT_EQ((*r)->problem_count, 2u);
  // The text contains a byte position, so equality also requires a position counted from the start
  // of the file and not from the current block.
  EXPECT_EQ((*r)->problems.back(), problems.texts.back());
}

TEST_F(RecordingFolder, UnreadableManifestFailsTheRead) {
  std::filesystem::remove(folder() / "recording.json");
  auto r = read_recording(folder());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with((folder() / "recording.json").string() + ": ")) << r.error();
}

// The check answers true for an ActivateSession request whose password is four asterisks. The same
// chunk with 1 as first argument, another password, or another kind of request gives false.
TEST(RecordingReader, RedactedActivateSession) {
  using namespace trace_fixtures;
  Structure activate = default_structure("ActivateSessionRequest");
  Structure token = default_structure("UserNameIdentityToken");
  field(token, "Password") = EngineScalar{std::optional<Bytes>(Bytes{'*', '*', '*', '*'})};
  field(activate, "UserIdentityToken") = extension(token);
  EXPECT_TRUE(redact_recorded_chunk(0, msg(activate)));
  EXPECT_FALSE(redact_recorded_chunk(1, msg(activate)));
  field(token, "Password") = EngineScalar{std::optional<Bytes>(Bytes{'s', 'e', 'c'})};
  field(activate, "UserIdentityToken") = extension(token);
  EXPECT_FALSE(redact_recorded_chunk(0, msg(activate)));
  EXPECT_FALSE(redact_recorded_chunk(0, msg(read_request({}, 13))));
}

}  // namespace
}  // namespace lumvar::app::shell::recordings
