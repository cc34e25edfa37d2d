// Event batches: reading fields, conditions, the refresh protocol and the event log.
#include <gtest/gtest.h>

#include "alarms/events.hpp"

namespace opc_engine::detail {
namespace {

using F = EventField;
constexpr ConnId kAlarmConn{2};
constexpr SubId kAlarmSub{7};
constexpr SubId kOther{8};

EngineValue node(std::uint32_t i, std::uint16_t ns = 0) { return EngineValue(EngineScalar(NodeId{ns, i})); }
EngineValue boolean(bool b) { return EngineValue(EngineScalar(b)); }
EngineValue text(const char* t) { return EngineValue(EngineScalar(std::optional<std::string>(t))); }

const std::vector<F> kFields = {F::EventType, F::ConditionId, F::Retain, F::ActiveState, F::AckedState,
                                F::Severity, F::SourceName};

EventValues condition(std::uint32_t id, std::optional<bool> retain, bool active = true, bool acked = false) {
  return {node(2915), node(id, 2), retain ? boolean(*retain) : EngineValue{}, boolean(active), boolean(acked),
          EngineValue(EngineScalar(std::uint16_t{500})), text("Tank")};
}
EventValues refresh(std::uint32_t type) { return {node(type), EngineValue{}, EngineValue{}, EngineValue{}, EngineValue{}, EngineValue{}, EngineValue{}}; }

class Events : public ::testing::Test {
 protected:
  Events() {
    ConnectionRecord rec;
    rec.conn = kAlarmConn;
    for (auto s : {kAlarmSub, kOther}) {
      EventSubscriptionRecord e;
      e.sub = s;
      rec.event_subscriptions.push_back(e);
    }
    shared.records.push_back(std::move(rec));
  }
  ConnectionRecord& rec() { return shared.records[0]; }
  void batch(EventBatch b, SubId sub = kAlarmSub) { handle_event_batch(shared, kAlarmConn, sub, kFields, kFields, b); }
  std::vector<std::uint32_t> condition_ids() {
    std::vector<std::uint32_t> out;
    for (const auto& c : rec().conditions) out.push_back(std::get<std::uint32_t>(c.condition_id.identifier));
    return out;
  }
  EngineShared shared;
};

TEST(EventFields, RequestedOrAcceptedListNamesTheValues) {
  EngineShared shared;
  ConnectionRecord rec;
  rec.conn = kAlarmConn;
  shared.records.push_back(rec);
  std::vector<F> requested = {F::Severity, F::SourceName, F::Message, F::Severity};
  std::vector<F> accepted = {F::Severity, F::Message};
  struct Case {
    const char* what;
    EventValues values;
    std::uint16_t severity;
    std::string message;
  };
  std::vector<Case> cases = {
      {"same count: requested list, first occurrence", {EngineValue(EngineScalar(std::uint16_t{700})), text("s"), text("m"), EngineValue(EngineScalar(std::uint16_t{9}))}, 700, "m"},
      {"other count: accepted list", {EngineValue(EngineScalar(std::int32_t{300})), text("m2")}, 300, "m2"},
      {"Int32 above 65535 reads as 0", {EngineValue(EngineScalar(std::int32_t{70000})), text("x")}, 0, "x"},
      {"negative Int32 reads as 0", {EngineValue(EngineScalar(std::int32_t{-1})), text("x")}, 0, "x"},
      {"UInt32 in range", {EngineValue(EngineScalar(std::uint32_t{65535})), EngineValue(EngineScalar(opc_core::LocalizedText{std::nullopt, "lt"}))}, 65535, "lt"},
      {"too few values", {EngineValue(EngineScalar(std::uint16_t{5}))}, 5, ""},
  };
  for (const auto& c : cases) {
    handle_event_batch(shared, kAlarmConn, kAlarmSub, requested, accepted, EventBatch{c.values});
    const auto& e = shared.records[0].events.back();
    EXPECT_EQ(e.severity, c.severity) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
    EXPECT_EQ(e.kind, EventKind::Event) << c.what;
  }
}

TEST_F(Events, NullConditionIdMakesAPlainEvent) {
  EventValues v = condition(0, true);
  v[1] = node(0, 0);
  batch({v});
  EXPECT_TRUE(rec().conditions.empty());
  EXPECT_EQ(rec().events.back().kind, EventKind::Event);
}

TEST_F(Events, ConditionsAreKeyedByIdAcrossSubscriptions) {
  batch({condition(1, true), condition(2, std::nullopt)});
  batch({condition(3, true)}, kOther);
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 2, 3})) << "Retain absent keeps the condition";
  batch({condition(1, true, false, true)}, kOther);
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 2, 3})) << "an update keeps its place";
  EXPECT_EQ(rec().conditions[0].sub, kOther);
  EXPECT_EQ(rec().conditions[0].active, TriState::False);
  batch({condition(3, false)});
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 2})) << "Retain False removes it whoever reported it";
}

TEST_F(Events, RefreshKeepsExactlyTheReportedConditionsOfItsSubscription) {
  batch({condition(1, true), condition(2, true), condition(9, true)});
  batch({condition(5, true)}, kOther);
  batch({refresh(2787), condition(1, true), condition(2, true)});
  EXPECT_EQ(rec().event_subscriptions[0].refresh_state, RefreshState::Running);
  batch({refresh(2788)});
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 2, 5}));
  EXPECT_EQ(rec().event_subscriptions[0].retained_count, 2u);
  EXPECT_EQ(rec().event_subscriptions[0].refresh_state, RefreshState::Done);
  EXPECT_EQ(rec().events[rec().events.size() - 4].kind, EventKind::RefreshStart);
  EXPECT_EQ(rec().events.back().kind, EventKind::RefreshEnd);
  batch({refresh(2788)}, kOther);
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 2})) << "a RefreshEnd without start drops all of its own";
  EXPECT_EQ(rec().event_subscriptions[1].retained_count, 0u);
}

TEST_F(Events, LogAndConditionListAreBounded) {
  shared.event_limit = 5;
  for (std::uint32_t i = 0; i < 7; ++i) batch({condition(100 + i, true)});
  EXPECT_EQ(rec().events.size(), 5u);
  EXPECT_EQ(rec().events_total, 7u);
  EXPECT_EQ(rec().event_subscriptions[0].events_received, 7u);
  rec().condition_limit = 7;
  auto base = std::chrono::steady_clock::now() - std::chrono::seconds(100);
  for (std::size_t i = 0; i < rec().conditions.size(); ++i) {
    rec().conditions[i].received_at = base + std::chrono::seconds(10 - static_cast<int>(i));
  }
  batch({condition(103, true)});
  EXPECT_EQ(rec().conditions.size(), 7u) << "an update evicts nothing";
  batch({condition(200, true)});
  EXPECT_EQ(rec().conditions.size(), 7u);
  auto ids = condition_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 106u), 0) << "the one received earliest goes";
  EXPECT_EQ(ids.back(), 200u);
}

TEST_F(Events, WakesOnCountChangesOrForFollowedConnections) {
  shared.event_wake_set = std::set<ConnId>{};
  shared.changed = false;
  batch({condition(1, true)});
  EXPECT_TRUE(shared.changed) << "a new condition changes the counts";
  shared.changed = false;
  batch({condition(1, true)});
  EXPECT_FALSE(shared.changed);
  shared.event_wake_set->insert(kAlarmConn);
  batch({condition(1, true)});
  EXPECT_TRUE(shared.changed);
  shared.changed = false;
  handle_event_batch(shared, ConnId{9}, kAlarmSub, kFields, kFields, EventBatch{condition(4, true)});
  EXPECT_FALSE(shared.changed) << "a batch for a gone connection changes nothing";
}

}  // namespace
}  // namespace opc_engine::detail
