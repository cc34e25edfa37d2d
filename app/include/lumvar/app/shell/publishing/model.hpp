#pragma once
// The Publishing view without a window: what the engine recorded about one subscription's
// publish loop, copied out under the read lock into a model of recent windows, and the texts
// the view shows from it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::publishing {

using Instant = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

struct ItemRow {
  std::optional<opc_engine::RevisedItem> revised;
  opc_engine::LifecycleState state = opc_engine::LifecycleState::Pending;
  double requested_sampling = 0;
  std::uint32_t requested_queue = 0;
  std::uint64_t values_60s = 0;
  std::uint64_t overflow_total = 0;
  opc_engine::ItemHandle handle;
  std::optional<Instant> last_overflow_at;
  bool overflowed_recently = false;
};

struct LastMessage {
  std::uint32_t sequence = 0;
  opc_engine::PublishKind kind = opc_engine::PublishKind::KeepAlive;
  bool republished = false;
  std::int64_t wall_ms = 0;
};

// The application's last pause of publishing: when it was asked for and, once publishing was
// resumed, when that was.
struct Pause {
  Instant from{};
  std::optional<Instant> to;
};

// One subscription's lane of the publish timeline: its messages of the 11-second window.
struct Lane {
  opc_engine::SubId sub;
  std::vector<opc_engine::PublishRecord> events;
};

struct Model {
  double requested_ms = 0;
  std::optional<double> revised_ms;
  std::optional<std::uint32_t> requested_keep_alive, revised_keep_alive;
  std::optional<std::uint32_t> requested_lifetime, revised_lifetime;
  std::uint32_t max_notifications = 0;
  bool publishing_enabled = true;
  std::uint8_t priority = 0;
  std::vector<ItemRow> items;
  std::optional<LastMessage> last;
  std::uint32_t last_sequence_used = 0;
  opc_engine::LifecycleState state = opc_engine::LifecycleState::Pending;
  bool connection_ended = false;
  std::uint32_t status = 0;
  std::optional<std::string> failure_text;
  std::optional<Nanos> latency_average, latency_p95;
  std::uint32_t outstanding = 0;
  std::size_t subscriptions = 0;
  double rate = 0;  // values per second
  std::uint32_t data_changes = 0, keep_alives = 0, republished = 0, values = 0, overflow_values = 0;
  std::vector<opc_engine::PublishRecord> timeline;  // this subscription, 11-second window
  std::vector<Instant> requests;                    // the connection's Publish requests, 11-second window
  std::vector<Lane> lanes;                          // every subscription of the connection, in its order
  Instant now{};
  std::optional<Pause> pause;  // the application's, not the records'
  // Since when the server has said nothing for it (the engine's silence), and how often it was
  // made again after the server forgot it.
  std::optional<Instant> silent_since;
  std::uint32_t recreated = 0;

  double effective_ms() const { return revised_ms.value_or(requested_ms); }
};

// Copies the model out of the records; call under the shared lock.
Model build_model(const opc_engine::ConnectionRecord& conn, const opc_engine::SubscriptionRecord& sub, Instant now,
                  std::int64_t unix_now_s);

// Average and 95th percentile (index min(n-1, floor(95n/100)) of the sorted latencies).
std::pair<std::optional<Nanos>, std::optional<Nanos>> latency_figures(std::vector<Nanos> samples);
// The item's values in the minute before `now_s` from its per-second counters.
std::uint64_t values_in_window(const std::array<std::uint32_t, 60>& counters, std::int64_t newest_second,
                               std::int64_t now_s);
// How long an overflow counts as recent: 3 publishing intervals, between 10 s and 3600 s.
Nanos recency_limit(double effective_ms);

struct Stat {
  std::string label;
  std::string value;
  std::string detail;
  bool accent = false;
};
std::array<Stat, 6> stats(const Model& m);

struct Banner {
  std::string title;
  std::string message;
  std::optional<std::uint32_t> queue_size;  // the button's suggestion, when one is offered
  std::optional<opc_engine::ItemHandle> item;
};
std::optional<Banner> revised_banner(const Model& m);
// While the server sends neither data nor keep-alives past the keep-alive time: how long, and
// what the client does about it.
std::optional<Banner> silence_banner(const Model& m);
// The first item that overflowed recently, and why: values queued while publishing was paused,
// when its rates alone do not overflow its queue, else its sampling against its publishing;
// `name` finds the item's display name.
std::optional<Banner> overflow_banner(const Model& m, const std::function<std::optional<std::string>(opc_engine::ItemHandle)>& name);
// A queue size above the current one that holds a publishing interval's samples; none when the
// current size is already at the cap, so no suggestion would grow the queue.
std::optional<std::uint32_t> suggested_queue_size(double publishing_ms, double sampling_ms, std::uint32_t queue);

}  // namespace lumvar::app::shell::publishing
