// The engine side of writes and calls over a fake engine state and a command sink: attribute
// reads and their outcomes, sending with the guard read again, answers into result lines,
// notices and history, method information, calls and their outcomes, and nothing pending for ever.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "lumvar/app/shell/write/results.hpp"
#include "opc_core/status.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell::write {
namespace shell_write_results_test {

using opc_core::EngineScalar;
using opc_core::EngineValue;
using opc_engine::AttributeId;
using opc_engine::RequestId;
namespace answer = opc_engine::answer;

const opc_core::NodeId kNode{2, std::string("Tank.Level")};
const opc_core::NodeId kMethod{2, std::uint32_t{7001}};
const opc_core::NodeId kObject{2, std::uint32_t{7000}};

// Each test drives the same cycle: it puts a request into ws(), calls run() to turn it into
// commands in the sink, stores an answer under the request id of a command, and calls run() again
// to take the answer in. Between two runs nothing happens by itself.
struct WriteResults : ::testing::Test {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  // The app is built from desktop and sink, so both must be declared before it: members are
  // initialised in the order of their declaration.
  std::unique_ptr<App> app = make_app(desktop, sink);
  Clock::time_point clock = Clock::now();

  void SetUp() override {
    // The app reads this member in place of the real time, so time moves only when a test adds to
    // it. That makes the "12 ms" in result lines and the passing of a deadline exact.
    app->now = [this] { return clock; };
    app->servers.servers = {ServerEntry{.key = "lab", .name = "Lab bench PLC", .url = "opc.tcp://lab:4840"}};
    // The view ties the server key "lab" to connection 1, and the record below carries the session
    // of that connection. Tests clear the views to get the state with no live session.
    app->live->views.push_back(ConnectionView{"lab", opc_engine::ConnId{1}});
    opc_engine::ConnectionRecord r;
    r.conn = opc_engine::ConnId{1};
    r.state = opc_engine::ConnState::Connected;
    // The id matters beyond being set: a later test changes it from 99 to 100 to stand for a new
    // session.
    r.session_id = opc_core::NodeId{1, std::uint32_t{99}};
    app->live->shared->records.push_back(std::move(r));
  }
  // Returns a reference into the store, so a test can change a setting between preparing a write
  // and the run() that sends it.
  store::Safety& safety() { return app->store.profiles[1].safety; }  // "lab"
  WriteState& ws() { return app->writes; }
  // Only stores the answer, for connection 1. The state under test changes at the next run().
  void answer(RequestId id, opc_engine::EngineAnswer a) { app->live->shared->store_answer(id, opc_engine::ConnId{1}, std::move(a)); }
  template <class C>
  const C& sent(std::size_t i) {
    // A missing command or one of another type throws here and fails the test. The reference
    // points into sink->sent, so it must not be used after that list is cleared.
    return std::get<C>(sink->sent.at(i));
  }
  void run() { write_call_results(*app, ws()); }

  // Without a status the value keeps its default status. With one, an item stands for an attribute
  // that the server refused, such as 0x80350000 with an empty value.
  static opc_engine::ValueItem item(AttributeId id, EngineValue v, std::optional<std::uint32_t> status = std::nullopt) {
    opc_engine::ValueItem it;
    it.node = kNode;
    it.attribute = id;
    it.value.value = std::move(v);
    if (status) it.value.status = opc_core::StatusCode{*status};
    return it;
  }
  // Marks the node browsed, with an EURange child when asked.
  void browsed(bool with_eu_range) {
    auto& rec = app->live->shared->records.front();
    opc_engine::TreeNode n;
    n.node_id = kNode;
    // This flag is what spares the Browse: with it set the attribute read sends one command,
    // without it two.
    n.children_loaded = true;
    if (with_eu_range) {
      // The child goes in twice: its id into the children of the node, and a node of its own into
      // the record, which carries the browse name EURange.
      opc_engine::TreeNode eu;
      eu.node_id = opc_core::NodeId{2, std::string("Tank.Level.EURange")};
      eu.browse_name = {0, std::string("EURange")};
      n.children.push_back(eu.node_id);
      rec.nodes[eu.node_id] = eu;
    }
    rec.nodes[kNode] = n;
  }
  // Asks for the node's attributes and answers the first Read.
  void read_attributes(std::vector<opc_engine::ValueItem> items) {
    // The first run() turns the wish into a Read, the second takes in its answer. The Read is
    // looked up at index 0, so a caller that loops must clear sink->sent first.
    ws().wanted.push_back({"lab", kNode});
    run();
    answer(sent<opc_engine::cmd::Read>(0).request, answer::Values{std::move(items)});
    run();
  }
  // Builds the answer to a read of an EURange value: an extension object whose body is two
  // doubles, low then high. The encoding id and the body size can be varied to make bodies that
  // must be rejected. The size must be at least 8, since the low bound is copied in without a
  // check.
  static opc_engine::EngineAnswer range(double lo, double hi, std::uint32_t encoding = 886, std::size_t size = 16) {
    opc_core::Bytes body(size, 0);
    std::memcpy(body.data(), &lo, 8);
    if (size >= 16) std::memcpy(body.data() + 8, &hi, 8);
    opc_core::ExtensionObject eo{opc_core::NodeId{0, encoding}, std::optional<opc_core::Bytes>(body)};
    opc_engine::ValueItem it;
    it.attribute = AttributeId::Value;
    it.value.value = EngineValue(EngineScalar(opc_core::Box<opc_core::ExtensionObject>(eo)));
    return answer::Values{{it}};
  }
  PendingWrite& pending_write(const std::string& text, bool no_confirmation) {
    // The text is parsed as an Int32 here, before sending. The command takes its value from this
    // preview, so "42 " goes out as the number 42.
    const auto p = prepare_write({std::nullopt, text, "", "", false, EditType::Int32});
    PendingWrite w;
    w.connection = write_connection(*app, "lab");
    w.node = kNode;
    w.display_name = "Tank level";
    w.short_name = "Level";
    w.written = text;
    w.before = "41";
    w.preview = p;
    // Ready means that the next run() tries to send the write, after it has looked at the guard
    // again.
    w.stage = WriteStage::Ready;
    w.no_confirmation = no_confirmation;
    // One decimal is why an Int32 41 that is read back shows as "41.0" in the result lines and the
    // history.
    w.decimals = 1;
    // Takes the place of any earlier pending write, even one already sent. The reference returned
    // is to the copy in the state, not to the local.
    ws().pending = w;
    return *ws().pending;
  }
};

TEST_F(WriteResults, TheConfirmationNamesTheSessionsLogin) {
  // The saved profile's user; a connection without a profile (the bench) by its session.
  EXPECT_EQ(write_connection(*app, "lab").identity, "User operator");
  ServerList list = app->servers;
  ServerEntry bench{.key = "sim", .name = "Bench simulator"};
  bench.login_text = "User operator";
  list.servers.push_back(bench);
  // The same entry is used again with another key and login; push_back has already copied the
  // first one.
  bench.key = "anon";
  bench.login_text = "Anonymous";
  list.servers.push_back(bench);
  app->set_servers(std::move(list));
  EXPECT_EQ(write_connection(*app, "sim").identity, "User operator");
  EXPECT_EQ(write_connection(*app, "anon").identity, "Anonymous");
  // An unknown key is no error: it falls back to "Anonymous", the same text as a session without a
  // user.
  EXPECT_EQ(write_connection(*app, "nowhere").identity, "Anonymous");
}

TEST_F(WriteResults, AttributesFromTheReadAnswer) {
  struct Case {
    std::vector<opc_engine::ValueItem> items;
    std::int32_t rank;
    std::uint8_t access;
    bool data_type;
  };
  // Items may be missing from an answer. Only the first case brings a DataType, so in the other
  // two data_type stays empty while the rest of the attributes still count.
  const std::vector<Case> cases = {
      {{item(AttributeId::DataType, EngineValue(EngineScalar(opc_core::NodeId{0, std::uint32_t{6}}))),
        item(AttributeId::ValueRank, EngineValue(EngineScalar(std::int32_t{1}))),
        item(AttributeId::AccessLevel, EngineValue(EngineScalar(std::uint8_t{3})))},
       1, 3, true},
      // A ValueRank sent as UInt32 4294967295 is Scalar; a failed AccessLevel counts as 0.
      {{item(AttributeId::ValueRank, EngineValue(EngineScalar(std::uint32_t{4294967295u}))),
        item(AttributeId::AccessLevel, EngineValue(), 0x80350000u)},
       -1, 0, false},
      {{item(AttributeId::ValueRank, EngineValue(EngineScalar(std::uint32_t{2}))),
        item(AttributeId::AccessLevel, EngineValue(EngineScalar(std::int32_t{300})))},
       2, 0, false},
  };
  for (const auto& c : cases) {
    // Each case starts with nothing known about the node, so that the read is asked for anew, and
    // with an empty sink, so that its Read is at index 0.
    ws().info.clear();
    sink->sent.clear();
    browsed(false);
    read_attributes(c.items);
    ASSERT_EQ(sink->sent.size(), 1u) << "a browsed node needs no Browse";
    // UserAccessLevel is asked for although no case answers it: an attribute left out of the
    // answer does not keep the result from being complete.
    EXPECT_EQ(sent<opc_engine::cmd::Read>(0).attributes,
              (std::vector<AttributeId>{AttributeId::DataType, AttributeId::ValueRank, AttributeId::AccessLevel,
                                        AttributeId::UserAccessLevel}));
    const auto* a = std::get_if<WriteAttributes>(&ws().info.at({"lab", kNode}));
    ASSERT_NE(a, nullptr);
    // The rank is taken from signed and unsigned integers alike. 4294967295 has the same 32 bits
    // as -1, and an unsigned 2 stays 2.
    EXPECT_EQ(a->value_rank, c.rank);
    // In the third case the access level comes as an Int32 300, which no byte can hold. It ends as
    // 0, giving no access, and not as its low byte 44.
    EXPECT_EQ(a->access_level, c.access);
    EXPECT_EQ(a->data_type.has_value(), c.data_type);
  }
}

// With an EURange child the attributes take two rounds: the first answer leads to a second Read
// for the Value of the child, and only its answer completes the entry.
TEST_F(WriteResults, EuRangeNeedsASecondReadAndOnlyARangeCounts) {
  struct Case {
    opc_engine::EngineAnswer answer;
    std::optional<std::pair<double, double>> range;
  };
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Case> cases;
  cases.push_back({range(0, 100), std::pair{0.0, 100.0}});
  // Twelve bytes hold the low bound and only half of the high one, so the body is too short for a
  // range.
  cases.push_back({range(0, 100, 886, 12), std::nullopt});
  // An infinite bound is rejected even though the body is complete and has the right encoding.
  cases.push_back({range(0, inf), std::nullopt});
  cases.push_back({range(0, 100, 888), std::nullopt});  // an EUInformation is not bounds
  for (auto& c : cases) {
    ws().info.clear();
    sink->sent.clear();
    browsed(true);
    read_attributes({item(AttributeId::AccessLevel, EngineValue(EngineScalar(std::uint8_t{3})))});
    // The access level has arrived by now, but the entry stays in the reading state until the
    // range is settled, so a half-filled result is not shown.
    ASSERT_TRUE(std::holds_alternative<InfoReading>(ws().info.at({"lab", kNode})));
    const auto& second = sent<opc_engine::cmd::Read>(1);
    EXPECT_EQ(second.attributes, std::vector<AttributeId>{AttributeId::Value});
    answer(second.request, c.answer);
    run();
    const auto* a = std::get_if<WriteAttributes>(&ws().info.at({"lab", kNode}));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->eu_range, c.range);
    // A range that is rejected costs only the range: the access level from the first answer is
    // kept in each case.
    EXPECT_EQ(a->access_level, 3);
  }
}

TEST_F(WriteResults, AttributeFailuresAndRetryUnderANewSession) {
  // Not browsed yet: a Browse goes with the Read, and both must be answered.
  ws().wanted.push_back({"lab", kNode});
  run();
  ASSERT_EQ(sink->sent.size(), 2u);
  // Only the Read is answered. Its failure settles the entry at once, while the Browse is still
  // open.
  answer(sent<opc_engine::cmd::Read>(0).request, answer::Failed{opc_engine::StackError::of("timeout", 0x800A0000u)});
  run();
  const auto* f = std::get_if<InfoFailed>(&ws().info.at({"lab", kNode}));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->message, opc_core::fmt_status_error("timeout", 0x800A0000u));
  run();
  EXPECT_TRUE(ws().info.contains({"lab", kNode})) << "a failure stays while the session lasts";
  // Only the session id changes, the connection and its view stay. The failure belonged to session
  // 99, so it is dropped under session 100, and the node must be asked for again.
  app->live->shared->records.front().session_id = opc_core::NodeId{1, std::uint32_t{100}};
  run();
  EXPECT_FALSE(ws().info.contains({"lab", kNode})) << "a new session reads again";

  // Unanswered past the deadline, and without a session at all.
  ws().wanted.push_back({"lab", kNode});
  run();
  // One millisecond past the deadline, so the test does not depend on whether the limit itself
  // still counts as in time.
  clock += ws().answer_deadline + std::chrono::milliseconds(1);
  run();
  EXPECT_EQ(std::get<InfoFailed>(ws().info.at({"lab", kNode})).message, "No answer came in time");
  // No view has the key "other", so this fails in the first run() without waiting for a deadline.
  ws().wanted.push_back({"other", kNode});
  run();
  EXPECT_EQ(std::get<InfoFailed>(ws().info.at({"other", kNode})).message, "There is no live session for this server");
}

// One answer and what must come of it. The lines and severities belong together by index, and
// record_read_back is empty where nothing was read back.
struct WriteCase {
  std::string name;
  bool read_back;
  opc_engine::EngineAnswer answer;
  std::vector<std::string> lines;
  std::vector<std::uint8_t> severities;
  std::string title;
  char32_t glyph;
  std::string record_read_back;
};

TEST_F(WriteResults, WriteAnswersIntoLinesNoticesAndHistory) {
  auto read = [](EngineValue v) {
    opc_core::DataValue dv;
    dv.value = std::move(v);
    return std::optional<opc_core::DataValue>(dv);
  };
  // A read back that failed on its own: a bad status and no value. The write beside it can still
  // be Good, so the outcome is open and not a failure.
  opc_core::DataValue failed_read;
  failed_read.status = opc_core::StatusCode{0x80340000u};
  // The read back is compared by value and not by type: an Int32 42 matches a Double 42.0, while
  // 41.9 diverges. Severity 1 marks what went well, 2 a read back that does not confirm the write,
  // 3 a write that was refused or did not go through, and 0 a plain remark.
  const std::vector<WriteCase> cases = {
      {"good, read back off", false, answer::Written{{0}, std::nullopt},
       {"WriteResponse Good 0x00000000 \xC2\xB7 12 ms", "Read back is off for this connection: the value was not read again."},
       {1, 0}, "Tank level written", 0xE226, ""},
      {"good, matches across types", true, answer::Written{{0}, read(EngineValue(EngineScalar(42.0)))},
       {"WriteResponse Good 0x00000000 \xC2\xB7 12 ms", "Read back 42.0 \xC2\xB7 matches"},
       {1, 1}, "Tank level written and verified", 0xE226, "42.0"},
      {"good, diverges", true, answer::Written{{0}, read(EngineValue(EngineScalar(41.9)))},
       {"WriteResponse Good 0x00000000 \xC2\xB7 12 ms",
        "Read back 41.9 \xC2\xB7 diverges: the server did not keep the value that was written (42)."},
       {1, 2}, "Tank level written, read back as 41.9", 0xE193, "41.9"},
      {"refused, unchanged", true, answer::Written{{0x80740000u}, read(EngineValue(EngineScalar(std::int32_t{41})))},
       {"WriteResponse Bad_TypeMismatch 0x80740000 \xC2\xB7 12 ms: " +
            std::string(*opc_core::status_code_description(0x80740000u)),
        "Read back 41.0 \xC2\xB7 the write was refused, the node is as it was."},
       {3, 2}, "Tank level was not written", 0xE084, "41.0"},
      {"read back without value", true, answer::Written{{0}, failed_read},
       {"WriteResponse Good 0x00000000 \xC2\xB7 12 ms",
        "The read back failed (Bad_NodeIdUnknown 0x80340000): the node was written or not, this cannot say."},
       {1, 2}, "Tank level written, read back as no value", 0xE193, "no value"},
      {"engine error", true, answer::Failed{opc_engine::StackError::of("session closed", 0x80260000u)},
       {"The write did not go through: " + opc_core::fmt_status_error("session closed", 0x80260000u)},
       {3}, "Tank level was not written", 0xE084, ""},
      {"something else", true, answer::Browsed{}, {"The engine answered something else."}, {3},
       "Tank level was not written", 0xE084, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink and the notices are emptied for each case, but the history is not: the count after
    // the loop relies on every case adding its record.
    sink->sent.clear();
    ws().notices.clear();
    safety().read_back = c.read_back;
    // With confirmation on, the finished write stays in pending, which is what lets the test read
    // its lines afterwards.
    safety().confirm_writes = true;
    pending_write("42 ", false);
    run();
    ASSERT_EQ(ws().pending->stage, WriteStage::Sent);
    const auto& cmd = sent<opc_engine::cmd::Write>(0);
    EXPECT_EQ(cmd.read_back, c.read_back);
    EXPECT_EQ(cmd.value, EngineValue(EngineScalar(std::int32_t{42})));
    // This progress line is replaced by the result: the lines compared below start with the
    // outcome and no longer contain it.
    EXPECT_EQ(ws().pending->lines.at(0).text(), "Write to Tank level\xE2\x80\xA6");
    // The time between sending and taking in the answer is what the WriteResponse line reports as
    // 12 ms.
    clock += std::chrono::milliseconds(12);
    answer(cmd.request, c.answer);
    run();
    ASSERT_TRUE(ws().pending.has_value()) << "a confirmed write stays for its window";
    EXPECT_EQ(ws().pending->stage, WriteStage::Finished);
    std::vector<std::string> lines;
    std::vector<std::uint8_t> sev;
    for (const auto& l : ws().pending->lines) {
      lines.push_back(l.text());
      sev.push_back(l.severity);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(sev, c.severities);
    ASSERT_EQ(ws().notices.size(), 1u);
    EXPECT_EQ(ws().notices[0].title, c.title);
    EXPECT_EQ(ws().notices[0].glyph, c.glyph);
    const auto& rec = ws().history.at("lab").back();
    // The history holds the text without the trailing space that was typed in "42 ".
    EXPECT_EQ(rec.written, "42");
    EXPECT_EQ(rec.read_back, c.record_read_back);
    ws().pending.reset();
  }
  // One record for each case, so writes that were refused, failed or got an unexpected answer are
  // kept in the history too.
  EXPECT_EQ(ws().history.at("lab").size(), cases.size());
}

TEST_F(WriteResults, SendingChecksTheGuardAgain) {
  // Read-only since the click: nothing is sent.
  safety().read_only = true;
  pending_write("42", true);
  run();
  EXPECT_TRUE(sink->sent.empty());
  // The write asked for no confirmation, yet it stays as Finished and does not vanish, so the
  // reason it was not sent can be read.
  EXPECT_EQ(ws().pending->stage, WriteStage::Finished);
  EXPECT_EQ(ws().pending->lines.at(0).text(), "This connection is read-only: the write was not sent.");
  EXPECT_FALSE(ws().history.contains("lab")) << "a write that was not sent leaves no record";

  // A live plant since the click: the write waits for the typed name.
  safety().read_only = false;
  safety().live_plant = true;
  pending_write("42", true);
  run();
  EXPECT_TRUE(sink->sent.empty());
  EXPECT_EQ(ws().pending->stage, WriteStage::AwaitingConfirmation);
  // The guard takes back the right to skip the confirmation that was given at the click. Without
  // that the write would go to a live plant unasked.
  EXPECT_FALSE(ws().pending->no_confirmation);
  // The typed text is compared with the short name "Level", not with the display name. Case
  // counts, but blanks around it do not: "  Level " is accepted below.
  ws().confirm_event = "level";
  apply_confirm_event(ws());
  EXPECT_EQ(ws().pending->stage, WriteStage::AwaitingConfirmation) << "the name is matched with its case";
  ws().confirm_event = "  Level ";
  apply_confirm_event(ws());
  run();
  EXPECT_EQ(ws().pending->stage, WriteStage::Sent);

  // No session: finished at once.
  app->live->views.clear();
  // The live plant guard must be off again, or the write would wait for a name and not reach the
  // check for a session.
  safety().live_plant = false;
  pending_write("42", false);
  run();
  EXPECT_EQ(ws().pending->lines.at(0).text(), "There is no live session to write to.");
}

TEST_F(WriteResults, AnsweredWritesWithoutConfirmationGoAndNothingStaysSent) {
  safety().confirm_writes = false;
  // With the read back off, an answer that carries only the write status is complete.
  safety().read_back = false;
  pending_write("42", true);
  run();
  answer(sent<opc_engine::cmd::Write>(0).request, answer::Written{{0}, std::nullopt});
  run();
  // A finished write that needed no confirmation has no window to wait for, so it is removed at
  // once and only its notice and record remain.
  EXPECT_FALSE(ws().pending.has_value());

  pending_write("43", true);
  run();
  close_write(ws());
  EXPECT_TRUE(ws().pending.has_value()) << "a write on its way cannot be closed";
  // The deadline is the way out for a write that cannot be closed: without it a lost answer would
  // block the pending write for good.
  clock += ws().answer_deadline + std::chrono::milliseconds(1);
  run();
  EXPECT_FALSE(ws().pending.has_value());
  // The first notice is from the answered 42, the second from the 43 that ran out of time.
  ASSERT_EQ(ws().notices.size(), 2u);
  EXPECT_EQ(ws().notices[1].title, "Tank level was not written");
  EXPECT_EQ(ws().history.at("lab").back().detail, "No answer came in time");
}

TEST_F(WriteResults, HistoryKeepsTwoHundredPerConnection) {
  // Writes "0" to "200", which is 201 records. The last push drops the oldest, so "0" is gone and
  // "1" is at the front.
  for (int i = 0; i < 201; ++i) push_record(ws(), "lab", WriteRecord{.written = std::to_string(i), .node = kNode});
  push_record(ws(), "wtp", WriteRecord{.written = "other", .node = kNode});
  ASSERT_EQ(ws().history.at("lab").size(), 200u);
  EXPECT_EQ(ws().history.at("lab").front().written, "1");
  EXPECT_EQ(ws().history.at("wtp").size(), 1u);
  // The newest come first and no more than four are returned: 200, 199, 198, 197.
  const auto newest = write_history_for_node(ws(), "lab", kNode);
  ASSERT_EQ(newest.size(), 4u);
  EXPECT_EQ(newest[0]->written, "200");
  EXPECT_EQ(newest[3]->written, "197");
}

TEST_F(WriteResults, MethodInformation) {
  const NodeKey key{"lab", kMethod};
  ws().method_wanted.push_back(key);
  run();
  // A method needs two commands, its arguments and its attributes. The lookups below rely on the
  // arguments being asked for first.
  ASSERT_EQ(sink->sent.size(), 2u);
  const auto& args = sent<opc_engine::cmd::ReadMethodArguments>(0);
  const auto& read = sent<opc_engine::cmd::Read>(1);
  EXPECT_EQ(read.attributes,
            (std::vector<AttributeId>{AttributeId::Description, AttributeId::Executable, AttributeId::UserExecutable}));
  answer(args.request, answer::MethodArguments{{{"Seconds", {0, std::uint32_t{7}}, -1, {}, "how long"},
                                                {"When", {0, std::uint32_t{13}}, -1, {}, ""}},
                                               {{"Started", {0, std::uint32_t{1}}, -1, {}, ""}}});
  run();
  EXPECT_TRUE(std::holds_alternative<MethodReading>(ws().methods.at(key))) << "both answers are needed";
  opc_engine::ValueItem desc, exec, user;
  desc.attribute = AttributeId::Description;
  // An empty description text is a valid answer and loads as an empty string.
  desc.value.value = EngineValue(EngineScalar(opc_core::LocalizedText{std::nullopt, std::string("")}));
  exec.attribute = AttributeId::Executable;
  // A refused Executable counts as false. It does not fail the whole method, whose other
  // attributes and arguments still load.
  exec.value.status = opc_core::StatusCode{0x80350000u};
  user.attribute = AttributeId::UserExecutable;
  user.value.value = EngineValue(EngineScalar(true));
  answer(read.request, answer::Values{{desc, exec, user}});
  run();
  const auto* m = std::get_if<MethodLoaded>(&ws().methods.at(key));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->description, "");
  EXPECT_FALSE(m->executable);
  EXPECT_TRUE(m->user_executable);
  ASSERT_EQ(m->inputs.size(), 2u);
  // Each argument holds either a way to edit it or a text that says why it cannot be edited. One
  // that cannot be edited does not keep the method from loading.
  EXPECT_EQ(std::get<Editable>(m->inputs[0].editable), (Editable{EditType::UInt32, false}));
  EXPECT_EQ(std::get<std::string>(m->inputs[1].editable), "DataType i=13 is not edited here yet");

  ws().method_wanted.push_back({"nowhere", kMethod});
  run();
  EXPECT_EQ(std::get<MethodFailed>(ws().methods.at({"nowhere", kMethod})).message,
            "There is no live session for this server");
}

TEST_F(WriteResults, CallsAndTheirOutcomes) {
  struct Case {
    std::string name;
    opc_engine::EngineAnswer answer;
    std::optional<std::uint32_t> status;
    std::size_t input_results;
    std::string title;
    std::string detail;
  };
  // A status is present only when the server answered the call itself, even with 0 for Good. When
  // the engine failed or answered something else it stays empty, and the title says "was not
  // called" and not "refused".
  const std::vector<Case> cases = {
      {"good", answer::Called{{0}, {}, {EngineValue(EngineScalar(true))}}, 0u, 0, "StartBackwash called",
       "Lab bench PLC \xC2\xB7 Good"},
      {"missing arguments", answer::Called{{0x80760000u}, {{0x80760000u}, {0}}, {}}, 0x80760000u, 2,
       "StartBackwash refused", "Bad_ArgumentsMissing"},
      {"engine error", answer::Failed{opc_engine::StackError::of("gone")}, std::nullopt, 0,
       "StartBackwash was not called", "gone"},
      {"something else", answer::Browsed{}, std::nullopt, 0, "StartBackwash was not called",
       "The engine answered something else."},
  };
  // The requests below carry no confirmation, so the connection must not ask for one, or nothing
  // would be sent.
  safety().confirm_writes = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->sent.clear();
    ws().notices.clear();
    record_call_request(ws(), "lab", kMethod,
                        RequestedCall{kObject, {EngineValue(EngineScalar(std::uint32_t{5}))}, "StartBackwash", "Lab bench PLC"});
    run();
    const auto& call = sent<opc_engine::cmd::Call>(0);
    EXPECT_EQ(call.object, kObject);
    EXPECT_EQ(call.method, kMethod);
    // The form counts as calling from the moment of sending until the answer is taken in.
    EXPECT_TRUE(call_form_state(ws(), "lab", kMethod).calling);
    answer(call.request, c.answer);
    run();
    const auto& form = call_form_state(ws(), "lab", kMethod);
    EXPECT_FALSE(form.calling);
    ASSERT_TRUE(form.outcome.has_value());
    EXPECT_EQ(form.outcome->status, c.status);
    EXPECT_EQ(form.outcome->input_results.size(), c.input_results);
    ASSERT_EQ(ws().notices.size(), 1u);
    EXPECT_EQ(ws().notices[0].title, c.title);
    EXPECT_EQ(ws().notices[0].detail, c.detail);
  }
}

TEST_F(WriteResults, CallsThatAreNotSent) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool confirmed;
    std::string error;
  };
  // The lambdas run inside the loop, after the safety settings were reset. Clearing the views is
  // not undone by that reset, so the case without a session comes last.
  const std::vector<Case> cases = {
      {"read-only", [&] { safety().read_only = true; }, true, "This connection is read-only: the call was not sent."},
      {"live plant unconfirmed", [&] { safety().live_plant = true; }, false,
       "This connection is a live plant: a call needs its confirmation."},
      {"no session", [&] { app->live->views.clear(); }, true, "There is no live session to call on."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    safety() = store::Safety{};
    c.arrange();
    // The read-only case is confirmed on purpose: a confirmation does not lift the read-only
    // guard.
    record_call_request(ws(), "lab", kMethod, RequestedCall{kObject, {}, "StartBackwash", "Lab bench PLC", c.confirmed});
    run();
    EXPECT_TRUE(sink->sent.empty());
    const auto& form = call_form_state(ws(), "lab", kMethod);
    EXPECT_FALSE(form.calling);
    EXPECT_EQ(form.outcome->error, c.error);
  }
  // The fixture sends nothing either.
  FakeDesktop d2;
  auto fixture = make_app(d2);
  record_call_request(fixture->writes, "lab", kMethod, RequestedCall{kObject, {}, "StartBackwash", "Lab"});
  write_call_results(*fixture, fixture->writes);
  EXPECT_EQ(call_form_state(fixture->writes, "lab", kMethod).outcome->error, "There is no live session to call on.");
}

TEST_F(WriteResults, CallWithoutAnswerEndsAfterTheDeadline) {
  record_call_request(ws(), "lab", kMethod, RequestedCall{kObject, {}, "StartBackwash", "Lab bench PLC", true});
  safety().confirm_writes = false;
  run();
  // The call was already sent, so running out of time says nothing about whether the method ran,
  // and the error text leaves that open.
  clock += ws().answer_deadline + std::chrono::milliseconds(1);
  run();
  const auto& form = call_form_state(ws(), "lab", kMethod);
  EXPECT_FALSE(form.calling);
  EXPECT_EQ(form.outcome->error, "No answer came in time: the method was called or not, this cannot say.");
}

}  // namespace shell_write_results_test
}  // namespace lumvar::app::shell::write

namespace lumvar::app::shell::write {
namespace shell_write_results_test {

TEST_F(WriteResults, TheObjectAMethodBelongsTo) {
  auto& nodes = app->live->shared->records.front().nodes;
  opc_engine::TreeNode m;
  m.node_id = kMethod;
  m.node_class = opc_engine::NodeClassKind::Method;
  nodes[kMethod] = m;
  // Not browsed and not listed by any cached node: nothing to call it on yet.
  EXPECT_EQ(find_method_object(*app, "lab", kMethod, std::nullopt), std::nullopt);
  opc_engine::TreeNode parent;
  parent.node_id = kObject;
  // The link is found from the parent's side: a cached node that lists the method among its
  // children is taken as its object.
  parent.children = {kMethod};
  nodes[kObject] = parent;
  EXPECT_EQ(find_method_object(*app, "lab", kMethod, std::nullopt), kObject);
  // Browsed references win, and only an inverse reference to an Object counts.
  opc_engine::ReferenceEntry type_ref, forward, object_ref;
  type_ref.is_forward = false;
  type_ref.node_class = opc_engine::NodeClassKind::ObjectType;
  type_ref.node_id = opc_core::NodeId{0, std::uint32_t{58}};
  forward.is_forward = true;
  forward.node_class = opc_engine::NodeClassKind::Object;
  forward.node_id = opc_core::NodeId{2, std::uint32_t{1}};
  object_ref.is_forward = false;
  object_ref.node_class = opc_engine::NodeClassKind::Object;
  object_ref.node_id = opc_core::NodeId{2, std::uint32_t{2}};
  // The entry that fits stands last, so taking the first reference would fail, and kObject in the
  // cache must lose against it.
  EXPECT_EQ(find_method_object(*app, "lab", kMethod, std::vector{type_ref, forward, object_ref}), object_ref.node_id);
  EXPECT_EQ(find_method_object(*app, "lab", kMethod, std::vector{type_ref}), kObject) << "the cache is asked next";
  // With the parent gone from the cache and no reference that fits, neither source has an answer,
  // and the result is empty and not a guess.
  nodes.erase(kObject);
  EXPECT_EQ(find_method_object(*app, "lab", kMethod, std::vector{type_ref, forward}), std::nullopt);
}

}  // namespace shell_write_results_test
}  // namespace lumvar::app::shell::write
