/*
 * Keeps the server's subscriptions by session and carries data changes and events to the monitored
 * items that watch them. An index leads from a node and attribute to its watchers; a notifier
 * gathers values through it, and deliver() hands them to the owning subscriptions when the
 * notifier closes. The index and the maps of sessions are guarded by inner_mutex_, what one
 * session holds by its record's mutex, and where both are needed inner_mutex_ comes first. Answers
 * to Publish requests are gathered under the locks and sent after their release. An item that
 * leaves must go from its subscription and from the index, or the counts behind the limits drift.
 */
#include "tarnwick/server/subscriptions/cache.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "kept_storage.hpp"
#include "lumvar/log.hpp"

namespace tarnwick_server {

namespace ua = tarnwick_types;

namespace {
constexpr const char* kCacheTarget = "tarnwick_server::subscriptions";

// Callers run this once they have let go of their locks, so a sink does not run while the index or
// a record is held.
void send_all(std::vector<PublishDelivery>& deliveries) {
  for (auto& d : deliveries) d.send();
  deliveries.clear();
}

// What the server grants in place of what the client asked for. The same numbers go into the
// subscription's parameters and back to the client.
struct Revised {
  double interval_ms;
  std::uint32_t lifetime;
  std::uint32_t keep_alive;
  std::uint32_t max_per_publish;
};

// The order matters: the keep-alive count is settled first because the lifetime is measured
// against it, and the interval before the bound in milliseconds, which divides by it.
Revised revise(const SubscriptionServiceLimits& l, double interval, std::uint32_t lifetime, std::uint32_t keep_alive,
               std::uint32_t max_per_publish) {
  Revised r{};
  r.keep_alive = keep_alive > l.max_keep_alive_count ? l.max_keep_alive_count
                 : keep_alive == 0                   ? l.default_keep_alive_count
                                                     : keep_alive;
  // Worked out in 64 bits, as three times a large keep-alive count does not fit in 32. With a
  // keep-alive count of 10, a requested lifetime of 20 becomes 30, and one of 5000 under a maximum
  // of 1000 becomes 1000.
  std::uint64_t min_lifetime = 3ULL * r.keep_alive;
  r.lifetime = lifetime < min_lifetime ? static_cast<std::uint32_t>(std::min<std::uint64_t>(min_lifetime, 0xFFFFFFFFULL))
                                       : std::min(lifetime, l.max_lifetime_count);
  // NaN needs its own case: comparisons with it are false, so std::max would hand it back as the
  // interval.
  r.interval_ms = std::isnan(interval) ? l.min_publishing_interval_ms : std::max(interval, l.min_publishing_interval_ms);
  // Zero means no upper bound. The inner max lets the minimum win when the two limits cross: a
  // minimum of 100 and a maximum of 50 give 100.
  if (l.max_publishing_interval_ms > 0)
    r.interval_ms = std::min(r.interval_ms, std::max(l.max_publishing_interval_ms, l.min_publishing_interval_ms));
  if (l.max_subscription_lifetime_ms > 0) {
    // A subscription nobody publishes for lives lifetime count x interval: that stays within
    // the bound, and the keep-alive count stays within a third of the lifetime.
    const double fits = std::floor(static_cast<double>(l.max_subscription_lifetime_ms) / r.interval_ms);
    // At least 3, so that a keep-alive count of 1 is still a third of it, and at most what 32 bits
    // hold, so the cast is defined. A bound of 60000 ms at an interval of 1000 ms gives 60: a
    // lifetime of 300 falls to 60 and a keep-alive count of 30 to 20.
    const auto cap = static_cast<std::uint32_t>(std::clamp(fits, 3.0, 4294967295.0));
    r.lifetime = std::min(r.lifetime, cap);
    r.keep_alive = std::min(r.keep_alive, std::max<std::uint32_t>(1, r.lifetime / 3));
  }
  // Zero means no limit on either side, so it must not win a plain min: limit 0 and request 50
  // give 50, limit 100 and request 0 give 100, and two zeros stay 0.
  const std::uint32_t m = l.max_notifications_per_publish;
  r.max_per_publish = m == 0 ? max_per_publish : max_per_publish == 0 ? m : std::min(m, max_per_publish);
  return r;
}

// With whole_millis the fraction of a millisecond is dropped, otherwise the fraction of a
// microsecond: 250.7 ms becomes 250000 us or 250700 us.
std::chrono::microseconds to_micros(double ms, bool whole_millis) {
  double us = whole_millis ? std::trunc(ms) * 1000.0 : std::trunc(ms * 1000.0);
  // Converting a double that int64 cannot hold is undefined, so large values stop just below its
  // maximum. The test is negated so that NaN is caught too.
  if (!(us < 9.2e18)) us = 9.2e18;
  return std::chrono::microseconds(static_cast<std::int64_t>(us));
}
}  // namespace

// ---- DataNotifier ----

namespace {
// A spare for each notifier open at once; more are seldom needed.
constexpr std::size_t kSpareBatches = 2;
}  // namespace

// The notifier holds the index lock from here until close(), so slots and watchers stay where they
// are between its calls. The cache must outlive it.
DataNotifier::DataNotifier(const SubscriptionCache& cache)
    : cache_(&cache), lock_(cache.inner_mutex_), batch_(cache.take_batch_storage()) {}

// Hands out an emptied batch that kept its capacity from an earlier notifier, so a steady flow of
// changes need not allocate each time. With no spare left the batch starts without storage.
DataNotifier::Batch SubscriptionCache::take_batch_storage() const {
  // A notifier opened while another is open gets storage of its own.
  std::lock_guard guard(spare_mutex_);
  if (spare_batches_.empty()) return {};
  DataNotifier::Batch b = std::move(spare_batches_.back());
  spare_batches_.pop_back();
  return b;
}

void SubscriptionCache::return_batch_storage(DataNotifier::Batch batch) const {
  // A batch holds a value per indexed item for each change; one made larger by a burst, or by
  // items deleted since, is not kept.
  if (batch.capacity() == 0 || kept_beyond_live(batch.capacity(), item_count_)) return;
  batch.clear();
  std::lock_guard guard(spare_mutex_);
  if (spare_batches_.size() < kSpareBatches) spare_batches_.push_back(std::move(batch));
}

// A spare that was in proportion when it was returned may be too large once items have gone, so
// unindex() calls this after it has lowered item_count_.
void SubscriptionCache::trim_batch_storage() {
  std::lock_guard guard(spare_mutex_);
  std::erase_if(spare_batches_, [&](const DataNotifier::Batch& b) { return kept_beyond_live(b.capacity(), item_count_); });
}

// The caller holds inner_mutex_. The slot is good only while that lock is held, because unindex()
// moves watches between slots.
std::uint32_t SubscriptionCache::watch_slot(const NodeId& node, std::uint32_t attribute_id) const {
  const auto& slots = inner_.watch_slots;
  if (slots.empty()) return DataNotifier::kNoWatch;
  auto it = slots.find(Key{node, attribute_id});
  return it == slots.end() ? DataNotifier::kNoWatch : it->second;
}

// Queues the value for each enabled watcher of the slot. Nothing reaches a subscription until
// close().
void DataNotifier::queue(std::uint32_t slot, DataValue&& value) {
  const auto& watch = cache_->inner_.watches[slot];
  // One past the last enabled watcher, which gets the value by move while those before it get
  // copies. With three watchers and the third disabled, last is 2: the first gets a copy and the
  // second the original. With none enabled it is 0 and nothing is queued.
  std::uint32_t last = watch.count;
  while (last > 0 && !watch.at(last - 1).enabled) --last;
  for (std::uint32_t i = 0; i < last; ++i) {
    const auto& w = watch.at(i);
    if (!w.enabled) continue;
    if (i + 1 == last)
      batch_.push_back(Pending{w.handle.subscription_id, w.handle.monitored_item_id, std::move(value)});
    else
      batch_.push_back(Pending{w.handle.subscription_id, w.handle.monitored_item_id, value});
  }
}

// Attribute 12 is the one under which notify_events() looks up its watchers, so a data change for
// it is dropped here. After close() the lock is gone and a call does nothing.
void DataNotifier::notify(const NodeId& node_id, std::uint32_t attribute_id, const DataValue& value) {
  if (!lock_.owns_lock() || attribute_id == 12) return;
  // Comes before the slot lookup: an item still being made has no watcher yet, and the return for
  // an unwatched node would lose the change. The count spares taking making_mutex_ when nothing is
  // being made.
  if (cache_->making_count_.load(std::memory_order_acquire) != 0) cache_->keep_change(node_id, attribute_id, value);
  const std::uint32_t slot = cache_->watch_slot(node_id, attribute_id);
  if (slot == kNoWatch) return;
  queue(slot, DataValue(value));
}

// Like notify(), for a caller that keeps the slot between calls: a slot that still fits saves the
// hash lookup, and a stale one is replaced through the reference.
void DataNotifier::notify_at(std::uint32_t& watch, const NodeId& node_id, std::uint32_t attribute_id,
                             DataValue&& value) {
  if (!lock_.owns_lock() || attribute_id == 12) return;
  // Must run before the value is moved into the queue below, since keep_change() copies from it.
  if (cache_->making_count_.load(std::memory_order_acquire) != 0) cache_->keep_change(node_id, attribute_id, value);
  const auto& watches = cache_->inner_.watches;
  if (watch >= watches.size() || watches[watch].key.attribute_id != attribute_id ||
      !(watches[watch].key.node == node_id))
    watch = cache_->watch_slot(node_id, attribute_id);
  if (watch == kNoWatch) return;
  queue(watch, std::move(value));
}

// Ends the notifier. A second call finds the lock gone and returns, so nothing is delivered twice.
void DataNotifier::close() {
  if (!lock_.owns_lock()) return;
  // Done with the index lock still held, because deliver() walks both session maps and
  // return_batch_storage() reads the item count.
  cache_->deliver(batch_);
  cache_->return_batch_storage(std::move(batch_));
  batch_ = Batch();
  lock_.unlock();
}

void SubscriptionCache::deliver(DataNotifier::Batch& batch) const {
  // Runs of one subscription's values share its lookups and lock; values keep their order.
  const DateTime now = batch.empty() ? DateTime() : DateTime::now();
  for (std::size_t i = 0; i < batch.size();) {
    // Finds the run of neighbours for one subscription. Ids 7, 7, 9, 7 make three runs, as sorting
    // them together could change the order of values.
    const std::uint32_t subscription_id = batch[i].subscription_id;
    std::size_t end = i + 1;
    while (end < batch.size() && batch[end].subscription_id == subscription_id) ++end;
    // i moves on before the lookups, so the continues below skip the whole run instead of meeting
    // it again.
    const std::size_t begin = i;
    i = end;
    auto owner = inner_.subscription_to_session.find(subscription_id);
    // A subscription that closed has left this map though its record may still hold it; its values
    // are dropped.
    if (owner == inner_.subscription_to_session.end()) continue;
    auto record = inner_.session_subscriptions.find(owner->second);
    if (record == inner_.session_subscriptions.end()) continue;
    std::lock_guard guard(record->second->mutex);
    auto& subs = record->second->subs;
    Subscription* s = subs.get_mut(subscription_id);
    if (!s) continue;
    for (std::size_t k = begin; k < end; ++k)
      subs.notify_data_value(*s, batch[k].monitored_item_id, std::move(batch[k].value), now);
  }
}

// Unlike data changes, events go straight to the subscriptions, without a batch. The shared lock
// is held throughout, so the watchers found stay in the index until each has been served.
void SubscriptionCache::notify_events(const NodeId& emitter, const tarnwick_nodes::Event& event,
                                      const tarnwick_nodes::TypeTree& type_tree) const {
  static const NodeId kServerObject(0, 2253);
  std::shared_lock lock(inner_mutex_);
  // Item ids grouped by subscription, so that each subscription is looked up and its record locked
  // once, however many of its items match.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> targets;
  auto collect = [&](const NodeId& node) {
    const std::uint32_t slot = watch_slot(node, 12);
    if (slot == DataNotifier::kNoWatch) return;
    const auto& watch = inner_.watches[slot];
    for (std::uint32_t i = 0; i < watch.count; ++i) {
      const auto& w = watch.at(i);
      if (w.enabled) targets[w.handle.subscription_id].push_back(w.handle.monitored_item_id);
    }
  };
  collect(emitter);
  // Watchers of this node get events from other emitters as well. When it is the emitter itself, a
  // second collect would give each of its items the event twice.
  if (!(emitter == kServerObject)) collect(kServerObject);
  for (const auto& [subscription_id, items] : targets) {
    auto owner = inner_.subscription_to_session.find(subscription_id);
    if (owner == inner_.subscription_to_session.end()) continue;
    auto record = inner_.session_subscriptions.find(owner->second);
    if (record == inner_.session_subscriptions.end()) continue;
    std::lock_guard guard(record->second->mutex);
    auto& subs = record->second->subs;
    Subscription* s = subs.get_mut(subscription_id);
    if (!s) continue;
    for (auto id : items) subs.notify_event(*s, id, event, type_tree);
  }
}

// ---- lookups ----

std::shared_ptr<SessionRecord> SubscriptionCache::get_session_subscriptions(std::uint32_t session_id) const {
  // The returned pointer keeps the record alive after the lock is released, even if the session
  // ends meanwhile. end_session() empties the record, so callers look the subscription up again
  // under the record's mutex.
  std::shared_lock lock(inner_mutex_);
  auto it = inner_.session_subscriptions.find(session_id);
  return it == inner_.session_subscriptions.end() ? nullptr : it->second;
}

// The caller holds the write lock, as a missing entry is inserted. The key counts only when the
// record is made; an existing record keeps its own.
std::shared_ptr<SessionRecord> SubscriptionCache::record_or_make(std::uint32_t session_id, const SessionKey& key) {
  auto& slot = inner_.session_subscriptions[session_id];
  if (!slot) {
    // The part is chosen by peer address, handed to the record and then told of it, so it can only
    // be attached once the record exists.
    auto part = notifications_->part_of(key.peer_address);
    slot = std::make_shared<SessionRecord>(key, limits_, part);
    part->attach(slot);
  }
  return slot;
}

// Zero is not given out: when the counter wraps from 4294967295 to 0, the loop takes the next
// number.
std::uint32_t SubscriptionCache::next_subscription_id() {
  std::uint32_t id = subscription_ids_.fetch_add(1);
  while (id == 0) id = subscription_ids_.fetch_add(1);
  return id;
}

// The caller holds inner_mutex_, and calls this after its last change to the map so that the
// figure is the final one.
void SubscriptionCache::publish_count() {
  if (diagnostics_)
    diagnostics_->set(Counter::CurrentSubscriptionCount,
                      static_cast<std::uint32_t>(inner_.subscription_to_session.size()));
}

// Skips zero on wrapping, as next_subscription_id() does, and needs no lock.
std::uint32_t SubscriptionCache::next_monitored_item_id() {
  std::uint32_t id = item_ids_.fetch_add(1);
  while (id == 0) id = item_ids_.fetch_add(1);
  return id;
}

// The caller holds the write lock. The slot is inserted as 0 and set at once to the end of
// watches, where the new watch is put, so map and vector stay in step.
void SubscriptionCache::index_item(const Key& key, MonitoredItemHandle handle, bool enabled) {
  auto [it, fresh] = inner_.watch_slots.try_emplace(key, 0);
  if (fresh) {
    it->second = static_cast<std::uint32_t>(inner_.watches.size());
    inner_.watches.emplace_back().key = key;
  }
  Watch& watch = inner_.watches[it->second];
  // The same handle filed again only changes its enabled flag. Adding it twice would deliver each
  // value twice and raise item_count_ for one item.
  if (const std::uint32_t i = watch.index_of(handle); i < watch.count) {
    watch.at(i).enabled = enabled;
    return;
  }
  // The first watcher lives in the watch itself and the rest in a vector, so a node with one
  // watcher needs no further storage.
  if (watch.count == 0)
    watch.first = Watcher{handle, enabled};
  else
    watch.more.push_back(Watcher{handle, enabled});
  ++watch.count;
  ++item_count_;
}

// The pointer is good only until the index next changes, since watchers and watches are moved to
// close gaps. Null means the item is not filed.
SubscriptionCache::Watcher* SubscriptionCache::find_watcher(const Key& key, MonitoredItemHandle handle) {
  const std::uint32_t slot = watch_slot(key.node, key.attribute_id);
  if (slot == DataNotifier::kNoWatch) return nullptr;
  Watch& watch = inner_.watches[slot];
  const std::uint32_t i = watch.index_of(handle);
  return i < watch.count ? &watch.at(i) : nullptr;
}

// The caller holds the write lock. Takes the items out of the index while keeping both the
// watchers of a node and the slots free of gaps.
void SubscriptionCache::unindex(const std::vector<MonitoredItemRef>& refs) {
  if (!refs.empty()) {
    // Tells give_back_freed_memory() that items have gone, so it need not wait for a large fall in
    // notification bytes.
    std::lock_guard guard(trim_mutex_);
    items_gone_since_trim_ = true;
  }
  auto& watches = inner_.watches;
  for (const auto& r : refs) {
    auto it = inner_.watch_slots.find(Key{r.node_id, r.attribute_id});
    // A reference whose node is no longer indexed is passed over. With the handle check below,
    // naming an item twice does not lower the counts twice.
    if (it == inner_.watch_slots.end()) continue;
    const std::uint32_t slot = it->second;
    Watch& watch = watches[slot];
    if (const std::uint32_t i = watch.index_of({r.subscription_id, r.monitored_item_id}); i < watch.count) {
      // The last watcher fills the gap.
      watch.at(i) = watch.at(watch.count - 1);
      // With one watcher left it is the inline one and the vector is already empty. Taking A from
      // A, B, C puts C in its place and leaves B in the vector.
      if (watch.count > 1) watch.more.pop_back();
      --watch.count;
      --item_count_;
    }
    bound_to_live(watch.more);
    if (watch.count != 0) continue;
    // The last slot's node moves into the freed slot. A caller's kept slot is checked against the
    // node it names on every use, so one left naming a moved or gone node is looked up again.
    inner_.watch_slots.erase(it);
    // With five watches and slot 1 freed, the watch in slot 4 moves to slot 1, its map entry is
    // set to 1 and the vector shrinks to four. If the freed slot is the last, nothing moves, which
    // also avoids moving a watch onto itself.
    if (slot + 1 != watches.size()) {
      watch = std::move(watches.back());
      // Must follow the move: watch.key now names the node that came from the last slot, whose
      // entry still holds the old number.
      inner_.watch_slots[watch.key] = slot;
    }
    watches.pop_back();
  }
  bound_to_live(watches);
  bound_buckets_to_live(inner_.watch_slots);
  trim_batch_storage();
}

// index_of() gives a number not below count when the handle is absent, hence the comparison.
bool SubscriptionCache::index_contains(const NodeId& node, std::uint32_t attribute_id, MonitoredItemHandle h) const {
  std::shared_lock lock(inner_mutex_);
  const std::uint32_t slot = watch_slot(node, attribute_id);
  if (slot == DataNotifier::kNoWatch) return false;
  const Watch& watch = inner_.watches[slot];
  return watch.index_of(h) < watch.count;
}

// Adds up the watchers through the map instead of returning item_count_, so it tells what the
// index really holds.
std::size_t SubscriptionCache::index_size() const {
  std::shared_lock lock(inner_mutex_);
  std::size_t n = 0;
  for (const auto& [key, slot] : inner_.watch_slots) n += inner_.watches[slot].count;
  return n;
}

std::size_t SubscriptionCache::session_record_count() const {
  std::shared_lock lock(inner_mutex_);
  return inner_.session_subscriptions.size();
}

// May be more than subscription_count(): a closed subscription leaves the id map at once, while
// its record can keep it until its last message is fetched.
std::size_t SubscriptionCache::held_subscription_count() const {
  std::shared_lock lock(inner_mutex_);
  std::size_t n = 0;
  for (const auto& [id, record] : inner_.session_subscriptions) {
    std::lock_guard guard(record->mutex);
    n += record->subs.subscriptions().size();
  }
  return n;
}

namespace {
// What is left under `limit` (0: no limit) with `used` taken.
std::size_t left_under(std::uint64_t limit, std::size_t used) {
  // The largest size stands for no limit, so callers can take a plain min over several bounds. Use
  // above the limit gives 0, as the unsigned subtraction would wrap.
  if (limit == 0) return std::numeric_limits<std::size_t>::max();
  return used >= limit ? 0 : static_cast<std::size_t>(limit - used);
}
}  // namespace

// How many more items the asker's address may take from the share of anonymous sessions. The
// caller holds inner_mutex_ but not the mutex of any record: the loop locks each one in turn, the
// asker's included.
std::size_t SubscriptionCache::share_room_for(const SessionRecord& record, MonotonicClock::time_point instant) const {
  const std::size_t share = limits_.max_anonymous_monitored_items;
  // The share is counted over every record, so only when it applies.
  if (!record.subs.key().is_anonymous() || share == 0) return std::numeric_limits<std::size_t>::max();
  const std::string& asker = record.subs.key().peer_address;
  // What the anonymous sessions of each address with a record hold.
  std::unordered_map<std::string_view, std::size_t> held;
  std::size_t all = 0;
  for (const auto& [id, other] : inner_.session_subscriptions) {
    std::lock_guard guard(other->mutex);
    const SessionKey& key = other->subs.key();
    if (!key.is_anonymous()) continue;
    const std::size_t items = other->subs.monitored_item_count();
    // Sessions from one address count together, so opening more of them gains no larger part. The
    // map's views point into keys of records, which the index lock keeps in place.
    held[key.peer_address] += items;
    all += items;
  }
  const std::size_t free = left_under(share, all);
  // Who wants the share now: the addresses holding items, the asker, and those refused of late
  // that still have a session; each may hold its part while another is refused.
  std::size_t contenders = 0;
  // The asker counts even when it holds nothing, as it is about to take some.
  for (const auto& [address, items] : held) contenders += items != 0 || address == asker ? 1 : 0;
  // A refused address other than the asker: the items it holds, and when its present run of
  // refusals began, which settles who has waited longer.
  struct Refused {
    std::size_t held;
    MonotonicClock::time_point since;
  };
  std::vector<Refused> others;
  std::optional<MonotonicClock::time_point> asker_since;
  for (const auto& [address, refusal] : share_refusals_) {
    // An address that has not been refused again within this time no longer counts as waiting.
    if (instant - refusal.last >= kShareRefusalMemory) continue;
    const auto it = held.find(address);
    // No anonymous session of that address is left, so nothing is kept for it.
    if (it == held.end()) continue;
    if (address == asker) {
      asker_since = refusal.since;
      continue;
    }
    // Addresses that hold items were counted above; only those with none are added here, so no
    // address counts twice.
    if (it->second == 0) ++contenders;
    others.push_back({it->second, refusal.since});
  }
  // Never below what one anonymous session may hold: the bench host's clients, which all share
  // one address, need at least that.
  const std::size_t floor = std::min<std::size_t>(share, limits_.max_monitored_items_per_anonymous_session);
  // An equal split among the contenders, but not below the floor. A share of 1000 with a session
  // bound of 100 gives 250 each for four addresses; for twenty the split would be 50, so the part
  // is 100.
  const std::size_t part = std::max(floor, share / std::max<std::size_t>(contenders, 1));
  const auto mine_it = held.find(asker);
  const std::size_t mine = mine_it == held.end() ? 0 : mine_it->second;
  // No address, however many sessions it opens, holds more than the share less one session's
  // bound, so a newcomer host finds a session's worth free at once without anything held being
  // taken. A share of two bounds or less lets every address hold one session's bound instead
  // (the whole share when one session may fill it, or no session bound is set).
  const std::size_t cap = std::max(floor, share - floor);
  // With a share of 1000 and a floor of 100 the cap is 900; with a share of 150 it is 100. It
  // cannot be 0, as the share is not, so left_under() does not take it for no limit.
  const std::size_t below_cap = left_under(cap, mine);
  // An asker that already has its part is not waiting for it, so an earlier refusal gives it no
  // precedence among equals.
  if (mine >= part) asker_since.reset();
  // What a refused address still lacks of its part is kept for it from an asker it goes before:
  // one holding more, or as much and refused later or not at all. The one that holds least and
  // has waited longest goes before everybody, so some refused address can always take what is free.
  bool someone_waits = false;
  std::size_t owed = 0;
  for (const auto& other : others) {
    if (other.held >= part) continue;
    someone_waits = true;
    const bool first = other.held < mine || (other.held == mine && (!asker_since || other.since < *asker_since));
    if (first) owed += part - other.held;
  }
  // With no refused address short of its part, the asker may go beyond its own part, up to the
  // cap.
  if (!someone_waits) return std::min(free, below_cap);
  // Say the part is 250, the cap 900, and 220 are free. An asker holding 200 meets a refused
  // address holding 50, which is owed 200. The bounds are 700, 50 and 20, so the asker may take
  // 20.
  return std::min({below_cap, part > mine ? part - mine : 0, free > owed ? free - owed : 0});
}

// The caller holds the write lock, as share_refusals_ is read under the shared one. Pruning first
// keeps the map to addresses that still have an anonymous session.
void SubscriptionCache::remember_share_refusal(const std::string& address, MonotonicClock::time_point instant) {
  // A record's key never changes, so it is read without the record's mutex (the asker's is held).
  std::unordered_set<std::string_view> with_record;
  for (const auto& [id, record] : inner_.session_subscriptions)
    if (record->subs.key().is_anonymous()) with_record.insert(record->subs.key().peer_address);
  std::erase_if(share_refusals_, [&](const auto& entry) {
    return instant - entry.second.last >= kShareRefusalMemory || !with_record.contains(entry.first);
  });
  // since stays at the first refusal, so asking again does not cost an address its place; last is
  // renewed so that the entry does not expire while it keeps asking.
  auto [it, fresh] = share_refusals_.try_emplace(address, ShareRefusal{instant, instant});
  if (!fresh) it->second.last = instant;
}

std::size_t SubscriptionCache::remembered_share_refusals() const {
  std::shared_lock lock(inner_mutex_);
  return share_refusals_.size();
}

// The tightest of the bounds wins: 10 left in the subscription, no session bound and 5 left on the
// server give 5. share_room is passed in because share_room_for() locks records, and the caller
// already holds this one's mutex.
std::size_t SubscriptionCache::item_room(const SessionSubscriptions& subs, const Subscription& s,
                                         std::size_t share_room) const {
  const std::size_t session_items = subs.monitored_item_count();
  std::size_t room = std::min({left_under(limits_.max_monitored_items_per_subscription, s.items().size()),
                               left_under(limits_.max_monitored_items_per_session, session_items),
                               left_under(limits_.max_monitored_items, item_count_)});
  if (subs.key().is_anonymous()) {
    // Anonymous sessions share one part of the server's items, whoever opens them, and each
    // session holds only a part of that.
    room = std::min({room, left_under(limits_.max_monitored_items_per_anonymous_session, session_items), share_room});
  }
  return room;
}

// A session counts as live while a Publish request waits or one of its subscriptions is in the
// Normal or KeepAlive state.
std::unordered_set<std::uint32_t> SubscriptionCache::live_sessions() const {
  std::shared_lock lock(inner_mutex_);
  std::unordered_set<std::uint32_t> live;
  for (const auto& [id, record] : inner_.session_subscriptions) {
    std::lock_guard guard(record->mutex);
    bool read = record->subs.pending_publish_count() != 0;
    for (auto it = record->subs.subscriptions().begin(); !read && it != record->subs.subscriptions().end(); ++it) {
      const auto state = it->second.state();
      read = state == ServerSubscriptionState::Normal || state == ServerSubscriptionState::KeepAlive;
    }
    // An orphaned record may still hold running subscriptions, but its session has left.
    if (read && !record->subs.orphaned()) live.insert(id);
  }
  return live;
}

std::size_t SubscriptionCache::subscription_count() const {
  std::shared_lock lock(inner_mutex_);
  return inner_.subscription_to_session.size();
}

// ---- subscription services ----

std::expected<CreateSubscriptionResult, StatusCode> SubscriptionCache::create_subscription(
    std::uint32_t session_id, const SessionKey& key, const ua::CreateSubscriptionRequest& request,
    MonotonicClock::time_point now) {
  // The write lock covers the check of the limits and the insertion, so two calls cannot both take
  // the last place. A record made for a call that is then refused goes in periodic_tick() once it
  // is empty.
  std::unique_lock lock(inner_mutex_);
  auto record = record_or_make(session_id, key);
  std::lock_guard guard(record->mutex);
  // The bound per session has no value for unlimited: 0 refuses each request. For the bound on the
  // whole server 0 means no limit.
  if (record->subs.subscriptions().size() >= limits_.max_subscriptions_per_session ||
      (limits_.max_subscriptions != 0 && inner_.subscription_to_session.size() >= limits_.max_subscriptions))
    return std::unexpected(StatusCode::BadTooManySubscriptions);
  Revised r = revise(limits_, request.requested_publishing_interval, request.requested_lifetime_count,
                     request.requested_max_keep_alive_count, request.max_notifications_per_publish);
  SubscriptionParameters p;
  p.publishing_interval = to_micros(r.interval_ms, true);
  p.max_lifetime_count = r.lifetime;
  p.max_keep_alive_count = r.keep_alive;
  p.max_notifications_per_publish = r.max_per_publish;
  p.max_queued_notifications = limits_.max_queued_notifications;
  p.priority = request.priority;
  p.publishing_enabled = request.publishing_enabled;
  std::uint32_t id = next_subscription_id();
  record->subs.insert(Subscription(id, p, now));
  // This entry is what lets deliver() and notify_events() find the subscription; without it the
  // values of its items would be dropped.
  inner_.subscription_to_session[id] = session_id;
  publish_count();
  if (diagnostics_) diagnostics_->increment(Counter::CumulatedSubscriptionCount);
  return CreateSubscriptionResult{id, r.interval_ms, r.lifetime, r.keep_alive};
}

// Works under the record's mutex alone, since neither the index nor the id map changes. Whether
// publishing is enabled and how many notifications may be queued stay as they were.
std::expected<CreateSubscriptionResult, StatusCode> SubscriptionCache::modify_subscription(
    std::uint32_t session_id, const ua::ModifySubscriptionRequest& request) {
  auto record = get_session_subscriptions(session_id);
  if (!record) return std::unexpected(StatusCode::BadNoSubscription);
  std::lock_guard guard(record->mutex);
  Subscription* s = record->subs.get_mut(request.subscription_id);
  if (!s) return std::unexpected(StatusCode::BadSubscriptionIdInvalid);
  Revised r = revise(limits_, request.requested_publishing_interval, request.requested_lifetime_count,
                     request.requested_max_keep_alive_count, request.max_notifications_per_publish);
  auto& p = s->parameters();
  p.publishing_interval = to_micros(r.interval_ms, false);
  p.max_lifetime_count = r.lifetime;
  p.max_keep_alive_count = r.keep_alive;
  p.priority = request.priority;
  p.max_notifications_per_publish = r.max_per_publish;
  // Both counters start afresh, so the new counts apply from now and not to what had already run
  // under the old ones.
  s->reset_lifetime();
  s->reset_keep_alive();
  return CreateSubscriptionResult{request.subscription_id, r.interval_ms, r.lifetime, r.keep_alive};
}

// Gives one result for each id, in the order of the request; an unknown id is marked and does not
// stop the rest.
std::expected<std::vector<StatusCode>, StatusCode> SubscriptionCache::set_publishing_mode(
    std::uint32_t session_id, const ua::SetPublishingModeRequest& request) {
  auto record = get_session_subscriptions(session_id);
  if (!record) return std::unexpected(StatusCode::BadNoSubscription);
  std::lock_guard guard(record->mutex);
  if (!request.subscription_ids || request.subscription_ids->empty())
    return std::unexpected(StatusCode::BadNothingToDo);
  std::vector<StatusCode> results;
  for (auto id : *request.subscription_ids) {
    Subscription* s = record->subs.get_mut(id);
    if (!s) {
      results.push_back(StatusCode::BadSubscriptionIdInvalid);
      continue;
    }
    s->set_publishing_enabled(request.publishing_enabled);
    // Naming the subscription counts as a sign of life, even if the mode does not change.
    s->reset_lifetime();
    results.push_back(StatusCode::Good);
  }
  return results;
}

std::expected<std::vector<ua::TransferResult>, StatusCode> SubscriptionCache::transfer_subscriptions(
    std::uint32_t session_id, const SessionKey& key, const ua::TransferSubscriptionsRequest& request, DateTime now,
    MonotonicClock::time_point instant) {
  std::vector<ua::TransferResult> results;
  // A request without a list gives an empty result, not an error.
  if (!request.subscription_ids) return results;
  const auto& ids = *request.subscription_ids;
  if (limits_.max_subscriptions_per_call != 0 && ids.size() > limits_.max_subscriptions_per_call)
    return std::unexpected(StatusCode::BadTooManyOperations);
  results.resize(ids.size());
  // Each result starts as unknown, so the paths below that find nothing can simply continue.
  for (auto& r : results) r.status_code = StatusCode::BadSubscriptionIdInvalid;

  // Answers to the former owners' waiting Publish requests, sent once the locks are released.
  SessionTickOutput told;
  {
    // Two record mutexes are held together below. The write lock keeps any other thread from
    // holding two at once, so the order in which they are taken cannot deadlock.
    std::unique_lock lock(inner_mutex_);
    auto mine = record_or_make(session_id, key);
    std::lock_guard my_guard(mine->mutex);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::uint32_t id = ids[i];
      auto owner_it = inner_.subscription_to_session.find(id);
      if (owner_it == inner_.subscription_to_session.end()) continue;
      // Must come before the owner's mutex is locked: here the owner's record is our own, and
      // locking its mutex twice would hang. Nothing moves, and the call succeeds if the record
      // still holds the subscription.
      if (owner_it->second == session_id) {
        if (mine->subs.get_mut(id)) {
          results[i].status_code = StatusCode::Good;
          results[i].available_sequence_numbers = mine->subs.available_sequence_numbers(id);
        }
        continue;
      }
      auto rec_it = inner_.session_subscriptions.find(owner_it->second);
      if (rec_it == inner_.session_subscriptions.end()) continue;
      auto owner = rec_it->second;
      std::lock_guard owner_guard(owner->mutex);
      if (!key.may_take_from(owner->subs.key())) {
        results[i].status_code = StatusCode::BadUserAccessDenied;
        continue;
      }
      auto taken = owner->subs.take(id);
      if (!taken) continue;
      auto& [subscription, retained] = *taken;
      // The subscription is already out of its owner's record, so a refusal has to put it back
      // together with its retained messages, or both would be lost.
      if (mine->subs.subscriptions().size() >= limits_.max_subscriptions_per_session) {
        results[i].status_code = StatusCode::BadTooManySubscriptions;
        owner->subs.insert(std::move(subscription), std::move(retained));
        continue;
      }
      LUMVAR_DEBUG(kCacheTarget, fmt::format("Transfer subscription {} to session {}", id, session_id));
      // Read before retained is moved away below.
      std::vector<std::uint32_t> numbers;
      for (const auto& m : retained) numbers.push_back(m.message.sequence_number);
      results[i].status_code = StatusCode::Good;
      results[i].available_sequence_numbers = std::move(numbers);
      if (request.send_initial_values) subscription.set_resend_data();
      // Read before the subscription is moved, for the word to its former owner.
      const std::uint32_t next_sequence = subscription.sequence().peek();
      mine->subs.insert(std::move(subscription), std::move(retained));
      // From here deliver() finds the new session. The items keep their subscription and item ids,
      // so the index needs no change.
      owner_it->second = session_id;
      owner->subs.notify_transferred(id, next_sequence, now, instant, told);
    }
  }
  send_all(told.deliveries);
  return results;
}

// Results follow the order of the ids. Each carries the items that went, so the caller can act on
// them. An id held by another session is not found in this record and comes back as invalid.
std::expected<std::vector<std::pair<StatusCode, std::vector<MonitoredItemRef>>>, StatusCode>
SubscriptionCache::delete_subscriptions(std::uint32_t session_id, std::span<const std::uint32_t> ids) {
  std::unique_lock lock(inner_mutex_);
  auto it = inner_.session_subscriptions.find(session_id);
  if (it == inner_.session_subscriptions.end()) return std::unexpected(StatusCode::BadNoSubscription);
  auto record = it->second;
  std::lock_guard guard(record->mutex);
  std::vector<std::pair<StatusCode, std::vector<MonitoredItemRef>>> results;
  results.reserve(ids.size());
  for (auto id : ids) {
    auto taken = record->subs.take(id);
    if (!taken) {
      results.emplace_back(StatusCode::BadSubscriptionIdInvalid, std::vector<MonitoredItemRef>{});
      continue;
    }
    inner_.subscription_to_session.erase(id);
    auto refs = taken->first.item_refs();
    // Under the same write lock as the removal, so a notifier does not meet watchers of a
    // subscription that is gone.
    unindex(refs);
    results.emplace_back(StatusCode::Good, std::move(refs));
  }
  publish_count();
  return results;
}

// Every id is checked before a link changes, and an unknown one marks only its own result. A list
// left out gives an empty list of results.
std::expected<SubscriptionCache::TriggeringResults, StatusCode> SubscriptionCache::set_triggering(
    std::uint32_t session_id, const ua::SetTriggeringRequest& request) {
  auto record = get_session_subscriptions(session_id);
  if (!record) return std::unexpected(StatusCode::BadNoSubscription);
  std::lock_guard guard(record->mutex);
  Subscription* s = record->subs.get_mut(request.subscription_id);
  if (!s) return std::unexpected(StatusCode::BadSubscriptionIdInvalid);
  auto& items = s->items();
  auto triggering = items.find(request.triggering_item_id);
  if (triggering == items.end()) return std::unexpected(StatusCode::BadMonitoredItemIdInvalid);
  TriggeringResults results;
  auto check = [&](const std::optional<std::vector<std::uint32_t>>& ids, std::vector<StatusCode>& out) {
    if (!ids) return;
    out.reserve(ids->size());
    for (auto id : *ids) out.push_back(items.contains(id) ? StatusCode::Good : StatusCode::BadMonitoredItemIdInvalid);
  };
  check(request.links_to_add, results.add_results);
  check(request.links_to_remove, results.remove_results);
  auto& linked = triggering->second.linked_items();
  // Removals come before additions, so an id named in both lists ends up linked.
  if (request.links_to_remove)
    for (std::size_t i = 0; i < request.links_to_remove->size(); ++i)
      if (results.remove_results[i].is_good()) linked.erase((*request.links_to_remove)[i]);
  if (request.links_to_add)
    for (std::size_t i = 0; i < request.links_to_add->size(); ++i)
      if (results.add_results[i].is_good()) linked.insert((*request.links_to_add)[i]);
  return results;
}

// ---- Publish ----

void SubscriptionCache::enqueue_publish_request(std::uint32_t session_id, DateTime now,
                                                MonotonicClock::time_point instant, ua::PublishRequest request,
                                                PublishSink sink, std::size_t response_limit) {
  auto record = get_session_subscriptions(session_id);
  if (!record) {
    // There is no record to queue the request in, so the sink gets the fault at once and the
    // client is not left waiting.
    PublishDelivery d{std::move(sink), PublishFault{request.request_header.request_handle,
                                                    StatusCode::BadNoSubscription, now}};
    d.send();
    return;
  }
  // Declared outside the lock's scope, so the answers outlive it and can be sent after it ends.
  SessionTickOutput out;
  {
    std::lock_guard guard(record->mutex);
    // Set before the request goes in, because that call may already produce an answer.
    record->subs.set_response_limit(response_limit);
    record->subs.enqueue_publish_request(now, instant, std::move(request), std::move(sink), out);
  }
  send_all(out.deliveries);
}

std::expected<ua::NotificationMessage, StatusCode> SubscriptionCache::republish(std::uint32_t session_id,
                                                                                std::uint32_t subscription_id,
                                                                                std::uint32_t sequence_number) const {
  // The id map is not consulted, so a message kept for a subscription that has closed can still be
  // asked for while the record holds it.
  auto record = get_session_subscriptions(session_id);
  if (!record) return std::unexpected(StatusCode::BadNoSubscription);
  std::lock_guard guard(record->mutex);
  return record->subs.republish(subscription_id, sequence_number);
}

// Trimming is slow, so it waits until items have gone or held notification bytes have dropped far
// enough, and runs at most once per interval.
void SubscriptionCache::give_back_freed_memory(MonotonicClock::time_point instant) {
  // A refresh held and published again and again moves less than this in the seconds between.
  constexpr std::size_t kFreed = 64U << 20;
  constexpr auto kInterval = std::chrono::seconds(2);
  const std::size_t held = notifications_->held();
  {
    std::lock_guard guard(trim_mutex_);
    most_held_since_trim_ = std::max(most_held_since_trim_, held);
    // The first line makes the peak at least held, so the subtraction cannot wrap. A peak of 200
    // MiB and 130 MiB now is a fall of 70 MiB, enough to trim. When only the interval stands in
    // the way, peak and flag are kept and a later tick does it.
    if ((!items_gone_since_trim_ && most_held_since_trim_ - held < kFreed) || instant - last_trim_ < kInterval) return;
    most_held_since_trim_ = held;
    items_gone_since_trim_ = false;
    last_trim_ = instant;
  }
  // Runs after trim_mutex_ is released: unindex() takes that mutex under the write lock, and would
  // hold up the whole cache while the allocator works.
  const auto started = MonotonicClock::now();
  ::malloc_trim(0);
  LUMVAR_DEBUG(kCacheTarget, fmt::format("Items went or notifications fell (to {} bytes): the allocator's free pages "
                                         "went back to the system in {} us",
                                         held, std::chrono::duration_cast<std::chrono::microseconds>(
                                                   MonotonicClock::now() - started)
                                                   .count()));
}

// Works in two passes: the shared lock suffices to tick the sessions, and the write lock is taken
// only if something has to be removed. Returns the items of closed subscriptions by session.
std::vector<std::pair<std::uint32_t, std::vector<MonitoredItemRef>>> SubscriptionCache::periodic_tick(
    DateTime now, MonotonicClock::time_point instant) {
  std::vector<std::pair<std::uint32_t, std::vector<MonitoredItemRef>>> closed_items;
  std::vector<std::uint32_t> closed_subscriptions;
  std::vector<PublishDelivery> deliveries;
  bool any_empty = false;
  {
    std::shared_lock lock(inner_mutex_);
    for (auto& [session_id, record] : inner_.session_subscriptions) {
      // One output for each session, so that closed items can be filed under the session they came
      // from.
      SessionTickOutput out;
      std::lock_guard guard(record->mutex);
      record->subs.tick(now, instant, true, out);
      if (!out.closed_items.empty()) closed_items.emplace_back(session_id, std::move(out.closed_items));
      closed_subscriptions.insert(closed_subscriptions.end(), out.closed_subscriptions.begin(),
                                  out.closed_subscriptions.end());
      for (auto& d : out.deliveries) deliveries.push_back(std::move(d));
      any_empty = any_empty || record->subs.is_empty();
    }
  }
  send_all(deliveries);
  // An ordinary tick ends without the write lock, so it does not hold up notifiers.
  if (any_empty || !closed_subscriptions.empty()) {
    std::unique_lock lock(inner_mutex_);
    // A closed subscription no longer receives anything: its id and items leave the index now,
    // while its last message waits for a Publish.
    for (auto id : closed_subscriptions) inner_.subscription_to_session.erase(id);
    // Done in the same locked section as the ids, so the index holds no watcher whose subscription
    // has no owner.
    for (const auto& [session_id, refs] : closed_items) unindex(refs);
    // Only records still empty under the write lock go, so a Publish or a subscription that
    // arrived in between is not lost.
    std::erase_if(inner_.session_subscriptions, [](const auto& entry) {
      // The guard ends with the predicate, before the entry is erased, so the mutex is not
      // destroyed while held.
      std::lock_guard guard(entry.second->mutex);
      return entry.second->subs.is_empty();
    });
    publish_count();
  }
  give_back_freed_memory(instant);
  return closed_items;
}

// Either ends the session's subscriptions at once or keeps them as orphans for another session to
// take over. Returns the items that ended, which may belong to sessions that left earlier.
std::vector<std::pair<std::uint32_t, std::vector<MonitoredItemRef>>> SubscriptionCache::session_left(
    std::uint32_t session_id, DateTime now, StatusCode status) {
  std::vector<std::pair<std::uint32_t, std::vector<MonitoredItemRef>>> ended;
  SessionTickOutput out;
  {
    std::unique_lock lock(inner_mutex_);
    auto it = inner_.session_subscriptions.find(session_id);
    if (it == inner_.session_subscriptions.end()) return ended;
    if (!it->second->subs.key().may_be_taken()) {
      // Nobody can take them, so waiting out their lifetime would only hold items others need.
      auto refs = end_session(it, now, status, out);
      if (!refs.empty()) ended.emplace_back(session_id, std::move(refs));
    } else {
      {
        std::lock_guard guard(it->second->mutex);
        it->second->subs.orphan(now, status, out);
        // Numbers the departures under the write lock, so each orphaned record gets its own place
        // in the order end_oldest_orphans() follows.
        it->second->left_order = ++left_orders_;
      }
      // Zero sets no limit. The record's guard has ended by now, as end_oldest_orphans() locks
      // this record again.
      if (limits_.max_orphaned_subscriptions != 0) ended = end_oldest_orphans();
    }
  }
  send_all(out.deliveries);
  return ended;
}

// The caller holds the write lock and no record's mutex. Ends the oldest orphans until the rest
// are within the limit.
std::vector<std::pair<std::uint32_t, std::vector<MonitoredItemRef>>> SubscriptionCache::end_oldest_orphans() {
  struct Orphan {
    std::uint64_t left_order;
    std::uint32_t subscription_id;
    std::uint32_t session_id;
  };
  std::vector<Orphan> orphans;
  for (const auto& [session_id, record] : inner_.session_subscriptions) {
    std::lock_guard guard(record->mutex);
    if (!record->subs.orphaned()) continue;
    // A closed one is on its way out already, its items forgotten.
    for (const auto& [id, s] : record->subs.subscriptions())
      if (s.state() != ServerSubscriptionState::Closed) orphans.push_back({record->left_order, id, session_id});
  }
  std::vector<std::pair<std::uint32_t, std::vector<MonitoredItemRef>>> ended;
  if (orphans.size() <= limits_.max_orphaned_subscriptions) return ended;
  // The sessions that left first, and within one session the subscriptions made first.
  std::sort(orphans.begin(), orphans.end(), [](const Orphan& a, const Orphan& b) {
    return a.left_order != b.left_order ? a.left_order < b.left_order : a.subscription_id < b.subscription_id;
  });
  // Keeps only the ones to end, at the front: twelve orphans under a limit of ten leave the two
  // oldest.
  orphans.resize(orphans.size() - limits_.max_orphaned_subscriptions);
  for (const auto& o : orphans) {
    auto it = inner_.session_subscriptions.find(o.session_id);
    if (it == inner_.session_subscriptions.end()) continue;
    auto record = it->second;
    std::vector<MonitoredItemRef> refs;
    {
      std::lock_guard guard(record->mutex);
      auto taken = record->subs.take(o.subscription_id);
      if (!taken) continue;
      refs = taken->first.item_refs();
      // This happens with the record's mutex held. The local shared pointer keeps the record, and
      // so the mutex, alive until the guard has let go.
      if (record->subs.is_empty()) inner_.session_subscriptions.erase(it);
    }
    LUMVAR_DEBUG(kCacheTarget, fmt::format("Subscription {} of ended session {} ends to leave room for others",
                                           o.subscription_id, o.session_id));
    inner_.subscription_to_session.erase(o.subscription_id);
    unindex(refs);
    // left_order differs between sessions, so after the sort one session's subscriptions are
    // neighbours and comparing with the last group is enough.
    if (ended.empty() || ended.back().first != o.session_id) ended.emplace_back(o.session_id, std::vector<MonitoredItemRef>{});
    for (auto& r : refs) ended.back().second.push_back(std::move(r));
  }
  publish_count();
  return ended;
}

// Ends the subscriptions outright, even those another session could have taken over. An unknown
// session gives an empty list.
std::vector<MonitoredItemRef> SubscriptionCache::session_ended(std::uint32_t session_id, DateTime now,
                                                               StatusCode status) {
  std::vector<MonitoredItemRef> refs;
  SessionTickOutput out;
  {
    std::unique_lock lock(inner_mutex_);
    auto it = inner_.session_subscriptions.find(session_id);
    if (it == inner_.session_subscriptions.end()) return refs;
    refs = end_session(it, now, status, out);
  }
  send_all(out.deliveries);
  return refs;
}

// The caller holds the write lock but not the record's mutex, which is taken here. The iterator is
// no longer valid afterwards.
std::vector<MonitoredItemRef> SubscriptionCache::end_session(
    std::unordered_map<std::uint32_t, std::shared_ptr<SessionRecord>>::iterator it, DateTime now, StatusCode status,
    SessionTickOutput& out) {
  std::vector<MonitoredItemRef> refs;
  // A second owner, so the record outlives its map entry to the end of this call.
  auto record = it->second;
  {
    std::lock_guard guard(record->mutex);
    for (auto& [id, s] : record->subs.subscriptions()) {
      inner_.subscription_to_session.erase(id);
      for (auto& r : s.item_refs()) refs.push_back(std::move(r));
    }
    // Only after the items were collected above, as their references come from the subscriptions
    // being cleared.
    record->subs.subscriptions().clear();
    record->subs.clear_retransmissions();
    // Publish requests still waiting are answered with the status through out, which the caller
    // sends after unlocking.
    record->subs.fail_all_publish_requests(status, now, out);
  }
  unindex(refs);
  inner_.session_subscriptions.erase(it);
  publish_count();
  return refs;
}

// ---- monitored items ----

namespace {

// Whether a kept change is the value a manager took first: the same value and status, and the
// same source time where both have one (a read stamps its own server time).
bool same_sample(const DataValue& a, const DataValue& b) {
  if (a.value != b.value) return false;
  // A missing status counts as Good, so one value that spells it out and one that leaves it off
  // can still match.
  if (a.status.value_or(StatusCode::Good) != b.status.value_or(StatusCode::Good)) return false;
  return !a.source_timestamp || !b.source_timestamp ||
         (*a.source_timestamp == *b.source_timestamp && a.source_picoseconds == b.source_picoseconds);
}

}  // namespace

// Opens a window in which changes are kept for items that are being made and so have no watcher
// yet. add_monitored_items() takes what was kept; end_making() throws it away.
SubscriptionCache::Making SubscriptionCache::start_making(std::span<const CreateMonitoredItem> records) const {
  MakingRecord record;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    // Which records wait is settled here. keep_change() goes by this list and does not read the
    // status, which may change while the items are made.
    if (r.status != StatusCode::BadNodeIdUnknown || is_event_filter(r.filter)) continue;
    if (record.waiting.empty()) record.waiting.resize(records.size());
    record.waiting[i] = true;
    ++record.waiting_count;
  }
  // Nothing to wait for, so notifiers are spared the work of keeping changes.
  if (record.waiting_count == 0) return Making();
  // Only a view: the caller must keep the records in place until the making ends, since
  // keep_change() reads node, attribute and queue size from them.
  record.records = records;
  std::lock_guard guard(making_mutex_);
  record.token = ++making_tokens_;
  const std::uint64_t token = record.token;
  makings_.push_back(std::move(record));
  // Pairs with the acquire loads in notify() and notify_at(), which take making_mutex_ only when
  // this is not zero.
  making_count_.store(makings_.size(), std::memory_order_release);
  return Making(this, token);
}

namespace {

std::uint32_t attribute_of(const CreateMonitoredItem& r) {
  return static_cast<std::uint32_t>(r.item_to_monitor.attribute_id);
}

}  // namespace

// Called by notifiers while they hold the index lock. Each making keeps its own copy of the
// change, as each is taken by its own token.
void SubscriptionCache::keep_change(const NodeId& node, std::uint32_t attribute_id, const DataValue& value) const {
  std::lock_guard guard(making_mutex_);
  const std::size_t hash = key_hash(node, attribute_id);
  for (auto& making : makings_) {
    // The lookup table is built at the first change, so a making during which nothing changes does
    // not pay for it.
    if (!making.sorted) {
      making.by_hash.reserve(making.waiting_count);
      for (std::size_t i = 0; i < making.records.size(); ++i) {
        if (!making.waiting[i]) continue;
        const auto& r = making.records[i];
        making.by_hash.emplace_back(key_hash(r.item_to_monitor.node_id, attribute_of(r)), static_cast<std::uint32_t>(i));
      }
      std::ranges::sort(making.by_hash);
      making.sorted = true;
    }
    // As many changes as the largest queue among the node's items holds.
    auto first = std::ranges::lower_bound(making.by_hash, hash, {}, &std::pair<std::size_t, std::uint32_t>::first);
    std::optional<std::uint32_t> bound;
    for (auto it = first; it != making.by_hash.end() && it->first == hash; ++it) {
      const auto& r = making.records[it->second];
      // Different keys can share a hash, so node and attribute are compared as well.
      if (attribute_of(r) != attribute_id || !(r.item_to_monitor.node_id == node)) continue;
      // A queue size of 0 still keeps one value, and sizes 2 and 5 on the same node keep five.
      bound = std::max(bound.value_or(1), r.queue_size);
    }
    if (!bound) continue;
    auto& kept = making.kept[Key{node, attribute_id}];
    kept.bound = *bound;
    kept.values.push_back(value);
    // The oldest goes first: with a bound of 3, the changes 1, 2, 3, 4 leave 2, 3, 4.
    if (kept.values.size() > kept.bound) kept.values.pop_front();
  }
}

// Removes the making and returns its changes. A token already taken finds nothing and gives an
// empty result, so ending a making after its items were added does no harm.
SubscriptionCache::KeptByKey SubscriptionCache::take_kept(std::uint64_t token) const {
  std::lock_guard guard(making_mutex_);
  auto it = std::ranges::find(makings_, token, &MakingRecord::token);
  if (it == makings_.end()) return {};
  auto kept = std::move(it->kept);
  makings_.erase(it);
  making_count_.store(makings_.size(), std::memory_order_release);
  return kept;
}

void SubscriptionCache::end_making(std::uint64_t token) const { take_kept(token); }

// Files the records whose status is good and marks those for which there is no room. A missing
// session or subscription fails the whole call, and the kept changes are then gone with the
// making.
std::expected<void, StatusCode> SubscriptionCache::add_monitored_items(std::uint32_t session_id,
                                                                       std::uint32_t subscription_id,
                                                                       std::span<CreateMonitoredItem> records,
                                                                       DateTime now, const Making* making,
                                                                       MonotonicClock::time_point instant) {
  std::unique_lock lock(inner_mutex_);
  // Taken under the write lock: no notifier runs, so every change told before this is kept and
  // every one told after it finds the items filed.
  auto kept = making && making->cache_ == this ? take_kept(making->token_) : KeptByKey{};
  auto it = inner_.session_subscriptions.find(session_id);
  if (it == inner_.session_subscriptions.end()) return std::unexpected(StatusCode::BadSubscriptionIdInvalid);
  auto record = it->second;
  // Before the guard below, because share_room_for() locks this record's mutex too.
  const std::size_t share_room = share_room_for(*record, instant);
  std::lock_guard guard(record->mutex);
  Subscription* s = record->subs.get_mut(subscription_id);
  if (!s || s->state() == ServerSubscriptionState::Closed)
    return std::unexpected(StatusCode::BadSubscriptionIdInvalid);
  std::size_t room = item_room(record->subs, *s, share_room);
  // The share refused this address when it gives fewer of the items asked for (those taken and
  // those refused already for want of room) than every other bound would.
  std::size_t asked = 0;
  for (const auto& r : records) asked += r.status.is_good() || r.status == StatusCode::BadTooManyMonitoredItems ? 1 : 0;
  // The same room with the share left out, to tell whether the share was what held the asker back.
  const std::size_t beside_share = item_room(record->subs, *s, std::numeric_limits<std::size_t>::max());
  // With 50 asked, room for 10 and 100 beside the share, 10 is less than 50 and the refusal is
  // remembered. If another bound also leaves just 10, both sides are 10 and the share is not to
  // blame.
  if (std::min(asked, room) < std::min(asked, beside_share))
    remember_share_refusal(record->subs.key().peer_address, instant);
  for (auto& r : records) {
    if (!r.status.is_good()) continue;
    // Room goes to the records in the order given; once it is used up, the rest are refused one by
    // one.
    if (room == 0) {
      r.status = StatusCode::BadTooManyMonitoredItems;
      continue;
    }
    --room;
    Key key{r.item_to_monitor.node_id, static_cast<std::uint32_t>(r.item_to_monitor.attribute_id)};
    const bool enabled = r.monitoring_mode != MonitoringMode::Disabled;
    std::uint32_t id = r.id;
    auto changes = kept.empty() ? kept.end() : kept.find(key);
    const bool changed = changes != kept.end() && !changes->second.values.empty();
    std::optional<DataValue> first;
    // Copied only when there are kept changes to compare it with, and before the item is built
    // from the record.
    if (changed) first = r.initial_value;
    s->add_item(id, MonitoredItem(r, now));
    s->mark_new(id);
    record->subs.notification_taken(*s, id);
    // Filed under the same write lock that took the kept changes, so no change falls between the
    // two.
    index_item(key, MonitoredItemHandle{subscription_id, id}, enabled);
    if (!changed) continue;
    // The changes after the one the manager took first; all of them when it took a value from
    // before them all, or none.
    const auto& values = changes->second.values;
    // The last match counts. If the manager took 5 and the changes kept are 3, 5, 7, only 7 is
    // passed on; with 5, 6, 5, 7 it is again only 7.
    auto from = values.begin();
    for (auto v = values.begin(); first && v != values.end(); ++v)
      if (same_sample(*v, *first)) from = std::next(v);
    // Passed on as copies, since another record in this call may watch the same node and
    // attribute.
    for (; from != values.end(); ++from) record->subs.notify_data_value(*s, id, DataValue(*from), now);
  }
  return {};
}

// Needs the write lock although no item comes or goes: the watchers' enabled flags change, and
// notifiers read them under the index lock.
std::expected<SubscriptionCache::ItemResults, StatusCode> SubscriptionCache::set_monitoring_mode(
    std::uint32_t session_id, std::uint32_t subscription_id, MonitoringMode mode, std::span<const std::uint32_t> ids) {
  std::unique_lock lock(inner_mutex_);
  auto it = inner_.session_subscriptions.find(session_id);
  if (it == inner_.session_subscriptions.end()) return std::unexpected(StatusCode::BadNoSubscription);
  auto record = it->second;
  std::lock_guard guard(record->mutex);
  Subscription* s = record->subs.get_mut(subscription_id);
  if (!s) return std::unexpected(StatusCode::BadSubscriptionIdInvalid);
  ItemResults results;
  results.reserve(ids.size());
  for (auto id : ids) {
    auto item = s->items().find(id);
    if (item == s->items().end()) {
      results.emplace_back(StatusCode::BadMonitoredItemIdInvalid, MonitoredItemRef{NodeId(), subscription_id, id, 1});
      continue;
    }
    item->second.set_monitoring_mode(mode);
    results.emplace_back(StatusCode::Good, item->second.ref(subscription_id));
  }
  // Carries the mode over to the index, where queue() and notify_events() skip disabled watchers.
  // Without it a disabled item would still be sent values, and one enabled again would get none.
  for (const auto& [status, ref] : results) {
    if (!status.is_good()) continue;
    if (Watcher* w = find_watcher(Key{ref.node_id, ref.attribute_id}, {subscription_id, ref.monitored_item_id}))
      w->enabled = mode != MonitoringMode::Disabled;
  }
  return results;
}

// Gives one result for each id. An id named twice succeeds once and is then unknown.
std::expected<SubscriptionCache::ItemResults, StatusCode> SubscriptionCache::delete_monitored_items(
    std::uint32_t session_id, std::uint32_t subscription_id, std::span<const std::uint32_t> ids) {
  std::unique_lock lock(inner_mutex_);
  auto it = inner_.session_subscriptions.find(session_id);
  if (it == inner_.session_subscriptions.end()) return std::unexpected(StatusCode::BadNoSubscription);
  auto record = it->second;
  std::lock_guard guard(record->mutex);
  Subscription* s = record->subs.get_mut(subscription_id);
  if (!s) return std::unexpected(StatusCode::BadSubscriptionIdInvalid);
  ItemResults results;
  results.reserve(ids.size());
  std::vector<MonitoredItemRef> removed;
  for (auto id : ids) {
    auto item = s->items().find(id);
    if (item == s->items().end()) {
      results.emplace_back(StatusCode::BadMonitoredItemIdInvalid, MonitoredItemRef{NodeId(), subscription_id, id, 1});
      continue;
    }
    // The references are taken before the erase, which destroys the item they are made from.
    results.emplace_back(StatusCode::Good, item->second.ref(subscription_id));
    removed.push_back(item->second.ref(subscription_id));
    s->items().erase(item);
  }
  s->items_erased();
  // One call for all the items, after the loop, so the storage is brought back into proportion
  // once and not for each item.
  unindex(removed);
  return results;
}

std::expected<std::vector<MonitoredItemUpdate>, StatusCode> SubscriptionCache::modify_monitored_items(
    std::uint32_t session_id, std::uint32_t subscription_id, TimestampsToReturn ttr,
    std::span<const ua::MonitoredItemModifyRequest> requests, const tarnwick_nodes::TypeTree* type_tree) {
  // The cast also catches numbers outside 0 to 3, which an enum can carry when it is filled from a
  // request.
  if (ttr == TimestampsToReturn::Invalid || static_cast<std::int32_t>(ttr) < 0 ||
      static_cast<std::int32_t>(ttr) > 3)
    return std::unexpected(StatusCode::BadTimestampsToReturnInvalid);
  auto record = get_session_subscriptions(session_id);
  if (!record) return std::unexpected(StatusCode::BadNoSubscription);
  // Taken before the record's mutex to keep the lock order. If the session ended since the lookup,
  // its record is empty and the subscription is reported as invalid.
  std::shared_lock lock(inner_mutex_);
  std::lock_guard guard(record->mutex);
  Subscription* s = record->subs.get_mut(subscription_id);
  if (!s) return std::unexpected(StatusCode::BadSubscriptionIdInvalid);
  const MonitoredItemLimits limits{limits_.min_sampling_interval_ms, limits_.max_monitored_item_queue_size,
                                   limits_.max_event_filter_select_clauses, limits_.max_event_queue_size};
  std::vector<MonitoredItemUpdate> updates;
  updates.reserve(requests.size());
  for (const auto& r : requests) {
    MonitoredItemUpdate u;
    auto item = s->items().find(r.monitored_item_id);
    if (item == s->items().end()) {
      u.item = MonitoredItemRef{NodeId(), subscription_id, r.monitored_item_id, 1};
      u.status = StatusCode::BadMonitoredItemIdInvalid;
      u.sampling_interval = 0;
      u.queue_size = 0;
      updates.push_back(std::move(u));
      continue;
    }
    MonitoredItem& m = item->second;
    u.status = m.modify(ttr, r.requested_parameters, limits, type_tree, &u.filter_result);
    u.item = m.ref(subscription_id);
    // Read back from the item after modify(), so the caller gets the values in force and not those
    // asked for.
    u.sampling_interval = m.sampling_interval().to_millis();
    u.queue_size = m.queue_size();
    u.filter = m.filter();
    updates.push_back(std::move(u));
  }
  return updates;
}

// No value means the session or subscription is unknown, while 0 means it is full. The answer
// holds only for the moment: add_monitored_items() works the room out again under the write lock.
// No refusal is remembered here.
std::optional<std::size_t> SubscriptionCache::monitored_item_room(std::uint32_t session_id,
                                                                  std::uint32_t subscription_id,
                                                                  MonotonicClock::time_point instant) const {
  std::shared_lock lock(inner_mutex_);
  auto it = inner_.session_subscriptions.find(session_id);
  if (it == inner_.session_subscriptions.end()) return std::nullopt;
  auto record = it->second;
  const std::size_t share_room = share_room_for(*record, instant);
  std::lock_guard guard(record->mutex);
  const Subscription* s = record->subs.get_mut(subscription_id);
  if (!s) return std::nullopt;
  return item_room(record->subs, *s, share_room);
}

// Counts what the subscription itself holds, without going through the index.
std::optional<std::size_t> SubscriptionCache::monitored_item_count(std::uint32_t session_id,
                                                                   std::uint32_t subscription_id) const {
  auto record = get_session_subscriptions(session_id);
  if (!record) return std::nullopt;
  std::lock_guard guard(record->mutex);
  Subscription* s = record->subs.get_mut(subscription_id);
  if (!s) return std::nullopt;
  return s->items().size();
}

}  // namespace tarnwick_server
