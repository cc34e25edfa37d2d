// Our own client against our own server over the workshop namespace (workshop_space.hpp), the
// same list node-opcua's client runs in the interop tests: every built-in type read and written
// back, Browse with BrowseNext, path translation, method calls, paged history, 1,000 counters
// followed for 80 steps, deadbands, and the subscription services that change a subscription or its
// items.

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "wire_link.hpp"
#include "workshop_space.hpp"

namespace wire_workshop_test {

using namespace server_test;
using namespace workshop;
using ua::StatusCode;

namespace {

// Drives a WorkshopServer through its services with one client channel per test. Rig owns the
// server, and its connect yields an operator session or null; answer sends a request over the Link
// and unwraps the expected response type, and read, write, history_page and create_items are built
// on it. The subscription tests create items with watch and let a Collector publish in a loop,
// which files values by client handle; values are gathered only while publish_until runs. Rig's
// member order gives the constructor its directory and password and destroys the server before its
// directory.
struct Rig {
  Rig() {
    auto config = test_config(dir.path, password);
    // The operator's password travels as plain bytes over a None channel, so the server must be
    // set to accept that.
    config.allow_clear_text_passwords = true;
    server = std::make_unique<WorkshopServer>(std::move(config));
  }
  // A None channel with an operator session (anonymous users may not write). Values are
  // compared exactly, so the client does not shift DateTimes by the clock skew it sees.
  std::unique_ptr<Link> connect() {
    auto link = std::make_unique<Link>(client_config(dir.path), server->url(), nullptr, false);
    ua::CreateSessionRequest create;
    create.endpoint_url = ua::UAString(server->url());
    create.session_name = "workshop";
    create.requested_session_timeout = 60000;
    auto created = link->call(std::move(create));
    auto* response = created ? created->get_if<ua::CreateSessionResponse>() : nullptr;
    if (!response) return nullptr;
    link->token()->store(response->authentication_token);
    ua::UserNameIdentityToken token;
    token.policy_id = ua::UAString(ts::user_name_policy_id(endpoint("None", "None", 0)));
    token.user_name = ua::UAString("operator");
    token.password = ua::ByteString(std::vector<std::uint8_t>(password.begin(), password.end()));
    if (!link->activate(ua::ExtensionObject::from(std::move(token)))) return nullptr;
    return link;
  }
  TempDir dir;
  std::string password = random_text("pw-");
  std::unique_ptr<WorkshopServer> server;
};

// Gives nullopt both when no answer came and when the answer has another type, such as a
// ServiceFault. A test that wants the fault's code uses Link::status_of instead.
template <class Response, class Request>
std::optional<Response> answer(Link& link, Request request) {
  auto reply = link.call(std::move(request));
  if (!reply) return std::nullopt;
  auto* r = reply->template get_if<Response>();
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Reads workshop nodes in one request; results come back in the order of the ids. A failed call
// gives an empty list, so compare the size before indexing.
std::vector<ua::DataValue> read(Link& link, const std::vector<std::uint32_t>& nodes) {
  ua::ReadRequest request;
  request.nodes_to_read.emplace();
  for (auto n : nodes) request.nodes_to_read->push_back(ua::ReadValueId::from_node_id(id(n)));
  auto r = answer<ua::ReadResponse>(link, std::move(request));
  return r && r->results ? *r->results : std::vector<ua::DataValue>{};
}

// Writes the pairs in one request and gives one status per pair, in order. An empty list means the
// call itself failed, which a comparison with a non-empty expected list does not let through.
std::vector<StatusCode> write(Link& link, const std::vector<std::pair<std::uint32_t, ua::Variant>>& values) {
  ua::WriteRequest request;
  request.nodes_to_write.emplace();
  for (const auto& [n, v] : values) {
    ua::WriteValue w;
    w.node_id = id(n);
    // 13 is the Value attribute in OPC UA.
    w.attribute_id = 13;
    w.value = ua::DataValue(v);
    request.nodes_to_write->push_back(std::move(w));
  }
  auto r = answer<ua::WriteResponse>(link, std::move(request));
  return r && r->results ? *r->results : std::vector<StatusCode>{};
}

TEST(WireWorkshop, EveryBuiltInTypeReadsAndWritesBack) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  auto link = rig.connect();
  ASSERT_TRUE(link);

  std::vector<std::uint32_t> nodes;
  // nodes, built and rewritten run in parallel: entry i of each belongs to the same node, which
  // check relies on when it names a failing one.
  std::vector<ua::Variant> built, rewritten;
  std::vector<std::pair<std::uint32_t, ua::Variant>> writes;
  // A built-in type has an array node and, where has_scalar says so, a scalar one; a node id is
  // the base plus the type's number.
  for (const auto& b : built_ins()) {
    const auto type = static_cast<std::uint32_t>(b.type);
    if (has_scalar(b)) {
      nodes.push_back(kScalarBase + type);
      built.push_back(b.first);
      rewritten.push_back(b.second);
      writes.emplace_back(kScalarBase + type, b.second);
    }
    nodes.push_back(kArrayBase + type);
    built.push_back(array_of(b));
    rewritten.push_back(array_of(b, true));
    writes.emplace_back(kArrayBase + type, array_of(b, true));
  }
  // A fatal assertion in a lambda leaves just the lambda, so after a size mismatch the test goes
  // on. The size check comes first because got's length drives the index into want and nodes.
  auto check = [&](const std::vector<ua::DataValue>& got, const std::vector<ua::Variant>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].status.value_or(StatusCode::Good), StatusCode::Good) << "node " << nodes[i];
      EXPECT_TRUE(got[i].value && *got[i].value == want[i]) << "node " << nodes[i];
    }
  };
  check(read(*link, nodes), built);
  EXPECT_EQ(write(*link, writes), std::vector<StatusCode>(writes.size(), StatusCode::Good));
  check(read(*link, nodes), rewritten);

  // A value of another type than the variable's is refused and leaves the value alone.
  const std::uint32_t dbl = kScalarBase + static_cast<std::uint32_t>(ua::ScalarTypeId::Double);
  EXPECT_EQ(write(*link, {{dbl, ua::Variant("text")}}), std::vector<StatusCode>{StatusCode::BadTypeMismatch});
  // 3.125 is the Double from the rewriting round above, taken from the server object itself rather
  // than over the wire.
  EXPECT_EQ(rig.server->value_of(dbl), ua::Variant(3.125));
}

TEST(WireWorkshop, BrowseNextWalksTwoAndAHalfThousandChildrenOnce) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  auto link = rig.connect();
  ASSERT_TRUE(link);

  ua::BrowseRequest request;
  // Forces paging: 2,500 children at 1,000 a page come as 1,000, 1,000 and 500.
  request.requested_max_references_per_node = 1000;
  ua::BrowseDescription d;
  d.node_id = id(kMany);
  d.reference_type_id = ua::NodeId(0, 35U);
  d.include_subtypes = true;
  d.result_mask = 0x3F;
  request.nodes_to_browse = std::vector<ua::BrowseDescription>{d};
  auto first = answer<ua::BrowseResponse>(*link, std::move(request));
  ASSERT_TRUE(first && first->results && first->results->size() == 1);
  ua::BrowseResult result = (*first->results)[0];

  // A set drops repeats while pages counts what arrived. With 2,500 references in pages, as many
  // distinct names mean that no child came twice and none was skipped.
  std::set<std::string> names;
  std::vector<std::size_t> pages;
  // Three rounds are enough; the bound stops the loop if continuation points keep coming.
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(result.status_code, StatusCode::Good);
    pages.push_back(result.references ? result.references->size() : 0);
    for (const auto& r : result.references.value_or(std::vector<ua::ReferenceDescription>{}))
      names.insert(std::string(r.browse_name.name.view()));
    if (result.continuation_point.is_empty()) break;
    ua::BrowseNextRequest next;
    next.continuation_points = std::vector<ua::ByteString>{result.continuation_point};
    auto more = answer<ua::BrowseNextResponse>(*link, std::move(next));
    ASSERT_TRUE(more && more->results && more->results->size() == 1);
    result = (*more->results)[0];
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{1000, 1000, 500}));
  EXPECT_EQ(names.size(), kChildren);
  EXPECT_TRUE(names.contains("Child0000") && names.contains("Child2499"));

  // A released point is gone.
  ua::BrowseRequest again;
  again.requested_max_references_per_node = 1000;
  again.nodes_to_browse = std::vector<ua::BrowseDescription>{d};
  auto fresh = answer<ua::BrowseResponse>(*link, std::move(again));
  ASSERT_TRUE(fresh && fresh->results && !(*fresh->results)[0].continuation_point.is_empty());
  const auto point = (*fresh->results)[0].continuation_point;
  ua::BrowseNextRequest release;
  release.release_continuation_points = true;
  release.continuation_points = std::vector<ua::ByteString>{point};
  auto released = answer<ua::BrowseNextResponse>(*link, std::move(release));
  ASSERT_TRUE(released && released->results);
  EXPECT_EQ((*released->results)[0].status_code, StatusCode::Good);
  ua::BrowseNextRequest reuse;
  // The same point, now without the release flag, is an ordinary request to continue and must be
  // refused.
  reuse.continuation_points = std::vector<ua::ByteString>{point};
  auto reused = answer<ua::BrowseNextResponse>(*link, std::move(reuse));
  ASSERT_TRUE(reused && reused->results);
  EXPECT_EQ((*reused->results)[0].status_code, StatusCode::BadContinuationPointInvalid);
}

// Builds a path from the Objects folder in which each name lies in the workshop namespace and may
// be reached by any hierarchical reference.
ua::BrowsePath path_from_objects(std::initializer_list<const char*> names) {
  ua::BrowsePath p;
  p.starting_node = ua::NodeId(0, 85U);
  p.relative_path.elements.emplace();
  for (const char* name : names) {
    ua::RelativePathElement e;
    e.reference_type_id = ua::NodeId(0, 33U);
    e.include_subtypes = true;
    e.target_name = ua::QualifiedName(kNs, name);
    p.relative_path.elements->push_back(e);
  }
  return p;
}

TEST(WireWorkshop, TranslatesPathsAndCallsMethods) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  auto link = rig.connect();
  ASSERT_TRUE(link);

  ua::TranslateBrowsePathsToNodeIdsRequest translate;
  // One request mixes a three-step path, a two-step path and one whose last name does not exist.
  // The miss has to show as the status of its own result and leave the others alone.
  translate.browse_paths = std::vector<ua::BrowsePath>{path_from_objects({"Workshop", "Many", "Child0042"}),
                                                       path_from_objects({"Workshop", "Dial"}),
                                                       path_from_objects({"Workshop", "Nothing"})};
  auto paths = answer<ua::TranslateBrowsePathsToNodeIdsResponse>(*link, std::move(translate));
  ASSERT_TRUE(paths && paths->results && paths->results->size() == 3);
  const auto& r = *paths->results;
  // Gives a null id unless there is exactly one target, so an ambiguous translation fails the
  // comparison too.
  auto target = [](const ua::BrowsePathResult& p) {
    return p.targets && p.targets->size() == 1 ? (*p.targets)[0].target_id.node_id : ua::NodeId();
  };
  EXPECT_EQ(r[0].status_code, StatusCode::Good);
  EXPECT_EQ(target(r[0]), id(kChildBase + 42));
  EXPECT_EQ(target(r[1]), id(kDial));
  EXPECT_EQ(r[2].status_code, StatusCode::BadNoMatch);

  // Each case holds one method call and its expected outcome. 2.5 and 4.0 give 6.5; a wrong type
  // gives one result per input, Good for the first and BadTypeMismatch for the second; a surplus
  // argument is refused without per-input results.
  struct Case {
    const char* name;
    std::uint32_t method;
    std::vector<ua::Variant> inputs;
    StatusCode status;
    std::vector<StatusCode> input_results;
    std::vector<ua::Variant> outputs;
  } cases[] = {
      {"sum", kAdd, {ua::Variant(2.5), ua::Variant(4.0)}, StatusCode::Good, {}, {ua::Variant(6.5)}},
      {"wrong type", kAdd, {ua::Variant(1.0), ua::Variant("x")}, StatusCode::BadInvalidArgument,
       {StatusCode::Good, StatusCode::BadTypeMismatch}, {}},
      {"too many", kAdd, {ua::Variant(1.0), ua::Variant(2.0), ua::Variant(3.0)}, StatusCode::BadTooManyArguments, {}, {}},
      {"failing method", kFail, {}, StatusCode::BadInvalidState, {}, {}},
      {"not a method", kMany, {}, StatusCode::BadMethodInvalid, {}, {}},
  };
  // The five cases go out as one Call, so the refused ones also show that they do not disturb the
  // sum. Results are matched to cases by position.
  ua::CallRequest call;
  call.methods_to_call.emplace();
  for (const auto& c : cases) {
    ua::CallMethodRequest m;
    m.object_id = id(kWorkshop);
    m.method_id = id(c.method);
    m.input_arguments = c.inputs;
    call.methods_to_call->push_back(std::move(m));
  }
  auto called = answer<ua::CallResponse>(*link, std::move(call));
  ASSERT_TRUE(called && called->results && called->results->size() == std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& got = (*called->results)[i];
    EXPECT_EQ(got.status_code, cases[i].status) << cases[i].name;
    EXPECT_EQ(got.input_argument_results.value_or(std::vector<StatusCode>{}), cases[i].input_results) << cases[i].name;
    EXPECT_EQ(got.output_arguments.value_or(std::vector<ua::Variant>{}), cases[i].outputs) << cases[i].name;
  }
}

// Starts as a failure, so a call without a usable answer does not look like an empty good page.
struct HistoryPage {
  StatusCode status = StatusCode::BadUnexpectedError;
  std::vector<double> values;
  ua::ByteString point;
};

// An empty point starts the read, a point from an earlier page continues it, and release gives the
// point up. The time window and page size are the same on each call.
HistoryPage history_page(Link& link, const ua::ByteString& point, bool release) {
  ua::ReadRawModifiedDetails details;
  details.start_time = kHistoryStart;
  details.end_time = ua::DateTime::from_ticks(kHistoryStart.ticks() + 3600 * ua::DateTime::kTicksPerSecond);
  details.num_values_per_node = 10;
  ua::HistoryReadRequest request;
  request.history_read_details = ua::ExtensionObject::from(details);
  request.timestamps_to_return = ua::TimestampsToReturn::Source;
  request.release_continuation_points = release;
  ua::HistoryReadValueId node;
  node.node_id = id(kHistory);
  node.continuation_point = point;
  request.nodes_to_read = std::vector<ua::HistoryReadValueId>{node};
  HistoryPage out;
  auto r = answer<ua::HistoryReadResponse>(link, std::move(request));
  if (!r || !r->results || r->results->size() != 1) return out;
  auto& result = (*r->results)[0];
  out.status = result.status_code;
  out.point = result.continuation_point;
  if (const auto* data = result.history_data.as<ua::HistoryData>()) {
    // A missing value or one that is not a double becomes -1, which cannot equal a sample, as
    // those count up from 0.
    for (const auto& v : data->data_values.value_or(std::vector<ua::DataValue>{}))
      out.values.push_back(v.value && v.value->get_if<double>() ? *v.value->get_if<double>() : -1);
  }
  return out;
}

TEST(WireWorkshop, HistoryReadsInPagesAndReleasesItsPoint) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  auto link = rig.connect();
  ASSERT_TRUE(link);

  std::vector<double> all;
  std::vector<std::size_t> pages;
  ua::ByteString point;
  // At most ten rounds, though 25 samples at ten a page need three: 10, 10 and 5.
  for (int round = 0; round < 10; ++round) {
    auto page = history_page(*link, point, false);
    ASSERT_EQ(page.status, StatusCode::Good);
    pages.push_back(page.values.size());
    all.insert(all.end(), page.values.begin(), page.values.end());
    point = page.point;
    if (point.is_empty()) break;
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{10, 10, 5}));
  std::vector<double> expected;
  for (std::size_t i = 0; i < kHistorySamples; ++i) expected.push_back(static_cast<double>(i));
  EXPECT_EQ(all, expected);

  // The walk above used up its points, so a fresh first page supplies one to release; afterwards
  // the same point has to be refused.
  auto first = history_page(*link, {}, false);
  ASSERT_FALSE(first.point.is_empty());
  EXPECT_EQ(history_page(*link, first.point, true).status, StatusCode::Good);
  EXPECT_EQ(history_page(*link, first.point, false).status, StatusCode::BadContinuationPointInvalid);
}

// ---- subscriptions ----

// At most 500 notifications a message: the client decodes no notification body over 64 KiB.
std::uint32_t create_capped_subscription(Link& link, double interval_ms) {
  ua::CreateSubscriptionRequest request;
  request.requested_publishing_interval = interval_ms;
  request.max_notifications_per_publish = 500;
  // Asks for a keep-alive after ten empty intervals, one second at 100 ms, well inside the time
  // Link::call waits, so an idle publish still gets an answer. The lifetime of 600 intervals is
  // then 60 seconds.
  request.requested_max_keep_alive_count = 10;
  request.requested_lifetime_count = 600;
  request.publishing_enabled = true;
  auto r = answer<ua::CreateSubscriptionResponse>(link, std::move(request));
  return r ? r->subscription_id : 0;
}

ua::MonitoredItemCreateRequest watch(std::uint32_t node, std::uint32_t handle, double sampling_ms, std::uint32_t queue,
                                     ua::ExtensionObject filter = {}) {
  ua::MonitoredItemCreateRequest item;
  item.item_to_monitor = ua::ReadValueId::from_node_id(id(node));
  item.monitoring_mode = ua::MonitoringMode::Reporting;
  // The handle comes back with the item's notifications and is what Collector files values under,
  // so it has to be unique within a subscription.
  item.requested_parameters.client_handle = handle;
  item.requested_parameters.sampling_interval = sampling_ms;
  item.requested_parameters.queue_size = queue;
  // A full queue gives up its oldest value, so the gap lies before the values that remain, where
  // the Overflow bit is looked for.
  item.requested_parameters.discard_oldest = true;
  item.requested_parameters.filter = std::move(filter);
  return item;
}

// Results follow the order of the items, and a test later picks server-assigned item ids by that
// position. Empty when the call failed.
std::vector<ua::MonitoredItemCreateResult> create_items(Link& link, std::uint32_t subscription,
                                                        std::vector<ua::MonitoredItemCreateRequest> items) {
  ua::CreateMonitoredItemsRequest request;
  request.subscription_id = subscription;
  request.timestamps_to_return = ua::TimestampsToReturn::Both;
  request.items_to_create = std::move(items);
  auto r = answer<ua::CreateMonitoredItemsResponse>(link, std::move(request));
  return r && r->results ? *r->results : std::vector<ua::MonitoredItemCreateResult>{};
}

// Values per client handle, gathered by publishing (and acknowledging) until `until` passes or
// `done` holds, and which of them came with the Overflow bit: the item's queue dropped values
// before them, and said so.
class Collector {
 public:
  std::map<std::uint32_t, std::vector<ua::Variant>> values;
  std::map<std::uint32_t, std::set<std::size_t>> told;  // positions in `values`
  std::optional<ua::ModifySubscriptionResponse> modified;

  // Sends one Publish at a time and waits for its answer. The time limit is looked at between
  // calls, so the last one may run past it, and nothing is sent if done already holds.
  template <class Done>
  void publish_until(Link& link, std::chrono::steady_clock::time_point until, Done done) {
    while (std::chrono::steady_clock::now() < until && !done()) {
      ua::PublishRequest request;
      // The acknowledgements move into the request; the list is then cleared because a moved-from
      // vector has no guaranteed content.
      if (!acks_.empty()) request.subscription_acknowledgements = std::move(acks_);
      acks_.clear();
      auto reply = link.call(std::move(request));
      auto* r = reply ? reply->get_if<ua::PublishResponse>() : nullptr;
      if (!r) {
        ADD_FAILURE() << "publish failed: "
                      << (reply ? fmt::format("{}", reply->response_header().service_result) : reply.error());
        return;
      }
      const auto& m = r->notification_message;
      // A keep-alive carries no notifications and needs no acknowledgement.
      if (!m.notification_data || m.notification_data->empty()) continue;
      // Goes out with the next Publish. Those of the last message stay in the collector until
      // publish_until runs again.
      acks_.push_back(ua::SubscriptionAcknowledgement{});
      acks_.back().subscription_id = r->subscription_id;
      acks_.back().sequence_number = m.sequence_number;
      for (const auto& data : *m.notification_data) {
        const auto* change = data.as<ua::DataChangeNotification>();
        if (!change || !change->monitored_items) continue;
        for (const auto& item : *change->monitored_items) {
          constexpr std::uint32_t kOverflowBits = 0x0400U | 0x0080U;  // InfoType DataValue, Overflow
          auto& got = values[item.client_handle];
          // Both bits have to be set, 0x0480 together, because the Overflow bit has its meaning
          // only when the info type says DataValue. The position noted is the size before the
          // append, which is where the value lands.
          if ((item.value.status.value_or(StatusCode::Good).bits() & kOverflowBits) == kOverflowBits)
            told[item.client_handle].insert(got.size());
          // A notification without a value is stored as an empty Variant, so positions stay in
          // step with told.
          got.push_back(item.value.value.value_or(ua::Variant()));
        }
      }
    }
  }

 private:
  std::vector<ua::SubscriptionAcknowledgement> acks_;
};

TEST(WireWorkshop, AThousandCountersAtAHundredMillisecondsArriveWithoutAGap) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  auto link = rig.connect();
  ASSERT_TRUE(link);
  // The counters run before the items exist, so a sequence may start at any number; the checks
  // compare neighbours, not absolute values.
  rig.server->start_ticking();

  const auto subscription = create_capped_subscription(*link, 100);
  ASSERT_NE(subscription, 0u);
  std::vector<ua::MonitoredItemCreateRequest> items;
  // The handle is the counter's index. Twenty values at one per 100 ms let an item wait two
  // seconds for delivery.
  for (std::uint32_t i = 0; i < kTickCount; ++i) items.push_back(watch(kTickBase + i, i, 100, 20));
  auto created = create_items(*link, subscription, std::move(items));
  ASSERT_EQ(created.size(), kTickCount);
  for (const auto& c : created) ASSERT_EQ(c.status_code, StatusCode::Good);

  // Until every counter has shown 80 steps, eight seconds of them, however long this run takes
  // to deliver them. A client that falls behind its items' queues (ten values a second each,
  // twenty kept) on a slow run loses the oldest, and is told so by the Overflow bit on the value
  // after the gap; a gap it is not told of is lost by the server.
  constexpr std::size_t kSteps = 80;
  Collector collector;
  collector.publish_until(*link, std::chrono::steady_clock::now() + std::chrono::seconds(60), [&] {
    // The size is compared first, because all_of holds on an empty map.
    return collector.values.size() == kTickCount &&
           std::ranges::all_of(collector.values, [](const auto& counter) { return counter.second.size() >= kSteps; });
  });
  ASSERT_EQ(collector.values.size(), kTickCount);
  std::size_t fewest = SIZE_MAX, gaps = 0, told_gaps = 0, repeats = 0;
  for (const auto& [handle, list] : collector.values) {
    fewest = std::min(fewest, list.size());
    for (std::size_t k = 1; k < list.size(); ++k) {
      const auto* a = list[k - 1].get_if<std::uint32_t>();
      const auto* b = list[k].get_if<std::uint32_t>();
      ASSERT_TRUE(a && b);
      // From 5 to 8 is one gap, however many steps it skips. It counts as told when the later
      // value, at position k, carried the Overflow bit.
      if (*b > *a + 1) ++(collector.told[handle].contains(k) ? told_gaps : gaps);
      if (*b <= *a) ++repeats;
    }
  }
  // Told gaps do not fail the test; their number goes into the report.
  RecordProperty("gaps_told_by_overflow", std::to_string(told_gaps));
  EXPECT_EQ(gaps, 0u) << "steps lost without the Overflow bit (" << told_gaps << " told)";
  EXPECT_EQ(repeats, 0u);
  EXPECT_GE(fewest, kSteps);
}

// Type 1 is an absolute deadband and type 2 a percentage of the item's range. The StatusValue
// trigger means that a new timestamp alone reports nothing.
ua::ExtensionObject deadband(std::uint32_t type, double value) {
  ua::DataChangeFilter f;
  f.trigger = ua::DataChangeTrigger::StatusValue;
  f.deadband_type = type;
  f.deadband_value = value;
  return ua::ExtensionObject::from(f);
}

std::vector<double> doubles(const std::vector<ua::Variant>& list) {
  std::vector<double> out;
  for (const auto& v : list) out.push_back(v.get_if<double>() ? *v.get_if<double>() : -1);
  return out;
}

TEST(WireWorkshop, DeadbandsAndTheServicesThatChangeASubscription) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  auto link = rig.connect();
  ASSERT_TRUE(link);
  const auto subscription = create_capped_subscription(*link, 50);
  ASSERT_NE(subscription, 0u);
  // These are client handles. The items are created in this order, so created[0], created[1] and
  // created[2] are later the absolute, percent and plain item.
  constexpr std::uint32_t kAbsolute = 1, kPercent = 2, kPlain = 3;
  auto created = create_items(*link, subscription,
                              {watch(kDial, kAbsolute, 0, 10, deadband(1, 5)), watch(kDial, kPercent, 0, 10, deadband(2, 10)),
                               watch(kDial, kPlain, 0, 10)});
  ASSERT_EQ(created.size(), 3u);
  for (const auto& c : created) ASSERT_EQ(c.status_code, StatusCode::Good);

  Collector collector;
  auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  collector.publish_until(*link, deadline(), [&] { return collector.values[kPlain].size() >= 1; });
  // A value is reported when it differs from the last reported one by more than the deadband.
  // Absolute 5, from 0: 2 is held back, 7 passes, 8 is held back, 13 and 20 pass, 16 is just 4
  // below 20, 45 passes. Ten percent of 200 is 20, so 20 itself is not enough and 45 is.
  for (double v : {2.0, 7.0, 8.0, 13.0, 20.0, 16.0, 45.0}) {
    ASSERT_EQ(write(*link, {{kDial, ua::Variant(v)}}), std::vector<StatusCode>{StatusCode::Good});
    // The plain item has no deadband, so waiting for it to show the value keeps two writes from
    // falling into one sample.
    collector.publish_until(*link, deadline(), [&] {
      const auto& plain = collector.values[kPlain];
      return !plain.empty() && plain.back() == ua::Variant(v);
    });
  }
  // Absolute 5 and 10 % of the range 0..200.
  EXPECT_EQ(doubles(collector.values[kAbsolute]), (std::vector<double>{0, 7, 13, 20, 45}));
  EXPECT_EQ(doubles(collector.values[kPercent]), (std::vector<double>{0, 45}));

  ua::ModifySubscriptionRequest modify;
  modify.subscription_id = subscription;
  modify.requested_publishing_interval = 200;
  modify.requested_lifetime_count = 120;
  modify.requested_max_keep_alive_count = 12;
  auto modified = answer<ua::ModifySubscriptionResponse>(*link, modify);
  ASSERT_TRUE(modified);
  EXPECT_EQ(modified->response_header.service_result, StatusCode::Good);
  EXPECT_EQ(modified->revised_publishing_interval, 200.0);
  EXPECT_EQ(modified->revised_max_keep_alive_count, 12u);
  modify.subscription_id = 999999;
  // status_of reads the header of a fault too, where answer would give nullopt.
  EXPECT_EQ(link->status_of(modify), StatusCode::BadSubscriptionIdInvalid);

  ua::SetPublishingModeRequest publishing;
  publishing.publishing_enabled = true;
  // One known and one unknown id in the same request: the service succeeds and each id gets its
  // own result.
  publishing.subscription_ids = std::vector<std::uint32_t>{subscription, 999999};
  auto mode = answer<ua::SetPublishingModeResponse>(*link, publishing);
  ASSERT_TRUE(mode && mode->results);
  EXPECT_EQ(*mode->results, (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadSubscriptionIdInvalid}));

  // The plain item disabled hears nothing more; the absolute one still does.
  ua::SetMonitoringModeRequest monitoring;
  monitoring.subscription_id = subscription;
  monitoring.monitoring_mode = ua::MonitoringMode::Disabled;
  monitoring.monitored_item_ids = std::vector<std::uint32_t>{created[2].monitored_item_id, 999999};
  auto disabled = answer<ua::SetMonitoringModeResponse>(*link, monitoring);
  ASSERT_TRUE(disabled && disabled->results);
  EXPECT_EQ(*disabled->results, (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadMonitoredItemIdInvalid}));
  const auto plain_before = collector.values[kPlain].size();
  ASSERT_EQ(write(*link, {{kDial, ua::Variant(100.0)}}), std::vector<StatusCode>{StatusCode::Good});
  // The absolute item is the witness: 100 is 55 above its last 45, so its arrival shows that the
  // write was sampled and published before the plain values are counted.
  collector.publish_until(*link, deadline(), [&] { return collector.values[kAbsolute].back() == ua::Variant(100.0); });
  EXPECT_EQ(collector.values[kAbsolute].back(), ua::Variant(100.0));
  EXPECT_EQ(collector.values[kPlain].size(), plain_before);

  ua::DeleteMonitoredItemsRequest remove;
  remove.subscription_id = subscription;
  // created[0] is the absolute item, so the percent one takes over as witness from here on.
  remove.monitored_item_ids = std::vector<std::uint32_t>{created[0].monitored_item_id, 999999};
  auto removed = answer<ua::DeleteMonitoredItemsResponse>(*link, remove);
  ASSERT_TRUE(removed && removed->results);
  EXPECT_EQ(*removed->results, (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadMonitoredItemIdInvalid}));
  // Deleted, the absolute item is gone; the percent one still reports.
  const auto absolute_before = collector.values[kAbsolute].size();
  ASSERT_EQ(write(*link, {{kDial, ua::Variant(180.0)}}), std::vector<StatusCode>{StatusCode::Good});
  // 180 is more than 20 away from 0, 45 and 100, the values the percent item can have reported
  // last, so it must come through.
  collector.publish_until(*link, deadline(), [&] { return collector.values[kPercent].back() == ua::Variant(180.0); });
  EXPECT_EQ(collector.values[kPercent].back(), ua::Variant(180.0));
  EXPECT_EQ(collector.values[kAbsolute].size(), absolute_before);
}

}  // namespace

}  // namespace wire_workshop_test
