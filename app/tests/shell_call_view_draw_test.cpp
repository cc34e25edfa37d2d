// The call view drawn in a headless frame: an answered call's result row lies inside the form's
// own frame, and both put their backgrounds under their text.

#include <gtest/gtest.h>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "lumvar/app/shell/dialogs/widgets.hpp"
#include "lumvar/app/shell/write/draw.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell::write {
namespace {

const opc_core::NodeId kMethod{2, std::string("Filtration.F201.StartBackwash")};
const opc_core::NodeId kObject{2, std::string("Filtration.F201")};

TEST(CallView, AnAnsweredCallDrawsItsResultInsideTheForm) {
  kit_test::Kit kit;
  FakeDesktop desktop;
  auto sink = std::make_shared<CommandSink>();
  auto app = make_app(desktop, sink);
  app->servers.servers = {ServerEntry{.key = "lab", .name = "Lab bench PLC", .url = "opc.tcp://lab:4840"}};
  MethodArgument out;
  out.name = "BackwashId";
  out.data_type = opc_core::NodeId{0, std::uint32_t{7}};
  app->writes.methods[NodeKey{"lab", kMethod}] = MethodLoaded{{}, {out}, "Starts a backwash cycle.", true, true};
  const CallViewInput in{"lab", kObject, std::string("Filter F-201"), kMethod, std::string("StartBackwash")};
  const auto draw = [&](ui_kit::Ui&) { call_view(*app, ImVec2(0, 0), ImVec2(1200, 800), in); };
  kit.frame(draw);

  // Answered well and answered refused: each result row is drawn on its own layers within the
  // form's (a second split of one draw list aborts the program).
  for (const std::uint32_t status : {0u, 0x80AB0000u}) {
    call_form_state(app->writes, "lab", kMethod).outcome = CallOutcome{.status = status, .duration_ms = 22};
    kit.frame(draw);
    kit.frame(draw);
  }
  EXPECT_TRUE(sink->sent.empty()) << "drawing the form sends nothing";
}

TEST(CallView, ANoticeDrawnInsideAnotherSplitKeepsItsOwnLayers) {
  kit_test::Kit kit;
  bool drawn = false;
  kit.frame([&](ui_kit::Ui& ui) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    dialogs::section_notice(ui, "**The server does not trust OPC Lumvar yet.**",
                            [&](ui_kit::Ui& inner) { drawn = inner.available_width() > 0; });
    dl->ChannelsSetCurrent(0);
    dl->ChannelsMerge();
  });
  EXPECT_TRUE(drawn);
}

// A confirmation of a setpoint write, waiting for the user.
PendingWrite setpoint_write() {
  PendingWrite w;
  w.connection.key = "wtp";
  w.connection.name = "WTP SCADA";
  w.display_name = w.short_name = "Setpoint";
  w.node_text = "ns=2;s=SP";
  w.before = "1.0";
  w.written = "2.0";
  return w;
}

// The space between the card's last row and its footer: at least 0 (the rows do not run into the
// footer) and at most 32 (no blank band under them).
void expect_fitted(const WriteState& ws) {
  const float gap = ws.write_footer_top - ws.write_rows_bottom;
  EXPECT_GE(gap, 0) << "the rows run into the footer";
  EXPECT_LE(gap, 32) << "blank under the rows";
}

// An open write confirmation waiting for the user asks for no frames of its own.
TEST(WriteConfirmation, AnIdleConfirmationDoesNotRepaint) {
  kit_test::Kit kit;
  FakeDesktop desktop;
  auto app = make_app(desktop, std::make_shared<CommandSink>());
  app->writes.pending = setpoint_write();
  const auto draw = [&](ui_kit::Ui&) { confirmation_windows(*app, ImVec2(1200, 800)); };
  for (int i = 0; i < 3; ++i) kit.frame(draw);
  ASSERT_TRUE(app->writes.pending);
  EXPECT_TRUE(desktop.repaints.empty());
}

// The write card ends under its rows: its footer follows the last row, with no blank band
// between them, on a screen with room for a taller card. Rows that change (the answer's lines)
// are fitted in the frame that shows them, as the window draws no other frame until input.
TEST(WriteConfirmation, TheCardEndsUnderItsRows) {
  kit_test::Kit kit;
  FakeDesktop desktop;
  auto app = make_app(desktop, std::make_shared<CommandSink>());
  app->writes.pending = setpoint_write();
  const auto draw = [&](ui_kit::Ui&) { confirmation_windows(*app, ImVec2(1200, 800)); };
  for (int i = 0; i < 3; ++i) kit.frame(draw);
  expect_fitted(app->writes);

  for (int i = 0; i < 3; ++i) {
    app->writes.pending->lines.push_back(ResultLine{{{SegmentKind::Plain, "Read back 2.0: as written"}}, 1});
  }
  // One frame as the window runs it: a pass the kit discards is run again at once.
  for (int pass = 0; pass < 3 && kit.frame(draw); ++pass) {
  }
  expect_fitted(app->writes);
}

}  // namespace
}  // namespace lumvar::app::shell::write
