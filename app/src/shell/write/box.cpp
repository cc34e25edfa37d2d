// The write box: a section of the item inspector drawn through the UI kit.

#include <algorithm>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/dialogs/widgets.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/write/draw.hpp"
#include "lumvar/app/shell/write/paint.hpp"
#include "lumvar/app/shell/write/results.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"
#include "ui_kit/fonts.hpp"
#include "ui_kit/text.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::write {

using ui_kit::ActionButton;
using ui_kit::Color32;
using ui_kit::FontId;
using ui_kit::Rect;
using ui_kit::Ui;

namespace {

// Shows the current value in the editor's layout with the field and the button switched off. The
// field edits a local copy that is then dropped, so nothing reaches the write state.
void disabled_row(Ui& ui, const items::ItemRow& row) {
  const float w = ui.available_width();
  Ui r = ui.child(Rect(ui.cursor(), ImVec2(ui.max_rect().Max.x, ui.cursor().y + 28)), ui_kit::Layout::left_to_right(),
                  ui.make_id("write-box-off"));
  r.spacing = ImVec2(8, 0);
  std::string text = value_edit_text(row.value);
  ui_kit::input_frame(r, text, false, false, std::max(w - 70, 60.0f), 28);
  const std::string send = glyph(0xE152);
  ActionButton b{"Write\xE2\x80\xA6"};
  b.icon = send;
  b.small = true;
  b.enabled = false;
  b.show(r);
  // The row was laid out in a child Ui; this claims its space in the parent, so the next element
  // starts below it.
  ui.allocate_rect(r.min_rect());
}

void history(Ui& ui, const WriteState& ws, const WriteConnection& c, const items::ItemRow& row) {
  const auto records = write_history_for_node(ws, c.key, row.node);
  if (records.empty()) return;
  const auto& pal = ui.palette();
  ui_kit::section_header(ui, "Writes this session", std::nullopt, false);
  ui.add_space(4);
  for (const WriteRecord* r : records) {
    std::vector<Piece> pieces;
    pieces.push_back({format_clock_time(r->at_ms) + "  ", FontId::proportional(12), pal.text_faint});
    pieces.push_back({fmt::format("{} \xE2\x86\x92 {} \xC2\xB7 ", r->before, r->written), FontId::proportional(12), pal.text});
    // A record without a status was never sent. Status 0 is Good in OPC UA; other codes, including
    // uncertain ones, take the warning colour.
    if (r->status) {
      pieces.push_back({opc_core::status_code_label(*r->status), FontId::proportional(12), *r->status == 0 ? pal.success : pal.warning});
    } else {
      pieces.push_back({"not sent", FontId::proportional(12), pal.danger});
    }
    if (r->status && !r->read_back.empty()) {
      pieces.push_back({fmt::format(" \xC2\xB7 read back {}", r->read_back), FontId::proportional(12), pal.text});
    }
    rich_label(ui, pieces, ui.available_width());
  }
}

// Draws the editable row, the preview and the action row, and requests the write when asked. The
// input is prepared twice: first from the stored text, to know which field to mark before it is
// drawn, then from the text as edited in this frame, so that the preview and the request match
// what the field shows.
void editor(Ui& ui, WriteState& ws, const WriteConnection& c, const items::ItemRow& row, const Editable& ed,
            const NodeKey& key, const std::string& node_text, std::optional<WriteAttributes> attrs) {
  const auto& pal = ui.palette();
  WriteEditor& e = write_editor_entry(ws, key, row.value);
  bool focus = false;
  // A focus request is used up by the matching node and stays pending while another node is shown.
  if (ws.focus && *ws.focus == key) {
    ws.focus.reset();
    focus = true;
  }
  bool asked = false;
  if (ws.prefill && ws.prefill->first == key) {
    // A prefill fills the field; the user still presses Write.
    e.value_text = std::move(ws.prefill->second);
    ws.prefill.reset();
    focus = true;
  }
  std::string value = e.value_text, range = e.range_text;
  // Captures by reference, so the second call picks up the edits made in between.
  auto entry = [&] {
    return WriteEntry{attrs ? attrs->eu_range : std::nullopt, value, range, row.unit, ed.array, ed.type};
  };
  const WritePreview first = prepare_write(entry());
  const auto* refused = std::get_if<PreviewRefused>(&first);
  // The start of the message decides which field is marked. If prepare_write worded its range
  // errors differently, the mark would move to the value field.
  const bool range_bad = refused && refused->message.starts_with("IndexRange");
  const std::string unit = row.unit.empty() ? std::string(edit_type_name(ed.type)) : row.unit;
  const float unit_w = text_width(FontId::proportional(12), unit);
  Ui r = ui.child(Rect(ui.cursor(), ImVec2(ui.max_rect().Max.x, ui.cursor().y + 28)), ui_kit::Layout::left_to_right(),
                  ui.make_id("write-row"));
  r.spacing = ImVec2(8, 0);
  if (ed.array) {
    plain_label(r, "IndexRange", FontId::proportional(12), pal.text_faint);
    // The separate IDs keep the range and value fields apart, as both come from the same input
    // function.
    ImGui::PushID("write-range");
    ui_kit::input_frame(r, range, range_bad, true, 64, 28);
    ImGui::PopID();
  }
  // Leaves room for the unit and the gaps: 300 available and a unit 40 wide give a field of 244,
  // and the width never drops below 60.
  const float w = std::max(r.available_width() - unit_w - 16, 60.0f);
  ImGui::PushID("write-value");
  const auto field = ui_kit::input_frame(r, value, refused && !range_bad, true, w, 28);
  ImGui::PopID();
  // Activated, not only focused: a double-click on the grid's value must leave the field
  // taking the typed keys, as a dialog's first field does.
  if (focus) dialogs::take_keyboard(field.id);
  // Pressing Enter can take the focus off the field in that same frame, so a field that has just
  // lost it counts too.
  if ((field.has_focus || field.lost_focus) && enter_pressed()) asked = true;
  plain_label(r, unit, FontId::proportional(12), pal.text_faint);
  ui.allocate_rect(r.min_rect());

  const WritePreview second = prepare_write(entry());
  if (const auto* no = std::get_if<PreviewRefused>(&second)) {
    glyph_line(ui, 0xE077, no->message, FontId::proportional(12), pal.danger);
  } else {
    const auto& ok = std::get<PreviewReady>(second);
    encoded_preview(ui, ok.bytes, 24, ok.label);
    if (ok.index_range) {
      plain_label(ui, fmt::format("Writes IndexRange \"{}\" only", *ok.index_range), FontId::proportional(12), pal.text_muted);
    }
    if (ok.eu_warning) glyph_line(ui, 0xE193, *ok.eu_warning, FontId::proportional(12), pal.warning);
  }
  // This one condition greys out the button and, further down, also stops Enter, so neither starts
  // a write while another is under way or the input is refused.
  const bool can = ready(second) && !write_under_way(ws);
  Ui act = ui.child(Rect(ui.cursor(), ImVec2(ui.max_rect().Max.x, ui.cursor().y + 28)), ui_kit::Layout::left_to_right(),
                    ui.make_id("write-actions"));
  act.spacing = ImVec2(8, 0);
  plain_label(act, "Value only: no StatusCode, no timestamps", FontId::proportional(11), pal.text_faint);
  const std::string send = glyph(0xE152);
  ActionButton b{"Write\xE2\x80\xA6"};
  b.icon = send;
  b.kind = c.guard == WriteGuard::LivePlant ? ui_kit::ButtonKind::Danger : ui_kit::ButtonKind::Primary;
  b.small = true;
  b.enabled = can;
  if (b.show(act).clicked) asked = true;
  ui.allocate_rect(act.min_rect());
  // Passes on the very preview drawn above, so the request carries the bytes the user saw.
  if (asked && can) request_write(ws, c, row, second, value, node_text);
  // The edits were made on local copies; storing them here carries them to the next frame.
  e.value_text = std::move(value);
  e.range_text = std::move(range);
}

}  // namespace

// decide_box picks exactly one state and the switch draws it. The history follows in every state,
// so earlier writes stay visible after a node stops being writable.
void write_box(Ui& ui, WriteState& ws, const WriteConnection& c, const items::ItemRow& row, const std::string& node_text) {
  const auto& pal = ui.palette();
  const NodeKey key{c.key, row.node};
  const BoxState st = decide_box(ws, c, row);
  const bool hinted = st.kind == BoxKind::Reading || st.kind == BoxKind::Editable;
  std::string hint = "WriteValue \xC2\xB7 AttributeId 13";
  if (st.kind == BoxKind::Editable && st.editable.array) hint = "array \xC2\xB7 IndexRange";
  ui_kit::section_header(ui, "Write", hinted ? std::optional<std::string_view>(hint) : std::nullopt, false);
  switch (st.kind) {
    case BoxKind::ReadOnly:
      callout(ui, 0xE0BA,
              {{fmt::format("{} is read-only.", c.name), Seg::Strong},
               {" Writes and method calls are hidden for this connection. Change it under Edit connection \xE2\x80\xBA Safety.", Seg::Plain}});
      break;
    case BoxKind::Reading:
      plain_label(ui, "Reading AccessLevel and DataType\xE2\x80\xA6", FontId::proportional(11), pal.text_faint);
      break;
    case BoxKind::Failed:
      callout(ui, 0xE077, {{"Cannot tell whether this node is writable.", Seg::Strong}, {" " + st.message, Seg::Plain}});
      break;
    case BoxKind::NotWritable:
      callout(ui, 0xE0BA,
              {{"Not writable.", Seg::Strong},
               {" The node's AccessLevel lacks CurrentWrite. The server would answer ", Seg::Plain},
               {"Bad_NotWritable", Seg::Mono},
               {".", Seg::Plain}});
      disabled_row(ui, row);
      break;
    case BoxKind::NotForUser:
      callout(ui, 0xE468,
              {{"Not for this user.", Seg::Strong},
               {fmt::format(" The node is writable, but UserAccessLevel for {} lacks CurrentWrite. The server would answer ",
                            c.identity),
                Seg::Plain},
               {"Bad_UserAccessDenied", Seg::Mono},
               {".", Seg::Plain}});
      disabled_row(ui, row);
      break;
    case BoxKind::NotEdited:
      callout(ui, 0xE0F9, {{"Not edited here.", Seg::Strong}, {" " + st.message + ".", Seg::Plain}});
      break;
    case BoxKind::Editable: {
      std::optional<WriteAttributes> attrs;
      // The stored entry may hold something other than attributes; `attrs` then stays empty and
      // the editor prepares the write without an EU range.
      if (const auto it = ws.info.find(key); it != ws.info.end()) {
        if (const auto* a = std::get_if<WriteAttributes>(&it->second)) attrs = *a;
      }
      editor(ui, ws, c, row, st.editable, key, node_text, attrs);
      break;
    }
  }
  history(ui, ws, c, row);
}

// Draws the section at `at` and returns the height it took, for the caller to place what follows.
// Below a width of 80 it returns 0 before any ID is pushed.
float inspector_write_section(App& app, ImVec2 at, float width, const std::string& connection,
                              const items::ItemRow& row, const std::string& node_text) {
  if (width < 80) return 0;
  const WriteConnection c = write_connection(app, connection);
  ImGui::SetCursorScreenPos(at);
  // Connection and node are both in the ID, so widget state does not carry over when another item
  // is selected.
  ImGui::PushID(fmt::format("write-box-{}-{}", connection, opc_core::fmt_node_id_text(row.node)).c_str());
  Ui ui = Ui::window();
  // The height is not known yet, so the area starts out far taller than needed and is cut to the
  // drawn content before end().
  ui.set_max_rect(Rect(at, ImVec2(at.x + width, at.y + 100000)));
  ui.set_cursor(at);
  ui.spacing = ImVec2(8, 8);
  write_box(ui, app.writes, c, row, node_text);
  // Includes 8 pixels of space below: content from 200 down to 352 gives 160.
  const float h = ui.min_rect().Max.y + 8 - at.y;
  ui.set_max_rect(Rect(ui.max_rect().Min, ImVec2(ui.max_rect().Max.x, ui.min_rect().Max.y)));
  ui.end();
  ImGui::PopID();
  return std::max(h, 0.0f);
}

}  // namespace lumvar::app::shell::write
