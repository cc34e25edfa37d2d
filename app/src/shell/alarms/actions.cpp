/*
 * Carries the alarms page's requests to the engine and brings the answers back to the user.
 * apply_alarm_actions drains pages.actions, sending each method or opening a prompt first, and a
 * method that was sent leaves an entry in pages.pending under its request id.
 * collect_method_answers later matches those ids with the shared answers and shows a notice.
 * connection_alarms builds the view to draw, cached per connection, from events that
 * ensure_event_subscriptions asks for. Engine records are looked at inside shared->read, and what
 * is needed is copied out there.
 */
#include "lumvar/app/shell/alarms/actions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "opc_core/status.hpp"
#include "ui_kit/palette.hpp"

namespace lumvar::app::shell::alarms {

namespace {

// The pointer leads into the store's own list, so it must not be kept across a change to the
// profiles. Null means that no profile has this id.
const store::Profile* profile_of(const App& app, const std::string& key) {
  for (const auto& p : app.store.profiles) {
    if (p.id == key) return &p;
  }
  return nullptr;
}

// The connection's ConnId while the engine runs and holds its record.
std::optional<opc_engine::ConnId> engine_conn(App& app, const std::string& key) {
  if (!app.live) return std::nullopt;
  const ConnectionView* v = app.live->view(key);
  if (!v || !app.live->shared) return std::nullopt;
  const opc_engine::ConnId conn = v->conn;
  if (!app.live->shared->read([&](const opc_engine::EngineShared& s) { return s.find_record(conn) != nullptr; })) {
    return std::nullopt;
  }
  return conn;
}

std::string label_prefix(const std::string& label) { return label.empty() ? "" : label + " \xC2\xB7 "; }

// The top two bits of a status code give its severity and 00 is Good, so a Good code with lower
// bits set passes as well. An answer of another kind counts as not good.
bool answered_good(const opc_engine::EngineAnswer& answer) {
  const auto* done = std::get_if<opc_engine::answer::ConditionDone>(&answer);
  return done && (done->status.code & 0xC000'0000u) == 0;
}

// The comment a Good answer took to the server is no longer the user's to keep; one edited since
// it was sent is.
void clear_sent_comment(AlarmsPages& pages, const PendingMethod& sent) {
  if (!sent.condition) return;
  const auto draft = pages.comments.find(sent.connection_id);
  // A connection has one draft, which may have passed to another condition since the send; then it
  // is left alone.
  if (draft == pages.comments.end() || draft->second.owner != sent.condition) return;
  // The sent comment was trimmed by condition_method_request, so the draft is trimmed for the
  // comparison too: " ok " matches a sent "ok".
  if (ui_kit::unicode_trim(draft->second.text) == sent.comment) draft->second.text.clear();
}

// Sends a ConditionRefresh for the connection's first event subscription. The request joins
// pending only after the send succeeds, so no deadline runs for one that never left.
void refresh(App& app, AlarmsPages& pages, const std::string& key) {
  const std::string title = "ConditionRefresh was not sent";
  if (app.fixture()) return app.notify_failure(title, "This run shows the fixture: nothing is sent.");
  if (!app.engine_running()) return app.notify_failure(title, "The engine is not running.");
  const auto conn = engine_conn(app, key);
  if (!conn) return app.notify_failure(title, "That server is not connected.");
  const auto sub = app.live->shared->read([&](const opc_engine::EngineShared& s) -> std::optional<opc_engine::SubId> {
    const auto* r = s.find_record(*conn);
    if (!r || r->event_subscriptions.empty()) return std::nullopt;
    return r->event_subscriptions.front().sub;
  });
  if (!sub) return app.notify_failure(title, "This server has no event subscription.");
  const opc_engine::RequestId id = app.live->next_request();
  if (!app.send(opc_engine::cmd::ConditionRefresh{*conn, id, *sub})) {
    return app.notify_failure(title, "The engine is not running.");
  }
  // The condition is left unset because a refresh concerns the whole subscription;
  // clear_sent_comment stops on that.
  pages.pending.push_back({"", "ConditionRefresh", id, app.now()});
}

}  // namespace

// Gives the view to draw, or null when there is nothing to show. A live view is rebuilt only when
// the connection id, alarms stamp, state, tree revision or guard has changed; the fixture's is
// rebuilt on each call. The pointer leads into the cache, and a later call for the same key may
// replace or erase what it refers to.
const ConnectionAlarmsView* connection_alarms(App& app, const std::string& key) {
  const ServerEntry* server = find_server(app.servers, key);
  AlarmsViewCache& cache = app.alarms_pages.views[key];
  if (app.fixture()) {
    if (!server || !server->alarms) return nullptr;
    cache.view = ConnectionAlarmsView{key, server->guard, server->not_ready, fixture_alarms_state()};
    return &*cache.view;
  }
  if (!app.live || !app.live->shared) return nullptr;
  const ConnectionView* v = app.live->view(key);
  if (!v) return nullptr;
  const opc_engine::ConnId conn = v->conn;
  const std::uint8_t guard = server ? server->guard : 0;
  const bool shown = app.live->shared->read([&](const opc_engine::EngineShared& s) {
    const auto* r = s.find_record(conn);
    if (!r || r->event_subscriptions.empty()) return false;
    if (cache.view && cache.conn == conn && cache.alarms_stamp == r->alarms_stamp && cache.state == r->state &&
        cache.tree_revision == r->tree_revision && cache.guard == guard) {
      return true;
    }
    // Stamps and event numbers are compared within one connection, so rows cached under another
    // ConnId cannot be reused.
    if (cache.conn != conn) cache.rows = AlarmsRowCache{};
    // The subscription test above rules out the one case in which this returns nothing, so it can
    // be dereferenced below.
    auto state = alarms_state_from_record(*r, &cache.rows);
    cache.conn = conn;
    cache.alarms_stamp = r->alarms_stamp;
    cache.state = r->state;
    cache.tree_revision = r->tree_revision;
    cache.guard = guard;
    cache.view = ConnectionAlarmsView{key, guard, r->state != opc_engine::ConnState::Connected, std::move(*state)};
    return true;
  });
  if (!shown) {
    // This also drops the cached rows, and the reference named cache dangles from here on.
    app.alarms_pages.views.erase(key);
    return nullptr;
  }
  return &*cache.view;
}

// Sends one Acknowledge or Confirm. The engine and connection are checked here and not at the
// click, as a prompt may have stood open in between. The pending entry keeps the condition and
// comment so that clear_sent_comment can tell later whether the draft is still the text that was
// sent.
void send_condition_method(App& app, AlarmsPages& pages, const ConditionMethodRequest& request) {
  const std::string method = request.confirm ? "Confirm" : "Acknowledge";
  const std::string title = method + " was not sent";
  if (app.fixture()) return app.notify_failure(title, "This run shows the fixture: nothing is sent.");
  if (!app.engine_running()) return app.notify_failure(title, "The engine is not running.");
  // The guard is read again here: the connection may have become read-only since the click.
  if (const auto* p = profile_of(app, request.connection_id); p && p->safety.read_only) {
    return app.notify_failure(title, "This connection is read-only.");
  }
  const auto conn = engine_conn(app, request.connection_id);
  if (!conn) return app.notify_failure(title, "That server is not connected.");
  const opc_engine::RequestId id = app.live->next_request();
  bool sent = false;
  if (request.confirm) {
    sent = app.send(opc_engine::cmd::Confirm{*conn, id, request.condition_id, request.event_id, request.comment});
  } else {
    sent = app.send(opc_engine::cmd::Acknowledge{*conn, id, request.condition_id, request.event_id, request.comment});
  }
  if (!sent) return app.notify_failure(title, "The engine is not running.");
  pages.pending.push_back({request.source_name, method, id, app.now(), request.connection_id, request.condition_id,
                           request.comment});
}

// Queues the method; apply_alarm_actions decides whether it is sent at once. The connection's
// draft is used only if it belongs to this row's condition, so text typed for one alarm does not
// go out with another.
void ask_condition_method(AlarmsPages& pages, const ConditionRow& row, const std::string& connection_id, bool confirm) {
  const auto draft = pages.comments.find(connection_id);
  const bool own = draft != pages.comments.end() && draft->second.owner == row.condition_id;
  pages.actions.push_back(
      MethodAction{condition_method_request(row, connection_id, own ? draft->second.text : std::string(), confirm)});
}

void apply_alarm_actions(App& app, AlarmsPages& pages) {
  std::vector<AlarmAction> taken;
  // Swapped out first, so an action queued while these run waits for the next call and cannot
  // disturb the loop.
  taken.swap(pages.actions);
  for (auto& a : taken) {
    if (auto* r = std::get_if<RefreshAction>(&a)) {
      refresh(app, pages, r->connection_id);
      continue;
    }
    auto& m = std::get<MethodAction>(a);
    // A live plant asks first, with the condition's name typed; any other connection sends at
    // once (its confirmation setting is about writes).
    const auto* p = profile_of(app, m.request.connection_id);
    const ServerEntry* server = find_server(app.servers, m.request.connection_id);
    // The stored profile decides when there is one; otherwise a server entry with guard 1 asks.
    // With neither, nothing is asked and the checks in send_condition_method have the last word.
    const bool ask = p ? p->safety.live_plant : (server && server->guard == 1);
    if (ask && !m.confirmed) {
      dialogs::open_condition_prompt(app, std::move(m.request));
    } else {
      send_condition_method(app, pages, m.request);
    }
  }
}

// Sorts an answer into four cases, tested in this order: the engine failed, an answer of another
// kind, a Good status, and a refusal, which shows the status label and the code as eight hex
// digits.
MethodNotice method_answer_notice(const PendingMethod& p, const opc_engine::EngineAnswer& answer) {
  const std::string label = label_prefix(p.label);
  if (const auto* f = opc_engine::failed(answer)) {
    return {p.method + " failed", label + opc_core::fmt_status_error(f->error.message, f->error.status), glyphs::kFailure};
  }
  const auto* done = std::get_if<opc_engine::answer::ConditionDone>(&answer);
  if (!done) return {p.method, "Done", glyphs::kInfo};
  const std::uint32_t code = done->status.code;
  if ((code & 0xC000'0000u) == 0) {
    if (p.method == "ConditionRefresh") return {"ConditionRefresh", "RefreshStart, the retained conditions, RefreshEnd", kRefresh};
    return {p.method == "Confirm" ? "Confirmed" : "Acknowledged", label + "Good", kCheckCheck};
  }
  std::string detail = fmt::format("{}{} 0x{:08X}.", label, opc_core::status_code_label(code), code);
  // The low 16 bits can hold extra flags and are masked off before comparing, so 0x809A0400 still
  // matches 0x809A0000.
  const std::uint32_t top = code & 0xFFFF'0000u;
  if (top == 0x809A'0000u || top == 0x80CF'0000u || top == 0x80D0'0000u) detail += " The row is refreshing; try again.";
  return {p.method + " refused", std::move(detail), glyphs::kFailure};
}

// Settles pending methods, with one notice for each. An entry leaves the list when its answer is
// there or its deadline has passed; the others stay for the next call.
void collect_method_answers(App& app, AlarmsPages& pages) {
  if (pages.pending.empty() || !app.live || !app.live->shared) return;
  const auto now = app.now();
  for (auto it = pages.pending.begin(); it != pages.pending.end();) {
    const opc_engine::RequestId id = it->request;
    auto answer = app.live->shared->read([&](const opc_engine::EngineShared& s) -> std::optional<opc_engine::EngineAnswer> {
      auto a = s.answers.find(id);
      if (a == s.answers.end()) return std::nullopt;
      return a->second.answer;
    });
    // The answer is looked for before the clock, so one that came late but is there by now is
    // shown as an answer and not as a timeout.
    if (!answer) {
      if (now - it->sent > pages.answer_deadline) {
        app.notify_failure(it->method + " failed",
                           label_prefix(it->label) + "No answer came in time; the server's state is unknown.");
        it = pages.pending.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    const MethodNotice n = method_answer_notice(*it, *answer);
    app.show_notice(n.title, n.detail, glyph(n.glyph));
    if (answered_good(*answer)) clear_sent_comment(pages, *it);
    it = pages.pending.erase(it);
  }
}

// Asks for an event subscription on each view that is Connected and has none. The flag is set only
// after a successful send, so a failed send is tried again on the next call, while a sent request
// is not repeated before its record appears.
void ensure_event_subscriptions(App& app) {
  if (!app.engine_running() || !app.live->shared) return;
  for (auto& v : app.live->views) {
    const opc_engine::ConnId conn = v.conn;
    if (v.event_subscription_asked) continue;
    const bool ready = app.live->shared->read([&](const opc_engine::EngineShared& s) {
      const auto* r = s.find_record(conn);
      return r && r->state == opc_engine::ConnState::Connected && r->event_subscriptions.empty();
    });
    if (!ready) continue;
    opc_engine::EventFilter filter;
    // Asks for each field from 0 up to and including HighLimit, so the enum must have no gaps in
    // that range. clause_name in model.cpp looks up its table by the same values.
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(opc_engine::EventField::HighLimit); ++i) {
      filter.fields.push_back(static_cast<opc_engine::EventField>(i));
    }
    // In the type table of model.cpp these are AlarmConditionType, RefreshStartEventType and
    // RefreshEndEventType: the alarms, and the two events that bracket a refresh.
    filter.of_types = {opc_core::NodeId{0, std::uint32_t{2915}}, opc_core::NodeId{0, std::uint32_t{2787}},
                       opc_core::NodeId{0, std::uint32_t{2788}}};
    if (app.send(opc_engine::cmd::CreateEventSubscription{conn, app.live->next_sub(), opc_core::NodeId{0, std::uint32_t{2253}},
                                                          500.0, std::move(filter)})) {
      v.event_subscription_asked = true;
    }
  }
}

}  // namespace lumvar::app::shell::alarms
