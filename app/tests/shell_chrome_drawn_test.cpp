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

// A tooltip as drawn: its text, the frame behind it and whether that frame's corners are round.
struct DrawnTooltip {
  std::string text;
  ImRect text_box;
  std::optional<ImRect> frame;
  bool rounded = false;
};

bool in_triangle(ImVec2 p, ImVec2 a, ImVec2 b, ImVec2 c) {
  const auto side = [](ImVec2 p0, ImVec2 p1, ImVec2 p2) {
    return (p0.x - p2.x) * (p1.y - p2.y) - (p1.x - p2.x) * (p0.y - p2.y);
  };
  const float d1 = side(p, a, b), d2 = side(p, b, c), d3 = side(p, c, a);
  return !((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0));
}

// Triangles of one colour from the draw list holding the tooltip's text.
struct Fill {
  ImRect box{ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX)};
  std::vector<std::array<ImVec2, 3>> triangles;
  bool covers(ImVec2 p) const {
    for (const auto& t : triangles) {
      if (in_triangle(p, t[0], t[1], t[2])) return true;
    }
    return false;
  }
};

// The tooltip showing `text` (spaces left out), if one is drawn: the last run of glyphs that
// spells it (tooltips are drawn over everything), and as its frame the smallest fill of one
// colour that lies under the text, if there is one.
std::optional<DrawnTooltip> find_tooltip(std::string_view text) {
  const std::string want = drawn::unspaced(text);
  const std::vector<drawn::Glyph> all = drawn::glyphs();
  std::vector<drawn::Glyph> found;
  for (std::size_t i = all.size(); i-- > 0 && found.empty();) {
    std::string s;
    std::vector<drawn::Glyph> run;
    for (std::size_t j = i; j < all.size() && s.size() < want.size() && all[j].list == all[i].list; ++j) {
      drawn::append_utf8(s, all[j].code);
      run.push_back(all[j]);
    }
    if (s == want) found = run;
  }
  if (found.empty()) return std::nullopt;
  DrawnTooltip t;
  t.text = want;
  t.text_box = found.front().quad;
  for (const auto& g : found) t.text_box.Add(g.quad);
  const ImDrawList& dl = *found.front().list;
  const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
  std::map<ImU32, Fill> fills;
  for (const ImDrawCmd& cmd : dl.CmdBuffer) {
    for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
      const ImDrawVert* v[3];
      for (int k = 0; k < 3; ++k) v[k] = &dl.VtxBuffer[cmd.VtxOffset + dl.IdxBuffer[cmd.IdxOffset + e + k]];
      // Shapes only (a glyph's quad is textured), in one colour (not an anti-aliased fringe).
      if (v[0]->uv.x != white.x || v[0]->uv.y != white.y) continue;
      if (v[0]->col != v[1]->col || v[1]->col != v[2]->col || (v[0]->col >> IM_COL32_A_SHIFT) == 0) continue;
      Fill& f = fills[v[0]->col];
      f.triangles.push_back({v[0]->pos, v[1]->pos, v[2]->pos});
      for (const auto* x : v) f.box.Add(x->pos);
    }
  }
  const Fill* frame = nullptr;
  for (const auto& [col, f] : fills) {
    if (!f.box.Contains(t.text_box) || !f.covers(t.text_box.GetCenter())) continue;
    if (!frame || f.box.GetArea() < frame->box.GetArea()) frame = &f;
  }
  if (!frame) return t;
  t.frame = frame->box;
  t.rounded = !frame->covers(frame->box.Min + ImVec2(1, 1)) && !frame->covers(ImVec2(frame->box.Max.x - 1, frame->box.Min.y + 1));
  return t;
}

// Each chrome place: what the pointer rests on, the tooltip it gets, and where that must stand.
TEST(ChromeTooltips, FramedBesideTheWidget) {
  struct Place {
    const char* name;
    ImVec2 window;
    ImRect search;            // where to find the widget's label or icon
    std::string label;        // its text (spaces left out) or icon glyph
    std::string tooltip;      // the tooltip, its shortcut hint included
    // The tooltip frame's position against the widget, given the label's box.
    std::function<void(const ImRect& frame, const ImRect& label)> placed;
  };
  const auto below_top_bar = [](const ImRect& f, const ImRect&) { EXPECT_NEAR(f.Min.y, 34 + 14, 1.0); };
  const auto centred_under = [](const ImRect& f, const ImRect& label) {
    EXPECT_NEAR(f.Min.y, 34 + 14, 1.0);
    // Centred on the icon unless the screen's edge pushed it in.
    if (f.Max.x < 1440 - 1) EXPECT_NEAR(f.GetCenter().x, label.GetCenter().x, 1.5);
  };
  // A status bar segment is 22 px high around the bar's middle; there is no room below it.
  const auto above_status_bar = [](float height) {
    return [height](const ImRect& f, const ImRect&) {
      const float mid = std::round(height - 13);
      EXPECT_NEAR(f.Max.y, mid - 11 - 14, 1.0);
    };
  };
  // The activity bar's 30 px items stand 5 px in from the window's edge.
  const auto beside_rail = [](const ImRect& f, const ImRect& icon) {
    EXPECT_NEAR(f.Min.x, 35 + 16, 1.0);
    EXPECT_NEAR(f.GetCenter().y, icon.GetCenter().y, 1.5);
  };
  const std::string watch_lists = glyph(0xE36B), servers = glyph(0xE125), settings = glyph(0xE154);
  const Place places[] = {
      {"Record", ImVec2(1440, 900), ImRect(720, 0, 1440, 40), "Record",
       "Record every notification and service call of this session", below_top_bar},
      {"Settings", ImVec2(1440, 900), ImRect(720, 0, 1440, 40), settings, "Settings", centred_under},
      {"Publishing", ImVec2(1440, 900), ImRect(0, 874, 1440, 900), "Publishing",
       "Pause publishing on every subscription. Click to pause.", above_status_bar(900)},
      {"Publishing at 960", ImVec2(960, 640), ImRect(0, 614, 960, 640), "Publishing",
       "Pause publishing on every subscription. Click to pause.", above_status_bar(640)},
      {"Watch lists", ImVec2(1440, 900), ImRect(0, 40, 40, 874), watch_lists, "Watch lists", beside_rail},
      {"Servers", ImVec2(960, 640), ImRect(0, 40, 40, 614), servers, "Servers Ctrl B", beside_rail},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.name);
    kit_test::Kit kit(1.0f, p.window);
    FakeDesktop desktop;
    auto app = make_app(desktop);
    open(*app, tab::Trace{"wtp"});
    run_frames(*app);
    const auto label = drawn::find_text(p.search, p.label);
    ASSERT_TRUE(label.has_value()) << "not drawn: " << p.label << " in " << drawn::text_in(p.search);
    kit.mouse(label->GetCenter());
    // The pointer rests past the tooltip's delay.
    run_frames(*app, 45);
    const auto t = find_tooltip(p.tooltip);
    ASSERT_TRUE(t.has_value()) << "no tooltip reading \"" << p.tooltip << "\"";
    // The kit's frame: 8 px in from the sides, 4 at the top and bottom, round corners.
    EXPECT_TRUE(t->frame.has_value()) << "the tooltip's text stands on no frame of its own";
    const ImRect frame = t->frame.value_or(t->text_box);
    EXPECT_GE(t->text_box.Min.x - frame.Min.x, 7.0f);
    EXPECT_GE(frame.Max.x - t->text_box.Max.x, 7.0f);
    EXPECT_GE(t->text_box.Min.y - frame.Min.y, 3.0f);
    EXPECT_GE(frame.Max.y - t->text_box.Max.y, 3.0f);
    EXPECT_TRUE(t->rounded) << "square corners";
    // Beside the widget, never over the label it describes.
    EXPECT_FALSE(frame.Overlaps(*label)) << "the tooltip covers its widget";
    p.placed(frame, *label);
  }
}

}  // namespace lumvar::app::shell::chrome_drawn_test
