// The standard address space served by the core manager through the services.

#include <gtest/gtest.h>

#include "svc_fixture.hpp"
#include "tarnwick/core_namespace/core_namespace.hpp"
#include "tarnwick/server/node_manager/core.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace nm_core_test {

namespace {

using namespace svc_test;

// Loads the standard OPC UA address space into the core node manager and exercises it through the
// browse, translate, write and call services. The type tree comes first, the core manager is built
// over its namespace map, and the managers are then initialised. SubscribedCoreServer puts a
// subscription cache into the request context, so that the Server object's subscription methods
// have something to act on. A fixed start instant and numbered ticks drive publishing, and the
// Publish answers add to one counter kept across calls.
struct CoreServer {
  ServerSide server;
  std::shared_ptr<InMemoryNodeManager> core;
  CoreServer() {
    server.type_tree->tree = std::make_shared<tarnwick_nodes::DefaultTypeTree>();
    // The manager is built from the tree's own namespace map, so the tree has to be in place
    // before this line.
    core = make_core_node_manager(server.type_tree->tree->namespaces_mut());
    server.managers = {core};
    server.init_managers();
  }
};

TEST(CoreNodeManager, ImportsAndServesTheStandardAddressSpace) {
  CoreServer s;
  // The count is compared with the generated namespace's own figure, so a node lost or added
  // during import shows here.
  EXPECT_EQ(s.core->address_space()->space.size(), tarnwick_core_namespace::core_node_count());
  const auto& tree = *s.server.type_tree->tree;
  EXPECT_TRUE(tree.is_subtype_of(kHasComponent, kHierarchical));
  EXPECT_TRUE(tree.is_subtype_of(kFolderType, kBaseObjectType));

  BrowseRequest browse;
  browse.nodes_to_browse = std::vector<BrowseDescription>{browse_of(NodeId(0, 85U))};
  auto resp = s.server.answer<BrowseResponse>(browse);
  ASSERT_TRUE(resp.results);
  bool server_found = false;
  for (const auto& r : *(*resp.results)[0].references) {
    if (r.node_id.node_id == NodeId(0, 2253U)) {
      server_found = true;
      EXPECT_EQ(r.browse_name.name, UAString("Server"));
      EXPECT_EQ(r.type_definition.node_id, NodeId(0, 2004U));
    }
  }
  EXPECT_TRUE(server_found);

  // Resolves a path of four names from node 84, one hop per element. Each hop names the general
  // hierarchical reference type and admits its subtypes, because the actual links are of more
  // specific types. The path must end at node 2259, which the write below and the monitored items
  // of later tests use.
  TranslateBrowsePathsToNodeIdsRequest translate;
  BrowsePath path;
  path.starting_node = NodeId(0, 84U);
  path.relative_path.elements.emplace();
  for (const char* name : {"Objects", "Server", "ServerStatus", "State"}) {
    RelativePathElement e;
    e.reference_type_id = kHierarchical;
    e.include_subtypes = true;
    e.target_name = QualifiedName(0, UAString(name));
    path.relative_path.elements->push_back(e);
  }
  translate.browse_paths = std::vector<BrowsePath>{path};
  auto t = s.server.answer<TranslateBrowsePathsToNodeIdsResponse>(translate);
  ASSERT_TRUE((*t.results)[0].targets);
  EXPECT_EQ((*t.results)[0].targets->front().target_id.node_id, NodeId(0, 2259U));

  // The value offered is an Int32, which is how an enumeration such as the server state is
  // carried, so the refusal is about write access and not about the type.
  WriteRequest write;
  write.nodes_to_write.emplace(1);
  (*write.nodes_to_write)[0].node_id = NodeId(0, 2259U);
  (*write.nodes_to_write)[0].attribute_id = 13;
  (*write.nodes_to_write)[0].value = DataValue(Variant(std::int32_t{1}));
  auto w = s.server.answer<WriteResponse>(write);
  EXPECT_EQ((*w.results)[0], StatusCode::BadNotWritable);

  auto ns = s.core->namespaces_for_user(RequestContext(std::make_shared<RequestContextShared>()));
  ASSERT_EQ(ns.size(), 1U);
  EXPECT_EQ(ns[0].namespace_uri, "http://opcfoundation.org/UA/");
}

constexpr std::uint32_t kGetMonitoredItems = 11492;
constexpr std::uint32_t kResendData = 12873;

// The arguments are passed on unchecked, so a case can send none or one of the wrong type.
CallMethodRequest server_method(std::uint32_t method, std::vector<Variant> arguments) {
  CallMethodRequest m;
  m.object_id = NodeId(0, 2253U);
  m.method_id = NodeId(0, method);
  m.input_arguments = std::move(arguments);
  return m;
}

// Reads output argument i as an array of UInt32. A missing argument, a scalar or another element
// type gives an empty list, so a malformed answer fails the comparison in the test instead of
// dereferencing null.
std::vector<std::uint32_t> handles_of(const CallMethodResult& r, std::size_t i) {
  if (!r.output_arguments || r.output_arguments->size() <= i) return {};
  const auto* array = (*r.output_arguments)[i].array();
  const auto* values = array ? array->get_if<std::uint32_t>() : nullptr;
  return values ? *values : std::vector<std::uint32_t>{};
}

// The fixture's requests run on session 1.
struct SubscribedCoreServer : CoreServer {
  std::shared_ptr<SubscriptionCache> cache = std::make_shared<SubscriptionCache>();
  // Publishing time is counted from this fixed instant, so the results do not depend on how fast
  // the test runs.
  const MonotonicClock::time_point start = MonotonicClock::time_point{} + std::chrono::hours(1);
  const DateTime now = DateTime::from_ticks(133'000'000'000'000'000);

  SubscribedCoreServer() {
    // The context is copied, given the cache and swapped in. CoreServer's constructor has already
    // run init_managers by now, so the new context serves the requests made afterwards.
    auto ctx = std::make_shared<ServerContext>(*server.context);
    ctx->subscriptions = cache;
    server.context = ctx;
  }
  // The session key is the same for every caller, so the session number is what tells one owner
  // from another. The interval of 100 ms equals the step of one tick in published_values.
  std::uint32_t subscribe(std::uint32_t session) {
    CreateSubscriptionRequest r;
    r.requested_publishing_interval = 100;
    r.publishing_enabled = true;
    return cache->create_subscription(session, SessionKey{"ANONYMOUS", {}, 1}, r, start).value().subscription_id;
  }
  // Hands the cache a finished record instead of going through the CreateMonitoredItems service.
  // The Good status and the initial value 0 give the item one value to deliver at the first
  // publish. Returns the server's id of the item, not the client handle.
  std::uint32_t watch(std::uint32_t session, std::uint32_t subscription, std::uint32_t client_handle) {
    CreateMonitoredItem r;
    r.id = cache->next_monitored_item_id();
    r.subscription_id = subscription;
    r.item_to_monitor.node_id = NodeId(0, 2259U);
    r.client_handle = client_handle;
    r.queue_size = 1;
    r.status = StatusCode::Good;
    r.initial_value = DataValue(Variant(std::int32_t{0}));
    std::vector<CreateMonitoredItem> records{r};
    EXPECT_TRUE(cache->add_monitored_items(session, subscription, records, now));
    return r.id;
  }
  // Runs the methods as an anonymous user unless another identity is given. An answer without
  // results becomes an empty list, which the callers' size checks catch.
  std::vector<CallMethodResult> call(std::vector<CallMethodRequest> methods,
                                     UserIdentity user = UserIdentity{std::string(), true}) {
    CallRequest request;
    request.methods_to_call = std::move(methods);
    auto r = server.answer<CallResponse>(std::move(request), std::move(user));
    return r.results ? *r.results : std::vector<CallMethodResult>{};
  }
  // Data changes that reached `session` by a Publish sent now and a tick (an earlier request
  // still waiting may be the one answered).
  std::size_t published_values(std::uint32_t session, int tick) {
    // The result is the growth of the shared counter, so it has to be noted before the request is
    // queued: the callback may run during the enqueue or during the tick.
    const std::size_t before = delivered;
    PublishRequest p;
    p.request_header.timeout_hint = 10000;
    const auto instant = start + std::chrono::milliseconds(100 * tick);
    // The callback can outlive this call when the request stays waiting, so it counts into the
    // member and not into a local variable. Answers that are not a PublishResponse, or carry no
    // data, add nothing.
    cache->enqueue_publish_request(session, now, instant, std::move(p), [this](PublishAnswer a) {
      const auto* r = std::get_if<PublishResponse>(&a);
      if (!r || !r->notification_message.notification_data) return;
      for (const auto& body : *r->notification_message.notification_data)
        if (const auto* dc = body.as<DataChangeNotification>(); dc && dc->monitored_items)
          delivered += dc->monitored_items->size();
    });
    cache->periodic_tick(now, instant);
    return delivered - before;
  }
  std::size_t delivered = 0;
};

TEST(CoreNodeManager, ServerSubscriptionMethodsReachOnlyTheCallersSubscriptions) {
  SubscribedCoreServer s;
  const auto others = s.subscribe(2);
  // Session 1 has no subscription record yet.
  auto r = s.call({server_method(kGetMonitoredItems, {Variant(others)})});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status_code, StatusCode::BadSessionIdInvalid);

  const auto mine = s.subscribe(1);
  // The item with handle 70 is created first and gets the lower id, despite its variable's name.
  // The expected lists below follow ascending ids, which is why that order is asserted next.
  const auto second = s.watch(1, mine, 70);
  const auto first = s.watch(1, mine, 80);
  ASSERT_LT(second, first);
  struct Case {
    const char* name;
    CallMethodRequest method;
    StatusCode expected;
  } cases[] = {
      {"own subscription", server_method(kGetMonitoredItems, {Variant(mine)}), StatusCode::Good},
      {"id as another integer type", server_method(kGetMonitoredItems, {Variant(static_cast<std::int64_t>(mine))}),
       StatusCode::Good},
      {"no argument", server_method(kGetMonitoredItems, {}), StatusCode::BadInvalidArgument},
      {"not a number", server_method(kGetMonitoredItems, {Variant(UAString("x"))}), StatusCode::BadInvalidArgument},
      {"unknown id", server_method(kGetMonitoredItems, {Variant(std::uint32_t{4242})}),
       StatusCode::BadSubscriptionIdInvalid},
      {"another session's", server_method(kGetMonitoredItems, {Variant(others)}), StatusCode::BadSubscriptionIdInvalid},
      {"resend another session's", server_method(kResendData, {Variant(others)}), StatusCode::BadSubscriptionIdInvalid},
      {"resend without argument", server_method(kResendData, {}), StatusCode::BadInvalidArgument},
  };
  for (const auto& c : cases) {
    // Anonymous sessions may call both: they touch nothing but the caller's own subscriptions.
    auto results = s.call({c.method});
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].status_code, c.expected) << c.name;
    if (c.expected == StatusCode::Good) {
      // Output 0 holds the server's ids and output 1 the client handles, paired by position: the
      // item in second goes with 70 and the one in first with 80. Both Good cases call
      // GetMonitoredItems; a successful ResendData has no such lists and would need its own check.
      EXPECT_EQ(handles_of(results[0], 0), (std::vector<std::uint32_t>{second, first})) << c.name;
      EXPECT_EQ(handles_of(results[0], 1), (std::vector<std::uint32_t>{70, 80})) << c.name;
    } else {
      EXPECT_FALSE(results[0].output_arguments && !results[0].output_arguments->empty()) << c.name;
    }
  }

  // Another standard method of the Server object is not served (signed-in caller, so the access
  // check passes).
  r = s.call({server_method(12749, {})}, UserIdentity{"operator", false});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status_code, StatusCode::BadNotSupported);
}

TEST(CoreNodeManager, ResendDataRepeatsEveryLastValueOnTheNextPublish) {
  SubscribedCoreServer s;
  const auto mine = s.subscribe(1);
  s.watch(1, mine, 1);
  s.watch(1, mine, 2);
  // The first tick runs with no Publish waiting, so the initial values are still there for the
  // request sent at tick 1.
  s.cache->periodic_tick(s.now, s.start);
  ASSERT_EQ(s.published_values(1, 1), 2u);  // the initial values
  EXPECT_EQ(s.published_values(1, 2), 0u);  // nothing changed: a keep-alive at most
  auto r = s.call({server_method(kResendData, {Variant(mine)})});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status_code, StatusCode::Good);
  EXPECT_FALSE(r[0].output_arguments && !r[0].output_arguments->empty());
  // Neither value has changed, yet both come again: two items with one value each make 2. The
  // request left from tick 2 may be the one answered, which the shared counter allows for. The 0
  // at tick 4 shows that one call repeats the values once.
  EXPECT_EQ(s.published_values(1, 3), 2u);
  EXPECT_EQ(s.published_values(1, 4), 0u);
}

}  // namespace

}  // namespace nm_core_test
