#pragma once
// Colours and type of the kit: the two palettes, colour arithmetic on premultiplied
// colours, and the named font families the widgets ask for.

#include <cstdint>
#include <memory>
#include <string>

namespace ui_kit {

// r, g, b, a with alpha premultiplied, as the palette tables give them.
struct Color32 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;

  static constexpr Color32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }
  static constexpr Color32 premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return {r, g, b, a};
  }
  static constexpr Color32 transparent() { return {0, 0, 0, 0}; }
  // Unmultiplied channels, converted to the stored form with rounding.
  static Color32 from_unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
  friend constexpr bool operator==(Color32, Color32) = default;
};

// ImGui's renderer blends straight alpha; the palette stores premultiplied colours.
// Converts to ImGui's packed straight colour, with an extra opacity factor.
std::uint32_t to_im_color(Color32 c, float opacity = 1.0f);

Color32 fade_color(Color32 c, float factor);
Color32 mix_color(Color32 a, Color32 b, float t);

struct Shadow {
  Color32 color;
  float offset_x = 0, offset_y = 0;
  float blur = 0, spread = 0;
};

struct Palette {
  Color32 bg, panel, surface, sunken, border, border_subtle, hover, fill_faint, selection, accent_tint, input,
      border_strong, text, text_muted, text_faint, accent, accent_hover, accent_text, on_accent, success,
      warning, danger, tint_1, tint_2, tint_3, tint_4, tint_5, tint_6, tint_7, series_1, series_2, series_3,
      series_4;
  Color32 scrim;
  Shadow shadow;
  bool dark = false;

  static const Palette LIGHT;
  static const Palette DARK;
};

// The toolkit's two built-in families and the kit's named ones. Named families carry a
// shared, reference-counted name.
struct FontFamily {
  enum class Kind : std::uint8_t { Proportional, Monospace, Name };
  Kind kind = Kind::Proportional;
  std::shared_ptr<const std::string> name;

  static FontFamily proportional() { return {Kind::Proportional, nullptr}; }
  static FontFamily monospace() { return {Kind::Monospace, nullptr}; }
  static FontFamily named(std::shared_ptr<const std::string> n) { return {Kind::Name, std::move(n)}; }
  std::string_view view() const;
  friend bool operator==(const FontFamily& a, const FontFamily& b) {
    return a.kind == b.kind && (a.kind != Kind::Name || *a.name == *b.name);
  }
};

struct FontId {
  float size = 13.0f;
  FontFamily family;
  friend bool operator==(const FontId&, const FontId&) = default;

  static FontId proportional(float size) { return {size, FontFamily::proportional()}; }
  static FontId monospace(float size) { return {size, FontFamily::monospace()}; }
};

inline constexpr const char* FONT_INTER_MEDIUM_NAME = "inter-medium";
inline constexpr const char* FONT_INTER_SEMIBOLD_NAME = "inter-semibold";
inline constexpr const char* FONT_MONO_MEDIUM_NAME = "mono-medium";
inline constexpr const char* FONT_ICONS_NAME = "icons";

// Created once per process on first use; every call shares the same name.
const FontFamily& FONT_INTER_MEDIUM();
const FontFamily& FONT_INTER_SEMIBOLD();
const FontFamily& FONT_MONO_MEDIUM();
const FontFamily& FONT_ICONS();

FontId font_medium(float size);
FontId font_semibold(float size);
FontId font_mono(float size);
FontId font_icons(float size);

// The dark flag of the visuals the kit draws with (per ImGui context), and the palette
// that follows from it.
bool is_dark();
void set_dark(bool dark);
const Palette& palette();

}  // namespace ui_kit
