/*
 * Decides what the write and method-call boxes may do, as functions over WriteState that queue
 * work but send nothing to the engine. decide_box queues a node's attribute read and turns the
 * stored answer into a box kind. request_write makes the pending write, apply_confirm_event can
 * move it to Ready, and the sender in results.cpp takes it from there. A call runs likewise:
 * press_call either records the request in its form or parks a confirmation that confirm_call
 * later turns into one.
 */
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/node/value_text.hpp"
#include "lumvar/app/shell/write/state.hpp"
#include "opc_core/node_id_text.hpp"

namespace lumvar::app::shell::write {

using opc_core::EngineValue;

// The factor 31 keeps the two halves apart: with a plain XOR, a connection key equal to the node's
// text would always hash to 0.
std::size_t NodeKeyHash::operator()(const NodeKey& k) const {
  // The NodeId's text is unique per NodeId; hashing it keeps this independent of the hasher's key.
  return std::hash<std::string>{}(k.connection) ^ (std::hash<std::string>{}(opc_core::fmt_node_id_text(k.node)) * 31);
}

std::string ResultLine::text() const {
  std::string out;
  for (const auto& s : segments) out += s.text;
  return out;
}

// In namespace 0 the identifiers 1 to kEditTypeCount map to the enumerator one lower, so
// identifier 1 gives enumerator 0; the order of EditType must follow those identifiers. Any other
// data type falls back to the type of the current value, which may give no edit type.
std::optional<EditType> edit_type_for(const opc_core::NodeId& data_type, const EngineValue& current) {
  const auto* n = std::get_if<std::uint32_t>(&data_type.identifier);
  if (data_type.namespace_index == 0 && n && *n >= 1 && *n <= kEditTypeCount) return static_cast<EditType>(*n - 1);
  return edit_type_of(current);
}

namespace {

// The shape from ValueRank: scalar (false), array (true), or the message.
std::variant<bool, std::string> shape_of(std::int32_t rank, const EngineValue& current) {
  if (rank == -1) return false;
  if (rank == 1) return true;
  // Ranks -1 and 1 have already returned, so 0 and everything from 2 up get the message.
  if (rank >= 0) return fmt::format("ValueRank {} (a matrix) is not edited here yet", rank);
  // Ranks below -1 leave the shape open, so the value now in the node decides: an array is edited
  // as an array, anything else as a scalar.
  return current.array() != nullptr;
}

}  // namespace

BoxState decide_box(WriteState& ws, const WriteConnection& c, const items::ItemRow& row) {
  const NodeKey key{c.key, row.node};
  const auto it = ws.info.find(key);
  if (it == ws.info.end() && std::find(ws.wanted.begin(), ws.wanted.end(), key) == ws.wanted.end()) {
    ws.wanted.push_back(key);
  }
  BoxState st;
  auto decide = [&]() -> BoxState {
    if (c.guard == WriteGuard::ReadOnly) return {BoxKind::ReadOnly, "", {}};
    if (it == ws.info.end() || std::holds_alternative<InfoReading>(it->second)) return {BoxKind::Reading, "", {}};
    if (const auto* f = std::get_if<InfoFailed>(&it->second)) return {BoxKind::Failed, f->message, {}};
    const auto& a = std::get<WriteAttributes>(it->second);
    // Bit 0x02 is the current-write bit: an access level of 0x03 passes, 0x01 does not. The node's
    // own level comes before the user's, so a node that nobody can write is not blamed on the
    // login.
    if ((a.access_level & 0x02) == 0) return {BoxKind::NotWritable, "", {}};
    if ((a.user_access_level & 0x02) == 0) return {BoxKind::NotForUser, "", {}};
    const auto shape = shape_of(a.value_rank, row.value);
    if (const auto* m = std::get_if<std::string>(&shape)) return {BoxKind::NotEdited, *m, {}};
    std::optional<EditType> type;
    if (a.data_type) {
      type = edit_type_for(*a.data_type, row.value);
      if (!type) {
        return {BoxKind::NotEdited, fmt::format("DataType {} is not edited here yet", data_type_text(*a.data_type)), {}};
      }
    } else {
      // No DataType was read, so the current value's own type stands in; a value without an edit
      // type leaves nothing to go by.
      type = edit_type_of(row.value);
      if (!type) return {BoxKind::NotEdited, "The node's DataType is not known", {}};
    }
    return {BoxKind::Editable, "", Editable{*type, std::get<bool>(shape)}};
  };
  st = decide();
  // A prefill for this node is dropped once the box has settled on something that cannot be
  // edited. Reading keeps it, because the answer may still make the box editable.
  if (st.kind != BoxKind::Reading && st.kind != BoxKind::Editable && ws.prefill && ws.prefill->first == key) {
    ws.prefill.reset();
  }
  return st;
}

WriteEditor& write_editor_entry(WriteState& ws, const NodeKey& key, const EngineValue& current) {
  WriteEditor& e = ws.editors[key];
  // Seeding happens once for each node; later values must not overwrite what the user has typed.
  if (!e.seeded) {
    e.value_text = value_edit_text(current);
    e.seeded = true;
  }
  return e;
}

// Newest first and at most four, because the size is tested before each step. The pointers lead
// into the history ring, so they must not be kept across a push_record, which may drop the record
// they point to.
std::vector<const WriteRecord*> write_history_for_node(const WriteState& ws, const std::string& connection,
                                                       const opc_core::NodeId& node) {
  std::vector<const WriteRecord*> out;
  const auto it = ws.history.find(connection);
  if (it == ws.history.end()) return out;
  for (auto r = it->second.rbegin(); r != it->second.rend() && out.size() < 4; ++r) {
    if (r->node == node) out.push_back(&*r);
  }
  return out;
}

// Prefers the last browse path element and falls back to the display name. On a live plant this is
// the text the user has to type to confirm a write.
std::string short_name_of(const items::ItemRow& row) {
  if (row.browse_path && !row.browse_path->empty()) {
    const auto& last = row.browse_path->back();
    if (last.name && !last.name->empty()) return *last.name;
  }
  return row.display_name;
}

// AwaitingConfirmation and Finished do not count, so a new request may replace a write in either
// stage.
bool write_under_way(const WriteState& ws) {
  return ws.pending && (ws.pending->stage == WriteStage::Ready || ws.pending->stage == WriteStage::Sent);
}

// Returns false and leaves the pending write as it was when the preview is not ready, another
// write is under way or the connection is read-only.
bool request_write(WriteState& ws, const WriteConnection& c, const items::ItemRow& row, const WritePreview& preview,
                   std::string written, std::string node_text) {
  if (!ready(preview) || write_under_way(ws) || c.guard == WriteGuard::ReadOnly) return false;
  PendingWrite w;
  w.connection = c;
  w.node = row.node;
  w.display_name = row.display_name;
  w.short_name = short_name_of(row);
  w.node_text = std::move(node_text);
  w.unit = row.unit;
  w.before = !row.own_value_text.empty() ? row.own_value_text : item_value_text(row.value, std::nullopt, row.decimals).first;
  w.written = std::move(written);
  w.preview = preview;
  // Only a connection that is not a live plant and has confirm_writes off goes straight to Ready.
  // no_confirmation remembers that, so send_write can still ask if the settings change, and
  // apply_write_answer can drop the write once it is answered.
  w.stage = (c.guard != WriteGuard::LivePlant && !c.confirm_writes) ? WriteStage::Ready : WriteStage::AwaitingConfirmation;
  w.no_confirmation = w.stage == WriteStage::Ready;
  w.decimals = row.decimals;
  ws.pending = std::move(w);
  ws.write_card_height = 0;
  return true;
}

// The oldest records go first, and room is made before the push, so a connection never holds more
// than kHistoryLimit of them.
void push_record(WriteState& ws, const std::string& connection, WriteRecord r) {
  auto& ring = ws.history[connection];
  while (ring.size() >= kHistoryLimit) ring.pop_front();
  ring.push_back(std::move(r));
}

// Only a live plant asks for the name. After trim_space the comparison is exact, so "valve" does
// not confirm "Valve".
bool typed_name_ok(WriteGuard guard, std::string_view typed, std::string_view name) {
  return guard != WriteGuard::LivePlant || trim_space(typed) == name;
}

bool write_confirm_enabled(const PendingWrite& w) {
  return w.stage == WriteStage::AwaitingConfirmation && ready(w.preview) &&
         typed_name_ok(w.connection.guard, w.typed, w.short_name);
}

void apply_confirm_event(WriteState& ws) {
  if (!ws.confirm_event) return;
  std::string text = std::move(*ws.confirm_event);
  // The event is consumed even when no write is pending; otherwise old text could confirm a later
  // write.
  ws.confirm_event.reset();
  if (!ws.pending) return;
  // The text is stored before the test, since write_confirm_enabled reads it from the pending
  // write. A name that does not match stays there and the stage does not change.
  ws.pending->typed = std::move(text);
  if (write_confirm_enabled(*ws.pending)) ws.pending->stage = WriteStage::Ready;
}

void close_write(WriteState& ws) {
  // A write on its way stays until its answer: its window is what shows the outcome.
  if (ws.pending && ws.pending->stage == WriteStage::Sent) return;
  // Closing a write that is still Ready cancels it before send_write picks it up.
  ws.pending.reset();
  ws.write_card_height = 0;
}

bool call_confirm_enabled(const CallConfirmation& c) {
  return !c.confirmed && typed_name_ok(c.connection.guard, c.typed, c.method_name);
}

bool confirm_call(WriteState& ws) {
  if (!ws.call_confirmation || !call_confirm_enabled(*ws.call_confirmation)) return false;
  CallConfirmation c = std::move(*ws.call_confirmation);
  // The confirmation is taken out before the request is recorded, so a second confirm finds
  // nothing and cannot call twice.
  ws.call_confirmation.reset();
  record_call_request(ws, c.connection.key, c.method,
                      RequestedCall{c.object, std::move(c.inputs), c.method_name, c.connection.name, true});
  return true;
}

// The first use creates an empty form for this connection and method.
CallFormState& call_form_state(WriteState& ws, const std::string& connection, const opc_core::NodeId& method) {
  return ws.calls[NodeKey{connection, method}];
}

void record_call_request(WriteState& ws, const std::string& connection, const opc_core::NodeId& method,
                         RequestedCall call) {
  CallFormState& f = call_form_state(ws, connection, method);
  // The names are copied before the move below empties call.
  f.method_name = call.method_name;
  f.connection_name = call.connection_name;
  f.requested = std::move(call);
  // Set already here and not only on sending, so call_enabled blocks a second press until the call
  // has ended.
  f.calling = true;
}

// Strings, arrays and arguments that cannot be edited start empty; a Boolean starts as false and
// the other scalars as 0.
std::string default_input_text(const MethodArgument& a) {
  const auto* e = std::get_if<Editable>(&a.editable);
  if (!e || e->array || e->type == EditType::String) return "";
  return e->type == EditType::Boolean ? "false" : "0";
}

void ensure_input_texts(CallFormState& form, const std::vector<MethodArgument>& inputs) {
  // Only the count is compared, so an equal count keeps the typed texts on repeated calls.
  if (form.texts.size() == inputs.size()) return;
  form.texts.clear();
  for (const auto& a : inputs) form.texts.push_back(default_input_text(a));
}

std::vector<InputCheck> check_inputs(const std::vector<MethodArgument>& inputs, const std::vector<std::string>& texts) {
  std::vector<InputCheck> out;
  // With fewer texts than inputs the result is shorter too, and call_enabled refuses it because
  // the sizes differ.
  const std::size_t n = std::min(inputs.size(), texts.size());
  for (std::size_t i = 0; i < n; ++i) {
    InputCheck c;
    if (const auto* msg = std::get_if<std::string>(&inputs[i].editable)) {
      c.message = *msg;
    } else {
      const auto& e = std::get<Editable>(inputs[i].editable);
      if (e.array) {
        auto p = parse_array_entry(e.type, texts[i]);
        if (auto* m = std::get_if<std::string>(&p)) {
          c.message = *m;
        } else {
          opc_core::VariantArray a;
          // EditType counts from 0 and BuiltinType from 1, so Boolean goes from 0 to 1. This
          // undoes the subtraction in edit_type_for.
          a.element_type = static_cast<opc_core::BuiltinType>(static_cast<std::uint8_t>(e.type) + 1);
          a.values = std::move(std::get<std::vector<opc_core::EngineScalar>>(p));
          c.value = EngineValue(std::move(a));
        }
      } else {
        auto p = parse_scalar_entry(e.type, texts[i]);
        if (auto* m = std::get_if<std::string>(&p)) {
          c.message = *m;
        } else {
          c.value = EngineValue(std::move(std::get<opc_core::EngineScalar>(p)));
        }
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// An empty list counts as valid, so a method without inputs can be called.
bool inputs_valid(const std::vector<InputCheck>& checks) {
  return std::all_of(checks.begin(), checks.end(), [](const InputCheck& c) { return c.value.has_value(); });
}

// Gives the first reason that applies. The live plant text is only a notice; the other two go with
// a call that call_enabled refuses.
std::optional<std::string> call_hint(const MethodLoaded& m, const WriteConnection& c) {
  if (!m.executable) return std::string("The method is not executable on this server.");
  if (!m.user_executable) {
    return fmt::format("UserExecutable is false for {}: the server would refuse the call.", c.identity);
  }
  if (c.guard == WriteGuard::LivePlant) {
    return fmt::format("{} is a live plant: the call asks for the method name first.", c.name);
  }
  return std::nullopt;
}

bool call_enabled(const MethodLoaded& m, const std::vector<InputCheck>& checks, const CallFormState& form) {
  return inputs_valid(checks) && checks.size() == m.inputs.size() && m.executable && m.user_executable && !form.calling;
}

void press_call(WriteState& ws, const WriteConnection& c, const opc_core::NodeId& object, const std::string& object_name,
                const opc_core::NodeId& method, const std::string& method_name, const MethodLoaded& m,
                const std::vector<InputCheck>& checks, const std::vector<std::string>& texts) {
  if (c.guard == WriteGuard::ReadOnly || !call_enabled(m, checks, call_form_state(ws, c.key, method))) return;
  std::vector<EngineValue> inputs;
  // Every value is present here, because call_enabled required inputs_valid.
  for (const auto& ch : checks) inputs.push_back(*ch.value);
  // On this path the form is not marked as calling; that happens only when confirm_call records
  // the request.
  if (c.guard == WriteGuard::LivePlant || c.confirm_writes) {
    CallConfirmation cc;
    cc.connection = c;
    cc.object = object;
    cc.method = method;
    cc.object_name = object_name;
    cc.method_name = method_name;
    cc.inputs = std::move(inputs);
    for (std::size_t i = 0; i < m.inputs.size() && i < texts.size(); ++i) {
      cc.rows.push_back({m.inputs[i].name, std::string(trim_space(texts[i])),
                         argument_type_text(m.inputs[i].editable, m.inputs[i].data_type)});
    }
    ws.call_confirmation = std::move(cc);
    return;
  }
  // Recorded as unconfirmed: if the connection has become a live plant by the time of sending,
  // send_calls refuses it.
  record_call_request(ws, c.key, method, RequestedCall{object, std::move(inputs), method_name, c.name, false});
}

std::string output_value_text(const EngineValue& v) {
  if (v.is_null()) return "null";
  if (const auto* a = v.array()) {
    return fmt::format("{}[{}]", opc_core::builtin_type_name(static_cast<std::uint8_t>(a->element_type)),
                       a->values ? a->values->size() : 0);
  }
  // Null and arrays have returned above, so a scalar is present. An array shows only its type and
  // length, such as Int32[3].
  const auto& s = *v.scalar();
  if (const auto* b = std::get_if<bool>(&s.base())) return *b ? "true" : "false";
  return node::scalar_value_text(s);
}

}  // namespace lumvar::app::shell::write
