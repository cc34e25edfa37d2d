// The pages' inspector panel drawn by the whole frame, headless, at the window widths a user
// has: the panel lies inside the window, its last control can be scrolled into view, nothing of
// the page is painted where the panel is, and one width serves every page and outlives a restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "lumvar/app/shell/chart/live_chart.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/shell/history/model.hpp"
#include "lumvar/app/shell/items/model.hpp"
#include "lumvar/app/shell/settings.hpp"
#include "drawn_text.hpp"
#include "shell_fakes.hpp"
#include "shell_live_bench.hpp"
#include "shell_test_util.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/inspector.hpp"

namespace lumvar::app::shell {
namespace {

// The frame's chrome: the status bar's height and the page's left edge with the activity bar
// alone and with the explorer docked beside it at its default width.
constexpr float kStatusBar = 26, kPageLeft = 40, kPageLeftBesideExplorer = 340, kTopBar = 40;

const Tab kItems{tab::Subscription{"wtp", {1}}};
const Tab kAlarms{tab::Alarms{"wtp"}};

void show(App& app, const Tab& t, items::View view = items::View::Items) {
  app.queue(action::OpenTab{t});
  app.apply_actions();
  if (std::holds_alternative<tab::Subscription>(t)) {
    auto& st = app.subscription_pages.state(t);
    st.tab = view;
    st.cursor = 0;
  }
}

ui_kit::InspectorPlacement placement(const std::string& id) {
  const auto p = ui_kit::inspector_placement(ui_kit::id_of(id));
  if (!p) {
    ADD_FAILURE() << id << " was not shown";
    return {};
  }
  return *p;
}

bool inside(const ImRect& inner, const ImRect& outer, float slack = 0.5f) {
  return inner.Min.x >= outer.Min.x - slack && inner.Min.y >= outer.Min.y - slack && inner.Max.x <= outer.Max.x + slack &&
         inner.Max.y <= outer.Max.y + slack;
}

bool descends_from(const ImGuiWindow* w, ImGuiID ancestor) {
  for (; w; w = w->ParentWindow) {
    if (w->ID == ancestor) return true;
  }
  return false;
}

// The first paint seen inside `area`, as "<window> painted at (x0,y0)-(x1,y1)", or empty. A fill
// that spans the whole area lies beneath it and is not counted; `skip` leaves windows out, and
// draw commands clipped to within `own` are left out too.
std::string paint_inside(const ImRect& area, const std::function<bool(const ImGuiWindow&)>& skip,
                         const std::optional<ImRect>& own = std::nullopt) {
  ImGuiContext& g = *GImGui;
  for (ImGuiWindow* w : g.Windows) {
    if (!w->WasActive || w->Hidden || skip(*w)) continue;
    const ImDrawList& dl = *w->DrawList;
    for (const ImDrawCmd& cmd : dl.CmdBuffer) {
      const ImRect clip(cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w);
      if (own && inside(clip, *own, 1.0f)) continue;
      for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
        ImRect tri(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
        for (unsigned k = 0; k < 3; ++k) tri.Add(dl.VtxBuffer[cmd.VtxOffset + dl.IdxBuffer[cmd.IdxOffset + e + k]].pos);
        if (tri.Contains(area)) continue;
        ImRect seen = tri;
        seen.ClipWithFull(clip);
        seen.ClipWithFull(area);
        if (seen.GetWidth() > 0.5f && seen.GetHeight() > 0.5f) {
          return fmt::format("{} painted at ({:.0f},{:.0f})-({:.0f},{:.0f})", w->Name, seen.Min.x, seen.Min.y, seen.Max.x,
                             seen.Max.y);
        }
      }
    }
  }
  return {};
}

// What another window or the page painted inside the panel (its own header and foot are clipped
// to it, its body is a window of its own).
std::string painted_under(const ui_kit::InspectorPlacement& p) {
  ImRect inner = p.panel;
  inner.Expand(-4.0f);
  return paint_inside(
      inner,
      [&](const ImGuiWindow& w) {
        return (w.Flags & (ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_Popup)) || descends_from(&w, p.body_window);
      },
      p.panel);
}

// Whether anything is painted visibly inside `area`.
bool painted_in(const ImRect& area) {
  return !paint_inside(area, [](const ImGuiWindow&) { return false; }).empty();
}

// Scrolls the panel's body to its end and returns the placement seen then.
ui_kit::InspectorPlacement scrolled_to_end(App& app, const std::string& id) {
  const auto before = placement(id);
  ImGuiWindow* body = ImGui::FindWindowByID(before.body_window);
  if (!body) {
    ADD_FAILURE() << id << " has no body";
    return before;
  }
  ImGui::SetScrollY(body, body->ScrollMax.y);
  run_frames(app);
  return placement(id);
}

struct PageCase {
  const char* name;
  Tab tab;
  items::View view;
  std::string inspector;
  bool live = false;  // shown by the live App, else by the fixture
};

// Every page with a panel, at the two window sizes a user has.
const PageCase kEveryPage[] = {
    {"items", kItems, items::View::Items, "item-inspectorwtp"},
    {"node", tab::Node{"wtp", "ns=2;s=Intake.P101.Speed"}, items::View::Items, "node-inspectorwtp"},
    {"chart", kItems, items::View::Chart, "chart-wtp-1-series-inspector"},
    {"history", tab::History{"wtp"}, items::View::Items, "history-inspectorwtp"},
    {"alarms", kAlarms, items::View::Items, "cond-inspectorwtp"},
    {"publishing", kItems, items::View::Publishing, "publishing-inspectorwtp1", true},
    {"simulator", tab::Simulator{"wtp"}, items::View::Items, "sim-faultswtp", true},
    {"decoder", tab::Decoder{}, items::View::Items, "decoder-inspector"},
    {"trace", tab::Trace{"wtp"}, items::View::Items, "trace-inspectorwtp", true},
};

// The fixture App and the live one that show the pages above, with the explorer docked or not.
struct PageApps {
  FakeDesktop desktop;
  std::unique_ptr<App> fixture = make_app(desktop);
  LiveBench live;
  explicit PageApps(bool explorer) {
    fixture->nav.side_open = explorer;
    live.app->nav.side_open = explorer;
  }
  App& of(const PageCase& page) { return page.live ? *live.app : *fixture; }
};

// The panel of every page at 960 x 640 (stacked across the page's foot) and 1440 x 900 (beside
// it): inside the window down to the status bar, nothing of the page painted under it, its body
// scrolled to the end shows its last control or the end of its contents, the body keeps a
// usable height, and a stacked panel leaves the page its share above it.
TEST(InspectorAtWidth, EveryPagePanelFitsScrollsToItsLastControlAndCoversNothing) {
  for (const ImVec2 size : {ImVec2(960, 640), ImVec2(1440, 900)}) {
    for (const bool explorer : {true, false}) {
      kit_test::Kit kit(1.0f, size);
      PageApps apps(explorer);
      for (const auto& page : kEveryPage) {
        SCOPED_TRACE(fmt::format("{} at {}x{}, explorer {}", page.name, size.x, size.y, explorer ? "open" : "closed"));
        App& app = apps.of(page);
        show(app, page.tab, page.view);
        run_frames(app);
        const auto p = placement(page.inspector);
        const ImRect window(ImVec2(0, 0), size);
        EXPECT_TRUE(inside(p.panel, window));
        EXPECT_GT(p.panel.GetHeight(), ui_kit::INSPECTOR_HEADER_HEIGHT + 16);
        EXPECT_FLOAT_EQ(p.panel.Max.y, size.y - kStatusBar);
        EXPECT_FLOAT_EQ(p.panel.Max.x, size.x);
        if (size.x > 960) {
          EXPECT_FLOAT_EQ(p.panel.GetWidth(), ui_kit::INSPECTOR_DEFAULT_WIDTH);
        } else {
          EXPECT_FLOAT_EQ(p.panel.Min.x, explorer ? kPageLeftBesideExplorer : kPageLeft);
          EXPECT_GE(p.panel.Min.y - kTopBar, ui_kit::INSPECTOR_PAGE_MIN_HEIGHT) << "the page above the panel";
        }
        EXPECT_GE(p.body.GetHeight(), ui_kit::INSPECTOR_MIN_BODY_HEIGHT) << "the panel's body";
        EXPECT_EQ(painted_under(p), "");
        const auto end = scrolled_to_end(app, page.inspector);
        // The last control the body drew lies above the end the scroll reaches.
        if (end.last_control) {
          EXPECT_LE(end.last_control->Max.y, end.body.Max.y + 0.5f)
              << "last control " << end.last_control->Min.y << ".." << end.last_control->Max.y << " body "
              << end.body.Min.y << ".." << end.body.Max.y << " content " << end.content_height << " scroll "
              << end.scroll_y << " of " << end.scroll_max_y;
        }
        EXPECT_GE(end.scroll_y + end.body.GetHeight(), end.content_height - 1.0f)
            << "the end of the contents: scroll " << end.scroll_y << " body " << end.body.GetHeight() << " content "
            << end.content_height;
      }
    }
  }
}

// The window of a page's table: the child region whose name carries `id`, drawn this frame.
const ImGuiWindow* table_window(std::string_view id) {
  for (const ImGuiWindow* w : GImGui->Windows) {
    if (w->WasActive && !w->Hidden && std::string_view(w->Name).find("/" + std::string(id) + "_") != std::string_view::npos)
      return w;
  }
  return nullptr;
}

// The lowest point painted in any of the chart's series colours: the marker of the series
// table's last row, which lies below the plot's lines.
std::optional<float> lowest_series_mark(const ui_kit::InspectorPlacement& p) {
  std::vector<ImU32> colours;
  for (std::size_t i = 0; i < 4; ++i) colours.push_back(ui_kit::to_im_color(chart::series_colour(i, ui_kit::palette().dark)));
  std::optional<float> lowest;
  for (const ImGuiWindow* w : GImGui->Windows) {
    if (!w->WasActive || w->Hidden || descends_from(w, p.body_window)) continue;
    for (const auto& v : w->DrawList->VtxBuffer) {
      if (std::find(colours.begin(), colours.end(), v.col) != colours.end()) lowest = std::max(lowest.value_or(v.pos.y), v.pos.y);
    }
  }
  return lowest;
}

// The rows of the history page's values grid a user sees whole above `panel_top`: the lines of
// text under the grid's time column title, each 24 points below the one before.
int history_rows_seen(const ImRect& panel) {
  // The page above the stacked panel, as wide as the panel: the explorer's texts stay out.
  const float panel_top = panel.Min.y;
  const ImRect above(ImVec2(panel.Min.x, 0), ImVec2(panel.Max.x, panel_top));
  auto title = drawn::find_text(above, "SourceTimestamp");
  if (!title) title = drawn::find_text(above, "intervalstart");
  if (!title) return 0;
  // The title is centred in the 30-point header; the first row's text 27 points below it.
  const float first = title->GetCenter().y + 27;
  int rows = 0;
  for (int k = 0; k < 20; ++k) {
    const float mid = first + 24.0f * static_cast<float>(k);
    if (mid + 10 > panel_top) break;
    const ImRect line(ImVec2(title->Min.x - 4, mid - 8), ImVec2(title->Min.x + 180, mid + 8));
    const auto gs = drawn::glyphs_in(line);
    if (gs.empty() || std::any_of(gs.begin(), gs.end(), [](const drawn::Glyph& g) { return g.cut() || !g.shown(); })) break;
    ++rows;
  }
  return rows;
}

// A raw read of twelve values for the history page, as its answer leaves it: the fixture's own
// read has no session to go to.
void read_twelve_values(App& app) {
  history::HistoryResults r;
  r.node = opc_core::NodeId{2, std::string("Intake.P101.Speed")};
  for (std::int64_t i = 0; i < 12; ++i) r.rows.push_back({double(1400 + i), 1'781'000'000'000 + i * 60'000, 0});
  r.display = history::display_list(r.rows, r.gaps);
  r.runs = {{0, r.rows.size()}};
  r.range = std::pair{1400.0, 1411.0};
  r.pages = 1;
  r.rows_revision = 1;
  app.history_pages.pages["wtp"].results = std::move(r);
}

// Double-clicks the stacked panel's top edge, on its inner side. The pointer rests there first for
// longer than ImGui's double-click time: pages whose edges lie on one spot, double-clicked one
// after the other within it, would make these presses the third and fourth of one run of clicks,
// which ImGui reports as no double-click.
void double_click_edge(kit_test::Kit& kit, App& app, const ui_kit::InspectorPlacement& p) {
  const ImVec2 edge((p.panel.Min.x + p.panel.Max.x) / 2, p.panel.Min.y - 2);
  kit.mouse(edge);
  const ImGuiIO& io = ImGui::GetIO();
  run_frames(app, 1 + static_cast<int>(std::ceil(io.MouseDoubleClickTime / io.DeltaTime)));
  for (int i = 0; i < 2; ++i) {
    kit.mouse(edge, true);
    run_frames(app, 1);
    kit.mouse(edge, false);
    run_frames(app, 1);
  }
  kit.mouse(ImVec2(-FLT_MAX, -FLT_MAX));
  run_frames(app);
}

// At 960 x 640 with the panel dragged as tall as it goes on another page, every page keeps its
// main content above the panel: a table's header and first rows above any scroll bar, the whole
// series table under the live chart, the history page's chart and values grid; the panel gives
// way for it and nothing of the page is painted on it. A double-click on the edge then gives each page
// the height it had before anything was saved.
TEST(PageContentAtWidth, ATallSavedPanelGivesWayToEveryPagesMainContent) {
  struct Table {
    const char* page;
    std::string window;  // the table's child region, or empty for the chart's series table and the
                         // history page's values grid (drawn into the page)
  };
  const Table tables[] = {{"items", "items-grid-wtp"}, {"chart", ""},         {"publishing", "publishing-grid-wtp-1"},
                          {"decoder", "decoder-fields"}, {"trace", "trace-gridwtp"},
                          {"node", "attrs-grid"},        {"simulator", "##sim-grid-wtp"},
                          {"history", ""}};
  constexpr float kRow = 24, kRowsInView = 3;
  for (const bool explorer : {false, true}) {
    kit_test::Kit kit(1.0f, ImVec2(960, 640));
    PageApps apps(explorer);
    for (const auto& t : tables) {
      const auto page = std::find_if(std::begin(kEveryPage), std::end(kEveryPage),
                                     [&](const PageCase& c) { return std::string_view(c.name) == t.page; });
      ASSERT_NE(page, std::end(kEveryPage));
      SCOPED_TRACE(fmt::format("{}, explorer {}", t.page, explorer ? "open" : "closed"));
      App& app = apps.of(*page);
      ui_kit::set_inspector_height(std::nullopt);
      show(app, page->tab, page->view);
      run_frames(app);
      if (std::string_view(t.page) == "history") {
        read_twelve_values(app);
        run_frames(app);
      }
      const float first_start = placement(page->inspector).panel.GetHeight();
      ui_kit::set_inspector_height(1000);
      run_frames(app);
      const auto p = placement(page->inspector);
      EXPECT_FLOAT_EQ(p.panel.Max.y, 640 - kStatusBar);
      EXPECT_GE(p.body.GetHeight(), ui_kit::INSPECTOR_MIN_BODY_HEIGHT) << "the panel keeps some body";
      if (std::string_view(t.page) == "history") {
        EXPECT_GE(history_rows_seen(p.panel), kRowsInView)
            << "the values grid's rows seen whole above the panel at " << p.panel.Min.y << "; the page shows "
            << drawn::text_in(ImRect(ImVec2(0, 0), ImVec2(960, p.panel.Min.y)));
      } else if (t.window.empty()) {
        const auto mark = lowest_series_mark(p);
        ASSERT_TRUE(mark.has_value()) << "no series drawn";
        // The marker sits 13 points into its 26-point row.
        EXPECT_LE(*mark - 4 + 13, p.panel.Min.y + 0.5f) << "the series table's last row is cut by the panel at "
                                                         << p.panel.Min.y;
      } else {
        const ImGuiWindow* w = table_window(t.window);
        ASSERT_NE(w, nullptr) << "the table is not drawn; the panel's top is at " << p.panel.Min.y;
        // A page part that cannot show its content above the panel scrolls: the rows are reached
        // by scrolling it to its end.
        // (The window itself, the root, is left as it is.)
        for (ImGuiWindow* a = w->ParentWindow; a && a->ParentWindow; a = a->ParentWindow) {
          if (a->ScrollMax.y > 0) ImGui::SetScrollY(a, a->ScrollMax.y);
        }
        run_frames(app);
        w = table_window(t.window);
        ASSERT_NE(w, nullptr);
        // The rows a user sees lie above a sideways scroll bar.
        const float seen = w->Size.y - w->ScrollbarSizes.y;
        EXPECT_GE(seen, kRowsInView * kRow) << "rows in view: " << seen / kRow;
        EXPECT_LE(w->Pos.y + w->Size.y, p.panel.Min.y + 0.5f);
      }
      EXPECT_EQ(painted_under(p), "");
      double_click_edge(kit, app, p);
      EXPECT_FALSE(ui_kit::inspector_stored_height().has_value());
      EXPECT_FLOAT_EQ(placement(page->inspector).panel.GetHeight(), first_start) << "reset";
    }
  }
}

// The explorer docked beside a page with an inspector: its search box and its tree are drawn
// as they are beside a page without one.
TEST(InspectorAtWidth, ExplorerBesidePagesWithAnInspectorIsDrawn) {
  const PageCase pages[] = {
      {"items", kItems, items::View::Items, "item-inspectorwtp"},
      {"alarms", kAlarms, items::View::Items, "cond-inspectorwtp"},
      {"chart", kItems, items::View::Chart, "chart-wtp-1-series-inspector"},
  };
  kit_test::Kit kit(1.0f, ImVec2(1280, 800));
  FakeDesktop desktop;
  auto app = make_app(desktop);
  app->nav.side_open = true;
  app->nav.side_section = SideSection::Servers;
  constexpr float kTop = 40;
  const ImRect search(ImVec2(kPageLeft + 8, kTop + 36), ImVec2(kPageLeftBesideExplorer - 8, kTop + 56));
  const ImRect tree(ImVec2(kPageLeft + 4, kTop + 72), ImVec2(kPageLeftBesideExplorer - 4, kTop + 300));
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    show(*app, page.tab, page.view);
    run_frames(*app);
    placement(page.inspector);
    EXPECT_TRUE(painted_in(search)) << "the explorer's search box";
    EXPECT_TRUE(painted_in(tree)) << "the explorer's tree";
  }
}

// A fixture program that saves its settings to `settings`, on a clock the test moves.
std::unique_ptr<App> app_saving_to(FakeDesktop& desktop, const std::filesystem::path& settings,
                                   App::Clock::time_point& t) {
  AppOptions o;
  o.desktop = &desktop;
  o.servers = fixture_server_list();
  o.settings_path = settings;
  auto app = std::make_unique<App>(std::move(o));
  app->now = [&t] { return t; };
  return app;
}

// A drag of the panel's edge on one page: the other page shows the new width, the settings keep
// it, and a program started from those settings draws it again.
TEST(InspectorAtWidth, OneWidthForEveryPageThatOutlivesARestart) {
  TempDir dir;
  float dragged_width = 0;
  {
    kit_test::Kit kit(1.0f, ImVec2(1280, 800));
    FakeDesktop desktop;
    auto t = App::Clock::now();
    const auto owned = app_saving_to(desktop, dir.path() / "settings.json", t);
    App& app = *owned;
    show(app, kItems);
    run_frames(app);
    const auto before = placement("item-inspectorwtp");
    EXPECT_FLOAT_EQ(before.panel.GetWidth(), ui_kit::INSPECTOR_DEFAULT_WIDTH);
    const ImVec2 edge(before.panel.Min.x, (before.panel.Min.y + before.panel.Max.y) / 2);
    kit.mouse(edge);
    run_frames(app, 1);
    kit.mouse(edge, true);
    run_frames(app, 1);
    for (float dx = -10; dx >= -50; dx -= 10) {
      kit.mouse(ImVec2(edge.x + dx, edge.y), true);
      run_frames(app, 1);
    }
    kit.mouse(ImVec2(edge.x - 50, edge.y), false);
    run_frames(app);
    dragged_width = placement("item-inspectorwtp").panel.GetWidth();
    EXPECT_FLOAT_EQ(dragged_width, ui_kit::INSPECTOR_DEFAULT_WIDTH + 50);
    kit.mouse(ImVec2(-FLT_MAX, -FLT_MAX));
    show(app, kAlarms);
    run_frames(app);
    EXPECT_FLOAT_EQ(placement("cond-inspectorwtp").panel.GetWidth(), dragged_width);
    // The save comes half a second after the width settles, on a thread of its own; the exit
    // hook waits for it, as the program does before it ends.
    t += std::chrono::seconds(1);
    run_frames(app);
    app.on_exit();
  }
  const Settings saved = read_settings(dir.path() / "settings.json");
  EXPECT_FLOAT_EQ(saved.inspector_width, dragged_width);
  kit_test::Kit kit(1.0f, ImVec2(1280, 800));
  ui_kit::set_inspector_width(saved.inspector_width);
  FakeDesktop desktop;
  auto app = make_app(desktop);
  show(*app, kAlarms);
  run_frames(*app);
  EXPECT_FLOAT_EQ(placement("cond-inspectorwtp").panel.GetWidth(), dragged_width);
}

// The chunk decoder's hex dump and field details in the kit's panel: beside the decode tree at
// the width the user chose, under it at 960 px at the height the user chose, the field details
// scrolled into view there, and nothing of the page under the panel either way.
TEST(DecoderInspector, TheKitsPanelBesideOrUnderTheDecodeTreeAtTheChosenSize) {
  for (const ImVec2 size : {ImVec2(1440, 900), ImVec2(960, 640)}) {
    SCOPED_TRACE(fmt::format("{}x{}", size.x, size.y));
    kit_test::Kit kit(1.0f, size);
    FakeDesktop desktop;
    auto app = make_app(desktop);
    app->nav.side_open = false;
    ui_kit::set_inspector_width(450);
    // A height that leaves the decode tree its first rows above the panel.
    ui_kit::set_inspector_height(200);
    show(*app, tab::Decoder{});
    app->wire.decoder.selected_field = 3;
    run_frames(*app);
    const auto p = placement("decoder-inspector");
    EXPECT_FLOAT_EQ(p.panel.Max.x, size.x);
    EXPECT_FLOAT_EQ(p.panel.Max.y, size.y - kStatusBar);
    if (size.x > 960) {
      EXPECT_FLOAT_EQ(p.panel.GetWidth(), 450);
      // Beside the decode tree, below the hex field and the samples, which keep the whole width.
      EXPECT_GT(p.panel.Min.y, kTopBar + 100);
    } else {
      EXPECT_FLOAT_EQ(p.panel.Min.x, kPageLeft);
      EXPECT_FLOAT_EQ(p.panel.GetHeight(), 200);
    }
    EXPECT_EQ(painted_under(p), "");
    // Scrolled to its end, the body shows the end of the selected field's details.
    const auto end = scrolled_to_end(*app, "decoder-inspector");
    EXPECT_GE(end.scroll_y + end.body.GetHeight(), end.content_height - 1.0f);
    // Without a field the details give way to a one-line note.
    app->wire.decoder.selected_field.reset();
    run_frames(*app);
    EXPECT_GT(end.content_height - placement("decoder-inspector").content_height, 60)
        << "the field's title and its Offset, Type and Value rows";
  }
}

// The stacked panel's top edge at 960 x 640: dragged up it gives the panel the height, the page
// above takes what is left, and every page shows the same height; a double-click gives back the
// default share.
TEST(StackedInspectorResizes, DraggingTheTopEdgeKeepsTheHeightForEveryPage) {
  kit_test::Kit kit(1.0f, ImVec2(960, 640));
  FakeDesktop desktop;
  auto app = make_app(desktop);
  app->nav.side_open = false;
  show(*app, kAlarms);
  run_frames(*app);
  const float alarms_default = placement("cond-inspectorwtp").panel.GetHeight();
  show(*app, kItems);
  run_frames(*app);
  const auto before = placement("item-inspectorwtp");
  const float default_height = before.panel.GetHeight();
  const ImVec2 edge((before.panel.Min.x + before.panel.Max.x) / 2, before.panel.Min.y - 1);
  kit.mouse(edge);
  run_frames(*app, 1);
  kit.mouse(edge, true);
  run_frames(*app, 1);
  for (float dy = -20; dy >= -60; dy -= 20) {
    kit.mouse(ImVec2(edge.x, edge.y + dy), true);
    run_frames(*app, 1);
  }
  kit.mouse(ImVec2(edge.x, edge.y - 60), false);
  run_frames(*app);
  const auto after = placement("item-inspectorwtp");
  const float dragged = after.panel.GetHeight();
  EXPECT_FLOAT_EQ(dragged, default_height + 60);
  EXPECT_FLOAT_EQ(after.panel.Max.y, before.panel.Max.y);
  EXPECT_FLOAT_EQ(after.body.GetHeight(), before.body.GetHeight() + 60);
  EXPECT_EQ(ui_kit::inspector_stored_height(), std::optional<float>(dragged));
  EXPECT_EQ(painted_under(after), "");
  kit.mouse(ImVec2(-FLT_MAX, -FLT_MAX));
  show(*app, kAlarms);
  run_frames(*app);
  EXPECT_FLOAT_EQ(placement("cond-inspectorwtp").panel.GetHeight(), dragged);
  // A double-click on the edge: the default share again, and nothing kept.
  const auto p = placement("cond-inspectorwtp");
  const ImVec2 e2((p.panel.Min.x + p.panel.Max.x) / 2, p.panel.Min.y - 1);
  kit.mouse(e2);
  run_frames(*app, 1);
  for (int i = 0; i < 2; ++i) {
    kit.mouse(e2, true);
    run_frames(*app, 1);
    kit.mouse(e2, false);
    run_frames(*app, 1);
  }
  run_frames(*app);
  EXPECT_FLOAT_EQ(placement("cond-inspectorwtp").panel.GetHeight(), alarms_default);
  EXPECT_FALSE(ui_kit::inspector_stored_height().has_value());
}

// The height dragged to is saved with the width, half a second after it settles, and a
// program started from those settings draws the stacked panel at it again.
TEST(StackedInspectorResizes, TheHeightOutlivesARestart) {
  TempDir dir;
  float dragged = 0;
  {
    kit_test::Kit kit(1.0f, ImVec2(960, 640));
    FakeDesktop desktop;
    auto t = App::Clock::now();
    const auto owned = app_saving_to(desktop, dir.path() / "settings.json", t);
    App& app = *owned;
    app.nav.side_open = false;
    show(app, kAlarms);
    run_frames(app);
    const auto before = placement("cond-inspectorwtp");
    const ImVec2 edge((before.panel.Min.x + before.panel.Max.x) / 2, before.panel.Min.y - 1);
    kit.mouse(edge);
    run_frames(app, 1);
    kit.mouse(edge, true);
    run_frames(app, 1);
    kit.mouse(ImVec2(edge.x, edge.y - 20), true);
    run_frames(app, 1);
    kit.mouse(ImVec2(edge.x, edge.y - 40), true);
    run_frames(app, 1);
    kit.mouse(ImVec2(edge.x, edge.y - 40), false);
    run_frames(app);
    kit.mouse(ImVec2(-FLT_MAX, -FLT_MAX));
    dragged = placement("cond-inspectorwtp").panel.GetHeight();
    EXPECT_FLOAT_EQ(dragged, before.panel.GetHeight() + 40);
    t += std::chrono::seconds(1);
    run_frames(app);
    app.on_exit();
  }
  const Settings saved = read_settings(dir.path() / "settings.json");
  ASSERT_TRUE(saved.inspector_height.has_value());
  EXPECT_FLOAT_EQ(*saved.inspector_height, dragged);
  EXPECT_FLOAT_EQ(saved.inspector_width, ui_kit::INSPECTOR_DEFAULT_WIDTH);
  kit_test::Kit kit(1.0f, ImVec2(960, 640));
  ui_kit::set_inspector_height(saved.inspector_height);
  FakeDesktop desktop;
  auto app = make_app(desktop);
  app->nav.side_open = false;
  show(*app, kItems);
  run_frames(*app);
  EXPECT_FLOAT_EQ(placement("item-inspectorwtp").panel.GetHeight(), dragged);
}

// A height the user never chose follows the window; a chosen one is kept within what the
// window can give: the page above keeps its share and the panel its header, foot and some body.
TEST(StackedInspectorResizes, ChosenHeightStaysWithinThePage) {
  using ui_kit::inspector_stacked_size;
  constexpr float head = ui_kit::INSPECTOR_HEADER_HEIGHT, body = ui_kit::INSPECTOR_MIN_BODY_HEIGHT;
  EXPECT_EQ(inspector_stacked_size(500, 30), 225.0f);
  EXPECT_EQ(inspector_stacked_size(500, 30, 300.0f), 300.0f);
  EXPECT_EQ(inspector_stacked_size(500, 30, 499.0f), 500.0f - ui_kit::INSPECTOR_PAGE_MIN_HEIGHT);
  EXPECT_EQ(inspector_stacked_size(500, 30, 10.0f), 30 + head + body);
  EXPECT_EQ(inspector_stacked_size(100, 30, 300.0f), 100.0f);  // a window too short for both: the panel
  EXPECT_EQ(inspector_stacked_size(500, 30, std::nanf("")), 225.0f);
  // A page that needs more of the height for its main content: the panel gives way, down to its
  // header, foot and least body; a panel already below that stays as it is.
  EXPECT_EQ(inspector_stacked_size(500, 30, 300.0f, 250.5f), 249.0f);
  EXPECT_EQ(inspector_stacked_size(500, 30, std::nullopt, 400.0f), 30 + head + body);
  EXPECT_EQ(inspector_stacked_size(500, 30, 300.0f, 100.0f), 300.0f);
  EXPECT_EQ(inspector_stacked_size(100, 30, std::nullopt, 90.0f), 66.0f);
  EXPECT_EQ(inspector_stacked_size(500, 30, 300.0f, std::nanf("")), 300.0f);
}

}  // namespace
}  // namespace lumvar::app::shell
