// A paragraph of runs in several faces flowed word by word: where each word lands.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "ui_kit/fonts.hpp"

namespace lumvar::app::shell::paint {
namespace {

// The top left corner of each word's first glyph, by the word's first character.
std::map<char, ImVec2> first_glyphs(const ImDrawList& dl, int first_vertex, const std::string& words) {
  std::map<char, ImVec2> at;
  // Each glyph is one quad of 4 vertices, in the order the text was given.
  int quad = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == ' ') continue;
    if (i == 0 || words[i - 1] == ' ') at[words[i]] = dl.VtxBuffer[first_vertex + quad * 4].pos;
    ++quad;
  }
  return at;
}

TEST(PaintFlow, WordsWrapAtTheRightEdgeAcrossRuns) {
  kit_test::Kit kit;
  const ui_kit::FontId plain = ui_kit::FontId::proportional(11), mono = ui_kit::font_mono(11);
  // Wide enough for the first run, and for the second and third together, not for more.
  const float two_words = std::max(measure(plain, "aaaa bbbb ").x, measure(mono, "cccc ").x + measure(plain, "dddd").x);
  struct Case {
    const char* name;
    float right;  // from the paragraph's left edge
    int lines;
    float c_line, d_line;  // the line "cccc" and "dddd" land on, from 0
  };
  const Case cases[] = {
      {"all on one line", 1000, 1, 0, 0},
      {"the second run starts a line, the third follows it", two_words + 1, 2, 1, 1},
      {"a line narrower than a word keeps one word a line", 1, 4, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int lines = 0;
    std::map<char, ImVec2> at;
    kit.frame([&](ui_kit::Ui&) {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const int before = dl->VtxBuffer.Size;
      const TextRun runs[] = {{"aaaa bbbb ", plain, ui_kit::Color32::rgb(1, 2, 3)},
                          {"cccc ", mono, ui_kit::Color32::rgb(4, 5, 6)},
                          {"dddd", plain, ui_kit::Color32::rgb(1, 2, 3)}};
      lines = flow(dl, ImVec2(10, 20), 10 + c.right, 14, runs);
      at = first_glyphs(*dl, before, "aaaa bbbb cccc dddd");
    });
    EXPECT_EQ(lines, c.lines);
    ASSERT_EQ(at.size(), 4u);
    const float a_top = at['a'].y;
    // Glyph tops differ by a point or two with the letter and the face; lines by 14.
    EXPECT_NEAR(at['c'].y - a_top, 14 * c.c_line, 2);
    EXPECT_NEAR(at['d'].y - a_top, 14 * c.d_line, 2);
    // A wrapped word starts at the paragraph's left edge, as the first one does.
    if (c.c_line > 0) {
      EXPECT_NEAR(at['c'].x, at['a'].x, 2);
    }
  }
}

}  // namespace
}  // namespace lumvar::app::shell::paint
