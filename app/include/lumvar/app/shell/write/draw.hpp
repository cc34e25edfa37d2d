#pragma once
// Drawing of writes and calls through the UI kit: the write box at the foot of the item
// inspector, the write and call confirmation windows, the call view with its form. Thin: every
// decision is in state.hpp and results.hpp.

#include <optional>
#include <string>

#include <imgui.h>

#include "lumvar/app/shell/items/rows.hpp"
#include "lumvar/app/shell/write/state.hpp"
#include "ui_kit/ui.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::write {

// The "Write" section of an item's inspector, with the node's write history below it.
void write_box(ui_kit::Ui& ui, WriteState& ws, const WriteConnection& c, const items::ItemRow& row,
               const std::string& node_text);
// The write box in the item inspector's body at `at`, `width` wide; returns the height it took.
float inspector_write_section(App& app, ImVec2 at, float width, const std::string& connection,
                              const items::ItemRow& row, const std::string& node_text);

// The modal windows of the pending write and the pending call.
void confirmation_windows(App& app, ImVec2 screen);

struct CallViewInput {
  std::string connection;
  opc_core::NodeId object;
  std::optional<std::string> object_name;
  opc_core::NodeId method;
  std::optional<std::string> method_name;
};
void call_view(App& app, ImVec2 min, ImVec2 max, const CallViewInput& in);
// The node page's Call tab of a method: finds the object the method belongs to.
void method_call_tab(App& app, ImVec2 min, ImVec2 max, const std::string& connection, const opc_core::NodeId& method,
                     const std::string& method_name, const std::optional<std::vector<opc_engine::ReferenceEntry>>& refs);

// The frame's step after the pages and windows: confirm event, engine work, notices.
void write_frame_step(App& app);

}  // namespace lumvar::app::shell::write
