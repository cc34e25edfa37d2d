#pragma once
// Values that exist only when asked for (the server's clock, status, diagnostics counters) are
// polled for their monitored items: a table of sampling functions, each tied to one (node,
// attribute) and the items that watch it, and a task that sleeps until the earliest entry is
// due, calls the due ones and hands what they yield to the subscriptions as one batch.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "tarnwick/types/generated/types.hpp"

namespace tarnwick_server {

// One sampled value on its way to the monitored items of (node, attribute).
struct SampledValue {
  tarnwick_types::NodeId node;
  std::uint32_t attribute_id = 13;
  tarnwick_types::DataValue value;
  // Kept with the sampled entry for the sink, which may note there where it finds (node,
  // attribute) and so skip the lookup in later batches; null when there is no such place.
  std::uint32_t* sink_hint = nullptr;
};

// Where a tick's batch goes; the subscription cache delivers it to the items.
class SampledValueSink {
 public:
  virtual ~SampledValueSink() = default;
  virtual void deliver(std::span<SampledValue> batch) = 0;
};

// A monitored item: its subscription's id and its own.
struct SamplerItemHandle {
  std::uint32_t subscription_id = 0;
  std::uint32_t monitored_item_id = 0;
  friend bool operator==(const SamplerItemHandle&, const SamplerItemHandle&) = default;
};
struct SamplerItemHandleHash {
  std::size_t operator()(const SamplerItemHandle& h) const {
    return (static_cast<std::size_t>(h.subscription_id) << 32) ^ h.monitored_item_id;
  }
};

struct SamplerEntry {
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kNoHint = 0xFFFFFFFFU;
  struct Item {
    std::chrono::milliseconds interval;
    tarnwick_types::MonitoringMode mode;
  };

  // The smallest interval of the items not Disabled (none: never due).
  std::chrono::milliseconds interval = std::chrono::milliseconds::max();
  // The slot of the last sample taken (registration: the registration time). The next is due
  // one interval later, whenever this one was actually taken, so a late wake costs no sample.
  Clock::time_point last_sample;
  // After a function yielded nothing: not tried again before this.
  Clock::time_point retry_at = Clock::time_point::min();
  bool active = false;
  // The sink's note (SampledValue::sink_hint).
  std::uint32_t sink_hint = kNoHint;
  std::function<std::optional<tarnwick_types::DataValue>()> sample;
  tarnwick_types::NodeId node;
  std::uint32_t attribute_id = 13;
  std::unordered_map<SamplerItemHandle, Item, SamplerItemHandleHash> items;

  void refresh_interval();
};

class SyncSampler {
 public:
  using Clock = SamplerEntry::Clock;
  using Function = std::function<std::optional<tarnwick_types::DataValue>()>;

  SyncSampler();
  // Ends the sampling task at its next wake.
  ~SyncSampler();
  SyncSampler(const SyncSampler&) = delete;
  SyncSampler& operator=(const SyncSampler&) = delete;

  // Registers an item. A new key gets `sample` as its function and now as its last sample; an
  // existing key keeps its own function.
  void add_item(const tarnwick_types::NodeId& node, std::uint32_t attribute_id, Function sample,
                SamplerItemHandle handle, std::chrono::milliseconds interval, tarnwick_types::MonitoringMode mode,
                Clock::time_point now = Clock::now());
  // Unknown keys and handles are skipped.
  void set_interval(const tarnwick_types::NodeId& node, std::uint32_t attribute_id, SamplerItemHandle handle,
                    std::chrono::milliseconds interval);
  void set_mode(const tarnwick_types::NodeId& node, std::uint32_t attribute_id, SamplerItemHandle handle,
                tarnwick_types::MonitoringMode mode);
  // An entry left without items goes with its function.
  void remove_item(const tarnwick_types::NodeId& node, std::uint32_t attribute_id, SamplerItemHandle handle);

  bool has_entry(const tarnwick_types::NodeId& node, std::uint32_t attribute_id) const;
  std::optional<std::chrono::milliseconds> entry_interval(const tarnwick_types::NodeId& node,
                                                          std::uint32_t attribute_id) const;

  // One wake: every active entry due by `now` (or within a tenth of its interval, at most
  // 10 ms, after it, so entries of nearly one phase share a wake) yields its value, and the batch goes to `sink`
  // while the entries stay locked. Each sampled entry's next slot is its last slot plus its
  // interval; slots missed in a stall are skipped, never taken in a burst. Answers when the
  // earliest entry is due next (the largest instant when none is).
  Clock::time_point tick(Clock::time_point now, SampledValueSink& sink);
  // Spawns the sampling task, which sleeps until the earliest due entry and is woken early
  // when a change makes an entry due sooner. `period` (0: 100 ms) is the shortest interval
  // any entry is sampled at. The task ends when the sampler goes.
  void start(asio::any_io_executor executor, std::chrono::milliseconds period, std::shared_ptr<SampledValueSink> sink);
  // Ends the task (at once, not at its next due entry) and every later sampling.
  void stop();

 private:
  struct Key {
    tarnwick_types::NodeId node;
    std::uint32_t attribute_id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return k.node.hash() ^ (static_cast<std::size_t>(k.attribute_id) << 1); }
  };
  struct Waker;
  struct State {
    std::mutex mutex;
    // The entries lie in one array, walked in order by each wake; `slots` finds one by key.
    std::vector<SamplerEntry> entries;
    std::unordered_map<Key, std::uint32_t, KeyHash> slots;
    SamplerEntry* find(const Key& key);
    const SamplerEntry* find(const Key& key) const;
    bool stopped = false;
    // The shortest interval sampled; set by `start`.
    Clock::duration period = std::chrono::milliseconds(1);
    // When the task sleeps until, and how to wake it sooner (gone with the task).
    Clock::time_point wake = Clock::time_point::max();
    std::weak_ptr<Waker> waker;
    std::vector<SampledValue> batch;
  };
  static Clock::time_point tick_state(State& state, Clock::time_point now, SampledValueSink& sink);
  // With the entries locked: wakes the task when `entry` is due before it would wake.
  static void wake_for(State& state, const SamplerEntry& entry);

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick_server
