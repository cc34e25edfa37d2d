// The write and call confirmation windows, and the frame's write step.

#include <algorithm>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/dialogs/widgets.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/write/draw.hpp"
#include "lumvar/app/shell/write/paint.hpp"
#include "lumvar/app/shell/write/results.hpp"
#include "opc_core/node_id_text.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::write {

using ui_kit::ActionButton;
using ui_kit::Color32;
using ui_kit::FontId;
using ui_kit::Rect;
using ui_kit::Ui;

namespace {

// The write card's tallest: the height it takes before its rows are known.
constexpr float kWriteCardHeight = 560;

// One labelled row: the label in an 84-point column, the content beside it.
template <class F>
void row(Ui& ui, std::string_view label, F&& content) {
  const auto& pal = ui.palette();
  const ImVec2 at = ui.cursor();
  // The content starts at 90, which leaves 6 between it and the label's 84. The label also serves
  // as the id, so two rows of one window must not share a label.
  Ui value = ui.child(Rect(ImVec2(at.x + 90, at.y), ImVec2(ui.max_rect().Max.x, at.y + 10000)), ui_kit::Layout::top_down(),
                      ui.make_id(label));
  value.spacing = ImVec2(6, 4);
  content(value);
  // The content is drawn before the row is claimed, since its height sets the row's. A single
  // short line of 14 still takes 20, which keeps the rows evenly spaced, and empty content leaves
  // a row of 20 as well.
  const float h = std::max(20.0f, value.min_rect().GetHeight());
  const auto g = ui_kit::layout_text(label, FontId::proportional(12), pal.text_faint, 84);
  g->paint(ui.painter(), ImVec2(at.x, at.y + 2));
  ui.allocate_rect(Rect(at, ImVec2(ui.max_rect().Max.x, at.y + h)));
}

// The live-plant guard: the sentence and the field bound to the typed text; true on Enter.
bool live_plant_guard(Ui& ui, const WriteConnection& c, std::string_view name, std::string& typed, bool& focused_once) {
  const auto& pal = ui.palette();
  rich_label(ui,
             {{c.name, ui_kit::font_semibold(12), pal.danger},
              {" is a live plant. Type ", FontId::proportional(12), pal.text},
              {std::string(name), ui_kit::font_mono(12), pal.text},
              {" to confirm.", FontId::proportional(12), pal.text}},
             ui.available_width());
  ImGui::PushID("live-plant-guard");
  const auto r = ui_kit::text_field(ui, typed, name, true, false, false, ui.available_width());
  ImGui::PopID();
  // The keyboard is taken once per opening. Taking it in each frame would pull the focus back
  // whenever the user clicked elsewhere in the window.
  if (!focused_once) {
    // Activated, not only focused: the name typed right after the window opens lands here.
    dialogs::take_keyboard(r.id);
    focused_once = true;
  }
  // Enter ends editing in an ImGui text field, so the field may have lost focus in the very frame
  // the key is seen; testing has_focus alone would miss that press.
  return (r.has_focus || r.lost_focus) && enter_pressed();
}

// Whether the guard's field has already taken the keyboard, kept apart for the two windows. A flag
// has to be cleared when its window goes away, or the next confirmation would open without the
// cursor in the field.
struct GuardFocus {
  bool write = false;
  bool call = false;
};
GuardFocus& guard_focus() {
  static GuardFocus g;
  return g;
}

// Draws the confirmation of the pending write through all its stages, from the question to the
// result lines. It needs ws.pending to be set. It does not send anything itself: a confirmation is
// left in ws.confirm_event for write_frame_step.
void write_window(App& app, WriteState& ws, ImVec2 screen) {
  PendingWrite& w = *ws.pending;
  const auto& pal = ui_kit::palette();
  const bool live = w.connection.guard == WriteGuard::LivePlant;
  // In these two stages the window stays open: the close button and dismissal are ignored here and
  // Cancel is disabled below, so the user remains at the window until the outcome is shown.
  const bool sent = w.stage == WriteStage::Sent || w.stage == WriteStage::Ready;
  // The card is as tall as its rows were when last measured; its first pass takes the tallest it
  // may be.
  const float height = ws.write_card_height > 0 ? ws.write_card_height : kWriteCardHeight;
  dialogs::Card card = dialogs::begin_card("##lumvar-write-confirm", screen, 520, height, "Write " + w.short_name + "?",
                                           glyph(0xE152), live ? pal.danger : pal.text_muted, true,
                                           ui_kit::mixed_heading_job("Write ", w.short_name, "?", pal.text));
  bool close = !sent && (card.close_clicked || card.dismissed);
  bool confirm = false;
  Ui outer = Ui::window();
  Ui ui = outer.child(Rect(ImVec2(card.body.Min.x + 22, card.body.Min.y + 16), ImVec2(card.body.Max.x - 22, card.body.Max.y - 8)),
                      ui_kit::Layout::top_down(), ImGui::GetID("write-rows"));
  ui.spacing = ImVec2(8, 12);
  row(ui, "Server", [&](Ui& u) { connection_summary(u, w.connection); });
  row(ui, "Node", [&](Ui& u) { plain_label(u, w.display_name, FontId::proportional(12), pal.text); });
  row(ui, "NodeId", [&](Ui& u) { ui_kit::mono_label(u, w.node_text, pal.text); });
  // Reads as old value, arrow, new value, unit. A value of 20.5 with " 21 " typed and the unit mm
  // shows as "20.5 → 21 mm"; the blanks around the typed text are trimmed for display, and
  // w.written itself is left as it is.
  row(ui, "Value", [&](Ui& u) {
    std::vector<Piece> p{{w.before, FontId::proportional(12), pal.text_muted},
                         {" \xE2\x86\x92 ", FontId::proportional(12), pal.text_faint},
                         {std::string(trim_space(w.written)), ui_kit::font_mono(12), pal.tint_3}};
    if (!w.unit.empty()) p.push_back({" " + w.unit, FontId::proportional(12), pal.text_muted});
    rich_label(u, p, u.available_width());
  });
  // Null until the preview is ready. The Variant row is then empty and the index range reads null,
  // but both rows keep their place.
  const PreviewReady* ok = ready(w.preview);
  row(ui, "Variant", [&](Ui& u) {
    if (ok) encoded_preview(u, ok->bytes, 32, ok->label);
  });
  row(ui, "WriteValue", [&](Ui& u) {
    // The index range is the only part of this row taken from the preview; it appears in quotes,
    // as in "2", or as null when the whole value is written. The rest is fixed text.
    const std::string range = ok && ok->index_range ? fmt::format("\"{}\"", *ok->index_range) : "null";
    rich_label(u,
               {{fmt::format("AttributeId 13 \xC2\xB7 IndexRange {} \xC2\xB7 DataValue 0x01 ", range), FontId::proportional(12), pal.text},
                {"value only", FontId::proportional(11), pal.text_faint}},
               u.available_width());
  });
  row(ui, "Then", [&](Ui& u) {
    plain_label(u, w.connection.read_back ? "Read Value back with MaxAge 0 and compare"
                                          : "Nothing: read back is off for this connection",
                FontId::proportional(12), pal.text);
  });
  if (ok && ok->eu_warning) result_lines(ui, {ResultLine{{{SegmentKind::Plain, *ok->eu_warning}}, 2}});
  result_lines(ui, w.lines);
  // The name is asked for only on a live plant and only before the write is confirmed. In other
  // cases the flag is cleared, so the field takes the keyboard again when the guard next appears.
  if (live && w.stage == WriteStage::AwaitingConfirmation) {
    if (live_plant_guard(ui, w.connection, w.short_name, w.typed, guard_focus().write) && write_confirm_enabled(w)) {
      confirm = true;
    }
  } else {
    guard_focus().write = false;
  }
  ws.write_rows_bottom = ui.min_rect().Max.y;
  ws.write_footer_top = card.footer.Min.y;
  // Header, the rows' margins (16 above, 8 below plus 16 of air) and the footer around the rows.
  const float fitted = std::min(kWriteCardHeight, card.header.GetHeight() + 16 + ui.min_rect().GetHeight() + 24 +
                                                      card.footer.GetHeight());
  // Rows that changed (an answer's lines, the next stage) are drawn again at once at their height:
  // the window may draw no other frame until input comes.
  if (std::abs(fitted - height) > 0.5f) ui_kit::request_discard("write card measured");
  ws.write_card_height = fitted;
  ui.end();
  // The footer is filled from the right, so the button added first stands at the right edge: Write
  // at the outside, Cancel to its left.
  Ui foot = outer.child(Rect(ImVec2(card.footer.Min.x + 18, card.footer.Min.y), ImVec2(card.footer.Max.x - 14, card.footer.Max.y)),
                        ui_kit::Layout::right_to_left(), ImGui::GetID("write-footer"));
  foot.spacing = ImVec2(8, 0);
  // A finished write can no longer be confirmed or cancelled, so Done replaces both buttons and
  // closes the window.
  if (w.stage == WriteStage::Finished) {
    ActionButton done{"Done"};
    done.kind = ui_kit::ButtonKind::Primary;
    if (done.show(foot).clicked) close = true;
  } else {
    const std::string label = "Write " + w.short_name;
    const std::string send = glyph(0xE152);
    ActionButton go{label};
    go.icon = send;
    go.kind = live ? ui_kit::ButtonKind::Danger : ui_kit::ButtonKind::Primary;
    go.enabled = write_confirm_enabled(w);
    if (go.show(foot).clicked) confirm = true;
    ActionButton cancel{"Cancel"};
    cancel.kind = ui_kit::ButtonKind::Ghost;
    cancel.enabled = !sent;
    if (cancel.show(foot).clicked) close = true;
  }
  dialogs::end_card();
  // Only the user's click or Enter confirms; the typed text goes with it.
  if (confirm) ws.confirm_event = w.typed;
  if (close) {
    close_write(ws);
    guard_focus().write = false;
  }
  // The card changes only with input or the engine's answer (the frame step asks for frames
  // while a write is out); the confirmation is taken up by the next frame, which must come.
  if (confirm) app.repaint_after(0.0);
}

// Draws the question before a method call; it needs ws.call_confirmation to be set. Unlike the
// write window it has a fixed height and no later stages: confirming or closing ends its work, and
// the outcome appears in the call form.
void call_window(WriteState& ws, ImVec2 screen) {
  CallConfirmation& c = *ws.call_confirmation;
  const auto& pal = ui_kit::palette();
  const bool live = c.connection.guard == WriteGuard::LivePlant;
  dialogs::Card card = dialogs::begin_card("##lumvar-call-confirm", screen, 520, 420,
                                           fmt::format("Call {} on {}?", c.method_name, c.object_name), glyph(0xE22D),
                                           pal.danger, true,
                                           ui_kit::mixed_heading_job("Call ", c.method_name,
                                                                     fmt::format(" on {}?", c.object_name), pal.text));
  bool close = card.close_clicked || card.dismissed;
  bool confirm = false;
  Ui outer = Ui::window();
  Ui ui = outer.child(Rect(ImVec2(card.body.Min.x + 22, card.body.Min.y + 16), ImVec2(card.body.Max.x - 22, card.body.Max.y - 8)),
                      ui_kit::Layout::top_down(), ImGui::GetID("call-rows"));
  ui.spacing = ImVec2(8, 12);
  row(ui, "Server", [&](Ui& u) { connection_summary(u, c.connection); });
  row(ui, "ObjectId", [&](Ui& u) { ui_kit::mono_label(u, opc_core::fmt_node_id_text(c.object), pal.text); });
  row(ui, "MethodId", [&](Ui& u) { ui_kit::mono_label(u, opc_core::fmt_node_id_text(c.method), pal.text); });
  row(ui, "Inputs", [&](Ui& u) {
    if (c.rows.empty()) plain_label(u, "none", FontId::proportional(12), pal.text_faint);
    for (const auto& r : c.rows) {
      rich_label(u, {{fmt::format("{} = {} ", r.name, r.text), FontId::proportional(12), pal.text},
                     {r.type, FontId::proportional(11), pal.text_faint}},
                 u.available_width());
    }
  });
  // The name has to be typed on a live plant, but the button below has the danger colour for any
  // connection.
  if (live && !c.confirmed) {
    if (live_plant_guard(ui, c.connection, c.method_name, c.typed, guard_focus().call) && call_confirm_enabled(c)) confirm = true;
  }
  ui.end();
  Ui foot = outer.child(Rect(ImVec2(card.footer.Min.x + 18, card.footer.Min.y), ImVec2(card.footer.Max.x - 14, card.footer.Max.y)),
                        ui_kit::Layout::right_to_left(), ImGui::GetID("call-footer"));
  foot.spacing = ImVec2(8, 0);
  const std::string label = "Call " + c.method_name;
  const std::string play = glyph(0xE13C);
  ActionButton go{label};
  go.icon = play;
  go.kind = ui_kit::ButtonKind::Danger;
  go.enabled = call_confirm_enabled(c);
  if (go.show(foot).clicked) confirm = true;
  ActionButton cancel{"Cancel"};
  cancel.kind = ui_kit::ButtonKind::Ghost;
  if (cancel.show(foot).clicked) close = true;
  dialogs::end_card();
  // Confirming goes before closing if both happen in one frame. Both branches may end the
  // confirmation that c refers to, so they come last, after the card is finished. The focus flag
  // is cleared in both, ready for the next call.
  if (confirm) {
    confirm_call(ws);
    guard_focus().call = false;
  } else if (close) {
    ws.call_confirmation.reset();
    guard_focus().call = false;
  }
}

}  // namespace

void confirmation_windows(App& app, ImVec2 screen) {
  WriteState& ws = app.writes;
  // A write marked no_confirmation stays pending without a window of its own.
  if (ws.pending && !ws.pending->no_confirmation) write_window(app, ws, screen);
  if (ws.call_confirmation) call_window(ws, screen);
}

// The per-frame work behind the windows. The confirmation left by the window is applied first,
// then the engine's answers are taken in, then the notices are moved on.
void write_frame_step(App& app) {
  WriteState& ws = app.writes;
  apply_confirm_event(ws);
  write_call_results(app, ws);
  move_write_notices(app, ws);
  // Tested after the steps above, so an answer taken in during this frame no longer counts as
  // outstanding. Answers arrive without user input, so while something is waiting a frame is
  // requested every 0.1 seconds; once nothing is, the requests stop and an idle window is not
  // redrawn for this.
  const bool waiting = !ws.wanted.empty() || (ws.pending && ws.pending->stage == WriteStage::Sent) ||
                       std::any_of(ws.info.begin(), ws.info.end(), [](const auto& e) { return std::holds_alternative<InfoReading>(e.second); }) ||
                       std::any_of(ws.methods.begin(), ws.methods.end(), [](const auto& e) { return std::holds_alternative<MethodReading>(e.second); }) ||
                       std::any_of(ws.calls.begin(), ws.calls.end(), [](const auto& e) { return e.second.calling; });
  if (waiting) app.repaint_after(0.1);
}

}  // namespace lumvar::app::shell::write
