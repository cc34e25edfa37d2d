// Escape over the dialog cards, driven through the real dialogs in a headless frame: it closes
// only the card on top, only without modifiers and only when no menu is open in it, and no widget
// drawn after the cards sees the press.

#include <gtest/gtest.h>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "lumvar/app/shell/dialogs/connection_dialog.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/dialogs/widgets.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell {
namespace shell_dialogs_escape_test {

const ImVec2 kScreen(1200, 800);
// The chevron at the right end of the General tab's Site field, in a 1200 × 800 window.
const ImVec2 kSiteMenuButton(945, 178);

struct Rig {
  kit_test::Kit kit{1.0f, kScreen};
  FakeDesktop desktop;
  std::unique_ptr<App> app = make_app(desktop);
  bool page_saw_escape = false;

  // The window runs without ImGui's keyboard navigation, which would close a menu on Escape
  // itself before any card saw the key.
  Rig() { kit.io().ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard; }

  // The window's modal layer as the frame draws it, then a page widget that would take Escape.
  void draw() {
    if (!std::holds_alternative<std::monostate>(app->overlay) && !dialogs::draw_modal_dialogs(*app, kScreen)) {
      app->overlay = std::monostate{};
    }
    page_saw_escape |= ImGui::IsKeyPressed(kit_test::kEscape, false);
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) kit.frame([this](ui_kit::Ui&) { draw(); });
  }
  void escape(bool control = false) {
    kit.io().KeyCtrl = control;
    kit.tap_key(kit_test::kEscape);
    frames(1);
    kit.io().KeyCtrl = false;
    frames(2);
  }
  std::shared_ptr<dialogs::ConnectionDialog> dialog() const {
    const auto* open = std::get_if<overlay::ConnectionDialog>(&app->overlay);
    return open ? open->state : nullptr;
  }
};

bool popup_open() { return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopup); }

TEST(DialogCards, EscapeWithAPopupOpen) {
  Rig rig;
  rig.app->overlay = overlay::NewConnection{};
  rig.frames(2);
  const auto dialog = rig.dialog();
  ASSERT_TRUE(dialog);
  // Typed into the name field, which the new dialog gives the keyboard.
  rig.kit.io().AddInputCharactersUTF8("Line 9 PLC");
  rig.frames(1);
  ASSERT_EQ(dialog->form.name, "Line 9 PLC");
  rig.kit.click(kSiteMenuButton, [&](ui_kit::Ui&) { rig.draw(); });
  ASSERT_TRUE(popup_open()) << "the Site menu did not open";
  // Open is not enough: the pointer over the menu must find the menu, not the dialog under it.
  const ImGuiWindow* menu = GImGui->OpenPopupStack.back().Window;
  ASSERT_TRUE(menu);
  rig.kit.mouse(menu->Pos + ImVec2(20, 10));
  rig.frames(2);
  EXPECT_EQ(GImGui->HoveredWindow, menu) << "the Site menu lies under the dialog";
  rig.kit.mouse(ImVec2(-FLT_MAX, -FLT_MAX));

  // The menu takes Escape: it closes, the dialog and its typed form stay.
  rig.escape();
  EXPECT_FALSE(popup_open());
  EXPECT_EQ(rig.dialog(), dialog);
  EXPECT_EQ(dialog->form.name, "Line 9 PLC");

  EXPECT_FALSE(rig.page_saw_escape) << "the menu's Escape reached the widgets after the cards";

  // With a modifier Escape is not the dialog's.
  rig.escape(true);
  EXPECT_EQ(rig.dialog(), dialog);
  rig.page_saw_escape = false;

  // Alone on top, no menu open: Escape closes the dialog, and nothing is saved.
  const auto profiles = rig.app->store.profiles.size();
  rig.escape();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rig.app->overlay));
  EXPECT_EQ(rig.app->store.profiles.size(), profiles);
  EXPECT_FALSE(rig.page_saw_escape) << "the card left Escape to the widgets after it";
}

// A New connection dialog opened through whole frames of the program, "Line 9 PLC" typed into its
// name; none when it did not open.
std::shared_ptr<dialogs::ConnectionDialog> new_connection_named(App& app, kit_test::Kit& kit) {
  app.overlay = overlay::NewConnection{};
  run_frames(app, 2);
  const auto* open = std::get_if<overlay::ConnectionDialog>(&app.overlay);
  if (!open) return nullptr;
  auto dialog = open->state;
  kit.io().AddInputCharactersUTF8("Line 9 PLC");
  run_frames(app, 1);
  return dialog;
}

// The Site menu through whole frames of the program, clicked as the window clicks: it opens above
// the dialog, a site is chosen from it, Escape closes only the menu, and the next click lands.
TEST(DialogCards, SiteMenuUnderThePointer) {
  kit_test::Kit kit{1.0f, ImVec2(1440, 900)};
  kit.io().ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
  FakeDesktop desktop;
  auto app = make_app(desktop, std::make_shared<CommandSink>());
  // In a 1440 × 900 window: the chevron at the Site field's right end, the dialog's Endpoint tab.
  const ImVec2 chevron(1065, 230), endpoint_tab(395, 238);
  const auto dialog = new_connection_named(*app, kit);
  ASSERT_TRUE(dialog);
  ASSERT_EQ(dialog->form.name, "Line 9 PLC");

  // Rows of the menu: a heading, then one row of 28 px a site, in the workspace's order.
  auto site_row = [](std::size_t i) {
    const ImGuiWindow* menu = GImGui->OpenPopupStack.back().Window;
    return ImVec2(menu->Pos.x + 60, menu->Pos.y + menu->WindowPadding.y + 25.95f + 28.0f * static_cast<float>(i) + 14);
  };
  click_at(*app, chevron);
  ASSERT_TRUE(popup_open()) << "the Site menu did not open";
  ASSERT_EQ(app->store.sites.at(1), "Packaging");
  click_at(*app, site_row(1));
  EXPECT_EQ(dialog->form.site, "Packaging") << "the click on the menu's row did not choose its site";
  EXPECT_FALSE(popup_open());

  click_at(*app, chevron);
  ASSERT_TRUE(popup_open());
  tap_key(*app, ImGuiKey_Escape);
  EXPECT_FALSE(popup_open());
  ASSERT_TRUE(std::holds_alternative<overlay::ConnectionDialog>(app->overlay)) << "Escape closed the dialog";
  EXPECT_EQ(dialog->form.site, "Packaging");
  click_at(*app, endpoint_tab);
  EXPECT_EQ(dialog->tab, dialogs::DialogTab::Endpoint) << "the first click after Escape was lost";
}

// Tab through whole frames of the program, which runs without ImGui's keyboard navigation: from
// the General tab's last field on to the footer, where Enter presses the focused "Save and
// connect" (which, with no endpoint given, shows what is missing). Tab went round the tab's two
// fields, and the footer's buttons could only be clicked.
TEST(DialogCards, TabGoesFromTheFieldsToTheFooter) {
  kit_test::Kit kit{1.0f, ImVec2(960, 640)};
  kit.io().ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
  FakeDesktop desktop;
  auto app = make_app(desktop, std::make_shared<CommandSink>());
  const auto dialog = new_connection_named(*app, kit);
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the name field does not hold the caret";
  tap_key(*app, ImGuiKey_Tab);
  ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "Tab did not go on to the Site field";
  tap_key(*app, ImGuiKey_Tab);
  EXPECT_FALSE(ImGui::GetIO().WantTextInput) << "Tab from the last field stayed among the fields";
  ASSERT_TRUE(dialog->issues.empty());
  tap_key(*app, ImGuiKey_Enter);
  EXPECT_FALSE(dialog->issues.empty()) << "Enter did not press Save and connect";
  EXPECT_EQ(dialog->form.name, "Line 9 PLC");
}

// A card that first shows in the frame Escape is pressed lies above the one begun before it: the
// new card closes, the one below stays.
TEST(DialogCards, EscapeInTheFrameANewCardShows) {
  kit_test::Kit kit{1.0f, kScreen};
  bool below_open = true, above_open = false, above_shown = false;
  auto card = [](const char* id) {
    const dialogs::Card c = dialogs::begin_card(id, kScreen, 448, 300, id, std::nullopt, {}, true);
    dialogs::end_card();
    return !(c.dismissed || c.close_clicked);
  };
  auto frame = [&] {
    kit.frame([&](ui_kit::Ui&) {
      if (below_open) below_open = card("##below");
      if (above_shown) above_open = card("##above");
    });
  };
  frame();
  frame();
  above_shown = above_open = true;
  kit.tap_key(kit_test::kEscape);
  frame();
  EXPECT_TRUE(below_open);
  frame();
  EXPECT_TRUE(below_open);
  EXPECT_FALSE(above_open);
  above_shown = false;
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_TRUE(below_open) << "the Escape taken by the card above also closed the one below";
}

}  // namespace shell_dialogs_escape_test
}  // namespace lumvar::app::shell
