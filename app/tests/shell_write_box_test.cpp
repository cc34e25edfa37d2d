// The write box's decisions, the pending write it stores, the confirmation's rules and the
// method call form's checks, without a window.

#include <gtest/gtest.h>

#include "lumvar/app/shell/write/state.hpp"

namespace lumvar::app::shell::write {
namespace {

using opc_core::EngineScalar;
using opc_core::EngineValue;

// The decision tests file attributes under the pair of "lab" and this node. The row built by
// row_of must carry the same node and conn the same key, or decide_box would find no entry and
// report Reading.
const opc_core::NodeId kNode{2, std::string("Tank.Level")};

// Two fields feed later expectations. The last browse path element, "Level", becomes the short
// name that a live plant asks the user to type, and decimals of 0 makes an Int32 41 show as "41"
// in the stored write. The display name differs from the path on purpose of the fallback check,
// where the path is removed.
items::ItemRow row_of(EngineValue v) {
  items::ItemRow r;
  r.node = kNode;
  r.display_name = "Tank level";
  r.decimals = 0;
  r.value = std::move(v);
  r.browse_path = std::vector<opc_core::QualifiedName>{{2, std::string("Tank")}, {2, std::string("Level")}};
  return r;
}

// The guard and the confirmation setting are separate inputs. Tests pair LivePlant with confirm
// set to false to show that the guard alone still forces a confirmation.
WriteConnection conn(WriteGuard g = WriteGuard::None, bool confirm = true) {
  WriteConnection c;
  c.key = "lab";
  c.name = "Lab bench PLC";
  c.identity = "Anonymous";
  c.guard = g;
  c.confirm_writes = confirm;
  return c;
}

// Both masks follow the OPC UA AccessLevel bits, where 1 is read and 2 is write, so the default 3
// allows both. The first mask is what the node allows and the second what this user may do, which
// is why 0x03 with 0x01 gives NotForUser rather than NotWritable.
WriteAttributes attrs(std::optional<opc_core::NodeId> type, std::int32_t rank, std::uint8_t access = 3,
                      std::uint8_t user = 3) {
  return WriteAttributes{std::nullopt, type, rank, access, user};
}

// Each row isolates one decision. The guard is looked at before the attributes, since a read-only
// connection answers ReadOnly even when nothing has been read. Access comes from the attributes,
// and the shape and type are settled from the attributes together with the value currently held.
TEST(WriteBox, StatesByGuardAttributesShapeAndType) {
  const EngineValue int32(EngineScalar(std::int32_t{5}));
  opc_core::VariantArray arr{opc_core::BuiltinType::Int32, std::vector<EngineScalar>{std::int32_t{1}}, {}};
  // In namespace 0 these are the standard ids of Int32, DateTime and Duration. Neither the custom
  // id nor Duration is an editable type by itself, so the box takes the type from the value: an
  // Int32 under ns=2;i=3001 is edited as Int32.
  const opc_core::NodeId i6{0, std::uint32_t{6}}, i13{0, std::uint32_t{13}}, custom{2, std::uint32_t{3001}},
      duration{0, std::uint32_t{290}};
  struct Case {
    std::string name;
    WriteGuard guard;
    std::optional<NodeWriteInfo> info;
    EngineValue value;
    BoxKind kind;
    std::string message;
    Editable editable;
  };
  // Ranks -3 and -2 leave the shape open, so the held value decides: an array gives an array
  // editor and a scalar a scalar one. Ranks 0 and 2 are refused even though the value here is a
  // scalar. A missing DataType also falls back on the value, so a Float value is enough to edit,
  // while a null value leaves no type to choose.
  const std::vector<Case> cases = {
      {"read-only before any read", WriteGuard::ReadOnly, std::nullopt, int32, BoxKind::ReadOnly, "", {}},
      {"not read yet", WriteGuard::None, std::nullopt, int32, BoxKind::Reading, "", {}},
      {"failed", WriteGuard::None, InfoFailed{"The session is gone", ""}, int32, BoxKind::Failed, "The session is gone", {}},
      {"not writable", WriteGuard::None, attrs(i6, -1, 0x01, 0x01), int32, BoxKind::NotWritable, "", {}},
      {"not for this user", WriteGuard::None, attrs(i6, -1, 0x03, 0x01), int32, BoxKind::NotForUser, "", {}},
      {"matrix", WriteGuard::None, attrs(i6, 2), int32, BoxKind::NotEdited, "ValueRank 2 (a matrix) is not edited here yet", {}},
      {"rank 0", WriteGuard::None, attrs(i6, 0), int32, BoxKind::NotEdited, "ValueRank 0 (a matrix) is not edited here yet", {}},
      {"rank -3 with an array", WriteGuard::None, attrs(i6, -3), EngineValue(arr), BoxKind::Editable, "",
       {EditType::Int32, true}},
      {"rank -2 with a scalar", WriteGuard::None, attrs(i6, -2), int32, BoxKind::Editable, "", {EditType::Int32, false}},
      {"DateTime", WriteGuard::None, attrs(i13, -1), EngineValue(EngineScalar(opc_core::DateTime{})), BoxKind::NotEdited,
       "DataType i=13 is not edited here yet", {}},
      {"custom type holding Int32", WriteGuard::None, attrs(custom, -1), int32, BoxKind::Editable, "",
       {EditType::Int32, false}},
      {"Duration holding Double", WriteGuard::None, attrs(duration, -1), EngineValue(EngineScalar(2.5)), BoxKind::Editable,
       "", {EditType::Double, false}},
      {"no DataType, null value", WriteGuard::None, attrs(std::nullopt, -1), EngineValue(), BoxKind::NotEdited,
       "The node's DataType is not known", {}},
      {"no DataType, Float value", WriteGuard::None, attrs(std::nullopt, -1), EngineValue(EngineScalar(1.0f)),
       BoxKind::Editable, "", {EditType::Float, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState ws;
    // An absent map entry, not a stored empty one, means the node has not been read, so the
    // optional is only copied in when it is set.
    if (c.info) ws.info[{"lab", kNode}] = *c.info;
    const BoxState st = decide_box(ws, conn(c.guard), row_of(c.value));
    EXPECT_EQ(st.kind, c.kind);
    EXPECT_EQ(st.message, c.message);
    // The editable field is compared for Editable rows only; the other rows carry an empty
    // placeholder that is not checked.
    if (c.kind == BoxKind::Editable) {
      EXPECT_EQ(st.editable, c.editable);
    }
    // A node not read yet is asked for once, on a read-only connection too.
    EXPECT_EQ(ws.wanted.size(), c.info ? 0u : 1u);
    // The second call stands for the next redraw. Its result is ignored because only the size of
    // the wanted list matters: it must stay at 1 for an unread node instead of growing with each
    // call.
    decide_box(ws, conn(c.guard), row_of(c.value));
    EXPECT_EQ(ws.wanted.size(), c.info ? 0u : 1u);
  }
}

// A prefill belongs to one node and waits until its editor can take it. If the box turns out not
// to be editable, keeping it would let old text turn up later, so decide_box clears it. With an
// editable box decide_box leaves it in place.
TEST(WriteBox, PrefillIsDroppedWhereItCannotBeUsed) {
  WriteState ws;
  ws.info[{"lab", kNode}] = attrs(opc_core::NodeId{0, std::uint32_t{6}}, -1, 0x01);
  ws.prefill = {NodeKey{"lab", kNode}, "7"};
  decide_box(ws, conn(), row_of(EngineValue(EngineScalar(std::int32_t{1}))));
  EXPECT_FALSE(ws.prefill.has_value());
  ws.info[{"lab", kNode}] = attrs(opc_core::NodeId{0, std::uint32_t{6}}, -1);
  // The first call has already cleared the prefill, so it is set again before the writable case.
  ws.prefill = {NodeKey{"lab", kNode}, "7"};
  decide_box(ws, conn(), row_of(EngineValue(EngineScalar(std::int32_t{1}))));
  EXPECT_TRUE(ws.prefill.has_value());
}

// Seeding depends on whether the node has an entry, not on whether its text is empty. The first
// call stores "12.5", the user clears it, and a later value of 99 must not fill the field again,
// or live updates would overwrite typing.
TEST(WriteBox, EditorIsSeededOnceAndKeepsWhatWasTyped) {
  WriteState ws;
  const NodeKey key{"lab", kNode};
  EXPECT_EQ(write_editor_entry(ws, key, EngineValue(EngineScalar(12.5))).value_text, "12.5");
  // The entry comes back by reference, so clearing the text here changes what is stored in the
  // state.
  write_editor_entry(ws, key, EngineValue(EngineScalar(12.5))).value_text.clear();
  EXPECT_EQ(write_editor_entry(ws, key, EngineValue(EngineScalar(99.0))).value_text, "");
}

TEST(WriteBox, StoredWriteAndItsStage) {
  // The fields are the EURange, the typed text, the IndexRange, the unit, the array flag and the
  // type. The second preview is a refusal, since "x" is no Int32.
  const auto preview = prepare_write({std::nullopt, "42", "", "", false, EditType::Int32});
  const auto refused = prepare_write({std::nullopt, "x", "", "", false, EditType::Int32});
  struct Case {
    WriteGuard guard;
    bool confirm;
    WriteStage stage;
  };
  // Only the first row skips the confirmation: it needs both a connection without the live plant
  // guard and the confirmation setting switched off. LivePlant with the setting off still waits.
  for (const auto& c : std::vector<Case>{{WriteGuard::None, false, WriteStage::Ready},
                                         {WriteGuard::None, true, WriteStage::AwaitingConfirmation},
                                         {WriteGuard::LivePlant, false, WriteStage::AwaitingConfirmation}}) {
    WriteState ws;
    ASSERT_TRUE(request_write(ws, conn(c.guard, c.confirm), row_of(EngineValue(EngineScalar(std::int32_t{41}))), preview,
                              "42", "ns=2;s=Tank.Level"));
    // The old value is stored as text at request time, so 41 is kept next to the new 42 whatever
    // the row shows afterwards.
    EXPECT_EQ(ws.pending->stage, c.stage);
    EXPECT_EQ(ws.pending->no_confirmation, c.stage == WriteStage::Ready);
    EXPECT_EQ(ws.pending->short_name, "Level");
    EXPECT_EQ(ws.pending->before, "41");
  }
  WriteState ws;
  // A refused preview and a read-only connection each make request_write return false. The same
  // state then accepts a good request, so neither refusal blocks the next write.
  EXPECT_FALSE(request_write(ws, conn(), row_of(EngineValue()), refused, "x", ""));
  EXPECT_FALSE(request_write(ws, conn(WriteGuard::ReadOnly), row_of(EngineValue()), preview, "42", ""));
  ASSERT_TRUE(request_write(ws, conn(), row_of(EngineValue()), preview, "42", ""));
  ws.pending->stage = WriteStage::Sent;
  EXPECT_FALSE(request_write(ws, conn(), row_of(EngineValue()), preview, "43", "")) << "one write at a time";
  // A finished write stays in the state until it is closed or replaced, and it does not hold up a
  // new request as a sent one does.
  ws.pending->stage = WriteStage::Finished;
  EXPECT_TRUE(request_write(ws, conn(), row_of(EngineValue()), preview, "43", ""));

  // Without a browse path the short name falls back to the display name.
  items::ItemRow unnamed = row_of(EngineValue());
  unnamed.browse_path.reset();
  EXPECT_EQ(short_name_of(unnamed), "Tank level");
}

TEST(WriteBox, ConfirmationRules) {
  const auto preview = prepare_write({std::nullopt, "42", "", "", false, EditType::Int32});
  struct Case {
    WriteGuard guard;
    std::string typed;
    bool enabled;
  };
  // The typed name is trimmed but compared with case: "  Level " matches "Level" and "level" does
  // not. Without the live plant guard no name is needed, so empty text confirms.
  for (const auto& c : std::vector<Case>{{WriteGuard::LivePlant, "  Level ", true},
                                         {WriteGuard::LivePlant, "level", false},
                                         {WriteGuard::LivePlant, "", false},
                                         {WriteGuard::None, "", true}}) {
    WriteState ws;
    ASSERT_TRUE(request_write(ws, conn(c.guard, true), row_of(EngineValue()), preview, "42", ""));
    ws.pending->typed = c.typed;
    EXPECT_EQ(write_confirm_enabled(*ws.pending), c.enabled) << c.typed;
    // The event gets the same text as the typed field, so the button's enabled state and the
    // applied event are judged on equal input and must agree. A failed confirmation leaves the
    // write waiting and does not drop it.
    ws.confirm_event = c.typed;
    apply_confirm_event(ws);
    EXPECT_EQ(ws.pending->stage, c.enabled ? WriteStage::Ready : WriteStage::AwaitingConfirmation) << c.typed;
  }
  // A preview that has become refused cannot be confirmed.
  WriteState ws;
  ASSERT_TRUE(request_write(ws, conn(WriteGuard::None, true), row_of(EngineValue()), preview, "42", ""));
  ws.pending->preview = prepare_write({std::nullopt, "x", "", "", false, EditType::Int32});
  // An empty string is still a set event, and without a live plant guard no name is asked for. The
  // refused preview is therefore the only thing that can hold the stage back.
  ws.confirm_event = "";
  apply_confirm_event(ws);
  EXPECT_EQ(ws.pending->stage, WriteStage::AwaitingConfirmation);
  // Close removes it unless it is on its way.
  ws.pending->stage = WriteStage::Sent;
  close_write(ws);
  EXPECT_TRUE(ws.pending.has_value());
  ws.pending->stage = WriteStage::Finished;
  close_write(ws);
  EXPECT_FALSE(ws.pending.has_value());
}

// The editable field holds either the edit type or a refusal message, taken from editable_type
// just as the form's checks expect it. An argument of type i=13 can thus be built here and is
// refused only when checked.
MethodArgument input(std::uint32_t type, std::int32_t rank, std::string name = "x") {
  MethodArgument a;
  a.name = std::move(name);
  a.data_type = {0, type};
  a.value_rank = rank;
  a.editable = editable_type(a.data_type, rank);
  return a;
}

TEST(WriteCallForm, DefaultsChecksAndTheCallPress) {
  // The order matters, as later lines index into it: Boolean, Int32, String, an Int32 array and
  // DateTime. Boolean and the scalar number start with usable texts, "false" and "0", while the
  // others start empty.
  const std::vector<MethodArgument> inputs = {input(1, -1), input(6, -1, "Count"), input(12, -1), input(6, 1),
                                              input(13, -1)};
  CallFormState form;
  ensure_input_texts(form, inputs);
  EXPECT_EQ(form.texts, (std::vector<std::string>{"false", "0", "", "", ""}));
  form.texts[1] = "7";
  ensure_input_texts(form, inputs);
  EXPECT_EQ(form.texts[1], "7") << "texts stay while the inputs are the same";

  // "1e3" would pass as a Double but not as an integer. The empty array and the DateTime fail for
  // their own reasons, so one form shows three different messages.
  form.texts[1] = "1e3";
  auto checks = check_inputs(inputs, form.texts);
  EXPECT_EQ(checks[1].message, "Int32 takes a whole number");
  EXPECT_EQ(checks[3].message, "Enter at least one value, separated by commas");
  EXPECT_EQ(checks[4].message, "DataType i=13 is not edited here yet");
  EXPECT_FALSE(inputs_valid(checks));

  const std::vector<MethodArgument> two = {input(1, -1), input(6, -1, "Count")};
  // The last two flags are Executable and UserExecutable. The call needs the user's flag, valid
  // inputs and no call already running.
  MethodLoaded m{two, {}, "", true, true};
  checks = check_inputs(two, {"true", "3"});
  ASSERT_TRUE(inputs_valid(checks));
  EXPECT_TRUE(call_enabled(m, checks, form));
  EXPECT_FALSE(call_enabled(MethodLoaded{two, {}, "", true, false}, checks, form));
  // A method without inputs has an empty check list, which counts as valid. The running call is
  // then the only thing that disables the button.
  EXPECT_FALSE(call_enabled(MethodLoaded{{}, {}, "", true, true}, {}, CallFormState{.calling = true}));
  EXPECT_TRUE(call_enabled(MethodLoaded{{}, {}, "", true, true}, {}, CallFormState{}));

  // The hints have an order: with both flags false the server-wide reason is given, and the user's
  // reason appears only when the method is executable at all. An ordinary connection gets no hint
  // even though it asks for confirmation.
  EXPECT_EQ(call_hint(MethodLoaded{two, {}, "", false, false}, conn()), "The method is not executable on this server.");
  EXPECT_EQ(call_hint(MethodLoaded{two, {}, "", true, false}, conn()),
            "UserExecutable is false for Anonymous: the server would refuse the call.");
  EXPECT_EQ(call_hint(m, conn(WriteGuard::LivePlant)),
            "Lab bench PLC is a live plant: the call asks for the method name first.");
  EXPECT_EQ(call_hint(m, conn()), std::nullopt);

  const opc_core::NodeId object{2, std::uint32_t{1}}, method{2, std::uint32_t{2}};
  // Without confirmation the call is recorded at once; otherwise a confirmation is built.
  WriteState ws;
  press_call(ws, conn(WriteGuard::None, false), object, "Filter", method, "StartBackwash", m, checks, {"true", " 3 "});
  EXPECT_TRUE(call_form_state(ws, "lab", method).calling);
  EXPECT_FALSE(ws.call_confirmation.has_value());

  // The setting is off here too, but the live plant guard still builds a confirmation. The form
  // must not be marked as calling until confirm_call succeeds, or a cancelled dialog would leave
  // it stuck.
  WriteState live;
  press_call(live, conn(WriteGuard::LivePlant, false), object, "Filter", method, "StartBackwash", m, checks,
             {"true", " 3 "});
  ASSERT_TRUE(live.call_confirmation.has_value());
  EXPECT_FALSE(call_form_state(live, "lab", method).calling);
  // The confirmation shows the trimmed text, so " 3 " appears as "3".
  EXPECT_EQ(live.call_confirmation->rows[1].text, "3");
  EXPECT_EQ(live.call_confirmation->rows[1].type, "Int32");
  EXPECT_FALSE(confirm_call(live)) << "the method name must be typed";
  live.call_confirmation->typed = "startbackwash";
  EXPECT_FALSE(confirm_call(live));
  // As with writes, outer spaces are dropped and case counts, so "startbackwash" failed just
  // above. Success moves the request from the confirmation into the form and clears the
  // confirmation, so it cannot be confirmed twice.
  live.call_confirmation->typed = " StartBackwash ";
  EXPECT_TRUE(confirm_call(live));
  EXPECT_FALSE(live.call_confirmation.has_value());
  const auto& f = call_form_state(live, "lab", method);
  ASSERT_TRUE(f.requested.has_value());
  EXPECT_TRUE(f.requested->confirmed);
  EXPECT_EQ(f.requested->inputs.size(), 2u);

  // On a read-only connection a press has no effect at all: no call is marked and no dialog is
  // built, though the inputs are valid.
  WriteState ro;
  press_call(ro, conn(WriteGuard::ReadOnly, false), object, "Filter", method, "StartBackwash", m, checks, {"true", "3"});
  EXPECT_FALSE(call_form_state(ro, "lab", method).calling);
  EXPECT_FALSE(ro.call_confirmation.has_value());
}

// An output array is summarised by its element type and count instead of being listed, and a null
// output is spelled out as "null" so that it differs from an empty text.
TEST(WriteCallForm, OutputTexts) {
  opc_core::VariantArray a{opc_core::BuiltinType::Double, std::vector<EngineScalar>{1.0, 2.0, 3.0}, {}};
  EXPECT_EQ(output_value_text(EngineValue()), "null");
  EXPECT_EQ(output_value_text(EngineValue(EngineScalar(false))), "false");
  EXPECT_EQ(output_value_text(EngineValue(a)), "Double[3]");
}

}  // namespace
}  // namespace lumvar::app::shell::write
