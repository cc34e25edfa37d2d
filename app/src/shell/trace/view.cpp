// The Trace view: toolbar, grid and inspector over a TraceModel, and the Trace page that feeds
// a connection's model from the engine before drawing it.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/inspector_details.hpp"
#include "lumvar/app/shell/page_inspector.hpp"
#include "lumvar/app/shell/trace/pages.hpp"
#include "shell/trace/draw.hpp"
#include "ui_kit/text.hpp"
#include "ui_kit/theme.hpp"
#include "ui_kit/ui.hpp"

namespace lumvar::app::shell {

using namespace trace_paint;
using trace::TraceColumn;
using trace::TraceModel;
using trace::MessageRow;

namespace {

// The message grid and the field grid use the same heights, and the inspector derives the field
// grid's height from them.
constexpr float kRowHeight = kDissectRowHeight;
constexpr float kHeaderHeight = kDissectHeaderHeight;

// A heading and its alignment. The width is not kept here: trace_column_widths supplies it by the
// enum's value.
struct Column {
  TraceColumn column;
  const char* title;
  bool right;
};
// The order here is the drawing order, for the headings and for the cells.
constexpr Column kColumns[] = {
    {TraceColumn::Time, "time", false},      {TraceColumn::Direction, "", false},
    {TraceColumn::Service, "service", false}, {TraceColumn::Handle, "handle", true},
    {TraceColumn::Summary, "summary", false}, {TraceColumn::Size, "bytes", true},
    {TraceColumn::Latency, "ms", true},       {TraceColumn::Status, "status", false},
};

bool arrow_pressed(ImGuiKey key) {
  // KeyMap gives a negative index for a key the platform layer has not mapped, and IsKeyPressed
  // must not get one. The true lets a held key repeat.
  const int idx = ImGui::GetIO().KeyMap[key];
  return idx >= 0 && ImGui::IsKeyPressed(idx, true);
}

// Toolbar row 1: the service-group segments, Problems only, and Pause / Follow.
void toolbar(ImDrawList* dl, ImVec2 min, float width, TraceModel& model, trace::TraceScopeState& scope, bool whole,
             const ui_kit::Palette& pal) {
  // Taken from the scope itself and not from the copy trace_view makes for a held press, so the
  // counts go on rising while a row is pressed.
  const auto& counts = model.group_counts(scope);
  float x = min.x + 12;
  const float y = min.y + 6;
  // Below 640 px the counts and the two button labels go, leaving those buttons with their icons.
  const bool compact = width < 640;
  // A subscription's trace has no segments, as visible_rows puts the Publish group in place of the
  // filter there.
  if (whole) {
    struct Segment {
      std::uint8_t value;
      std::string label;
    };
    const auto n = [](std::uint64_t v) { return format_number_grouped(static_cast<double>(v), 0); };
    const Segment segments[] = {{trace::kFilterAll, "All"},
                                {0, compact ? "Publish" : "Publish " + n(counts.publish)},
                                {1, compact ? "Read / Write" : "Read / Write " + n(counts.read_write)},
                                {2, compact ? "Browse / Call" : "Browse / Call " + n(counts.browse_call)}};
    for (const auto& s : segments) {
      float w = 0;
      // The segments share one button id, so the value pushed here is what tells them apart.
      ImGui::PushID(s.value);
      if (small_button(dl, "##segment", ImVec2(x, y), "", s.label, scope.filter == s.value, pal, &w, 28))
        scope.filter = s.value;
      ImGui::PopID();
      x += w + 2;
    }
    x += 10;
  }
  float w = 0;
  if (small_button(dl, "##problems", ImVec2(x, y + 1), glyph(0xE193), compact ? "" : "Problems only",
                   scope.problems_only, pal, &w))
    scope.problems_only = !scope.problems_only;
  x += w + 6;
  const bool paused = scope.paused_at.has_value();
  if (small_button(dl, "##follow", ImVec2(x, y + 1), glyph(paused ? 0xE13C : 0xE12E),
                   compact ? "" : (paused ? "Follow" : "Pause"), paused, pal, &w)) {
    if (paused) scope.paused_at.reset();
    else scope.paused_at = model.next_row_number();
  }
}

// Toolbar row 2: counts, the paused badge and the channel's security.
void status_row(ImDrawList* dl, ImVec2 min, float width, const TraceModel& model, const trace::TraceScopeState& scope,
                std::size_t visible, std::optional<std::uint32_t> sub, const ui_kit::Palette& pal) {
  // Each piece of text is measured and moves x on, so the row closes up when the paused badge is
  // absent.
  const float y = min.y + 9;
  float x = min.x + 12;
  const auto f = ui_kit::font_medium(12);
  const std::string count = format_number_grouped(static_cast<double>(visible), 0);
  text(dl, f, ImVec2(x, y), pal.text, count);
  x += measure(f, count).x + 4;
  const std::string what = sub ? fmt::format("messages for subscription {}", *sub) : std::string("messages");
  text(dl, f, ImVec2(x, y), pal.text_muted, what);
  x += measure(f, what).x + 12;
  // Counts the rows the model holds, while the first number counts those that pass the filters.
  const std::string kept =
      fmt::format("{} kept · newest first", format_number_grouped(static_cast<double>(model.rows().size()), 0));
  text(dl, f, ImVec2(x, y), pal.text_muted, kept);
  x += measure(f, kept).x + 12;
  if (scope.paused_at) {
    text(dl, ui_kit::font_icons(12), ImVec2(x, y), pal.warning, glyph(0xE12E));
    text(dl, f, ImVec2(x + 16, y), pal.warning, "paused");
    x += 16 + measure(f, "paused").x + 12;
  }
  static constexpr std::string_view security[] = {"no security: this is the wire", "signed, not encrypted",
                                                  "bytes on the wire, encrypted · shown as the client encoded them"};
  // The clamp keeps the index inside the three texts; a mode above 2 reads like 2.
  const std::uint8_t mode = std::min<std::uint8_t>(model.security_mode, 2);
  // The note comes last and is left out when no more than 40 px remain.
  if (x + 40 < min.x + width) {
    text(dl, ui_kit::font_icons(12), ImVec2(x, y), pal.text_faint, glyph(mode == 0 ? 0xE10C : 0xE10B));
    paint::one_line(dl, f, ImVec2(x + 16, y), min.x + width - x - 28, pal.text_faint, security[mode]);
  }
}

// What the user asked for while the panel was being drawn. The drawing code just records it, and
// trace_view acts on it afterwards, so selection and scope do not change halfway through the
// panel.
struct InspectorRequests {
  std::optional<std::size_t> clicked_field;
  std::optional<std::uint64_t> follow_row;
  bool copy_hex = false;
  bool open_in_decoder = false;
};

}  // namespace

// The decode-tree grid rows shared with the chunk decoder page: off, field, value, bytes.
void dissect_grid(ImDrawList* dl, const char* id, ImVec2 pos, float width, float height,
                  const std::vector<trace::DissectRow>& rows, std::span<const std::uint8_t> bytes,
                  std::optional<std::size_t> selected, std::optional<std::size_t>& clicked, const ui_kit::Palette& pal) {
  // These four add up to 378, and the same numbers are written out again in the sum for spare
  // below. Change both together.
  const float widths[] = {42, 160, 98, 78};
  const char* heads[] = {"off", "field", "value", "bytes"};
  float x = pos.x;
  // The value column takes what is left, the rows' scroll bar given its width: narrower than its
  // own 98 px (to 40 at least) when the grid is, so that the bytes column ends where the rows
  // can be seen.
  const bool scrolls = static_cast<float>(rows.size()) * kRowHeight > height - kHeaderHeight;
  const float inner = width - (scrolls ? ImGui::GetStyle().ScrollbarSize : 0);
  // At 500 px with a 14 px scroll bar, 108 is spare and the value column becomes 206. At 330 px
  // without one, spare is -48 and the column shrinks to 50.
  const float spare = std::max(40.0f - 98, inner - 42 - 160 - 98 - 78);
  for (int i = 0; i < 4; ++i) {
    text(dl, ui_kit::font_medium(12), ImVec2(x + 6, pos.y + 8), pal.text_muted, heads[i]);
    x += widths[i] + (i == 2 ? spare : 0);
  }
  hline(dl, pos.x, pos.x + width, pos.y + kHeaderHeight - 1, pal.border);
  ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + kHeaderHeight));
  // ImGui reads a child size of zero or less as a request for the remaining space, so the height
  // is kept at 1 or more.
  ImGui::BeginChild(id, ImVec2(width, std::max(1.0f, height - kHeaderHeight)), false);
  ImDrawList* cdl = ImGui::GetWindowDrawList();
  // The cursor position already includes the scroll offset, so row positions counted from it need
  // no further correction.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float top = ImGui::GetScrollY();
  const float visible_h = ImGui::GetWindowHeight();
  // Just the rows in view are drawn. Scrolled to 60 in a window 222 high, that is from row 2 up to
  // and including row 12, the last being one to spare.
  const std::size_t first = static_cast<std::size_t>(std::max(0.0f, std::floor(top / kRowHeight)));
  const std::size_t last = std::min(rows.size(), static_cast<std::size_t>(std::ceil((top + visible_h) / kRowHeight)) + 1);
  for (std::size_t i = first; i < last; ++i) {
    const auto& r = rows[i];
    const float y = origin.y + static_cast<float>(i) * kRowHeight;
    // The rows share one button id, and the pushed index makes it unique.
    ImGui::PushID(static_cast<int>(i));
    bool hovered = false;
    // clicked is written on a click and otherwise left alone, so the caller has to pass it in
    // empty.
    if (hit("##field", ImVec2(origin.x, y), ImVec2(origin.x + width, y + kRowHeight), &hovered)) clicked = i;
    ImGui::PopID();
    if (selected == i) fill(cdl, ImVec2(origin.x, y), ImVec2(origin.x + width, y + kRowHeight), pal.selection);
    else if (hovered) fill(cdl, ImVec2(origin.x, y), ImVec2(origin.x + width, y + kRowHeight), pal.hover);
    const float ty = y + 6;
    // A cell's text is cut with "…" where it does not fit, and shown whole while the pointer rests
    // on the cell.
    const float mouse_x = ImGui::GetIO().MousePos.x;
    // Lays the text out between text_x and 2 px short of the right edge. The pointer is compared
    // with the cell's own edges because hovered covers the whole row; without that, each cut cell
    // in the row would show its tooltip at once.
    auto cell = [&](float left, float right, float text_x, float dy, ui_kit::LayoutJob job, std::string_view whole) {
      job.wrap_width = std::max(0.0f, right - 2 - text_x);
      const ui_kit::Galley g = ui_kit::layout(job);
      g.paint(ui_kit::Painter{cdl, 1.0f}, ImVec2(std::round(text_x), std::round(ty + dy)));
      if (g.elided) {
        paint::tooltip(ImVec2(left, y), ImVec2(right, y + kRowHeight),
                       hovered && mouse_x >= left && mouse_x < right, whole);
      }
    };
    auto line = [](std::string_view s, const ui_kit::FontId& f, Color32 c) {
      return ui_kit::LayoutJob::single_line(s, ui_kit::TextFormat{f, c}, 0);
    };
    float cx = origin.x;
    text(cdl, ui_kit::font_mono(12), ImVec2(cx + 6, ty), pal.text_faint, std::to_string(r.start));
    cx += widths[0];
    // Depth moves the field name by 12 px a level; the other columns stay in line.
    const float indent = static_cast<float>(r.depth) * 12;
    ui_kit::LayoutJob field = line(r.name, ui_kit::font_medium(12), r.group ? pal.text : pal.text_muted);
    std::string field_text = r.name;
    if (!r.group && !r.type.empty()) {
      field.append(r.type, 6, ui_kit::TextFormat{ui_kit::font_medium(10.5f), pal.text_faint});
      field_text += " " + r.type;
    }
    cell(cx, cx + widths[1], cx + 6 + indent, 0, std::move(field), field_text);
    cx += widths[1];
    cell(cx, cx + widths[2] + spare, cx + 6, 0, line(r.value, ui_kit::font_mono(12), r.group ? pal.text_faint : pal.text),
         r.value);
    cx += widths[2] + spare;
    // The start is checked before subspan, which may not begin past the end of the data.
    if (!r.group && r.start < bytes.size()) {
      // At most ten bytes are shown. A field from 20 to 48 shows bytes 20 to 29 and then the
      // ellipsis.
      const std::size_t end = std::min({r.end, r.start + 10, bytes.size()});
      std::string hex = trace::hex_text(bytes.subspan(r.start, end - r.start));
      if (r.end > r.start + 10) hex += " \xE2\x80\xA6";
      cell(cx, cx + widths[3], cx + 6, 1, line(hex, ui_kit::font_mono(11), pal.text_muted), hex);
    }
  }
  // The click areas moved the cursor, so it goes back to the origin. The dummy then claims the
  // height of the whole list, which gives the scroll bar its range though few rows were drawn.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(width, static_cast<float>(rows.size()) * kRowHeight));
  ImGui::EndChild();
}

// The hex dump: 16 bytes a line, coloured by class, the highlighted range on an accent tint.
void hex_dump(ImDrawList* dl, const char* id, ImVec2 pos, float width, float height, std::span<const std::uint8_t> bytes,
              const std::vector<std::uint8_t>& classes, std::optional<std::pair<std::size_t, std::size_t>> highlight,
              std::optional<std::size_t> scroll_line, const ui_kit::Palette& pal) {
  (void)dl;
  ImGui::SetCursorScreenPos(pos);
  ImGui::BeginChild(id, ImVec2(width, std::max(1.0f, height)), false);
  // ImGui applies the new position at the window's next Begin, so this frame still draws at the
  // old one. A caller that passed a line in each frame would keep the user from scrolling. The 20
  // is the line height, which is repeated below and in inspector_body.
  if (scroll_line) ImGui::SetScrollY(static_cast<float>(*scroll_line) * 20);
  ImDrawList* cdl = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // Rounded up, so a part line counts: 33 bytes need 3 lines, and no bytes need none.
  const std::size_t lines = (bytes.size() + 15) / 16;
  const float top = ImGui::GetScrollY();
  const std::size_t first = static_cast<std::size_t>(std::max(0.0f, std::floor(top / 20)));
  const std::size_t last = std::min(lines, static_cast<std::size_t>(std::ceil((top + height) / 20)) + 1);
  const auto f = ui_kit::font_mono(12);
  // The cell includes the space after the digits and the pair does not. The highlight uses the
  // first to bridge the gap to the next byte and the second to end after the last.
  const float cell = measure(f, "00 ").x;
  const float pair = measure(f, "00").x;
  const auto tint = pal.accent;
  // Scaling alpha by the same factor as the colours keeps the result premultiplied; scaling alpha
  // alone would break that form.
  const ui_kit::Color32 highlight_fill = ui_kit::Color32::premultiplied(
      static_cast<std::uint8_t>(std::lround(tint.r * 0.28)), static_cast<std::uint8_t>(std::lround(tint.g * 0.28)),
      static_cast<std::uint8_t>(std::lround(tint.b * 0.28)), static_cast<std::uint8_t>(std::lround(tint.a * 0.28)));
  for (std::size_t k = first; k < last; ++k) {
    const float y = origin.y + 4 + static_cast<float>(k) * 20;
    const std::size_t end = std::min(bytes.size(), 16 * k + 16);
    for (std::size_t i = 16 * k; i < end; ++i) {
      const float x = origin.x + 8 + static_cast<float>(i - 16 * k) * cell;
      // The range is half open: its second value is the first byte outside it.
      const bool in = highlight && highlight->first <= i && i < highlight->second;
      if (in) {
        // A highlight must stop at the line's end as well as at its own. For the range 14 to 18,
        // byte 14 fills across to 15, 15 ends the first line, and 16 and 17 go on in the next.
        const bool next_in = i + 1 < end && i + 1 < highlight->second;
        fill(cdl, ImVec2(x - 1, y - 2), ImVec2(x + (next_in ? cell : pair) + 1, y + 16), highlight_fill);
      }
      // A class list shorter than the data is allowed; bytes beyond it get class 0, the muted
      // colour.
      const std::uint8_t c = i < classes.size() ? classes[i] : 0;
      text(cdl, f, ImVec2(x, y), in ? pal.text : byte_class_colour(c, pal), fmt::format("{:02X}", bytes[i]));
    }
  }
  ImGui::SetCursorScreenPos(origin);
  // The extra 8 px are the 4 above the first line and 4 below the last.
  ImGui::Dummy(ImVec2(width, static_cast<float>(lines) * 20 + 8));
  ImGui::EndChild();
}

void byte_class_legend(ImDrawList* dl, ImVec2 pos, const ui_kit::Palette& pal) {
  // Word c - 1 names class c, so the order must match the numbers byte_class_map assigns. Class 0
  // has no entry.
  const char* words[] = {"header", "sequence", "TypeId", "time", "status"};
  float x = pos.x;
  for (std::uint8_t c = 1; c <= 5; ++c) {
    text(dl, ui_kit::font_medium(10.5f), ImVec2(x, pos.y), byte_class_colour(c, pal), words[c - 1]);
    x += measure(ui_kit::font_medium(10.5f), words[c - 1]).x + 10;
  }
}

namespace {

// The trace inspector's body at `o`, `w` wide, into the panel body's draw list `cdl`; returns the
// height it drew and fills the requests.
float inspector_body(ImDrawList* cdl, ImVec2 o, float w, const trace::InspectorTexts& t, const MessageRow& row,
                     const trace::SelectedDissection& d, const trace::TraceScopeState& scope, InspectorRequests& req,
                     const ui_kit::Palette& pal) {
  float y = o.y + 8;
  if (t.partner_label && t.partner_row) {
    // The direction is read from the label's text, so the wording here must stay equal to what
    // inspector_texts sets.
    const bool to_request = *t.partner_label == "Request";
    const std::string_view says = to_request ? "answers the request" : "is answered by the response";
    text(cdl, ui_kit::font_medium(12), ImVec2(o.x + 12, y + 9), pal.text_muted, says);
    const float sw = measure(ui_kit::font_medium(12), says).x;
    if (small_button(cdl, "##partner", ImVec2(o.x + 20 + sw, y + 4), glyph(to_request ? 0xE048 : 0xE049),
                     *t.partner_label, false, pal))
      req.follow_row = t.partner_row;
    y += 34;
  }
  const float right = o.x + w;
  auto detail = [&](std::string_view label, std::string value, bool mono) {
    const details::Run run{std::move(value), mono ? ui_kit::font_mono(12) : ui_kit::font_medium(12), pal.text};
    // Each row returns the y below itself, which lets a wrapped value push down whatever follows.
    y = details::row(cdl, o.x, right, y, label, std::span(&run, 1), pal, details::Fit::Wrap);
  };
  detail("Time", t.pairing ? fmt::format("{} \xC2\xB7 {}", t.time, *t.pairing) : t.time, true);
  detail("Channel", t.channel, true);
  detail("Size", t.size, true);
  detail("Request", t.request_line, true);
  if (t.keep_alive) detail("Keep-alive", *t.keep_alive, false);
  if (t.security) y = details::note(cdl, o.x, right, y, 0xE10B, *t.security, false, pal);
  if (row.flag)
    y = details::note(cdl, o.x, right, y, 0xE10B,
                      "Password redacted. The server asked for it unencrypted inside the channel, so the engine replaced "
                      "its bytes with * before they were stored; offsets and sizes are the real ones, and the session "
                      "was sent the real password.",
                      false, pal);
  if (row.aborted)
    y = details::note(cdl, o.x, right, y, 0xE193,
                      "The sender aborted this message: its last chunk is an abort, and the body is an Error.", true, pal);
  // A decoding error does not end the panel: the fields that were built are still listed below it,
  // and so are the bytes.
  if (d.error) y = details::note(cdl, o.x, right, y, 0xE193, "Decoding stopped: " + *d.error, true, pal);
  y = details::section(cdl, o.x, right, y, "Fields", "click a row to find its bytes", false, pal);
  // Header plus rows, held between two rows (30 + 48 = 78) and 252. Nine rows need 246 and fit;
  // with ten, which need 270, the grid scrolls.
  const float grid_h = std::clamp(static_cast<float>(d.rows.size()) * kRowHeight + kHeaderHeight, 78.0f, 252.0f);
  // The click goes back to trace_view, which stores it after the panel is drawn, so the row and
  // its bytes light up from the next frame.
  std::optional<std::size_t> clicked;
  dissect_grid(cdl, "trace-fields", ImVec2(o.x, y), w, grid_h, d.rows, row.bytes, scope.selected_field, clicked, pal);
  req.clicked_field = clicked;
  y += grid_h + 2;
  const float bytes_top = y;
  y = details::section(cdl, o.x, right, y, "Bytes", "", false, pal);
  // The count beside the title, and the copy button at the band's right.
  text(cdl, ui_kit::font_mono(11), ImVec2(o.x + details::kLabelInset + measure(ui_kit::font_semibold(11), "Bytes").x + 8,
                                         y - details::kSectionHeight / 2 - 7),
       pal.text_muted, std::to_string(row.bytes.size()));
  if (small_button(cdl, "##copy-hex", ImVec2(o.x + w - 110, bytes_top + 8), glyph(0xE09E), "Copy hex", false, pal))
    req.copy_hex = true;
  y += 8;
  byte_class_legend(cdl, ImVec2(o.x + 12, y), pal);
  y += 20;
  const std::size_t lines = (row.bytes.size() + 15) / 16;
  // Ten lines need 208 px and fit. From the eleventh, at 161 bytes, the dump scrolls inside 212
  // px.
  const float hex_h = std::min(212.0f, static_cast<float>(lines) * 20 + 8);
  std::optional<std::pair<std::size_t, std::size_t>> range;
  // The stored index is checked against this message's rows before it is used.
  if (scope.selected_field && *scope.selected_field < d.rows.size()) {
    const auto& r = d.rows[*scope.selected_field];
    // Both ends are held to the data, since a field may claim bytes past its end.
    range = std::make_pair(std::min(r.start, row.bytes.size()), std::min(r.end, row.bytes.size()));
  }
  std::optional<std::size_t> scroll;
  // Scrolls just when a click asked for it. Otherwise a selected field would pull the dump back
  // each time the user scrolled away.
  if (scope.reveal_field && range) scroll = decoder::reveal_line(range->first);
  hex_dump(cdl, "trace-hex", ImVec2(o.x, y), w, hex_h, row.bytes, d.classes, range, scroll, pal);
  y += hex_h + 12;
  return y - o.y;
}

// The selected message in the kit's inspector panel, with the decoder link in its foot.
InspectorRequests inspector(std::string_view key, ImVec2 min, ImVec2 max, const trace::InspectorTexts& t,
                            const MessageRow& row, const trace::SelectedDissection& d,
                            const trace::TraceScopeState& scope, ImRect& rest, const ui_kit::Palette& pal) {
  InspectorRequests req;
  PageInspector in;
  // The key is part of the id, so panels with different keys have ids of their own.
  in.id = fmt::format("trace-inspector{}", key);
  // The message grid starts at the region's top.
  keep_page_content(in.id, min.y, min.y + kHeaderHeight + kRowsKeptInView * kRowHeight);
  in.title = t.title;
  // This callback and the foot's hold references to locals of this call, so they may run just
  // while page_inspector does. They fill req, which is why it is returned after that call.
  in.body = [&](ImDrawList* cdl, ImVec2 at, float width) {
    return inspector_body(cdl, at, width, t, row, d, scope, req, pal);
  };
  in.foot_contents = [&](ui_kit::Ui& foot) {
    const ui_kit::Galley g = foot_galley("Decoded as OPC UA binary encoding", pal.text_faint);
    g.paint(foot.painter(), foot.allocate_space(g.size).Min);
    const ui_kit::Galley link = foot_galley("Open in Decoder \xE2\x80\xBA", pal.text_muted);
    const ui_kit::Response r = foot.allocate(link.size, ui_kit::Sense::Click);
    link.paint(foot.painter(), r.rect.Min);
    if (r.hovered) ui_kit::set_cursor_hand();
    if (r.clicked) req.open_in_decoder = true;
  };
  // The area the panel leaves free; trace_view takes the grid's far corner from it.
  rest = page_inspector(min, max, in).rest;
  return req;
}

// The grid: header, the rows in view, the click and the scroll target.
std::optional<std::uint64_t> grid(ImDrawList* dl, std::string_view key, ImVec2 min, ImVec2 max, TraceModel& model,
                                  const std::vector<std::uint64_t>& visible, trace::TraceScopeState& scope,
                                  const ui_kit::Palette& pal) {
  const float width = max.x - min.x;
  const auto widths = trace::trace_column_widths(width);
  auto column_width = [&](const Column& c) { return widths[static_cast<std::size_t>(c.column)]; };
  float x = min.x;
  for (const auto& c : kColumns) {
    const float cw = column_width(c);
    const auto size = measure(ui_kit::font_medium(12), c.title);
    // A right-aligned heading ends 8 px before its column does, as the numbers below it do.
    text(dl, ui_kit::font_medium(12), ImVec2(c.right ? x + cw - 8 - size.x : x + 8, min.y + 8), pal.text_muted, c.title);
    x += cw;
  }
  hline(dl, min.x, max.x, min.y + kHeaderHeight - 1, pal.border);
  const std::string id = fmt::format("trace-grid{}", key);
  ImGui::SetCursorScreenPos(ImVec2(min.x, min.y + kHeaderHeight));
  ImGui::BeginChild(id.c_str(), ImVec2(width, std::max(1.0f, max.y - min.y - kHeaderHeight)), false);
  ImDrawList* cdl = ImGui::GetWindowDrawList();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  const float view_h = ImGui::GetWindowHeight();
  // Scrolls no further than needed to show the target row. In a view 240 high at the top, row 12
  // spans 288 to 312, so the scroll becomes 72. A row already in view moves nothing.
  if (scope.scroll_to) {
    auto it = std::find(visible.begin(), visible.end(), *scope.scroll_to);
    if (it != visible.end()) {
      const float row_top = static_cast<float>(it - visible.begin()) * kRowHeight;
      const float top = ImGui::GetScrollY();
      if (row_top < top) ImGui::SetScrollY(row_top);
      else if (row_top + kRowHeight > top + view_h) ImGui::SetScrollY(row_top + kRowHeight - view_h);
    }
    // Cleared even if the target is not in the list, such as a partner the filter hides; otherwise
    // the grid would jump when the filter changed later.
    scope.scroll_to.reset();
  }
  // A pressed row button is ImGui's active item and would make a plain hover test false.
  // trace_view reads this in the next frame to decide whether a press landed on the rows.
  scope.pointer_on_rows = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  const float top = ImGui::GetScrollY();
  const std::size_t first = static_cast<std::size_t>(std::max(0.0f, std::floor(top / kRowHeight)));
  // Rounding up takes in the row that is partly visible at the bottom.
  const std::size_t end = std::min(visible.size(), static_cast<std::size_t>(std::ceil((top + view_h) / kRowHeight)));
  std::optional<std::uint64_t> clicked;
  for (std::size_t i = first; i < end; ++i) {
    const std::uint64_t number = visible[i];
    const MessageRow* row = model.row(number);
    // Without Problems only or a subscription, this is where most summaries are first made: a row
    // is decoded when it scrolls into view.
    const trace::TracedSummary* summary = model.decoded(number);
    const float y = o.y + static_cast<float>(i) * kRowHeight;
    // The id comes from the position in the list, so a click goes to whichever message has this
    // position when the button comes up. The held limit in trace_view keeps that the one that was
    // pressed.
    ImGui::PushID(static_cast<int>(i));
    bool hovered = false;
    if (hit("##row", ImVec2(o.x, y), ImVec2(o.x + width, y + kRowHeight), &hovered)) clicked = number;
    ImGui::PopID();
    if (scope.selected_row == number) fill(cdl, ImVec2(o.x, y), ImVec2(o.x + width, y + kRowHeight), pal.selection);
    else if (hovered) fill(cdl, ImVec2(o.x, y), ImVec2(o.x + width, y + kRowHeight), pal.hover);
    if (!row || !summary) continue;
    float cx = o.x;
    for (const auto& c : kColumns) {
      const float cw = column_width(c);
      const auto cell = trace::trace_cell(*row, *summary, c.column);
      const auto f = (c.column == TraceColumn::Time || c.column == TraceColumn::Handle || c.column == TraceColumn::Size ||
                      c.column == TraceColumn::Latency)
                         ? ui_kit::font_mono(12)
                         : ui_kit::font_medium(12.5f);
      float tx = cx + 8;
      if (!cell.icon.empty()) {
        text(cdl, ui_kit::font_icons(12), ImVec2(tx, y + 6), tone_colour(cell.icon_tone, pal), cell.icon);
        tx += 16;
      }
      const float main_w = measure(f, cell.main).x;
      // Right-aligned text starts as far left as it needs to, but not before the cell's own
      // margin; past that it is cut.
      if (c.right) tx = std::max(tx, cx + cw - 8 - main_w);
      const bool cut = paint::one_line(cdl, f, ImVec2(tx, y + 5), cx + cw - tx - 6, tone_colour(cell.tone, pal), cell.main);
      // The secondary text follows the main one just when the main one was shown whole.
      if (!cut && !cell.secondary.empty())
        paint::one_line(cdl, ui_kit::font_medium(11), ImVec2(tx + main_w, y + 6.5f), cx + cw - tx - main_w - 6,
                        pal.text_faint, cell.secondary);
      cx += cw;
    }
  }
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(ImVec2(width, static_cast<float>(visible.size()) * kRowHeight));
  ImGui::EndChild();
  return clicked;
}

}  // namespace

// Draws one frame of the view for the connection, or for one subscription if sub is set. The
// toolbar comes first because it changes the scope the row list is built from. The inspector comes
// before the grid because it decides how much room the grid gets. Clicks and keys are applied
// last, so a new selection appears in the next frame.
void trace_view(std::vector<UiAction>& actions, ImDrawList* dl, ImVec2 min, ImVec2 max, std::string_view key,
                TraceModel& model, std::optional<std::uint32_t> sub) {
  const auto& pal = ui_kit::palette();
  auto& scope = model.scope(sub);
  ImGui::PushID(fmt::format("trace-view{}", key).c_str());
  const float width = max.x - min.x;
  toolbar(dl, min, width, model, scope, !sub, pal);
  // Only Pause, which the page shows, holds the rows for long. A press on the rows holds them as
  // the last frame showed them until the frame its button comes up in, where the click lands:
  // newest first, rows that came meanwhile would push the row pressed on down.
  if (scope.paused_at) {
    scope.held_at.reset();
  } else if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && scope.pointer_on_rows) {
    // If the last frame showed rows below 50 and 50 to 52 have arrived since, the press keeps the
    // limit at 50 and the rows do not move.
    scope.held_at = scope.shown_until;
  } else if (!ImGui::IsMouseDown(ImGuiMouseButton_Left) && !ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
    // The hold ends in the first frame after the release. Ending it in the release frame would
    // shift the rows just as the click is being matched.
    scope.held_at.reset();
  }
  // The hold goes into a copy, as writing it to the scope would turn the toolbar to Follow and
  // show the paused badge.
  trace::TraceScopeState shown = scope;
  if (!shown.paused_at) shown.paused_at = scope.held_at;
  const auto visible = model.visible_rows(shown, sub);
  // Remembers the limit this frame was drawn with, which is the one a press in the next frame has
  // to hold.
  scope.shown_until = shown.paused_at.value_or(model.next_row_number());
  status_row(dl, ImVec2(min.x, min.y + 38), width, model, scope, visible->size(), sub, pal);
  hline(dl, min.x, max.x, min.y + 70, pal.border);
  const ImVec2 body(min.x, min.y + 71);
  if (visible->empty()) {
    // The grid is not drawn in this case and cannot refresh the flag; an old true would let a
    // press on the empty page start a hold.
    scope.pointer_on_rows = false;
    const auto e = trace::trace_empty_texts(model, scope, sub.has_value());
    trace_paint::empty_state(dl, body, max, glyph(0xE24A), e.title, e.message, pal);
    // The early return needs its own PopID to match the push above.
    ImGui::PopID();
    return;
  }
  // Selection: a kept row stays selected even when filtered out; else the newest visible one.
  if (!scope.selected_row || !model.row(*scope.selected_row)) {
    scope.selected_row = visible->front();
    scope.selected_field.reset();
  }
  // Not null: the selection is either a row just found or one from the list built this frame.
  // Nothing from here to the end of the function adds or drops rows, so the reference stays good.
  const MessageRow& row = *model.row(*scope.selected_row);
  const trace::TracedSummary* summary = model.decoded(row.row);
  const trace::SelectedDissection* d = model.dissect(row.row);
  const auto texts = trace::inspector_texts(model, row, summary);

  ImRect rest(body, max);
  const auto req = inspector(key, body, max, texts, row, *d, scope, rest, pal);
  const ImVec2 grid_max = rest.Max;
  // The panel has used the flag by now. A field click below sets it again, so each click scrolls
  // the dump once.
  scope.reveal_field = false;
  std::optional<std::uint64_t> target;
  if (req.copy_hex) actions.push_back(action::CopyText{trace::hex_text(row.bytes), "Hex"});
  if (req.open_in_decoder) actions.push_back(action::OpenInChunkDecoder{trace::hex_text(row.bytes)});
  if (req.clicked_field) {
    scope.selected_field = req.clicked_field;
    scope.reveal_field = true;
  }
  if (req.follow_row) target = req.follow_row;

  const auto clicked = grid(dl, key, body, grid_max, model, *visible, scope, pal);
  // Following the partner comes before the arrow keys, and the keys are ignored while text is
  // being typed or some item is active.
  if (!target && !ImGui::GetIO().WantTextInput && !ImGui::IsAnyItemActive()) {
    if (arrow_pressed(ImGuiKey_UpArrow)) target = trace::navigate_rows(*visible, *scope.selected_row, true);
    else if (arrow_pressed(ImGuiKey_DownArrow)) target = trace::navigate_rows(*visible, *scope.selected_row, false);
  }
  if (target) {
    // The field index belongs to the message that was selected, and would mark an unrelated field
    // in another one.
    if (scope.selected_row != target) scope.selected_field.reset();
    scope.selected_row = target;
    // The grid has already been drawn, so it scrolls in the next frame.
    scope.scroll_to = target;
  }
  // A clicked row is in view already, so it needs no scroll target.
  if (clicked) {
    if (scope.selected_row != clicked) scope.selected_field.reset();
    scope.selected_row = clicked;
  }
  ImGui::PopID();
}

// Draws the page for one connection: brings its model up to date from the engine's record, then
// draws from the model. Actions such as copying hex are queued in app.actions.
void trace_page(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& key,
                std::optional<std::uint32_t> scope) {
  const auto& pal = ui_kit::palette();
  if (app.fixture()) {
    trace_paint::empty_state(dl, min, max, glyph(0xE24A), "No wire traffic",
                "This is the fixture: no session sends or receives messages. Run without OPC_LUMVAR_FIXTURE to see the "
                "bench simulator's trace.",
                pal);
    return;
  }
  // Creates an empty model the first time a key is seen. The model outlives the frame, and with it
  // the rows, selection and pause.
  auto& model = app.wire.traces[key];
  if (const auto* view = app.live->view(key); view && app.live->shared) {
    const auto& shared = *app.live->shared;
    // The record is read under the shared lock, which ends with this block. The drawing below
    // works from the model, so it does not make a writer wait.
    std::shared_lock lock(shared.mutex);
    // Without a record the model is left as it was, and the rows it has are still shown.
    if (const auto* record = shared.find_record(view->conn)) trace::feed_trace_model(model, *record);
  }
  trace_view(app.actions, dl, min, max, key, model, scope);
}

}  // namespace lumvar::app::shell
