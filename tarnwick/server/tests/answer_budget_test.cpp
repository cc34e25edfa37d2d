// An answer is built only as far as the client takes it: a small request that names one node
// with many references a thousand times gets a page within what the client accepts and
// continuation points for the rest, and the server's heap and thread stay free for everyone
// else meanwhile. Driven over loopback by a raw peer, as the small request would arrive.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "heap_peak.hpp"
#include "raw_client.hpp"
#include "server_fixture.hpp"
#include "wire_link.hpp"

namespace answer_budget_test {

using namespace server_test;
using namespace std::chrono_literals;
namespace ua = tarnwick_types;

namespace {

// The whole answer to the last request a raw channel sent: its chunks read until the final one.
std::optional<tarnwick_core::ResponseMessage> whole_answer(RawChannel& raw, std::chrono::milliseconds limit) {
  std::vector<tarnwick_core::MessageChunk> chunks;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto chunk = raw.peer.message(limit);
    if (letters(chunk) != "MSG") return std::nullopt;
    const bool final = chunk[3] == 'F';
    chunks.emplace_back(std::move(chunk));
    if (final) return raw.decoded(chunks);
  }
  return std::nullopt;
}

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
    const Outcome o = outcome_of(whole_answer(raw, 60s));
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
    EXPECT_LE(o.encoded, 327675U);
    // The session goes on.
    ua::ReadRequest read;
    read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(ua::NodeId(0, 2259U))};
    EXPECT_EQ(raw.status_of(raw.call(std::move(read))), StatusCode::Good);
  }
  EXPECT_EQ(good.read_state(), StatusCode::Good);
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
  const auto answer = whole_answer(raw, 10s);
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
