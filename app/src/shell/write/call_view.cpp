// The call view: the method call form in a scroll area, as a tab of its own or as the node
// page's Call tab of a method.

#include <algorithm>

#include <fmt/format.h>

#include "../chart/draw.hpp"
#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/write/draw.hpp"
#include "lumvar/app/shell/write/paint.hpp"
#include "lumvar/app/shell/write/results.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::write {

using ui_kit::ActionButton;
using ui_kit::Color32;
using ui_kit::FontId;
using ui_kit::Rect;
using ui_kit::Ui;

namespace {

void rule(Ui& ui) {
  const auto r = ui.allocate(ImVec2(ui.available_width(), 1), ui_kit::Sense::Hover);
  ui.painter().line(ImVec2(r.rect.Min.x, r.rect.Min.y + 0.5f), ImVec2(r.rect.Max.x, r.rect.Min.y + 0.5f), 1,
                    ui.palette().border_subtle);
}

// A row of cells at fixed widths; the last takes the rest.
template <class... F>
void cells(Ui& ui, std::string_view id, std::initializer_list<float> widths, F&&... paint) {
  const ImVec2 at = ui.cursor();
  // The row is at least 16 high, so a row of empty cells still takes up space.
  float x = at.x, h = 16;
  auto w = widths.begin();
  // Places one cell and moves on by its width plus a gap of 14. With widths 110, 90 and 130 and a
  // row starting at x 0, the cells start at 0, 124, 228 and 372; the fourth finds no width left in
  // the list and runs to the right edge, but is given at least 40.
  auto one = [&](auto&& f) {
    const float cw = w != widths.end() ? *w++ : std::max(40.0f, ui.max_rect().Max.x - x);
    // The 1000 is provisional room, since a cell's height is known only after it is painted. The
    // left edge goes into the id to tell the cells of one row apart, so the row's own id has to
    // differ from those of the other rows in the same parent.
    Ui cell = ui.child(Rect(ImVec2(x, at.y), ImVec2(x + cw, at.y + 1000)), ui_kit::Layout::top_down(),
                       ui.make_id(fmt::format("{}-{}", id, x)));
    f(cell);
    h = std::max(h, cell.min_rect().GetHeight());
    x += cw + 14;
  };
  (one(paint), ...);
  ui.allocate_rect(Rect(at, ImVec2(ui.max_rect().Max.x, at.y + h)));
}

// Draws a heading row and then a row per input, with the field bound to the form's own text. The
// checks were made by the caller before the fields were drawn, so the error marks judge the texts
// as they stood when the card began this frame.
void inputs_grid(Ui& ui, CallFormState& form, const MethodLoaded& m, const std::vector<InputCheck>& checks,
                 const opc_core::NodeId& method) {
  const auto& pal = ui.palette();
  const std::string mid = opc_core::fmt_node_id_text(method);
  auto head = [&](std::string_view t) { return [t, &pal](Ui& c) { plain_label(c, t, FontId::proportional(11), pal.text_faint); }; };
  cells(ui, "call-inputs-head", {110, 90, 130}, head("input"), head("DataType"), head("value"), head("description"));
  // Stops at the shorter of the two lists, so an input without a text slot gets no row and
  // form.texts is not read past its end.
  for (std::size_t i = 0; i < m.inputs.size() && i < form.texts.size(); ++i) {
    const auto& a = m.inputs[i];
    const bool editable = std::holds_alternative<Editable>(a.editable);
    // The rows' fields are 24 px high: a gap keeps two of them from touching, and the texts
    // beside a field sit on its middle.
    ui.add_space(4);
    cells(
        ui, fmt::format("call-input-{}", i), {110, 90, 130},
        [&](Ui& c) {
          c.add_space(4);
          plain_label(c, a.name, ui_kit::font_mono(12), pal.text);
        },
        [&](Ui& c) {
          c.add_space(4);
          plain_label(c, argument_type_text(a.editable, a.data_type), ui_kit::font_mono(12), pal.text_faint);
        },
        [&](Ui& c) {
          // The field's ImGui id is built from the method's NodeId and the input's index. ImGui
          // keeps editing state by id, so with the index alone the first field of one method could
          // pick up the cursor or half-typed text of another's.
          ImGui::PushID(fmt::format("{}#{}", mid, i).c_str());
          ui_kit::input_frame(c, form.texts[i], i < checks.size() && !checks[i].value, editable, 130, 24);
          ImGui::PopID();
        },
        [&](Ui& c) {
          c.add_space(4);
          plain_label(c, a.description, FontId::proportional(12), pal.text_faint);
        });
  }
}

// Shows how a call ended: the status or the error text, then the result of each input if there are
// any, then the duration. The text is laid out first on the upper layer, because the tint behind
// it needs the height of the wrapped text.
void outcome_row(Ui& ui, const CallOutcome& o) {
  const auto& pal = ui.palette();
  // The top two bits of an OPC UA status are its severity, and only 00 counts as success.
  // 0x00000000 passes, while 0x80340000 leaves 0x80000000 after the mask and fails; an uncertain
  // status such as 0x40000000 fails too. A call with no status at all is also shown as failed.
  const bool ok = o.status && (*o.status & 0xC000'0000u) == 0;
  const Color32 colour = ok ? pal.success : pal.danger;
  std::vector<Piece> p;
  if (o.status) {
    p.push_back({fmt::format("{} 0x{:08X}", opc_core::status_code_label(*o.status), *o.status), ui_kit::font_mono(12),
                 ok ? pal.text : colour});
  } else {
    p.push_back({o.error.value_or("not called"), FontId::proportional(12), colour});
  }
  if (!o.input_results.empty()) {
    p.push_back({" \xC2\xB7 InputArgumentResults [", FontId::proportional(12), pal.text_muted});
    for (std::size_t i = 0; i < o.input_results.size(); ++i) {
      if (i) p.push_back({", ", FontId::proportional(12), pal.text_muted});
      const std::uint32_t s = o.input_results[i];
      p.push_back({opc_core::status_code_label(s), ui_kit::font_mono(12), (s & 0xC000'0000u) == 0 ? pal.success : pal.danger});
    }
    p.push_back({"]", FontId::proportional(12), pal.text_muted});
  }
  p.push_back({fmt::format("  {} ms", o.duration_ms), FontId::proportional(12), pal.text_faint});
  // A splitter of its own: the row is drawn inside the card, whose frame is already on a split
  // of the window's draw list, and one splitter cannot be split twice.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  ui.add_space(ui.spacing.y);
  const ImVec2 at = ui.cursor();
  // The glyph beside the text's first line, the text wrapped in the width after it.
  Ui inner = ui.child(Rect(ImVec2(at.x + 12 + 20, at.y + 6), ImVec2(ui.max_rect().Max.x - 12, at.y + 1000)),
                      ui_kit::Layout::top_down(), ui.make_id("call-result"));
  rich_label(inner, p, inner.available_width());
  ui.painter().glyph(glyph(ok ? 0xE226 : 0xE084), ui_kit::font_icons(12), ImVec2(at.x + 12 + 6, at.y + 6 + 8), colour);
  // The frame ends 6 below the wrapped text, matching the 6 above it. The fill goes to channel 0,
  // which Merge puts beneath the text already drawn in channel 1.
  const Rect frame(at, ImVec2(ui.max_rect().Max.x, inner.min_rect().Max.y + 6));
  layers.SetCurrentChannel(dl, 0);
  // Premultiplied colour needs its channels scaled by the alpha: a channel of 255 becomes 255 * 18
  // / 255 = 18 at alpha 18, a tint of about 7 percent. A failed call gets no fill, just its
  // coloured glyph and text.
  if (ok) ui.painter().rect_filled(frame, 6, Color32::premultiplied(colour.r * 18 / 255, colour.g * 18 / 255, colour.b * 18 / 255, 18));
  layers.Merge(dl);
  ui.allocate_rect(frame);
}

// Lists the declared outputs whether or not a call has been made, so the shape of the answer can
// be seen beforehand. The values are filled in from form.outcome once there is one.
void outputs(Ui& ui, const MethodLoaded& m, const CallFormState& form) {
  const auto& pal = ui.palette();
  rich_label(ui, {{"Outputs  ", ui_kit::font_semibold(12), pal.text}, {"OutputArguments", FontId::proportional(12), pal.text_faint}},
             ui.available_width());
  rule(ui);
  if (m.outputs.empty()) {
    plain_label(ui, "No outputs", FontId::proportional(12), pal.text_faint);
    return;
  }
  auto head = [&](std::string_view t) { return [t, &pal](Ui& c) { plain_label(c, t, FontId::proportional(11), pal.text_faint); }; };
  cells(ui, "call-outputs-head", {110, 90, 130}, head("output"), head("DataType"), head("value"), head("description"));
  for (std::size_t i = 0; i < m.outputs.size(); ++i) {
    const auto& a = m.outputs[i];
    // An outcome may hold fewer values than the method declares, for instance after a failed call.
    // Rows beyond its list show a dash instead of reading past the end.
    const bool has = form.outcome && i < form.outcome->outputs.size();
    cells(
        ui, fmt::format("call-output-{}", i), {110, 90, 130},
        [&](Ui& c) { plain_label(c, a.name, ui_kit::font_mono(12), pal.text); },
        [&](Ui& c) {
          // Inputs bring their editable type along in m.inputs; for an output it is worked out
          // here from the data type and value rank, so both tables name types through the same
          // argument_type_text.
          plain_label(c, argument_type_text(editable_type(a.data_type, a.value_rank), a.data_type), ui_kit::font_mono(12),
                      pal.text_faint);
        },
        [&](Ui& c) {
          if (has) {
            plain_label(c, output_value_text(form.outcome->outputs[i]), ui_kit::font_mono(12), pal.tint_3);
          } else {
            plain_label(c, "\xE2\x80\x94", FontId::proportional(12), pal.text_faint);
          }
        },
        [&](Ui& c) { plain_label(c, a.description, FontId::proportional(12), pal.text_faint); });
  }
}

// What the form needs for one frame. The arguments pointer is borrowed from the entry in
// WriteState::methods and is null while there is no such entry, so a FormInput must not be kept
// beyond the frame or past a change that removes the entry.
struct FormInput {
  const MethodArguments* arguments = nullptr;
  std::string object_name, method_name;
  opc_core::NodeId object, method;
  WriteConnection connection;
};

// Draws the card of a method whose arguments are loaded: fields, request preview, checks, outcome,
// outputs and button. The content is drawn first and the background last, since the card's height
// depends on the content. There must be no return between Split and Merge, or the window's draw
// list would be left divided.
void card(Ui& ui, WriteState& ws, const FormInput& in, const MethodLoaded& m) {
  const auto& pal = ui.palette();
  // The form's state belongs to the pair of connection and method, so typed texts and the last
  // outcome are found again in the next frame and stay apart from those of other methods.
  CallFormState& form = call_form_state(ws, in.connection.key, in.method);
  form.method_name = in.method_name;
  form.connection_name = in.connection.name;
  // Must come before the checks and the grid: both read form.texts by the input's index.
  ensure_input_texts(form, m.inputs);
  const auto checks = check_inputs(m.inputs, form.texts);
  const bool valid = inputs_valid(checks);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  // The frame is placed by hand, so the gap to the text above is added here.
  ui.add_space(ui.spacing.y);
  const ImVec2 at = ui.cursor();
  Ui c = ui.child(Rect(ImVec2(at.x + 14, at.y + 12), ImVec2(ui.max_rect().Max.x - 14, at.y + 100000)), ui_kit::Layout::top_down(),
                  ui.make_id("call-card"));
  c.spacing = ImVec2(8, 10);
  rich_label(c,
             {{"Call  ", ui_kit::font_semibold(12), pal.text},
              {fmt::format("ObjectId {} \xC2\xB7 MethodId {}  ", opc_core::fmt_node_id_text(in.object),
                           opc_core::fmt_node_id_text(in.method)),
               ui_kit::font_mono(11), pal.text_faint},
              {fmt::format("Executable {} \xC2\xB7 UserExecutable {}", m.executable, m.user_executable),
               FontId::proportional(11), pal.text_faint}},
             c.available_width());
  rule(c);
  if (m.inputs.empty()) {
    plain_label(c, "This method takes no inputs.", FontId::proportional(12), pal.text_faint);
  } else {
    inputs_grid(c, form, m, checks, in.method);
  }
  rule(c);
  std::vector<opc_core::EngineValue> values;
  // The values are taken only when all the checks passed, because a failed check has no value to
  // dereference. Until then the list is empty and the preview below is built from the two NodeIds
  // without any inputs.
  if (valid) {
    for (const auto& ch : checks) values.push_back(*ch.value);
  }
  plain_label(c, hex_preview(call_request_bytes(in.object, in.method, values), 160), ui_kit::font_mono(11.5f), pal.text_muted);
  if (!m.inputs.empty()) {
    rule(c);
    // The loop counts checks but also indexes m.inputs, so it relies on check_inputs returning no
    // more entries than there are inputs, in the same order.
    for (std::size_t i = 0; i < checks.size(); ++i) {
      const std::string type = argument_type_text(m.inputs[i].editable, m.inputs[i].data_type);
      if (checks[i].value) {
        glyph_line(c, 0xE06C, fmt::format("{} {}", m.inputs[i].name, type), FontId::proportional(12), pal.success);
      } else {
        glyph_line(c, 0xE084, fmt::format("{}: {}", m.inputs[i].name, checks[i].message), FontId::proportional(12), pal.danger);
      }
    }
  }
  // An outcome takes precedence over the calling note: if both are set, the outcome is the one
  // shown.
  if (form.calling && !form.outcome) {
    rule(c);
    plain_label(c, "Calling\xE2\x80\xA6", FontId::proportional(12), pal.accent_text);
  } else if (form.outcome) {
    rule(c);
    outcome_row(c, *form.outcome);
  }
  outputs(c, m, form);
  Ui buttons = c.child(Rect(c.cursor(), ImVec2(c.max_rect().Max.x, c.cursor().y + 30)), ui_kit::Layout::left_to_right(),
                       c.make_id("call-buttons"));
  buttons.spacing = ImVec2(10, 0);
  const std::string label = "Call " + in.method_name;
  const std::string play = glyph(0xE13C);
  ActionButton go{label};
  go.icon = play;
  go.kind = in.connection.guard == WriteGuard::LivePlant ? ui_kit::ButtonKind::Danger : ui_kit::ButtonKind::Primary;
  // The same checks that coloured the fields and the border decide here, together with the form's
  // state, whether the button can be pressed.
  go.enabled = call_enabled(m, checks, form);
  const bool pressed = go.show(buttons).clicked;
  if (auto hint = call_hint(m, in.connection)) plain_label(buttons, *hint, FontId::proportional(11), pal.text_faint, 400);
  c.allocate_rect(buttons.min_rect());
  // The content was inset by 14 at the sides and 12 at the top; adding 12 below the last row
  // closes the frame evenly. Content that ends at y 300 gives a frame that ends at 312.
  const Rect frame(at, ImVec2(ui.max_rect().Max.x, c.min_rect().Max.y + 12));
  layers.SetCurrentChannel(dl, 0);
  const auto p = ui.painter();
  p.rect_filled(frame, 6, pal.dark ? Color32::rgb(30, 31, 34) : Color32::rgb(255, 255, 255));
  const Color32 border = pal.dark ? Color32::rgb(57, 59, 64) : Color32::rgb(228, 230, 235);
  p.rect_stroke(frame, 6, 1, valid ? border : ui_kit::mix_color(border, pal.danger, 0.55f));
  layers.Merge(dl);
  ui.allocate_rect(frame);
  // The click is kept until the card is painted and merged, so the whole card shows one state.
  // press_call gets the write state to change, and form and possibly m refer into that state, so
  // nothing is drawn from them afterwards.
  if (pressed) {
    press_call(ws, in.connection, in.object, in.object_name, in.method, in.method_name, m, checks, form.texts);
  }
}

// Draws the title and then the first state that applies: still reading, failed, read-only
// connection, or the card. A failed read is reported before the read-only notice, so on a
// read-only connection the reason for the failure can still be seen.
void method_call_form(Ui& ui, WriteState& ws, const FormInput& in) {
  const auto& pal = ui.palette();
  const MethodLoaded* loaded = in.arguments ? std::get_if<MethodLoaded>(in.arguments) : nullptr;
  std::vector<Piece> title{{fmt::format("{}.{}", in.object_name, in.method_name), ui_kit::font_semibold(12), pal.text}};
  // With the description "Resets the counter." the title goes on ": Resets the counter. Arguments
  // come from the method's "; without one it starts straight at ". Arguments". The leading
  // punctuation belongs to this piece because it follows the bold name directly.
  const std::string lead = loaded && !loaded->description.empty() ? fmt::format(": {} Arguments come from the method's ", loaded->description)
                                                                  : ". Arguments come from the method's ";
  title.push_back({lead, FontId::proportional(12), pal.text_muted});
  title.push_back({"InputArguments", ui_kit::font_mono(12), pal.text_muted});
  title.push_back({" and ", FontId::proportional(12), pal.text_muted});
  title.push_back({"OutputArguments", ui_kit::font_mono(12), pal.text_muted});
  title.push_back({" properties.", FontId::proportional(12), pal.text_muted});
  rich_label(ui, title, ui.available_width());
  if (!in.arguments || std::holds_alternative<MethodReading>(*in.arguments)) {
    plain_label(ui, "Reading the method's arguments\xE2\x80\xA6", FontId::proportional(12), pal.text_faint);
    return;
  }
  if (const auto* f = std::get_if<MethodFailed>(in.arguments)) {
    callout(ui, 0xE077, {{"Cannot read the method.", Seg::Strong}, {" " + f->message, Seg::Plain}});
    return;
  }
  if (in.connection.guard == WriteGuard::ReadOnly) {
    callout(ui, 0xE0BA,
            {{fmt::format("{} is read-only.", in.connection.name), Seg::Strong},
             {" Writes and method calls are hidden for this connection. Change it under Edit connection \xE2\x80\xBA Safety.", Seg::Plain}});
    return;
  }
  // loaded can be dereferenced here because the reading and failed states, and a null arguments
  // pointer, have all returned above. A new state added to MethodArguments would need its own
  // branch before this line.
  card(ui, ws, in, *loaded);
}

// Picks the best name at hand: the given one, then the display name of the node in the engine's
// records, then the NodeId as text. An empty string counts as no name in the first two steps, so
// the result is not blank as long as the NodeId has a text.
std::string display_name_of(const App& app, const std::string& key, const std::optional<std::string>& given,
                            const opc_core::NodeId& id) {
  if (given && !given->empty()) return *given;
  const ConnectionView* v = app.live ? app.live->view(key) : nullptr;
  if (v && app.live->shared) {
    const opc_engine::ConnId conn = v->conn;
    // The name is copied out as a string inside the read, so nothing refers to the shared records
    // once the read has ended.
    auto name = app.live->shared->read([&](const opc_engine::EngineShared& s) -> std::optional<std::string> {
      const auto* r = s.find_record(conn);
      if (!r) return std::nullopt;
      const auto n = r->nodes.find(id);
      if (n == r->nodes.end() || !n->second.display_name.text) return std::nullopt;
      return *n->second.display_name.text;
    });
    if (name && !name->empty()) return *name;
  }
  return opc_core::fmt_node_id_text(id);
}

}  // namespace

// Runs once a frame for the visible form. It asks for the method's arguments if they are not known
// yet, gathers names and connection settings, and draws the form in a scrolling child window. For
// a connection that is not among the servers it draws nothing.
void call_view(App& app, ImVec2 min, ImVec2 max, const CallViewInput& in) {
  if (!find_server(app.servers, in.connection)) return;
  WriteState& ws = app.writes;
  const NodeKey key{in.connection, in.method};
  // The view comes here every frame until the answer arrives, so a key already waiting in
  // method_wanted is not queued a second time.
  if (!ws.methods.contains(key) && std::find(ws.method_wanted.begin(), ws.method_wanted.end(), key) == ws.method_wanted.end()) {
    ws.method_wanted.push_back(key);
  }
  FormInput form;
  const auto it = ws.methods.find(key);
  form.arguments = it != ws.methods.end() ? &it->second : nullptr;
  form.object = in.object;
  form.method = in.method;
  form.object_name = display_name_of(app, in.connection, in.object_name, in.object);
  form.method_name = display_name_of(app, in.connection, in.method_name, in.method);
  form.connection = write_connection(app, in.connection);
  ImGui::SetCursorScreenPos(min);
  // The method's NodeId is part of the child window's id, so methods with different NodeIds keep
  // separate scroll positions.
  const std::string id = "##call-view-" + opc_core::fmt_node_id_text(in.method);
  ImGui::BeginChild(id.c_str(), ImVec2(max.x - min.x, max.y - min.y), false, ImGuiWindowFlags_NoBackground);
  ui_kit::raise_window();
  ImGui::SetCursorPos(ImVec2(14, 14));
  Ui ui = Ui::window();
  // The 28 is the margin of 14 on both sides. An area 1000 wide gives min(760, 972) = 760, one 600
  // wide gives 572. The height gets 100000 of extra room so the form can grow past the visible
  // area and scroll.
  const float width = std::min(760.0f, max.x - min.x - 28);
  ui.set_max_rect(Rect(ui.max_rect().Min, ImVec2(ui.max_rect().Min.x + width, ui.max_rect().Max.y + 100000)));
  ui.spacing = ImVec2(8, 14);
  method_call_form(ui, ws, form);
  ui.add_space(14);
  // Cuts the 100000 of room back to the bottom of what was drawn, before the Ui ends; otherwise
  // the empty room would count as content to scroll through.
  ui.set_max_rect(Rect(ui.max_rect().Min, ImVec2(ui.max_rect().Max.x, ui.min_rect().Max.y)));
  ui.end();
  ImGui::EndChild();
}

// Finds the object a method is called on. The method's own references are tried first: an inverse
// reference from an Object names the owner, and the first such entry wins. If they are absent or
// name none, the nodes known to the engine are searched for one that refers to the method.
std::optional<opc_core::NodeId> find_method_object(const App& app, const std::string& connection,
                                                   const opc_core::NodeId& method,
                                                   const std::optional<std::vector<opc_engine::ReferenceEntry>>& refs) {
  if (refs) {
    for (const auto& r : *refs) {
      if (!r.is_forward && r.node_class == opc_engine::NodeClassKind::Object) return r.node_id;
    }
  }
  const ConnectionView* v = app.live ? app.live->view(connection) : nullptr;
  if (!v || !app.live->shared) return std::nullopt;
  const opc_engine::ConnId conn = v->conn;
  return app.live->shared->read([&](const opc_engine::EngineShared& s) -> std::optional<opc_core::NodeId> {
    const auto* r = s.find_record(conn);
    if (!r) return std::nullopt;
    const auto m = r->nodes.find(method);
    // The search goes on only if the engine already knows this node and knows it as a Method;
    // otherwise there is no answer yet.
    if (m == r->nodes.end() || m->second.node_class != opc_engine::NodeClassKind::Method) return std::nullopt;
    return find_referencing_node(r->nodes, method);
  });
}

void method_call_tab(App& app, ImVec2 min, ImVec2 max, const std::string& connection, const opc_core::NodeId& method,
                     const std::string& method_name, const std::optional<std::vector<opc_engine::ReferenceEntry>>& refs) {
  if (const auto object = find_method_object(app, connection, method, refs)) {
    // The object's name is left out, so call_view looks it up by NodeId; the method's name is
    // passed on as the tab has it.
    call_view(app, min, max, CallViewInput{connection, *object, std::nullopt, method, method_name});
    return;
  }
  draw::empty_state(ImGui::GetWindowDrawList(), min, max, 0xE22D, fmt::format("Call {}", method_name),
                    refs ? "The object this method belongs to is not among its references."
                         : "Finding the object this method belongs to.",
                    ui_kit::palette());
}

}  // namespace lumvar::app::shell::write
