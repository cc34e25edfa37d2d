// What all sessions share and one peer must not take for itself: the server's monitored items
// (anonymous sessions together hold only a part of them, each session a part of that), the memory
// browse continuation points keep, and the subscription quota that sessions which ended without
// deleting their subscriptions leave behind. Each is driven over loopback with our client, as a
// peer would, and where the order of what goes matters, through the owning table itself.

#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "sub_fixture.hpp"
#include "tarnwick/server/authenticator.hpp"
#include "tarnwick/server/node_services.hpp"
#include "raw_client.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "wire_link.hpp"

namespace shared_limits_test {

using namespace server_test;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
using sub_test::kNow;
using sub_test::kStart;

namespace {

const ua::NodeId kServerObject(0, 2253U);
const ua::NodeId kCurrentTime(0, 2258U);
const ua::NodeId kBaseDataType(0, 24U);

// A server with the node services (and `extra` managers after its own), whose state a test
// reads on the server's thread.
struct Rig : ServicesRig {
  using ServicesRig::ServicesRig;
  bool holds_item(const ua::MonitoredItemCreateResult& item, std::uint32_t subscription) {
    return server->on_server([&] {
      return services->subscriptions()->index_contains(kCurrentTime, 13, {subscription, item.monitored_item_id});
    });
  }
  std::size_t session_count() {
    return server->on_server([&] {
      auto& sessions = *server->handle().sessions();
      std::shared_lock lock(sessions.mutex());
      return sessions.size();
    });
  }
  // The endpoint on which an anonymous session still has a client certificate to be known by.
  ua::EndpointDescription signed_endpoint() const {
    auto found = find(discover(client_config(dir.path), url()), kBasic256Sha256, ua::MessageSecurityMode::Sign);
    EXPECT_TRUE(found);
    return found.value_or(ua::EndpointDescription{});
  }
  std::size_t browse_point_bytes() {
    return server->on_server([&] { return services->browse_point_bytes(); });
  }
};

// An item on the value of each of `nodes`; the result of each.
std::vector<ua::MonitoredItemCreateResult> watch(Link& link, std::uint32_t subscription,
                                                 const std::vector<ua::NodeId>& nodes) {
  ua::CreateMonitoredItemsRequest request;
  request.subscription_id = subscription;
  request.timestamps_to_return = ua::TimestampsToReturn::Both;
  std::vector<ua::MonitoredItemCreateRequest> items;
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    ua::MonitoredItemCreateRequest item;
    item.item_to_monitor.node_id = nodes[i];
    item.item_to_monitor.attribute_id = 13;
    item.monitoring_mode = ua::MonitoringMode::Reporting;
    item.requested_parameters.client_handle = i;
    item.requested_parameters.sampling_interval = 1000;
    item.requested_parameters.queue_size = 1;
    items.push_back(std::move(item));
  }
  request.items_to_create = std::move(items);
  auto answer = link.call(std::move(request));
  const auto* r = answer ? answer->get_if<ua::CreateMonitoredItemsResponse>() : nullptr;
  return r && r->results ? *r->results : std::vector<ua::MonitoredItemCreateResult>{};
}

// Watches the server's clock `count` times over; gives the status of each item.
std::vector<StatusCode> watch_clock(Link& link, std::uint32_t subscription, std::uint32_t count) {
  std::vector<StatusCode> statuses;
  for (const auto& result : watch(link, subscription, std::vector<ua::NodeId>(count, kCurrentTime)))
    statuses.push_back(result.status_code);
  return statuses;
}

std::size_t count_of(const std::vector<StatusCode>& statuses, StatusCode status) {
  return static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), status));
}

ts::SessionKey key(std::string token) { return ts::SessionKey{std::move(token), {}, 3}; }

std::uint32_t subscribe(ts::SubscriptionCache& cache, std::uint32_t session, const ts::SessionKey& owner) {
  ua::CreateSubscriptionRequest r;
  r.requested_publishing_interval = 100;
  r.requested_max_keep_alive_count = 10;
  r.requested_lifetime_count = 36000;
  r.publishing_enabled = true;
  auto created = cache.create_subscription(session, owner, r, kStart);
  return created ? created->subscription_id : 0;
}

// Offers one item on a node of its own to the cache, as a node manager that took it would.
StatusCode add_item(ts::SubscriptionCache& cache, std::uint32_t session, std::uint32_t subscription) {
  ts::CreateMonitoredItem item;
  item.id = cache.next_monitored_item_id();
  item.subscription_id = subscription;
  item.item_to_monitor.node_id = ua::NodeId(2, item.id);
  item.status = StatusCode::Good;
  std::vector<ts::CreateMonitoredItem> records{item};
  if (!cache.add_monitored_items(session, subscription, records, kNow)) return StatusCode::BadSubscriptionIdInvalid;
  return records[0].status;
}

// Browses `node` once per description, one reference at a time: each answer leaves a point.
std::vector<ua::ByteString> browse_leaving_points(Link& link, const ua::NodeId& node, std::size_t count) {
  ua::BrowseRequest request;
  request.requested_max_references_per_node = 1;
  ua::BrowseDescription d;
  d.node_id = node;
  d.browse_direction = ua::BrowseDirection::Both;
  d.include_subtypes = true;
  d.result_mask = 63;
  request.nodes_to_browse = std::vector<ua::BrowseDescription>(count, d);
  std::vector<ua::ByteString> points;
  auto answer = link.call(std::move(request));
  const auto* r = answer ? answer->get_if<ua::BrowseResponse>() : nullptr;
  if (r && r->results)
    for (const auto& result : *r->results) points.push_back(result.continuation_point);
  return points;
}

// BrowseNext of one point: its status.
StatusCode browse_next(Link& link, const ua::ByteString& point, bool release = false) {
  ua::BrowseNextRequest request;
  request.release_continuation_points = release;
  request.continuation_points = std::vector<ua::ByteString>{point};
  auto answer = link.call(std::move(request));
  const auto* r = answer ? answer->get_if<ua::BrowseNextResponse>() : nullptr;
  if (!r || !r->results || r->results->size() != 1) return StatusCode::BadUnexpectedError;
  return r->results->front().status_code;
}

}  // namespace

// The items a node manager of namespace 7 was asked to take, in order; it takes them all.
class AskedItems final : public ts::NodeManager {
 public:
  static constexpr std::uint16_t kNs = 7;
  bool owns_node(const ua::NodeId& id) const override { return id.namespace_index == kNs; }
  std::string_view name() const override { return "asked items"; }
  std::vector<ts::NamespaceRecord> namespaces_for_user(const ts::RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ts::ServerContext) override { co_return; }
  asio::awaitable<ts::OpResult> create_monitored_items(const ts::RequestContext&,
                                                       ts::Items<ts::CreateMonitoredItem> items) override {
    std::lock_guard guard(mutex_);
    for (auto* item : items) {
      asked_.push_back(item->item_to_monitor.node_id);
      item->status = StatusCode::Good;
    }
    co_return ts::OpResult{};
  }
  std::vector<ua::NodeId> asked() const {
    std::lock_guard guard(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ua::NodeId> asked_;
};

std::vector<ua::NodeId> nodes_of_namespace_7(std::uint32_t first, std::uint32_t count) {
  std::vector<ua::NodeId> nodes;
  for (std::uint32_t i = first; i < first + count; ++i) nodes.emplace_back(AskedItems::kNs, i);
  return nodes;
}

std::vector<std::string> texts(const std::vector<ua::NodeId>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.fmt_text());
  return out;
}

std::size_t count_of(const std::vector<ua::MonitoredItemCreateResult>& results, StatusCode status) {
  return static_cast<std::size_t>(std::count_if(results.begin(), results.end(),
                                                [&](const auto& r) { return r.status_code == status; }));
}

// ---- monitored items ----

TEST(ServerWideMonitoredItems, AnonymousSessionsTogetherHoldOnlyTheirShare) {
  Rig rig([](ts::ServerConfig& c) {
    c.subscription_limits.max_monitored_items = 40;
    c.subscription_limits.max_anonymous_monitored_items = 25;
  });
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  const auto config = client_config(rig.dir.path);
  Link first(config, rig.url());
  ASSERT_TRUE(first.create_and_activate(rig.url()));
  const auto first_subscription = create_subscription(first, 10, 3000);
  ASSERT_NE(first_subscription, 0u);
  EXPECT_EQ(count_of(watch_clock(first, first_subscription, 20), StatusCode::Good), 20u);

  // A second anonymous session gets what is left of the anonymous share, though the server as a
  // whole still has room.
  Link second(config, rig.url());
  ASSERT_TRUE(second.create_and_activate(rig.url()));
  const auto second_subscription = create_subscription(second, 10, 3000);
  ASSERT_NE(second_subscription, 0u);
  const auto statuses = watch_clock(second, second_subscription, 20);
  ASSERT_EQ(statuses.size(), 20u);
  EXPECT_EQ(count_of(statuses, StatusCode::Good), 5u);
  EXPECT_EQ(count_of(statuses, StatusCode::BadTooManyMonitoredItems), 15u);
  EXPECT_EQ(rig.indexed_items(), 25u);

  // The share comes back when the first session's items go.
  ua::DeleteSubscriptionsRequest remove;
  remove.subscription_ids = std::vector<std::uint32_t>{first_subscription};
  ASSERT_EQ(first.status_of(std::move(remove)), StatusCode::Good);
  EXPECT_EQ(count_of(watch_clock(second, second_subscription, 20), StatusCode::Good), 20u);
  EXPECT_EQ(rig.indexed_items(), 25u);
}

TEST(ServerWideMonitoredItems, TheTotalBoundsEverySessionAndTheShareOnlyAnonymousOnes) {
  ts::SubscriptionServiceLimits limits;
  limits.max_monitored_items = 6;
  limits.max_anonymous_monitored_items = 3;
  ts::SubscriptionCache cache(limits);
  const auto anonymous = key("ANONYMOUS");
  const auto alice = key("alice");
  const auto a = subscribe(cache, 1, anonymous);
  const auto b = subscribe(cache, 2, anonymous);
  const auto u = subscribe(cache, 3, alice);
  const struct {
    std::uint32_t session;
    std::uint32_t subscription;
    StatusCode expected;
  } steps[] = {
      {1, a, StatusCode::Good},
      {2, b, StatusCode::Good},
      {1, a, StatusCode::Good},
      // The anonymous share is used up, for every anonymous session.
      {2, b, StatusCode::BadTooManyMonitoredItems},
      {1, a, StatusCode::BadTooManyMonitoredItems},
      // A signed-in user takes what the server has left, and no more.
      {3, u, StatusCode::Good},
      {3, u, StatusCode::Good},
      {3, u, StatusCode::Good},
      {3, u, StatusCode::BadTooManyMonitoredItems},
  };
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(step++);
    EXPECT_EQ(add_item(cache, s.session, s.subscription), s.expected);
  }
  EXPECT_EQ(cache.index_size(), 6u);
  // An anonymous session that leaves with its items gives the share back.
  cache.session_ended(1, kNow);
  EXPECT_EQ(add_item(cache, 2, b), StatusCode::Good);
  EXPECT_EQ(cache.index_size(), 5u);
}

// ---- browse continuation points ----

// What one node's browse gave, page after page, with the status of its last page.
struct Paged {
  std::size_t references = 0;
  StatusCode status = StatusCode::Good;
};

std::string describe(const std::vector<Paged>& nodes) {
  std::map<std::string, std::size_t> counts;
  for (const auto& n : nodes) ++counts[fmt::format("{} refs {}", n.references, n.status.name())];
  std::string out;
  for (const auto& [what, count] : counts) out += fmt::format("{}× {}; ", count, what);
  return out;
}

// Browses `node` `count` times over in one request of `per_node` references a node, then pages
// on with BrowseNext of every point still open, as a client's loop does, until none is left.
std::vector<Paged> browse_paged(Link& link, const ua::NodeId& node, std::size_t count, std::uint32_t per_node) {
  ua::BrowseRequest request;
  request.requested_max_references_per_node = per_node;
  ua::BrowseDescription d;
  d.node_id = node;
  d.browse_direction = ua::BrowseDirection::Both;
  d.include_subtypes = true;
  d.result_mask = 63;
  request.nodes_to_browse = std::vector<ua::BrowseDescription>(count, d);
  std::vector<Paged> nodes(count);
  std::vector<std::pair<std::size_t, ua::ByteString>> open;
  auto take = [&](const std::vector<ua::BrowseResult>& results, const std::vector<std::size_t>& slots) {
    open.clear();
    for (std::size_t i = 0; i < results.size() && i < slots.size(); ++i) {
      Paged& n = nodes[slots[i]];
      n.status = results[i].status_code;
      n.references += results[i].references ? results[i].references->size() : 0;
      if (results[i].status_code.is_good() && !results[i].continuation_point.is_empty())
        open.emplace_back(slots[i], results[i].continuation_point);
    }
  };
  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) all[i] = i;
  auto answer = link.call(std::move(request));
  const auto* r = answer ? answer->get_if<ua::BrowseResponse>() : nullptr;
  if (!r || !r->results) return {};
  take(*r->results, all);
  for (int round = 0; !open.empty() && round < 20000; ++round) {
    ua::BrowseNextRequest next;
    std::vector<ua::ByteString> points;
    std::vector<std::size_t> slots;
    for (auto& [slot, point] : open) {
      slots.push_back(slot);
      points.push_back(point);
    }
    next.continuation_points = std::move(points);
    auto more = link.call(std::move(next));
    const auto* m = more ? more->get_if<ua::BrowseNextResponse>() : nullptr;
    if (!m || !m->results) return {};
    take(*m->results, slots);
  }
  return nodes;
}

// A point handed out stays the client's until it is used, released or its session ends: a
// budget too small for the points of every node a request names makes the nodes beyond it wait,
// not the points already handed out invalid. Every node then comes whole, whatever the page size.
TEST(BrowsePointsHandedOutStayValid, EveryNodeOfAWideRequestComesWholeThroughItsPoints) {
  constexpr std::size_t kBudget = 64 * 1024;
  Rig rig([](ts::ServerConfig& c) { c.max_browse_continuation_point_bytes = kBudget; });
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link client(client_config(rig.dir.path), rig.url());
  ASSERT_TRUE(client.create_and_activate(rig.url()));
  const auto whole = browse_paged(client, kBaseDataType, 1, 0);
  ASSERT_EQ(whole.size(), 1u);
  ASSERT_GT(whole[0].references, 10u);
  for (const std::uint32_t per_node : {1U, 5U, 20U}) {
    SCOPED_TRACE(fmt::format("{} references a node", per_node));
    constexpr std::size_t kNodes = 60;
    const auto paged = browse_paged(client, kBaseDataType, kNodes, per_node);
    ASSERT_EQ(paged.size(), kNodes);
    EXPECT_EQ(describe(paged), describe(std::vector<Paged>(kNodes, whole[0])));
    // Everything taken, the budget holds nothing more.
    EXPECT_EQ(rig.browse_point_bytes(), 0u);
  }
}

// A budget a peer has filled refuses what the peer asks next, and another client's point made
// before stays valid; a newcomer holding none gets its point, the peer's oldest giving way.
TEST(ContinuationPointBudget, PointsHandedOutStayValidAndAFullBudgetRefusesAtOnce) {
  constexpr std::size_t kBudget = 64 * 1024;
  Rig rig([](ts::ServerConfig& c) { c.max_browse_continuation_point_bytes = kBudget; });
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  const auto config = client_config(rig.dir.path);
  Link client(config, rig.url());
  ASSERT_TRUE(client.create_and_activate(rig.url()));
  const auto kept = browse_leaving_points(client, kBaseDataType, 1);
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_FALSE(kept[0].is_empty());
  const std::size_t one_point = rig.browse_point_bytes();
  ASSERT_GT(one_point, 0u);

  // The peer asks points worth several budgets, a request at a time.
  Link peer(config, rig.url());
  ASSERT_TRUE(peer.create_and_activate(rig.url()));
  std::vector<ua::ByteString> made;
  const std::size_t per_request = kBudget / one_point + 1;
  for (int i = 0; i < 4; ++i) {
    for (auto& p : browse_leaving_points(peer, kBaseDataType, per_request))
      if (!p.is_empty()) made.push_back(std::move(p));
    EXPECT_LE(rig.browse_point_bytes(), kBudget);
  }
  ASSERT_GT(made.size(), 1u);

  // A newcomer holding no point: the peer, holding all but one, gives way to it.
  Link newcomer(config, rig.url());
  ASSERT_TRUE(newcomer.create_and_activate(rig.url()));
  ua::BrowseRequest request;
  request.requested_max_references_per_node = 1;
  ua::BrowseDescription d;
  d.node_id = kBaseDataType;
  d.browse_direction = ua::BrowseDirection::Both;
  d.include_subtypes = true;
  d.result_mask = 63;
  request.nodes_to_browse = std::vector<ua::BrowseDescription>(1, d);
  auto answer = newcomer.call(std::move(request));
  const auto* r = answer ? answer->get_if<ua::BrowseResponse>() : nullptr;
  ASSERT_TRUE(r && r->results && r->results->size() == 1);
  EXPECT_EQ(r->results->front().status_code, StatusCode::Good);
  ASSERT_FALSE(r->results->front().continuation_point.is_empty());
  EXPECT_LE(rig.browse_point_bytes(), kBudget);

  // The peer's first point gave way; its last, the other client's and the newcomer's work.
  EXPECT_EQ(browse_next(peer, made.front()), StatusCode::BadContinuationPointInvalid);
  EXPECT_EQ(browse_next(peer, made.back()), StatusCode::Good);
  EXPECT_EQ(browse_next(client, kept[0]), StatusCode::Good);
  EXPECT_EQ(browse_next(newcomer, r->results->front().continuation_point), StatusCode::Good);
}

TEST(ContinuationPointBudget, AFullBudgetRefusesANewPointAndReleasesNone) {
  // Points of one size: each owes the same references.
  ts::BrowseContinuationPoint point;
  for (int i = 0; i < 20; ++i) {
    ua::ReferenceDescription r;
    r.node_id = ua::ExpandedNodeId(ua::NodeId(2, "Plant.Reference." + std::to_string(i)));
    r.browse_name = ua::QualifiedName(2, "Reference" + std::to_string(i));
    point.ready.push_back(std::move(r));
  }
  const std::size_t size = ts::held_bytes(point);
  auto copy = [&] {
    ts::BrowseContinuationPoint p;
    p.ready = point.ready;
    return p;
  };
  // Room for five points.
  auto budget = std::make_shared<ts::BrowsePointBudget>(5 * size + size / 2);
  ts::SessionServiceState quiet(ts::SessionServiceState::Limits{}, budget);
  ts::SessionServiceState busy(ts::SessionServiceState::Limits{}, budget);
  std::vector<ua::ByteString> quiet_points;
  std::vector<ua::ByteString> busy_points;
  for (int i = 0; i < 2; ++i) quiet_points.push_back(*quiet.store_browse(copy()));
  for (int i = 0; i < 3; ++i) busy_points.push_back(*busy.store_browse(copy()));
  // Full: the next is refused for want of room, whoever asks, and nobody loses one.
  for (auto* state : {&busy, &quiet}) {
    auto refused = ts::SessionServiceState::Refused::No;
    EXPECT_FALSE(state->store_browse(copy(), &refused));
    EXPECT_EQ(refused, ts::SessionServiceState::Refused::NoRoom);
  }
  EXPECT_EQ(quiet.browse_count(), 2u);
  EXPECT_EQ(busy.browse_count(), 3u);
  EXPECT_LE(budget->held_bytes(), budget->max_bytes());
  // A point taken makes room for one more.
  EXPECT_TRUE(busy.take_browse(busy_points[0]));
  EXPECT_TRUE(quiet.store_browse(copy()));
  for (std::size_t i = 1; i < busy_points.size(); ++i) EXPECT_TRUE(busy.take_browse(busy_points[i])) << i;
  // Taking points back and ending a session give their bytes back.
  EXPECT_TRUE(quiet.take_browse(quiet_points[0]));
  quiet.clear();
  busy.clear();
  EXPECT_EQ(budget->held_bytes(), 0u);
  // A point larger than the whole budget is refused, and costs nobody theirs.
  auto small = std::make_shared<ts::BrowsePointBudget>(size / 2);
  ts::SessionServiceState alone(ts::SessionServiceState::Limits{}, small);
  EXPECT_FALSE(alone.store_browse(copy()));
  EXPECT_EQ(small->held_bytes(), 0u);
}

// ---- the anonymous share ----

TEST(AnonymousItemShare, OneAnonymousSessionCannotTakeItAllAndANewcomerGetsItems) {
  // The library's defaults.
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  const auto config = client_config(rig.dir.path);
  const ts::SubscriptionLimits defaults;
  const auto per_subscription = static_cast<std::uint32_t>(defaults.max_monitored_items_per_sub);
  Link greedy(config, rig.url());
  ASSERT_TRUE(greedy.create_and_activate(rig.url()));
  // As many items as the whole anonymous share holds, a subscription's worth at a time.
  std::size_t taken = 0;
  for (std::uint64_t i = 0; i < defaults.max_anonymous_monitored_items / per_subscription; ++i) {
    const auto subscription = create_subscription(greedy, 10, 3000);
    ASSERT_NE(subscription, 0u) << i;
    taken += count_of(watch_clock(greedy, subscription, per_subscription), StatusCode::Good);
  }
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, defaults.max_anonymous_monitored_items);

  Link newcomer(config, rig.url());
  ASSERT_TRUE(newcomer.create_and_activate(rig.url()));
  const auto subscription = create_subscription(newcomer, 10, 3000);
  ASSERT_NE(subscription, 0u);
  EXPECT_EQ(count_of(watch_clock(newcomer, subscription, per_subscription), StatusCode::Good), per_subscription);
  EXPECT_EQ(rig.indexed_items(), taken + per_subscription);
}

TEST(AnonymousItemShare, AnyAddressTakesWhatIsFree) {
  // Anonymous sessions of one address after another each take items until refused: the first
  // takes all the share has free, whatever its address. Who gives way to a later address is the
  // session table's choice, not the cache's.
  ts::SubscriptionServiceLimits limits;
  limits.max_monitored_items = 100;
  limits.max_anonymous_monitored_items = 40;
  struct Case {
    const char* name;
    std::uint32_t signed_in_items;  // taken first by a signed-in user
    std::vector<std::size_t> taken;  // by each address in turn
  };
  const Case cases[] = {
      {"the whole share to the first", 0, {40, 0, 0}},
      {"what the server has left bounds it", 90, {10, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::SubscriptionCache cache(limits);
    std::uint32_t session = 0;
    const auto user = subscribe(cache, ++session, key("alice"));
    for (std::uint32_t i = 0; i < c.signed_in_items; ++i) ASSERT_EQ(add_item(cache, session, user), StatusCode::Good);
    std::vector<std::size_t> taken;
    for (std::size_t address = 0; address < c.taken.size(); ++address) {
      auto owner = key("ANONYMOUS");
      owner.peer_address = fmt::format("127.0.0.{}", address + 2);
      const auto subscription = subscribe(cache, ++session, owner);
      std::size_t n = 0;
      while (n <= 40 && add_item(cache, session, subscription) == StatusCode::Good) ++n;
      taken.push_back(n);
    }
    EXPECT_EQ(taken, c.taken);
  }
  // What an address gives back is free again, to any address.
  ts::SubscriptionCache cache(limits);
  std::vector<std::uint32_t> subscriptions;
  for (std::uint32_t session = 1; session <= 2; ++session) {
    auto owner = key("ANONYMOUS");
    owner.peer_address = fmt::format("127.0.0.{}", session + 1);
    subscriptions.push_back(subscribe(cache, session, owner));
  }
  for (int i = 0; i <= 40 && add_item(cache, 1, subscriptions[0]) == StatusCode::Good; ++i) {
  }
  EXPECT_EQ(cache.index_size(), 40u);
  cache.session_ended(1, kNow);
  EXPECT_EQ(cache.index_size(), 0u);
  std::size_t second = 0;
  while (second <= 40 && add_item(cache, 2, subscriptions[1]) == StatusCode::Good) ++second;
  EXPECT_EQ(second, 40u);
}

TEST(AnonymousItemShare, AFullShareIsRefusedBeforeAnyNodeManagerIsAsked) {
  auto manager = std::make_shared<AskedItems>();
  // One client, whose own sessions never give way to it.
  Rig rig([](ts::ServerConfig& c) { c.subscription_limits.max_anonymous_monitored_items = 3; }, {manager});
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link client(client_config(rig.dir.path), rig.url());
  ASSERT_TRUE(client.create_and_activate(rig.url()));
  const auto subscription = create_subscription(client, 10, 3000);
  ASSERT_NE(subscription, 0u);

  // Five where three fit: the manager hears of the first three only.
  const auto first = watch(client, subscription, nodes_of_namespace_7(0, 5));
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(count_of(first, StatusCode::Good), 3u);
  EXPECT_EQ(count_of(first, StatusCode::BadTooManyMonitoredItems), 2u);
  EXPECT_EQ(texts(manager->asked()), texts(nodes_of_namespace_7(0, 3)));
  // With the share full, a request is answered without the manager.
  const auto second = watch(client, subscription, nodes_of_namespace_7(5, 4));
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(count_of(second, StatusCode::BadTooManyMonitoredItems), 4u);
  EXPECT_EQ(texts(manager->asked()), texts(nodes_of_namespace_7(0, 3)));
  EXPECT_EQ(rig.indexed_items(), 3u);
}

TEST(AnonymousItemShare, SubscriptionsNoSessionCanTakeEndWithTheirSession) {
  // Whose subscriptions wait for a taker when the session ends: an anonymous session known by no
  // client certificate can never be proved to be anyone's, so nothing waits for it; a user's, and
  // those of an anonymous session with a certificate, wait.
  enum class End { ClosedKeepingSubscriptions, DroppedAndExpired };
  for (End end : {End::ClosedKeepingSubscriptions, End::DroppedAndExpired}) {
    SCOPED_TRACE(end == End::ClosedKeepingSubscriptions ? "closed keeping its subscriptions" : "dropped, then expired");
    Rig rig([](ts::ServerConfig& c) { c.allow_clear_text_passwords = true; });
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    const auto config = client_config(rig.dir.path);
    ua::UserNameIdentityToken operator_token;
    operator_token.policy_id = ua::UAString(ts::user_name_policy_id(endpoint("None", "None", 0)));
    operator_token.user_name = ua::UAString("operator");
    operator_token.password = ua::ByteString(std::vector<std::uint8_t>(rig.password.begin(), rig.password.end()));
    struct Owner {
      const char* who;
      std::optional<ua::EndpointDescription> endpoint;  // none: the None endpoint
      ua::ExtensionObject identity;
      bool kept;
      std::unique_ptr<Link> link;
      std::uint32_t subscription = 0;
      ua::MonitoredItemCreateResult item;
    };
    Owner owners[] = {
        {"anonymous, no certificate", std::nullopt, Link::anonymous(), false, nullptr},
        {"anonymous on a signed channel", rig.signed_endpoint(), Link::anonymous(), true, nullptr},
        {"operator", std::nullopt, ua::ExtensionObject::from(operator_token), true, nullptr},
    };
    for (auto& o : owners) {
      SCOPED_TRACE(o.who);
      o.link = o.endpoint ? std::make_unique<Link>(config, rig.url(), nullptr, *o.endpoint, 60000)
                          : std::make_unique<Link>(config, rig.url());
      ASSERT_TRUE(o.link->create(rig.url(), end == End::DroppedAndExpired ? 1000 : 60000));
      ASSERT_TRUE(o.link->activate(o.identity));
      o.subscription = create_subscription(*o.link, 10, 36000);
      ASSERT_NE(o.subscription, 0u);
      auto items = watch(*o.link, o.subscription, {kCurrentTime});
      ASSERT_EQ(items.size(), 1u);
      ASSERT_EQ(items[0].status_code, StatusCode::Good);
      o.item = items[0];
      ASSERT_TRUE(rig.holds_item(o.item, o.subscription));
    }
    for (auto& o : owners) {
      if (end == End::ClosedKeepingSubscriptions) {
        ua::CloseSessionRequest close;
        close.delete_subscriptions = false;
        ASSERT_EQ(o.link->status_of(std::move(close)), StatusCode::Good) << o.who;
      }
      o.link.reset();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rig.session_count() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(rig.session_count(), 0u);
    for (auto& o : owners) EXPECT_EQ(rig.holds_item(o.item, o.subscription), o.kept) << o.who;
    EXPECT_EQ(rig.held_subscriptions(), 2u);
  }
}

// ---- subscriptions of sessions that ended ----

// ---- the anonymous share gives way on demand ----

namespace {

// One anonymous session of a host, on a channel of its own from the host's address (any of
// 127.0.0.0/8 stands for a host of its own), with one subscription; the items it was given.
struct HostSession {
  std::unique_ptr<RawChannel> raw;
  std::uint32_t subscription = 0;
  std::size_t items = 0;
};

HostSession host_session(Rig& rig, const std::string& address) {
  HostSession s;
  s.raw = std::make_unique<RawChannel>(rig.server->port(), rig.url(), address);
  if (letters(s.raw->open(ua::SecurityTokenRequestType::Issue, 0)) != "OPN" ||
      s.raw->create_session() != StatusCode::Good || s.raw->activate_session() != StatusCode::Good) {
    ADD_FAILURE() << address << ": no anonymous session";
    return s;
  }
  ua::CreateSubscriptionRequest r;
  r.requested_publishing_interval = 1000;
  r.requested_max_keep_alive_count = 10;
  r.requested_lifetime_count = 3000;
  r.publishing_enabled = true;
  s.raw->send(std::move(r));
  const auto answer = s.raw->whole_answer(5s);
  const auto* created = answer ? answer->get_if<ua::CreateSubscriptionResponse>() : nullptr;
  if (created) s.subscription = created->subscription_id;
  EXPECT_NE(s.subscription, 0u) << address;
  return s;
}

// `count` items on the server's clock in one CreateMonitoredItems: how many the server took.
std::size_t take_items(HostSession& s, std::size_t count) {
  ua::CreateMonitoredItemsRequest request;
  request.subscription_id = s.subscription;
  request.timestamps_to_return = ua::TimestampsToReturn::Both;
  std::vector<ua::MonitoredItemCreateRequest> items(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    items[i].item_to_monitor.node_id = kCurrentTime;
    items[i].item_to_monitor.attribute_id = 13;
    items[i].monitoring_mode = ua::MonitoringMode::Reporting;
    items[i].requested_parameters.client_handle = i;
    items[i].requested_parameters.sampling_interval = 1000;
    items[i].requested_parameters.queue_size = 1;
  }
  request.items_to_create = std::move(items);
  s.raw->send(std::move(request));
  const auto answer = s.raw->whole_answer(10s);
  const auto* r = answer ? answer->get_if<ua::CreateMonitoredItemsResponse>() : nullptr;
  if (!r || !r->results) return 0;
  std::size_t good = 0;
  for (const auto& result : *r->results) good += result.status_code.is_good() ? 1 : 0;
  s.items += good;
  return good;
}

// The status a Read of the session gives: Good while it is open.
StatusCode session_reads(HostSession& s) {
  ua::ReadRequest read;
  read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(ua::NodeId(0, 2259U))};
  s.raw->send(std::move(read));
  const auto answer = s.raw->whole_answer(5s);
  return answer ? answer->response_header().service_result : StatusCode::BadCommunicationError;
}

// A host's anonymous sessions, opened one after another, each taking the items an anonymous
// session may hold (the default thousand, 500 a call), until one is given none.
std::vector<HostSession> greedy_host(Rig& rig, const std::string& address, std::size_t most_sessions) {
  std::vector<HostSession> sessions;
  const auto per_session = ts::SubscriptionLimits{}.max_monitored_items_per_anonymous_session;
  for (std::size_t i = 0; i < most_sessions; ++i) {
    sessions.push_back(host_session(rig, address));
    for (std::size_t taken = 0; taken < per_session;) {
      const std::size_t got = take_items(sessions.back(), 500);
      taken += got;
      if (got < 500) break;
    }
    if (sessions.back().items == 0) break;
  }
  return sessions;
}

// What a host's open sessions hold; a session that gave way is gone from the table, as one
// closed by CloseSession is.
std::size_t held_by_open(std::vector<HostSession>& sessions, std::size_t& gave_way) {
  std::size_t held = 0;
  for (auto& s : sessions) {
    const auto status = session_reads(s);
    if (status == StatusCode::Good) {
      held += s.items;
    } else {
      EXPECT_EQ(status, StatusCode::BadSessionIdInvalid) << "a session that gave way answered " << status.name();
      ++gave_way;
    }
  }
  return held;
}

}  // namespace

// One host alone takes all of the anonymous share but one session's part, four sessions of a
// thousand items; its own sessions never give way to it, so its fifth gets none and all four stay
// open. A host of its own then gets its part at once.
TEST(SharesGiveWayOnDemand, AnonymousItemsOneHostAloneUsesAllButOneSessionsPart) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  const auto share = ts::SubscriptionLimits{}.max_anonymous_monitored_items;
  const auto per_session = ts::SubscriptionLimits{}.max_monitored_items_per_anonymous_session;
  auto host = greedy_host(rig, "127.0.0.2", 8);
  std::size_t gave_way = 0;
  EXPECT_EQ(held_by_open(host, gave_way), share - per_session);
  EXPECT_EQ(gave_way, 0u);
  EXPECT_EQ(host.size(), 5u) << "sessions the host opened until one was given no item";
  auto newcomer = greedy_host(rig, "127.0.0.3", 1);
  EXPECT_EQ(newcomer.front().items, per_session);
  EXPECT_EQ(rig.indexed_items(), share);
}

// Hosts come one after another, each opening sessions that take what they can: the first takes
// all but one session's part, the second the rest. No session is closed to make room for items,
// so a later host, and a newcomer from yet another address asking for ten items, are refused
// with nothing done.
TEST(SharesGiveWayOnDemand, AnonymousItemsAFullShareRefusesLaterHostsAndClosesNobody) {
  struct Case {
    const char* name;
    std::size_t hosts;
    std::vector<std::size_t> parts;  // what the hosts hold then, most first
  };
  const Case cases[] = {
      {"two hosts", 2, {4000, 1000}},
      {"five hosts", 5, {4000, 1000, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    std::vector<std::vector<HostSession>> hosts;
    for (std::size_t h = 0; h < c.hosts; ++h) hosts.push_back(greedy_host(rig, fmt::format("127.0.0.{}", 2 + h), 8));
    const auto parts_now = [&](std::size_t& gave_way) {
      std::vector<std::size_t> parts;
      for (auto& host : hosts) parts.push_back(held_by_open(host, gave_way));
      std::sort(parts.rbegin(), parts.rend());
      return parts;
    };
    std::size_t gave_way = 0;
    EXPECT_EQ(parts_now(gave_way), c.parts);
    const std::size_t closed_before = gave_way;
    const std::size_t indexed_before = rig.indexed_items();

    auto newcomer = host_session(rig, "127.0.0.20");
    EXPECT_EQ(take_items(newcomer, 10), 0u);
    EXPECT_EQ(session_reads(newcomer), StatusCode::Good);
    gave_way = 0;
    const auto parts = parts_now(gave_way);
    EXPECT_EQ(parts, c.parts) << "a refused request closed a session";
    EXPECT_EQ(gave_way, closed_before);
    EXPECT_EQ(rig.indexed_items(), indexed_before);
  }
}

// Two hosts that hold alike: neither is made to give way to the other, however often it asks.
TEST(SharesGiveWayOnDemand, AnonymousItemsAHostHoldingNoMoreThanTheNewcomerKeepsItsOwn) {
  Rig rig([](ts::ServerConfig& c) { c.subscription_limits.max_anonymous_monitored_items = 2000; });
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  auto first = greedy_host(rig, "127.0.0.2", 1);
  auto second = greedy_host(rig, "127.0.0.3", 1);
  ASSERT_EQ(first.front().items, 1000u);
  ASSERT_EQ(second.front().items, 1000u);
  for (int i = 0; i < 3; ++i) {
    auto more = host_session(rig, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
    EXPECT_EQ(take_items(more, 10), 0u) << "try " << i;
  }
  std::size_t gave_way = 0;
  EXPECT_EQ(held_by_open(first, gave_way) + held_by_open(second, gave_way), 2000u);
  EXPECT_EQ(gave_way, 0u);
}

TEST(AbandonedSubscriptionsLeaveRoom, SessionsClosedKeepingTheirSubscriptionsDoNotKeepOthersOut) {
  // The library's defaults: 20 sessions, 10 subscriptions each, 200 on the server, hour-long
  // lifetimes.
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  const auto config = client_config(rig.dir.path);
  const ts::SubscriptionLimits defaults;
  const ts::ServerConfig server_defaults;
  {
    // Anonymous, known by its client certificate: a later session of the same client may take
    // the subscriptions, so they wait.
    Link abandoning(config, rig.url(), nullptr, rig.signed_endpoint(), 60000);
    for (std::uint64_t s = 0; s < server_defaults.max_sessions; ++s) {
      ASSERT_TRUE(abandoning.create_and_activate(rig.url())) << s;
      for (std::uint64_t i = 0; i < defaults.max_subscriptions_per_session; ++i)
        ASSERT_NE(create_subscription(abandoning, 10, 36000), 0u) << s << "/" << i;
      ua::CloseSessionRequest close;
      close.delete_subscriptions = false;
      ASSERT_EQ(abandoning.status_of(std::move(close)), StatusCode::Good);
    }
  }
  // Their subscriptions wait for a taker within their share; the rest of the quota is free.
  EXPECT_EQ(rig.held_subscriptions(), defaults.max_orphaned_subscriptions);
  Link client(config, rig.url());
  ASSERT_TRUE(client.create_and_activate(rig.url()));
  for (std::uint64_t i = 0; i < defaults.max_subscriptions_per_session; ++i)
    EXPECT_NE(create_subscription(client, 10, 36000), 0u) << i;
  EXPECT_EQ(rig.held_subscriptions(), defaults.max_orphaned_subscriptions + defaults.max_subscriptions_per_session);
}

TEST(AbandonedSubscriptionsLeaveRoom, TheSubscriptionsOfTheSessionsThatLeftFirstEndFirst) {
  ts::SubscriptionServiceLimits limits;
  limits.max_subscriptions = 6;
  limits.max_orphaned_subscriptions = 3;
  ts::SubscriptionCache cache(limits);
  const auto owner = key("alice");
  std::uint32_t subs[3][2] = {};
  for (std::uint32_t session = 1; session <= 3; ++session)
    for (auto& s : subs[session - 1]) s = subscribe(cache, session, owner);
  ASSERT_EQ(add_item(cache, 1, subs[0][0]), StatusCode::Good);
  const ua::NodeId watched(2, cache.next_monitored_item_id() - 1);

  // Within the share, a left session's subscriptions all wait.
  EXPECT_TRUE(cache.session_left(1, kNow).empty());
  EXPECT_EQ(cache.monitored_item_count(1, subs[0][0]), 1u);
  // Past it, those of the session that left first go, the first made first, with their items.
  auto ended = cache.session_left(2, kNow);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].first, 1u);
  ASSERT_EQ(ended[0].second.size(), 1u);
  EXPECT_EQ(ended[0].second[0].node_id, watched);
  EXPECT_FALSE(cache.index_contains(watched, 13, {subs[0][0], ended[0].second[0].monitored_item_id}));
  EXPECT_FALSE(cache.monitored_item_count(1, subs[0][0]));
  EXPECT_TRUE(cache.monitored_item_count(1, subs[0][1]));
  ended = cache.session_left(3, kNow);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_FALSE(cache.monitored_item_count(1, subs[0][1]));
  EXPECT_FALSE(cache.monitored_item_count(2, subs[1][0]));
  EXPECT_TRUE(cache.monitored_item_count(2, subs[1][1]));
  EXPECT_TRUE(cache.monitored_item_count(3, subs[2][0]));
  EXPECT_TRUE(cache.monitored_item_count(3, subs[2][1]));
  EXPECT_EQ(cache.subscription_count(), 3u);
  EXPECT_EQ(cache.get_session_subscriptions(1), nullptr);

  // The rest of the server's quota is a newcomer's.
  for (int i = 0; i < 3; ++i) EXPECT_NE(subscribe(cache, 4, owner), 0u) << i;
  EXPECT_EQ(subscribe(cache, 4, owner), 0u);
}

}  // namespace shared_limits_test
