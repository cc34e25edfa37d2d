// The kit's per-context state and fonts across ImGui contexts that come and go: a context
// made after another was destroyed (often at the same address) starts afresh, and every
// context finds the fonts of its own atlas.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <memory>

#include <ui_kit/context.hpp>
#include <ui_kit/fonts.hpp>
#include <ui_kit/theme.hpp>

namespace lifetime_test {

using namespace ui_kit;

namespace {

struct ContextDeleter {
  void operator()(ImGuiContext* c) const { ImGui::DestroyContext(c); }
};
using Context = std::unique_ptr<ImGuiContext, ContextDeleter>;

Context make_current(ImFontAtlas* atlas) {
  Context c(ImGui::CreateContext(atlas));
  ImGui::SetCurrentContext(c.get());
  return c;
}

bool in_atlas(const ImFontAtlas& atlas, const ImFont* f) {
  return f != nullptr && atlas.Fonts.contains(const_cast<ImFont*>(f));
}

// The semibold face at 13 points in the current context: its size is what tells a font of
// this bake from any other.
void expect_semibold_13(const ImFontAtlas& atlas, float ppp) {
  ImFont* f = font_for(font_semibold(13));
  ASSERT_TRUE(in_atlas(atlas, f));
  EXPECT_FLOAT_EQ(f->FontSize, 13.0f * ppp);
}

}  // namespace

TEST(ContextLifetime, KitStateDiesWithItsContext) {
  const ImGuiID key = id_of("lifetime-probe");
  for (int round = 0; round < 3; ++round) {
    Context c = make_current(nullptr);
    EXPECT_FALSE(memory().get<int>(key).has_value()) << round;
    EXPECT_FALSE(is_dark()) << round;
    memory().set<int>(key, round);
    set_dark(true);
    EXPECT_EQ(memory().get<int>(key), round);
  }
  ImGui::SetCurrentContext(nullptr);
}

TEST(ContextLifetime, EachContextFindsTheFontsOfItsAtlas) {
  // Each atlas is baked through a short-lived context, as a host sharing one atlas does;
  // the second temporary context usually lands where the first one was.
  ImFontAtlas one, two;
  {
    Context tmp = make_current(&one);
    install_kit_fonts(one, 1.0f);
  }
  {
    Context tmp = make_current(&two);
    install_kit_fonts(two, 2.0f);
  }
  for (int round = 0; round < 2; ++round) {
    {
      Context c = make_current(&one);
      install_kit_fonts_shared(one);
      expect_semibold_13(one, 1.0f);
      EXPECT_TRUE(in_atlas(one, ImGui::GetIO().FontDefault));
      EXPECT_EQ(baked_fonts().size(), static_cast<std::size_t>(one.Fonts.Size));
    }
    {
      Context c = make_current(&two);
      install_kit_fonts_shared(two);
      expect_semibold_13(two, 2.0f);
    }
  }

  // Baking again through one context is seen by another context on the same atlas, which
  // then never hands out a font of the cleared bake.
  Context a = make_current(&one);
  Context b = make_current(&one);
  expect_semibold_13(one, 1.0f);
  ImGui::SetCurrentContext(a.get());
  install_kit_fonts(one, 2.0f);
  ImGui::SetCurrentContext(b.get());
  expect_semibold_13(one, 2.0f);
  b.reset();
  a.reset();
  ImGui::SetCurrentContext(nullptr);
}

}  // namespace lifetime_test
