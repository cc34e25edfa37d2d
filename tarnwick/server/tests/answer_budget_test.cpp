// An answer is built only as far as the client takes it: a small request that names one node
// with many references a thousand times gets a page within what the client accepts and
// continuation points for the rest, and the server's heap and thread stay free for everyone
// else meanwhile. Driven over loopback by a raw peer, as the small request would arrive.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "heap_peak.hpp"
#include "raw_client.hpp"
#include "server_fixture.hpp"
#include "svc_fixture.hpp"
#include "wire_link.hpp"

namespace answer_budget_test {

using namespace server_test;
using namespace std::chrono_literals;
namespace ua = tarnwick_types;

namespace {

// `node` named `times` times, Inverse, every reference type, every field.
ua::BrowseRequest browse_many(const ua::NodeId& node, std::size_t times, std::uint32_t max_per_node) {
  ua::BrowseDescription d;
  d.node_id = node;
  d.browse_direction = ua::BrowseDirection::Inverse;
  d.include_subtypes = true;
  d.node_class_mask = 0;
  d.result_mask = 63;
  ua::BrowseRequest request;
  request.requested_max_references_per_node = max_per_node;
  request.nodes_to_browse = std::vector<ua::BrowseDescription>(times, d);
  return request;
}

// What a Browse answer carried.
struct Outcome {
  std::string status;
  std::size_t references = 0;
  std::size_t continuation_points = 0;
  std::size_t no_points = 0;  // results refused a point
  std::size_t encoded = 0;
};

Outcome outcome_of(const std::optional<tarnwick_core::ResponseMessage>& answer) {
  if (!answer) return Outcome{"no answer"};
  Outcome o{answer->response_header().service_result.text()};
  static const ua::EncodingContext context;
  o.encoded = answer->byte_len(context);
  const auto* r = answer->get_if<ua::BrowseResponse>();
  if (!r || !r->results) return o;
  for (const auto& result : *r->results) {
    if (result.references) o.references += result.references->size();
    if (!result.continuation_point.is_null()) ++o.continuation_points;
    if (result.status_code == StatusCode::BadNoContinuationPoints) ++o.no_points;
  }
  return o;
}

}  // namespace

// One anonymous session sends a Browse of about 17 kB: PropertyType (whose inverse references
// are every property of the standard namespace) named 1,000 times. Built in full that is a
// million references, some 50 MB encoded and far more in memory, made before the size is looked
// at. Built within what the client accepts, it is one page of them with a continuation point
// for each node still owed, and the server answers another client meanwhile. With one reference
// a node the page is small, but what each node still owes is kept behind its point: that is
// bounded too.
TEST(BrowseWithinTheBudget, AThousandTimesOneBusyNode) {
  constexpr std::size_t kTimes = 1000;
  constexpr std::size_t kHeapBound = 64U << 20;
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")), true);
  ASSERT_TRUE(server.started()) << server.why();
  Link good(client_config(dir.path), server.url());
  ASSERT_TRUE(good.open());
  ASSERT_TRUE(good.create_and_activate(server.url()));

  const struct {
    const char* what;
    std::uint32_t max_per_node;
  } cases[] = {{"every reference a node has", 0}, {"one reference a node", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawChannel raw(server.port(), server.url());
    ASSERT_EQ(letters(raw.open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
    ASSERT_EQ(raw.create_session(), StatusCode::Good);
    ASSERT_EQ(raw.activate_session(), StatusCode::Good);
    auto request = browse_many(ua::NodeId(0, 68U), kTimes, c.max_per_node);
    static const ua::EncodingContext context;
    const std::size_t request_bytes = tarnwick_core::RequestMessage(request).byte_len(context);
    EXPECT_LT(request_bytes, 20'000U);

    const std::size_t before = new_heap_bytes();
    reset_new_heap_peak();
    raw.send(std::move(request));
    // Another client, sent right behind it, is answered within its own bound.
    const StatusCode other = good.read_state();
    const Outcome o = outcome_of(raw.whole_answer(60s));
    const std::size_t peak = new_heap_peak_bytes() - before;

    ::testing::Test::RecordProperty(fmt::format("heap_peak_bytes_max_{}", c.max_per_node), std::to_string(peak));
    ::testing::Test::RecordProperty(fmt::format("references_max_{}", c.max_per_node), std::to_string(o.references));
    ::testing::Test::RecordProperty(fmt::format("points_max_{}", c.max_per_node), std::to_string(o.continuation_points));
    EXPECT_EQ(other, StatusCode::Good);
    EXPECT_LT(peak, kHeapBound) << "the heap grew by " << peak << " bytes for a request of " << request_bytes;
    EXPECT_EQ(o.status, "Good") << o.encoded << " bytes";
    EXPECT_GT(o.references, 0U);
    EXPECT_GT(o.continuation_points, 0U);
    EXPECT_EQ(o.no_points, 0U);
    // This client accepts answers of any size: the server's own bound holds.
    EXPECT_LE(o.encoded, tarnwick_server::ServerConfig{}.max_message_size);
    // The session goes on.
    ua::ReadRequest read;
    read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(ua::NodeId(0, 2259U))};
    EXPECT_EQ(raw.status_of(raw.call(std::move(read))), StatusCode::Good);
  }
  EXPECT_EQ(good.read_state(), StatusCode::Good);
}

namespace {

constexpr std::uint16_t kLargeNs = 2;
constexpr std::string_view kLargeUri = "urn:lumvar:test:large";
constexpr std::uint32_t kLarge = 1, kSmall = 2;
// 256 kB encoded.
constexpr std::size_t kLargeCount = 32768;

// `at_once`: its values are read without waiting, so a Read may be answered at once.
class LargeHooks final : public tarnwick_server::InMemoryNodeManagerHooks {
 public:
  explicit LargeHooks(bool at_once) : at_once_(at_once) {}
  std::string_view name() const override { return "large"; }
  bool reads_values_now() const override { return at_once_; }
  std::vector<tarnwick_server::NamespaceRecord> namespaces(const tarnwick_server::RequestContext&) const override {
    tarnwick_server::NamespaceRecord r;
    r.namespace_uri = std::string(kLargeUri);
    r.namespace_index = kLargeNs;
    return {r};
  }

 private:
  bool at_once_;
};

// A namespace of one array of 32,768 Doubles and one Int32.
std::shared_ptr<tarnwick_server::InMemoryNodeManager> large_values(bool at_once = false) {
  svc_test::Space space(kLargeNs, std::string(kLargeUri));
  space.object(space.id(100U), "Large", ua::NodeId(0, 85U));
  tarnwick_nodes::VariableBuilder(space.id(kLarge), ua::QualifiedName(kLargeNs, "Samples"), "Samples")
      .data_type(ua::NodeId(0, 11U))
      .value(ua::Variant(ua::Array(std::vector<double>(kLargeCount, 1.5))))
      .access_level(tarnwick_nodes::access_level::kCurrentRead)
      .user_access_level(tarnwick_nodes::access_level::kCurrentRead)
      .reference(space.id(100U), svc_test::kHasComponent, tarnwick_nodes::ReferenceDirection::Inverse)
      .insert(space.space());
  space.variable(space.id(kSmall), "Small", space.id(100U), ua::Variant(std::int32_t{7}));
  return std::make_shared<tarnwick_server::InMemoryNodeManager>(space.lock, std::make_unique<LargeHooks>(at_once));
}

ua::ReadRequest read_many(std::uint32_t node, std::size_t times) {
  ua::ReadRequest request;
  request.timestamps_to_return = ua::TimestampsToReturn::Neither;
  request.nodes_to_read =
      std::vector<ua::ReadValueId>(times, ua::ReadValueId::from_node_id(ua::NodeId(kLargeNs, node)));
  return request;
}

}  // namespace

// A Read of a few kilobytes names one large value a thousand times, sent by a client whose
// messages are at most 32 kB. Built in full that is 256 MB of copies, made before the size is
// looked at; built within what the client accepts, the server stops at the first value past it,
// lets go of what it made and refuses. Reads that fit are answered whole, as before.
TEST(ReadWithinTheBudget, OneLargeValueAThousandTimes) {
  constexpr std::size_t kHeapBound = 16U << 20;
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")), true, {large_values()});
  ASSERT_TRUE(server.started()) << server.why();

  const struct {
    const char* what;
    std::uint32_t max_message;  // the client's Hello
    std::uint32_t node;
    std::size_t times;
    const char* status;
    std::size_t values;  // in a Good answer, each with its value
  } cases[] = {
      {"the large value a thousand times to a 32 kB client", 32768, kLarge, 1000, "BadResponseTooLarge", 0},
      {"the large value once to a 32 kB client", 32768, kLarge, 1, "BadResponseTooLarge", 0},
      {"the large value once to a 1 MB client", 1U << 20, kLarge, 1, "Good", 1},
      {"the large value three times to a 1 MB client", 1U << 20, kLarge, 3, "Good", 3},
      {"the large value four times to a 1 MB client", 1U << 20, kLarge, 4, "BadResponseTooLarge", 0},
      {"a small value a thousand times to a 32 kB client", 32768, kSmall, 1000, "Good", 1000},
      {"a small value once to a 32 kB client", 32768, kSmall, 1, "Good", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawChannel raw(server.port(), server.url(), {}, 0, RawChannel::Hello::Acknowledged,
                   hello_bytes(server.url(), 0, 65536, 65536, c.max_message, 0));
    ASSERT_EQ(letters(raw.open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
    ASSERT_EQ(raw.create_session(), StatusCode::Good);
    ASSERT_EQ(raw.activate_session(), StatusCode::Good);

    const std::size_t before = new_heap_bytes();
    reset_new_heap_peak();
    raw.send(read_many(c.node, c.times));
    const auto answer = raw.whole_answer(60s);
    const std::size_t peak = new_heap_peak_bytes() - before;
    if (c.node == kLarge && c.times == 1000)
      ::testing::Test::RecordProperty("heap_peak_bytes_large_1000", std::to_string(peak));

    if (!answer) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(answer->response_header().service_result.text(), c.status);
    EXPECT_LT(peak, kHeapBound) << "the heap grew by " << peak << " bytes";
    std::size_t values = 0;
    if (const auto* r = answer->get_if<ua::ReadResponse>(); r && r->results) {
      for (const auto& v : *r->results) {
        if ((!v.status || v.status->is_good()) && v.value) ++values;
        if (c.node == kLarge && v.value) {
          const auto* array = v.value->array();
          EXPECT_TRUE(array && array->size() == kLargeCount);
        }
      }
    }
    EXPECT_EQ(values, c.values);
    // The session goes on.
    EXPECT_EQ(raw.status_of(raw.call(read_many(kSmall, 1))), StatusCode::Good);
  }
}

// The same Read on each of the server's two ways of answering one: awaiting the managers, and at
// once when every manager reads at once. Both stop near the client's bound and refuse; both
// answer a Read within it whole.
TEST(ReadWithinTheBudget, AwaitedAndAtOnce) {
  constexpr std::size_t kHeapBound = 16U << 20;
  svc_test::ServerSide side;
  side.managers = {large_values(true)};
  side.init_managers();
  const struct {
    const char* what;
    std::uint32_t bound;
    std::size_t times;
    StatusCode status;
  } cases[] = {
      {"a thousand times within 32 kB", 32768, 1000, StatusCode::BadResponseTooLarge},
      {"three times within 1 MB", 1U << 20, 3, StatusCode::Good},
  };
  const struct {
    const char* what;
    std::function<tarnwick_server::ServiceResponse(tarnwick_server::ServiceRequest)> read;
  } ways[] = {
      {"awaited",
       [&](tarnwick_server::ServiceRequest r) { return svc_test::run(handle_read(side.managers, std::move(r))); }},
      {"at once",
       [&](tarnwick_server::ServiceRequest r) {
         auto answer = handle_read_now(side.managers, r);
         EXPECT_TRUE(answer) << "not answered at once";
         return answer ? std::move(*answer)
                       : tarnwick_server::ServiceResponse{tarnwick_server::service_fault(42, StatusCode::BadInternalError), 7};
       }},
  };
  for (const auto& way : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", way.what, c.what));
      tarnwick_server::ServiceRequest request{tarnwick_core::RequestMessage(read_many(kLarge, c.times)), 7, 42,
                                              side.context, side.session,
                                              tarnwick_server::UserIdentity{"operator", false}, 1};
      request.max_response_size = c.bound;
      const std::size_t before = new_heap_bytes();
      reset_new_heap_peak();
      const auto answer = way.read(std::move(request));
      const std::size_t peak = new_heap_peak_bytes() - before;
      EXPECT_EQ(answer.response.response_header().service_result, c.status);
      EXPECT_LT(peak, kHeapBound) << "the heap grew by " << peak << " bytes";
      const auto* r = answer.response.get_if<ua::ReadResponse>();
      EXPECT_EQ(r && r->results ? r->results->size() : 0U, c.status == StatusCode::Good ? c.times : 0U);
    }
  }
}

// The same over the wire, as a client whose Hello accepts 32 kB messages sends it: 9 event items
// of 1,000 select clauses each in one CreateMonitoredItems (each result carries 1,000 statuses,
// about 4 kB). The answer is refused, and the subscription holds no item afterwards.
TEST(RefusedMeansNotDone, NineWideEventItemsToAClientOf32kBMessages) {
  TempDir dir;
  auto config = test_config(dir.path, random_text("pw-"));
  config.anonymous_may_call = true;
  RunningServer server(std::move(config), true);
  ASSERT_TRUE(server.started()) << server.why();
  RawChannel raw(server.port(), server.url(), {}, 0, RawChannel::Hello::Acknowledged,
                 hello_bytes(server.url(), 0, 65536, 65536, 32768, 0));
  // The request is some 270 kB: chunks as large as the server takes, so it fits its chunk count.
  raw.c.out = tarnwick_core::SendBuffer(65535, 0, 0);
  ASSERT_EQ(letters(raw.open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
  ASSERT_EQ(raw.create_session(), StatusCode::Good);
  ASSERT_EQ(raw.activate_session(), StatusCode::Good);

  ua::CreateSubscriptionRequest subscribe;
  subscribe.requested_publishing_interval = 100;
  subscribe.requested_max_keep_alive_count = 10;
  subscribe.requested_lifetime_count = 100;
  subscribe.publishing_enabled = true;
  const auto created = raw.decoded(raw.call(std::move(subscribe)));
  const auto* subscription = created ? created->get_if<ua::CreateSubscriptionResponse>() : nullptr;
  ASSERT_NE(subscription, nullptr);

  ua::SimpleAttributeOperand message;
  message.type_definition_id = ua::NodeId(0, 2041U);
  message.browse_path = std::vector<ua::QualifiedName>{ua::QualifiedName("Message")};
  message.attribute_id = 13;
  ua::EventFilter filter;
  filter.select_clauses = std::vector<ua::SimpleAttributeOperand>(1000, message);
  ua::MonitoredItemCreateRequest item;
  item.item_to_monitor.node_id = ua::NodeId(0, 2253U);
  item.item_to_monitor.attribute_id = 12;
  item.monitoring_mode = ua::MonitoringMode::Reporting;
  item.requested_parameters.queue_size = 10;
  item.requested_parameters.filter = ua::ExtensionObject::from(std::move(filter));
  ua::CreateMonitoredItemsRequest create;
  create.subscription_id = subscription->subscription_id;
  create.timestamps_to_return = ua::TimestampsToReturn::Both;
  create.items_to_create = std::vector<ua::MonitoredItemCreateRequest>(9, item);
  raw.send(std::move(create));
  const auto answer = raw.whole_answer(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response_header().service_result, StatusCode::BadResponseTooLarge);

  // What the subscription holds, as the Server object's GetMonitoredItems tells it.
  ua::CallMethodRequest list;
  list.object_id = ua::NodeId(0, 2253U);
  list.method_id = ua::NodeId(0, 11492U);
  list.input_arguments = std::vector<ua::Variant>{ua::Variant(subscription->subscription_id)};
  ua::CallRequest call;
  call.methods_to_call = std::vector<ua::CallMethodRequest>{list};
  const auto listed = raw.decoded(raw.call(std::move(call)));
  const auto* called = listed ? listed->get_if<ua::CallResponse>() : nullptr;
  ASSERT_TRUE(called && called->results && called->results->size() == 1);
  const auto& result = called->results->front();
  ASSERT_EQ(result.status_code, StatusCode::Good);
  ASSERT_TRUE(result.output_arguments && !result.output_arguments->empty());
  const auto* handles = result.output_arguments->front().array();
  EXPECT_TRUE(!handles || handles->is_empty()) << handles->size() << " items made by a refused request";
}

}  // namespace answer_budget_test
