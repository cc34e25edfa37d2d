// Event monitored items: the filter check, the where clause and the Server object's share of
// every event.

#include <gtest/gtest.h>

#include "sub_fixture.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace sub_event_test {

namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
namespace tn = tarnwick_nodes;
using ua::StatusCode;
using sub_test::kNow;
using sub_test::event_field;
using sub_test::event_tree;
using sub_test::kStart;

namespace {

// The Server object's well-known id in namespace 0. Events raised on other nodes are expected to
// reach items on it too.
const ua::NodeId kServer(0, 2253);
const ua::NodeId kTank(2, 301);

// Severity > minimum.
ua::EventFilter severity_above(std::uint16_t minimum) {
  ua::EventFilter f;
  // The order of the select clauses fixes the order of the delivered fields: Severity is at index
  // 0 and Message at index 1, which is how the tests read them.
  f.select_clauses = std::vector<ua::SimpleAttributeOperand>{event_field("Severity"), event_field("Message")};
  ua::ContentFilterElement e;
  e.filter_operator = ua::FilterOperator::GreaterThan;
  ua::LiteralOperand literal;
  // Holds a uint16 like the event's own severity, so the comparison is between equal types. It is
  // strict: with a minimum of 400, an event of 400 would not pass.
  literal.value = ua::Variant(minimum);
  // Operand order matters: the field comes first and the literal second, giving Severity > minimum
  // and not the reverse.
  e.filter_operands = std::vector<ua::ExtensionObject>{ua::ExtensionObject::from(event_field("Severity")),
                                                       ua::ExtensionObject::from(literal)};
  f.where_clause.elements = std::vector<ua::ContentFilterElement>{e};
  return f;
}

tn::BaseEventType event(std::uint16_t severity) {
  tn::BaseEventType e;
  e.event_type = ua::NodeId(0, tn::event_type_ids::kBaseEventType);
  e.severity = severity;
  e.message = ua::LocalizedText("Tank T-301 level high");
  return e;
}

// One cache with a single subscription, owned by session 1. Nothing here ticks the cache or
// publishes, so notifications stay in the item queues and can be counted there.
struct Fixture {
  ts::SubscriptionCache cache;
  std::uint32_t subscription = 0;
  Fixture() {
    ua::CreateSubscriptionRequest c;
    c.publishing_enabled = true;
    subscription = cache.create_subscription(1, ts::SessionKey{"u", {}, 3}, c, kStart).value().subscription_id;
  }
  // Adds an event item the way a client's filter would arrive: encoded as an extension object,
  // then parsed against the type tree. The queue of 10 holds more than the three events a test
  // sends at most, so overflow never disturbs the counts.
  std::uint32_t watch_events(const ua::NodeId& node, const ua::EventFilter& filter) {
    ts::CreateMonitoredItem r;
    r.id = cache.next_monitored_item_id();
    r.subscription_id = subscription;
    r.item_to_monitor.node_id = node;
    r.item_to_monitor.attribute_id = ua::AttributeId::EventNotifier;
    r.client_handle = r.id;
    r.queue_size = 10;
    auto parsed = ts::parse_monitoring_filter(ua::ExtensionObject::from(filter), std::nullopt, &event_tree());
    EXPECT_TRUE(parsed.filter.has_value());
    r.filter = std::move(*parsed.filter);
    r.status = StatusCode::Good;
    std::vector<ts::CreateMonitoredItem> records{std::move(r)};
    EXPECT_TRUE(cache.add_monitored_items(1, subscription, records, kNow));
    // The record was moved into the vector, so its id is read back from there.
    return records[0].id;
  }
  std::size_t queued(std::uint32_t item) {
    auto record = cache.get_session_subscriptions(1);
    // The session's record is shared with the cache, so its mutex is held while the subscription
    // and its items are read.
    std::lock_guard guard(record->mutex);
    return record->subs.get_mut(subscription)->items().at(item).queue().size();
  }
  std::vector<ua::Variant> last_fields(std::uint32_t item) {
    auto record = cache.get_session_subscriptions(1);
    std::lock_guard guard(record->mutex);
    // This reference points into the live queue and is good only under the lock; the fields are
    // copied out before the guard is released. The queue must not be empty, since back() is taken
    // from it.
    const auto& q = record->subs.get_mut(subscription)->items().at(item).queue();
    return std::get<ua::EventFieldList>(q.back()).event_fields.value_or(std::vector<ua::Variant>{});
  }
};

}  // namespace

// Results line up with the clauses as sent, while the parsed filter holds only the good ones.
// Attribute 99 in the middle gives Good, BadAttributeIdInvalid, Good and leaves two clauses.
TEST(EventFilterCheck, InvalidSelectClausesAreReportedAndLeftOut) {
  ua::EventFilter f;
  f.select_clauses = std::vector<ua::SimpleAttributeOperand>{event_field("Severity"), event_field("Severity", 99),
                                                             event_field("Message")};
  auto parsed = ts::parse_monitoring_filter(ua::ExtensionObject::from(f), std::nullopt, &event_tree());
  ASSERT_TRUE(parsed.result && parsed.filter);
  ASSERT_TRUE(parsed.result->select_clause_results);
  EXPECT_EQ(*parsed.result->select_clause_results,
            (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadAttributeIdInvalid, StatusCode::Good}));
  EXPECT_FALSE(parsed.result->select_clause_diagnostic_infos);
  EXPECT_EQ(std::get<std::shared_ptr<const ts::ParsedEventFilter>>(*parsed.filter)->select_clauses.size(), 2u);

  // A filter without select clauses is still accepted, and its result carries no list of clause
  // results.
  auto none = ts::parse_monitoring_filter(ua::ExtensionObject::from(ua::EventFilter{}), std::nullopt, &event_tree());
  ASSERT_TRUE(none.result && none.filter);
  EXPECT_FALSE(none.result->select_clause_results);

  // More select clauses than the bound fail the filter; as many as it allows pass.
  ua::EventFilter many;
  many.select_clauses = std::vector<ua::SimpleAttributeOperand>(3, event_field("Severity"));
  EXPECT_EQ(ts::parse_monitoring_filter(ua::ExtensionObject::from(many), std::nullopt, &event_tree(), 2).filter.error(),
            StatusCode::BadEventFilterInvalid);
  EXPECT_TRUE(ts::parse_monitoring_filter(ua::ExtensionObject::from(many), std::nullopt, &event_tree(), 3).filter);

  // A where clause that fails fails the filter, with its result kept for the client.
  ua::EventFilter bad = severity_above(1);
  (*bad.where_clause.elements)[0].filter_operands->pop_back();
  // Dropping the literal leaves GreaterThan with one operand, so the where clause cannot be
  // evaluated.
  auto failed = ts::parse_monitoring_filter(ua::ExtensionObject::from(bad), std::nullopt, &event_tree());
  ASSERT_TRUE(failed.result);
  EXPECT_FALSE(failed.filter);
}

TEST(EventItems, WhereClauseAndServerObjectDecideWhoReceives) {
  Fixture f;
  auto on_tank = f.watch_events(kTank, severity_above(400));
  auto on_server = f.watch_events(kServer, severity_above(400));
  EXPECT_EQ(f.queued(on_tank), 0u);  // event items take no first value

  // 500 is above 400, so this one event is queued twice: on the tank's item and on the Server's.
  f.cache.notify_events(kTank, event(500), event_tree());
  EXPECT_EQ(f.queued(on_tank), 1u);
  EXPECT_EQ(f.queued(on_server), 1u);
  auto fields = f.last_fields(on_tank);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0], ua::Variant(std::uint16_t{500}));

  // 100 fails the where clause, so the count stays at 1.
  f.cache.notify_events(kTank, event(100), event_tree());
  EXPECT_EQ(f.queued(on_tank), 1u);

  // The sharing goes one way: an event of the Server object does not reach the tank's item.
  f.cache.notify_events(kServer, event(600), event_tree());
  EXPECT_EQ(f.queued(on_tank), 1u);
  EXPECT_EQ(f.queued(on_server), 2u);

  // Data changes never reach event items; disabled items ignore events.
  f.cache.data_notifier().notify(kTank, 12, ua::DataValue(ua::Variant(1.0)));
  std::vector<std::uint32_t> ids{on_tank};
  ASSERT_TRUE(f.cache.set_monitoring_mode(1, f.subscription, ua::MonitoringMode::Disabled, ids));
  // 700 would pass the where clause. Only the tank's item is disabled, so the Server's item still
  // gains its third event.
  f.cache.notify_events(kTank, event(700), event_tree());
  EXPECT_EQ(f.queued(on_tank), 1u);
  EXPECT_EQ(f.queued(on_server), 3u);
}

// What a full event queue keeps and where it says it discarded some, as the client gets it: "O"
// for the overflow event, otherwise the event's severity. Each row takes 7 events, is read, then
// takes 7 more: every run of discards says so once, in its own place.
TEST(EventQueuesTellTheirOverflow, WhereTheDiscardedWereOnceARunUntilRead) {
  // The overflow event comes on top of the queue size and stands where the loss was. With a queue
  // of 3 and events 1 to 7, dropping the oldest gives "O 5 6 7", dropping the newest "1 2 3 O".
  const struct {
    const char* name;
    std::uint32_t queue;
    bool discard_oldest;
    const char* first;
    const char* second;
  } cases[] = {
      {"room for all", 10, true, "1 2 3 4 5 6 7", "8 9 10 11 12 13 14"},
      {"the oldest go", 3, true, "O 5 6 7", "O 12 13 14"},
      {"the newest go", 3, false, "1 2 3 O", "8 9 10 O"},
      {"a queue of one, the oldest go", 1, true, "O 7", "O 14"},
      {"a queue of one, the newest go", 1, false, "1 O", "8 O"},
  };
  ua::EventFilter filter;
  filter.select_clauses = std::vector<ua::SimpleAttributeOperand>{event_field("EventType"), event_field("Severity")};
  auto parsed = ts::parse_monitoring_filter(ua::ExtensionObject::from(filter), std::nullopt, &event_tree());
  ASSERT_TRUE(parsed.filter.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::CreateMonitoredItem r;
    r.id = 1;
    r.item_to_monitor.node_id = kServer;
    r.item_to_monitor.attribute_id = ua::AttributeId::EventNotifier;
    r.queue_size = c.queue;
    r.discard_oldest = c.discard_oldest;
    // Copied, not moved, because each row uses the same parsed filter.
    r.filter = *parsed.filter;
    r.status = StatusCode::Good;
    ts::MonitoredItem item(r, kNow);
    ts::SequenceCounter sequence;
    // Lives outside the lambda so that numbering continues: the first run sends 1 to 7, the second
    // 8 to 14.
    std::uint16_t severity = 0;
    auto run = [&] {
      for (int i = 0; i < 7; ++i) item.queue_event(*item.select_fields(event(++severity)));
      ts::CollectState out;
      out.now = kNow;
      out.sequence = &sequence;
      // Collecting empties the queue, so the second run starts fresh and must report its own
      // discards.
      item.collect_notifications(out, false);
      std::string got;
      for (const auto& e : out.events) {
        // value_or returns a temporary, which this const reference keeps alive for the loop body.
        const auto& fields = e.event_fields.value_or(std::vector<ua::Variant>{});
        if (fields.size() != 2) return std::string("an event without its two fields");
        const auto* type = fields[0].get_if<ua::NodeId>();
        const auto* level = fields[1].get_if<std::uint16_t>();
        if (!got.empty()) got += ' ';
        // The type is checked before the severity, so an overflow event shows as "O" whatever its
        // severity field holds.
        if (type && *type == ua::NodeId(0, tn::event_type_ids::kEventQueueOverflowEventType))
          got += 'O';
        else
          got += level ? std::to_string(*level) : std::string("?");
      }
      return got;
    };
    EXPECT_EQ(run(), c.first);
    EXPECT_TRUE(item.queue().empty());
    EXPECT_EQ(run(), c.second);
  }
}

}  // namespace sub_event_test
