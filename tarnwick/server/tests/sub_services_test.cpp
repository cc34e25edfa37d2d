// The monitored item and subscription services against the cache and a node manager that records
// what it is told.

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "heap_peak.hpp"
#include "svc_fixture.hpp"
#include "tarnwick/server/config.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"
#include "tarnwick/server/subscriptions/services.hpp"

namespace sub_services_test {

namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
using svc_test::run;
using ua::StatusCode;

namespace {

// Owns namespace 2 and remembers the items each call named.
class RecordingManager final : public ts::NodeManager {
 public:
  // Ownership goes by namespace index alone, so the items these tests place in namespace 0 or 5
  // find no manager in the list.
  bool owns_node(const ua::NodeId& id) const override { return id.namespace_index == 2; }
  std::string_view name() const override { return "recording"; }
  std::vector<ts::NamespaceRecord> namespaces_for_user(const ts::RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ts::ServerContext) override { co_return; }
  asio::awaitable<void> set_monitoring_mode(const ts::RequestContext&, ua::MonitoringMode,
                                            std::span<const ts::MonitoredItemRef* const> items) override {
    // The three recording lists grow from call to call, in the order of each span, and are never
    // emptied here. A test that checks the same list a second time has to clear it first.
    for (const auto* i : items) mode_changed.push_back(i->monitored_item_id);
    co_return;
  }
  asio::awaitable<void> delete_monitored_items(const ts::RequestContext&,
                                               std::span<const ts::MonitoredItemRef* const> items) override {
    for (const auto* i : items) deleted.push_back(i->monitored_item_id);
    co_return;
  }
  asio::awaitable<void> modify_monitored_items(const ts::RequestContext&,
                                               std::span<const ts::MonitoredItemUpdate* const> items) override {
    // One entry is kept for each update, not for each item, so two accepted changes to one item
    // would show its id twice.
    for (const auto* i : items) modified.push_back(i->item.monitored_item_id);
    co_return;
  }
  // Takes every item on its nodes except node 999, which the user may not read.
  asio::awaitable<ts::OpResult> create_monitored_items(const ts::RequestContext&,
                                                       ts::Items<ts::CreateMonitoredItem> items) override {
    // The span holds pointers to the caller's records, and the verdict is written into them. A
    // refused record keeps whatever initial value it came with, since the value 1.0 is set after a
    // good status only.
    for (auto* i : items) {
      i->status = i->item_to_monitor.node_id == ua::NodeId(2, 999) ? StatusCode::BadNotReadable : StatusCode::Good;
      if (i->status.is_good()) i->initial_value = ua::DataValue(ua::Variant(1.0));
    }
    co_return ts::OpResult{};
  }
  std::vector<std::uint32_t> mode_changed, deleted, modified;
};

// A cache, a manager and a server context joined for one test. The handlers reach the cache
// through the context while the helpers below use it directly, so both must point at the same
// object. `manager` has to stay declared before `managers`, which is initialised from it.
struct Fixture {
  std::shared_ptr<ts::SubscriptionCache> cache = std::make_shared<ts::SubscriptionCache>();
  std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
  ts::NodeManagers managers{manager};
  std::shared_ptr<ts::ServerContext> context = std::make_shared<ts::ServerContext>();

  Fixture() {
    context->subscriptions = cache;
    context->type_tree = svc_test::standard_type_tree();
  }
  // Wraps a typed request as the handlers take it. The closing 1 is the same number that
  // subscribe() and watch() pass to the cache, and the user name matches the one in the session
  // key. Every call makes a new SessionServiceState, so nothing kept there carries over from one
  // request to the next.
  template <class Req>
  ts::ServiceRequest request(Req r) {
    return ts::ServiceRequest{tarnwick_core::RequestMessage(std::move(r)), 7, 42, context, std::make_shared<ts::SessionServiceState>(),
                              ts::UserIdentity{"operator", false}, 1};
  }
  std::uint32_t subscribe() {
    ua::CreateSubscriptionRequest c;
    return cache->create_subscription(1, ts::SessionKey{"operator", {}, 3}, c, ts::MonotonicClock::now())
        .value()
        .subscription_id;
  }
  // Files an item straight into the cache, without asking a manager, so the recording lists stay
  // untouched by the set-up. The status is set to Good by hand, as a manager that takes the item
  // would do. The id is drawn before the record is copied into the vector, which is why `r.id` can
  // be returned afterwards.
  std::uint32_t watch(std::uint32_t s, ua::NodeId node) {
    ts::CreateMonitoredItem r;
    r.id = cache->next_monitored_item_id();
    r.item_to_monitor.node_id = std::move(node);
    r.status = StatusCode::Good;
    std::vector<ts::CreateMonitoredItem> records{r};
    EXPECT_TRUE(cache->add_monitored_items(1, s, records, ua::DateTime::now()));
    return r.id;
  }
};

// Gives the response body as type Resp, or records a failure and gives an empty one. The function
// returns a value, so a fatal ASSERT cannot be used here; the static fallback keeps the reference
// valid after a mismatch. Otherwise the reference points into `r`, so the response has to outlive
// its use.
template <class Resp>
const Resp& body(const ts::ServiceResponse& r) {
  const auto* b = r.response.get_if<Resp>();
  EXPECT_NE(b, nullptr);
  static const Resp empty{};
  return b ? *b : empty;
}

}  // namespace

// Three subscriptions are made so that two can be deleted by request while the middle one stays,
// to be ended with its session later in the test.
TEST(DeleteSubscriptionsService, AnswersPerIdAndTellsManagersOfTheDeletedItemsOnly) {
  Fixture f;
  auto a = f.subscribe();
  auto b = f.subscribe();
  auto c = f.subscribe();
  auto ia = f.watch(a, ua::NodeId(2, 1));
  auto ib = f.watch(b, ua::NodeId(2, 2));
  auto ic = f.watch(c, ua::NodeId(2, 3));
  // Deleting this item has nobody to be told about it; subscription c must still be answered Good
  // below.
  f.watch(c, ua::NodeId(0, 2258));  // nobody's here owns it

  ua::DeleteSubscriptionsRequest req;
  // The unknown id stands between two known ones, which shows that answers keep the places of the
  // ids and that a bad id does not stop the ones after it.
  req.subscription_ids = std::vector<std::uint32_t>{a, 4242, c};
  auto r = run(ts::handle_delete_subscriptions(f.managers, f.request(std::move(req))));
  EXPECT_EQ(body<ua::DeleteSubscriptionsResponse>(r).results,
            (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadSubscriptionIdInvalid, StatusCode::Good}));
  // The item of b is missing because b was not named, and the second item of c because this
  // manager does not own its node.
  EXPECT_EQ(f.manager->deleted, (std::vector<std::uint32_t>{ia, ic}));

  // An ended session's items (those of b and d) reach their managers the same way.
  auto d = f.subscribe();
  auto id = f.watch(d, ua::NodeId(2, 4));
  // Without this the ids of the first deletion, ia and ic, would still be in the list compared
  // below.
  f.manager->deleted.clear();
  // Session 1 still has b, which the request left alone, and d. The items handed back are what
  // forget_monitored_items passes on to the managers.
  auto gone = f.cache->session_ended(1, ua::DateTime::now());
  // No request is being served here, so the shared part of a request context is built by hand,
  // with the server context filled in.
  auto shared = std::make_shared<ts::RequestContextShared>();
  shared->server = f.context;
  svc_test::run_void(ts::forget_monitored_items(f.managers, shared, gone));
  // The test does not depend on the order in which a session's subscriptions are taken down. After
  // sorting, the expected list relies on ib, drawn earlier, being the lower id.
  std::sort(f.manager->deleted.begin(), f.manager->deleted.end());
  EXPECT_EQ(f.manager->deleted, (std::vector<std::uint32_t>{ib, id}));

  // With no ids set there is nothing to answer one by one, so the whole request gets a fault
  // instead of a list of results.
  ua::DeleteSubscriptionsRequest empty;
  auto fault = run(ts::handle_delete_subscriptions(f.managers, f.request(std::move(empty))));
  EXPECT_EQ(svc_test::fault_of(fault), StatusCode::BadNothingToDo);
}

// Runs mode change, modify and delete on one item in turn. Each step mixes an acceptable entry
// with one to be refused, then compares the answer with what the manager recorded; the steps share
// the item, so the delete has to come last.
TEST(MonitoredItemServicesFrame, UnknownIdsAndRefusedChangesNeverReachTheManager) {
  Fixture f;
  auto s = f.subscribe();
  auto item = f.watch(s, ua::NodeId(2, 1));

  ua::SetMonitoringModeRequest mode;
  mode.subscription_id = s;
  mode.monitoring_mode = ua::MonitoringMode::Sampling;
  mode.monitored_item_ids = std::vector<std::uint32_t>{item, 4242};
  auto r = run(ts::handle_set_monitoring_mode(f.managers, f.request(std::move(mode))));
  EXPECT_EQ(body<ua::SetMonitoringModeResponse>(r).results,
            (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadMonitoredItemIdInvalid}));
  EXPECT_EQ(f.manager->mode_changed, (std::vector<std::uint32_t>{item}));

  ua::ModifyMonitoredItemsRequest modify;
  modify.subscription_id = s;
  modify.timestamps_to_return = ua::TimestampsToReturn::Both;
  ua::MonitoredItemModifyRequest good, bad;
  good.monitored_item_id = item;
  good.requested_parameters.queue_size = 4;
  // Both changes name the same item, so the recorded ids show whether the refused change was
  // passed on: one entry means it was not, two would mean it was.
  bad.monitored_item_id = item;
  ua::DataChangeFilter refused;
  // A deadband type the service does not accept; the answer expected below is
  // BadDeadbandFilterInvalid.
  refused.deadband_type = 7;
  bad.requested_parameters.filter = ua::ExtensionObject::from(refused);
  modify.items_to_modify = std::vector<ua::MonitoredItemModifyRequest>{good, bad};
  auto m = run(ts::handle_modify_monitored_items(f.managers, f.request(std::move(modify))));
  const auto& results = body<ua::ModifyMonitoredItemsResponse>(m).results;
  ASSERT_TRUE(results && results->size() == 2);
  EXPECT_EQ((*results)[0].revised_queue_size, 4u);
  EXPECT_EQ((*results)[1].status_code, StatusCode::BadDeadbandFilterInvalid);
  // The refused change set no queue size of its own. The 4 is what the first change left on the
  // item, so a refusal reports the item's standing values and leaves them as they were.
  EXPECT_EQ((*results)[1].revised_queue_size, 4u);
  EXPECT_EQ(f.manager->modified, (std::vector<std::uint32_t>{item}));

  ua::DeleteMonitoredItemsRequest del;
  del.subscription_id = s;
  // The same id twice: the first entry removes the item, so the second no longer finds it, and the
  // manager hears of the removal once.
  del.monitored_item_ids = std::vector<std::uint32_t>{item, item};
  auto d = run(ts::handle_delete_monitored_items(f.managers, f.request(std::move(del))));
  EXPECT_EQ(body<ua::DeleteMonitoredItemsResponse>(d).results,
            (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadMonitoredItemIdInvalid}));
  EXPECT_EQ(f.manager->deleted, (std::vector<std::uint32_t>{item}));

  ua::DeleteMonitoredItemsRequest other;
  // An unknown subscription fails the request as a whole. The fault names the subscription
  // although the item is gone by now as well, so the subscription is what gets reported.
  other.subscription_id = 999;
  other.monitored_item_ids = std::vector<std::uint32_t>{item};
  auto o = run(ts::handle_delete_monitored_items(f.managers, f.request(std::move(other))));
  EXPECT_EQ(svc_test::fault_of(o), StatusCode::BadSubscriptionIdInvalid);
}

// Sends five items in one request of which one can succeed, and checks that the four refused ones
// get no id and leave nothing behind in the cache.
TEST(CreateMonitoredItemsService, OnlyItemsAManagerTakesBecomeLive) {
  Fixture f;
  auto s = f.subscribe();
  auto item = [](ua::NodeId node, std::uint32_t attribute = 13) {
    ua::MonitoredItemCreateRequest r;
    r.item_to_monitor.node_id = std::move(node);
    r.item_to_monitor.attribute_id = attribute;
    r.monitoring_mode = ua::MonitoringMode::Reporting;
    r.requested_parameters.client_handle = 5;
    r.requested_parameters.queue_size = 3;
    r.requested_parameters.sampling_interval = -1;
    return r;
  };
  // The manager would take this item, since it refuses node 999 alone and never looks at filters.
  // The refusal expected for it must therefore come from the service's own check of the filter.
  auto percent = item(ua::NodeId(2, 2));
  ua::DataChangeFilter filter;
  filter.deadband_type = 2;
  filter.deadband_value = 10;
  percent.requested_parameters.filter = ua::ExtensionObject::from(filter);

  ua::CreateMonitoredItemsRequest req;
  req.subscription_id = s;
  req.timestamps_to_return = ua::TimestampsToReturn::Both;
  // In order: one the manager takes, one it refuses as not readable, one in a namespace without an
  // owner, one with attribute 0, and one with the refused filter. The first and fourth name the
  // same node, so the attribute is what sets them apart.
  req.items_to_create = std::vector<ua::MonitoredItemCreateRequest>{
      item(ua::NodeId(2, 1)), item(ua::NodeId(2, 999)), item(ua::NodeId(5, 1)), item(ua::NodeId(2, 1), 0), percent};
  // The request is copied in, not moved, because two variants of it are made further down.
  auto r = run(ts::handle_create_monitored_items(f.managers, f.request(req)));
  const auto& results = body<ua::CreateMonitoredItemsResponse>(r).results;
  ASSERT_TRUE(results && results->size() == 5);
  const StatusCode expected[] = {StatusCode::Good, StatusCode::BadNotReadable, StatusCode::BadNodeIdUnknown,
                                 StatusCode::BadAttributeIdInvalid, StatusCode::BadDeadbandFilterInvalid};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*results)[i].status_code, expected[i]) << i;
    // A nonzero id is expected at index 0 only. An id on a refused item would let a client name
    // something that was never filed.
    EXPECT_EQ((*results)[i].monitored_item_id != 0, i == 0) << i;
    // The revised queue size is expected in refused answers too: 3 was asked for and 3 comes back
    // in all five.
    EXPECT_EQ((*results)[i].revised_queue_size, 3u) << i;
  }
  EXPECT_EQ((*results)[0].revised_sampling_interval, -1);
  // Both the subscription's own count and the cache's index are looked at, since an item refused
  // late could be dropped from one and remain in the other.
  EXPECT_EQ(f.cache->monitored_item_count(1, s), 1u);
  EXPECT_EQ(f.cache->index_size(), 1u);

  // From here on the request itself is at fault, not one of its items, so a fault is expected in
  // place of five results.
  auto invalid = req;
  invalid.timestamps_to_return = ua::TimestampsToReturn::Invalid;
  EXPECT_EQ(svc_test::fault_of(run(ts::handle_create_monitored_items(f.managers, f.request(invalid)))),
            StatusCode::BadTimestampsToReturnInvalid);
  auto unknown = req;
  unknown.subscription_id = 4242;
  EXPECT_EQ(svc_test::fault_of(run(ts::handle_create_monitored_items(f.managers, f.request(unknown)))),
            StatusCode::BadSubscriptionIdInvalid);
}

// At the server's defaults an event item keeps the queue a client asks for up to a thousand, a
// data item up to ten: a value stands for the ones before it, an event does not.
TEST(EventQueuesTellTheirOverflow, EventItemsHaveAQueueSizeOfTheirOwn) {
  Fixture f;
  const ts::ServerConfig defaults;
  // The fixture's first cache is replaced before any subscription exists. The context must be
  // pointed at the new one as well, or the handlers would go on using the old cache and not find
  // the subscription made next.
  f.cache = std::make_shared<ts::SubscriptionCache>(ts::subscription_service_limits(defaults));
  f.context->subscriptions = f.cache;
  auto s = f.subscribe();
  auto item = [](std::uint32_t attribute, std::uint32_t queue) {
    ua::MonitoredItemCreateRequest r;
    r.item_to_monitor.node_id = ua::NodeId(2, 1);
    r.item_to_monitor.attribute_id = attribute;
    r.monitoring_mode = ua::MonitoringMode::Reporting;
    r.requested_parameters.queue_size = queue;
    // The items with attribute 12 are the event items of this test. They carry an event filter
    // with a single select clause; the data item goes without a filter.
    if (attribute == 12) {
      ua::SimpleAttributeOperand type;
      type.type_definition_id = ua::NodeId(0, 2041U);
      type.browse_path = std::vector<ua::QualifiedName>{ua::QualifiedName("EventType")};
      type.attribute_id = 13;
      ua::EventFilter filter;
      filter.select_clauses = std::vector<ua::SimpleAttributeOperand>{type};
      r.requested_parameters.filter = ua::ExtensionObject::from(filter);
    }
    return r;
  };
  ua::CreateMonitoredItemsRequest req;
  req.subscription_id = s;
  req.timestamps_to_return = ua::TimestampsToReturn::Both;
  // The three cases are an event item at the limit, one above it and a data item above its own
  // limit: 1000 stays 1000, 5000 is cut to 1000, and 1000 is cut to 10.
  req.items_to_create = std::vector<ua::MonitoredItemCreateRequest>{item(12, 1000), item(12, 5000), item(13, 1000)};
  auto r = run(ts::handle_create_monitored_items(f.managers, f.request(req)));
  const auto& results = body<ua::CreateMonitoredItemsResponse>(r).results;
  ASSERT_TRUE(results && results->size() == 3);
  const std::uint32_t revised[] = {1000, 1000, 10};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*results)[i].status_code, StatusCode::Good) << i;
    EXPECT_EQ((*results)[i].revised_queue_size, revised[i]) << i;
  }

  // Modify revises by the same rule.
  ua::ModifyMonitoredItemsRequest modify;
  modify.subscription_id = s;
  modify.timestamps_to_return = ua::TimestampsToReturn::Both;
  std::vector<ua::MonitoredItemModifyRequest> changes;
  // One event item and one data item are enough to show both limits; the second event item would
  // repeat the first.
  for (std::size_t i : {0, 2}) {
    ua::MonitoredItemModifyRequest m;
    m.monitored_item_id = (*results)[i].monitored_item_id;
    // The parameters are taken over from the create request so that the event item keeps its event
    // filter. Only the queue size differs, and 2000 lies above both limits, giving 1000 and 10.
    m.requested_parameters = req.items_to_create->at(i).requested_parameters;
    m.requested_parameters.queue_size = 2000;
    changes.push_back(std::move(m));
  }
  modify.items_to_modify = std::move(changes);
  auto m = run(ts::handle_modify_monitored_items(f.managers, f.request(std::move(modify))));
  const auto& modified = body<ua::ModifyMonitoredItemsResponse>(m).results;
  ASSERT_TRUE(modified && modified->size() == 2);
  EXPECT_EQ((*modified)[0].revised_queue_size, 1000u);
  EXPECT_EQ((*modified)[1].revised_queue_size, 10u);
}

}  // namespace sub_services_test

namespace sub_services_test {

namespace {

// Owns namespace 2, whose one variable changes while its item is being made: before or after
// the manager takes its first value, and before the item is filed, as a device's value or another
// thread's write can.
class ChangingManager final : public ts::NodeManager {
 public:
  explicit ChangingManager(std::shared_ptr<ts::SubscriptionCache> cache) : cache_(std::move(cache)) {}
  bool owns_node(const ua::NodeId& id) const override { return id.namespace_index == 2; }
  std::string_view name() const override { return "changing"; }
  std::vector<ts::NamespaceRecord> namespaces_for_user(const ts::RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ts::ServerContext) override { co_return; }
  asio::awaitable<ts::OpResult> create_monitored_items(const ts::RequestContext&,
                                                       ts::Items<ts::CreateMonitoredItem> items) override {
    // The order gives each step its effect. With one change before and two after, the node goes
    // from 1 to 2, the item's first value is 2, and then 3 and 4 are told while the item is not
    // yet filed.
    for (int i = 0; i < changes_before_first; ++i) change();
    for (auto* i : items) {
      i->status = StatusCode::Good;
      i->initial_value = now();
    }
    for (int i = 0; i < changes_after_first; ++i) change();
    co_return ts::OpResult{};
  }
  // The node's next value, told to the items filed on it (none yet while one is being made).
  void change() {
    // The value is raised before it is told, so what the notifier passes on and what a later now()
    // reads are the same.
    ++value_;
    auto notifier = cache_->data_notifier();
    notifier.notify_value(ua::NodeId(2, 1), now());
  }
  double value() const { return value_; }
  int changes_before_first = 0;
  int changes_after_first = 0;
  // Whether values carry a source time. Without one, the cache cannot tell by time whether a
  // change is older than the first value.
  bool stamped = true;

 private:
  // The stamp is a fixed start plus one second for each unit of the value, so 3 is stamped three
  // seconds after the start. Reading the same value twice gives the same stamp, and a later value
  // has a later one.
  ua::DataValue now() const {
    ua::DataValue v{ua::Variant(value_)};
    if (stamped) v.source_timestamp = ua::DateTime::from_ticks(stamp0_.ticks() + value_ * ua::DateTime::kTicksPerSecond);
    return v;
  }
  std::shared_ptr<ts::SubscriptionCache> cache_;
  double value_ = 1;
  ua::DateTime stamp0_ = ua::DateTime::now();
};

// The values a subscription's items have queued, by client handle, in the order they came.
// `instant` is the cache's clock, moved on a publishing interval a tick until the answer comes.
std::map<std::uint32_t, std::vector<double>> published(ts::SubscriptionCache& cache, std::uint32_t session,
                                                       ts::MonotonicClock::time_point& instant) {
  std::map<std::uint32_t, std::vector<double>> out;
  std::vector<ts::PublishAnswer> got;
  ua::PublishRequest request;
  request.request_header.request_handle = 1;
  request.request_header.timeout_hint = 10000;
  // The callback may run inside a tick below; it stores the answer in `got`, which is what ends
  // the loop.
  cache.enqueue_publish_request(session, ua::DateTime::now(), instant, request,
                                [&](ts::PublishAnswer a) { got.push_back(std::move(a)); });
  // At most five ticks are made, so a missing answer ends in an empty result, not in an endless
  // wait. `instant` is moved in the caller's variable, which lets a second call go on from there
  // without the cache's clock stepping back.
  for (int tick = 0; tick < 5 && got.empty(); ++tick)
    cache.periodic_tick(ua::DateTime::now(), instant += std::chrono::milliseconds(100));
  for (const auto& a : got) {
    const auto* r = std::get_if<ua::PublishResponse>(&a);
    // Answers of another kind and messages without data add nothing, so a keep-alive reads as no
    // values.
    if (!r || !r->notification_message.notification_data) continue;
    for (const auto& data : *r->notification_message.notification_data) {
      const auto* dc = data.as<ua::DataChangeNotification>();
      if (!dc || !dc->monitored_items) continue;
      for (const auto& n : *dc->monitored_items) {
        // A value that is absent or not a double is put down as -1. The counters in these tests
        // start at 1 and rise, so it cannot pass for a real one.
        const auto* d = n.value.value ? n.value.value->get_if<double>() : nullptr;
        out[n.client_handle].push_back(d ? *d : -1);
      }
    }
  }
  return out;
}

}  // namespace

// A change between the first value a manager takes and the filing of the item is not lost, and
// one the manager's first value already holds is not given twice: the item shows every change
// in order, then the node as it is.
TEST(CreateMonitoredItemsService, AChangeWhileTheItemIsMadeReachesIt) {
  // `expected` starts with the value the manager read first, 1 plus `before_first`, and then lists
  // one value for each change after it. In the last row two changes come first, so the item shows
  // 3 alone, and not 2, 3, 3.
  struct Row {
    const char* name;
    int before_first;
    int after_first;
    bool stamped;
    std::vector<double> expected;
  };
  const Row rows[] = {
      {"the node stays as it was", 0, 0, true, {1}},
      {"it changes after the first value", 0, 1, true, {1, 2}},
      {"it changes twice after the first value", 0, 2, true, {1, 2, 3}},
      {"it changes before the first value", 1, 0, true, {2}},
      {"before and after", 1, 2, true, {2, 3, 4}},
      {"after, values without a source time", 0, 2, false, {1, 2, 3}},
      {"before, values without a source time", 2, 0, false, {3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row gets its own cache and manager, so the counter starts at 1 again and no values
    // from an earlier row can be published.
    auto cache = std::make_shared<ts::SubscriptionCache>();
    auto manager = std::make_shared<ChangingManager>(cache);
    manager->changes_before_first = row.before_first;
    manager->changes_after_first = row.after_first;
    manager->stamped = row.stamped;
    ts::NodeManagers managers{manager};
    auto context = std::make_shared<ts::ServerContext>();
    context->subscriptions = cache;
    context->type_tree = svc_test::standard_type_tree();
    ua::CreateSubscriptionRequest c;
    // The interval equals the 100 ms by which published() moves the clock, so a tick there is one
    // publishing interval.
    c.requested_publishing_interval = 100;
    c.publishing_enabled = true;
    auto instant = ts::MonotonicClock::now();
    const auto s = cache->create_subscription(1, ts::SessionKey{"operator", {}, 3}, c, instant)
                       .value()
                       .subscription_id;
    ua::MonitoredItemCreateRequest item;
    item.item_to_monitor.node_id = ua::NodeId(2, 1);
    item.item_to_monitor.attribute_id = 13;
    item.monitoring_mode = ua::MonitoringMode::Reporting;
    item.requested_parameters.client_handle = 5;
    // No row yields more than three values, so a queue of ten never overflows and a missing value
    // cannot be blamed on the queue.
    item.requested_parameters.queue_size = 10;
    item.requested_parameters.sampling_interval = 0;
    ua::CreateMonitoredItemsRequest req;
    req.subscription_id = s;
    req.timestamps_to_return = ua::TimestampsToReturn::Both;
    req.items_to_create = std::vector<ua::MonitoredItemCreateRequest>{item};
    auto r = run(ts::handle_create_monitored_items(
        managers, ts::ServiceRequest{tarnwick_core::RequestMessage(req), 7, 42, context,
                                     std::make_shared<ts::SessionServiceState>(), ts::UserIdentity{"operator", false}, 1}));
    const auto* created = r.response.get_if<ua::CreateMonitoredItemsResponse>();
    ASSERT_TRUE(created && created->results && created->results->size() == 1);
    ASSERT_EQ(created->results->at(0).status_code, StatusCode::Good);
    EXPECT_EQ(published(*cache, 1, instant)[5], row.expected);

    // A change told after the item is filed arrives as it always did.
    manager->changes_after_first = 0;
    manager->change();
    // The first publish emptied the queue, so the new value is expected alone. After the row that
    // ended at 4 this is 5.
    EXPECT_EQ(published(*cache, 1, instant)[5], std::vector<double>{manager->value()});
  }
}

}  // namespace sub_services_test

namespace sub_services_test {

namespace {

// Owns namespace 2, every node a counter from 1; the nodes named change before or after the
// manager takes the items' first values, all before the items are filed. Items on the nodes
// of `refused` are not taken.
class ChangingNodesManager final : public ts::NodeManager {
 public:
  explicit ChangingNodesManager(std::shared_ptr<ts::SubscriptionCache> cache) : cache_(std::move(cache)) {}
  bool owns_node(const ua::NodeId& id) const override { return id.namespace_index == 2; }
  std::string_view name() const override { return "changing nodes"; }
  std::vector<ts::NamespaceRecord> namespaces_for_user(const ts::RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ts::ServerContext) override { co_return; }
  asio::awaitable<ts::OpResult> create_monitored_items(const ts::RequestContext&,
                                                       ts::Items<ts::CreateMonitoredItem> items) override {
    // Each entry in these lists is one change, so a node named twice changes twice. Changes in the
    // first list are already in the values read below; those in the second come after them.
    for (const auto& node : before_first) change(node);
    for (auto* i : items) {
      const auto& node = i->item_to_monitor.node_id;
      // A refused item gets no first value, yet its node may still change, which is how a change
      // for an item that will not be filed is produced.
      if (std::ranges::find(refused, node) != refused.end()) {
        i->status = StatusCode::BadNotReadable;
        continue;
      }
      i->status = StatusCode::Good;
      i->initial_value = ua::DataValue(ua::Variant(value_of(node)));
    }
    for (const auto& node : after_first) change(node);
    co_return ts::OpResult{};
  }
  std::vector<ua::NodeId> before_first, after_first, refused;

 private:
  // A node's counter comes into being at 1 when it is first asked for. The insert may move the
  // vector's storage, so the iterator is taken anew from it.
  double value_of(const ua::NodeId& node) {
    auto it = std::ranges::find(values_, node, &std::pair<ua::NodeId, double>::first);
    if (it == values_.end()) it = values_.insert(values_.end(), {node, 1.0});
    return it->second;
  }
  void change(const ua::NodeId& node) {
    const double next = value_of(node) + 1;
    // value_of() has just made sure the entry exists, so this search cannot come up empty. A node
    // never seen before goes from 1 to 2.
    std::ranges::find(values_, node, &std::pair<ua::NodeId, double>::first)->second = next;
    auto notifier = cache_->data_notifier();
    notifier.notify_value(node, ua::DataValue(ua::Variant(next)));
  }
  std::shared_ptr<ts::SubscriptionCache> cache_;
  std::vector<std::pair<ua::NodeId, double>> values_;
};

// The defaults let most rows give a node alone; a row sets the queue or the attribute where its
// case turns on it.
struct Watched {
  ua::NodeId node;
  std::uint32_t queue_size = 10;
  ua::AttributeId attribute = ua::AttributeId::Value;
};

}  // namespace

// Among many items made in one request, the changes told meanwhile reach the items of the node
// that changed, each within its own queue, and no other item: not one on another node, not one
// of the same number under another identifier type, not one the manager refused.
TEST(CreateMonitoredItemsService, ChangesWhileManyItemsAreMadeReachOnlyTheirNodesItems) {
  // The same namespace and the same digit as the numeric node 9, but another identifier type, so a
  // lookup that compared the number alone would mix the two up.
  const ua::NodeId string_nine(2, ua::UAString("9"));
  std::vector<Watched> hundred;
  // Node i sits at place i, so in the rows with a hundred items the client handle equals the node
  // number: handle 37 watches node 37.
  for (std::uint32_t i = 1; i <= 100; ++i) hundred.push_back({ua::NodeId(2, i)});
  struct Row {
    const char* name;
    std::vector<Watched> items;  // client handle: place in the list, from 1
    std::vector<ua::NodeId> before_first, after_first, refused;
    // Values by client handle where they are not the node's first value alone.
    std::map<std::uint32_t, std::vector<double>> expected;
  };
  // In the row with two items on node 5 the values are 1, 2, 3, 4. The queue of one keeps 4, the
  // queue of three keeps 2, 3, 4, and the item on node 6 still shows its first value. In the
  // attribute row the DisplayName item also gets 1 from the manager but must not see the 2.
  const Row rows[] = {
      {"one node of a hundred changes twice", hundred, {}, {ua::NodeId(2, 37), ua::NodeId(2, 37)}, {}, {{37, {1, 2, 3}}}},
      {"the first and the last of a hundred change", hundred, {ua::NodeId(2, 1)}, {ua::NodeId(2, 100)}, {},
       {{1, {2}}, {100, {1, 2}}}},
      {"a node no item watches changes", hundred, {ua::NodeId(2, 500)}, {ua::NodeId(2, 501)}, {}, {}},
      {"two items of one node keep what their own queues hold",
       {{ua::NodeId(2, 5), 1}, {ua::NodeId(2, 5), 3}, {ua::NodeId(2, 6), 3}},
       {},
       {ua::NodeId(2, 5), ua::NodeId(2, 5), ua::NodeId(2, 5)},
       {},
       {{1, {4}}, {2, {2, 3, 4}}}},
      {"the same number under a string", {{ua::NodeId(2, 9)}, {string_nine}}, {}, {ua::NodeId(2, 9)}, {},
       {{1, {1, 2}}}},
      {"a string node changes", {{ua::NodeId(2, 9)}, {string_nine}}, {}, {string_nine}, {}, {{2, {1, 2}}}},
      {"another attribute of the changing node",
       {{ua::NodeId(2, 5)}, {ua::NodeId(2, 5), 10, ua::AttributeId::DisplayName}},
       {},
       {ua::NodeId(2, 5)},
       {},
       {{1, {1, 2}}}},
      {"a refused item's node changes beside a made one",
       {{ua::NodeId(2, 999)}, {ua::NodeId(2, 8)}},
       {},
       {ua::NodeId(2, 999), ua::NodeId(2, 8)},
       {ua::NodeId(2, 999)},
       {{1, {}}, {2, {1, 2}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto cache = std::make_shared<ts::SubscriptionCache>();
    auto manager = std::make_shared<ChangingNodesManager>(cache);
    manager->before_first = row.before_first;
    manager->after_first = row.after_first;
    manager->refused = row.refused;
    ts::NodeManagers managers{manager};
    auto context = std::make_shared<ts::ServerContext>();
    context->subscriptions = cache;
    context->type_tree = svc_test::standard_type_tree();
    ua::CreateSubscriptionRequest c;
    c.requested_publishing_interval = 100;
    c.publishing_enabled = true;
    auto instant = ts::MonotonicClock::now();
    const auto s =
        cache->create_subscription(1, ts::SessionKey{"operator", {}, 3}, c, instant).value().subscription_id;
    std::vector<ua::MonitoredItemCreateRequest> items;
    for (const auto& w : row.items) {
      ua::MonitoredItemCreateRequest item;
      item.item_to_monitor.node_id = w.node;
      item.item_to_monitor.attribute_id = static_cast<std::uint32_t>(w.attribute);
      item.monitoring_mode = ua::MonitoringMode::Reporting;
      // The handle is taken before the item is appended, so the first item gets 1, as the rows'
      // expectations count.
      item.requested_parameters.client_handle = static_cast<std::uint32_t>(items.size() + 1);
      item.requested_parameters.queue_size = w.queue_size;
      // This decides what a full queue keeps: the newest values stay, which is why the queue of
      // one ends with 4 and not 1.
      item.requested_parameters.discard_oldest = true;
      items.push_back(std::move(item));
    }
    ua::CreateMonitoredItemsRequest req;
    req.subscription_id = s;
    req.timestamps_to_return = ua::TimestampsToReturn::Both;
    req.items_to_create = std::move(items);
    // The response is not looked at. A refused item shows itself below by having no published
    // values.
    run(ts::handle_create_monitored_items(
        managers, ts::ServiceRequest{tarnwick_core::RequestMessage(req), 7, 42, context,
                                     std::make_shared<ts::SessionServiceState>(), ts::UserIdentity{"operator", false},
                                     1}));
    const auto got = published(*cache, 1, instant);
    // The loop goes over the items asked for, not over what was published, so an item that
    // received nothing is checked too. It compares as an empty list, which is right for the
    // refused item and a failure for the others.
    for (std::uint32_t handle = 1; handle <= row.items.size(); ++handle) {
      SCOPED_TRACE(::testing::Message() << "client handle " << handle);
      const auto want = row.expected.find(handle);
      const auto have = got.find(handle);
      const std::vector<double> values = have == got.end() ? std::vector<double>{} : have->second;
      if (want != row.expected.end()) {
        EXPECT_EQ(values, want->second);
      } else {
        EXPECT_EQ(values, std::vector<double>{1});
      }
    }
  }
}

// What keeping the changes told while items are made costs falls on the requests that see one: a
// request whose nodes stay as they are allocates as much for it with a thousand items as with ten.
TEST(CreateMonitoredItemsService, KeepingChangesWhileItemsAreMadeCostsNoAllocationPerItem) {
  // Allocations of filing `count` items with a making begun before their manager took them, less
  // those of filing the same items without one. Signed: a run may allocate less with a making.
  const auto making_allocations = [](std::uint32_t count) {
    std::int64_t calls[2] = {0, 0};
    for (const bool making : {false, true}) {
      // Both runs start from a new cache, so the second does not profit from room the first one
      // made.
      ts::SubscriptionCache cache;
      ua::CreateSubscriptionRequest c;
      const auto s = cache.create_subscription(1, ts::SessionKey{"operator", {}, 3}, c, ts::MonotonicClock::now())
                         .value()
                         .subscription_id;
      // The records are allocated and filled before counting starts, so their own cost stays out
      // of the result.
      std::vector<ts::CreateMonitoredItem> records(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        records[i].id = cache.next_monitored_item_id();
        records[i].subscription_id = s;
        records[i].item_to_monitor.node_id = ua::NodeId(2, i + 1);
        records[i].item_to_monitor.attribute_id = ua::AttributeId::Value;
        records[i].queue_size = 1;
        // The records start out as refused and turn Good after the making has begun, in the order
        // of a real request, where the manager gives its verdict later.
        records[i].status = StatusCode::BadNodeIdUnknown;
      }
      const std::size_t before = server_test::new_calls();
      {
        // The run without a making passes a default-made one to the same call, so the two runs
        // differ in start_making() alone. The enclosing block ends `begun` before the count is
        // read, which brings the cost of ending it into the figure.
        auto begun = making ? cache.start_making(records) : ts::SubscriptionCache::Making();
        for (auto& r : records) {
          r.status = StatusCode::Good;
          r.initial_value = ua::DataValue(ua::Variant(1.0));
        }
        EXPECT_TRUE(cache.add_monitored_items(1, s, records, ua::DateTime::now(), &begun));
      }
      calls[making ? 1 : 0] = static_cast<std::int64_t>(server_test::new_calls() - before);
    }
    // Filing the items and setting their values happens in both runs and cancels out, leaving what
    // the making adds.
    return calls[1] - calls[0];
  };
  // What is allocated once for the first items a program files, run alone, falls on a run of its
  // own; and the two counts are taken in a fixed order.
  making_allocations(10);
  const std::int64_t ten = making_allocations(10);
  const std::int64_t thousand = making_allocations(1000);
  // The comparison is exact: a single extra allocation for each item would put the second figure
  // 990 above the first.
  EXPECT_EQ(thousand, ten);
}

}  // namespace sub_services_test
