#include "tarnwick/server/node_manager/sync_sampler.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace tarnwick_server {

using tarnwick_types::MonitoringMode;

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

SyncSampler::~SyncSampler() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->entries.clear();
}

void SyncSampler::add_item(const tarnwick_types::NodeId& node, std::uint32_t attribute_id, Function sample,
                           SamplerItemHandle handle, std::chrono::milliseconds interval, MonitoringMode mode,
                           Clock::time_point now) {
  std::lock_guard lock(state_->mutex);
  auto [it, fresh] = state_->entries.try_emplace(Key{node, attribute_id});
  if (fresh) {
    it->second.sample = std::move(sample);
    it->second.last_sample = now;
  }
  it->second.items[handle] = SamplerEntry::Item{interval, mode};
  it->second.refresh_interval();
}

void SyncSampler::set_interval(const tarnwick_types::NodeId& node, std::uint32_t attribute_id,
                               SamplerItemHandle handle, std::chrono::milliseconds interval) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(Key{node, attribute_id});
  if (it == state_->entries.end()) return;
  auto item = it->second.items.find(handle);
  if (item == it->second.items.end()) return;
  item->second.interval = interval;
  it->second.refresh_interval();
}

void SyncSampler::set_mode(const tarnwick_types::NodeId& node, std::uint32_t attribute_id, SamplerItemHandle handle,
                           MonitoringMode mode) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(Key{node, attribute_id});
  if (it == state_->entries.end()) return;
  auto item = it->second.items.find(handle);
  if (item == it->second.items.end()) return;
  item->second.mode = mode;
  it->second.refresh_interval();
}

void SyncSampler::remove_item(const tarnwick_types::NodeId& node, std::uint32_t attribute_id,
                              SamplerItemHandle handle) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(Key{node, attribute_id});
  if (it == state_->entries.end()) return;
  it->second.items.erase(handle);
  if (it->second.items.empty()) {
    state_->entries.erase(it);
  } else {
    it->second.refresh_interval();
  }
}

bool SyncSampler::has_entry(const tarnwick_types::NodeId& node, std::uint32_t attribute_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.contains(Key{node, attribute_id});
}

std::optional<std::chrono::milliseconds> SyncSampler::entry_interval(const tarnwick_types::NodeId& node,
                                                                     std::uint32_t attribute_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(Key{node, attribute_id});
  if (it == state_->entries.end() || !it->second.active) return std::nullopt;
  return it->second.interval;
}

void SyncSampler::tick_state(State& state, Clock::time_point now, SampledValueSink& sink) {
  std::lock_guard lock(state.mutex);
  std::vector<SampledValue> batch;
  for (auto& [key, entry] : state.entries) {
    if (!entry.active) continue;
    if (now - entry.last_sample < entry.interval) continue;
    auto value = entry.sample ? entry.sample() : std::nullopt;
    if (!value) continue;
    entry.last_sample = now;
    batch.push_back(SampledValue{key.node, key.attribute_id, std::move(*value)});
  }
  if (!batch.empty()) sink.deliver(batch);
}

void SyncSampler::tick(Clock::time_point now, SampledValueSink& sink) { tick_state(*state_, now, sink); }

void SyncSampler::start(asio::any_io_executor executor, std::chrono::milliseconds period,
                        std::shared_ptr<SampledValueSink> sink) {
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::milliseconds(100);
  std::weak_ptr<State> weak = state_;
  asio::co_spawn(
      executor,
      [weak, period, sink, executor]() -> asio::awaitable<void> {
        asio::steady_timer timer(executor);
        auto next = Clock::now();
        for (;;) {
          auto state = weak.lock();
          if (!state) co_return;
          {
            std::unique_lock lock(state->mutex);
            if (state->stopped) co_return;
          }
          tick_state(*state, Clock::now(), *sink);
          state.reset();
          // Ticks missed while busy are skipped, never made up in a burst.
          next += period;
          const auto now = Clock::now();
          if (next < now) next = now + period;
          timer.expires_at(next);
          co_await timer.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
}

}  // namespace tarnwick_server
