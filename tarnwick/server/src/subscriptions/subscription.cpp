/*
 * Gathers the changes and events of one subscription's monitored items, packs them into numbered
 * messages and decides at each tick what is published. Notifications reach an item first, and its
 * id is then listed in new_items_. The timer or a Publish request drives the state machine, which
 * collects the listed items, sends a keep-alive or closes the subscription. What it produces waits
 * in queue_ until taken, while cycles_ records how many queued messages and bytes belong to each
 * publishing cycle. Those two, and the byte total in waiting_, must change together, since
 * dropping and taking messages rely on the counts.
 */
#include "tarnwick/server/subscriptions/subscription.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kept_storage.hpp"
#include "lumvar/log.hpp"

namespace tarnwick_server {

namespace ua = tarnwick_types;

namespace {
constexpr const char* kSubscriptionTarget = "tarnwick_server::subscriptions::subscription";
}

Subscription::Subscription(std::uint32_t id, SubscriptionParameters params, MonotonicClock::time_point created)
    : id_(id),
      params_(params),
      last_publish_tick_(created),
      lifetime_counter_(params.max_lifetime_count),
      keep_alive_counter_(params.max_keep_alive_count) {}

std::vector<MonitoredItemRef> Subscription::item_refs() const {
  std::vector<MonitoredItemRef> refs;
  refs.reserve(items_.size());
  for (const auto& [id, item] : items_) refs.push_back(item.ref(id_));
  return refs;
}

// An id is added only when list() returns true. return_notifications() undoes this with unlist(),
// so the flag in the item and the entry in new_items_ have to stay in step.
void Subscription::mark_new(std::uint32_t item_id) {
  auto it = items_.find(item_id);
  if (it != items_.end() && it->second.list()) new_items_.push_back(item_id);
}

// To be called after items have been removed from items_. An id left behind would keep has_data()
// true for an item that can no longer deliver anything.
void Subscription::items_erased() {
  std::erase_if(new_items_, [&](std::uint32_t id) { return !items_.contains(id); });
  bound_to_live(new_items_);
  bound_buckets_to_live(items_);
}

void Subscription::notify_data_value(std::uint32_t item_id, DataValue&& value, DateTime now) {
  auto it = items_.find(item_id);
  if (it == items_.end()) return;
  if (it->second.notify_data_value(std::move(value), now, false) && it->second.list()) new_items_.push_back(item_id);
}

void Subscription::notify_event(std::uint32_t item_id, const tarnwick_nodes::Event& event,
                                const tarnwick_nodes::TypeTree& type_tree) {
  auto it = items_.find(item_id);
  if (it == items_.end() || it->second.monitoring_mode() == MonitoringMode::Disabled) return;
  const auto* filter = std::get_if<std::shared_ptr<const ParsedEventFilter>>(&it->second.filter());
  // An item whose filter is not an event filter, or holds a null one, takes no events.
  if (!filter || !*filter) return;
  const ParsedEventFilter& f = **filter;
  if (!f.where_clause.empty() && !f.where_clause.matches(event, type_tree)) return;
  it->second.queue_event(*it->second.select_fields(event));
  if (it->second.list()) new_items_.push_back(item_id);
}

// A pending resend counts as data only if some item has a last value to repeat; newly listed items
// count regardless.
bool Subscription::has_data() const {
  if (!new_items_.empty()) return true;
  if (!resend_data_) return false;
  for (const auto& [id, item] : items_)
    if (item.last_value()) return true;
  return false;
}

// Takes one cycle off the lifetime and stops at zero. No timer is started here; the ticks come
// from the caller.
void Subscription::start_publishing_timer() {
  if (lifetime_counter_ > 0) --lifetime_counter_;
  LUMVAR_TRACE(kSubscriptionTarget, fmt::format("Decrementing life time counter {}", lifetime_counter_));
}

// The message becomes a cycle of its own with no items attached, so dropping it later marks no
// item as having lost data.
void Subscription::enqueue_message(ua::NotificationMessage message, std::size_t footprint) {
  std::vector<PackedMessage> cycle;
  cycle.push_back({std::move(message), footprint});
  enqueue_cycle(std::move(cycle));
}

// A cycle split over many messages (a large refresh for a client of small messages) counts once
// against the bound: its messages are one delivery, and dropping part of one would leave the
// client a gap in the middle of what it asked for.
void Subscription::enqueue_cycle(std::vector<PackedMessage>&& messages, std::vector<std::uint32_t> items) {
  // A cycle of length zero must never be recorded: take_message() would charge the next message to
  // it and decrement its length below zero.
  if (messages.empty()) return;
  // Room is made before the new cycle is added. With a bound of 2 and two cycles waiting, the
  // oldest goes and two remain; with a bound of 0 the newest cycle is still kept.
  if (!cycles_.empty() && cycles_.size() >= params_.max_queued_notifications) {
    const Cycle& oldest = cycles_.front();
    const std::size_t dropped = oldest.length;
    const std::uint32_t first = queue_.front().message.sequence_number;
    LUMVAR_WARN(kSubscriptionTarget,
                fmt::format("Subscription {}: more than {} publishing cycles wait for Publish requests; the "
                            "oldest, {} message(s) from sequence number {}, is dropped",
                            id_, params_.max_queued_notifications, dropped, first));
    // `oldest` refers into cycles_, so its bytes are given back before the pop ends its life.
    waiting_.remove(oldest.bytes);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(dropped));
    cycles_.pop_front();
  }
  Cycle cycle;
  cycle.length = messages.size();
  for (const auto& m : messages) cycle.bytes += m.footprint;
  cycle.packed = waiting_.account() ? waiting_.account()->next_cycle() : 0;
  cycle.items = std::move(items);
  waiting_.add(cycle.bytes);
  cycles_.push_back(std::move(cycle));
  for (auto& m : messages) queue_.push_back(std::move(m));
}

// The queue must not be empty. The cycle gives up the message's bytes along with waiting_, and
// leaves with its last message: a cycle of three survives two calls and goes on the third.
PackedMessage Subscription::take_message() {
  PackedMessage m = std::move(queue_.front());
  queue_.pop_front();
  Cycle& cycle = cycles_.front();
  cycle.bytes -= m.footprint;
  waiting_.remove(m.footprint);
  if (--cycle.length == 0) cycles_.pop_front();
  return m;
}

// Splits the front message into smaller ones when it is over `room`, and returns whether the front
// now fits. The queue must not be empty. The pieces start at the original's number and everything
// behind moves up: 7 split in three gives 7, 8 and 9, and the data message that was 8 becomes 10.
bool Subscription::fit_oldest(std::size_t room) {
  PackedMessage& oldest = queue_.front();
  if (oldest.encoded <= room) return true;
  CollectState out;
  out.now = oldest.message.publish_time;
  out.max_per_message = params_.max_notifications_per_publish;
  out.max_bytes = room;
  out.subscription_id = id_;
  SequenceCounter numbers;
  numbers.set_next(oldest.message.sequence_number);
  out.sequence = &numbers;
  // Copied now because `oldest` dangles once the queue is popped.
  const std::size_t footprint = oldest.footprint;
  out.push_all(std::move(oldest.message));
  out.flush();
  queue_.pop_front();
  Cycle& cycle = cycles_.front();
  // The original was already counted as one message, so three pieces add two.
  cycle.length += out.packed.size() - 1;
  cycle.bytes -= footprint;
  waiting_.remove(footprint);
  // Walked backwards because each piece is pushed to the front; the first piece ends up first.
  for (auto it = out.packed.rbegin(); it != out.packed.rend(); ++it) {
    cycle.bytes += it->footprint;
    waiting_.add(it->footprint);
    queue_.push_front(std::move(*it));
  }
  // The pieces have their numbers already, so renumbering starts behind them.
  renumber(out.packed.size(), numbers);
  return queue_.front().encoded <= room;
}

void Subscription::attach(NotificationAccount* account) {
  waiting_.attach(account);
  for (auto& [id, item] : items_) item.attach(account);
}

// An item under an id already present is replaced. It is attached to the account in force now; a
// later attach() moves all items over.
MonitoredItem& Subscription::add_item(std::uint32_t id, MonitoredItem item) {
  auto [it, added] = items_.insert_or_assign(id, std::move(item));
  it->second.attach(waiting_.account());
  return it->second;
}

// A front cycle that weighs nothing is not offered, as dropping it would free no bytes.
std::optional<std::uint64_t> Subscription::oldest_cycle() const {
  if (cycles_.empty() || cycles_.front().bytes == 0) return std::nullopt;
  return cycles_.front().packed;
}

void Subscription::drop_oldest_cycle() {
  if (cycles_.empty()) return;
  Cycle cycle = std::move(cycles_.front());
  cycles_.pop_front();
  std::optional<std::uint32_t> first;
  // Looks for the first number a data message used up. A keep-alive only shows the next number, so
  // a cycle of keep-alives alone leaves nothing to hand on.
  for (std::size_t i = 0; i < cycle.length && !first; ++i)
    if (queue_[i].message.notification_data) first = queue_[i].message.sequence_number;
  LUMVAR_WARN(kSubscriptionTarget,
              fmt::format("Subscription {}: its session's notifications weigh more than they may (by its own "
                          "bound, its address's part or the server's); the oldest waiting publishing cycle, {} "
                          "message(s) of {} bytes, is dropped and its {} item(s) tell the client so",
                          id_, cycle.length, cycle.bytes, cycle.items.size()));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(cycle.length));
  waiting_.remove(cycle.bytes);
  // Items deleted since the cycle was packed are skipped; the others are listed again so that the
  // next collection reports their loss.
  for (auto id : cycle.items) {
    auto it = items_.find(id);
    if (it == items_.end()) continue;
    it->second.mark_lost();
    if (it->second.list()) new_items_.push_back(id);
  }
  // None of the messages behind it was sent: they take its numbers, so the client, which never
  // saw the dropped ones, finds none missing.
  if (first) {
    SequenceCounter numbers;
    numbers.set_next(*first);
    renumber(0, numbers);
  }
}

// Valid only for messages not yet sent. Data messages use a number up and keep-alives show the
// next one: from 5, data, keep-alive, data become 5, 6, 6, and sequence_ goes on at 7.
void Subscription::renumber(std::size_t from, SequenceCounter numbers) {
  for (std::size_t i = from; i < queue_.size(); ++i) {
    auto& m = queue_[i].message;
    m.sequence_number = m.notification_data ? numbers.take() : numbers.peek();
  }
  sequence_ = numbers;
}

void Subscription::close(DateTime now, std::vector<MonitoredItemRef>& closed_items) {
  state_ = ServerSubscriptionState::Closed;
  LUMVAR_DEBUG(kSubscriptionTarget, "Subscription status change to closed / timeout");
  // The references are built from items_, so they are collected before its storage is released.
  for (auto& ref : item_refs()) closed_items.push_back(std::move(ref));
  // A closed subscription waits only to hand over its last message: its items' storage goes now.
  release_storage(items_);
  release_storage(new_items_);
  release_storage(collecting_);
  ua::StatusChangeNotification change;
  change.status = StatusCode::BadTimeout;
  ua::NotificationMessage m;
  m.sequence_number = sequence_.take();
  m.publish_time = now;
  m.notification_data = std::vector<ua::ExtensionObject>{ua::ExtensionObject::from(std::move(change))};
  enqueue_message(std::move(m));
}

void Subscription::return_keep_alive(DateTime now) {
  ua::NotificationMessage m;
  // Peeked, not taken: if the next number is 9, the keep-alive says 9 and so does the data message
  // after it.
  m.sequence_number = sequence_.peek();
  m.publish_time = now;
  enqueue_message(std::move(m));
}

void Subscription::return_notifications(DateTime now) {
  bool resend = resend_data_;
  resend_data_ = false;
  CollectState out;
  out.now = now;
  out.max_per_message = params_.max_notifications_per_publish;
  out.max_bytes = message_budget_;
  out.subscription_id = id_;
  out.sequence = &sequence_;
  // Only a reservation: 500 listed items with a limit of 100 per message reserve 100, and a limit
  // of 0 means none applies.
  std::size_t expected = resend ? items_.size() : new_items_.size();
  if (out.max_per_message != 0) expected = std::min<std::size_t>(expected, out.max_per_message);
  out.data.reserve(expected);
  if (resend) {
    // A resend visits every item, so the list is emptied and each item unlisted to match.
    new_items_.clear();
    for (auto& [id, item] : items_) {
      item.unlist();
      item.collect_notifications(out, true);
    }
  } else {
    collecting_.swap(new_items_);
    for (auto id : collecting_) {
      auto it = items_.find(id);
      if (it != items_.end() && it->second.unlist()) it->second.collect_notifications(out, false);
    }
    collecting_.clear();
  }
  // The two lists trade storage every cycle; neither keeps more than the items held now need.
  if (kept_beyond_live(collecting_.capacity(), items_.size())) release_storage(collecting_);
  if (kept_beyond_live(new_items_.capacity(), items_.size())) new_items_.shrink_to_fit();
  // Indexing and copying the pair keep the loop valid if drain_into() appends further triggered
  // links, which are then followed too. A link whose target is gone is erased from the item that
  // triggered it.
  for (std::size_t i = 0; i < out.triggered.size(); ++i) {
    auto [from, linked] = out.triggered[i];
    auto it = items_.find(linked);
    if (it != items_.end()) {
      it->second.drain_into(out);
    } else if (auto f = items_.find(from); f != items_.end()) {
      f->second.linked_items().erase(linked);
    }
  }
  out.flush();
  // The item ids travel with the cycle so that drop_oldest_cycle() can tell them of a loss.
  enqueue_cycle(std::move(out.packed), std::move(out.items));
}

// Without `timer` the interval is not checked, so a Publish request can be answered at once. With
// a 500 ms interval last due at 1000, a tick at 1540 records 1500, while one at 2100 is over two
// intervals late and records 2100. While any publishing hold is set, nothing runs.
void Subscription::tick(DateTime now, MonotonicClock::time_point instant, bool timer, bool publish_waiting,
                        std::vector<MonitoredItemRef>& closed_items) {
  if (publishing_holds_ != 0) return;
  if (timer && state_ != ServerSubscriptionState::Creating) {
    auto elapsed = instant > last_publish_tick_ ? instant - last_publish_tick_ : MonotonicClock::duration::zero();
    if (elapsed < params_.publishing_interval) return;
    // A cycle counts from when it was due, not from the tick that noticed it: counted from the
    // tick, each cycle would last up to a tick longer (500 ms cycles on 100 ms ticks: 600 ms),
    // and the keep-alive the client was promised would come late enough to time its Publish
    // requests out. A subscription more than a cycle behind starts again from now, not in a burst.
    last_publish_tick_ = elapsed < 2 * params_.publishing_interval ? last_publish_tick_ + params_.publishing_interval
                                                                   : instant;
  }
  run_state_machine(now, timer, publish_waiting, closed_items);
}

void Subscription::run_state_machine(DateTime now, bool T, bool P, std::vector<MonitoredItemRef>& closed_items) {
  const bool E = params_.publishing_enabled;
  const bool Q = !queue_.empty();
  const bool DE = has_data() && E;
  const bool EQ = E && Q;
  // The lifetime is reset first and then charged for the current cycle.
  auto publish_data = [&] {
    reset_lifetime();
    start_publishing_timer();
    message_sent_ = true;
    return_notifications(now);
  };
  auto close_if_expiring = [&] {
    if (lifetime_counter_ < 2) close(now, closed_items);
  };
  using S = ServerSubscriptionState;
  switch (state_) {
    case S::Closed:
      return;
    // The first call only opens the subscription; tick() lets it through without waiting for the
    // interval.
    case S::Creating:
      message_sent_ = false;
      state_ = S::Normal;
      return;
    case S::Normal:
      if (!T) return;
      if (P) {
        if (DE) {
          publish_data();
        } else if (EQ) {
          close_if_expiring();
        } else if (message_sent_) {
          start_publishing_timer();
          reset_keep_alive();
          state_ = S::KeepAlive;
        } else {
          // Nothing has been sent yet, so the first cycle answers with a keep-alive even without
          // data.
          reset_lifetime();
          start_publishing_timer();
          message_sent_ = true;
          return_keep_alive(now);
        }
      } else if (!message_sent_ || DE) {
        // Data or the first message is due but no Publish request waits for it.
        start_publishing_timer();
        state_ = S::Late;
      } else if (EQ) {
        close_if_expiring();
      } else {
        start_publishing_timer();
        reset_keep_alive();
        state_ = S::KeepAlive;
      }
      return;
    case S::Late:
      if (T) {
        // With 3 left, two timer ticks bring the count to 1 and the third closes the subscription.
        if (lifetime_counter_ <= 1)
          close(now, closed_items);
        else
          start_publishing_timer();
      } else if (E && (Q || has_data())) {
        // P is not tested here: a call without the timer is taken to mean a Publish request has
        // come. No cycle has passed, so the lifetime is not charged. If only queued messages
        // exist, the collection adds no cycle and they stay ready to be taken.
        reset_lifetime();
        message_sent_ = true;
        return_notifications(now);
        state_ = S::Normal;
      } else {
        reset_lifetime();
        message_sent_ = true;
        return_keep_alive(now);
        state_ = S::KeepAlive;
      }
      return;
    case S::KeepAlive:
      if (!T) return;
      if (P && DE) {
        publish_data();
        state_ = S::Normal;
      } else if (keep_alive_counter_ == 0) {
        close_if_expiring();
      } else if (keep_alive_counter_ == 1) {
        // The last cycle of the keep-alive count: from 3, two quiet ticks lead to 1, and the third
        // sends the keep-alive or, with no request waiting, turns Late.
        start_publishing_timer();
        if (P) {
          reset_keep_alive();
          return_keep_alive(now);
        } else {
          state_ = S::Late;
        }
      } else if (!P && DE) {
        start_publishing_timer();
        state_ = S::Late;
      } else {
        start_publishing_timer();
        --keep_alive_counter_;
      }
      return;
  }
}

}  // namespace tarnwick_server
