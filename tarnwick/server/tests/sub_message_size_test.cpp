// Notification messages built to fit what the client accepts: notifications spread over as many
// messages as needed, a notification too large for any message replaced by a notice, and the
// messages kept for Republish bounded by what they weigh.

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "heap_figures.hpp"
#include "sub_fixture.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "tarnwick/types/encoding.hpp"

namespace sub_message_size_test {

namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
namespace tn = tarnwick_nodes;
using ua::StatusCode;
using sub_test::ack;
using sub_test::kNow;
using sub_test::event_field;
using sub_test::event_tree;
using sub_test::kStart;

namespace {

const ua::NodeId kServer(0, 2253);

// Severity, EventType, Message, then `padding` more Messages.
ua::EventFilter wide_filter(std::size_t padding) {
  std::vector<ua::SimpleAttributeOperand> select{event_field("Severity"), event_field("EventType"),
                                                 event_field("Message")};
  for (std::size_t i = 0; i < padding; ++i) select.push_back(event_field("Message"));
  ua::EventFilter f;
  f.select_clauses = std::move(select);
  return f;
}

tn::BaseEventType event(std::uint16_t severity, std::size_t message_bytes) {
  tn::BaseEventType e;
  e.event_type = ua::NodeId(0, tn::event_type_ids::kBaseEventType);
  e.severity = severity;
  e.message = ua::LocalizedText(std::string(message_bytes, 'm'));
  return e;
}

ua::PublishRequest publish(std::uint32_t handle, std::vector<ua::SubscriptionAcknowledgement> acks = {}) {
  ua::PublishRequest r;
  r.request_header.request_handle = handle;
  r.request_header.timeout_hint = 100000;
  if (!acks.empty()) r.subscription_acknowledgements = std::move(acks);
  return r;
}

std::size_t encoded(const ua::PublishResponse& r) {
  static const ua::EncodingContext context;
  return ua::byte_len(r, context);
}

// What arrived, by client handle: a data change's value (or its status when it has none), an
// event's Severity and EventType fields.
struct Arrived {
  StatusCode status = StatusCode::Good;
  ua::Variant value;
  ua::Variant event_type;
  std::string message;
};

struct Rig {
  explicit Rig(std::size_t response_limit, std::uint64_t kept_bytes = 16 * 1024 * 1024)
      : limit(response_limit), cache([&] {
          ts::SubscriptionServiceLimits l;
          l.min_publishing_interval_ms = 100;
          l.max_retransmission_bytes = kept_bytes;
          return l;
        }()) {
    ua::CreateSubscriptionRequest c;
    c.requested_publishing_interval = 100;
    c.requested_max_keep_alive_count = 5;
    c.requested_lifetime_count = 1000;
    c.publishing_enabled = true;
    subscription = cache.create_subscription(1, ts::SessionKey{"u", {}, 3}, c, kStart).value().subscription_id;
  }

  std::uint32_t add(ts::CreateMonitoredItem r) {
    r.id = cache.next_monitored_item_id();
    r.subscription_id = subscription;
    r.client_handle = r.id;
    r.queue_size = 100;
    r.status = StatusCode::Good;
    std::vector<ts::CreateMonitoredItem> records{std::move(r)};
    EXPECT_TRUE(cache.add_monitored_items(1, subscription, records, kNow));
    return records[0].id;
  }
  std::uint32_t watch_value(std::uint32_t node) {
    ts::CreateMonitoredItem r;
    r.item_to_monitor.node_id = ua::NodeId(2, node);
    r.initial_value = ua::DataValue(ua::Variant(0.0));
    return add(std::move(r));
  }
  std::uint32_t watch_events(std::size_t padding) {
    ts::CreateMonitoredItem r;
    r.item_to_monitor.node_id = kServer;
    r.item_to_monitor.attribute_id = ua::AttributeId::EventNotifier;
    auto parsed =
        ts::parse_monitoring_filter(ua::ExtensionObject::from(wide_filter(padding)), std::nullopt, &event_tree());
    EXPECT_TRUE(parsed.filter.has_value());
    r.filter = std::move(*parsed.filter);
    return add(std::move(r));
  }
  void set_value(std::uint32_t node, ua::Variant v) {
    ua::DataValue value(std::move(v));
    value.source_timestamp = kNow;
    cache.data_notifier().notify_value(ua::NodeId(2, node), value);
  }
  void emit(const tn::BaseEventType& e) { cache.notify_events(kServer, e, event_tree()); }

  // One timer tick, then Publish requests (each acknowledging the message before when `ack_all`,
  // each ticked until it is answered) until one comes back without more notifications; at most
  // 200. The requests of a round from the `extra_acks_from`-th to the `extra_acks_to`-th (from 0)
  // carry `extra_acks` more acknowledgements, of messages the server no longer keeps.
  void publish_all(bool ack_all = true) {
    cache.periodic_tick(kNow, kStart + std::chrono::milliseconds(100 * ++step));
    for (int round = 0; round < 200; ++round) {
      std::vector<ts::PublishAnswer> got;
      std::vector<ua::SubscriptionAcknowledgement> acks;
      if (ack_all && last_data) acks.push_back(ack(subscription, *last_data));
      if (round >= extra_acks_from && round <= extra_acks_to)
        for (std::size_t i = 0; i < extra_acks; ++i) acks.push_back(ack(subscription, 1'000'000 + i));
      cache.enqueue_publish_request(1, kNow, kStart + std::chrono::milliseconds(100 * step), publish(++handle, acks),
                                    [&](ts::PublishAnswer a) { got.push_back(std::move(a)); }, limit);
      for (int tick = 0; tick < 20 && got.empty(); ++tick)
        cache.periodic_tick(kNow, kStart + std::chrono::milliseconds(100 * ++step));
      if (got.size() != 1 || !std::holds_alternative<ua::PublishResponse>(got[0])) {
        ADD_FAILURE() << "a Publish was not answered with a response";
        return;
      }
      auto& r = std::get<ua::PublishResponse>(got[0]);
      largest_response = std::max(largest_response, encoded(r));
      take(r.notification_message);
      available = r.available_sequence_numbers.value_or(std::vector<std::uint32_t>{});
      if (!r.more_notifications) return;
    }
    ADD_FAILURE() << "the notifications did not end";
  }

  void take(const ua::NotificationMessage& m) {
    if (!m.notification_data || m.notification_data->empty()) return;
    sequence_numbers.push_back(m.sequence_number);
    last_data = m.sequence_number;
    for (const auto& body : *m.notification_data) {
      if (const auto* dc = body.as<ua::DataChangeNotification>(); dc && dc->monitored_items) {
        for (const auto& n : *dc->monitored_items)
          arrived[n.client_handle].push_back({n.value.status.value_or(StatusCode::Good), n.value.value.value_or(ua::Variant())});
      }
      if (const auto* list = body.as<ua::EventNotificationList>(); list && list->events) {
        for (const auto& e : *list->events) {
          const auto& f = *e.event_fields;
          const auto* text = f[2].get_if<ua::LocalizedText>();
          arrived[e.client_handle].push_back(
              {StatusCode::Good, f[0], f[1], text ? std::string(text->text.view()) : std::string()});
        }
      }
    }
  }

  bool numbered_without_gap() const {
    for (std::size_t i = 1; i < sequence_numbers.size(); ++i)
      if (sequence_numbers[i] != sequence_numbers[i - 1] + 1) return false;
    return true;
  }
  std::size_t kept_footprint() {
    auto record = cache.get_session_subscriptions(1);
    std::lock_guard guard(record->mutex);
    return record->subs.retransmission_footprint();
  }

  std::size_t limit;
  ts::SubscriptionCache cache;
  std::uint32_t subscription = 0;
  int step = 0;
  std::uint32_t handle = 0;
  std::optional<std::uint32_t> last_data;
  std::vector<std::uint32_t> sequence_numbers;
  std::vector<std::uint32_t> available;
  std::size_t largest_response = 0;
  std::map<std::uint32_t, std::vector<Arrived>> arrived;
  std::size_t extra_acks = 0;
  int extra_acks_from = 0, extra_acks_to = 200;
};

}  // namespace

TEST(MessageSize, NotificationsAreSpreadOverMessagesThatFitTheResponse) {
  const struct {
    const char* name;
    std::size_t response_limit;
    std::size_t value_items, events, event_items;
    // Acknowledgements each request carries beside the one of the message before it, and from
    // which request of a round on (the first is the one the messages are built for).
    std::size_t extra_acks = 0;
    int extra_acks_from = 0;
  } cases[] = {
      {"a thousand data changes", 8192, 1000, 0, 0},
      {"wide events", 16384, 0, 12, 8},
      {"both", 16384, 300, 6, 4},
      {"no bound", 0, 300, 6, 4},
      // A client of two 8 kB chunks acknowledging many messages at once: its answers carry 64
      // results where the messages were built with room for 8. Small data changes fill each
      // message to within a few bytes of its bound.
      {"64 acknowledgements a request", 16384, 1000, 0, 0, 63, 0},
      {"64 acknowledgements after the messages were built", 16384, 3000, 0, 0, 63, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.response_limit);
    rig.extra_acks = c.extra_acks;
    rig.extra_acks_from = c.extra_acks_from;
    std::vector<std::uint32_t> values, event_items;
    for (std::uint32_t i = 0; i < c.value_items; ++i) values.push_back(rig.watch_value(i));
    for (std::size_t i = 0; i < c.event_items; ++i) event_items.push_back(rig.watch_events(20));
    rig.publish_all();  // the initial values
    for (std::uint32_t i = 0; i < c.value_items; ++i) rig.set_value(i, ua::Variant(1.0 + i));
    for (std::size_t i = 0; i < c.events; ++i) rig.emit(event(static_cast<std::uint16_t>(100 + i), 100));
    rig.publish_all();

    for (std::uint32_t i = 0; i < c.value_items; ++i) {
      const auto& got = rig.arrived[values[i]];
      ASSERT_EQ(got.size(), 2u) << "item " << i;
      EXPECT_EQ(got[1].value, ua::Variant(1.0 + i));
    }
    for (auto item : event_items) {
      const auto& got = rig.arrived[item];
      ASSERT_EQ(got.size(), c.events);
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].value, ua::Variant(std::uint16_t(100 + i)));
    }
    EXPECT_TRUE(rig.numbered_without_gap());
    if (c.response_limit != 0) {
      EXPECT_LE(rig.largest_response, c.response_limit);
      EXPECT_GT(rig.sequence_numbers.size(), 2u);
    }
  }
}

TEST(MessageSize, AnEventTooLargeForTheRoomARequestLeavesWaitsForTheNext) {
  // Events each nearly as large as a message may be (one a message), built for requests of few
  // acknowledgements; the second request of the round carries 64. Whatever their size, its answer
  // fits, with its message or as a keep-alive that says more waits, and every event arrives once.
  // (From about 16,250 bytes on an event fits no message and goes as a notice.)
  for (std::size_t bytes = 15950; bytes <= 16200; bytes += 25) {
    SCOPED_TRACE(fmt::format("events of {} bytes", bytes));
    Rig rig(16384);
    rig.extra_acks = 63;
    rig.extra_acks_from = rig.extra_acks_to = 1;
    const auto item = rig.watch_events(0);
    rig.publish_all();
    for (std::uint16_t i = 0; i < 3; ++i) rig.emit(event(static_cast<std::uint16_t>(100 + i), bytes));
    rig.publish_all();
    EXPECT_LE(rig.largest_response, 16384u);
    EXPECT_TRUE(rig.numbered_without_gap());
    std::vector<ua::Variant> severities;
    for (const auto& a : rig.arrived[item]) severities.push_back(a.value);
    EXPECT_EQ(severities, (std::vector<ua::Variant>{ua::Variant(std::uint16_t{100}), ua::Variant(std::uint16_t{101}),
                                                    ua::Variant(std::uint16_t{102})}));
  }
}

TEST(MessageSize, APublishWhoseOwnResultsOutgrowTheResponseIsRefusedUndone) {
  // A client of 1 kB messages acknowledges 300 messages at once: the results alone do not fit.
  Rig rig(1024);
  rig.watch_value(1);
  rig.publish_all(false);
  ASSERT_TRUE(rig.last_data.has_value());
  const std::uint32_t kept = *rig.last_data;
  auto send = [&](std::vector<ua::SubscriptionAcknowledgement> acks) {
    std::vector<ts::PublishAnswer> got;
    rig.cache.enqueue_publish_request(1, kNow, kStart + std::chrono::milliseconds(100 * rig.step),
                                      publish(++rig.handle, std::move(acks)),
                                      [&](ts::PublishAnswer a) { got.push_back(std::move(a)); }, rig.limit);
    for (int tick = 0; tick < 20 && got.empty(); ++tick)
      rig.cache.periodic_tick(kNow, kStart + std::chrono::milliseconds(100 * ++rig.step));
    return got;
  };
  std::vector<ua::SubscriptionAcknowledgement> many{ack(rig.subscription, kept)};
  for (std::uint32_t i = 0; i < 299; ++i) many.push_back(ack(rig.subscription, 1'000'000 + i));
  auto refused = send(std::move(many));
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ts::PublishFault>(refused[0]));
  EXPECT_EQ(std::get<ts::PublishFault>(refused[0]).status, StatusCode::BadResponseTooLarge);
  // Nothing of it was done: the message it acknowledged is still kept.
  EXPECT_TRUE(rig.cache.republish(1, rig.subscription, kept).has_value());
  auto answered = send({ack(rig.subscription, kept)});
  ASSERT_EQ(answered.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<ua::PublishResponse>(answered[0]));
  EXPECT_EQ(std::get<ua::PublishResponse>(answered[0]).results, std::vector<StatusCode>{StatusCode::Good});
}

TEST(MessageSize, ANotificationThatFitsNoMessageLeavesANoticeAndBlocksNothing) {
  // 4 KiB responses: the large string value and the large event fit none.
  Rig rig(4096);
  const auto value = rig.watch_value(1);
  const auto events = rig.watch_events(2);
  rig.publish_all();
  rig.set_value(1, ua::Variant(ua::UAString(std::string(10000, 'v'))));
  rig.emit(event(700, 10000));
  rig.set_value(1, ua::Variant(2.5));
  rig.emit(event(300, 10));
  rig.publish_all();

  // The data change keeps its place and timestamps and says why its value is missing.
  const auto& values = rig.arrived[value];
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[1].status, StatusCode::BadResponseTooLarge);
  EXPECT_TRUE(values[1].value.is_empty());
  EXPECT_EQ(values[2].value, ua::Variant(2.5));
  // The event becomes an overflow event the item's own select clauses describe.
  const auto& got = rig.arrived[events];
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event_type, ua::Variant(ua::NodeId(0, tn::event_type_ids::kEventQueueOverflowEventType)));
  EXPECT_NE(got[0].message.find("An event of"), std::string::npos);
  EXPECT_EQ(got[1].value, ua::Variant(std::uint16_t{300}));
  EXPECT_LE(rig.largest_response, 4096u);

  // Responses so small that even the notice of a wide event does not fit: the event goes without
  // one, and the values behind it still arrive.
  Rig tight(600);
  const auto small = tight.watch_value(1);
  tight.watch_events(1000);
  tight.publish_all();
  tight.emit(event(700, 10));
  tight.set_value(1, ua::Variant(3.5));
  tight.publish_all();
  ASSERT_EQ(tight.arrived[small].size(), 2u);
  EXPECT_EQ(tight.arrived[small][1].value, ua::Variant(3.5));
  EXPECT_EQ(tight.arrived.size(), 1u);
}

TEST(MessageSize, KeptMessagesStayWithinTheirBoundOverRepeatedRefreshes) {
  // Nothing is acknowledged: what the server keeps for Republish is bounded by its weight, not
  // only by the number of messages, and every message it still keeps comes back whole.
  constexpr std::size_t kKept = 512 * 1024;
  Rig rig(64 * 1024, kKept);
  for (int i = 0; i < 20; ++i) rig.watch_events(200);
  auto refresh = [&] {
    for (int e = 0; e < 4; ++e) rig.emit(event(static_cast<std::uint16_t>(e), 40));
    rig.publish_all(false);
  };
  refresh();
  refresh();
  const std::size_t settled = server_test::live_heap_bytes();
  for (int round = 0; round < 8; ++round) {
    refresh();
    EXPECT_LE(rig.kept_footprint(), kKept);
  }
  // Every refresh is over a MB of events in memory; eight more leave the heap where two left it.
  EXPECT_LT(server_test::live_heap_bytes(), settled + kKept);
  ASSERT_FALSE(rig.available.empty());
  for (auto n : rig.available) {
    auto again = rig.cache.republish(1, rig.subscription, n);
    ASSERT_TRUE(again.has_value()) << n;
    EXPECT_EQ(again->sequence_number, n);
  }
}

}  // namespace sub_message_size_test
