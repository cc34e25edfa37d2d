#pragma once
// The node page: a node of one server with its attributes, the inspector that sums it up, and
// its references. It reads the node store's view and queues reads; the frame's merge step
// brings the engine's answers in.

#include <imgui.h>

#include "lumvar/app/shell/app.hpp"

namespace lumvar::app::shell::node {

void apply_read_node(App& app, const action::ReadNode& a);
// The frame's step: answers of pending node reads are merged into their views.
void node_frame_step(App& app);

void node_page(App& app, ImVec2 min, ImVec2 max, const tab::Node& t);

}  // namespace lumvar::app::shell::node
