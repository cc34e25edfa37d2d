/*
 * Checks recordings of OPC UA values and message chunks from the text of one CSV cell up to whole
 * folders on disk. The early tests call the cell, time, status, trace block and manifest functions
 * directly. The recorder tests push offers through a handle into a bounded channel, which a
 * recorder thread drains into values.csv, trace.pcapng and recording.json. The caller and that
 * thread share a RecordingStatus holding the state, the folder, the error and the drop counts. A
 * recording has to be stopped before its files are read, because stopping drains the queue and
 * settles the manifest. Tests that touch the disk work in a temporary folder of their own.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "opc_core/pcapng.hpp"
#include "opc_core/status.hpp"
#include "opc_core/value_text.hpp"
#include "opc_engine/recording.hpp"

namespace {

using namespace opc_engine;
using namespace opc_engine::recording;
using opc_core::VariantArray;
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/lumvar-recording-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overloads keep the destructor from throwing. Permissions are restored first,
    // since a folder without owner write access could not be emptied.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

// Binary mode keeps line ends exactly as written. A file that can't be opened comes back as an
// empty string, which the later comparison or manifest read then rejects.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counted in 100 ns ticks from 1601-01-01: Unix second 1,709,294,400 plus the 11,644,473,600
// seconds between 1601 and 1970, times 10,000,000.
constexpr std::int64_t kNoonTicks = 133'537'680'000'000'000;  // 2024-03-01T12:00:00Z

TEST(ValuesFile, CellsQuoteOnlyWhatCsvNeedsAndRowsKeepEveryField) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"plain", "plain"},           {"a,b", "\"a,b\""},      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""}, {"grüße;", "grüße;"},
  };
  // A comma, a quote, a line feed or a carriage return forces quoting, and inner quotes are
  // doubled. A semicolon and non-ASCII letters pass through bare.
  for (const auto& c : cases) {
    std::string out;
    write_csv_field(out, c.text);
    EXPECT_EQ(out, c.expected) << c.text;
  }

  VariantArray three{opc_core::BuiltinType::Double, std::vector<EngineScalar>{1.5, 2.0, -3.25}, std::nullopt};
  VariantArray empty{opc_core::BuiltinType::Int32, std::vector<EngineScalar>{}, std::nullopt};
  // A missing value and a null value both give an empty cell, while an empty array gives "[]", so
  // the two remain distinguishable in the file.
  EXPECT_EQ(value_cell_text(std::nullopt), "");
  EXPECT_EQ(value_cell_text(EngineValue{}), "");
  EXPECT_EQ(value_cell_text(EngineValue(three)), "[1.5, 2, -3.25]");
  EXPECT_EQ(value_cell_text(EngineValue(empty)), "[]");

  ValueRecord r;
  r.node = NodeId{2, std::string("Tank,1")};
  r.value.value = EngineValue(three);
  // The row time comes from the milliseconds passed to csv_row_from_value, not from this stamp, so
  // the two columns can differ by one tick.
  r.value.server_timestamp = DateTime{kNoonTicks + 1};
  std::string line;
  write_values_csv_row(line, csv_row_from_value(1709294400000, "nsu=urn:plant;s=Tank,1", r));
  // No status is Good; no source timestamp leaves its field empty but keeps its comma;
  // one tick after noon shows all seven digits of the fraction.
  EXPECT_EQ(line,
            "2024-03-01T12:00:00.000Z,\"nsu=urn:plant;s=Tank,1\",\"[1.5, 2, -3.25]\",Good,,"
            "2024-03-01T12:00:00.0000001Z\n");

  r.value.value = EngineValue(EngineScalar(std::optional<std::string>("x")));
  r.value.status = StatusCode{0x80020000};
  // Tick 0 and a date past the year 9999 have no text form, so both timestamp fields come out
  // empty and the row ends in two commas.
  r.value.server_timestamp = DateTime{0};
  r.value.source_timestamp = DateTime{static_cast<std::int64_t>(0x24C85A5ED1C04000)};  // the year 10000
  line.clear();
  write_values_csv_row(line, csv_row_from_value(0, "i=2258", r));
  EXPECT_EQ(line, "1970-01-01T00:00:00.000Z,i=2258,x," + opc_core::status_code_to_string(0x80020000) + ",,\n");
}

// The fraction may be absent or longer than seven digits. Digits past the seventh are cut and not
// rounded: .123456789 gives 1,234,567 ticks. A point with no digit after it, a numeric offset and
// a space in place of the T are all refused.
TEST(ValuesFile, TimesAndStatusesReadBackOnlyInTheWritersForms) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ticks;
  } cases[] = {
      {"2024-03-01T12:00:00.000Z", kNoonTicks},
      {"2024-03-01T12:00:00Z", kNoonTicks},
      {"2024-03-01T12:00:00.0000001Z", kNoonTicks + 1},
      {"2024-03-01T12:00:00.123456789Z", kNoonTicks + 1234567},
      {"2024-02-29T00:00:00Z", 133'536'384'000'000'000},
      {"2023-02-29T00:00:00Z", std::nullopt},  // no such day: the round trip refuses it
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"1601-01-01T00:00:00Z", std::nullopt},  // tick 0 has no text
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00+01", std::nullopt},
      {"2024-01-01T00:00:0xZ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_utc(c.text), c.ticks) << c.text;
  // The round trip starts from the writer here: no fraction, the smallest fraction and the largest
  // one within a second must each give back the same tick.
  for (auto t : {kNoonTicks, kNoonTicks + 1, kNoonTicks + 9'999'999}) {
    auto text = opc_core::ticks_to_csv_time(static_cast<std::uint64_t>(t));
    ASSERT_TRUE(text);
    EXPECT_EQ(parse_rfc3339_utc(*text), static_cast<std::uint64_t>(t)) << *text;
  }

  // Hex needs a lower-case 0x and at least one digit. What counts is the value and not the digit
  // count: sixteen digits equal to 1 pass, while 0x100000000 exceeds 32 bits and fails. Names are
  // matched with their case, so "good" is refused.
  EXPECT_EQ(parse_status_text("0x80020000"), 0x80020000u);
  EXPECT_EQ(parse_status_text("0x0000000000000001"), 1u);
  EXPECT_EQ(parse_status_text("Good"), 0u);
  EXPECT_EQ(parse_status_text(opc_core::status_code_to_string(0x800A0000)), 0x800A0000u);
  for (auto bad : {"0x", "0xG1", "0x100000000", "0X10", "good", ""}) EXPECT_FALSE(parse_status_text(bad)) << bad;

  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // 10,957 days lead from 1970-01-01 to 2000-01-01. January's 31 and February's 29 bring that to
  // 11,017, so this also pins the leap day of 2000.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // Six is the number of columns in the values.csv header. The error carries only the line and the
  // count it met, here 3 and 5.
  EXPECT_EQ((CsvReadError{CsvReadError::Kind::FieldCount, 3, 5}.fmt()), "line 3: 5 fields instead of 6");
}

// A date reads back exactly when its day exists in its month and the writer can show it (from 1601): the
// month's length here comes from the day count of the next month's first, not from a table.
TEST(ValuesFile, ADateReadsBackOnlyOnADayOfItsMonth) {
  // 1700, 1900 and 2100 divide by four yet have no leap day, while 2000 has one. 1600 and 1601 sit
  // on either side of the first year that can be shown.
  for (int year : {1600, 1601, 1700, 1900, 2000, 2023, 2024, 2100, 9999}) {
    for (unsigned month = 1; month <= 12; ++month) {
      // December has no next month in its own year, so its limit is 1 January of the following
      // year, which for 9999 means asking for year 10000.
      const std::int64_t next_first =
          month == 12 ? days_from_civil(year + 1, 1, 1) : days_from_civil(year, month + 1, 1);
      for (unsigned day = 1; day <= 31; ++day) {
        const std::string text = fmt::format("{:04}-{:02}-{:02}T23:59:59.9999999Z", year, month, day);
        // This relies on days_from_civil running on past a month's end: 29 February 2023 gets the
        // same number as 1 March, which is not below next_first, so the day counts as missing.
        const bool exists = year >= 1601 && days_from_civil(year, month, day) < next_first;
        const auto ticks = parse_rfc3339_utc(text);
        ASSERT_EQ(ticks.has_value(), exists) << text;
        if (ticks) {
          // The fraction fills all seven digits, so the writer has nothing to shorten and the text
          // must match character for character.
          EXPECT_EQ(opc_core::ticks_to_csv_time(*ticks), text) << text;
        }
      }
    }
  }
}

TEST(TraceFile, BlocksCarryTheChunkHeaderAndPadToFourBytes) {
  ChunkRecord r;
  r.bytes.assign(100, 0xAB);
  r.bytes[0] = 'M', r.bytes[1] = 'S', r.bytes[2] = 'G', r.bytes[3] = 'F';
  r.token_id = 7;
  r.channel_id = 3;
  r.sequence_number = 52;
  r.request_id = 11;
  r.wire_size = 164;
  r.received = true;
  auto block = write_chunk_record_header(r, 0x0000000100000002ull);
  // A 28-byte pcapng block header, the 24-byte chunk header, 100 chunk bytes and the 4-byte
  // closing length make 156. The captured length of 124 covers only the chunk header and the
  // chunk.
  ASSERT_EQ(block.size(), 156u);
  // The fields are little-endian. The second byte is 7 here, where the chunk is received and has a
  // token and a wire size, and 0 in the small block below, which has none of them.
  const std::vector<std::uint8_t> header = {1, 7, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 52, 0, 0, 0, 11, 0, 0, 0, 0xA4, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 28, block.begin() + 52), header);
  EXPECT_EQ(block[20], 124);  // captured length
  EXPECT_EQ(block[12], 1);    // timestamp, high half
  EXPECT_EQ(block[16], 2);    // timestamp, low half

  ChunkRecord opn;  // an OpenSecureChannel request: no token, no wire size
  opn.bytes = {'O'};
  opn.wire_size = std::uint64_t{1} << 40;  // does not fit 32 bits: absent
  auto small = write_chunk_record_header(opn, capture_micros(std::chrono::system_clock::time_point(-std::chrono::seconds(5))));
  // One chunk byte after the 24-byte header makes 25, padded to 28. With 28 bytes before it and 4
  // after, the block is 60 bytes.
  ASSERT_EQ(small.size(), 60u);
  EXPECT_EQ(small[29], 0x00);
  EXPECT_EQ(small[12] | small[16], 0);  // before 1970: timestamp 0
}

// The name holds quotes so that escaping is exercised, and the second item has neither a type nor
// an initial value so that both absent forms go through the round trip.
Manifest sample_manifest() {
  Manifest m;
  m.name = "run \"1\"";
  m.server = "Plant";
  m.server_name = "plc-1";
  m.endpoint_url = "opc.tcp://plc:4840";
  m.policy = "Basic256Sha256";
  m.mode = "SignAndEncrypt";
  m.started_ms = 1700000000123;
  m.ended_ms = 1700000005000;
  m.state = ManifestState::Failed;
  m.error = "No space left on device";
  m.namespaces = {"http://opcfoundation.org/UA/", "urn:plant"};
  m.items = {ManifestItem{"nsu=urn:plant;s=Level", "Level", "Double", Initial{"4.5", "Good"}, "m"},
             ManifestItem{"i=2258", "CurrentTime", std::nullopt, std::nullopt, ""}};
  m.values = 10;
  m.chunks = 20;
  m.messages = 18;
  m.dropped_values = 1;
  m.dropped_chunks = 2;
  return m;
}

TEST(Manifest, WritesPrettyJsonInFieldOrderAndReadsItBack) {
  TempDir dir;
  auto m = sample_manifest();
  ASSERT_TRUE(write_recording_manifest(dir.path, m));
  auto text = slurp(dir.path / "recording.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"name\": \"run \\\"1\\\"\",\n  \"server\": \"Plant\","));
  EXPECT_NE(text.find("\"initial\": null"), std::string::npos);
  EXPECT_LT(text.find("\"state\": \"failed\""), text.find("\"namespaces\""));
  // The text ends at its closing brace, with no newline after it.
  EXPECT_NE(text.back(), '\n');
  // Nothing but the manifest may be left in the folder, so any helper file used while replacing it
  // has to be gone by the time the call returns.
  for (const auto& e : fs::directory_iterator(dir.path)) EXPECT_EQ(e.path().filename(), "recording.json");
  EXPECT_EQ((fs::status(dir.path / "recording.json").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  auto back = read_recording_manifest(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  // A manifest with only a name still writes its empty fields out, as [] or null, and its state
  // starts as recording.
  Manifest first;
  first.name = "empty";
  auto empty = manifest_json(first);
  EXPECT_NE(empty.find("\"items\": []"), std::string::npos);
  EXPECT_NE(empty.find("\"ended_ms\": null"), std::string::npos);
  EXPECT_NE(empty.find("\"state\": \"recording\""), std::string::npos);
}

// Two programs replacing one description at once (two copies of the program on one recordings
// folder): every replacement is whole, so a reader meets one program's description or the other's,
// never a file one of them cut or half wrote.
TEST(Manifest, TwoWritersReplacingOneDescriptionEachLeaveItWhole) {
  TempDir dir;
  auto named = [](const char* name) {
    auto m = sample_manifest();
    m.name = name;
    m.items.resize(200, m.items.front());  // long enough that a write takes more than one step
    return m;
  };
  // Written before either loop starts, so the reader finds a complete file from its first pass and
  // any failed read counts as a tear.
  ASSERT_TRUE(write_recording_manifest(dir.path, named("first")));
  constexpr int kWrites = 150;
  // The fork comes before the reader thread is created, so the child starts from a process in
  // which this test has no second thread running.
  pid_t child = ::fork();
  // The child leaves through _exit, which runs no destructors. A normal return would destroy its
  // copy of dir and delete the folder the parent is still writing to.
  if (child == 0) {
    const auto other = named("second");
    int failed = 0;
    for (int i = 0; i < kWrites; ++i) failed += write_recording_manifest(dir.path, other) ? 0 : 1;
    ::_exit(failed == 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  const auto own = named("first");
  std::atomic<bool> writing{true};
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (writing.load()) {
      auto text = slurp(dir.path / "recording.json");
      auto read = read_recording_manifest(text);
      if (!read || (read->name != "first" && read->name != "second")) {
        // At most three samples are kept, so a badly broken run doesn't fill memory or the test
        // output.
        if (torn.size() < 3) torn.push_back(read ? "named " + read->name : read.error());
      }
    }
  });
  int failed = 0;
  for (int i = 0; i < kWrites; ++i) failed += write_recording_manifest(dir.path, own) ? 0 : 1;
  int status = 0;
  ::waitpid(child, &status, 0);
  // The reader is released only after both writers have finished, so it covers the whole time they
  // overlap.
  writing = false;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other writer's replacements failed";
  // GoogleTest evaluates the streamed text only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(torn.empty()) << "a reader met a broken description: " << torn.front();
  for (const auto& e : fs::directory_iterator(dir.path)) EXPECT_EQ(e.path().filename(), "recording.json");
}

TEST(Manifest, ReaderRefusesForeignVersionsStatesAndDuplicateKeys) {
  // The version is the one field a manifest must have; the others fall back to their defaults.
  // Without it the version reads as 0 and is refused like a foreign one.
  auto only_version = read_recording_manifest(R"({"version": 1})");
  ASSERT_TRUE(only_version);
  EXPECT_EQ(*only_version, Manifest{});

  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"version": 2})", "recording format version 2 is not supported (this reads version 1)"},
      {R"({"name": "x"})", "recording format version 0 is not supported (this reads version 1)"},
      {R"({"version": 1, "state": "paused"})", "unknown variant `paused`, expected one of `recording`, `complete`, `failed`"},
      {R"({"version": 1, "name": "a", "name": "b"})", "duplicate field `name`"},
      {R"({"version": 1, "values": -1})", "invalid value for `values`: -1 is out of range"},
      {R"({"version": 1, "items": [{"node": 5}]})", "invalid type for `node`: expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read_recording_manifest(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // Text after the closing brace and a top level that is not an object are both refused.
  EXPECT_FALSE(read_recording_manifest(R"({"version": 1} x)"));
  EXPECT_FALSE(read_recording_manifest("[1]"));

  EXPECT_EQ(data_type_name(std::nullopt), std::nullopt);
  EXPECT_EQ(data_type_name(EngineValue{}), std::nullopt);
  EXPECT_EQ(data_type_name(EngineValue(EngineScalar(2.5))), "Double");
  EXPECT_EQ(data_type_name(EngineValue(EngineScalar(true))), "Boolean");
  // An array carries its element type itself, so even an empty one has a name. A null value
  // carries none and gives nullopt.
  EXPECT_EQ(data_type_name(EngineValue(VariantArray{opc_core::BuiltinType::Int16, std::vector<EngineScalar>{}, {}})),
            "Int16[]");
  EXPECT_EQ(element_type_name(25), "DiagnosticInfo");
  EXPECT_EQ(element_type_name(26), std::nullopt);
}

// A recorder on its own thread, as the engine starts it.
struct Recording {
  std::shared_ptr<RecordingStatus> status = std::make_shared<RecordingStatus>();
  RunningRecording running;
  // A plain int, incremented by the recorder's callback. Tests read it only after stop().
  int signals = 0;
  Recording(const fs::path& root, std::string name, std::vector<ValueRecord> items = {}) {
    RecorderStart start;
    start.channel = std::make_shared<RecorderChannel>();
    start.root = root;
    start.manifest.name = std::move(name);
    start.manifest.namespaces = {"http://opcfoundation.org/UA/", "urn:plant"};
    start.units.emplace(NodeId{1, std::string("Level")}, "m");
    start.status = status;
    // The callback captures this, so a Recording has to stay at one address until its recorder has
    // ended.
    start.signal = [this] { ++signals; };
    running = start_recorder(std::move(start), std::move(items));
  }
  // Moves running out of the object, so its handle must not be used afterwards. The wait for the
  // recorder is limited to ten seconds.
  void stop() {
    std::vector<RunningRecording> list;
    list.push_back(std::move(running));
    finish_open_recordings(list, std::chrono::seconds(10));
  }
};

// Status and both timestamps stay unset, which is why rows made from these records end in
// "Good,,".
ValueRecord value_of(NodeId node, std::string name, std::optional<EngineValue> v) {
  ValueRecord r;
  r.node = std::move(node);
  r.display_name = std::move(name);
  r.value.value = std::move(v);
  return r;
}

// Below four bytes there is no room for the message type and the chunk kind, so the chunk stays
// all zeros.
ChunkRecord chunk(char kind, std::size_t size) {
  ChunkRecord c;
  c.bytes.assign(size, 0);
  if (size >= 4) c.bytes[0] = 'M', c.bytes[1] = 'S', c.bytes[2] = 'G', c.bytes[3] = static_cast<std::uint8_t>(kind);
  c.captured_wall = std::chrono::system_clock::now();
  return c;
}

TEST(Recorder, WritesEveryQueuedMessageBeforeItEndsAndDescribesIt) {
  TempDir dir;
  fs::create_directories(dir.path / "rec" / "morning");  // taken: the recording becomes morning-2
  const NodeId level{1, std::string("Level")}, temp{1, std::string("Temp")};
  Recording rec(dir.path / "rec", "morning", {value_of(level, "Level", EngineValue(EngineScalar(4.5)))});
  auto& h = *rec.running.handle;
  h.offer_values({value_of(level, "Level", EngineValue(EngineScalar(5.0))),
                  value_of(temp, "Temp", std::nullopt)}, 1700000000000);
  h.offer_values({value_of(temp, "Temp", EngineValue(EngineScalar(std::int32_t{21})))}, 1700000000100);
  h.offer_items({value_of(temp, "Temp", EngineValue(EngineScalar(std::int32_t{0})))});  // known: no initial added
  // Index 1 now means urn:other. Messages are handled in order, so Level rows offered before this
  // keep urn:plant, and the one after it becomes a different node and a third manifest item.
  h.offer_namespaces({"http://opcfoundation.org/UA/", "urn:other"});
  h.offer_values({value_of(level, "Level", EngineValue(EngineScalar(6.0)))}, 1700000000200);
  h.offer_chunk(chunk('F', 60));
  h.offer_chunk(chunk('C', 8200));
  h.offer_chunk(chunk('F', 2));
  rec.stop();

  EXPECT_EQ(rec.status->state.load(), RecordingState::Saved);
  EXPECT_EQ(rec.signals, 1);
  auto folder = dir.path / "rec" / "morning-2";
  EXPECT_EQ(rec.status->folder(), folder);
  EXPECT_EQ((fs::status(folder).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ((fs::status(folder / "values.csv").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);

  // 1,700,000,000,000 ms is 2023-11-14T22:13:20Z. Both values of the first batch share that time,
  // and Temp's missing value leaves an empty cell with status Good.
  EXPECT_EQ(slurp(folder / "values.csv"),
            "time,node,value,status,source_timestamp,server_timestamp\n"
            "2023-11-14T22:13:20.000Z,nsu=urn:plant;s=Level,5,Good,,\n"
            "2023-11-14T22:13:20.000Z,nsu=urn:plant;s=Temp,,Good,,\n"
            "2023-11-14T22:13:20.100Z,nsu=urn:plant;s=Temp,21,Good,,\n"
            "2023-11-14T22:13:20.200Z,nsu=urn:other;s=Level,6,Good,,\n");

  auto manifest = open_recording_files(folder);
  ASSERT_TRUE(manifest) << manifest.error().fmt();
  const auto& m = manifest->manifest;
  EXPECT_EQ(m.name, "morning-2");
  EXPECT_EQ(m.state, ManifestState::Complete);
  EXPECT_TRUE(m.ended_ms);
  EXPECT_EQ(m.error, std::nullopt);
  EXPECT_EQ(m.namespaces.back(), "urn:other");
  ASSERT_EQ(m.items.size(), 3u);
  EXPECT_EQ(m.items[0], (ManifestItem{"nsu=urn:plant;s=Level", "Level", "Double", Initial{"4.5", "Good"}, "m"}));
  // First seen in a value: no initial value; the type of its first non-null value.
  EXPECT_EQ(m.items[1], (ManifestItem{"nsu=urn:plant;s=Temp", "Temp", "Int32", std::nullopt, ""}));
  EXPECT_EQ(m.items[2].node, "nsu=urn:other;s=Level");
  // Two values, then one, then one. Neither the starting items nor offer_items adds to the count.
  EXPECT_EQ(m.values, 4u);
  EXPECT_EQ(m.chunks, 3u);
  EXPECT_EQ(m.messages, 2u);  // the final chunk and the 2-byte one, not the intermediate one
  EXPECT_EQ(m.dropped_values + m.dropped_chunks, 0u);
  // The size covers the values and the trace but leaves recording.json out.
  EXPECT_EQ(manifest->size_bytes, fs::file_size(folder / "values.csv") + fs::file_size(folder / "trace.pcapng"));

  auto pcap = slurp(folder / "trace.pcapng");
  auto read = opc_core::read_trace_pcapng(std::span(reinterpret_cast<const std::uint8_t*>(pcap.data()), pcap.size()));
  EXPECT_FALSE(read.stopped);
  ASSERT_EQ(read.records.size(), 3u);
  EXPECT_EQ(read.records[1].chunk.size(), 8200u);
}

// Units learnt while the recording runs (items subscribed during it, metadata read after its
// start) reach the items that have none, whether the item came before or after the unit; a unit
// given at the start stays; and none is lost to a full queue.
TEST(Recorder, UnitsLearntWhileItRunsReachTheItemsThatHaveNone) {
  TempDir dir;
  const NodeId level{1, std::string("Level")}, temp{1, std::string("Temp")}, flow{1, std::string("Flow")};
  Recording rec(dir.path / "rec", "learnt");
  auto& h = *rec.running.handle;
  h.offer_values({value_of(temp, "Temp", EngineValue(EngineScalar(21.5)))}, 1700000000000);
  // The queue is full when the units come.
  std::size_t offered = 0;
  // An offer drops instead of waiting, so the loop ends after twice the queue's capacity however
  // slowly the recorder drains it.
  while (offered < RecorderChannel::kCapacity * 2) {
    h.offer_chunk(chunk('F', 8));
    ++offered;
  }
  // Temp is already an item, Flow and Level arrive later, Level has "m" from the start so "ft"
  // must not replace it, and Idle never sends a value.
  h.offer_units({{temp, "\u00b0C"}, {flow, "m\u00b3/h"}, {level, "ft"}, {NodeId{1, std::string("Idle")}, ""}});
  // The values that bring the later items must themselves get through, so they are offered
  // again (bounded) until the recorder has made room for them.
  auto& dropped = rec.status->dropped_values;
  // An unchanged drop count means the batch was taken. The pauses add up to about five seconds at
  // most.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto before = dropped.load();
    h.offer_values({value_of(flow, "Flow", EngineValue(EngineScalar(412.6))),
                    value_of(level, "Level", EngineValue(EngineScalar(7.0)))},
                   1700000000100);
    if (dropped.load() == before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  rec.stop();

  auto opened = open_recording_files(dir.path / "rec" / "learnt");
  ASSERT_TRUE(opened) << opened.error().fmt();
  std::map<std::string, std::string> units;
  for (const auto& item : opened->manifest.items) units[item.node] = item.unit;
  // Idle is missing here because a unit alone creates no item.
  EXPECT_EQ(units, (std::map<std::string, std::string>{{"nsu=urn:plant;s=Temp", "\u00b0C"},
                                                        {"nsu=urn:plant;s=Flow", "m\u00b3/h"},
                                                        {"nsu=urn:plant;s=Level", "m"}}));
}

TEST(Recorder, NamesNeverLeaveTheRecordingsFolderAndABlockedRootFails) {
  TempDir dir;
  struct Case {
    // Separators, NUL and leading dots each become one underscore, so "../escape" turns into three
    // underscores and "escape". An empty name becomes "recording". The NUL case passes its length,
    // since a plain literal would stop at the NUL.
    std::string requested, folder;
  } cases[] = {{"../escape", "___escape"}, {"..", "__"}, {"a/b\\c", "a_b_c"}, {std::string("nul\0x", 5), "nul_x"},
               {".hidden", "_hidden"}, {"", "recording"}};
  for (const auto& c : cases) {
    EXPECT_EQ(safe_recording_name(c.requested), c.folder) << c.requested;
    Recording rec(dir.path / "rec", c.requested);
    rec.stop();
    EXPECT_EQ(rec.status->state.load(), RecordingState::Saved) << c.requested;
    ASSERT_TRUE(rec.status->folder());
    EXPECT_EQ(rec.status->folder()->parent_path(), dir.path / "rec") << c.requested;
  }
  // The only entry may be "rec"; a name that climbed out of the root would show up beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

  // A regular file stands where the root folder should be, so no recording folder can be created
  // under it.
  std::ofstream(dir.path / "file") << "x";
  Recording blocked(dir.path / "file", "x");
  blocked.stop();
  EXPECT_EQ(blocked.status->state.load(), RecordingState::Failed);
  EXPECT_EQ(blocked.signals, 1);
  EXPECT_FALSE(blocked.status->folder());
  ASSERT_TRUE(blocked.status->error());
  EXPECT_TRUE(blocked.status->error()->starts_with((dir.path / "file").string() + ": ")) << *blocked.status->error();
  // Every later offer is counted as dropped, not queued.
  RecordingHandle late(std::make_shared<RecorderChannel>(0), blocked.status);
  // A channel of capacity 0 has room for nothing, so the chunk goes straight to the drop count of
  // the shared status.
  late.offer_chunk(chunk('F', 10));
  EXPECT_EQ(blocked.status->dropped_chunks.load(), 1u);
}

TEST(Recorder, AFailedFinalFlushStillEndsWithAFailedManifest) {
  TempDir dir;
  // Files may grow to 2,000 bytes: the buffered rows (about 5,000 bytes, under the 8 KiB
  // buffer) fail only at the final flush, while the small manifest still fits.
  struct sigaction ignore {}, old {};
  // By default SIGXFSZ ends the process. Once it is ignored, a write past the limit fails with an
  // error that the recorder can report.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto rec = std::make_unique<Recording>(dir.path, "full");
  // Waits up to a second for the recorder to leave Starting, so that its setup runs before the
  // limit applies.
  for (int i = 0; i < 100 && rec->status->state.load() == RecordingState::Starting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again. The limit holds for the
  // whole process and therefore for the recorder's thread too.
  small.rlim_cur = 2000;
  setrlimit(RLIMIT_FSIZE, &small);
  std::vector<ValueRecord> many;
  // All hundred rows name the same node, so the manifest gains a single item and stays under the
  // limit.
  for (int i = 0; i < 100; ++i) {
    many.push_back(value_of(NodeId{1, 7u}, "v", EngineValue(EngineScalar(1.25 * i))));
  }
  rec->running.handle->offer_values(std::move(many), 1700000000000);
  rec->stop();
  // Limit and signal handler are restored before any check runs, so a failed assertion can't leave
  // them in place for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_EQ(rec->status->state.load(), RecordingState::Failed);
  auto m = read_recording_manifest(slurp(dir.path / "full" / "recording.json"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->state, ManifestState::Failed);
  ASSERT_TRUE(m->error);
  EXPECT_EQ(rec->status->error(), m->error);
  EXPECT_TRUE(m->ended_ms);
}

TEST(Recorder, AFullQueueDropsAndCountsInsteadOfWaiting) {
  auto status = std::make_shared<RecordingStatus>();
  // No recorder drains this channel, so its two places stay taken until the test itself receives a
  // message.
  auto channel = std::make_shared<RecorderChannel>(2);
  RecordingHandle h(channel, status);
  h.offer_chunk(chunk('F', 10));
  h.offer_values({value_of(NodeId{0, 1u}, "a", std::nullopt)}, 0);
  h.offer_values({value_of(NodeId{0, 1u}, "a", std::nullopt), value_of(NodeId{0, 2u}, "b", std::nullopt)}, 0);
  h.offer_chunk(chunk('F', 10));
  // Drops are counted in values and not in messages: the one refused batch held two.
  EXPECT_EQ(status->dropped_values.load(), 2u);
  EXPECT_EQ(status->dropped_chunks.load(), 1u);
  // A namespace array that did not fit is offered again; one that did is not repeated.
  h.offer_namespaces({"a"});
  RecorderMessage m;
  // Taking out one message frees one place, which the repeated namespace offer then fills. A zero
  // timeout polls without waiting.
  ASSERT_EQ(channel->receive(m, std::chrono::milliseconds(0)), RecorderChannel::Received::Message);
  h.offer_namespaces({"a"});
  h.offer_namespaces({"a"});
  ASSERT_EQ(channel->receive(m, std::chrono::milliseconds(0)), RecorderChannel::Received::Message);
  ASSERT_EQ(channel->receive(m, std::chrono::milliseconds(0)), RecorderChannel::Received::Message);
  EXPECT_TRUE(std::holds_alternative<message::Namespaces>(m));
  EXPECT_EQ(channel->receive(m, std::chrono::milliseconds(0)), RecorderChannel::Received::Timeout);
}

TEST(RecordingLibrary, ListsRecordingsNewestFirstAndSkipsTheRest) {
  TempDir dir;
  auto make = [&](std::string name, std::int64_t started, std::uint32_t version = 1) {
    fs::create_directories(dir.path / name);
    Manifest m;
    m.name = name;
    m.started_ms = started;
    m.version = version;
    ASSERT_TRUE(write_recording_manifest(dir.path / name, m));
  };
  make("a", 1000);
  make("b", 2000);
  make("c", 1000);
  // Its start time would put it first, but version 2 is refused by the manifest reader, so the
  // list leaves it out.
  make("future", 3000, 2);
  fs::create_directories(dir.path / "empty");
  std::ofstream(dir.path / "b" / "values.csv") << "0123456789";
  std::ofstream(dir.path / "note.txt") << "not a folder";
  // Following the link would list b a second time, so it has to be skipped although it points at a
  // valid recording.
  fs::create_directory_symlink(dir.path / "b", dir.path / "link");

  std::vector<RecordingSummary> list;
  list_recordings(dir.path, [&](RecordingSummary s) { list.push_back(std::move(s)); });
  sort_recordings(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].manifest.name, "b");
  // a and c started at the same time, and the tie is settled by name.
  EXPECT_EQ(list[1].manifest.name, "a");
  EXPECT_EQ(list[2].manifest.name, "c");
  EXPECT_EQ(list[0].size_bytes, 10u);  // no trace.pcapng: counts 0

  auto missing = open_recording_files(dir.path / "empty");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().fmt().starts_with((dir.path / "empty" / "recording.json").string() + ": "));

  SeriesTable table;
  table.items["d"] = ManifestItem{"d", "Level", "Double", std::nullopt, "m"};
  table.items["b"] = ManifestItem{"b", "On", "Boolean", std::nullopt, ""};
  // Indexes follow the order of first request and not the order of the map: "d" gets 0 although
  // "b" sorts before it, and asking again returns the same index.
  EXPECT_EQ(series_index(table, "d"), 0u);
  EXPECT_EQ(series_index(table, "b"), 1u);
  EXPECT_EQ(series_index(table, "x"), 2u);
  EXPECT_EQ(series_index(table, "d"), 0u);
  EXPECT_TRUE(table.series[0].numeric);
  EXPECT_EQ(table.series[0].unit, "m");
  EXPECT_FALSE(table.series[1].numeric);
  EXPECT_FALSE(table.series[2].numeric);
  // An id without a manifest item still gets a series, named by the id itself and not numeric.
  EXPECT_EQ(table.series[2].name, "x");
}

}  // namespace
