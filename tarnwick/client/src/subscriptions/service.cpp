// The subscription and monitored-item services and the local record they keep.

#include <cmath>
#include <limits>

#include "services/frame.hpp"
#include "tarnwick/client/services/session_services.hpp"

namespace tarnwick_client {

using namespace detail;
namespace ua = tarnwick_types;

namespace {

constexpr std::int64_t kMaxWholeMs = std::numeric_limits<Duration::rep>::max() / 1000000;

// A revised interval in whole milliseconds. Negative and not-a-number give 0;
// values beyond what a duration holds give the largest whole-millisecond
// duration, or 0 for infinities when `infinite_is_zero`.
Duration revised_interval(double ms, bool infinite_is_zero) {
  if (std::isnan(ms) || ms <= 0) return Duration::zero();
  if (std::isinf(ms) && infinite_is_zero) return Duration::zero();
  if (ms >= static_cast<double>(kMaxWholeMs)) return std::chrono::milliseconds(kMaxWholeMs);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::floor(ms)));
}

std::uint64_t whole_ms(Duration d) {
  if (d <= Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string id_list_text(std::span<const std::uint32_t> ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

}  // namespace

void SessionServices::fire_publish_trigger() {
  if (trigger_.receiver_count() > 0) trigger_.send(SteadyClock::now());
}

void SessionServices::record_round_trip(Duration round_trip) {
  std::lock_guard lock(state_mutex_);
  state_.record_round_trip(round_trip);
}

std::optional<Instant> SessionServices::next_publish_time(bool set_last_publish) {
  std::lock_guard lock(state_mutex_);
  LUMVAR_LOCK_TRACE("self.subscription_state");
  return state_.next_publish_time(set_last_publish);
}

asio::awaitable<ServiceResult<std::uint32_t>> SessionServices::create_subscription(
    Duration publishing_interval, std::uint32_t lifetime_count, std::uint32_t keep_alive_count,
    std::uint32_t max_notifications_per_publish, std::uint8_t priority, bool publishing_enabled,
    std::unique_ptr<SubscriptionCallback> callback) {
  auto made = co_await request_subscription(publishing_interval, lifetime_count, keep_alive_count,
                                            max_notifications_per_publish, priority, publishing_enabled);
  if (!made) co_return std::unexpected(std::move(made.error()));
  made->callback = std::move(callback);
  co_return record_subscription(std::move(*made));
}

asio::awaitable<ServiceResult<Subscription>> SessionServices::request_subscription(
    Duration publishing_interval, std::uint32_t lifetime_count, std::uint32_t keep_alive_count,
    std::uint32_t max_notifications_per_publish, std::uint8_t priority, bool publishing_enabled) {
  Frame f(log_number(), kSubscriptionServiceTarget);
  ua::CreateSubscriptionRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  std::uint64_t interval_ms = whole_ms(publishing_interval);
  f.opening("CreateSubscription", {lumvar::log::field("publishing_interval_ms", interval_ms),
                                   lumvar::log::field("lifetime_count", lifetime_count),
                                   lumvar::log::field("keep_alive_count", keep_alive_count),
                                   lumvar::log::field("max_notifications_per_publish", max_notifications_per_publish),
                                   lumvar::log::field("publishing_enabled", publishing_enabled),
                                   lumvar::log::field("priority", priority)});
  request.requested_publishing_interval = static_cast<double>(interval_ms);
  request.requested_lifetime_count = lifetime_count;
  request.requested_max_keep_alive_count = keep_alive_count;
  request.max_notifications_per_publish = max_notifications_per_publish;
  request.publishing_enabled = publishing_enabled;
  request.priority = priority;
  auto response = co_await exchange<ua::CreateSubscriptionResponse>(channel_, f, std::move(request),
                                                                    settings_.request_timeout,
                                                                    "create_subscription failed {}");
  if (!response) co_return std::unexpected(std::move(response.error()));
  const auto& r = **response;
  if (auto ok = process_service_result(f, r.response_header); !ok) co_return std::unexpected(ok.error());
  f.debug(fmt::format("create_subscription, created a subscription with id {}", r.subscription_id));
  Subscription sub;
  sub.subscription_id = r.subscription_id;
  sub.publishing_interval = revised_interval(r.revised_publishing_interval, true);
  sub.lifetime_count = r.revised_lifetime_count;
  sub.max_keep_alive_count = r.revised_max_keep_alive_count;
  sub.requested_publishing_interval = std::chrono::milliseconds(interval_ms);
  sub.requested_lifetime_count = lifetime_count;
  sub.requested_max_keep_alive_count = keep_alive_count;
  sub.max_notifications_per_publish = max_notifications_per_publish;
  sub.publishing_enabled = publishing_enabled;
  sub.priority = priority;
  co_return sub;
}

std::uint32_t SessionServices::record_subscription(Subscription sub) {
  const std::uint32_t id = sub.subscription_id;
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    state_.insert_subscription(std::move(sub));
    state_.update_keep_alive_timeout();
    state_.update_publish_limits();
  }
  fire_publish_trigger();
  return id;
}

asio::awaitable<ServiceResult<void>> SessionServices::modify_subscription(std::uint32_t subscription_id,
                                                                          Duration publishing_interval,
                                                                          std::uint32_t lifetime_count,
                                                                          std::uint32_t keep_alive_count,
                                                                          std::uint32_t max_notifications_per_publish,
                                                                          std::uint8_t priority) {
  Frame f(log_number(), kSubscriptionServiceTarget);
  if (!subscription_known(subscription_id)) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadInvalidArgument, "modify_subscription, subscription id does not exist"));
  }
  ua::ModifySubscriptionRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  std::uint64_t interval_ms = whole_ms(publishing_interval);
  f.opening("ModifySubscription",
            {lumvar::log::field("subscription_id", subscription_id),
             lumvar::log::field("publishing_interval_ms", interval_ms),
             lumvar::log::field("lifetime_count", lifetime_count),
             lumvar::log::field("keep_alive_count", keep_alive_count),
             lumvar::log::field("max_notifications_per_publish", max_notifications_per_publish),
             lumvar::log::field("priority", priority)});
  if (subscription_id == 0) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadInvalidArgument, "modify_subscription, subscription id must be non-zero"));
  }
  request.subscription_id = subscription_id;
  request.requested_publishing_interval = static_cast<double>(interval_ms);
  request.requested_lifetime_count = lifetime_count;
  request.requested_max_keep_alive_count = keep_alive_count;
  request.max_notifications_per_publish = max_notifications_per_publish;
  request.priority = priority;
  auto sent = co_await channel_.send(std::make_unique<ua::ModifySubscriptionRequest>(std::move(request)),
                                     settings_.request_timeout);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto* r = dynamic_cast<ua::ModifySubscriptionResponse*>(sent->get());
  if (!r) {
    f.debug("modify_subscription failed");
    co_return std::unexpected(process_unexpected_response(f, **sent));
  }
  if (auto ok = process_service_result(f, r->response_header); !ok) co_return std::unexpected(ok.error());
  f.debug(fmt::format("modify_subscription success for {}", subscription_id));
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    if (Subscription* sub = state_.find(subscription_id)) {
      sub->publishing_interval = revised_interval(r->revised_publishing_interval, false);
      sub->lifetime_count = r->revised_lifetime_count;
      sub->max_keep_alive_count = r->revised_max_keep_alive_count;
      sub->requested_publishing_interval = std::chrono::milliseconds(interval_ms);
      sub->requested_lifetime_count = lifetime_count;
      sub->requested_max_keep_alive_count = keep_alive_count;
      sub->max_notifications_per_publish = max_notifications_per_publish;
      sub->priority = priority;
      // A new interval changes when Publish requests are due and how many are
      // needed, not only the keep-alive timeout.
      state_.update_keep_alive_timeout();
      state_.update_publish_limits();
    }
  }
  co_return ServiceResult<void>{};
}

asio::awaitable<ServiceResult<std::vector<ua::StatusCode>>> SessionServices::set_publishing_mode(
    std::span<const std::uint32_t> subscription_ids, bool publishing_enabled) {
  Frame f(log_number(), kSubscriptionServiceTarget);
  ua::SetPublishingModeRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  f.opening("SetPublishingMode", {lumvar::log::field("subscription_ids", id_list_text(subscription_ids)),
                                  lumvar::log::field("publishing_enabled", publishing_enabled)});
  if (subscription_ids.empty()) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadNothingToDo, "set_publishing_mode, no subscription ids were provided"));
  }
  request.publishing_enabled = publishing_enabled;
  request.subscription_ids = copy_list(subscription_ids);
  auto response = co_await exchange<ua::SetPublishingModeResponse>(channel_, f, std::move(request),
                                                                   settings_.request_timeout,
                                                                   "set_publishing_mode failed {}");
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto& r = **response;
  if (auto ok = process_service_result(f, r.response_header); !ok) co_return std::unexpected(ok.error());
  std::size_t got = count_of(r.results);
  if (got != subscription_ids.size()) {
    co_return std::unexpected(f.refuse(
        StatusCode::BadUnexpectedError,
        fmt::format("set_publishing_mode returned an incorrect number of results. Expected {}, got {}",
                    subscription_ids.size(), got)));
  }
  f.debug("set_publishing_mode success");
  std::vector<ua::StatusCode> results = std::move(r.results).value_or(std::vector<ua::StatusCode>{});
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i].is_good()) continue;
      if (Subscription* sub = state_.find(subscription_ids[i])) sub->publishing_enabled = publishing_enabled;
    }
    // Which subscriptions publish decides the next tick and the Publish bounds.
    state_.update_keep_alive_timeout();
    state_.update_publish_limits();
  }
  if (publishing_enabled) fire_publish_trigger();
  co_return results;
}

asio::awaitable<ServiceResult<std::vector<ua::TransferResult>>> SessionServices::transfer_subscriptions(
    std::span<const std::uint32_t> subscription_ids, bool send_initial_values) {
  Frame f(log_number(), kSubscriptionServiceTarget);
  ua::TransferSubscriptionsRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  f.opening("TransferSubscriptions", {lumvar::log::field("subscription_ids", id_list_text(subscription_ids)),
                                      lumvar::log::field("send_initial_values", send_initial_values)});
  if (subscription_ids.empty()) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadNothingToDo, "transfer_subscriptions, no subscription ids were provided"));
  }
  request.subscription_ids = copy_list(subscription_ids);
  request.send_initial_values = send_initial_values;
  auto response = co_await exchange<ua::TransferSubscriptionsResponse>(channel_, f, std::move(request),
                                                                       settings_.request_timeout,
                                                                       "transfer_subscriptions failed {}");
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto& r = **response;
  if (auto ok = process_service_result(f, r.response_header); !ok) co_return std::unexpected(ok.error());
  f.debug("transfer_subscriptions success");
  std::vector<ua::TransferResult> results = std::move(r.results).value_or(std::vector<ua::TransferResult>{});
  fire_publish_trigger();
  co_return results;
}

asio::awaitable<ServiceResult<std::vector<ua::StatusCode>>> SessionServices::request_delete_subscriptions(
    std::span<const std::uint32_t> subscription_ids) {
  Frame f(log_number(), kSubscriptionServiceTarget);
  ua::DeleteSubscriptionsRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  f.opening("DeleteSubscriptions", {lumvar::log::field("subscription_ids", id_list_text(subscription_ids))});
  if (subscription_ids.empty()) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadNothingToDo, "delete_subscriptions, no subscription ids were provided"));
  }
  request.subscription_ids = copy_list(subscription_ids);
  auto response = co_await exchange<ua::DeleteSubscriptionsResponse>(channel_, f, std::move(request),
                                                                     settings_.request_timeout,
                                                                     "delete_subscriptions failed {}");
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto& r = **response;
  if (auto ok = process_service_result(f, r.response_header); !ok) co_return std::unexpected(ok.error());
  std::size_t got = count_of(r.results);
  if (got != subscription_ids.size()) {
    co_return std::unexpected(f.refuse(
        StatusCode::BadUnexpectedError,
        fmt::format("delete_subscriptions returned an incorrect number of results. Expected {}, got {}",
                    subscription_ids.size(), got)));
  }
  f.debug("delete_subscriptions success");
  co_return std::move(r.results).value_or(std::vector<ua::StatusCode>{});
}

asio::awaitable<ServiceResult<std::vector<ua::StatusCode>>> SessionServices::delete_subscriptions(
    std::span<const std::uint32_t> subscription_ids) {
  auto results = co_await request_delete_subscriptions(subscription_ids);
  if (!results) co_return results;
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    for (std::size_t i = 0; i < results->size(); ++i) {
      const auto code = (*results)[i];
      if (code.is_good() || code.sub_code() == ua::StatusCode::BadSubscriptionIdInvalid) {
        (void)state_.take(subscription_ids[i]);
      }
    }
    state_.update_keep_alive_timeout();
    state_.update_publish_limits();
  }
  co_return results;
}

// Withdraws the provisional records of one CreateMonitoredItems call however it ends.
class SessionServices::PendingItemsGuard {
 public:
  PendingItemsGuard(SessionServices& services, std::uint32_t subscription_id)
      : services_(services), subscription_id_(subscription_id) {}
  PendingItemsGuard(const PendingItemsGuard&) = delete;
  PendingItemsGuard& operator=(const PendingItemsGuard&) = delete;
  ~PendingItemsGuard() {
    std::lock_guard lock(services_.state_mutex_);
    LUMVAR_LOCK_TRACE("self.lock");
    Subscription* sub = services_.state_.find(subscription_id_);
    if (!sub) return;
    for (const auto& [key, created] : entries_) {
      auto it = sub->monitored_items.find(key);
      if (it == sub->monitored_items.end()) continue;
      if (!created) {
        auto handle = sub->client_handles.find(it->second.client_handle);
        if (handle != sub->client_handles.end() && handle->second == key) sub->client_handles.erase(handle);
      }
      sub->monitored_items.erase(it);
    }
  }
  void add(ItemKey key) { entries_.emplace_back(key, false); }
  void mark_created(std::size_t i) { entries_[i].second = true; }

 private:
  SessionServices& services_;
  std::uint32_t subscription_id_;
  std::vector<std::pair<ItemKey, bool>> entries_;
};

namespace {
MonitoredItem make_record(const ua::MonitoredItemCreateRequest& item) {
  MonitoredItem rec;
  rec.item_to_monitor = item.item_to_monitor;
  rec.monitoring_mode = item.monitoring_mode;
  rec.client_handle = item.requested_parameters.client_handle;
  rec.sampling_interval = item.requested_parameters.sampling_interval;
  rec.queue_size = item.requested_parameters.queue_size;
  rec.discard_oldest = item.requested_parameters.discard_oldest;
  rec.filter = item.requested_parameters.filter;
  rec.requested_filter = item.requested_parameters.filter;
  rec.requested_sampling_interval = item.requested_parameters.sampling_interval;
  rec.requested_queue_size = item.requested_parameters.queue_size;
  return rec;
}
}  // namespace

bool SessionServices::subscription_known(std::uint32_t subscription_id) {
  std::lock_guard lock(state_mutex_);
  LUMVAR_LOCK_TRACE("self.subscription_state");
  return state_.find(subscription_id) != nullptr;
}

asio::awaitable<ServiceResult<std::vector<ItemCreateOutcome>>> SessionServices::create_monitored_items(
    std::uint32_t subscription_id, ua::TimestampsToReturn timestamps,
    std::vector<ua::MonitoredItemCreateRequest> items) {
  Frame f(log_number(), kSubscriptionServiceTarget);
  if (!subscription_known(subscription_id)) {
    co_return std::unexpected(f.refuse(
        StatusCode::BadSubscriptionIdInvalid,
        fmt::format("create_monitored_items, subscription id {} does not exist", subscription_id)));
  }
  for (auto& item : items) {
    if (item.requested_parameters.client_handle == 0) item.requested_parameters.client_handle = client_handles_.next();
  }
  PendingItemsGuard guard(*this, subscription_id);
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("lock");
    std::vector<ItemKey> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      keys.push_back(ItemKey::provisional(state_.next_provisional_id()));
      guard.add(keys.back());
    }
    if (Subscription* sub = state_.find(subscription_id)) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        MonitoredItem rec = make_record(items[i]);
        std::uint32_t handle = rec.client_handle;
        sub->monitored_items.insert_or_assign(keys[i], std::move(rec));
        sub->client_handles.insert_or_assign(handle, keys[i]);
      }
    }
  }
  ua::CreateMonitoredItemsRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  f.opening("CreateMonitoredItems", {lumvar::log::field("subscription_id", subscription_id),
                                     lumvar::log::field("num_items", items.size()),
                                     lumvar::log::field("timestamps_to_return", static_cast<int>(timestamps))});
  if (subscription_id == 0) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadSubscriptionIdInvalid, "create_monitored_items, subscription id 0 is invalid"));
  }
  if (items.empty()) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadNothingToDo, "create_monitored_items, called with no items to create"));
  }
  request.subscription_id = subscription_id;
  request.timestamps_to_return = timestamps;
  request.items_to_create = items;
  auto response = co_await exchange<ua::CreateMonitoredItemsResponse>(channel_, f, std::move(request),
                                                                      settings_.request_timeout,
                                                                      "create_monitored_items failed {}");
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto& r = **response;
  if (auto ok = process_service_result(f, r.response_header); !ok) co_return std::unexpected(ok.error());
  if (!r.results) {
    co_return std::unexpected(f.refuse(StatusCode::BadUnexpectedError,
                                       "create_monitored_items, success but no monitored items were created"));
  }
  if (r.results->size() != items.size()) {
    co_return std::unexpected(f.refuse(
        StatusCode::BadUnexpectedError,
        fmt::format("create_monitored_items, unexpected number of results. Got {}, expected {}", r.results->size(),
                    items.size())));
  }
  f.debug(fmt::format("create_monitored_items, {} items created", items.size()));
  std::vector<ItemCreateOutcome> outcomes;
  outcomes.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    outcomes.push_back({std::move(items[i]), std::move((*r.results)[i])});
  }
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.lock");
    Subscription* sub = state_.find(subscription_id);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const auto& o = outcomes[i];
      if (!o.result.status_code.is_good()) continue;
      guard.mark_created(i);
      if (!sub) continue;
      MonitoredItem rec = make_record(o.item);
      rec.id = o.result.monitored_item_id;
      rec.sampling_interval = o.result.revised_sampling_interval;
      rec.queue_size = o.result.revised_queue_size;
      if (o.result.filter_result.body) rec.filter = o.result.filter_result;
      LUMVAR_DEBUG(kSubscriptionsTarget, fmt::format("Inserting monitored item {} with client handle {}", rec.id,
                                                     rec.client_handle));
      ItemKey key = ItemKey::server(rec.id);
      std::uint32_t handle = rec.client_handle;
      sub->monitored_items.insert_or_assign(key, std::move(rec));
      sub->client_handles.insert_or_assign(handle, key);
    }
  }
  co_return outcomes;
}

asio::awaitable<ServiceResult<std::vector<ua::MonitoredItemModifyResult>>> SessionServices::modify_monitored_items(
    std::uint32_t subscription_id, ua::TimestampsToReturn timestamps,
    std::span<const ua::MonitoredItemModifyRequest> items) {
  Frame f(log_number(), kSubscriptionServiceTarget);
  if (!subscription_known(subscription_id)) {
    co_return std::unexpected(f.refuse(
        StatusCode::BadSubscriptionIdInvalid,
        fmt::format("modify_monitored_items, subscription id {} does not exist", subscription_id)));
  }
  ua::ModifyMonitoredItemsRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  f.opening("ModifyMonitoredItems", {lumvar::log::field("subscription_id", subscription_id),
                                     lumvar::log::field("num_items", items.size()),
                                     lumvar::log::field("timestamps_to_return", static_cast<int>(timestamps))});
  if (subscription_id == 0) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadInvalidArgument, "modify_monitored_items, subscription id 0 is invalid"));
  }
  if (items.empty()) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadNothingToDo, "modify_monitored_items, called with no items to modify"));
  }
  request.subscription_id = subscription_id;
  request.timestamps_to_return = timestamps;
  request.items_to_modify = copy_list(items);
  auto response = co_await exchange<ua::ModifyMonitoredItemsResponse>(channel_, f, std::move(request),
                                                                      settings_.request_timeout,
                                                                      "modify_monitored_items failed {}");
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto& r = **response;
  if (auto ok = process_service_result(f, r.response_header); !ok) co_return std::unexpected(ok.error());
  if (!r.results) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadUnexpectedError, "modify_monitored_items, got empty response"));
  }
  if (r.results->size() != items.size()) {
    co_return std::unexpected(f.refuse(
        StatusCode::BadUnexpectedError,
        fmt::format("modify_monitored_items, unexpected number of results. Expected {}, got {}", items.size(),
                    r.results->size())));
  }
  f.debug("modify_monitored_items, success");
  std::vector<ua::MonitoredItemModifyResult> results = std::move(*r.results);
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    if (Subscription* sub = state_.find(subscription_id)) {
      for (std::size_t i = 0; i < results.size(); ++i) {
        // A refused modification changed nothing at the server; keeping the
        // old values keeps the record true to what recovery would re-create.
        if (!results[i].status_code.is_good()) continue;
        auto it = sub->monitored_items.find(ItemKey::server(items[i].monitored_item_id));
        if (it == sub->monitored_items.end()) continue;
        it->second.sampling_interval = results[i].revised_sampling_interval;
        it->second.queue_size = results[i].revised_queue_size;
        it->second.requested_filter = items[i].requested_parameters.filter;
        it->second.requested_sampling_interval = items[i].requested_parameters.sampling_interval;
        it->second.requested_queue_size = items[i].requested_parameters.queue_size;
        it->second.filter =
            results[i].filter_result.body ? results[i].filter_result : items[i].requested_parameters.filter;
      }
    }
  }
  co_return results;
}

asio::awaitable<ServiceResult<std::vector<ua::StatusCode>>> SessionServices::delete_monitored_items(
    std::uint32_t subscription_id, std::span<const std::uint32_t> item_ids) {
  Frame f(log_number(), kSubscriptionServiceTarget);
  if (!subscription_known(subscription_id)) {
    co_return std::unexpected(f.refuse(
        StatusCode::BadSubscriptionIdInvalid,
        fmt::format("delete_monitored_items, subscription id {} does not exist", subscription_id)));
  }
  ua::DeleteMonitoredItemsRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  f.opening("DeleteMonitoredItems", {lumvar::log::field("subscription_id", subscription_id),
                                     lumvar::log::field("num_items_to_delete", item_ids.size())});
  if (subscription_id == 0) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadInvalidArgument, "delete_monitored_items, subscription id 0 is invalid"));
  }
  if (item_ids.empty()) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadNothingToDo, "delete_monitored_items, called with no items to delete"));
  }
  request.subscription_id = subscription_id;
  request.monitored_item_ids = copy_list(item_ids);
  auto response = co_await exchange<ua::DeleteMonitoredItemsResponse>(channel_, f, std::move(request),
                                                                      settings_.request_timeout,
                                                                      "delete_monitored_items failed {}");
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto& r = **response;
  if (auto ok = process_service_result(f, r.response_header); !ok) co_return std::unexpected(ok.error());
  f.debug("delete_monitored_items, success");
  std::vector<ua::StatusCode> results = std::move(r.results).value_or(std::vector<ua::StatusCode>{});
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    if (Subscription* sub = state_.find(subscription_id)) {
      for (std::uint32_t id : item_ids) {
        auto it = sub->monitored_items.find(ItemKey::server(id));
        if (it == sub->monitored_items.end()) continue;
        sub->client_handles.erase(it->second.client_handle);
        sub->monitored_items.erase(it);
      }
    }
  }
  co_return results;
}

asio::awaitable<ServiceResult<SetTriggeringResults>> SessionServices::set_triggering(
    std::uint32_t subscription_id, std::uint32_t triggering_item_id, std::span<const std::uint32_t> links_to_add,
    std::span<const std::uint32_t> links_to_remove) {
  Frame f(log_number(), kSubscriptionServiceTarget);
  if (!subscription_known(subscription_id)) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadSubscriptionIdInvalid,
                 fmt::format("set_triggering, subscription id {} does not exist", subscription_id)));
  }
  ua::SetTriggeringRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  f.opening("SetTriggering", {lumvar::log::field("subscription_id", subscription_id),
                              lumvar::log::field("triggering_item_id", triggering_item_id),
                              lumvar::log::field("num_links_to_add", links_to_add.size()),
                              lumvar::log::field("num_links_to_remove", links_to_remove.size())});
  if (subscription_id == 0) {
    co_return std::unexpected(f.refuse(StatusCode::BadInvalidArgument, "set_triggering, subscription id 0 is invalid"));
  }
  if (links_to_add.empty() && links_to_remove.empty()) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadNothingToDo, "set_triggering, called with nothing to add or remove"));
  }
  request.subscription_id = subscription_id;
  request.triggering_item_id = triggering_item_id;
  request.links_to_add = copy_list(links_to_add);
  request.links_to_remove = copy_list(links_to_remove);
  auto response = co_await exchange<ua::SetTriggeringResponse>(channel_, f, std::move(request),
                                                               settings_.request_timeout, "set_triggering failed {}");
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto& r = **response;
  // A refused call is reported as the server's refusal, not as a count mismatch.
  if (auto ok = process_service_result(f, r.response_header); !ok) co_return std::unexpected(ok.error());
  std::size_t adds = count_of(r.add_results);
  if (adds != links_to_add.size()) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadUnexpectedError,
                 fmt::format("set_triggering, got unexpected number of add results: {}, expected {}", adds,
                             links_to_add.size())));
  }
  std::size_t removes = count_of(r.remove_results);
  if (removes != links_to_remove.size()) {
    co_return std::unexpected(
        f.refuse(StatusCode::BadUnexpectedError,
                 fmt::format("set_triggering, got unexpected number of remove results: {}, expected {}", removes,
                             links_to_remove.size())));
  }
  SetTriggeringResults out;
  out.add_results = std::move(r.add_results).value_or(std::vector<ua::StatusCode>{});
  out.remove_results = std::move(r.remove_results).value_or(std::vector<ua::StatusCode>{});
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    if (Subscription* sub = state_.find(subscription_id)) {
      auto it = sub->monitored_items.find(ItemKey::server(triggering_item_id));
      if (it != sub->monitored_items.end()) {
        auto& set = it->second.triggered_items;
        for (std::size_t i = 0; i < links_to_remove.size(); ++i) {
          if (out.remove_results[i].is_good()) set.erase(links_to_remove[i]);
        }
        for (std::size_t i = 0; i < links_to_add.size(); ++i) {
          if (out.add_results[i].is_good()) set.insert(links_to_add[i]);
        }
      }
    }
  }
  co_return out;
}

}  // namespace tarnwick_client
