#pragma once
// Values that exist only when asked for (the server's clock, status, diagnostics counters) are
// polled for their monitored items: a table of sampling functions, each tied to one (node,
// attribute) and the items that watch it, and a task that calls the due ones every period and
// hands what they yield to the subscriptions as one batch.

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
  struct Item {
    std::chrono::milliseconds interval;
    tarnwick_types::MonitoringMode mode;
  };

  // The smallest interval of the items not Disabled (none: never due).
  std::chrono::milliseconds interval = std::chrono::milliseconds::max();
  Clock::time_point last_sample;
  std::function<std::optional<tarnwick_types::DataValue>()> sample;
  std::unordered_map<SamplerItemHandle, Item, SamplerItemHandleHash> items;
  bool active = false;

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

  // One tick: every active entry that is due yields its value, and the batch goes to `sink`
  // while the entries stay locked.
  void tick(Clock::time_point now, SampledValueSink& sink);
  // Spawns the sampling task: a tick every `period`, missed ticks skipped.
  void start(asio::any_io_executor executor, std::chrono::milliseconds period, std::shared_ptr<SampledValueSink> sink);

 private:
  struct Key {
    tarnwick_types::NodeId node;
    std::uint32_t attribute_id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return k.node.hash() ^ (static_cast<std::size_t>(k.attribute_id) << 1); }
  };
  struct State {
    std::mutex mutex;
    std::unordered_map<Key, SamplerEntry, KeyHash> entries;
    bool stopped = false;
  };
  static void tick_state(State& state, Clock::time_point now, SampledValueSink& sink);

  std::shared_ptr<State> state_;
};

}  // namespace tarnwick_server
