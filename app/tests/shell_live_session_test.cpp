// The window's model against a real engine and the bench simulator, its frames run headless on a
// connection of the user's own and on the bench's: a watch list's subscription across Disconnect
// and Connect, what a closed session leaves behind, the explorer's order of a connection's
// subscriptions, and a recording during which a watch list is subscribed.

#include <gtest/gtest.h>

#include <fstream>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../../opc_engine/sim/tests/sim_fixture.hpp"
#include "../../ui_kit/tests/kit_fixture.hpp"
#include "lumvar/app/shell/items/page.hpp"
#include "lumvar/app/shell/recordings/control.hpp"
#include "lumvar/app/shell/recordings/reader.hpp"
#include "lumvar/app/shell/recordings/state.hpp"
#include "lumvar/app/shell/watch/flow.hpp"
#include "opc_engine/engine.hpp"
#include "shell_fakes.hpp"
#include "store_temp_folder.hpp"
#include "warn_lines.hpp"

namespace lumvar::app::shell {
namespace {

using namespace std::chrono_literals;
using opc_engine::ConnState;
namespace rec = opc_engine::recording;

constexpr const char* kKey = "line9";

// Setpoints and measurements of the plant, each with its engineering unit at the simulator.
constexpr std::string_view kWatchList = R"(version: 1
server:
  applicationUri: urn:opc-lumvar:simulator
namespaces:
  water-plant: urn:opc-lumvar:sim:water-plant
subscription:
  name: Setpoints
  publishingInterval: 250ms
items:
  - node: water-plant:s=Intake.P101.SpeedSetpoint
  - node: water-plant:s=Dosing.DosingSetpoint
  - node: water-plant:s=Storage.T301.Level
  - node: water-plant:s=Devices.RTU7.OutletFlow
)";

struct LiveSession : ::testing::Test {
  lumvar::app::testing::TempFolder temp;
  std::unique_ptr<sim_test::SimHarness> sim;
  std::optional<opc_engine::EngineHandle> engine;
  kit_test::Kit kit{1.0f, ImVec2(1440, 900)};
  FakeDesktop desktop;
  std::unique_ptr<App> app;
  std::string list_path;

  void SetUp() override {
    opc_engine::sim::SimOptions options;
    options.port = 0;
    options.pki_dir = temp / "sim-pki";
    sim = std::make_unique<sim_test::SimHarness>(std::move(options));
    ASSERT_TRUE(sim->ok()) << sim->error();
    opc_engine::StartOptions start;
    start.pki_root = temp / "pki";
    auto started = opc_engine::start_engine(std::move(start));
    ASSERT_TRUE(started) << started.error();
    engine.emplace(std::move(*started));

    AppOptions o;
    o.desktop = &desktop;
    store::Profile line9 = store::default_profile();
    line9.id = kKey;
    line9.name = "Line 9 PLC";
    line9.url = sim->url();
    line9.policy = "None";
    line9.mode = store::SecurityMode::None;
    o.store.profiles = {line9};
    LivePart live;
    live.shared = engine->shared();
    live.send = [h = &*engine](opc_engine::Command c) { return h->send(std::move(c)); };
    live.secrets = store::SecretStore::create(
        std::nullopt, [](const std::optional<std::filesystem::path>&)
                          -> std::expected<std::unique_ptr<store::SecretBackend>, std::string> {
          return std::make_unique<store::MemoryBackend>();
        });
    o.live = std::move(live);
    app = std::make_unique<App>(std::move(o));
    app->wire.recordings.root = temp / "recordings";
    list_path = (temp / "setpoints.uawatch.yaml").string();
    std::ofstream(list_path) << kWatchList;
  }
  void TearDown() override {
    app.reset();
    engine.reset();
    sim.reset();
  }

  // Runs frames (bounded) until `pred` holds.
  template <class Pred>
  bool frames_until(Pred pred, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      run_frames(*app, 1);
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // `f` on the engine's record of the connection's current session (null when there is none).
  template <class F>
  auto on_record(F f) {
    const ConnectionView* v = app->live->view(kKey);
    std::shared_lock lock(app->live->shared->mutex);
    return f(v ? app->live->shared->find_record(v->conn) : nullptr);
  }
  bool connected() {
    return on_record([](const opc_engine::ConnectionRecord* r) {
      return r && r->state == ConnState::Connected && !r->namespaces.empty();
    });
  }
  // The subscription's every item holds a value of this session.
  bool delivering(opc_engine::SubId sub, std::size_t items) { return delivering(kKey, sub, items); }
  bool delivering(const std::string& key, opc_engine::SubId sub, std::size_t items) {
    const ConnectionView* v = app->live->view(key);
    std::shared_lock lock(app->live->shared->mutex);
    const auto* r = v ? app->live->shared->find_record(v->conn) : nullptr;
    if (!r || r->state != ConnState::Connected) return false;
    for (const auto& s : r->subscriptions) {
      if (s.sub != sub || s.items.size() != items) continue;
      return std::all_of(s.items.begin(), s.items.end(),
                         [](const opc_engine::ItemRecord& i) { return i.notifications > 0; });
    }
    return false;
  }
  // The subscription the opened watch list made: the tab the flow opened for it.
  std::optional<opc_engine::SubId> list_subscription(const std::string& key = kKey) {
    for (const auto& t : app->nav.tabs) {
      // The bench's own subscriptions take the first ids; a watch list's come from far above.
      if (const auto* s = std::get_if<tab::Subscription>(&t); s && s->server == key && s->sub.value > 2) return s->sub;
    }
    return std::nullopt;
  }
  void connect() {
    app->queue(action::ConnectServer{kKey});
    ASSERT_TRUE(frames_until([&] { return connected(); })) << "Line 9 PLC never connected";
  }
  // Disconnect, then Connect once the session has closed, until the new session delivers `sub`.
  void reconnect(const std::string& key, opc_engine::SubId sub, std::size_t items) {
    const auto closed = [&] {
      const ConnectionView* v = app->live->view(key);
      std::shared_lock lock(app->live->shared->mutex);
      const auto* r = v ? app->live->shared->find_record(v->conn) : nullptr;
      return r && r->state == ConnState::Closed;
    };
    app->queue(action::DisconnectServer{key});
    ASSERT_TRUE(frames_until(closed)) << "Disconnect did not close the session of " << key;
    app->queue(action::ConnectServer{key});
    ASSERT_TRUE(frames_until([&] { return !closed() && delivering(key, sub, items); }))
        << "the new session of " << key << " never delivered subscription " << sub.value;
  }
  opc_engine::SubId subscribe_list(const std::string& key = kKey) {
    watch::start_open(*app, list_path);
    std::optional<opc_engine::SubId> sub;
    EXPECT_TRUE(frames_until([&] {
      sub = list_subscription(key);
      return sub && delivering(key, *sub, 4);
    })) << "the watch list's items never delivered a value";
    return sub.value_or(opc_engine::SubId{});
  }
  // The explorer's subscriptions of a connection, in its order: "name #sub", a "(waiting)" one
  // not yet held by a session.
  std::vector<std::string> listed(const std::string& key) {
    std::vector<std::string> out;
    if (const ServerEntry* row = find_server(app->servers, key)) {
      for (const auto& e : row->subscriptions) {
        if (!e.events) out.push_back(fmt::format("{} #{}{}", e.name, e.sub.value, e.skip ? " (waiting)" : ""));
      }
    }
    return out;
  }
  // The connections the engine holds a record of.
  std::vector<std::uint32_t> recorded() {
    std::shared_lock lock(app->live->shared->mutex);
    std::vector<std::uint32_t> out;
    for (const auto& r : app->live->shared->records) out.push_back(r.conn.value);
    return out;
  }
};

TEST_F(LiveSession, AWatchListsSubscriptionComesBackAfterDisconnectAndConnect) {
  connect();
  if (HasFatalFailure()) return;
  const auto sub = subscribe_list();
  ASSERT_NE(sub.value, 0u);
  const Tab tab = tab::Subscription{kKey, sub};
  const auto first = app->live->view(kKey)->conn;

  app->queue(action::DisconnectServer{kKey});
  ASSERT_TRUE(frames_until([&] {
    return on_record([](const opc_engine::ConnectionRecord* r) { return r && r->state == ConnState::Closed; });
  })) << "Disconnect did not close the session";
  app->queue(action::ConnectServer{kKey});
  ASSERT_TRUE(frames_until([&] { return app->live->view(kKey)->conn != first && delivering(sub, 4); }))
      << "the new session never delivered the watch list's values under its SubId";

  ASSERT_NE(app->nav.active_tab(), nullptr);
  EXPECT_EQ(*app->nav.active_tab(), tab) << "the same tab stays in front";
  EXPECT_EQ(tab_title(tab, app->servers), "Setpoints");
  const ServerEntry* row = find_server(app->servers, kKey);
  ASSERT_NE(row, nullptr);
  const auto entry = std::find_if(row->subscriptions.begin(), row->subscriptions.end(),
                                  [&](const SubscriptionEntry& e) { return e.sub == sub; });
  ASSERT_NE(entry, row->subscriptions.end()) << "the explorer lists it again";
  EXPECT_FALSE(entry->skip);
  EXPECT_EQ(entry->watch_list, std::optional<std::string>(list_path));
  const auto found = items::find_subscription(*app, kKey, sub);
  ASSERT_TRUE(found) << "the tab's page finds its subscription";
  EXPECT_EQ(found->sub.items.size(), 4u);
}

// A session that has closed leaves no record once its connection is opened again: after two
// Disconnect and Connect cycles the engine holds the live session's record alone, and Pause and
// Resume reach the live subscription and nothing else, with no engine error and no WARN line.
TEST_F(LiveSession, ClosedConnectionsLeaveNoRecord) {
  connect();
  if (HasFatalFailure()) return;
  const auto sub = subscribe_list();
  ASSERT_NE(sub.value, 0u);
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(fmt::format("cycle {}", cycle));
    reconnect(kKey, sub, 4);
    if (HasFatalFailure()) return;
  }
  const auto conn = app->live->view(kKey)->conn;
  EXPECT_EQ(recorded(), std::vector<std::uint32_t>{conn.value}) << "records are left of closed sessions";

  const auto publishing = [&](bool enabled) {
    return on_record([&](const opc_engine::ConnectionRecord* r) {
      if (!r) return false;
      for (const auto& s : r->subscriptions) {
        if (s.sub == sub) return s.publishing_enabled == enabled;
      }
      return false;
    });
  };
  const auto errors = [&] {
    std::shared_lock lock(app->live->shared->mutex);
    return app->live->shared->errors.size();
  };
  const std::size_t errors_before = errors();
  lumvar::app::testing::WarnLines warns;
  app->queue(action::TogglePublishing{});
  ASSERT_TRUE(frames_until([&] { return publishing(false); })) << "Pause did not pause the live subscription";
  app->queue(action::TogglePublishing{});
  ASSERT_TRUE(frames_until([&] { return publishing(true); })) << "Resume did not resume the live subscription";
  // What went to a closed connection is refused at once; a little longer for a late refusal.
  const auto settle = std::chrono::steady_clock::now() + 500ms;
  (void)frames_until([&] { return std::chrono::steady_clock::now() >= settle; });
  EXPECT_EQ(errors(), errors_before) << "Pause or Resume reached a connection that has closed";
  EXPECT_TRUE(warns.lines().empty()) << warns.text();
}

// The explorer lists a connection's subscriptions in the order the user saw them, also after
// Disconnect and Connect: on the bench, its two own subscriptions and then a watch list's.
TEST_F(LiveSession, ReconnectKeepsSubscriptionOrder) {
  app->live->bench.endpoint = sim->url();
  app->queue(action::ConnectServer{"sim"});
  ASSERT_TRUE(frames_until([&] { return delivering("sim", {1}, 12) && delivering("sim", {2}, 3); }))
      << "the bench's own subscriptions never delivered";
  app->queue(action::OpenTab{tab::Subscription{"sim", {1}}});
  const auto sub = subscribe_list("sim");
  ASSERT_NE(sub.value, 0u);
  run_frames(*app, 2);
  const auto before = listed("sim");
  ASSERT_EQ(before.size(), 3u) << fmt::format("{}", fmt::join(before, ", "));
  ASSERT_EQ(before[2], fmt::format("Setpoints #{}", sub.value)) << fmt::format("{}", fmt::join(before, ", "));

  reconnect("sim", sub, 4);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(frames_until([&] { return delivering("sim", {1}, 12) && delivering("sim", {2}, 3); }))
      << "the bench's own subscriptions never came back";
  run_frames(*app, 2);
  EXPECT_EQ(listed("sim"), before);
}

TEST_F(LiveSession, RecordingAcrossResubscribe) {
  connect();
  if (HasFatalFailure()) return;
  start_recording(*app, std::string(kKey));
  ASSERT_TRUE(frames_until([&] {
    const auto& a = app->wire.recordings.active;
    return a && a->announced;
  })) << "the recording did not start";

  // Subscribed while it records: nodes the recording did not know at its start.
  const auto sub = subscribe_list();
  ASSERT_NE(sub.value, 0u);
  const auto units_known = [&] {
    const ConnectionView* v = app->live->view(kKey);
    std::size_t n = 0;
    for (const auto& [node, meta] : v->meta.items) n += meta.units.empty() ? 0 : 1;
    return n >= 4;
  };
  ASSERT_TRUE(frames_until(units_known)) << "the window never learnt the items' units";
  run_frames(*app, 2);
  start_recording(*app, std::nullopt);  // stop
  ASSERT_TRUE(frames_until([&] { return !app->wire.recordings.active; })) << "the recording did not stop";

  std::optional<std::filesystem::path> folder;
  for (const auto& e : std::filesystem::directory_iterator(temp / "recordings")) folder = e.path();
  ASSERT_TRUE(folder);
  auto loaded = recordings::read_recording(*folder);
  ASSERT_TRUE(loaded) << loaded.error();
  const auto& m = (*loaded)->summary.manifest;
  ASSERT_EQ(m.items.size(), 4u);
  for (const auto& item : m.items) EXPECT_NE(item.unit, "") << item.node << " came without its unit";
  ASSERT_TRUE(m.ended_ms);
  // The chart spans the recording: no point lies outside it, and the chart's grid reaches no
  // further than its length in whole seconds, so the subtitle gives the recording's own length.
  for (const auto& item : (*loaded)->items) {
    for (const auto& p : *item.history) {
      EXPECT_GE(p.time_ms, m.started_ms) << item.display_name << " has a point before the recording";
      EXPECT_LE(p.time_ms, *m.ended_ms) << item.display_name << " has a point after the recording";
    }
  }
  const std::int64_t whole_seconds = (*m.ended_ms - m.started_ms + 999) / 1000 * 1000;
  EXPECT_LE(static_cast<std::int64_t>(((*loaded)->points_per_series - 1) * (*loaded)->interval_ms), whole_seconds)
      << recordings::chart_range_caption(**loaded);
}

}  // namespace
}  // namespace lumvar::app::shell
