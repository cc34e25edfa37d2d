#pragma once
// The node page: a node of one server with its attributes, the inspector that sums it up, and
// its references. It reads the node store's view and queues reads; the frame's merge step
// brings the engine's answers in.

#include <imgui.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/node/value_text.hpp"

namespace lumvar::app::shell::node {

void apply_read_node(App& app, const action::ReadNode& a);
// The frame's step: answers of pending node reads are merged into their views.
void node_frame_step(App& app);

void node_page(App& app, ImVec2 min, ImVec2 max, const tab::Node& t);

// The palette colour of a text segment's style.
ui_kit::Color32 style_colour(Style s, const ui_kit::Palette& pal);
// Segments one after the other on one line, cut at `right`.
void segments(ImDrawList* dl, const ui_kit::FontId& f, ImVec2 at, float right, const std::vector<TextSegment>& segs,
              const ui_kit::Palette& pal);

}  // namespace lumvar::app::shell::node
