// What a user aims at stays where it was aimed: the items toolbar's Resume lies where Pause was,
// its publish interval opens the kit's framed select, the Trace grid's rows hold under the
// pointer while new messages arrive, and a text cut to its room ends in "…" instead of mid-letter.
// Whole frames headless at the window sizes a user has, pressed as the window presses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "drawn_text.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/shell/trace/model.hpp"
#include "shell_fakes.hpp"
#include "shell_live_bench.hpp"
#include "ui_kit/context.hpp"

namespace lumvar::app::shell::shell_page_pointer_test {

constexpr float kActivityBar = 40, kExplorer = 300, kTopBar = 40;

struct WindowCase {
  const char* name;
  ImVec2 size;
  bool explorer;
  float page_left() const { return kActivityBar + (explorer ? kExplorer : 0); }
};
const WindowCase kWindows[] = {
    {"960x640", ImVec2(960, 640), false},
    {"960x640 with the explorer", ImVec2(960, 640), true},
    {"1440x900", ImVec2(1440, 900), false},
    {"1440x900 with the explorer", ImVec2(1440, 900), true},
};

const Tab kItems{tab::Subscription{"wtp", {1}}};

void open(App& app, const Tab& t) {
  run_frames(app);  // a live App opens its first subscription's tab as its records first come
  app.queue(action::OpenTab{t});
  app.apply_actions();
  run_frames(app);
}

// Where the glyph `g` (UTF-8) is drawn in the page's upper part, under the tab strip.
std::optional<ImRect> glyph_in_page(const WindowCase& w, std::string_view g) {
  return drawn::find_text(ImRect(ImVec2(w.page_left(), kTopBar + 36), ImVec2(w.size.x, kTopBar + 300)), g);
}

// The fixture program at a window size, its items page open.
struct ItemsPage {
  explicit ItemsPage(const WindowCase& w) : kit(1.0f, w.size) {
    app->nav.side_open = w.explorer;
    open(*app, kItems);
  }
  kit_test::Kit kit;
  FakeDesktop desktop;
  std::unique_ptr<App> app = make_app(desktop);
};

// Pause shows the paused notice; a second click on the spot where Pause was resumes.
TEST(ItemsToolbar, PauseStaysUnderThePointer) {
  const std::string pause = "\xEE\x84\xAE";  // U+E12E
  for (const auto& w : kWindows) {
    SCOPED_TRACE(w.name);
    ItemsPage page(w);
    App* app = page.app.get();
    ASSERT_TRUE(app->nav.publishing);
    const auto at = glyph_in_page(w, pause);
    ASSERT_TRUE(at) << "no Pause button on the items toolbar";
    click_at(*app, at->GetCenter());
    ASSERT_FALSE(app->nav.publishing) << "Pause did not pause";
    const auto resume = glyph_in_page(w, "\xEE\x84\xBC");  // U+E13C
    ASSERT_TRUE(resume) << "no Resume button after Pause";
    EXPECT_NEAR(resume->GetCenter().y, at->GetCenter().y, 2) << "Resume moved away from where Pause was";
    click_at(*app, at->GetCenter());
    EXPECT_TRUE(app->nav.publishing) << "a second click where Pause was did not resume";
  }
}

// Tab from the filter field goes on to the toolbar's buttons, and Enter presses the one it is
// on: Pause. Tab went from field to field only, and a page of one field kept it there.
TEST(ItemsToolbar, TabGoesFromTheFilterToTheButtons) {
  for (const auto& w : kWindows) {
    SCOPED_TRACE(w.name);
    ItemsPage page(w);
    App* app = page.app.get();
    const auto filter = glyph_in_page(w, "Displayname,NodeId,status");
    ASSERT_TRUE(filter) << "no filter field on the items toolbar";
    click_at(*app, filter->GetCenter());
    ASSERT_TRUE(ImGui::GetIO().WantTextInput) << "the click did not put the caret in the filter";
    tap_key(*app, ImGuiKey_Tab);
    EXPECT_FALSE(ImGui::GetIO().WantTextInput) << "Tab left the caret in a field";
    tap_key(*app, ImGuiKey_Enter);
    EXPECT_FALSE(app->nav.publishing) << "Tab then Enter did not press Pause";
  }
}

// The publish interval opens the kit's select: a framed list at least as wide as its field, the
// choices inset from the frame's edges, and a choice picked there asks for that interval.
TEST(ItemsToolbar, PublishIntervalIsTheKitsSelect) {
  for (const auto& w : kWindows) {
    SCOPED_TRACE(w.name);
    ItemsPage page(w);
    App* app = page.app.get();
    const auto shown = glyph_in_page(w, "500ms");
    ASSERT_TRUE(shown) << "the publish interval is not shown";
    const auto label = glyph_in_page(w, "publish");
    ASSERT_TRUE(label);
    EXPECT_LT(label->Max.x, shown->Min.x);
    click_at(*app, shown->GetCenter());
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* win : GImGui->Windows) {
      if (win->WasActive && (win->Flags & ImGuiWindowFlags_Popup)) list = win;
    }
    ASSERT_NE(list, nullptr) << "the publish interval opened no list";
    const ImRect frame(list->Pos, list->Pos + list->Size);
    // The field reaches from its label to its chevron, 10 points past the label's start.
    EXPECT_GE(frame.GetWidth(), 138 - 10) << "the list is narrower than its field";
    const auto one_second = drawn::find_text(frame, "1s");
    ASSERT_TRUE(one_second) << "the list shows no \"1 s\"";
    EXPECT_GE(one_second->Min.x - frame.Min.x, 8) << "the choice touches the list's left edge";
    EXPECT_GE(frame.Max.x - one_second->Max.x, 8) << "the choice touches the list's right edge";
    // The kit's list paints its own frame: its surface fill under the choices.
    const ImU32 surface = ui_kit::to_im_color(ui_kit::palette().surface);
    EXPECT_TRUE(std::any_of(list->DrawList->VtxBuffer.begin(), list->DrawList->VtxBuffer.end(),
                            [&](const ImDrawVert& v) { return v.col == surface; }))
        << "the list has no frame of its own";
    // The fixture has no session to change it on, and says so.
    click_at(*app, one_second->GetCenter());
    EXPECT_EQ(app->toast.title, "Cannot change the interval") << "picking 1 s asked for nothing";
  }
}

// The grid's rows, newest first, in the Trace page of a live connection.
struct TraceGrid {
  LiveBench bench;
  App& app = *bench.app;
  trace::TraceModel& model() { return app.wire.traces["wtp"]; }
  trace::TraceScopeState& scope() { return model().scope(std::nullopt); }
  std::string page_text() const {
    return drawn::text_in(ImRect(ImVec2(kActivityBar, kTopBar), ImGui::GetIO().DisplaySize));
  }
  const ImGuiWindow* window() const {
    for (const ImGuiWindow* w : GImGui->Windows) {
      if (w->WasActive && !w->Hidden && std::string_view(w->Name).find("/trace-gridwtp_") != std::string_view::npos)
        return w;
    }
    return nullptr;
  }
};

// With the newest first, messages that arrive push the rows down. The row under the pointer when
// the button goes down is the one selected: messages that came before the press have moved the
// rows already, and those that come between press and release wait for the release.
TEST(TraceGrid, TraceRowsHoldUnderThePointer) {
  enum class Arrive { BeforePress, WhilePressed };
  for (const ImVec2 size : {ImVec2(960, 640), ImVec2(1440, 900)}) {
    for (const Arrive when : {Arrive::BeforePress, Arrive::WhilePressed}) {
      SCOPED_TRACE(fmt::format("{}x{}, {}", size.x, size.y,
                               when == Arrive::BeforePress ? "arriving before the press" : "arriving while pressed"));
      kit_test::Kit kit(1.0f, size);
      TraceGrid t;
      t.app.nav.side_open = false;
      open(t.app, tab::Trace{"wtp"});
      const ImGuiWindow* grid = t.window();
      ASSERT_NE(grid, nullptr) << "the trace grid is not drawn; the page shows: " << t.page_text();
      // The third row from the top.
      const ImVec2 aim(grid->Pos.x + 120, grid->Pos.y + 2 * 24 + 12);
      ImGuiIO& io = ImGui::GetIO();
      io.MousePos = aim;
      run_frames(t.app, 2);
      const auto before = t.model().visible_rows(t.scope(), std::nullopt);
      ASSERT_GE(before->size(), 3u);
      if (when == Arrive::BeforePress) {
        t.bench.trace_read(4, "Intake.P101.Speed");
        run_frames(t.app, 2);
      }
      // The third row as the last frame drew it.
      const auto shown = t.model().visible_rows(t.scope(), std::nullopt);
      ASSERT_GE(shown->size(), 3u);
      const std::uint64_t aimed = (*shown)[2];
      io.MouseDown[0] = true;
      run_frames(t.app, 1);
      if (when == Arrive::WhilePressed) {
        t.bench.trace_read(4, "Intake.P101.Speed");
        run_frames(t.app, 1);
      }
      io.MouseDown[0] = false;
      run_frames(t.app, 2);
      ASSERT_TRUE(t.scope().selected_row.has_value());
      EXPECT_EQ(*t.scope().selected_row, aimed) << "the row aimed at was not the row selected";
      // Off the grid the new messages show at the top.
      io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
      run_frames(t.app, 2);
      const auto after = t.model().visible_rows(t.scope(), std::nullopt);
      EXPECT_EQ(after->size(), before->size() + 2) << "the messages that waited were not shown";
    }
  }
}

// A pointer that rests on the grid holds nothing: a message that arrives while it rests there,
// whether it only came to rest or a row was clicked and it stayed, shows at the top of the grid
// within two frames. Only Pause holds the rows, and the page says so.
TEST(TraceGrid, TraceFollowsUnderARestingPointer) {
  enum class Rest { Moved, AfterAClick };
  for (const ImVec2 size : {ImVec2(960, 640), ImVec2(1440, 900)}) {
    for (const Rest rest : {Rest::Moved, Rest::AfterAClick}) {
      SCOPED_TRACE(fmt::format("{}x{}, {}", size.x, size.y,
                               rest == Rest::Moved ? "the pointer moved onto a row" : "a row clicked"));
      kit_test::Kit kit(1.0f, size);
      TraceGrid t;
      t.app.nav.side_open = false;
      open(t.app, tab::Trace{"wtp"});
      const ImGuiWindow* grid = t.window();
      ASSERT_NE(grid, nullptr) << "the trace grid is not drawn; the page shows: " << t.page_text();
      ImGuiIO& io = ImGui::GetIO();
      io.MousePos = ImVec2(grid->Pos.x + 120, grid->Pos.y + 2 * 24 + 12);
      run_frames(t.app, 2);
      if (rest == Rest::AfterAClick) {
        io.MouseDown[0] = true;
        run_frames(t.app, 1);
        io.MouseDown[0] = false;
        run_frames(t.app, 1);
      }
      run_frames(t.app, 6);  // the pointer rests
      const ImRect rows(grid->Pos, grid->Pos + grid->Size);
      ASSERT_EQ(drawn::text_in(rows).find("s=Dosing"), std::string::npos);
      t.bench.trace_read(4, "Dosing");
      run_frames(t.app, 2);
      const std::string drawn = drawn::text_in(rows);
      const std::string status = t.page_text();
      const bool says_held = status.find("paused") != std::string::npos || status.find("held") != std::string::npos;
      EXPECT_TRUE(drawn.find("s=Dosing") != std::string::npos || says_held)
          << "the Read of Dosing that arrived under the resting pointer is not shown, and the page does not say "
             "the rows are held; the grid shows: "
          << drawn;
      // Three Reads and the new one, each with its answer: the count says all eight are shown.
      EXPECT_TRUE(status.find("8messages") != std::string::npos || says_held) << "the status row reads: " << status;
    }
  }
}

// A text cut to its room ends in "…" and no letter of it is cut by the edge.
TEST(OneLineTexts, CutTextsEndInAnEllipsis) {
  const std::string long_node = "Intake.P101.SpeedSetpoint.Readback.Filtered.Averaged.OverTenMinutes";
  kit_test::Kit kit(1.0f, ImVec2(960, 640));
  TraceGrid t;
  t.app.nav.side_open = true;
  t.bench.trace_read(4, long_node);
  open(t.app, tab::Trace{"wtp"});
  const ImGuiWindow* grid = t.window();
  ASSERT_NE(grid, nullptr) << "the trace grid is not drawn; the page shows: " << t.page_text();
  std::size_t ellipses = 0;
  for (const auto& g : drawn::glyphs()) {
    if (g.list != grid->DrawList) continue;
    EXPECT_FALSE(g.cut()) << "a letter cut at (" << g.quad.Min.x << "," << g.quad.Min.y << ") by the edge at "
                          << g.clip.Max.x;
    if (g.code == 0x2026) ++ellipses;
  }
  EXPECT_GT(ellipses, 0u) << "the summary of " << long_node << " does not end in an ellipsis";
}

}  // namespace lumvar::app::shell::shell_page_pointer_test
