#pragma once
// The frame's first two steps, before anything is drawn: the keyboard-focus ring flag and
// the application's shortcuts (Ctrl stands where macOS has Command).

namespace lumvar::app::shell {

class App;

// This frame's input, with each shortcut's key press already taken from the frame's input
// so that no widget drawn later sees it.
struct FrameKeys {
  bool navigation_key = false;  // arrow or Tab pressed
  bool pointer_pressed = false;
  bool palette = false;         // Ctrl+K
  bool side_panel = false;      // Ctrl+B
  bool close_tab = false;       // Ctrl+W
  bool next_tab = false;        // Ctrl+Tab without Shift
  bool previous_tab = false;    // Ctrl+Shift+Tab
  bool theme = false;           // Ctrl+Shift+L
  bool new_connection = false;  // Ctrl+N
};

// The pointer wins over the keyboard; a frame with neither keeps the flag.
void update_focus_visible(bool& flag, const FrameKeys& keys);
void apply_shortcuts(App& app, const FrameKeys& keys);

}  // namespace lumvar::app::shell
