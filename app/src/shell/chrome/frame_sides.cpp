/*
 * Draws the left activity bar, the draggable edge of the side panel and the strip of open tabs,
 * all in ImGui's immediate mode. Each frame reads app.nav and app.servers, draws from them and
 * reports clicks through app.queue; nothing here changes the tabs or the open section directly.
 * The panel edge instead returns its new width to the caller. What must last between frames, such
 * as the drag origin, the fade level and the last active tab, sits in ImGui's state storage for
 * the current window.
 */
#include "lumvar/app/shell/chrome/frame_sides.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/chrome/top_bar.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/ui.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::chrome {

using ui_kit::Color32;

std::vector<ActivityItem> activity_items(const ServerList& servers) {
  // Problems of severity 2 count neither towards the number in the label nor towards the dot, so a
  // list holding only those shows "Problems (0)" without a dot.
  const auto count = static_cast<std::size_t>(std::count_if(servers.problems.begin(), servers.problems.end(),
                                                             [](const ProblemEntry& p) { return p.severity != 2; }));
  return {
      {static_cast<std::uint8_t>(SideSection::Servers), "Servers", 0xE125, "Ctrl B", false},
      {static_cast<std::uint8_t>(SideSection::AddressSpace), "Address space", 0xE408, "", false},
      {static_cast<std::uint8_t>(SideSection::WatchLists), "Watch lists", 0xE36B, "", false},
      {static_cast<std::uint8_t>(SideSection::Certificates), "Certificates", 0xE1FF, "", false},
      {static_cast<std::uint8_t>(SideSection::Recordings), "Recordings", 0xE345, "", false},
      {static_cast<std::uint8_t>(SideSection::Problems), fmt::format("Problems ({})", count), 0xE059, "", count > 0},
  };
}

namespace {

// One 30 x 30 item; true when clicked.
bool activity_item(ImDrawList* dl, const char* id, ImVec2 a, char32_t icon, bool selected, std::string_view tooltip,
                   std::string_view shortcut = {}) {
  const ui_kit::Palette& pal = ui_kit::palette();
  const ImVec2 b(a.x + 30, a.y + 30);
  bool hovered = false;
  const bool clicked = paint::hit(id, a, b, &hovered);
  if (selected || hovered) paint::fill(dl, a, b, pal.dark ? Color32::rgb(57, 59, 64) : Color32::rgb(233, 235, 239), 6);
  // The selection marker lies outside the item's box, 5 to 3 pixels to its left, so the bar needs
  // that much room beside the items.
  if (selected) paint::fill(dl, ImVec2(a.x - 5, a.y + 7), ImVec2(a.x - 3, b.y - 7), Color32::rgb(53, 116, 240), 2);
  const std::string g = paint::glyph_text(icon);
  const ImVec2 m = paint::measure(ui_kit::font_icons(16), g);
  paint::text(dl, ui_kit::font_icons(16), ImVec2(a.x + 15 - m.x / 2, a.y + 15 - m.y / 2),
              selected || hovered ? pal.text : pal.text_muted, g);
  paint::tooltip(a, b, hovered, tooltip, ui_kit::TooltipPlacement::BESIDE,
                 shortcut.empty() ? std::nullopt : std::optional<std::string_view>(shortcut));
  return clicked;
}

}  // namespace

void activity_bar(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max) {
  const ui_kit::Palette& pal = ui_kit::palette();
  paint::fill(dl, min, max, pal.panel);
  // The half pixel centres a one-pixel line on a pixel column: for max.x 48 it runs at 47.5 and
  // fills the last column of the bar instead of blurring over two.
  const float edge = std::floor(max.x) - 0.5f;
  dl->AddLine(ImVec2(edge, min.y), ImVec2(edge, max.y), ui_kit::to_im_color(pal.border));
  const float x = std::round((min.x + max.x) / 2 - 15);
  const auto items = activity_items(app.servers);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ActivityItem& it = items[i];
    // Items are 30 pixels high with a gap of 4, so their tops lie at 6, 40, 74 and so on below the
    // bar's top.
    const ImVec2 a(x, min.y + 6 + 34.0f * static_cast<float>(i));
    const bool selected = app.nav.side_open && static_cast<std::uint8_t>(app.nav.side_section) == it.section;
    // All the items use the same "##activity" id, so the pushed index is what keeps their hover
    // and click states apart.
    ImGui::PushID(static_cast<int>(i));
    if (activity_item(dl, "##activity", a, it.icon, selected, it.label, it.shortcut)) {
      app.queue(action::ToggleSideSection{it.section});
    }
    ImGui::PopID();
    if (it.dot) dl->AddCircleFilled(ImVec2(a.x + 15 + 6, a.y + 15 - 7), 3.5f, ui_kit::to_im_color(pal.danger));
  }
  // Placed from the bottom edge, 30 pixels high with 6 left below, so it stays put however many
  // sections are listed above.
  if (activity_item(dl, "##import-export", ImVec2(x, max.y - 36), 0xE24A, false, "Import / export connections")) {
    app.queue(action::ImportExport{});
  }
}

// At most 60% of the window, between 180 and 720: a 1000 pixel window allows 600. The lower bound
// equals the minimum panel width, which keeps the limits given to std::clamp in clamp_side_width
// in order.
float side_width_max(float window_width) { return std::clamp(0.6f * window_width, 180.0f, 720.0f); }

float clamp_side_width(float width, float window_width) {
  // A NaN would pass through std::clamp unchanged, so a width that is not finite is replaced by
  // the default before clamping.
  if (!std::isfinite(width)) width = 300;
  return std::clamp(width, 180.0f, side_width_max(window_width));
}

// Returns whether the width changed this frame, the width to use, and whether the accent line is
// still fading, which tells the caller that more frames are needed. The width itself is not stored
// here, so the caller has to pass the result back in on the next frame.
SideWidth resizable_side_panel(ImVec2 panel_min, ImVec2 panel_max, float width, float window_width) {
  // The grab zone is a window of its own over the panel's edge, so the pages' scrolling areas
  // on either side never take the pointer from it.
  const ImVec2 a(panel_max.x - 3, panel_min.y), b(panel_max.x + 3, panel_max.y);
  ImGui::SetNextWindowPos(a);
  ImGui::SetNextWindowSize(ImVec2(6, std::max(1.0f, b.y - a.y)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // ImGui's default minimum window size is larger than 6 pixels and would widen the grab zone over
  // the content on both sides.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  ImGui::Begin("##side-panel-edge-zone", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  // Begin has already read the three style values, so they are popped here and do not affect the
  // tooltip or anything else drawn before End.
  ImGui::PopStyleVar(3);
  const ImGuiID id = ImGui::GetID("##side-panel-edge");
  ImGui::SetCursorScreenPos(a);
  ImGui::InvisibleButton("##side-panel-edge", ImVec2(6, std::max(1.0f, b.y - a.y)));
  const bool hovered = ImGui::IsItemHovered();
  const bool active = ImGui::IsItemActive();
  float w = width;
  ImGuiStorage* memory = ImGui::GetStateStorage();
  // Remembers the pointer's x and the panel's width at the moment of the press, under id + 1 and
  // id + 2; id + 3 holds the fade level.
  if (ImGui::IsItemActivated()) {
    memory->SetFloat(id + 1, ImGui::GetIO().MousePos.x);
    memory->SetFloat(id + 2, width);
  }
  // The width is worked out from the press, not added up frame by frame: pressed at x 300 with
  // width 300, a pointer at 350 gives 350. When the width hits a limit, the edge therefore meets
  // the pointer again on the way back instead of drifting away from it.
  if (active && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0)) {
    w = clamp_side_width(memory->GetFloat(id + 2, width) + (ImGui::GetIO().MousePos.x - memory->GetFloat(id + 1, 0)),
                         window_width);
  }
  if (ImGui::IsItemFocused()) {
    if (ImGui::IsKeyPressed(ImGui::GetIO().KeyMap[ImGuiKey_RightArrow])) w = clamp_side_width(w + 16, window_width);
    if (ImGui::IsKeyPressed(ImGui::GetIO().KeyMap[ImGuiKey_LeftArrow])) w = clamp_side_width(w - 16, window_width);
  }
  if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) w = 300;
  if (hovered || active) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  // The accent line fades in over 0.15 s while the edge is hovered or dragged.
  const float target = hovered || active ? 1.0f : 0.0f;
  float shown = memory->GetFloat(id + 3, 0);
  // The fade moves by elapsed time, so its length does not depend on the frame rate: at 60 frames
  // a second a step is about 0.11 and the line is full after nine or ten frames. The min and max
  // below stop it from passing the target.
  const float step = ImGui::GetIO().DeltaTime / 0.15f;
  shown = target > shown ? std::min(target, shown + step) : std::max(target, shown - step);
  memory->SetFloat(id + 3, shown);
  if (shown > 0) {
    const Color32 accent = Color32::from_unmultiplied(53, 116, 240, static_cast<std::uint8_t>(std::lround(255 * shown)));
    ImGui::GetWindowDrawList()->AddLine(ImVec2(panel_max.x, panel_min.y), ImVec2(panel_max.x, panel_max.y),
                                        ui_kit::to_im_color(accent), 2);
  }
  paint::tooltip(a, b, hovered && !active, "Drag to resize - double-click to reset");
  ImGui::End();
  return {w != width, w, shown != target};
}

}  // namespace lumvar::app::shell::chrome

namespace lumvar::app::shell::chrome {

// A tab that belongs to no server, or whose server is no longer in the list, gets the neutral
// "Workspace" label and grey colour.
TabConnection tab_connection(const Tab& t, const ServerList& servers) {
  if (const auto key = tab_server(t)) {
    if (const ServerEntry* row = find_server(servers, *key)) return {row->name, row->colour};
  }
  return {"Workspace", Color32::rgb(110, 115, 128)};
}

// The connection label keeps its full width and the title gets what is left of 300 pixels. With a
// label of 60 the fixed part is 148, so a title of 200 is cut to 152 and the tab is 300 wide,
// while a title of 50 gives a tab of 198. From a label of 212 upwards no room is left for the
// title.
TabWidths tab_widths(float label_width, float title_width) {
  const float fixed = label_width + 88;
  const float room = std::max(0.0f, 300 - fixed);
  const float title = std::min(title_width, room);
  return {std::min(300.0f, fixed + title), title};
}

namespace {

// Fills a popup that the caller has already begun and will end. The index is the tab's position in
// app.nav.tabs in this frame, and each action closes the popup after queueing.
void tab_menu(App& app, std::size_t index) {
  ui_kit::Ui pu = ui_kit::Ui::window();
  pu.spacing = ImVec2(0, 0);
  if (ui_kit::menu_item(pu, paint::glyph_text(0xE1B2), "Close", std::string_view("Ctrl W"), false, true,
                        ui_kit::CheckMark::Plain)
          .clicked) {
    app.queue(action::CloseTab{index});
    ImGui::CloseCurrentPopup();
  }
  if (ui_kit::menu_item(pu, "", "Close others", std::nullopt, false, app.nav.tabs.size() >= 2, ui_kit::CheckMark::Plain)
          .clicked) {
    app.queue(action::CloseOtherTabs{index});
    ImGui::CloseCurrentPopup();
  }
  if (ui_kit::menu_item(pu, "", "Close all", std::nullopt, false, true, ui_kit::CheckMark::Plain).clicked) {
    app.queue(action::CloseAllTabs{});
    ImGui::CloseCurrentPopup();
  }
  pu.end();
}

}  // namespace

// The menu of every open tab, at the strip's right end: a tab hidden by the strip's scrolling
// is one click away.
static void open_tabs_menu(App& app, ImDrawList* dl, ImVec2 at) {
  const ui_kit::Palette& pal = ui_kit::palette();
  bool hovered = false;
  // Read before the click is handled, so a click on the button while the menu is showing does not
  // open it again.
  const bool open = ImGui::IsPopupOpen("##open-tabs");
  const ImVec2 b(at.x + 28, at.y + 28);
  const bool clicked = paint::hit("##open-tabs-button", at, b, &hovered);
  if (hovered || open) paint::fill(dl, at, b, pal.hover, 6);
  paint::tooltip(at, b, hovered && !open, "All open tabs");
  const std::string g = paint::glyph_text(0xE06D);
  const ImVec2 gm = paint::measure(ui_kit::font_icons(14), g);
  paint::text(dl, ui_kit::font_icons(14), ImVec2(at.x + 14 - gm.x / 2, at.y + 14 - gm.y / 2),
              hovered ? pal.text : pal.text_muted, g);
  if (clicked && !open) {
    // The pivot (1, 0) sets the popup's top right corner under the button's right edge, so the
    // menu grows to the left and stays clear of the window's border.
    ImGui::SetNextWindowPos(ImVec2(b.x, b.y + 4), ImGuiCond_Always, ImVec2(1, 0));
    ImGui::OpenPopup("##open-tabs");
  }
  if (!ImGui::BeginPopup("##open-tabs")) return;
  ui_kit::Ui pu = ui_kit::Ui::window();
  pu.spacing = ImVec2(0, 0);
  ui_kit::menu_heading(pu, "Open tabs");
  // The position of an entry is used as the tab index in SelectTab below, so the entries have to
  // match app.nav.tabs one for one and in the same order.
  const auto entries = open_tab_entries(app.nav.tabs, app.nav.active, app.servers);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    const std::string icon = paint::glyph_text(entries[i].active ? 0xE06C : entries[i].icon);
    if (ui_kit::menu_item(pu, icon, entries[i].label, std::nullopt, false, true, ui_kit::CheckMark::Plain).clicked) {
      app.queue(action::SelectTab{i});
      ImGui::CloseCurrentPopup();
    }
    ImGui::PopID();
  }
  pu.end();
  ImGui::EndPopup();
}

void tab_strip(App& app, ImDrawList* dl, ImVec2 min, float right, float height) {
  const ui_kit::Palette& pal = ui_kit::palette();
  paint::fill(dl, min, ImVec2(right, min.y + height), pal.panel);
  paint::hline(dl, min.x, right, min.y + height - 1, pal.border);
  if (app.nav.tabs.empty()) return;
  // The 28 pixel button ends 4 pixels before the right edge, and 36 pixels are then taken off the
  // strip so that tabs never run beneath it. One pixel of the height is left out of the centring
  // for the bottom border.
  open_tabs_menu(app, dl, ImVec2(right - 32, std::round(min.y + (height - 1 - 28) / 2)));
  right -= 36;
  ImGui::SetCursorScreenPos(min);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // ImGui reads a child width of zero or less as relative to the space that is left, so a narrow
  // window is held at 1. The two flags together allow horizontal scrolling without showing a bar.
  if (ImGui::BeginChild("##tab-strip", ImVec2(std::max(1.0f, right - min.x), height), false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_HorizontalScrollbar)) {
    ImDrawList* cl = ImGui::GetWindowDrawList();
    // The active tab comes into view whenever another tab becomes the active one.
    ImGuiStorage* memory = ImGui::GetStateStorage();
    const ImGuiID seen_id = ImGui::GetID("##active-seen");
    // Compared with the index seen in the last frame, so the strip scrolls to the active tab only
    // on a change and the user's own scrolling is left alone otherwise. The default of -1 makes
    // the first frame count as a change.
    const bool reveal = memory->GetInt(seen_id, -1) != static_cast<int>(app.nav.active);
    memory->SetInt(seen_id, static_cast<int>(app.nav.active));
    if (ImGui::IsWindowHovered() && ImGui::GetIO().MouseWheel != 0) {
      ImGui::SetScrollX(ImGui::GetScrollX() - ImGui::GetIO().MouseWheel * 40);
    }
    // The cursor position already includes the scroll offset, so tabs laid out from it move with
    // the strip.
    float x = ImGui::GetCursorScreenPos().x;
    const float y = ImGui::GetCursorScreenPos().y;
    for (std::size_t i = 0; i < app.nav.tabs.size(); ++i) {
      const Tab& t = app.nav.tabs[i];
      const std::string title = tab_title(t, app.servers);
      const TabConnection conn = tab_connection(t, app.servers);
      const ui_kit::FontId tf = ui_kit::FontId::proportional(13), lf = ui_kit::FontId::proportional(12);
      const TabWidths w = tab_widths(paint::measure(lf, conn.label).x, paint::measure(tf, title).x);
      const ImVec2 a(x, y), b(x + w.width, y + height);
      const bool active = i == app.nav.active;
      // Gives each tab its own hit zones and its own "##tab-menu" popup; OpenPopup and BeginPopup
      // must both run under this id to mean the same menu.
      ImGui::PushID(static_cast<int>(i));
      // The close button's zone is an item of its own, so it takes the pointer from the tab.
      const float mid = y + height / 2;
      // The visible close button is 20 by 20 pixels, 6 from the right edge, but its hit zone below
      // runs from its left side to the tab's edge at full height.
      const ImVec2 ca(b.x - 26, mid - 10), cb(b.x - 6, mid + 10);
      bool main_hovered = false, secondary = false, zone_hovered = false, zone_secondary = false;
      const bool clicked = paint::hit("##tab", a, ImVec2(ca.x, b.y), &main_hovered, &secondary);
      const bool zone_clicked = paint::hit("##tab-x", ImVec2(ca.x, a.y), b, &zone_hovered, &zone_secondary);
      const bool hovered = main_hovered || zone_hovered;
      const bool show_close = hovered || active;
      const bool close_hovered = show_close && zone_hovered;
      secondary = secondary || zone_secondary;
      if (reveal && active) ImGui::SetScrollHereX(0.5f);
      if (hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Middle)) app.queue(action::CloseTab{i});
      // The right-hand zone closes the tab only while the close button is visible; otherwise a
      // click there selects the tab like the rest of it.
      if (zone_clicked && show_close) {
        app.queue(action::CloseTab{i});
      } else if (clicked || zone_clicked) {
        app.queue(action::SelectTab{i});
      }
      if (secondary) ImGui::OpenPopup("##tab-menu");
      if (ImGui::BeginPopup("##tab-menu")) {
        tab_menu(app, i);
        ImGui::EndPopup();
      }
      if (hovered && !active) paint::fill(cl, a, b, pal.dark ? Color32::rgb(38, 40, 44) : Color32::rgb(244, 246, 250));
      if (active) paint::fill(cl, ImVec2(a.x + 6, b.y - 2), ImVec2(b.x - 6, b.y), conn.colour, 2);
      paint::fill(cl, ImVec2(a.x + 8, mid - 4), ImVec2(a.x + 16, mid + 4), conn.colour, 2);
      const std::string_view icon = tab_icon(t);
      const ImVec2 im = paint::measure(ui_kit::font_icons(14), icon);
      paint::text(cl, ui_kit::font_icons(14), ImVec2(a.x + 22 - im.x / 2, mid - im.y / 2), pal.text_muted, icon);
      const std::string shown = paint::elide(tf, title, w.title);
      // The height of "A" is used for every title, so the text sits on one line across the tabs
      // whatever characters a title holds.
      paint::text(cl, tf, ImVec2(a.x + 36, mid - paint::measure(tf, "A").y / 2), active || hovered ? pal.text : pal.text_muted,
                  shown);
      // Measured from the shortened title, so the connection label follows the text that is really
      // drawn.
      const float label_x = a.x + 36 + paint::measure(tf, shown).x + 7;
      paint::text(cl, lf, ImVec2(label_x, mid - paint::measure(lf, "A").y / 2), pal.text_faint, conn.label);
      if (show_close) {
        if (close_hovered) paint::fill(cl, ca, cb, pal.hover, 4);
        paint::tooltip(ca, cb, close_hovered, "Close (middle-click)");
        const std::string g = paint::glyph_text(0xE1B2);
        const ImVec2 gm = paint::measure(ui_kit::font_icons(12), g);
        paint::text(cl, ui_kit::font_icons(12), ImVec2((ca.x + cb.x - gm.x) / 2, mid - gm.y / 2),
                    close_hovered ? pal.text : pal.text_muted, g);
      }
      // Carries the full title, since the one in the tab may be cut.
      paint::tooltip(a, b, hovered && !close_hovered, fmt::format("{}\n{}", title, conn.label));
      ImGui::PopID();
      x = b.x;
    }
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    // The tabs are placed by absolute position, so this item at the end of the row makes the
    // content width reach the last tab and lets the strip scroll that far.
    ImGui::Dummy(ImVec2(0, height));
  }
  // EndChild has to be called even when BeginChild returns false, unlike EndPopup, which runs only
  // after a BeginPopup that returned true.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

}  // namespace lumvar::app::shell::chrome
