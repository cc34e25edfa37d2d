#include <ui_kit/fonts.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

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
                               0x2039, 0x203A, 0x2190, 0x2193, 0x2212, 0x2212, 0};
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

struct Baked {
  float size;
  ImFont* font;
};

struct Registry {
  ImFontAtlas* atlas = nullptr;
  std::vector<std::vector<Baked>> by_family;  // parallel to specs()
  std::vector<ImFont*> all;
};

std::map<ImGuiContext*, Registry>& registries() {
  static std::map<ImGuiContext*, Registry> r;
  return r;
}

int family_index(const FontFamily& f) {
  const auto& s = specs();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i].kind != f.kind) continue;
    if (f.kind != FontFamily::Kind::Name || (f.name && *f.name == s[i].name)) return static_cast<int>(i);
  }
  return 0;
}

Registry* current_registry() {
  auto& r = registries();
  auto it = r.find(ImGui::GetCurrentContext());
  if (it != r.end() && it->second.atlas == ImGui::GetIO().Fonts) return &it->second;
  // Contexts sharing an atlas share its registry.
  for (auto& [ctx, reg] : r) {
    if (reg.atlas == ImGui::GetIO().Fonts) return &reg;
  }
  return nullptr;
}

}  // namespace

void want_font_size(const FontId& font) {
  auto& sizes = specs()[static_cast<std::size_t>(family_index(font.family))].sizes;
  if (std::find(sizes.begin(), sizes.end(), font.size) == sizes.end()) sizes.push_back(font.size);
}

ImFont* font_for_uncached(const FontId& font);
namespace {
// Bumped whenever an atlas is (re)baked, so cached font pointers are never stale.
std::atomic<unsigned> g_generation{1};
}  // namespace

void install_kit_fonts(ImFontAtlas& atlas, float pixels_per_point) {
  const float ppp = pixels_per_point > 0.0f ? pixels_per_point : 1.0f;
  atlas.Clear();
  g_generation.fetch_add(1);
  Registry reg;
  reg.atlas = &atlas;
  reg.by_family.resize(specs().size());
  for (std::size_t i = 0; i < specs().size(); ++i) {
    auto& spec = specs()[i];
    std::sort(spec.sizes.begin(), spec.sizes.end());
    for (float size : spec.sizes) {
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = false;  // the bytes are static
      cfg.OversampleH = 2;
      cfg.OversampleV = 1;
      cfg.PixelSnapH = false;
      std::snprintf(cfg.Name, sizeof(cfg.Name), "%s %.1f",
                    spec.kind == FontFamily::Kind::Name ? spec.name
                    : spec.kind == FontFamily::Kind::Monospace ? "monospace" : "proportional",
                    static_cast<double>(size));
      ImFont* f = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(spec.data), static_cast<int>(*spec.size),
                                            size * ppp, &cfg, spec.ranges);
      // Baked at physical pixels, measured in points.
      f->Scale = 1.0f / ppp;
      reg.by_family[i].push_back({size, f});
      reg.all.push_back(f);
    }
  }
  atlas.Build();
  // A rebaked atlas replaces every registry that pointed at it.
  std::erase_if(registries(), [&](const auto& entry) { return entry.second.atlas == &atlas; });
  registries()[ImGui::GetCurrentContext()] = std::move(reg);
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
    unsigned generation = 0;
    FontFamily::Kind kind{};
    const std::string* name = nullptr;
    float size = -1;
    ImFont* font = nullptr;
  };
  thread_local Last last[4];
  thread_local unsigned next = 0;
  ImFontAtlas* atlas = ImGui::GetCurrentContext() ? ImGui::GetIO().Fonts : nullptr;
  const std::string* name = font.family.name.get();
  const unsigned generation = g_generation.load(std::memory_order_relaxed);
  for (const Last& l : last) {
    if (l.font && l.atlas == atlas && l.generation == generation && l.kind == font.family.kind && l.name == name && l.size == font.size) return l.font;
  }
  ImFont* found = font_for_uncached(font);
  last[next++ % 4] = {atlas, generation, font.family.kind, name, font.size, found};
  return found;
}

ImFont* font_for_uncached(const FontId& font) {
  Registry* reg = current_registry();
  if (!reg) return ImGui::GetFont();
  const auto& baked = reg->by_family[static_cast<std::size_t>(family_index(font.family))];
  if (baked.empty()) return ImGui::GetFont();
  const Baked* best = &baked.front();
  for (const auto& b : baked) {
    if (std::fabs(b.size - font.size) < std::fabs(best->size - font.size)) best = &b;
  }
  return best->font;
}

std::span<ImFont* const> baked_fonts() {
  Registry* reg = current_registry();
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
