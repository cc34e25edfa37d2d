// Importing namespace 0 into a fresh node store: every node materialised from the generated tables
// and moved into a map by id, every reference inserted into the node model's reference store. The
// floor does the same store work with bare nodes (an Object carrying only the node id, the same
// references), so the ratio is what materialising the attributes, values and definitions adds;
// the materialiser alone builds and keeps every item without a store.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <unordered_map>
#include <vector>

#include "lumvar/log.hpp"
#include "tarnwick/core_namespace/core_namespace.hpp"
#include "tarnwick/nodes/references.hpp"
#include "tarnwick/server/address_space/address_space.hpp"

namespace core_namespace_bench {

namespace {

namespace tcn = tarnwick_core_namespace;
namespace tn = tarnwick_nodes;

struct Store {
  std::unordered_map<tarnwick_types::NodeId, tn::NodeType> nodes;
  tn::References references;
  std::vector<tn::ReferenceEntry> scratch;

  void insert(tn::NodeType node, const std::vector<tcn::ImportedReference>& refs) {
    tarnwick_types::NodeId id = node.node_id();
    scratch.clear();
    for (const auto& r : refs) scratch.push_back(r.entry());
    (void)references.insert_references(id, scratch);
    nodes.emplace(std::move(id), std::move(node));
  }
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_ImportCoreNamespace(benchmark::State& state) {
  std::size_t heap = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    Store store;
    store.nodes.reserve(tcn::core_node_count());
    tcn::CoreNodesIter it;
    while (auto item = it.next()) store.insert(std::move(item->node), item->references);
    heap = heap_in_use() - before;
    benchmark::DoNotOptimize(store.nodes.size());
  }
  state.counters["heap_MB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
  state.counters["nodes"] = static_cast<double>(tcn::core_node_count());
}
BENCHMARK(BM_ImportCoreNamespace)->Unit(benchmark::kMillisecond);

// What the server does at start: the same import into a fresh address space of its own, whose
// node map and reference store are the ones the services read.
void BM_ImportIntoAddressSpace(benchmark::State& state) {
  lumvar::log::init_from_env();  // the import's summary line at info stays out of the figures
  tarnwick_types::NamespaceMap namespaces;
  tarnwick_server::NodeSetNamespaces context{&namespaces, {{0, 0}}};
  std::size_t heap = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    tarnwick_server::AddressSpace space;
    space.add_namespace(std::string(tcn::kNamespaceUri), 0);
    auto items = tcn::core_namespace_nodes(context);
    space.import_node_set([&] { return items.next(); });
    heap = heap_in_use() - before;
    benchmark::DoNotOptimize(space.size());
    state.counters["references"] = static_cast<double>(space.references().size());
  }
  state.counters["heap_MB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ImportIntoAddressSpace)->Unit(benchmark::kMillisecond);

// The materialiser alone: every item built and kept, no store.
void BM_MaterialiseCoreNamespace(benchmark::State& state) {
  std::size_t heap = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    std::vector<tcn::ImportedItem> items;
    items.reserve(tcn::core_node_count());
    tcn::CoreNodesIter it;
    while (auto item = it.next()) items.push_back(std::move(*item));
    heap = heap_in_use() - before;
    benchmark::DoNotOptimize(items.data());
  }
  state.counters["heap_MB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
}
BENCHMARK(BM_MaterialiseCoreNamespace)->Unit(benchmark::kMillisecond);

// The floor: the same node ids and references into the same store, with bare nodes.
void BM_ImportCoreNamespaceFloor(benchmark::State& state) {
  std::vector<std::pair<tarnwick_types::NodeId, std::vector<tcn::ImportedReference>>> bare;
  tcn::ValueClock clock;
  for (std::size_t k = 0; k < tcn::core_node_count(); ++k) {
    auto item = tcn::build_core_node(k, clock);
    bare.emplace_back(item->node.node_id(), std::move(item->references));
  }
  std::size_t heap = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    Store store;
    store.nodes.reserve(bare.size());
    for (const auto& [id, refs] : bare) {
      tn::Object o;
      o.base.node_id = id;
      store.insert(tn::NodeType(std::move(o)), refs);
    }
    heap = heap_in_use() - before;
    benchmark::DoNotOptimize(store.nodes.size());
  }
  state.counters["heap_MB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ImportCoreNamespaceFloor)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace core_namespace_bench
