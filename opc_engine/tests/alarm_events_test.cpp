// Event batches: reading fields, conditions, the refresh protocol and the event log.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "alarms/events.hpp"

namespace opc_engine::detail {
namespace {

using F = EventField;
// The ids set the two subscriptions apart: kAlarmSub sits at index 0 of the fixture's
// event_subscriptions and kOther at index 1, so tests read kAlarmSub's record as
// event_subscriptions[0].
constexpr ConnId kAlarmConn{2};
constexpr SubId kAlarmSub{7};
constexpr SubId kOther{8};

// Namespace 0 is the default, for event types; condition() passes 2, so the condition ids it makes
// never equal the null NodeId.
EngineValue node(std::uint32_t i, std::uint16_t ns = 0) { return EngineValue(EngineScalar(NodeId{ns, i})); }
EngineValue boolean(bool b) { return EngineValue(EngineScalar(b)); }
EngineValue text(const char* t) { return EngineValue(EngineScalar(std::optional<std::string>(t))); }

// condition() and refresh() fill their values by position in this list, so a field added or moved
// here must be added or moved in both.
const std::vector<F> kFields = {F::EventType, F::ConditionId, F::Retain, F::ActiveState, F::AckedState,
                                F::Severity, F::SourceName};

// One event in kFields order. A `retain` of nullopt leaves that value empty, as from a server that
// sends no Retain; the count stays seven either way.
EventValues condition(std::uint32_t id, std::optional<bool> retain, bool active = true, bool acked = false,
                      std::uint16_t severity = 500) {
  return {node(2915), node(id, 2), retain ? boolean(*retain) : EngineValue{}, boolean(active), boolean(acked),
          EngineValue(EngineScalar(severity)), text("Tank")};
}
// Only the type is set: 2787 is a RefreshStart, 2788 a RefreshEnd, 3035 the overflow event. The
// six empty values keep the count equal to kFields, so each value is still matched to its field.
EventValues refresh(std::uint32_t type) { return {node(type), EngineValue{}, EngineValue{}, EngineValue{}, EngineValue{}, EngineValue{}, EngineValue{}}; }

// One connection with two event subscriptions. `shared` lives for a whole test, so batches build
// on each other; a test that runs several cases must reset the list and the subscription record
// itself.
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
  // Requested and accepted lists are the same here, so which of them names the values makes no
  // difference; EventFields tests that choice. The result is dropped: a test that needs the
  // returned news calls handle_event_batch itself.
  void batch(EventBatch b, SubId sub = kAlarmSub) { handle_event_batch(shared, kAlarmConn, sub, kFields, kFields, b); }
  // Ids in the list's own order, so a comparison checks places too. std::get throws on an
  // identifier that is not numeric; condition() makes numeric ones only.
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
  // The record has no event subscription, yet the batches below are still logged on the
  // connection.
  shared.records.push_back(rec);
  // Severity stands twice and the two lists differ in length, so the number of values decides
  // which list applies. Four values go by `requested`, where 700 wins over the later 9. Two go by
  // `accepted`, so the second is the Message; by `requested` it would be the SourceName and the
  // message would stay empty.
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
    // The cases share one record, and each batch appends one event, so the last one belongs to
    // this case.
    const auto& e = shared.records[0].events.back();
    EXPECT_EQ(e.severity, c.severity) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
    EXPECT_EQ(e.kind, EventKind::Event) << c.what;
  }
}

TEST_F(Events, NullConditionIdMakesAPlainEvent) {
  EventValues v = condition(0, true);
  // Index 1 is ConditionId. condition(0, ...) gives id 0 in namespace 2, which is not null; only
  // id 0 in namespace 0 is.
  v[1] = node(0, 0);
  batch({v});
  EXPECT_TRUE(rec().conditions.empty());
  EXPECT_EQ(rec().events.back().kind, EventKind::Event);
}

TEST_F(Events, ConditionsAreKeyedByIdAcrossSubscriptions) {
  batch({condition(1, true), condition(2, std::nullopt)});
  batch({condition(3, true)}, kOther);
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 2, 3})) << "Retain absent keeps the condition";
  // The other subscription reports condition 1, now inactive and acknowledged: the entry is
  // updated where it stands and its `sub` moves to the latest reporter.
  batch({condition(1, true, false, true)}, kOther);
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 2, 3})) << "an update keeps its place";
  EXPECT_EQ(rec().conditions.begin()->sub, kOther);
  EXPECT_EQ(rec().conditions.begin()->active, TriState::False);
  batch({condition(3, false)});
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 2})) << "Retain False removes it whoever reported it";
}

TEST_F(Events, RefreshKeepsExactlyTheReportedConditionsOfItsSubscription) {
  batch({condition(1, true), condition(2, true), condition(9, true)});
  batch({condition(5, true)}, kOther);
  // Start and end come in separate batches, so the refresh under way has to be kept in the
  // subscription's record between calls. Condition 9 is not reported and goes only at the end; 5
  // was reported by the other subscription and stays.
  batch({refresh(2787), condition(1, true), condition(2, true)});
  EXPECT_EQ(rec().event_subscriptions[0].refresh_state, RefreshState::Running);
  batch({refresh(2788)});
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 2, 5}));
  EXPECT_EQ(rec().event_subscriptions[0].retained_count, 2u);
  EXPECT_EQ(rec().event_subscriptions[0].refresh_state, RefreshState::Done);
  // The refresh logged four events, start, 1, 2 and end, so its start is fourth from the back.
  EXPECT_EQ(rec().events[rec().events.size() - 4].kind, EventKind::RefreshStart);
  EXPECT_EQ(rec().events.back().kind, EventKind::RefreshEnd);
}

// A refresh is one unit: the conditions it did not report go only when its start and its end
// both came with nothing lost between. The list holds 1, 2, 3 of this subscription and 5 of the
// other; "S" is a RefreshStart, "E" a RefreshEnd, "O" the server's overflow event, "cN" condition
// N retained, "xN" condition N no longer retained.
TEST_F(Events, ARefreshIsOneUnit) {
  struct Case {
    const char* what;
    std::vector<std::string> shape;
    std::vector<std::uint32_t> held;
    bool wanted;
    std::uint64_t lost;
  };
  // In the third case the first "E" has no start: one loss, and a refresh is wanted. The whole
  // refreshes after it clear the want but not the count, and leave 1 and 5. An overflow followed
  // by the end of the refresh it cut counts as one loss, not two.
  const std::vector<Case> cases = {
      {"a whole refresh keeps what it reported", {"S", "c1", "c2", "E"}, {1, 2, 5}, false, 0},
      {"an end without its start keeps the list", {"c3", "c4", "E"}, {1, 2, 3, 4, 5}, true, 1},
      {"a cut refresh, then whole ones (a queue that drops its oldest)",
       {"E", "S", "c1", "E", "S", "c1", "E", "S", "c1", "E"}, {1, 5}, false, 1},
      {"an overflow, then a whole refresh", {"O", "E", "S", "c2", "E"}, {2, 5}, false, 1},
      {"an overflow inside a refresh cuts it", {"S", "c1", "O", "c4", "E"}, {1, 2, 3, 4, 5}, true, 1},
      {"an overflow between refreshes", {"c1", "O"}, {1, 2, 3, 5}, true, 1},
      {"a second start begins the refresh again", {"S", "c1", "S", "c2", "E"}, {2, 5}, false, 0},
      {"Retain False inside a refresh removes at once", {"S", "c1", "x2", "E"}, {1, 5}, false, 0},
  };
  for (const auto& c : cases) {
    // Each case starts from the same list and a fresh record, so `lost` counts this case alone.
    // The record needs its `sub` set again after being replaced.
    rec().conditions.clear();
    rec().event_subscriptions[0] = EventSubscriptionRecord{};
    rec().event_subscriptions[0].sub = kAlarmSub;
    batch({condition(1, true), condition(2, true), condition(3, true)});
    batch({condition(5, true)}, kOther);
    EventBatch b;
    for (const auto& token : c.shape) {
      if (token == "S") b.push_back(refresh(2787));
      else if (token == "E") b.push_back(refresh(2788));
      else if (token == "O") b.push_back(refresh(3035));
      else b.push_back(condition(static_cast<std::uint32_t>(std::stoul(token.substr(1))), token[0] == 'c'));
    }
    auto news = handle_event_batch(shared, kAlarmConn, kAlarmSub, kFields, kFields, b);
    const auto& es = rec().event_subscriptions[0];
    // Sorted because the cases ask which conditions are held, not where: 4 arrives after 5.
    auto held = condition_ids();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, c.held) << c.what;
    EXPECT_EQ(es.refresh_wanted, c.wanted) << c.what;
    // The news tells of a loss within this batch even when a later whole refresh in the same batch
    // has already cleared the record's refresh_wanted, as in the third case.
    EXPECT_EQ(news.refresh_wanted, c.lost != 0) << c.what;
    EXPECT_EQ(es.events_lost, c.lost) << c.what;
    if (!c.wanted && c.shape.back() == "E") {
      EXPECT_EQ(es.refresh_state, RefreshState::Done) << c.what;
      // Less one for condition 5, which counts for the other subscription.
      EXPECT_EQ(es.retained_count, c.held.size() - 1) << c.what;
    }
  }
}

// A subscription made again (after a reconnect the server lost it) starts a record of its own;
// its first refresh must not take what an earlier refresh of the old one reported for reported.
TEST_F(Events, ASubscriptionMadeAgainRefreshesAfresh) {
  batch({refresh(2787), condition(1, true), condition(2, true), refresh(2788)});
  // Only the record is replaced; the list still holds 1 and 2. The new refresh reports 1 alone, so
  // 2 must go although the old record's refresh had reported it.
  rec().event_subscriptions[0] = EventSubscriptionRecord{};
  rec().event_subscriptions[0].sub = kAlarmSub;
  batch({refresh(2787), condition(1, true), refresh(2788)});
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1}));
}

TEST_F(Events, LogAndConditionListAreBounded) {
  // The log stops at five events while the totals go on to seven, so the oldest event held is
  // number events_total - events.size() = 2, counted from zero.
  shared.event_limit = 5;
  for (std::uint32_t i = 0; i < 7; ++i) batch({condition(100 + i, true)});
  EXPECT_EQ(rec().events.size(), 5u);
  EXPECT_EQ(rec().events_total, 7u);
  EXPECT_EQ(rec().event_subscriptions[0].events_received, 7u);
}

// Past the limit the list keeps what matters most: the lowest severity goes, among equals the
// one reported longest ago, and a newcomer below everything held is not taken in.
TEST_F(Events, PastTheLimitTheLeastConditionGoes) {
  rec().conditions.set_limit(4);
  batch({condition(1, true, true, false, 500), condition(2, true, true, false, 300), condition(3, true, true, false, 500),
         condition(4, true, true, false, 700)});
  // Besides being an update to a full list, this makes 3 the longest unreported of the two at 500,
  // which the step with condition 6 relies on.
  batch({condition(1, true, true, false, 500)});
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 2, 3, 4})) << "an update pushes nothing out";
  batch({condition(5, true, true, false, 600)});
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 3, 4, 5})) << "the lowest severity went";
  batch({condition(6, true, true, false, 600)});
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 4, 5, 6}))
      << "of the two at 500, the one reported longest ago went (3; 1 was reported again since)";
  batch({condition(7, true, true, false, 100)});
  EXPECT_EQ(condition_ids(), (std::vector<std::uint32_t>{1, 4, 5, 6})) << "a newcomer below every held one stays out";
  // Counts both ways of being left out: 2 and 3 were pushed out, 7 was never taken in.
  EXPECT_EQ(rec().event_subscriptions[0].dropped_at_limit, 3u);
  // Every condition here is active and unacknowledged, so both counts equal the list's size only
  // if those pushed out are taken off them.
  EXPECT_EQ(rec().conditions.unacked(), 4u);
  EXPECT_EQ(rec().conditions.active(), 4u);
}

// A refresh of twelve conditions, all of one severity, into a list whose limit is ten: two of
// them are left out, whatever the list held before. What it held before that the refresh does not
// report goes at the refresh's end anyway, so pushing it out early leaves nothing out.
TEST_F(Events, ARefreshPastTheLimitCountsWhatItLeftOut) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> before;    // retained before the refresh
    std::vector<std::uint32_t> reported;  // by the refresh, in order
  };
  std::vector<std::uint32_t> twelve;
  for (std::uint32_t i = 1; i <= 12; ++i) twelve.push_back(i);
  // The order is 3 to 12, then 1, 2. Conditions 11 and 12 push out the old 1 and 2, which then
  // come back and push out 3 and 4. Four are pushed out, but only 3 and 4 were reported and are
  // missing at the end.
  std::vector<std::uint32_t> last_two_again(twelve.begin() + 2, twelve.end());
  last_two_again.insert(last_two_again.end(), {1, 2});
  const std::vector<Case> cases = {
      {"an empty list", {}, twelve},
      {"two held that the refresh does not report", {101, 102}, twelve},
      {"two held that the refresh reports last", {1, 2}, last_two_again},
      {"the same twelve refreshed again", twelve, twelve},
  };
  for (const auto& c : cases) {
    rec().conditions.clear();
    rec().conditions.set_limit(10);
    rec().event_subscriptions[0] = EventSubscriptionRecord{};
    rec().event_subscriptions[0].sub = kAlarmSub;
    EventBatch before;
    for (auto id : c.before) before.push_back(condition(id, true));
    if (!before.empty()) batch(before);
    EventBatch b{refresh(2787)};
    for (auto id : c.reported) b.push_back(condition(id, true));
    b.push_back(refresh(2788));
    batch(b);
    const auto& es = rec().event_subscriptions[0];
    EXPECT_EQ(es.refresh_state, RefreshState::Done) << c.what;
    EXPECT_EQ(rec().conditions.size(), 10u) << c.what;
    // In the last case, filling the list already left two out before the refresh, yet the count is
    // 2 and not 4: it tells what the latest refresh left out, not a running sum.
    EXPECT_EQ(es.dropped_at_limit, 2u) << c.what;
  }
}

TEST_F(Events, WakesOnCountChangesOrForFollowedConnections) {
  // An empty set follows no connection, so only a change of the counts can set `changed`. Nothing
  // here clears the flag but the test, which must do so before each step.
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
  // Called directly because batch() always names kAlarmConn; connection 9 has no record in
  // `shared`.
  handle_event_batch(shared, ConnId{9}, kAlarmSub, kFields, kFields, EventBatch{condition(4, true)});
  EXPECT_FALSE(shared.changed) << "a batch for a gone connection changes nothing";
}

}  // namespace
}  // namespace opc_engine::detail
