#pragma once
// The subscription task of a connection: one per connection, taking the six
// subscription commands in arrival order and mirroring every outcome into the
// connection's records; failures go to the error queue.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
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
  // Subscriptions the server holds again, whose changes kept meanwhile are still to be made on it.
  std::vector<SubId> catch_ups;
  bool closed = false;
  lumvar::async::WaitQueue wake;
  void push(Command c) {
    commands.push_back(std::move(c));
    wake.notify_all();
  }
  void catch_up(SubId sub) {
    if (std::find(catch_ups.begin(), catch_ups.end(), sub) == catch_ups.end()) catch_ups.push_back(sub);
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
// Its change to the records, given what the session holds of each data subscription (and those
// it is making again, which are left as they are); yields the subscriptions it failed.
std::vector<SubId> follow_session(ConnectionRecord& rec, const std::unordered_map<SubId, SessionSubscription>& held,
                                  std::uint64_t stamp, const std::unordered_set<SubId>& being_made = {});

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

// What the probe of a silent subscription does with what it learns, for its kind of subscription.
class RecreationPace;
struct LostSubscription {
  SubId sub;
  // Whose notifications the session's copy of it reaches: found by it under whatever id another
  // re-creation of the session gave it.
  const NotificationHandler* handler = nullptr;
  RecreationPace* pace = nullptr;
  // A message the server still held and the client never received.
  std::function<void(std::uint32_t sequence_number, tarnwick_types::NotificationMessage message)> fetched;
  // The session made it again: the records follow its new ids; false when the session holds none.
  std::function<asio::awaitable<bool>()> follow;
  // The server's refusals to make it again since it was last made: while there are, it waits for
  // its next ask.
  std::function<std::uint32_t()> refusals;
  // It cannot be had again: Failed, with why.
  std::function<void(std::string why)> fail;
  // The server still holds it after all (it had nothing lost to send again); none for nothing to do.
  std::function<void()> alive = {};
};
// A silent subscription, data or events: a Republish of the next number expected fetches what the
// server sent and was lost on the way, up to the per-message window; BadMessageNotAvailable says it
// is alive with nothing lost; BadSubscriptionIdInvalid (or BadNoSubscription) that the server let it
// go, and it is made again with its items (recreate_lost). No answer leaves it silent until its
// silence is told again.
asio::awaitable<void> probe_lost(tarnwick_client::Session& session, std::uint32_t server_id,
                                 std::optional<std::uint32_t> from, const LostSubscription& lost);
// A subscription the server no longer holds: made again at once the first time, then after pauses
// that double (RecreationPace), until the server lost it unheard kRecreationTries times; then
// given up. A refusal is the notifier's to ask again. One another re-creation of the session made
// or is making (a reconnect's recovery, or a run that made it with another subscription) is taken
// as that one leaves it: nothing the server holds is failed.
asio::awaitable<void> recreate_lost(tarnwick_client::Session& session, std::uint32_t server_id,
                                    const LostSubscription& lost);

// A display name for a new item: the GUI's, else the node cache's, else the NodeId text.
std::string item_display_name(const ConnectionRecord& rec, const ItemRequest& request);

}  // namespace opc_engine::detail
