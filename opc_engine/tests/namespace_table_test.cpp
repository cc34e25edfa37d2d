// Values that name a node by namespace URI take the index the server gives that URI, on every
// path a value reaches the engine by: reads, data changes, events and history.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "../../tarnwick/server/tests/server_fixture.hpp"
#include "history/history.hpp"
#include "opc_engine/engine.hpp"
#include "subscriptions/glue.hpp"
#include "tarnwick/nodes/builders.hpp"
#include "tarnwick/server/node_manager/memory.hpp"

namespace opc_engine {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnwick_types;
namespace ts = tarnwick_server;
namespace tn = tarnwick_nodes;

// Two namespaces the server lists in the opposite order of their names (and of the order a
// client that registered them itself would give them), after namespace 0 and the server's own.
constexpr const char* kAlpha = "urn:lumvar:test:alpha";
constexpr const char* kBeta = "urn:lumvar:test:beta";
// The order is what gives the tests their force: a table built in the order alpha, beta would give
// alpha 2 and beta 3, so a value converted with the wrong table shows the other index instead of
// passing by chance.
constexpr std::uint16_t kBetaIndex = 2, kAlphaIndex = 3;
constexpr std::uint32_t kPointer = 100, kPointers = 101;

// A node of each namespace named by URI alone, its index on the wire left at 0.
tt::ExpandedNodeId by_uri(const char* uri, std::uint32_t n) { return tt::ExpandedNodeId(tt::NodeId(0, n), tt::UAString(uri), 0); }

// Gives the namespace index of a single ExpandedNodeId. A value of another type yields 0xFFFF,
// which equals neither 2 nor 3, so a wrong type fails the caller's comparison instead of looking
// like a namespace.
std::uint16_t index_of(const EngineValue& v) {
  const auto* e = std::get_if<opc_core::Box<opc_core::ExpandedNodeId>>(v.scalar());
  return e ? (*e)->node_id.namespace_index : 0xFFFF;
}

// The server's side: the namespace records in its order, two variables holding ExpandedNodeIds
// and a history of them.
class ReorderedHooks final : public ts::InMemoryNodeManagerHooks {
 public:
  std::string_view name() const override { return "reordered"; }
  // These indexes have to agree with the ones reordered_manager gives the address space, because
  // the variables' own node ids are built from the same constants.
  std::vector<ts::NamespaceRecord> namespaces(const ts::RequestContext&) const override {
    ts::NamespaceRecord beta, alpha;
    beta.namespace_uri = kBeta;
    beta.namespace_index = kBetaIndex;
    alpha.namespace_uri = kAlpha;
    alpha.namespace_index = kAlphaIndex;
    return {beta, alpha};
  }
  // Answers each operation with the same two samples, whatever node, time range or limit was asked
  // for, so the caller's history arguments do not influence what comes back.
  asio::awaitable<ts::OpResult> history_read_raw_modified(const ts::RequestContext&, const tt::ReadRawModifiedDetails&,
                                                          ts::Items<ts::HistoryReadOperation> items,
                                                          tt::TimestampsToReturn) override {
    for (auto* op : items) {
      tt::HistoryData data;
      data.data_values.emplace();
      // Alpha comes first and beta second, so a client that resolves the URIs sees the indexes 3
      // and then 2. One index applied to both samples would fail one of the two checks.
      for (auto [uri, n] : {std::pair{kAlpha, 7u}, std::pair{kBeta, 8u}}) {
        tt::DataValue v(tt::Variant(by_uri(uri, n)));
        v.source_timestamp = tt::DateTime::now();
        data.data_values->push_back(std::move(v));
      }
      op->history_data = tt::ExtensionObject::from(std::move(data));
      op->status = tt::StatusCode::Good;
    }
    co_return ts::OpResult{};
  }
};

// Fills the address space before the manager is made around its lock. Both variables live in
// alpha's namespace and organize under the same parent node; only their value and rank differ.
std::shared_ptr<ts::NodeManager> reordered_manager() {
  auto lock = std::make_shared<ts::AddressSpaceLock>();
  auto& space = lock->space;
  space.add_namespace(kBeta, kBetaIndex);
  space.add_namespace(kAlpha, kAlphaIndex);
  // The history bit stands beside the current-read bit because the test reads the same variable
  // both ways. It is set for the node and for the user alike.
  const std::uint8_t read = tn::access_level::kCurrentRead | tn::access_level::kHistoryRead;
  auto variable = [&](std::uint32_t n, const char* name, tt::Variant value, std::int32_t rank) {
    tn::VariableBuilder(tt::NodeId(kAlphaIndex, n), tt::QualifiedName(kAlphaIndex, name), name)
        .data_type(tt::NodeId(0, 18U))
        .value_rank(rank)
        .value(std::move(value))
        .access_level(read)
        .user_access_level(read)
        .historizing(true)
        .has_type_definition(tt::NodeId(0, 63U))
        .organized_by(tt::NodeId(0, 85U))
        .insert(space);
  };
  // The variable sits in alpha (3) but its value points into beta (2). A result of 2 can therefore
  // only come from the value's URI, not from the index of the node that was read. Rank -1 goes
  // with the single value, rank 1 with the array below.
  variable(kPointer, "Pointer", tt::Variant(by_uri(kBeta, 5)), -1);
  variable(kPointers, "Pointers",
           tt::Variant::array_from_values(tt::ScalarTypeId::ExpandedNodeId,
                                          {tt::Variant(by_uri(kAlpha, 1)), tt::Variant(by_uri(kBeta, 2))}),
           1);
  return std::make_shared<ts::InMemoryNodeManager>(lock, std::make_unique<ReorderedHooks>());
}

// Runs a real server with the reordered manager and a real engine for each test, so values cross
// the wire before they are checked. Tests send commands through engine_ and look at results
// through the shared state, under its read lock.
class NamespaceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = server_test::test_config(dir_.path, "unused");
    // Replaces the endpoints of the test configuration with a single one without security, so the
    // connection needs no exchange of certificates.
    config.endpoints = {{"none", server_test::endpoint("None", "None", 0)}};
    server_.emplace(std::move(config), true, ts::NodeManagers{reordered_manager()});
    ASSERT_TRUE(server_->started()) << server_->why();
    StartOptions o;
    o.pki_root = dir_.path / "engine-pki";
    auto started = start_engine(o);
    ASSERT_TRUE(started) << started.error();
    engine_.emplace(std::move(*started));
  }
  void TearDown() override {
    // The engine goes first, so its connection ends while the server it talks to still exists.
    engine_.reset();
    server_.reset();
  }
  EngineShared& shared() { return *engine_->shared(); }
  // Polls the shared state every 5 ms until the predicate holds or the limit has passed. The
  // predicate runs under the read lock, so it sees one consistent state; what it saw may have
  // moved on by the time the caller reads again.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (shared().read([&](const EngineShared& s) { return pred(s); })) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits for the answer to a request and returns a copy, which stays valid after the read lock is
  // let go. Each request in a test needs an id of its own, or an earlier answer would satisfy the
  // wait.
  EngineAnswer answer(std::uint64_t id) {
    EXPECT_TRUE(shared().wait_for_answer(RequestId{id}, 20s));
    return shared().read([&](const EngineShared& s) { return s.answers.at(RequestId{id}).answer; });
  }

  // Declared first and so destroyed last: the server and the engine keep files in this folder.
  server_test::TempDir dir_;
  std::optional<server_test::RunningServer> server_;
  std::optional<EngineHandle> engine_;
};

// Takes one connection through a read, a subscription and a history read in turn. Each path has to
// turn the URI into the index from the server's table.
TEST_F(NamespaceTable, ReadsDataChangesAndHistoryNameTheServersIndexes) {
  ConnectionProfile p;
  p.name = "reordered";
  p.endpoint_url = server_->url();
  engine_->send(cmd::Connect{ConnId{1}, p});
  // The table is in place once the record lists it.
  ASSERT_TRUE(wait_for([](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    // More than 3 entries means that index 3 exists, so the lookups of both listed names below
    // stay in range.
    return r && r->state == ConnState::Connected && r->namespaces.size() > kAlphaIndex;
  }));
  auto listed = shared().read([](const EngineShared& s) { return s.find_record(ConnId{1})->namespaces; });
  EXPECT_EQ(listed[kBetaIndex], kBeta);
  EXPECT_EQ(listed[kAlphaIndex], kAlpha);

  const NodeId pointer{kAlphaIndex, kPointer}, pointers{kAlphaIndex, kPointers};
  engine_->send(cmd::Read{ConnId{1}, RequestId{1}, {pointer, pointers}, {AttributeId::Value}});
  auto read = answer(1);
  ASSERT_TRUE(std::holds_alternative<answer::Values>(read)) << failed(read)->error.message;
  const auto& values = std::get<answer::Values>(read).items;
  // Two nodes with one attribute each give two items, in the order of the request, so item 0
  // belongs to the single pointer.
  ASSERT_EQ(values.size(), 2u);
  ASSERT_TRUE(values[0].value.value);
  EXPECT_EQ(index_of(*values[0].value.value), kBetaIndex);

  engine_->send(cmd::CreateSubscription{ConnId{1}, SubId{1}, 100.0,
                                        {{ItemHandle{1}, pointer, std::nullopt, 100, 1},
                                         {ItemHandle{2}, pointers, std::nullopt, 100, 1}},
                                        std::nullopt, std::nullopt});
  ASSERT_TRUE(wait_for([](const EngineShared& s) {
    const auto* r = s.find_record(ConnId{1});
    if (!r || r->subscriptions.empty()) return false;
    const auto& items = r->subscriptions[0].items;
    // Both items need a notification before their last values are read; the first may arrive well
    // before the second. The test writes neither variable, so it relies on the first value
    // reported for each item.
    return items.size() == 2 && items[0].notifications > 0 && items[1].notifications > 0;
  })) << "no data change arrived";
  auto items = shared().read([](const EngineShared& s) { return s.find_record(ConnId{1})->subscriptions[0].items; });
  ASSERT_TRUE(items[0].last_value.value);
  EXPECT_EQ(index_of(*items[0].last_value.value), kBetaIndex) << "a data change";
  ASSERT_TRUE(items[1].last_value.value);
  const auto* array = items[1].last_value.value->array();
  ASSERT_NE(array, nullptr);
  ASSERT_TRUE(array->values && array->values->size() == 2u);
  // The elements were stored as alpha, then beta, so 3 and 2 are expected. Each element has to be
  // resolved by itself.
  EXPECT_EQ(index_of(EngineValue((*array->values)[0])), kAlphaIndex) << "an array in a data change";
  EXPECT_EQ(index_of(EngineValue((*array->values)[1])), kBetaIndex) << "an array in a data change";

  engine_->send(cmd::HistoryReadRaw{ConnId{1}, RequestId{2}, pointer, DateTime{0}, DateTime{0}, 10, false});
  auto history = answer(2);
  ASSERT_TRUE(std::holds_alternative<answer::History>(history)) << failed(history)->error.message;
  const auto& samples = std::get<answer::History>(history).values;
  ASSERT_EQ(samples.size(), 2u);
  ASSERT_TRUE(samples[0].value && samples[1].value);
  EXPECT_EQ(index_of(*samples[0].value), kAlphaIndex) << "a history sample";
  EXPECT_EQ(index_of(*samples[1].value), kBetaIndex) << "a history sample";
}

// The conversion of one Publish message: data changes and event fields both use the table the
// caller hands over.
TEST(NamespaceTableConversion, NotificationsAndHistoryUseTheGivenTable) {
  auto server = std::make_shared<tt::NamespaceMap>();
  server->set_index(kBeta, kBetaIndex);
  server->set_index(kAlpha, kAlphaIndex);
  tt::EncodingContext ctx;
  ctx.set_namespaces(server);

  tt::NotificationMessage m;
  m.sequence_number = 3;
  tt::DataChangeNotification data;
  tt::MonitoredItemNotification item;
  // The data change and the event list travel in one message, and the conversion separates them:
  // data changes end up in the notification, event fields in a list of their own with one entry
  // per event.
  item.client_handle = 1;
  item.value = tt::DataValue(tt::Variant(by_uri(kAlpha, 1)));
  data.monitored_items = std::vector<tt::MonitoredItemNotification>{item};
  tt::EventNotificationList events;
  tt::EventFieldList fields;
  fields.client_handle = 2;
  fields.event_fields = std::vector<tt::Variant>{tt::Variant(by_uri(kBeta, 2)), tt::Variant(by_uri(kAlpha, 3))};
  events.events = std::vector<tt::EventFieldList>{fields};
  m.notification_data = std::vector<tt::ExtensionObject>{tt::ExtensionObject::from(std::move(data)),
                                                         tt::ExtensionObject::from(std::move(events))};
  auto converted = detail::to_engine_notification(m, ctx);
  ASSERT_EQ(converted.notification.data_changes.size(), 1u);
  ASSERT_TRUE(converted.notification.data_changes[0].value.value);
  EXPECT_EQ(index_of(*converted.notification.data_changes[0].value.value), kAlphaIndex);
  ASSERT_EQ(converted.events.size(), 1u);
  ASSERT_EQ(converted.events[0].size(), 2u);
  EXPECT_EQ(index_of(converted.events[0][0]), kBetaIndex);
  EXPECT_EQ(index_of(converted.events[0][1]), kAlphaIndex);

  // History results go through a different function than notifications, so the use of the table is
  // checked for it separately.
  tt::HistoryReadResult result;
  tt::HistoryData history;
  history.data_values = std::vector<tt::DataValue>{tt::DataValue(tt::Variant(by_uri(kBeta, 4)))};
  result.history_data = tt::ExtensionObject::from(std::move(history));
  std::vector<tt::HistoryReadResult> results{result};
  auto judged = detail::judge_history_results(results, ctx);
  ASSERT_TRUE(judged);
  ASSERT_EQ(judged->samples.size(), 1u);
  ASSERT_TRUE(judged->samples[0].value);
  EXPECT_EQ(index_of(*judged->samples[0].value), kBetaIndex);
}

}  // namespace
}  // namespace opc_engine
