#pragma once
// The records the engine features keep inside a connection's record: live
// subscriptions with their items and publish timeline, event subscriptions,
// conditions and the event log. Written on the connection's thread under
// EngineShared's write lock, read by the GUI under its read lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "opc_engine/model.hpp"

namespace opc_engine {

using FeatureMonoTime = std::chrono::steady_clock::time_point;
using FeatureWallTime = std::chrono::system_clock::time_point;

// Engine-wide limits every connection's feature tasks read.
struct EngineLimits {
  std::uint64_t timeline_limit = 10000;
  std::uint64_t chart_limit = 600;
  std::chrono::nanoseconds rate_window = std::chrono::seconds(60);
};

enum class LifecycleState : std::uint32_t { Pending = 0, Active = 1, Failed = 2 };

enum class PublishKind : std::uint8_t { DataChange = 0, KeepAlive = 1, StatusChange = 2 };

struct PublishRecord {
  std::optional<DateTime> publish_time;
  FeatureMonoTime received_at{};
  FeatureWallTime received_wall{};
  std::optional<std::chrono::nanoseconds> publish_latency;
  std::uint32_t sequence_number = 0;
  std::uint32_t data_change_count = 0;
  std::uint32_t overflow_count = 0;
  bool republished = false;
  PublishKind kind = PublishKind::KeepAlive;
};

struct RevisedItem {
  double revised_sampling_ms = 0;
  std::uint32_t revised_queue_size = 0;
  friend bool operator==(const RevisedItem&, const RevisedItem&) = default;
};

struct ItemRecord {
  ItemHandle handle;
  NodeId node;
  std::string display_name;
  std::optional<NodeId> data_type;
  double sampling_ms = 0;
  std::uint32_t queue_size = 0;
  std::optional<RevisedItem> revised;
  // When the server last took a change of the sampling or queue (ModifyMonitoredItems): overflow
  // flags from before it tell nothing of the item as it is now.
  std::optional<FeatureMonoTime> modified_at;
  std::optional<std::uint32_t> server_item_id;
  LifecycleState state = LifecycleState::Pending;
  StatusCode failure_status;
  DataValue last_value;
  // Set when a message of the subscription was lost after last_value came (the item may have
  // changed since), cleared by the item's next value: last_value is then not current.
  std::optional<StatusCode> loss_status;
  std::deque<std::pair<std::int64_t, double>> chart;  // (Unix ms, value)
  std::uint64_t chart_limit = 600;
  std::uint64_t notifications = 0;
  std::uint64_t overflows = 0;
  std::optional<FeatureMonoTime> last_overflow_at;
  std::array<std::uint32_t, 60> per_second{};
  std::int64_t newest_second = std::numeric_limits<std::int64_t>::min();
  std::uint64_t stamp = 0;
};

struct SubscriptionRecord {
  SubId sub;
  LifecycleState state = LifecycleState::Pending;
  StatusCode failure_status;
  // Why it failed, where the status alone does not say.
  std::optional<std::string> failure_text;
  std::optional<std::uint32_t> server_subscription_id;
  double requested_publishing_ms = 0;
  std::optional<double> revised_publishing_ms;
  std::optional<std::uint32_t> requested_keep_alive_count;
  std::optional<std::uint32_t> revised_keep_alive_count;
  std::optional<std::uint32_t> requested_lifetime_count;
  std::optional<std::uint32_t> revised_lifetime_count;
  std::uint32_t max_notifications_per_publish = 0;
  std::uint8_t priority = 0;
  bool publishing_enabled = true;
  std::vector<ItemRecord> items;
  std::unordered_map<ItemHandle, std::size_t> item_index;
  std::deque<PublishRecord> timeline;
  std::uint64_t timeline_limit = 10000;
  std::optional<StatusCode> last_status_change;
  std::uint32_t republished_count = 0;
  // Missing messages given up without a Republish: queue full, more than the
  // per-message window, the fetching task gone or the connection down.
  std::uint32_t unfetched_count = 0;
  std::uint32_t republish_failures = 0;
  // The server has said nothing for it, neither data nor a keep-alive, for longer than its
  // keep-alive time and a margin: since when (its last message), until its next message. How
  // often that happened, and how often the server had forgotten it and it was made again.
  std::optional<std::chrono::steady_clock::time_point> silent_since;
  std::uint32_t silences = 0;
  std::uint32_t recreated_count = 0;
  // Making it again after the server lost it failed this often in a row, the server's latest
  // answer being `recreation_status` (BadTooManySubscriptions from a server at its limit). Until
  // the next try takes, the server holds no subscription for it: its server id is none.
  std::uint32_t recreation_failures = 0;
  StatusCode recreation_status;
  // Messages that came with a body the client could not read: their values never arrived.
  std::uint32_t lost_messages = 0;
  // Changes asked while the server held none of it (it waited to be made again, or its connection
  // was down), which the record shows as asked: each is made on the server once it holds the
  // subscription again, or refused then with the server's answer.
  bool kept = false;
  std::uint64_t stamp = 0;

  ItemRecord* find_item(ItemHandle h) {
    auto it = item_index.find(h);
    return it == item_index.end() || it->second >= items.size() ? nullptr : &items[it->second];
  }
  const ItemRecord* find_item(ItemHandle h) const { return const_cast<SubscriptionRecord*>(this)->find_item(h); }
  void rebuild_index() {
    item_index.clear();
    for (std::size_t i = 0; i < items.size(); ++i) item_index[items[i].handle] = i;
  }
};

enum class RefreshState : std::uint32_t { Idle = 0, Requested = 1, Running = 2, Done = 3, Failed = 4 };
// Why the engine asked for the latest refresh itself: none (the user or the subscription's start
// did), the server dropped events (the conditions may be stale), or the one before never ended.
enum class RefreshRetry : std::uint8_t { None = 0, EventsLost = 1, NoEnd = 2 };

struct EventSubscriptionRecord {
  std::optional<double> revised_publishing_ms;
  std::vector<EventField> fields;
  std::vector<NodeId> of_types;
  std::vector<StatusCode> select_results;
  std::vector<StatusCode> where_results;
  std::optional<std::uint32_t> server_subscription_id;
  std::optional<std::uint32_t> monitored_item_id;
  LifecycleState state = LifecycleState::Pending;
  StatusCode failure_status;
  // The server lost it and refused to make it again this often in a row, its latest answer being
  // `recreation_status`: while Active it waits for the next try and the server holds none for it.
  std::uint32_t recreation_failures = 0;
  StatusCode recreation_status;
  // The server has said nothing for it, neither events nor a keep-alive, for longer than its
  // keep-alive time and a margin: since when (its last message), until its next message or until
  // it is made again. Meanwhile it is asked what became of it, and no events may arrive. How often
  // that happened.
  std::optional<FeatureMonoTime> silent_since;
  std::uint32_t silences = 0;
  NodeId notifier;
  RefreshState refresh_state = RefreshState::Idle;
  StatusCode refresh_status;
  // What the latest refresh that ended whole reported retained (conditions the list had no room
  // for included).
  std::uint64_t retained_count = 0;
  // The refresh protocol as the events tell it: the number of the latest RefreshStart, whether
  // its RefreshEnd is still to come, the conditions it reported so far, and whether an overflow
  // event came since it began (a RefreshEnd without its start then tells of no further loss).
  std::uint64_t refresh_number = 0;
  bool refresh_open = false;
  bool refresh_cut = false;
  std::uint64_t refresh_reported = 0;
  // Events were lost since the latest refresh began (an overflow event, a RefreshEnd without its
  // start): the conditions may be stale until a refresh ends whole, so one is asked for.
  bool refresh_wanted = false;
  // Refreshes the engine asked for in a row that did not end whole, why it asked for the latest,
  // and the latest sign of life of the refresh waited for (the call, then each of its events).
  std::uint32_t refresh_tries = 0;
  RefreshRetry refresh_retry = RefreshRetry::None;
  FeatureMonoTime refresh_progress_at{};
  // What the page says once the engine gave up asking; empty otherwise.
  std::string refresh_problem;
  // How often the server was seen to drop events of this subscription, and when it last was.
  std::uint64_t events_lost = 0;
  std::optional<FeatureWallTime> events_lost_wall;
  // Of those, messages whose events reached the client as bytes it could not read.
  std::uint32_t lost_messages = 0;
  // Conditions of this subscription the list had no room for since its latest RefreshStart.
  std::uint64_t dropped_at_limit = 0;
  // What the server made of the event item's queue and the subscription's keep-alive count.
  std::optional<std::uint32_t> revised_queue_size;
  std::uint32_t revised_keep_alive_count = 0;
  double requested_publishing_ms = 0;
  std::uint64_t events_received = 0;
  SubId sub;
};

enum class TriState : std::uint8_t { False = 0, True = 1, Unknown = 2 };
// `Overflow`: the server's note that the event item's queue was full and events were dropped.
enum class EventKind : std::uint8_t { Condition = 0, RefreshStart = 1, RefreshEnd = 2, Event = 3, Overflow = 4 };

struct ConditionRecord {
  std::optional<DateTime> time;
  std::optional<double> high_limit;
  std::string source_name;
  std::string condition_name;
  std::string message;
  opc_core::Bytes event_id;
  std::string comment;
  std::string client_user_id;
  NodeId condition_id;
  NodeId event_type;
  std::optional<NodeId> source_node;
  std::optional<NodeId> input_node;
  FeatureMonoTime received_at{};
  FeatureWallTime received_wall{};
  std::uint64_t stamp = 0;
  // The refresh of its subscription that last reported it (its `refresh_number`; 0: none).
  std::uint64_t refresh = 0;
  SubId sub;
  std::uint16_t severity = 0;
  bool reported = true;
  TriState enabled = TriState::Unknown;
  TriState active = TriState::Unknown;
  TriState acked = TriState::Unknown;
  TriState confirmed = TriState::Unknown;
  TriState retain = TriState::Unknown;  // as its latest event said
};

struct EventRecord {
  std::optional<DateTime> time;
  opc_core::Bytes event_id;
  std::string source_name;
  std::string message;
  std::string comment;
  std::string client_user_id;
  NodeId event_type;
  std::optional<NodeId> source_node;
  std::optional<NodeId> condition_id;
  FeatureMonoTime received_at{};
  FeatureWallTime received_wall{};
  SubId sub;
  std::uint16_t severity = 0;
  TriState active = TriState::Unknown;
  TriState acked = TriState::Unknown;
  TriState confirmed = TriState::Unknown;
  TriState retain = TriState::Unknown;
  EventKind kind = EventKind::Event;
};

}  // namespace opc_engine
