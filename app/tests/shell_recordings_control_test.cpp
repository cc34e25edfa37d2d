#include <gtest/gtest.h>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/shell/recordings/control.hpp"
#include "shell_fakes.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::shell {
namespace {

namespace rec = opc_engine::recording;
using opc_engine::ConnId;

struct Recording : ::testing::Test {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  lumvar::app::testing::TempFolder temp;
  std::shared_ptr<rec::RecordingStatus> status;

  void SetUp() override {
    app->wire.recordings.root = temp.path();
    app->live->views.push_back({"wtp", ConnId{1}});
    opc_engine::ConnectionRecord r;
    r.conn = ConnId{1};
    r.state = opc_engine::ConnState::Connected;
    app->live->shared->records.push_back(std::move(r));
  }
  // The engine takes the recording: a status entry started now.
  void engine_starts() {
    status = std::make_shared<rec::RecordingStatus>();
    status->started = std::chrono::system_clock::now() + std::chrono::milliseconds(1);
    status->state = rec::RecordingState::Recording;
    rec::RunningRecording running;
    running.status = status;
    std::lock_guard lock(app->live->shared->recordings_mutex);
    app->live->shared->recordings.emplace_back(ConnId{1}, std::move(running));
  }
  void poll() { poll_recording_status(*app, {}); }
  std::string toast() const { return app->toast.title + " / " + app->toast.detail; }
  std::size_t sent_of(std::size_t index) const {
    return static_cast<std::size_t>(std::count_if(sink->sent.begin(), sink->sent.end(),
                                                  [&](const auto& c) { return c.index() == index; }));
  }
  static constexpr std::size_t kStart = 31, kStop = 32;
};

TEST_F(Recording, StartsOnlyOnceTheEngineTakesItAndStopsOnce) {
  start_recording(*app, std::string("wtp"));
  ASSERT_EQ(sent_of(kStart), 1u);
  const auto& start = std::get<opc_engine::cmd::StartRecording>(sink->sent.back());
  EXPECT_EQ(start.root, temp.path());
  EXPECT_TRUE(start.name.starts_with("wtp-")) << start.name;
  EXPECT_EQ(start.name.size(), 14u);
  EXPECT_EQ(app->toast.title, "");  // nothing announced before the engine took it
  poll();
  EXPECT_TRUE(app->wire.recordings.active);
  engine_starts();
  poll();
  EXPECT_EQ(app->toast.title, "Recording WTP SCADA");

  // Another connection's key is refused while one runs.
  start_recording(*app, std::string("lab"));
  EXPECT_EQ(toast(), fmt::format("A recording is running / Stop {} first: one recording at a time.", start.name));
  // The toolbar toggle stops it, once.
  start_recording(*app, std::nullopt);
  start_recording(*app, std::nullopt);
  EXPECT_EQ(sent_of(kStop), 1u);
  status->state = rec::RecordingState::Saved;
  poll();
  EXPECT_FALSE(app->wire.recordings.active);
  EXPECT_EQ(toast(), "Recording saved / Values to CSV, service calls to .pcapng");
  EXPECT_TRUE(app->wire.recordings.scan);  // the list is read again
}

// The frame shows the notices queued for it before its upkeep: a recording that ends in that frame
// is told after them, so its notice is the one left on screen.
TEST_F(Recording, TheFrameShowsQueuedNoticesBeforeTheRecordingsPoll) {
  kit_test::Kit kit;
  start_recording(*app, std::string("wtp"));
  engine_starts();
  poll();
  start_recording(*app, std::nullopt);
  status->state = rec::RecordingState::Saved;
  app->notices.push_back(Notice{"Queued before the frame", "", ""});
  ImGui::NewFrame();
  ui_kit::begin_frame();
  run_frame(*app);
  ui_kit::end_frame();
  ImGui::Render();
  EXPECT_EQ(app->toast.title, "Recording saved");
}

TEST_F(Recording, LosingDataIsToldOnceAndGapsAtTheEnd) {
  start_recording(*app, std::string("wtp"));
  engine_starts();
  poll();
  status->dropped_values = 2;
  poll();
  EXPECT_EQ(app->toast.title, "The recording is losing data");
  app->toast.title.clear();
  status->dropped_values = 3;
  poll();
  EXPECT_EQ(app->toast.title, "");
  status->state = rec::RecordingState::Saved;
  poll();
  EXPECT_EQ(toast(), "Recording saved with gaps / 3 values and 0 chunks did not fit in the writer's queue.");
}

TEST_F(Recording, ARefusedStartIsReported) {
  start_recording(*app, std::string("wtp"));
  app->live->shared->push_error(ConnId{1}, opc_engine::StackError::of("conn-1 is already being recorded"));
  poll();
  EXPECT_FALSE(app->wire.recordings.active);
  EXPECT_EQ(toast(), "The recording did not start / conn-1 is already being recorded");
}

TEST_F(Recording, AStartTheEngineNeverTakesEndsAfterFiveSeconds) {
  start_recording(*app, std::string("wtp"));
  app->ui_time = 4.9;
  poll();
  EXPECT_TRUE(app->wire.recordings.active);
  app->ui_time = 5.1;
  poll();
  EXPECT_FALSE(app->wire.recordings.active);
  EXPECT_EQ(toast(), "The recording did not start / The engine did not take it: the session may have ended.");
}

TEST_F(Recording, ADisconnectedSessionStopsTheRecording) {
  start_recording(*app, std::string("wtp"));
  engine_starts();
  poll();
  app->live->shared->records[0].state = opc_engine::ConnState::Closed;
  poll();
  EXPECT_EQ(sent_of(kStop), 1u);
  EXPECT_TRUE(app->wire.recordings.active->stopping);
}

TEST_F(Recording, Refusals) {
  app->live->shared->records[0].state = opc_engine::ConnState::Reconnecting;
  start_recording(*app, std::string("wtp"));
  EXPECT_EQ(toast(), "Cannot record / Connect to the server first: a recording needs a live session.");
  start_recording(*app, std::string("lab"));
  EXPECT_EQ(toast(), "Cannot record / lab has no session to record.");
  for (auto& s : app->servers.servers) s.not_ready = true;
  start_recording(*app, std::nullopt);
  EXPECT_EQ(toast(), "No session to record / Connect to a server first.");
  EXPECT_EQ(sent_of(kStart), 0u);

  FakeDesktop d2;
  auto fixture = make_app(d2);
  start_recording(*fixture, std::string("wtp"));
  EXPECT_EQ(fixture->toast.title + " / " + fixture->toast.detail,
            "Cannot record / The fixture has no session to record. Run without OPC_LUMVAR_FIXTURE.");
}

}  // namespace
}  // namespace lumvar::app::shell

namespace lumvar::app::shell {
namespace {

TEST(WireActions, AMessageHandedToTheDecoderOpensItsPage) {
  FakeDesktop desktop;
  auto app = make_app(desktop);
  app->queue(action::OpenInChunkDecoder{decoder::sample_text(decoder::kHello)});
  app->apply_actions();
  ASSERT_NE(app->nav.active_tab(), nullptr);
  EXPECT_TRUE(std::holds_alternative<tab::Decoder>(*app->nav.active_tab()));
  EXPECT_EQ(app->wire.decoder.sample, decoder::kTyped);
  const auto& list = std::get<std::vector<opc_core::PastedMessage>>(app->wire.decoder.result);
  EXPECT_EQ(decoder::message_label(list.at(0)), "HEL");
}

TEST(WireActions, ClosingARecordingTabDropsItsLoad) {
  FakeDesktop desktop;
  auto app = make_app(desktop);
  app->queue(action::OpenTab{tab::Recording{"kept"}});
  app->apply_actions();
  app->wire.recordings.open.emplace("kept", recordings::Failed{"x"});
  app->wire.recordings.open.emplace("closed", recordings::Failed{"y"});
  poll_recording_status(*app, {});
  EXPECT_EQ(app->wire.recordings.open.size(), 1u);
  EXPECT_TRUE(app->wire.recordings.open.contains("kept"));
}

}  // namespace
}  // namespace lumvar::app::shell
