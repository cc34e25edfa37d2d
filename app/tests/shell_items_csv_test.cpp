// The items CSV export: fields, quoting, formula guards, exact integers, times, file names and
// the writer job; and the pending "Read now" and interval changes resolved into notices.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "lumvar/app/shell/items/csv.hpp"
#include "lumvar/app/shell/items/pending.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::shell::items {
namespace {

// The node id comes from the handle, so handle 1 gives ns=2;s=P.1 and a line of the expected CSV
// can be traced to its item. Unit, status and both times keep their defaults, and a test sets only
// those it is about.
ItemRow row(std::uint32_t handle, std::string name, opc_core::EngineValue value) {
  ItemRow r;
  r.handle = {handle};
  r.display_name = std::move(name);
  r.value = std::move(value);
  r.node = opc_core::NodeId{2, std::string("P.") + std::to_string(handle)};
  return r;
}
opc_core::EngineValue scalar(opc_core::EngineScalar s) { return opc_core::EngineValue(std::move(s)); }

// The selection decides which items are written, and the subscription decides their order. The
// expected text is compared whole, so a change to the column order, the quoting or the line ends
// shows here.
TEST(ItemsCsv, OneLinePerListedItemWithQuotingAndGuards) {
  ConnectionInfo conn;
  conn.namespaces = {"http://opcfoundation.org/UA/", "urn:x", "urn:plant"};
  SubscriptionView sub;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through one would print
  // 9007199254740992. The name beside it needs two treatments: an apostrophe before the leading
  // "=", then quotes around the field with the inner ones doubled.
  sub.items = {row(1, "Tank, north", scalar(21.5)), row(2, "=HYPERLINK(\"x\")", scalar(std::int64_t{9007199254740993})),
               row(3, "Pipe", scalar(std::optional<std::string>("-cmd|calc"))), row(4, "Idle", {}),
               row(5, "Not exported", scalar(true))};
  // A quote inside a field is enough to have it quoted, without any comma: 5" pipe is written as
  // "5"" pipe".
  sub.items[0].unit = "5\" pipe";
  sub.items[0].source_ms = 1714564800123;  // 2024-05-01T12:00:00.123Z
  sub.items[0].server_ms = 1714564800500;
  sub.items[2].status = 0x80340000;
  // The handles come in reverse, with 1 twice and 99 belonging to no item. The result is four rows
  // in the order 1, 2, 3, 4: the repeat adds no second line, 99 is skipped, and item 5 stays out
  // because it is not asked for.
  const auto csv = items_csv(conn, sub, {{4}, {3}, {2}, {1}, {1}, {99}}, Notation::NamespaceIndex);
  EXPECT_EQ(csv.rows, 4u);
  EXPECT_EQ(csv.text,
            "display_name,node_id,value,unit,status,source_timestamp,server_timestamp\n"
            "\"Tank, north\",ns=2;s=P.1,21.5,\"5\"\" pipe\",Good,2024-05-01T12:00:00.123Z,2024-05-01T12:00:00.500Z\n"
            "\"'=HYPERLINK(\"\"x\"\")\",ns=2;s=P.2,9007199254740993,,Good,,\n"
            "Pipe,ns=2;s=P.3,'-cmd|calc,,Bad_NodeIdUnknown,,\n"
            "Idle,ns=2;s=P.4,,,Good,,\n");
  // Index 2 of the node id is looked up in the connection's namespaces, where the third entry is
  // urn:plant.
  const auto uri = items_csv(conn, sub, {{1}}, Notation::NamespaceUri);
  EXPECT_NE(uri.text.find(",nsu=urn:plant;s=P.1,"), std::string::npos);
  const auto none = items_csv(conn, sub, {}, Notation::NamespaceIndex);
  EXPECT_EQ(none.text, std::string(kCsvHeader) + "\n");
  EXPECT_EQ(none.rows, 0u);
}

TEST(ItemsCsv, ValueFieldsByKind) {
  struct Case {
    opc_core::EngineValue value;
    std::string text;
  };
  // The largest unsigned 64-bit value must keep all its digits, and a whole double such as 3.0 is
  // written without a decimal point. A null string and an item with no value both give an empty
  // field.
  const Case cases[] = {{scalar(true), "true"},
                        {scalar(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
                        {scalar(std::int8_t{-5}), "-5"},
                        {scalar(3.0), "3"},
                        {scalar(-0.25f), "-0.25"},
                        {scalar(std::optional<std::string>()), ""},
                        {{}, ""}};
  for (const auto& c : cases) EXPECT_EQ(csv_value(row(1, "x", c.value)), c.text);
  // Zero means no time and leaves the field empty, while -1 is a real instant, one millisecond
  // before 1970.
  EXPECT_EQ(csv_time(0), "");
  EXPECT_EQ(csv_time(-1), "1969-12-31T23:59:59.999Z");
  // 300000000000000 ms is about 9500 years after 1970, which no longer fits a four-digit year.
  EXPECT_EQ(csv_time(300000000000000), "") << "past the year 9999";
}

TEST(ItemsCsv, DefaultNamesAndExtensions) {
  // Capitals are lowered, each run of spaces and punctuation becomes one hyphen, and none is left
  // at either end. A name with nothing else in it falls back to "items", and letters outside ASCII
  // are kept.
  EXPECT_EQ(default_csv_name("  Pump / Line 2 "), "pump-line-2.csv");
  EXPECT_EQ(default_csv_name("!?/"), "items.csv");
  EXPECT_EQ(default_csv_name("Durchfluss Größe"), "durchfluss-größe.csv");
  EXPECT_EQ(with_csv_extension("/tmp/report"), std::filesystem::path("/tmp/report.csv"));
  // A leading dot alone does not start an extension, so .hidden still gets .csv, whereas r.txt
  // below keeps the one it has.
  EXPECT_EQ(with_csv_extension("/tmp/.hidden"), std::filesystem::path("/tmp/.hidden.csv"));
  EXPECT_EQ(with_csv_extension("/tmp/r.txt"), std::filesystem::path("/tmp/r.txt"));
}

// Polls for about 5 seconds at most (500 times 10 ms) and then answers JobPending, so a stuck
// writer cannot hang the test run.
JobPoll<CsvJobResult> wait_for(Job<CsvJobResult>& job) {
  for (int i = 0; i < 500; ++i) {
    auto p = job.poll();
    if (!std::holds_alternative<JobPending>(p)) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return JobPending{};
}

TEST(ItemsCsvJob, WritesOffThreadAndAFailureLeavesTheOldFile) {
  lumvar::app::testing::TempFolder dir;
  const auto path = dir.path() / "items.csv";
  auto job = start_items_csv_job(nullptr, path, "a,b\n", 1);
  auto done = wait_for(job);
  auto notice = csv_job_notice(done);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "Exported items.csv");
  EXPECT_EQ(notice->detail, "1 rows");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "a,b\n");

  // A folder that cannot hold the temporary file: the export fails and the old file stays whole.
  const auto locked = dir.path() / "locked";
  std::filesystem::create_directory(locked);
  { std::ofstream(locked / "old.csv") << "kept\n"; }
  // Without write permission no file can be created in the folder, but old.csv itself could still
  // be opened and overwritten. A writer that wrote straight into the target would therefore
  // succeed here and lose "kept".
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto failing = start_items_csv_job(nullptr, locked / "old.csv", "new\n", 1);
  auto failed = csv_job_notice(wait_for(failing));
  // The permission comes back only after the job has been waited for, and before the ASSERT, which
  // may return early; old.csv could not be deleted from a folder still locked.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  ASSERT_TRUE(failed);
  // Root is not held back by the permission bits, so the failure can be expected only for other
  // users.
  if (::geteuid() != 0) {
    EXPECT_EQ(failed->title, "The CSV file was not written");
    std::ifstream old(locked / "old.csv");
    std::string line;
    std::getline(old, line);
    EXPECT_EQ(line, "kept");
  }
  EXPECT_EQ(csv_job_notice(JobFailed{})->detail, "The writer stopped.");
}

// An argument left empty leaves its field unset, so a test can tell a missing status or time from
// one that was sent. Times are in OPC UA ticks of 100 ns.
opc_engine::DataValue dv(double v, std::optional<std::uint32_t> status, std::optional<std::int64_t> source_ticks,
                         std::optional<std::int64_t> server_ticks) {
  opc_engine::DataValue d;
  d.value = scalar(v);
  if (status) d.status = opc_core::StatusCode{*status};
  if (source_ticks) d.source_timestamp = opc_core::DateTime{*source_ticks};
  if (server_ticks) d.server_timestamp = opc_core::DateTime{*server_ticks};
  return d;
}

TEST(ReadNow, AnswersBecomeHeldValuesAndNoticesWithADeadline) {
  const Instant t0{};
  PendingRead r{"wtp", {1}, {{1}, {2}, {3}}, t0, {77}};
  std::unordered_map<opc_engine::RequestId, opc_engine::AnswerEntry> answers;
  std::vector<HeldBatch> batches;
  std::vector<Notice> notices;
  // With no entry for request 77 the read stays pending; reaching kAnswerDeadline exactly is
  // already enough to end it.
  EXPECT_EQ(on_read_now_done(r, answers, t0 + std::chrono::seconds(1), batches, notices), Poll::Waiting);
  // The engine dropped the answer: the record ends after the deadline, with a failure notice.
  EXPECT_EQ(on_read_now_done(r, answers, t0 + kAnswerDeadline, batches, notices), Poll::Done);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Read now failed");
  notices.clear();

  // The ticks between 1601, where OPC UA time starts, and 1970. At 10000 ticks to the millisecond,
  // epoch + 20000 becomes 2 ms and epoch + 50000 becomes 5 ms.
  const std::int64_t epoch = 116444736000000000LL;
  opc_engine::answer::Values values;
  values.items.push_back({{}, opc_engine::AttributeId::Value, dv(1.5, std::nullopt, epoch + 20000, epoch + 30000)});
  values.items.push_back({{}, opc_engine::AttributeId::Value, dv(2.5, 0x80000000u, std::nullopt, epoch + 50000)});
  answers[{77}] = opc_engine::AnswerEntry{values, {}, {}, {}};
  // The 12 ms in the title is the time since the record's start, t0, and the count is of the two
  // values that came, not the three items asked for.
  EXPECT_EQ(on_read_now_done(r, answers, t0 + std::chrono::milliseconds(12), batches, notices), Poll::Done);
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].values.size(), 2u) << "fewer values than items: only the first ones pair";
  EXPECT_EQ(batches[0].values[0].second.source_ms, 2);
  EXPECT_EQ(batches[0].values[1].second.source_ms, 5) << "no source time: the server time";
  EXPECT_EQ(notices.back().title, "Read 2 values in 12 ms");
  EXPECT_EQ(notices.back().detail, "1 of them Bad; the grid shows their status");

  answers[{77}] = opc_engine::AnswerEntry{opc_engine::answer::Failed{opc_engine::StackError::of("timeout")}, {}, {}, {}};
  on_read_now_done(r, answers, t0, batches, notices);
  EXPECT_EQ(notices.back().detail, "timeout");
}

// One pending change is polled against a record altered step by step. It counts as taken once the
// record's requested interval equals the 100 ms asked for; until then only a matching error or the
// deadline ends it.
TEST(IntervalChange, RevisedAcceptedRefusedAndTimedOut) {
  const Instant t0{};
  std::vector<opc_engine::ConnectionRecord> records(1);
  records[0].conn = {4};
  records[0].subscriptions.resize(1);
  auto& s = records[0].subscriptions[0];
  s.sub = {2};
  s.requested_publishing_ms = 1000;
  s.revised_publishing_ms = 1000;
  const opc_engine::MonoTime sent{std::chrono::seconds(100)};
  // The blank record already in the list must not pass for a refusal, as the first poll shows by
  // waiting.
  std::deque<opc_engine::EngineErrorRecord> errors(1);
  // Two clocks are at work: `sent` is compared with the times of the engine's errors, and t0 with
  // the time of the poll for the deadline.
  PendingIntervalChange p{"Subscription 2", 100, sent, {4}, {2}, t0};
  std::vector<Notice> notices;
  EXPECT_EQ(on_modify_subscription_done(p, records, errors, t0, notices), Poll::Waiting);
  s.requested_publishing_ms = 100;
  s.revised_publishing_ms = 250;
  EXPECT_EQ(on_modify_subscription_done(p, records, errors, t0, notices), Poll::Done);
  EXPECT_EQ(notices.back().title, "Publishing interval 250 ms");
  EXPECT_EQ(notices.back().detail, "requested 100 ms, the server revised it to 250 ms");
  // 0.2 ms off the request is not told as a revision, so the detail names only the service.
  s.revised_publishing_ms = 100.2;
  on_modify_subscription_done(p, records, errors, t0, notices);
  EXPECT_EQ(notices.back().detail, "ModifySubscription");
  // The old interval is put back so that the change looks unanswered again and the error is what
  // ends it.
  s.requested_publishing_ms = 1000;
  errors.push_back({opc_engine::StackError::of("refused", 0x80020000u), opc_engine::ConnId{4}, sent, {},
                    opc_engine::SubId{2}});
  EXPECT_EQ(on_modify_subscription_done(p, records, errors, t0, notices), Poll::Done);
  EXPECT_EQ(notices.back().title, "Subscription 2 keeps its interval");
  errors.pop_back();
  EXPECT_EQ(on_modify_subscription_done(p, records, errors, t0 + kAnswerDeadline, notices), Poll::Done)
      << "never waits for ever";
}

// Only an error of the same connection and subscription, raised since the send, is the refusal;
// a full error list that drops its oldest entry as a new one comes still shows it.
TEST(IntervalChange, TheRefusalIsMatchedToItsConnectionAndSubscription) {
  const Instant t0{};
  const opc_engine::MonoTime sent{std::chrono::seconds(100)};
  std::vector<opc_engine::ConnectionRecord> records(1);
  records[0].conn = {4};
  records[0].subscriptions.resize(1);
  records[0].subscriptions[0].sub = {2};
  // The requested interval stays at 1000 and the polls at t0, so neither acceptance nor the
  // deadline can end the wait, and the outcome rests on the error alone.
  records[0].subscriptions[0].requested_publishing_ms = 1000;
  PendingIntervalChange p{"Subscription 2", 100, sent, {4}, {2}, t0};
  struct Case {
    const char* what;
    std::optional<opc_engine::ConnId> conn;
    std::optional<opc_engine::SubId> sub;
    opc_engine::MonoTime at;
    bool refusal;
  };
  // An error raised at the very moment of the send still counts, and one from a second earlier
  // does not. An error that names no connection is never taken as the refusal.
  const Case cases[] = {
      {"its own", opc_engine::ConnId{4}, opc_engine::SubId{2}, sent, true},
      {"another connection", opc_engine::ConnId{5}, opc_engine::SubId{2}, sent, false},
      {"another subscription", opc_engine::ConnId{4}, opc_engine::SubId{3}, sent, false},
      {"no connection", std::nullopt, std::nullopt, sent, false},
      {"from before the send", opc_engine::ConnId{4}, opc_engine::SubId{2}, sent - std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    // The list is full: its length stays as the new error comes.
    std::deque<opc_engine::EngineErrorRecord> errors(200);
    errors.pop_front();
    errors.push_back({opc_engine::StackError::of("BadTooManyOperations"), c.conn, c.at, {}, c.sub});
    std::vector<Notice> notices;
    EXPECT_EQ(on_modify_subscription_done(p, records, errors, t0, notices),
              c.refusal ? Poll::Done : Poll::Waiting)
        << c.what;
    if (c.refusal) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].detail, "ModifySubscription was refused: BadTooManyOperations");
    }
  }
}

}  // namespace
}  // namespace lumvar::app::shell::items
