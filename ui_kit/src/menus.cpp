/*
 * Draws the rows, headings and separators of a menu into a caller's Ui, and builds a drop-down
 * select from the same rows. During a sizing pass rows claim their natural width so a popup can
 * fit its contents; afterwards they stretch to the room available. The select opens its popup on a
 * click and leaves a one-shot flag in the kit's memory, which the row of the chosen option takes
 * to move the keyboard focus and the scroll position to itself. Highlighting follows the pointer
 * first and the keyboard focus second, so the two do not light different rows.
 */
#include <ui_kit/widgets.hpp>

#include <algorithm>
#include <cmath>

#include <ui_kit/context.hpp>

#include "kit_state.hpp"
#include "widget_util.hpp"

namespace ui_kit {

// The left column is 30 wide for a plain item, where the icon goes, and the right one 32 for a
// checkable item, where the mark goes. A shortcut adds its own width and a gap of 16. A plain item
// with a label of 100 and a shortcut of 40 needs 30 + 100 + 56 + 8 = 194, which the minimum raises
// to 210.
float menu_item_width(float label_width, std::optional<float> shortcut_width, CheckMark check) {
  const bool plain = check == CheckMark::Plain;
  const float left = plain ? 30.0f : 8.0f;
  const float right = plain ? 8.0f : 32.0f;
  float w = left + label_width + (shortcut_width ? *shortcut_width + 16.0f : 0.0f) + right;
  return std::max(w, plain ? 210.0f : 118.0f);
}

bool menu_row_active(Ui& ui, const Response& row) {
  if (row.hovered) {
    // A resting pointer still lights its row but takes the focus only when it moves; otherwise it
    // would pull the focus back after each arrow key.
    if (pointer_moved() && !row.has_focus) request_focus(row);
    return true;
  }
  // The focus a menu gives its first row when it opens (and a focus the pointer moved) is not
  // the user's choice: only focus moved by the keys is shown.
  if (!row.has_focus || GImGui->NavDisableHighlight) return false;
  // Keyboard focus shows only while the pointer is off the menu: the menu is the window
  // (popup) the rows are drawn in.
  (void)ui;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const bool pointer_over_menu =
      GImGui->HoveredWindow == w && w->InnerClipRect.Contains(ImGui::GetIO().MousePos);
  return !pointer_over_menu;
}

// A disabled row senses hover only, is drawn at half opacity and is never highlighted. The
// Response is returned even when the row is scrolled out of view, because the space is claimed
// before the visibility test.
Response menu_item(Ui& ui, std::string_view icon, std::string_view label, std::optional<std::string_view> shortcut,
                   bool danger, bool enabled, CheckMark check) {
  const Palette& pal = ui.palette();
  Color32 label_c = danger ? pal.danger : pal.text;
  Color32 short_c = pal.text_faint;
  Color32 icon_c = danger ? pal.danger : pal.text_muted;
  const Galley lg = detail::one_line(label, FontId::proportional(13), label_c);
  std::optional<Galley> sg;
  if (shortcut) sg = detail::one_line(*shortcut, FontId::proportional(11), short_c);
  float w = menu_item_width(lg.size.x, sg ? std::optional<float>(sg->size.x) : std::nullopt, check);
  // Outside the sizing pass the row fills the menu, so the highlight spans it and shortcuts line
  // up at the right edge.
  if (!ui.sizing_pass) w = std::max(w, ui.available_width());
  const Response r = ui.allocate(ImVec2(w, 28.0f), enabled ? Sense::Click : Sense::Hover, enabled);
  if (!ui.is_visible(r.rect)) return r;
  const bool highlight = enabled && menu_row_active(ui, r);
  // White replaces the danger colour too, since a highlighted danger row is filled with that same
  // colour.
  if (highlight) label_c = short_c = icon_c = Color32::rgb(255, 255, 255);
  const Painter p = ui.painter().with_opacity(enabled ? 1.0f : 0.5f);
  if (highlight) {
    p.rect_filled(r.rect, 5.0f, danger ? pal.danger : pal.accent);
    set_cursor_hand();
  }
  const float cy = r.rect.GetCenter().y;
  if (!icon.empty()) p.glyph(icon, font_icons(14), ImVec2(r.rect.Min.x + 15.0f, cy), icon_c);
  const float lx = r.rect.Min.x + (check == CheckMark::Plain ? 30.0f : 8.0f);
  lg.paint(p, ImVec2(lx, cy - lg.size.y * 0.5f), label_c);
  if (sg) sg->paint(p, ImVec2(r.rect.Max.x - 8.0f - sg->size.x, cy - sg->size.y * 0.5f), short_c);
  if (check == CheckMark::CheckOn) {
    p.glyph("\xEE\x81\xAC", font_icons(16), ImVec2(r.rect.Max.x - 15.0f, cy),
            highlight ? Color32::rgb(255, 255, 255) : pal.text_muted);
  }
  return r;
}

// The text is cut to leave 8 on each side. The width never falls below 210, the minimum of a plain
// item.
void menu_heading(Ui& ui, std::string_view text) {
  const Palette& pal = ui.palette();
  const float w = ui.sizing_pass ? 210.0f : std::max(ui.available_width(), 210.0f);
  const Galley g = detail::one_line_cut(text, FontId::proportional(11), pal.text_faint, w - 16.0f);
  const Response r = ui.allocate(ImVec2(w, 25.95f), Sense::Hover);
  if (!ui.is_visible(r.rect)) return;
  // The height of 25.95 is 6 above, a line of 15.95 and 4 below; 7.975 is half that line, so the
  // text is centred in it and then rounded to a whole coordinate.
  g.paint(ui.painter(), ImVec2(r.rect.Min.x + 8.0f, std::round(r.rect.Min.y + 6.0f + 7.975f - g.size.y / 2.0f)));
}

void menu_separator(Ui& ui) {
  // Zero width in the sizing pass keeps a separator from widening the menu.
  const float w = ui.sizing_pass ? 0.0f : std::max(0.0f, ui.available_width());
  const Response r = ui.allocate(ImVec2(w, 9.0f), Sense::Hover);
  if (!ui.is_visible(r.rect)) return;
  const float y = snap_to_pixel_center(r.rect.GetCenter().y, ppp());
  ui.painter().line(ImVec2(r.rect.Min.x - 4.0f, y), ImVec2(r.rect.Max.x + 4.0f, y), 1.0f, ui.palette().border);
}

// Moves the popup up so the chosen row lies over the button: half a row, 28 for each row above it,
// and 5 for the top edge. With the button centred at 100 and option 2 selected, y is 100 - 14 - 56
// - 5 = 25.
ImVec2 select_popup_origin(const Rect& button, std::size_t selected) {
  return ImVec2(button.Min.x - 1.0f, button.GetCenter().y - 14.0f - 28.0f * static_cast<float>(selected) - 5.0f);
}

Response select_option_row(Ui& ui, std::string_view text, bool chosen) {
  Response r = menu_item(ui, "", text, std::nullopt, false, true, chosen ? CheckMark::CheckOn : CheckMark::CheckOff);
  if (chosen) {
    const ImGuiID key = id_of("lumvar-ui-select-focus-chosen");
    if (memory().get<bool>(key).value_or(false)) {
      // Removed on first use; if it stayed, every frame would drag the focus back to the chosen
      // row and the arrow keys could not leave it.
      memory().remove<bool>(key);
      ImGui::SetFocusID(r.id, ImGui::GetCurrentWindow());
      // menu_row_active ignores focus while the highlight is disabled, so this lets the chosen row
      // show as active. The row is already painted by now, so that takes effect in the next frame.
      GImGui->NavDisableHighlight = false;
      ImGui::ScrollToRect(ImGui::GetCurrentWindow(), r.rect);
    }
  }
  return r;
}

namespace {

// Room the select's frame keeps around its label and value: the insets, the gap between them and
// the chevron.
constexpr float kSelectChrome = 44.0f;

// Value and aside form one layout job, so they share a baseline and the limit on room.
Galley select_value(std::string_view value, std::optional<SelectAside> aside, const Palette& pal, float room) {
  LayoutJob job = LayoutJob::single_line(value, TextFormat{FontId::monospace(12.5f), pal.text}, std::max(0.0f, room));
  if (aside) job.append(aside->text, 0.0f, TextFormat{FontId::monospace(12.5f), aside->colour});
  return layout(job);
}

}  // namespace

// Measures with a room of 1e6 so nothing is cut, then rounds up so the result is not too narrow
// for select. A label of 30.2 and a value of 50.5 give 30.2 + 44 + 50.5 = 124.7, so 125.
float select_fit_width(std::string_view label, std::string_view value, std::string_view aside) {
  const Palette& pal = palette();
  const Galley lg = detail::one_line(label, font_medium(11), pal.text_faint);
  const Galley vg = select_value(value, SelectAside{aside, pal.text}, pal, 1e6f);
  return std::ceil(lg.size.x + kSelectChrome + vg.size.x);
}

// Returns true only in the frame in which a different option is picked; picking the current one
// just closes the popup. An index past the end shows an empty value and checks no row.
bool select(Ui& ui, std::string_view label, std::span<const std::string> options, std::size_t& selected, float width,
            std::optional<SelectAside> aside) {
  const Palette& pal = ui.palette();
  const Response r = ui.allocate(ImVec2(width, 30.0f), Sense::Click);
  const ImGuiID popup_id = id_with(r.id, "popup");
  const bool popup_open = ImGui::IsPopupOpen(popup_id, ImGuiPopupFlags_None);
  // The focus moves to a row while the popup is open, so the open popup also keeps the frame lit.
  const bool focused_look = popup_open || r.has_focus;
  const Painter p = ui.painter();
  const Galley lg = detail::one_line(label, font_medium(11), pal.text_faint);
  const std::string_view value = selected < options.size() ? std::string_view(options[selected]) : std::string_view();
  const Galley vg = select_value(value, aside, pal, width - lg.size.x - kSelectChrome);
  if (ui.is_visible(r.rect)) {
    paint_input_frame(p, r.rect, pal, focused_look, false);
    const float cy = r.rect.GetCenter().y;
    lg.paint(p, ImVec2(r.rect.Min.x + 10.0f, cy - lg.size.y * 0.5f));
    // The value starts 18 plus the label's width from the left, which leaves 26 of kSelectChrome
    // for the chevron's side.
    vg.paint(p, ImVec2(r.rect.Min.x + 18.0f + lg.size.x, cy - vg.size.y * 0.5f));
    p.glyph("\xEE\x81\xAD", font_icons(12), ImVec2(r.rect.Max.x - 14.0f, cy), pal.text_muted);
  }
  if (r.hovered) set_cursor_hand();
  if (r.clicked && !popup_open) {
    memory().set<bool>(id_of("lumvar-ui-select-focus-chosen"), true);
    ImGui::OpenPopupEx(popup_id);
  }
  bool picked = false;
  ImGui::SetNextWindowPos(select_popup_origin(r.rect, selected));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(4, 4));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 8.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
  if (ImGui::BeginPopupEx(popup_id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove)) {
    ImGuiWindow* pw = ImGui::GetCurrentWindow();
    // The popup's own frame, shadow first; ImGui's window background stays transparent.
    ImDrawList* dl = pw->DrawList;
    // The shadow reaches outside the popup window, so the window's clip is lifted for the frame
    // and restored before the rows are drawn.
    dl->PushClipRectFullScreen();
    const Painter pp{dl, 1.0f};
    const Rect frame(pw->Pos, pw->Pos + pw->Size);
    pp.shadow(frame, 8.0f, pal.shadow);
    pp.rect_filled(frame, 8.0f, pal.surface);
    pp.rect_stroke(frame, 8.0f, 1.0f, pal.border);
    dl->PopClipRect();
    Ui pu = Ui::window();
    pu.spacing = ImVec2(0, 0);
    pu.sizing_pass = pw->Appearing && pw->HiddenFramesCannotSkipItems > 0;
    // Side padding takes 8 and one more unit is left off: a select 200 wide gets rows of at least
    // 191 and a popup of 199.
    const float min_w = width - 9.0f;
    pu.set_max_rect(Rect(pu.max_rect().Min, ImVec2(pu.max_rect().Min.x + std::max(min_w, pu.available_width()),
                                                  pu.max_rect().Max.y)));
    for (std::size_t i = 0; i < options.size(); ++i) {
      const Response row = select_option_row(pu, options[i], i == selected);
      if (row.clicked) {
        if (i != selected) {
          selected = i;
          picked = true;
        }
        ImGui::CloseCurrentPopup();
      }
    }
    // Claims the minimum width even when the options are short or absent, so the auto-sized popup
    // does not shrink below it.
    pu.allocate_rect(Rect(pu.max_rect().Min, ImVec2(pu.max_rect().Min.x + min_w, pu.min_rect().Max.y)));
    pu.end();
    ImGui::EndPopup();
  }
  // The pops stand outside the popup's branch because the pushes happen whether or not it is open.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(4);
  return picked;
}

}  // namespace ui_kit
