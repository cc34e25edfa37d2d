// The shared request frame seen through Read, Write, Call and RegisterNodes with managers that
// record what they were given.

#include <gtest/gtest.h>

#include "svc_fixture.hpp"

namespace svc_frame_test {

namespace {

using namespace svc_test;

// Owns one namespace; answers reads with its name's length and records each call.
class Recorder final : public NodeManager {
 public:
  // When fail is set, each read batch returns that status in place of values.
  Recorder(std::string name, std::uint16_t ns, std::optional<StatusCode> fail = std::nullopt)
      : name_(std::move(name)), ns_(ns), fail_(fail) {}
  // Setting only replaces the rule by namespace altogether: the manager then owns that one node
  // and nothing else, whatever ns_ says.
  bool owns_node(const NodeId& id) const override { return only ? id == *only : id.namespace_index == ns_; }
  // No value means that the namespace does not settle ownership and owns_node() must be asked for
  // each node. A true or false holds for all nodes of the namespace.
  std::optional<bool> owns_namespace(std::uint16_t ns) const override {
    if (!by_namespace) return std::nullopt;
    return ns == ns_;
  }
  std::string_view name() const override { return name_; }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ServerContext) override { co_return; }
  asio::awaitable<OpResult> read(const RequestContext& ctx, double, TimestampsToReturn,
                                 Items<ReadOperation> items) override {
    co_return answer(ctx, items);
  }
  bool reads_now() const override { return now; }
  // Gives the same answer as read() but counts the call apart, so a test can tell which of the two
  // paths was taken.
  OpResult read_now(const RequestContext& ctx, double, TimestampsToReturn, Items<ReadOperation> items) override {
    ++calls_now;
    return answer(ctx, items);
  }
  // Calls are not added to the record; only reads are.
  asio::awaitable<OpResult> call(const RequestContext&, Items<CallOperation> items) override {
    for (auto* op : items) op->status = StatusCode::Good;
    co_return OpResult{};
  }
  // One entry for each batch of reads: the manager's position in the server's list as the context
  // gave it, and how many items came together.
  struct Call {
    std::size_t index;
    std::size_t batch;
  };
  std::vector<Call> calls;
  bool now = false;  // reads without waiting
  bool by_namespace = false;  // says so when the namespace alone decides
  std::optional<NodeId> only;  // owns this node alone, decided node by node
  int calls_now = 0;

 private:
  // The batch is recorded before the failure is returned, so a failing manager still shows that it
  // was asked. On failure the items are left untouched, and the caller has to give them their
  // status.
  OpResult answer(const RequestContext& ctx, Items<ReadOperation> items) {
    calls.push_back({ctx.node_manager_index, items.size()});
    if (fail_) return std::unexpected(*fail_);
    for (auto* item : items) {
      // The value is the manager's namespace number, so a result of 3 shows that the manager of
      // namespace 3 produced it.
      item->result = DataValue(Variant(static_cast<std::int32_t>(ns_)));
      // Fills in a detail that a test can look for, and only where the item asks for diagnostics.
      if (item->return_diagnostics) item->diagnostic_info->emplace().symbolic_id = 5;
    }
    return OpResult{};
  }

  std::string name_;
  std::uint16_t ns_;
  std::optional<StatusCode> fail_;
};

ReadRequest read_of(std::vector<NodeId> ids) {
  ReadRequest r;
  r.timestamps_to_return = TimestampsToReturn::Both;
  // The list is created even when ids is empty, which makes an empty list distinct from an absent
  // one.
  r.nodes_to_read.emplace();
  for (auto& id : ids) r.nodes_to_read->push_back(ReadValueId::from_node_id(std::move(id)));
  return r;
}

// A Read through the task path (`now` false) or answered at once by managers that all
// read without waiting; both must give the same answer.
ServiceResponse read_through(ServerSide& server, ReadRequest r, bool now) {
  if (!now) return server.call(std::move(r));
  // Works only on servers whose managers are all Recorders, as the cast is not checked. The flag
  // stays set on them afterwards.
  for (auto& m : server.managers) static_cast<Recorder&>(*m).now = true;
  // Built here and not in call(), because handle_read_now leaves the request with its caller when
  // it declines.
  ServiceRequest request{tarnwick_core::RequestMessage(std::move(r)), 7, 42, server.context, server.session,
                         UserIdentity{"operator", false}, 1};
  auto answer = handle_read_now(server.managers, request);
  // Declining is a test failure here. A fault is returned so that the calling test has a response
  // to examine.
  if (!answer) {
    ADD_FAILURE() << "the Read was not answered at once";
    return ServiceResponse{service_fault(42, StatusCode::BadInternalError), 7};
  }
  return std::move(*answer);
}

// The decision depends on all managers in the list, not on those that own the nodes. The request
// names a node of namespace 2 only, yet slow, which owns namespace 3, is enough to prevent an
// immediate answer.
TEST(ServiceFrame, AReadIsAnsweredAtOnceOnlyWhenEveryManagerReadsNow) {
  ServerSide server;
  auto quick = std::make_shared<Recorder>("quick", 2);
  auto slow = std::make_shared<Recorder>("slow", 3);
  quick->now = true;
  server.managers = {quick, slow};
  ServiceRequest request{tarnwick_core::RequestMessage(read_of({NodeId(2, 1U)})), 7, 42, server.context,
                         server.session, UserIdentity{"operator", false}, 1};
  // One manager that may wait sends the Read to its task, untouched.
  EXPECT_FALSE(handle_read_now(server.managers, request));
  // The request must still hold its node after the refusal, since the task path would go on with
  // this same object.
  ASSERT_TRUE(request.request.get_if<ReadRequest>());
  EXPECT_EQ(request.request.get_if<ReadRequest>()->nodes_to_read->size(), 1U);
  EXPECT_TRUE(quick->calls.empty());
  // The same request object is tried again, which works only because the first attempt did not
  // consume it.
  slow->now = true;
  auto answer = handle_read_now(server.managers, request);
  ASSERT_TRUE(answer);
  // The ids given to the request above, 7 and 42, have to return in the answer.
  EXPECT_EQ(answer->request_id, 7U);
  EXPECT_EQ(answer->response.response_header().request_handle, 42U);
  EXPECT_EQ(quick->calls_now, 1);
  EXPECT_EQ(slow->calls_now, 0);  // it owns none of the nodes
}

// Checks the size of the operation list around a limit of three, on both read paths. The faults
// must be the same whichever path answers.
TEST(ServiceFrame, OperationListChecks) {
  ServerSide server;
  ServiceLimits limits;
  limits.max_nodes_per_read = 3;
  // Has to precede the requests, as it swaps in a new context that later calls pick up.
  server.set_limits(limits);
  auto first = std::make_shared<Recorder>("first", 2);
  server.managers = {first};

  struct Case {
    const char* what;
    std::optional<std::size_t> count;
    StatusCode fault;
  };
  const Case cases[] = {
      {"absent list", std::nullopt, StatusCode::BadNothingToDo},
      {"empty list", 0, StatusCode::BadNothingToDo},
      {"exactly the limit", 3, StatusCode::Good},
      {"one more than the limit", 4, StatusCode::BadTooManyOperations},
  };
  for (bool now : {false, true}) {
    for (const auto& c : cases) {
      // The manager is shared by all cases, so its record is emptied for each.
      first->calls.clear();
      ReadRequest r;
      // Without a count the list stays absent. With a count of 0 it is present and empty, and both
      // must give the same fault.
      if (c.count) r = read_of(std::vector<NodeId>(*c.count, NodeId(2, 1U)));
      EXPECT_EQ(fault_of(read_through(server, std::move(r), now)), c.fault) << c.what << (now ? ", at once" : "");
      // A refused request reaches no manager. The accepted one arrives as a single batch, so three
      // nodes still make one call.
      EXPECT_EQ(first->calls.size(), c.fault.is_good() ? 1U : 0U) << c.what;
    }
  }
}

TEST(ServiceFrame, ReadRefusesBadRequestFields) {
  ServerSide server;
  server.managers = {std::make_shared<Recorder>("m", 2)};
  // Both fields are wrong at first, which fixes the order of the checks: the age is reported
  // before the timestamps. Passing r as an lvalue copies it, so it can be corrected and sent
  // again.
  auto r = read_of({NodeId(2, 1U)});
  r.max_age = -1;
  r.timestamps_to_return = TimestampsToReturn::Invalid;
  EXPECT_EQ(fault_of(server.call(r)), StatusCode::BadMaxAgeInvalid);
  r.max_age = 0;
  EXPECT_EQ(fault_of(server.call(r)), StatusCode::BadTimestampsToReturnInvalid);
}

// The parameter picks the path for read_through: false for the task, true for the immediate
// answer. Each test below runs once with either.
class ReadPaths : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(ServiceFrame, ReadPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "at_once" : "by_task"; });

TEST_P(ReadPaths, RecordsGoToTheFirstOwnerInRequestOrder) {
  ServerSide server;
  auto a = std::make_shared<Recorder>("a", 2);
  auto none = std::make_shared<Recorder>("none", 9);
  auto b = std::make_shared<Recorder>("b", 3);
  auto also_a = std::make_shared<Recorder>("also-a", 2);
  // The positions are none 0, a 1, b 2 and also_a 3. Both a and also_a own namespace 2, so the
  // order decides between them.
  server.managers = {none, a, b, also_a};

  // Node by node: the first goes to b, the second and fourth to a, and the third has no owner. The
  // fifth is in a's namespace but is refused for its attribute.
  auto req = read_of({NodeId(3, 1U), NodeId(2, 1U), NodeId(5, 1U), NodeId(2, 2U)});
  req.nodes_to_read->push_back(ReadValueId{});
  req.nodes_to_read->back().node_id = NodeId(2, 3U);  // attribute 0
  auto answered = read_through(server, req, GetParam());
  ASSERT_TRUE(answered.response.get_if<ReadResponse>());
  auto resp = std::move(*answered.response.get_if<ReadResponse>());
  ASSERT_TRUE(resp.results);
  ASSERT_EQ(resp.results->size(), 5U);
  // Results follow the order of the request. The first is 3, from b, although a stands before b in
  // the list.
  EXPECT_EQ(*(*resp.results)[0].value->get_if<std::int32_t>(), 3);
  EXPECT_EQ(*(*resp.results)[1].value->get_if<std::int32_t>(), 2);
  EXPECT_EQ((*resp.results)[2].status, StatusCode::BadNodeIdUnknown);
  EXPECT_FALSE((*resp.results)[2].value);
  // An operation without an owner still gets a server timestamp, because read_of() asks for both.
  EXPECT_TRUE((*resp.results)[2].server_timestamp);
  EXPECT_EQ((*resp.results)[4].status, StatusCode::BadAttributeIdInvalid);

  // A manager without any matching node is not called with an empty batch, and a later owner of
  // the same namespace gets nothing.
  EXPECT_TRUE(none->calls.empty());
  EXPECT_TRUE(also_a->calls.empty());
  ASSERT_EQ(a->calls.size(), 1U);
  // The index counts all managers in the list, including none, which was never called.
  EXPECT_EQ(a->calls[0].index, 1U);
  // Two and not three: the node with attribute 0 was sorted out before the batch was made.
  EXPECT_EQ(a->calls[0].batch, 2U);
  ASSERT_EQ(b->calls.size(), 1U);
  EXPECT_EQ(b->calls[0].index, 2U);
  // No diagnostics were requested, so the whole list is absent, not a list of empty entries.
  EXPECT_FALSE(resp.diagnostic_infos);
}

TEST_P(ReadPaths, ManagersDecidingByNamespaceAndByNodeShareARequest) {
  ServerSide server;
  auto picky = std::make_shared<Recorder>("picky", 70);
  // picky owns a single node inside a's namespace and stands before a. Its by_namespace stays
  // false, so it has to be asked about each node.
  picky->only = NodeId(2, 7U);
  auto a = std::make_shared<Recorder>("a", 2);
  a->by_namespace = true;
  auto b = std::make_shared<Recorder>("b", 3);
  b->by_namespace = true;
  server.managers = {picky, a, b};

  // The namespace's answer must not carry over to a node an earlier manager owns alone.
  auto req = read_of({NodeId(2, 1U), NodeId(2, 7U), NodeId(3, 1U), NodeId(2, 2U), NodeId(2, 7U), NodeId(9, 1U)});
  auto answered = read_through(server, req, GetParam());
  ASSERT_TRUE(answered.response.get_if<ReadResponse>());
  const auto& results = *answered.response.get_if<ReadResponse>()->results;
  ASSERT_EQ(results.size(), 6U);
  // Node 7 of namespace 2 goes to picky, seen as 70, both times it appears, while nodes 1 and 2
  // around it go to a. The sixth node has no owner and is checked by status.
  const std::int32_t expected[] = {2, 70, 3, 2, 70};
  for (std::size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(results[i].value) << i;
    EXPECT_EQ(*results[i].value->get_if<std::int32_t>(), expected[i]) << i;
  }
  EXPECT_EQ(results[5].status, StatusCode::BadNodeIdUnknown);
  ASSERT_EQ(picky->calls.size(), 1U);
  EXPECT_EQ(picky->calls[0].batch, 2U);
  ASSERT_EQ(a->calls.size(), 1U);
  EXPECT_EQ(a->calls[0].batch, 2U);
  ASSERT_EQ(b->calls.size(), 1U);
  EXPECT_EQ(b->calls[0].batch, 1U);
}

TEST_P(ReadPaths, FailingManagerMarksOnlyItsBatch) {
  ServerSide server;
  server.managers = {std::make_shared<Recorder>("bad", 2, StatusCode::BadInternalError),
                     std::make_shared<Recorder>("good", 3)};
  // The failing manager owns the first and third nodes, so its batch surrounds the one that must
  // succeed.
  auto req = read_of({NodeId(2, 1U), NodeId(3, 1U), NodeId(2, 2U)});
  req.request_header.return_diagnostics.bits = 0x01;
  auto r = read_through(server, req, GetParam());
  // A manager's failure becomes the status of its operations; the response as a whole stays good.
  EXPECT_EQ(fault_of(r), StatusCode::Good);
  auto& resp = *r.response.get_if<ReadResponse>();
  EXPECT_EQ((*resp.results)[0].status, StatusCode::BadInternalError);
  EXPECT_TRUE((*resp.results)[1].value);
  EXPECT_EQ((*resp.results)[2].status, StatusCode::BadInternalError);
  // Service-level bits only: one empty entry per operation, the manager's detail cut away.
  ASSERT_TRUE(resp.diagnostic_infos);
  ASSERT_EQ(resp.diagnostic_infos->size(), 3U);
  EXPECT_FALSE((*resp.diagnostic_infos)[1].symbolic_id);
}

TEST(ServiceFrame, OperationDiagnosticsKeepOnlyAskedParts) {
  ServerSide server;
  server.managers = {std::make_shared<Recorder>("m", 2)};
  auto req = read_of({NodeId(2, 1U)});
  // Unlike the bit in the test before, this one asks for detail of the operations, so the symbolic
  // id set by Recorder has to survive.
  req.request_header.return_diagnostics.bits = 0x20;
  auto resp = server.answer<ReadResponse>(req);
  ASSERT_TRUE(resp.diagnostic_infos);
  EXPECT_EQ((*resp.diagnostic_infos)[0].symbolic_id, 5);
}

TEST(ServiceFrame, CallUnclaimedIsMethodInvalid) {
  ServerSide server;
  server.managers = {std::make_shared<Recorder>("m", 2)};
  CallRequest req;
  // The object ids stay null in both calls. The first is claimed through its method id, and the
  // second names a namespace without a manager.
  req.methods_to_call.emplace(2);
  (*req.methods_to_call)[0].method_id = NodeId(2, 1U);
  (*req.methods_to_call)[1].method_id = NodeId(4, 1U);
  auto resp = server.answer<CallResponse>(req);
  ASSERT_EQ(resp.results->size(), 2U);
  EXPECT_EQ((*resp.results)[0].status_code, StatusCode::Good);
  EXPECT_EQ((*resp.results)[1].status_code, StatusCode::BadMethodInvalid);
  // Nobody looked at the arguments of an unclaimed call, so there are no results for them.
  EXPECT_FALSE((*resp.results)[1].input_argument_results);
}

// A call nobody takes names an unknown object when no manager serves the object either; with an
// object a manager serves, it is the method that is invalid.
TEST(UnknownNodesAnswerNodeIdUnknown, CallOfAnObjectNoManagerServes) {
  ServerSide server;
  server.managers = {std::make_shared<Recorder>("m", 2)};
  CallRequest req;
  req.methods_to_call.emplace(2);
  (*req.methods_to_call)[0].object_id = NodeId(9, 1U);
  (*req.methods_to_call)[0].method_id = NodeId(9, 2U);
  (*req.methods_to_call)[1].object_id = NodeId(2, 1U);
  (*req.methods_to_call)[1].method_id = NodeId(9, 2U);
  // Both calls name the same unknown method. Only the object differs, so the difference in status
  // comes from the object alone.
  auto resp = server.answer<CallResponse>(req);
  ASSERT_EQ(resp.results->size(), 2U);
  EXPECT_EQ((*resp.results)[0].status_code, StatusCode::BadNodeIdUnknown);
  EXPECT_EQ((*resp.results)[1].status_code, StatusCode::BadMethodInvalid);
}

TEST(ServiceFrame, RegisterNodesAnswersEveryNodeInOrder) {
  ServerSide server;
  server.managers = {std::make_shared<Recorder>("m", 2)};
  RegisterNodesRequest req;
  // The second node lies in a namespace nobody serves and the third has a string identifier. Both
  // must come back unchanged and in place.
  req.nodes_to_register = std::vector<NodeId>{NodeId(2, 1U), NodeId(7, 1U), NodeId(2, Identifier("x"))};
  // The request is passed as a copy, so its list is still there to compare with.
  auto resp = server.answer<RegisterNodesResponse>(req);
  ASSERT_TRUE(resp.registered_node_ids);
  EXPECT_EQ(*resp.registered_node_ids, *req.nodes_to_register);
}

// Recorder does not override write(), so the first item meets the default of the NodeManager
// interface. The second has an attribute id that is refused whatever the manager supports.
TEST(ServiceFrame, UnsupportedDefaultsOfTheInterface) {
  ServerSide server;
  server.managers = {std::make_shared<Recorder>("m", 2)};
  WriteRequest w;
  w.nodes_to_write.emplace(2);
  (*w.nodes_to_write)[0].node_id = NodeId(2, 1U);
  (*w.nodes_to_write)[0].attribute_id = 13;
  (*w.nodes_to_write)[1].node_id = NodeId(2, 1U);
  (*w.nodes_to_write)[1].attribute_id = 99;
  auto resp = server.answer<WriteResponse>(w);
  EXPECT_EQ((*resp.results)[0], StatusCode::BadServiceUnsupported);
  EXPECT_EQ((*resp.results)[1], StatusCode::BadAttributeIdInvalid);
}

}  // namespace

}  // namespace svc_frame_test
