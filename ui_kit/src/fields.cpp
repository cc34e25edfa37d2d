/*
 * Draws single-line text inputs by painting a frame and laying a borderless ImGui text editor over
 * it. A widget resolves its width, allocates a rectangle from the Ui, paints the frame according
 * to the focus its editor holds, then passes an inset rectangle and the allocated id to
 * show_editor_in. That id ties the two together: editor_focused and show_editor_in hash the same
 * label under it, so both must get the same owner. The caller's string is edited in place, and the
 * Response handed back is the editor's, not the frame's.
 */
#include <ui_kit/widgets.hpp>

#include <algorithm>
#include <cmath>

#include <ui_kit/context.hpp>
#include <ui_kit/fonts.hpp>

#include "widget_util.hpp"

namespace ui_kit {

namespace {

// An infinite or NaN width asks for all the width the Ui has left. A finite one is used as given,
// with no clamp to the space available.
float resolve_width(const Ui& ui, float width) { return std::isfinite(width) ? width : ui.available_width(); }

// Holds a pointer to the caller's string and a view of the hint, so both must outlive the
// show_editor_in call that receives it.
struct EditorConfig {
  std::string* text;
  std::string_view hint;
  FontId font;
  Color32 color;
  Color32 hint_color;
  bool password = false;
};

}  // namespace

// Invalid outranks focused: a focused invalid field gets the danger colour in both outline and
// halo. The halo's radius of 8 is the frame's 6 plus the 2 it is expanded by, which keeps the band
// even round the corners.
void paint_input_frame(const Painter& p, const Rect& r, const Palette& pal, bool focused, bool invalid) {
  const Color32 outline = invalid ? pal.danger : focused ? pal.accent : pal.border_strong;
  if (focused) {
    Rect halo = r;
    halo.Expand(2.0f);
    p.rect_filled(halo, 8.0f, invalid ? fade_color(pal.danger, 0.25f) : fade_color(pal.accent, 0.3f));
  }
  p.rect_filled(r, 6.0f, pal.input);
  p.rect_stroke(r, 6.0f, 1.0f, outline);
}

namespace {

// In a sizing pass this returns before touching ImGui, so the Response carries only the rectangle
// and sense, and no input is taken.
Response show_editor_in(Ui& ui, const Rect& r, ImGuiID owner, const EditorConfig& cfg) {
  Response resp;
  resp.rect = r;
  resp.sense = Sense::Click;
  if (ui.sizing_pass) return resp;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImVec2 saved_cursor = w->DC.CursorPos;
  const ImVec2 saved_max = w->DC.CursorMaxPos;
  const ImVec2 saved_prev = w->DC.PrevLineSize;
  const float saved_line = w->DC.CurrLineSize.y;
  ImGui::PushID(static_cast<int>(owner));
  const ImGuiID id = ImGui::GetID("##lumvar-editor");
  ImGui::PushFont(font_for(cfg.font));
  // Vertical padding centres the text line: a 30-high rectangle with a size 13 font gets (30 - 13)
  // / 2 = 8.5. A font taller than the rectangle gets zero instead of a negative padding.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max(0.0f, (r.GetHeight() - cfg.font.size) * 0.5f)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  // The editor's own background is transparent so that the frame painted beforehand shows through.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, to_im_color(cfg.color));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_im_color(cfg.hint_color));
  ImGui::SetCursorScreenPos(r.Min);
  std::string& s = *cfg.text;
  // ImGui writes straight into the string's buffer, whose size is passed as capacity plus one for
  // the terminator. Text that outgrows it goes through the resize callback, which receives the
  // string as its user data.
  if (s.capacity() < 32) s.reserve(32);
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
  if (cfg.password) flags |= ImGuiInputTextFlags_Password;
  // A string_view need not end in a null character, which ImGui's hint argument requires, hence
  // the copy.
  const std::string hint(cfg.hint);
  const bool changed =
      ImGui::InputTextEx("##lumvar-editor", hint.empty() ? nullptr : hint.c_str(), s.data(),
                         static_cast<int>(s.capacity()) + 1, r.GetSize(), flags, detail::string_resize_callback, &s);
  ImGuiContext& g = *GImGui;
  resp.id = id;
  // The item queries refer to the last submitted item, so they must run before anything else is
  // submitted.
  resp.hovered = ImGui::IsItemHovered();
  resp.has_focus = g.ActiveId == id;
  resp.changed = changed;
  resp.gained_focus = ImGui::IsItemActivated();
  resp.lost_focus = ImGui::IsItemDeactivated();
  resp.clicked = ImGui::IsItemClicked();
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  ImGui::PopID();
  // The editor is placed by hand: leave ImGui's own layout as it was.
  w->DC.CursorPos = saved_cursor;
  w->DC.CursorMaxPos = saved_max;
  w->DC.PrevLineSize = saved_prev;
  w->DC.CurrLineSize.y = saved_line;
  return resp;
}

// The editor's id is known before drawing, so the frame (drawn first, under the text)
// shows the focus the editor had when this frame began.
bool editor_focused(ImGuiID owner) {
  // Only hashes the id and submits no item. The cast and the label have to stay identical to those
  // in show_editor_in, or the frame would never show focus.
  ImGui::PushID(static_cast<int>(owner));
  const ImGuiID id = ImGui::GetID("##lumvar-editor");
  ImGui::PopID();
  return GImGui->ActiveId == id;
}

}  // namespace

Response text_field(Ui& ui, std::string& text, std::string_view hint, bool monospace, bool password, bool invalid,
                    float width) {
  const Palette& pal = ui.palette();
  const float w = resolve_width(ui, width);
  const Response outer = ui.allocate(ImVec2(w, 32.0f), Sense::Hover);
  // The editor has no horizontal padding, so these 10 units are the text's whole side margin. The
  // 1 above and below keeps it off the outline.
  const Rect inner(outer.rect.Min + ImVec2(10, 1), outer.rect.Max - ImVec2(10, 1));
  const FontId font = monospace ? FontId::monospace(12.5f) : FontId::proportional(13);
  paint_input_frame(ui.painter(), outer.rect, pal, editor_focused(outer.id), invalid);
  return show_editor_in(ui, inner, outer.id, {&text, hint, font, pal.text, pal.text_faint, password});
}

Response input_frame(Ui& ui, std::string& text, bool error, bool enabled, float width, float height) {
  const Palette& pal = ui.palette();
  const float w = resolve_width(ui, width);
  const Response outer = ui.allocate(ImVec2(w, height), Sense::Hover);
  // A disabled field shows no focus ring even if its editor is still the active item, while the
  // error outline stays visible.
  const bool focused = enabled && editor_focused(outer.id);
  const Painter p = ui.painter();
  const Color32 ring = error ? pal.danger : pal.accent;
  if (focused) {
    Rect halo = outer.rect;
    halo.Expand(2.0f);
    // Filled under the opaque frame, so only a 2 px band of it shows.
    p.rect_filled(halo, 8.0f, fade_color(ring, 0.28f));
  }
  p.rect_filled(outer.rect, 6.0f, enabled ? pal.input : mix_color(pal.input, pal.panel, 0.5f));
  p.rect_stroke(outer.rect, 6.0f, 1.0f, error ? pal.danger : focused ? pal.accent : pal.border_strong);
  const Rect inner(outer.rect.Min + ImVec2(8, 1), outer.rect.Max - ImVec2(8, 1));
  if (!enabled) ImGui::BeginDisabled();
  Response r = show_editor_in(ui, inner, outer.id, {&text, {}, FontId::monospace(12.5f), pal.text, pal.text_faint});
  if (!enabled) ImGui::EndDisabled();
  return r;
}

Response search_field(Ui& ui, std::string& text, std::string_view hint, float width) {
  const Palette& pal = ui.palette();
  const float w = resolve_width(ui, width);
  const Response outer = ui.allocate(ImVec2(w, 28.0f), Sense::Hover);
  paint_input_frame(ui.painter(), outer.rect, pal, editor_focused(outer.id), false);
  ui.painter().glyph("\xEE\x85\x91", font_icons(14), ImVec2(outer.rect.Min.x + 15.0f, outer.rect.GetCenter().y),
                     pal.text_faint);
  // The left inset of 28 leaves room for the size 14 icon placed at 15.
  const Rect inner(outer.rect.Min + ImVec2(28, 1), outer.rect.Max - ImVec2(8, 1));
  return show_editor_in(ui, inner, outer.id, {&text, hint, FontId::proportional(13), pal.text, pal.text_faint});
}

Response labeled_text_field(Ui& ui, std::string_view label, std::string& text, float width) {
  const Palette& pal = ui.palette();
  const float w = resolve_width(ui, width);
  const Response outer = ui.allocate(ImVec2(w, 30.0f), Sense::Hover);
  paint_input_frame(ui.painter(), outer.rect, pal, editor_focused(outer.id), false);
  const Galley lg = detail::one_line(label, font_medium(11), pal.text_faint);
  lg.paint(ui.painter(), ImVec2(outer.rect.Min.x + 10.0f, outer.rect.GetCenter().y - lg.size.y * 0.5f));
  // The editor starts after the label: a label 40 wide puts it at 10 + 40 + 8 = 58. If the label
  // leaves no room, the max makes the editor zero wide rather than inverting the rectangle.
  const Rect inner(ImVec2(outer.rect.Min.x + 10.0f + lg.size.x + 8.0f, outer.rect.Min.y + 1.0f),
                   ImVec2(std::max(outer.rect.Min.x + 10.0f + lg.size.x + 8.0f, outer.rect.Max.x - 8.0f),
                          outer.rect.Max.y - 1.0f));
  return show_editor_in(ui, inner, outer.id, {&text, {}, FontId::monospace(12.5f), pal.text, pal.text_faint});
}

// Sets the width and spacing on the caller's own Ui, so both remain changed after the return. The
// prompt must hold a callable, since calling an empty std::function throws.
Response confirmation_field(Ui& ui, std::string& text, const std::function<void(Ui&)>& prompt) {
  ui.set_width(ui.available_width());
  ui.spacing = ImVec2(6, 6);
  const Rect avail = ui.available_rect();
  Ui row = ui.child(Rect(avail.Min, ImVec2(avail.Max.x, avail.Max.y)), Layout::left_to_right(false));
  row.wrap_text = true;
  prompt(row);
  // The child row's used area is claimed in the parent only after the prompt has run, when its
  // size is known; this makes the field follow the prompt.
  ui.allocate_rect(row.min_rect());
  return text_field(ui, text, "", true, false, false, AVAILABLE);
}

}  // namespace ui_kit
