// Menus, the connection chip, section headers and the stat strip in a headless context.
#include <gtest/gtest.h>

#include <array>

#include <ui_kit/widgets.hpp>

#include "kit_fixture.hpp"

namespace blocks_test {

using namespace ui_kit;
using kit_test::Kit;

// Draws widgets into child regions of known size, then checks the returned rectangles and the
// colours that were painted. Each draw lambda writes its responses into variables outside it, so a
// check made after kit.frame sees the last frame run. The steps build on each other: a rectangle
// from one frame tells the test where to point in the next. Hover checks run two frames after the
// pointer moves, which lets a look picked from an earlier frame's response catch up.
TEST(MenuWidget, DisabledDangerAndWidths) {
  Kit kit;
  const Palette& pal = Palette::LIGHT;
  Response close, remove, off;
  auto draw = [&](Ui& ui) {
    Ui menu = ui.child(Rect(ImVec2(0, 0), ImVec2(100, 400)), Layout::top_down());
    menu.spacing = ImVec2(0, 0);
    close = menu_item(menu, "", "Close", std::nullopt, false, true, CheckMark::Plain);
    remove = menu_item(menu, "\xEE\x86\x8E", "Remove", std::nullopt, true, true, CheckMark::Plain);
    off = menu_item(menu, "", "Disabled", std::string_view("Ctrl W"), false, false, CheckMark::Plain);
  };
  kit.frame(draw);
  EXPECT_EQ(close.rect.GetWidth(), 210.0f);  // a short Plain row is still 210 wide
  EXPECT_EQ(close.rect.GetHeight(), 28.0f);
  EXPECT_TRUE(Kit::has_colour(to_im_color(pal.text, 0.5f)));  // the disabled row at half opacity

  // Start 5 units right of the centre, so that the next move happens with the pointer already on
  // the row.
  kit.mouse(remove.rect.GetCenter() + ImVec2(5, 0));
  kit.frame(draw);
  kit.mouse(remove.rect.GetCenter());  // the pointer moves over the row
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_TRUE(Kit::has_colour(to_im_color(pal.danger)));
  // A hovered danger row is highlighted in danger instead of accent, so accent must be absent from
  // the whole frame.
  EXPECT_FALSE(Kit::has_colour(to_im_color(pal.accent)));
  EXPECT_TRUE(remove.has_focus);  // moving the pointer over a row focuses it

  int clicks = 0;
  kit.click(off.rect.GetCenter(), [&](Ui& ui) {
    draw(ui);
    // A click shows in one frame's response and the next draw overwrites it, so add it up over the
    // frames that kit.click runs. draw must come first, or this would read the previous frame's
    // value.
    clicks += off.clicked;
  });
  EXPECT_EQ(clicks, 0);
  // A disabled row paints at half opacity, so a hover highlight on it would show up as
  // half-opacity accent.
  EXPECT_FALSE(Kit::has_colour(to_im_color(pal.accent, 0.5f)));
}

// The same chip gets 100 units of room and then 600: it overflows the first at 278 wide and
// stretches to fill the second.
TEST(ConnectionChipWidget, WidthAndHotColours) {
  Kit kit;
  const Palette& pal = Palette::LIGHT;
  Response narrow, wide;
  auto draw = [&](Ui& ui) {
    Ui a = ui.child(Rect(ImVec2(0, 0), ImVec2(100, 28)), Layout::top_down());
    narrow = connection_chip(a, pal.series_2, "PL", "PLC", "", true);
    Ui b = ui.child(Rect(ImVec2(0, 100), ImVec2(600, 128)), Layout::top_down());
    wide = connection_chip(b, pal.series_2, "PL", "PLC", "", false);
  };
  kit.frame(draw);
  EXPECT_EQ(narrow.rect.GetWidth(), 278.0f);
  EXPECT_EQ(wide.rect.GetWidth(), 600.0f);
  EXPECT_TRUE(Kit::has_colour(to_im_color(pal.success)));  // the live dot
  kit.mouse(wide.rect.GetCenter());
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_TRUE(Kit::has_colour(to_im_color(pal.accent)));
  EXPECT_TRUE(Kit::has_colour(to_im_color(pal.series_2)));  // the badge keeps its colour
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
}

// The connection label row gives way in its secondary text, never in the chip or the name; the
// other small pieces take their text's size.
TEST(SmallPiecesWidget, LabelRowCutsItsSecondaryTextToTheRoom) {
  Kit kit;
  const Palette& pal = Palette::LIGHT;
  Response narrow, wide, mono, pair;
  const std::string_view url = "opc.tcp://wtp-scada.plant.local:4840/ua/with/a/long/path";
  kit.frame([&](Ui& ui) {
    Ui a = ui.child(Rect(ImVec2(0, 0), ImVec2(180, 20)), Layout::top_down());
    narrow = connection_label_row(a, pal.series_2, "TS", "Treatment SCADA", url, pal);
    Ui b = ui.child(Rect(ImVec2(0, 100), ImVec2(1000, 120)), Layout::top_down());
    wide = connection_label_row(b, pal.series_2, "TS", "Treatment SCADA", url, pal);
    Ui c = ui.child(Rect(ImVec2(0, 200), ImVec2(1000, 240)), Layout::left_to_right());
    mono = mono_label(c, "ns=2;s=Intake.P101.Speed", pal.text);
    pair = icon_label_pair(c, "\xEE\x88\xA6", "Connected", pal.success);
  });
  EXPECT_LE(narrow.rect.GetWidth(), 180.0f);
  EXPECT_GT(wide.rect.GetWidth(), 300.0f);
  // Staying under the 1000 on offer shows that the row takes the width of its content instead of
  // filling the room.
  EXPECT_LT(wide.rect.GetWidth(), 1000.0f);
  // Equal heights show that the narrow row was cut and did not wrap onto a second line.
  EXPECT_EQ(narrow.rect.GetHeight(), wide.rect.GetHeight());
  EXPECT_TRUE(Kit::has_colour(to_im_color(pal.series_2)));  // the chip
  EXPECT_GT(mono.rect.GetWidth(), 0.0f);
  EXPECT_GE(pair.rect.GetHeight(), 12.0f);
  EXPECT_TRUE(Kit::has_colour(to_im_color(pal.success)));
  const Galley heading = layout(mixed_heading_job("Write ", "Speed", "?", pal.text));
  EXPECT_EQ(heading.shown_text(), "Write Speed?");
  // An ASSERT, because formats[1] below could otherwise index past the end.
  ASSERT_EQ(heading.formats.size(), 3u);
  EXPECT_EQ(heading.formats[1].font, font_mono(14));
}

// Item spacing is zero, so the gap between the headers comes from the header itself: if the first
// starts at y, it ends at y + 30 and the second starts at y + 36.
TEST(SectionHeaderWidget, FirstHasNoSpaceOrLine) {
  Kit kit;
  Response first, second;
  float top = 0;
  kit.frame([&](Ui& ui) {
    ui.spacing = ImVec2(0, 0);
    top = ui.cursor().y;
    first = section_header(ui, "Sampling", std::nullopt, true);
    second = section_header(ui, "Access", std::string_view("hint"), false);
  });
  EXPECT_EQ(first.rect.Min.y, top);
  EXPECT_EQ(first.rect.GetHeight(), 30.0f);
  EXPECT_EQ(second.rect.Min.y, first.rect.Max.y + 6.0f);
  // Only the second header draws the faint line.
  std::vector<ImVec2> line_points;
  for (const auto& v : ImGui::FindWindowByName("page")->DrawList->VtxBuffer) {
    if (v.col == to_im_color(Palette::LIGHT.border_subtle)) line_points.push_back(v.pos);
  }
  // Without this, the loop below would pass on an empty list.
  ASSERT_FALSE(line_points.empty());
  // A line at the top of the first header would lie 36 units higher and fail this check.
  for (const auto& p : line_points) EXPECT_NEAR(p.y, second.rect.Min.y + 0.5f, 1.6f);  // anti-aliasing fringe
}

TEST(StatStripWidget, ClickableTilesFillOnHover) {
  Kit kit;
  std::array<StatTile, 6> tiles{};
  for (auto& t : tiles) {
    t.label = "State";
    t.value = "Running";
    t.detail = "since 10:00";
  }
  tiles[0].clickable = true;
  float height = 0;
  auto draw = [&](Ui& ui) {
    Ui strip = ui.child(Rect(ImVec2(0, 0), ImVec2(500, 400)), Layout::top_down());
    stat_strip(strip, tiles);
    // The child's min_rect starts with no size and grows with what is placed in it, so this
    // measures the strip and not the 400 units of room.
    height = strip.min_rect().GetHeight();
  };
  kit.frame(draw);
  EXPECT_EQ(height, 120.0f);  // 3 columns, 2 rows at 500 wide
  // Three columns in 500 units are about 167 wide, so x = 250 falls in the second and x = 50 below
  // falls in the first.
  kit.mouse(ImVec2(250, 30));  // the second tile: not clickable
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_FALSE(Kit::has_colour(to_im_color(Palette::LIGHT.fill_faint)));
  kit.mouse(ImVec2(50, 30));
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_TRUE(Kit::has_colour(to_im_color(Palette::LIGHT.fill_faint)));
}

}  // namespace blocks_test
