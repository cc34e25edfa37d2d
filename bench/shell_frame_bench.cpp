// The window's whole frame (`run_frame`: the engine-state merge, the chrome, the explorer, the
// subscription page with its grid, the end of the frame) with 10,000 subscribed items that all
// changed since the last frame, against the floor of the same frame with nothing open. Both run
// in a window-free ImGui context: ImGui builds its draw data and nothing reaches a GPU.
#ifdef LUMVAR_BENCH_APP_SHELL
#include <benchmark/benchmark.h>

#include <mutex>

#include <fmt/format.h>

#include "headless_gui.hpp"
#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "ui_kit/context.hpp"

namespace shell_frame_bench {

namespace {

namespace shell = lumvar::app::shell;

struct NoDesktop final : shell::Desktop {
  void set_clipboard(const std::string&) override {}
  std::optional<std::string> open_path(const std::filesystem::path&) override { return std::nullopt; }
  std::optional<std::string> reveal_file(const std::filesystem::path&) override { return std::nullopt; }
  void set_dark(bool) override {}
  void repaint_after(double) override {}
};

constexpr opc_engine::ConnId kConn{1};

opc_engine::ConnectionRecord connected(std::size_t items) {
  opc_engine::ConnectionRecord r;
  r.conn = kConn;
  r.state = opc_engine::ConnState::Connected;
  r.endpoint_url = "opc.tcp://plc:4840";
  r.namespaces = {"http://opcfoundation.org/UA/", "urn:plc"};
  auto& sub = r.subscriptions.emplace_back();
  sub.sub = opc_engine::SubId{1};
  sub.state = opc_engine::LifecycleState::Active;
  sub.requested_publishing_ms = 100;
  sub.revised_publishing_ms = 100;
  sub.publishing_enabled = true;
  sub.items.resize(items);
  for (std::size_t i = 0; i < items; ++i) {
    auto& it = sub.items[i];
    it.handle = opc_engine::ItemHandle{static_cast<std::uint32_t>(i + 1)};
    it.node = opc_core::NodeId{1, fmt::format("Line{}.Pump{}.Flow", i / 100, i % 100)};
    it.display_name = fmt::format("Pump {} flow", i);
    it.sampling_ms = 100;
    it.queue_size = 2;
    it.state = opc_engine::LifecycleState::Active;
    it.last_value.value = opc_core::EngineValue(opc_core::EngineScalar(static_cast<double>(i) * 0.25));
    it.last_value.status = opc_core::StatusCode{0};
  }
  return r;
}

struct LiveFrame {
  lumvar::bench::HeadlessGui gui;
  NoDesktop desktop;
  std::unique_ptr<shell::App> app;

  explicit LiveFrame(std::size_t items, bool open_tab) {
    shell::AppOptions o;
    o.desktop = &desktop;
    lumvar::app::store::Profile plc;
    plc.id = "plc";
    plc.name = "Line PLC";
    plc.site = "Plant";
    plc.url = "opc.tcp://plc:4840";
    o.store.sites = {"Plant"};
    o.store.profiles = {plc};
    shell::LivePart live;
    live.shared = std::make_shared<opc_engine::EngineShared>();
    live.shared->records.push_back(connected(items));
    live.send = [](opc_engine::Command) -> std::optional<opc_engine::Command> { return std::nullopt; };
    live.views.push_back({"plc", kConn});
    live.views.back().planned_sent = true;
    o.live = std::move(live);
    app = std::make_unique<shell::App>(std::move(o));
    if (open_tab) app->nav.tabs = {shell::tab::Subscription{"plc", opc_engine::SubId{1}}};
    app->nav.active = 0;
  }

  // Every item gets a new value, as a busy publish cycle delivers.
  void change_all(std::int64_t tick) {
    auto& shared = *app->live->shared;
    std::unique_lock lock(shared.mutex);
    for (auto& sub : shared.records[0].subscriptions) {
      for (auto& it : sub.items) {
        it.last_value.value = opc_core::EngineValue(opc_core::EngineScalar(static_cast<double>(tick + it.handle.value)));
        ++it.stamp;
      }
    }
    ++shared.revision;
  }

  void frame() {
    ImGui::NewFrame();
    ui_kit::begin_frame();
    shell::run_frame(*app);
    if (ui_kit::end_frame()) {
      ImGui::EndFrame();
    } else {
      ImGui::Render();
      benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
    }
  }
};

void BM_ShellFrame10kItems(benchmark::State& state) {
  const bool open_tab = state.range(0) != 0;
  LiveFrame f(10'000, open_tab);
  std::int64_t tick = 0;
  f.frame();
  f.frame();
  for (auto _ : state) {
    state.PauseTiming();
    f.change_all(++tick);
    state.ResumeTiming();
    f.frame();
  }
}
// Arg 1: the subscription's tab open; Arg 0: the floor, the same frame with no tab open.
BENCHMARK(BM_ShellFrame10kItems)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace shell_frame_bench

#endif
