#pragma once
// The kit's embedded fonts baked into an ImGui font atlas, one ImFont per (family, size),
// at the display's pixel density, and the licence texts that come with them.

#include <imgui.h>

#include <span>
#include <string_view>
#include <vector>

#include <ui_kit/theme.hpp>

namespace ui_kit {

// Bakes every family of the kit at its sizes into atlas, at pixels_per_point physical
// pixels per point; the fonts measure and draw in points. Every context using the atlas
// finds the new fonts; the current context's io.FontDefault becomes proportional 13. Extra
// sizes asked for with want_font_size are baked too.
void install_kit_fonts(ImFontAtlas& atlas, float pixels_per_point);
void want_font_size(const FontId& font);
// Uses an atlas that install_kit_fonts already baked (contexts sharing one atlas).
void install_kit_fonts_shared(ImFontAtlas& atlas);

// The baked font nearest in size to the asked one in its family. Drawing passes the
// asked size to ImGui, which scales the nearest bake.
ImFont* font_for(const FontId& font);
// The kit's fonts in the current context's atlas (tests use it to look at the atlas).
std::span<ImFont* const> baked_fonts();

struct LicenceText {
  std::string_view component;  // "Inter", "JetBrains Mono", "Lucide"
  std::string_view licence;     // SPDX id
  std::string_view text;
};
std::span<const LicenceText> font_licences();

}  // namespace ui_kit
