// The chrome as a frame draws it, read back from the draw lists: the breadcrumb's drawn names
// and the tooltips of the top bar, the status bar, the activity bar and the tab strip.

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "drawn_text.hpp"
#include "lumvar/app/shell/chrome/top_bar.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "shell_fakes.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell::chrome_drawn_test {

void open(App& app, const Tab& t) {
  app.queue(action::OpenTab{t});
  app.apply_actions();
}

// The top bar's left group: the mark, the server switch and the breadcrumb, up to the search
// field (320 px wide, centred between 10 and the right edge less 6).
ImRect left_group(float width) {
  const float search_left = std::round((10 + width - 6) / 2 - std::min(0.28f * width, 320.0f) / 2);
  return ImRect(ImVec2(0, 0), ImVec2(search_left, 40));
}

TEST(TopBar, BreadcrumbTextFits) {
  struct Case {
    ImVec2 window;
    Tab front;
    std::vector<std::string> whole;  // crumbs drawn in full
    bool cut;                        // and one more cut with "…"
  };
  const std::string long_node = "ns=2;s=Intake.P101.SpeedSetpoint.Readback.Filtered.Average.LastHour.Minimum";
  const Case cases[] = {
      {ImVec2(1440, 900), tab::Trace{"wtp"}, {"Trace"}, false},
      {ImVec2(1440, 900), tab::Simulator{"wtp"}, {"Simulator"}, false},
      {ImVec2(1440, 900), tab::Alarms{"wtp"}, {"Alarms"}, false},
      {ImVec2(1440, 900), tab::History{"wtp"}, {"History"}, false},
      {ImVec2(1440, 900), tab::Decoder{}, {"Decoder"}, false},
      {ImVec2(1100, 700), tab::Trace{"wtp"}, {"Trace"}, false},
      {ImVec2(1440, 900), tab::Node{"wtp", long_node}, {}, true},
  };
  for (const auto& c : cases) {
    kit_test::Kit kit(1.0f, c.window);
    FakeDesktop desktop;
    auto app = make_app(desktop);
    open(*app, c.front);
    const std::vector<chrome::Crumb> crumbs = chrome::breadcrumb(app->nav.active_tab(), app->servers);
    ASSERT_FALSE(crumbs.empty());
    SCOPED_TRACE(fmt::format("{} at {}", crumbs.back().text, c.window.x));
    run_frames(*app);
    const std::string drawn = drawn::text_in(left_group(c.window.x));
    // The host crumb of a connection's page is short and never gives way.
    std::vector<std::string> whole = c.whole;
    if (crumbs.size() == 2) whole.push_back(crumbs[0].text);
    for (const auto& w : whole) {
      EXPECT_NE(drawn.find(drawn::unspaced(w)), std::string::npos) << "drawn: " << drawn;
    }
    EXPECT_EQ(drawn.find(drawn::kEllipsis) != std::string::npos, c.cut) << "drawn: " << drawn;
    // Nothing of the crumbs runs under the search field.
    for (const auto& g : drawn::glyphs_in(ImRect(ImVec2(0, 0), ImVec2(c.window.x, 40)))) {
      if (g.quad.Min.x < left_group(c.window.x).Max.x && g.quad.Max.x > left_group(c.window.x).Max.x) {
        EXPECT_FALSE(g.shown()) << "a letter straddles the search field's edge";
      }
    }
  }
}

}  // namespace lumvar::app::shell::chrome_drawn_test
