/*
 * Turns one frame's key flags into app changes: closing the palette and toggling the side panel
 * act at once, the rest is queued as actions.
 */
#include "lumvar/app/shell/shortcuts.hpp"

#include "lumvar/app/shell/app.hpp"

namespace lumvar::app::shell {

void update_focus_visible(bool& flag, const FrameKeys& keys) {
  if (keys.pointer_pressed) {
    flag = false;
  } else if (keys.navigation_key) {
    flag = true;
  }
}

void apply_shortcuts(App& app, const FrameKeys& keys) {
  if (keys.new_connection) app.queue(action::NewConnection{});
  if (keys.palette) {
    if (app.palette.open) {
      app.palette.open = false;
    } else {
      app.queue(action::OpenPalette{});
    }
  }
  if (keys.side_panel) app.nav.side_open = !app.nav.side_open;
  if (keys.theme) app.queue(action::ToggleTheme{});
  const std::size_t n = app.nav.tabs.size();
  if (keys.close_tab && n > 0) app.queue(action::CloseTab{app.nav.active});
  if (n >= 2) {
    if (keys.next_tab) app.queue(action::SelectTab{(app.nav.active + 1) % n});
    // Adding n first keeps the unsigned subtraction from wrapping: from tab 0 of 3 this gives (0 +
    // 3 - 1) % 3 = 2.
    if (keys.previous_tab) app.queue(action::SelectTab{(app.nav.active + n - 1) % n});
  }
}

}  // namespace lumvar::app::shell
