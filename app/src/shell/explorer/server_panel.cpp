/*
 * Draws the server pane afresh on each call: a header with two buttons, a search field, and a
 * scrolling child window with the rows and their popup menu. The rows come from server_tree, which
 * is handed the search text, the active tab, the server list and the expanded set. Clicks and menu
 * choices go to app.queue as actions, so the server list is not changed here. What is written
 * directly is the search text and the id of the row whose menu was opened, and that id is how the
 * popup finds its row in a later frame's new tree.
 */
#include "lumvar/app/shell/explorer/server_panel.hpp"

#include <algorithm>
#include <cstring>

#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/explorer/server_tree.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/ui.hpp"
#include "ui_kit/widgets.hpp"

namespace lumvar::app::shell::explore {

using ui_kit::Color32;
using ui_kit::FontId;

namespace {

// A 28 px icon button of the header; true when clicked.
bool header_button(const char* id, ImVec2 at, char32_t icon, const char* tooltip) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  bool hovered = false;
  const bool clicked = paint::hit(id, at, ImVec2(at.x + 28, at.y + 28), &hovered);
  if (hovered) paint::fill(dl, at, ImVec2(at.x + 28, at.y + 28), pal.hover, 6);
  paint::tooltip(at, ImVec2(at.x + 28, at.y + 28), hovered, tooltip);
  const std::string g = paint::glyph_text(icon);
  const ImVec2 m = paint::measure(ui_kit::font_icons(14), g);
  // Half the button size less half the glyph size centres the icon: a glyph 16 wide in a button at
  // x 100 starts at 100 + 14 - 8 = 106. The hover fill is drawn earlier so that it lies under the
  // glyph.
  paint::text(dl, ui_kit::font_icons(14), ImVec2(at.x + 14 - m.x / 2, at.y + 14 - m.y / 2),
              hovered ? pal.text : pal.text_muted, g);
  return clicked;
}

// Must run between BeginPopup and EndPopup, because CloseCurrentPopup acts on the popup being
// drawn. Choosing an item closes the menu even when the entry has no action to queue.
void menu_body(App& app, const std::vector<MenuEntry>& entries) {
  ui_kit::Ui pu = ui_kit::Ui::window();
  pu.spacing = ImVec2(0, 0);
  for (const auto& e : entries) {
    switch (e.kind) {
      case MenuEntry::Kind::Heading: ui_kit::menu_heading(pu, e.label); break;
      case MenuEntry::Kind::Separator: ui_kit::menu_separator(pu); break;
      case MenuEntry::Kind::Item:
        if (ui_kit::menu_item(pu, paint::glyph_text(e.glyph), e.label, std::nullopt, e.danger, true,
                              ui_kit::CheckMark::Plain)
                .clicked) {
          if (e.action) app.queue(*e.action);
          ImGui::CloseCurrentPopup();
        }
        break;
    }
  }
  pu.end();
}

// A menu opened near the window's bottom or left edge moves, once its size is known, to lie
// wholly inside the window.
void keep_in_window() {
  const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize(), display = ImGui::GetIO().DisplaySize;
  // The inner max keeps the upper bound from going below zero when the menu is larger than the
  // display, since std::clamp needs its bounds in order. With a display 800 high, a menu 300 high
  // opened at y 650 moves up to 500.
  const ImVec2 fit(std::clamp(pos.x, 0.0f, std::max(0.0f, display.x - size.x)),
                   std::clamp(pos.y, 0.0f, std::max(0.0f, display.y - size.y)));
  if (fit.x != pos.x || fit.y != pos.y) ImGui::SetWindowPos(fit);
}

// Builds the menu from the current server data, not from anything stored in the line. The site and
// server indices are used unchecked, so the line must come from a tree built from these same
// lists.
std::vector<MenuEntry> menu_of(const App& app, const TreeLine& l) {
  switch (l.menu) {
    case RowMenu::Site: return site_menu(app.servers.sites[l.site].name);
    case RowMenu::Connection: {
      const ServerEntry& s = app.servers.servers[l.server];
      const auto& active = app.wire.recordings.active;
      // Bench servers are passed as not saved, which leaves out the edit, duplicate and delete
      // entries.
      return connection_menu(s, !s.bench,
                             active ? std::optional<std::string_view>(active->key) : std::nullopt);
    }
    case RowMenu::Subscription: {
      const ServerEntry& s = app.servers.servers[l.server];
      // The line holds the subscription's id and not its index, so it is searched for; without a
      // match the menu is empty.
      for (const auto& sub : s.subscriptions) {
        if (l.sub && sub.sub == *l.sub) return subscription_menu(s, sub);
      }
      return {};
    }
    case RowMenu::None: return {};
  }
  return {};
}

}  // namespace

void servers_section(App& app, ImVec2 min, ImVec2 max) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float width = max.x - min.x;
  paint::fill(dl, min, max, pal.panel);
  dl->AddLine(ImVec2(max.x - 0.5f, min.y), ImVec2(max.x - 0.5f, max.y), ui_kit::to_im_color(pal.border));
  // Clips the header and search row to the pane, within whatever clip was already in force; it is
  // paired with the PopClipRect at the end.
  dl->PushClipRect(min, max, true);
  // Header.
  const auto title = paint::measure(ui_kit::font_semibold(13), "Servers");
  paint::text(dl, ui_kit::font_semibold(13), ImVec2(min.x + 12, min.y + 17.5f - title.y / 2), pal.text, "Servers");
  // Works leftwards from the right edge: 1 for the border line, 6 of margin, 28 for the button.
  // With max.x at 280 this button starts at 245 and the next one, 2 further left, at 215.
  const float bx = max.x - 1 - 6 - 28;
  if (header_button("##new-connection", ImVec2(bx, min.y + 3.5f), 0xE13D, "New connection (Ctrl N)")) {
    app.queue(action::NewConnection{});
  }
  if (header_button("##new-site", ImVec2(bx - 2 - 28, min.y + 3.5f), 0xE0D9, "New site")) app.queue(action::NewSite{});
  float y = min.y + 36;
  // Search row.
  std::string& search = app.nav.space.server_search;
  char buffer[256];
  // The input field edits a fixed char array, so at most 255 bytes of the stored search are
  // copied, leaving room for the terminator that memcpy does not add.
  const std::size_t n = std::min(search.size(), sizeof(buffer) - 1);
  std::memcpy(buffer, search.data(), n);
  buffer[n] = '\0';
  ImGui::SetCursorScreenPos(ImVec2(min.x + 8, y));
  ImGui::PushItemWidth(width - 16);
  ImGui::InputTextWithHint("##server-search", "Search servers, subscriptions, nodes", buffer, sizeof(buffer));
  if (ImGui::IsItemActive() && ImGui::IsKeyPressed(ImGui::GetIO().KeyMap[ImGuiKey_Escape], false)) buffer[0] = '\0';
  ImGui::PopItemWidth();
  // Stored before the tree is built, so typing filters the rows in the same frame.
  search = buffer;
  y += ImGui::GetFrameHeight() + 8 + 2;

  const ServerTree tree = server_tree(search, app.nav.active_tab(), app.servers, app.nav.expanded, pal);
  ImGui::SetCursorScreenPos(ImVec2(min.x, y));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  // A transparent child background lets the panel fill painted above show through.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // The floor of 1 matters because ImGui reads a zero or negative child size as relative to the
  // space left. One pixel of width is left free for the border line.
  if (ImGui::BeginChild("##server-tree", ImVec2(std::max(1.0f, width - 1), std::max(1.0f, max.y - y)), false)) {
    if (tree.nothing_matches) {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const ImVec2 m = paint::measure(FontId::proportional(12), *tree.nothing_matches, width - 24);
      paint::text(ImGui::GetWindowDrawList(), FontId::proportional(12), ImVec2(at.x + 12, at.y + 10), pal.text_faint,
                  *tree.nothing_matches, width - 24);
      // Text painted through the draw list does not advance the layout, so this reserves its
      // height plus 10 above and 10 below.
      ImGui::Dummy(ImVec2(1, m.y + 20));
    }
    std::string& menu_line = app.nav.space.server_menu_row;
    for (std::size_t i = 0; i < tree.lines.size(); ++i) {
      const TreeLine& l = tree.lines[i];
      const RowResponse r = explorer_row(l.id.c_str(), l.row);
      if (l.tooltip) paint::tooltip(r.min, r.max, r.hovered, *l.tooltip);
      // The badge is tested first, so a click on it does not also run the row's own action.
      if (r.badge_clicked && l.badge_click) {
        app.queue(*l.badge_click);
      } else if (r.clicked && l.click) {
        app.queue(*l.click);
      }
      if (l.menu != RowMenu::None && (r.secondary || r.more_clicked)) {
        // The id is kept, not an index or pointer, because the tree is rebuilt on the next call
        // and rows may shift.
        menu_line = l.id;
        // Under the row, its right edge on the more button's: the row's own rectangle, not the
        // last item's, which is the row's zero-size end at its left edge.
        if (r.more_clicked) ImGui::SetNextWindowPos(ImVec2(r.max.x - 8, r.max.y - 2), ImGuiCond_Always, ImVec2(1, 0));
        // Opened inside the child window, as BeginPopup below is, because ImGui derives a popup's
        // identity from the current id stack.
        ImGui::OpenPopup("##explorer-row-menu");
      }
    }
    ImGui::Dummy(ImVec2(1, 12));
    if (ImGui::BeginPopup("##explorer-row-menu")) {
      const auto it = std::find_if(tree.lines.begin(), tree.lines.end(), [&](const TreeLine& l) { return l.id == menu_line; });
      if (it != tree.lines.end()) {
        menu_body(app, menu_of(app, *it));
        keep_in_window();
      } else {
        // The row can vanish while its menu is open, for example when its site is removed; the
        // menu then closes.
        ImGui::CloseCurrentPopup();
      }
      ImGui::EndPopup();
    }
  }
  // EndChild is needed whatever BeginChild returned, while EndPopup belongs only to a BeginPopup
  // that returned true.
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  dl->PopClipRect();
}

}  // namespace lumvar::app::shell::explore
