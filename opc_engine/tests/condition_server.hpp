#pragma once
// A server of our own whose plant holds as many retained conditions as a test or a benchmark
// asks for, on 127.0.0.1: the stack's server with the simulator's condition methods over a list of
// alarms the caller fills, an event queue and messages of the size asked for, and refreshes whose
// shape the caller may script: as the server sends them, cut as a server that dropped the head of
// a full queue tells it (its overflow event, then what was left), or never sent at all.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "../../tarnwick/server/tests/server_fixture.hpp"
#include "opc_engine/sim/alarms.hpp"
#include "tarnwick/nodes/events/event.hpp"
#include "tarnwick/server/node_manager/node_manager.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"

namespace condition_server {

namespace ts = tarnwick_server;
using tarnwick_types::NodeId;
using tarnwick_types::StatusCode;
using tarnwick_types::UAString;

enum class RefreshShape : std::uint8_t {
  AsSent,            // the simulator's refresh, through the server's queue
  OverflowThenTail,  // the overflow event, the last `tail` conditions, the RefreshEnd
  Silent,            // answered Good, no event ever sent
};

struct Options {
  std::size_t conditions = 20;
  std::uint64_t queue_size = 10000;              // what the server grants an event item at most
  std::uint64_t notifications_per_message = 0;   // 0: no bound
  // The subscription requests the server answers with, made from its own (which it wraps): a
  // client's slowness as the server meets it. None: the server's own.
  std::function<std::shared_ptr<ts::SubscriptionRequests>(std::shared_ptr<ts::SubscriptionRequests>)> subscriptions;
};

// Ahead of the simulator's manager, which it wraps: each ConditionRefresh takes the next scripted
// shape (AsSent once the script is used up).
class RefreshScript final : public ts::NodeManager {
 public:
  explicit RefreshScript(std::shared_ptr<opc_engine::sim::SimAlarms> alarms)
      : alarms_(alarms), inner_(std::make_shared<opc_engine::sim::SimAlarmsNodeManager>(std::move(alarms))) {}

  void script(std::initializer_list<RefreshShape> shapes, std::size_t tail = 3) {
    std::lock_guard lock(mutex_);
    shapes_.assign(shapes.begin(), shapes.end());
    tail_ = tail;
  }
  std::size_t refreshes() const { return refreshes_.load(); }

  bool owns_node(const NodeId& id) const override { return inner_->owns_node(id); }
  std::string_view name() const override { return "lumvar-test-refresh-script"; }
  std::vector<ts::NamespaceRecord> namespaces_for_user(const ts::RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree& type_tree, ts::ServerContext context) override {
    cache_ = context.subscriptions;
    type_tree_ = context.type_tree;
    co_await inner_->init(type_tree, std::move(context));
  }
  asio::awaitable<ts::OpResult> call(const ts::RequestContext& ctx, ts::Items<ts::CallOperation> items) override {
    const auto* method = items.empty() ? nullptr : items.front()->method_id.identifier.numeric();
    if (!method || *method != 3875) co_return co_await inner_->call(ctx, items);
    ++refreshes_;
    RefreshShape shape = RefreshShape::AsSent;
    std::size_t tail = 0;
    {
      std::lock_guard lock(mutex_);
      if (!shapes_.empty()) {
        shape = shapes_.front();
        shapes_.pop_front();
      }
      tail = tail_;
    }
    if (shape == RefreshShape::AsSent) co_return co_await inner_->call(ctx, items);
    for (ts::CallOperation* op : items) {
      op->output_arguments.clear();
      const auto* sub = op->input_arguments.size() == 1 ? op->input_arguments[0].get_if<std::uint32_t>() : nullptr;
      if (!sub) {
        op->status = StatusCode::BadInvalidArgument;
        continue;
      }
      if (shape == RefreshShape::Silent) {
        op->status = StatusCode::Good;
        continue;
      }
      op->status = co_await opc_engine::sim::replay_into_subscription(cache_.get(), type_tree_.get(), ctx, *sub, [&] {
        return cut_refresh(tail);
      });
    }
    co_return ts::OpResult{};
  }

 private:
  opc_engine::sim::RefreshEvents cut_refresh(std::size_t tail) {
    opc_engine::sim::RefreshEvents events;
    const auto now = tarnwick_types::DateTime::now();
    auto base = [&](tarnwick_nodes::BaseEventType& e, std::uint32_t type, const char* message) {
      e.event_id = alarms_->make_event_id();
      e.event_type = NodeId(0, type);
      e.message = tarnwick_types::LocalizedText(UAString(""), UAString(message));
      e.time_ = now;
      e.receive_time = now;
      e.source_node = NodeId(0, 2253U);
      e.source_name = UAString("Server");
      e.severity = 1;
    };
    auto overflow = std::make_shared<tarnwick_nodes::EventQueueOverflowEventType>();
    base(*overflow, 3035, "Event queue overflow");
    events.push_back(std::move(overflow));
    auto retained = alarms_->snapshot();
    const std::size_t first = retained.size() > tail ? retained.size() - tail : 0;
    for (std::size_t i = first; i < retained.size(); ++i) {
      if (retained[i].retain) events.push_back(alarms_->build_condition_event(retained[i]));
    }
    auto end = std::make_shared<tarnwick_nodes::RefreshEndEventType>();
    base(*end, 2788, "ConditionRefresh finished");
    events.push_back(std::move(end));
    return events;
  }

  std::shared_ptr<opc_engine::sim::SimAlarms> alarms_;
  std::shared_ptr<opc_engine::sim::SimAlarmsNodeManager> inner_;
  std::shared_ptr<ts::SubscriptionCache> cache_;
  std::shared_ptr<ts::TypeTreeLock> type_tree_;
  std::mutex mutex_;
  std::deque<RefreshShape> shapes_;
  std::size_t tail_ = 3;
  std::atomic<std::size_t> refreshes_{0};
};

// `count` retained conditions, "Plant.Condition.<round>.<i>" in the plant's namespace: each round
// names new ones, as a refresh of conditions the client never saw.
inline void fill_conditions(opc_engine::sim::SimAlarms& alarms, std::size_t count, std::size_t round = 0) {
  std::vector<opc_engine::sim::SimAlarm> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    opc_engine::sim::SimAlarm a;
    a.kind = opc_engine::sim::AlarmKind::CommLoss;
    a.condition_id = NodeId(alarms.ns(), UAString(fmt::format("Plant.Condition.{}.{}", round, i)));
    a.source_node = NodeId(alarms.ns(), UAString(fmt::format("Plant.Device.{}", i)));
    a.event_id = alarms.make_event_id();
    a.time = tarnwick_types::DateTime::now();
    a.message = fmt::format("Device {} communication lost", i);
    a.active = true;
    a.acked = a.confirmed = false;
    a.retain = true;
    a.forced = true;
    list.push_back(std::move(a));
  }
  alarms.with_alarms([&](std::vector<opc_engine::sim::SimAlarm>& held) { held = std::move(list); });
}

class ConditionServer {
  // The requests the builder is given before the services (and the requests over them) exist.
  struct Forward final : ts::SubscriptionRequests {
    std::shared_ptr<ts::SubscriptionRequests> inner;
    ts::ResponseMessage handle_inline(ts::ServiceCall& call) override { return inner->handle_inline(call); }
    lumvar::async::oneshot::Receiver<ts::ResponseMessage> park_publish(ts::ServiceCall call) override {
      return inner->park_publish(std::move(call));
    }
    asio::awaitable<void> tick() override { co_await inner->tick(); }
    asio::awaitable<void> session_closed(std::uint32_t id, bool delete_subscriptions) override {
      co_await inner->session_closed(id, delete_subscriptions);
    }
    std::unordered_set<std::uint32_t> live_sessions() const override { return inner->live_sessions(); }
  };

 public:
  ConditionServer(const std::filesystem::path& dir, Options options)
      : alarms_(opc_engine::sim::SimAlarms::make(false)), script_(std::make_shared<RefreshScript>(alarms_)) {
    fill_conditions(*alarms_, options.conditions);
    auto config = server_test::test_config(dir, "unused-password");
    config.subscription_limits.max_event_queue_size = options.queue_size;
    config.subscription_limits.max_notifications_per_publish = options.notifications_per_message;
    config.subscription_tick_interval_ms = 10;
    server_.emplace(std::move(config), true, ts::NodeManagers{}, [&](ts::ServerBuilder& b) {
      if (!options.subscriptions) {
        b.leading_node_manager(script_);
        return;
      }
      // The node services are made here so that the wrapped requests are the ones over their cache.
      auto wrapped = std::make_shared<Forward>();
      b.service_builder([script = script_, wrapped, wrap = options.subscriptions](
                            const std::shared_ptr<ts::ServerInfo>& info) {
        auto services = std::make_shared<ts::NodeServices>(info, ts::NodeManagers{}, nullptr, ts::NodeManagers{script});
        wrapped->inner = wrap(std::make_shared<ts::SubscriptionServices>(services));
        return services;
      });
      b.subscriptions(wrapped);
    });
  }

  bool started() const { return server_->started(); }
  const std::string& why() const { return server_->why(); }
  std::string url() const { return server_->url(); }
  opc_engine::sim::SimAlarms& alarms() { return *alarms_; }
  // Runs `f` on the server's thread and waits for it.
  template <class F>
  auto on_server(F f) {
    return server_->on_server(std::move(f));
  }
  RefreshScript& script() { return *script_; }

 private:
  std::shared_ptr<opc_engine::sim::SimAlarms> alarms_;
  std::shared_ptr<RefreshScript> script_;
  std::optional<server_test::RunningServer> server_;
};

}  // namespace condition_server
