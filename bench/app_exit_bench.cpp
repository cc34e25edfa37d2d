// The application's exit with live connections to the bench simulator, against a floor of the
// same exit with no connection open, measured in the same run: the start's outcome dropped (the
// simulator stops first, then the engine with its connections), and the window program's own
// exit, whose hook closes the sessions before the simulator stops.
#ifdef LUMVAR_BENCH_APP
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#ifdef LUMVAR_BENCH_APP_SHELL
#include "lumvar/app/shell/app.hpp"
#endif
#include "lumvar/app/store/bench.hpp"
#include "lumvar/app/store/startup.hpp"
#include "lumvar/log.hpp"
#include "opc_engine/engine.hpp"
#include "temp_dir.hpp"

namespace app_exit_bench {

namespace {

namespace fs = std::filesystem;
using namespace lumvar::app;
using namespace std::chrono_literals;

using bench_tmp::TempDir;

store::StartSettings settings_for(const fs::path& folder) {
  store::StartSettings settings;
  settings.folders = platform::ConfigFolders{folder, folder};
  settings.host_name = "bench";
  settings.sim_port = "0";
  return settings;
}

// The engine and the simulator up, with `connections` sessions to the simulator; false when
// any of it did not come up within its bound.
bool start_with(store::StartOutcome& outcome, const fs::path& folder, std::uint32_t connections) {
  outcome = store::load_workspace_and_start_engine(settings_for(folder), {});
  auto* live = std::get_if<std::unique_ptr<store::LiveStart>>(&outcome);
  if (!live || !(*live)->bench || !(*live)->engine) return false;
  auto report = (*live)->bench->start_report().take_within(30s);
  if (!report || !report->has_value()) return false;
  auto& engine = *(*live)->engine;
  for (std::uint32_t i = 1; i <= connections; ++i) {
    engine.send(opc_engine::cmd::Connect{opc_engine::ConnId{i}, store::bench_connection_profile((*report)->url, false, "")});
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool up = engine.shared()->read([&](const opc_engine::EngineShared& s) {
      for (std::uint32_t i = 1; i <= connections; ++i) {
        const auto* r = s.find_record(opc_engine::ConnId{i});
        if (!r || r->state != opc_engine::ConnState::Connected) return false;
      }
      return true;
    });
    if (up) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

#ifdef LUMVAR_BENCH_APP_SHELL
// The application object over a live start, built as the window program builds it.
std::unique_ptr<shell::App> app_over(store::StartOutcome& outcome, const fs::path& folder) {
  auto* live = std::get_if<std::unique_ptr<store::LiveStart>>(&outcome);
  if (!live) return nullptr;
  shell::AppOptions options;
  options.settings_path = folder / "settings.json";
  shell::take_live_start(options, **live, [] {});
  return std::make_unique<shell::App>(std::move(options));
}
#endif

// Exit, timed alone: dropping the start's outcome stops the simulator and then the engine.
// `through_the_hook` takes the whole of the window program's exit once its frame loop has ended,
// the same for a closed window and a stop signal: the application object's exit hook (settings,
// the secret worker's queue, and the engine stopped, which closes the sessions while the
// simulator still answers), then its release (which stops the simulator it holds).
void exit_with(benchmark::State& state, std::uint32_t connections, bool through_the_hook = false) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  TempDir folder{"exit"};
  // The first start makes the own certificate; the measured ones find it.
  { auto first = store::load_workspace_and_start_engine(settings_for(folder.path), {}); }
  for (auto _ : state) {
    state.PauseTiming();
    store::StartOutcome outcome;
    if (!start_with(outcome, folder.path, connections)) state.SkipWithError("the engine or the simulator did not come up");
#ifdef LUMVAR_BENCH_APP_SHELL
    auto app = through_the_hook ? app_over(outcome, folder.path) : nullptr;
#else
    (void)through_the_hook;
#endif
    state.ResumeTiming();
#ifdef LUMVAR_BENCH_APP_SHELL
    if (app) app->on_exit();
    app.reset();
#endif
    outcome = store::FixtureStart{};
  }
}

void BM_AppExitWithLiveConnections(benchmark::State& state) { exit_with(state, 2); }
BENCHMARK(BM_AppExitWithLiveConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// The floor: the same exit with no connection open.
void BM_AppExitFloor(benchmark::State& state) { exit_with(state, 0); }
BENCHMARK(BM_AppExitFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

#ifdef LUMVAR_BENCH_APP_SHELL
// The window program's own exit, with the same two sessions.
void BM_AppExitThroughTheExitHook(benchmark::State& state) { exit_with(state, 2, true); }
BENCHMARK(BM_AppExitThroughTheExitHook)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
#endif

}  // namespace

}  // namespace app_exit_bench

#endif
