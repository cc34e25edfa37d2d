// The shared request frame seen through Read, Write, Call and RegisterNodes with managers that
// record what they were given.

#include <gtest/gtest.h>

#include "svc_fixture.hpp"

namespace {

using namespace svc_test;

// Owns one namespace; answers reads with its name's length and records each call.
class Recorder final : public NodeManager {
 public:
  Recorder(std::string name, std::uint16_t ns, std::optional<StatusCode> fail = std::nullopt)
      : name_(std::move(name)), ns_(ns), fail_(fail) {}
  bool owns_node(const NodeId& id) const override { return id.namespace_index == ns_; }
  std::string_view name() const override { return name_; }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ServerContext) override { co_return; }
  asio::awaitable<OpResult> read(const RequestContext& ctx, double, TimestampsToReturn, Items<ReadOperation> items) override {
    calls.push_back({ctx.node_manager_index, items.size()});
    if (fail_) co_return std::unexpected(*fail_);
    for (auto* item : items) {
      item->result = DataValue(Variant(static_cast<std::int32_t>(ns_)));
      if (item->return_diagnostics) item->diagnostic_info.emplace().symbolic_id = 5;
    }
    co_return OpResult{};
  }
  asio::awaitable<OpResult> call(const RequestContext&, Items<CallOperation> items) override {
    for (auto* op : items) op->status = StatusCode::Good;
    co_return OpResult{};
  }
  struct Call {
    std::size_t index;
    std::size_t batch;
  };
  std::vector<Call> calls;

 private:
  std::string name_;
  std::uint16_t ns_;
  std::optional<StatusCode> fail_;
};

ReadRequest read_of(std::vector<NodeId> ids) {
  ReadRequest r;
  r.timestamps_to_return = TimestampsToReturn::Both;
  r.nodes_to_read.emplace();
  for (auto& id : ids) r.nodes_to_read->push_back(ReadValueId::from_node_id(std::move(id)));
  return r;
}

TEST(ServiceFrame, OperationListChecks) {
  Server server;
  ServiceLimits limits;
  limits.max_nodes_per_read = 3;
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
  for (const auto& c : cases) {
    first->calls.clear();
    ReadRequest r;
    if (c.count) r = read_of(std::vector<NodeId>(*c.count, NodeId(2, 1U)));
    EXPECT_EQ(fault_of(server.call(std::move(r))), c.fault) << c.what;
    EXPECT_EQ(first->calls.size(), c.fault.is_good() ? 1U : 0U) << c.what;
  }
}

TEST(ServiceFrame, ReadRefusesBadRequestFields) {
  Server server;
  server.managers = {std::make_shared<Recorder>("m", 2)};
  auto r = read_of({NodeId(2, 1U)});
  r.max_age = -1;
  r.timestamps_to_return = TimestampsToReturn::Invalid;
  EXPECT_EQ(fault_of(server.call(r)), StatusCode::BadMaxAgeInvalid);
  r.max_age = 0;
  EXPECT_EQ(fault_of(server.call(r)), StatusCode::BadTimestampsToReturnInvalid);
}

TEST(ServiceFrame, RecordsGoToTheFirstOwnerInRequestOrder) {
  Server server;
  auto a = std::make_shared<Recorder>("a", 2);
  auto none = std::make_shared<Recorder>("none", 9);
  auto b = std::make_shared<Recorder>("b", 3);
  auto also_a = std::make_shared<Recorder>("also-a", 2);
  server.managers = {none, a, b, also_a};

  auto req = read_of({NodeId(3, 1U), NodeId(2, 1U), NodeId(5, 1U), NodeId(2, 2U)});
  req.nodes_to_read->push_back(ReadValueId{});
  req.nodes_to_read->back().node_id = NodeId(2, 3U);  // attribute 0
  auto resp = server.answer<ReadResponse>(req);
  ASSERT_TRUE(resp.results);
  ASSERT_EQ(resp.results->size(), 5U);
  EXPECT_EQ(*(*resp.results)[0].value->get_if<std::int32_t>(), 3);
  EXPECT_EQ(*(*resp.results)[1].value->get_if<std::int32_t>(), 2);
  EXPECT_EQ((*resp.results)[2].status, StatusCode::BadNodeIdUnknown);
  EXPECT_FALSE((*resp.results)[2].value);
  EXPECT_TRUE((*resp.results)[2].server_timestamp);
  EXPECT_EQ((*resp.results)[4].status, StatusCode::BadAttributeIdInvalid);

  EXPECT_TRUE(none->calls.empty());
  EXPECT_TRUE(also_a->calls.empty());
  ASSERT_EQ(a->calls.size(), 1U);
  EXPECT_EQ(a->calls[0].index, 1U);
  EXPECT_EQ(a->calls[0].batch, 2U);
  ASSERT_EQ(b->calls.size(), 1U);
  EXPECT_EQ(b->calls[0].index, 2U);
  EXPECT_FALSE(resp.diagnostic_infos);
}

TEST(ServiceFrame, FailingManagerMarksOnlyItsBatch) {
  Server server;
  server.managers = {std::make_shared<Recorder>("bad", 2, StatusCode::BadInternalError),
                     std::make_shared<Recorder>("good", 3)};
  auto req = read_of({NodeId(2, 1U), NodeId(3, 1U), NodeId(2, 2U)});
  req.request_header.return_diagnostics.bits = 0x01;
  auto r = server.call(req);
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
  Server server;
  server.managers = {std::make_shared<Recorder>("m", 2)};
  auto req = read_of({NodeId(2, 1U)});
  req.request_header.return_diagnostics.bits = 0x20;
  auto resp = server.answer<ReadResponse>(req);
  ASSERT_TRUE(resp.diagnostic_infos);
  EXPECT_EQ((*resp.diagnostic_infos)[0].symbolic_id, 5);
}

TEST(ServiceFrame, CallUnclaimedIsMethodInvalid) {
  Server server;
  server.managers = {std::make_shared<Recorder>("m", 2)};
  CallRequest req;
  req.methods_to_call.emplace(2);
  (*req.methods_to_call)[0].method_id = NodeId(2, 1U);
  (*req.methods_to_call)[1].method_id = NodeId(4, 1U);
  auto resp = server.answer<CallResponse>(req);
  ASSERT_EQ(resp.results->size(), 2U);
  EXPECT_EQ((*resp.results)[0].status_code, StatusCode::Good);
  EXPECT_EQ((*resp.results)[1].status_code, StatusCode::BadMethodInvalid);
  EXPECT_FALSE((*resp.results)[1].input_argument_results);
}

TEST(ServiceFrame, RegisterNodesAnswersEveryNodeInOrder) {
  Server server;
  server.managers = {std::make_shared<Recorder>("m", 2)};
  RegisterNodesRequest req;
  req.nodes_to_register = std::vector<NodeId>{NodeId(2, 1U), NodeId(7, 1U), NodeId(2, Identifier("x"))};
  auto resp = server.answer<RegisterNodesResponse>(req);
  ASSERT_TRUE(resp.registered_node_ids);
  EXPECT_EQ(*resp.registered_node_ids, *req.nodes_to_register);
}

TEST(ServiceFrame, UnsupportedDefaultsOfTheInterface) {
  Server server;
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
