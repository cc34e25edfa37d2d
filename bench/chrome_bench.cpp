#ifdef LUMVAR_BENCH_APP_SHELL
// The explorer's address-space section: one frame with an opened tree of 5,000 nodes (the
// depth-first walk through the opened nodes, then only the rows in view laid out and painted),
// and the search over namespace 0's size of nodes plus a plant at every keystroke.
// CPU only: ImGui builds its draw data, nothing is rendered on a GPU.
//
// Floors, measured in the same run: for the frame, the same visible rows painted from a row
// list made before the loop (what is left when the walk costs nothing); for the search, one
// pass of a plain substring test over the same four texts of every node, lower-cased before
// the loop.

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "headless_gui.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <ui_kit/context.hpp>
#include <ui_kit/fonts.hpp>

#include "lumvar/app/shell/explorer/address_space.hpp"
#include "lumvar/app/shell/explorer/space_caches.hpp"
#include "lumvar/app/shell/explorer/row.hpp"
#include "lumvar/app/shell/node/value_text.hpp"
#include "opc_core/node_id_text.hpp"

namespace chrome_bench {

namespace {

namespace ex = lumvar::app::shell::explore;
using opc_core::NodeId;
using Tree = std::unordered_map<NodeId, opc_engine::TreeNode, opc_core::NodeIdHasher>;

void add(Tree& t, const NodeId& id, std::uint16_t ns, const std::string& name, opc_engine::NodeClassKind cls,
         std::vector<NodeId> children) {
  opc_engine::TreeNode n;
  n.node_id = id;
  n.browse_name = {ns, name};
  n.display_name = {std::nullopt, name};
  n.node_class = cls;
  n.children = std::move(children);
  n.children_loaded = true;
  t[id] = std::move(n);
}

// Under the Objects folder: `areas` folders of `tags` variables each, in namespace 2.
void add_plant(Tree& t, std::vector<NodeId>& objects_children, int areas, int tags) {
  for (int a = 0; a < areas; ++a) {
    const NodeId area{2, "Plant.Area" + std::to_string(a)};
    std::vector<NodeId> vars;
    for (int v = 0; v < tags; ++v) {
      const NodeId var{2, "Plant.Area" + std::to_string(a) + ".Tag" + std::to_string(v)};
      add(t, var, 2, (v % 3 == 0 ? "Pump" : v % 3 == 1 ? "Valve" : "Flow") + std::to_string(v),
          opc_engine::NodeClassKind::Variable, {});
      vars.push_back(var);
    }
    add(t, area, 2, "Area" + std::to_string(a), opc_engine::NodeClassKind::Object, std::move(vars));
    objects_children.push_back(area);
  }
}

// A namespace 0 of `count` numeric nodes under the Server object, named like the standard's.
void add_ns0(Tree& t, std::vector<NodeId>& objects_children, int count) {
  static const char* const kWords[] = {"Server",   "Status",   "Namespace", "Capabilities", "Diagnostics",
                                       "Session",  "Summary",  "Limits",    "Redundancy",   "Vendor",
                                       "Build",    "Info",     "Current",   "Time",         "State",
                                       "Aggregate", "Function", "History",   "Subscription", "Max"};
  const NodeId server{0, std::uint32_t{2253}};
  std::vector<NodeId> children;
  for (int i = 0; i < count; ++i) {
    const NodeId id{0, static_cast<std::uint32_t>(3000 + i)};
    const std::string name = std::string(kWords[i % 20]) + kWords[(i / 20) % 20] + kWords[(i / 400) % 20];
    add(t, id, 0, name, opc_engine::NodeClassKind::Variable, {});
    children.push_back(id);
  }
  add(t, server, 0, "Server", opc_engine::NodeClassKind::Object, std::move(children));
  objects_children.push_back(server);
}

struct Gui : lumvar::bench::HeadlessGui {
  Gui() : HeadlessGui(ImVec2(1600, 1000), ImVec2(150, 300)) {}
};

// One frame with the side panel's list: the rows in view of a 300 x 900 area.
template <class Rows>
void frame(const ex::NodeCache& cache, const ex::ExpandedNodes& expanded, Rows&& rows_of) {
  ImGui::NewFrame();
  ui_kit::begin_frame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  const std::vector<ex::TreeRow>& rows = rows_of();
  ImGui::SetCursorScreenPos(ImVec2(40, 100));
  if (ImGui::BeginChild("##tree", ImVec2(300, 900), false)) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()), 24);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const ex::TreeRow& r = rows[static_cast<std::size_t>(i)];
        const std::string text = lumvar::app::shell::node::node_id_index_text(r.id);
        const bool opened = expanded.contains({"sim", text});
        ImGui::PushID(i);
        (void)ex::explorer_row(text.c_str(), ex::tree_explorer_row(cache, r, opened, std::nullopt));
        ImGui::PopID();
      }
    }
    clipper.End();
  }
  ImGui::EndChild();
  ImGui::End();
  ImGui::Render();
}

struct Fixture {
  ex::NodeCache cache;
  ex::ExpandedNodes expanded;
  std::vector<std::string> namespaces{"http://opcfoundation.org/UA/", "urn:bench", "urn:plant"};
};

// 50 areas of 99 tags: 50 + 4,950 = 5,000 nodes under the Objects folder, every area opened.
Fixture opened_tree() {
  Tree t;
  std::vector<NodeId> objects;
  add_plant(t, objects, 50, 99);
  add(t, ex::kObjectsFolder, 0, "Objects", opc_engine::NodeClassKind::Object, objects);
  Fixture f;
  f.cache = ex::node_cache_from_tree(t, 1);
  f.expanded.insert({"sim", lumvar::app::shell::node::node_id_index_text(ex::kObjectsFolder)});
  for (const auto& a : objects) f.expanded.insert({"sim", lumvar::app::shell::node::node_id_index_text(a)});
  return f;
}

// A frame as the section draws it: the walk's rows are kept while the tree and the opened
// nodes stay the same.
void BM_AddressSpaceFrame(benchmark::State& state) {
  Gui gui;
  const Fixture f = opened_tree();
  const auto shared = std::make_shared<const ex::NodeCache>(f.cache);
  ex::TreeRowsCache rows_cache;
  std::size_t count = 0;
  for (auto _ : state) {
    frame(f.cache, f.expanded, [&]() -> const std::vector<ex::TreeRow>& {
      const auto& rows = rows_cache.get(shared, "sim", f.expanded);
      count = rows.size();
      return rows;
    });
  }
  state.counters["rows"] = static_cast<double>(count);
}
BENCHMARK(BM_AddressSpaceFrame)->Unit(benchmark::kMicrosecond);

// The frame right after the tree or the opened nodes changed: the walk runs again.
void BM_AddressSpaceFrameWalk(benchmark::State& state) {
  Gui gui;
  const Fixture f = opened_tree();
  std::size_t count = 0;
  for (auto _ : state) {
    std::vector<ex::TreeRow> rows;
    frame(f.cache, f.expanded, [&]() -> const std::vector<ex::TreeRow>& {
      rows = ex::tree_rows(f.cache, "sim", f.expanded);
      return rows;
    });
    count = rows.size();
  }
  state.counters["rows"] = static_cast<double>(count);
}
BENCHMARK(BM_AddressSpaceFrameWalk)->Unit(benchmark::kMicrosecond);

void BM_AddressSpaceFrameFloor(benchmark::State& state) {
  Gui gui;
  const Fixture f = opened_tree();
  const std::vector<ex::TreeRow> rows = ex::tree_rows(f.cache, "sim", f.expanded);
  for (auto _ : state) {
    frame(f.cache, f.expanded, [&]() -> const std::vector<ex::TreeRow>& { return rows; });
  }
}
BENCHMARK(BM_AddressSpaceFrameFloor)->Unit(benchmark::kMicrosecond);

// 6,000 namespace 0 nodes and a plant of 20 areas of 100 tags: 8,022 nodes.
Fixture searchable() {
  Tree t;
  std::vector<NodeId> objects;
  add_ns0(t, objects, 6000);
  add_plant(t, objects, 20, 100);
  add(t, ex::kObjectsFolder, 0, "Objects", opc_engine::NodeClassKind::Object, objects);
  Fixture f;
  f.cache = ex::node_cache_from_tree(t, 1);
  return f;
}

// The texts typed one key at a time: each is a new search.
const char* const kKeystrokes[] = {"p", "pu", "pum", "pump", "pump1", "s", "se", "ser", "serv", "server"};

// Per keystroke as the section searches: the texts were folded once for this browsed tree.
void BM_AddressSpaceSearch(benchmark::State& state) {
  const Fixture f = searchable();
  const ex::SearchIndex index = ex::search_index(f.cache, f.namespaces);
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const ex::SearchResult r = ex::search_nodes(index, kKeystrokes[i++ % 10]);
    found += r.count;
    benchmark::DoNotOptimize(r.matches);
  }
  state.counters["nodes"] = static_cast<double>(f.cache.nodes.size());
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_AddressSpaceSearch)->Unit(benchmark::kMicrosecond);

// Folding the texts and ordering the nodes, once per browsed tree.
void BM_AddressSpaceSearchIndex(benchmark::State& state) {
  const Fixture f = searchable();
  for (auto _ : state) {
    const ex::SearchIndex index = ex::search_index(f.cache, f.namespaces);
    benchmark::DoNotOptimize(index.entries.data());
  }
}
BENCHMARK(BM_AddressSpaceSearchIndex)->Unit(benchmark::kMicrosecond);

void BM_AddressSpaceSearchFloor(benchmark::State& state) {
  const Fixture f = searchable();
  std::vector<std::string> texts;
  for (const auto& [id, n] : f.cache.nodes) {
    texts.push_back(ex::fold_lower(n.browse_name));
    texts.push_back(ex::fold_lower(n.label));
    texts.push_back(ex::fold_lower(opc_core::fmt_node_id_text(id)));
    texts.push_back(ex::fold_lower(opc_core::fmt_node_id_text(id)) + f.namespaces[id.namespace_index % 3]);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string_view q = kKeystrokes[i++ % 10];
    std::size_t hits = 0;
    for (const auto& t : texts) hits += t.find(q) != std::string::npos;
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_AddressSpaceSearchFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace chrome_bench

#endif
