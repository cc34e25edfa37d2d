// Text layout over the kit's baked fonts, and the embedded fonts themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include <ui_kit/fonts.hpp>
#include <ui_kit/text.hpp>

#include "kit_fixture.hpp"

namespace text_test {

using namespace ui_kit;

TEST(Fonts, EveryIconCodePointIsBaked) {
  // Looking up a font needs a current ImGui context whose atlas holds the kit's fonts, so the
  // fixture is built before the first font_for call and outlives the last.
  kit_test::Kit kit;
  ImFont* icons = font_for(font_icons(16));
  std::ifstream in(LUMVAR_SOURCE_DIR "/ui_kit/cmake/icon_codepoints.txt");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (!line.starts_with("U+")) continue;
    // Takes exactly four hex digits after the prefix: a line starting "U+E0F9" gives 0xE0F9. A
    // longer code point would be cut to its first four digits.
    const auto cp = static_cast<ImWchar>(std::stoul(line.substr(2, 4), nullptr, 16));
    // The no-fallback lookup returns null for a glyph that is absent; FindGlyph would hand back
    // the fallback glyph and hide the gap.
    EXPECT_NE(icons->FindGlyphNoFallback(cp), nullptr) << line;
    ++count;
  }
  // Pins the length of the list, so it changes whenever icons are added or removed. It also fails
  // if the file can't be opened, since the loop then never runs and count stays 0.
  EXPECT_EQ(count, 153);
  // The punctuation of the application's texts is baked in the text faces.
  for (ImWchar c : {0x2026, 0x2014, 0x2192, 0x00B7, 0x203A, 0x201C, 0x201D}) {
    EXPECT_NE(font_for(FontId::proportional(13))->FindGlyphNoFallback(c), nullptr) << c;
    EXPECT_NE(font_for(font_medium(11))->FindGlyphNoFallback(c), nullptr) << c;
  }
}

TEST(Fonts, SizesAreInPointsAtAnyDensity) {
  for (float ppp : {1.0f, 2.0f}) {
    kit_test::Kit kit(ppp);
    ImFont* f = font_for(font_semibold(13));
    // FontSize is in baked pixels and Scale brings it back to points: at density 2 the face is
    // baked at 26, so Scale has to be 0.5 to give 13.
    EXPECT_FLOAT_EQ(f->FontSize * f->Scale, 13.0f) << ppp;
    EXPECT_FLOAT_EQ(f->FontSize, 13.0f * ppp);
  }
}

TEST(Fonts, LicencesAreCollected) {
  const auto lic = font_licences();
  // Stops the test here on a wrong count, because the checks below index the entries by position.
  ASSERT_EQ(lic.size(), 3u);
  EXPECT_NE(lic[0].text.find("OFL-1.1"), std::string_view::npos);
  EXPECT_NE(lic[1].text.find("OFL"), std::string_view::npos);
  EXPECT_EQ(lic[2].licence, "ISC");
  EXPECT_NE(lic[2].text.find("ISC License"), std::string_view::npos);
}

TEST(TextLayout, OneRowCutWithEllipsis) {
  kit_test::Kit kit;
  const FontId f = FontId::proportional(13);
  const auto full = layout_text("Round trip of the last Read", f, Palette::LIGHT.text, 1000);
  EXPECT_EQ(full->rows.size(), 1u);
  EXPECT_FALSE(full->elided);
  // Half the measured natural width forces a cut whatever the font's metrics are.
  const auto cut = layout_text("Round trip of the last Read", f, Palette::LIGHT.text, full->size.x / 2);
  ASSERT_EQ(cut->rows.size(), 1u);
  EXPECT_TRUE(cut->elided);
  EXPECT_LE(cut->size.x, full->size.x / 2 + 0.01f);
  EXPECT_TRUE(cut->shown_text().ends_with("\xE2\x80\xA6"));
  // A negative or NaN width leaves room for no text, yet the row still shows the ellipsis alone.
  for (float w : {-5.0f, std::nanf("")}) {
    const auto z = layout_text("abc", f, Palette::LIGHT.text, w);
    EXPECT_EQ(z->shown_text(), "\xE2\x80\xA6") << w;
  }
  const auto empty = layout_text("", f, Palette::LIGHT.text, 100);
  EXPECT_EQ(empty->rows.size(), 1u);
  EXPECT_EQ(empty->size.x, 0.0f);
  EXPECT_EQ(empty->size.y, 13.0f);
}

TEST(TextLayout, SectionsWrapAndLineHeight) {
  kit_test::Kit kit;
  LayoutJob job;
  job.append("Publishing is paused.", 0, TextFormat{font_medium(12), Palette::LIGHT.text});
  job.append("The items keep sampling on the server; nothing is published until you resume.", 4,
             TextFormat{FontId::proportional(12), Palette::LIGHT.text_muted});
  job.wrap_width = 200;
  const Galley g = layout(job);
  EXPECT_GT(g.rows.size(), 1u);
  EXPECT_LE(g.size.x, 200.0f);
  // Text too wide for 200 points must continue on further rows, not be elided.
  EXPECT_EQ(g.shown_text().find("\xE2\x80\xA6"), std::string::npos);
  // Rows break between words.
  EXPECT_FALSE(g.row_text(0).ends_with("sampl"));

  LayoutJob para;
  para.append("one two three four five six seven", 0, TextFormat{FontId::proportional(13), Palette::LIGHT.text});
  para.wrap_width = 60;
  // 1.45 * 13 = 18.85 replaces the font's own row height, and the total is that times the number
  // of rows.
  const auto lh = layout_with_line_height(para, 1.45f * 13);
  ASSERT_GT(lh.galley.rows.size(), 1u);
  EXPECT_FLOAT_EQ(lh.galley.rows[0].height, 18.85f);
  EXPECT_FLOAT_EQ(lh.galley.size.y, 18.85f * static_cast<float>(lh.galley.rows.size()));
  EXPECT_EQ(lh.offset, 3.0f);  // (18.85 - 13) / 2 rounded
}

TEST(TextLayout, SingleLineIgnoresLineBreaks) {
  kit_test::Kit kit;
  const Galley g = layout(LayoutJob::single_line("a\nb", TextFormat{FontId::monospace(12.5f), Palette::LIGHT.text}, 500));
  EXPECT_EQ(g.rows.size(), 1u);
}

}  // namespace text_test
