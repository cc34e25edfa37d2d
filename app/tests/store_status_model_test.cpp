/*
 * Checks the functions that turn connection and subscription state into display text: badge
 * colours, initials, host and port, status labels, ages and problem entries. Most of these checks
 * walk a table of inputs and expected results, and the value streamed after an expectation names
 * the row that failed. The problem tests let append_connection_problems and append_item_problems
 * add to one vector and compare it entry by entry. Where severity matters, sort_problems runs on
 * that vector before the order is checked.
 */
#include <gtest/gtest.h>

#include "lumvar/app/store/status_model.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::store::store_status_model_test {
namespace {

// Colours are matched with their case. "#4FA25A" gives 0x4F, 0xA2, 0x5A, which is 79, 162, 90, but
// the same digits in lower case get the fallback grey 110, 115, 128, just like the empty text.
TEST(StoreStatusModel, ColoursAndInitials) {
  EXPECT_EQ(connection_colour("#4FA25A"), (Rgba{79, 162, 90, 255}));
  EXPECT_EQ(connection_colour("#7B61D1"), (Rgba{123, 97, 209, 255}));
  EXPECT_EQ(connection_colour("#4fa25a"), (Rgba{110, 115, 128, 255}));
  EXPECT_EQ(connection_colour(""), (Rgba{110, 115, 128, 255}));

  // Two or more words give the first letter of the first two, so "Lab PLC north" is LP. A single
  // word gives its first two letters, or one if it has no more. Letters count as UTF-8 characters
  // and not bytes, so \xC3\xA9 is upper-cased to \xC3\x89, and the no-break space \xC2\xA0
  // separates words like a plain one.
  const std::pair<const char*, const char*> names[] = {
      {"plant line", "PL"}, {"pump", "PU"}, {"\xC3\xA9mile", "\xC3\x89M"}, {"", ""}, {"  a  ", "A"},
      {"Lab PLC north", "LP"}, {"x\xC2\xA0y", "XY"},
  };
  for (const auto& [name, badge] : names) EXPECT_EQ(initials(name), badge) << name;
}

TEST(StoreStatusModel, HostAndPort) {
  // A port that is missing, empty after its sign, negative or above 65535 falls back to 4840 and
  // leaves the host intact. A leading plus is accepted. Brackets are stripped from an IPv6 host,
  // and without them the last colon separates the port, so "fe80::1:4855" is host fe80::1 with
  // port 4855.
  const std::pair<const char*, HostPort> cases[] = {
      {"opc.tcp://[fe80::1]:4855/x", {"fe80::1", 4855}}, {"opc.tcp://plc", {"plc", 4840}},
      {"opc.tcp://plc:+4841", {"plc", 4841}},            {"opc.tcp://plc:70000", {"plc", 4840}},
      {"opc.tcp://plc:-1", {"plc", 4840}},               {"fe80::1:4855", {"fe80::1", 4855}},
      {"opc.tcp://plc:+", {"plc", 4840}},                {"opc.tcp://[::1]/path", {"::1", 4840}},
      {"", {"", 4840}},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(endpoint_host_port(url), expected) << url;
}

TEST(StoreStatusModel, StatusLabels) {
  using opc_engine::ConnState;
  // A null record is valid input and stands for a profile that has no connection.
  EXPECT_EQ(row_status(nullptr).status, "Not connected");
  struct Case {
    ConnState state;
    std::optional<opc_engine::FailureKind> kind;
    std::string status;
    StatusTone tone;
  } cases[] = {
      {ConnState::Connecting, std::nullopt, "Connecting", StatusTone::Busy},
      {ConnState::AwaitingTrust, std::nullopt, "Untrusted", StatusTone::Review},
      {ConnState::Connected, std::nullopt, "Connected", StatusTone::Good},
      {ConnState::Reconnecting, std::nullopt, "Reconnecting", StatusTone::Busy},
      {ConnState::Failed, opc_engine::FailureKind::Unreachable, "Unreachable", StatusTone::Failed},
      {ConnState::Failed, opc_engine::FailureKind::RejectedEarlier, "Rejected", StatusTone::Rejected},
      {ConnState::Failed, opc_engine::FailureKind::UserSignatureInvalid, "Login refused", StatusTone::Credentials},
      {ConnState::Failed, opc_engine::FailureKind::KeyPassphraseWrong, "Key passphrase", StatusTone::Credentials},
      {ConnState::Failed, opc_engine::FailureKind::ClockSkew,
       "Failed: " + opc_core::status_code_label(opc_engine::status::BadTimeout), StatusTone::Failed},
      {ConnState::Closed, std::nullopt, "Disconnected", StatusTone::Idle},
  };
  for (const auto& c : cases) {
    opc_engine::ConnectionRecord record;
    record.state = c.state;
    // Each record carries BadTimeout, whatever its state. Only the ClockSkew row shows it, because
    // that kind has no short label of its own here and falls back to "Failed: " plus the status
    // label.
    record.status = opc_engine::status::BadTimeout;
    if (c.kind) record.explanation = opc_engine::ConnectFailure{*c.kind, "t", 0};
    const auto row = row_status(&record);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.tone, c.tone) << c.status;
    // A failure text belongs to the Failed state alone, so a stale status on a connected or closed
    // record must not produce one.
    EXPECT_EQ(row.failure.has_value(), c.state == ConnState::Failed) << c.status;
  }
}

TEST(StoreStatusModel, Ages) {
  // Ages are cut down, not rounded: 59999 ms is still 59 s, and 172799999 ms, one millisecond
  // short of 48 hours, is 47 h 59 min. From 48 hours on, only days are shown.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {59999, "59 s"}, {60000, "1 min"}, {3600000, "1 h 0 min"}, {172799999, "47 h 59 min"}, {172800000, "2 days"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(age_text(ms), text) << ms;
}

}  // namespace
}  // namespace lumvar::app::store::store_status_model_test

namespace lumvar::app::store::store_status_model_test {
namespace {

TEST(StoreStatusModel, ConnectionProblems) {
  std::vector<Problem> problems;
  const HostPort where{"plc", 4841};
  // The last argument lists settings that were adjusted, and each becomes a problem beside the one
  // for the state. Connection a therefore yields two entries, while e (Good) and f (Idle) yield
  // none.
  append_connection_problems(problems, "a", where, {"Connecting", StatusTone::Busy, std::nullopt}, {"lifetime raised"});
  append_connection_problems(problems, "b", where, {"Failed: BadTimeout", StatusTone::Failed, std::nullopt}, {});
  append_connection_problems(problems, "c", where, {"Untrusted", StatusTone::Review, std::nullopt}, {});
  append_connection_problems(problems, "d", where, {"Login refused", StatusTone::Credentials, "wrong password"}, {});
  append_connection_problems(problems, "e", where, {"Connected", StatusTone::Good, std::nullopt}, {});
  append_connection_problems(problems, "f", where, {"Not connected", StatusTone::Idle, std::nullopt}, {});
  sort_problems(problems);
  std::vector<std::string> order;
  for (const auto& p : problems) order.push_back(p.connection + " " + p.title + " / " + p.detail);
  // b and d come first, then the certificate review of c, and a last although it was appended
  // first. The two entries of a keep their order. A failure text, as on d, replaces the general
  // sentence that b gets.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "b Failed: BadTimeout / The engine will not retry until the connection is started again",
                       "d Login refused / wrong password",
                       "c Certificate waits for review / Nothing was sent after GetEndpoints; trust or reject the "
                       "server's certificate",
                       "a Connecting / The session is not active yet",
                       "a Connection setting adjusted / lifetime raised",
                   }));
  EXPECT_EQ(problems.front().subtitle, "plc:4841");
  EXPECT_EQ(problems.front().target, (ProblemTarget{"b", std::nullopt}));
}

// Each case: the items of one subscription, and the (title, subtitle, detail) of the problems
// they raise, in order.
TEST(StoreStatusModel, ItemProblems) {
  // The top two bits of an OPC UA status code hold its severity: 01 is Uncertain, as in
  // 0x40900000, and 10 is Bad, as in 0x808C0000. The low 16 bits carry extra information and do
  // not change which code it is.
  constexpr std::uint32_t kUncertain = 0x40900000, kUncertainOther = 0x408F0000, kBadSensor = 0x808C0000;
  const auto item = [](std::string name, std::uint32_t status, std::optional<std::uint64_t> age = std::nullopt,
                       std::optional<std::int64_t> source = std::nullopt, std::optional<std::int64_t> server = std::nullopt) {
    return ItemSummary{std::move(name), "ns=2;s=X", status, age, source, server};
  };
  using Row = std::tuple<std::string, std::string, std::string>;
  struct Case {
    const char* what;
    std::vector<ItemSummary> items;
    std::vector<Row> problems;
  };
  const std::string uncertain_description(opc_core::status_code_description(kUncertain & 0xFFFF0000u).value_or(""));
  const std::string bad_description(opc_core::status_code_description(kBadSensor).value_or(""));
  // Uncertain items are reported once, Bad items one by one. The age 372000 ms is 6 min 12 s and
  // reads "6 min". Skew is source minus server time and must exceed 2000 ms: 12001 - 10000 = 2001
  // is reported as 2 s ahead, and 7400 - 10000 = -2600 rounds to 3 s behind. Item B, 9000 ms
  // behind, stays silent because A already reported a skew.
  const Case cases[] = {
      {"two Uncertain items give one problem, with the age when there is one",
       {item("Flow", kUncertain, 372000), item("Level", kUncertainOther)},
       {{opc_core::status_code_label(kUncertain), "Flow \xC2\xB7 ns=2;s=X", "No update for 6 min"}}},
      {"without an age the description of the code without its info bits",
       {item("", kUncertain | 0x400)},
       {{opc_core::status_code_label(kUncertain | 0x400), "ns=2;s=X", uncertain_description}}},
      {"two Bad items give two problems",
       {item("A", kBadSensor), item("B", kBadSensor)},
       {{opc_core::status_code_label(kBadSensor), "A \xC2\xB7 ns=2;s=X", bad_description},
        {opc_core::status_code_label(kBadSensor), "B \xC2\xB7 ns=2;s=X", bad_description}}},
      {"a skew of exactly 2000 ms is no problem", {item("A", 0, std::nullopt, 12000, 10000)}, {}},
      {"2001 ms ahead, once per connection",
       {item("A", 0, std::nullopt, 12001, 10000), item("B", 0, std::nullopt, 0, 9000)},
       {{"SourceTimestamp and ServerTimestamp differ", "A \xC2\xB7 ns=2;s=X", "Source clock 2 s ahead of the server"}}},
      {"2600 ms behind", {item("A", 0, std::nullopt, 7400, 10000)},
       {{"SourceTimestamp and ServerTimestamp differ", "A \xC2\xB7 ns=2;s=X", "Source clock 3 s behind the server"}}},
      {"an item with an age is not checked for skew", {item("A", 0, 5000, 0, 90000)}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Problem> out;
    // Requested and revised interval are both 500, so no interval problem mixes with those of the
    // items.
    append_item_problems(out, "wtp", {SubscriptionSummary{"Overview", 1, 500, 500, false, true, c.items}});
    std::vector<Row> got;
    for (const auto& p : out) {
      got.emplace_back(p.title, p.subtitle, p.detail);
      EXPECT_EQ(p.target, (ProblemTarget::subscription_of("wtp", 1))) << c.what;
      EXPECT_EQ(p.connection, "wtp");
    }
    EXPECT_EQ(got, c.problems) << c.what;
  }
}

TEST(StoreStatusModel, RevisedIntervalsAndSortedSeverities) {
  std::vector<Problem> out;
  // Only "Fast trend" has a revised interval that differs from the requested one (250 against
  // 100). It gives the interval problem first and then the one for its Bad item, while "Slow"
  // gives nothing.
  append_item_problems(out, "wtp",
                       {SubscriptionSummary{"Fast trend", 2, 100, 250, false, true, {ItemSummary{"M", "ns=2;s=M", 0x808C0000}}},
                        SubscriptionSummary{"Slow", 3, 1000, 1000, false, true, {}}});
  append_connection_problems(out, "gw2", HostPort{"10.0.0.7", 4840}, RowStatus{"Rejected", StatusTone::Rejected, {}}, {});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].title, "Publishing interval revised");
  EXPECT_EQ(out[0].subtitle, "Fast trend");
  EXPECT_EQ(out[0].detail, "Requested 100 ms, the server granted 250 ms");
  EXPECT_EQ(out[0].target, (ProblemTarget::subscription_of("wtp", 2)));
  // Sorting moves the rejected connection from last to first and the interval notice from first to
  // last, which leaves the Bad item as the warning between them.
  sort_problems(out);
  EXPECT_EQ(out[0].severity, ProblemSeverity::Error);
  EXPECT_EQ(out[0].connection, "gw2");
  EXPECT_EQ(out[1].severity, ProblemSeverity::Warning);
  EXPECT_EQ(out[2].title, "Publishing interval revised");
}

}  // namespace
}  // namespace lumvar::app::store::store_status_model_test
