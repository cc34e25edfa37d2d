#pragma once
// The Servers section of the explorer side panel: header, search row and the server tree
// with its context menus, drawn from the model of server_tree.hpp.

#include <imgui.h>

#include "lumvar/app/shell/app.hpp"

namespace lumvar::app::shell::explore {

void servers_section(App& app, ImVec2 min, ImVec2 max);

}  // namespace lumvar::app::shell::explore

namespace lumvar::app::shell::explore {

// The Problems section: every problem of the workspace, errors first; a click opens its page.
void problems_section(App& app, ImVec2 min, ImVec2 max);

}  // namespace lumvar::app::shell::explore
