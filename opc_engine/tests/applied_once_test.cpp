// A notification message applied once per subscription whichever answer brings it, at the
// notifiers themselves: the Publish answer and the probe's Republish of the same message, an
// answer late behind the ones after it, and its fetch's answer. Events keep their order behind a
// gap that a late answer fills.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include <asio/io_context.hpp>

#include "alarms/alarms.hpp"
#include "subscriptions/notifier.hpp"

namespace opc_engine::detail::applied_once_test {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnwick_types;

constexpr ConnId kConn{1};
constexpr SubId kSub{3};

std::shared_ptr<EngineShared> one_connection() {
  auto shared = std::make_shared<EngineShared>();
  ConnectionRecord rec;
  rec.conn = kConn;
  rec.state = ConnState::Connected;
  SubscriptionRecord s;
  s.sub = kSub;
  s.timeline_limit = 100;
  ItemRecord item;
  item.handle = ItemHandle{1};
  item.chart_limit = 100;
  s.items.push_back(item);
  s.rebuild_index();
  rec.subscriptions.push_back(std::move(s));
  EventSubscriptionRecord es;
  es.sub = kSub;
  rec.event_subscriptions.push_back(es);
  shared->records.push_back(std::move(rec));
  return shared;
}

EngineNotification data(std::uint32_t seq, double x) {
  EngineNotification n;
  n.sequence_number = seq;
  n.carries = true;
  DataValue v;
  v.value = EngineValue(EngineScalar(x));
  n.data_changes.push_back(ItemNotification{1, v});
  return n;
}

// Sequence numbers of the timeline, as applied, a republished one marked "r".
std::string timeline(EngineShared& shared) {
  std::string out;
  for (const auto& p : shared.records[0].subscriptions[0].timeline) {
    out += fmt::format("{}{}{} ", p.sequence_number, p.republished ? "r" : "", p.kind == PublishKind::KeepAlive ? "k" : "");
  }
  return out;
}

TEST(AMessageOfADataSubscription, IsAppliedOnceWhicheverAnswerBringsIt) {
  auto shared = one_connection();
  auto queue = std::make_shared<RepublishQueue>();
  SubscriptionNotifier n(shared, queue, kConn, kSub, 60s);
  n.on_data_change(data(1, 1.0));
  n.on_data_change(data(3, 3.0));
  ASSERT_TRUE(queue->pending(2)) << "the gap is fetched again";
  EXPECT_TRUE(n.awaits(2));
  n.on_data_change(data(2, 2.0));
  EXPECT_FALSE(n.awaits(2)) << "its own Publish answer came late and filled it: it is not fetched";
  EXPECT_FALSE(n.settle(2)) << "the fetch's answer, had it been out, is dropped";
  n.on_data_change(data(2, 2.0));
  n.probed(data(3, 3.0));
  n.probed(data(4, 4.0));
  n.on_data_change(data(4, 4.0));
  EngineNotification keep_alive;
  keep_alive.sequence_number = 5;
  n.on_data_change(keep_alive);
  n.on_data_change(keep_alive);
  EXPECT_EQ(timeline(*shared), "1 3 2 4r 5k 5k ") << "keep-alives have no number of their own";
  EXPECT_EQ(shared->records[0].subscriptions[0].items[0].notifications, 4u);
  EXPECT_EQ(shared->records[0].subscriptions[0].republished_count, 1u);
  EXPECT_EQ(shared->records[0].subscriptions[0].unfetched_count, 0u);

  // A gap the queue takes no more (its task ended) is counted lost; its answer, late, is a repeat.
  queue->close();
  n.on_data_change(data(7, 7.0));
  EXPECT_EQ(shared->records[0].subscriptions[0].unfetched_count, 2u);
  EXPECT_FALSE(n.awaits(6));
  n.on_data_change(data(6, 6.0));
  EXPECT_EQ(timeline(*shared), "1 3 2 4r 5k 5k 7 ");
}

// An event field list of the filter below: its Message.
tt::EventFieldList event(const char* message) {
  tt::EventFieldList e;
  e.event_fields = std::vector<tt::Variant>{tt::Variant(tt::NodeId(0, 2041U)),
                                            tt::Variant(tt::LocalizedText(tt::UAString(""), tt::UAString(message)))};
  return e;
}
const std::vector<EventField> kFields = {EventField::EventType, EventField::Message};

// One message as the adapter hands it over: its lists (if any), then the message.
void deliver(EventSubscriptionNotifier& n, std::uint32_t seq, std::vector<const char*> messages,
             std::uint32_t lost_bodies = 0) {
  std::vector<tt::EventFieldList> lists;
  for (const auto* m : messages) lists.push_back(event(m));
  if (!lists.empty()) n.on_event_lists(seq, std::move(lists), tt::EncodingContext());
  EngineNotification done;
  done.sequence_number = seq;
  done.carries = true;
  done.lost_bodies = lost_bodies;
  n.on_data_change(done);
}

TEST(AMessageOfAnEventSubscription, IsAppliedOnceAndEventsKeepTheirOrderBehindAGapItFills) {
  struct Case {
    const char* what;
    std::function<void(EventSubscriptionNotifier&)> arrive;
    const char* log;
    std::uint32_t lost = 0;
  };
  const Case cases[] = {
      {"the same message answered twice (its Publish and the probe's Republish)",
       [](EventSubscriptionNotifier& n) {
         deliver(n, 1, {"a"});
         deliver(n, 2, {"b", "c"});
         deliver(n, 2, {"b", "c"});
         deliver(n, 1, {"a"});
       },
       "a b c "},
      {"a Publish answer late behind the next message fills its place before its fetch",
       [](EventSubscriptionNotifier& n) {
         deliver(n, 1, {"a"});
         deliver(n, 3, {"c"});
         deliver(n, 4, {"d"});
         deliver(n, 2, {"b"});
         deliver(n, 2, {"b"});
       },
       "a b c d "},
      {"a late answer without events lets the ones behind it go",
       [](EventSubscriptionNotifier& n) {
         deliver(n, 1, {"a"});
         deliver(n, 3, {"c"});
         deliver(n, 2, {});
       },
       "a c "},
      {"a late answer with a body that could not be read tells the loss in its place",
       [](EventSubscriptionNotifier& n) {
         deliver(n, 1, {"a"});
         deliver(n, 3, {"c"});
         deliver(n, 2, {"b"}, 1);
       },
       "a b c ", 1},
      {"made anew: numbers start again, and nothing of the old one waits",
       [](EventSubscriptionNotifier& n) {
         deliver(n, 1, {"a"});
         deliver(n, 3, {"c"});
         n.on_recreated();
         deliver(n, 1, {"x"});
         deliver(n, 2, {"y"});
       },
       "a c x y "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto shared = one_connection();
    auto notifier = std::make_shared<EventSubscriptionNotifier>(shared, kConn, kSub, std::weak_ptr<EventSubscriptions>{},
                                                                io.get_executor());
    ASSERT_TRUE(notifier->start(kFields, kFields).empty());
    // Each fetch of a gap runs only once the answers above have come.
    c.arrive(*notifier);
    io.run_for(2s);
    std::string log;
    for (const auto& e : shared->records[0].events) log += e.message + " ";
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(shared->records[0].event_subscriptions[0].lost_messages, c.lost);
    EXPECT_EQ(shared->records[0].event_subscriptions[0].events_lost, c.lost) << "a gap filled is no loss";
  }
}

}  // namespace
}  // namespace opc_engine::detail::applied_once_test
