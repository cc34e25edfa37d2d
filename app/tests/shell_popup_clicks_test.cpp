// Menus under the pointer, through whole frames of the program clicked as the window clicks:
// Escape closes the open menu and the next click lands where it is made.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <functional>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "drawn_text.hpp"
#include "lumvar/app/shell/chrome/placeholder.hpp"
#include "lumvar/app/shell/watch/flow.hpp"
#include "shell_fakes.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell {
namespace shell_popup_clicks_test {

bool menu_open() { return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopup); }

// The box around the accent fills of the main window in the rows [top, bottom): the primary
// buttons drawn there (the band lies under the 40 px top bar and the 34 px tab strip).
ImRect accent_fills(float top, float bottom) {
  ImRect box(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
  ImGuiWindow* main = ImGui::FindWindowByName("##lumvar-main");
  if (!main) return box;
  const ImU32 accent = ui_kit::to_im_color(ui_kit::palette().accent);
  for (const auto& v : main->DrawList->VtxBuffer) {
    if (v.col != accent || v.pos.y < top || v.pos.y >= bottom) continue;
    box.Add(v.pos);
  }
  return box;
}

struct Case {
  const char* name;
  ImVec2 screen;
  // Gets the page ready; answers where the menu's button lies.
  std::function<ImVec2(App&)> prepare;
  // Where the click after Escape goes, and what it does there.
  std::function<ImVec2(App&)> target;
  std::function<bool(const App&)> landed;
};

TEST(ClickAfterEscape, TheFirstClickAfterAMenuClosedLands) {
  const std::string path = "/w/plant.uawatch.yaml";
  // The open-tabs menu's button, 4 px from the tab strip's right end under the 40 px top bar;
  // the explorer's Decoder row, first in its tree.
  auto open_tabs = [](float width) { return ImVec2(width - 18, 40 + 17); };
  const ImVec2 decoder_row(150, 119);
  const Case cases[] = {
      {"open-tabs menu, then the explorer, at 960", ImVec2(960, 640),
       [&](App& app) {
         for (const Tab& t : {Tab{tab::Subscription{"wtp", {1}}}, Tab{tab::Alarms{"wtp"}}}) {
           app.queue(action::OpenTab{t});
           app.apply_actions();
         }
         return open_tabs(960);
       },
       [&](App&) { return decoder_row; },
       [](const App& app) {
         const Tab* t = app.nav.active_tab();
         return t && std::holds_alternative<tab::Decoder>(*t);
       }},
      {"a watch list's Subscribe on menu, then its Subscribe button, at 1440", ImVec2(1440, 900),
       [&](App& app) {
         opc_core::WatchList list;
         list.name = "Pumps";
         opc_core::WatchItem item;
         item.node.identifier = std::string("P101.Speed");
         list.items = {item};
         app.watch.recent.remember(watch::RecentWatchList{path, "name: Pumps\n", list, std::nullopt});
         app.queue(action::OpenTab{tab::WatchList{path}});
         app.apply_actions();
         run_frames(app);
         // The band under the tab strip: the Subscribe button, and 2 px right of it the menu's.
         const ImRect buttons = accent_fills(40 + 34, 40 + 34 + chrome::kWatchBandHeight);
         return ImVec2(buttons.Max.x - 12, buttons.GetCenter().y);
       },
       [&](App&) {
         const ImRect buttons = accent_fills(40 + 34, 40 + 34 + chrome::kWatchBandHeight);
         return ImVec2(buttons.Min.x + 20, buttons.GetCenter().y);
       },
       [](const App& app) { return app.toast.title == "Not subscribed"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit_test::Kit kit(1.0f, c.screen);
    // The window runs without ImGui's keyboard navigation, which closes a menu on Escape itself.
    kit.io().ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
    FakeDesktop desktop;
    auto app = make_app(desktop);
    run_frames(*app);
    const ImVec2 button = c.prepare(*app);
    click_at(*app, button);
    ASSERT_TRUE(menu_open()) << "the menu did not open";
    tap_key(*app, ImGuiKey_Escape);
    EXPECT_FALSE(menu_open()) << "Escape left the menu open";
    const ImVec2 target = c.target(*app);
    click_at(*app, target);
    EXPECT_TRUE(c.landed(*app)) << "the first click after Escape was lost";
  }
}

// The "…" button of a saved connection in the Servers rail opens the row's menu beside the
// button and wholly inside the window, whatever the row's place and the window's size.
TEST(RowMenu, OpensBesideItsButtonInsideTheWindow) {
  struct Case {
    const char* name;
    ImVec2 screen;
    const char* row;  // the connection's name as drawn, without spaces
  };
  const Case cases[] = {
      {"the first connection at 1440x900", ImVec2(1440, 900), "WTPSCADA"},
      {"the last connection at 1440x900", ImVec2(1440, 900), "Labbench"},
      {"the first connection at 960x640", ImVec2(960, 640), "WTPSCADA"},
      {"the last connection at 960x640 in a short window", ImVec2(960, 300), "Labbench"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit_test::Kit kit(1.0f, c.screen);
    FakeDesktop desktop;
    auto app = make_app(desktop, std::make_shared<CommandSink>());
    app->nav.side_open = true;
    app->nav.side_section = SideSection::Servers;
    run_frames(*app);
    const ImRect rail(ImVec2(40, 40), ImVec2(340, c.screen.y - 26));
    const auto label = drawn::find_text(rail, c.row);
    ASSERT_TRUE(label.has_value()) << "no " << c.row << " in " << drawn::text_in(rail);
    // The button lies 8 to 28 px from the row's right end, the rail's right edge less its border.
    const ImVec2 button(rail.Max.x - 1 - 18, label->GetCenter().y);
    ImGui::GetIO().MousePos = button;
    run_frames(*app, 2);
    click_at(*app, button);
    ASSERT_TRUE(menu_open()) << "the menu did not open";
    run_frames(*app, 2);
    const ImGuiWindow* menu = GImGui->OpenPopupStack.back().Window;
    ASSERT_NE(menu, nullptr);
    const ImRect box = menu->Rect();
    EXPECT_GE(box.Min.x, 0.0f);
    EXPECT_GE(box.Min.y, 0.0f);
    EXPECT_LE(box.Max.x, c.screen.x);
    EXPECT_LE(box.Max.y, c.screen.y);
    EXPECT_GT(box.Max.x, button.x - 40) << "the menu is far left of its button, at x " << box.Min.x << " to "
                                        << box.Max.x;
  }
}

}  // namespace shell_popup_clicks_test
}  // namespace lumvar::app::shell
