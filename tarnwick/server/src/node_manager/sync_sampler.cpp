/*
 * Samples registered node attributes on a timer and hands the values to a sink in batches. State
 * keeps one entry per node and attribute, however many items share it, with `slots` mapping each
 * key to its index in `entries`. The task spawned by start() repeats tick_state, which collects
 * what is due, delivers it and returns the next wake time, and then sleeps on the Waker's timer.
 * Adding or changing an item cuts that sleep short through wake_for if its entry falls due sooner.
 * One mutex guards all of the state.
 */
#include "tarnwick/server/node_manager/sync_sampler.hpp"

#include <algorithm>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "kept_storage.hpp"

namespace tarnwick_server {

using tarnwick_types::MonitoringMode;
using Clock = SamplerEntry::Clock;

// Lives in the task's frame only, so the timer never outlives the run time that owns it; the
// sampler reaches it through a weak handle.
struct SyncSampler::Waker {
  explicit Waker(asio::strand<asio::any_io_executor> s) : strand(s), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
};

namespace {

// Longer intervals are as good as never and would overflow the clock's arithmetic.
constexpr Clock::duration kLongest = std::chrono::hours(24 * 365 * 100);
// Entries due this soon after a wake are taken with it, so items registered at nearly the same
// moment share their wakes; their slots stay where they were.
constexpr Clock::duration kGather = std::chrono::milliseconds(10);

// The sampler's period is the lower bound: 5 ms asked with a period of 100 ms gives 100 ms. The
// comparison is made in milliseconds, before a huge interval is converted to the clock's finer
// unit, where it could overflow.
Clock::duration effective_interval(std::chrono::milliseconds interval, Clock::duration period) {
  if (interval >= std::chrono::duration_cast<std::chrono::milliseconds>(kLongest)) return kLongest;
  return std::max<Clock::duration>(interval, period);
}

// Adds without overflowing: a sum past the end of the clock becomes its maximum, which stands for
// "no wake-up".
Clock::time_point later(Clock::time_point t, Clock::duration d) {
  return t > Clock::time_point::max() - d ? Clock::time_point::max() : t + d;
}

// After a sample that gave nothing, retry_at pushes the due time back. With the last sample at 0,
// an interval of 100 and a failure at 100, a period of 10 makes the entry due at 110.
Clock::time_point due_of(const SamplerEntry& e, Clock::duration period) {
  return std::max(later(e.last_sample, effective_interval(e.interval, period)), e.retry_at);
}

}  // namespace

// The entry runs at the pace of its fastest enabled item: with 500 ms, 200 ms and a disabled 50
// ms, the interval is 200 ms. With no enabled item it becomes inactive and ticks pass over it.
void SamplerEntry::refresh_interval() {
  interval = std::chrono::milliseconds::max();
  active = false;
  for (const auto& [handle, item] : items) {
    if (item.mode == MonitoringMode::Disabled) continue;
    active = true;
    interval = std::min(interval, item.interval);
  }
}

SyncSampler::SyncSampler() : state_(std::make_shared<State>()) {}

// The task may be in the middle of a tick with its own hold on the state. Taking the mutex waits
// for that tick, and the sampling functions are destroyed here, so none runs once the destructor
// has returned.
SyncSampler::~SyncSampler() {
  stop();
  std::lock_guard lock(state_->mutex);
  state_->entries.clear();
  state_->slots.clear();
}

void SyncSampler::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  // The task sees `stopped` at once rather than at its next due entry.
  if (auto waker = state_->waker.lock()) asio::post(waker->strand, [waker] { waker->timer.cancel(); });
}

// Wakes the task only for an entry due before the planned wake-up; a later due time is picked up
// when the task next wakes. The caller holds the mutex. The cancel is posted to the strand because
// the task uses the timer there.
void SyncSampler::wake_for(State& state, const SamplerEntry& entry) {
  if (!entry.active || due_of(entry, state.period) >= state.wake) return;
  auto waker = state.waker.lock();
  if (!waker) return;
  state.wake = Clock::time_point::min();  // one wake-up is enough until the task sleeps again
  asio::post(waker->strand, [waker] { waker->timer.cancel(); });
}

// The pointer is good only while the mutex is held and no entry is added or removed.
SamplerEntry* SyncSampler::State::find(const Key& key) {
  auto it = slots.find(key);
  return it == slots.end() ? nullptr : &entries[it->second];
}

const SamplerEntry* SyncSampler::State::find(const Key& key) const {
  auto it = slots.find(key);
  return it == slots.end() ? nullptr : &entries[it->second];
}

// Items on the same node and attribute share the first one's sampling function; a later one is
// dropped. A new entry counts as sampled at `now`, so its first sample comes one interval later.
// Adding a known handle again replaces its interval and mode.
void SyncSampler::add_item(const tarnwick_types::NodeId& node, std::uint32_t attribute_id, Function sample,
                           SamplerItemHandle handle, std::chrono::milliseconds interval, MonitoringMode mode,
                           Clock::time_point now) {
  std::lock_guard lock(state_->mutex);
  auto [it, fresh] = state_->slots.try_emplace(Key{node, attribute_id}, 0);
  if (fresh) {
    it->second = static_cast<std::uint32_t>(state_->entries.size());
    auto& e = state_->entries.emplace_back();
    e.sample = std::move(sample);
    e.last_sample = now;
    e.node = node;
    e.attribute_id = attribute_id;
  }
  auto& entry = state_->entries[it->second];
  entry.items[handle] = SamplerEntry::Item{interval, mode};
  entry.refresh_interval();
  wake_for(*state_, entry);
}

void SyncSampler::set_interval(const tarnwick_types::NodeId& node, std::uint32_t attribute_id,
                               SamplerItemHandle handle, std::chrono::milliseconds interval) {
  std::lock_guard lock(state_->mutex);
  SamplerEntry* entry = state_->find(Key{node, attribute_id});
  if (!entry) return;
  auto item = entry->items.find(handle);
  if (item == entry->items.end()) return;
  item->second.interval = interval;
  entry->refresh_interval();
  wake_for(*state_, *entry);
}

void SyncSampler::set_mode(const tarnwick_types::NodeId& node, std::uint32_t attribute_id, SamplerItemHandle handle,
                           MonitoringMode mode) {
  std::lock_guard lock(state_->mutex);
  SamplerEntry* entry = state_->find(Key{node, attribute_id});
  if (!entry) return;
  auto item = entry->items.find(handle);
  if (item == entry->items.end()) return;
  item->second.mode = mode;
  entry->refresh_interval();
  wake_for(*state_, *entry);
}

// Removing an item can slow an entry down but not make it due sooner, so the task is not woken.
void SyncSampler::remove_item(const tarnwick_types::NodeId& node, std::uint32_t attribute_id,
                              SamplerItemHandle handle) {
  std::lock_guard lock(state_->mutex);
  auto& st = *state_;
  auto it = st.slots.find(Key{node, attribute_id});
  if (it == st.slots.end()) return;
  const std::uint32_t slot = it->second;
  auto& entry = st.entries[slot];
  entry.items.erase(handle);
  if (!entry.items.empty()) {
    bound_buckets_to_live(entry.items);
    entry.refresh_interval();
    return;
  }
  // The last entry takes the freed place.
  st.slots.erase(it);
  // With entries A, B, C and A removed, C moves to index 0, its slot is set to 0 and the last
  // place is dropped. The slot must follow the move, or C's key would point past the end. Removing
  // the last entry skips the move onto itself.
  if (slot + 1 != st.entries.size()) {
    entry = std::move(st.entries.back());
    st.slots[Key{entry.node, entry.attribute_id}] = slot;
  }
  st.entries.pop_back();
  bound_to_live(st.entries);
  bound_buckets_to_live(st.slots);
  if (kept_beyond_live(st.batch.capacity(), st.entries.size())) release_storage(st.batch);
}

bool SyncSampler::has_entry(const tarnwick_types::NodeId& node, std::uint32_t attribute_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->slots.contains(Key{node, attribute_id});
}

std::optional<std::chrono::milliseconds> SyncSampler::entry_interval(const tarnwick_types::NodeId& node,
                                                                     std::uint32_t attribute_id) const {
  std::lock_guard lock(state_->mutex);
  const SamplerEntry* entry = std::as_const(*state_).find(Key{node, attribute_id});
  if (!entry || !entry->active) return std::nullopt;
  return entry->interval;
}

// One pass over the entries under the mutex. Sampling functions and the sink run inside it, so a
// slow one holds up adding, changing and removing items.
Clock::time_point SyncSampler::tick_state(State& state, Clock::time_point now, SampledValueSink& sink) {
  std::lock_guard lock(state.mutex);
  if (state.stopped) return Clock::time_point::max();
  auto wake = Clock::time_point::max();
  auto& batch = state.batch;
  for (auto& entry : state.entries) {
    if (!entry.active) continue;
    const auto interval = effective_interval(entry.interval, state.period);
    const auto due = due_of(entry, state.period);
    // The tolerance is a tenth of the interval, at most 10 ms: 5 ms for an interval of 50 ms, 10
    // ms for one second.
    if (due > later(now, std::min<Clock::duration>(interval / 10, kGather))) {
      wake = std::min(wake, due);
      continue;
    }
    auto value = entry.sample ? entry.sample() : std::nullopt;
    if (!value) {
      // last_sample is left alone, so the entry keeps its phase while it is tried again each
      // period.
      entry.retry_at = later(now, state.period);
      wake = std::min(wake, entry.retry_at);
      continue;
    }
    auto slot = later(entry.last_sample, interval);
    // Behind by more than an interval (a stall, or a retry that finally yielded): the slots
    // missed meanwhile are skipped, keeping the phase.
    if (slot <= now - interval) slot += (now - slot) / interval * interval;
    entry.last_sample = slot;
    entry.retry_at = Clock::time_point::min();
    wake = std::min(wake, later(slot, interval));
    // The hint pointer leads into `entries`, so it holds only during the delivery below, while the
    // mutex keeps the entries in place.
    batch.push_back(SampledValue{entry.node, entry.attribute_id, std::move(*value), &entry.sink_hint});
  }
  if (!batch.empty()) sink.deliver(batch);
  batch.clear();
  // A wake takes at most one value per entry; storage for entries since removed goes.
  if (kept_beyond_live(batch.capacity(), state.entries.size())) release_storage(batch);
  state.wake = wake;
  return wake;
}

Clock::time_point SyncSampler::tick(Clock::time_point now, SampledValueSink& sink) {
  return tick_state(*state_, now, sink);
}

// A zero or negative period becomes 100 ms. The task holds the state weakly, so it does not keep a
// destroyed sampler's state alive.
void SyncSampler::start(asio::any_io_executor executor, std::chrono::milliseconds period,
                        std::shared_ptr<SampledValueSink> sink) {
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::milliseconds(100);
  auto waker = std::make_shared<Waker>(asio::make_strand(executor));
  {
    std::lock_guard lock(state_->mutex);
    state_->period = period;
    state_->waker = waker;
  }
  std::weak_ptr<State> weak = state_;
  asio::co_spawn(
      waker->strand,
      [weak, waker, sink]() -> asio::awaitable<void> {
        for (;;) {
          auto state = weak.lock();
          if (!state) co_return;
          {
            std::lock_guard lock(state->mutex);
            if (state->stopped) co_return;
          }
          const auto wake = tick_state(*state, Clock::now(), *sink);
          // Let go before the sleep, which can be long; otherwise the sleeping task would own the
          // state.
          state.reset();
          // The task does not leave the strand between the tick and the wait, so a cancel posted
          // meanwhile runs after the wait has begun and ends it.
          waker->timer.expires_at(wake);
          // A cancel is a change that made an entry due sooner, or the sampler going.
          co_await waker->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
}

}  // namespace tarnwick_server
