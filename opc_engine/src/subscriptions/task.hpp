#pragma once
// The subscription task of a connection: one per connection, taking the six
// subscription commands in arrival order and mirroring every outcome into the
// connection's records; failures go to the error queue.

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumvar/async/wait_queue.hpp"
#include "requests.hpp"
#include "subscriptions/glue.hpp"

namespace opc_engine::detail {

// The connection task's sending end and the subscription task's receiving end,
// on the connection's thread.
struct SubscriptionInbox {
  std::deque<Command> commands;
  bool closed = false;
  lumvar::async::WaitQueue wake;
  void push(Command c) {
    commands.push_back(std::move(c));
    wake.notify_all();
  }
  void close() {
    closed = true;
    wake.notify_all();
  }
};

// What the feature tasks of one connection share.
struct FeatureContext {
  std::shared_ptr<EngineShared> shared;
  ConnId conn;
  SessionWatchRx watch;
  EngineLimits limits;
  AdvancedSettings advanced;
};

asio::awaitable<void> subscription_task(FeatureContext ctx, std::shared_ptr<SubscriptionInbox> inbox);

// After a reconnect: the connection's subscriptions under the ids the session holds them by
// now (a server that lost them has them made again under new ids, with new item ids). One the
// session no longer holds, and every item of one that was not made again, is Failed.
asio::awaitable<void> resume_subscriptions(std::shared_ptr<EngineShared> shared, SessionWatchRx watch, ConnId conn);
// Its change to the records, given what the session holds of each data subscription; yields
// the subscriptions it failed.
std::vector<SubId> follow_session(ConnectionRecord& rec, const std::unordered_map<SubId, SessionSubscription>& held,
                                  std::uint64_t stamp);

// The republish task of one subscription: fetches the queued numbers one after
// another while the connection is up, from the server subscription the record names at
// the time; ends once the session or the subscription's notifier is gone.
// A subscription gone silent is probed the same way: a Republish of the next number expected
// fetches what was lost on the way; an answer that the server no longer holds the subscription
// has it made again on the server (with its items); no answer leaves it silent until it is
// probed again.
class RepublishQueue;
class SubscriptionNotifier;
asio::awaitable<void> republish_task(std::shared_ptr<EngineShared> shared,
                                     std::weak_ptr<tarnwick_client::Session> session,
                                     std::shared_ptr<RepublishQueue> queue, std::chrono::nanoseconds window,
                                     ConnId conn, SubId sub, std::weak_ptr<SubscriptionNotifier> notifier = {});

// A display name for a new item: the GUI's, else the node cache's, else the NodeId text.
std::string item_display_name(const ConnectionRecord& rec, const ItemRequest& request);

}  // namespace opc_engine::detail
