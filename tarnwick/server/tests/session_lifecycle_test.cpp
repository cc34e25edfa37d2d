// The end of a session, however it comes (CloseSession with or without its subscriptions,
// expiry, a channel that closes before activation), takes with it everything the server kept
// for it: service state with its continuation points, subscription records, monitored items.
// Our client drives a server with a small plant namespace over loopback; what the server still
// holds is read on its own thread from the containers themselves.


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "svc_fixture.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "heap_figures.hpp"
#include "heap_peak.hpp"
#include "raw_client.hpp"
#include "wire_link.hpp"

namespace session_lifecycle_test {

using namespace server_test;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
namespace tn = tarnwick_nodes;

namespace {

constexpr std::uint16_t kPlantNs = 2;
constexpr std::string_view kPlantUri = "urn:lumvar:test:plant";
const ua::NodeId kObjects(0, 85U);
const ua::NodeId kServerObject(0, 2253U);
const ua::NodeId kTank(kPlantNs, 300U);
const ua::NodeId kPoint(kPlantNs, 299U);
constexpr std::uint32_t kPointEncoding = 5001;
constexpr std::uint32_t kGauges = 100;

ua::NodeId gauge(std::uint32_t i) { return ua::NodeId(kPlantNs, 1000U + i); }

// A structure of the plant's own namespace: its encoding id names the namespace by URI, so
// only a channel that knows the plant's namespace index can write it.
class PlantPoint final : public ua::DynEncodable {
 public:
  explicit PlantPoint(double v) : value(v) {}
  double value;
  void fmt_debug(ua::DebugWriter&) const override {}
  ua::EncodingResult<void> encode_binary(ua::BinaryWriter& w, const ua::EncodingContext&) const override {
    return w.write<double>(value);
  }
  std::size_t byte_len(const ua::EncodingContext&) const override { return sizeof(double); }
  ua::ExpandedNodeId binary_encoding_id() const override {
    ua::ExpandedNodeId id(ua::NodeId(0, kPointEncoding));
    id.namespace_uri = ua::UAString(std::string(kPlantUri));
    return id;
  }
  ua::ExpandedNodeId data_type_id() const override { return binary_encoding_id(); }
  std::unique_ptr<ua::DynEncodable> clone_box() const override { return std::make_unique<PlantPoint>(*this); }
  bool dyn_eq(const ua::DynEncodable& other) const override {
    const auto* p = dynamic_cast<const PlantPoint*>(&other);
    return p && p->value == value;
  }
  std::string_view type_name() const override { return "PlantPoint"; }
};

// The plant keeps the items it feeds, as a sampling node manager does, until told to forget.
class PlantHooks final : public ts::InMemoryNodeManagerHooks {
 public:
  std::string_view name() const override { return "plant"; }
  std::vector<ts::NamespaceRecord> namespaces(const ts::RequestContext&) const override {
    ts::NamespaceRecord r;
    r.namespace_uri = std::string(kPlantUri);
    r.namespace_index = kPlantNs;
    return {r};
  }
  asio::awaitable<void> create_value_monitored_items(const ts::RequestContext& ctx, const ts::AddressSpaceLock& space,
                                                     ts::Items<ts::CreateMonitoredItem> items) override {
    co_await ts::InMemoryNodeManagerHooks::create_value_monitored_items(ctx, space, items);
    for (const auto* item : items)
      if (item->status.is_good()) live.insert(item->id);
  }
  asio::awaitable<void> delete_monitored_items(const ts::RequestContext&,
                                               std::span<const ts::MonitoredItemRef* const> items) override {
    std::vector<std::uint32_t> ids;
    for (const auto* item : items) ids.push_back(item->monitored_item_id);
    // As a sampling manager does, it lets the server's other work through before it forgets them.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    for (auto id : ids) live.erase(id);
  }
  std::set<std::uint32_t> live;
};

struct Plant {
  Plant() {
    tn::ObjectBuilder(kTank, ua::QualifiedName(kPlantNs, "Tank"), "Tank")
        .reference(kObjects, svc_test::kOrganizes, tn::ReferenceDirection::Inverse)
        .insert(space.space());
    for (std::uint32_t i = 0; i < kGauges; ++i)
      space.variable(gauge(i), "Gauge" + std::to_string(i), kTank, ua::Variant(static_cast<double>(i)));
    space.variable(kPoint, "Point", kTank, ua::Variant(ua::ExtensionObject::from(PlantPoint(2.5))));
    auto owned = std::make_unique<PlantHooks>();
    hooks = owned.get();
    manager = std::make_shared<ts::InMemoryNodeManager>(space.lock, std::move(owned));
  }
  svc_test::Space space{kPlantNs, std::string(kPlantUri)};
  PlantHooks* hooks = nullptr;
  std::shared_ptr<ts::InMemoryNodeManager> manager;
};

// What the server still holds, read from its containers.
struct Held {
  std::size_t sessions = 0;
  std::size_t service_states = 0;
  std::size_t subscription_records = 0;
  std::size_t subscriptions = 0;
  std::size_t indexed_items = 0;
  std::size_t plant_items = 0;
  friend bool operator==(const Held&, const Held&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Held& h) {
    return os << "sessions " << h.sessions << ", service states " << h.service_states << ", subscription records "
              << h.subscription_records << ", subscriptions " << h.subscriptions << ", indexed items "
              << h.indexed_items << ", plant items " << h.plant_items;
  }
};

struct Rig {
  explicit Rig(const std::function<void(ts::ServerConfig&)>& adjust = nullptr) {
    auto config = test_config(dir.path, password);
    if (adjust) adjust(config);
    server.emplace(std::move(config), true, ts::NodeManagers{}, [this](ts::ServerBuilder& builder) {
      builder.service_builder([this](const std::shared_ptr<ts::ServerInfo>& info) {
        services = std::make_shared<ts::NodeServices>(info, ts::NodeManagers{plant.manager});
        return services;
      });
    });
  }
  TempDir dir;
  std::string password = random_text("pw-");
  Plant plant;
  std::shared_ptr<ts::NodeServices> services;
  std::optional<RunningServer> server;

  std::string url() const { return server->url(); }
  Held held() {
    return server->on_server([&] {
      Held h;
      {
        std::shared_lock lock(server->handle().sessions()->mutex());
        h.sessions = server->handle().sessions()->size();
      }
      const auto& cache = *services->subscriptions();
      h.service_states = services->session_state_count();
      h.subscription_records = cache.session_record_count();
      h.subscriptions = cache.held_subscription_count();
      h.indexed_items = cache.index_size();
      h.plant_items = plant.hooks->live.size();
      return h;
    });
  }
  // Polls until the server holds `expected` (at most `bound`); gives what it held last.
  Held eventually(const Held& expected, std::chrono::milliseconds bound = 10s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    Held h = held();
    while (!(h == expected) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      h = held();
    }
    return h;
  }
};

const Held kNothing{};

// Browses the Server object one reference at a time: the answer leaves a continuation point.
bool browse_leaving_a_point(Link& link) {
  ua::BrowseRequest request;
  request.requested_max_references_per_node = 1;
  ua::BrowseDescription d;
  d.node_id = kServerObject;
  d.browse_direction = ua::BrowseDirection::Forward;
  d.include_subtypes = true;
  d.result_mask = 63;
  request.nodes_to_browse = std::vector<ua::BrowseDescription>{d};
  auto answer = link.call(std::move(request));
  const auto* r = answer ? answer->get_if<ua::BrowseResponse>() : nullptr;
  return r && r->results && r->results->size() == 1 && !r->results->front().continuation_point.is_empty();
}

// Watches the first `count` gauges; gives how many the server took.
std::size_t watch_gauges(Link& link, std::uint32_t subscription, std::uint32_t count) {
  ua::CreateMonitoredItemsRequest request;
  request.subscription_id = subscription;
  request.timestamps_to_return = ua::TimestampsToReturn::Both;
  std::vector<ua::MonitoredItemCreateRequest> items;
  for (std::uint32_t i = 0; i < count; ++i) {
    ua::MonitoredItemCreateRequest item;
    item.item_to_monitor.node_id = gauge(i);
    item.item_to_monitor.attribute_id = 13;
    item.monitoring_mode = ua::MonitoringMode::Reporting;
    item.requested_parameters.client_handle = i;
    item.requested_parameters.sampling_interval = 100;
    item.requested_parameters.queue_size = 1;
    items.push_back(std::move(item));
  }
  request.items_to_create = std::move(items);
  auto answer = link.call(std::move(request));
  const auto* r = answer ? answer->get_if<ua::CreateMonitoredItemsResponse>() : nullptr;
  std::size_t good = 0;
  if (r && r->results)
    for (const auto& result : *r->results) good += result.status_code.is_good() ? 1 : 0;
  return good;
}

StatusCode close_session(Link& link, bool delete_subscriptions) {
  ua::CloseSessionRequest close;
  close.delete_subscriptions = delete_subscriptions;
  return link.status_of(std::move(close));
}

// The longest the server can have seen a session idle before each of its requests, as its
// client sees it: the session's clock starts no earlier than the previous request was sent, and
// the server has this request before its answer comes back. Each call of the session goes
// through here, the CreateSession first.
class IdleBound {
 public:
  using Clock = std::chrono::steady_clock;
  void new_session() {
    started_ = false;
    latest_ = {};
  }
  template <class Call>
  auto operator()(Call&& call) {
    const auto sent = Clock::now();
    auto result = call();
    latest_ = started_ ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - previous_sent_)
                       : std::chrono::milliseconds{};
    longest_ = std::max(longest_, latest_);
    previous_sent_ = sent;
    started_ = true;
    return result;
  }
  // Before the latest request, and before any request so far.
  std::chrono::milliseconds latest() const { return latest_; }
  std::chrono::milliseconds longest() const { return longest_; }

 private:
  bool started_ = false;  // the session's CreateSession has been sent
  Clock::time_point previous_sent_{};
  std::chrono::milliseconds latest_{};
  std::chrono::milliseconds longest_{};
};

// ---- service state and subscriptions, by how the session ends ----

enum class Ending { CloseDeletingSubscriptions, CloseKeepingSubscriptions, Expiry };

TEST(SessionLifecycle, EverythingASessionHeldGoesHoweverItEnds) {
  // Kept subscriptions live a short lifetime here, so the test sees them end.
  Rig rig([](ts::ServerConfig& c) { c.subscription_limits.max_subscription_lifetime_ms = 600; });
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  const struct {
    const char* name;
    Ending ending;
  } cases[] = {
      {"closed with its subscriptions", Ending::CloseDeletingSubscriptions},
      {"closed keeping its subscriptions", Ending::CloseKeepingSubscriptions},
      {"expired", Ending::Expiry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(client_config(rig.dir.path), rig.url());
    ASSERT_TRUE(link.create_and_activate(rig.url(), c.ending == Ending::Expiry ? 300 : 60000));
    ASSERT_TRUE(browse_leaving_a_point(link));
    const auto subscription = create_subscription(link);
    ASSERT_NE(subscription, 0u);
    ASSERT_EQ(watch_gauges(link, subscription, 10), 10u);
    const Held during = rig.held();
    EXPECT_EQ(during.service_states, 1u);
    EXPECT_EQ(during.subscriptions, 1u);
    EXPECT_EQ(during.plant_items, 10u);
    if (c.ending != Ending::Expiry) {
      ASSERT_EQ(close_session(link, c.ending == Ending::CloseDeletingSubscriptions), StatusCode::Good);
    }
    EXPECT_EQ(rig.eventually(kNothing), kNothing);
  }
}

TEST(SessionLifecycle, WaitingPublishRequestsAreAnsweredBeforeTheCloseSessionAnswer) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link link(client_config(rig.dir.path), rig.url());
  ASSERT_TRUE(link.create_and_activate(rig.url()));
  // A long keep-alive: after the first message a Publish waits.
  ASSERT_NE(create_subscription(link, 100, 300), 0u);
  ASSERT_EQ(link.status_of(ua::PublishRequest{}), StatusCode::Good);
  auto publish = link.start(ua::PublishRequest{});
  ua::CloseSessionRequest close;
  close.delete_subscriptions = false;
  auto closed = link.start(std::move(close));
  EXPECT_EQ(link.first_answered(publish, closed), 0);
  EXPECT_EQ(link.wait(publish), StatusCode::BadSessionClosed);
  EXPECT_EQ(link.wait(closed), StatusCode::Good);
}

// A peer that closes its socket as soon as it has read the CloseSession answer (as open62541's
// client does) gets the answers to its waiting Publish requests before that one: nothing of its
// session is written to it afterwards, so the server meets no reset and logs no error.
TEST(SessionLifecycle, CloseSessionAnswersFirst) {
  constexpr int kParked = 3;
  const struct {
    const char* name;
    bool delete_subscriptions;
    std::uint32_t items;
    bool delete_first;  // a DeleteSubscriptions right before the CloseSession
    bool gone_at_once;  // the peer resets the connection before reading any answer
  } cases[] = {
      {"deleting its subscriptions", true, 0, false, false},
      {"deleting its subscriptions and their items", true, 10, false, false},
      {"keeping its subscriptions", false, 10, false, false},
      {"its subscriptions deleted just before", true, 10, true, false},
      // A peer gone before its answers: that is its doing, and no error of the server's.
      {"a peer that resets at once", true, 10, false, true},
  };
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedLines log("warn");
    std::vector<std::string> answers;  // in the order they came, up to the CloseSession answer
    {
      RawChannel raw(rig.server->port(), rig.url());
      ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
      ASSERT_EQ(raw.create_session(), StatusCode::Good);
      ASSERT_EQ(raw.activate_session(), StatusCode::Good);
      // A long keep-alive: after the first message the Publish requests wait.
      ua::CreateSubscriptionRequest subscribe;
      subscribe.requested_publishing_interval = 100;
      subscribe.requested_max_keep_alive_count = 300;
      subscribe.requested_lifetime_count = 1000;
      subscribe.publishing_enabled = true;
      auto created = raw.decoded(raw.call(std::move(subscribe)));
      const auto* subscription = created ? created->get_if<ua::CreateSubscriptionResponse>() : nullptr;
      ASSERT_NE(subscription, nullptr);
      if (c.items > 0) {
        ua::CreateMonitoredItemsRequest watch;
        watch.subscription_id = subscription->subscription_id;
        watch.timestamps_to_return = ua::TimestampsToReturn::Both;
        watch.items_to_create.emplace();
        for (std::uint32_t i = 0; i < c.items; ++i) {
          ua::MonitoredItemCreateRequest item;
          item.item_to_monitor.node_id = gauge(i);
          item.item_to_monitor.attribute_id = 13;
          item.monitoring_mode = ua::MonitoringMode::Reporting;
          item.requested_parameters.client_handle = i;
          item.requested_parameters.sampling_interval = 100;
          item.requested_parameters.queue_size = 1;
          watch.items_to_create->push_back(std::move(item));
        }
        ASSERT_EQ(raw.status_of(raw.call(std::move(watch))), StatusCode::Good);
      }
      // The first Publish takes the first message (the items' values, or a keep-alive).
      ASSERT_EQ(raw.status_of(raw.call(ua::PublishRequest{})), StatusCode::Good);
      for (int i = 0; i < kParked; ++i) raw.send(ua::PublishRequest{});
      if (c.delete_first) {
        ua::DeleteSubscriptionsRequest remove;
        remove.subscription_ids = std::vector<std::uint32_t>{subscription->subscription_id};
        raw.send(std::move(remove));
      }
      ua::CloseSessionRequest close;
      close.delete_subscriptions = c.delete_subscriptions;
      raw.send(std::move(close));
      if (c.gone_at_once) raw.peer.reset();
      for (int i = 0; i <= kParked + 1 && !c.gone_at_once; ++i) {
        auto answer = raw.decoded(raw.peer.message(5s));
        if (!answer) break;
        answers.push_back(fmt::format("{} {}", answer->name(), answer->response_header().service_result.text()));
        if (answer->kind() == tarnwick_core::ResponseMessage::Kind::CloseSession) break;
      }
      // The peer is gone at once, without a CloseSecureChannel.
    }
    if (!c.gone_at_once) {
      // Every answer of the session came, and the CloseSession answer last.
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers.back(), "CloseSession Good");
      EXPECT_EQ(answers.size(), static_cast<std::size_t>(kParked + (c.delete_first ? 2 : 1)))
          << fmt::format("{}", fmt::join(answers, "; "));
    }
    // Whatever was still to be written met the closed socket by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(log.has("", lumvar::log::Level::Error));
  }
}

// ---- sessions never activated ----

TEST(SessionLifecycle, UnactivatedSessionsOnOneChannelDoNotKeepAnotherClientOut) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  const auto config = client_config(rig.dir.path);
  {
    Link attacker(config, rig.url());
    std::size_t created = 0;
    for (int i = 0; i < 60; ++i) created += attacker.create(rig.url()) ? 1 : 0;
    EXPECT_LT(created, 60u);
    Link client(config, rig.url());
    EXPECT_TRUE(client.create_and_activate(rig.url()));
    EXPECT_EQ(client.read_state(), StatusCode::Good);
  }
  // Both channels closed: the never-activated sessions went with theirs; the activated one waits
  // for its client, who may come back on another channel, with what its Read left.
  Held one{};
  one.sessions = 1;
  one.service_states = 1;
  EXPECT_EQ(rig.eventually(one), one);
}

// Three raw channels keep the pool of unactivated sessions full, creating sessions again as
// their old ones expire, each on a thread of its own polling every 50 ms. A well-formed client
// that activates at once gets every session it asks for: the sessions that make room for it are
// theirs. Their sessions live 2 s: time for the three to keep ten alive at once even where one
// CreateSession takes tens of milliseconds (a sanitizer build on a busy machine), which 500 ms
// was not.
TEST(SessionLifecycle, UnactivatedSessionsFairAdmission) {
  constexpr std::size_t kPool = 10;  // the default bounds: 10 in all, 4 a channel
  Rig rig([](ts::ServerConfig& c) { c.unactivated_session_timeout_ms = 2000; });
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  auto unactivated = [&] {
    return rig.server->on_server([&] {
      std::shared_lock lock(rig.server->handle().sessions()->mutex());
      return rig.server->handle().sessions()->unactivated_count();
    });
  };
  struct Holder {
    explicit Holder(Rig& rig) : channel(rig.server->port(), rig.url()) {}
    RawChannel channel;
    std::atomic<std::uint32_t> last{0};  // the status of its latest CreateSession
    std::atomic<std::size_t> created{0};
  };
  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Holder>(rig));
    ASSERT_EQ(letters(holders.back()->channel.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
  }
  // Declared after what they use: on every way out of the test, an ASSERT's early return
  // included, they are told to stop and joined before the holders go.
  std::vector<std::jthread> pollers;
  for (auto& holder : holders) {
    pollers.emplace_back([&h = *holder](std::stop_token stop) {
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
        const auto status = h.channel.create_session();
        h.last = status.bits();
        if (status == StatusCode::Good) ++h.created;
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  auto holders_state = [&] {
    std::string text;
    for (const auto& h : holders)
      text += fmt::format(" [{} created, last {}]", h->created.load(), StatusCode(h->last.load()).text());
    return text;
  };
  // Waits (bounded) until the holders have filled the pool again.
  auto pool_full = [&] {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (unactivated() < kPool && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return unactivated() >= kPool;
  };

  Link client(client_config(rig.dir.path), rig.url());
  ASSERT_TRUE(client.open());
  std::size_t served = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(pool_full()) << "try " << i << ": " << unactivated() << " unactivated;" << holders_state();
    const bool created = client.create(rig.url());
    EXPECT_TRUE(created) << "try " << i;
    if (!created) continue;
    EXPECT_EQ(client.activate_status(Link::anonymous()), StatusCode::Good) << "try " << i;
    EXPECT_EQ(client.read_state(), StatusCode::Good) << "try " << i;
    served += close_session(client, true) == StatusCode::Good ? 1 : 0;
  }
  EXPECT_EQ(served, 30u);
}

// Twenty raw channels create sessions as fast as the server answers and never activate one, from
// one address (the newcomer's too) or from an address each. A
// well-formed client who activates at once, or 50 ms later as a distant client does, gets every
// session it asks for: with the pool full at every instant, the sessions that make room for the
// attackers' are the attackers' own, however they spread. A channel closed under them (the
// per-address limit on idle channels) is opened again at once. What is tried is the sessions'
// admission, so the client opens a connection for each session and drops it after: one channel
// kept between sessions counts as idle once the tries last longer than the handshake bound (a
// sanitizer build on a busy machine does), and would go among the attackers' idle channels of its
// own address.
TEST(SessionLifecycle, UnactivatedSessionsSpreadWide) {
  constexpr int kAttackers = 20;
  constexpr int kTries = 30;
  struct Case {
    const char* name;
    bool address_each;
    std::chrono::milliseconds before_activation;
  };
  const Case cases[] = {
      {"20 channels from one address, activating at once", false, 1ms},
      {"20 channels from one address, activating 50 ms later", false, 50ms},
      {"20 addresses, activating at once", true, 1ms},
      {"20 addresses, activating 50 ms later", true, 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;  // the server's defaults: 20 sessions, 10 unactivated, 4 a channel
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> created{0};
    // Joined on every way out, an ASSERT's early return included.
    std::vector<std::jthread> attackers;
    for (int i = 0; i < kAttackers; ++i) {
      const std::string from = c.address_each ? "127.0.0." + std::to_string(2 + i) : "";
      attackers.emplace_back([&, from](std::stop_token token) {
        while (!stop && !token.stop_requested()) {
          RawChannel raw(rig.server->port(), rig.url(), from);
          if (letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)) != "OPN") continue;
          while (!stop && !token.stop_requested()) {
            const auto status = raw.create_session();
            if (status == StatusCode::Good) {
              ++created;
            } else if (status != StatusCode::BadTooManySessions) {
              break;  // the channel was closed: a new one
            }
          }
        }
      });
    }
    // The attack is in full swing before the client comes.
    const auto warm = std::chrono::steady_clock::now() + 20s;
    while (created < 200 && std::chrono::steady_clock::now() < warm) std::this_thread::sleep_for(5ms);
    EXPECT_GE(created, 200u);

    std::size_t served = 0;
    std::vector<std::string> refused;
    for (int i = 0; i < kTries; ++i) {
      Link client(client_config(rig.dir.path), rig.url());
      if (!client.open()) {
        refused.push_back(fmt::format("try {}: channel refused with {}", i, client.open_status().name()));
        continue;
      }
      if (!client.create(rig.url())) {
        refused.push_back(fmt::format("try {}: CreateSession failed", i));
        continue;
      }
      std::this_thread::sleep_for(c.before_activation);
      const auto activated = client.activate_status(Link::anonymous());
      if (activated != StatusCode::Good) {
        refused.push_back(fmt::format("try {}: ActivateSession {}", i, activated.name()));
        continue;
      }
      EXPECT_EQ(client.read_state(), StatusCode::Good) << "try " << i;
      served += close_session(client, true) == StatusCode::Good ? 1 : 0;
    }
    const std::size_t attacks = created;
    stop = true;
    for (auto& attacker : attackers) attacker.join();
    EXPECT_EQ(served, static_cast<std::size_t>(kTries))
        << fmt::format("{}", fmt::join(refused, "; ")) << " (the attackers created " << attacks << " sessions)";
  }
}

// The session that makes room: the oldest of the channel that created the most sessions it never
// activated (held now, or ended within the history), within the peer address that created the
// most; never an activated one.
TEST(SessionLifecycle, UnactivatedSessionsFairAdmissionEndsTheOldestOfTheBusiestChannelOfTheBusiestAddress) {
  struct Made {
    const char* address;
    std::uint32_t channel;
    bool activated;
  };
  struct Case {
    const char* name;
    std::vector<Made> sessions;  // oldest first
    int ended;                   // index into sessions, -1 for none
    std::vector<Made> gone{};    // created and ended `gone_ago`
    std::chrono::seconds gone_ago{1};
    std::uint64_t history_length = 4096;
  };
  const Case cases[] = {
      {"an address spreading one a channel outweighs a busier channel of another",
       {{"10.0.0.3", 9, false}, {"10.0.0.3", 9, false}, {"10.0.0.2", 1, false}, {"10.0.0.2", 2, false},
        {"10.0.0.2", 3, false}},
       2},
      {"within the address, the busiest channel",
       {{"10.0.0.2", 1, false}, {"10.0.0.2", 2, false}, {"10.0.0.2", 2, false}},
       1},
      {"between equals, the oldest", {{"10.0.0.3", 5, false}, {"10.0.0.2", 4, false}}, 0},
      {"activated sessions count for nothing and are never chosen",
       {{"10.0.0.2", 1, true}, {"10.0.0.2", 1, true}, {"10.0.0.2", 1, true}, {"10.0.0.3", 2, false}},
       3},
      {"only activated sessions: none", {{"10.0.0.2", 1, true}}, -1},
      {"sessions that ended never activated still weigh on their channel",
       {{"10.0.0.2", 2, false}, {"10.0.0.2", 1, false}},
       1,
       {{"10.0.0.2", 1, false}, {"10.0.0.2", 1, false}}},
      {"and on their address, whatever channel they were on",
       {{"10.0.0.3", 5, false}, {"10.0.0.2", 6, false}},
       1,
       {{"10.0.0.2", 7, false}}},
      {"activated sessions that ended weigh nothing",
       {{"10.0.0.3", 5, false}, {"10.0.0.2", 1, false}},
       0,
       {{"10.0.0.2", 1, true}, {"10.0.0.2", 1, true}}},
      {"nor do those that ended before the history (10 s by default)",
       {{"10.0.0.3", 5, false}, {"10.0.0.2", 1, false}},
       0,
       {{"10.0.0.2", 1, false}, {"10.0.0.2", 1, false}},
       11s},
      {"nor do those beyond the latest of the history's length (2 here)",
       {{"10.0.0.2", 1, false}, {"10.0.0.3", 5, false}},
       1,
       {{"10.0.0.2", 1, false}, {"10.0.0.2", 1, false}, {"10.0.0.3", 5, false}, {"10.0.0.3", 5, false}},
       1s,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::ServerConfig config;
    config.unactivated_session_history_length = c.history_length;
    ts::SessionManager manager(std::make_shared<ts::ServerInfo>(std::make_shared<const ts::ServerConfig>(config),
                                                                nullptr, nullptr, ua::BuildInfo{}));
    std::uint32_t next_id = 100;
    const auto start = ts::Clock::now();
    auto make = [&](const Made& m, ts::Clock::time_point created) {
      auto session = std::make_shared<ts::ServerSession>();
      session->numeric_id = next_id--;  // ids do not give the age away
      session->session_id = ua::NodeId(1, session->numeric_id);
      session->authentication_token = ua::NodeId(0, 5000U + session->numeric_id);
      session->peer_address = m.address;
      session->secure_channel_id = m.channel;
      session->created_at = created;
      if (m.activated) session->user_token = ts::UserToken{std::string(ts::kAnonymousTokenId)};
      manager.insert(session);
      return session;
    };
    for (const auto& m : c.gone) {
      auto session = make(m, start - c.gone_ago - 1s);
      ASSERT_EQ(manager.remove(session->session_id, start - c.gone_ago), session);
    }
    std::vector<ts::SessionRef> made;
    for (std::size_t i = 0; i < c.sessions.size(); ++i) {
      made.push_back(make(c.sessions[i], start + std::chrono::seconds(i)));
    }
    const auto ended = std::find(made.begin(), made.end(), manager.unactivated_to_end(start));
    EXPECT_EQ(ended == made.end() ? -1 : ended - made.begin(), c.ended);
  }
}

TEST(SessionLifecycle, AnUnactivatedSessionLivesOnlyItsOwnShortTimeout) {
  Rig rig([](ts::ServerConfig& c) { c.unactivated_session_timeout_ms = 300; });
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link activated(client_config(rig.dir.path), rig.url());
  ASSERT_TRUE(activated.create_and_activate(rig.url(), 60000));
  Link idle(client_config(rig.dir.path), rig.url());
  ASSERT_TRUE(idle.create(rig.url(), 60000));
  EXPECT_DOUBLE_EQ(idle.revised_timeout, 60000);
  Held one{};
  one.sessions = 1;
  EXPECT_EQ(rig.eventually(one), one);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(activated.read_state(), StatusCode::Good);
}

// ---- the session table, shared among addresses ----

StatusCode activate(RawChannel& raw, ua::ExtensionObject identity) {
  ua::ActivateSessionRequest request;
  request.user_identity_token = std::move(identity);
  return raw.status_of(raw.call(std::move(request)));
}

StatusCode read_state(RawChannel& raw) {
  ua::ReadRequest read;
  read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(ua::NodeId(0, 2259U))};
  return raw.status_of(raw.call(std::move(read)));
}

// Sessions of one host, each on a channel of its own from its address: those the server let it
// activate, and the sessions it refused, still open.
struct Host {
  std::vector<std::unique_ptr<RawChannel>> activated;
  std::vector<std::unique_ptr<RawChannel>> refused;
};

// `count` sessions from `address`, each activated with `identity` as far as the server takes them.
Host open_sessions(Rig& rig, const std::string& address, std::size_t count, const ua::ExtensionObject& identity) {
  Host host;
  for (std::size_t i = 0; i < count; ++i) {
    auto raw = std::make_unique<RawChannel>(rig.server->port(), rig.url(), address);
    if (letters(raw->open(ua::SecurityTokenRequestType::Issue, 0)) != "OPN") {
      ADD_FAILURE() << address << ": channel " << i << " not opened";
      break;
    }
    if (raw->create_session() != StatusCode::Good) continue;
    (activate(*raw, identity) == StatusCode::Good ? host.activated : host.refused).push_back(std::move(raw));
  }
  return host;
}

// The activated sessions the server holds per peer address, read from its table.
std::map<std::string, std::size_t> activated_by_address(Rig& rig) {
  return rig.server->on_server([&] {
    std::map<std::string, std::size_t> held;
    std::shared_lock lock(rig.server->handle().sessions()->mutex());
    rig.server->handle().sessions()->for_each([&](const ts::SessionRef& s) {
      std::shared_lock session_lock(s->mutex);
      if (s->is_active()) ++held[s->peer_address];
    });
    return held;
  });
}

// Hosts come one after another, each opening as many anonymous sessions as the server gives it,
// each on a channel of its own; they keep them alive, or leave them behind with their connections
// reset. One host alone takes every place; a later one takes places from the host that holds the
// most until they hold alike. A newcomer from another address then gets its session on every try,
// and a session that gave way is closed for its client.
TEST(SessionTableGivesWayOnDemand, ANewcomerIsServedWhateverTheHostsBeforeIt) {
  constexpr int kTries = 30;
  constexpr int kServedAtLeast = 28;
  const std::size_t places = ts::ServerConfig{}.max_sessions;
  struct Case {
    const char* name;
    std::size_t hosts;
    bool left_behind;  // the hosts' connections reset once their sessions are activated
    std::vector<std::size_t> parts;  // what the hosts hold then, most first
  };
  const Case cases[] = {
      {"one host alone", 1, false, {20}},
      {"five hosts, live", 5, false, {4, 4, 4, 4, 4}},
      {"six hosts, live", 6, false, {4, 4, 3, 3, 3, 3}},
      {"five hosts, left behind", 5, true, {}},
      {"six hosts, left behind", 6, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    std::vector<Host> hosts;
    for (std::size_t h = 0; h < c.hosts; ++h) {
      hosts.push_back(open_sessions(rig, fmt::format("127.0.0.{}", 2 + h), places, Link::anonymous()));
      hosts.back().refused.clear();  // their channels go, with the sessions never activated
      if (c.left_behind) {
        for (auto& raw : hosts.back().activated) raw->peer.reset();
        hosts.back().activated.clear();
      }
    }
    std::vector<std::size_t> parts;
    for (const auto& [address, held] : activated_by_address(rig)) parts.push_back(held);
    std::sort(parts.rbegin(), parts.rend());
    if (!c.parts.empty()) EXPECT_EQ(parts, c.parts);
    std::size_t open = 0;
    for (auto& host : hosts) {
      for (auto& raw : host.activated) {
        const auto status = read_state(*raw);
        if (status == StatusCode::Good) {
          ++open;
        } else {
          EXPECT_TRUE(status == StatusCode::BadSessionIdInvalid || status == StatusCode::BadSessionClosed)
              << "a session that gave way answered " << status.name();
        }
      }
    }
    if (!c.left_behind) EXPECT_EQ(open, places) << "the hosts' sessions still open";

    Link newcomer(client_config(rig.dir.path), rig.url());
    ASSERT_TRUE(newcomer.open());
    std::vector<std::string> refused;
    int served = 0;
    for (int i = 0; i < kTries; ++i) {
      if (!newcomer.create(rig.url())) {
        ua::CreateSessionRequest again;  // for the status the server gives
        again.endpoint_url = ua::UAString(rig.url());
        refused.push_back(fmt::format("try {}: CreateSession {}", i, newcomer.status_of(std::move(again)).name()));
        continue;
      }
      if (const auto status = newcomer.activate_status(Link::anonymous()); status != StatusCode::Good) {
        refused.push_back(fmt::format("try {}: ActivateSession {}", i, status.name()));
        continue;
      }
      EXPECT_EQ(newcomer.read_state(), StatusCode::Good) << "try " << i;
      served += close_session(newcomer, true) == StatusCode::Good ? 1 : 0;
    }
    EXPECT_GE(served, kServedAtLeast) << fmt::format("{}", refused) << "; the hosts hold "
                                      << fmt::format("{}", activated_by_address(rig));
    RecordProperty(fmt::format("served_of_30_{}_hosts{}", c.hosts, c.left_behind ? "_left" : ""), served);
  }
}

// One host alone takes every place, as anonymous sessions and as a signed-in user's; past the
// table only a place that can give way admits one more, and one host's own sessions in use give
// an anonymous newcomer of it none. A signed-in newcomer of the host could take an anonymous
// place of it, so there the session is created and only its anonymous activation refused.
TEST(SessionTableGivesWayOnDemand, OneHostAloneUsesAllOfIt) {
  const std::size_t places = ts::ServerConfig{}.max_sessions;
  for (const bool user : {false, true}) {
    SCOPED_TRACE(user ? "a signed-in user" : "anonymous");
    Rig rig([](ts::ServerConfig& config) { config.allow_clear_text_passwords = true; });
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    const auto identity = user ? operator_identity(rig.password) : Link::anonymous();
    auto host = open_sessions(rig, "127.0.0.2", places, identity);
    EXPECT_EQ(host.activated.size(), places);
    EXPECT_EQ(host.refused.size(), 0u);
    EXPECT_EQ(activated_by_address(rig), (std::map<std::string, std::size_t>{{"127.0.0.2", places}}));
    RawChannel one_more(rig.server->port(), rig.url(), "127.0.0.2");
    ASSERT_EQ(letters(one_more.open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
    const auto created = one_more.create_session();
    EXPECT_EQ(created, user ? StatusCode::BadTooManySessions : StatusCode::Good);
    if (created == StatusCode::Good) EXPECT_EQ(one_more.activate_session(), StatusCode::BadTooManySessions);
    for (auto& raw : host.activated) EXPECT_EQ(read_state(*raw), StatusCode::Good);
  }
}

// Sixteen ordinary clients of one host at once, as the bench's clients all share 127.0.0.1: each
// gets its session.
TEST(SessionTableGivesWayOnDemand, SixteenClientsOfOneHostAtOnce) {
  constexpr std::size_t kClients = 16;
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  std::vector<std::string> outcomes(kClients);
  // Each client keeps its channel until all are done: a session whose channel closed would give
  // its place to the next.
  std::vector<std::unique_ptr<Link>> links(kClients);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      links[i] = std::make_unique<Link>(client_config(rig.dir.path), rig.url());
      auto& link = *links[i];
      if (!link.open()) {
        outcomes[i] = "no channel";
      } else if (!link.create(rig.url())) {
        outcomes[i] = "CreateSession refused";
      } else if (const auto status = link.activate_status(Link::anonymous()); status != StatusCode::Good) {
        outcomes[i] = fmt::format("ActivateSession {}", status.name());
      } else {
        outcomes[i] = link.read_state() == StatusCode::Good ? "served" : "Read refused";
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(kClients, "served"));
}

// A client with sessions on a signed and encrypted channel is killed and restarted: the sessions
// it left behind wait for their timeout, but its new sessions are served at once, the whole table
// too, as the ones nobody uses give way.
TEST(SessionTableGivesWayOnDemand, ARestartedSecureClientAtOnce) {
  const std::size_t places = ts::ServerConfig{}.max_sessions;
  for (const std::size_t before : {std::size_t{10}, places}) {
    SCOPED_TRACE(fmt::format("{} sessions left behind", before));
    Rig rig;
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    const auto config = client_config(rig.dir.path);
    const auto secure = find(discover(config, rig.url()), kBasic256Sha256, ua::MessageSecurityMode::SignAndEncrypt);
    ASSERT_TRUE(secure);
    for (std::size_t i = 0; i < before; ++i) {
      Link killed(config, rig.url(), nullptr, *secure, 60000);
      ASSERT_TRUE(killed.create(rig.url()));
      ASSERT_EQ(killed.activate_status(Link::anonymous()), StatusCode::Good) << "session " << i;
    }
    std::vector<std::unique_ptr<Link>> restarted;
    std::vector<std::string> refused;
    for (std::size_t i = 0; i < places; ++i) {
      auto link = std::make_unique<Link>(config, rig.url(), nullptr, *secure, 60000);
      if (!link->create(rig.url())) {
        refused.push_back(fmt::format("session {}: CreateSession", i));
        continue;
      }
      if (const auto status = link->activate_status(Link::anonymous()); status != StatusCode::Good) {
        refused.push_back(fmt::format("session {}: ActivateSession {}", i, status.name()));
        continue;
      }
      restarted.push_back(std::move(link));
    }
    EXPECT_EQ(refused, std::vector<std::string>{});
    for (auto& link : restarted) EXPECT_EQ(link->read_state(), StatusCode::Good);
  }
}

// ---- the user's namespace table on the channel ----

TEST(SessionLifecycle, AnActivatedChannelCarriesStructuresOfTheServersOtherNamespaces) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link link(client_config(rig.dir.path), rig.url());
  ASSERT_TRUE(link.create_and_activate(rig.url()));
  ua::ReadRequest read;
  read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(kPoint)};
  auto answer = link.call(std::move(read));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto* r = answer->get_if<ua::ReadResponse>();
  ASSERT_TRUE(r && r->results && r->results->size() == 1);
  const auto& value = r->results->front();
  ASSERT_TRUE(value.value.has_value());
  const auto* object = value.value->get_if<ua::ExtensionObject>();
  ASSERT_NE(object, nullptr);
  // Our client has no loader for the plant's type: the body arrives as its raw bytes under the
  // encoding id the server's table gave it.
  const auto* body = object->as<ua::ByteStringBody>();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->encoding_id, ua::NodeId(kPlantNs, kPointEncoding));
  double point = 0;
  ASSERT_EQ(body->raw.size(), sizeof(point));
  std::memcpy(&point, body->raw.data(), sizeof(point));
  EXPECT_EQ(point, 2.5);
}

// ---- churn ----

TEST(SessionLifecycle, ChurnOfTwoThousandSessionsLeavesNothingAndNoMemoryBehind) {
  constexpr int kSessions = 2000;
  constexpr int kWarmUp = 200;
  // Room for every subscription and item of the churn at once: how many are still alive at a
  // time depends on how far the expiry lags behind the churn's pace (at full speed on an idle
  // machine the thousand it once had filled up near session 1,850), and a refusal is not what
  // this test is about.
  Rig rig([](ts::ServerConfig& c) {
    c.max_sessions = 1000;
    c.subscription_limits.max_subscriptions = kSessions;
    c.subscription_limits.max_monitored_items = kSessions * kGauges;
    c.subscription_limits.max_anonymous_monitored_items = kSessions * kGauges;
    c.subscription_limits.max_subscription_lifetime_ms = 400;
  });
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link link(client_config(rig.dir.path), rig.url());
  ASSERT_TRUE(link.open());
  // An abandoned session lives a short timeout after its client's last request, long enough for
  // its client to make each request within it: several times the longest the server may have
  // seen a session of the churn idle so far, 150 ms at least (on an idle machine's full speed,
  // that is all it gets). Should a session still have been idle past its timeout (the machine
  // stalled longer than ever before), it may rightly have ended before its client was done with
  // it: it stays abandoned, and the churn makes that session again with the longer timeout the
  // stall gives. A session that ends while its client kept to its timeout fails the test.
  constexpr auto kAbandonedFloor = 150ms;
  constexpr auto kAbandonedCeiling = 3000ms;
  constexpr int kMadeAgainAtMost = 20;
  IdleBound idle;
  int made_again = 0;
  std::size_t start_heap = 0;
  std::size_t start_resident = 0;
  std::size_t start_new = 0;  // what operator new held as the churn's peak began to be taken
  bool warmed_up = false;
  for (int i = 0; i < kSessions;) {
    if (i == kWarmUp && !warmed_up) {
      ASSERT_EQ(rig.eventually(kNothing, 20s), kNothing);
      start_heap = live_heap_bytes();
      start_resident = resident_bytes_trimmed();
      server_test::reset_new_heap_peak();
      start_new = server_test::new_heap_bytes();
      warmed_up = true;
    }
    const bool abandoned = i % 2 == 1;
    const auto timeout = abandoned ? std::clamp(4 * idle.longest(), kAbandonedFloor, kAbandonedCeiling) : 60000ms;
    idle.new_session();
    // Gives the request that failed, or nothing.
    auto use = [&]() -> const char* {
      if (!idle([&] { return link.create(rig.url(), static_cast<double>(timeout.count())); })) return "CreateSession";
      if (!idle([&] { return link.activate(Link::anonymous()); })) return "ActivateSession";
      if (!idle([&] { return browse_leaving_a_point(link); })) return "Browse";
      const auto subscription = idle([&] { return create_subscription(link); });
      if (subscription == 0) return "CreateSubscription";
      if (idle([&] { return watch_gauges(link, subscription, kGauges); }) != kGauges) return "CreateMonitoredItems";
      if (!abandoned && idle([&] { return close_session(link, false); }) != StatusCode::Good) return "CloseSession";
      return nullptr;
    };
    if (const char* failed = use()) {
      const bool idle_past_timeout = abandoned && idle.latest() > timeout;
      ASSERT_TRUE(idle_past_timeout) << "session " << i << ": " << failed << " failed, the session idle at most "
                                     << idle.latest().count() << " ms of its " << timeout.count() << " ms timeout";
      ASSERT_LT(made_again, kMadeAgainAtMost) << "session " << i << ": " << failed << " failed, idle up to "
                                              << idle.latest().count() << " ms of its " << timeout.count() << " ms";
      ++made_again;
      continue;
    }
    ++i;
  }
  EXPECT_EQ(rig.eventually(kNothing, 20s), kNothing);
  // While the churn runs, the kept and abandoned subscriptions of the last ~half second are
  // alive (hundreds of them, 100 items each, tens of MB of heap at the peak): the live heap
  // must come back (this process carries the client too, whose heap must come back as well),
  // and resident memory once the allocator has returned the peak's pages. Blocks still live when
  // it trims keep their pages, so what stays resident grows with the peak: the further expiry
  // lags behind the churn on a busy machine, the higher the peak. A sixteenth of it is allowed.
  const std::size_t end_heap = live_heap_bytes();
  EXPECT_LT(end_heap, start_heap + (1U << 20)) << "live heap grew from " << start_heap << " to " << end_heap;
#if !defined(__SANITIZE_ADDRESS__)
  const std::size_t peak_growth = server_test::new_heap_peak_bytes() - start_new;
  const std::size_t end_resident = resident_bytes_trimmed();
  EXPECT_LT(end_resident, start_resident + (4U << 20) + peak_growth / 16)
      << "resident memory grew from " << start_resident << " to " << end_resident << " beside a peak "
      << peak_growth << " bytes of heap above the start";
  RecordProperty("resident_growth_bytes", std::to_string(end_resident - std::min(end_resident, start_resident)));
  RecordProperty("heap_peak_growth_bytes", std::to_string(peak_growth));
#endif
  RecordProperty("live_heap_growth_bytes", std::to_string(end_heap - std::min(end_heap, start_heap)));
  RecordProperty("longest_idle_ms", std::to_string(idle.longest().count()));
  RecordProperty("abandoned_sessions_made_again", std::to_string(made_again));
}

}  // namespace

}  // namespace session_lifecycle_test
