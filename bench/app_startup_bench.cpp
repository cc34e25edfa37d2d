// The application's start: workspace, secret store, PKI folder with an existing own
// certificate, and the engine thread, against a floor of the same file reads and one thread
// started and joined, in the same run.
#ifdef LUMVAR_BENCH_APP
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "lumvar/app/platform/files.hpp"
#include "lumvar/app/store/startup.hpp"
#include "opc_engine/sim/options.hpp"
#include "lumvar/log.hpp"
#include "temp_dir.hpp"

namespace app_startup_bench {

namespace {

namespace fs = std::filesystem;
using namespace lumvar::app;

using bench_tmp::TempDir;

// A workspace of 50 connections, the size of a busy user's.
void write_workspace(const fs::path& folder) {
  std::vector<store::Profile> profiles;
  for (int i = 0; i < 50; ++i) {
    store::Profile p = store::default_profile();
    p.id = fmt::format("plc-{}", i);
    p.name = fmt::format("PLC {}", i);
    p.url = fmt::format("opc.tcp://plc-{}:4840", i);
    p.login = store::login::UserName{"operator"};
    profiles.push_back(std::move(p));
  }
  (void)store::atomic_write(folder / "workspace.json", store::write_workspace_file({"Unsorted"}, profiles), false);
}

store::StartSettings settings_for(const fs::path& folder) {
  store::StartSettings settings;
  settings.folders = platform::ConfigFolders{folder, folder};
  settings.host_name = "bench";
  settings.sim_port = "0";
  return settings;
}

// The simulator's start report, waited for (bounded); false when it failed or never came.
bool simulator_up(const store::StartOutcome& outcome) {
  const auto* live = std::get_if<std::unique_ptr<store::LiveStart>>(&outcome);
  if (!live || !(*live)->bench) return false;
  auto report = (*live)->bench->start_report().take_within(std::chrono::seconds(30));
  return report && report->has_value();
}

// Start to engine running and the bench simulator serving; stopping them is not part of it.
void BM_AppStartup(benchmark::State& state) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  TempDir folder{"startup"};
  write_workspace(folder.path);
  // The first start makes the own certificate; the measured ones find it.
  { auto first = store::load_workspace_and_start_engine(settings_for(folder.path), {}); }
  for (auto _ : state) {
    auto outcome = store::load_workspace_and_start_engine(settings_for(folder.path), {});
    if (!simulator_up(outcome)) state.SkipWithError("the bench simulator did not start");
    benchmark::DoNotOptimize(outcome);
    state.PauseTiming();
    outcome = store::FixtureStart{};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppStartup)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The floor: reading the files the start reads and one thread started and joined.
void BM_AppStartupFloor(benchmark::State& state) {
  TempDir folder{"startup"};
  write_workspace(folder.path);
  { auto first = store::load_workspace_and_start_engine(settings_for(folder.path), {}); }
  for (auto _ : state) {
    for (const char* file : {"workspace.json", "secret.key", "pki/own/cert.der", "pki/own/private/key.pem"})
      benchmark::DoNotOptimize(platform::read_file(folder.path / file));
    std::thread([] {}).join();
  }
}
BENCHMARK(BM_AppStartupFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A first start: the own certificate is made (an RSA key) as well.
void BM_AppFirstStartup(benchmark::State& state) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  for (auto _ : state) {
    state.PauseTiming();
    TempDir folder{"startup"};
    state.ResumeTiming();
    auto outcome = store::load_workspace_and_start_engine(settings_for(folder.path), {});
    benchmark::DoNotOptimize(outcome);
    state.PauseTiming();
    outcome = store::FixtureStart{};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppFirstStartup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The simulator's thread alone, start to its report: with a fresh temporary PKI folder at every
// start (the application's way, a new server certificate each time), and with one folder whose
// certificate the earlier starts made.
void BM_BenchThreadStart(benchmark::State& state) {
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Error));
  TempDir folder{"startup"};
  const bool kept_pki = state.range(0) != 0;
  store::BenchConfig config;
  config.port = 0;
  config.options = [&](std::uint16_t port) {
    auto o = opc_engine::sim::SimOptions::from_env(port);
    if (kept_pki) o.pki_dir = folder.path / "sim-pki";
    return o;
  };
  for (auto _ : state) {
    auto bench = store::BenchThread::start(config, nullptr);
    auto report = bench ? (*bench)->start_report().take_within(std::chrono::seconds(30)) : std::nullopt;
    if (!report || !report->has_value()) state.SkipWithError("the bench simulator did not start");
    state.PauseTiming();
    bench = std::unexpected(std::string());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BenchThreadStart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

}  // namespace

}  // namespace app_startup_bench

#endif
