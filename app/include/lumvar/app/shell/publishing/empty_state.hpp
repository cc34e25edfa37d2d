#pragma once
// The panel a page draws when it has nothing to show: an icon tile, a title and a message,
// centred as one block in the free area.

#include <string_view>

#include <imgui.h>

#include "ui_kit/theme.hpp"

namespace lumvar::app::shell {

struct EmptyStateLayout {
  float top = 0;          // top of the block (the tile)
  float message_wrap = 0; // width the message wraps at
  float title_wrap = 0;
};
// The block's placement for a free area and the laid-out title and message heights.
EmptyStateLayout empty_state_layout(ImVec2 min, ImVec2 max, float title_h, float message_h);
// The message's wrap width: the free width less 32, kept within 120..290.
float empty_state_message_wrap(float free_width);

// Claims the free area [min, max], paints the panel and returns the block's bottom centre.
ImVec2 empty_state(ImDrawList* dl, ImVec2 min, ImVec2 max, std::string_view icon, std::string_view title,
                   std::string_view message, const ui_kit::Palette& pal);

}  // namespace lumvar::app::shell
