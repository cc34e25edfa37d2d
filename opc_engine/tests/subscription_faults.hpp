#pragma once
// The stack's own subscription requests, wrapped so that a test (or a peer a window is tried
// against) can make the server do to a client's subscriptions what servers do: refuse
// CreateSubscription as a server at its limit does (BadTooManySubscriptions), let go of every
// subscription while the sessions live on, hold every Publish unanswered (the subscriptions never
// see one, as at a server whose client is held, so their lifetimes run out), and say what a
// session holds now.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tarnwick/server/message_handler.hpp"
#include "tarnwick/server/subscriptions/requests.hpp"

namespace subscription_faults {

namespace ts = tarnwick_server;
namespace tt = tarnwick_types;

// What the server holds of one session's subscriptions: how many, and the state of the last.
struct Held {
  std::size_t subscriptions = 0;
  bool publishing = true;
  double interval_ms = 0;
  std::map<std::uint32_t, std::uint32_t> queue_by_handle;  // the items, by client handle
  std::string text() const {
    std::vector<std::string> items;
    for (const auto& [handle, queue] : queue_by_handle) items.push_back(fmt::format("item-{} queue {}", handle, queue));
    return fmt::format("{} subscriptions; publishing {}, {} ms, [{}]", subscriptions, publishing ? "on" : "off",
                       interval_ms, fmt::join(items, ", "));
  }
};

class SubscriptionFaults final : public ts::SubscriptionRequests {
 public:
  SubscriptionFaults() = default;
  explicit SubscriptionFaults(std::shared_ptr<ts::SubscriptionRequests> inner) { set_inner(std::move(inner)); }
  void set_inner(std::shared_ptr<ts::SubscriptionRequests> inner) {
    inner_ = std::move(inner);
    services_ = std::dynamic_pointer_cast<ts::SubscriptionServices>(inner_);
  }

  void refuse(bool on) { refusing_ = on; }
  void hold(bool on) { holding_ = on; }
  int creates() const { return creates_.load(); }

  // On the server's thread, as is all below.
  void let_go_of_all() {
    for (const auto& [session, ids] : made_) (void)services_->cache()->delete_subscriptions(session, ids);
    made_.clear();
  }
  // The Publish requests held, answered by their senders' end: the server's stop waits for every
  // request it holds.
  void release() {
    std::lock_guard lock(mutex_);
    held_.clear();
  }
  Held held(std::uint32_t session) const {
    Held out;
    auto record = services_->cache()->get_session_subscriptions(session);
    if (!record) return out;
    std::lock_guard lock(record->mutex);
    for (auto& [id, sub] : record->subs.subscriptions()) {
      ++out.subscriptions;
      out.publishing = sub.parameters().publishing_enabled;
      out.interval_ms = static_cast<double>(sub.parameters().publishing_interval.count()) / 1000.0;
      out.queue_by_handle.clear();
      for (const auto& [item_id, item] : sub.items()) out.queue_by_handle[item.client_handle()] = item.queue_size();
    }
    return out;
  }
  // The ids of the subscriptions `session` holds now.
  std::set<std::uint32_t> held_ids(std::uint32_t session) const {
    std::set<std::uint32_t> out;
    auto record = services_->cache()->get_session_subscriptions(session);
    if (!record) return out;
    std::lock_guard lock(record->mutex);
    for (auto& [id, sub] : record->subs.subscriptions()) out.insert(id);
    return out;
  }
  // Every subscription the live sessions hold, one line each: "<session> publishing on|off <ms>
  // ms nodes <node,...>", the nodes in order.
  std::vector<std::string> held_lines() const {
    std::vector<std::string> out;
    for (auto session : inner_->live_sessions()) {
      auto record = services_->cache()->get_session_subscriptions(session);
      if (!record) continue;
      std::lock_guard lock(record->mutex);
      for (auto& [id, sub] : record->subs.subscriptions()) {
        std::vector<std::string> nodes;
        for (const auto& [item_id, item] : sub.items()) nodes.push_back(item.node_id().fmt_text());
        std::sort(nodes.begin(), nodes.end());
        out.push_back(fmt::format("{} publishing {} {} ms nodes {}", session,
                                  sub.parameters().publishing_enabled ? "on" : "off",
                                  sub.parameters().publishing_interval.count() / 1000, fmt::join(nodes, ",")));
      }
    }
    return out;
  }

  ts::ResponseMessage handle_inline(ts::ServiceCall& call) override {
    if (!call.request.get_if<tt::CreateSubscriptionRequest>()) return inner_->handle_inline(call);
    ++creates_;
    if (refusing_) return ts::fault_response(call.request_handle, tt::StatusCode::BadTooManySubscriptions);
    auto answer = inner_->handle_inline(call);
    if (const auto* made = answer.get_if<tt::CreateSubscriptionResponse>()) {
      made_[call.session_id].push_back(made->subscription_id);
    }
    return answer;
  }
  lumvar::async::oneshot::Receiver<ts::ResponseMessage> park_publish(ts::ServiceCall call) override {
    if (!holding_) return inner_->park_publish(std::move(call));
    auto [tx, rx] = lumvar::async::oneshot::channel<ts::ResponseMessage>();
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(tx));
    return std::move(rx);
  }
  asio::awaitable<void> tick() override { co_await inner_->tick(); }
  asio::awaitable<void> session_closed(std::uint32_t id, bool delete_subscriptions) override {
    co_await inner_->session_closed(id, delete_subscriptions);
  }
  std::unordered_set<std::uint32_t> live_sessions() const override { return inner_->live_sessions(); }

 private:
  std::shared_ptr<ts::SubscriptionRequests> inner_;
  std::shared_ptr<ts::SubscriptionServices> services_;
  std::map<std::uint32_t, std::vector<std::uint32_t>> made_;  // by session
  std::atomic<bool> refusing_{false};
  std::atomic<bool> holding_{false};
  std::atomic<int> creates_{0};
  std::mutex mutex_;
  std::vector<lumvar::async::oneshot::Sender<ts::ResponseMessage>> held_;
};

// The wrap a server's builder takes (condition_server::Options::subscriptions) to answer with
// SubscriptionFaults over its own requests; `made` names them once the server is made.
inline auto faults_into(std::shared_ptr<SubscriptionFaults>& made) {
  return [&made](std::shared_ptr<ts::SubscriptionRequests> inner) -> std::shared_ptr<ts::SubscriptionRequests> {
    made = std::make_shared<SubscriptionFaults>(std::move(inner));
    return made;
  };
}

}  // namespace subscription_faults
