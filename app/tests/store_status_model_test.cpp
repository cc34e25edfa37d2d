#include <gtest/gtest.h>

#include "lumvar/app/store/status_model.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::store {
namespace {

TEST(StoreStatusModel, ColoursAndInitials) {
  EXPECT_EQ(connection_colour("#4FA25A"), (Rgba{79, 162, 90, 255}));
  EXPECT_EQ(connection_colour("#7B61D1"), (Rgba{123, 97, 209, 255}));
  EXPECT_EQ(connection_colour("#4fa25a"), (Rgba{110, 115, 128, 255}));
  EXPECT_EQ(connection_colour(""), (Rgba{110, 115, 128, 255}));

  const std::pair<const char*, const char*> names[] = {
      {"plant line", "PL"}, {"pump", "PU"}, {"\xC3\xA9mile", "\xC3\x89M"}, {"", ""}, {"  a  ", "A"},
      {"Lab PLC north", "LP"}, {"x\xC2\xA0y", "XY"},
  };
  for (const auto& [name, badge] : names) EXPECT_EQ(initials(name), badge) << name;
}

TEST(StoreStatusModel, HostAndPort) {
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
    record.status = opc_engine::status::BadTimeout;
    if (c.kind) record.explanation = opc_engine::ConnectFailure{*c.kind, "t", 0};
    const auto row = row_status(&record);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.tone, c.tone) << c.status;
    EXPECT_EQ(row.failure.has_value(), c.state == ConnState::Failed) << c.status;
  }
}

TEST(StoreStatusModel, Ages) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {59999, "59 s"}, {60000, "1 min"}, {3600000, "1 h 0 min"}, {172799999, "47 h 59 min"}, {172800000, "2 days"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(age_text(ms), text) << ms;
}

}  // namespace
}  // namespace lumvar::app::store

namespace lumvar::app::store {
namespace {

TEST(StoreStatusModel, ConnectionProblems) {
  std::vector<Problem> problems;
  const HostPort where{"plc", 4841};
  append_connection_problems(problems, "a", where, {"Connecting", StatusTone::Busy, std::nullopt}, {"lifetime raised"});
  append_connection_problems(problems, "b", where, {"Failed: BadTimeout", StatusTone::Failed, std::nullopt}, {});
  append_connection_problems(problems, "c", where, {"Untrusted", StatusTone::Review, std::nullopt}, {});
  append_connection_problems(problems, "d", where, {"Login refused", StatusTone::Credentials, "wrong password"}, {});
  append_connection_problems(problems, "e", where, {"Connected", StatusTone::Good, std::nullopt}, {});
  append_connection_problems(problems, "f", where, {"Not connected", StatusTone::Idle, std::nullopt}, {});
  sort_problems(problems);
  std::vector<std::string> order;
  for (const auto& p : problems) order.push_back(p.connection + " " + p.title + " / " + p.detail);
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

}  // namespace
}  // namespace lumvar::app::store
