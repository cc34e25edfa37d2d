// What one session's subscriptions hold is bounded by what it weighs, whatever multiplies it:
// wide event items refreshed faster than a client of small messages takes them, or items that
// queue and are never published. Past the bound the client loses the oldest notifications and is
// told so, and the messages it gets stay numbered without a gap.

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "heap_peak.hpp"
#include "sub_fixture.hpp"
#include "tarnwick/server/config.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"

namespace sub_weight_test {

namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
namespace tn = tarnwick_nodes;
using ua::StatusCode;
using sub_test::ack;
using sub_test::event_field;
using sub_test::event_tree;
using sub_test::kNow;
using sub_test::kStart;
using MonotonicInstant = ts::MonotonicClock::time_point;

namespace {

const ua::NodeId kServer(0, 2253);
constexpr std::size_t kClauses = 1000;
constexpr std::uint32_t kOverflowBits = 0x0400U | 0x0080U;

// Severity, EventType, then Message for the rest of the thousand clauses.
ua::EventFilter wide_filter() {
  std::vector<ua::SimpleAttributeOperand> select{event_field("Severity"), event_field("EventType")};
  while (select.size() < kClauses) select.push_back(event_field("Message"));
  ua::EventFilter f;
  f.select_clauses = std::move(select);
  return f;
}

tn::BaseEventType event(std::uint16_t severity) {
  tn::BaseEventType e;
  e.event_type = ua::NodeId(0, tn::event_type_ids::kBaseEventType);
  e.severity = severity;
  e.message = ua::LocalizedText("alarm text");
  return e;
}

// The server's subscriptions (by default with its default limits) and the clock their ticks run
// by.
struct Server {
  explicit Server(ts::SubscriptionServiceLimits limits = ts::subscription_service_limits(ts::ServerConfig{}))
      : cache(limits) {}
  MonotonicInstant next_instant() { return kStart + std::chrono::milliseconds(100 * ++step); }
  MonotonicInstant instant() const { return kStart + std::chrono::milliseconds(100 * step); }
  // An event of the Server object, to every item that watches it.
  void emit(std::uint16_t severity) { cache.notify_events(kServer, event(severity), event_tree()); }

  ts::SubscriptionCache cache;
  int step = 0;
};

// One anonymous session of one subscription, as the server's services drive the cache.
struct Session {
  Session(Server& server, std::size_t response_limit, std::uint32_t session_id = 1,
          std::string address = "127.0.0.1")
      : server(server), cache(server.cache), id(session_id), limit(response_limit) {
    ua::CreateSubscriptionRequest c;
    c.requested_publishing_interval = 100;
    c.requested_max_keep_alive_count = 5;
    c.requested_lifetime_count = 10000;
    c.publishing_enabled = true;
    subscription =
        cache.create_subscription(id, ts::SessionKey{"ANONYMOUS", {}, 1, std::move(address)}, c, server.instant())
            .value()
            .subscription_id;
  }

  std::uint32_t add(ts::CreateMonitoredItem r, std::uint32_t queue_size) {
    r.id = cache.next_monitored_item_id();
    r.subscription_id = subscription;
    r.client_handle = r.id;
    r.queue_size = queue_size;
    r.status = StatusCode::Good;
    std::vector<ts::CreateMonitoredItem> records{std::move(r)};
    EXPECT_TRUE(cache.add_monitored_items(id, subscription, records, kNow));
    EXPECT_TRUE(records[0].status.is_good());
    return records[0].id;
  }
  std::uint32_t watch_events(std::uint32_t queue_size) {
    ts::CreateMonitoredItem r;
    r.item_to_monitor.node_id = kServer;
    r.item_to_monitor.attribute_id = ua::AttributeId::EventNotifier;
    auto parsed = ts::parse_monitoring_filter(ua::ExtensionObject::from(wide_filter()), std::nullopt, &event_tree());
    EXPECT_TRUE(parsed.filter.has_value());
    r.filter = std::move(*parsed.filter);
    return add(std::move(r), queue_size);
  }
  std::uint32_t watch_value(std::uint32_t node, std::uint32_t queue_size) {
    ts::CreateMonitoredItem r;
    r.item_to_monitor.node_id = ua::NodeId(2, node);
    r.sampling_interval = 0;
    r.initial_value = ua::DataValue(ua::Variant(ua::UAString("")));
    return add(std::move(r), queue_size);
  }
  void emit(std::uint16_t severity) { server.emit(severity); }
  void set_value(std::uint32_t node, std::size_t bytes, char fill) {
    ua::DataValue value(ua::Variant(ua::UAString(std::string(bytes, fill))));
    value.source_timestamp = kNow;
    cache.data_notifier().notify_value(ua::NodeId(2, node), value);
  }

  // One Publish request, acknowledging what came before it, ticked until it is answered (at most
  // 20 publishing intervals). Whether it was.
  bool publish() {
    std::vector<ua::SubscriptionAcknowledgement> acks;
    if (last) acks.push_back(ack(subscription, *last));
    std::vector<ts::PublishAnswer> got;
    ua::PublishRequest r;
    r.request_header.request_handle = ++handle;
    r.request_header.timeout_hint = 100000;
    if (!acks.empty()) r.subscription_acknowledgements = std::move(acks);
    cache.enqueue_publish_request(id, kNow, server.instant(), std::move(r),
                                  [&](ts::PublishAnswer a) { got.push_back(std::move(a)); }, limit);
    for (int tick = 0; tick < 20 && got.empty(); ++tick) cache.periodic_tick(kNow, server.next_instant());
    if (got.size() != 1 || !std::holds_alternative<ua::PublishResponse>(got[0])) return false;
    auto& response = std::get<ua::PublishResponse>(got[0]);
    more = response.more_notifications;
    take(response.notification_message);
    return true;
  }
  // Publishes until nothing more waits (at most `most` requests).
  void publish_all(int most) {
    cache.periodic_tick(kNow, server.next_instant());
    for (int i = 0; i < most; ++i) {
      if (!publish()) {
        ADD_FAILURE() << "a Publish was not answered";
        return;
      }
      if (!more) return;
    }
    ADD_FAILURE() << "the notifications did not end";
  }

  void take(const ua::NotificationMessage& m) {
    if (!m.notification_data || m.notification_data->empty()) return;
    numbers.push_back(m.sequence_number);
    last = m.sequence_number;
    for (const auto& body : *m.notification_data) {
      if (const auto* dc = body.as<ua::DataChangeNotification>(); dc && dc->monitored_items) {
        for (const auto& n : *dc->monitored_items) {
          const auto status = n.value.status.value_or(StatusCode::Good);
          auto& got = values[n.client_handle];
          got.push_back(n.value.value.value_or(ua::Variant()));
          if ((status.bits() & kOverflowBits) == kOverflowBits) ++overflow_bits[n.client_handle];
        }
      }
      if (const auto* list = body.as<ua::EventNotificationList>(); list && list->events) {
        for (const auto& e : *list->events) {
          const auto& type = (*e.event_fields)[1];
          if (type == ua::Variant(ua::NodeId(0, tn::event_type_ids::kEventQueueOverflowEventType))) {
            ++overflow_events[e.client_handle];
          } else {
            ++events[e.client_handle];
            latest_severity[e.client_handle] = (*e.event_fields)[0];
          }
        }
      }
    }
  }

  // The first number where the one before it is not its predecessor; none when there is none.
  std::optional<std::uint32_t> first_gap() const {
    for (std::size_t i = 1; i < numbers.size(); ++i)
      if (numbers[i] != numbers[i - 1] + 1) return numbers[i];
    return std::nullopt;
  }

  Server& server;
  ts::SubscriptionCache& cache;
  std::uint32_t id;
  std::size_t limit;
  std::uint32_t subscription = 0;
  std::uint32_t handle = 0;
  bool more = false;
  std::optional<std::uint32_t> last;
  std::vector<std::uint32_t> numbers;
  std::map<std::uint32_t, std::size_t> events, overflow_events, overflow_bits;
  std::map<std::uint32_t, std::vector<ua::Variant>> values;
  // The Severity of the last event (not an overflow notice) each item handed over.
  std::map<std::uint32_t, ua::Variant> latest_severity;
};

// What the process holds resident, bytes, as the allocator leaves it.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The most the process held at once over `run`, beyond what it held when `run` began.
template <typename Run>
std::size_t heap_growth(Run&& run) {
  const std::size_t start = server_test::new_heap_bytes();
  server_test::reset_new_heap_peak();
  run();
  const std::size_t peak = server_test::new_heap_peak_bytes();
  return peak > start ? peak - start : 0;
}

}  // namespace

TEST(SubscriptionsBoundedByWeight, CyclesPackedFasterThanTheClientTakesThem) {
  // An anonymous session whose client takes messages of 32 kB, with a hundred items; each round
  // every item gets several notifications and the client sends two Publish requests. Each round's
  // cycle is hundreds of messages, and each Publish takes one, so cycles pile up.
  const std::uint64_t bound = ts::ServerConfig{}.subscription_limits.max_session_notification_bytes;
  ASSERT_NE(bound, 0u);
  constexpr int kRounds = 14;
  const struct {
    const char* name;
    bool events;
    int per_round;  // notifications per item and round
  } cases[] = {
      // Event items of a thousand select clauses on the Server object; six events a round reach
      // each (a refresh: its start, four conditions, its end), 16 kB each encoded.
      {"wide events", true, 6},
      // Value items, twelve values of 24 kB each a round.
      {"large values", false, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Session session(server, 32 * 1024);
    std::vector<std::uint32_t> items;
    for (std::uint32_t i = 0; i < 100; ++i)
      items.push_back(c.events ? session.watch_events(100) : session.watch_value(i, 100));
    session.publish_all(5);  // the initial values, or a keep-alive
    char fill = 'a';
    const std::size_t growth = heap_growth([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (int n = 0; n < c.per_round; ++n) {
          if (c.events) {
            session.emit(static_cast<std::uint16_t>(100 * round + n));
          } else {
            fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
            for (std::uint32_t i = 0; i < 100; ++i) session.set_value(i, 24 * 1024, fill);
          }
        }
        ASSERT_TRUE(session.publish()) << "round " << round;
        ASSERT_TRUE(session.publish()) << "round " << round;
      }
    });
    RecordProperty(std::string("heap_growth_bytes_") + (c.events ? "events" : "values"), std::to_string(growth));
    EXPECT_LE(growth, bound + (32U << 20)) << "the session held " << growth << " bytes more after " << kRounds
                                           << " rounds (it may hold " << bound << ")";

    // Past the bound every item that lost something says so with what it hands over next, and the
    // messages the client got are numbered without a gap.
    session.publish_all(20000);
    EXPECT_EQ(session.first_gap(), std::nullopt);
    std::size_t told = 0, received = 0, latest_kept = 0;
    const ua::Variant latest(ua::UAString(std::string(24 * 1024, fill)));
    // The last round's last event.
    const ua::Variant latest_event(static_cast<std::uint16_t>(100 * (kRounds - 1) + c.per_round - 1));
    for (auto item : items) {
      if (c.events) {
        told += session.overflow_events[item] > 0 ? 1 : 0;
        received += session.events[item];
        latest_kept += session.latest_severity[item] == latest_event ? 1 : 0;
      } else {
        told += session.overflow_bits[item] > 0 ? 1 : 0;
        received += session.values[item].size() - 1;  // the initial value left out
        latest_kept += !session.values[item].empty() && session.values[item].back() == latest ? 1 : 0;
      }
    }
    EXPECT_EQ(told, items.size()) << "items that told the client of what they lost";
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, items.size() * c.per_round * kRounds) << "all arrived: nothing was dropped";
    EXPECT_EQ(latest_kept, items.size()) << "items whose latest value arrived";
  }
}

TEST(SubscriptionsBoundedByWeight, ItemsQueuesWithoutPublish) {
  // No Publish request comes: what the items' own queues hold is the session's weight too.
  const std::uint64_t bound = ts::ServerConfig{}.subscription_limits.max_session_notification_bytes;
  const struct {
    const char* name;
    bool events;
    int items;
    std::uint32_t queue_size;
    int arrivals;  // per item
    std::size_t response_limit;
  } cases[] = {
      // 100 items that each queue up to 1,000 wide events (16 kB encoded, about nine times that
      // in memory): 40 events each are hundreds of MB, full queues many GB.
      {"wide events", true, 100, 1000, 40, 0},
      // The same for a client of 256 kB messages, which weigh what the queues weighed: the cycle
      // packed from queues at the bound stays within it, and within the address's part.
      {"wide events, messages of 256 kB", true, 100, 1000, 40, 256 * 1024},
      // 100 items of up to 150 values of 16 kB each: 240 MB would be queued.
      {"large values", false, 100, 150, 150, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Session session(server, c.response_limit);
    std::vector<std::uint32_t> items;
    for (int i = 0; i < c.items; ++i)
      items.push_back(c.events ? session.watch_events(c.queue_size)
                               : session.watch_value(static_cast<std::uint32_t>(i), c.queue_size));
    session.publish_all(5);  // the initial values

    const std::size_t growth = heap_growth([&] {
      for (int a = 0; a < c.arrivals; ++a) {
        if (c.events) {
          session.emit(static_cast<std::uint16_t>(a));
        } else {
          for (int i = 0; i < c.items; ++i)
            session.set_value(static_cast<std::uint32_t>(i), 16 * 1024, static_cast<char>('a' + a % 26));
        }
      }
    });
    RecordProperty(std::string("heap_growth_bytes_") + (c.events ? "events" : "values"), std::to_string(growth));
    EXPECT_LE(growth, bound + (32U << 20)) << "the queues held " << growth << " bytes more (the session may hold "
                                           << bound << ")";

    // What is left arrives, each item telling first that it lost some, numbered without a gap.
    session.publish_all(20000);
    EXPECT_EQ(session.first_gap(), std::nullopt);
    std::size_t told = 0, short_of_all = 0, latest_kept = 0;
    const ua::Variant latest(ua::UAString(std::string(16 * 1024, static_cast<char>('a' + (c.arrivals - 1) % 26))));
    const ua::Variant latest_event(static_cast<std::uint16_t>(c.arrivals - 1));
    for (auto item : items) {
      if (c.events) {
        told += session.overflow_events[item] == 1 ? 1 : 0;
        short_of_all += session.events[item] < static_cast<std::size_t>(c.arrivals) ? 1 : 0;
        latest_kept += session.latest_severity[item] == latest_event ? 1 : 0;
      } else {
        told += session.overflow_bits[item] >= 1 ? 1 : 0;
        short_of_all += session.values[item].size() < static_cast<std::size_t>(c.arrivals) + 1 ? 1 : 0;
        // The latest value is never the one lost.
        latest_kept += !session.values[item].empty() && session.values[item].back() == latest ? 1 : 0;
      }
    }
    EXPECT_EQ(told, items.size()) << "items that told the client of what they lost";
    EXPECT_EQ(short_of_all, items.size()) << "items that lost some";
    EXPECT_EQ(latest_kept, items.size()) << "items whose latest value arrived";
  }
}

TEST(NotificationsBoundedAcrossSessions, ManySessionsOfOneAddress) {
  // Anonymous sessions from one address, each of wide event items refreshed faster than its
  // client of 32 kB messages takes them: each session stays within its own bound, and together
  // they would hold that bound times their number. What the server's notifications hold is
  // bounded together; one address may fill it, and gives way to a client from another address,
  // which still gets every event. Smaller bounds than the server's, to keep the test's memory
  // small: the rule is the same.
  auto limits = ts::subscription_service_limits(ts::ServerConfig{});
  limits.max_session_notification_bytes = 16U << 20;
  limits.max_notification_bytes = 64U << 20;
  const std::size_t pool = limits.max_notification_bytes;
  constexpr int kSessions = 12, kItems = 20, kRounds = 4, kPerRound = 6;

  Server server(limits);
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::vector<std::uint32_t>> items(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<Session>(server, 32 * 1024, 10 + i, "127.0.0.2"));
    for (int k = 0; k < kItems; ++k) items[i].push_back(sessions.back()->watch_events(100));
  }
  Session newcomer(server, 32 * 1024, 1, "127.0.0.1");
  std::vector<std::uint32_t> newcomer_items;
  for (int k = 0; k < 4; ++k) newcomer_items.push_back(newcomer.watch_events(100));
  for (auto& s : sessions) s->publish_all(5);  // a keep-alive each
  newcomer.publish_all(5);

  const std::size_t growth = heap_growth([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int n = 0; n < kPerRound; ++n) server.emit(static_cast<std::uint16_t>(100 * round + n));
      for (auto& s : sessions) {
        ASSERT_TRUE(s->publish()) << "round " << round;
        ASSERT_TRUE(s->publish()) << "round " << round;
      }
      newcomer.publish_all(200);
    }
  });
  RecordProperty("heap_growth_bytes", std::to_string(growth));
  // The pool, and what the sessions' records and messages being answered take beside.
  EXPECT_LE(growth, pool + (16U << 20))
      << kSessions << " sessions of one address held " << growth << " bytes more (the pool holds " << pool
      << ", each session " << limits.max_session_notification_bytes << ")";

  // Each session lost some of its events and was told so by every item, and the messages it got
  // are numbered without a gap.
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(fmt::format("session {}", i));
    Session& s = *sessions[i];
    s.publish_all(20000);
    EXPECT_EQ(s.first_gap(), std::nullopt);
    std::size_t told = 0, received = 0;
    for (auto item : items[i]) {
      told += s.overflow_events[item] > 0 ? 1 : 0;
      received += s.events[item];
    }
    EXPECT_EQ(told, items[i].size()) << "items that told the client of what they lost";
    EXPECT_LT(received, items[i].size() * kPerRound * kRounds) << "all arrived: nothing was dropped";
  }
  // The client from another address lost nothing.
  EXPECT_EQ(newcomer.first_gap(), std::nullopt);
  for (auto item : newcomer_items) {
    EXPECT_EQ(newcomer.events[item], static_cast<std::size_t>(kPerRound * kRounds)) << "item " << item;
    EXPECT_EQ(newcomer.overflow_events[item], 0u) << "item " << item;
  }
}

// The server's notification pool: any address may fill it. When it is full, the address holding
// the most sheds its oldest queued values for an address that holds less (its item tells its
// client with the Overflow bit); only when no address holds more does the arriving item shed its
// own. Whatever the path, what is queued stays within the pool.
TEST(SharesGiveWayOnDemand, NotificationPoolFillsAndItsBiggestHolderGivesWay) {
  auto limits = ts::subscription_service_limits(ts::ServerConfig{});
  limits.max_session_notification_bytes = 0;  // the pool alone bounds them here
  limits.max_notification_bytes = 1U << 20;
  constexpr std::size_t kValue = 10 * 1024;  // about a hundred fill the pool
  struct Case {
    const char* name;
    int holder_values;
    int newcomer_values;
    bool holder_told;
    bool newcomer_told;
  };
  const Case cases[] = {
      {"one address alone, past half of it", 80, 0, false, false},
      {"a newcomer with the pool full", 200, 30, true, false},
      {"a holder of less than the newcomer keeps its own", 40, 80, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(limits);
    Session holder(server, 4U << 20, 1, "127.0.0.2");
    Session newcomer(server, 4U << 20, 2, "127.0.0.3");
    const auto held = holder.watch_value(1, 1000);
    const auto asked = newcomer.watch_value(2, 1000);
    holder.publish_all(5);  // the first values
    newcomer.publish_all(5);
    const std::size_t growth = heap_growth([&] {
      for (int i = 0; i < c.holder_values; ++i) holder.set_value(1, kValue, static_cast<char>('a' + i % 26));
      for (int i = 0; i < c.newcomer_values; ++i) newcomer.set_value(2, kValue, static_cast<char>('A' + i % 26));
    });
    EXPECT_LE(growth, limits.max_notification_bytes + (256U << 10)) << "the pool holds what was queued";
    holder.publish_all(1000);
    newcomer.publish_all(1000);
    EXPECT_EQ(holder.first_gap(), std::nullopt);
    EXPECT_EQ(newcomer.first_gap(), std::nullopt);
    const struct {
      const char* who;
      Session& session;
      std::uint32_t item;
      int values;
      bool told;
    } sides[] = {{"holder", holder, held, c.holder_values, c.holder_told},
                 {"newcomer", newcomer, asked, c.newcomer_values, c.newcomer_told}};
    for (const auto& side : sides) {
      SCOPED_TRACE(side.who);
      const std::size_t received = side.session.values[side.item].size();
      EXPECT_EQ(side.session.overflow_bits[side.item] > 0, side.told) << received << " values received";
      if (side.told)
        EXPECT_LT(received, static_cast<std::size_t>(1 + side.values));
      else
        EXPECT_EQ(received, static_cast<std::size_t>(1 + side.values)) << "the first value and every change";
    }
  }
}

TEST(NotificationsBoundedAcrossSessions, WhatTheyHeldGoesBackWhenTheyEnd) {
  // The allocator keeps the pages of a peak once they are freed: the process stayed gigabytes
  // larger after every session of a hostile peer had gone.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#endif
  auto limits = ts::subscription_service_limits(ts::ServerConfig{});
  limits.max_session_notification_bytes = 16U << 20;
  limits.max_notification_bytes = 64U << 20;
  constexpr int kSessions = 12, kItems = 20;
  ::malloc_trim(0);
  const std::size_t start = resident_bytes();
  Server server(limits);
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(std::make_unique<Session>(server, 32 * 1024, 10 + i, "127.0.0.2"));
    for (int k = 0; k < kItems; ++k) sessions.back()->watch_events(100);
  }
  for (int round = 0; round < 3; ++round) {
    for (int n = 0; n < 6; ++n) server.emit(static_cast<std::uint16_t>(100 * round + n));
    for (auto& s : sessions) ASSERT_TRUE(s->publish());
  }
  const std::size_t peak = resident_bytes();
  for (auto& s : sessions) server.cache.session_ended(s->id, kNow);
  server.cache.periodic_tick(kNow, server.next_instant());
  const std::size_t after = resident_bytes();
  EXPECT_LT(after, start + (peak - start) / 4)
      << "resident " << start << " bytes before the sessions, " << peak << " with them, " << after
      << " after they ended";
}

}  // namespace sub_weight_test
