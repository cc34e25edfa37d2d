#pragma once
// The pages' details in the kit's inspector side panel. A page hands its inspector's header
// and contents and draws its own content into the rectangle that is left, so nothing of the
// page lies under the panel whatever the window's size.

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <ui_kit/inspector.hpp>
#include <ui_kit/text.hpp>

namespace lumvar::app::shell {

struct PageInspector {
  std::string id;  // the kit's id string, made of the view's name and its keys
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> copy_text;
  // Draws the contents at `at`, `width` wide, into the body's draw list; returns their height,
  // which the body scrolls over.
  std::function<float(ImDrawList* dl, ImVec2 at, float width)> body;
  // The foot's two texts at 11 pt (empty: no foot).
  std::optional<std::pair<std::string, std::string>> foot;
  // A foot with contents of its own, run in the foot's row; wins over `foot`.
  std::function<void(ui_kit::Ui&)> foot_contents;
};

struct PageInspectorResult {
  ImRect rest;         // what is left of the page's rectangle for its own content
  bool copied = false;  // the header's Copy was clicked this frame
};

// Shows the inspector within [min, max] (beside it above 960 px of window width, below it at or
// under), with the width shared by every page.
PageInspectorResult page_inspector(ImVec2 min, ImVec2 max, const PageInspector& inspector);

// Rows of a page's main table that a stacked panel leaves in view under the table's header.
inline constexpr float kRowsKeptInView = 3;

// The page's main content reaches down to `bottom` at the least (its header and first rows, in
// screen points); a stacked panel under a page whose region starts at `region_top` gives way so
// that it stays in view.
void keep_page_content(const std::string& inspector_id, float region_top, float bottom);

// A text of the foot laid out on one line at 11 pt.
ui_kit::Galley foot_galley(std::string_view text, ui_kit::Color32 colour);

// The foot's left and right texts, the right one ending at the panel's edge.
void inspector_foot_texts(ui_kit::Ui& row, const std::string& left, const std::string& right);

}  // namespace lumvar::app::shell
