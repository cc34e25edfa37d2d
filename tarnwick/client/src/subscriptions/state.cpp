/*
 * Keeps a client's subscriptions and works out when the next publish is due and which have been
 * silent too long. A subscription sits in the map of held ones, the set-aside queue or the waiting
 * list. set_aside moves entries from the map to the queue, next_set_aside and take_set_aside work
 * through the queue from its front, and insert_subscription puts a subscription in the map. The
 * keep-alive timeout and publish limits are stored results, so their update methods must be called
 * after the map changes.
 */
#include "tarnwick/client/subscriptions/state.hpp"

#include <algorithm>

namespace tarnwick_client {

namespace {
struct TimingProj {
  SubscriptionTiming operator()(const std::pair<const std::uint32_t, Subscription>& e) const {
    return e.second.timing();
  }
};
}  // namespace

// The last publish is dated one minimum interval back, so that interval has already run out at the
// start: with now at 10 s and a minimum of 100 ms it is 9.9 s.
SubscriptionState::SubscriptionState(Duration min_publishing_interval,
                                     lumvar::async::watch::Sender<PublishLimits> limits, Instant now)
    : last_publish_(saturating_sub(now, min_publishing_interval)),
      min_publishing_interval_(min_publishing_interval),
      limits_(std::move(limits)) {}

// Records the publish before looking for subscriptions, so the time is kept even when the map is
// empty and there is nothing to schedule.
std::optional<Instant> SubscriptionState::next_publish_time(bool set_last_publish, Instant now) {
  if (set_last_publish) last_publish_ = now;
  if (subscriptions_.empty()) return std::nullopt;
  auto shortest = shortest_enabled_interval(subscriptions_, min_publishing_interval_, TimingProj{});
  return next_publish_instant(last_publish_, true, shortest, keep_alive_timeout_);
}

void SubscriptionState::update_keep_alive_timeout() {
  keep_alive_timeout_ = tarnwick_client::keep_alive_timeout(subscriptions_, TimingProj{});
}

std::optional<Duration> SubscriptionState::longest_keep_alive() const {
  std::optional<Duration> longest;
  for (const auto& [id, sub] : subscriptions_) {
    Duration d = saturating_mul(sub.publishing_interval, sub.max_keep_alive_count);
    if (!longest || d > *longest) longest = d;
  }
  return longest;
}

// Reports fall due at whole multiples of the limit since the subscription was last heard. With a
// 10 s limit that is 10 s, 20 s and so on; a call at 35 s with none made yet gives one report and
// returns 20 s, already past, so another call is due at once.
std::optional<Instant> SubscriptionState::tell_silences(Instant now, Duration round_trip) {
  std::optional<Instant> next;
  for (auto& [id, sub] : subscriptions_) {
    Duration limit = silence_limit(sub.timing(), round_trip);
    Instant due = saturating_add(sub.last_heard, saturating_mul(limit, std::uint64_t{sub.silence_reports} + 1));
    if (now >= due) {
      ++sub.silence_reports;
      if (sub.callback) sub.callback->on_silence(now - sub.last_heard);
      due = saturating_add(sub.last_heard, saturating_mul(limit, std::uint64_t{sub.silence_reports} + 1));
    }
    if (!next || due < *next) next = due;
  }
  return next;
}

void SubscriptionState::heard_all(Instant now) {
  for (auto& [id, sub] : subscriptions_) {
    sub.last_heard = now;
    sub.silence_reports = 0;
  }
}

void SubscriptionState::update_publish_limits() {
  auto shortest = shortest_enabled_interval(subscriptions_, min_publishing_interval_, TimingProj{});
  PublishLimits next = publish_limits_for(limits_.borrow(), subscriptions_.size(), shortest);
  limits_.send(next);
}

void SubscriptionState::record_round_trip(Duration round_trip) {
  limits_.send_modify([&](PublishLimits& l) { l.set_round_trip(round_trip); });
}

void SubscriptionState::insert_subscription(Subscription sub) {
  std::uint32_t id = sub.subscription_id;
  // Its silence is counted from now: from its creation, or from when it was made again.
  sub.last_heard = SteadyClock::now();
  sub.silence_reports = 0;
  // Zero means no lineage yet. A subscription made again under a new id keeps the number it had,
  // which is how whereabouts can still find it.
  if (sub.lineage == 0) sub.lineage = next_lineage_++;
  subscriptions_.insert_or_assign(id, std::move(sub));
}

Subscription* SubscriptionState::find(std::uint32_t subscription_id) {
  auto it = subscriptions_.find(subscription_id);
  return it == subscriptions_.end() ? nullptr : &it->second;
}

std::optional<Subscription> SubscriptionState::take(std::uint32_t subscription_id) {
  auto it = subscriptions_.find(subscription_id);
  if (it == subscriptions_.end()) return std::nullopt;
  std::optional<Subscription> out(std::move(it->second));
  subscriptions_.erase(it);
  return out;
}

std::vector<std::uint32_t> SubscriptionState::subscription_ids() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(subscriptions_.size());
  for (const auto& [id, sub] : subscriptions_) ids.push_back(id);
  return ids;
}

// Ids are handled in order, and an id that is not held comes back as missing, a repeat included:
// {5, 7, 5} with just 5 held sets 5 aside and returns {7, 5}.
std::vector<std::uint32_t> SubscriptionState::set_aside(std::span<const std::uint32_t> ids) {
  std::vector<std::uint32_t> missing;
  for (std::uint32_t id : ids) {
    if (auto taken = take(id)) {
      set_aside_.push_back(std::move(*taken));
    } else {
      missing.push_back(id);
    }
  }
  return missing;
}

// Leaves the entry in the queue and marks it as being asked for, which stops find_unheld from
// offering it for change until take_set_aside clears the mark.
const Subscription* SubscriptionState::next_set_aside() {
  asking_set_aside_ = !set_aside_.empty();
  return set_aside_.empty() ? nullptr : &set_aside_.front();
}

std::optional<Subscription> SubscriptionState::take_set_aside() {
  asking_set_aside_ = false;
  if (set_aside_.empty()) return std::nullopt;
  std::optional<Subscription> out(std::move(set_aside_.front()));
  set_aside_.pop_front();
  return out;
}

void SubscriptionState::keep_waiting(Subscription sub) { waiting_.push_back(std::move(sub)); }

// Matches by the callback's address. Null finds the first entry without a callback, whereas holds
// answers false for null.
std::optional<Subscription> SubscriptionState::take_waiting(const SubscriptionCallback* callback) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->callback.get() != callback) continue;
    std::optional<Subscription> out(std::move(*it));
    waiting_.erase(it);
    return out;
  }
  return std::nullopt;
}

Subscription* SubscriptionState::find_unheld(const std::function<bool(const SubscriptionCallback&)>& is_it) {
  for (auto& sub : waiting_) {
    if (sub.callback && is_it(*sub.callback)) return &sub;
  }
  // The first in line may have its CreateSubscription out already: what was sent is what it is
  // made with, so a change to it now would be lost.
  for (std::size_t i = 0; i < set_aside_.size(); ++i) {
    if (set_aside_[i].callback && is_it(*set_aside_[i].callback)) {
      return i == 0 && asking_set_aside_ ? nullptr : &set_aside_[i];
    }
  }
  return nullptr;
}

// A subscription taken out of the queue and not yet inserted is in none of the three places, so it
// counts as Gone.
SubscriptionState::Whereabouts SubscriptionState::whereabouts(std::uint64_t lineage) const {
  const auto of_it = [lineage](const Subscription& sub) { return sub.lineage == lineage; };
  if (std::any_of(subscriptions_.begin(), subscriptions_.end(), [&](const auto& s) { return of_it(s.second); })) {
    return Whereabouts::Held;
  }
  if (std::any_of(set_aside_.begin(), set_aside_.end(), of_it)) return Whereabouts::SetAside;
  if (std::any_of(waiting_.begin(), waiting_.end(), of_it)) return Whereabouts::Waiting;
  return Whereabouts::Gone;
}

std::optional<std::uint64_t> SubscriptionState::set_aside_lineage(std::uint32_t old_id) const {
  for (const auto& sub : set_aside_) {
    if (sub.subscription_id == old_id) return sub.lineage;
  }
  return std::nullopt;
}

bool SubscriptionState::holds(const SubscriptionCallback* callback) const {
  return callback && std::any_of(subscriptions_.begin(), subscriptions_.end(),
                                 [&](const auto& s) { return s.second.callback.get() == callback; });
}

// Appending at the back leaves the front entry, which may be asked for already, in its place. The
// clear drops the moved-from shells.
void SubscriptionState::set_aside_waiting() {
  for (auto& sub : waiting_) set_aside_.push_back(std::move(sub));
  waiting_.clear();
}

// Ids run up to 0xFFFFFFFF and then start again at provisional_first_, where a plain increment
// would wrap to 0.
std::uint32_t SubscriptionState::next_provisional_id() {
  std::uint32_t id = provisional_next_;
  provisional_next_ = id == 0xFFFFFFFFU ? provisional_first_ : id + 1;
  return id;
}

}  // namespace tarnwick_client
