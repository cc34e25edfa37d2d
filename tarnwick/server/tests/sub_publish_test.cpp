// Publishing through the cache: Publish bound, acknowledgements, priorities, timeouts, expiry,
// data changes through a notifier, deletion and transfer.

#include <limits>

#include <gtest/gtest.h>

#include "heap_figures.hpp"
#include "sub_fixture.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace sub_publish_test {

namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
using ua::StatusCode;
using sub_test::ack;
using sub_test::kNow;
using sub_test::kStart;

namespace {

// The certificate is empty and the token alone identifies a named user, so two calls with the same
// token count as one user in a transfer.
ts::SessionKey user(std::string token) { return ts::SessionKey{std::move(token), {}, 3}; }

// Collects answers in order of arrival. The sink captures this object's address, so the object
// must neither move nor go away while the cache may still call it.
struct Answers {
  std::vector<ts::PublishAnswer> got;
  ts::PublishSink sink() {
    return [this](ts::PublishAnswer a) { got.push_back(std::move(a)); };
  }
  StatusCode fault(std::size_t i) const { return std::get<ts::PublishFault>(got.at(i)).status; }
  // The reference points into the vector and may dangle once another answer arrives, so copy the
  // response if it is needed longer.
  const ua::PublishResponse& response(std::size_t i) const { return std::get<ua::PublishResponse>(got.at(i)); }
};

// The handle comes back in the answer and tells which request was served. With no acknowledgements
// the field stays absent instead of holding an empty array.
ua::PublishRequest publish(std::uint32_t handle, std::uint32_t timeout_ms = 10000,
                           std::vector<ua::SubscriptionAcknowledgement> acks = {}) {
  ua::PublishRequest r;
  r.request_header.request_handle = handle;
  r.request_header.timeout_hint = timeout_ms;
  if (!acks.empty()) r.subscription_acknowledgements = std::move(acks);
  return r;
}

// limits is declared before cache because members are initialised in that order and the cache is
// built from it. Tests that need other bounds build their own cache or use the second constructor.
struct Fixture {
  ts::SubscriptionServiceLimits limits = [] {
    ts::SubscriptionServiceLimits l;
    // Subscriptions made here run at 100 ms, so one tick of the helper below is one publishing
    // cycle. With one subscription the bound of 2 waiting requests applies before the total of 4.
    l.min_publishing_interval_ms = 100;
    l.max_pending_publish_requests = 4;
    l.max_publish_requests_per_subscription = 2;
    return l;
  }();
  ts::SubscriptionCache cache{limits};
  std::uint32_t session = 1;

  Fixture() = default;
  explicit Fixture(const ts::SubscriptionServiceLimits& l) : limits(l), cache(l) {}

  // The default lifetime of 15 is three times the keep-alive count of 5, the least ratio the cache
  // accepts, so neither count is revised. value() throws if the creation is refused.
  std::uint32_t subscribe(std::uint8_t priority = 0, std::uint32_t keep_alive = 5, std::uint32_t lifetime = 15,
                          std::uint32_t on_session = 1) {
    ua::CreateSubscriptionRequest r;
    r.requested_publishing_interval = 100;
    r.requested_max_keep_alive_count = keep_alive;
    r.requested_lifetime_count = lifetime;
    r.publishing_enabled = true;
    r.priority = priority;
    return cache.create_subscription(on_session, user("alice"), r, kStart).value().subscription_id;
  }

  // The item id doubles as client handle, so a notification can be traced to its item. The session
  // must own the subscription. The initial value 0.0 is what the item's first message carries. The
  // expectation covers the call as a whole; an item's own outcome is written to its record's
  // status.
  std::uint32_t watch(std::uint32_t subscription, ua::NodeId node, std::uint32_t on_session = 1) {
    ts::CreateMonitoredItem r;
    r.id = cache.next_monitored_item_id();
    r.subscription_id = subscription;
    r.item_to_monitor.node_id = std::move(node);
    r.client_handle = r.id;
    r.queue_size = 10;
    r.status = StatusCode::Good;
    r.initial_value = ua::DataValue(ua::Variant(0.0));
    std::vector<ts::CreateMonitoredItem> records{r};
    EXPECT_TRUE(cache.add_monitored_items(on_session, subscription, records, kNow));
    return r.id;
  }

  // One timer tick per publishing interval.
  void ticks(int n, int& step) {
    // The caller carries step, so successive calls move on in time: with step at 1, two ticks fall
    // at 200 and 300 ms. The wall-clock argument stays fixed, because cycles and timeouts follow
    // the second one.
    for (int i = 0; i < n; ++i) cache.periodic_tick(kNow, kStart + std::chrono::milliseconds(100 * ++step));
  }
};

// A keep-alive has no notification data and counts as 0, as does a message whose first
// notification is of another type.
std::size_t data_count(const ua::NotificationMessage& m) {
  if (!m.notification_data) return 0;
  const auto* dc = m.notification_data->at(0).as<ua::DataChangeNotification>();
  return dc && dc->monitored_items ? dc->monitored_items->size() : 0;
}

}  // namespace

TEST(Publish, WithoutRecordOrSubscriptionIsRefused) {
  Fixture f;
  Answers a;
  f.cache.enqueue_publish_request(9, kNow, kStart, publish(1), a.sink());
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.fault(0), StatusCode::BadNoSubscription);

  auto id = f.subscribe();
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(2), a.sink());
  // Request 2 was accepted while the subscription existed. Losing the last subscription must not
  // leave it waiting, so by the next tick it has its refusal.
  ASSERT_TRUE(f.cache.delete_subscriptions(1, std::vector<std::uint32_t>{id}));
  f.cache.periodic_tick(kNow, kStart);
  ASSERT_EQ(a.got.size(), 2u);
  EXPECT_EQ(a.fault(1), StatusCode::BadNoSubscription);
}

TEST(Publish, BoundFailsTheOldestWaitingRequest) {
  // A = 4, B = 2, one subscription: two requests wait, a third pushes out the oldest.
  Fixture f;
  auto id = f.subscribe();
  Answers a;
  int step = 0;
  f.ticks(1, step);  // Creating -> Normal
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(1), a.sink());
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(2), a.sink());
  // The initial value went out on the first request.
  ASSERT_EQ(a.got.size(), 0u);
  // The subscription has no items, so this cycle sends a keep-alive, and it uses the oldest
  // request, handle 1.
  f.ticks(1, step);
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.response(0).response_header.request_handle, 1u);
  EXPECT_EQ(a.response(0).subscription_id, id);
  // Request 2 still waits. Request 3 fills the bound of two, and request 4 pushes out request 2
  // and waits in its place.
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(3), a.sink());
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(4), a.sink());
  ASSERT_EQ(a.got.size(), 2u);
  EXPECT_EQ(a.fault(1), StatusCode::BadTooManyPublishRequests);
  EXPECT_EQ(std::get<ts::PublishFault>(a.got[1]).request_handle, 2u);
}

TEST(Publish, AcknowledgementResultsAndRepublish) {
  Fixture f;
  auto s = f.subscribe();
  f.watch(s, ua::NodeId(2, 10));
  Answers a;
  int step = 0;
  f.ticks(1, step);
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(1), a.sink());
  f.ticks(1, step);
  ASSERT_EQ(a.got.size(), 1u);
  // Until this number is acknowledged, its message stays available, as the list and the first
  // republish show. A number that was not sent and an unknown subscription give different errors.
  const auto seq = a.response(0).notification_message.sequence_number;
  EXPECT_EQ(a.response(0).available_sequence_numbers, (std::vector<std::uint32_t>{seq}));
  EXPECT_EQ(f.cache.republish(1, s, seq).value().sequence_number, seq);
  EXPECT_EQ(f.cache.republish(1, s, seq + 7).error(), StatusCode::BadMessageNotAvailable);
  EXPECT_EQ(f.cache.republish(1, 999, seq).error(), StatusCode::BadSubscriptionIdInvalid);

  // The three acknowledgements name a retained message, an unknown number and an unknown
  // subscription. Their results come in the same order, in the answer to the request that carried
  // them.
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(2, 10000, {ack(s, seq), ack(s, 99), ack(777, 1)}),
                                  a.sink());
  // No new data arrives, so the second request waits for a keep-alive, due after 5 quiet cycles;
  // the loop runs at least that many.
  f.ticks(f.limits.default_keep_alive_count + 5, step);
  ASSERT_EQ(a.got.size(), 2u);
  EXPECT_EQ(a.response(1).results, (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadSequenceNumberUnknown,
                                                            StatusCode::BadSubscriptionIdInvalid}));
  EXPECT_EQ(f.cache.republish(1, s, seq).error(), StatusCode::BadMessageNotAvailable);
  // Keep-alives are never retained.
  EXPECT_FALSE(a.response(1).available_sequence_numbers.has_value());
}

TEST(Publish, HigherPriorityIsServedFirstAndTimeoutsAnswerBadTimeout) {
  Fixture f;
  auto low = f.subscribe(1);
  auto high = f.subscribe(200);
  f.watch(low, ua::NodeId(2, 1));
  f.watch(high, ua::NodeId(2, 2));
  Answers a;
  int step = 0;
  f.ticks(1, step);
  // Both subscriptions have an initial value ready but there is one request, so priority 200 wins
  // although the other was created first.
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(1), a.sink());
  f.ticks(1, step);
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.response(0).subscription_id, high);

  Fixture g;
  g.subscribe();
  Answers b;
  // The first keep-alive answers at once; the next request waits in vain.
  g.cache.enqueue_publish_request(1, kNow, kStart, publish(4), b.sink());
  g.cache.periodic_tick(kNow, kStart + std::chrono::milliseconds(100));
  ASSERT_EQ(b.got.size(), 1u);
  // Queued at 100 ms with a hint of 100 ms, the request runs out at 200 ms. The tick at exactly
  // 200 leaves it waiting, and the one at 201 answers it.
  g.cache.enqueue_publish_request(1, kNow, kStart + std::chrono::milliseconds(100), publish(5, 100), b.sink());
  g.cache.periodic_tick(kNow, kStart + std::chrono::milliseconds(200));
  EXPECT_EQ(b.got.size(), 1u);
  g.cache.periodic_tick(kNow, kStart + std::chrono::milliseconds(201));
  ASSERT_EQ(b.got.size(), 2u);
  EXPECT_EQ(b.fault(1), StatusCode::BadTimeout);
}

TEST(Publish, DataChangesReachOnlyWatchersOfThatNodeAndAttribute) {
  Fixture f;
  auto s1 = f.subscribe();
  auto s2 = f.subscribe(0, 5, 15, 2);
  f.watch(s1, ua::NodeId(2, 5));
  f.watch(s2, ua::NodeId(2, 5), 2);
  f.watch(s1, ua::NodeId(2, 6));
  Answers a1, a2;
  int step = 0;
  f.ticks(1, step);
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(1), a1.sink());
  f.cache.enqueue_publish_request(2, kNow, kStart, publish(1), a2.sink());
  f.ticks(1, step);  // initial values
  {
    // Node 99 has no item, and node 6 is notified for attribute 12 while its item watches 13, the
    // Value attribute. Session 1 therefore gets one value; ignoring the attribute would make it
    // two.
    auto n = f.cache.data_notifier();
    n.notify_value(ua::NodeId(2, 5), ua::DataValue(ua::Variant(1.5)));
    n.notify_value(ua::NodeId(2, 99), ua::DataValue(ua::Variant(2.5)));
    n.notify(ua::NodeId(2, 6), 12, ua::DataValue(ua::Variant(3.5)));
  }
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(2), a1.sink());
  f.cache.enqueue_publish_request(2, kNow, kStart, publish(2), a2.sink());
  f.ticks(1, step);
  ASSERT_EQ(a1.got.size(), 2u);
  ASSERT_EQ(a2.got.size(), 2u);
  EXPECT_EQ(data_count(a1.response(1).notification_message), 1u);
  EXPECT_EQ(data_count(a2.response(1).notification_message), 1u);
}

// A caller's kept place of a node is checked against the node on every use: once the node's last
// item went and its place went to another node, a value for the first node reaches nobody.
TEST(Publish, AKeptPlaceOfANodeThatLostItsItemsDoesNotReachTheNodeNowThere) {
  Fixture f;
  auto s = f.subscribe();
  const ua::NodeId first(2, 5), second(2, 6);
  auto item = f.watch(s, first);
  Answers a;
  int step = 0;
  f.ticks(1, step);
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(1), a.sink());
  f.ticks(1, step);  // initial value
  // The first notify_at looks the node up and stores the place it found in kept, for the caller to
  // pass in again with the next value.
  std::uint32_t kept = ts::DataNotifier::kNoWatch;
  f.cache.data_notifier().notify_at(kept, first, 13, ua::DataValue(ua::Variant(1.5)));
  ASSERT_NE(kept, ts::DataNotifier::kNoWatch);

  // Deleting the item also discards the value 1.5 still in its queue, so that value cannot turn up
  // in the later count.
  ASSERT_TRUE(f.cache.delete_monitored_items(1, s, std::vector<std::uint32_t>{item}));
  f.watch(s, second);  // takes the freed place
  // Item ids are handed out in sequence, so the item just made is item + 1. Its presence in the
  // index is checked before the stale place is tried.
  ASSERT_TRUE(f.cache.index_contains(second, 13, {s, item + 1}));
  // A place that no longer belongs to the node resets kept to kNoWatch.
  f.cache.data_notifier().notify_at(kept, first, 13, ua::DataValue(ua::Variant(2.5)));
  EXPECT_EQ(kept, ts::DataNotifier::kNoWatch);
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(2), a.sink());
  f.ticks(1, step);
  ASSERT_EQ(a.got.size(), 2u);
  // Only the second node's initial value: neither value of the first node went to its item.
  const auto& m = a.response(1).notification_message;
  ASSERT_EQ(data_count(m), 1u);
  const auto& only = m.notification_data->at(0).as<ua::DataChangeNotification>()->monitored_items->at(0);
  EXPECT_EQ(only.client_handle, item + 1);
  EXPECT_EQ(only.value.value, ua::Variant(0.0));
}

// What the index and the delivery keep for reuse follows the items there are now: a thousand items
// on a thousand nodes that got a value each and were deleted, before any publishing cycle, leave
// the heap where it was before them while their subscription stays.
TEST(Publish, DeletedItemsLeaveNoIndexOrDeliveryStorageBehind) {
  Fixture f;
  auto s = f.subscribe();
  auto node = [](std::uint32_t i) { return ua::NodeId(2, 1000 + i); };
  // 1.5 differs from the initial 0.0, so it passes change detection and takes up storage in the
  // queue of a watching item.
  auto change_all = [&](std::uint32_t n) {
    auto notifier = f.cache.data_notifier();
    for (std::uint32_t i = 0; i < n; ++i) notifier.notify_value(node(i), ua::DataValue(ua::Variant(1.5)));
  };
  // The tables reach their smallest working size with one item first.
  auto first = f.watch(s, node(0));
  change_all(1);
  ASSERT_TRUE(f.cache.delete_monitored_items(1, s, std::vector<std::uint32_t>{first}));
  const std::size_t start = server_test::live_heap_bytes();

  constexpr std::uint32_t kItems = 1000;
  {
    // The block frees this list of ids before the heap is measured again.
    std::vector<std::uint32_t> items;
    for (std::uint32_t i = 0; i < kItems; ++i) items.push_back(f.watch(s, node(i)));
    change_all(kItems);
    ASSERT_TRUE(f.cache.delete_monitored_items(1, s, items));
  }
  EXPECT_EQ(f.cache.index_size(), 0u);
  const std::size_t end = server_test::live_heap_bytes();
  // Slack for freed blocks in the allocator's per-thread cache, which count as in use (tens of
  // kilobytes in a fresh process); storage kept per item is some 200 bytes or more each.
  EXPECT_LT(end, start + 48 * 1024) << "live heap grew from " << start << " to " << end;

  // The subscription still takes new items and delivers to them.
  auto again = f.watch(s, node(7));
  Answers a;
  int step = 0;
  f.ticks(1, step);
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(1), a.sink());
  // Apart from node(7) the nodes have no item any more, so 999 of these values reach nobody.
  change_all(kItems);
  f.ticks(1, step);
  ASSERT_EQ(a.got.size(), 1u);
  const auto& m = a.response(0).notification_message;
  ASSERT_EQ(data_count(m), 2u);  // its initial value and the change
  EXPECT_EQ(m.notification_data->at(0).as<ua::DataChangeNotification>()->monitored_items->at(1).client_handle, again);
}

TEST(Publish, ExpiredSubscriptionLeavesNoIndexEntryAndGoesAfterItsLastMessage) {
  Fixture f;
  // With a lifetime of 3 and nobody publishing, the subscription expires after about three cycles,
  // well within the 10 ticks allowed below.
  auto s = f.subscribe(0, 1, 3);
  auto item = f.watch(s, ua::NodeId(2, 7));
  ASSERT_TRUE(f.cache.index_contains(ua::NodeId(2, 7), 13, {s, item}));
  int step = 0;
  std::vector<ts::MonitoredItemRef> closed;
  for (int i = 0; i < 10 && closed.empty(); ++i) {
    // A tick returns, by session, references to the items of the subscriptions it closed. They are
    // handed out at that moment and not again when the session ends.
    auto out = f.cache.periodic_tick(kNow, kStart + std::chrono::milliseconds(100 * ++step));
    for (auto& [session, refs] : out) closed.insert(closed.end(), refs.begin(), refs.end());
  }
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].monitored_item_id, item);
  EXPECT_EQ(f.cache.index_size(), 0u);
  // The closed subscription is no longer counted or indexed, yet the session's record keeps it
  // until its last message has gone out.
  EXPECT_EQ(f.cache.subscription_count(), 0u);

  // The BadTimeout change still goes out, then the subscription is gone.
  Answers a;
  // The status change is ready, so the answer comes within this call, without a tick. The tick
  // further down then clears the record away.
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(1), a.sink());
  ASSERT_EQ(a.got.size(), 1u);
  const auto& m = a.response(0).notification_message;
  ASSERT_TRUE(m.notification_data);
  EXPECT_EQ(m.notification_data->at(0).as<ua::StatusChangeNotification>()->status, StatusCode::BadTimeout);
  f.cache.periodic_tick(kNow, kStart + std::chrono::milliseconds(100 * ++step));
  EXPECT_EQ(f.cache.get_session_subscriptions(1), nullptr);
}

TEST(Publish, EndedSessionFreesClosedSubscriptionsWithoutAnyPublish) {
  Fixture f;
  // With a lifetime of 3 this subscription expires within the 8 ticks below; the second one, with
  // 15, is still open then.
  auto s = f.subscribe(0, 1, 3);
  f.watch(s, ua::NodeId(2, 8));
  auto open = f.subscribe();
  f.watch(open, ua::NodeId(2, 9));
  int step = 0;
  f.ticks(8, step);
  // Holding the record here allows its contents to be inspected after the cache has dropped it.
  auto record = f.cache.get_session_subscriptions(1);
  ASSERT_NE(record, nullptr);
  auto refs = f.cache.session_ended(1, kNow);
  EXPECT_EQ(refs.size(), 1u);  // the closed one handed its item out already
  EXPECT_EQ(f.cache.get_session_subscriptions(1), nullptr);
  EXPECT_EQ(f.cache.index_size(), 0u);
  EXPECT_EQ(f.cache.subscription_count(), 0u);
  std::lock_guard guard(record->mutex);
  EXPECT_TRUE(record->subs.subscriptions().empty());
}

TEST(SubscriptionServices, DeleteAnswersPerIdAndUnindexes) {
  Fixture f;
  EXPECT_EQ(f.cache.delete_subscriptions(1, std::vector<std::uint32_t>{1}).error(), StatusCode::BadNoSubscription);
  auto a = f.subscribe();
  auto b = f.subscribe();
  f.watch(a, ua::NodeId(2, 1));
  f.watch(b, ua::NodeId(2, 2));
  // Ids are handled in order: the first a is deleted, so the second a is as unknown as 4242 by
  // then. A good result also carries references to the items that went, here one.
  auto r = f.cache.delete_subscriptions(1, std::vector<std::uint32_t>{a, 4242, a, b}).value();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].first, StatusCode::Good);
  EXPECT_EQ(r[0].second.size(), 1u);
  EXPECT_EQ(r[1].first, StatusCode::BadSubscriptionIdInvalid);
  EXPECT_EQ(r[2].first, StatusCode::BadSubscriptionIdInvalid);
  EXPECT_EQ(r[3].first, StatusCode::Good);
  EXPECT_EQ(f.cache.index_size(), 0u);
}

TEST(SubscriptionServices, RevisionOfCreateAndModify) {
  Fixture f;
  f.limits.max_lifetime_count = 25;
  ts::SubscriptionCache cache(f.limits);
  ua::CreateSubscriptionRequest c;
  c.requested_publishing_interval = 100.5;
  c.requested_max_keep_alive_count = 10;
  c.requested_lifetime_count = 20;
  auto r = cache.create_subscription(1, user("u"), c, kStart).value();
  EXPECT_EQ(r.revised_max_keep_alive_count, 10u);
  // The lifetime must be at least three times the keep-alive count, and this outranks the maximum:
  // 20 was asked for and 3 * 10 = 30 is given, although max_lifetime_count is 25.
  EXPECT_EQ(r.revised_lifetime_count, 30u);
  EXPECT_EQ(r.revised_publishing_interval, 100.5);
  auto record = cache.get_session_subscriptions(1);
  // The answer reports 100.5 ms while the created subscription runs at 100. The modification below
  // keeps the fraction, as 100500 microseconds.
  EXPECT_EQ(record->subs.get_mut(r.subscription_id)->parameters().publishing_interval, std::chrono::milliseconds(100));

  // A keep-alive count of 0 selects the default, and an interval of 1 ms is raised to the minimum
  // of 100.
  c.requested_max_keep_alive_count = 0;
  c.requested_publishing_interval = 1;
  auto d = cache.create_subscription(1, user("u"), c, kStart).value();
  EXPECT_EQ(d.revised_max_keep_alive_count, f.limits.default_keep_alive_count);
  EXPECT_EQ(d.revised_publishing_interval, 100);

  ua::ModifySubscriptionRequest m;
  m.subscription_id = r.subscription_id;
  m.requested_publishing_interval = 100.5;
  m.requested_max_keep_alive_count = 2;
  EXPECT_TRUE(cache.modify_subscription(1, m));
  EXPECT_EQ(record->subs.get_mut(r.subscription_id)->parameters().publishing_interval, std::chrono::microseconds(100500));
  m.subscription_id = 999;
  // Session 1 has subscriptions but not 999, so the id is wrong; session 2 has none, which is a
  // different error for the same request.
  EXPECT_EQ(cache.modify_subscription(1, m).error(), StatusCode::BadSubscriptionIdInvalid);
  EXPECT_EQ(cache.modify_subscription(2, m).error(), StatusCode::BadNoSubscription);

  ua::SetPublishingModeRequest p;
  EXPECT_EQ(cache.set_publishing_mode(1, p).error(), StatusCode::BadNothingToDo);
  p.subscription_ids = std::vector<std::uint32_t>{r.subscription_id, 999};
  EXPECT_EQ(cache.set_publishing_mode(1, p).value(),
            (std::vector<StatusCode>{StatusCode::Good, StatusCode::BadSubscriptionIdInvalid}));

  f.limits.max_subscriptions_per_session = 2;
  ts::SubscriptionCache full(f.limits);
  full.create_subscription(1, user("u"), c, kStart).value();
  auto second = full.create_subscription(1, user("u"), c, kStart).value().subscription_id;
  EXPECT_EQ(full.create_subscription(1, user("u"), c, kStart).error(), StatusCode::BadTooManySubscriptions);
  // Ids are shared by the sessions and the refused creation used none up, so session 2 gets the
  // one right after the second.
  EXPECT_EQ(full.create_subscription(2, user("u"), c, kStart).value().subscription_id, second + 1);
}

TEST(SubscriptionServices, TransferChecksIdentityByCertificateBytes) {
  const std::vector<std::uint8_t> cert{0x30, 0x82, 0x01};
  // A key holds the user token, the certificate bytes and the security mode, 1 meaning none. A
  // named user is matched by token, so bob passes with different certificate bytes and without
  // security. An anonymous requester needs security and the owner's certificate bytes, which must
  // not be empty.
  struct Case {
    const char* name;
    ts::SessionKey owner, requester;
    StatusCode expected;
  } cases[] = {
      {"same user", {"bob", {}, 1}, {"bob", {9}, 1}, StatusCode::Good},
      {"other user", {"bob", {}, 3}, {"carol", {}, 3}, StatusCode::BadUserAccessDenied},
      {"anonymous, same certificate, signed", {"ANONYMOUS", cert, 2}, {"ANONYMOUS", cert, 2}, StatusCode::Good},
      {"anonymous, no security", {"ANONYMOUS", cert, 2}, {"ANONYMOUS", cert, 1}, StatusCode::BadUserAccessDenied},
      {"anonymous, other certificate", {"ANONYMOUS", cert, 3}, {"ANONYMOUS", {0x30}, 3}, StatusCode::BadUserAccessDenied},
      {"anonymous, no certificate", {"ANONYMOUS", {}, 3}, {"ANONYMOUS", {}, 3}, StatusCode::BadUserAccessDenied},
      {"anonymous owner, named requester", {"ANONYMOUS", cert, 3}, {"bob", cert, 3}, StatusCode::BadUserAccessDenied},
  };
  for (const auto& c : cases) {
    ts::SubscriptionCache cache;
    ua::CreateSubscriptionRequest create;
    auto id = cache.create_subscription(1, c.owner, create, kStart).value().subscription_id;
    ua::TransferSubscriptionsRequest t;
    t.subscription_ids = std::vector<std::uint32_t>{id, 4242};
    auto r = cache.transfer_subscriptions(2, c.requester, t).value();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status_code, c.expected) << c.name;
    EXPECT_EQ(r[1].status_code, StatusCode::BadSubscriptionIdInvalid) << c.name;
    const bool moved = c.expected == StatusCode::Good;
    // The subscription must be in exactly one of the two sessions. Both records exist after either
    // outcome: a refused requester has one, and the former owner keeps its own after its only
    // subscription moved.
    EXPECT_EQ(cache.get_session_subscriptions(2)->subs.get_mut(id) != nullptr, moved) << c.name;
    EXPECT_EQ(cache.get_session_subscriptions(1)->subs.get_mut(id) != nullptr, !moved) << c.name;
  }

  ts::SubscriptionServiceLimits small;
  small.max_subscriptions_per_call = 2;
  ts::SubscriptionCache cache(small);
  ua::TransferSubscriptionsRequest t;
  t.subscription_ids = std::vector<std::uint32_t>{1, 2, 3};
  EXPECT_EQ(cache.transfer_subscriptions(2, user("x"), t).error(), StatusCode::BadTooManyOperations);
}

TEST(SubscriptionServices, TransferWithInitialValuesResendsLastValues) {
  Fixture f;
  auto s = f.subscribe();
  f.watch(s, ua::NodeId(2, 3));
  Answers a;
  int step = 0;
  f.ticks(1, step);
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(1), a.sink());
  f.ticks(1, step);
  ASSERT_EQ(a.got.size(), 1u);
  ua::TransferSubscriptionsRequest t;
  t.subscription_ids = std::vector<std::uint32_t>{s};
  // The initial value was delivered before the transfer but not acknowledged, so its number is
  // listed in the result below. No new value has been written since, so the one session 2 receives
  // first comes from this flag.
  t.send_initial_values = true;
  auto r = f.cache.transfer_subscriptions(2, user("alice"), t).value();
  ASSERT_EQ(r[0].status_code, StatusCode::Good);
  EXPECT_EQ(r[0].available_sequence_numbers, (std::vector<std::uint32_t>{a.response(0).notification_message.sequence_number}));
  // Session 1 has no request waiting, so its notice of the transfer adds no answer here and the
  // next one belongs to session 2.
  f.cache.enqueue_publish_request(2, kNow, kStart, publish(2), a.sink());
  f.ticks(1, step);
  ASSERT_EQ(a.got.size(), 2u);
  EXPECT_EQ(data_count(a.response(1).notification_message), 1u);
  // Values keep flowing to the moved subscription.
  f.cache.data_notifier().notify_value(ua::NodeId(2, 3), ua::DataValue(ua::Variant(4.0)));
  f.cache.enqueue_publish_request(2, kNow, kStart, publish(3), a.sink());
  f.ticks(1, step);
  ASSERT_EQ(a.got.size(), 3u);
  EXPECT_EQ(data_count(a.response(2).notification_message), 1u);
}

TEST(MonitoredItemServices, SetModeAndDeleteAnswerPerIdAndKeepTheIndexInStep) {
  Fixture f;
  std::vector<std::uint32_t> one{1};
  EXPECT_EQ(f.cache.set_monitoring_mode(1, 1, ua::MonitoringMode::Disabled, one).error(), StatusCode::BadNoSubscription);
  auto s = f.subscribe();
  auto other = f.subscribe(0, 5, 15, 2);
  auto a = f.watch(s, ua::NodeId(2, 1));
  // This subscription exists but belongs to session 2, so for session 1 it is as invalid as an
  // unknown one.
  EXPECT_EQ(f.cache.delete_monitored_items(1, other, one).error(), StatusCode::BadSubscriptionIdInvalid);

  std::vector<std::uint32_t> ids{a, 4242};
  auto r = f.cache.set_monitoring_mode(1, s, ua::MonitoringMode::Disabled, ids).value();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, StatusCode::Good);
  EXPECT_EQ(r[0].second.node_id, ua::NodeId(2, 1));
  EXPECT_EQ(r[1].first, StatusCode::BadMonitoredItemIdInvalid);

  // A disabled item receives nothing.
  Answers answers;
  int step = 0;
  // watch gave the item an initial value before it was disabled, so the counts of 0 also show that
  // disabling clears what was queued.
  f.ticks(1, step);
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(1), answers.sink());
  f.ticks(1, step);
  f.cache.data_notifier().notify_value(ua::NodeId(2, 1), ua::DataValue(ua::Variant(8.0)));
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(2), answers.sink());
  f.ticks(1, step);
  for (std::size_t i = 0; i < answers.got.size(); ++i)
    EXPECT_EQ(data_count(answers.response(i).notification_message), 0u);

  std::vector<std::uint32_t> twice{a, a};
  auto d = f.cache.delete_monitored_items(1, s, twice).value();
  EXPECT_EQ(d[0].first, StatusCode::Good);
  EXPECT_EQ(d[1].first, StatusCode::BadMonitoredItemIdInvalid);
  EXPECT_EQ(f.cache.index_size(), 0u);
  // The fallback of 99 makes an absent count fail the check instead of passing as 0.
  EXPECT_EQ(f.cache.monitored_item_count(1, s).value_or(99), 0u);
}

TEST(MonitoredItemServices, ModifyReportsRevisedValuesAndRefusalsLeaveTheItem) {
  Fixture f;
  auto s = f.subscribe();
  auto a = f.watch(s, ua::NodeId(2, 1));
  std::vector<ua::MonitoredItemModifyRequest> requests(3);
  requests[0].monitored_item_id = a;
  requests[0].requested_parameters.sampling_interval = 10;  // below the minimum
  requests[0].requested_parameters.queue_size = 5;
  // This request names the same item, after the first was applied. It is refused, so its answer
  // repeats the settings the first one left, a queue of 5 and the minimum sampling interval, and
  // not the 1000 ms asked for here.
  requests[1].monitored_item_id = a;
  ua::DataChangeFilter bad;
  bad.deadband_type = 2;  // percent without a range
  bad.deadband_value = 10;
  requests[1].requested_parameters.filter = ua::ExtensionObject::from(bad);
  requests[1].requested_parameters.sampling_interval = 1000;
  requests[2].monitored_item_id = 4242;
  auto u = f.cache.modify_monitored_items(1, s, ua::TimestampsToReturn::Source, requests).value();
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].status, StatusCode::Good);
  EXPECT_EQ(u[0].sampling_interval, f.limits.min_sampling_interval_ms);
  EXPECT_EQ(u[0].queue_size, 5u);
  EXPECT_EQ(u[1].status, StatusCode::BadDeadbandFilterInvalid);
  EXPECT_EQ(u[1].sampling_interval, f.limits.min_sampling_interval_ms);
  EXPECT_EQ(u[1].queue_size, 5u);
  EXPECT_EQ(u[2].status, StatusCode::BadMonitoredItemIdInvalid);
  EXPECT_EQ(u[2].queue_size, 0u);
  EXPECT_EQ(f.cache.modify_monitored_items(1, s, ua::TimestampsToReturn::Invalid, requests).error(),
            StatusCode::BadTimestampsToReturnInvalid);
}

namespace {

// BadUnexpectedError stands for other content, including a second notification beside the status
// change. The tests below do not expect that code, so it cannot pass for a real result.
ua::StatusCode status_change(const ua::NotificationMessage& m) {
  if (!m.notification_data || m.notification_data->size() != 1) return StatusCode::BadUnexpectedError;
  const auto* change = m.notification_data->at(0).as<ua::StatusChangeNotification>();
  return change ? change->status : StatusCode::BadUnexpectedError;
}

}  // namespace

TEST(SubscriptionServices, TransferTellsTheFormerOwnerOnItsWaitingOrNextPublish) {
  Fixture f;
  auto s = f.subscribe();
  f.watch(s, ua::NodeId(2, 3));
  Answers a;
  int step = 0;
  f.ticks(1, step);
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(1), a.sink());
  f.ticks(1, step);
  ASSERT_EQ(a.got.size(), 1u);
  const auto first = a.response(0).notification_message.sequence_number;
  // The initial value has already been sent, so this request stays waiting and is there to carry
  // the notice.
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(2), a.sink());
  ASSERT_EQ(a.got.size(), 1u);

  // The owner's waiting request carries the notice at once; it is not kept for retransmission.
  ua::TransferSubscriptionsRequest t;
  t.subscription_ids = std::vector<std::uint32_t>{s};
  auto instant = kStart + std::chrono::milliseconds(100 * step);
  ASSERT_EQ(f.cache.transfer_subscriptions(2, user("alice"), t, kNow, instant).value()[0].status_code, StatusCode::Good);
  ASSERT_EQ(a.got.size(), 2u);
  // A copy: later answers grow `a.got` and would leave a reference dangling.
  const ua::PublishResponse notice = a.response(1);
  EXPECT_EQ(notice.response_header.request_handle, 2u);
  EXPECT_EQ(notice.subscription_id, s);
  EXPECT_EQ(status_change(notice.notification_message), StatusCode::GoodSubscriptionTransferred);
  EXPECT_FALSE(notice.available_sequence_numbers);
  // Session 1 no longer owns the subscription, so asking for the notice again fails on the id, not
  // on the sequence number.
  EXPECT_EQ(f.cache.republish(1, s, notice.notification_message.sequence_number).error(),
            StatusCode::BadSubscriptionIdInvalid);

  // The new owner's numbering goes on without a gap.
  f.cache.data_notifier().notify_value(ua::NodeId(2, 3), ua::DataValue(ua::Variant(4.0)));
  f.cache.enqueue_publish_request(2, kNow, kStart, publish(3), a.sink());
  f.ticks(1, step);
  ASSERT_EQ(a.got.size(), 3u);
  EXPECT_EQ(a.response(2).subscription_id, s);
  EXPECT_EQ(data_count(a.response(2).notification_message), 1u);
  // The notice took the next sequence number without using it up, so the new owner's message
  // carries the same one. If first is 1, both are 2.
  EXPECT_EQ(a.response(2).notification_message.sequence_number, first + 1);
  EXPECT_EQ(notice.notification_message.sequence_number, first + 1);

  // A former owner with no request waiting, and no subscription left, gets the notice on its next
  // Publish rather than BadNoSubscription.
  instant = kStart + std::chrono::milliseconds(100 * step);
  ASSERT_EQ(f.cache.transfer_subscriptions(3, user("alice"), t, kNow, instant).value()[0].status_code, StatusCode::Good);
  EXPECT_EQ(a.got.size(), 3u);
  f.ticks(1, step);
  // The notice is delivered within this call, and once: the publish after it is refused, because
  // session 2 has nothing left to wait for.
  f.cache.enqueue_publish_request(2, kNow, kStart + std::chrono::milliseconds(100 * step), publish(4), a.sink());
  ASSERT_EQ(a.got.size(), 4u);
  EXPECT_EQ(status_change(a.response(3).notification_message), StatusCode::GoodSubscriptionTransferred);
  f.cache.enqueue_publish_request(2, kNow, kStart + std::chrono::milliseconds(100 * step), publish(5), a.sink());
  ASSERT_EQ(a.got.size(), 5u);
  EXPECT_EQ(a.fault(4), StatusCode::BadNoSubscription);

  // An unclaimed notice lapses with the default publish timeout and takes the record with it.
  instant = kStart + std::chrono::milliseconds(100 * step);
  ASSERT_EQ(f.cache.transfer_subscriptions(4, user("alice"), t, kNow, instant).value()[0].status_code, StatusCode::Good);
  // Session 3 has no subscription left; its record lives on for the notice alone.
  ASSERT_NE(f.cache.get_session_subscriptions(3), nullptr);
  f.cache.periodic_tick(kNow, instant + std::chrono::milliseconds(f.limits.default_publish_timeout_ms + 1));
  EXPECT_EQ(f.cache.get_session_subscriptions(3), nullptr);
}

TEST(SubscriptionServices, RevisionKeepsIntervalAndLifetimeWithinTheirBounds) {
  Fixture f;
  f.limits.max_publishing_interval_ms = 60000;
  f.limits.max_subscription_lifetime_ms = 3600000;
  ts::SubscriptionCache cache(f.limits);
  const struct {
    double interval;
    std::uint32_t keep_alive;
    std::uint32_t lifetime;
    double revised_interval;
    std::uint32_t revised_keep_alive;
    std::uint32_t revised_lifetime;
  } cases[] = {
      // Within every bound: as asked.
      {1000, 10, 30, 1000, 10, 30},
      // An interval of years comes down to the longest interval.
      {1e12, 10, 30, 60000, 10, 30},
      {std::numeric_limits<double>::infinity(), 1, 3, 60000, 1, 3},
      // A lifetime past an hour comes down to an hour, the keep-alive within a third of it.
      {1000, 10, 90000, 1000, 10, 3600},
      {60000, 30000, 90000, 60000, 20, 60},
  };
  // The lifetime bound is a time, so the count depends on the interval: 3,600,000 / 1000 gives
  // 3600 cycles and 3,600,000 / 60,000 gives 60. The keep-alive count must fit three times into
  // the lifetime, so 30000 comes down to 60 / 3 = 20, while 10 already fits into 3600.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    ua::CreateSubscriptionRequest r;
    r.requested_publishing_interval = c.interval;
    r.requested_max_keep_alive_count = c.keep_alive;
    r.requested_lifetime_count = c.lifetime;
    auto created = cache.create_subscription(1, user("u"), r, kStart).value();
    EXPECT_EQ(created.revised_publishing_interval, c.revised_interval);
    EXPECT_EQ(created.revised_max_keep_alive_count, c.revised_keep_alive);
    EXPECT_EQ(created.revised_lifetime_count, c.revised_lifetime);
    ASSERT_TRUE(cache.delete_subscriptions(1, std::vector<std::uint32_t>{created.subscription_id}));
  }
}

TEST(SubscriptionServices, SubscriptionsAndItemsAreBoundedAcrossSessions) {
  auto limits = Fixture().limits;
  limits.max_subscriptions = 2;
  limits.max_monitored_items = 3;
  limits.max_monitored_items_per_session = 2;
  Fixture f(limits);
  auto a = f.subscribe(0, 5, 15, 1);
  auto b = f.subscribe(0, 5, 15, 2);
  ua::CreateSubscriptionRequest r;
  r.requested_publishing_interval = 100;
  // Session 3 has no subscription of its own; the total of two across the sessions refuses it.
  EXPECT_EQ(f.cache.create_subscription(3, user("alice"), r, kStart).error(), StatusCode::BadTooManySubscriptions);

  auto add = [&](std::uint32_t session, std::uint32_t subscription) {
    ts::CreateMonitoredItem item;
    item.id = f.cache.next_monitored_item_id();
    item.subscription_id = subscription;
    item.item_to_monitor.node_id = ua::NodeId(2, item.id);
    item.status = StatusCode::Good;
    std::vector<ts::CreateMonitoredItem> records{item};
    EXPECT_TRUE(f.cache.add_monitored_items(session, subscription, records, kNow));
    // The call succeeds even when the item is turned away. The outcome is in the record, where the
    // cache replaces the Good set above.
    return records[0].status;
  };
  // Two for the first session, then its own bound; one more for the second, then the server's.
  EXPECT_EQ(add(1, a), StatusCode::Good);
  EXPECT_EQ(add(1, a), StatusCode::Good);
  // Session 1 stops at its own bound of 2 while the server has room for one more. Session 2 takes
  // that place and is then stopped by the total of 3, with one item of its own.
  EXPECT_EQ(add(1, a), StatusCode::BadTooManyMonitoredItems);
  EXPECT_EQ(add(2, b), StatusCode::Good);
  EXPECT_EQ(add(2, b), StatusCode::BadTooManyMonitoredItems);
  EXPECT_EQ(f.cache.index_size(), 3u);
  // Room comes back when a session's subscriptions go.
  f.cache.session_ended(1, kNow);
  // Ending session 1 freed two items and one subscription, so one of each remains and both
  // additions fit again.
  EXPECT_EQ(add(2, b), StatusCode::Good);
  EXPECT_TRUE(f.cache.create_subscription(3, user("alice"), r, kStart).has_value());
}

TEST(Publish, ASessionThatLeftLosesItsSubscriptionsWhenTheirLifetimeEnds) {
  Fixture f;
  auto s = f.subscribe(0, 1, 3);
  f.watch(s, ua::NodeId(2, 8));
  Answers waiting;
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(1), waiting.sink());
  f.cache.enqueue_publish_request(1, kNow, kStart, publish(2), waiting.sink());
  int step = 0;
  f.ticks(1, step);
  // The test leaves open whether the first tick already answers a request. This count tells which
  // answer comes from the session's leaving: index 0 if none came before, otherwise 1.
  const std::size_t answered = waiting.got.size();
  f.cache.session_left(1, kNow);
  // The session's waiting requests are answered at once; its subscription stays for a taker.
  ASSERT_EQ(waiting.got.size(), 2u);
  EXPECT_EQ(waiting.fault(answered == 0 ? 0 : 1), StatusCode::BadSessionClosed);
  EXPECT_EQ(f.cache.subscription_count(), 1u);
  // Nobody publishes: when the lifetime ends, the closed subscription and its record go at once.
  f.ticks(10, step);
  // An expired subscription otherwise keeps its record until a Publish fetches the last message.
  // This session has left, so the record goes without waiting for one.
  EXPECT_EQ(f.cache.get_session_subscriptions(1), nullptr);
  EXPECT_EQ(f.cache.index_size(), 0u);
  EXPECT_EQ(f.cache.subscription_count(), 0u);
}

}  // namespace sub_publish_test
