/*
 * Puts together the parts of a server in memory and runs requests through it on the calling
 * thread. A Space collects nodes and hands out managers that share its address space, so nodes
 * added later are seen by them too. ServerSide keeps the context, the session and the manager
 * list, and each call() passes the current ones to handle_service and waits for the answer. Fill
 * the manager list first, then call init_managers(), then send requests. Session state such as
 * continuation points lasts from one call to the next until the session pointer is replaced.
 */
#pragma once
// A small server in a test: a type tree with the standard reference types, in-memory node
// managers over hand-built namespaces, and service requests run to completion on a local
// io_context.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tarnwick/nodes/builders.hpp"
#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/server/node_manager/memory.hpp"
#include "tarnwick/server/services/services.hpp"

namespace svc_test {

using namespace tarnwick_server;
using namespace tarnwick_types;

// Ids of the OPC UA standard nodes in namespace 0. Being inline, they are one object each across
// all test sources that include this header.
inline const NodeId kReferences(0, 31U);
inline const NodeId kNonHierarchical(0, 32U);
inline const NodeId kHierarchical(0, 33U);
inline const NodeId kHasChild(0, 34U);
inline const NodeId kOrganizes(0, 35U);
inline const NodeId kHasTypeDefinition(0, 40U);
inline const NodeId kAggregates(0, 44U);
inline const NodeId kHasSubtype(0, 45U);
inline const NodeId kHasProperty(0, 46U);
inline const NodeId kHasComponent(0, 47U);
inline const NodeId kBaseObjectType(0, 58U);
inline const NodeId kFolderType(0, 61U);
inline const NodeId kBaseDataVariableType(0, 63U);

// Runs a coroutine to its end on a private io_context. The optional lets T do without a default
// constructor. The captured locals outlive the coroutine because io.run() returns only when no
// work is left. The task must end with a value, since the optional is read without a check.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

// A separate function because there is no optional of void to carry a result. The task goes to
// co_spawn directly.
inline void run_void(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), asio::detached);
  io.run();
}

// Each type is added after the parent it names, where that parent is added here at all. The chain
// HasComponent, Aggregates, HasChild, Hierarchical is what lets a browse for kHierarchical with
// subtypes also match HasComponent and Organizes.
inline std::shared_ptr<TypeTreeLock> standard_type_tree() {
  auto lock = std::make_shared<TypeTreeLock>();
  lock->tree = std::make_shared<tarnwick_nodes::DefaultTypeTree>();
  auto& t = *lock->tree;
  const auto ref = NodeClass::ReferenceType;
  t.add_type_node(kNonHierarchical, kReferences, ref);
  t.add_type_node(kHierarchical, kReferences, ref);
  t.add_type_node(kHasChild, kHierarchical, ref);
  t.add_type_node(kOrganizes, kHierarchical, ref);
  t.add_type_node(kHasTypeDefinition, kNonHierarchical, ref);
  t.add_type_node(kAggregates, kHasChild, ref);
  t.add_type_node(kHasSubtype, kHasChild, ref);
  t.add_type_node(kHasProperty, kAggregates, ref);
  t.add_type_node(kHasComponent, kAggregates, ref);
  t.add_type_node(kFolderType, kBaseObjectType, NodeClass::ObjectType);
  return lock;
}

// Hooks that keep the defaults, and write values that pass the write checks.
class TestHooks final : public InMemoryNodeManagerHooks {
 public:
  explicit TestHooks(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::vector<NamespaceRecord> namespaces(const RequestContext&) const override { return {}; }
  // Takes the address space exclusively because attributes are changed, and the type tree shared
  // because it is only read. Nothing is awaited while the locks are held. A refused operation gets
  // its own status and the others go on; the returned OpResult speaks for the batch.
  asio::awaitable<OpResult> write(const RequestContext& ctx, AddressSpaceLock& lock, Items<WriteOperation> items) override {
    std::unique_lock space(lock.mutex);
    std::shared_lock tree(ctx.type_tree().mutex);
    for (auto* op : items) {
      auto node = check_node_write(lock.space, ctx, *op, *ctx.type_tree().tree);
      if (!node) {
        op->status = node.error();
        continue;
      }
      auto r = (*node)->as_node().set_attribute(static_cast<std::uint32_t>(op->attribute_id), *op->value.value);
      op->status = r ? StatusCode::Good : r.error();
    }
    co_return OpResult{};
  }
  // Answers with the number of input arguments as its one output, so a call with three inputs
  // yields 3 and a test can see that its arguments arrived.
  asio::awaitable<OpResult> call(const RequestContext&, Items<CallOperation> items) override {
    for (auto* op : items) {
      op->status = StatusCode::Good;
      op->output_arguments.push_back(Variant(static_cast<std::uint32_t>(op->input_arguments.size())));
    }
    co_return OpResult{};
  }

 private:
  std::string name_;
};

// A namespace under construction: nodes are added with the builders, then it becomes a manager.
struct Space {
  // Without a uri the namespace is named after its number, so Space{2} registers urn:test:2 and
  // two spaces with different numbers do not clash.
  explicit Space(std::uint16_t ns, std::string uri = {}) : lock(std::make_shared<AddressSpaceLock>()), ns(ns) {
    lock->space.add_namespace(uri.empty() ? "urn:test:" + std::to_string(ns) : uri, ns);
  }
  // Takes no lock, so use it while no request is running on a manager made from this space.
  AddressSpace& space() { return lock->space; }
  NodeId id(std::uint32_t n) const { return NodeId(ns, n); }
  NodeId id(std::string_view s) const { return NodeId(ns, Identifier(s)); }

  // The link is stored on the new node as an inverse reference to its parent. The parent may
  // therefore live in another Space or be added later.
  void object(const NodeId& id, std::string_view name, const NodeId& parent, const NodeId& ref = kOrganizes) {
    tarnwick_nodes::ObjectBuilder(id, QualifiedName(id.namespace_index, name), name)
        .reference(parent, ref, tarnwick_nodes::ReferenceDirection::Inverse)
        .insert(space());
  }
  // The value must be a scalar, because its type id is dereferenced to derive the data type.
  // Reading the type before moving the value is well ordered: each call in the chain completes
  // before the arguments of the next are evaluated.
  void variable(const NodeId& id, std::string_view name, const NodeId& parent, Variant value,
                std::uint8_t access = tarnwick_nodes::access_level::kCurrentRead | tarnwick_nodes::access_level::kCurrentWrite) {
    tarnwick_nodes::VariableBuilder(id, QualifiedName(id.namespace_index, name), name)
        .data_type(NodeId(0, static_cast<std::uint32_t>(*value.scalar_type_id())))
        .value(std::move(value))
        .access_level(access)
        .user_access_level(access)
        .reference(parent, kHasComponent, tarnwick_nodes::ReferenceDirection::Inverse)
        .insert(space());
  }
  // The manager shares the lock and the space with this object and does not copy the nodes.
  std::shared_ptr<InMemoryNodeManager> manager(std::string name) {
    return std::make_shared<InMemoryNodeManager>(lock, std::make_unique<TestHooks>(std::move(name)));
  }

  std::shared_ptr<AddressSpaceLock> lock;
  std::uint16_t ns;
};

// The server side of a test: context, one session, the managers.
struct ServerSide {
  ServerSide() : type_tree(standard_type_tree()), session(std::make_shared<SessionServiceState>()) {
    auto ctx = std::make_shared<ServerContext>();
    ctx->type_tree = type_tree;
    context = ctx;
  }
  // The context is shared as const, so a changed copy replaces it. Later calls use the new one,
  // while a manager initialised earlier was given the old one.
  void set_limits(const ServiceLimits& l) {
    auto ctx = std::make_shared<ServerContext>(*context);
    ctx->limits = l;
    context = ctx;
  }
  // Copies the current context, so limits set before are kept.
  void set_access(std::shared_ptr<const UserAccessRules> rules) {
    auto ctx = std::make_shared<ServerContext>(*context);
    ctx->access = std::move(rules);
    context = ctx;
  }
  // Initialises the managers one after another in list order, each run to its end before the next
  // starts.
  void init_managers() {
    for (auto& m : managers) run_void(m->init(*type_tree->tree, *context));
  }

  // The fixed 7 is the request id and 42 the client's request handle, which come back in the
  // answer. Context, session and client_bound are read at call time, so a test can change them
  // between calls.
  template <class Req>
  ServiceResponse call(Req request, UserIdentity user = UserIdentity{"operator", false}) {
    ServiceRequest r{tarnwick_core::RequestMessage(std::move(request)), 7, 42, context, session, std::move(user), 1};
    r.max_response_size = client_bound;
    return run(handle_service(managers, std::move(r)));
  }
  // If the response has another type, such as a service fault, an empty Resp comes back. Its
  // result list is then absent, so check the list before reading from it, or use call() with
  // fault_of().
  template <class Resp, class Req>
  Resp answer(Req request, UserIdentity user = UserIdentity{"operator", false}) {
    auto r = call(std::move(request), std::move(user));
    auto* body = r.response.template get_if<Resp>();
    if (!body) return Resp{};
    return std::move(*body);
  }

  std::shared_ptr<TypeTreeLock> type_tree;
  std::shared_ptr<const ServerContext> context;
  std::shared_ptr<SessionServiceState> session;
  // The order matters: when two managers own a node, the first in the list gets it.
  NodeManagers managers;
  // The largest answer the client takes, as its Hello said (0: any).
  std::uint32_t client_bound = 0;
};

// Good here means only that the request was not refused as a whole. Single operations may still
// have failed and have to be checked in the results.
inline StatusCode fault_of(const ServiceResponse& r) {
  return r.response.is_service_fault() ? r.response.response_header().service_result : StatusCode::Good;
}

// By default this matches any hierarchical link forward. Subtypes must be included, since the
// links built by Space are Organizes or HasComponent and not kHierarchical itself.
inline BrowseDescription browse_of(NodeId node, BrowseDirection dir = BrowseDirection::Forward,
                                   NodeId type = kHierarchical) {
  BrowseDescription d;
  d.node_id = std::move(node);
  d.browse_direction = dir;
  d.reference_type_id = std::move(type);
  d.include_subtypes = true;
  d.result_mask = browse_mask::kAll;
  return d;
}

}  // namespace svc_test
