// The activity bar's items and the side panel's width limits.

#include <gtest/gtest.h>

#include <limits>

#include "lumvar/app/shell/actions.hpp"
#include "lumvar/app/shell/chrome/frame_sides.hpp"

namespace lumvar::app::shell::chrome {
namespace {

// The bar is built from the server list on each call, so the test changes the list's problems and
// asks for the items again; a vector fetched earlier would still hold the old label and dot.
TEST(ActivityBar, SixSectionsInOrderAndProblemsCountErrorsAndWarnings) {
  ServerList servers;
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& it : activity_items(servers)) out.push_back(it.label);
    return out;
  };
  EXPECT_EQ(labels(), (std::vector<std::string>{"Servers", "Address space", "Watch lists", "Certificates",
                                                "Recordings", "Problems (0)"}));
  const auto items = activity_items(servers);
  const SideSection order[] = {SideSection::Servers,      SideSection::AddressSpace, SideSection::WatchLists,
                               SideSection::Certificates, SideSection::Recordings,   SideSection::Problems};
  // An item holds its section as a plain 8-bit number, hence the cast before comparing.
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].section, static_cast<std::uint8_t>(order[i]));
  EXPECT_EQ(items[0].shortcut, "Ctrl B");
  // Only notes: no count, no dot.
  servers.problems = {{"a", 2, "t", "s", std::nullopt}, {"b", 2, "t", "s", std::nullopt}};
  EXPECT_EQ(activity_items(servers)[5].label, "Problems (0)");
  EXPECT_FALSE(activity_items(servers)[5].dot);
  // Of the four problems now listed, those with 0 and 1 count and the two with 2 do not, which
  // gives "Problems (2)" and turns the dot on.
  servers.problems.push_back({"a", 0, "t", "s", std::nullopt});
  servers.problems.push_back({"a", 1, "t", "s", std::nullopt});
  EXPECT_EQ(activity_items(servers)[5].label, "Problems (2)");
  EXPECT_TRUE(activity_items(servers)[5].dot);
}

TEST(SidePanel, WidthLimitsFollowTheWindow) {
  struct Case {
    float window, asked, width;
  };
  // The lower limit wins over the window's share: 60 % of 250 is 150, yet the panel stays 180
  // wide. At 1400 the share is 840, so the 720 cap decides. A width that is not finite gives 300,
  // and infinity is not treated as a very large request, which would give 600.
  const Case cases[] = {
      {1000, 650, 600}, {1000, 100, 180}, {1000, 300, 300},  // 60 % of the window
      {250, 400, 180},  {250, 100, 180},                     // never below 180
      {1400, 900, 720}, {1400, 719, 719},                    // capped at 720
      {1000, std::numeric_limits<float>::quiet_NaN(), 300}, {1000, std::numeric_limits<float>::infinity(), 300},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_side_width(c.asked, c.window), c.width) << c.window << " " << c.asked;
}

TEST(TabStrip, WidthsKeepEveryTabWithin300) {
  struct Case {
    float label, title, width, title_room;
  };
  // Everything besides the two texts takes 88 px: 60 + 100 + 88 = 248. Once the sum passes 300 the
  // title alone gives way, to 300 - 88 - 60 = 152, and its room stops at 0 where 300 - 88 - 250
  // would be negative.
  const Case cases[] = {
      {60, 100, 248, 100},  // fits
      {60, 400, 300, 152},  // the title is elided to what is left
      {250, 80, 300, 0},    // a long connection name leaves the title no room
      {0, 0, 88, 0},
  };
  for (const auto& c : cases) {
    const TabWidths w = tab_widths(c.label, c.title);
    EXPECT_EQ(w.width, c.width) << c.label << " " << c.title;
    EXPECT_EQ(w.title, c.title_room) << c.label << " " << c.title;
  }
}

TEST(TabStrip, ConnectionLabelOrWorkspace) {
  ServerList servers;
  servers.servers.push_back(ServerEntry{.key = "plc", .name = "Line PLC"});
  servers.servers.back().colour = ui_kit::Color32::rgb(214, 69, 61);
  const TabConnection own = tab_connection(Tab{tab::Server{"plc"}}, servers);
  EXPECT_EQ(own.label, "Line PLC");
  EXPECT_EQ(own.colour, ui_kit::Color32::rgb(214, 69, 61));
  // A server tab whose key is not in the list gets the same label and grey as tabs that name no
  // server.
  for (const Tab& t : {Tab{tab::Server{"gone"}}, Tab{tab::Decoder{}}, Tab{tab::WatchList{"/a.uawatch.yaml"}}}) {
    const TabConnection c = tab_connection(t, servers);
    EXPECT_EQ(c.label, "Workspace");
    EXPECT_EQ(c.colour, ui_kit::Color32::rgb(110, 115, 128));
  }
}

}  // namespace
}  // namespace lumvar::app::shell::chrome
