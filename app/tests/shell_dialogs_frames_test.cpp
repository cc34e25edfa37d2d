// The connection dialog takes the engine's answers after it has drawn its frame: a frame that takes
// one must ask for the next (at the frame's end, as every flow that waits), or the window shows the
// old state until the user moves the pointer.

#include <gtest/gtest.h>

#include <algorithm>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "lumvar/app/shell/dialogs/connection_dialog.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell {
namespace shell_dialogs_frames_test {

const ImVec2 kScreen(1200, 800);

TEST(DialogFrames, AFrameThatTakesAnAnswerAsksForTheNext) {
  kit_test::Kit kit{1.0f, kScreen};
  FakeDesktop desktop;
  auto sink = std::make_shared<CommandSink>();
  auto app = make_app(desktop, sink);
  auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) kit.frame([&](ui_kit::Ui&) {
        if (!std::holds_alternative<std::monostate>(app->overlay) && !dialogs::draw_modal_dialogs(*app, kScreen)) {
          app->overlay = std::monostate{};
        }
        app->end_of_frame(std::nullopt, std::nullopt);
      });
  };
  app->overlay = overlay::NewConnection{};
  frames(2);
  const auto* open = std::get_if<overlay::ConnectionDialog>(&app->overlay);
  ASSERT_TRUE(open);
  auto dialog = open->state;
  dialog->form.url = "opc.tcp://srv:4840";
  dialog->pending_button = dialogs::PendingButton::GetEndpoints;
  frames(1);
  std::optional<opc_engine::RequestId> asked;
  for (const auto& c : sink->sent) {
    if (const auto* g = std::get_if<opc_engine::cmd::GetEndpoints>(&c)) asked = g->request;
  }
  ASSERT_TRUE(asked) << "no GetEndpoints was sent";
  ASSERT_TRUE(dialog->endpoints_request);

  opc_engine::EndpointOffer offer;
  offer.endpoint_url = "opc.tcp://srv:4840";
  opc_engine::EndpointsAnswer answer;
  answer.url = "opc.tcp://srv:4840";
  answer.endpoints = {offer};
  app->live->shared->store_answer(*asked, {0}, opc_engine::answer::Endpoints{answer});
  // The engine's own repaint brings this frame; it draws "Asking…", then takes the answer.
  desktop.repaints.clear();
  frames(1);
  ASSERT_FALSE(dialog->endpoints_request) << "the frame did not take the answer";
  EXPECT_TRUE(std::any_of(desktop.repaints.begin(), desktop.repaints.end(), [](double s) { return s <= 0.05; }))
      << "the frame that took the answer asked for no frame after it (" << desktop.repaints.size()
      << " repaints asked)";
}

}  // namespace shell_dialogs_frames_test
}  // namespace lumvar::app::shell
