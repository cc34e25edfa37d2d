#pragma once
// What the alarms page asks of the application, carried out after the frame is drawn:
// ConditionRefresh, Acknowledge and Confirm (behind the connection's confirmation), the
// notices of their answers, and the event subscription every connected server gets.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumvar/app/shell/alarms/model.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::alarms {

// The glyphs of ConditionRefresh and of a confirmed or acknowledged condition, shown on the page
// and in the notice an action's outcome leaves.
inline constexpr char32_t kRefresh = 0xE145, kCheckCheck = 0xE38E;

struct RefreshAction {
  std::string connection_id;
};
struct MethodAction {
  ConditionMethodRequest request;
  bool confirmed = false;  // the user went through the connection's prompt already
};
using AlarmAction = std::variant<RefreshAction, MethodAction>;

struct PendingMethod {
  std::string label;
  std::string method;  // "ConditionRefresh", "Acknowledge" or "Confirm"
  opc_engine::RequestId request;
  std::chrono::steady_clock::time_point sent;
  // Acknowledge and Confirm: where the comment came from and what was sent of it.
  std::string connection_id;
  std::optional<NodeId> condition;
  std::string comment;
};

// The comment typed into a connection's condition inspector, for the condition it was typed for.
// It is the user's text: a prompt closed without sending, a refusal or a failure keep it; only a
// Good answer to the method that sent it clears it.
struct CommentDraft {
  std::optional<NodeId> owner;
  std::string text;
};

// What a connection's page showed last, with what it was built from: the next frame builds it
// again only when the engine's record moved on, and then only the rows that changed.
struct AlarmsViewCache {
  std::optional<opc_engine::ConnId> conn;
  std::uint64_t alarms_stamp = 0;
  std::uint64_t tree_revision = 0;
  opc_engine::ConnState state = opc_engine::ConnState::Connecting;
  std::uint8_t guard = 0;
  AlarmsRowCache rows;
  std::optional<ConnectionAlarmsView> view;
};

struct AlarmsPages {
  std::vector<AlarmAction> actions;          // queued by the page, applied after drawing
  std::vector<PendingMethod> pending;        // answers still to report
  std::map<std::string, CommentDraft> comments;  // by connection id
  std::map<std::string, AlarmsViewCache> views;  // by connection id
  std::chrono::milliseconds answer_deadline{75'000};
};

// The alarms record of a connection key: the live engine's records, or the fixture's canned
// conditions for the fixture's alarm server; none when it has no event subscription. Valid until
// the next call for the same key.
const ConnectionAlarmsView* connection_alarms(App& app, const std::string& key);

// The inspector's Acknowledge or Confirm of `row`: queues the request with the comment typed for
// it, which stays typed until the method answers Good.
void ask_condition_method(AlarmsPages& pages, const ConditionRow& row, const std::string& connection_id, bool confirm);

// Applies the queued actions in order.
void apply_alarm_actions(App& app, AlarmsPages& pages);
// Sends Acknowledge or Confirm, or tells why it was not sent.
void send_condition_method(App& app, AlarmsPages& pages, const ConditionMethodRequest& request);
// Reports the answers that arrived (and the ones that never will).
void collect_method_answers(App& app, AlarmsPages& pages);
// Creates the event subscription of each connected server that has none yet, once per connect.
void ensure_event_subscriptions(App& app);

// The notice of one answer: title, detail and glyph.
struct MethodNotice {
  std::string title;
  std::string detail;
  char32_t glyph = 0;
};
MethodNotice method_answer_notice(const PendingMethod& p, const opc_engine::EngineAnswer& answer);

}  // namespace lumvar::app::shell::alarms
