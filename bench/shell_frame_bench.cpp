// The window's whole frame (`run_frame`: the engine-state merge, the chrome, the explorer, the
// subscription page with its grid, the end of the frame) with 10,000 subscribed items that all
// changed since the last frame, against the floor of the same frame with nothing open; and the
// frame of a connection holding a wide browsed tree, against the same frame with a narrow one.
// All run in a window-free ImGui context: ImGui builds its draw data and nothing reaches a GPU.
#ifdef LUMVAR_BENCH_APP_SHELL
#include <benchmark/benchmark.h>

#include <mutex>

#include <fmt/format.h>

#include "headless_gui.hpp"
#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/frame.hpp"
#include "lumvar/app/shell/tree_walks.hpp"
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

// A connection holding a browsed folder of `children` variables, two of them subscribed, their
// values changing on every frame while the tree stays as it is. Every Read the window sends is
// answered at once, so a node page opens on its attributes.
struct WideTreeFrame {
  lumvar::bench::HeadlessGui gui;
  NoDesktop desktop;
  std::unique_ptr<shell::App> app;
  std::vector<opc_engine::Command> sent;
  std::size_t answered = 0;

  static opc_core::NodeId child(std::size_t i) { return opc_core::NodeId{7, fmt::format("Child.{}", i)}; }
  static opc_engine::TreeNode node(const opc_core::NodeId& id, std::string name, opc_engine::NodeClassKind kind) {
    opc_engine::TreeNode n;
    n.node_id = id;
    n.browse_name = opc_core::QualifiedName{id.namespace_index, name};
    n.display_name = opc_core::LocalizedText{"", name};
    n.node_class = kind;
    n.parents = 1;
    return n;
  }

  explicit WideTreeFrame(std::size_t children) {
    auto r = connected(2);
    r.namespaces = {"http://opcfoundation.org/UA/", "urn:a", "urn:b", "urn:c", "urn:d", "urn:e", "urn:f", "urn:wide"};
    const opc_core::NodeId objects{0, std::uint32_t{85}}, folder_id{7, std::string("Folder")};
    auto objects_node = node(objects, "Objects", opc_engine::NodeClassKind::Object);
    objects_node.children = {folder_id};
    objects_node.children_loaded = true;
    auto folder = node(folder_id, "Folder", opc_engine::NodeClassKind::Object);
    folder.children_loaded = true;
    for (std::size_t i = 0; i < children; ++i) {
      folder.children.push_back(child(i));
      r.nodes.emplace(child(i), node(child(i), fmt::format("Child.{}", i), opc_engine::NodeClassKind::Variable));
    }
    r.nodes.emplace(objects, std::move(objects_node));
    r.nodes.emplace(folder_id, std::move(folder));
    r.tree_revision = 1;
    for (std::size_t i = 0; i < 2; ++i) r.subscriptions[0].items[i].node = child(i + 1);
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
    live.shared->records.push_back(std::move(r));
    live.send = [this](opc_engine::Command c) -> std::optional<opc_engine::Command> {
      sent.push_back(std::move(c));
      return std::nullopt;
    };
    live.views.push_back({"plc", kConn});
    live.views.back().planned_sent = true;
    o.live = std::move(live);
    app = std::make_unique<shell::App>(std::move(o));
    app->first_subscription_opened = true;
  }

  void answer_reads() {
    auto& shared = *app->live->shared;
    std::unique_lock lock(shared.mutex);
    for (; answered < sent.size(); ++answered) {
      const auto* read = std::get_if<opc_engine::cmd::Read>(&sent[answered]);
      if (!read) continue;
      opc_engine::answer::Values v;
      for (const auto& n : read->nodes) {
        for (const auto a : read->attributes) {
          opc_core::DataValue d;
          if (a == opc_engine::AttributeId::NodeClass) {
            d.value = opc_core::EngineValue(opc_core::EngineScalar(std::int32_t{1}));
          } else {
            d.status = opc_core::StatusCode{0x80350000u};
          }
          v.items.push_back({n, a, std::move(d)});
        }
      }
      shared.answers[read->request] = opc_engine::AnswerEntry{std::move(v), std::chrono::steady_clock::now(), {}, kConn};
    }
  }

  void values_arrive(std::int64_t tick) {
    auto& shared = *app->live->shared;
    std::unique_lock lock(shared.mutex);
    auto& r = shared.records[0];
    for (auto& it : r.subscriptions[0].items) {
      it.last_value.value = opc_core::EngineValue(opc_core::EngineScalar(static_cast<double>(tick)));
      ++it.stamp;
    }
    ++r.revision;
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

// Arg 0: the tree's nodes (1,000, the floor, against 200,000); Arg 1: what is in front: 0 the
// Servers rail and the subscription's page, 1 the folder collapsed in the Address space rail,
// 2 the server's page, 3 a node page. The ratio of the two sizes' times for one front is what
// the tree costs a frame; the nodes the whole-tree walks visited per frame are counted beside it.
void BM_ShellFrameWideTree(benchmark::State& state) {
  WideTreeFrame f(static_cast<std::size_t>(state.range(0)));
  auto& app = *f.app;
  switch (state.range(1)) {
    case 0:
      app.nav.side_open = true;
      app.nav.side_section = shell::SideSection::Servers;
      app.nav.tabs = {shell::tab::Subscription{"plc", opc_engine::SubId{1}}};
      break;
    case 1:
      app.nav.side_open = true;
      app.nav.side_section = shell::SideSection::AddressSpace;
      app.nav.space.connection = "plc";
      app.nav.space.expanded.insert({"plc", "i=85"});
      break;
    case 2: app.nav.tabs = {shell::tab::Server{"plc"}}; break;
    default: app.nav.tabs = {shell::tab::Node{"plc", "ns=7;s=Child.1"}}; break;
  }
  app.nav.active = 0;
  for (int i = 0; i < 6; ++i) {
    f.answer_reads();
    f.frame();
  }
  std::int64_t tick = 0;
  const std::uint64_t walked = shell::tree_nodes_walked().load();
  for (auto _ : state) {
    state.PauseTiming();
    f.values_arrive(++tick);
    f.answer_reads();
    state.ResumeTiming();
    f.frame();
  }
  state.counters["walked_per_frame"] = benchmark::Counter(
      static_cast<double>(shell::tree_nodes_walked().load() - walked) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ShellFrameWideTree)
    ->ArgsProduct({{1'000, 200'000}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

// The same connection while the folder's Browse is under way: before each frame a page of 50
// children comes, added at the folder's end and noted as the engine does. Arg 0: the children
// held when the frames begin (1,000, the floor, against 200,000); Arg 1: what is in front, as
// above, or 4, the loading folder open in the Address space rail.
void BM_ShellFrameWideTreeLoading(benchmark::State& state) {
  constexpr std::size_t kPage = 50;
  WideTreeFrame f(static_cast<std::size_t>(state.range(0)));
  auto& app = *f.app;
  const opc_core::NodeId folder_id{7, std::string("Folder")};
  switch (state.range(1)) {
    case 0:
      app.nav.side_open = true;
      app.nav.side_section = shell::SideSection::Servers;
      app.nav.tabs = {shell::tab::Subscription{"plc", opc_engine::SubId{1}}};
      break;
    case 1:
    case 4:
      app.nav.side_open = true;
      app.nav.side_section = shell::SideSection::AddressSpace;
      app.nav.space.connection = "plc";
      app.nav.space.expanded.insert({"plc", "i=85"});
      if (state.range(1) == 4) app.nav.space.expanded.insert({"plc", "ns=7;s=Folder"});
      break;
    case 2: app.nav.tabs = {shell::tab::Server{"plc"}}; break;
    default: app.nav.tabs = {shell::tab::Node{"plc", "ns=7;s=Child.1"}}; break;
  }
  app.nav.active = 0;
  auto& shared = *app.live->shared;
  {
    std::unique_lock lock(shared.mutex);
    auto& r = shared.records[0];
    r.nodes.at(folder_id).children_partial = true;
    r.note_tree_change(folder_id, true);
    ++r.tree_revision;
  }
  for (int i = 0; i < 6; ++i) {
    f.answer_reads();
    f.frame();
  }
  std::int64_t tick = 0;
  const std::uint64_t walked = shell::tree_nodes_walked().load();
  for (auto _ : state) {
    state.PauseTiming();
    f.values_arrive(++tick);
    {
      std::unique_lock lock(shared.mutex);
      auto& r = shared.records[0];
      auto& folder = r.nodes.at(folder_id);
      const std::size_t first = folder.children.size();
      std::vector<opc_core::NodeId> page;
      for (std::size_t i = first; i < first + kPage; ++i) {
        const auto id = WideTreeFrame::child(i);
        r.nodes.emplace(id, WideTreeFrame::node(id, fmt::format("Child.{}", i), opc_engine::NodeClassKind::Variable));
        r.note_tree_change(id, true);
        page.push_back(id);
      }
      auto& children = r.nodes.at(folder_id).children;
      children.insert(children.end(), page.begin(), page.end());
      r.note_tree_change(folder_id, false);
      ++r.tree_revision;
    }
    f.answer_reads();
    state.ResumeTiming();
    f.frame();
  }
  state.counters["walked_per_frame"] = benchmark::Counter(
      static_cast<double>(shell::tree_nodes_walked().load() - walked) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ShellFrameWideTreeLoading)
    ->ArgsProduct({{1'000, 200'000}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace shell_frame_bench

#endif
