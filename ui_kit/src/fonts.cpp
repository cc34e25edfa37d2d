#include <ui_kit/fonts.hpp>

#include "kit_state.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace ui_kit {
namespace embedded {
#define UI_KIT_EMBEDDED(name)                 \
  extern const unsigned char name[];          \
  extern const std::size_t name##_size;
UI_KIT_EMBEDDED(inter_regular)
UI_KIT_EMBEDDED(inter_medium)
UI_KIT_EMBEDDED(inter_semibold)
UI_KIT_EMBEDDED(mono_regular)
UI_KIT_EMBEDDED(mono_medium)
UI_KIT_EMBEDDED(lucide_icons)
UI_KIT_EMBEDDED(licence_inter)
UI_KIT_EMBEDDED(licence_jetbrains_mono)
UI_KIT_EMBEDDED(licence_lucide)
#undef UI_KIT_EMBEDDED
}  // namespace embedded

namespace {

// Latin-1 and the punctuation of the application's texts; the icon font's private-use block.
const ImWchar kTextRanges[] = {0x0020, 0x00FF, 0x2013, 0x2014, 0x2018, 0x201D, 0x2022, 0x2022, 0x2026, 0x2026,
                               0x2039, 0x203A, 0x2190, 0x2193, 0x2212, 0x2212, 0x2264, 0x2265, 0};
const ImWchar kIconRanges[] = {0xE000, 0xE6FF, 0};

struct FamilySpec {
  FontFamily::Kind kind;
  const char* name;  // for named families
  const unsigned char* data;
  const std::size_t* size;
  const ImWchar* ranges;
  std::vector<float> sizes;
};

std::vector<FamilySpec>& specs() {
  static std::vector<FamilySpec> s = {
      {FontFamily::Kind::Proportional, "", embedded::inter_regular, &embedded::inter_regular_size, kTextRanges,
       {10.5f, 11, 12, 13, 14}},
      {FontFamily::Kind::Monospace, "", embedded::mono_regular, &embedded::mono_regular_size, kTextRanges,
       {10.5f, 11, 12, 12.5f}},
      {FontFamily::Kind::Name, FONT_INTER_MEDIUM_NAME, embedded::inter_medium, &embedded::inter_medium_size,
       kTextRanges, {10.5f, 11, 12, 13}},
      {FontFamily::Kind::Name, FONT_INTER_SEMIBOLD_NAME, embedded::inter_semibold, &embedded::inter_semibold_size,
       kTextRanges, {7.5f, 9, 11, 13}},
      {FontFamily::Kind::Name, FONT_MONO_MEDIUM_NAME, embedded::mono_medium, &embedded::mono_medium_size,
       kTextRanges, {12.5f, 13}},
      {FontFamily::Kind::Name, FONT_ICONS_NAME, embedded::lucide_icons, &embedded::lucide_icons_size, kIconRanges,
       {12, 14, 16}},
  };
  return s;
}

// The family part of a baked font's name.
const char* baked_name(const FamilySpec& spec) {
  switch (spec.kind) {
    case FontFamily::Kind::Proportional: return "proportional";
    case FontFamily::Kind::Monospace: return "monospace";
    case FontFamily::Kind::Name: return spec.name;
  }
  return "";
}

struct Baked {
  float size;
  ImFont* font;
};

int family_index(const FontFamily& f) {
  const auto& s = specs();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i].kind != f.kind) continue;
    if (f.kind != FontFamily::Kind::Name || (f.name && *f.name == s[i].name)) return static_cast<int>(i);
  }
  return 0;
}

// Bumped whenever an atlas is (re)baked, so fonts read from an earlier bake are never used.
std::atomic<unsigned> g_generation{1};

}  // namespace

namespace detail {

// The kit's fonts as found in one atlas. The atlas itself is the record: each font's
// configuration keeps the name it was baked under (family, then size), so any context using
// the atlas can read the registry back, whichever context baked it and whether or not that
// context still exists.
struct FontRegistry {
  ImFontAtlas* atlas = nullptr;
  std::vector<ImFont*> seen;                  // the atlas's fonts when read, to notice a changed atlas
  std::vector<std::vector<Baked>> by_family;  // parallel to specs()
  std::vector<ImFont*> all;
};

}  // namespace detail

namespace {

using detail::FontRegistry;

std::shared_ptr<const FontRegistry> read_registry(ImFontAtlas& atlas) {
  auto reg = std::make_shared<FontRegistry>();
  reg->atlas = &atlas;
  reg->seen.assign(atlas.Fonts.begin(), atlas.Fonts.end());
  reg->by_family.resize(specs().size());
  for (ImFont* f : atlas.Fonts) {
    const ImFontConfig* cfg = f ? f->ConfigData : nullptr;
    if (!cfg) continue;
    const std::string_view name(cfg->Name, ::strnlen(cfg->Name, sizeof(cfg->Name)));
    const std::string_view family = name.substr(0, name.rfind(' '));
    for (std::size_t i = 0; i < specs().size(); ++i) {
      if (family != baked_name(specs()[i])) continue;
      // Baked at physical pixels and scaled back to points.
      reg->by_family[i].push_back({cfg->SizePixels * f->Scale, f});
      reg->all.push_back(f);
      break;
    }
  }
  for (auto& baked : reg->by_family) {
    std::sort(baked.begin(), baked.end(), [](const Baked& x, const Baked& y) { return x.size < y.size; });
  }
  return reg;
}

// The registry of the current context's atlas, read again after any bake or when the
// atlas's font list is no longer the one it was read from.
const FontRegistry* current_registry() {
  if (!ImGui::GetCurrentContext()) return nullptr;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  if (!atlas) return nullptr;
  auto& k = detail::kit();
  const unsigned generation = g_generation.load(std::memory_order_relaxed);
  const bool fresh = k.fonts && k.fonts->atlas == atlas && k.fonts_generation == generation &&
                     std::equal(k.fonts->seen.begin(), k.fonts->seen.end(), atlas->Fonts.begin(), atlas->Fonts.end());
  if (!fresh) {
    k.fonts = read_registry(*atlas);
    k.fonts_generation = generation;
  }
  return k.fonts.get();
}

ImFont* fallback_font() {
  if (!ImGui::GetCurrentContext()) return nullptr;
  const ImGuiIO& io = ImGui::GetIO();
  if (io.FontDefault) return io.FontDefault;
  if (io.Fonts && !io.Fonts->Fonts.empty()) return io.Fonts->Fonts[0];
  return ImGui::GetFont();
}

}  // namespace

void want_font_size(const FontId& font) {
  auto& sizes = specs()[static_cast<std::size_t>(family_index(font.family))].sizes;
  if (std::find(sizes.begin(), sizes.end(), font.size) == sizes.end()) sizes.push_back(font.size);
}

ImFont* font_for_uncached(const FontId& font);

void install_kit_fonts(ImFontAtlas& atlas, float pixels_per_point) {
  const float ppp = pixels_per_point > 0.0f ? pixels_per_point : 1.0f;
  atlas.Clear();
  g_generation.fetch_add(1);
  for (auto& spec : specs()) {
    std::sort(spec.sizes.begin(), spec.sizes.end());
    for (float size : spec.sizes) {
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = false;  // the bytes are static
      cfg.OversampleH = 2;
      cfg.OversampleV = 1;
      cfg.PixelSnapH = false;
      std::snprintf(cfg.Name, sizeof(cfg.Name), "%s %.1f", baked_name(spec), static_cast<double>(size));
      ImFont* f = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(spec.data), static_cast<int>(*spec.size),
                                            size * ppp, &cfg, spec.ranges);
      // Baked at physical pixels, measured in points.
      f->Scale = 1.0f / ppp;
    }
  }
  atlas.Build();
  ImGui::GetIO().FontDefault = font_for(FontId::proportional(13));
}

void install_kit_fonts_shared(ImFontAtlas& atlas) {
  (void)atlas;
  ImGui::GetIO().FontDefault = font_for(FontId::proportional(13));
}

ImFont* font_for(const FontId& font) {
  // Widgets ask for the same few fonts many times a frame.
  struct Last {
    ImFontAtlas* atlas = nullptr;
    std::uint64_t context = 0;
    unsigned generation = 0;
    FontFamily::Kind kind{};
    const std::string* name = nullptr;
    float size = -1;
    ImFont* font = nullptr;
  };
  thread_local Last last[4];
  thread_local unsigned next = 0;
  ImFontAtlas* atlas = ImGui::GetCurrentContext() ? ImGui::GetIO().Fonts : nullptr;
  const std::uint64_t context = atlas ? detail::kit().serial : 0;
  const std::string* name = font.family.name.get();
  const unsigned generation = g_generation.load(std::memory_order_relaxed);
  for (const Last& l : last) {
    if (l.font && l.atlas == atlas && l.context == context && l.generation == generation && l.kind == font.family.kind && l.name == name && l.size == font.size) return l.font;
  }
  ImFont* found = font_for_uncached(font);
  last[next++ % 4] = {atlas, context, generation, font.family.kind, name, font.size, found};
  return found;
}

ImFont* font_for_uncached(const FontId& font) {
  const FontRegistry* reg = current_registry();
  if (!reg) return fallback_font();
  const auto& baked = reg->by_family[static_cast<std::size_t>(family_index(font.family))];
  if (baked.empty()) return fallback_font();
  const Baked* best = &baked.front();
  for (const auto& b : baked) {
    if (std::fabs(b.size - font.size) < std::fabs(best->size - font.size)) best = &b;
  }
  return best->font;
}

std::span<ImFont* const> baked_fonts() {
  const FontRegistry* reg = current_registry();
  if (!reg) return {};
  return reg->all;
}

std::span<const LicenceText> font_licences() {
  auto text = [](const unsigned char* d, std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(d), n);
  };
  static const LicenceText list[] = {
      {"Inter", "OFL-1.1", text(embedded::licence_inter, embedded::licence_inter_size)},
      {"JetBrains Mono", "OFL-1.1", text(embedded::licence_jetbrains_mono, embedded::licence_jetbrains_mono_size)},
      {"Lucide", "ISC", text(embedded::licence_lucide, embedded::licence_lucide_size)},
  };
  return list;
}

}  // namespace ui_kit
