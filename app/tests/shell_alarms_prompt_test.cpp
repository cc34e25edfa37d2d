// Acknowledge through the condition inspector and its confirmation prompt, driven by the whole
// frame headless as a user drives it: the comment typed, the inspector's button, the prompt's
// buttons, its Close and Escape, and the engine's answers. A connection of the user's own marked
// as a live plant asks before it sends, with the condition's name typed; any other sends at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "drawn_text.hpp"
#include "lumvar/app/shell/alarms/actions.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/dialogs/prompts.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "shell_fakes.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/inspector.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell {
namespace shell_alarms_prompt_test {

using opc_core::NodeId;

// A connected server with its event subscription and one unacknowledged condition.
opc_engine::ConnectionRecord tank_alarm_record() {
  opc_engine::ConnectionRecord r;
  r.conn = {1};
  r.state = opc_engine::ConnState::Connected;
  opc_engine::EventSubscriptionRecord sub;
  sub.sub = {7};
  sub.state = opc_engine::LifecycleState::Active;
  sub.notifier = NodeId{0, std::uint32_t{2253}};
  sub.server_subscription_id = 3;
  r.event_subscriptions.push_back(sub);
  opc_engine::ConditionRecord c;
  c.condition_id = NodeId{2, std::string("Storage.T301.LevelHigh")};
  c.source_node = NodeId{2, std::string("Storage.T301")};
  c.source_name = "Tank T-301";
  c.condition_name = "LevelHigh";
  c.message = "Tank T-301 level high";
  c.event_type = NodeId{0, std::uint32_t{9482}};
  c.event_id = {1, 2, 3, 4, 5, 6, 7, 8};
  c.severity = 700;
  c.active = opc_engine::TriState::True;
  c.acked = opc_engine::TriState::False;
  c.confirmed = opc_engine::TriState::False;
  c.sub = sub.sub;
  r.conditions.put(c);
  return r;
}

struct Box {
  ImVec2 min{FLT_MAX, FLT_MAX}, max{-FLT_MAX, -FLT_MAX};
  bool empty() const { return min.x > max.x; }
  ImVec2 centre() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
};

// The box around the vertices of colour `c` in the window's draw list that `keep` accepts.
template <class Keep>
Box painted(ImGuiWindow* w, ui_kit::Color32 c, Keep keep) {
  Box b;
  if (!w || !w->WasActive) return b;
  const ImU32 col = ui_kit::to_im_color(c);
  for (const auto& v : w->DrawList->VtxBuffer) {
    if (v.col != col || !keep(v.pos)) continue;
    b.min = ImVec2(std::min(b.min.x, v.pos.x), std::min(b.min.y, v.pos.y));
    b.max = ImVec2(std::max(b.max.x, v.pos.x), std::max(b.max.y, v.pos.y));
  }
  return b;
}
Box painted(ImGuiWindow* w, ui_kit::Color32 c) {
  return painted(w, c, [](ImVec2) { return true; });
}

class AcknowledgePrompt : public ::testing::Test {
 protected:
  kit_test::Kit kit{1.0f, ImVec2(1440, 900)};
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);

  void SetUp() override {
    app->store.profiles[0].safety.live_plant = true;
    app->live->views.push_back({"wtp", {1}});
    app->live->shared->records.push_back(tank_alarm_record());
    app->queue(action::OpenTab{tab::Alarms{"wtp"}});
    app->apply_actions();
    frames(3);
  }

  void frames(int n = 1) { run_frames(*app, n); }
  // A click as the window makes it, then the pointer off every control again.
  void click(ImVec2 at) {
    click_at(*app, at);
    kit.mouse(ImVec2(5, 450), false);
    frames(1);
  }
  void type(std::string_view text) {
    for (char ch : text) kit.io().AddInputCharacter(static_cast<unsigned>(ch));
    frames(2);
  }

  // The inspector's Acknowledge button: the lowest accent fill in the panel's body (the comment
  // field above it, once focused, is outlined in the accent too).
  std::optional<ImVec2> inspector_button() {
    const auto p = ui_kit::inspector_placement(ui_kit::id_of("cond-inspectorwtp"));
    if (!p) return std::nullopt;
    ImGuiWindow* body = ImGui::FindWindowByID(p->body_window);
    const Box all = painted(body, ui_kit::palette().accent);
    if (all.empty()) return std::nullopt;
    const Box b = painted(body, ui_kit::palette().accent, [&](ImVec2 v) { return v.y > all.max.y - 16; });
    return ImVec2(b.centre().x, all.max.y - 10);
  }
  const dialogs::ConditionPrompt* prompt() const {
    const auto* open = std::get_if<overlay::ConditionPrompt>(&app->overlay);
    return open ? open->state.get() : nullptr;
  }
  // The prompt's card (its panel fill), and in it the main button (the danger fill of its foot).
  Box card() { return painted(ImGui::FindWindowByName("acknowledge"), ui_kit::palette().panel); }
  std::optional<Box> prompt_main_button() {
    const Box c = card();
    if (c.empty()) return std::nullopt;
    const Box b = painted(ImGui::FindWindowByName("acknowledge"), ui_kit::palette().danger,
                          [&](ImVec2 v) { return v.y > c.max.y - 56; });
    if (b.empty()) return std::nullopt;
    return b;
  }
  // Asks through the inspector with the comment typed there; true when the prompt opened.
  bool ask() {
    const auto at = inspector_button();
    if (!at) return false;
    click(*at);
    return prompt() != nullptr;
  }
  std::size_t acknowledges_sent() const {
    return static_cast<std::size_t>(std::count_if(sink->sent.begin(), sink->sent.end(), [](const auto& c) {
      return std::holds_alternative<opc_engine::cmd::Acknowledge>(c);
    }));
  }
  void answer_last(std::uint32_t status) {
    const auto& ack = std::get<opc_engine::cmd::Acknowledge>(sink->sent.back());
    app->live->shared->answers.emplace(
        ack.request, opc_engine::AnswerEntry{opc_engine::answer::ConditionDone{opc_core::StatusCode{status}, {}, {}},
                                             {}, {}, {1}});
    frames(2);
  }
};

// The window's loop sleeps until input or the next frame asked for; a prompt that asked for a frame
// after every frame kept the loop from ever reading input again (its buttons, Return and Escape
// did nothing). Only the live plant's guard field takes the keyboard, once.
TEST_F(AcknowledgePrompt, AnOpenPromptStopsAskingForFrames) {
  alarms::ConditionMethodRequest request;
  request.connection_id = "wtp";
  request.condition_id = NodeId{2, std::string("Storage.T301.LevelHigh")};
  request.event_id = {1, 2, 3, 4, 5, 6, 7, 8};
  request.source_name = "Tank T-301";
  request.display_name = "LevelHigh";
  dialogs::open_condition_prompt(*app, request);
  ASSERT_NE(prompt(), nullptr);
  frames(4);  // the card measures its body, then settles
  desktop.repaints.clear();
  frames(6);
  ASSERT_NE(prompt(), nullptr);
  const auto now = std::count_if(desktop.repaints.begin(), desktop.repaints.end(), [](double s) { return s <= 0.0; });
  EXPECT_EQ(now, 0) << "the open prompt asked for the next frame at once in " << now << " of 6 frames";
}

TEST_F(AcknowledgePrompt, ThePromptSendsWithTheCommentAndKeepsItUntilGood) {
  const auto button = inspector_button();
  ASSERT_TRUE(button) << "the inspector shows no Acknowledge button";
  // The comment field lies above the button's row.
  click(ImVec2(button->x - 120, button->y - 36));
  type("checked");

  ASSERT_TRUE(ask());
  EXPECT_EQ(dialogs::condition_prompt_title(*prompt()), "Acknowledge Tank T-301 on WTP SCADA?");
  EXPECT_EQ(prompt()->request.comment, "checked");
  frames(2);
  tap_key(*app, ImGuiKey_Escape);
  EXPECT_EQ(prompt(), nullptr) << "Escape did not close the prompt";

  ASSERT_TRUE(ask());
  EXPECT_EQ(prompt()->request.comment, "checked") << "closing with Escape kept the comment";
  const Box c = card();
  ASSERT_FALSE(c.empty());
  click(ImVec2(c.max.x - 24, c.min.y + 24));  // the header's Close
  EXPECT_EQ(prompt(), nullptr) << "Close did not close the prompt";
  EXPECT_EQ(acknowledges_sent(), 0u);

  ASSERT_TRUE(ask());
  EXPECT_EQ(prompt()->request.comment, "checked") << "closing with Close kept the comment";
  type("LevelHigh");
  auto go = prompt_main_button();
  ASSERT_TRUE(go);
  click(go->centre());
  EXPECT_EQ(prompt(), nullptr) << "the prompt's Acknowledge did not close it";
  ASSERT_EQ(acknowledges_sent(), 1u) << "the prompt's Acknowledge sent nothing";
  EXPECT_EQ(std::get<opc_engine::cmd::Acknowledge>(sink->sent.back()).comment, "checked");
  answer_last(0x809A0000u);  // Bad_EventIdUnknown: refused
  EXPECT_EQ(app->toast.title, "Acknowledge refused");

  ASSERT_TRUE(ask());
  EXPECT_EQ(prompt()->request.comment, "checked") << "the refusal kept the comment";
  type("LevelHigh");
  go = prompt_main_button();
  ASSERT_TRUE(go);
  // Cancel is the ghost button left of the main one.
  click(ImVec2(go->min.x - 40, go->centre().y));
  EXPECT_EQ(prompt(), nullptr) << "Cancel did not close the prompt";
  EXPECT_EQ(acknowledges_sent(), 1u);

  ASSERT_TRUE(ask());
  type("LevelHigh");
  go = prompt_main_button();
  ASSERT_TRUE(go);
  click(go->centre());
  ASSERT_EQ(acknowledges_sent(), 2u);
  answer_last(0);
  EXPECT_EQ(app->toast.title, "Acknowledged");
  ASSERT_TRUE(ask());
  EXPECT_EQ(prompt()->request.comment, "") << "the comment the server took is cleared";
}

// Only a live plant asks: a connection that confirms its writes (the default) sends the
// Acknowledge at once, and on a live plant Return in the guard, with the condition's name typed,
// sends as the prompt's button does.
TEST_F(AcknowledgePrompt, OnlyALivePlantAsksAndReturnInItsGuardSends) {
  app->store.profiles[0].safety.live_plant = false;
  ASSERT_TRUE(app->store.profiles[0].safety.confirm_writes);
  const auto button = inspector_button();
  ASSERT_TRUE(button) << "the inspector shows no Acknowledge button";
  click(*button);
  EXPECT_EQ(prompt(), nullptr) << "a connection that is no live plant asked before it sent";
  ASSERT_EQ(acknowledges_sent(), 1u) << "the inspector's Acknowledge sent nothing";
  answer_last(0);

  app->store.profiles[0].safety.live_plant = true;
  ASSERT_TRUE(ask()) << "a live plant sent without asking";
  type("LevelHigh");
  tap_key(*app, ImGuiKey_Enter);
  EXPECT_EQ(prompt(), nullptr) << "Return with the condition's name typed left the prompt open";
  EXPECT_EQ(acknowledges_sent(), 2u) << "Return with the condition's name typed sent nothing";
}

// The prompt's icons stand clear of its letters: the live plant's warning beside the sentence that
// names the plant and the word to type, whether the sentence takes one line or wraps onto more.
TEST_F(AcknowledgePrompt, IconsKeepClearOfTheLivePlantSentence) {
  const char* const names[] = {"Line 9 PLC", "Clearwater basin high-lift pumping station, line 9 PLC"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    app->store.profiles[0].name = name;
    ++app->live->changes;
    frames(2);
    ASSERT_TRUE(ask()) << "a live plant sent without asking";
    frames(2);
    const ImGuiWindow* card = ImGui::FindWindowByName("acknowledge");
    ASSERT_NE(card, nullptr);
    std::vector<drawn::Glyph> icons, letters;
    for (const auto& g : drawn::glyphs()) {
      if (g.list != card->DrawList || !g.shown()) continue;
      (g.code >= 0xE000 && g.code <= 0xF8FF ? icons : letters).push_back(g);
    }
    ASSERT_FALSE(icons.empty()) << "the prompt draws no icon";
    const std::string sentence = drawn::text_in(ImRect(card->Pos, card->Pos + card->Size));
    ASSERT_NE(sentence.find("isaliveplant"), std::string::npos) << "the prompt reads: " << sentence;
    for (const auto& icon : icons) {
      const ImRect ink(icon.quad.Min + ImVec2(1, 1), icon.quad.Max - ImVec2(1, 1));
      for (const auto& letter : letters) {
        std::string ch;
        drawn::append_utf8(ch, letter.code);
        EXPECT_FALSE(ink.Overlaps(letter.quad))
            << "the icon U+" << std::hex << icon.code << std::dec << " at (" << icon.quad.Min.x << "," << icon.quad.Min.y
            << ") is drawn over the letter \"" << ch << "\" at (" << letter.quad.Min.x << "," << letter.quad.Min.y
            << ")";
      }
    }
    app->overlay = std::monostate{};
    frames(2);
  }
}

}  // namespace shell_alarms_prompt_test
}  // namespace lumvar::app::shell
