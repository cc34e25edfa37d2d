// Subscriptions end to end: our client's requests over a loopback channel to our server with a
// small plant namespace whose writes notify the subscription cache, and events emitted on the
// server's own thread. Each request waits for its answer (bounded); a Publish is answered on the
// server's tick, so nothing here depends on timing beyond those bounds.

#include <shared_mutex>

#include <gtest/gtest.h>

#include "sub_fixture.hpp"
#include "svc_fixture.hpp"
#include "tarnwick/nodes/events/event.hpp"
#include "tarnwick/server/authenticator.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "wire_link.hpp"

namespace subscription_wire_test {

using namespace server_test;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
namespace tn = tarnwick_nodes;
using sub_test::ack;

namespace {

// The standard Objects folder. The tank hangs below it through an inverse Organizes reference.
const ua::NodeId kObjects(0, 85U);
const ua::NodeId kTank(2, 300U);
const ua::NodeId kLevel(2, 301U);
// The standard EventNotifier attribute. An item that watches it receives events, while the 13 used
// elsewhere is the Value attribute and yields data changes.
constexpr std::uint32_t kEventNotifierAttribute = 12;

// The plant's hooks: writes store the value and hand it to the subscription cache, as the
// simulator's write path does; deleted items are remembered.
class PlantHooks final : public ts::InMemoryNodeManagerHooks {
 public:
  std::string_view name() const override { return "plant"; }
  std::vector<ts::NamespaceRecord> namespaces(const ts::RequestContext&) const override { return {}; }
  // The copy kept here is what write, emit and cache dereference, so all three need init to have
  // run first.
  void init(ts::AddressSpace&, const ts::ServerContext& context) override { context_ = context; }

  asio::awaitable<ts::OpResult> write(const ts::RequestContext& ctx, ts::AddressSpaceLock& lock,
                                      ts::Items<ts::WriteOperation> items) override {
    // Collects just the writes that were stored, so the cache can be notified after both locks
    // below are released.
    std::vector<std::pair<ua::NodeId, ua::DataValue>> stored;
    {
      // Setting attributes changes the space, so its lock is exclusive. The type tree is only read
      // during the check, so a shared lock is enough. The space is locked before the tree.
      std::unique_lock space(lock.mutex);
      std::shared_lock tree(ctx.type_tree().mutex);
      for (auto* op : items) {
        auto node = ts::check_node_write(lock.space, ctx, *op, *ctx.type_tree().tree);
        if (!node) {
          // A refused operation records its own status and the loop goes on, so one bad node does
          // not stop the other writes in the request.
          op->status = node.error();
          continue;
        }
        auto r = (*node)->as_node().set_attribute(static_cast<std::uint32_t>(op->attribute_id), *op->value.value);
        op->status = r ? ua::StatusCode::Good : r.error();
        if (!r) continue;
        // Built from the bare variant, so timestamps or a status sent by the client are not passed
        // on. Both timestamps are set to the same server time.
        ua::DataValue value(*op->value.value);
        value.source_timestamp = ua::DateTime::now();
        value.server_timestamp = value.source_timestamp;
        stored.emplace_back(op->node_id, std::move(value));
      }
    }
    // The inner block has ended, so neither lock is held while the cache is notified. Subscribers
    // hear of values in the order in which they were stored.
    auto notifier = context_.subscriptions->data_notifier();
    for (const auto& [node, value] : stored) notifier.notify_value(node, value);
    co_return ts::OpResult{};
  }

  asio::awaitable<void> delete_monitored_items(const ts::RequestContext&,
                                               std::span<const ts::MonitoredItemRef* const> items) override {
    for (const auto* item : items) forgotten.push_back(item->monitored_item_id);
    co_return;
  }

  // On the server's thread.
  void emit(const ua::NodeId& emitter, const tn::BaseEventType& event) const {
    // notify_events receives the type tree by reference, so the shared lock has to last until that
    // call returns.
    std::shared_lock tree(context_.type_tree->mutex);
    context_.subscriptions->notify_events(emitter, event, *context_.type_tree->tree);
  }
  const ts::SubscriptionCache& cache() const { return *context_.subscriptions; }

  // Server-assigned ids of deleted items, in order of deletion and with repeats kept, so a test
  // that compares the whole list also catches an item deleted twice. Filled on the server's side
  // and read by tests through Rig::forgotten.
  std::vector<std::uint32_t> forgotten;

 private:
  ts::ServerContext context_;
};

// A tank object that emits events and its level variable, in namespace 2.
struct Plant {
  Plant() {
    tn::ObjectBuilder(kTank, ua::QualifiedName(2, "Tank"), "Tank")
        .event_notifier(tn::event_notifier::kSubscribeToEvents)
        .reference(kObjects, svc_test::kOrganizes, tn::ReferenceDirection::Inverse)
        .insert(space.space());
    // The level starts at 1.5, which is the value a new monitored item reports before anything is
    // written.
    space.variable(kLevel, "Level", kTank, ua::Variant(1.5));
    // The raw pointer is taken before ownership moves to the manager. It does not own the hooks
    // and is valid only as long as the manager keeps them alive.
    auto owned = std::make_unique<PlantHooks>();
    hooks = owned.get();
    manager = std::make_shared<ts::InMemoryNodeManager>(space.lock, std::move(owned));
  }
  svc_test::Space space{2, "urn:lumvar:test:plant"};
  PlantHooks* hooks = nullptr;
  std::shared_ptr<ts::InMemoryNodeManager> manager;
};

// Member order matters here. The constructor body uses the directory, password and plant, which
// are built before it runs, and the server is declared last so that it is destroyed first, while
// the plant's hooks and the directory still exist.
struct Rig {
  explicit Rig(std::function<void(ts::ServerConfig&)> adjust = nullptr) {
    auto config = test_config(dir.path, password);
    // Runs after the defaults are filled in and before the server takes the config, so a test can
    // override any default but cannot change the config later.
    if (adjust) adjust(config);
    server.emplace(std::move(config), true, ts::NodeManagers{plant.manager});
  }
  TempDir dir;
  std::string password = random_text("pw-");
  Plant plant;
  std::optional<RunningServer> server;

  // This and the readers below go through on_server, so cache, hooks and counters are read on the
  // server's own thread and not while it is changing them.
  std::size_t subscriptions() { return server->on_server([&] { return plant.hooks->cache().subscription_count(); }); }
  std::size_t indexed_items() { return server->on_server([&] { return plant.hooks->cache().index_size(); }); }
  std::vector<std::uint32_t> forgotten() { return server->on_server([&] { return plant.hooks->forgotten; }); }
  std::uint32_t counter(ts::Counter c) {
    return server->on_server([&] { return server->handle().info()->diagnostics.counter(c).value(); });
  }
  // Polls `done` on the server's thread until it holds (at most 10 s).
  bool eventually(const std::function<bool()>& done) {
    // The condition is checked before the first sleep, so one that already holds costs no wait.
    // With 20 ms between checks there are at most about 500 tries, and running out of time gives
    // false, not a failure, so the caller has to test the result.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (server->on_server(done)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// ---- requests ----

ua::MonitoredItemCreateRequest watch(const ua::NodeId& node, std::uint32_t client_handle,
                                     std::uint32_t attribute = 13, ua::ExtensionObject filter = {}) {
  ua::MonitoredItemCreateRequest item;
  item.item_to_monitor.node_id = node;
  item.item_to_monitor.attribute_id = attribute;
  item.monitoring_mode = ua::MonitoringMode::Reporting;
  item.requested_parameters.client_handle = client_handle;
  // Zero asks for the fastest sampling the server offers. With a queue of ten and discard_oldest,
  // an overflow between two publishes drops the earliest values and keeps the latest.
  item.requested_parameters.sampling_interval = 0;
  item.requested_parameters.queue_size = 10;
  item.requested_parameters.discard_oldest = true;
  item.requested_parameters.filter = std::move(filter);
  return item;
}

// An empty result stands for no answer, an answer of another type, or one without results. Callers
// therefore check the size before they index. Results are in the order of the requested items.
std::vector<ua::MonitoredItemCreateResult> create_items(Link& link, std::uint32_t subscription,
                                                        std::vector<ua::MonitoredItemCreateRequest> items) {
  ua::CreateMonitoredItemsRequest request;
  request.subscription_id = subscription;
  request.timestamps_to_return = ua::TimestampsToReturn::Both;
  request.items_to_create = std::move(items);
  auto answer = link.call(std::move(request));
  if (!answer) return {};
  auto* r = answer->get_if<ua::CreateMonitoredItemsResponse>();
  return r && r->results ? *r->results : std::vector<ua::MonitoredItemCreateResult>{};
}

// Returns the status of the single write. A missing answer, a service fault or a result count
// other than one all come back as BadUnexpectedError. The session must belong to a user who may
// write, which in these tests is the operator.
StatusCode write_level(Link& link, double value) {
  ua::WriteRequest request;
  ua::WriteValue w;
  w.node_id = kLevel;
  w.attribute_id = 13;
  w.value = ua::DataValue(ua::Variant(value));
  request.nodes_to_write = std::vector<ua::WriteValue>{w};
  auto answer = link.call(std::move(request));
  if (!answer) return StatusCode::BadUnexpectedError;
  auto* r = answer->get_if<ua::WriteResponse>();
  return r && r->results && r->results->size() == 1 ? r->results->front() : StatusCode::BadUnexpectedError;
}

// The status starts out bad, so a Publish that got no answer at all cannot be mistaken for a good
// one.
struct Published {
  StatusCode status = StatusCode::BadUnexpectedError;  // the service result
  ua::PublishResponse response;
};

Published publish(Link& link, std::vector<ua::SubscriptionAcknowledgement> acks = {}) {
  ua::PublishRequest request;
  if (!acks.empty()) request.subscription_acknowledgements = std::move(acks);
  auto answer = link.call(std::move(request));
  Published out;
  if (!answer) return out;
  // Taken from the header before the type is looked at, so a service fault keeps its own code,
  // such as BadNoSubscription. The response then stays default-constructed.
  out.status = answer->response_header().service_result;
  if (auto* r = answer->get_if<ua::PublishResponse>()) out.response = std::move(*r);
  return out;
}

// The data changes a notification message carries, as (client handle, value).
std::vector<std::pair<std::uint32_t, double>> data_changes(const ua::NotificationMessage& message) {
  std::vector<std::pair<std::uint32_t, double>> out;
  // An absent list is treated as an empty one, which is how a keep-alive gives no changes. The
  // vector returned by value_or lives for the whole loop, so the pointers taken into it stay
  // valid.
  for (const auto& data : message.notification_data.value_or(std::vector<ua::ExtensionObject>{})) {
    const auto* change = data.as<ua::DataChangeNotification>();
    if (!change || !change->monitored_items) continue;
    for (const auto& item : *change->monitored_items) {
      const double* v = item.value.value ? item.value.value->get_if<double>() : nullptr;
      // A missing value or one that is not a double becomes -1.0 instead of being dropped, so the
      // item still counts and a comparison with the expected value fails visibly.
      out.emplace_back(item.client_handle, v ? *v : -1.0);
    }
  }
  return out;
}

// Joins the events of all event lists in the message in their order and skips other kinds of
// notification, so the caller can check the exact number that arrived.
std::vector<ua::EventFieldList> events_of(const ua::NotificationMessage& message) {
  std::vector<ua::EventFieldList> out;
  for (const auto& data : message.notification_data.value_or(std::vector<ua::ExtensionObject>{})) {
    const auto* list = data.as<ua::EventNotificationList>();
    if (list && list->events) out.insert(out.end(), list->events->begin(), list->events->end());
  }
  return out;
}

// Publishes (acknowledging what arrives) until a message satisfies `wanted`; at most 20 rounds.
template <class Wanted>
std::optional<ua::PublishResponse> publish_until(Link& link, Wanted wanted) {
  // A message is acknowledged by the Publish of the following round: what arrives in round 0 is
  // acknowledged in round 1. The message that satisfies the caller is returned at once, so its
  // acknowledgement is not sent and the server may still hold it.
  std::vector<ua::SubscriptionAcknowledgement> acks;
  for (int round = 0; round < 20; ++round) {
    auto p = publish(link, std::move(acks));
    // The vector was moved from, so it is cleared to give it a known state before it is filled
    // again.
    acks.clear();
    if (!p.status.is_good()) return std::nullopt;
    const auto& m = p.response.notification_message;
    // Only messages with data are acknowledged, because a keep-alive does not use up its sequence
    // number and there is nothing to release.
    if (m.notification_data && !m.notification_data->empty())
      acks.push_back(ack(p.response.subscription_id, m.sequence_number));
    // The test sees keep-alives too, so it has to cope with a message without data. The move is
    // the last step because m refers into the response.
    if (wanted(m)) return std::move(p.response);
  }
  return std::nullopt;
}

// Without an identity the link does both steps itself. With one, the session is created by hand so
// that the given identity can be used for activation.
bool open_session(Link& link, const std::string& url, std::optional<ua::ExtensionObject> identity = std::nullopt,
                  double timeout_ms = 60000) {
  if (!identity) return link.create_and_activate(url, timeout_ms);
  ua::CreateSessionRequest create;
  create.endpoint_url = ua::UAString(url);
  create.session_name = "subscriptions";
  create.requested_session_timeout = timeout_ms;
  auto created = link.call(std::move(create));
  if (!created) return false;
  auto* response = created->get_if<ua::CreateSessionResponse>();
  if (!response) return false;
  // The token has to be stored before activation, since requests name their session by the token
  // they carry.
  link.token()->store(response->authentication_token);
  return link.activate(std::move(*identity));
}

// ---- data changes, keep-alive, republish ----

TEST(SubscriptionWire, AWriteReachesTheMonitoredItemAfterItsFirstValue) {
  // Anonymous users may not write: the operator does.
  Rig rig([](ts::ServerConfig& c) {
    // Diagnostics are on because the counters are checked below. Clear text passwords are allowed
    // because the operator logs in with one, as in the transfer test.
    c.diagnostics_enabled = true;
    c.allow_clear_text_passwords = true;
  });
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link link(client_config(rig.dir.path), rig.server->url());
  ASSERT_TRUE(open_session(link, rig.server->url(), operator_identity(rig.password)));
  const auto subscription = create_subscription(link);
  ASSERT_NE(subscription, 0u);
  EXPECT_EQ(rig.counter(ts::Counter::CurrentSubscriptionCount), 1u);
  EXPECT_EQ(rig.counter(ts::Counter::CumulatedSubscriptionCount), 1u);

  // A missing node is refused; the level is taken.
  auto results = create_items(link, subscription, {watch(kLevel, 7), watch(ua::NodeId(2, 999U), 8)});
  // One result for each requested item, in request order. The unknown node fails alone and leaves
  // the level's item in place.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status_code, StatusCode::Good);
  EXPECT_EQ(results[1].status_code, StatusCode::BadNodeIdUnknown);

  auto first = publish_until(link, [](const auto& m) { return !data_changes(m).empty(); });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->subscription_id, subscription);
  // Nothing has been written yet, so this is the plant's starting value, reported under the
  // client's handle 7.
  EXPECT_EQ(data_changes(first->notification_message), (std::vector<std::pair<std::uint32_t, double>>{{7, 1.5}}));

  ASSERT_EQ(write_level(link, 2.5), StatusCode::Good);
  auto changed = publish_until(link, [](const auto& m) { return !data_changes(m).empty(); });
  ASSERT_TRUE(changed.has_value());
  // Exactly one change is expected: 1.5 went out with the earlier message and must not be sent
  // again along with 2.5.
  EXPECT_EQ(data_changes(changed->notification_message), (std::vector<std::pair<std::uint32_t, double>>{{7, 2.5}}));
  EXPECT_GT(changed->notification_message.sequence_number, first->notification_message.sequence_number);
}

TEST(SubscriptionWire, KeepAliveWhenNothingChangesAndPublishWithoutSubscriptionIsRefused) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link link(client_config(rig.dir.path), rig.server->url());
  ASSERT_TRUE(open_session(link, rig.server->url()));
  // Must come before the subscription is created, since with one in place the server would hold
  // the Publish instead of refusing it.
  EXPECT_EQ(publish(link).status, StatusCode::BadNoSubscription);

  const auto subscription = create_subscription(link, 2);
  ASSERT_NE(subscription, 0u);
  // The subscription has no items, so there is nothing to report. Two rounds are needed to show
  // that the number stands still: a keep-alive that used it up would announce 2 the second time.
  for (int i = 0; i < 2; ++i) {
    auto p = publish(link);
    ASSERT_EQ(p.status, StatusCode::Good);
    EXPECT_EQ(p.response.subscription_id, subscription);
    // A keep-alive carries no data and announces the next sequence number without using it.
    EXPECT_FALSE(p.response.notification_message.notification_data &&
                 !p.response.notification_message.notification_data->empty());
    EXPECT_EQ(p.response.notification_message.sequence_number, 1u);
  }
}

TEST(SubscriptionWire, ALostNotificationIsRepublishedUntilAcknowledged) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link link(client_config(rig.dir.path), rig.server->url());
  ASSERT_TRUE(open_session(link, rig.server->url()));
  const auto subscription = create_subscription(link);
  // The item's first value is the notification this test loses, so no write is needed and an
  // anonymous session is enough.
  ASSERT_EQ(create_items(link, subscription, {watch(kLevel, 7)}).size(), 1u);

  // The answer to this Publish is taken as lost: it is not acknowledged.
  auto lost = publish(link);
  ASSERT_EQ(lost.status, StatusCode::Good);
  const auto& message = lost.response.notification_message;
  ASSERT_FALSE(data_changes(message).empty());
  // The server lists the messages it still keeps for Republish. Only one has been sent, so the
  // list holds just that number.
  EXPECT_EQ(lost.response.available_sequence_numbers.value_or(std::vector<std::uint32_t>{}),
            std::vector<std::uint32_t>{message.sequence_number});

  auto republish = [&](std::uint32_t sequence_number) {
    ua::RepublishRequest request;
    request.subscription_id = subscription;
    request.retransmit_sequence_number = sequence_number;
    return link.call(std::move(request));
  };
  auto again = republish(message.sequence_number);
  ASSERT_TRUE(again.has_value());
  auto* copy = again->get_if<ua::RepublishResponse>();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->notification_message.sequence_number, message.sequence_number);
  // The same sequence number and the same changes show that the stored message is sent again, not
  // a fresh one with current values.
  EXPECT_EQ(data_changes(copy->notification_message), data_changes(message));

  // Acknowledged once: Good, then unknown; the message is gone for Republish too.
  auto first_ack = publish(link, {ack(subscription, message.sequence_number), ack(subscription + 100, 1)});
  ASSERT_EQ(first_ack.status, StatusCode::Good);
  // Each acknowledgement gets its own result in order. The second names a subscription that does
  // not exist, and it neither fails the Publish nor spoils the first.
  EXPECT_EQ(first_ack.response.results.value_or(std::vector<StatusCode>{}),
            (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadSubscriptionIdInvalid}));
  auto second_ack = publish(link, {ack(subscription, message.sequence_number)});
  EXPECT_EQ(second_ack.response.results.value_or(std::vector<StatusCode>{}),
            std::vector<StatusCode>{StatusCode::BadSequenceNumberUnknown});
  auto gone = republish(message.sequence_number);
  ASSERT_TRUE(gone.has_value());
  // The refusal is a service result, so it is read from the header and not from a
  // RepublishResponse.
  EXPECT_EQ(gone->response_header().service_result, StatusCode::BadMessageNotAvailable);
}

TEST(SubscriptionWire, TheServersClockIsSampledForItsItem) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link link(client_config(rig.dir.path), rig.server->url());
  ASSERT_TRUE(open_session(link, rig.server->url()));
  const auto subscription = create_subscription(link);
  // No test code writes to this node, so every value after the first has to come from the server
  // sampling its clock.
  auto results = create_items(link, subscription, {watch(ua::NodeId(0, 2258U), 5)});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].status_code, StatusCode::Good);
  std::vector<ua::DateTime> times;
  // The times pile up across rounds through the captured vector. The return value is ignored
  // because the size check below covers running out of rounds.
  publish_until(link, [&](const ua::NotificationMessage& m) {
    for (const auto& data : m.notification_data.value_or(std::vector<ua::ExtensionObject>{})) {
      const auto* change = data.as<ua::DataChangeNotification>();
      for (const auto& item : change && change->monitored_items ? *change->monitored_items
                                                                 : std::vector<ua::MonitoredItemNotification>{})
        if (const auto* t = item.value.value ? item.value.value->get_if<ua::DateTime>() : nullptr) times.push_back(*t);
    }
    return times.size() >= 3;
  });
  // The live clock, not the stored placeholder, and moving.
  ASSERT_GE(times.size(), 3u);
  EXPECT_LT(times.front(), times.back());
  EXPECT_GT(times.front(), ua::DateTime::from_ticks(0));
}

// ---- events ----

ua::SimpleAttributeOperand event_field(const char* name) {
  // Names a field by a one-step path from the base event type. The same operand serves as a select
  // clause and as the left side of the where clause.
  ua::SimpleAttributeOperand s;
  s.type_definition_id = ua::NodeId(0, tn::event_type_ids::kBaseEventType);
  s.browse_path = std::vector<ua::QualifiedName>{ua::QualifiedName(name)};
  s.attribute_id = 13;
  return s;
}

// Severity is what the where clause compares, and severity and message are the two fields the
// filter selects, so both can be traced from here to the client.
tn::BaseEventType tank_event(std::uint16_t severity, const char* text) {
  tn::BaseEventType e;
  e.event_type = ua::NodeId(0, tn::event_type_ids::kBaseEventType);
  e.source_node = kTank;
  e.severity = severity;
  e.message = ua::LocalizedText(text);
  e.time_ = ua::DateTime::now();
  return e;
}

TEST(SubscriptionWire, OnlyEventsThatPassTheWhereClauseArrive) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link link(client_config(rig.dir.path), rig.server->url());
  ASSERT_TRUE(open_session(link, rig.server->url()));
  const auto subscription = create_subscription(link);

  ua::EventFilter filter;
  // The order of the select clauses fixes the order of the fields in each event: severity at index
  // 0 and message at index 1.
  filter.select_clauses = std::vector<ua::SimpleAttributeOperand>{event_field("Severity"), event_field("Message")};
  ua::ContentFilterElement above;
  // The first operand must be greater than the second, so the clause reads severity > 500.
  // Severity 100 is dropped, 700 passes, and 500 itself would not pass.
  above.filter_operator = ua::FilterOperator::GreaterThan;
  ua::LiteralOperand limit;
  limit.value = ua::Variant(static_cast<std::uint16_t>(500));
  above.filter_operands = std::vector<ua::ExtensionObject>{ua::ExtensionObject::from(event_field("Severity")),
                                                           ua::ExtensionObject::from(limit)};
  filter.where_clause.elements = std::vector<ua::ContentFilterElement>{above};
  // A variable cannot deliver events; the tank can.
  auto results = create_items(link, subscription,
                              {watch(kTank, 11, kEventNotifierAttribute, ua::ExtensionObject::from(filter)),
                               watch(kLevel, 12, kEventNotifierAttribute, ua::ExtensionObject::from(filter))});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status_code, StatusCode::Good);
  EXPECT_TRUE(results[1].status_code.is_bad());

  // The event that should be filtered out is emitted first. If it got through, it would reach the
  // client before or together with the other one, and the checks on count and severity below would
  // fail.
  rig.server->on_server([&] {
    rig.plant.hooks->emit(kTank, tank_event(100, "level low"));
    rig.plant.hooks->emit(kTank, tank_event(700, "level high"));
    return 0;
  });
  auto got = publish_until(link, [](const auto& m) { return !events_of(m).empty(); });
  ASSERT_TRUE(got.has_value());
  auto events = events_of(got->notification_message);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].client_handle, 11u);
  auto fields = events[0].event_fields.value_or(std::vector<ua::Variant>{});
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], ua::Variant(static_cast<std::uint16_t>(700)));
  const auto* message = fields[1].get_if<ua::LocalizedText>();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text, ua::UAString("level high"));
}

// ---- the end of a session ----

TEST(SubscriptionWire, CloseSessionDeletesItsSubscriptionsWhenAsked) {
  Rig rig([](ts::ServerConfig& c) { c.diagnostics_enabled = true; });
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link link(client_config(rig.dir.path), rig.server->url());
  ASSERT_TRUE(open_session(link, rig.server->url()));
  const auto subscription = create_subscription(link);
  auto item = create_items(link, subscription, {watch(kLevel, 7)});
  ASSERT_EQ(item.size(), 1u);
  // Shows that the item really is in the cache's index, so the zero expected after closing means
  // it was removed.
  ASSERT_EQ(rig.indexed_items(), 1u);

  ua::CloseSessionRequest close;
  close.delete_subscriptions = true;
  // The counts are read right after this answer without polling, so the server has to finish
  // deleting the subscription and its items before it answers.
  ASSERT_EQ(link.status_of(std::move(close)), StatusCode::Good);
  EXPECT_EQ(rig.subscriptions(), 0u);
  EXPECT_EQ(rig.indexed_items(), 0u);
  // The hook is told the id the server assigned, not the client's handle 7, and is told exactly
  // once.
  EXPECT_EQ(rig.forgotten(), std::vector<std::uint32_t>{item[0].monitored_item_id});
  EXPECT_EQ(rig.counter(ts::Counter::CurrentSubscriptionCount), 0u);
  // The cumulated count does not go down when a subscription ends, unlike the current one.
  EXPECT_EQ(rig.counter(ts::Counter::CumulatedSubscriptionCount), 1u);
}

TEST(SubscriptionWire, AKeptSubscriptionMovesOnlyToASessionOfTheSameUser) {
  Rig rig([](ts::ServerConfig& c) { c.allow_clear_text_passwords = true; });
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  const auto url = rig.server->url();
  auto config = client_config(rig.dir.path);
  Link owner(config, url);
  ASSERT_TRUE(open_session(owner, url, operator_identity(rig.password)));
  const auto subscription = create_subscription(owner);
  ASSERT_EQ(create_items(owner, subscription, {watch(kLevel, 7)}).size(), 1u);
  ua::CloseSessionRequest close;
  // The subscription outlives its session and stays in the cache without an owner, which is what
  // makes the transfers below possible.
  close.delete_subscriptions = false;
  ASSERT_EQ(owner.status_of(std::move(close)), StatusCode::Good);
  EXPECT_EQ(rig.subscriptions(), 1u);

  // Asks for the kept subscription and for one that does not exist, so a full answer holds two
  // statuses in that order. A failed call gives an empty list, which matches neither expectation.
  auto transfer = [&](Link& link) {
    ua::TransferSubscriptionsRequest request;
    request.subscription_ids = std::vector<std::uint32_t>{subscription, subscription + 100};
    request.send_initial_values = true;
    auto answer = link.call(std::move(request));
    std::vector<StatusCode> statuses;
    if (auto* r = answer ? answer->get_if<ua::TransferSubscriptionsResponse>() : nullptr; r && r->results)
      for (const auto& result : *r->results) statuses.push_back(result.status_code);
    return statuses;
  };
  // An anonymous session on an unsigned channel proves nothing about who it is.
  Link stranger(config, url);
  ASSERT_TRUE(open_session(stranger, url));
  // The stranger tries first, so the later success also shows that a refused transfer leaves the
  // subscription intact and still transferable.
  EXPECT_EQ(transfer(stranger),
            (std::vector<StatusCode>{StatusCode::BadUserAccessDenied, StatusCode::BadSubscriptionIdInvalid}));

  Link heir(config, url);
  ASSERT_TRUE(open_session(heir, url, operator_identity(rig.password)));
  EXPECT_EQ(transfer(heir), (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadSubscriptionIdInvalid}));
  ASSERT_EQ(write_level(heir, 4.0), StatusCode::Good);
  // Initial values were requested with the transfer, so 1.5 may arrive before the new value. The
  // test looks for 4.0 and passes over anything else.
  auto changed = publish_until(heir, [](const auto& m) {
    for (const auto& [handle, value] : data_changes(m))
      if (value == 4.0) return true;
    return false;
  });
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->subscription_id, subscription);
}

TEST(SubscriptionWire, AnExpiredSessionsSubscriptionEndsWithItsLifetimeAndLeavesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  Link link(client_config(rig.dir.path), rig.server->url());
  // Asks for a session timeout of only 300 ms, so the session expires soon once the requests stop.
  ASSERT_TRUE(open_session(link, rig.server->url(), std::nullopt, 300));
  // Ten publishing intervals of life, longer than the session's timeout.
  const auto subscription = create_subscription(link, 2, 10);
  ASSERT_NE(subscription, 0u);
  auto item = create_items(link, subscription, {watch(kLevel, 7)});
  ASSERT_EQ(item.size(), 1u);
  // No Publish ever comes: the session expires, then the subscription's lifetime runs out. Its
  // record and the closed subscription, whose last message nobody will fetch, go too.
  EXPECT_TRUE(rig.eventually([&] {
    // This runs on the server's thread through eventually. The session manager's lock is held as
    // well while its size is read.
    std::shared_lock lock(rig.server->handle().sessions()->mutex());
    const auto& cache = rig.plant.hooks->cache();
    // All the counts must be zero in the same poll, so the wait ends only when the session, the
    // subscription, its indexed item and the cache's leftover records are gone together.
    return rig.server->handle().sessions()->size() == 0 && cache.subscription_count() == 0 &&
           cache.index_size() == 0 && cache.session_record_count() == 0 && cache.held_subscription_count() == 0;
  }));
  // Read once without waiting, so the delete hook must have run by the time the counts reach zero.
  // Expiry reports the item exactly once, just as closing the session does.
  EXPECT_EQ(rig.forgotten(), std::vector<std::uint32_t>{item[0].monitored_item_id});
}

}  // namespace

}  // namespace subscription_wire_test
