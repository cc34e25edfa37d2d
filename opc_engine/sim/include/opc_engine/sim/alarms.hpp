#pragma once
// The plant's two alarm conditions: the shared condition state that outlives server instances,
// the EventId generator, the periodic level evaluation, the condition events handed to event
// subscriptions, and the node manager that answers the standard condition methods.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "opc_engine/sim/model.hpp"
#include "tarnwick/nodes/events/event.hpp"
#include "tarnwick/server/node_manager/node_manager.hpp"
#include "opc_engine/sim/context.hpp"

namespace opc_engine::sim {

enum class AlarmKind : std::uint8_t { LevelHigh = 0, CommLoss = 1 };

struct SimAlarm {
  tarnwick_types::ByteString event_id;
  std::string message;
  std::string comment;
  std::string client_user_id;
  NodeId condition_id;
  NodeId source_node;
  DateTime time;
  AlarmKind kind = AlarmKind::LevelHigh;
  bool active = false;
  bool acked = true;
  bool confirmed = true;
  bool retain = false;
  std::optional<bool> forced;

  void recompute_retain() { retain = active || !acked || !confirmed; }
};

// A condition event: the record of its event type plus the ConditionId and the comment, which
// the standard records do not hold.
class ConditionEvent final : public tarnwick_nodes::Event {
 public:
  ConditionEvent(std::shared_ptr<tarnwick_nodes::AlarmConditionType> record, NodeId condition_id,
                 std::string comment)
      : record_(std::move(record)), condition_id_(std::move(condition_id)), comment_(std::move(comment)) {}

  Variant get_value(std::uint32_t attribute_id, const tarnwick_types::NumericRange& range,
                    tarnwick_nodes::EventPath path) const override {
    return record_->get_value(attribute_id, range, path);
  }
  const DateTime& time() const override { return record_->time(); }
  const NodeId& event_type_id() const override { return record_->event_type_id(); }
  const tarnwick_nodes::AlarmConditionType& record() const { return *record_; }
  const NodeId& condition_id() const { return condition_id_; }

 protected:
  Variant level_lookup(const NodeId& type, std::uint32_t attribute_id, const tarnwick_types::NumericRange& range,
                       tarnwick_nodes::EventPath path) const override;

 private:
  std::shared_ptr<tarnwick_nodes::AlarmConditionType> record_;
  NodeId condition_id_;
  std::string comment_;
};

inline constexpr double kLevelHighLimit = 7.0;
inline constexpr double kLevelClearLimit = 6.98;

class SimAlarms {
 public:
  // `forced`: the level alarm's state for the whole run, or absent to follow the tank level.
  static std::shared_ptr<SimAlarms> make(std::optional<bool> forced);

  tarnwick_types::ByteString make_event_id();
  double tank_level(std::int64_t t_ms) const;
  // The condition event of `alarm` in its current state.
  std::shared_ptr<ConditionEvent> build_condition_event(const SimAlarm& alarm) const;
  // One evaluation of the level alarm at `now_ms`; the event to emit when the state changed.
  std::shared_ptr<ConditionEvent> evaluate_level(std::int64_t now_ms);

  template <class F>
  auto with_alarms(F&& f) {
    std::lock_guard lock(mutex_);
    return f(alarms_);
  }
  std::vector<SimAlarm> snapshot() const {
    std::lock_guard lock(mutex_);
    return alarms_;
  }
  std::uint16_t ns() const { return namespace_; }
  std::uint64_t events_drawn() const { return event_counter_.load() - 1; }

  static std::string level_message(bool active, double level);

 private:
  PlantVariable level_variable_;
  mutable std::mutex mutex_;
  std::vector<SimAlarm> alarms_;
  std::atomic<std::uint64_t> event_counter_{1};
  std::uint64_t event_seed_ = 0;
  std::uint16_t namespace_ = kPlantNamespace;
};

// The alarm task: every 250 ms the level alarm follows the tank level, until `stop` is raised.
asio::awaitable<void> sim_alarm_task(std::shared_ptr<SimAlarms> alarms,
                                     std::shared_ptr<const tarnwick_server::SubscriptionCache> cache,
                                     std::shared_ptr<tarnwick_server::TypeTreeLock> type_tree,
                                     std::shared_ptr<StopSignal> stop);

// The events one refresh replays, in order.
using RefreshEvents = std::vector<std::shared_ptr<const tarnwick_nodes::Event>>;
// Replays what `make` builds into every event item of the caller's subscription `subscription_id`,
// through its session, so that what the refresh queues stays within what its notifications may
// hold; `make` runs once the subscription and its event items are found. Other work runs
// between one item's events and the next's. The status the ConditionRefresh answers: Good, or
// why nothing (or not every item) was replayed.
asio::awaitable<tarnwick_types::StatusCode> replay_into_subscription(tarnwick_server::SubscriptionCache* cache,
                                                                     tarnwick_server::TypeTreeLock* type_tree,
                                                                     const tarnwick_server::RequestContext& ctx,
                                                                     std::uint32_t subscription_id,
                                                                     const std::function<RefreshEvents()>& make);

// Answers ConditionRefresh, AddComment, Acknowledge and Confirm against the shared alarm state.
class SimAlarmsNodeManager final : public tarnwick_server::NodeManager {
 public:
  explicit SimAlarmsNodeManager(std::shared_ptr<SimAlarms> alarms) : alarms_(std::move(alarms)) {}

  bool owns_node(const NodeId& id) const override;
  std::string_view name() const override { return "opc-lumvar-sim-alarms"; }
  std::vector<tarnwick_server::NamespaceRecord> namespaces_for_user(const tarnwick_server::RequestContext&) const override {
    return {};
  }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree& type_tree, tarnwick_server::ServerContext context) override;
  asio::awaitable<tarnwick_server::OpResult> call(const tarnwick_server::RequestContext& ctx,
                                                  tarnwick_server::Items<tarnwick_server::CallOperation> items) override;

 private:
  asio::awaitable<void> condition_refresh(const tarnwick_server::RequestContext& ctx, tarnwick_server::CallOperation& op);
  void condition_method(const tarnwick_server::RequestContext& ctx, tarnwick_server::CallOperation& op,
                        std::uint32_t method);

  std::shared_ptr<SimAlarms> alarms_;
  std::shared_ptr<tarnwick_server::SubscriptionCache> cache_;
  std::shared_ptr<tarnwick_server::TypeTreeLock> type_tree_;
};

}  // namespace opc_engine::sim
