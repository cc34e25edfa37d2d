// Pure logic of the kit: colour arithmetic, number formatting, palette ranking and the
// layout arithmetic of the widgets.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include <ui_kit/format.hpp>
#include <ui_kit/input_order.hpp>
#include <ui_kit/inspector.hpp>
#include <ui_kit/notice.hpp>
#include <ui_kit/palette.hpp>
#include <ui_kit/theme.hpp>
#include <ui_kit/widgets.hpp>

#include "kit_fixture.hpp"

namespace logic_test {

using namespace ui_kit;

TEST(Colour, FadeRoundsHalfUpAndSaturates) {
  struct Case {
    Color32 in;
    float factor;
    Color32 out;
  };
  const Case cases[] = {
      {{53, 116, 240, 255}, 1.0f, {53, 116, 240, 255}},
      {{53, 116, 240, 255}, 0.0f, {0, 0, 0, 0}},
      {{1, 255, 0, 255}, 0.5f, {1, 128, 0, 128}},       // 0.5 → 1, 127.5 → 128
      {{255, 255, 255, 255}, 0.3f, {77, 77, 77, 77}},   // 76.5 → 77
      {{200, 100, 10, 128}, 2.0f, {255, 200, 20, 255}}, // saturates at 255
      {{200, 100, 10, 255}, -1.0f, {0, 0, 0, 0}},
      {{53, 116, 240, 255}, 0.3f, {16, 35, 72, 77}},    // the focus halo
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fade_color(c.in, c.factor), c.out) << "factor " << c.factor;
  }
}

TEST(Colour, MixRoundsAndPremultiplies) {
  EXPECT_EQ(mix_color(Palette::LIGHT.danger, Palette::LIGHT.bg, 0.9f), Color32::rgb(206, 75, 65));
  EXPECT_EQ(mix_color(Palette::LIGHT.accent, Palette::LIGHT.border_strong, 0.0f), Palette::LIGHT.border_strong);
  EXPECT_EQ(mix_color(Palette::LIGHT.accent, Palette::LIGHT.border_strong, 1.0f), Palette::LIGHT.accent);
  // Half-transparent inputs: the blend is read unmultiplied and premultiplied again.
  EXPECT_EQ(mix_color(Color32{200, 100, 50, 128}, Color32{0, 0, 0, 128}, 1.0f), (Color32{100, 50, 25, 128}));
  EXPECT_EQ(mix_color(Color32{10, 10, 10, 0}, Color32{10, 10, 10, 0}, 0.5f), Color32::transparent());
  // The notice band: 9 % of the warning colour over the page.
  EXPECT_EQ(mix_color(Palette::LIGHT.warning, Palette::LIGHT.bg, 0.09f), Color32::rgb(247, 242, 232));
}

TEST(Colour, PremultipliedToStraightForImGui) {
  EXPECT_EQ(to_im_color(Color32::rgb(53, 116, 240)), IM_COL32(53, 116, 240, 255));
  EXPECT_EQ(to_im_color(Palette::DARK.scrim), IM_COL32(0, 0, 0, 102));
  EXPECT_EQ(to_im_color(Color32::premultiplied(89, 89, 89, 89)), IM_COL32(255, 255, 255, 89));
  EXPECT_EQ(to_im_color(Color32::rgb(53, 116, 240), 0.45f), IM_COL32(53, 116, 240, 115));
  EXPECT_EQ(to_im_color(Color32::transparent()), 0u);
}

TEST(Theme, PalettesAndFamilies) {
  EXPECT_FALSE(Palette::LIGHT.dark);
  EXPECT_TRUE(Palette::DARK.dark);
  EXPECT_EQ(Palette::LIGHT.accent, Palette::DARK.accent);
  EXPECT_EQ(Palette::DARK.series_4, Color32::rgb(139, 111, 224));
  EXPECT_EQ(Palette::LIGHT.shadow.color, Color32::premultiplied(4, 4, 6, 46));
  EXPECT_EQ(Palette::LIGHT.shadow.blur, 48.0f);
  const FontId a = font_semibold(13), b = font_semibold(13);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.family.name.get(), b.family.name.get());  // one shared name
  EXPECT_EQ(a.family.view(), "inter-semibold");
  EXPECT_EQ(font_icons(16).family.view(), "icons");
  EXPECT_EQ(font_mono(12.5f).family.view(), "mono-medium");
}

TEST(AxisFormat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    std::uint16_t d;
    const char* want;
  };
  const Case cases[] = {
      {1234567.891, 2, "1,234,567.89"}, {1234567.891, 0, "1,234,568"}, {-0.004, 2, "0.00"},
      {-0.006, 2, "-0.01"},             {-1500, 0, "-1,500"},          {999.6, 0, "1,000"},
      {123, 0, "123"},                  {0.5, 3, "0.500"},             {1e20, 0, "100,000,000,000,000,000,000"},
      {inf, 2, "\xE2\x80\x94"},         {-inf, 2, "\xE2\x80\x94"},     {std::nan(""), 0, "\xE2\x80\x94"},
      {-0.0, 1, "0.0"},                 {1e-7, 9, "0.000000100"},
  };
  for (const auto& c : cases) {
    std::string out;
    format_axis_value(out, c.d, c.v);
    EXPECT_EQ(out, c.want) << c.v << " with " << c.d;
  }
  std::string s = "x=";
  format_axis_value(s, 1, 12.25);
  EXPECT_TRUE(s == "x=12.2" || s == "x=12.3");
}

namespace {
CommandPalette make_palette() {
  CommandPalette p;
  p.default_sections = {"Actions", "Problems", "Servers"};
  p.max_per_section = 2;
  p.items = {
      PaletteItem::make("Servers", "", "Plant PLC", "opc.tcp://plc:4840"),        // 0
      PaletteItem::make("Actions", "", "New connection", "Connect to a server"),  // 1
      PaletteItem::make("Nodes", "", "Pump speed", "ns=2;s=Pump.Speed"),          // 2
      PaletteItem::make("Actions", "", "Export CSV", "Save the grid"),            // 3
      PaletteItem::make("Actions", "", "Open node", "Go to a node id"),           // 4
      PaletteItem::make("Problems", "", "Bad status on Pump", ""),                // 5
  };
  p.items[4].search_only = true;
  return p;
}
}  // namespace

TEST(CommandPaletteLogic, EmptyQueryListsDefaultSections) {
  CommandPalette p = make_palette();
  p.refilter();
  std::vector<std::size_t> got;
  for (auto& m : p.matches) got.push_back(m.first);
  // Sections in the order of their first item; search-only and other sections left out.
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 1, 3, 5}));
}

TEST(CommandPaletteLogic, RankingTiersAndSections) {
  CommandPalette p = make_palette();
  p.max_per_section = 40;
  p.query = "  PUMP ";
  p.refilter();
  EXPECT_EQ(p.needle, "pump");
  ASSERT_EQ(p.matches.size(), 2u);
  // "Pump speed" starts with it (tier 3), so its section comes before "Problems" (tier 2).
  EXPECT_EQ(p.matches[0], (std::pair<std::size_t, std::uint8_t>{2, 3}));
  EXPECT_EQ(p.matches[1], (std::pair<std::size_t, std::uint8_t>{5, 2}));

  p.query = "server connect";  // two words, any order, detail included
  p.refilter();
  ASSERT_EQ(p.matches.size(), 1u);
  EXPECT_EQ(p.matches[0], (std::pair<std::size_t, std::uint8_t>{1, 1}));

  p.query = "node";  // search_only rows are found by a query
  p.refilter();
  ASSERT_EQ(p.matches.size(), 1u);
  EXPECT_EQ(p.matches[0].first, 4u);
}

TEST(CommandPaletteLogic, KeysWrapAndClamp) {
  CommandPalette p = make_palette();
  p.refilter();  // 4 rows
  bool scroll = false;
  struct Step {
    PaletteKeys keys;
    std::size_t want;
  };
  const Step steps[] = {
      {{.up = true}, 3}, {{.down = true}, 0}, {{.end = true}, 3}, {{.ctrl_j = true}, 0}, {{.home = true}, 0},
  };
  for (const auto& s : steps) {
    EXPECT_FALSE(p.apply_keys(s.keys, scroll));
    EXPECT_TRUE(scroll);
    EXPECT_EQ(p.selected, s.want);
  }
  p.selected = 2;
  EXPECT_EQ(p.apply_keys({.enter = true}, scroll), std::optional<std::size_t>(3));
  EXPECT_FALSE(scroll);

  p.query = "zzz";
  p.refilter();
  p.selected = 5;
  EXPECT_FALSE(p.apply_keys({.down = true, .enter = true}, scroll));
  EXPECT_EQ(p.selected, 0u);
}

TEST(CommandPaletteLogic, EmptyTemplateAndLowerCasing) {
  CommandPalette p;
  p.empty_template = "Nothing matches \xE2\x80\x9C{}\xE2\x80\x9D on any server.";
  p.query = "a{}b";
  EXPECT_EQ(p.empty_text(), "Nothing matches \xE2\x80\x9C" "a{}b\xE2\x80\x9D on any server.");
  EXPECT_EQ(unicode_lower("ÄÖÜ Straße ΣΑ Привет"), "äöü straße σα привет");
  // A capital I with a dot above grows by one byte when lower-cased.
  const auto item = PaletteItem::make("Nodes", "", "\xC4\xB0stanbul", "");
  EXPECT_EQ(item.title_len, 10u);
  EXPECT_EQ(unicode_trim("\xC2\xA0 x y \xE3\x80\x80"), "x y");
  EXPECT_EQ(unicode_words("a \xE2\x80\x83 b").size(), 2u);
}

TEST(Layout, StatStripColumns) {
  struct Case {
    float w;
    int cols, rows;
  };
  const Case cases[] = {{900, 6, 1}, {500, 3, 2}, {300, 2, 3}, {100, 1, 6}, {544, 4, 2}, {0, 1, 6}};
  for (const auto& c : cases) {
    const auto g = stat_strip_grid(c.w);
    EXPECT_EQ(g.columns, c.cols) << c.w;
    EXPECT_EQ(g.rows, c.rows) << c.w;
  }
}

TEST(Layout, InspectorWidthsAndStacking) {
  EXPECT_EQ(inspector_clamp_width(300.4f), 300.0f);
  EXPECT_EQ(inspector_clamp_width(300.5f), 301.0f);
  EXPECT_EQ(inspector_clamp_width(1000.0f), 640.0f);
  EXPECT_EQ(inspector_clamp_width(100.0f), 280.0f);
  EXPECT_EQ(inspector_clamp_width(std::nanf("")), 380.0f);
  EXPECT_EQ(inspector_clamp_width(std::numeric_limits<float>::infinity()), 380.0f);
  EXPECT_EQ(inspector_stacked_size(100, 40), 76.0f);
  EXPECT_EQ(inspector_stacked_size(60, 40), 60.0f);
  EXPECT_EQ(inspector_stacked_size(1000, 40), 450.0f);
  EXPECT_EQ(inspector_stacked_size(-5, 40), 0.0f);
}

TEST(Layout, MenuWidthsAndSelectPlacement) {
  EXPECT_EQ(menu_item_width(30, std::nullopt, CheckMark::Plain), 210.0f);
  EXPECT_EQ(menu_item_width(20, std::nullopt, CheckMark::CheckOn), 118.0f);
  EXPECT_EQ(menu_item_width(200, 40.0f, CheckMark::Plain), 30 + 200 + 56 + 8.0f);
  EXPECT_EQ(menu_item_width(100, std::nullopt, CheckMark::CheckOff), 140.0f);
  const Rect button(ImVec2(100, 200), ImVec2(300, 230));
  EXPECT_EQ(select_popup_origin(button, 0).x, 99.0f);
  EXPECT_EQ(select_popup_origin(button, 0).y, 215.0f - 14.0f - 5.0f);
  // The fifth row (index 4) lies centred on the button: origin + 1 outline + 4 margin + 4 rows.
  const float row_top = select_popup_origin(button, 4).y + 5.0f + 28.0f * 4;
  EXPECT_EQ(row_top + 14.0f, button.GetCenter().y);
}

TEST(Layout, TooltipPlacementAndFallback) {
  const Rect screen(ImVec2(0, 0), ImVec2(400, 300));
  EXPECT_EQ(tooltip_max_width(TooltipPlacement::BELOW, 400), 382.0f);
  EXPECT_EQ(tooltip_max_width(TooltipPlacement::ABOVE_NARROW, 1000), 430.0f);
  const Rect w(ImVec2(100, 100), ImVec2(140, 120));
  Rect t = tooltip_rect(w, ImVec2(60, 20), TooltipPlacement::BELOW, screen);
  EXPECT_EQ(t.Min.x, 90.0f);
  EXPECT_EQ(t.Min.y, 134.0f);
  t = tooltip_rect(w, ImVec2(60, 20), TooltipPlacement::BESIDE, screen);
  EXPECT_EQ(t.Min.x, 156.0f);
  EXPECT_EQ(t.Min.y, 100.0f);
  // No room above: ABOVE_NARROW falls back to below.
  const Rect top(ImVec2(100, 2), ImVec2(140, 20));
  t = tooltip_rect(top, ImVec2(60, 20), TooltipPlacement::ABOVE_NARROW, screen);
  EXPECT_EQ(t.Min.y, 30.0f);
  // Near the bottom edge BELOW goes above.
  const Rect low(ImVec2(100, 280), ImVec2(140, 295));
  t = tooltip_rect(low, ImVec2(60, 20), TooltipPlacement::BELOW, screen);
  EXPECT_EQ(t.Max.y, 266.0f);
}

TEST(Switch, EaseOutExpo) {
  EXPECT_EQ(ease_out_expo(0.0f), 0.0f);
  EXPECT_EQ(ease_out_expo(1.0f), 1.0f);
  EXPECT_NEAR(ease_out_expo(0.3f), 0.875f, 1e-6);
}

TEST(Notice, GlyphsAndBands) {
  EXPECT_EQ(notice_glyph(NoticeKind::Info), "\xEE\x83\xB9");
  EXPECT_EQ(notice_glyph(NoticeKind::Warning), "\xEE\x86\x93");
  EXPECT_EQ(notice_glyph(NoticeKind::Error), "\xEE\x82\x84");
  EXPECT_FALSE(notice_band_fill(NoticeKind::Info, Palette::LIGHT.accent_text, Palette::LIGHT));
  EXPECT_EQ(notice_band_fill(NoticeKind::Error, Palette::DARK.danger, Palette::DARK),
            mix_color(Palette::DARK.danger, Palette::DARK.bg, 0.09f));
}

// Keys that reach the program together after a slow frame are handed out one key per frame,
// characters and releases in their place, so what one key opens is there for the next.
TEST(InputOrder, TextTogetherEachOtherPressInAFrameOfItsOwnInTheOrderTheyCame) {
  constexpr int kCtrl = 341, kShift = 340, kEsc = 256, kReturn = 257, kDown = 264;
  constexpr int kCtrlMod = 2, kShiftMod = 1;
  auto press = [](int k, int mods = 0) { return InputEvent{KeyEvent{k, 0, KeyEvent::Press, mods}}; };
  auto release = [](int k) { return InputEvent{KeyEvent{k, 0, KeyEvent::Release, 0}}; };
  auto click = [](int action) { return InputEvent{MouseButtonEvent{0, action, 0, 10, 20}}; };
  // Typed as a keyboard does: each letter's press, its character, its release.
  auto typed = [&](const char* t, int mods = 0) {
    std::vector<InputEvent> out;
    for (; *t; ++t) {
      const int key = std::toupper(static_cast<unsigned char>(*t));
      out.push_back(press(key, mods));
      out.push_back(CharEvent{static_cast<unsigned>(*t)});
      out.push_back(release(key));
    }
    return out;
  };
  InputOrder order([&](int k) { return k == kCtrl || k == kShift; },
                   [&](int k, int mods) { return k == kShift || (k >= 32 && k <= 96 && (mods & kCtrlMod) == 0); });
  std::vector<std::vector<InputEvent>> expected;
  auto frame = [&](std::vector<InputEvent> events) {
    for (const auto& e : events) order.push(e);
    expected.push_back(std::move(events));
  };
  auto join = [](std::vector<InputEvent> a, const std::vector<InputEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  frame({press(kCtrl), release(kCtrl), press(kEsc), release(kEsc)});  // a lone modifier waits for no frame
  frame({press(kCtrl), press('K', kCtrlMod), release('K'), release(kCtrl)});
  // A whole word in one frame, capitals with their Shift included; Return after it in a frame of
  // its own, so it chooses from the whole query.
  frame(join(join(typed("new "), {press(kShift)}), join(typed("L", kShiftMod), join({release(kShift)}, typed("ine")))));
  frame({press(kReturn), release(kReturn)});
  // A click made after typing waits for a frame after the text's, which draws what the text
  // changed; text after it waits for it.
  frame(typed("ab"));
  expected.push_back({});
  frame({click(KeyEvent::Press), click(KeyEvent::Release)});
  frame(typed("c"));
  // A modifier pressed after text starts the next frame: Ctrl down with "b" would read as Ctrl+B.
  frame({press(kCtrl), press('B', kCtrlMod), release('B'), release(kCtrl)});
  // A double click and Down twice: the toolkit must see the button or key up between the two,
  // and a press comes a frame after the one that saw the last release (Ctrl+B's too).
  expected.push_back({});
  expected.push_back({});
  frame({click(KeyEvent::Press), click(KeyEvent::Release)});
  expected.push_back({});
  expected.push_back({});
  frame({click(KeyEvent::Press), click(KeyEvent::Release)});
  frame({press(kDown), release(kDown)});
  expected.push_back({});
  frame({press(kDown)});
  // Its release came in the next share with the next press: the frame ends before that press.
  frame({press(kCtrl), release(kDown)});
  frame({press(kDown, kCtrlMod), release(kDown), release(kCtrl)});

  auto describe = [](const std::vector<InputEvent>& events) {
    std::string out;
    for (const auto& e : events) {
      if (const auto* k = std::get_if<KeyEvent>(&e)) {
        out += fmt::format("{}{} ", k->action == KeyEvent::Release ? "-" : "+", k->key);
      } else if (const auto* m = std::get_if<MouseButtonEvent>(&e)) {
        out += fmt::format("{}mouse{}@{},{} ", m->action == KeyEvent::Release ? "-" : "+", m->button, m->x, m->y);
      } else {
        out += static_cast<char>(std::get<CharEvent>(e).codepoint);
      }
    }
    return out;
  };
  for (const auto& want : expected) {
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(describe(order.next_frame()), describe(want));
  }
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(order.next_frame().empty());
}

// A key whose release is still on its way when its frame ends stays down, but is not pressed
// again in the next frame: neither when a widget only saw the press, nor when a shortcut took it
// from the widgets after it (which clears the key's down time). Ctrl+K held a moment opened the
// palette and closed it in the next frame.
TEST(InputOrder, AKeyStillDownAfterItsFrameIsNotPressedAgain) {
  constexpr int kK = 'K';
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken by a shortcut" : "seen by a widget");
    kit_test::Kit kit;
    ImGuiIO& io = kit.io();
    int presses = 0;
    auto frame = [&] {
      kit.frame([&](ui_kit::Ui&) {
        if (taken ? ui_kit::take_key_press(kK, false) : ImGui::IsKeyPressed(kK, false)) ++presses;
      });
    };
    io.KeysDown[kK] = true;  // the press, held down for its frame
    frame();
    ui_kit::give_back_held_key(io, kK, true);
    EXPECT_TRUE(io.KeysDown[kK]);
    frame();
    frame();
    EXPECT_EQ(presses, 1);
    io.KeysDown[kK] = false;  // its release
    frame();
    io.KeysDown[kK] = true;  // and a new press
    frame();
    EXPECT_EQ(presses, 2);
  }
}

// A click whose press and release reach the program in one frame's share (a slow frame, a
// synthetic click) is seen up in the next frame, where it was released: the pointer moved on
// meanwhile (to the next thing a quick hand or a script goes for) does not take the click away
// from the button it was made on. Nor does a click stay where it was once the pointer moves.
TEST(MouseReplay, AClickSeenOverTwoFramesLandsWhereItWasMade) {
  kit_test::Kit kit;
  ImGuiIO& io = kit.io();
  const ImVec2 on(130, 112), away(650, 447);
  int clicks = 0;
  auto frame = [&] {
    kit.frame([&](ui_kit::Ui&) {
      ImGui::SetCursorScreenPos(ImVec2(100, 100));
      if (ImGui::Button("Items", ImVec2(80, 24))) ++clicks;
    });
  };
  ui_kit::MouseReplay replay;
  // One frame: the backend's poll of the pointer and buttons as they are now, then this frame's
  // share of the events.
  auto frame_with = [&](std::vector<ui_kit::MouseButtonEvent> share, ImVec2 pointer_now) {
    io.MousePos = pointer_now;
    io.MouseDown[0] = false;
    replay.begin_share();
    for (const auto& e : share) replay.take(e);
    replay.apply(io);
    frame();
  };
  frame_with({}, on);
  const ui_kit::MouseButtonEvent press{0, ui_kit::KeyEvent::Press, 0, on.x, on.y};
  const ui_kit::MouseButtonEvent release{0, ui_kit::KeyEvent::Release, 0, on.x, on.y};
  frame_with({press, release}, away);
  EXPECT_EQ(clicks, 0) << "pressed, not yet released";
  frame_with({}, away);
  EXPECT_EQ(clicks, 1) << "the release was seen where the pointer went afterwards";
  frame_with({}, away);
  EXPECT_EQ(io.MousePos.x, away.x) << "the pointer is where it is again";
  EXPECT_EQ(clicks, 1);
}

// Two clicks that reach the program together after a slow frame, the first one opening a page:
// the page it opens is drawn once before the second press comes, so the press meets the page's
// own layout, not what stood there before (a panel of the page left, whose window the toolkit
// still takes for the one under the pointer in the first frame after it went).
TEST(InputOrder, AClickAfterAClickThatChangedThePageLandsOnTheNewPage) {
  kit_test::Kit kit;
  ImGuiIO& io = kit.io();
  InputOrder order([](int) { return false; }, [](int, int) { return false; });
  MouseReplay replay;
  const ImVec2 open_at(110, 390), items_at(370, 90);
  bool second_page = false, open_clicked = false;
  int items_clicks = 0;
  auto draw = [&](ui_kit::Ui&) {
    ImGui::SetCursorScreenPos(ImVec2(100, 380));
    open_clicked = ImGui::Button("Open", ImVec2(80, 24)) || open_clicked;
    if (!second_page) {
      // A panel of the first page where the second page's button will be.
      ImGui::SetCursorScreenPos(ImVec2(300, 60));
      ImGui::BeginChild("##panel", ImVec2(400, 240), true);
      ImGui::EndChild();
    } else {
      ImGui::SetCursorScreenPos(ImVec2(340, 80));
      if (ImGui::Button("Items", ImVec2(80, 24))) ++items_clicks;
    }
  };
  // As the window's frame loop does: the backend's pointer as it is now (where the script left
  // it, the button up), this frame's share of the events, the frame, and what a click asked for
  // applied after it.
  auto frame = [&] {
    io.MousePos = items_at;
    io.MouseDown[0] = false;
    replay.begin_share();
    for (const auto& e : order.next_frame()) replay.take(std::get<MouseButtonEvent>(e));
    replay.apply(io);
    kit.frame(draw);
    if (open_clicked) second_page = true;
  };
  kit.mouse(open_at);
  kit.frame(draw);
  for (const ImVec2 at : {open_at, items_at}) {
    order.push(MouseButtonEvent{0, KeyEvent::Press, 0, at.x, at.y});
    order.push(MouseButtonEvent{0, KeyEvent::Release, 0, at.x, at.y});
  }
  for (int i = 0; i < 8 && !order.empty(); ++i) frame();
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(second_page);
  EXPECT_EQ(items_clicks, 1) << "the second click landed on what the first page had there";
}

}  // namespace logic_test
