// The pages' inspector panel drawn by the whole frame, headless, at the window widths a user
// has: the panel lies inside the window, its last control can be scrolled into view, nothing of
// the page is painted where the panel is, and one width serves every page and outlives a restart.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/shell/items/model.hpp"
#include "lumvar/app/shell/settings.hpp"
#include "shell_fakes.hpp"
#include "shell_test_util.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/inspector.hpp"

namespace lumvar::app::shell {
namespace {

// The frame's chrome: the status bar's height and the page's left edge with the activity bar
// alone and with the explorer docked beside it at its default width.
constexpr float kStatusBar = 26, kPageLeft = 40, kPageLeftBesideExplorer = 340;

const Tab kItems{tab::Subscription{"wtp", {1}}};
const Tab kAlarms{tab::Alarms{"wtp"}};

void run(App& app, int frames = 3) {
  for (int i = 0; i < frames; ++i) {
    ImGui::NewFrame();
    ui_kit::begin_frame();
    run_frame(app);
    ui_kit::end_frame();
    ImGui::Render();
  }
}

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
  run(app);
  return placement(id);
}

struct PageCase {
  const char* name;
  Tab tab;
  items::View view;
  std::string inspector;
};

TEST(InspectorAtWidth, EveryPagePanelFitsScrollsToItsLastControlAndCoversNothing) {
  const PageCase pages[] = {
      {"items", kItems, items::View::Items, "item-inspectorwtp"},
      {"alarms", kAlarms, items::View::Items, "cond-inspectorwtp"},
      {"chart", kItems, items::View::Chart, "chart-wtp-1-series-inspector"},
  };
  for (const float width : {960.0f, 1280.0f, 1920.0f}) {
    for (const bool explorer : {true, false}) {
      kit_test::Kit kit(1.0f, ImVec2(width, 640));
      FakeDesktop desktop;
      auto app = make_app(desktop);
      app->nav.side_open = explorer;
      for (const auto& page : pages) {
        SCOPED_TRACE(fmt::format("{} at {} wide, explorer {}", page.name, width, explorer ? "open" : "closed"));
        show(*app, page.tab, page.view);
        run(*app);
        const auto p = placement(page.inspector);
        const ImRect window(ImVec2(0, 0), ImVec2(width, 640));
        EXPECT_TRUE(inside(p.panel, window));
        EXPECT_GT(p.panel.GetHeight(), ui_kit::INSPECTOR_HEADER_HEIGHT + 16);
        // Down to the status bar; beside the page above 960, across its foot otherwise.
        EXPECT_FLOAT_EQ(p.panel.Max.y, 640 - kStatusBar);
        EXPECT_FLOAT_EQ(p.panel.Max.x, width);
        if (width > 960) {
          EXPECT_FLOAT_EQ(p.panel.GetWidth(), ui_kit::INSPECTOR_DEFAULT_WIDTH);
        } else {
          EXPECT_FLOAT_EQ(p.panel.Min.x, explorer ? kPageLeftBesideExplorer : kPageLeft);
        }
        EXPECT_EQ(painted_under(p), "");
        const auto end = scrolled_to_end(*app, page.inspector);
        ASSERT_TRUE(end.last_control.has_value());
        EXPECT_TRUE(inside(*end.last_control, end.body))
            << "last control " << end.last_control->Min.y << ".." << end.last_control->Max.y << " body "
            << end.body.Min.y << ".." << end.body.Max.y << " content " << end.content_height << " scroll " << end.scroll_y
            << " of " << end.scroll_max_y;
      }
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
    run(*app);
    placement(page.inspector);
    EXPECT_TRUE(painted_in(search)) << "the explorer's search box";
    EXPECT_TRUE(painted_in(tree)) << "the explorer's tree";
  }
}

// A drag of the panel's edge on one page: the other page shows the new width, the settings keep
// it, and a program started from those settings draws it again.
TEST(InspectorAtWidth, OneWidthForEveryPageThatOutlivesARestart) {
  TempDir dir;
  float dragged_width = 0;
  {
    kit_test::Kit kit(1.0f, ImVec2(1280, 800));
    FakeDesktop desktop;
    AppOptions o;
    o.desktop = &desktop;
    o.servers = fixture_server_list();
    o.settings_path = dir.path() / "settings.json";
    App app(std::move(o));
    auto t = App::Clock::now();
    app.now = [&t] { return t; };
    show(app, kItems);
    run(app);
    const auto before = placement("item-inspectorwtp");
    EXPECT_FLOAT_EQ(before.panel.GetWidth(), ui_kit::INSPECTOR_DEFAULT_WIDTH);
    const ImVec2 edge(before.panel.Min.x, (before.panel.Min.y + before.panel.Max.y) / 2);
    kit.mouse(edge);
    run(app, 1);
    kit.mouse(edge, true);
    run(app, 1);
    for (float dx = -10; dx >= -50; dx -= 10) {
      kit.mouse(ImVec2(edge.x + dx, edge.y), true);
      run(app, 1);
    }
    kit.mouse(ImVec2(edge.x - 50, edge.y), false);
    run(app);
    dragged_width = placement("item-inspectorwtp").panel.GetWidth();
    EXPECT_FLOAT_EQ(dragged_width, ui_kit::INSPECTOR_DEFAULT_WIDTH + 50);
    kit.mouse(ImVec2(-FLT_MAX, -FLT_MAX));
    show(app, kAlarms);
    run(app);
    EXPECT_FLOAT_EQ(placement("cond-inspectorwtp").panel.GetWidth(), dragged_width);
    // The save comes half a second after the width settles, on a thread of its own; the exit
    // hook waits for it, as the program does before it ends.
    t += std::chrono::seconds(1);
    run(app);
    app.on_exit();
  }
  const Settings saved = read_settings(dir.path() / "settings.json");
  EXPECT_FLOAT_EQ(saved.inspector_width, dragged_width);
  kit_test::Kit kit(1.0f, ImVec2(1280, 800));
  ui_kit::set_inspector_width(saved.inspector_width);
  FakeDesktop desktop;
  auto app = make_app(desktop);
  show(*app, kAlarms);
  run(*app);
  EXPECT_FLOAT_EQ(placement("cond-inspectorwtp").panel.GetWidth(), dragged_width);
}

}  // namespace
}  // namespace lumvar::app::shell
