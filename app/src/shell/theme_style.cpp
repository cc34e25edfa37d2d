/*
 * Rebuilds a Dear ImGui style from a palette: first the library's defaults, then its dark or light
 * colours, then the app's own sizes and colours on top. The order matters, as each step overwrites
 * the one before.
 */
#include "lumvar/app/shell/theme_style.hpp"

namespace lumvar::app::shell {

namespace {
// Turns a palette colour into the float form ImGui's colour table holds, with an optional opacity
// for see-through uses.
ImVec4 c(ui_kit::Color32 col, float opacity = 1.0f) {
  return ImGui::ColorConvertU32ToFloat4(ui_kit::to_im_color(col, opacity));
}
}  // namespace

void theme_style(ImGuiStyle& style, const ui_kit::Palette& p) {
  // Starting afresh keeps values of an earlier theme from lingering. It also drops any scaling
  // applied to the style, so that has to be done again after this call.
  style = ImGuiStyle();
  // Colours not set below, such as those for plots, keep the library's value, so the base has to
  // match the palette's brightness.
  if (p.dark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  style.ItemSpacing = ImVec2(8, 4);
  style.FramePadding = ImVec2(10, 4);
  style.WindowPadding = ImVec2(12, 12);
  style.WindowRounding = 10;
  style.ChildRounding = 4;
  style.FrameRounding = 6;
  style.PopupRounding = 8;
  style.GrabRounding = 6;
  style.WindowBorderSize = 1;
  style.FrameBorderSize = 1;
  style.PopupBorderSize = 1;
  style.ScrollbarSize = 8;
  style.ScrollbarRounding = 4;
  style.GrabMinSize = 24;
  style.TouchExtraPadding = ImVec2(0, 0);

  ImVec4* col = style.Colors;
  col[ImGuiCol_Text] = c(p.text);
  col[ImGuiCol_TextDisabled] = c(p.text_faint);
  col[ImGuiCol_WindowBg] = c(p.surface);
  col[ImGuiCol_ChildBg] = c(p.bg);
  col[ImGuiCol_PopupBg] = c(p.surface);
  col[ImGuiCol_Border] = c(p.border);
  col[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  col[ImGuiCol_FrameBg] = c(p.input);
  col[ImGuiCol_FrameBgHovered] = c(p.hover);
  col[ImGuiCol_FrameBgActive] = c(p.hover);
  col[ImGuiCol_TitleBg] = c(p.panel);
  col[ImGuiCol_TitleBgActive] = c(p.panel);
  col[ImGuiCol_TitleBgCollapsed] = c(p.panel);
  col[ImGuiCol_MenuBarBg] = c(p.bg);
  col[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  // The grab is the text colour made translucent over an invisible track, so it contrasts with the
  // background in both themes; hovering makes it more opaque.
  col[ImGuiCol_ScrollbarGrab] = c(p.text, p.dark ? 0.31f : 0.33f);
  col[ImGuiCol_ScrollbarGrabHovered] = c(p.text, 0.45f);
  col[ImGuiCol_ScrollbarGrabActive] = c(p.text, 0.45f);
  col[ImGuiCol_CheckMark] = c(p.accent);
  col[ImGuiCol_SliderGrab] = c(p.accent);
  col[ImGuiCol_SliderGrabActive] = c(p.accent);
  col[ImGuiCol_Button] = c(p.input);
  col[ImGuiCol_ButtonHovered] = c(p.hover);
  col[ImGuiCol_ButtonActive] = c(p.hover);
  col[ImGuiCol_Header] = c(p.selection);
  col[ImGuiCol_HeaderHovered] = c(p.hover);
  col[ImGuiCol_HeaderActive] = c(p.hover);
  col[ImGuiCol_Separator] = c(p.border);
  col[ImGuiCol_SeparatorHovered] = c(p.border_strong);
  col[ImGuiCol_SeparatorActive] = c(p.accent);
  col[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  col[ImGuiCol_Tab] = c(p.panel);
  col[ImGuiCol_TabHovered] = c(p.hover);
  col[ImGuiCol_TabActive] = c(p.bg);
  col[ImGuiCol_TableRowBgAlt] = c(p.fill_faint);
  col[ImGuiCol_TextSelectedBg] = c(p.selection);
  col[ImGuiCol_NavHighlight] = c(p.accent);
  col[ImGuiCol_ModalWindowDimBg] = c(p.scrim);
}

}  // namespace lumvar::app::shell
