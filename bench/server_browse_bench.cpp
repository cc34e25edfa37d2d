// The server's Browse and BrowseNext in process over an in-memory node manager, for a client that
// takes any size: `nodes` nodes of 1,000 references each, browsed in one request and paged on
// with BrowseNext of every point still open, each answer within the server's message size. The
// CPU per reference is the figure: it must not grow with the node count (100 nodes are the floor
// of the same run).

#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "tarnwick/nodes/builders.hpp"
#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/server/node_manager/memory.hpp"
#include "tarnwick/server/services/services.hpp"

namespace server_browse_bench {

namespace {

using namespace tarnwick_server;
using namespace tarnwick_types;

constexpr std::uint32_t kReferences = 1000;
// The server's default largest message: each page is one answer of about this much.
constexpr std::uint32_t kPageBytes = 16U << 20;

class BenchHooks final : public InMemoryNodeManagerHooks {
 public:
  std::string_view name() const override { return "bench"; }
  std::vector<NamespaceRecord> namespaces(const RequestContext&) const override { return {}; }
};

struct BrowseServer {
  explicit BrowseServer(std::uint32_t nodes) : nodes(nodes) {
    auto lock = std::make_shared<AddressSpaceLock>();
    lock->space.add_namespace("urn:bench", 2);
    // Every node holds the same 1,000 variables.
    for (std::uint32_t i = 0; i < kReferences; ++i) {
      tarnwick_nodes::VariableBuilder builder(NodeId(2, 1000000 + i), QualifiedName(2, UAString("Variable")), "Variable");
      builder.data_type(NodeId(0, 11U)).value(Variant(static_cast<double>(i)));
      for (std::uint32_t n = 0; n < nodes; ++n)
        builder.reference(NodeId(2, 1 + n), NodeId(0, 47U), tarnwick_nodes::ReferenceDirection::Inverse);
      builder.insert(lock->space);
    }
    managers.push_back(std::make_shared<InMemoryNodeManager>(lock, std::make_unique<BenchHooks>()));
    auto ctx = std::make_shared<ServerContext>();
    ctx->type_tree = std::make_shared<TypeTreeLock>();
    auto tree = std::make_shared<tarnwick_nodes::DefaultTypeTree>();
    // HasComponent, which the references are of: a reference of a type the tree does not know is
    // skipped.
    tree->add_type_node(NodeId(0, 47U), NodeClass::ReferenceType);
    ctx->type_tree->tree = std::move(tree);
    context = ctx;
    session = std::make_shared<SessionServiceState>();
  }

  template <class Request>
  std::optional<ServiceResponse> call(Request request) {
    std::optional<ServiceResponse> out;
    ServiceRequest r{tarnwick_core::RequestMessage(std::move(request)), 1, 1, context, session,
                     UserIdentity{"bench", false}, 1, kPageBytes};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if constexpr (std::is_same_v<Request, BrowseRequest>) {
            out = co_await handle_browse(managers, std::move(r));
          } else {
            out = co_await handle_browse_next(managers, std::move(r));
          }
        },
        asio::detached);
    io.restart();
    io.run();
    return out;
  }

  // Every reference of every node, page by page; how many came.
  std::size_t browse_all() {
    BrowseRequest request;
    request.nodes_to_browse.emplace();
    for (std::uint32_t n = 0; n < nodes; ++n) {
      BrowseDescription d;
      d.node_id = NodeId(2, 1 + n);
      d.browse_direction = BrowseDirection::Forward;
      d.include_subtypes = true;
      d.result_mask = 63;
      request.nodes_to_browse->push_back(std::move(d));
    }
    std::size_t references = 0;
    std::vector<ByteString> open;
    auto take = [&](const std::vector<BrowseResult>& results) {
      open.clear();
      for (const auto& r : results) {
        references += r.references ? r.references->size() : 0;
        if (!r.continuation_point.is_empty()) open.push_back(r.continuation_point);
      }
    };
    auto first = call(std::move(request));
    const auto* b = first ? first->response.get_if<BrowseResponse>() : nullptr;
    if (!b || !b->results) return 0;
    take(*b->results);
    while (!open.empty()) {
      BrowseNextRequest next;
      next.continuation_points = open;
      auto more = call(std::move(next));
      const auto* m = more ? more->response.get_if<BrowseNextResponse>() : nullptr;
      if (!m || !m->results) return 0;
      take(*m->results);
    }
    return references;
  }

  std::uint32_t nodes;
  asio::io_context io;
  NodeManagers managers;
  std::shared_ptr<const ServerContext> context;
  std::shared_ptr<SessionServiceState> session;
};

// CPU per reference (the "cpu_per_reference" counter, seconds) at 100, 300 and 1,000 nodes; the 100-node
// row is the floor of the run.
void BM_ServerBrowseManyWideNodes(benchmark::State& state) {
  const auto nodes = static_cast<std::uint32_t>(state.range(0));
  BrowseServer server(nodes);
  std::size_t references = 0;
  for (auto _ : state) {
    references = server.browse_all();
    if (references != std::size_t{nodes} * kReferences) state.SkipWithError("references missing");
    benchmark::DoNotOptimize(references);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * references));
  state.counters["cpu_per_reference"] = benchmark::Counter(
      static_cast<double>(state.iterations() * references), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ServerBrowseManyWideNodes)->ArgName("nodes")->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

// One folder of `width` objects, paged 100 references at a time as an ordinary client pages it.
struct OneWideFolder {
  explicit OneWideFolder(std::uint32_t width) : server(0) {
    auto lock = std::make_shared<AddressSpaceLock>();
    lock->space.add_namespace("urn:bench", 2);
    for (std::uint32_t i = 0; i < width; ++i) {
      tarnwick_nodes::ObjectBuilder(NodeId(2, 1000000 + i), QualifiedName(2, UAString("Child")), "Child")
          .reference(NodeId(2, 1), NodeId(0, 47U), tarnwick_nodes::ReferenceDirection::Inverse)
          .insert(lock->space);
    }
    server.managers.push_back(std::make_shared<InMemoryNodeManager>(lock, std::make_unique<BenchHooks>()));
  }
  std::size_t page_whole(std::uint32_t per_page) {
    BrowseRequest request;
    request.requested_max_references_per_node = per_page;
    BrowseDescription d;
    d.node_id = NodeId(2, 1);
    d.browse_direction = BrowseDirection::Forward;
    d.include_subtypes = true;
    d.result_mask = 63;
    request.nodes_to_browse = std::vector<BrowseDescription>{d};
    std::size_t references = 0;
    auto take = [&](const std::optional<std::vector<BrowseResult>>& results) {
      if (!results || results->size() != 1) return ByteString();
      references += results->front().references ? results->front().references->size() : 0;
      return results->front().continuation_point;
    };
    auto first = server.call(std::move(request));
    const auto* b = first ? first->response.get_if<BrowseResponse>() : nullptr;
    ByteString point = b ? take(b->results) : ByteString();
    while (!point.is_empty()) {
      BrowseNextRequest next;
      next.continuation_points = std::vector<ByteString>{point};
      auto more = server.call(std::move(next));
      const auto* m = more ? more->response.get_if<BrowseNextResponse>() : nullptr;
      point = m ? take(m->results) : ByteString();
    }
    return references;
  }
  BrowseServer server;
};

// CPU per reference of paging one node of 10,000, 100,000 and 1,000,000 references to its end,
// 100 and 1,000 a page. A resume that walked the node from its start to find its place would make
// the whole paging grow with the square of the width, and a page of 100 cost ten times one of
// 1,000 a reference; each width's 1,000-a-page row is the floor of its 100-a-page row.
void BM_ServerPageOneWideNode(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto per_page = static_cast<std::uint32_t>(state.range(1));
  OneWideFolder folder(width);
  std::size_t references = 0;
  for (auto _ : state) {
    references = folder.page_whole(per_page);
    if (references != width) state.SkipWithError("references missing");
    benchmark::DoNotOptimize(references);
  }
  state.counters["cpu_per_reference"] = benchmark::Counter(
      static_cast<double>(state.iterations() * references), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ServerPageOneWideNode)
    ->ArgNames({"width", "per_page"})
    ->ArgsProduct({{10000, 100000, 1000000}, {1000, 100}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace server_browse_bench
