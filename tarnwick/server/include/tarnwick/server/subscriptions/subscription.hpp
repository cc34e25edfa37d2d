#pragma once
// One server-side subscription: its items, the publishing state machine run on every cycle, and
// the notification messages waiting for a Publish request.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tarnwick/server/subscriptions/monitored_item.hpp"

namespace tarnwick_server {

enum class ServerSubscriptionState : std::uint8_t { Closed = 0, Creating = 1, Normal = 2, Late = 3, KeepAlive = 4 };

using MonotonicClock = std::chrono::steady_clock;

struct SubscriptionParameters {
  std::chrono::microseconds publishing_interval{1000 * 1000};
  std::uint32_t max_lifetime_count = 3;
  std::uint32_t max_keep_alive_count = 1;
  std::uint32_t max_notifications_per_publish = 0;  // 0: no limit
  // How many publishing cycles' messages wait for Publish requests; the messages one cycle packed
  // count once and go together when the bound drops the oldest.
  std::uint32_t max_queued_notifications = 20;
  std::uint8_t priority = 0;
  bool publishing_enabled = true;
};

class Subscription {
 public:
  Subscription(std::uint32_t id, SubscriptionParameters params, MonotonicClock::time_point created);

  // One publishing step. `timer`: a timer tick (else a Publish arrival); `publish_waiting`: the
  // session holds a Publish request. A subscription that closes hands its items to `closed_items`.
  void tick(DateTime now, MonotonicClock::time_point instant, bool timer, bool publish_waiting,
            std::vector<MonitoredItemRef>& closed_items);

  // While held, no timer or Publish moves the subscription on: what is being put into its items
  // in turns (a refresh) leaves whole, after the answer of the request that puts it there.
  void hold_publishing() { ++publishing_holds_; }
  void release_publishing() {
    if (publishing_holds_ > 0) --publishing_holds_;
  }

  // Queues a message as a cycle of its own. `footprint`: what keeping it costs (PackedMessage).
  void enqueue_message(tarnwick_types::NotificationMessage message, std::size_t footprint = 0);
  // Moves what its items have queued and its waiting messages weigh to `account` (its session's).
  void attach(NotificationAccount* account);
  // Adds an item (replacing one of the same id), in this subscription's account.
  MonitoredItem& add_item(std::uint32_t id, MonitoredItem item);
  // What its waiting messages weigh, bytes.
  std::size_t waiting_bytes() const { return waiting_.bytes(); }
  // When the oldest waiting cycle that weighs anything was packed (NotificationAccount's count);
  // none without one.
  std::optional<std::uint64_t> oldest_cycle() const;
  // Drops the oldest waiting cycle (what is left of it, when partly sent) to keep its session
  // within its bound: the messages behind it take its sequence numbers, so the client sees none
  // missing, and its items tell the client of the loss with what they hand over next.
  void drop_oldest_cycle();
  // The oldest waiting message, taken out of the queue; the queue must not be empty.
  PackedMessage take_message();
  // Makes the oldest waiting message take at most `room` bytes encoded, for a Publish request
  // whose own results leave less room than the message was built for: what does not fit goes to
  // messages right behind it, and the messages behind those take the numbers after them (none was
  // sent). Whether it fits now; a notification larger than `room` on its own never does. The queue
  // must not be empty.
  bool fit_oldest(std::size_t room);
  void start_publishing_timer();
  // The most bytes one of its messages may take encoded (0: no bound); notifications beyond
  // it go in the next message. Set by its session from what the client accepts.
  void set_message_budget(std::size_t bytes) { message_budget_ = bytes; }
  std::size_t message_budget() const { return message_budget_; }

  // Marks an item as holding something for the next cycle.
  void mark_new(std::uint32_t item_id);
  // After items were erased from `items()`: their marks for the next cycle go, and the storage
  // held for more items than remain.
  void items_erased();
  // Hands a value to one item; unknown ids drop it. Outside its session's account: a session's
  // notifications come in through SessionSubscriptions::notify_data_value and notify_event.
  void notify_data_value(std::uint32_t item_id, DataValue&& value, DateTime now);
  // Hands an event to one event item: queued with its selected fields when the where clause
  // lets it through. Unknown, disabled or data items ignore it.
  void notify_event(std::uint32_t item_id, const tarnwick_nodes::Event& event, const tarnwick_nodes::TypeTree& type_tree);

  std::uint32_t id() const { return id_; }
  ServerSubscriptionState state() const { return state_; }
  const SubscriptionParameters& parameters() const { return params_; }
  SubscriptionParameters& parameters() { return params_; }
  std::uint8_t priority() const { return params_.priority; }
  void set_publishing_enabled(bool e) { params_.publishing_enabled = e; }
  void set_resend_data() { resend_data_ = true; }
  std::uint32_t lifetime_counter() const { return lifetime_counter_; }
  std::uint32_t keep_alive_counter() const { return keep_alive_counter_; }
  void reset_lifetime() { lifetime_counter_ = params_.max_lifetime_count; }
  void reset_keep_alive() { keep_alive_counter_ = params_.max_keep_alive_count; }
  bool message_sent() const { return message_sent_; }
  SequenceCounter& sequence() { return sequence_; }

  std::unordered_map<std::uint32_t, MonitoredItem>& items() { return items_; }
  const std::unordered_map<std::uint32_t, MonitoredItem>& items() const { return items_; }
  const std::deque<PackedMessage>& queue() const { return queue_; }
  // How many cycles the waiting messages came from, a cycle partly taken included.
  std::size_t queued_cycles() const { return cycles_.size(); }
  // Every item as a reference, for a caller that drops the subscription.
  std::vector<MonitoredItemRef> item_refs() const;

  // For tests of the state table.
  void force_state(ServerSubscriptionState s, bool message_sent, std::uint32_t lifetime, std::uint32_t keep_alive) {
    state_ = s;
    message_sent_ = message_sent;
    lifetime_counter_ = lifetime;
    keep_alive_counter_ = keep_alive;
  }

 private:
  bool has_data() const;
  void close(DateTime now, std::vector<MonitoredItemRef>& closed_items);
  void return_keep_alive(DateTime now);
  void return_notifications(DateTime now);
  // `items`: those whose notifications the messages carry.
  void enqueue_cycle(std::vector<PackedMessage>&& messages, std::vector<std::uint32_t> items = {});
  void run_state_machine(DateTime now, bool timer, bool publish_waiting, std::vector<MonitoredItemRef>& closed_items);
  // The waiting messages from the `from`-th on take the numbers `numbers` gives next (none of
  // them was sent), and the subscription goes on after them.
  void renumber(std::size_t from, SequenceCounter numbers);

  std::uint32_t id_;
  SubscriptionParameters params_;
  MonotonicClock::time_point last_publish_tick_;
  std::uint32_t publishing_holds_ = 0;
  std::uint32_t lifetime_counter_;
  std::uint32_t keep_alive_counter_;
  ServerSubscriptionState state_ = ServerSubscriptionState::Creating;
  bool message_sent_ = false;
  bool resend_data_ = false;
  SequenceCounter sequence_;
  std::unordered_map<std::uint32_t, MonitoredItem> items_;
  // Items holding something for the next cycle, in the order they got it; each at most once
  // (the item's own mark says whether it is listed).
  std::vector<std::uint32_t> new_items_;
  // The list being collected, kept for its storage.
  std::vector<std::uint32_t> collecting_;
  std::deque<PackedMessage> queue_;
  // The waiting cycles, oldest first: how many of `queue_`'s messages each holds, what they
  // weigh, when it was packed, and the items whose notifications it carries.
  struct Cycle {
    std::size_t length = 0;
    std::size_t bytes = 0;
    std::uint64_t packed = 0;
    std::vector<std::uint32_t> items;
  };
  std::deque<Cycle> cycles_;
  // What the waiting messages weigh, in the session's account.
  AccountShare waiting_;
  std::size_t message_budget_ = 0;
};

}  // namespace tarnwick_server
