// Recovery of the recorded subscriptions after a reconnect.

#include "services/frame.hpp"
#include "tarnwick/client/services/session_services.hpp"
#include "tarnwick/client/subscriptions/recovery_plan.hpp"

namespace tarnwick_client {

using namespace detail;
namespace ua = tarnwick_types;

asio::awaitable<void> SessionServices::recover_subscriptions() {
  // A re-creation still under way when the connection went ends soon (its requests fail with the
  // old transport): this run starts from what it left.
  auto turn = co_await recreation_turn_.lock();
  Frame f(log_number(), kSubscriptionServiceTarget);
  std::vector<std::uint32_t> ids;
  bool left_over = false;
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    // Acknowledgements collected for the old server session mean nothing to the new one.
    state_.acknowledgements().clear();
    // Nothing could be heard while the connection was down: silence counts from the new session.
    state_.heard_all(SteadyClock::now());
    ids = state_.subscription_ids();
    // Records the server would not take again wait for a try, which a new session is; and
    // records an earlier run set aside and did not get to (it was abandoned with its connection).
    state_.set_aside_waiting();
    left_over = state_.has_set_aside();
  }
  if (ids.empty() && !left_over) co_return;

  std::vector<std::uint32_t> pending;
  if (!ids.empty()) {
    auto transferred = co_await transfer_subscriptions(ids, true);
    if (!transferred) {
      pending = ids;
    } else {
      f.debug(fmt::format("transfer_results = {}", ua::debug_text(*transferred)));
      std::vector<std::uint32_t> statuses;
      statuses.reserve(transferred->size());
      for (const auto& r : *transferred) statuses.push_back(r.status_code.bits());
      pending = untransferred_subscriptions(ids, std::span<const std::uint32_t>(statuses));
    }
  }
  if (pending.empty() && !left_over) co_return;
  f.warn("Some or all of the existing subscriptions could not be transferred and must be created manually");

  // Every record to re-create leaves the id map before the first is made again: the server
  // numbers the new subscriptions as it likes, so a new id may be the old id of a record still
  // waiting, which must neither be replaced by the new record nor receive its notifications.
  std::vector<std::uint32_t> vanished;
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    vanished = state_.set_aside(pending);
    state_.update_keep_alive_timeout();
    state_.update_publish_limits();
  }
  for ([[maybe_unused]] std::uint32_t id : vanished) {
    f.warn("Subscription removed from session while transfer in progress");
  }
  co_await recreate_set_aside();
}

asio::awaitable<ServiceResult<void>> SessionServices::recreate_subscription(std::uint32_t subscription_id) {
  Frame f(log_number(), kSubscriptionServiceTarget);
  std::uint64_t lineage = 0;
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    if (Subscription* sub = state_.find(subscription_id)) {
      // Set aside at once, before the turn: nothing it might still send reaches the record meanwhile,
      // and a run under way makes it with the rest.
      lineage = sub->lineage;
      sub->delete_first = true;
      (void)state_.set_aside(std::span<const std::uint32_t>(&subscription_id, 1));
      state_.update_keep_alive_timeout();
      state_.update_publish_limits();
    } else if (auto queued = state_.set_aside_lineage(subscription_id)) {
      // Already in line, set aside by another re-creation of the session: its outcome is this one's.
      lineage = *queued;
    } else {
      co_return std::unexpected(ua::Error::make(ua::StatusCode::BadSubscriptionIdInvalid,
                                          fmt::format("subscription {} is not the session's", subscription_id)));
    }
  }
  f.debug(fmt::format("Recreating subscription {}, which its server no longer holds", subscription_id));
  auto turn = co_await recreation_turn_.lock();
  const auto failures = co_await recreate_set_aside();
  co_return recreation_outcome(lineage, subscription_id, failures);
}

ServiceResult<void> SessionServices::recreation_outcome(std::uint64_t lineage, std::uint32_t old_id,
                                                      const std::vector<RecreationFailure>& failures) {
  for (const auto& failure : failures) {
    if (failure.lineage == lineage) return std::unexpected(failure.why);
  }
  using Where = SubscriptionState::Whereabouts;
  Where where = Where::Gone;
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    where = state_.whereabouts(lineage);
  }
  switch (where) {
    case Where::Held: return {};
    case Where::Waiting:
      // Refused by a run that had the turn before this one: the refusal was told to its callback.
      return std::unexpected(ua::Error::make(
          ua::StatusCode::BadSubscriptionIdInvalid,
          fmt::format("subscription {} was refused by the server and waits to be made again", old_id)));
    case Where::SetAside:
    case Where::Gone: break;
  }
  return std::unexpected(ua::Error::make(ua::StatusCode::BadSubscriptionIdInvalid,
                                         fmt::format("subscription {} could not be made again", old_id)));
}

asio::awaitable<ServiceResult<void>> SessionServices::recreate_waiting(const SubscriptionCallback* callback) {
  auto turn = co_await recreation_turn_.lock();
  std::optional<Subscription> old;
  bool held = false;
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    old = state_.take_waiting(callback);
    if (!old) held = state_.holds(callback);
  }
  if (!old) {
    // Made by a re-creation that had the turn before this one (the recovery after a reconnect).
    if (held) co_return ServiceResult<void>{};
    co_return std::unexpected(
        ua::Error::make(ua::StatusCode::BadSubscriptionIdInvalid, "no subscription of the session waits to be made again"));
  }
  Frame f(log_number(), kSubscriptionServiceTarget);
  const std::uint32_t old_id = old->subscription_id;
  f.debug(fmt::format("Recreating subscription {} again", old_id));
  // Held here while the request is out: a recovery run meanwhile neither sees nor sends it.
  auto created = co_await request_again(*old);
  auto made = co_await finish_recreation(std::move(*old), std::move(created));
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return ServiceResult<void>{};
}

asio::awaitable<ServiceResult<Subscription>> SessionServices::request_again(const Subscription& old) {
  // What the client asked for, not what the old server granted (see Subscription).
  return request_subscription(old.requested_publishing_interval, old.requested_lifetime_count,
                              old.requested_max_keep_alive_count, old.max_notifications_per_publish, old.priority,
                              old.publishing_enabled);
}

asio::awaitable<std::vector<SessionServices::RecreationFailure>> SessionServices::recreate_set_aside() {
  std::vector<RecreationFailure> failures;
  for (;;) {
    // The record stays queued until the server has answered: a run abandoned while the request
    // is out leaves it to the next run.
    Subscription asked;
    bool delete_old = false;
    {
      std::lock_guard lock(state_mutex_);
      LUMVAR_LOCK_TRACE("self.subscription_state");
      const Subscription* next = state_.next_set_aside();
      if (!next) break;
      // Not when the server has given its old id to a subscription made since: that one is held.
      delete_old = next->delete_first && !state_.find(next->subscription_id);
      asked.subscription_id = next->subscription_id;
      asked.requested_publishing_interval = next->requested_publishing_interval;
      asked.requested_lifetime_count = next->requested_lifetime_count;
      asked.requested_max_keep_alive_count = next->requested_max_keep_alive_count;
      asked.max_notifications_per_publish = next->max_notifications_per_publish;
      asked.priority = next->priority;
      asked.publishing_enabled = next->publishing_enabled;
    }
    const std::uint32_t old_id = asked.subscription_id;
    {
      Frame f(log_number(), kSubscriptionServiceTarget);
      f.debug(fmt::format("Recreating subscription {}", old_id));
    }
    if (delete_old) {
      // What the server answers matters little: most say it is not there, which is what they said
      // already.
      auto deleted = co_await request_delete_subscriptions(std::span<const std::uint32_t>(&old_id, 1));
      if (deleted && !deleted->empty() && deleted->front().is_good()) {
        Frame f(log_number(), kSubscriptionServiceTarget);
        f.warn(fmt::format("The server still held subscription {}, which it said it had lost; deleted it", old_id));
      }
    }
    auto created = co_await request_again(asked);
    std::optional<Subscription> old;
    {
      std::lock_guard lock(state_mutex_);
      LUMVAR_LOCK_TRACE("self.subscription_state");
      old = state_.take_set_aside();
    }
    if (!old) break;
    const std::uint64_t lineage = old->lineage;
    auto made = co_await finish_recreation(std::move(*old), std::move(created));
    if (!made) failures.push_back({lineage, std::move(made.error())});
  }
  co_return failures;
}

asio::awaitable<ServiceResult<std::uint32_t>> SessionServices::finish_recreation(Subscription old,
                                                                               ServiceResult<Subscription> created) {
  Frame f(log_number(), kSubscriptionServiceTarget);
  const std::uint32_t old_id = old.subscription_id;
  if (!created) {
    f.warn(fmt::format("Could not create a subscription from the existing subscription {}", old_id));
    // A server at its limit, or one that did not answer, may take it later: the record waits,
    // with its callback, if the callback's owner will ask again.
    if (old.callback && old.callback->on_recreation_failed(created.error())) {
      std::lock_guard lock(state_mutex_);
      LUMVAR_LOCK_TRACE("self.subscription_state");
      state_.keep_waiting(std::move(old));
    }
    co_return std::unexpected(std::move(created.error()));
  }
  created->callback = std::move(old.callback);
  created->lineage = old.lineage;
  if (created->callback) created->callback->on_recreated();
  created->making_items = true;
  const std::uint32_t new_id = record_subscription(std::move(*created));
  // However this ends (the run abandoned with its connection too), the record is no longer being
  // made once it does.
  struct ItemsAsked {
    SessionServices& services;
    std::uint32_t id;
    std::uint64_t lineage;
    ~ItemsAsked() {
      std::lock_guard lock(services.state_mutex_);
      LUMVAR_LOCK_TRACE("self.subscription_state");
      if (Subscription* sub = services.state_.find(id); sub && sub->lineage == lineage) sub->making_items = false;
    }
  } items_asked{*this, new_id, old.lineage};

  std::vector<const MonitoredItem*> items;
  items.reserve(old.monitored_items.size());
  for (const auto& [key, item] : old.monitored_items) items.push_back(&item);

  // The server gives the re-created items new ids; the triggering links are
  // re-applied in those ids, so the old -> new pairs are kept from each result.
  ItemIdMap new_ids;
  for (auto [begin, end] : item_chunks(items.size(), settings_.monitored_items_per_call)) {
    std::vector<ua::MonitoredItemCreateRequest> requests(end - begin);
    std::vector<std::uint32_t> old_item_ids(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const MonitoredItem& item = *items[i];
      auto& req = requests[i - begin];
      req.item_to_monitor = item.item_to_monitor;
      req.monitoring_mode = item.monitoring_mode;
      req.requested_parameters.client_handle = item.client_handle;
      req.requested_parameters.sampling_interval = item.requested_sampling_interval;
      req.requested_parameters.filter = item.requested_filter;
      req.requested_parameters.queue_size = item.requested_queue_size;
      req.requested_parameters.discard_oldest = item.discard_oldest;
      old_item_ids[i - begin] = item.id;
    }
    auto outcomes = co_await create_monitored_items(new_id, ua::TimestampsToReturn::Both, std::move(requests));
    if (!outcomes) continue;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> results;
    results.reserve(outcomes->size());
    for (const auto& o : *outcomes) results.emplace_back(o.result.status_code.bits(), o.result.monitored_item_id);
    new_ids.record_created(old_item_ids, results);
  }

  for (const MonitoredItem* item : items) {
    auto links = remap_triggering(item->id, item->triggered_items, new_ids);
    if (!links) continue;
    auto applied = co_await set_triggering(new_id, links->triggering_item_id, links->links_to_add, {});
    if (!applied) {
      f.warn(fmt::format("Failed to re-apply triggering links for monitored item {} on recreated subscription {}: {}",
                         links->triggering_item_id, new_id, applied.error().fmt_text()));
    }
  }
  co_return new_id;
}

}  // namespace tarnwick_client
