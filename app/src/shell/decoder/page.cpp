// The chunk decoder page: the hex field, the sample buttons, the summary of the shown message,
// its decode tree and, in the inspector panel beside it (under it in a narrow window), the hex
// dump with the clicked field's details.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/inspector_details.hpp"
#include "lumvar/app/shell/page_inspector.hpp"
#include "lumvar/app/shell/trace/pages.hpp"
#include "shell/trace/draw.hpp"

namespace lumvar::app::shell {

// Shared with the Trace view's inspector (view.cpp).
void dissect_grid(ImDrawList* dl, const char* id, ImVec2 pos, float width, float height,
                  const std::vector<trace::DissectRow>& rows, std::span<const std::uint8_t> bytes,
                  std::optional<std::size_t> selected, std::optional<std::size_t>& clicked, const ui_kit::Palette& pal);
// The parameter list has to stay the same as in the definition: a different one declares another
// overload, and the mismatch appears only when linking.
void hex_dump(ImDrawList* dl, const char* id, ImVec2 pos, float width, float height, std::span<const std::uint8_t> bytes,
              const std::vector<std::uint8_t>& classes, std::optional<std::pair<std::size_t, std::size_t>> highlight,
              std::optional<std::size_t> scroll_line, const ui_kit::Palette& pal);
void byte_class_legend(ImDrawList* dl, ImVec2 pos, const ui_kit::Palette& pal);

using namespace trace_paint;

namespace {

// ImGui calls this when the text outgrows its buffer. Resizing the string can move its storage, so
// Buf has to be pointed at the new data before returning, or ImGui would go on writing to freed
// memory.
int text_resize(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* s = static_cast<std::string*>(data->UserData);
    s->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = s->data();
  }
  return 0;
}

ui_kit::Color32 note_colour(std::uint8_t tone, const ui_kit::Palette& pal) {
  // Any tone other than 0 or 1 is drawn as danger.
  return tone == 0 ? pal.success : tone == 1 ? pal.warning : pal.danger;
}

// The side panel's content: the byte classes, the hex dump with the selected field's bytes
// lit, and the field's details. Returns the height it drew.
float chunk_inspector(ImDrawList* dl, ImVec2 at, float w, const decoder::ChunkDecoderState& state, bool reveal,
                      const opc_core::PastedMessage& m, const std::vector<trace::DissectRow>& rows, float window_h,
                      const ui_kit::Palette& pal) {
  const float left = at.x, right = at.x + w;
  float y = at.y + 12;
  byte_class_legend(dl, ImVec2(left + 12, y), pal);
  y += 22;
  // Sixteen bytes to a line, rounded up: 193 bytes take (193 + 15) / 16 = 13 lines.
  const std::size_t lines = (m.bytes.size() + 15) / 16;
  const float cap = std::clamp(window_h / 2, 160.0f, 520.0f);
  // A short dump gets just the height it needs, a long one stops at the cap. 13 lines want 13 * 20
  // + 8 = 268, which fits under the cap of 450 in a window 900 high.
  const float hex_h = std::min(cap, static_cast<float>(lines) * 20 + 8);
  std::optional<std::pair<std::size_t, std::size_t>> range;
  const trace::DissectRow* field = nullptr;
  // The index is checked against the rows before use, so a selection that does not fit them is
  // treated as none.
  if (state.selected_field && *state.selected_field < rows.size()) {
    field = &rows[*state.selected_field];
    // Both ends are limited to the message length, which keeps the highlight inside the bytes
    // given to the dump.
    range = std::make_pair(std::min(field->start, m.bytes.size()), std::min(field->end, m.bytes.size()));
  }
  std::optional<std::size_t> scroll;
  // A scroll target is passed only when a reveal was asked for; otherwise the dump would be pulled
  // back to the field on each frame.
  if (reveal && range) scroll = decoder::reveal_line(range->first);
  hex_dump(dl, "decoder-hex", ImVec2(left, y), w, hex_h, m.bytes, m.byte_classes, range, scroll, pal);
  y += hex_h + 6;
  if (!field) {
    y = details::note(dl, left, right, y, 0xE0F9, "Click a field to see its bytes.", false, pal);
    return y + 8 - at.y;
  }
  y = details::section(dl, left, right, y, field->name, "", false, pal);
  // Each call moves y down through the captured reference, so the calls below set the order on
  // screen. The run is a local that the span only borrows for the length of the call.
  auto detail = [&](std::string_view label, std::string value) {
    const details::Run run{std::move(value), ui_kit::font_mono(12), pal.text};
    y = details::row(dl, left, right, y, label, std::span(&run, 1), pal, details::Fit::Wrap);
  };
  detail("Offset", decoder::offset_text(field->start, field->end));
  if (!field->type.empty()) detail("Type", field->type);
  if (!field->value.empty()) detail("Value", field->value);
  return y + 12 - at.y;
}

}  // namespace

// Runs once per frame from top to bottom. Typed text and sample clicks are loaded before the
// result is read, so the new message is drawn in the same frame, and the references to the list,
// message and rows are taken only after that.
void chunk_decoder_page(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max) {
  const auto& pal = ui_kit::palette();
  auto& state = app.wire.decoder;
  // Both early returns below need their own PopID to balance this.
  ImGui::PushID("chunk-decoder");
  const float width = max.x - min.x;
  float y = min.y + 12;
  // The hex field: four lines of monospace text.
  ImFont* mono = ui_kit::font_for(ui_kit::font_mono(12.5f));
  // 4 lines * 12.5 * 1.3 = 65, plus 14 for padding, gives 79.
  const float field_h = 4 * 12.5f * 1.3f + 14;
  ImGui::SetCursorScreenPos(ImVec2(min.x + 12, y));
  if (mono) ImGui::PushFont(mono);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ui_kit::to_im_color(pal.input));
  ImGui::PushStyleColor(ImGuiCol_Text, ui_kit::to_im_color(pal.text));
  // ImGui edits a copy, so state.text changes only through load_text and stays in step with the
  // decoded result.
  std::string edited = state.text;
  // The size passed to ImGui includes the terminating null, hence capacity plus one.
  const bool changed = ImGui::InputTextMultiline("##hex", edited.data(), edited.capacity() + 1,
                                                 ImVec2(width - 24, field_h), ImGuiInputTextFlags_CallbackResize,
                                                 text_resize, &edited);
  // Refers to the item submitted last, so it has to be asked before any other widget is added.
  const bool text_focus = ImGui::IsItemActive();
  ImGui::PopStyleColor(2);
  if (mono) ImGui::PopFont();
  stroke(dl, ImVec2(min.x + 12, y), ImVec2(max.x - 12, y + field_h), pal.border, 4);
  // Comparing the texts avoids decoding again, and losing the selection, when the content is the
  // same. Typed text no longer counts as one of the samples, so their buttons lose the highlight.
  if (changed && edited != state.text) decoder::load_text(state, edited, decoder::kTyped);
  y += field_h + 10;

  // Samples.
  text(dl, ui_kit::font_medium(11), ImVec2(min.x + 12, y + 7), pal.text_muted, "Samples");
  float x = min.x + 12 + measure(ui_kit::font_medium(11), "Samples").x + 10;
  for (std::uint8_t s : {decoder::kPublishResponse, decoder::kReadRequest, decoder::kHello, decoder::kError,
                         decoder::kTruncated}) {
    float w = 0;
    // The buttons share one label, so the sample number is what makes their ImGui ids distinct.
    ImGui::PushID(s);
    if (small_button(dl, "##sample", ImVec2(x, y), "", decoder::sample_label(s), state.sample == s, pal, &w))
      decoder::load_text(state, decoder::sample_text(s, &app.wire.traces), s);
    ImGui::PopID();
    x += w + 4;
  }
  const std::string_view hint = "UA TCP chunk, security None (or decrypted). Spaces, colons and 0x are ignored.";
  // The hint is left out altogether when it would run past the right margin.
  if (x + 12 + measure(ui_kit::font_medium(11), hint).x < max.x - 12)
    text(dl, ui_kit::font_medium(11), ImVec2(x + 12, y + 7), pal.text_faint, hint);
  y += 36;

  // Fixed here because y keeps moving: the side panel starts at this height, and the space kept
  // for the page is measured from it.
  const ImVec2 body(min.x, y);
  if (std::holds_alternative<opc_core::PasteEmpty>(state.result) ||
      std::holds_alternative<opc_core::PasteError>(state.result)) {
    if (const auto* e = std::get_if<opc_core::PasteError>(&state.result)) {
      const std::string first = e->message() + ".";
      const std::string_view second = "Paste the bytes as hex pairs: spaces, colons, commas and 0x are ignored.";
      // Below 480 the advice moves to a second line, and the box grows from 36 to 56 to hold it.
      const bool narrow = width < 480;
      const float box_h = narrow ? 56 : 36;
      fill(dl, ImVec2(min.x + 12, y), ImVec2(max.x - 12, y + box_h), pal.surface, 6);
      stroke(dl, ImVec2(min.x + 12, y), ImVec2(max.x - 12, y + box_h), pal.border, 6);
      text(dl, ui_kit::font_medium(12), ImVec2(min.x + 24, y + 10), pal.danger, first);
      const ImVec2 at = narrow ? ImVec2(min.x + 24, y + 30)
                               : ImVec2(min.x + 36 + measure(ui_kit::font_medium(12), first).x, y + 10);
      text(dl, ui_kit::font_medium(12), at, pal.text_muted, second);
      y += box_h + 8;
    }
    trace_paint::empty_state(dl, ImVec2(min.x, y), max, glyph(0xE24A), "Paste hex",
                "A whole UA TCP chunk: MSG, HEL, ACK or ERR, as copied from Trace, Wireshark or a server log.", pal);
    ImGui::PopID();
    return;
  }
  // std::get throws for any other alternative; the empty and error cases have returned by now.
  const auto& list = std::get<std::vector<opc_core::PastedMessage>>(state.result);
  // Also covers an empty list. The same check protects the lookup in state.rows, as load_text adds
  // one entry for each message.
  if (state.selected_message >= list.size()) {
    ImGui::PopID();
    return;
  }
  const auto& m = list[state.selected_message];
  const auto& rows = state.rows[state.selected_message];
  // The side panel first, in the kit's inspector, so the page takes what it leaves.
  const bool reveal_now = state.reveal_field;
  // The flag is set at the end of a frame, after the panel has been drawn, so the scroll happens
  // on the next frame. Clearing it here makes it happen once.
  state.reveal_field = false;
  PageInspector in;
  in.id = "decoder-inspector";
  in.title = decoder::message_label(m);
  // Borrows this frame's locals by reference, so the callback must not be kept beyond this call.
  in.body = [&](ImDrawList* cdl, ImVec2 at, float w) {
    return chunk_inspector(cdl, at, w, state, reveal_now, m, rows, ImGui::GetIO().DisplaySize.y, pal);
  };
  const ImRect rest = page_inspector(body, max, in).rest;
  const float content_right = rest.Max.x;

  // Summary box.
  std::vector<std::string> error_lines;
  if (m.dissection.error)
    error_lines.push_back(fmt::format("{}. Everything up to byte {} is decoded below.", m.dissection.error->text(),
                                      m.dissection.error->position));
  const auto notes = decoder::pasted_message_notes(m);
  // Has to agree with the steps of by below. Two notes and no error give 12 + 18 + 36 + 8 = 74:
  // the size line and notes end at 10 + 20 + 36 = 66, with 8 left as the bottom margin.
  const float box_h = 12 + 18 + static_cast<float>(notes.size()) * 18 + static_cast<float>(error_lines.size()) * 18 + 8;
  fill(dl, ImVec2(min.x + 12, y), ImVec2(content_right - 12, y + box_h), pal.surface, 6);
  stroke(dl, ImVec2(min.x + 12, y), ImVec2(content_right - 12, y + box_h), pal.border, 6);
  float by = y + 10;
  text(dl, ui_kit::font_medium(12), ImVec2(min.x + 24, by), pal.text, decoder::size_line(m));
  by += 20;
  for (const auto& n : notes) {
    const auto c = note_colour(n.tone, pal);
    if (!n.icon.empty()) text(dl, ui_kit::font_icons(11), ImVec2(min.x + 24, by + 1), c, n.icon);
    // The text is indented the same with or without an icon, so the notes line up.
    paint::one_line(dl, ui_kit::font_medium(11), ImVec2(min.x + 42, by), content_right - min.x - 60, c, n.text);
    by += 18;
  }
  for (const auto& line : error_lines) {
    paint::one_line(dl, ui_kit::font_medium(11), ImVec2(min.x + 24, by), content_right - min.x - 48, pal.danger, line);
    by += 18;
  }
  y += box_h + 8;

  // Message chooser.
  if (list.size() >= 2) {
    const std::string label = fmt::format("{} messages", list.size());
    text(dl, ui_kit::font_medium(11), ImVec2(min.x + 12, y + 7), pal.text_muted, label);
    float cx = min.x + 20 + measure(ui_kit::font_medium(11), label).x;
    float cy = y;
    // At most 12 messages get a button; the rest are only counted after the last one.
    for (std::size_t i = 0; i < std::min<std::size_t>(list.size(), 12); ++i) {
      const std::string b = fmt::format("{} {}", i + 1, decoder::message_label(list[i]));
      const float bw = 20 + measure(ui_kit::font_medium(12.5f), b).x;
      if (cx + bw > content_right - 12) {
        cx = min.x + 12;
        cy += 30;
      }
      float w = 0;
      ImGui::PushID(static_cast<int>(i));
      if (small_button(dl, "##message", ImVec2(cx, cy), "", b, i == state.selected_message, pal, &w) &&
          i != state.selected_message) {
        state.selected_message = i;
        // The field index belongs to the rows of the old message. m and rows still refer to that
        // message for the rest of this frame; the new one appears on the next.
        state.selected_field.reset();
        state.reveal_field = false;
      }
      ImGui::PopID();
      cx += w + 4;
    }
    if (list.size() > 12)
      text(dl, ui_kit::font_medium(11), ImVec2(cx + 4, cy + 7), pal.text_muted, fmt::format("and {} more", list.size() - 12));
    y = cy + 34;
  }

  // The decode tree in what the panel leaves, which is at least its header and first rows.
  keep_page_content(in.id, body.y, y + kDissectHeaderHeight + kRowsKeptInView * kDissectRowHeight);
  std::optional<std::size_t> clicked;
  // Its header and at least a row, or nothing: it never reaches under the panel.
  if (rest.Max.y - y >= kDissectHeaderHeight + kDissectRowHeight) {
    dissect_grid(dl, "decoder-fields", ImVec2(min.x, y), content_right - min.x, rest.Max.y - y, rows, m.bytes,
                 state.selected_field, clicked, pal);
  }
  // A click takes precedence over an arrow key pressed in the same frame.
  if (clicked) {
    state.selected_field = clicked;
    state.reveal_field = true;
  } else {
    decoder::ArrowKey key = decoder::ArrowKey::None;
    const auto& io = ImGui::GetIO();
    // The true argument turns on key repeat, so holding the key keeps moving through the rows.
    if (ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_UpArrow], true)) key = decoder::ArrowKey::Up;
    else if (ImGui::IsKeyPressed(io.KeyMap[ImGuiKey_DownArrow], true)) key = decoder::ArrowKey::Down;
    // Arrow keys are left to whichever text field has the focus. When the selection cannot move,
    // no reveal is requested either, so the dump does not jump.
    if (auto next = decoder::field_row_navigation(state.selected_field, rows.size(), text_focus || io.WantTextInput, key)) {
      state.selected_field = next;
      state.reveal_field = true;
    }
  }
  ImGui::PopID();
}

}  // namespace lumvar::app::shell
