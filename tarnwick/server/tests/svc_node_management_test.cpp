// AddNodes, AddReferences, DeleteNodes and DeleteReferences: the item checks, which manager
// sees which item, and how the results are put together.

#include <gtest/gtest.h>

#include "svc_fixture.hpp"

namespace svc_node_management_test {

namespace {

using namespace svc_test;

// Owns one namespace (and the parents it is told to accept); answers each item with `answer`,
// or the whole batch with `fail`, and records what it was given.
class Manager final : public NodeManager {
 public:
  Manager(std::string name, std::uint16_t ns) : name_(std::move(name)), ns_(ns) {}
  bool owns_node(const NodeId& id) const override { return id.namespace_index == ns_; }
  bool handle_new_node(const ExpandedNodeId& parent) const override { return parent.node_id.namespace_index == ns_; }
  std::string_view name() const override { return name_; }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ServerContext) override { co_return; }

  asio::awaitable<OpResult> add_nodes(const RequestContext&, Items<AddNodeItem> items) override {
    added += items.size();
    if (fail) co_return std::unexpected(*fail);
    for (auto* item : items) {
      item->status = answer;
      item->result_node_id = NodeId(ns_, 500U + static_cast<std::uint32_t>(added));
    }
    co_return OpResult{};
  }
  asio::awaitable<OpResult> add_references(const RequestContext&, Items<AddReferenceItem> items) override {
    return answer_references(items);
  }
  asio::awaitable<OpResult> delete_references(const RequestContext&, Items<DeleteReferenceItem> items) override {
    return answer_references(items);
  }
  asio::awaitable<OpResult> delete_nodes(const RequestContext&, Items<DeleteNodeItem> items) override {
    ++delete_calls;
    if (fail) co_return std::unexpected(*fail);
    // The first call of a request leaves its items unanswered when asked to.
    if (delete_calls == 1 && defer_first_delete) co_return OpResult{};
    for (auto* item : items) item->status = answer;
    co_return OpResult{};
  }
  asio::awaitable<void> delete_node_references(const RequestContext&, std::span<const DeleteNodeItem* const> items) override {
    told_of_deletions.push_back(items.size());
    co_return;
  }

  std::optional<StatusCode> fail;
  StatusCode answer = StatusCode::Good;
  bool defer_first_delete = false;
  std::size_t added = 0;
  int delete_calls = 0;
  std::vector<std::size_t> told_of_deletions;
  std::vector<std::size_t> reference_batches;

 private:
  template <class Item>
  asio::awaitable<OpResult> answer_references(Items<Item> items) {
    reference_batches.push_back(items.size());
    if (fail) co_return std::unexpected(*fail);
    for (auto* item : items) {
      if (owns_node(item->request.source_node_id)) item->source_status = answer;
      if (owns_node(item->request.target_node_id.node_id)) item->target_status = answer;
    }
    co_return OpResult{};
  }

  std::string name_;
  std::uint16_t ns_;
};

AddNodesItem add_item(NodeClass cls, ExtensionObject attributes, NodeId type_definition = NodeId(0, 58U)) {
  AddNodesItem r;
  r.parent_node_id = ExpandedNodeId(NodeId(2, 1U));
  r.reference_type_id = kOrganizes;
  r.requested_new_node_id = ExpandedNodeId(NodeId(2, 100U));
  r.browse_name = QualifiedName(2, "New");
  r.node_class = cls;
  r.node_attributes = std::move(attributes);
  r.type_definition = ExpandedNodeId(std::move(type_definition));
  return r;
}

std::vector<AddNodesResult> add_nodes(ServerSide& server, std::vector<AddNodesItem> items) {
  AddNodesRequest request;
  request.nodes_to_add = std::move(items);
  return server.answer<AddNodesResponse>(std::move(request)).results.value_or(std::vector<AddNodesResult>{});
}

TEST(NodeManagement, AddNodesChecksItemsInOrderBeforeAnyManager) {
  ServerSide server;
  auto owner = std::make_shared<Manager>("owner", 2);
  server.managers = {owner};
  const auto object = ExtensionObject::from(ObjectAttributes{});
  const auto variable = ExtensionObject::from(VariableAttributes{});
  const NodeId none;

  struct Case {
    const char* what;
    AddNodesItem item;
    StatusCode status;
  };
  std::vector<Case> cases = {
      {"object without a type definition", add_item(NodeClass::Object, object, none), StatusCode::BadTypeDefinitionInvalid},
      {"method with a type definition", add_item(NodeClass::Method, ExtensionObject::from(MethodAttributes{})),
       StatusCode::BadTypeDefinitionInvalid},
      {"variable with object attributes", add_item(NodeClass::Variable, object), StatusCode::BadNodeAttributesInvalid},
      {"variable with generic attributes", add_item(NodeClass::Variable, ExtensionObject::from(GenericAttributes{})),
       StatusCode::Good},
      {"variable without attributes", add_item(NodeClass::Variable, ExtensionObject()), StatusCode::Good},
      {"attributes of a type that is no attribute set", add_item(NodeClass::Variable, ExtensionObject::from(Range{})),
       StatusCode::BadNodeAttributesInvalid},
      {"variable", add_item(NodeClass::Variable, variable), StatusCode::Good},
      {"unspecified class", add_item(NodeClass::Unspecified, ExtensionObject(), none), StatusCode::BadNodeClassInvalid},
  };
  // A null parent and a null reference type: the parent is checked first.
  auto both = add_item(NodeClass::Object, object);
  both.parent_node_id = ExpandedNodeId();
  both.reference_type_id = NodeId();
  cases.push_back({"null parent and reference type", both, StatusCode::BadParentNodeIdInvalid});
  auto no_reference = add_item(NodeClass::Object, object);
  no_reference.reference_type_id = NodeId();
  cases.push_back({"null reference type", no_reference, StatusCode::BadReferenceTypeIdInvalid});
  auto remote = add_item(NodeClass::Object, object);
  remote.requested_new_node_id.server_index = 1;
  cases.push_back({"another server's node id", remote, StatusCode::BadNodeIdRejected});

  std::vector<AddNodesItem> items;
  for (const auto& c : cases) items.push_back(c.item);
  auto results = add_nodes(server, items);
  ASSERT_EQ(results.size(), cases.size());
  std::size_t passed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].status_code, cases[i].status) << cases[i].what;
    EXPECT_EQ(results[i].added_node_id.is_null(), !cases[i].status.is_good()) << cases[i].what;
    passed += cases[i].status.is_good();
  }
  EXPECT_EQ(owner->added, passed);
}

TEST(NodeManagement, AddNodesWithoutANodeIdGoToTheManagerOfTheParent) {
  ServerSide server;
  auto other = std::make_shared<Manager>("other", 3);
  auto owner = std::make_shared<Manager>("owner", 2);
  auto failing = std::make_shared<Manager>("failing", 4);
  failing->fail = StatusCode::BadOutOfMemory;
  server.managers = {other, owner, failing};

  auto by_parent = add_item(NodeClass::Object, ExtensionObject::from(ObjectAttributes{}));
  by_parent.requested_new_node_id = ExpandedNodeId();
  auto orphan = by_parent;
  orphan.parent_node_id = ExpandedNodeId(NodeId(9, 1U));
  auto to_failing = by_parent;
  to_failing.requested_new_node_id = ExpandedNodeId(NodeId(4, 7U));
  auto results = add_nodes(server, {by_parent, orphan, to_failing});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].status_code, StatusCode::Good);
  EXPECT_EQ(results[0].added_node_id.namespace_index, 2);
  EXPECT_EQ(results[1].status_code, StatusCode::BadNotSupported);
  EXPECT_TRUE(results[1].added_node_id.is_null());
  EXPECT_EQ(results[2].status_code, StatusCode::BadOutOfMemory);
  EXPECT_TRUE(results[2].added_node_id.is_null());
  EXPECT_EQ(other->added, 0u);
}

AddReferencesItem reference(NodeId source, NodeId target) {
  AddReferencesItem r;
  r.source_node_id = std::move(source);
  r.reference_type_id = kOrganizes;
  r.is_forward = true;
  r.target_node_id = ExpandedNodeId(std::move(target));
  return r;
}

std::vector<StatusCode> add_references(ServerSide& server, std::vector<AddReferencesItem> items) {
  AddReferencesRequest request;
  request.references_to_add = std::move(items);
  return server.answer<AddReferencesResponse>(std::move(request)).results.value_or(std::vector<StatusCode>{});
}

TEST(NodeManagement, AddReferencesChecksAndAsksBothSides) {
  ServerSide server;
  auto sources = std::make_shared<Manager>("sources", 2);
  auto targets = std::make_shared<Manager>("targets", 3);
  server.managers = {sources, targets};

  auto empty_uri = reference(NodeId(2, 1U), NodeId(3, 1U));
  empty_uri.target_server_uri = UAString("");
  auto remote = reference(NodeId(2, 1U), NodeId(3, 1U));
  remote.target_node_id.server_index = 2;
  auto no_type = reference(NodeId(2, 1U), NodeId(3, 1U));
  no_type.reference_type_id = NodeId();
  struct Case {
    const char* what;
    AddReferencesItem item;
    StatusCode status;
  } cases[] = {
      {"an empty server uri is still one", empty_uri, StatusCode::BadReferenceLocalOnly},
      {"a target on another server", remote, StatusCode::BadReferenceLocalOnly},
      {"null reference type", no_type, StatusCode::BadReferenceTypeIdInvalid},
      {"null target", reference(NodeId(2, 1U), NodeId()), StatusCode::BadTargetNodeIdInvalid},
      {"null source", reference(NodeId(), NodeId(3, 1U)), StatusCode::BadSourceNodeIdInvalid},
      {"self reference", reference(NodeId(2, 1U), NodeId(2, 1U)), StatusCode::BadInvalidSelfReference},
      {"across two managers", reference(NodeId(2, 1U), NodeId(3, 1U)), StatusCode::Good},
      {"source nobody owns, target owned", reference(NodeId(9, 1U), NodeId(3, 1U)), StatusCode::Good},
      {"nobody owns either side", reference(NodeId(9, 1U), NodeId(8, 1U)), StatusCode::BadNotSupported},
  };
  std::vector<AddReferencesItem> items;
  for (const auto& c : cases) items.push_back(c.item);
  auto results = add_references(server, items);
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(results[i], cases[i].status) << cases[i].what;
  // The item across two managers reached both; the checked ones reached neither.
  EXPECT_EQ(sources->reference_batches, std::vector<std::size_t>{1});
  EXPECT_EQ(targets->reference_batches, std::vector<std::size_t>{2});
}

TEST(NodeManagement, AReferenceCountsWhenEitherSideSucceeded) {
  struct Case {
    const char* what;
    std::optional<StatusCode> source_fails;
    StatusCode target_answer;
    StatusCode result;
  } cases[] = {
      {"both succeed", std::nullopt, StatusCode::Good, StatusCode::Good},
      {"source manager fails, target succeeds", StatusCode::BadUserAccessDenied, StatusCode::Good, StatusCode::Good},
      {"source succeeds, target refuses", std::nullopt, StatusCode::BadNodeIdUnknown, StatusCode::Good},
      {"both fail: the source's reason", StatusCode::BadUserAccessDenied, StatusCode::BadNodeIdUnknown,
       StatusCode::BadUserAccessDenied},
  };
  for (const auto& c : cases) {
    ServerSide server;
    auto sources = std::make_shared<Manager>("sources", 2);
    auto targets = std::make_shared<Manager>("targets", 3);
    sources->fail = c.source_fails;
    targets->answer = c.target_answer;
    server.managers = {sources, targets};
    EXPECT_EQ(add_references(server, {reference(NodeId(2, 1U), NodeId(3, 1U))}), std::vector<StatusCode>{c.result})
        << c.what;

    DeleteReferencesItem d;
    d.source_node_id = NodeId(2, 1U);
    d.reference_type_id = kOrganizes;
    d.target_node_id = ExpandedNodeId(NodeId(3, 1U));
    DeleteReferencesRequest request;
    request.references_to_delete = std::vector<DeleteReferencesItem>{d};
    EXPECT_EQ(server.answer<DeleteReferencesResponse>(request).results, std::vector<StatusCode>{c.result}) << c.what;
  }
}

TEST(NodeManagement, DeleteNodesOffersUnansweredItemsAgainAndTellsEveryManager) {
  ServerSide server;
  auto first = std::make_shared<Manager>("first", 2);
  first->defer_first_delete = true;
  auto second = std::make_shared<Manager>("second", 3);
  auto idle = std::make_shared<Manager>("idle", 5);
  server.managers = {first, second, idle};

  DeleteNodesRequest request;
  request.nodes_to_delete.emplace();
  for (const NodeId& id : {NodeId(2, 1U), NodeId(3, 1U), NodeId(), NodeId(9, 1U)}) {
    DeleteNodesItem item;
    item.node_id = id;
    request.nodes_to_delete->push_back(item);
  }
  auto results = server.answer<DeleteNodesResponse>(request).results;
  EXPECT_EQ(results, (std::vector<StatusCode>{StatusCode::Good, StatusCode::Good, StatusCode::BadNodeIdInvalid,
                                              StatusCode::BadNodeIdUnknown}));
  // The first manager answered its item only on the second pass.
  EXPECT_EQ(first->delete_calls, 2);
  EXPECT_EQ(second->delete_calls, 1);
  // Each manager hears of the nodes the others deleted; the idle one of both, and it is asked
  // even when nothing was deleted.
  EXPECT_EQ(first->told_of_deletions, std::vector<std::size_t>{1});
  EXPECT_EQ(second->told_of_deletions, std::vector<std::size_t>{1});
  EXPECT_EQ(idle->told_of_deletions, std::vector<std::size_t>{2});
  request.nodes_to_delete = std::vector<DeleteNodesItem>{DeleteNodesItem{}};
  (void)server.answer<DeleteNodesResponse>(request);
  EXPECT_EQ(idle->told_of_deletions, (std::vector<std::size_t>{2, 0}));
}

TEST(NodeManagement, RequestChecks) {
  ServerSide server;
  ServiceLimits limits;
  limits.max_nodes_per_node_management = 2;
  limits.max_references_per_reference_management = 1;
  server.set_limits(limits);
  server.managers = {std::make_shared<Manager>("m", 2)};
  const auto item = add_item(NodeClass::Object, ExtensionObject::from(ObjectAttributes{}));
  AddNodesRequest absent;
  EXPECT_EQ(fault_of(server.call(absent)), StatusCode::BadNothingToDo);
  AddNodesRequest at_limit;
  at_limit.nodes_to_add = std::vector<AddNodesItem>(2, item);
  EXPECT_EQ(fault_of(server.call(at_limit)), StatusCode::Good);
  AddNodesRequest over;
  over.nodes_to_add = std::vector<AddNodesItem>(3, item);
  EXPECT_EQ(fault_of(server.call(over)), StatusCode::BadTooManyOperations);
  AddReferencesRequest references;
  references.references_to_add = std::vector<AddReferencesItem>(2, reference(NodeId(2, 1U), NodeId(2, 2U)));
  EXPECT_EQ(fault_of(server.call(references)), StatusCode::BadTooManyOperations);
  DeleteReferencesRequest empty;
  empty.references_to_delete.emplace();
  EXPECT_EQ(fault_of(server.call(empty)), StatusCode::BadNothingToDo);
}

}  // namespace

}  // namespace svc_node_management_test
