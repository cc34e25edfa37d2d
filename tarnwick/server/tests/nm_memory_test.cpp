// The in-memory manager behind the services: attribute reads, the checks in front of writes,
// calls and history, and the user's rights.

#include <gtest/gtest.h>

#include "svc_fixture.hpp"
#include "tarnwick/server/subscriptions/monitored_item.hpp"

namespace nm_memory_test {

namespace {

using namespace svc_test;
namespace al = tarnwick_nodes::access_level;

const UserIdentity kAnonymous{"", true};
const UserIdentity kOperator{"operator", false};

struct Tank {
  Space s{2};
  ServerSide server;
  Tank() {
    s.object(s.id(1), "Tank", NodeId(0, 85U));
    s.variable(s.id(2), "Level", s.id(1), Variant(1.5));
    s.variable(s.id(3), "Locked", s.id(1), Variant(true), al::kCurrentRead);
    s.variable(s.id(4), "Hidden", s.id(1), Variant(std::int32_t{4}), 0);
    s.variable(s.id(5), "History", s.id(1), Variant(2.5), al::kCurrentRead | al::kHistoryRead);
    tarnwick_nodes::MethodBuilder(s.id(10), QualifiedName(2, UAString("Flush")), "Flush")
        .component_of(s.id(1))
        .insert(s.space());
    tarnwick_nodes::MethodBuilder(s.id(11), QualifiedName(2, UAString("Stuck")), "Stuck")
        .executable(false)
        .component_of(s.id(1))
        .insert(s.space());
    Argument arg;
    arg.name = UAString("Seconds");
    arg.data_type = NodeId(0, 7U);
    arg.value_rank = -1;
    std::vector<Argument> args{arg};
    tarnwick_nodes::MethodBuilder(s.id(12), QualifiedName(2, UAString("Drain")), "Drain")
        .component_of(s.id(1))
        .input_args(s.space(), s.id(13), args)
        .insert(s.space());
    server.managers = {s.manager("tank")};
    server.init_managers();
  }
};

ReadValueId rv(NodeId id, AttributeId attribute, NumericRange range = {}, QualifiedName encoding = {}) {
  ReadValueId r;
  r.node_id = std::move(id);
  r.attribute_id = static_cast<std::uint32_t>(attribute);
  r.index_range = std::move(range);
  r.data_encoding = std::move(encoding);
  return r;
}

TEST(InMemoryRead, AttributeReadsAndTheirChecks) {
  Tank t;
  ReadRequest req;
  req.timestamps_to_return = TimestampsToReturn::Source;
  req.nodes_to_read = std::vector<ReadValueId>{
      rv(t.s.id(2), AttributeId::Value),
      rv(t.s.id(2), AttributeId::DisplayName),
      rv(t.s.id(2), AttributeId::DisplayName, NumericRange::from_text("1").value()),
      rv(t.s.id(2), AttributeId::Value, {}, QualifiedName(0, UAString("Default XML"))),
      rv(t.s.id(2), AttributeId::Value, {}, QualifiedName(0, UAString("Default Anything"))),
      rv(t.s.id(4), AttributeId::Value),
      rv(t.s.id(4), AttributeId::BrowseName),
      rv(t.s.id(1), AttributeId::Value),
      rv(t.s.id(99), AttributeId::Value),
      rv(t.s.id(10), AttributeId::UserExecutable),
  };
  auto resp = t.server.answer<ReadResponse>(req);
  const auto& r = *resp.results;
  ASSERT_EQ(r.size(), 10U);
  EXPECT_EQ(*r[0].value->get_if<double>(), 1.5);
  EXPECT_TRUE(r[0].source_timestamp);
  EXPECT_FALSE(r[0].server_timestamp);
  EXPECT_EQ(r[1].value->get_if<LocalizedText>()->text, UAString("Level"));
  EXPECT_FALSE(r[1].source_timestamp);
  EXPECT_EQ(r[2].status, StatusCode::BadIndexRangeDataMismatch);
  EXPECT_EQ(r[3].status, StatusCode::BadDataEncodingInvalid);
  EXPECT_EQ(r[4].status, StatusCode::BadDataEncodingInvalid);
  EXPECT_EQ(r[5].status, StatusCode::BadUserAccessDenied);
  EXPECT_EQ(r[6].status, StatusCode::BadUserAccessDenied);
  EXPECT_EQ(r[7].status, StatusCode::BadAttributeIdInvalid);
  EXPECT_EQ(r[8].status, StatusCode::BadNodeIdUnknown);
  EXPECT_EQ(*r[9].value->get_if<bool>(), true);

  // Nobody is allowed to execute under the default rules when anonymous.
  auto anon = t.server.answer<ReadResponse>(req, kAnonymous);
  EXPECT_EQ(*(*anon.results)[9].value->get_if<bool>(), false);
}

WriteValue wv(NodeId id, AttributeId attribute, std::optional<Variant> value) {
  WriteValue w;
  w.node_id = std::move(id);
  w.attribute_id = static_cast<std::uint32_t>(attribute);
  if (value) w.value = DataValue(std::move(*value));
  return w;
}

TEST(InMemoryWrite, ChecksBeforeTheHookChangesANode) {
  struct Case {
    const char* what;
    WriteValue value;
    UserIdentity user;
    StatusCode status;
  };
  Tank t;
  const Case cases[] = {
      {"value of the right type", wv(t.s.id(2), AttributeId::Value, Variant(3.0)), kOperator, StatusCode::Good},
      {"anonymous by default", wv(t.s.id(2), AttributeId::Value, Variant(3.0)), kAnonymous,
       StatusCode::BadUserAccessDenied},
      {"type mismatch", wv(t.s.id(2), AttributeId::Value, Variant(UAString("x"))), kOperator,
       StatusCode::BadTypeMismatch},
      {"no value at all", wv(t.s.id(2), AttributeId::Value, std::nullopt), kOperator, StatusCode::BadTypeMismatch},
      {"read-only variable", wv(t.s.id(3), AttributeId::Value, Variant(false)), kOperator,
       StatusCode::BadUserAccessDenied},
      {"attribute without write mask", wv(t.s.id(2), AttributeId::DisplayName, Variant(LocalizedText("n"))),
       kOperator, StatusCode::BadNotWritable},
      {"unknown node", wv(t.s.id(99), AttributeId::Value, Variant(1.0)), kOperator, StatusCode::BadNodeIdUnknown},
  };
  for (const auto& c : cases) {
    WriteRequest req;
    req.nodes_to_write = std::vector<WriteValue>{c.value};
    auto resp = t.server.answer<WriteResponse>(req, c.user);
    ASSERT_TRUE(resp.results) << c.what;
    EXPECT_EQ((*resp.results)[0], c.status) << c.what;
  }
  ReadRequest read;
  read.nodes_to_read = std::vector<ReadValueId>{rv(t.s.id(2), AttributeId::Value)};
  EXPECT_EQ(*(*t.server.answer<ReadResponse>(read).results)[0].value->get_if<double>(), 3.0);

  // A server that lets anonymous users write.
  t.server.set_access(std::make_shared<DefaultUserAccessRules>(DefaultUserAccessRules::Settings{true, true}));
  WriteRequest req;
  req.nodes_to_write = std::vector<WriteValue>{wv(t.s.id(2), AttributeId::Value, Variant(4.0))};
  EXPECT_EQ((*t.server.answer<WriteResponse>(req, kAnonymous).results)[0], StatusCode::Good);
}

TEST(InMemoryCall, ChecksBeforeTheHookRuns) {
  struct Case {
    const char* what;
    NodeId object;
    NodeId method;
    std::size_t args;
    UserIdentity user;
    StatusCode status;
  };
  Tank t;
  const Case cases[] = {
      {"plain call", t.s.id(1), t.s.id(10), 0, kOperator, StatusCode::Good},
      {"anonymous by default", t.s.id(1), t.s.id(10), 0, kAnonymous, StatusCode::BadUserAccessDenied},
      {"method of another object", t.s.id(2), t.s.id(10), 0, kOperator, StatusCode::BadMethodInvalid},
      {"not executable", t.s.id(1), t.s.id(11), 0, kOperator, StatusCode::BadUserAccessDenied},
      {"arguments without a declaration", t.s.id(1), t.s.id(10), 1, kOperator, StatusCode::BadTooManyArguments},
      {"declared argument", t.s.id(1), t.s.id(12), 1, kOperator, StatusCode::Good},
      {"one argument too many", t.s.id(1), t.s.id(12), 2, kOperator, StatusCode::BadTooManyArguments},
      {"not a method", t.s.id(1), t.s.id(2), 0, kOperator, StatusCode::BadMethodInvalid},
  };
  for (const auto& c : cases) {
    CallRequest req;
    CallMethodRequest m;
    m.object_id = c.object;
    m.method_id = c.method;
    m.input_arguments = std::vector<Variant>(c.args, Variant(std::uint32_t{1}));
    req.methods_to_call = std::vector<CallMethodRequest>{m};
    auto resp = t.server.answer<CallResponse>(req, c.user);
    ASSERT_TRUE(resp.results) << c.what;
    EXPECT_EQ((*resp.results)[0].status_code, c.status) << c.what;
    if (c.status.is_good()) {
      EXPECT_EQ((*resp.results)[0].output_arguments->size(), 1U) << c.what;
    }
  }
}

TEST(InMemoryHistory, ChecksThenTheDefaultHookRefuses) {
  Tank t;
  HistoryReadRequest req;
  req.history_read_details = ExtensionObject::from(ReadRawModifiedDetails{});
  req.nodes_to_read.emplace(4);
  (*req.nodes_to_read)[0].node_id = t.s.id(5);
  (*req.nodes_to_read)[1].node_id = t.s.id(2);
  (*req.nodes_to_read)[2].node_id = t.s.id(1);
  (*req.nodes_to_read)[3].node_id = t.s.id(99);
  auto resp = t.server.answer<HistoryReadResponse>(req);
  ASSERT_TRUE(resp.results);
  EXPECT_EQ((*resp.results)[0].status_code, StatusCode::BadHistoryOperationUnsupported);
  EXPECT_EQ((*resp.results)[1].status_code, StatusCode::BadUserAccessDenied);
  EXPECT_EQ((*resp.results)[2].status_code, StatusCode::BadHistoryOperationUnsupported);
  EXPECT_EQ((*resp.results)[3].status_code, StatusCode::BadNodeIdUnknown);

  req.history_read_details = ExtensionObject::from(ReadValueId{});
  EXPECT_EQ(fault_of(t.server.call(req)), StatusCode::BadHistoryOperationInvalid);

  // Releasing an unknown point reaches no manager.
  req.history_read_details = ExtensionObject::from(ReadRawModifiedDetails{});
  req.release_continuation_points = true;
  (*req.nodes_to_read)[0].continuation_point = ByteString{1, 2, 3};
  auto released = t.server.answer<HistoryReadResponse>(req);
  EXPECT_EQ((*released.results)[0].status_code, StatusCode::BadContinuationPointInvalid);
  EXPECT_EQ((*released.results)[1].status_code, StatusCode::Good);
}

TEST(InMemoryManager, OwnsItsNamespacesWhetherOrNotTheNodeExists) {
  Tank t;
  EXPECT_TRUE(t.server.managers[0]->owns_node(NodeId(2, 12345U)));
  EXPECT_FALSE(t.server.managers[0]->owns_node(NodeId(3, 1U)));
}

}  // namespace

namespace {

TEST(InMemoryMonitoredItems, BadItemsStayBad) {
  Tank t;
  struct Case {
    const char* what;
    NodeId node;
    AttributeId attribute;
    StatusCode status;
    bool has_value;
  };
  const Case cases[] = {
      {"value", t.s.id(2), AttributeId::Value, StatusCode::Good, true},
      {"missing node", t.s.id(99), AttributeId::Value, StatusCode::BadNodeIdUnknown, false},
      {"no right to read", t.s.id(4), AttributeId::Value, StatusCode::BadUserAccessDenied, false},
      {"events of an object without the bit", t.s.id(1), AttributeId::EventNotifier, StatusCode::BadAttributeIdInvalid, false},
      {"attribute the node lacks", t.s.id(1), AttributeId::Value, StatusCode::BadAttributeIdInvalid, false},
      {"display name", t.s.id(2), AttributeId::DisplayName, StatusCode::Good, true},
  };
  std::vector<CreateMonitoredItem> items(std::size(cases));
  std::vector<CreateMonitoredItem*> refs;
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].item_to_monitor.node_id = cases[i].node;
    items[i].item_to_monitor.attribute_id = cases[i].attribute;
    refs.push_back(&items[i]);
  }
  auto shared = std::make_shared<RequestContextShared>();
  shared->server = t.server.context;
  shared->user = kOperator;
  ASSERT_TRUE(run(t.server.managers[0]->create_monitored_items(RequestContext(shared), refs)));
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].status, cases[i].status) << cases[i].what;
    EXPECT_EQ(items[i].initial_value.has_value(), cases[i].has_value) << cases[i].what;
  }
}

}  // namespace

}  // namespace nm_memory_test
