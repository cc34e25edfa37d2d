// Widgets in a headless ImGui context: frames driven through ImGui 1.86's input fields,
// assertions on responses, memory and the colours that reach the draw lists.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include <ui_kit/context.hpp>
#include <ui_kit/inspector.hpp>
#include <ui_kit/notice.hpp>
#include <ui_kit/palette.hpp>
#include <ui_kit/widgets.hpp>

#include "kit_fixture.hpp"

namespace widgets_test {

using namespace ui_kit;
using kit_test::Kit;

namespace {
ImU32 im(Color32 c, float opacity = 1.0f) { return to_im_color(c, opacity); }
}  // namespace

TEST(ActionButtonWidget, MeasuredSizes) {
  Kit kit;
  kit.frame([](Ui& ui) {
    const float label_w = (ActionButton{.label = "Export CSV"}).measure(ui).label->size.x;
    const ActionButton normal{.label = "Export CSV"};
    ActionButton small = normal;
    small.small = true;
    EXPECT_EQ(normal.width(ui), label_w + 20.0f);
    EXPECT_EQ(small.width(ui), small.measure(ui).label->size.x + 16.0f);
    ActionButton empty{.label = ""};
    EXPECT_EQ(empty.width(ui), 20.0f);
    empty.small = true;
    EXPECT_EQ(empty.width(ui), 16.0f);
    const ActionButton icon_only{.label = "Settings", .icon = "\xEE\x85\x94", .icon_width = 16, .icon_only = true};
    EXPECT_EQ(icon_only.measure(ui).size.x, 28.0f);
    EXPECT_EQ(icon_only.measure(ui).size.y, 28.0f);
    ActionButton small_icon = icon_only;
    small_icon.small = true;
    EXPECT_EQ(small_icon.width(ui), 24.0f);
    const ActionButton full{.label = "New", .icon = "\xEE\x84\xBD", .icon_width = 14, .secondary = "Ctrl N"};
    const auto lay = full.measure(ui);
    EXPECT_FLOAT_EQ(lay.size.x, 20 + 14 + lay.label->size.x + lay.secondary->size.x + 12 + 2 * 6);
  });
}

TEST(ActionButtonWidget, HotColoursDisabledOpacityAndClicks) {
  Kit kit;
  const Palette& pal = Palette::LIGHT;
  Response ghost, danger, disabled;
  auto draw = [&](Ui& ui) {
    ghost = ActionButton{.label = "Open node", .kind = ButtonKind::Ghost}.show(ui);
    danger = ActionButton{.label = "Remove", .kind = ButtonKind::Danger}.show(ui);
    disabled = ActionButton{.label = "Off", .enabled = false}.show(ui);
  };
  kit.frame(draw);
  EXPECT_FALSE(Kit::has_colour(im(pal.hover)));
  // Disabled: every shape at 0.45 opacity.
  EXPECT_TRUE(Kit::has_colour(im(pal.border_strong, 0.45f)));
  EXPECT_FALSE(Kit::has_colour(im(pal.border_strong)));

  kit.mouse(ghost.rect.GetCenter());
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_TRUE(ghost.hovered);
  EXPECT_TRUE(Kit::has_colour(im(pal.hover)));
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);

  kit.mouse(danger.rect.GetCenter());
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_TRUE(Kit::has_colour(IM_COL32(206, 75, 65, 255)));

  int clicks = 0;
  kit.click(disabled.rect.GetCenter(), [&](Ui& ui) {
    draw(ui);
    clicks += disabled.clicked;
  });
  EXPECT_EQ(clicks, 0);
  EXPECT_NE(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
  kit.click(ghost.rect.GetCenter(), [&](Ui& ui) {
    draw(ui);
    clicks += ghost.clicked;
  });
  EXPECT_EQ(clicks, 1);
}

TEST(FocusRing, OnlyWithTheFocusVisibleFlag) {
  Kit kit;
  Response r;
  auto draw = [&](Ui& ui) { r = ActionButton{.label = "Test connection"}.show(ui); };
  kit.frame(draw);
  EXPECT_FALSE(focus_visible());
  ImGui::SetFocusID(r.id, ImGui::FindWindowByName("page"));
  GImGui->NavDisableHighlight = true;  // as after a mouse click
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_TRUE(r.has_focus);
  EXPECT_FALSE(Kit::has_colour(im(Palette::LIGHT.accent)));
  // Keyboard navigation makes focus visible.
  kit.tap_key(kit_test::kTab);
  kit.frame(draw);
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_EQ(focus_visible(), std::optional<bool>(true));
  EXPECT_TRUE(r.has_focus);
  EXPECT_TRUE(Kit::has_colour(im(Palette::LIGHT.accent)));
}

// A window that appears (a menu, a combo's list) is measured unseen in its first frame and shown
// in the next; a host that sleeps between input events must be asked for that frame.
TEST(RepaintRequests, AWindowThatAppearsUnseenAsksForTheFrameThatShowsIt) {
  kit_test::Kit kit;
  kit.frame([](Ui&) {});
  (void)take_repaint_request();
  bool open = true;
  kit.frame([&](Ui&) {
    ImGui::OpenPopup("list");
    if (ImGui::BeginPopup("list")) {
      ImGui::TextUnformatted("last 1 h");
      ImGui::EndPopup();
    }
  });
  EXPECT_TRUE(take_repaint_request()) << "the list stays unseen until the next input";
  // Shown, it asks for nothing more: an idle window costs no frames.
  for (int i = 0; i < 3; ++i) {
    kit.frame([&](Ui&) {
      if (open && ImGui::BeginPopup("list")) {
        ImGui::TextUnformatted("last 1 h");
        ImGui::EndPopup();
      }
    });
  }
  EXPECT_FALSE(take_repaint_request());
}

TEST(TooltipWidget, OpensAfterTheHoverDelay) {
  Kit kit;
  Response r;
  auto draw = [&](Ui& ui) { r = icon_button(ui, "\xEE\x82\x9E", "Copy", 24); };
  set_time_for_tests(1.0);
  kit.frame(draw);
  kit.mouse(r.rect.GetCenter());
  kit.frame(draw);
  kit.frame(draw);
  auto fg_has_surface = [] {
    for (const auto& v : ImGui::GetForegroundDrawList()->VtxBuffer) {
      if (v.col == to_im_color(Palette::LIGHT.border)) return true;
    }
    return false;
  };
  EXPECT_FALSE(fg_has_surface());
  set_time_for_tests(1.0 + TOOLTIP_DELAY + 0.1);
  kit.frame(draw);
  EXPECT_TRUE(fg_has_surface());
  // Edge 24: 14 pt glyph and a hover background of radius 6.
  EXPECT_EQ(icon_button_glyph_size(24), 14.0f);
  EXPECT_EQ(icon_button_glyph_size(20), 12.0f);
  EXPECT_EQ(icon_button_glyph_size(28), 16.0f);
}

TEST(SwitchWidget, FlipsAndEasesTheKnob) {
  Kit kit;
  bool value = false;
  Response r;
  set_time_for_tests(2.0);
  auto draw = [&](Ui& ui) { r = switch_row(ui, value, "Live plant", std::nullopt); };
  kit.frame(draw);
  EXPECT_EQ(r.rect.GetHeight(), 19.0f);  // one 18.85-point line is raised to the minimum
  kit.mouse(r.rect.Min + ImVec2(15, 10), false);
  kit.frame(draw);
  kit.mouse(r.rect.Min + ImVec2(15, 10), true);
  kit.frame(draw);
  kit.mouse(r.rect.Min + ImVec2(15, 10), false);
  bool changed = false;
  kit.frame([&](Ui& ui) {
    draw(ui);
    changed = r.changed;
  });
  EXPECT_TRUE(value);
  EXPECT_TRUE(changed);
  // 45 ms later the linear progress is 0.3 and the eased knob 87.5 % of the way.
  set_time_for_tests(2.045);
  const float e = animate_bool(r.id, value, 0.15f, ease_out_expo);
  EXPECT_NEAR(e, 0.875f, 0.002f);
}

TEST(CheckboxWidget, WidthAndDisabledState) {
  Kit kit;
  bool on = true, off = false;
  Response a, b;
  auto draw = [&](Ui& ui) {
    a = checkbox(ui, on, "", FontId::proportional(13), false, true, 20);
    b = checkbox(ui, off, "Select all", FontId::proportional(13), false, false, 20);
  };
  kit.frame(draw);
  EXPECT_EQ(a.rect.GetWidth(), 14.0f);
  EXPECT_TRUE(Kit::has_colour(im(Palette::LIGHT.accent)));
  EXPECT_TRUE(Kit::has_colour(im(Palette::LIGHT.border_strong, 0.5f)));
  kit.click(b.rect.GetCenter(), draw);
  EXPECT_FALSE(off);
  kit.click(a.rect.GetCenter(), draw);
  EXPECT_FALSE(on);
}

// Tab and Shift+Tab walk a form in the order it is laid out, from a field to the buttons after
// it, on to the next field and back; Enter or Space presses the button the focus is on. Tab
// went from field to field only, past every button.
TEST(TabOrder, MovesThroughFieldsAndButtonsAndPresses) {
  Kit kit;
  std::string name, url;
  Response name_field, test, url_field, save;
  int tests = 0, saves = 0;
  auto draw = [&](Ui& ui) {
    name_field = text_field(ui, name, "Display name", false, false, false, AVAILABLE);
    test = ActionButton{.label = "Test connection"}.show(ui);
    url_field = text_field(ui, url, "Endpoint URL", false, false, false, AVAILABLE);
    save = ActionButton{.label = "Save"}.show(ui);
    tests += test.clicked ? 1 : 0;
    saves += save.clicked ? 1 : 0;
  };
  kit.frame(draw);
  kit.click(name_field.rect.GetCenter(), draw);
  ASSERT_TRUE(name_field.has_focus);
  auto press = [&](int key, bool shift = false) {
    kit.io().KeyShift = shift;
    kit.tap_key(key);
    for (int i = 0; i < 3; ++i) kit.frame(draw);
    kit.io().KeyShift = false;
  };
  auto focused = [&] {
    std::string out;
    for (const auto& [r, what] : {std::pair{&name_field, "name"}, std::pair{&test, "Test connection"},
                                  std::pair{&url_field, "url"}, std::pair{&save, "Save"}}) {
      if (r->has_focus) out += out.empty() ? what : std::string(" and ") + what;
    }
    return out.empty() ? std::string("nothing") : out;
  };
  struct Step {
    bool shift;
    const char* focused;
  };
  const Step steps[] = {{false, "Test connection"}, {false, "url"}, {false, "Save"},
                        {true, "url"},              {true, "Test connection"}, {true, "name"}};
  for (const auto& step : steps) {
    press(kit_test::kTab, step.shift);
    EXPECT_EQ(focused(), step.focused) << (step.shift ? "Shift+Tab" : "Tab");
  }
  press(kit_test::kTab);
  ASSERT_EQ(focused(), "Test connection");
  press(kit_test::kEnter);
  EXPECT_EQ(tests, 1) << "Enter on the focused button";
  press(kit_test::kSpace);
  EXPECT_EQ(tests, 2) << "Space on the focused button";
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(name, "");
  EXPECT_EQ(url, "") << "no key reached a field it had left";
}

TEST(TextFieldWidget, FrameColoursFollowFocusAndValidity) {
  Kit kit;
  std::string text;
  Response r;
  Rect outer;
  auto draw = [&](Ui& ui) {
    const float before = ui.cursor().y;
    r = text_field(ui, text, "Display name", false, false, true, AVAILABLE);
    outer = Rect(ImVec2(0, before), ImVec2(ui.max_rect().Max.x, before + 32));
  };
  kit.frame(draw);
  EXPECT_TRUE(Kit::has_colour(im(Palette::LIGHT.danger)));
  EXPECT_FALSE(Kit::has_colour(im(fade_color(Palette::LIGHT.danger, 0.25f))));
  kit.click(r.rect.GetCenter(), draw);
  kit.frame(draw);
  EXPECT_TRUE(r.has_focus);
  EXPECT_TRUE(Kit::has_colour(im(fade_color(Palette::LIGHT.danger, 0.25f))));
  kit.io().AddInputCharacter('x');
  bool changed = false;
  kit.frame([&](Ui& ui) {
    draw(ui);
    changed = r.changed;
  });
  EXPECT_TRUE(changed);
  EXPECT_EQ(text, "x");
}

TEST(CommandPaletteWidget, TypingKeysAndChoosing) {
  Kit kit;
  CommandPalette p;
  p.items = {PaletteItem::make("Actions", "\xEE\x84\xBD", "New connection", "Connect"),
             PaletteItem::make("Actions", "\xEE\x82\xB2", "Export CSV", "Save the grid"),
             PaletteItem::make("Connections", "\xEE\x85\x93", "Plant PLC", "opc.tcp://plc:4840")};
  p.open_palette();
  std::optional<std::size_t> chosen;
  auto draw = [&](Ui&) {
    if (auto c = p.show()) chosen = c;
  };
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_FALSE(p.focus_pending);
  EXPECT_EQ(p.matches.size(), 3u);
  kit.tap_key(kit_test::kDown);
  kit.frame(draw);
  EXPECT_EQ(p.selected, 1u);
  kit.io().AddInputCharacter('p');
  kit.io().AddInputCharacter('l');
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_EQ(p.query, "pl");
  EXPECT_EQ(p.selected, 0u);  // typing resets the selection
  ASSERT_EQ(p.matches.size(), 1u);
  kit.tap_key(kit_test::kEnter);
  kit.frame(draw);
  EXPECT_EQ(chosen, std::optional<std::size_t>(2));
  EXPECT_FALSE(p.open);
  EXPECT_EQ(p.query, "pl");  // Enter did not reach the field

  p.open_palette();
  kit.frame(draw);
  kit.tap_key(kit_test::kEscape);
  kit.frame(draw);
  EXPECT_FALSE(p.open);
}

// Open over a page, the palette paints its backdrop over the screen once, its frame, and around
// the frame only its shadow: less again than the frame's own area. The shadow's layers each filled
// the frame's whole area, some fourteen frames of fill, which made a software renderer take twice
// the time of the page alone for every frame drawn under the palette.
TEST(CommandPaletteWidget, PaintsItsShadowOnlyAroundItsFrame) {
  for (const ImVec2 size : {ImVec2(1440, 900), ImVec2(960, 640)}) {
    SCOPED_TRACE(size.x);
    Kit kit(1.0f, size);
    CommandPalette p;
    for (int i = 0; i < 12; ++i) p.items.push_back(PaletteItem::make("Actions", "\xEE\x84\xBD", "Action", ""));
    p.open_palette();
    auto draw = [&](Ui&) { (void)p.show(); };
    kit.frame(draw);
    kit.frame(draw);
    ImGuiWindow* w = ImGui::FindWindowByName("##lumvar-command-palette");
    ASSERT_NE(w, nullptr);
    const ImU32 backdrop = im(Palette::LIGHT.scrim), frame = im(Palette::LIGHT.surface);
    double screen = 0, surface = 0, rest = 0;
    const ImDrawList& dl = *w->DrawList;
    for (const ImDrawCmd& cmd : dl.CmdBuffer) {
      for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
        const ImDrawVert& a = dl.VtxBuffer[cmd.VtxOffset + dl.IdxBuffer[cmd.IdxOffset + e]];
        const ImDrawVert& b = dl.VtxBuffer[cmd.VtxOffset + dl.IdxBuffer[cmd.IdxOffset + e + 1]];
        const ImDrawVert& c = dl.VtxBuffer[cmd.VtxOffset + dl.IdxBuffer[cmd.IdxOffset + e + 2]];
        const double area =
            std::abs((b.pos.x - a.pos.x) * (c.pos.y - a.pos.y) - (c.pos.x - a.pos.x) * (b.pos.y - a.pos.y)) / 2;
        (a.col == backdrop ? screen : a.col == frame ? surface : rest) += area;
      }
    }
    EXPECT_NEAR(screen, size.x * size.y, 1) << "the backdrop covers the screen once";
    ASSERT_GT(surface, 0) << "no frame";
    EXPECT_LT(rest / surface, 1.0) << "frames' worth of fill besides the backdrop and the frame";
  }
}

TEST(CommandPaletteWidget, CharactersTypedWhileItOpensReachTheQuery) {
  Kit kit;
  CommandPalette p;
  p.items = {PaletteItem::make("Actions", "\xEE\x84\xBD", "Pause publishing", "Stop"),
             PaletteItem::make("Actions", "\xEE\x82\xB2", "Export CSV", "Save the grid")};
  auto draw = [&](Ui&) { (void)p.show(); };
  // Typed in the frame whose shortcut opened the palette, then in the frame that focuses the
  // field: a fast typist's first letters.
  p.open_palette();
  kit.io().AddInputCharacter('p');
  p.hold_typed_ahead();
  kit.io().AddInputCharacter('a');
  kit.frame(draw);
  EXPECT_TRUE(p.query.empty());
  kit.io().AddInputCharacter('u');
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_EQ(p.query, "pau");
  ASSERT_EQ(p.matches.size(), 1u);
}

// Enter typed straight after the query (a fast typist, a pasted line, a slow frame) can reach
// the same frame as characters the field has not taken yet: it must choose from the list the
// whole query gives, never from the list before the last characters.
TEST(CommandPaletteWidget, EnterTypedWithTheQueryChoosesFromTheWholeQuery) {
  struct Case {
    const char* name;
    bool in_opening_frame;  // typed with the shortcut, before the field has the focus
  };
  for (const Case& c : {Case{"in the opening frame", true}, Case{"once the field has the focus", false}}) {
    SCOPED_TRACE(c.name);
    Kit kit;
    CommandPalette p;
    p.items = {PaletteItem::make("Actions", "\xEE\x84\xBD", "Pause publishing", "Stop"),
               PaletteItem::make("Actions", "\xEE\x82\xB2", "Export CSV", "Save the grid")};
    std::optional<std::size_t> chosen;
    auto draw = [&](Ui&) {
      if (auto pick = p.show()) chosen = pick;
    };
    p.open_palette();
    if (!c.in_opening_frame) {
      kit.frame(draw);
      kit.frame(draw);
    }
    for (char ch : std::string_view("export")) kit.io().AddInputCharacter(static_cast<unsigned>(ch));
    if (c.in_opening_frame) p.hold_typed_ahead();
    kit.tap_key(kit_test::kEnter);
    for (int i = 0; i < 6 && !chosen; ++i) kit.frame(draw);
    EXPECT_EQ(chosen, std::optional<std::size_t>(1));
    EXPECT_FALSE(p.open);
  }
}

TEST(SelectWidget, OpensOverTheChosenRowAndPicks) {
  Kit kit;
  const std::vector<std::string> options{"Raw", "Average", "Minimum", "Maximum", "Count"};
  std::size_t selected = 4;
  bool picked = false;
  Response button;
  auto draw = [&](Ui& ui) {
    ui.add_space(300);
    const float y = ui.cursor().y;
    picked = select(ui, "Aggregate", options, selected, 200) || picked;
    button.rect = Rect(ImVec2(ui.max_rect().Min.x, y), ImVec2(ui.max_rect().Min.x + 200, y + 30));
  };
  kit.frame(draw);
  kit.click(button.rect.GetCenter(), draw);
  kit.frame(draw);
  kit.frame(draw);
  ImGuiWindow* popup = GImGui->OpenPopupStack.Size ? GImGui->OpenPopupStack.back().Window : nullptr;
  ASSERT_NE(popup, nullptr);
  const ImVec2 origin = select_popup_origin(button.rect, 4);
  EXPECT_EQ(popup->Pos.x, origin.x);
  EXPECT_EQ(popup->Pos.y, origin.y);
  // The chosen row took keyboard focus and the key was used up.
  EXPECT_FALSE(memory().get<bool>(id_of("lumvar-ui-select-focus-chosen")).has_value());
  // Rows are 28 high after the 5-point frame: click the second.
  kit.click(ImVec2(origin.x + 40, origin.y + 4 + 28 * 1 + 14), draw);
  EXPECT_TRUE(picked);
  EXPECT_EQ(selected, 1u);
}

// What a server granted in place of the value asked for, after the value in a colour of its own;
// the width that fits them keeps both whole inside the frame.
TEST(SelectWidget, ShowsAnAsideAfterTheChosenValue) {
  Kit kit;
  const std::vector<std::string> options{"100 ms", "500 ms"};
  std::size_t selected = 1;
  const std::string granted = " \xE2\x86\x92 1 s";
  const float width = select_fit_width("publish", "500 ms", granted);
  EXPECT_GT(width, select_fit_width("publish", "500 ms"));
  const Color32 colour = Color32::rgb(200, 10, 10);
  Rect frame;
  kit.frame([&](Ui& ui) {
    frame = Rect(ui.cursor(), ui.cursor() + ImVec2(width, 30));
    select(ui, "publish", options, selected, width, SelectAside{granted, colour});
  });
  float left = FLT_MAX, right = -FLT_MAX;
  for (const ImGuiWindow* w : GImGui->Windows) {
    for (const auto& v : w->DrawList->VtxBuffer) {
      if (v.col != to_im_color(colour)) continue;
      left = std::min(left, v.pos.x);
      right = std::max(right, v.pos.x);
    }
  }
  ASSERT_LT(left, right) << "the aside is not drawn";
  EXPECT_GT(left, frame.Min.x + 60) << "the aside is not after the label and the value";
  EXPECT_LE(right, frame.Max.x - 20) << "the aside runs under the chevron";
}

TEST(InspectorWidget, WidthCommitDragAndReset) {
  Kit kit(1.0f, ImVec2(1400, 800));
  bool copied = false;
  Inspector insp;
  insp.id = id_of("item-inspector");
  insp.title = "Pump speed";
  insp.copy_text = "ns=2;s=Pump.Speed";
  insp.copied = &copied;
  insp.body = [](Ui&) {};
  Rect page;
  auto draw = [&](Ui& ui) {
    show_inspector(ui, insp);
    page = ui.max_rect();
  };
  kit.frame(draw);
  EXPECT_FALSE(insp.stacked);
  EXPECT_EQ(page.Max.x, 1400.0f - 380.0f);

  set_inspector_width(300.4f);
  EXPECT_EQ(inspector_stored_width(), std::optional<float>(300.0f));
  take_repaint_request();
  set_inspector_width(300.0f);
  EXPECT_FALSE(take_repaint_request());
  set_inspector_width(std::nanf(""));
  EXPECT_EQ(inspector_stored_width(), std::optional<float>(380.0f));

  // Drag the left edge 50 points to the left.
  // The part of the handle outside the panel (the body's scroll area covers the rest).
  const ImVec2 edge(1400.0f - 382.0f, 400.0f);
  kit.mouse(edge);
  kit.frame(draw);
  kit.mouse(edge, true);
  kit.frame(draw);
  kit.frame(draw);
  kit.mouse(edge - ImVec2(50, 0), true);
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_EQ(inspector_live_width(), 430.0f);
  EXPECT_EQ(inspector_stored_width(), std::optional<float>(380.0f));
  kit.mouse(edge - ImVec2(50, 0), false);
  kit.frame(draw);
  kit.frame(draw);
  EXPECT_EQ(inspector_stored_width(), std::optional<float>(430.0f));
  EXPECT_EQ(page.Max.x, 1400.0f - 430.0f);

  // A double-click resets.
  const ImVec2 e2(1400.0f - 432.0f, 400.0f);
  kit.mouse(e2);
  kit.frame(draw);
  for (int i = 0; i < 2; ++i) {
    kit.mouse(e2, true);
    kit.frame(draw);
    kit.mouse(e2, false);
    kit.frame(draw);
  }
  kit.frame(draw);
  EXPECT_EQ(inspector_stored_width(), std::optional<float>(380.0f));
}

// A page clipped on the draw list alone, the way a caller keeps a page inside its area: the
// inspector leaves the window's item clip as it found it, so widgets outside the page are
// still drawn.
TEST(InspectorWidget, LeavesTheWindowsItemClipAsItFoundIt) {
  Kit kit(1.0f, ImVec2(1400, 800));
  Inspector insp;
  insp.id = id_of("page-inspector");
  insp.title = "Pump speed";
  insp.body = [](Ui& b) { b.allocate_space(ImVec2(100, 40)); };
  const Rect beside(ImVec2(20, 100), ImVec2(280, 140));
  bool visible_before = false, visible_after = false;
  ImRect clip_before, clip_after;
  kit.frame([&](Ui& ui) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    clip_before = w->ClipRect;
    visible_before = ImGui::IsRectVisible(beside.Min, beside.Max);
    const Rect page(ImVec2(300, 0), ImVec2(1400, 800));
    w->DrawList->PushClipRect(page.Min, page.Max, true);
    Ui pu = ui.child(page, Layout::top_down());
    show_inspector(pu, insp);
    w->DrawList->PopClipRect();
    clip_after = w->ClipRect;
    visible_after = ImGui::IsRectVisible(beside.Min, beside.Max);
  });
  EXPECT_TRUE(visible_before);
  EXPECT_TRUE(visible_after);
  EXPECT_EQ(clip_after.Min.x, clip_before.Min.x);
  EXPECT_EQ(clip_after.Min.y, clip_before.Min.y);
  EXPECT_EQ(clip_after.Max.x, clip_before.Max.x);
  EXPECT_EQ(clip_after.Max.y, clip_before.Max.y);
}

TEST(InspectorWidget, FootMeasuredOnceAndStacking) {
  Kit kit(1.0f, ImVec2(960, 800));
  Inspector insp;
  insp.id = id_of("history-inspector");
  insp.title = "Sample";
  float foot_h = 20.0f;
  insp.body = [](Ui&) {};
  insp.foot = [&](Ui& f) { f.allocate_space(ImVec2(100, foot_h)); };
  auto draw = [&](Ui& ui) { show_inspector(ui, insp); };
  EXPECT_TRUE(kit.frame(draw));  // first measurement discards the frame
  EXPECT_EQ(discard_reason(), "inspector foot measured");
  EXPECT_TRUE(insp.stacked);  // 960 wide stacks
  EXPECT_FALSE(kit.frame(draw));
  EXPECT_EQ(insp.foot_height, 34.0f);
  foot_h = 20.4f;
  EXPECT_FALSE(kit.frame(draw));
  foot_h = 20.6f;
  EXPECT_TRUE(kit.frame(draw));
  EXPECT_FALSE(kit.frame(draw));
}

TEST(NoticeWidget, OneRowFromFourHundredEighty) {
  Kit kit;
  const NoticeLine line{NoticeKind::Info, Palette::LIGHT.accent_text, "Publishing is paused.", &Palette::LIGHT,
                        "The items keep sampling on the server; nothing is published until you resume. "
                        "Resume publishing to see new values in the grid and the chart again. Paused subscriptions "
                        "keep their items, their sampling intervals and their queues on the server."};
  auto height = [&](float width, bool with_action) {
    float h = 0;
    kit.frame([&](Ui& ui) {
      Ui band = ui.child(Rect(ImVec2(0, 0), ImVec2(width, 600)), Layout::top_down());
      responsive_header(band, width, line, [&](Ui& a) {
        if (with_action) ActionButton{.label = "Resume", .small = true}.show(a);
      });
      h = band.min_rect().GetHeight();
    });
    return h;
  };
  const float one_row = height(480, true);
  const float stacked = height(479, true);
  const float stacked_bare = height(479, false);
  EXPECT_GE(one_row, 28.0f);
  ASSERT_GT(stacked_bare, 28.0f);  // the wrapped line is taller than the band's minimum
  EXPECT_GT(stacked, one_row);
  EXPECT_FLOAT_EQ(stacked - stacked_bare, 4.0f + 28.0f);
}

TEST(GridHeader, SeparatorOnAPhysicalPixel) {
  for (float ppp : {1.0f, 2.0f}) {
    Kit kit(ppp);
    kit.frame([&](Ui& ui) {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const int before = dl->VtxBuffer.Size;
      grid_header_cell(ui.painter(), Rect(ImVec2(10, 10), ImVec2(110.3f, 38)), GridColumn{"Value"}, Palette::LIGHT);
      const float n = std::round((110.3f - 0.5f) * ppp - 0.5f);
      const float want = (n + 0.5f) / ppp;
      // The line's vertices lie symmetrically around its centre.
      float sum = 0;
      int count = 0;
      for (int i = before; i < dl->VtxBuffer.Size; ++i) {
        if (dl->VtxBuffer[i].col == to_im_color(Palette::LIGHT.border_subtle)) {
          sum += dl->VtxBuffer[i].pos.x;
          ++count;
        }
      }
      ASSERT_GT(count, 0);
      EXPECT_NEAR(sum / static_cast<float>(count), want, 0.01f) << ppp;
    });
  }
}

}  // namespace widgets_test
