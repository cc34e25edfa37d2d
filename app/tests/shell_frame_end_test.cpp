// The end of the frame: widths that reach the settings file half a second after they settle,
// the ready file written once, and the colours of the flows' outcome notices.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/store/startup.hpp"
#include "shell_fakes.hpp"
#include "shell_test_util.hpp"
#include "store_temp_folder.hpp"
#include "warn_lines.hpp"

namespace shell = lumvar::app::shell;
namespace action = shell::action;
using namespace std::chrono_literals;

namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (bounded) for the settings thread to have written the file with `needle` in it.
bool wait_for_text(const std::filesystem::path& p, std::string_view needle) {
  for (int i = 0; i < 500; ++i) {
    if (read_text(p).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(ShellFrameEnd, AWidthIsSavedAfterHalfASecondAndTheReadyFileOnce) {
  shell::TempDir dir;
  shell::FakeDesktop d;
  shell::AppOptions o;
  o.desktop = &d;
  o.servers = shell::fixture_server_list();
  o.settings_path = dir.path() / "settings.json";
  o.ready_file = dir.path() / "ready";
  shell::App app(std::move(o));
  auto t = shell::App::Clock::now();
  app.now = [&t] { return t; };

  // Nothing changed: no save is planned, and the first frame writes the ready file.
  app.end_of_frame(300.0f, 380.0f);
  EXPECT_EQ(read_text(dir.path() / "ready"), "ready");
  std::filesystem::remove(dir.path() / "ready");
  EXPECT_TRUE(d.repaints.empty());

  // A drag: every frame moves the width, and the save waits for the last move.
  for (float w : {390.0f, 400.0f, 420.0f}) {
    t += 100ms;
    app.end_of_frame(300.0f, w);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ready"));
  EXPECT_EQ(app.settings.inspector_width, 420.0f);
  ASSERT_FALSE(d.repaints.empty());
  EXPECT_NEAR(d.repaints.back(), 0.5, 1e-6);  // the frame comes back by itself
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));

  t += 200ms;
  app.end_of_frame(300.0f, 420.0f);
  EXPECT_NEAR(d.repaints.back(), 0.3, 1e-6);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
  t += 300ms;
  app.end_of_frame(250.0f, 420.0f);  // the side panel moved in the frame the save became due
  t += 500ms;
  app.end_of_frame(250.0f, 420.0f);
  ASSERT_TRUE(wait_for_text(dir.path() / "settings.json", "\"side_width\": 250.0"));
  EXPECT_NE(read_text(dir.path() / "settings.json").find("\"inspector_width\": 420.0"), std::string::npos);
  app.on_exit();
}

TEST(ShellFrameEnd, AnUnwritableReadyFileLeavesTheRunGoing) {
  shell::TempDir dir;
  shell::FakeDesktop d;
  shell::AppOptions o;
  o.desktop = &d;
  o.servers = shell::fixture_server_list();
  o.ready_file = dir.path() / "missing" / "ready";
  shell::App app(std::move(o));
  app.end_of_frame(std::nullopt, 380.0f);
  EXPECT_FALSE(app.ready_file);
  app.end_of_frame(std::nullopt, 380.0f);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(ShellFrameEnd, OutcomeNoticesAreAmberWhenSomethingWentWrong) {
  struct Case {
    bool dark;
    bool warning;
    ui_kit::Color32 colour;
  };
  const Case cases[] = {
      {false, true, ui_kit::Color32::rgb(163, 107, 0)},
      {true, true, ui_kit::Color32::rgb(226, 180, 92)},
      {false, false, ui_kit::Color32::rgb(63, 143, 70)},
      {true, false, ui_kit::Color32::rgb(95, 184, 101)},
  };
  for (const auto& c : cases) {
    shell::FakeDesktop d;
    auto app = shell::make_app(d);
    app->dark = c.dark;
    app->show_outcome_notice("Pump speed written", "Plant \xC2\xB7 Good", shell::glyph(0xE226), false);
    app->show_outcome_notice("Pump speed was not written", "Plant \xC2\xB7 BadUserAccessDenied",
                             shell::glyph(0xE084), c.warning);
    // The second one replaced the first.
    EXPECT_EQ(app->toast.title, "Pump speed was not written");
    EXPECT_EQ(app->toast.colour, c.colour) << c.dark << c.warning;
  }
}

TEST(ShellFrameEnd, TheWebsiteOpensInTheSystemBrowser) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d);
  app->queue(action::OpenWebsite{});
  app->apply_actions();
  ASSERT_EQ(d.opened.size(), 1u);
  EXPECT_EQ(d.opened[0].string(), shell::kWebsiteUrl);
  EXPECT_EQ(app->toast.phase, shell::ToastState::Phase::None);

  d.opener_error = "xdg-open: not found";
  app->queue(action::OpenWebsite{});
  app->apply_actions();
  EXPECT_EQ(app->toast.title, "The website could not be opened");
  EXPECT_EQ(app->toast.detail, "xdg-open: not found");
}

TEST(ShellFrameEnd, NewValuesAloneLeaveTheServerListAsItIs) {
  shell::FakeDesktop d;
  auto app = shell::make_app(d, std::make_shared<shell::CommandSink>());
  auto& shared = *app->live->shared;
  app->live->views.push_back({"wtp", opc_engine::ConnId{7}});
  {
    opc_engine::ConnectionRecord r;
    r.conn = opc_engine::ConnId{7};
    r.state = opc_engine::ConnState::Connected;
    auto& sub = r.subscriptions.emplace_back();
    sub.sub = opc_engine::SubId{1};
    auto& item = sub.items.emplace_back();
    item.handle = opc_engine::ItemHandle{1};
    item.display_name = "Inlet flow";
    item.node = opc_core::NodeId{2, std::string("Inlet.Flow")};
    item.last_value.status = opc_core::StatusCode{0};
    std::unique_lock lock(shared.mutex);
    shared.records.push_back(std::move(r));
    ++shared.revision;
  }
  ++app->live->changes;
  app->refresh_server_list();
  const auto key = app->servers.change_key;
  const auto bump = [&](auto&& edit) {
    std::unique_lock lock(shared.mutex);
    edit(shared.records[0].subscriptions[0].items[0]);
    ++shared.revision;
  };
  bump([](opc_engine::ItemRecord& i) { i.last_value.value = opc_core::EngineValue(opc_core::EngineScalar(4.5)); });
  app->refresh_server_list();
  EXPECT_EQ(app->servers.change_key, key);
  // What the list shows does rebuild it: a bad status (a problem), a new name.
  bump([](opc_engine::ItemRecord& i) { i.last_value.status = opc_core::StatusCode{0x80000000u}; });
  app->refresh_server_list();
  EXPECT_NE(app->servers.change_key, key);
  const auto flagged = app->servers.change_key;
  bump([](opc_engine::ItemRecord& i) { i.display_name = "Inlet flow 2"; });
  app->refresh_server_list();
  EXPECT_NE(app->servers.change_key, flagged);
  const auto* entry = shell::find_server(app->servers, "wtp");
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->subscriptions.size(), 1u);
  EXPECT_EQ(entry->subscriptions[0].items[0].display_name, "Inlet flow 2");
  EXPECT_TRUE(entry->subscriptions[0].flagged);
}

namespace {

namespace store = lumvar::app::store;

// A secret backend that takes a while for each write, as a keychain behind a slow bus does; what
// it wrote lands in `written`.
class SlowBackend final : public store::SecretBackend {
 public:
  explicit SlowBackend(std::shared_ptr<store::MemoryBackend> written) : written_(std::move(written)) {}
  std::expected<void, std::string> set(std::string_view account, std::string_view secret) override {
    std::this_thread::sleep_for(300ms);
    return written_->set(account, secret);
  }
  std::expected<std::optional<std::string>, std::string> get(std::string_view account) override {
    return written_->get(account);
  }
  std::expected<void, std::string> remove(std::string_view account) override { return written_->remove(account); }

 private:
  std::shared_ptr<store::MemoryBackend> written_;
};

}  // namespace

// The exit hook, which the program runs however it is asked to end (the window's close or a
// stop signal), waits for the secrets saved just before it: they are written when it returns.
TEST(ShellExitHook, SecretsSavedJustBeforeTheExitAreWritten) {
  shell::FakeDesktop d;
  auto written = std::make_shared<store::MemoryBackend>();
  shell::AppOptions o;
  o.desktop = &d;
  o.servers = shell::fixture_server_list();
  o.store = shell::test_store();
  shell::LivePart live;
  live.secrets = store::SecretStore::create(
      std::nullopt, [written](const std::optional<std::filesystem::path>&)
                        -> std::expected<std::unique_ptr<store::SecretBackend>, std::string> {
        return std::make_unique<SlowBackend>(written);
      });
  live.shared = std::make_shared<opc_engine::EngineShared>();
  live.send = [](opc_engine::Command) -> std::optional<opc_engine::Command> { return std::nullopt; };
  o.live = std::move(live);
  shell::App app(std::move(o));
  store::post_save_silently(*app.live->secrets, "lab", {store::SecretChange::set(store::SecretKind::Password, "pw")});
  app.on_exit();
  const auto saved = written->get(store::secret_account("lab", store::SecretKind::Password));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, std::optional<std::string>("pw"));
}

// The exit closes the sessions before the built-in simulator stops with the application: none
// of them sees its server go, so none logs the lost transport or tries to connect to it again.
TEST(ShellExitHook, TheSessionsCloseBeforeTheSimulatorStops) {
  lumvar::app::testing::TempFolder folder;
  store::StartSettings settings;
  settings.folders = lumvar::app::platform::ConfigFolders{folder.path(), folder.path()};
  settings.host_name = "exit";
  settings.sim_port = "0";
  store::StartOutcome outcome = store::load_workspace_and_start_engine(settings, {});
  auto* started = std::get_if<std::unique_ptr<store::LiveStart>>(&outcome);
  ASSERT_TRUE(started && (*started)->engine && (*started)->bench) << "the engine or the simulator did not start";
  shell::FakeDesktop d;
  shell::AppOptions options;
  options.desktop = &d;
  shell::take_live_start(options, **started, [] {});
  auto app = std::make_unique<shell::App>(std::move(options));
  const auto bench_state = [&]() -> std::optional<opc_engine::ConnState> {
    const shell::ConnectionView* v = app->live->view("sim");
    if (!v) return std::nullopt;
    return app->live->shared->read([&](const opc_engine::EngineShared& s) -> std::optional<opc_engine::ConnState> {
      const auto* r = s.find_record(v->conn);
      return r ? std::optional(r->state) : std::nullopt;
    });
  };
  // The bench's connection opens as the simulator reports that it is up.
  for (int i = 0; i < 3000 && bench_state() != opc_engine::ConnState::Connected; ++i) {
    app->collect_bench_start();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(bench_state(), opc_engine::ConnState::Connected) << "the bench's session never opened";

  lumvar::app::testing::WarnLines warns;
  app->on_exit();
  EXPECT_EQ(bench_state(), opc_engine::ConnState::Closed) << "the exit hook left the bench's session open";
  app.reset();                      // the simulator stops with the application
  outcome = store::FixtureStart{};  // and the engine with the start's outcome
  EXPECT_TRUE(warns.lines().empty()) << warns.text();
}
