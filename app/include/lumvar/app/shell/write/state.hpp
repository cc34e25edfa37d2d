#pragma once
// What writes and method calls keep between frames: the nodes' write attributes, the write
// box's texts, the one pending write and its confirmation, the session's write history, the
// methods' arguments, the call forms and the one pending call confirmation. Window-free: the
// decisions the box, the forms and the confirmation windows make live here, tested as tables.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lumvar/app/shell/items/rows.hpp"
#include "lumvar/app/shell/write/value_entry.hpp"
#include "opc_core/value.hpp"
#include "opc_engine/model.hpp"
#include "ui_kit/palette.hpp"

namespace lumvar::app::shell::write {

using items::WriteGuard;
using Clock = std::chrono::steady_clock;

// A node (or a method) of one connection.
struct NodeKey {
  std::string connection;
  opc_core::NodeId node;
  friend bool operator==(const NodeKey&, const NodeKey&) = default;
};
struct NodeKeyHash {
  std::size_t operator()(const NodeKey& k) const;
};
template <class T>
using NodeMap = std::unordered_map<NodeKey, T, NodeKeyHash>;

// ---- Write attributes ------------------------------------------------------------------------

struct WriteAttributes {
  std::optional<std::pair<double, double>> eu_range;
  std::optional<opc_core::NodeId> data_type;
  std::int32_t value_rank = -1;
  std::uint8_t access_level = 0;
  std::uint8_t user_access_level = 0;
};
struct InfoReading {
  opc_engine::RequestId read;
  std::optional<opc_engine::RequestId> browse;
  std::optional<opc_engine::RequestId> eu_read;  // the second phase
  std::optional<WriteAttributes> attributes;     // from the first Read, once applied
  Clock::time_point sent{};
};
struct InfoFailed {
  std::string message;
  std::string session;  // the session it failed under: another session reads again
};
using NodeWriteInfo = std::variant<InfoReading, WriteAttributes, InfoFailed>;

struct WriteEditor {
  std::string value_text;
  std::string range_text;
  bool seeded = false;
};

// What a write or a call needs of its connection, read when the box or the form is drawn and
// again when the command is sent.
struct WriteConnection {
  std::string key;
  std::string name;
  std::string endpoint_url;
  std::string identity;  // "User <name>", "X.509 <subject>" or "Anonymous"
  ui_kit::Color32 colour = ui_kit::Color32::rgb(79, 162, 90);
  WriteGuard guard = WriteGuard::None;
  bool confirm_writes = true;
  bool read_back = true;
};

// ---- Results ---------------------------------------------------------------------------------

enum class SegmentKind : std::uint8_t { Plain = 0, Status = 1, Code = 2, Strong = 3 };
struct Segment {
  SegmentKind kind = SegmentKind::Plain;
  std::string text;
  friend bool operator==(const Segment&, const Segment&) = default;
};
struct ResultLine {
  std::vector<Segment> segments;
  std::uint8_t severity = 0;  // 0 in progress, 1 good, 2 warning, 3 bad
  std::string text() const;  // the segments joined
};

enum class WriteStage : std::uint8_t { AwaitingConfirmation = 0, Ready = 1, Sent = 2, Finished = 3 };

struct PendingWrite {
  WriteConnection connection;
  opc_core::NodeId node;
  std::string display_name;
  std::string short_name;
  std::string node_text;  // index form
  std::string unit;
  std::string before;
  std::string written;
  WritePreview preview;
  std::string typed;
  std::vector<ResultLine> lines;
  std::optional<opc_engine::RequestId> request;
  std::optional<Clock::time_point> sent;
  WriteStage stage = WriteStage::AwaitingConfirmation;
  bool no_confirmation = false;
  std::uint8_t decimals = 2;
};

struct WriteRecord {
  std::string display_name;
  std::string before;
  std::string written;
  std::string read_back;
  std::optional<std::string> detail;  // absent: the server answered
  std::optional<std::uint32_t> status;
  opc_core::NodeId node;
  std::int64_t at_ms = 0;
};
inline constexpr std::size_t kHistoryLimit = 200;

struct WriteNotice {
  std::string title;
  std::string detail;
  char32_t glyph = 0;
  bool warning = false;
};

// ---- Method calls ----------------------------------------------------------------------------

struct MethodArgument {
  std::string name;
  opc_core::NodeId data_type;
  std::int32_t value_rank = -1;
  std::string description;
  EditableType editable;  // inputs only
};
struct MethodReading {
  opc_engine::RequestId arguments;
  opc_engine::RequestId read;
  Clock::time_point sent{};
};
struct MethodLoaded {
  std::vector<MethodArgument> inputs;
  std::vector<MethodArgument> outputs;
  std::string description;
  bool executable = false;
  bool user_executable = false;
};
struct MethodFailed {
  std::string message;
  std::string session;
};
using MethodArguments = std::variant<MethodReading, MethodLoaded, MethodFailed>;

struct CallOutcome {
  std::optional<std::uint32_t> status;
  std::vector<std::uint32_t> input_results;
  std::vector<opc_core::EngineValue> outputs;
  std::optional<std::string> error;
  std::uint64_t duration_ms = 0;
};
struct RequestedCall {
  opc_core::NodeId object;
  std::vector<opc_core::EngineValue> inputs;
  std::string method_name;
  std::string connection_name;
  bool confirmed = false;  // the user confirmed it in the call window
};
struct CallFormState {
  std::vector<std::string> texts;
  std::optional<CallOutcome> outcome;
  std::optional<RequestedCall> requested;
  bool calling = false;
  std::optional<opc_engine::RequestId> request;
  std::optional<Clock::time_point> sent;
  std::string method_name;
  std::string connection_name;
};

struct CallInputRow {
  std::string name;
  std::string text;
  std::string type;
};
struct CallConfirmation {
  WriteConnection connection;
  opc_core::NodeId object;
  opc_core::NodeId method;
  std::string object_name;
  std::string method_name;
  std::vector<opc_core::EngineValue> inputs;
  std::vector<CallInputRow> rows;
  std::string typed;
  bool confirmed = false;
};

struct WriteState {
  NodeMap<NodeWriteInfo> info;
  std::vector<NodeKey> wanted;
  NodeMap<WriteEditor> editors;
  std::optional<NodeKey> focus;
  std::optional<std::pair<NodeKey, std::string>> prefill;
  std::optional<PendingWrite> pending;
  std::map<std::string, std::deque<WriteRecord>> history;
  bool remove_answered = false;
  // The text the write window's confirm button handed over, applied on the next frame.
  std::optional<std::string> confirm_event;
  // The write card's height, fitted to the rows it drew in the frame before (0: not drawn yet),
  // and where its rows ended and its footer began then.
  float write_card_height = 0;
  float write_rows_bottom = 0;
  float write_footer_top = 0;

  std::vector<NodeKey> method_wanted;
  NodeMap<MethodArguments> methods;
  NodeMap<CallFormState> calls;
  std::optional<CallConfirmation> call_confirmation;

  std::vector<WriteNotice> notices;
  // A read, a write or a call without an answer by then ends failed.
  std::chrono::milliseconds answer_deadline{30000};
};

// ---- The write box's decisions ---------------------------------------------------------------

enum class BoxKind : std::uint8_t { ReadOnly, Reading, Failed, NotWritable, NotForUser, NotEdited, Editable };
struct BoxState {
  BoxKind kind = BoxKind::Reading;
  std::string message;  // Failed and NotEdited
  Editable editable;    // Editable
};

// The write box's lenient type mapping: namespace-0 types 1..12, else the current value's type.
std::optional<EditType> edit_type_for(const opc_core::NodeId& data_type, const opc_core::EngineValue& current);
// What the box shows for a node this frame; asks for the attributes and drops a prefill that
// cannot be used.
BoxState decide_box(WriteState& ws, const WriteConnection& c, const items::ItemRow& row);
WriteEditor& write_editor_entry(WriteState& ws, const NodeKey& key, const opc_core::EngineValue& current);
// The node's newest records, newest first, at most four.
std::vector<const WriteRecord*> write_history_for_node(const WriteState& ws, const std::string& connection,
                                                       const opc_core::NodeId& node);
// The last browse-path element's name, else the display name.
std::string short_name_of(const items::ItemRow& row);
bool write_under_way(const WriteState& ws);
// Stores a write for the box's texts when the preview is Ready and no write is under way.
bool request_write(WriteState& ws, const WriteConnection& c, const items::ItemRow& row, const WritePreview& preview,
                   std::string written, std::string node_text);
void push_record(WriteState& ws, const std::string& connection, WriteRecord r);

// ---- Confirmation ----------------------------------------------------------------------------

// Whether the typed name satisfies the guard: no live plant, or the trimmed text equals the name.
bool typed_name_ok(WriteGuard guard, std::string_view typed, std::string_view name);
bool write_confirm_enabled(const PendingWrite& w);
// The frame's confirm step: the event's text becomes the typed text and may make the write Ready.
void apply_confirm_event(WriteState& ws);
// Cancel, close or Done: removes the write unless it is on its way.
void close_write(WriteState& ws);
bool call_confirm_enabled(const CallConfirmation& c);
// The call window's confirm: records the call and drops the confirmation.
bool confirm_call(WriteState& ws);

// ---- Call forms ------------------------------------------------------------------------------

CallFormState& call_form_state(WriteState& ws, const std::string& connection, const opc_core::NodeId& method);
void record_call_request(WriteState& ws, const std::string& connection, const opc_core::NodeId& method,
                         RequestedCall call);
// The default text of an input: "false", "0", or empty.
std::string default_input_text(const MethodArgument& a);
// Resets the texts when their count differs from the inputs'.
void ensure_input_texts(CallFormState& form, const std::vector<MethodArgument>& inputs);
struct InputCheck {
  std::optional<opc_core::EngineValue> value;
  std::string message;  // when the entry does not parse
};
std::vector<InputCheck> check_inputs(const std::vector<MethodArgument>& inputs, const std::vector<std::string>& texts);
bool inputs_valid(const std::vector<InputCheck>& checks);
// The hint beside the Call button, if any.
std::optional<std::string> call_hint(const MethodLoaded& m, const WriteConnection& c);
bool call_enabled(const MethodLoaded& m, const std::vector<InputCheck>& checks, const CallFormState& form);
// The Call press: a confirmation when the connection asks first, else the recorded call.
void press_call(WriteState& ws, const WriteConnection& c, const opc_core::NodeId& object, const std::string& object_name,
                const opc_core::NodeId& method, const std::string& method_name, const MethodLoaded& m,
                const std::vector<InputCheck>& checks, const std::vector<std::string>& texts);
// An output's value text in the outputs grid.
std::string output_value_text(const opc_core::EngineValue& v);

}  // namespace lumvar::app::shell::write
