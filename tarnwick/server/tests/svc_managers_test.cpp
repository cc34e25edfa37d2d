// What the services tell about and ask of every node manager: a debug line per service call
// into a manager naming it, every manager asked to resolve external references, and the
// type tree each request's user sees coming from the server's getter.

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "lumvar/log.hpp"
#include "svc_fixture.hpp"
#include "tarnwick/server/node_manager/node_manager.hpp"

namespace svc_managers_test {

namespace {

using namespace svc_test;

// A plant namespace (ns 1) and a lab namespace (ns 2), each an object with one variable.
struct TwoSpaces {
  Space plant{1};
  Space lab{2};
  ServerSide server;
  TwoSpaces() {
    plant.object(plant.id(1), "Pump", NodeId(0, 85U));
    plant.variable(plant.id(2), "Speed", plant.id(1), Variant(1.5));
    lab.object(lab.id(1), "Bench", NodeId(0, 85U));
    lab.variable(lab.id(2), "Probe", lab.id(1), Variant(std::int32_t{3}));
    server.managers = {plant.manager("plant"), lab.manager("lab")};
    server.init_managers();
  }
};

// Collects the (service, node_manager) pairs of the services' debug lines while it lives.
class ManagerCalls {
 public:
  ManagerCalls() : previous_(lumvar::log::current_filter()) {
    lumvar::log::set_filter(lumvar::log::Filter::parse("warn,tarnwick_server::session::services=debug").filter);
    sink_ = lumvar::log::add_sink([this](const lumvar::log::Event& e, std::string_view) {
      for (const auto& f : e.fields) {
        if (f.name != "node_manager") continue;
        std::lock_guard lock(mutex_);
        seen_.emplace(std::string(e.message), f.value);
      }
    });
  }
  ~ManagerCalls() {
    lumvar::log::remove_sink(sink_);
    lumvar::log::set_filter(previous_);
  }
  std::set<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  lumvar::log::Filter previous_;
  int sink_ = 0;
  std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> seen_;
};

ReadRequest read_of(std::vector<NodeId> nodes) {
  ReadRequest r;
  r.timestamps_to_return = TimestampsToReturn::Both;
  r.nodes_to_read.emplace();
  for (auto& n : nodes) r.nodes_to_read->push_back(ReadValueId::from_node_id(std::move(n)));
  return r;
}

TEST(ServiceTrace, EachCallIntoAManagerIsLoggedWithItsName) {
  TwoSpaces t;
  ManagerCalls calls;
  using Seen = std::set<std::pair<std::string, std::string>>;

  t.server.call(read_of({t.plant.id(2), t.lab.id(2)}));
  EXPECT_EQ(calls.take(), (Seen{{"Read", "plant"}, {"Read", "lab"}}));

  // A manager that owns none of the request's nodes is not called, so it is not named.
  WriteRequest write;
  write.nodes_to_write.emplace(1);
  (*write.nodes_to_write)[0].node_id = t.lab.id(2);
  (*write.nodes_to_write)[0].attribute_id = 13;
  (*write.nodes_to_write)[0].value = DataValue(Variant(std::int32_t{4}));
  t.server.call(write);
  EXPECT_EQ(calls.take(), (Seen{{"Write", "lab"}}));

  RegisterNodesRequest registered;
  registered.nodes_to_register = std::vector<NodeId>{t.plant.id(1)};
  t.server.call(registered);
  EXPECT_EQ(calls.take(), (Seen{{"RegisterNodes", "plant"}}));

  HistoryReadRequest history;
  ReadRawModifiedDetails raw;
  raw.start_time = DateTime::from_ticks(1);
  raw.end_time = DateTime::now();
  history.history_read_details = ExtensionObject::from(raw);
  history.timestamps_to_return = TimestampsToReturn::Both;
  HistoryReadValueId item;
  item.node_id = t.lab.id(2);
  history.nodes_to_read = std::vector<HistoryReadValueId>{item};
  t.server.call(history);
  EXPECT_EQ(calls.take(), (Seen{{"HistoryReadRawModified", "lab"}}));

  BrowseRequest browse;
  browse.nodes_to_browse = std::vector<BrowseDescription>{browse_of(t.plant.id(1))};
  t.server.call(browse);
  const auto browsed = calls.take();
  EXPECT_TRUE(browsed.contains({"Browse", "plant"}));
}

// Owns nothing; counts how often it is asked to describe targets, and how many it was handed.
class ResolveRecorder final : public NodeManager {
 public:
  bool owns_node(const NodeId&) const override { return false; }
  std::string_view name() const override { return "recorder"; }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ServerContext) override { co_return; }
  asio::awaitable<void> resolve_external_references(const RequestContext&,
                                                    Items<ExternalReferenceRequest> items) override {
    ++calls;
    handed += items.size();
    co_return;
  }
  int calls = 0;
  std::size_t handed = 0;
};

TEST(ResolveExternalReferences, EveryManagerIsAskedEvenWithNothingOfItsOwn) {
  TwoSpaces t;
  auto recorder = std::make_shared<ResolveRecorder>();
  NodeManagers managers{recorder, t.server.managers[0], t.server.managers[1]};
  auto shared = std::make_shared<RequestContextShared>();
  shared->server = t.server.context;
  std::vector<ExternalReferenceRequest> requests{{t.plant.id(2), browse_mask::kAll}, {t.lab.id(1), browse_mask::kAll}};
  run_void(resolve_external_references(managers, shared, requests));
  EXPECT_EQ(recorder->calls, 1);
  EXPECT_EQ(recorder->handed, 0U);
  ASSERT_TRUE(requests[0].result && requests[1].result);
  EXPECT_EQ(requests[0].result->browse_name.name, UAString("Speed"));
  EXPECT_EQ(requests[1].result->browse_name.name, UAString("Bench"));
}

// Shows every user a tree without the standard reference types, so no typed filter matches.
class BareTreeGetter final : public TypeTreeGetter {
 public:
  BareTreeGetter() { bare_->tree = std::make_shared<tarnwick_nodes::DefaultTypeTree>(); }
  TypeTreeReadHandle get_type_tree_for_user(const RequestContext& ctx) const override {
    ++calls;
    return bare_->get_type_tree_for_user(ctx);
  }
  std::shared_ptr<const TypeTreeForUser> get_type_tree_static(const RequestContext&) const override { return bare_; }
  mutable std::atomic<int> calls{0};

 private:
  std::shared_ptr<TypeTreeLock> bare_ = std::make_shared<TypeTreeLock>();
};

TEST(TypeTreeGetter, TheServersGetterDecidesWhatABrowseSees) {
  TwoSpaces t;
  auto references_of_pump = [&] {
    BrowseRequest browse;
    browse.nodes_to_browse = std::vector<BrowseDescription>{browse_of(t.plant.id(1))};
    auto r = t.server.answer<BrowseResponse>(browse);
    const auto& refs = r.results ? (*r.results)[0].references : std::nullopt;
    return refs ? refs->size() : 0U;
  };
  // Without a getter the server's own tree is used: the HasComponent to Speed is hierarchical.
  EXPECT_EQ(references_of_pump(), 1U);

  auto getter = std::make_shared<BareTreeGetter>();
  auto ctx = std::make_shared<ServerContext>(*t.server.context);
  ctx->type_tree_getter = getter;
  t.server.context = ctx;
  EXPECT_EQ(references_of_pump(), 0U);
  EXPECT_GT(getter->calls.load(), 0);
}

}  // namespace

}  // namespace svc_managers_test
