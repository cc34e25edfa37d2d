#pragma once
// The alarms page's records and texts: conditions and event-log rows built from the engine's
// records, event type names, state texts, severity bands, the canned conditions of the
// fixture, and the Acknowledge/Confirm request the inspector queues. Window-free.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::alarms {

using opc_core::NodeId;
using opc_engine::EventKind;
using opc_engine::TriState;

struct ConditionRow {
  NodeId condition_id;
  std::string source_name;
  std::string source_node;
  std::string condition_name;
  std::string type_name;
  std::string message;
  opc_core::Bytes event_id;
  std::string comment;
  std::string client_user;
  std::optional<std::string> input_node;
  std::optional<double> high_limit;
  std::int64_t time_ms = 0;
  std::uint16_t severity = 0;
  TriState active = TriState::Unknown;
  TriState acked = TriState::Unknown;
  TriState confirmed = TriState::Unknown;
  TriState retain = TriState::Unknown;
};

struct EventRow {
  std::string source;
  std::string event_type;
  std::string message;
  std::string state;
  std::int64_t time_ms = 0;
  std::uint16_t severity = 0;
  EventKind kind = EventKind::Event;
};

struct SelectClauseResult {
  std::string name;
  std::string type_name;
  std::optional<std::string> refusal;
};

enum class SubscriptionState : std::uint8_t { Pending, Active, Refused, Ended };

struct RefreshView {
  enum class Kind : std::uint8_t { Idle, Asked, Running, Done, Failed };
  Kind kind = Kind::Idle;
  std::uint64_t retained = 0;
  std::string status_label;
  // Why the engine asked for the refresh itself, and what it said when it gave up asking.
  opc_engine::RefreshRetry retry = opc_engine::RefreshRetry::None;
  std::string problem;
  // How often the server dropped events of the subscription, and when it last did (Unix ms).
  std::uint64_t events_lost = 0;
  std::int64_t events_lost_ms = 0;
  // Conditions the list had no room for since the latest RefreshStart, and its limit.
  std::uint64_t left_out = 0;
  std::size_t limit = 0;
};

// A notice above the conditions: its title and what it says.
struct AlarmsNotice {
  std::string title;
  std::string detail;
  friend bool operator==(const AlarmsNotice&, const AlarmsNotice&) = default;
};

struct AlarmsState {
  std::vector<std::shared_ptr<const ConditionRow>> conditions;  // in the engine's order
  std::vector<std::shared_ptr<const EventRow>> events;  // newest received first
  std::string notifier;
  std::string notifier_name;
  std::vector<SelectClauseResult> select_clauses;
  std::vector<std::string> of_types;
  SubscriptionState subscription_state = SubscriptionState::Pending;
  std::string refusal_label;
  // The server lost the subscription and refused to make it again this often in a row (its
  // answer: refusal_label); it is asked again while Active, and given up once Refused.
  std::uint32_t recreation_refusals = 0;
  // The server has sent nothing for the subscription, not even a keep-alive, since then: it is
  // asked what became of it (and made again if the server let it go). Its keep-alive time in ms.
  std::optional<std::chrono::steady_clock::time_point> silent_since;
  double keep_alive_ms = 0;
  RefreshView refresh;
  std::uint32_t subscription_id = 0;
  std::uint64_t total_received = 0;
};

// The per-connection record the page looks up.
struct ConnectionAlarmsView {
  std::string connection_id;
  std::uint8_t guard = 0;  // 0 none, 1 live plant, 2 read-only
  bool not_connected = true;
  AlarmsState state;
};

// ---- names and texts ---------------------------------------------------------------------

std::string event_type_name(const NodeId& type);
// "ns=<n>;" when the namespace is not 0, then the identifier text.
std::string node_text(const NodeId& id);
// The event-log row of a received event; `now_unix_ms` stands in for an event without Time.
EventRow condition_state_text(const opc_engine::EventRecord& event);
std::string event_id_text(const opc_core::Bytes& bytes);
ConditionRow make_canned_condition(std::string_view condition_id, std::string_view source_name,
                                   std::string_view source_node, std::string_view type_name, std::uint16_t severity,
                                   bool active, bool acked, std::int64_t time_ms, std::string_view message,
                                   std::string_view event_id_hex);

// The severity band: 0 muted (below 400), 1 warning (400..599), 2 orange (600..799), 3 danger.
std::uint8_t severity_band(std::uint16_t severity);
// The chip's fill: every channel of the band colour (alpha included) times 0.15, rounded.
std::uint32_t chip_fill_channels(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);

// "OfType AlarmConditionType or ..." or "no where clause: every event".
std::string where_text(const std::vector<std::string>& of_types);
// "0: EventId" or "3: SourceName (Bad_...)", and its tooltip.
std::string clause_chip_text(std::size_t index, const SelectClauseResult& clause);
std::string clause_tooltip(const SelectClauseResult& clause);
std::string refresh_status_text(const RefreshView& r);
// "the server dropped events at 10:36:32 (3 times)", or "" when it never did.
std::string events_lost_text(const RefreshView& r);
// The notice of a refresh that failed or was given up, and the one of a list at its limit.
std::optional<AlarmsNotice> refresh_notice(const RefreshView& r);
std::optional<AlarmsNotice> limit_notice(const RefreshView& r);
// "<u> unacknowledged · <a> active".
std::string condition_summary(const std::vector<std::shared_ptr<const ConditionRow>>& rows);
// " · the last <n> of <total>" when rows were dropped, else "".
std::string events_tail(std::size_t rows, std::uint64_t total);

// The names of the select clause table, by field index 0..18.
struct ClauseName {
  std::string_view name;
  std::string_view type_name;
};
ClauseName clause_name(opc_engine::EventField field);

// ---- from the engine ---------------------------------------------------------------------

// The rows one build made, kept for the next: a condition whose record did not change since (its
// stamp) and an event still in the log keep their row, so a build under the engine's lock turns
// only what changed into text.
struct AlarmsRowCache {
  std::unordered_map<NodeId, std::pair<std::uint64_t, std::shared_ptr<const ConditionRow>>, opc_core::NodeIdHasher>
      conditions;                                          // by ConditionId: the record's stamp, its row
  std::deque<std::shared_ptr<const EventRow>> events;    // oldest first
  std::uint64_t events_end = 0;                          // the log's events_total when built
};

// The alarms state of one connection record: its first event subscription, the retained
// conditions in the engine's order and the event log newest first.
std::optional<AlarmsState> alarms_state_from_record(const opc_engine::ConnectionRecord& record,
                                                    AlarmsRowCache* cache = nullptr);

// The four canned conditions and the event log the fixture shows.
AlarmsState fixture_alarms_state();

// ---- the inspector's request ------------------------------------------------------------

struct ConditionMethodRequest {
  std::string connection_id;
  opc_core::Bytes event_id;
  std::string comment;
  std::string source_name;
  std::string message;
  std::string display_name;
  NodeId condition_id;
  bool confirm = false;
};
ConditionMethodRequest condition_method_request(const ConditionRow& row, std::string_view connection_id,
                                                std::string_view comment_text, bool confirm);

// The inspector's mode: the form acknowledges, confirms, or there is no form (a note).
enum class InspectorMode : std::uint8_t { Acknowledge, Confirm, Done };
InspectorMode inspector_mode(const ConditionRow& row);
// The note of an acknowledged condition ("Acknowledged by op. Confirm to clear it.").
std::string acknowledged_note(const ConditionRow& row);

}  // namespace lumvar::app::shell::alarms
