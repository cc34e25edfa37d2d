/*
 * Drives the shell's recording controls with fakes for the desktop and the engine. start_recording
 * puts commands into a sink, the tests write the engine's side into app->live->shared, and
 * poll_recording_status turns what it finds there into toasts, the active recording and a request
 * to read the list again. A RecordingStatus shared by both sides carries the progress, so a change
 * to it shows only after the next poll or frame. One test runs a real recorder and reader to
 * follow units from the items grid to the manifest and the chart. The last tests go through the
 * action queue, which takes effect at apply_actions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "lumvar/app/shell/chart/plot_model.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/shell/items/rows.hpp"
#include "lumvar/app/shell/recordings/control.hpp"
#include "lumvar/app/shell/recordings/reader.hpp"
#include "opc_core/node_id_text.hpp"
#include "shell_fakes.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::shell {
namespace {

namespace rec = opc_engine::recording;
using opc_engine::ConnId;

// The app is built from desktop and sink, so both have to be declared before it: members are
// initialised in the order of declaration. The test keeps its own pointer to the sink to read the
// commands the app sent.
struct Recording : ::testing::Test {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  lumvar::app::testing::TempFolder temp;
  std::shared_ptr<rec::RecordingStatus> status;

  // The view ties the key "wtp" to connection 1 and the record gives that connection its state.
  // start_recording is refused without a session for the key, and also while the state is
  // Reconnecting.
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
    // The extra millisecond puts the start after the request just made, even when both fall on the
    // same clock tick.
    status->started = std::chrono::system_clock::now() + std::chrono::milliseconds(1);
    status->state = rec::RecordingState::Recording;
    rec::RunningRecording running;
    running.status = status;
    std::lock_guard lock(app->live->shared->recordings_mutex);
    // Only the RunningRecording is moved away. The fixture's status still points to the same
    // object, which is how a test later reports dropped values or the end of the recording.
    app->live->shared->recordings.emplace_back(ConnId{1}, std::move(running));
  }
  void poll() { poll_recording_status(*app, {}); }
  std::string toast() const { return app->toast.title + " / " + app->toast.detail; }
  std::size_t sent_of(std::size_t index) const {
    return static_cast<std::size_t>(std::count_if(sink->sent.begin(), sink->sent.end(),
                                                  [&](const auto& c) { return c.index() == index; }));
  }
  // These are positions in the command variant, compared with index(). They have to be changed
  // when an alternative is added or removed in front of them, or sent_of counts other commands.
  static constexpr std::size_t kStart = 31, kStop = 32;
};

TEST_F(Recording, StartsOnlyOnceTheEngineTakesItAndStopsOnce) {
  start_recording(*app, std::string("wtp"));
  ASSERT_EQ(sent_of(kStart), 1u);
  // This refers to a command held in sink->sent, and a later send may move it. The last use of
  // start comes before the stop is sent.
  const auto& start = std::get<opc_engine::cmd::StartRecording>(sink->sent.back());
  EXPECT_EQ(start.root, temp.path());
  EXPECT_TRUE(start.name.starts_with("wtp-")) << start.name;
  EXPECT_EQ(start.name.size(), 14u);
  EXPECT_EQ(app->toast.title, "");  // nothing announced before the engine took it
  poll();
  // active is set from the request on, so it alone does not mean that the engine is recording; the
  // toast waits for the status entry.
  EXPECT_TRUE(app->wire.recordings.active);
  engine_starts();
  poll();
  EXPECT_EQ(app->toast.title, "Recording WTP SCADA");

  // Another connection's key is refused while one runs.
  start_recording(*app, std::string("lab"));
  EXPECT_EQ(toast(), fmt::format("A recording is running / Stop {} first: one recording at a time.", start.name));
  // The toolbar toggle stops it, once.
  start_recording(*app, std::nullopt);
  // The first call already asked for the stop, and the recording stays active until its status
  // says Saved. The second call therefore finds it stopping and sends nothing.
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
  // There is no poll after this change, so the frame below is the first to see the end of the
  // recording.
  status->state = rec::RecordingState::Saved;
  app->notices.push_back(Notice{"Queued before the frame", "", ""});
  run_frames(*app, 1);
  EXPECT_EQ(app->toast.title, "Recording saved");
}

TEST_F(Recording, LosingDataIsToldOnceAndGapsAtTheEnd) {
  start_recording(*app, std::string("wtp"));
  engine_starts();
  poll();
  status->dropped_values = 2;
  poll();
  EXPECT_EQ(app->toast.title, "The recording is losing data");
  // Clearing the title makes a repeated warning visible: the rise from 2 to 3 dropped values must
  // leave it empty.
  app->toast.title.clear();
  status->dropped_values = 3;
  poll();
  EXPECT_EQ(app->toast.title, "");
  status->state = rec::RecordingState::Saved;
  poll();
  // The count is the total held by the status, 3, and not the sum of the two values the test set.
  EXPECT_EQ(toast(), "Recording saved with gaps / 3 values and 0 chunks did not fit in the writer's queue.");
}

TEST_F(Recording, ARefusedStartIsReported) {
  start_recording(*app, std::string("wtp"));
  // The engine has not taken the recording yet, so an error on the same connection is read as the
  // answer to the pending start. Its text becomes the toast's detail.
  app->live->shared->push_error(ConnId{1}, opc_engine::StackError::of("conn-1 is already being recorded"));
  poll();
  EXPECT_FALSE(app->wire.recordings.active);
  EXPECT_EQ(toast(), "The recording did not start / conn-1 is already being recorded");
}

TEST_F(Recording, AStartTheEngineNeverTakesEndsAfterFiveSeconds) {
  start_recording(*app, std::string("wtp"));
  // The wait is measured on ui_time, which the test sets itself, so nothing sleeps: at 4.9 the
  // start is still pending, at 5.1 it is given up.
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
  // Sending the stop does not end the recording here. It stays active, marked as stopping, until
  // the status reports how it ended.
  EXPECT_TRUE(app->wire.recordings.active->stopping);
}

// Deleting the connection that is recording ends the recording in the engine: the window follows
// it to its end, lists it and says so, instead of dropping it without a word.
struct RecordingEndsAsItsCauseSays : Recording {};

TEST_F(RecordingEndsAsItsCauseSays, TheWindowTellsOfTheRecordingOfADeletedConnection) {
  start_recording(*app, std::string("wtp"));
  engine_starts();
  poll();
  // View and record both go, so nothing of the connection is left to look up. The entry in
  // shared->recordings stays, and the window follows the recording through that.
  app->live->views.clear();
  app->live->shared->records.clear();
  poll();
  ASSERT_TRUE(app->wire.recordings.active) << "the recording was forgotten while it was being saved";
  EXPECT_EQ(sent_of(kStop), 0u);  // the engine ended it with the connection
  status->state = rec::RecordingState::Saved;
  poll();
  EXPECT_FALSE(app->wire.recordings.active);
  EXPECT_EQ(toast(), "Recording saved / The connection was deleted, which ended its recording. Values to CSV, "
                     "service calls to .pcapng");
  EXPECT_TRUE(app->wire.recordings.scan) << "the Recordings rail is not read again";
}

// The prompt before the deletion says what the notice after it tells: the recording ends with it.
TEST_F(RecordingEndsAsItsCauseSays, ThePromptToDeleteTheRecordedConnectionSaysItsRecordingEnds) {
  start_recording(*app, std::string("wtp"));
  engine_starts();
  poll();
  // The text is made now, while active holds a value; the last case below ends the recording and
  // empties it.
  const std::string ends = fmt::format("The recording of it ({}) ends now and is saved.", app->wire.recordings.active->name);
  struct Case {
    const char* what;
    std::function<void()> before;
    const char* key;
    std::string said;  // empty: the prompt speaks of no recording
  };
  // The cases share one app and build on each other: the third stops the recording and the fourth
  // saves it. In another order the first case would find no running recording to speak of.
  const Case cases[] = {
      {"the recorded connection", [] {}, "wtp", ends},
      {"another connection", [] {}, "lab", ""},
      {"the recorded connection while its recording is saved", [&] { start_recording(*app, std::nullopt); }, "wtp", ""},
      {"the recorded connection once its recording is saved", [&] {
         status->state = rec::RecordingState::Saved;
         poll();
       }, "wtp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    app->queue(action::AskDeleteConnection{c.key});
    app->apply_actions();
    const auto* ask = std::get_if<overlay::ConfirmPrompt>(&app->overlay);
    ASSERT_NE(ask, nullptr);
    if (c.said.empty()) {
      EXPECT_EQ(ask->body.find("recording"), std::string::npos) << ask->body;
    } else {
      EXPECT_NE(ask->body.find(c.said), std::string::npos) << ask->body;
    }
  }
  EXPECT_FALSE(app->wire.recordings.active);
}

TEST_F(Recording, Refusals) {
  app->live->shared->records[0].state = opc_engine::ConnState::Reconnecting;
  start_recording(*app, std::string("wtp"));
  EXPECT_EQ(toast(), "Cannot record / Connect to the server first: a recording needs a live session.");
  start_recording(*app, std::string("lab"));
  EXPECT_EQ(toast(), "Cannot record / lab has no session to record.");
  // With no key given, a server has to be chosen from the list. Marking each one as not ready
  // leaves none to choose, which has a message of its own.
  for (auto& s : app->servers.servers) s.not_ready = true;
  start_recording(*app, std::nullopt);
  EXPECT_EQ(toast(), "No session to record / Connect to a server first.");
  EXPECT_EQ(sent_of(kStart), 0u);

  FakeDesktop d2;
  // Without a sink the app runs on fixture data, and the start is refused even for a key that is
  // listed.
  auto fixture = make_app(d2);
  start_recording(*fixture, std::string("wtp"));
  EXPECT_EQ(fixture->toast.title + " / " + fixture->toast.detail,
            "Cannot record / The fixture has no session to record. Run without OPC_LUMVAR_FIXTURE.");
}

// A live connection whose items' units came from the server: the units the items grid shows are
// handed to the recorder with the start, land in the manifest, and come back with the recording,
// so its chart has a unit column and tells mixed units apart.
TEST(RecordingUnits, TheManifestHoldsTheUnitsTheGridShows) {
  FakeDesktop desktop;
  auto sink = std::make_shared<CommandSink>();
  auto app = make_app(desktop, sink);
  lumvar::app::testing::TempFolder temp;
  app->wire.recordings.root = temp.path();
  const opc_core::NodeId speed{2, std::string("Intake.P101.Speed")}, current{2, std::string("Intake.P101.MotorCurrent")},
      running{2, std::string("Intake.P101.Running")};
  ConnectionView view{"wtp", ConnId{1}};
  view.meta.items[speed].units = "r/min";
  view.meta.items[current].units = "A";
  view.meta.items[running].units = "";
  app->live->views.push_back(view);
  opc_engine::ConnectionRecord r;
  r.conn = ConnId{1};
  r.state = opc_engine::ConnState::Connected;
  // The nodes' namespace index 2 counts from zero in this table, so it stands for
  // "urn:lumvar:sim".
  r.namespaces = {"http://opcfoundation.org/UA/", "urn:wtp", "urn:lumvar:sim"};
  opc_engine::SubscriptionRecord sub;
  sub.sub = opc_engine::SubId{1};
  sub.state = opc_engine::LifecycleState::Active;
  std::uint32_t handle = 0;
  using Named = std::pair<opc_core::NodeId, std::string>;
  for (const auto& [node, name] : {Named{speed, "Speed"}, Named{current, "MotorCurrent"}, Named{running, "Running"}}) {
    opc_engine::ItemRecord item;
    item.handle = opc_engine::ItemHandle{++handle};
    item.node = node;
    item.display_name = name;
    sub.items.push_back(item);
  }
  r.subscriptions.push_back(sub);
  // The record is copied, not moved, because its subscriptions and namespaces are used again below
  // for the grid and the recorder.
  app->live->shared->records.push_back(r);
  app->refresh_server_list();

  // What the grid shows.
  items::RowStore store;
  items::RowContext ctx{ConnId{1}, &app->live->views[0].meta.items};
  const auto grid = items::subscription_rows(r.subscriptions[0], "Overview", ctx, store, 0, std::chrono::steady_clock::now());
  std::map<std::string, std::string> shown;
  for (const auto& row : grid.items) shown[row.display_name] = row.unit;
  ASSERT_EQ(shown, (std::map<std::string, std::string>{{"MotorCurrent", "A"}, {"Running", ""}, {"Speed", "r/min"}}));

  start_recording(*app, std::string("wtp"));
  ASSERT_EQ(sink->sent.size(), 1u);
  const auto& start = std::get<opc_engine::cmd::StartRecording>(sink->sent[0]);
  std::map<std::string, std::string> units;
  for (const auto& [node, unit] : start.units) units[opc_core::fmt_node_id_text(node)] = unit;
  // Running is missing because its unit is empty: only two of the three items are sent with a
  // unit. It has to come back as an empty unit all the same, which the comparison of recorded with
  // shown checks.
  EXPECT_EQ(units, (std::map<std::string, std::string>{{"ns=2;s=Intake.P101.MotorCurrent", "A"},
                                                        {"ns=2;s=Intake.P101.Speed", "r/min"}}));

  // The recorder as the engine starts it from the command, fed one notification of each item.
  rec::RecorderStart rs;
  rs.channel = std::make_shared<rec::RecorderChannel>();
  rs.root = start.root;
  rs.manifest.name = start.name;
  rs.manifest.server = start.server;
  rs.manifest.namespaces = r.namespaces;
  for (const auto& [node, unit] : start.units) rs.units[node] = unit;
  rs.status = std::make_shared<rec::RecordingStatus>();
  auto running_recorder = rec::start_recorder(std::move(rs));
  std::vector<rec::ValueRecord> values;
  for (const auto& item : r.subscriptions[0].items) {
    rec::ValueRecord v;
    v.node = item.node;
    v.display_name = item.display_name;
    v.value.value = item.node == running ? opc_core::EngineValue(opc_core::EngineScalar(true))
                                         : opc_core::EngineValue(opc_core::EngineScalar(12.5));
    values.push_back(v);
  }
  running_recorder.handle->offer_values(values, 1'765'000'000'000);
  running_recorder.handle->offer_values(values, 1'765'000'001'000);
  // The status is taken before the recorder is moved into the list, since the folder is read from
  // it after the recording has ended.
  const auto folder_status = running_recorder.status;
  std::vector<rec::RunningRecording> list;
  list.push_back(std::move(running_recorder));
  rec::finish_open_recordings(list, std::chrono::seconds(10));
  // The folder is asked of the status and not put together from root and name: the recorder picks
  // another name when the chosen one is taken.
  const auto folder = folder_status->folder();
  ASSERT_TRUE(folder);

  const auto manifest = rec::open_recording_files(*folder);
  ASSERT_TRUE(manifest) << manifest.error().fmt();
  std::map<std::string, std::string> recorded;
  for (const auto& item : manifest->manifest.items) recorded[item.name] = item.unit;
  EXPECT_EQ(recorded, shown);

  const auto loaded = recordings::read_recording(*folder);
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<chart::ChartItem> chart;
  for (const auto& item : (*loaded)->items) {
    chart.push_back(chart::ChartItem{item.display_name, item.qualifier, item.unit, item.value, item.history, item.handle,
                                     item.decimals});
  }
  // These pointers go into chart, so they are collected only after it is filled; a push_back after
  // that could move the items.
  std::vector<const chart::ChartItem*> speed_and_current;
  for (const auto& c : chart) {
    if (c.display_name != "Running") speed_and_current.push_back(&c);
  }
  ASSERT_EQ(speed_and_current.size(), 2u);
  const auto keys = chart::unit_keys(speed_and_current);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{"r/min", "A"}));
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
  // The message is already decoded once the action is applied. std::get throws if the result holds
  // anything else, such as no decoded list.
  const auto& list = std::get<std::vector<opc_core::PastedMessage>>(app->wire.decoder.result);
  EXPECT_EQ(decoder::message_label(list.at(0)), "HEL");
}

TEST(WireActions, ClosingARecordingTabDropsItsLoad) {
  FakeDesktop desktop;
  auto app = make_app(desktop);
  app->queue(action::OpenTab{tab::Recording{"kept"}});
  app->apply_actions();
  app->wire.recordings.open.emplace("kept", recordings::Failed{"x"});
  // No tab is open for this one, so the poll drops it, while "kept" has its tab and stays. Failed
  // entries serve here because they need no recording on the disk.
  app->wire.recordings.open.emplace("closed", recordings::Failed{"y"});
  poll_recording_status(*app, {});
  EXPECT_EQ(app->wire.recordings.open.size(), 1u);
  EXPECT_TRUE(app->wire.recordings.open.contains("kept"));
}

}  // namespace
}  // namespace lumvar::app::shell
