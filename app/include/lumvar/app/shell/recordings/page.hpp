#pragma once
// Drawing of the recording page and of the explorer's Recordings section.

#include <string>

#include <imgui.h>

namespace lumvar::app::shell {

class App;

// A saved recording in its tab: read on its own thread the first time, then chart and trace.
void recording_page(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& name);
// The running recording and the saved ones, newest first.
void recordings_section(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max);

}  // namespace lumvar::app::shell
