/*
 * Exchanges reads, writes and method calls with the engine and brings the answers into WriteState.
 * Nothing here waits: a request leaves its id and send time in the state, and later passes of
 * write_call_results look for the answer until it comes, the connection goes or the deadline
 * passes. A pending write moves from Ready through Sent to Finished, and a call form from
 * requested to an outcome. The connection's guard is read afresh just before a write or call is
 * sent. Outcomes also become notices, which move_write_notices hands to the app.
 */
#include "lumvar/app/shell/write/results.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/node/value_text.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::shell::write {

using opc_core::EngineValue;
using opc_engine::AttributeId;
using opc_engine::EngineAnswer;
using opc_engine::RequestId;

namespace {

constexpr char32_t kCircleX = 0xE084;
constexpr char32_t kCheckCircle = 0xE226;
constexpr char32_t kAlertTriangle = 0xE193;

// The pointer leads into the profile list and holds only until that list changes.
const store::Profile* profile_of(const App& app, const std::string& key) {
  for (const auto& p : app.store.profiles) {
    if (p.id == key) return &p;
  }
  return nullptr;
}

// The engine's ConnId for a connection key while the engine runs and holds its record.
std::optional<opc_engine::ConnId> engine_conn(const App& app, const std::string& key) {
  if (!app.engine_running() || !app.live->shared) return std::nullopt;
  const ConnectionView* v = app.live->view(key);
  if (!v) return std::nullopt;
  const opc_engine::ConnId conn = v->conn;
  // The view may still name a connection whose engine record has gone, so the record is checked as
  // well.
  if (!app.live->shared->read([&](const opc_engine::EngineShared& s) { return s.find_record(conn) != nullptr; })) {
    return std::nullopt;
  }
  return conn;
}

// Names the session a failure happened under, so a new session reads again.
std::string session_key(const App& app, const std::string& key) {
  const auto conn = engine_conn(app, key);
  // Empty stands for no connected session. A failure stored under the empty key is therefore kept
  // while there is no session and tried again once one is connected.
  if (!conn) return "";
  return app.live->shared->read([&](const opc_engine::EngineShared& s) -> std::string {
    const auto* r = s.find_record(*conn);
    if (!r || r->state != opc_engine::ConnState::Connected || !r->session_id) return "";
    return fmt::format("{}/{}", conn->value, opc_core::fmt_node_id_text(*r->session_id));
  });
}

// Where a request stands on this pass. Gone and Late both mean that the outcome is unknown, not
// that the server refused.
enum class Seen : std::uint8_t { Waiting, Answered, Gone, Late };
// answer is set exactly when seen is Answered, so callers may dereference it after ruling out the
// other three.
struct Looked {
  Seen seen = Seen::Waiting;
  std::optional<EngineAnswer> answer;
};

// The answer to a request, cloned out under the read lock; Gone when the connection's record
// has gone, Late when the deadline passed without one.
Looked look(const App& app, const std::string& key, RequestId id, Clock::time_point sent,
            std::chrono::milliseconds deadline) {
  Looked out;
  if (app.live && app.live->shared) {
    out.answer = app.live->shared->read([&](const opc_engine::EngineShared& s) -> std::optional<EngineAnswer> {
      const auto a = s.answers.find(id);
      if (a == s.answers.end()) return std::nullopt;
      return a->second.answer;
    });
  }
  // An answer that has arrived counts even if the connection has gone or the deadline has passed
  // since. The deadline itself is still in time: only a longer wait is Late.
  if (out.answer) {
    out.seen = Seen::Answered;
  } else if (!engine_conn(app, key)) {
    out.seen = Seen::Gone;
  } else if (app.now() - sent > deadline) {
    out.seen = Seen::Late;
  }
  return out;
}

std::string error_text(const opc_engine::answer::Failed& f) {
  return opc_core::fmt_status_error(f.error.message, f.error.status);
}

// The top two bits of a status code are its severity, and only 00 is good. 0x40000000 (uncertain)
// and 0x80000000 (bad) both fail.
bool good(std::uint32_t code) { return (code & 0xC000'0000u) == 0; }

// Takes the first item for the attribute. A status that is not good hides its value, while a
// missing status does not.
const opc_core::DataValue* value_of(const opc_engine::answer::Values& v, AttributeId id) {
  for (const auto& item : v.items) {
    if (item.attribute != id) continue;
    if (item.value.status && !good(item.value.status->code)) return nullptr;
    return &item.value;
  }
  return nullptr;
}
// Accepts null, so value_of can be passed straight in; a missing value and an array both come back
// as null.
const opc_core::EngineScalar* scalar_of(const opc_core::DataValue* dv) {
  return dv && dv->value ? dv->value->scalar() : nullptr;
}

// Accepts the rank in several integer types. A missing or unusable one becomes -1, which shape_of
// takes as a scalar.
std::int32_t value_rank_of(const opc_core::EngineScalar* s) {
  if (!s) return -1;
  if (const auto* i = std::get_if<std::int32_t>(&s->base())) return *i;
  if (const auto* u = std::get_if<std::uint32_t>(&s->base())) {
    // An unsigned value beyond the Int32 range would turn into some other rank when cast, so it
    // counts as -1 too.
    return *u <= 2147483647u ? static_cast<std::int32_t>(*u) : -1;
  }
  if (const auto* b = std::get_if<std::uint8_t>(&s->base())) return *b;
  return -1;
}
// Whatever is missing, of another type or outside 0 to 255 becomes 0. With no bits set decide_box
// reports the node as not writable, so an unread access level never opens the editor.
std::uint8_t access_of(const opc_core::EngineScalar* s) {
  if (!s) return 0;
  // Stays at -1 when none of the types below matches, which the range test then turns into 0.
  std::int64_t v = -1;
  if (const auto* b = std::get_if<std::uint8_t>(&s->base())) v = *b;
  if (const auto* i = std::get_if<std::int32_t>(&s->base())) v = *i;
  if (const auto* u = std::get_if<std::uint32_t>(&s->base())) v = *u;
  return v >= 0 && v <= 255 ? static_cast<std::uint8_t>(v) : 0;
}

// Each attribute stands alone: one that was not read falls back to no data type, rank -1 or access
// 0 and does not fail the rest.
WriteAttributes attributes_from(const opc_engine::answer::Values& v) {
  WriteAttributes a;
  if (const auto* s = scalar_of(value_of(v, AttributeId::DataType))) {
    if (const auto* id = std::get_if<opc_core::NodeId>(&s->base())) a.data_type = *id;
  }
  a.value_rank = value_rank_of(scalar_of(value_of(v, AttributeId::ValueRank)));
  a.access_level = access_of(scalar_of(value_of(v, AttributeId::AccessLevel)));
  a.user_access_level = access_of(scalar_of(value_of(v, AttributeId::UserAccessLevel)));
  return a;
}

std::int64_t wall_ms() {
  // History records carry wall clock time; durations and deadlines are measured with app.now()
  // instead.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::max<std::int64_t>(ms, 0);
}

std::uint64_t elapsed_ms(const App& app, std::optional<Clock::time_point> sent) {
  if (!sent) return 0;
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(app.now() - *sent).count();
  // A negative difference must become 0 before the cast, or it would show as an enormous unsigned
  // number.
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// ---- Write attributes --------------------------------------------------------------------

void read_wanted(App& app, WriteState& ws) {
  std::vector<NodeKey> wanted;
  // The queue is emptied in one step. Each key gets an entry in ws.info on every path below, which
  // keeps decide_box from queueing it again.
  wanted.swap(ws.wanted);
  for (auto& key : wanted) {
    const auto conn = engine_conn(app, key.connection);
    if (!conn) {
      ws.info[key] = InfoFailed{"There is no live session for this server", session_key(app, key.connection)};
      continue;
    }
    InfoReading r;
    r.read = app.live->next_request();
    r.sent = app.now();
    const bool sent = app.send(opc_engine::cmd::Read{*conn, r.read, {key.node},
                                                     {AttributeId::DataType, AttributeId::ValueRank,
                                                      AttributeId::AccessLevel, AttributeId::UserAccessLevel}});
    if (!sent) {
      // With the session left empty, apply_attribute_answers sees a mismatch as soon as a session
      // is connected and erases the entry, so the node can be queued again.
      ws.info[key] = InfoFailed{"There is no live session for this server", ""};
      continue;
    }
    // The EURange property is found among the node's children, so a node whose children are not
    // loaded yet is browsed along with the read.
    const bool browsed = app.live->shared->read([&](const opc_engine::EngineShared& s) {
      const auto* rec = s.find_record(*conn);
      if (!rec) return false;
      const auto n = rec->nodes.find(key.node);
      return n != rec->nodes.end() && n->second.children_loaded;
    });
    if (!browsed) {
      r.browse = app.live->next_request();
      app.send(opc_engine::cmd::Browse{*conn, *r.browse, key.node});
    }
    ws.info[key] = std::move(r);
  }
}

// The EURange property's node among the node's browsed children.
std::optional<opc_core::NodeId> eu_range_node(const App& app, const NodeKey& key) {
  // Searches only what has been browsed already and sends nothing. A missing connection, record or
  // node gives the same result as a node without the property.
  const auto conn = engine_conn(app, key.connection);
  if (!conn) return std::nullopt;
  return app.live->shared->read([&](const opc_engine::EngineShared& s) -> std::optional<opc_core::NodeId> {
    const auto* rec = s.find_record(*conn);
    if (!rec) return std::nullopt;
    const auto n = rec->nodes.find(key.node);
    if (n == rec->nodes.end()) return std::nullopt;
    for (const auto& child : n->second.children) {
      const auto c = rec->nodes.find(child);
      if (c != rec->nodes.end() && c->second.browse_name.name == std::string("EURange")) return child;
    }
    return std::nullopt;
  });
}

// One Reading entry's next step; the new entry when it moved on.
std::optional<NodeWriteInfo> step_reading(App& app, WriteState& ws, const NodeKey& key, InfoReading& r) {
  // Failures are stamped with the current session, so the entry is kept under that session and
  // read again under the next.
  auto fail = [&](std::string text) { return NodeWriteInfo(InfoFailed{std::move(text), session_key(app, key.connection)}); };
  // Sorts a request into three cases: monostate while waiting, a text when it failed for any
  // reason, or the answer itself.
  auto check = [&](RequestId id) -> std::variant<std::monostate, EngineAnswer, std::string> {
    Looked l = look(app, key.connection, id, r.sent, ws.answer_deadline);
    if (l.seen == Seen::Gone) return std::string("The session is gone");
    if (l.seen == Seen::Late) return std::string("No answer came in time");
    if (l.seen == Seen::Waiting) return std::monostate{};
    if (const auto* f = opc_engine::failed(*l.answer)) return error_text(*f);
    return std::move(*l.answer);
  };
  // The stages run attributes, browse, EURange, with progress kept in r between passes. The last
  // is tested first: once its read has been sent the other two are done and must not run again.
  if (r.eu_read) {
    auto a = check(*r.eu_read);
    if (auto* msg = std::get_if<std::string>(&a)) return fail(*msg);
    if (std::holds_alternative<std::monostate>(a)) return std::nullopt;
    WriteAttributes attrs = r.attributes.value_or(WriteAttributes{});
    if (const auto* v = std::get_if<opc_engine::answer::Values>(&std::get<EngineAnswer>(a))) {
      // An EURange without a value or with a status that is not good leaves eu_range unset. The
      // node stays writable with the attributes it has.
      if (!v->items.empty() && v->items.front().value.value && good(v->items.front().value.status.value_or(opc_core::StatusCode{}).code)) {
        attrs.eu_range = range_of(*v->items.front().value.value);
      }
    }
    return NodeWriteInfo(attrs);
  }
  if (!r.attributes) {
    auto a = check(r.read);
    if (auto* msg = std::get_if<std::string>(&a)) return fail(*msg);
    if (std::holds_alternative<std::monostate>(a)) return std::nullopt;
    const auto* v = std::get_if<opc_engine::answer::Values>(&std::get<EngineAnswer>(a));
    if (!v) return fail("unexpected answer");
    // Kept in r, so the next pass skips this stage while the browse is still on its way.
    r.attributes = attributes_from(*v);
  }
  if (r.browse) {
    auto a = check(*r.browse);
    if (auto* msg = std::get_if<std::string>(&a)) return fail(*msg);
    if (std::holds_alternative<std::monostate>(a)) return std::nullopt;
    // Marks the browse as done; the search for EURange goes on in the same pass.
    r.browse.reset();
  }
  const auto eu = eu_range_node(app, key);
  // Without an EURange child the attributes are complete as they stand.
  if (!eu) return NodeWriteInfo(*r.attributes);
  const auto conn = engine_conn(app, key.connection);
  if (!conn) return fail("The session is gone");
  r.eu_read = app.live->next_request();
  // The time starts again here, so the EURange read gets the full deadline and not what the first
  // two requests left over.
  r.sent = app.now();
  if (!app.send(opc_engine::cmd::Read{*conn, *r.eu_read, {*eu}, {AttributeId::Value}})) return fail("The session is gone");
  return std::nullopt;
}

void apply_attribute_answers(App& app, WriteState& ws) {
  // The step forward is at the end of the body because erase already returns the next entry.
  for (auto it = ws.info.begin(); it != ws.info.end();) {
    if (auto* f = std::get_if<InfoFailed>(&it->second)) {
      // A node that could not be read under one session is read again under the next.
      if (f->session != session_key(app, it->first.connection)) {
        it = ws.info.erase(it);
        continue;
      }
    } else if (auto* r = std::get_if<InfoReading>(&it->second)) {
      // r points into the entry being replaced, so step_reading returns the new value and it is
      // assigned only after the function is done with r.
      if (auto next = step_reading(app, ws, it->first, *r)) it->second = std::move(*next);
    }
    ++it;
  }
}

// ---- Writes --------------------------------------------------------------------------------

void finish_unsent(PendingWrite& w, std::string text) {
  // Used when nothing went out: the window shows the reason, but no history record or notice is
  // made. Finished lets a new request replace this write.
  w.stage = WriteStage::Finished;
  w.lines = {ResultLine{{{SegmentKind::Plain, std::move(text)}}, 3}};
}

void send_write(App& app, WriteState& ws) {
  if (!ws.pending || ws.pending->stage != WriteStage::Ready) return;
  PendingWrite& w = *ws.pending;
  // Without a ready preview there is no value to send, so the write goes back to waiting for
  // confirmation.
  const PreviewReady* p = ready(w.preview);
  if (!p) {
    w.stage = WriteStage::AwaitingConfirmation;
    return;
  }
  // The guard is read again here: the connection may have changed since the click.
  const WriteConnection now = write_connection(app, w.connection.key);
  if (now.guard == WriteGuard::ReadOnly) return finish_unsent(w, "This connection is read-only: the write was not sent.");
  // A live plant needs the typed name even if the write was Ready. Say it was requested without
  // confirmation and the connection became a live plant before this pass: typed does not hold the
  // name, so the write waits for it. confirm_writes stops only a write that has not been
  // confirmed.
  if ((now.guard == WriteGuard::LivePlant && !typed_name_ok(WriteGuard::LivePlant, w.typed, w.short_name)) ||
      (now.confirm_writes && w.no_confirmation)) {
    // The new guard is stored in the write because write_confirm_enabled reads it there; with the
    // old one it would not ask for the name.
    w.connection.guard = now.guard;
    w.connection.confirm_writes = now.confirm_writes;
    w.no_confirmation = false;
    w.stage = WriteStage::AwaitingConfirmation;
    return;
  }
  // Taken over before sending, so apply_written judges the answer by the same read back setting
  // the request was sent with.
  w.connection.read_back = now.read_back;
  const auto conn = engine_conn(app, w.connection.key);
  if (!conn) return finish_unsent(w, "There is no live session to write to.");
  const RequestId id = app.live->next_request();
  if (!app.send(opc_engine::cmd::Write{*conn, id, w.node, p->value, p->index_range, w.connection.read_back})) {
    return finish_unsent(w, "There is no live session to write to.");
  }
  // The id and time are set only once the engine has taken the command, and Sent last; from then
  // on close_write leaves the write alone.
  w.request = id;
  w.sent = app.now();
  w.stage = WriteStage::Sent;
  w.lines = {ResultLine{{{SegmentKind::Plain, fmt::format("Write to {}\xE2\x80\xA6", w.display_name)}}, 0}};
}

ResultLine response_line(std::uint32_t code, std::uint64_t ms) {
  ResultLine l;
  l.segments = {{SegmentKind::Plain, "WriteResponse "},
                {SegmentKind::Status, opc_core::status_code_label(code)},
                {SegmentKind::Plain, " "},
                {SegmentKind::Code, fmt::format("0x{:08X}", code)},
                {SegmentKind::Plain, fmt::format(" \xC2\xB7 {} ms", ms)}};
  if (code != 0) {
    if (auto d = opc_core::status_code_description(code)) l.segments.push_back({SegmentKind::Plain, fmt::format(": {}", *d)});
  }
  // Only code 0 is a plain success. A code such as 0x00300000 is good but carries a remark and is
  // shown as a warning; one that is not good, such as 0x80000000, is shown as danger.
  l.severity = code == 0 ? 1 : (good(code) ? 2 : 3);
  return l;
}

// Turns an answered write into its result lines, a notice and a history record. The write's status
// and the read back are judged separately, since a server may accept a write and still hold
// another value.
void apply_written(WriteState& ws, PendingWrite& w, const opc_engine::answer::Written& a, std::uint64_t ms) {
  const std::uint32_t code = a.status.code;
  w.lines = {response_line(code, ms)};
  const std::string written(trim_space(w.written));
  std::string read_back_text;
  bool matches = false;
  if (!w.connection.read_back) {
    w.lines.push_back({{{SegmentKind::Code, "Read back is off for this connection: the value was not read again."}}, 0});
  } else if (!a.read_back || !a.read_back->value) {
    // The read back may have come without a value but with a status; only then is there a code to
    // add to the line.
    const bool has = a.read_back && a.read_back->status;
    w.lines.push_back({{{SegmentKind::Plain,
                         fmt::format("The read back failed{}: the node was written or not, this cannot say.",
                                     status_suffix(has, has ? a.read_back->status->code : 0))}},
                       2});
    // Stands in for the value in the history record and in the notice of a write that was accepted
    // but could not be checked.
    read_back_text = "no value";
  } else {
    const EngineValue& v = *a.read_back->value;
    read_back_text = value_result_text(v, w.decimals);
    const auto* p = ready(w.preview);
    // A null read back never counts as a match, and neither does a preview that is no longer
    // ready.
    matches = p && !v.is_null() && value_matches(p->value, v);
    if (matches) {
      w.lines.push_back({{{SegmentKind::Plain, "Read back "}, {SegmentKind::Status, read_back_text + " \xC2\xB7 matches"}}, 1});
    } else if (good(code)) {
      w.lines.push_back(
          {{{SegmentKind::Plain, "Read back "},
            {SegmentKind::Status, read_back_text + " \xC2\xB7 "},
            {SegmentKind::Strong, "diverges"},
            {SegmentKind::Plain, fmt::format(": the server did not keep the value that was written ({}).", written)}},
           2});
    } else {
      w.lines.push_back({{{SegmentKind::Plain, "Read back "},
                          {SegmentKind::Status, read_back_text + " \xC2\xB7 the write was refused, the node is as it was."}},
                         2});
    }
  }
  WriteNotice n;
  n.detail = fmt::format("{} \xC2\xB7 {}", w.connection.name, opc_core::status_code_label(code));
  // The status decides before the comparison: a refused write is reported as not written even if
  // the node happens to hold the same value already.
  if (!good(code)) {
    n.title = fmt::format("{} was not written", w.display_name);
    n.glyph = kCircleX;
    n.warning = true;
  } else if (!w.connection.read_back) {
    // Nothing was compared here, so the title says written but not verified, and it is no warning.
    n.title = fmt::format("{} written", w.display_name);
    n.glyph = kCheckCircle;
  } else if (matches) {
    n.title = fmt::format("{} written and verified", w.display_name);
    n.glyph = kCheckCircle;
  } else {
    n.title = fmt::format("{} written, read back as {}", w.display_name, read_back_text);
    n.glyph = kAlertTriangle;
    n.warning = true;
  }
  // Refused writes are recorded as well, with their status code.
  push_record(ws, w.connection.key,
              WriteRecord{w.display_name, w.before, written, read_back_text, std::nullopt, code, w.node, wall_ms()});
  ws.notices.push_back(std::move(n));
}

void apply_write_answer(App& app, WriteState& ws) {
  // The rest runs only for a write that was sent and still waits for its answer, so one answer is
  // applied once.
  if (!ws.pending || ws.pending->stage != WriteStage::Sent || !ws.pending->request) return;
  PendingWrite& w = *ws.pending;
  Looked l = look(app, w.connection.key, *w.request, w.sent.value_or(app.now()), ws.answer_deadline);
  if (l.seen == Seen::Waiting) return;
  // Has to be taken before sent is cleared below, or the duration would be 0.
  const std::uint64_t ms = elapsed_ms(app, w.sent);
  w.stage = WriteStage::Finished;
  w.sent.reset();
  const std::string written(trim_space(w.written));
  // The shared ending for whatever is not a Written answer: one danger line, a history record
  // without a read back and a warning notice.
  auto not_written = [&](std::string line, std::string detail, std::optional<std::uint32_t> status, std::string record) {
    w.lines = {ResultLine{{{SegmentKind::Plain, std::move(line)}}, 3}};
    push_record(ws, w.connection.key, WriteRecord{w.display_name, w.before, written, "", std::move(record), status, w.node, wall_ms()});
    ws.notices.push_back({fmt::format("{} was not written", w.display_name), std::move(detail), kCircleX, true});
  };
  if (l.seen == Seen::Gone || l.seen == Seen::Late) {
    // Whether the server applied it cannot be known: say so rather than guess.
    const std::string why = l.seen == Seen::Gone ? "The session is gone" : "No answer came in time";
    not_written(why + ": the node was written or not, this cannot say.", fmt::format("{} \xC2\xB7 {}", w.connection.name, why),
                std::nullopt, why);
  } else if (const auto* f = opc_engine::failed(*l.answer)) {
    const std::string text = error_text(*f);
    // The line carries the whole error text, while the notice prefers the shorter status label and
    // uses the text only when there is no status.
    not_written("The write did not go through: " + text,
                fmt::format("{} \xC2\xB7 {}", w.connection.name,
                            f->error.status ? opc_core::status_code_label(*f->error.status) : text),
                f->error.status, text);
  } else if (const auto* a = std::get_if<opc_engine::answer::Written>(&*l.answer)) {
    apply_written(ws, w, *a, ms);
  } else {
    not_written("The engine answered something else.", w.connection.name, std::nullopt, "unexpected answer");
  }
  // A write that asked for no confirmation is removed as soon as it is answered; its outcome stays
  // in the notice and the history. w refers into ws.pending, so nothing may use it after this
  // line.
  if (w.no_confirmation || ws.remove_answered) ws.pending.reset();
}

// ---- Methods -------------------------------------------------------------------------------

void read_methods(App& app, WriteState& ws) {
  std::vector<NodeKey> wanted;
  // Works as in read_wanted: the queue is emptied first, and each key ends with an entry in
  // ws.methods.
  wanted.swap(ws.method_wanted);
  for (auto& key : wanted) {
    const auto conn = engine_conn(app, key.connection);
    if (!conn) {
      ws.methods[key] = MethodFailed{"There is no live session for this server", session_key(app, key.connection)};
      continue;
    }
    // Two requests, one for the arguments and one for the attributes, share a single send time and
    // therefore one deadline.
    MethodReading r{app.live->next_request(), app.live->next_request(), app.now()};
    const bool a = app.send(opc_engine::cmd::ReadMethodArguments{*conn, r.arguments, key.node});
    // The second request goes out only if the first was accepted. If either is refused the entry
    // fails with an empty session, so it is tried again once a session is connected.
    const bool b = a && app.send(opc_engine::cmd::Read{*conn, r.read, {key.node},
                                                       {AttributeId::Description, AttributeId::Executable,
                                                        AttributeId::UserExecutable}});
    if (!a || !b) {
      ws.methods[key] = MethodFailed{"There is no live session for this server", ""};
      continue;
    }
    ws.methods[key] = r;
  }
}

MethodArgument argument_of(const opc_engine::MethodArgument& a, bool input) {
  MethodArgument out{a.name, a.data_type, a.value_rank, a.description, std::string()};
  // Outputs are only shown, so just the inputs are checked for an edit type or a message saying
  // why there is none.
  if (input) out.editable = editable_type(a.data_type, a.value_rank);
  return out;
}

std::optional<MethodArguments> step_method(App& app, WriteState& ws, const NodeKey& key, const MethodReading& r) {
  // Both requests are looked at on each pass, and nothing is kept in between: the method is loaded
  // only on a pass that finds both answers.
  Looked args = look(app, key.connection, r.arguments, r.sent, ws.answer_deadline);
  Looked read = look(app, key.connection, r.read, r.sent, ws.answer_deadline);
  auto fail = [&](std::string t) { return MethodArguments(MethodFailed{std::move(t), session_key(app, key.connection)}); };
  // Errors from the engine are looked for in both requests first, so a real error text wins over a
  // missing answer from the other one.
  for (const Looked* l : {&args, &read}) {
    if (l->seen == Seen::Answered) {
      if (const auto* f = opc_engine::failed(*l->answer)) return fail(error_text(*f));
    }
  }
  for (const Looked* l : {&args, &read}) {
    if (l->seen == Seen::Gone) return fail("The session is gone");
    if (l->seen == Seen::Late) return fail("No answer came in time");
  }
  // One answer alone is not enough; the entry stays as it is until the second comes.
  if (args.seen == Seen::Waiting || read.seen == Seen::Waiting) return std::nullopt;
  const auto* a = std::get_if<opc_engine::answer::MethodArguments>(&*args.answer);
  const auto* v = std::get_if<opc_engine::answer::Values>(&*read.answer);
  if (!a || !v) return fail("unexpected answer");
  MethodLoaded m;
  for (const auto& i : a->inputs) m.inputs.push_back(argument_of(i, true));
  for (const auto& o : a->outputs) m.outputs.push_back(argument_of(o, false));
  if (const auto* s = scalar_of(value_of(*v, AttributeId::Description))) {
    // The description is accepted as a localized text or as a plain string; in either case a
    // missing text becomes an empty description.
    if (const auto* lt = std::get_if<opc_core::LocalizedText>(&s->base())) m.description = lt->text.value_or("");
    if (const auto* str = std::get_if<std::optional<std::string>>(&s->base())) m.description = str->value_or("");
  }
  // An attribute that is missing, not good or not a Boolean counts as false. The call button then
  // stays disabled, because call_enabled needs both flags.
  auto flag = [&](AttributeId id) {
    const auto* s = scalar_of(value_of(*v, id));
    const auto* b = s ? std::get_if<bool>(&s->base()) : nullptr;
    return b && *b;
  };
  m.executable = flag(AttributeId::Executable);
  m.user_executable = flag(AttributeId::UserExecutable);
  return MethodArguments(std::move(m));
}

void apply_method_answers(App& app, WriteState& ws) {
  for (auto it = ws.methods.begin(); it != ws.methods.end();) {
    if (auto* f = std::get_if<MethodFailed>(&it->second)) {
      // A failure holds for one session only. Erasing the entry lets the method be asked for again
      // under the new one.
      if (f->session != session_key(app, it->first.connection)) {
        it = ws.methods.erase(it);
        continue;
      }
    } else if (auto* r = std::get_if<MethodReading>(&it->second)) {
      if (auto next = step_method(app, ws, it->first, *r)) it->second = std::move(*next);
    }
    ++it;
  }
}

// Ends a call without a server result. Clearing calling frees the button, and clearing request
// keeps apply_call_answers from looking for an answer.
void end_call(CallFormState& f, std::string error) {
  CallOutcome o;
  o.error = std::move(error);
  f.outcome = std::move(o);
  f.calling = false;
  f.request.reset();
  f.sent.reset();
}

void send_calls(App& app, WriteState& ws) {
  for (auto& [key, form] : ws.calls) {
    if (!form.requested) continue;
    // The request is taken out before the checks, so a call is tried once: one that is refused
    // here is not sent by itself later.
    RequestedCall call = std::move(*form.requested);
    form.requested.reset();
    const WriteConnection now = write_connection(app, key.connection);
    if (now.guard == WriteGuard::ReadOnly) {
      end_call(form, "This connection is read-only: the call was not sent.");
      continue;
    }
    // Catches a call recorded before the connection became a live plant; only confirm_call sets
    // confirmed.
    if (now.guard == WriteGuard::LivePlant && !call.confirmed) {
      end_call(form, "This connection is a live plant: a call needs its confirmation.");
      continue;
    }
    const auto conn = engine_conn(app, key.connection);
    if (!conn) {
      end_call(form, "There is no live session to call on.");
      continue;
    }
    const RequestId id = app.live->next_request();
    if (!app.send(opc_engine::cmd::Call{*conn, id, call.object, key.node, std::move(call.inputs)})) {
      end_call(form, "There is no live session to call on.");
      continue;
    }
    form.calling = true;
    // From here on apply_call_answers looks for the answer under this id.
    form.request = id;
    form.sent = app.now();
  }
}

void apply_call_answers(App& app, WriteState& ws) {
  for (auto& [key, form] : ws.calls) {
    // A form can be marked as calling without an id while its request still waits to be sent.
    if (!form.calling || !form.request) continue;
    Looked l = look(app, key.connection, *form.request, form.sent.value_or(app.now()), ws.answer_deadline);
    if (l.seen == Seen::Waiting) continue;
    // Read before end_call or the success branch clears the send time.
    const std::uint64_t ms = elapsed_ms(app, form.sent);
    const std::string& method = form.method_name;
    auto not_called = [&](std::string text) {
      // end_call gets a copy because the notice needs the text too. It also creates the outcome,
      // so the duration can be set only after it.
      end_call(form, text);
      form.outcome->duration_ms = ms;
      ws.notices.push_back({fmt::format("{} was not called", method), std::move(text), kCircleX, true});
    };
    if (l.seen == Seen::Gone) {
      not_called("The session is gone: the method was called or not, this cannot say.");
    } else if (l.seen == Seen::Late) {
      not_called("No answer came in time: the method was called or not, this cannot say.");
    } else if (const auto* f = opc_engine::failed(*l.answer)) {
      not_called(error_text(*f));
    } else if (const auto* c = std::get_if<opc_engine::answer::Called>(&*l.answer)) {
      CallOutcome o;
      o.status = c->status.code;
      // One code for each input result the server gave, in the server's order, so a refused
      // argument can be told from the others.
      for (const auto& s : c->input_results) o.input_results.push_back(s.code);
      o.outputs = c->outputs;
      o.duration_ms = ms;
      form.outcome = std::move(o);
      form.calling = false;
      form.request.reset();
      form.sent.reset();
      const std::string label = opc_core::status_code_label(c->status.code);
      // A refusal by the server still leaves a full outcome with status and input results; only
      // the notice differs.
      if (good(c->status.code)) {
        ws.notices.push_back({fmt::format("{} called", method), fmt::format("{} \xC2\xB7 {}", form.connection_name, label), kCheckCircle});
      } else {
        ws.notices.push_back({fmt::format("{} refused", method), label, kCircleX, true});
      }
    } else {
      not_called("The engine answered something else.");
    }
  }
}

}  // namespace

// Builds the connection's settings from defaults, then the server list, then the saved profile,
// each overriding the one before. The senders call it again right before sending, so a guard
// changed after the click still counts.
WriteConnection write_connection(const App& app, const std::string& key) {
  WriteConnection c;
  c.key = key;
  c.name = key;
  c.identity = "Anonymous";
  if (const ServerEntry* s = find_server(app.servers, key)) {
    c.name = s->name;
    c.endpoint_url = s->url;
    c.colour = s->colour;
    // A guard number above 2 is treated as 2, so the cast never gives a value beyond that.
    c.guard = static_cast<WriteGuard>(std::min<std::uint8_t>(s->guard, 2));
    // A connection with no saved profile (the bench simulator's) is known by its session's
    // login: the bench logs in as its operator, not anonymously.
    if (!s->login_text.empty()) c.identity = s->login_text;
  }
  if (const store::Profile* p = profile_of(app, key)) {
    c.confirm_writes = p->safety.confirm_writes;
    c.read_back = p->safety.read_back;
    // The saved safety settings count even when the server list has not caught up yet.
    if (p->safety.read_only) {
      c.guard = WriteGuard::ReadOnly;
    } else if (p->safety.live_plant && c.guard == WriteGuard::None) {
      // Only raises a guard of None. A connection the server list marks as read-only keeps that
      // stricter guard.
      c.guard = WriteGuard::LivePlant;
    }
    if (const auto* u = std::get_if<store::login::UserName>(&p->login)) {
      c.identity = "User " + u->user;
    } else if (const auto* cert = std::get_if<store::login::Certificate>(&p->login)) {
      // Shows the certificate's file name without folder and extension: certs/operator.der gives
      // "X.509 operator".
      c.identity = "X.509 " + std::filesystem::path(cert->cert_path).stem().string();
    }
  }
  return c;
}

std::string status_suffix(bool present, std::uint32_t code) {
  if (!present) return "";
  // Starts with a space so that it can follow a word directly, and the result is empty when there
  // is no code.
  return fmt::format(" ({} 0x{:08X})", opc_core::status_code_label(code), code);
}

std::optional<std::pair<double, double>> range_of(const EngineValue& v) {
  // Only a Range: another structure's first sixteen bytes are not bounds.
  const auto* s = v.scalar();
  const auto* box = s ? std::get_if<opc_core::Box<opc_core::ExtensionObject>>(&s->base()) : nullptr;
  // The type id must match exactly, in namespace 0. Null, arrays and other structures give no
  // bounds.
  if (!box || !((*box)->type_id == opc_core::NodeId{0, std::uint32_t{886}})) return std::nullopt;
  return node::eu_range_bounds(v);
}

// Searches the children of every node, so the cost grows with the whole tree. If several nodes
// refer to the target, which one is returned depends on the map's order.
std::optional<opc_core::NodeId> find_referencing_node(
    const std::unordered_map<opc_core::NodeId, opc_engine::TreeNode, opc_core::NodeIdHasher>& nodes,
    const opc_core::NodeId& target) {
  for (const auto& [id, node] : nodes) {
    if (std::find(node.children.begin(), node.children.end(), target) != node.children.end()) return id;
  }
  return std::nullopt;
}

// One pass over all pending work. Each sending step comes before the step that applies its
// answers, so a new request is checked at once and then again on every later pass. A write that is
// Ready when the pass starts is sent in it.
void write_call_results(App& app, WriteState& ws) {
  read_wanted(app, ws);
  apply_attribute_answers(app, ws);
  send_write(app, ws);
  apply_write_answer(app, ws);
  read_methods(app, ws);
  apply_method_answers(app, ws);
  send_calls(app, ws);
  apply_call_answers(app, ws);
}

void move_write_notices(App& app, WriteState& ws) {
  std::vector<WriteNotice> taken;
  // The list is swapped out first, so each notice is shown once and one added meanwhile waits for
  // the next call.
  taken.swap(ws.notices);
  for (auto& n : taken) app.show_outcome_notice(std::move(n.title), std::move(n.detail), glyph(n.glyph), n.warning);
}

}  // namespace lumvar::app::shell::write
