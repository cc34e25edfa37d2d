#pragma once
// The dialogs this folder draws into the App's one modal slot.

#include <string>

#include <imgui.h>

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::dialogs {

struct ConnectionDialog;
struct DialogContext;

// Draws the connection dialog's frame for this frame: header, tab list, the tab, footer. It
// only edits the dialog and records the button asked for.
void draw_connection_dialog(ConnectionDialog& d, const DialogContext& context, ImVec2 screen, double ui_time);

// Draws the slot's dialog when it is one of this folder's and carries out what it asked for;
// false when the slot holds something else (the frame draws that).
bool draw_modal_dialogs(App& app, ImVec2 screen);

// About OPC Lumvar for this frame; false once it closes.
bool draw_about(App& app, ImVec2 screen);
// "Version 0.1.1 (abc1234)": the version, then the source revision in parentheses.
std::string about_version_line();

// The trust review over everything else, while the App holds one; its buttons go to the App.
void draw_trust_review(App& app, ImVec2 screen);

}  // namespace lumvar::app::shell::dialogs
