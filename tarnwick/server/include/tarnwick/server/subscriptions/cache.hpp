#pragma once
// The server's one registry of subscriptions and monitored items: which session owns which
// subscription, and which items watch a (node, attribute). Data changes enter through a
// DataNotifier batch; Publish requests and the periodic tick leave through the sessions' records.
//
// Lock order: `inner_` (read or write), then at most one session record's mutex (a transfer holds
// the requester's and one owner's, under the write lock). Nothing is held across a suspension:
// every operation here is synchronous and Publish answers are sent after the locks are released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarnwick/server/diagnostics.hpp"
#include "tarnwick/server/node_manager/sync_sampler.hpp"
#include "tarnwick/server/subscriptions/session_subscriptions.hpp"

namespace tarnwick_server {

struct MonitoredItemHandle {
  std::uint32_t subscription_id = 0;
  std::uint32_t monitored_item_id = 0;
  friend bool operator==(const MonitoredItemHandle&, const MonitoredItemHandle&) = default;
};
struct MonitoredItemHandleHash {
  std::size_t operator()(const MonitoredItemHandle& h) const {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(h.subscription_id) << 32) | h.monitored_item_id);
  }
};

// A session's record behind its own mutex.
struct SessionRecord final : NotificationHolder {
  SessionRecord(SessionKey key, SubscriptionServiceLimits limits,
                std::shared_ptr<NotificationPool::AddressPart> part = nullptr)
      : subs(std::move(key), limits, std::move(part)) {}
  // Asked while the asker holds its own record's mutex: a record busy elsewhere is passed over.
  void give_way(const std::function<bool()>& more) override {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (lock.owns_lock()) subs.give_way(more);
  }
  std::mutex mutex;
  SessionSubscriptions subs;
  // When the session left, in the order sessions left (0: it has not).
  std::uint64_t left_order = 0;
};

class SubscriptionCache;

// One batch of data changes. Holds the cache's read lock from opening to closing; open, fill and
// close it without suspending in between.
class DataNotifier {
 public:
  DataNotifier(DataNotifier&&) = default;
  DataNotifier& operator=(DataNotifier&&) = delete;
  ~DataNotifier() { close(); }

  void notify(const NodeId& node_id, std::uint32_t attribute_id, const DataValue& value);
  void notify_value(const NodeId& node_id, const DataValue& value) { notify(node_id, 13, value); }
  // As notify, for a caller that keeps `watch` beside (node, attribute) between batches (start
  // with kNoWatch): the lookup by node is made only when `watch` no longer names that pair, and
  // `watch` is updated. `value` may be moved from.
  static constexpr std::uint32_t kNoWatch = 0xFFFFFFFFU;
  void notify_at(std::uint32_t& watch, const NodeId& node_id, std::uint32_t attribute_id, DataValue&& value);
  // Delivers the batch and releases the lock; later calls do nothing.
  void close();

 private:
  friend class SubscriptionCache;
  explicit DataNotifier(const SubscriptionCache& cache);

  struct Pending {
    std::uint32_t subscription_id;
    std::uint32_t monitored_item_id;
    DataValue value;
  };
  using Batch = std::vector<Pending>;
  // Queues `value` for every enabled item of watch slot `slot`; the last one takes it by move.
  void queue(std::uint32_t slot, DataValue&& value);

  const SubscriptionCache* cache_;
  std::shared_lock<std::shared_mutex> lock_;
  Batch batch_;
};

struct CreateSubscriptionResult {
  std::uint32_t subscription_id = 0;
  double revised_publishing_interval = 0;
  std::uint32_t revised_lifetime_count = 0;
  std::uint32_t revised_max_keep_alive_count = 0;
};

class SubscriptionCache {
 public:
  explicit SubscriptionCache(SubscriptionServiceLimits limits = {})
      : limits_(limits),
        notifications_(NotificationPool::make(limits.max_notification_bytes)) {}

  const SubscriptionServiceLimits& limits() const { return limits_; }
  // The server's counters: CurrentSubscriptionCount follows every change of the subscription
  // count, CumulatedSubscriptionCount every creation. Set once, before the server runs.
  void set_diagnostics(std::shared_ptr<const ServerDiagnostics> diagnostics) { diagnostics_ = std::move(diagnostics); }

  DataNotifier data_notifier() const { return DataNotifier(*this); }
  std::shared_ptr<SessionRecord> get_session_subscriptions(std::uint32_t session_id) const;
  // Offers one event to the enabled event items on the emitting node and on the Server object
  // (once when the Server object emits it). `type_tree` is the caller's read view.
  void notify_events(const NodeId& emitter, const tarnwick_nodes::Event& event,
                     const tarnwick_nodes::TypeTree& type_tree) const;

  // ---- subscription services ----
  std::expected<CreateSubscriptionResult, StatusCode> create_subscription(
      std::uint32_t session_id, const SessionKey& key, const tarnwick_types::CreateSubscriptionRequest& request,
      MonotonicClock::time_point now);
  std::expected<CreateSubscriptionResult, StatusCode> modify_subscription(
      std::uint32_t session_id, const tarnwick_types::ModifySubscriptionRequest& request);
  std::expected<std::vector<StatusCode>, StatusCode> set_publishing_mode(
      std::uint32_t session_id, const tarnwick_types::SetPublishingModeRequest& request);
  // BadTooManyOperations beyond `max_subscriptions_per_call` ids. The former owner of each moved
  // subscription is told with a status change GoodSubscriptionTransferred on its next Publish.
  std::expected<std::vector<tarnwick_types::TransferResult>, StatusCode> transfer_subscriptions(
      std::uint32_t session_id, const SessionKey& key, const tarnwick_types::TransferSubscriptionsRequest& request,
      DateTime now = DateTime::now(), MonotonicClock::time_point instant = MonotonicClock::now());
  // One (status, items) pair per id; BadNoSubscription when the session has no record.
  std::expected<std::vector<std::pair<StatusCode, std::vector<MonitoredItemRef>>>, StatusCode> delete_subscriptions(
      std::uint32_t session_id, std::span<const std::uint32_t> ids);

  struct TriggeringResults {
    std::vector<StatusCode> add_results;
    std::vector<StatusCode> remove_results;
  };
  // Removals first, then additions, so an id both added and removed stays linked.
  // BadNoSubscription, BadSubscriptionIdInvalid or BadMonitoredItemIdInvalid (the triggering
  // item) for the whole call.
  std::expected<TriggeringResults, StatusCode> set_triggering(std::uint32_t session_id,
                                                              const tarnwick_types::SetTriggeringRequest& request);

  // ---- Publish and Republish ----
  // The answer goes to `sink` (possibly at once, possibly on a later tick). `response_limit`: the
  // largest response the client takes (response_size_limit; 0: no bound), which the session's
  // messages are built to fit from now on.
  void enqueue_publish_request(std::uint32_t session_id, DateTime now, MonotonicClock::time_point instant,
                               tarnwick_types::PublishRequest request, PublishSink sink,
                               std::size_t response_limit = 0);
  std::expected<tarnwick_types::NotificationMessage, StatusCode> republish(std::uint32_t session_id,
                                                                           std::uint32_t subscription_id,
                                                                           std::uint32_t sequence_number) const;

  // The main loop's publishing step. Gives back, per session, the items of subscriptions that
  // closed, for the node managers to forget.
  std::vector<std::pair<std::uint32_t, std::vector<MonitoredItemRef>>> periodic_tick(DateTime now,
                                                                                    MonotonicClock::time_point instant);
  // A session that ended and keeps its subscriptions for another session to take: its waiting
  // Publish requests are answered with `status`, and each subscription goes, with what it had
  // queued, as soon as its lifetime ends. Past `max_orphaned_subscriptions` such subscriptions,
  // those of the sessions that left first end at once: gives back, per session, their items for
  // the node managers to forget. Subscriptions no session may ever take (SessionKey::may_be_taken)
  // end at once, as session_ended ends them.
  std::vector<std::pair<std::uint32_t, std::vector<MonitoredItemRef>>> session_left(
      std::uint32_t session_id, DateTime now, StatusCode status = StatusCode::BadSessionClosed);
  // A session that closed or expired: its subscriptions (closed ones included) and index entries
  // go at once, its waiting Publish requests are answered with `status`. Gives back every item.
  std::vector<MonitoredItemRef> session_ended(std::uint32_t session_id, DateTime now,
                                              StatusCode status = StatusCode::BadSessionClosed);

  // ---- monitored items ----
  std::uint32_t next_monitored_item_id();
  // Items in the making. A node manager takes an item's first value before the item is filed,
  // and a change told between the two finds no item to tell: from start_making until the records
  // are filed, the changes told of their nodes are kept (as many as the item's queue holds), and
  // add_monitored_items hands each item those that came after its first value. Without it an
  // item would miss the change and show the value from before it until the next one.
  class Making {
   public:
    Making() = default;
    Making(Making&& other) noexcept : cache_(std::exchange(other.cache_, nullptr)), token_(other.token_) {}
    Making& operator=(Making&&) = delete;
    ~Making() {
      if (cache_) cache_->end_making(token_);
    }

   private:
    friend class SubscriptionCache;
    Making(const SubscriptionCache* cache, std::uint64_t token) : cache_(cache), token_(token) {}
    const SubscriptionCache* cache_ = nullptr;
    std::uint64_t token_ = 0;
  };
  // The value items among `records` still waiting for their manager (BadNodeIdUnknown).
  Making start_making(std::span<const CreateMonitoredItem> records) const;
  // Makes live items of the records a node manager took (status Good) and files them in the
  // index; the others are left as they are. BadSubscriptionIdInvalid when the session does not
  // own the subscription. With `making`, the changes kept for the records since it started.
  // Records refused BadTooManyMonitoredItems, here or before, count as asked for: an anonymous
  // address the share refuses is remembered at `instant` (see kShareRefusalMemory).
  std::expected<void, StatusCode> add_monitored_items(std::uint32_t session_id, std::uint32_t subscription_id,
                                                      std::span<CreateMonitoredItem> records, DateTime now,
                                                      const Making* making = nullptr,
                                                      MonotonicClock::time_point instant = MonotonicClock::now());
  // One (status, item) pair per id, in request order: Good with the item, or
  // BadMonitoredItemIdInvalid with a placeholder (null node). BadNoSubscription /
  // BadSubscriptionIdInvalid for the whole call.
  using ItemResults = std::vector<std::pair<StatusCode, MonitoredItemRef>>;
  std::expected<ItemResults, StatusCode> set_monitoring_mode(std::uint32_t session_id, std::uint32_t subscription_id,
                                                             MonitoringMode mode, std::span<const std::uint32_t> ids);
  std::expected<ItemResults, StatusCode> delete_monitored_items(std::uint32_t session_id, std::uint32_t subscription_id,
                                                                std::span<const std::uint32_t> ids);
  // One update per request item; a refused change leaves the item as it was.
  std::expected<std::vector<MonitoredItemUpdate>, StatusCode> modify_monitored_items(
      std::uint32_t session_id, std::uint32_t subscription_id, TimestampsToReturn ttr,
      std::span<const tarnwick_types::MonitoredItemModifyRequest> requests,
      const tarnwick_nodes::TypeTree* type_tree = nullptr);
  // None when the session does not own the subscription.
  std::optional<std::size_t> monitored_item_count(std::uint32_t session_id, std::uint32_t subscription_id) const;
  // How many more items the subscription may take now under every bound on items; none when the
  // session does not own it.
  std::optional<std::size_t> monitored_item_room(std::uint32_t session_id, std::uint32_t subscription_id,
                                                 MonotonicClock::time_point instant = MonotonicClock::now()) const;

  // No address holds more of the anonymous share of items than the share less one anonymous
  // session's bound, never less than that bound (a share of two bounds or less: one session's
  // bound each, the whole share when one session may fill it or no session bound is set), so a
  // newcomer host finds its first part free at once. An anonymous address the share refused is
  // remembered this long after its last refusal, while a session of it has a record. Meanwhile no
  // other address grows past its part (the share over the addresses holding items or remembered,
  // the asker among them, never less than one anonymous session's bound), and what is free is
  // kept, up to its part, for the remembered address holding least (of those holding alike, the
  // one refused first) against every address it goes before. Nothing held is taken: at a full
  // share the refused one gets what holders free, as they free it.
  static constexpr std::chrono::seconds kShareRefusalMemory{60};
  // The addresses so remembered now (for tests: what the memory keeps stays bounded).
  std::size_t remembered_share_refusals() const;

  bool index_contains(const NodeId& node, std::uint32_t attribute_id, MonitoredItemHandle h) const;
  std::size_t index_size() const;
  // The sessions' records, and the subscriptions they hold (closed ones included).
  std::size_t session_record_count() const;
  std::size_t held_subscription_count() const;
  std::size_t subscription_count() const;
  // The sessions whose client reads a subscription of theirs: a Publish request of the session
  // waits, or one of its subscriptions has had one each time it had a message or a keep-alive to
  // send (it is not late).
  std::unordered_set<std::uint32_t> live_sessions() const;

 private:
  friend class DataNotifier;
  struct Key {
    NodeId node;
    std::uint32_t attribute_id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  static std::size_t key_hash(const NodeId& node, std::uint32_t attribute_id) {
    return node.hash() ^ (static_cast<std::size_t>(attribute_id) * 0x9E3779B97F4A7C15ULL);
  }
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return key_hash(k.node, k.attribute_id); }
  };
  // The items on one watched (node, attribute). The first lies in the slot itself, so a node with
  // one item is one record. A node whose last item goes gives its slot to the last slot's node.
  struct Watcher {
    MonitoredItemHandle handle;
    bool enabled = true;
  };
  struct Watch {
    Key key{NodeId(), 0};
    std::uint32_t count = 0;
    Watcher first;
    std::vector<Watcher> more;
    Watcher& at(std::uint32_t i) { return i == 0 ? first : more[i - 1]; }
    const Watcher& at(std::uint32_t i) const { return i == 0 ? first : more[i - 1]; }
    // The place of `handle` among the watchers; `count` when it is not one of them.
    std::uint32_t index_of(MonitoredItemHandle handle) const {
      std::uint32_t i = 0;
      while (i < count && !(at(i).handle == handle)) ++i;
      return i;
    }
  };
  struct Inner {
    std::unordered_map<std::uint32_t, std::shared_ptr<SessionRecord>> session_subscriptions;
    std::unordered_map<std::uint32_t, std::uint32_t> subscription_to_session;
    // (node, attribute) to its slot in `watches`.
    std::unordered_map<Key, std::uint32_t, KeyHash> watch_slots;
    std::vector<Watch> watches;
  };

  std::shared_ptr<SessionRecord> record_or_make(std::uint32_t session_id, const SessionKey& key);
  // Under the write lock, with no record's mutex held: ends the subscriptions of sessions that
  // left beyond max_orphaned_subscriptions, those that left first first.
  std::vector<std::pair<std::uint32_t, std::vector<MonitoredItemRef>>> end_oldest_orphans();
  // Under either lock, with no record's mutex held: how many more items the anonymous share
  // leaves `record`'s address now (the largest size there is when no share bounds it).
  std::size_t share_room_for(const SessionRecord& record, MonotonicClock::time_point instant) const;
  // Under either lock and the record's mutex: how many more items `s` of `subs` may take now;
  // `share_room` from share_room_for.
  std::size_t item_room(const SessionSubscriptions& subs, const Subscription& s, std::size_t share_room) const;
  // Under the write lock: `address` was refused items for the share at `instant`. Forgets the
  // refusals older than kShareRefusalMemory and those of addresses no record has any more.
  void remember_share_refusal(const std::string& address, MonotonicClock::time_point instant);
  // Under the write lock: a session's subscriptions and index entries go, its waiting Publish
  // requests are answered with `status` into `out`. Gives back every item.
  std::vector<MonitoredItemRef> end_session(
      std::unordered_map<std::uint32_t, std::shared_ptr<SessionRecord>>::iterator it, DateTime now,
      StatusCode status, SessionTickOutput& out);
  void unindex(const std::vector<MonitoredItemRef>& refs);
  std::uint32_t next_subscription_id();
  // Under the write lock, after the subscription count changed.
  void publish_count();
  void deliver(DataNotifier::Batch& batch) const;
  // What start_making keeps: per (node, attribute), the changes told since, at most `bound`.
  struct KeptChanges {
    std::uint32_t bound = 1;
    std::deque<DataValue> values;
  };
  using KeptByKey = std::unordered_map<Key, KeptChanges, KeyHash>;
  // One request's items in the making. Nothing but a bit is kept per item up front: most makings
  // see no change at all, and a map entry per item made the server's work for a creation of
  // 10,000 items 29 % more. The first change told meanwhile sorts the waiting items by their key's
  // hash, once; only the keys that change get an entry.
  struct MakingRecord {
    std::uint64_t token = 0;
    // The request's records, which outlive the making. Only what the service set before it
    // began is read here (node, attribute, queue size): managers change status and first value.
    std::span<const CreateMonitoredItem> records;
    // Which records wait for their manager: the value items whose changes are kept.
    std::vector<bool> waiting;
    std::size_t waiting_count = 0;
    // (hash of the key, index in records) of the waiting records, by hash; empty until sorted.
    std::vector<std::pair<std::size_t, std::uint32_t>> by_hash;
    bool sorted = false;
    KeptByKey kept;
  };
  void keep_change(const NodeId& node, std::uint32_t attribute_id, const DataValue& value) const;
  void end_making(std::uint64_t token) const;
  // Under the write lock: what was kept for `token`, which ends.
  KeptByKey take_kept(std::uint64_t token) const;
  // Under the write lock.
  void index_item(const Key& key, MonitoredItemHandle handle, bool enabled);
  Watcher* find_watcher(const Key& key, MonitoredItemHandle handle);
  // Under either lock: the slot of (node, attribute), or kNoWatch.
  std::uint32_t watch_slot(const NodeId& node, std::uint32_t attribute_id) const;
  // Batch storage kept between batches so a warm batch allocates nothing. Kept only up to twice
  // the items indexed now: a burst's storage, or storage for items since deleted, goes.
  DataNotifier::Batch take_batch_storage() const;
  // Under either lock.
  void return_batch_storage(DataNotifier::Batch batch) const;
  // Under the write lock, after items left the index.
  void trim_batch_storage();

  SubscriptionServiceLimits limits_;
  // Before the records, whose accounts draw on it.
  std::shared_ptr<NotificationPool> notifications_;
  std::shared_ptr<const ServerDiagnostics> diagnostics_;
  mutable std::shared_mutex inner_mutex_;
  Inner inner_;
  std::atomic<std::uint32_t> subscription_ids_{1};
  std::atomic<std::uint32_t> item_ids_{1};
  // Under the write lock.
  std::uint64_t left_orders_ = 0;
  // Entries of the monitored-item index; under the write lock.
  std::size_t item_count_ = 0;
  // The anonymous addresses the share refused: since when they wait, and their last refusal.
  // Written under the write lock; no more entries than addresses with a record.
  struct ShareRefusal {
    MonotonicClock::time_point since;
    MonotonicClock::time_point last;
  };
  std::unordered_map<std::string, ShareRefusal> share_refusals_;
  // Items in the making; a notifier looks at `making_count_` alone while there are none.
  mutable std::mutex making_mutex_;
  mutable std::vector<MakingRecord> makings_;
  mutable std::uint64_t making_tokens_ = 0;
  mutable std::atomic<std::size_t> making_count_{0};
  mutable std::mutex spare_mutex_;
  mutable std::vector<DataNotifier::Batch> spare_batches_;
  // Hands the allocator's free pages back to the system once items have gone (with their filters
  // and queues) or what all sessions' notifications hold has fallen far below its highest since it
  // last did: the allocator keeps the pages of a peak otherwise, and the process stays at it long
  // after the peers that caused it left. Not more often than every few seconds.
  void give_back_freed_memory(MonotonicClock::time_point instant);
  std::mutex trim_mutex_;
  std::size_t most_held_since_trim_ = 0;
  bool items_gone_since_trim_ = false;
  MonotonicClock::time_point last_trim_{};
};

}  // namespace tarnwick_server
