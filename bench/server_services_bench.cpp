// The server's Read service in process: 1,000 Double variables of an in-memory node manager
// read in one request, beside a floor that only looks the same values up in a hash map.

#include <malloc.h>

#include <memory>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "tarnwick/nodes/builders.hpp"
#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/server/node_manager/memory.hpp"
#include "tarnwick/server/services/services.hpp"

namespace server_services_bench {

namespace {

using namespace tarnwick_server;
using namespace tarnwick_types;

constexpr std::uint32_t kNodes = 1000;

class BenchHooks final : public InMemoryNodeManagerHooks {
 public:
  std::string_view name() const override { return "bench"; }
  std::vector<NamespaceRecord> namespaces(const RequestContext&) const override { return {}; }
};

struct ReadServer {
  ReadServer() {
    auto lock = std::make_shared<AddressSpaceLock>();
    lock->space.add_namespace("urn:bench", 2);
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      tarnwick_nodes::VariableBuilder(NodeId(2, 1000 + i), QualifiedName(2, UAString("V")), "V")
          .data_type(NodeId(0, 11U))
          .value(Variant(static_cast<double>(i)))
          .reference(NodeId(2, 1U), NodeId(0, 47U), tarnwick_nodes::ReferenceDirection::Inverse)
          .insert(lock->space);
    }
    managers.push_back(std::make_shared<InMemoryNodeManager>(lock, std::make_unique<BenchHooks>()));
    auto ctx = std::make_shared<ServerContext>();
    ctx->type_tree = std::make_shared<TypeTreeLock>();
    ctx->type_tree->tree = std::make_shared<tarnwick_nodes::DefaultTypeTree>();
    context = ctx;
    session = std::make_shared<SessionServiceState>();
    request.timestamps_to_return = TimestampsToReturn::Both;
    request.nodes_to_read.emplace();
    for (std::uint32_t i = 0; i < kNodes; ++i) request.nodes_to_read->push_back(ReadValueId::from_node_id(NodeId(2, 1000 + i)));
  }

  std::size_t read_once() {
    std::size_t good = 0;
    ServiceRequest r{tarnwick_core::RequestMessage(request), 1, 1, context, session, UserIdentity{"bench", false}, 1};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto resp = co_await handle_read(managers, std::move(r));
          if (auto* body = resp.response.get_if<ReadResponse>()) {
            for (const auto& v : *body->results) good += v.value ? 1 : 0;
          }
        },
        asio::detached);
    io.restart();
    io.run();
    return good;
  }

  asio::io_context io;
  NodeManagers managers;
  std::shared_ptr<const ServerContext> context;
  std::shared_ptr<SessionServiceState> session;
  ReadRequest request;
};

// The Read service: request copied in, 1,000 checked targets, the manager's lookups under its
// lock, the response assembled.
// With argument 1 the C library keeps freed memory (as a busy server's heap does); with 0 it
// hands the half megabyte of records back after every request and faults it in again.
void BM_ServerReadThousandNodes(benchmark::State& state) {
  if (state.range(0) == 1) {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
  }
  ReadServer server;
  for (auto _ : state) {
    auto good = server.read_once();
    if (good != kNodes) state.SkipWithError("not every value was read");
    benchmark::DoNotOptimize(good);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  if (state.range(0) == 1) {
    // The C library's initial thresholds, for the benchmarks that follow.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  }
}
BENCHMARK(BM_ServerReadThousandNodes)->ArgName("warm_heap")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The floor: the request copied, and each value found by NodeId and copied into a result list.
// It runs on the warm heap: otherwise the C library hands its memory back after every copy and
// the page faults, not the copies, are what it measures. Compare it with warm_heap:1.
void BM_ServerReadThousandNodesFloor(benchmark::State& state) {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ReadServer server;
  std::unordered_map<NodeId, DataValue> values;
  for (std::uint32_t i = 0; i < kNodes; ++i) values.emplace(NodeId(2, 1000 + i), DataValue(Variant(static_cast<double>(i))));
  for (auto _ : state) {
    ReadRequest copy = server.request;
    std::vector<DataValue> out;
    out.reserve(kNodes);
    for (const auto& r : *copy.nodes_to_read) out.push_back(values.find(r.node_id)->second);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}
BENCHMARK(BM_ServerReadThousandNodesFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace server_services_bench
