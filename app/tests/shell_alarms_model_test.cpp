// The alarms page's records and texts, and what Acknowledge, Confirm and ConditionRefresh
// send and report, over a fake engine.

#include <gtest/gtest.h>

#include <algorithm>

#include "lumvar/app/shell/alarms/actions.hpp"
#include "lumvar/app/shell/alarms/model.hpp"
#include "lumvar/app/shell/alarms/condition_inspector.hpp"
#include "lumvar/app/shell/dialogs/prompts.hpp"
#include "lumvar/app/shell/format.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell::alarms {
namespace {

using opc_core::NodeId;

TEST(AlarmTexts, EventTypeNames) {
  // Only numeric ids of namespace 0 are looked up by name. The same number in namespace 2 is
  // another type and keeps its NodeId text, as do an unknown number and a string id; in namespace
  // 0 that text has no ns= prefix.
  const std::pair<NodeId, const char*> cases[] = {
      {NodeId{0, std::uint32_t{2915}}, "AlarmConditionType"},
      {NodeId{0, std::uint32_t{10751}}, "TripAlarmType"},
      {NodeId{0, std::uint32_t{2041}}, "BaseEventType"},
      {NodeId{0, std::uint32_t{9999}}, "i=9999"},
      {NodeId{2, std::uint32_t{2915}}, "ns=2;i=2915"},
      {NodeId{0, std::string("Tank")}, "s=Tank"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(event_type_name(id), name);
}

// Builds an event with the given states, a fixed Time and a fixed type, so that cases differ only
// in what they pass.
opc_engine::EventRecord event(TriState active, TriState acked, TriState confirmed, std::string user,
                              EventKind kind = EventKind::Condition) {
  opc_engine::EventRecord e;
  e.active = active;
  e.acked = acked;
  e.confirmed = confirmed;
  e.client_user_id = std::move(user);
  e.kind = kind;
  // DateTime counts ticks of 100 ns from the year 1601. 11,644,473,600,000 ms lead from there to
  // 1970, 5,000 ms are added, and 10,000 ticks make one ms, so the row has to show 5,000 ms after
  // 1970.
  e.time = opc_core::DateTime{(11'644'473'600'000 + 5'000) * 10'000};
  e.event_type = NodeId{0, std::uint32_t{9482}};
  return e;
}

TEST(AlarmTexts, StateTextOfReceivedEvents) {
  using T = TriState;
  struct Case {
    opc_engine::EventRecord e;
    const char* state;
  };
  // A state that is Unknown is left out of the text. The user is named only beside an
  // acknowledgement, so "op" does not appear for the unacknowledged event, and an event that is
  // not yet confirmed gets no third part. For kinds other than Condition the text is empty even
  // when the states are set.
  const Case cases[] = {
      {event(T::True, T::True, T::True, "op"), "Active \xC2\xB7 Acked by op \xC2\xB7 Confirmed"},
      {event(T::True, T::True, T::True, ""), "Active \xC2\xB7 Acked \xC2\xB7 Confirmed"},
      {event(T::False, T::False, T::False, "op"), "Inactive \xC2\xB7 Unacked"},
      {event(T::Unknown, T::Unknown, T::Unknown, "op"), ""},
      {event(T::True, T::False, T::True, "", EventKind::RefreshEnd), ""},
      {event(T::True, T::False, T::True, "", EventKind::Event), ""},
  };
  for (const auto& c : cases) {
    const EventRow row = condition_state_text(c.e);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.time_ms, 5'000);
    EXPECT_EQ(row.event_type, "ExclusiveLevelAlarmType");
  }
  // Without Time, or with a Time of 0 ticks, the receive time stands in.
  auto e = event(T::True, T::True, T::True, "");
  // Set while the event still has its Time; only the reset on the next line brings it into use.
  e.received_wall = opc_engine::FeatureWallTime(std::chrono::milliseconds(42'000));
  e.time.reset();
  EXPECT_EQ(condition_state_text(e).time_ms, 42'000);
  // Zero ticks would be a date in 1601, so it is read as a time that was not given.
  e.time = opc_core::DateTime{0};
  EXPECT_EQ(condition_state_text(e).time_ms, 42'000);
}

// The condition's name is what follows the last dot of its id: the whole text when there is no
// dot, and nothing when the dot comes last. EventIds are written in hex and read two characters at
// a time. In "zz+a010203040506" the pair zz is dropped, +a gives the byte 0a, and six more bytes
// follow.
TEST(AlarmTexts, CannedConditionsAndEventIds) {
  const ConditionRow r = make_canned_condition("Plant.T301.LevelHigh", "T301", "Plant.T301", "LimitAlarmType", 700,
                                               true, false, 99, "Level high", "0A1b2C3d4E5f6A7B");
  EXPECT_EQ(r.condition_id, (NodeId{2, std::string("Plant.T301.LevelHigh")}));
  EXPECT_EQ(r.source_node, "ns=2;s=Plant.T301");
  EXPECT_EQ(r.condition_name, "LevelHigh");
  // Upper and lower case digits are both read, and the text is written back in lower case.
  EXPECT_EQ(event_id_text(r.event_id), "0a1b2c3d4e5f6a7b");
  EXPECT_EQ(r.confirmed, TriState::False);
  EXPECT_TRUE(r.comment.empty());
  EXPECT_FALSE(r.high_limit);
  EXPECT_EQ(make_canned_condition("Whole", "", "", "", 1, false, false, 0, "", "").condition_name, "Whole");
  EXPECT_EQ(make_canned_condition("Ends.", "", "", "", 1, false, false, 0, "", "").condition_name, "");
  // A pair that does not parse is skipped; a sign before one digit is read.
  EXPECT_EQ(event_id_text(make_canned_condition("x", "", "", "", 1, false, false, 0, "", "zz+a010203040506").event_id),
            "0a010203040506");
  EXPECT_EQ(event_id_text({}), "");
}

TEST(AlarmTexts, SeverityBandsAndChipFill) {
  const std::pair<std::uint16_t, std::uint8_t> bands[] = {{1000, 3}, {800, 3}, {799, 2}, {600, 2},
                                                         {599, 1},  {400, 1}, {399, 0}, {0, 0}};
  for (const auto& [s, b] : bands) EXPECT_EQ(severity_band(s), b) << s;
  // 201,55,44 at full alpha, every channel times 0.15 and rounded.
  EXPECT_EQ(chip_fill_channels(201, 55, 44, 255), (30u << 24) | (8u << 16) | (7u << 8) | 38u);
}

TEST(AlarmTexts, PageStripsChipsAndNotes) {
  EXPECT_EQ(where_text({"AlarmConditionType", "RefreshStartEventType", "RefreshEndEventType"}),
            "OfType AlarmConditionType or RefreshStartEventType or RefreshEndEventType");
  EXPECT_EQ(where_text({}), "no where clause: every event");
  // No refusal text means that the server accepted the clause; the chip then shows the name alone.
  const SelectClauseResult ok{"SourceName", "BaseEventType", std::nullopt};
  const SelectClauseResult refused{"HighLimit", "LimitAlarmType", "Bad_NodeIdUnknown"};
  EXPECT_EQ(clause_chip_text(3, ok), "3: SourceName");
  EXPECT_EQ(clause_chip_text(18, refused), "18: HighLimit (Bad_NodeIdUnknown)");
  EXPECT_EQ(clause_tooltip(ok), "SourceName on BaseEventType");
  EXPECT_EQ(clause_tooltip(refused), "HighLimit on LimitAlarmType: the server refused it");
  // When everything received is still shown there is nothing to add, so the tail stays empty.
  EXPECT_EQ(events_tail(2000, 2000), "");
  EXPECT_EQ(events_tail(2000, 2417), " \xC2\xB7 the last 2000 of 2417");

  const std::pair<RefreshView, const char*> refresh[] = {
      {{RefreshView::Kind::Idle, 0, ""}, ""},
      {{RefreshView::Kind::Asked, 0, ""}, "ConditionRefresh asked"},
      {{RefreshView::Kind::Running, 0, ""}, "ConditionRefresh running"},
      {{RefreshView::Kind::Done, 3, ""}, "ConditionRefresh done \xC2\xB7 3 retained"},
      {{RefreshView::Kind::Failed, 0, "Bad_Timeout"}, "ConditionRefresh Bad_Timeout"},
  };
  for (const auto& [r, text] : refresh) EXPECT_EQ(refresh_status_text(r), text);

  // What the page says when the engine asked again, gave up, saw events lost or ran out of room.
  RefreshView again{RefreshView::Kind::Asked, 0, ""};
  again.retry = opc_engine::RefreshRetry::EventsLost;
  EXPECT_EQ(refresh_status_text(again), "ConditionRefresh asked again: the server dropped events");
  // The reason for asking again changes only the status line. While a new request is on its way
  // there is no notice, because it may still succeed.
  again.retry = opc_engine::RefreshRetry::NoEnd;
  EXPECT_EQ(refresh_status_text(again), "ConditionRefresh asked again: the last one did not end");
  EXPECT_FALSE(refresh_notice(again));
  RefreshView given_up{RefreshView::Kind::Failed, 0, "Bad_Timeout"};
  // With a problem text the notice explains what happened and has the title "did not complete".
  // Once the text is cleared, the same failed state is titled "failed" instead.
  given_up.problem = "The server did not end ConditionRefresh";
  EXPECT_EQ(refresh_notice(given_up),
            (AlarmsNotice{"ConditionRefresh did not complete.",
                          "The server did not end ConditionRefresh. The conditions below are what the events told so "
                          "far; ConditionRefresh asks again."}));
  given_up.problem.clear();
  EXPECT_EQ(refresh_notice(given_up)->title, "ConditionRefresh failed.");
  RefreshView lost;
  EXPECT_EQ(events_lost_text(lost), "");
  lost.events_lost = 3;
  lost.events_lost_ms = 1'700'000'000'000;
  // The clock part comes from format_clock_time instead of being spelled out, so this checks only
  // the words around it.
  EXPECT_EQ(events_lost_text(lost), "the server dropped events at " + format_clock_time(lost.events_lost_ms) + " (3 times)");
  RefreshView full;
  EXPECT_FALSE(limit_notice(full));
  // A count above zero is what brings up the notice; with nothing left out there was none. Both
  // figures are shown with thousands separators.
  full.left_out = 2345;
  full.limit = 10000;
  EXPECT_EQ(limit_notice(full),
            (AlarmsNotice{"The list holds its limit of 10,000 conditions.",
                          "2,345 more that the server reported were left out, those of lowest severity first."}));

  ConditionRow a, b, c;
  a.acked = TriState::False;
  a.active = TriState::True;
  b.acked = TriState::Unknown;  // neither unacknowledged nor acknowledged
  b.active = TriState::Unknown;
  c.acked = TriState::True;
  c.active = TriState::True;
  const std::vector<std::shared_ptr<const ConditionRow>> rows = {std::make_shared<const ConditionRow>(a),
                                                                  std::make_shared<const ConditionRow>(b),
                                                                  std::make_shared<const ConditionRow>(c)};
  // The first row counts in both figures, the third only as active, and the one with unknown
  // states in neither.
  EXPECT_EQ(condition_summary(rows), "1 unacknowledged \xC2\xB7 2 active");

  ConditionRow row;
  // Unlike in the summary above, an unknown state here still offers Acknowledge.
  row.acked = TriState::Unknown;
  EXPECT_EQ(inspector_mode(row), InspectorMode::Acknowledge);
  row.acked = TriState::True;
  row.confirmed = TriState::False;
  row.client_user = "op";
  EXPECT_EQ(inspector_mode(row), InspectorMode::Confirm);
  EXPECT_EQ(acknowledged_note(row), "Acknowledged by op. Confirm to clear it.");
  // Once confirmed there is nothing left to send. The note then depends on ActiveState, as an
  // active condition stays in the table.
  row.confirmed = TriState::True;
  row.active = TriState::True;
  EXPECT_EQ(inspector_mode(row), InspectorMode::Done);
  EXPECT_EQ(acknowledged_note(row), "Acknowledged by op. Stays retained while active.");
  // An unreported ConfirmedState must not be waited for, so the note treats it like a confirmed
  // one. Without a user the "by" goes as well.
  row.confirmed = TriState::Unknown;
  row.active = TriState::False;
  row.client_user.clear();
  EXPECT_EQ(acknowledged_note(row), "Acknowledged. Confirmed: it leaves the table.");
}

// A connected record with one event subscription, one condition and three events. The tests below
// rely on its fixed values: connection 1, subscription 77 and 19 select clauses.
opc_engine::ConnectionRecord record_with_alarms() {
  opc_engine::ConnectionRecord r;
  r.conn = {1};
  r.state = opc_engine::ConnState::Connected;
  opc_engine::EventSubscriptionRecord sub;
  sub.sub = {77};
  sub.state = opc_engine::LifecycleState::Active;
  sub.notifier = NodeId{0, std::uint32_t{2253}};
  // Asks for fields 0 to 18 in the order of the enum. The result at position i belongs to field i,
  // so the results below need the same 19 entries.
  for (std::uint8_t i = 0; i <= 18; ++i) sub.fields.push_back(static_cast<opc_engine::EventField>(i));
  sub.select_results.assign(19, opc_core::StatusCode{0});
  // Bad_NodeIdUnknown for the last field, HighLimit: one refused clause among accepted ones.
  sub.select_results[18] = opc_core::StatusCode{0x80340000u};
  sub.of_types = {NodeId{0, std::uint32_t{2915}}, NodeId{0, std::uint32_t{2787}}, NodeId{0, std::uint32_t{2788}}};
  sub.server_subscription_id = 12;
  sub.events_received = 5;
  r.event_subscriptions.push_back(sub);
  opc_engine::ConditionRecord c;
  c.condition_id = NodeId{2, std::string("T301.LevelHigh")};
  c.source_node = NodeId{2, std::string("T301")};
  c.event_type = NodeId{0, std::uint32_t{2955}};
  c.event_id = {1, 2, 3, 4};
  c.acked = TriState::False;
  r.conditions.put(c);
  // Named e0 to e2 in the order received, so a test can tell which end of the log comes first.
  // Only the newest leaves Retain unreported.
  for (int i = 0; i < 3; ++i) {
    opc_engine::EventRecord e = event(TriState::True, TriState::False, TriState::False, "");
    e.source_name = "e" + std::to_string(i);
    e.condition_id = c.condition_id;
    e.retain = i == 2 ? TriState::Unknown : TriState::True;
    r.events.push_back(e);
  }
  // Higher than the three events in the log, as when older ones have dropped out, so a count taken
  // from the log's length would be noticed.
  r.events_total = 5;
  return r;
}

// The condition inspector's notes: icon and segments, the EventId's status name in the
// monospace face, the form between the state note and the EventId note when there is one.
TEST(ConditionInspector, NotesBySafetyConnectionAndState) {
  // Private use code points, the icons expected on the notes.
  constexpr char32_t eye = 0xE0BA, info = 0xE0F9, check = 0xE06C, check_check = 0xE38E;
  // Left at its defaults. The first case shows that such a row counts as still to be acknowledged.
  ConditionRow unacked;
  ConditionRow confirm = unacked;
  confirm.acked = TriState::True;
  confirm.confirmed = TriState::False;
  ConditionRow done = unacked;
  done.acked = TriState::True;
  done.active = TriState::True;
  done.client_user = "op";
  struct Case {
    const char* name;
    ConditionRow row;
    bool read_only, not_connected;
    std::vector<std::pair<char32_t, std::string>> before;  // the notes before the EventId note
    bool form;
  };
  // Being read-only or not connected takes away the form and puts one note in its place, even
  // though the row could be acknowledged. Confirm keeps its form under a note, while a finished
  // condition has the note alone.
  const Case cases[] = {
      {"acknowledge", unacked, false, false, {}, true},
      {"read-only", unacked, true, false, {{eye, "Read-only connection."}}, false},
      {"not connected", unacked, false, true, {{info, "Not connected: nothing can be sent."}}, false},
      {"confirm", confirm, false, false, {{check, "Acknowledged. Confirm to clear it."}}, true},
      {"done", done, false, false, {{check_check, "Acknowledged by op. Stays retained while active."}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConditionNotes n = condition_notes(c.row, c.read_only, c.not_connected);
    // The extra one is the EventId note, which closes the list in every case.
    ASSERT_EQ(n.notes.size(), c.before.size() + 1);
    // The index at which the notes split: those below it go above the form, the rest under it.
    EXPECT_EQ(n.before_form, c.before.size());
    EXPECT_EQ(n.form, c.form);
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      EXPECT_EQ(n.notes[i].glyph, c.before[i].first);
      EXPECT_EQ(n.notes[i].text(), c.before[i].second);
      EXPECT_FALSE(n.notes[i].alerting);
    }
    const details::Note& last = n.notes.back();
    EXPECT_EQ(last.glyph, info);
    ASSERT_EQ(last.segments.size(), 3u);
    EXPECT_EQ(last.segments[1], (details::NoteSegment{"Bad_EventIdUnknown", true}));
    EXPECT_FALSE(last.segments[0].mono);
    EXPECT_FALSE(last.segments[2].mono);
    EXPECT_EQ(last.text(),
              "Acknowledge sends the condition's latest EventId. If the alarm changed state since, the server answers "
              "Bad_EventIdUnknown and the row refreshes before you try again.");
  }
}

// The rows: a condition in the table is retained, whatever its last event said; a state row is
// its text in the value tone and the two-state id in the faint one.
TEST(ConditionInspector, RetainIsTrueAndStatesCarryTheirId) {
  for (const TriState retain : {TriState::Unknown, TriState::False, TriState::True}) {
    ConditionRow row;
    row.retain = retain;
    row.active = TriState::True;
    row.acked = TriState::False;
    row.severity = 700;
    const ConditionFields f = condition_fields(row);
    // A missing label is reported by name and gives an empty list, so the test goes on to the
    // other rows. Severity is checked for being empty before its first piece is read.
    auto value = [&](std::string_view label) {
      for (const auto& r : f.rows) {
        if (r.label == label) return r.value;
      }
      ADD_FAILURE() << label << " is missing";
      return std::vector<FieldPiece>{};
    };
    EXPECT_EQ(value("Retain"), (std::vector<FieldPiece>{{"true", FieldTone::Text}}));
    EXPECT_EQ(value("ActiveState"), (std::vector<FieldPiece>{{"Active", FieldTone::Value}, {" /Id true", FieldTone::Faint}}));
    EXPECT_EQ(value("AckedState"),
              (std::vector<FieldPiece>{{"Unacknowledged", FieldTone::Faint}, {" /Id false", FieldTone::Faint}}));
    EXPECT_EQ(value("ConfirmedState"), (std::vector<FieldPiece>{{"not reported", FieldTone::Faint}}));
    const auto severity = value("Severity");
    ASSERT_FALSE(severity.empty());
    EXPECT_EQ(severity[0], (FieldPiece{"700", FieldTone::Severity, 12.5f, true}));
    // This row has no limits, so the index where limit rows would start is the end of the list.
    EXPECT_EQ(f.limit_from, f.rows.size());
  }
}

// A build with the rows of the last one turns only what changed into rows: an unchanged condition
// keeps its row, a changed one shows its new state, a removed one goes, and the log keeps the rows
// of events still in it as new ones come and the oldest go.
TEST(AlarmState, ABuildKeepsTheRowsOfRecordsThatDidNotChange) {
  auto r = record_with_alarms();
  opc_engine::ConditionRecord other;
  other.condition_id = NodeId{2, std::string("P101.CurrentHigh")};
  other.acked = TriState::True;
  // The stamp goes up along with the content, 1 here and 2 after the change, while the other
  // condition's record keeps the stamp it has.
  other.stamp = 1;
  r.conditions.put(other);
  AlarmsRowCache cache;
  const auto first = alarms_state_from_record(r, &cache);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->conditions.size(), 2u);

  other.acked = TriState::False;
  other.stamp = 2;
  r.conditions.put(other);
  opc_engine::EventRecord e = event(TriState::True, TriState::False, TriState::False, "");
  e.source_name = "e3";
  // The oldest event, e0, leaves and e3 arrives, so the log stays at three while the total goes
  // from 5 to 6. Newest first, the rows were e2, e1, e0 and become e3, e2, e1; that is why rows 1
  // and 2 of the new state are rows 0 and 1 of the old one.
  r.events.pop_front();
  r.events.push_back(e);
  ++r.events_total;
  const auto second = alarms_state_from_record(r, &cache);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->conditions.size(), 2u);
  // Compares pointers, so this holds only for the very same row object, not for an equal copy. The
  // first state is still alive here, which keeps its rows from being freed and their addresses
  // from being used again.
  EXPECT_EQ(second->conditions[0], first->conditions[0]) << "an unchanged record keeps its row";
  EXPECT_EQ(second->conditions[1]->acked, TriState::False) << "a changed record shows its new state";
  ASSERT_EQ(second->events.size(), 3u);
  EXPECT_EQ(second->events[0]->source, "e3");
  EXPECT_EQ(second->events[1], first->events[0]) << "an event still in the log keeps its row";
  EXPECT_EQ(second->events[2], first->events[1]);

  r.conditions.erase(other.condition_id);
  const auto third = alarms_state_from_record(r, &cache);
  ASSERT_EQ(third->conditions.size(), 1u);
  // Without this the cache would keep a row for each condition that ever came and went.
  EXPECT_EQ(cache.conditions.size(), 1u) << "the rows of a removed condition go with it";
}

TEST(AlarmState, FromTheEngineRecord) {
  auto s = alarms_state_from_record(record_with_alarms());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->select_clauses.size(), 19u);
  EXPECT_EQ(s->select_clauses[0].name, "EventId");
  EXPECT_EQ(s->select_clauses[18].name, "HighLimit");
  // The status code set in the record comes out as its name. The clause before it, with a good
  // code, has no refusal.
  EXPECT_EQ(s->select_clauses[18].refusal, "Bad_NodeIdUnknown");
  EXPECT_FALSE(s->select_clauses[17].refusal);
  EXPECT_EQ(where_text(s->of_types), "OfType AlarmConditionType or RefreshStartEventType or RefreshEndEventType");
  EXPECT_EQ(s->notifier, "i=2253");
  EXPECT_EQ(s->notifier_name, "Server");
  EXPECT_EQ(s->subscription_id, 12u);
  EXPECT_EQ(s->subscription_state, SubscriptionState::Active);
  ASSERT_EQ(s->events.size(), 3u);
  EXPECT_EQ(s->events[0]->source, "e2");  // newest received first
  // Taken from the record's running total, not from the three events that are listed.
  EXPECT_EQ(s->total_received, 5u);
  ASSERT_EQ(s->conditions.size(), 1u);
  EXPECT_EQ(s->conditions[0]->type_name, "LimitAlarmType");
  EXPECT_EQ(s->conditions[0]->source_node, "ns=2;s=T301");
  // The Retain shown is what the server last sent, here not reported.
  EXPECT_EQ(s->conditions[0]->retain, TriState::Unknown);

  auto refused = record_with_alarms();
  // A failed subscription is shown as Refused, here without any earlier attempts to make it again.
  refused.event_subscriptions[0].state = opc_engine::LifecycleState::Failed;
  refused.event_subscriptions[0].failure_status = opc_core::StatusCode{0x80790000u};
  EXPECT_EQ(alarms_state_from_record(refused)->subscription_state, SubscriptionState::Refused);
  // The server lost it and refuses to make it again: it waits for the next ask, with the
  // server's answer; once the asks are spent it is Refused with that answer.
  auto waiting = record_with_alarms();
  // No id on the server and three failed attempts, but the state is still Active. The page has to
  // keep that state and show the count and the last answer next to it.
  waiting.event_subscriptions[0].server_subscription_id.reset();
  waiting.event_subscriptions[0].recreation_failures = 3;
  waiting.event_subscriptions[0].recreation_status = opc_core::StatusCode{0x80770000u};
  const auto waits = alarms_state_from_record(waiting);
  EXPECT_EQ(waits->subscription_state, SubscriptionState::Active);
  EXPECT_EQ(waits->recreation_refusals, 3u);
  EXPECT_EQ(waits->refusal_label, "Bad_TooManySubscriptions");
  waiting.event_subscriptions[0].state = opc_engine::LifecycleState::Failed;
  waiting.event_subscriptions[0].failure_status = opc_core::StatusCode{0x80770000u};
  const auto spent = alarms_state_from_record(waiting);
  EXPECT_EQ(spent->subscription_state, SubscriptionState::Refused);
  EXPECT_EQ(spent->recreation_refusals, 3u);
  EXPECT_EQ(spent->refusal_label, "Bad_TooManySubscriptions");
  // Without an event subscription there is no alarms state at all, rather than an empty one.
  const opc_engine::ConnectionRecord without;
  EXPECT_FALSE(alarms_state_from_record(without));
}

// An app in a live run whose engine is played by the test: connect and answer write to the shared
// state where the engine would, and the sink holds the commands sent. Members are built in the
// order they are declared, so desktop and sink have to stand before app, which is made from them.
struct LiveAlarms : ::testing::Test {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  AlarmsPages pages;

  // The view and the record both use ConnId 1. They have to agree, because the view's id is how
  // the key leads to its record.
  void connect(const std::string& key) {
    app->live->views.push_back({key, {1}});
    app->live->shared->records.push_back(record_with_alarms());
  }
  // Files the answer under the request's id. Nothing comes of it until collect_method_answers
  // looks for the pending requests.
  void answer(opc_engine::RequestId id, opc_engine::EngineAnswer a) {
    app->live->shared->answers.emplace(id, opc_engine::AnswerEntry{std::move(a), {}, {}, {1}});
  }
  // A request for an active, unacknowledged condition. The blanks around the comment are there on
  // purpose: the command has to carry it trimmed.
  ConditionMethodRequest request(bool confirm) {
    ConditionRow row = make_canned_condition("T301.LevelHigh", "T301", "T301", "LimitAlarmType", 700, true, false, 0,
                                             "Level high", "0102030405060708");
    return condition_method_request(row, "wtp", "  checked  ", confirm);
  }
};

TEST_F(LiveAlarms, AcknowledgeAndConfirmSendOneCommandEach) {
  connect("wtp");
  send_condition_method(*app, pages, request(false));
  send_condition_method(*app, pages, request(true));
  ASSERT_EQ(sink->sent.size(), 2u);
  const auto ack = std::get<opc_engine::cmd::Acknowledge>(sink->sent[0]);
  EXPECT_EQ(ack.condition, (NodeId{2, std::string("T301.LevelHigh")}));
  EXPECT_EQ(ack.comment, "checked");
  // The sixteen hex digits of the row's EventId, read into eight bytes. The method has to send
  // exactly the id that the row was showing.
  EXPECT_EQ(ack.event_id, (opc_core::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  const auto confirm = std::get<opc_engine::cmd::Confirm>(sink->sent[1]);
  ASSERT_EQ(pages.pending.size(), 2u);
  // Both requests are for the same condition, so only their ids can tell which answer belongs to
  // which.
  EXPECT_NE(ack.request, confirm.request);
  EXPECT_EQ(pages.pending[0].label, "T301");
  EXPECT_EQ(pages.pending[1].method, "Confirm");

  // The answers become notices; a stale EventId says the row refreshes.
  answer(ack.request, opc_engine::answer::ConditionDone{opc_core::StatusCode{0}, {}, {}});
  collect_method_answers(*app, pages);
  EXPECT_EQ(app->toast.title, "Acknowledged");
  EXPECT_EQ(app->toast.detail, "T301 \xC2\xB7 Good");
  // Bad_EventIdUnknown: the condition has moved on since the row was shown. A refusal also ends
  // the request, so the list of pending ones is empty afterwards.
  answer(confirm.request, opc_engine::answer::ConditionDone{opc_core::StatusCode{0x809A0000u}, {}, {}});
  collect_method_answers(*app, pages);
  EXPECT_EQ(app->toast.title, "Confirm refused");
  EXPECT_EQ(app->toast.detail, "T301 \xC2\xB7 Bad_EventIdUnknown 0x809A0000. The row is refreshing; try again.");
  EXPECT_TRUE(pages.pending.empty());
}

TEST_F(LiveAlarms, RefusalsSendNothing) {
  // Sent before connect is called, so there is no view for this key yet.
  send_condition_method(*app, pages, request(true));
  EXPECT_EQ(app->toast.title, "Confirm was not sent");
  EXPECT_EQ(app->toast.detail, "That server is not connected.");
  connect("wtp");
  app->store.profiles[0].safety.read_only = true;
  send_condition_method(*app, pages, request(false));
  EXPECT_EQ(app->toast.detail, "This connection is read-only.");
  app->store.profiles[0].safety.read_only = false;
  // The sink now refuses commands. A request that was never sent must not stay pending, or it
  // would be reported a second time when its wait runs out.
  sink->engine_gone = true;
  send_condition_method(*app, pages, request(false));
  EXPECT_EQ(app->toast.title, "Acknowledge was not sent");
  EXPECT_TRUE(sink->sent.empty());
  EXPECT_TRUE(pages.pending.empty());
}

TEST_F(LiveAlarms, ALivePlantAsksFirstAndAnUnansweredRequestEnds) {
  connect("wtp");
  app->store.profiles[0].safety.live_plant = true;
  pages.actions.push_back(MethodAction{request(false)});
  apply_alarm_actions(*app, pages);  // a live plant: the prompt waits
  EXPECT_TRUE(sink->sent.empty());
  ASSERT_TRUE(std::holds_alternative<overlay::ConditionPrompt>(app->overlay));
  // What the prompt queues when the user goes ahead is sent without asking again.
  pages.actions.push_back(MethodAction{request(false), true});
  apply_alarm_actions(*app, pages);
  ASSERT_EQ(sink->sent.size(), 1u);
  // Closed by hand, so the check at the end of the next step can show that no new prompt opened.
  app->overlay = std::monostate{};
  // Any other connection sends at once, its confirmation of writes on or not.
  app->store.profiles[0].safety.live_plant = false;
  ASSERT_TRUE(app->store.profiles[0].safety.confirm_writes);
  pages.actions.push_back(MethodAction{request(false)});
  apply_alarm_actions(*app, pages);
  ASSERT_EQ(sink->sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(app->overlay));

  auto t = std::chrono::steady_clock::now();
  // The app reads the test's variable by reference, so moving t forward moves its clock without
  // any waiting.
  app->now = [&] { return t; };
  pages.pending[0].sent = t;
  // Neither of the two pending requests has an answer, and 76 seconds is longer than the app
  // waits. Both are dropped, and the notice calls it a failure.
  t += std::chrono::seconds(76);
  collect_method_answers(*app, pages);
  EXPECT_EQ(app->toast.title, "Acknowledge failed");
  EXPECT_TRUE(pages.pending.empty());
}

TEST_F(LiveAlarms, ConditionRefreshAndTheEventSubscription) {
  pages.actions.push_back(RefreshAction{"wtp"});
  apply_alarm_actions(*app, pages);
  EXPECT_EQ(app->toast.detail, "That server is not connected.");
  connect("wtp");
  pages.actions.push_back(RefreshAction{"wtp"});
  apply_alarm_actions(*app, pages);
  ASSERT_EQ(sink->sent.size(), 1u);
  // The refresh goes to the event subscription of the connection's record, the one made with id
  // 77.
  EXPECT_EQ(std::get<opc_engine::cmd::ConditionRefresh>(sink->sent[0]).sub, (opc_engine::SubId{77}));
  // A refresh waits in the same pending list as Acknowledge and Confirm, and its answer is
  // collected the same way.
  answer(pages.pending[0].request, opc_engine::answer::ConditionDone{opc_core::StatusCode{0}, {}, {}});
  collect_method_answers(*app, pages);
  EXPECT_EQ(app->toast.title, "ConditionRefresh");
  EXPECT_EQ(app->toast.detail, "RefreshStart, the retained conditions, RefreshEnd");

  // A connected server without an event subscription gets one, once.
  app->live->shared->records[0].event_subscriptions.clear();
  sink->sent.clear();
  // Called twice, as two frames would. The record still shows no subscription at the second call,
  // so that a request is already on its way has to be remembered elsewhere.
  ensure_event_subscriptions(*app);
  ensure_event_subscriptions(*app);
  ASSERT_EQ(sink->sent.size(), 1u);
  const auto& c = std::get<opc_engine::cmd::CreateEventSubscription>(sink->sent[0]);
  // The Server object, the same notifier that the record built above uses, along with the same 19
  // fields and three event types.
  EXPECT_EQ(c.notifier, (NodeId{0, std::uint32_t{2253}}));
  EXPECT_EQ(c.publishing_ms, 500.0);
  EXPECT_EQ(c.filter.fields.size(), 19u);
  EXPECT_EQ(c.filter.of_types.size(), 3u);
}

// The CreateEventSubscription commands sent for `conn`.
std::size_t event_subscriptions_asked(const CommandSink& sink, opc_engine::ConnId conn) {
  // Other commands give a null pointer and are passed over. The count is limited to one connection
  // because the sink gathers the commands of all of them.
  return static_cast<std::size_t>(std::count_if(sink.sent.begin(), sink.sent.end(), [&](const opc_engine::Command& c) {
    const auto* e = std::get_if<opc_engine::cmd::CreateEventSubscription>(&c);
    return e && e->conn == conn;
  }));
}

// Disconnect and Connect, of the bench (which keeps its ConnId) and of a saved connection (which
// gets a new one): the engine starts the connection's record anew, without the event subscription
// of the session before; the new session asks for one, and the alarms page comes back once the
// engine made it.
TEST_F(LiveAlarms, EveryConnectAsksForItsEventSubscription) {
  app->live->bench.endpoint = "opc.tcp://127.0.0.1:4855/opc-lumvar";
  for (const std::string key : {"sim", "wtp"}) {
    SCOPED_TRACE(key);
    const auto connect_again = [&] {
      app->queue(action::ConnectServer{key});
      app->apply_actions();
    };
    connect_again();
    ASSERT_TRUE(app->live->view(key));
    auto& records = app->live->shared->records;
    // Finds the record of the key's present ConnId and adds an empty one if there is none, as
    // happens when a saved connection comes back under a new id. The reference is good only until
    // another record is added, so it is used at once.
    const auto record = [&]() -> opc_engine::ConnectionRecord& {
      const opc_engine::ConnId conn = app->live->view(key)->conn;
      for (auto& r : records) {
        if (r.conn == conn) return r;
      }
      return records.emplace_back();
    };
    // The record is found by its ConnId, so the new one is made whole before it replaces it.
    const auto engine_starts_record = [&] {
      opc_engine::ConnectionRecord fresh;
      fresh.conn = app->live->view(key)->conn;
      fresh.state = opc_engine::ConnState::Connected;
      record() = std::move(fresh);
    };
    const auto engine_made_subscription = [&] {
      opc_engine::ConnectionRecord made = record_with_alarms();
      made.conn = app->live->view(key)->conn;
      record() = std::move(made);
    };
    // Counts for the ConnId in use now. The bench's count grows from one connect to the next,
    // while a connection with a new id starts again at zero.
    const auto asked = [&] { return event_subscriptions_asked(*sink, app->live->view(key)->conn); };
    engine_starts_record();
    ensure_event_subscriptions(*app);
    ASSERT_EQ(asked(), 1u);
    engine_made_subscription();
    ASSERT_TRUE(connection_alarms(*app, key));
    const opc_engine::ConnId first = app->live->view(key)->conn;

    // Two rounds, since something that is reset only once would get through the first and fail in
    // the second.
    for (int reconnect = 1; reconnect <= 2; ++reconnect) {
      app->queue(action::DisconnectServer{key});
      app->apply_actions();
      record().state = opc_engine::ConnState::Closed;
      // A frame between the two sessions. The closed record still holds the old event
      // subscription, and this call must not leave anything behind that stops the next session
      // from asking.
      ensure_event_subscriptions(*app);
      connect_again();
      ASSERT_TRUE(app->live->view(key));
      EXPECT_EQ(app->live->view(key)->conn == first, key == "sim") << "the bench keeps its ConnId";
      // Taken after connecting again, so it already refers to the ConnId of the new session. Only
      // the increase of one is compared, which works for both kinds of connection.
      const std::size_t before = asked();
      engine_starts_record();
      EXPECT_FALSE(connection_alarms(*app, key)) << "no page before the engine made the subscription";
      ensure_event_subscriptions(*app);
      ensure_event_subscriptions(*app);
      EXPECT_EQ(asked(), before + 1) << "reconnect " << reconnect;
      engine_made_subscription();
      EXPECT_TRUE(connection_alarms(*app, key)) << "reconnect " << reconnect;
    }
  }
}

// The comment typed for a condition is the user's until the method that took it answers Good: a
// prompt dismissed, a refusal and a failure keep it; a comment edited after it was sent stays too.
TEST_F(LiveAlarms, TheTypedCommentStaysUntilTheMethodAnswersGood) {
  connect("wtp");
  app->store.profiles[0].safety.live_plant = true;
  const ConditionRow row = make_canned_condition("T301.LevelHigh", "T301", "T301", "LimitAlarmType", 700, true, false,
                                                 0, "Level high", "0102030405060708");
  // Drafts are kept per connection and name the condition they were typed for. The blanks stay in
  // the draft and are trimmed only in the request.
  pages.comments["wtp"] = CommentDraft{row.condition_id, "  checked  "};
  // One full round: ask, go ahead in the prompt, send, and receive the given status. It returns
  // false when no prompt opens or nothing is pending, so the test stops there instead of reading
  // what does not exist.
  const auto ask_and_send = [&](opc_engine::StatusCode answered) {
    ask_condition_method(pages, row, "wtp", false);
    apply_alarm_actions(*app, pages);  // a live plant: the prompt opens
    const auto* prompt = std::get_if<overlay::ConditionPrompt>(&app->overlay);
    if (!prompt) return false;
    // The request is taken from the prompt before the overlay is reset, because the reset destroys
    // the prompt that the pointer refers to.
    pages.actions.push_back(MethodAction{prompt->state->request, true});
    app->overlay = std::monostate{};
    apply_alarm_actions(*app, pages);
    if (pages.pending.empty()) return false;
    answer(pages.pending.back().request, opc_engine::answer::ConditionDone{answered, {}, {}});
    collect_method_answers(*app, pages);
    return true;
  };
  ask_condition_method(pages, row, "wtp", false);
  apply_alarm_actions(*app, pages);
  ASSERT_TRUE(std::holds_alternative<overlay::ConditionPrompt>(app->overlay));
  // The request has the trimmed text, while the draft checked after closing still has its blanks.
  EXPECT_EQ(std::get<overlay::ConditionPrompt>(app->overlay).state->request.comment, "checked");
  app->overlay = std::monostate{};  // closed without sending
  EXPECT_EQ(pages.comments["wtp"].text, "  checked  ");

  // Refused with Bad_EventIdUnknown: the comment was sent, but the draft has to survive for the
  // next try.
  ASSERT_TRUE(ask_and_send(opc_core::StatusCode{0x809A0000u}));
  EXPECT_EQ(app->toast.title, "Acknowledge refused");
  EXPECT_EQ(pages.comments["wtp"].text, "  checked  ");
  EXPECT_EQ(std::get<opc_engine::cmd::Acknowledge>(sink->sent.back()).comment, "checked");

  ASSERT_TRUE(ask_and_send(opc_core::StatusCode{0}));
  EXPECT_EQ(app->toast.title, "Acknowledged");
  EXPECT_EQ(pages.comments["wtp"].text, "") << "the server took the comment";

  pages.comments["wtp"].text = "first";
  ask_condition_method(pages, row, "wtp", false);
  apply_alarm_actions(*app, pages);
  pages.actions.push_back(MethodAction{std::get<overlay::ConditionPrompt>(app->overlay).state->request, true});
  app->overlay = std::monostate{};
  apply_alarm_actions(*app, pages);
  pages.comments["wtp"].text = "second";  // typed while the answer was on its way
  answer(pages.pending.back().request, opc_engine::answer::ConditionDone{opc_core::StatusCode{0}, {}, {}});
  collect_method_answers(*app, pages);
  // The Good answer was for "first". The draft no longer matches what was sent, so clearing it
  // would lose text that the server never got.
  EXPECT_EQ(pages.comments["wtp"].text, "second");

  // A comment typed for another condition is not the one sent.
  pages.comments["wtp"] = CommentDraft{NodeId{2, std::string("Other")}, "elsewhere"};
  // The draft names another condition, so the request for this row starts with an empty comment.
  ask_condition_method(pages, row, "wtp", false);
  apply_alarm_actions(*app, pages);
  EXPECT_EQ(std::get<overlay::ConditionPrompt>(app->overlay).state->request.comment, "");
}

TEST(AlarmActions, FixtureSendsNothing) {
  FakeDesktop desktop;
  auto app = make_app(desktop);
  AlarmsPages pages;
  // A copy, so the row does not depend on how long the returned state lives.
  ConditionRow row = *fixture_alarms_state().conditions[0];
  send_condition_method(*app, pages, condition_method_request(row, "wtp", "", false));
  EXPECT_EQ(app->toast.title, "Acknowledge was not sent");
  EXPECT_EQ(app->toast.detail, "This run shows the fixture: nothing is sent.");
  EXPECT_TRUE(pages.pending.empty());
  auto view = connection_alarms(*app, "wtp");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->state.conditions.size(), 4u);
  // Only wtp has alarms in the fixture; for lab there is no view, not an empty one.
  EXPECT_FALSE(connection_alarms(*app, "lab"));
}

}  // namespace
}  // namespace lumvar::app::shell::alarms
