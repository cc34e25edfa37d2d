/*
 * Supplies the light and dark palettes, the colour arithmetic and the shared font names.
 * Translucent Color32 values hold channels already multiplied by alpha, and to_im_color divides
 * that out again for ImGui. The dark flag lives in the kit state: set_dark writes it and palette()
 * reads it on every call, so a palette reference kept across a switch still points at the old
 * theme.
 */
#include <ui_kit/theme.hpp>

#include <algorithm>
#include <cmath>

#include "kit_state.hpp"

namespace ui_kit {

namespace {
constexpr Color32 c(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color32::rgb(r, g, b); }

std::uint8_t fade_channel(std::uint8_t ch, float factor) {
  // Adding 0.5 before the truncating cast rounds to nearest: 101 at factor 0.5 gives 51. The range
  // checks come first because casting an out-of-range float to an integer is undefined.
  const float v = static_cast<float>(ch) * factor + 0.5f;
  if (!(v > 0.0f)) return 0;  // negative and NaN
  if (v >= 256.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

std::uint8_t round_clamp(double v) {
  const double r = std::round(v);  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
}
}  // namespace

// Entries are matched by position, here and in DARK, so both lists must follow the same order; two
// swapped colours would still compile.
const Palette Palette::LIGHT = {
    c(255, 255, 255), c(247, 248, 250), c(255, 255, 255), c(228, 230, 235), c(228, 230, 235),
    c(239, 240, 243), c(233, 235, 239), c(244, 246, 250), c(213, 225, 255), c(232, 238, 253),
    c(255, 255, 255), c(201, 204, 214), c(30, 31, 34),    c(79, 83, 97),    c(107, 111, 124),
    c(53, 116, 240),  c(42, 99, 214),   c(42, 99, 214),   c(255, 255, 255), c(63, 143, 70),
    c(163, 107, 0),   c(201, 55, 44),   c(135, 16, 148),  c(6, 125, 23),    c(23, 80, 235),
    c(0, 51, 179),    c(0, 98, 122),    c(110, 113, 128), c(140, 140, 140), c(42, 120, 214),
    c(235, 104, 52),  c(27, 175, 122),  c(123, 97, 209),
    Color32::premultiplied(9, 9, 10, 77),
    Shadow{Color32::premultiplied(4, 4, 6, 46), 0, 12, 48, 0},
    false,
};

const Palette Palette::DARK = {
    c(30, 31, 34),    c(43, 45, 48),    c(43, 45, 48),    c(26, 27, 30),    c(57, 59, 64),
    c(47, 49, 53),    c(57, 59, 64),    c(38, 40, 44),    c(46, 67, 110),   c(37, 50, 74),
    c(30, 31, 34),    c(78, 81, 87),    c(223, 225, 229), c(180, 184, 191), c(149, 154, 162),
    c(53, 116, 240),  c(70, 130, 250),  c(107, 155, 250), c(255, 255, 255), c(95, 184, 101),
    c(226, 180, 92),  c(229, 103, 95),  c(199, 125, 187), c(106, 171, 115), c(42, 172, 184),
    c(207, 142, 109), c(86, 168, 245),  c(140, 143, 150), c(122, 126, 133), c(57, 135, 229),
    c(217, 89, 38),   c(25, 158, 112),  c(139, 111, 224),
    Color32::premultiplied(0, 0, 0, 102),
    Shadow{Color32::premultiplied(0, 0, 0, 128), 0, 12, 48, 0},
    true,
};

// Multiplies the channels by alpha: 200 at alpha 128 is stored as 100. Alpha 0 drops the colour
// entirely, so it can't be recovered later.
Color32 Color32::from_unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 255) return {r, g, b, a};
  if (a == 0) return transparent();
  const double f = a / 255.0;
  return {round_clamp(r * f), round_clamp(g * f), round_clamp(b * f), a};
}

// Opacity scales only the alpha, because the packed colour is not premultiplied. The result is 0
// when nothing would show, including for a NaN opacity, and Galley::paint skips such runs.
std::uint32_t to_im_color(Color32 col, float opacity) {
  float alpha = static_cast<float>(col.a) * std::clamp(opacity, 0.0f, 1.0f);
  if (col.a == 0 || !(alpha > 0.0f)) return 0;
  auto unmul = [&](std::uint8_t ch) -> std::uint32_t {
    // Adding half of alpha rounds the integer division, and the cap covers channels larger than
    // their alpha. Rounding can lose a step: 100 at alpha 128 gives 199, though it may have
    // started as 200.
    return std::min<std::uint32_t>(255, (static_cast<std::uint32_t>(ch) * 255 + col.a / 2) / col.a);
  };
  const auto a8 = static_cast<std::uint32_t>(std::lround(alpha));
  // ImGui packs ABGR (IM_COL32).
  return (a8 << 24) | (unmul(col.b) << 16) | (unmul(col.g) << 8) | unmul(col.r);
}

// All four channels scale together, which keeps a premultiplied colour's hue while it fades.
Color32 fade_color(Color32 col, float factor) {
  return {fade_channel(col.r, factor), fade_channel(col.g, factor), fade_channel(col.b, factor),
          fade_channel(col.a, factor)};
}

// t is the weight of a, so 1 gives a and 0 gives b: opaque channels 200 and 100 at t 0.25 mix to
// 125.
Color32 mix_color(Color32 a, Color32 b, float t) {
  auto ch = [t](std::uint8_t x, std::uint8_t y) {
    return round_clamp(static_cast<double>(x) * t + static_cast<double>(y) * (1.0 - t));
  };
  return Color32::from_unmultiplied(ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), ch(a.a, b.a));
}

std::string_view FontFamily::view() const {
  switch (kind) {
    case Kind::Proportional: return "proportional";
    case Kind::Monospace: return "monospace";
    // The view borrows the shared string, so it is valid only as long as that name lives; a null
    // name yields an empty view.
    case Kind::Name: return name ? std::string_view(*name) : std::string_view();
  }
  return {};
}

namespace {
// Function-local statics give the run-once guard; the shared name lives to process end.
const FontFamily& named_family(const char* which) {
  static const FontFamily medium = FontFamily::named(std::make_shared<const std::string>(FONT_INTER_MEDIUM_NAME));
  static const FontFamily semibold =
      FontFamily::named(std::make_shared<const std::string>(FONT_INTER_SEMIBOLD_NAME));
  static const FontFamily mono = FontFamily::named(std::make_shared<const std::string>(FONT_MONO_MEDIUM_NAME));
  static const FontFamily icons = FontFamily::named(std::make_shared<const std::string>(FONT_ICONS_NAME));
  // These compare addresses, not characters, so callers must pass the constants themselves;
  // anything else falls through to the icon family.
  if (which == FONT_INTER_MEDIUM_NAME) return medium;
  if (which == FONT_INTER_SEMIBOLD_NAME) return semibold;
  if (which == FONT_MONO_MEDIUM_NAME) return mono;
  return icons;
}
}  // namespace

// The four accessors return references to statics built on first use, so they can be called before
// main and the references can be kept.
const FontFamily& FONT_INTER_MEDIUM() { return named_family(FONT_INTER_MEDIUM_NAME); }
const FontFamily& FONT_INTER_SEMIBOLD() { return named_family(FONT_INTER_SEMIBOLD_NAME); }
const FontFamily& FONT_MONO_MEDIUM() { return named_family(FONT_MONO_MEDIUM_NAME); }
const FontFamily& FONT_ICONS() { return named_family(FONT_ICONS_NAME); }

FontId font_medium(float size) { return {size, FONT_INTER_MEDIUM()}; }
FontId font_semibold(float size) { return {size, FONT_INTER_SEMIBOLD()}; }
FontId font_mono(float size) { return {size, FONT_MONO_MEDIUM()}; }
FontId font_icons(float size) { return {size, FONT_ICONS()}; }

bool is_dark() { return detail::kit().dark; }
void set_dark(bool dark) { detail::kit().dark = dark; }
const Palette& palette() { return is_dark() ? Palette::DARK : Palette::LIGHT; }

}  // namespace ui_kit
