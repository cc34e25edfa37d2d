#pragma once
// The client's local record of its subscriptions and monitored items, the
// acknowledgements owed to the server and the publish timing derived from
// them. One per session, behind the session's subscription-state mutex: every
// member here expects the caller to hold it.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "lumvar/async/watch.hpp"
#include "tarnwick/client/retry.hpp"
#include "tarnwick/client/subscriptions/acknowledgements.hpp"
#include "tarnwick/client/subscriptions/timing.hpp"
#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/generated/types.hpp"

namespace tarnwick_client {

// Kind 0: a provisional id while the item's CreateMonitoredItems is under way;
// kind 1: the server's monitored item id.
struct ItemKey {
  static constexpr std::uint32_t kProvisional = 0;
  static constexpr std::uint32_t kServer = 1;
  std::uint32_t kind = kServer;
  std::uint32_t id = 0;

  static ItemKey server(std::uint32_t id) { return {kServer, id}; }
  static ItemKey provisional(std::uint32_t id) { return {kProvisional, id}; }
  friend bool operator==(const ItemKey&, const ItemKey&) = default;
};

struct ItemKeyHash {
  std::size_t operator()(const ItemKey& k) const noexcept {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(k.kind) << 32) | k.id);
  }
};

struct MonitoredItem {
  tarnwick_types::ReadValueId item_to_monitor;
  tarnwick_types::MonitoringMode monitoring_mode = tarnwick_types::MonitoringMode::Reporting;
  std::uint32_t id = 0;  // 0 while provisional
  std::uint32_t client_handle = 0;
  double sampling_interval = 0;
  std::uint64_t queue_size = 0;
  bool discard_oldest = true;
  tarnwick_types::ExtensionObject filter;  // the server's filter result when it gave one
  // What the client asked for, which recovery asks for again: a filter result is not a filter
  // (an event filter's result is an EventFilterResult, which a server refuses as a filter).
  tarnwick_types::ExtensionObject requested_filter;
  // Likewise the sampling interval and queue size: the server revised them for its own reasons
  // (its load, a limit it had then), and the server that takes the item up again may grant them.
  double requested_sampling_interval = 0;
  std::uint32_t requested_queue_size = 0;
  std::set<std::uint32_t> triggered_items;
};

using MonitoredItemMap = std::unordered_map<ItemKey, MonitoredItem, ItemKeyHash>;
using ClientHandleMap = std::unordered_map<std::uint32_t, ItemKey>;

// Receives everything the server publishes for one subscription. Called with
// the subscription-state mutex held: it must not call back into the state.
class SubscriptionCallback {
 public:
  virtual ~SubscriptionCallback() = default;
  virtual void on_notification(tarnwick_types::NotificationMessage message, const MonitoredItemMap& items,
                               const ClientHandleMap& client_handles) = 0;
  // The server has said nothing for the subscription, neither data nor a keep-alive, for
  // `silent_for` (past its silence_limit); told again each further limit while it lasts. The
  // next message is told by on_notification as usual.
  virtual void on_silence(Duration /*silent_for*/) {}
  // The server lost the subscription and the client made it again: what the lost one held and
  // had not sent is gone, and no service fetches it. Told before the new record is entered, so
  // before any message of the new subscription.
  virtual void on_recreated() {}
  // The server lost the subscription and making it again failed: the server refused it (`why`
  // carries its status, BadTooManySubscriptions for one) or the request did not get through.
  // Yields whether the session keeps the record, with this callback, for another try
  // (SessionServices::recreate_waiting, or the next recovery run); a record not kept is dropped.
  // Told outside the state's lock, before the record is kept.
  virtual bool on_recreation_failed(const tarnwick_types::Error& /*why*/) { return false; }
};

struct Subscription {
  std::uint32_t subscription_id = 0;
  Duration publishing_interval{};  // whole milliseconds
  std::uint32_t lifetime_count = 0;
  std::uint32_t max_keep_alive_count = 0;
  // What the client asked for (at creation or in its last ModifySubscription), which recovery
  // asks for again: the values above are what one server granted then, and the server that
  // re-creates the subscription may grant what was asked.
  Duration requested_publishing_interval{};  // whole milliseconds
  std::uint32_t requested_lifetime_count = 0;
  std::uint32_t requested_max_keep_alive_count = 0;
  std::uint32_t max_notifications_per_publish = 0;
  bool publishing_enabled = true;
  std::uint8_t priority = 0;
  MonitoredItemMap monitored_items;
  ClientHandleMap client_handles;
  std::unique_ptr<SubscriptionCallback> callback;
  // When the server last answered a Publish for it (or it was entered), and how often its
  // silence since was told.
  Instant last_heard{};
  std::uint32_t silence_reports = 0;
  // Which subscription of the session this is, whatever id the server gives it each time it is
  // made again: a re-creation that waited behind another finds by it what became of its own.
  std::uint64_t lineage = 0;
  // Made again and entered, its monitored items still being asked for: what the record holds is
  // not yet what the server will hold.
  bool making_items = false;
  // Set aside because the server said it lost it: its old id is deleted on the server before it is
  // made again, since a server can say it lost a subscription it still holds.
  bool delete_first = false;

  SubscriptionTiming timing() const { return {publishing_interval, max_keep_alive_count, publishing_enabled}; }
};

class SubscriptionState {
 public:
  SubscriptionState(Duration min_publishing_interval, lumvar::async::watch::Sender<PublishLimits> limits,
                    Instant now = SteadyClock::now());

  // When the next Publish is due; none without subscriptions. With
  // `set_last_publish` the last publish time becomes `now` first.
  std::optional<Instant> next_publish_time(bool set_last_publish, Instant now = SteadyClock::now());

  void update_keep_alive_timeout();
  // The largest interval x keep-alive count of the subscriptions; none without any.
  std::optional<Duration> longest_keep_alive() const;
  // Tells each subscription silent past its limit at `now` (SubscriptionCallback::on_silence);
  // yields when the next one would be, none without subscriptions.
  std::optional<Instant> tell_silences(Instant now, Duration round_trip);
  // Every subscription counts as heard at `now`.
  void heard_all(Instant now);
  // Recomputes the publish limits from the subscriptions and wakes their readers.
  void update_publish_limits();
  // The keep-alive's measured round trip (at least 10 ms) into the publish limits.
  void record_round_trip(Duration round_trip);

  // Inserts under the record's id; a record already there is dropped. A record new to the session
  // gets its lineage here.
  void insert_subscription(Subscription sub);
  Subscription* find(std::uint32_t subscription_id);
  // Takes the record out of the state.
  std::optional<Subscription> take(std::uint32_t subscription_id);
  std::vector<std::uint32_t> subscription_ids() const;
  bool empty() const { return subscriptions_.empty(); }
  std::size_t size() const { return subscriptions_.size(); }

  // Moves the records of `ids` out of the id map into the queue of records
  // awaiting re-creation on the server, in the given order; yields the ids
  // that had no record. A record set aside is no longer found by its old id:
  // it receives no notification and no new record can replace it.
  std::vector<std::uint32_t> set_aside(std::span<const std::uint32_t> ids);
  // The record next in line for re-creation, still queued, whose CreateSubscription is about to
  // be sent; none when the queue is empty.
  const Subscription* next_set_aside();
  // Takes the record next in line out of the queue (its CreateSubscription was answered).
  std::optional<Subscription> take_set_aside();
  bool has_set_aside() const { return !set_aside_.empty(); }

  // Records that could not be made again and wait for another try: they receive nothing and
  // are not in the id map. Found by their callback, since their old ids may be ids the server
  // has given since.
  void keep_waiting(Subscription sub);
  const std::vector<Subscription>& waiting() const { return waiting_; }
  std::optional<Subscription> take_waiting(const SubscriptionCallback* callback);
  // Every waiting record joins the end of the set-aside queue.
  void set_aside_waiting();

  // Where the record of `lineage` is now: held under an id, in line for re-creation, waiting after
  // a refusal, or gone.
  enum class Whereabouts : std::uint8_t { Held, SetAside, Waiting, Gone };
  Whereabouts whereabouts(std::uint64_t lineage) const;
  // The lineage of the record in line for re-creation under `old_id`; none when none is.
  std::optional<std::uint64_t> set_aside_lineage(std::uint32_t old_id) const;
  // Whether a record the server holds has `callback`.
  bool holds(const SubscriptionCallback* callback) const;
  // The record whose callback `is_it` names while the server holds none for it and none is being
  // asked for: waiting for another try, or set aside for a re-creation not yet sent. It is made
  // again as it stands then, so a change to it is asked for with it. None otherwise.
  Subscription* find_unheld(const std::function<bool(const SubscriptionCallback&)>& is_it);

  std::uint32_t next_provisional_id();

  AcknowledgementQueue& acknowledgements() { return acknowledgements_; }
  std::optional<Duration> keep_alive_timeout() const { return keep_alive_timeout_; }
  Duration min_publishing_interval() const { return min_publishing_interval_; }
  Instant last_publish() const { return last_publish_; }
  const PublishLimits& publish_limits() const { return limits_.borrow(); }
  lumvar::async::watch::Receiver<PublishLimits> subscribe_publish_limits() const { return limits_.subscribe(); }

 private:
  AcknowledgementQueue acknowledgements_;
  Instant last_publish_;
  Duration min_publishing_interval_;
  std::optional<Duration> keep_alive_timeout_;
  lumvar::async::watch::Sender<PublishLimits> limits_;
  std::unordered_map<std::uint32_t, Subscription> subscriptions_;
  // Kept here rather than by the recovery run, so that a run abandoned midway
  // leaves them to the next one.
  std::deque<Subscription> set_aside_;
  // The first record set aside has its CreateSubscription out.
  bool asking_set_aside_ = false;
  std::vector<Subscription> waiting_;
  std::uint32_t provisional_next_ = 0;
  std::uint32_t provisional_first_ = 0;
  std::uint64_t next_lineage_ = 1;
};

}  // namespace tarnwick_client
