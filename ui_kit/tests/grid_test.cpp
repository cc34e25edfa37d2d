// The grid's cell painters: where text, icons and backgrounds land in a cell, and that
// nothing painted leaves its cell. Each part gets a colour of its own so the vertices it
// adds to the draw list can be told apart.
#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <map>

#include <ui_kit/widgets.hpp>

#include "kit_fixture.hpp"

namespace grid_test {

using namespace ui_kit;
using kit_test::Kit;

namespace {

// Runs each cell painter inside one frame, sorts the vertices it added by their packed colour, and
// compares the extent of each colour with the cell's rectangle. The colours here must therefore
// differ from each other, or two parts would merge into one extent. The expected positions share a
// few measures: 10 units of padding at each side and 18 units of room for an icon beside the text.
// Tolerances of a few units allow for glyph quads that do not fill their advances.
const Color32 kText = Color32::rgb(200, 0, 0);
const Color32 kSecondary = Color32::rgb(0, 160, 0);
const Color32 kLead = Color32::rgb(0, 0, 210);
const Color32 kTrail = Color32::rgb(190, 0, 190);
const Color32 kBackground = Color32::rgb(90, 90, 90);
const std::string kIcon = "\xEE\x80\xB8";  // U+E038, a glyph of the icon font

// Starts inverted, so the first vertex sets all four bounds. An extent that got no vertices keeps
// vertices at 0, which is how a test can tell a missing colour from a painted one.
struct Extent {
  float min_x = FLT_MAX, max_x = -FLT_MAX, min_y = FLT_MAX, max_y = -FLT_MAX;
  int vertices = 0;
  float mid_x() const { return (min_x + max_x) / 2.0f; }
  float mid_y() const { return (min_y + max_y) / 2.0f; }
};

// The extent of the vertices fn adds to the window's draw list, by colour.
std::map<ImU32, Extent> painted(Kit& kit, const std::function<void(Ui&)>& fn) {
  std::map<ImU32, Extent> out;
  kit.frame([&](Ui& ui) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Vertices already in the window's list are skipped by remembering a count. A pointer would
    // not do, since adding vertices can reallocate the buffer.
    const int before = dl->VtxBuffer.Size;
    fn(ui);
    for (int i = before; i < dl->VtxBuffer.Size; ++i) {
      const ImDrawVert& v = dl->VtxBuffer[i];
      // Indexing the map creates an empty extent for a colour seen for the first time. Tests that
      // index the result do the same, so a contains check means something only before that colour
      // is indexed.
      Extent& e = out[v.col];
      e.min_x = std::min(e.min_x, v.pos.x);
      e.max_x = std::max(e.max_x, v.pos.x);
      e.min_y = std::min(e.min_y, v.pos.y);
      e.max_y = std::max(e.max_y, v.pos.y);
      ++e.vertices;
    }
  });
  return out;
}

// Packs at full opacity to match the keys in painted's map; a part painted fainter would be filed
// under a different key.
ImU32 im(Color32 c) { return to_im_color(c); }

// Both icons use the same glyph, so their colours are what tells them apart in the results.
GridCell cell_with(std::string text, bool leading, bool trailing) {
  GridCell c;
  c.text = std::move(text);
  c.text_color = kText;
  c.secondary_color = kSecondary;
  if (leading) c.leading_icon = GridIcon{kIcon, kLead};
  if (trailing) c.trailing_icon = GridIcon{kIcon, kTrail};
  return c;
}

}  // namespace

// Covers all eight mixes of alignment and icons. In this cell, which spans x 100 to 300,
// left-aligned text after a leading icon starts at 100 + 10 + 18 = 128, and right-aligned text
// before a trailing icon ends at 300 - 10 - 18 = 272.
TEST(GridCellPainter, TextAndIconsSitInsideThePaddingOnTheirSide) {
  Kit kit;
  const Rect r(ImVec2(100, 40), ImVec2(300, 68));
  for (bool right : {false, true}) {
    for (bool leading : {false, true}) {
      for (bool trailing : {false, true}) {
        SCOPED_TRACE(testing::Message() << "right " << right << " leading " << leading << " trailing " << trailing);
        const GridCell cell = cell_with("Good 42", leading, trailing);
        auto parts = painted(kit, [&](Ui& ui) { paint_grid_cell(ui.painter(), r, cell, right); });
        ASSERT_TRUE(parts.contains(im(kText)));
        const Extent text = parts[im(kText)];
        const float lead = leading ? 18.0f : 0.0f;
        const float trail = trailing ? 18.0f : 0.0f;
        // Glyph quads sit within their advances, a pixel or two in from the pen.
        if (right) {
          EXPECT_LE(text.max_x, r.Max.x - 10.0f - trail);
          EXPECT_GE(text.max_x, r.Max.x - 10.0f - trail - 2.5f);
        } else {
          EXPECT_GE(text.min_x, r.Min.x + 10.0f + lead);
          EXPECT_LE(text.min_x, r.Min.x + 10.0f + lead + 2.5f);
        }
        EXPECT_NEAR(text.mid_y(), r.GetCenter().y, 2.0f);
        if (leading) {
          const Extent icon = parts[im(kLead)];
          EXPECT_LE(icon.max_x, text.min_x);
          // The leading icon is placed relative to the text, so in a right-aligned cell it moves
          // along with the text.
          EXPECT_NEAR(icon.mid_x(), text.min_x - 12.0f, 2.0f);
          EXPECT_NEAR(icon.mid_y(), r.GetCenter().y, 2.0f);
        }
        if (trailing) {
          const Extent icon = parts[im(kTrail)];
          // Measured from the text and not from the cell: in a left-aligned cell the trailing icon
          // follows the text instead of going to the far edge.
          EXPECT_NEAR(icon.mid_x(), text.max_x + 10.0f, 2.5f);
          EXPECT_LE(icon.max_x, r.Max.x - 10.0f);
        }
        // The blocks above index an icon's colour only when that icon was asked for, so contains
        // still reports what was really painted.
        EXPECT_FALSE(parts.contains(im(kLead)) && !leading);
        EXPECT_FALSE(parts.contains(im(kTrail)) && !trailing);
      }
    }
  }
}

// The cell is 90 wide. Padding takes 20 and the two icons 36, which leaves 34 units for the text,
// from x = 48 to x = 82.
TEST(GridCellPainter, LongTextIsCutBeforeTheIconsAndTheEdge) {
  Kit kit;
  const Rect r(ImVec2(20, 10), ImVec2(110, 38));
  for (bool right : {false, true}) {
    SCOPED_TRACE(right);
    GridCell cell = cell_with("ns=2;s=Plant/Line 4/Filler/Temperature", true, true);
    cell.secondary = " (degrees Celsius)";
    auto parts = painted(kit, [&](Ui& ui) { paint_grid_cell(ui.painter(), r, cell, right); });
    const Extent text = parts[im(kText)];
    // Indexing a missing colour gives an empty extent, whose inverted bounds would pass both
    // comparisons below.
    ASSERT_GT(text.vertices, 0);
    EXPECT_GE(text.min_x, r.Min.x + 10.0f + 18.0f);
    EXPECT_LE(text.max_x, r.Max.x - 10.0f - 18.0f);
    // The main text fills the room, so nothing of the secondary text shows.
    EXPECT_FALSE(parts.contains(im(kSecondary)));
    for (Color32 c : {kLead, kTrail}) {
      const Extent icon = parts[im(c)];
      EXPECT_GE(icon.min_x, r.Min.x);
      EXPECT_LE(icon.max_x, r.Max.x);
    }
  }
}

TEST(GridCellPainter, SecondaryTextUnderlineAndBackground) {
  Kit kit;
  const Rect r(ImVec2(0, 0), ImVec2(400, 28));
  GridCell cell = cell_with("12.5", false, false);
  cell.secondary = " °C";
  cell.background = kBackground;
  auto plain = painted(kit, [&](Ui& ui) { paint_grid_cell(ui.painter(), r, cell, false); });
  // The background is compared exactly, since it has to cover the cell from edge to edge without
  // any padding.
  const Extent back = plain[im(kBackground)];
  EXPECT_EQ(back.min_x, r.Min.x);
  EXPECT_EQ(back.max_x, r.Max.x);
  EXPECT_EQ(back.min_y, r.Min.y);
  EXPECT_EQ(back.max_y, r.Max.y);
  ASSERT_TRUE(plain.contains(im(kSecondary)));
  EXPECT_GE(plain[im(kSecondary)].min_x, plain[im(kText)].max_x);

  // The underline runs under the main text only, below its glyphs' baseline.
  cell.underline = true;
  auto underlined = painted(kit, [&](Ui& ui) { paint_grid_cell(ui.painter(), r, cell, false); });
  const Extent text = plain[im(kText)];
  const Extent with_line = underlined[im(kText)];
  // The underline shares the text's colour, so it shows up as extra vertices in the text's extent.
  EXPECT_GT(with_line.vertices, text.vertices);
  EXPECT_GT(with_line.max_y, text.max_y - 4.0f);
  // The line has to stop where the secondary text begins; one unit of slack is allowed at its end.
  EXPECT_LE(with_line.max_x, underlined[im(kSecondary)].min_x + 1.0f);
  // An unchanged count shows that no part of the line was drawn in the secondary colour.
  EXPECT_EQ(underlined[im(kSecondary)].vertices, plain[im(kSecondary)].vertices);
}

TEST(GridCellPainter, IconOnlyCellsAndEmptyCells) {
  Kit kit;
  const Rect r(ImVec2(50, 100), ImVec2(150, 128));
  for (bool right : {false, true}) {
    SCOPED_TRACE(right);
    GridCell icon_only = cell_with("", true, false);
    auto parts = painted(kit, [&](Ui& ui) { paint_grid_cell(ui.painter(), r, icon_only, right); });
    const Extent icon = parts[im(kLead)];
    // With no text, the icon goes to the side the cell is aligned to, its centre 6 units inside
    // the padding: x = 66 on the left and x = 134 on the right.
    EXPECT_NEAR(icon.mid_x(), right ? r.Max.x - 16.0f : r.Min.x + 16.0f, 1.0f);
    EXPECT_NEAR(icon.mid_y(), r.GetCenter().y, 1.5f);
  }
  // A cell with nothing in it paints its background and nothing else; a trailing icon
  // needs text to follow.
  GridCell empty = cell_with("", false, true);
  empty.background = kBackground;
  auto parts = painted(kit, [&](Ui& ui) { paint_grid_cell(ui.painter(), r, empty, false); });
  EXPECT_EQ(parts.size(), 1u);
  EXPECT_TRUE(parts.contains(im(kBackground)));
}

TEST(RichGridCellPainter, PlacesCutsAndMeasures) {
  Kit kit;
  const Rect r(ImVec2(200, 0), ImVec2(320, 28));
  for (bool right : {false, true}) {
    SCOPED_TRACE(right);
    float width = 0.0f;
    auto parts = painted(kit, [&](Ui& ui) {
      // The cell holds a pointer to this frame's Ui, so it is built inside the callback and not
      // kept between frames.
      RichGridCell cell{&ui, r, right};
      width = rich_grid_cell_text(cell, "Good", FontId::proportional(13), kText);
    });
    const Extent text = parts[im(kText)];
    ASSERT_GT(width, 0.0f);
    // The returned width counts glyph advances, which can be wider than the painted quads but not
    // narrower.
    EXPECT_LE(text.max_x - text.min_x, width);
    if (right) {
      EXPECT_NEAR(text.max_x, r.Max.x - 10.0f, 2.5f);
    } else {
      EXPECT_NEAR(text.min_x, r.Min.x + 10.0f, 2.5f);
    }

    // A pair shares the width between its colours; text too long for the cell is cut.
    parts = painted(kit, [&](Ui& ui) {
      RichGridCell cell{&ui, r, right};
      width = rich_grid_cell_text_pair(cell, "BadNodeIdUnknown", kText, " (0x80340000) and more", kSecondary,
                                       FontId::monospace(12.5f));
    });
    // The cell is 120 wide, so both texts together may take at most 100 units.
    EXPECT_LE(width, r.GetWidth() - 20.0f);
    EXPECT_GE(parts[im(kText)].min_x, r.Min.x + 10.0f);
    EXPECT_LE(parts[im(kText)].max_x, r.Max.x - 10.0f);
    // The first text may use up the room, in which case none of the second is painted.
    if (parts.contains(im(kSecondary))) {
      EXPECT_LE(parts[im(kSecondary)].max_x, r.Max.x - 10.0f);
    }
  }
  // Empty text paints nothing and takes no width.
  float width = -1.0f;
  auto parts = painted(kit, [&](Ui& ui) {
    RichGridCell cell{&ui, r, false};
    width = rich_grid_cell_text(cell, "", FontId::proportional(13), kText);
  });
  // The width started at -1, so this 0 has to come from the call.
  EXPECT_EQ(width, 0.0f);
  EXPECT_TRUE(parts.empty());
}

// Title and unit move as a pair. Right-aligned, the unit ends at 240 - 10 = 230 with the title to
// its left; left-aligned, the title starts at 10 and the unit comes after it.
TEST(GridHeader, UnitFollowsTheTitleAndRightAlignedEndsAtThePadding) {
  Kit kit;
  const Rect r(ImVec2(0, 0), ImVec2(240, 32));
  for (bool right : {false, true}) {
    SCOPED_TRACE(right);
    const GridColumn column{"Value", "ms", right};
    auto parts = painted(kit, [&](Ui& ui) { grid_header_cell(ui.painter(), r, column, Palette::LIGHT); });
    const Extent title = parts[im(Palette::LIGHT.text)];
    const Extent unit = parts[im(Palette::LIGHT.text_faint)];
    ASSERT_GT(title.vertices, 0);
    ASSERT_GT(unit.vertices, 0);
    EXPECT_GE(unit.min_x, title.max_x + 4.0f);
    if (right) {
      EXPECT_NEAR(unit.max_x, r.Max.x - 10.0f, 2.5f);
    } else {
      EXPECT_NEAR(title.min_x, r.Min.x + 10.0f, 2.5f);
    }
  }
}

}  // namespace grid_test
