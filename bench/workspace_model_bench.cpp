#ifdef LUMVAR_BENCH_APP_SHELL
// The window's server list (the workspace model the explorer, status bar, top bar and palette
// read) as the frame keeps it: a frame in which neither the engine's revision nor the live
// part's change counter moved returns after one read lock; a frame after a change rebuilds the
// list from 20 connected saved connections with two subscriptions of 50 items each.
//
// Floors, measured in the same run: the engine state's read lock taken and released alone,
// and one copy of the engine's connection records (what the rebuild reads of them, and more).

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"

namespace workspace_model_bench {

namespace {

namespace sh = lumvar::app::shell;
namespace st = lumvar::app::store;

constexpr int kConnections = 20;
constexpr int kItems = 50;

std::unique_ptr<sh::App> live_app() {
  sh::AppOptions o;
  o.store = st::Store::in_memory();
  o.store.sites = {"Lab", "Plant"};
  sh::LivePart live;
  live.shared = std::make_shared<opc_engine::EngineShared>();
  live.send = [](opc_engine::Command) -> std::optional<opc_engine::Command> { return std::nullopt; };
  for (int c = 0; c < kConnections; ++c) {
    st::Profile p = st::default_profile();
    p.id = fmt::format("c{}", c);
    p.name = fmt::format("Line {} PLC", c);
    p.site = c % 2 ? "Plant" : "Lab";
    p.url = fmt::format("opc.tcp://plc-{}.plant.local:4840", c);
    p.policy = "None";
    p.mode = st::SecurityMode::None;
    o.store.profiles.push_back(p);
    sh::ConnectionView v;
    v.key = p.id;
    v.conn = {static_cast<std::uint32_t>(c + 1)};
    live.views.push_back(std::move(v));
    opc_engine::ConnectionRecord r;
    r.conn = {static_cast<std::uint32_t>(c + 1)};
    r.state = opc_engine::ConnState::Connected;
    r.endpoint_url = p.url;
    r.namespaces = {"http://opcfoundation.org/UA/", "urn:plc", "urn:plant"};
    for (int s = 0; s < 2; ++s) {
      opc_engine::SubscriptionRecord sub;
      sub.sub = {static_cast<std::uint32_t>(s + 1)};
      sub.requested_publishing_ms = 500;
      sub.revised_publishing_ms = 500;
      for (int i = 0; i < kItems; ++i) {
        opc_engine::ItemRecord item;
        item.handle = {static_cast<std::uint32_t>(s * kItems + i + 1)};
        item.node = opc_core::NodeId{2, fmt::format("Line{}.Tag{}", c, s * kItems + i)};
        item.display_name = fmt::format("Tag {}", s * kItems + i);
        sub.items.push_back(std::move(item));
      }
      r.subscriptions.push_back(std::move(sub));
    }
    live.shared->records.push_back(std::move(r));
  }
  o.live = std::move(live);
  return std::make_unique<sh::App>(std::move(o));
}

void BM_ServerListUnchangedFrame(benchmark::State& state) {
  auto app = live_app();
  app->refresh_server_list();
  for (auto _ : state) {
    app->refresh_server_list();
    benchmark::DoNotOptimize(app->servers.servers.data());
  }
  state.counters["servers"] = static_cast<double>(app->servers.servers.size());
}
BENCHMARK(BM_ServerListUnchangedFrame)->Unit(benchmark::kNanosecond);

void BM_ServerListUnchangedFrameFloor(benchmark::State& state) {
  opc_engine::EngineShared shared;
  for (auto _ : state) {
    std::shared_lock lock(shared.mutex);
    benchmark::DoNotOptimize(shared.revision);
  }
}
BENCHMARK(BM_ServerListUnchangedFrameFloor)->Unit(benchmark::kNanosecond);

void BM_ServerListRebuild(benchmark::State& state) {
  auto app = live_app();
  for (auto _ : state) {
    ++app->live->changes;
    app->refresh_server_list();
    benchmark::DoNotOptimize(app->servers.servers.data());
  }
  state.counters["items"] = static_cast<double>(kConnections * 2 * kItems);
}
BENCHMARK(BM_ServerListRebuild)->Unit(benchmark::kMicrosecond);

void BM_ServerListRebuildFloor(benchmark::State& state) {
  auto app = live_app();
  for (auto _ : state) {
    std::shared_lock lock(app->live->shared->mutex);
    std::vector<opc_engine::ConnectionRecord> copy = app->live->shared->records;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_ServerListRebuildFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace workspace_model_bench

#endif
