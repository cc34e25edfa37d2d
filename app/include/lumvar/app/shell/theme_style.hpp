#pragma once
// The toolkit's style from one of the kit's palettes: what ImGui's own drawing (windows,
// frames, buttons, scroll bars, selections) takes from the theme.

#include <imgui.h>

#include "ui_kit/theme.hpp"

namespace lumvar::app::shell {

void theme_style(ImGuiStyle& style, const ui_kit::Palette& p);

}  // namespace lumvar::app::shell
