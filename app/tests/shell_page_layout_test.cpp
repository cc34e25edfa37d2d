// Pages laid out at the window sizes a user has (960×640 and 1440×900, the explorer docked or
// not): the publishing tiles keep their words whole and their lines uncut, the trace grid keeps
// its status readable, the breadcrumb keeps short page names whole, the live chart uses the
// height it is given, the NodeId cards keep their copy buttons clear, and the open-tabs menu
// opens without a row drawn as chosen.

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <span>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "drawn_text.hpp"
#include "lumvar/app/shell/chrome/top_bar.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/shell/items/model.hpp"
#include "lumvar/app/shell/node/inspector_sections.hpp"
#include "lumvar/app/shell/publishing/tab.hpp"
#include "lumvar/app/shell/trace/model.hpp"
#include "shell_fakes.hpp"
#include "shell_live_bench.hpp"
#include "shell_test_util.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/fonts.hpp"
#include "ui_kit/inspector.hpp"

namespace lumvar::app::shell::page_layout_test {

using ui_kit::FontId;

// The frame's chrome: the activity bar alone, or with the explorer docked beside it.
constexpr float kActivityBar = 40, kExplorer = 300, kStatusBar = 26;

struct WindowCase {
  const char* name;
  ImVec2 size;
  bool explorer;
  // The page's width: the window less the activity bar and the explorer when docked.
  float page() const { return size.x - kActivityBar - (explorer ? kExplorer : 0); }
  // What a page with an inspector keeps beside it: above 960 px the panel stands beside the
  // page, at or under 960 it lies across the page's foot.
  float beside_panel(float panel = ui_kit::INSPECTOR_DEFAULT_WIDTH) const {
    return size.x > 960 ? page() - panel : page();
  }
};
const WindowCase kWindows[] = {
    {"960x640", ImVec2(960, 640), false},
    {"960x640 with the explorer", ImVec2(960, 640), true},
    {"1440x900", ImVec2(1440, 900), false},
    {"1440x900 with the explorer", ImVec2(1440, 900), true},
};

float text_width(const FontId& f, std::string_view s) {
  ImFont* font = ui_kit::font_for(f);
  return font ? font->CalcTextSizeA(f.size, FLT_MAX, 0, s.data(), s.data() + s.size()).x : 0;
}

// The lines the toolkit wraps `s` into at `wrap`, as the draw list lays them out: each line's
// text and what follows it in `s`.
struct Line {
  std::string text;
  std::string_view rest;
};
std::vector<Line> wrapped_lines(const FontId& f, std::string_view s, float wrap) {
  std::vector<Line> out;
  ImFont* font = ui_kit::font_for(f);
  if (!font) return out;
  const float scale = f.size / font->FontSize;
  const char* at = s.data();
  const char* end = s.data() + s.size();
  while (at < end) {
    const char* cut = font->CalcWordWrapPositionA(scale, at, end, wrap);
    if (cut == at) ++cut;
    out.push_back({std::string(at, cut), std::string_view(cut, static_cast<std::size_t>(end - cut))});
    at = cut;
    while (at < end && (*at == ' ' || *at == '\n')) ++at;
  }
  return out;
}

float wrapped_height(const FontId& f, std::string_view s, float wrap) {
  ImFont* font = ui_kit::font_for(f);
  return font ? font->CalcTextSizeA(f.size, FLT_MAX, wrap, s.data(), s.data() + s.size()).y : 0;
}

// The tiles with the longest texts the page shows.
std::array<publishing::Stat, 6> long_tiles() {
  return {publishing::Stat{"Publishing", "250 ms", "requested 100 ms \xC2\xB7 revised", true},
          publishing::Stat{"Keep-alive", "2.5 s", "not answered yet \xC2\xB7 MaxKeepAliveCount", false},
          publishing::Stat{"Lifetime", "7.5 s", "30 \xC3\x97 250 ms \xC2\xB7 \xE2\x89\xA5 3 \xC3\x97 keep-alive", false},
          publishing::Stat{"Notifications", "4.0/s",
                           "22 data \xC2\xB7 3 keep-alive \xC2\xB7 3 republished \xC2\xB7 last 60 s", false},
          publishing::Stat{"Sequence", "123456", "last sequence number used", false},
          publishing::Stat{"Queue overflow", "0", "overflow flags \xC2\xB7 last 60 s", false}};
}

void expect_tiles_whole(const publishing::TileLayout& l, std::span<const publishing::Stat> tiles, float strip) {
  const FontId small = FontId::proportional(11);
  EXPECT_LE(l.tile_width * static_cast<float>(l.columns), strip + 0.5f);
  ASSERT_EQ(l.row_heights.size(), (tiles.size() + l.columns - 1) / l.columns);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto& t = tiles[i];
    SCOPED_TRACE(t.label);
    EXPECT_LE(text_width(small, t.label), l.text_width);
    EXPECT_LE(text_width(ui_kit::font_semibold(15), t.value), l.text_width);
    // Every line break falls between words, and the tile's row holds every line.
    for (const auto& line : wrapped_lines(small, t.detail, l.text_width)) {
      EXPECT_LE(text_width(small, line.text), l.text_width + 0.5f) << line.text;
      EXPECT_TRUE(line.rest.empty() || line.rest.front() == ' ')
          << "broken inside a word after \"" << line.text << "\"";
    }
    EXPECT_GE(l.row_heights[i / l.columns], 40 + wrapped_height(small, t.detail, l.text_width));
  }
}

TEST(PageLayoutAtWidth, PublishingTilesKeepTheirWordsAndLines) {
  kit_test::Kit kit;
  const auto tiles = long_tiles();
  for (const auto& w : kWindows) {
    // Beside the panel at its usual width and widened to twice that, and with the panel
    // stacked; the strip has 12 px of margin at each side.
    for (const float panel : {ui_kit::INSPECTOR_DEFAULT_WIDTH, 2 * ui_kit::INSPECTOR_DEFAULT_WIDTH}) {
      const float strip = w.beside_panel(panel) - 24;
      SCOPED_TRACE(fmt::format("{}, panel {}: strip {}", w.name, panel, strip));
      expect_tiles_whole(publishing::stat_tile_layout(tiles, strip), tiles, strip);
    }
  }
  // Every strip width in between, as a user drags the panel's edge.
  for (float strip = 300; strip <= 1400; strip += 7) {
    SCOPED_TRACE(strip);
    expect_tiles_whole(publishing::stat_tile_layout(tiles, strip), tiles, strip);
  }
}

TEST(PageLayoutAtWidth, TraceGridKeepsItsStatusReadable) {
  kit_test::Kit kit;
  // The status cell: an icon (16 px) after 8 px of margin, then the name, 6 px before the edge.
  const float status_needed = 8 + 16 + text_width(ui_kit::font_medium(12.5f), "BadTimeout") + 6;
  for (const auto& w : kWindows) {
    // The trace page keeps its inspector beside the grid above 960 px.
    const float grid = w.beside_panel();
    SCOPED_TRACE(fmt::format("{}: grid {}", w.name, grid));
    const auto widths = trace::trace_column_widths(grid);
    float total = 0;
    for (float c : widths) total += c;
    EXPECT_LE(total, grid + 0.5f) << "a column runs past the grid's edge";
    EXPECT_GE(widths[static_cast<std::size_t>(trace::TraceColumn::Status)], status_needed);
    EXPECT_GE(widths[static_cast<std::size_t>(trace::TraceColumn::Summary)], 60);
  }
  // A wide grid gives its spare width to the summary alone.
  const auto wide = trace::trace_column_widths(1400);
  EXPECT_FLOAT_EQ(wide[static_cast<std::size_t>(trace::TraceColumn::Status)], 156);
  EXPECT_FLOAT_EQ(wide[static_cast<std::size_t>(trace::TraceColumn::Summary)], 140 + 1400 - 736);
}

TEST(PageLayoutAtWidth, BreadcrumbKeepsShortPageNamesWhole) {
  kit_test::Kit kit;
  ServerList servers;
  servers.servers = {ServerEntry{.key = "sim", .name = "Bench simulator", .url = "opc.tcp://localhost:48400"}};
  const FontId slash_font = FontId::proportional(13);
  const float slash = text_width(slash_font, "/");
  auto crumb_width = [](const chrome::Crumb& c) {
    return text_width(c.mono ? ui_kit::font_mono(12.5f) : FontId::proportional(13), c.text) + 32;
  };
  const Tab pages[] = {tab::Simulator{"sim"}, tab::Trace{"sim"}, tab::Server{"sim"},
                       tab::Node{"sim", "ns=2;s=Intake.P101.SpeedSetpoint.Readback.Filtered"}};
  for (const auto& page : pages) {
    const auto crumbs = chrome::breadcrumb(&page, servers);
    ASSERT_EQ(crumbs.size(), 2u) << "the host and the page: " << tab_title(page, servers);
    std::vector<float> widths;
    for (const auto& c : crumbs) widths.push_back(crumb_width(c));
    const float needed = widths[0] + widths[1] + 2 * slash + 6;
    // From the room they need down to where the shorter crumb alone would fill half of it.
    const float shorter = std::min(widths[0], widths[1]);
    for (float room = needed; room >= 2 * shorter + 2 * slash + 6; room -= 9) {
      SCOPED_TRACE(fmt::format("{} in {}", crumbs[1].text, room));
      const auto fitted = chrome::fit_crumbs(widths, slash, room);
      EXPECT_LE(fitted[0] + fitted[1] + 2 * slash + 6, room + 0.5f);
      for (std::size_t i = 0; i < 2; ++i) {
        if (widths[i] == shorter) {
          EXPECT_FLOAT_EQ(fitted[i], widths[i]) << "the shorter crumb is cut";
        }
      }
    }
  }
}

// Whether a window other than a popup or tooltip paints inside `area`; a fill that covers the
// whole area lies beneath it and does not count.
bool painted_in(const ImRect& area) {
  for (ImGuiWindow* w : GImGui->Windows) {
    if (!w->WasActive || w->Hidden || (w->Flags & (ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_Popup))) continue;
    const ImDrawList& dl = *w->DrawList;
    for (const ImDrawCmd& cmd : dl.CmdBuffer) {
      const ImRect clip(cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w);
      for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
        ImRect tri(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
        for (unsigned k = 0; k < 3; ++k) tri.Add(dl.VtxBuffer[cmd.VtxOffset + dl.IdxBuffer[cmd.IdxOffset + e + k]].pos);
        if (tri.Contains(area)) continue;
        tri.ClipWithFull(clip);
        tri.ClipWithFull(area);
        if (tri.GetWidth() > 0.5f && tri.GetHeight() > 0.5f) return true;
      }
    }
  }
  return false;
}

// At 1440×900 the live chart reaches down to the page's foot: the plot grows with the window
// and the series table sits under it, instead of a fixed plot that leaves the lower half blank.
TEST(PageLayoutAtWidth, LiveChartUsesThePageHeight) {
  kit_test::Kit kit(1.0f, ImVec2(1440, 900));
  FakeDesktop desktop;
  auto app = make_app(desktop);
  app->nav.side_open = false;
  const Tab chart_tab{tab::Subscription{"wtp", {1}}};
  app->queue(action::OpenTab{chart_tab});
  app->apply_actions();
  app->subscription_pages.state(chart_tab).tab = items::View::Chart;
  run_frames(*app);
  const float panel_left = 1440 - ui_kit::INSPECTOR_DEFAULT_WIDTH;
  const ImRect lowest_fifth(ImVec2(kActivityBar + 60, 900 * 0.8f), ImVec2(panel_left - 20, 900 - kStatusBar - 10));
  EXPECT_TRUE(painted_in(lowest_fifth)) << "nothing of the chart in the page's lowest fifth";
}

// A long notation wraps before its card's copy button, which stays clear of the text.
TEST(PageLayoutAtWidth, NodeIdCardsKeepTheirCopyButtonsClear) {
  kit_test::Kit kit;
  const float width = 300;
  const std::array<std::string, 3> texts{
      "ns=2;s=Intake.P101.SpeedSetpoint.Readback.Filtered.Long",
      "nsu=http://opcfoundation.org/UA/Lumvar/Bench/Simulator;s=Intake.P101.SpeedSetpoint.Readback",
      "/Objects/2:Intake/2:P101/2:SpeedSetpoint/2:Readback/2:Filtered"};
  const ui_kit::Palette& pal = ui_kit::palette();
  kit.frame([&](ui_kit::Ui&) {
    std::optional<node::CopyRequest> copy;
    node::node_id_inspector_section(ImGui::GetWindowDrawList(), ImVec2(0, 0), width, 0, 0, texts, 0, copy, pal);
  });
  // The notations are the only text in the plain text colour; the copy buttons start 32 px
  // from the card's right edge.
  const ImU32 notation = ui_kit::to_im_color(pal.text);
  ImGuiWindow* page = ImGui::FindWindowByName("page");
  ASSERT_NE(page, nullptr);
  float rightmost = 0;
  std::size_t seen = 0;
  for (const auto& v : page->DrawList->VtxBuffer) {
    if (v.col != notation) continue;
    ++seen;
    rightmost = std::max(rightmost, v.pos.x);
  }
  EXPECT_GT(seen, 0u);
  EXPECT_LE(rightmost, width - 32) << "a notation runs under its copy button";
}

// The open-tabs menu opened with the pointer: no row is painted in the accent colour that marks
// the row the keys are on, as if one were chosen already.
TEST(PageLayoutAtWidth, OpenTabsMenuOpensWithNoRowChosen) {
  kit_test::Kit kit(1.0f, ImVec2(1440, 900));
  FakeDesktop desktop;
  auto app = make_app(desktop);
  for (const Tab& t : {Tab{tab::Subscription{"wtp", {1}}}, Tab{tab::Alarms{"wtp"}}}) {
    app->queue(action::OpenTab{t});
    app->apply_actions();
  }
  run_frames(*app);
  // The menu's button: 28 px square, 4 px from the tab strip's right end, under the top bar.
  const ImVec2 button(1440 - 18, 40 + 17);
  click_at(*app, button);
  run_frames(*app, 1);
  const ImU32 accent = ui_kit::to_im_color(ui_kit::palette().accent);
  bool menu = false;
  std::string chosen;
  for (ImGuiWindow* w : GImGui->Windows) {
    if (!w->WasActive || !(w->Flags & ImGuiWindowFlags_Popup)) continue;
    menu = true;
    for (const auto& v : w->DrawList->VtxBuffer) {
      if (v.col == accent) chosen = w->Name;
    }
  }
  EXPECT_TRUE(menu) << "the open-tabs menu did not open";
  EXPECT_EQ(chosen, "") << "a row is painted as chosen";
}

// The band over the items grid with a long run of figures (a long-lived subscription's sequence
// number and republished count) at each window size: its texts end before the Export CSV button,
// where at 960×640 beside the explorer the figures ran on under the button's icon and label.
TEST(PageLayoutAtWidth, ItemsStripKeepsClearOfExportCsv) {
  for (const auto& w : kWindows) {
    SCOPED_TRACE(w.name);
    kit_test::Kit kit(1.0f, w.size);
    LiveBench live;
    App& app = *live.app;
    app.nav.side_open = w.explorer;
    auto& sub = app.live->shared->records[0].subscriptions[0];
    sub.requested_publishing_ms = 500;
    sub.republished_count = 123456;
    opc_engine::PublishRecord last;
    last.received_at = std::chrono::steady_clock::now();
    last.kind = opc_engine::PublishKind::DataChange;
    last.sequence_number = 1234567;
    sub.timeline.push_back(last);
    app.queue(action::OpenTab{tab::Subscription{"wtp", {1}}});
    app.apply_actions();
    run_frames(app);
    const ImRect page(ImVec2(w.size.x - w.page(), 40), ImVec2(w.size.x, w.size.y - kStatusBar));
    const auto label = drawn::find_text(page, "ExportCSV");
    ASSERT_TRUE(label.has_value()) << "no Export CSV in " << drawn::text_in(page);
    // The button: its icon 10 px in from its left edge, the label 19 px after the icon.
    const float button_left = label->Min.x - 29;
    const ImRect band(ImVec2(page.Min.x, label->Min.y - 4), ImVec2(page.Max.x, label->Max.y + 4));
    const std::string strip = drawn::text_in(band);
    EXPECT_NE(strip.find("seq"), std::string::npos) << strip;
    std::size_t in_button = 0;
    for (const auto& g : drawn::glyphs_in(band)) {
      const float mid = g.quad.GetCenter().x;
      if (mid > label->Max.x) continue;  // the notation menu right of the button
      if (mid >= button_left) {
        ++in_button;
      } else {
        EXPECT_LE(g.quad.Max.x, button_left + 0.5f) << "the strip runs under Export CSV: " << strip;
      }
    }
    EXPECT_EQ(in_button, 10u) << "the button's icon and label, and nothing else: " << strip;
  }
}

// Lost messages mean the values shown may not be current: the strip says so in the band itself at
// every window size, also where its run of figures is cut short for the room.
TEST(PageLayoutAtWidth, ItemsStripShowsLostMessages) {
  for (const auto& w : kWindows) {
    SCOPED_TRACE(w.name);
    kit_test::Kit kit(1.0f, w.size);
    LiveBench live;
    App& app = *live.app;
    app.nav.side_open = w.explorer;
    auto& sub = app.live->shared->records[0].subscriptions[0];
    sub.republished_count = 123456;
    sub.lost_messages = 3;
    opc_engine::PublishRecord last;
    last.received_at = std::chrono::steady_clock::now();
    last.kind = opc_engine::PublishKind::DataChange;
    last.sequence_number = 1234567;
    sub.timeline.push_back(last);
    app.queue(action::OpenTab{tab::Subscription{"wtp", {1}}});
    app.apply_actions();
    run_frames(app);
    const ImRect page(ImVec2(w.size.x - w.page(), 40), ImVec2(w.size.x, w.size.y - kStatusBar));
    const auto label = drawn::find_text(page, "ExportCSV");
    ASSERT_TRUE(label.has_value()) << "no Export CSV in " << drawn::text_in(page);
    const ImRect band(ImVec2(page.Min.x, label->Min.y - 4), ImVec2(label->Min.x - 29, label->Max.y + 4));
    const std::string strip = drawn::text_in(band);
    EXPECT_NE(strip.find("3messageslost"), std::string::npos) << strip;
  }
}

// The text of the draw list drawn last, where a tooltip lies (tooltips are drawn over everything),
// its lines run together.
std::string last_drawn_list_text() {
  const auto all = drawn::glyphs();
  if (all.empty()) return {};
  std::vector<drawn::Glyph> last;
  for (const auto& g : all) {
    if (g.list == all.back().list) last.push_back(g);
  }
  std::string s;
  for (const auto& line : drawn::lines(std::move(last))) {
    for (const auto& g : line) drawn::append_utf8(s, g.code);
  }
  return s;
}

// The strip's run of figures cut for its room shows its whole text in a tooltip as the pointer
// rests on it: a subscription made again (cut at 960×640) and a failed one's reason (cut at
// 1440×900 too), where the cut text had no tooltip.
TEST(PageLayoutAtWidth, ItemsStripCutShowsItsWholeTextOnHover) {
  struct Case {
    const char* what;
    std::uint32_t recreated;
    std::optional<std::string> failure;
    std::string_view tail;  // the run's end, which the cut hides
  };
  const std::string reason =
      "the server lost the subscription again each of the 3 times it was made again, before sending anything for "
      "it; it is no longer made again";
  const Case cases[] = {
      {"made again once", 1, std::nullopt, "made again once, values missed"},
      {"failed", 3, reason, "it is no longer made again"},
  };
  int cut = 0;
  for (const auto& w : kWindows) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", w.name, c.what));
      kit_test::Kit kit(1.0f, w.size);
      LiveBench live;
      App& app = *live.app;
      app.nav.side_open = w.explorer;
      auto& sub = app.live->shared->records[0].subscriptions[0];
      sub.requested_publishing_ms = 500;
      sub.republished_count = 12;
      sub.recreated_count = c.recreated;
      // As the engine leaves them: what the lost subscription had not sent is gone.
      for (auto& item : sub.items) {
        item.state = opc_engine::LifecycleState::Active;
        item.loss_status = opc_engine::StatusCode{opc_engine::status::BadDataLost};
      }
      if (c.failure) {
        sub.state = opc_engine::LifecycleState::Failed;
        sub.failure_text = *c.failure;
      }
      opc_engine::PublishRecord last;
      last.received_at = std::chrono::steady_clock::now();
      last.kind = opc_engine::PublishKind::DataChange;
      last.sequence_number = 1234567;
      sub.timeline.push_back(last);
      app.queue(action::OpenTab{tab::Subscription{"wtp", {1}}});
      app.apply_actions();
      run_frames(app);
      const ImRect page(ImVec2(w.size.x - w.page(), 40), ImVec2(w.size.x, w.size.y - kStatusBar));
      const auto label = drawn::find_text(page, "ExportCSV");
      ASSERT_TRUE(label.has_value()) << "no Export CSV in " << drawn::text_in(page);
      const ImRect band(ImVec2(page.Min.x, label->Min.y - 4), ImVec2(label->Min.x - 29, label->Max.y + 4));
      const auto start = drawn::find_text(band, "subscription1");
      ASSERT_TRUE(start.has_value()) << drawn::text_in(band);
      const std::string strip = drawn::text_in(band);
      if (strip.find(drawn::unspaced(c.tail)) != std::string::npos) continue;
      ++cut;
      // Where the run begins, and at its cut end, on the ellipsis.
      const auto dots = drawn::find_text(band, drawn::kEllipsis);
      ASSERT_TRUE(dots.has_value()) << strip;
      for (const ImVec2 at : {start->GetCenter(), dots->GetCenter()}) {
        SCOPED_TRACE(fmt::format("the pointer at {}, {}", at.x, at.y));
        kit.mouse(ImVec2(at.x - 200, at.y + 200));
        run_frames(app, 2);
        kit.mouse(at);
        run_frames(app, 45);
        const std::string tip = last_drawn_list_text();
        EXPECT_NE(tip.find(drawn::unspaced(c.tail)), std::string::npos)
            << "the strip reads \"" << strip << "\" and no tooltip shows the rest; drawn last: " << tip;
        EXPECT_NE(tip.find("subscription1"), std::string::npos) << tip;
      }
    }
  }
  EXPECT_GT(cut, 0) << "no window size cuts the strip: the test shows nothing";
}

}  // namespace lumvar::app::shell::page_layout_test
