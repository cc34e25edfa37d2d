#pragma once
// The OPC UA services a client session offers its owner: attribute, method and
// view services, the subscription and monitored-item services, Publish with
// its loop, and the recovery of subscriptions after a reconnect. Every call
// runs one common frame over the session's ServiceChannel; the subscription
// services keep the session's local record (SubscriptionState) in step with
// the server. All of it runs on the session's single-threaded executor.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumvar/async/async_mutex.hpp"
#include "lumvar/async/watch.hpp"
#include "tarnwick/client/request_handles.hpp"
#include "tarnwick/client/services/service_channel.hpp"
#include "tarnwick/client/subscriptions/publish_loop_logic.hpp"
#include "tarnwick/client/subscriptions/state.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/history_read_details.hpp"

namespace tarnwick_client {

template <typename T>
using ServiceResult = std::expected<T, tarnwick_types::Error>;

// One item of a CreateMonitoredItems call: the item as it was sent (with the
// client handle used) and the server's result for it.
struct ItemCreateOutcome {
  tarnwick_types::MonitoredItemCreateRequest item;
  tarnwick_types::MonitoredItemCreateResult result;
};

struct SetTriggeringResults {
  std::vector<tarnwick_types::StatusCode> add_results;
  std::vector<tarnwick_types::StatusCode> remove_results;
};

class SessionServices {
 public:
  // `log_number` gives the session's current local number for the log texts.
  SessionServices(ServiceChannel& channel, ServiceSettings settings, std::function<std::uint32_t()> log_number);
  ~SessionServices();

  SessionServices(const SessionServices&) = delete;
  SessionServices& operator=(const SessionServices&) = delete;

  // Attribute services.
  asio::awaitable<ServiceResult<std::vector<tarnwick_types::DataValue>>> read(
      std::span<const tarnwick_types::ReadValueId> nodes, tarnwick_types::TimestampsToReturn timestamps,
      double max_age);
  asio::awaitable<ServiceResult<std::vector<tarnwick_types::StatusCode>>> write(
      std::span<const tarnwick_types::WriteValue> nodes);
  asio::awaitable<ServiceResult<std::vector<tarnwick_types::HistoryReadResult>>> history_read(
      tarnwick_types::HistoryReadDetails details, tarnwick_types::TimestampsToReturn timestamps,
      bool release_continuation_points, std::span<const tarnwick_types::HistoryReadValueId> nodes);

  // Method service.
  asio::awaitable<ServiceResult<std::vector<tarnwick_types::CallMethodResult>>> call(
      std::span<const tarnwick_types::CallMethodRequest> methods);
  asio::awaitable<ServiceResult<tarnwick_types::CallMethodResult>> call_single(
      const tarnwick_types::CallMethodRequest& method);

  // View services.
  asio::awaitable<ServiceResult<std::vector<tarnwick_types::BrowseResult>>> browse(
      std::span<const tarnwick_types::BrowseDescription> nodes, std::uint32_t max_references_per_node,
      std::optional<tarnwick_types::ViewDescription> view);
  asio::awaitable<ServiceResult<std::vector<tarnwick_types::BrowseResult>>> browse_next(
      std::span<const tarnwick_types::ByteString> continuation_points, bool release_continuation_points);

  // Subscription services.
  asio::awaitable<ServiceResult<std::uint32_t>> create_subscription(Duration publishing_interval,
                                                                    std::uint32_t lifetime_count,
                                                                    std::uint32_t keep_alive_count,
                                                                    std::uint32_t max_notifications_per_publish,
                                                                    std::uint8_t priority, bool publishing_enabled,
                                                                    std::unique_ptr<SubscriptionCallback> callback);
  asio::awaitable<ServiceResult<void>> modify_subscription(std::uint32_t subscription_id,
                                                           Duration publishing_interval,
                                                           std::uint32_t lifetime_count,
                                                           std::uint32_t keep_alive_count,
                                                           std::uint32_t max_notifications_per_publish,
                                                           std::uint8_t priority);
  asio::awaitable<ServiceResult<std::vector<tarnwick_types::StatusCode>>> set_publishing_mode(
      std::span<const std::uint32_t> subscription_ids, bool publishing_enabled);
  // The local records of those the server deleted, or did not hold, go with them.
  asio::awaitable<ServiceResult<std::vector<tarnwick_types::StatusCode>>> delete_subscriptions(
      std::span<const std::uint32_t> subscription_ids);
  asio::awaitable<ServiceResult<std::vector<tarnwick_types::TransferResult>>> transfer_subscriptions(
      std::span<const std::uint32_t> subscription_ids, bool send_initial_values);

  // Monitored-item services.
  asio::awaitable<ServiceResult<std::vector<ItemCreateOutcome>>> create_monitored_items(
      std::uint32_t subscription_id, tarnwick_types::TimestampsToReturn timestamps,
      std::vector<tarnwick_types::MonitoredItemCreateRequest> items);
  asio::awaitable<ServiceResult<std::vector<tarnwick_types::MonitoredItemModifyResult>>> modify_monitored_items(
      std::uint32_t subscription_id, tarnwick_types::TimestampsToReturn timestamps,
      std::span<const tarnwick_types::MonitoredItemModifyRequest> items);
  asio::awaitable<ServiceResult<std::vector<tarnwick_types::StatusCode>>> delete_monitored_items(
      std::uint32_t subscription_id, std::span<const std::uint32_t> item_ids);
  asio::awaitable<ServiceResult<SetTriggeringResults>> set_triggering(std::uint32_t subscription_id,
                                                                     std::uint32_t triggering_item_id,
                                                                     std::span<const std::uint32_t> links_to_add,
                                                                     std::span<const std::uint32_t> links_to_remove);

  // One Publish: carries the pending acknowledgements, hands the notification
  // message to its subscription's callback, yields MoreNotifications.
  asio::awaitable<ServiceResult<bool>> publish();

  // Keeps Publish requests at the server, reporting each completed one. Runs
  // until cancelled; the Publish requests still out are abandoned with it.
  asio::awaitable<void> publish_loop(std::function<void(const PublishOutcome&)> report);

  // Re-creations of one session take turns: the recovery after a reconnect, recreate_subscription
  // and recreate_waiting each run alone, so that one does not make what another set aside and
  // leave the other finding nothing.
  //
  // Transfers the recorded subscriptions to the current server session, and
  // re-creates those that did not move. Failures are logged, never returned.
  asio::awaitable<void> recover_subscriptions();
  // Makes one subscription again, with its monitored items, on a server that no longer holds it
  // (it answered BadSubscriptionIdInvalid); its callback stays, its id is the server's new one.
  // The old id is deleted on the server first: a server can say it lost a subscription it still
  // holds, and would otherwise gather one more, with every item, each time.
  // Succeeds when the record is held again once its turn has run, whichever re-creation of the
  // session made it (one in line before it may have). Fails when the session has no such record
  // or the server did not create it: with the server's own answer, the record then waiting if its
  // callback asked for another try (SubscriptionCallback::on_recreation_failed), else gone.
  asio::awaitable<ServiceResult<void>> recreate_subscription(std::uint32_t subscription_id);
  // Asks the server again for the waiting record whose callback is `callback` (one the server
  // refused to make again); fails as recreate_subscription does, or when no record with that
  // callback is held or waits. One another re-creation made meanwhile counts as made.
  asio::awaitable<ServiceResult<void>> recreate_waiting(const SubscriptionCallback* callback);

  // For the session's keep-alive: the measured round trip of a keep-alive read.
  void record_round_trip(Duration round_trip);
  void fire_publish_trigger();

  // The local record, for the owner's read-back (take the mutex).
  std::mutex& state_mutex() { return state_mutex_; }
  SubscriptionState& state() { return state_; }
  std::optional<Instant> next_publish_time(bool set_last_publish);
  lumvar::async::watch::Receiver<Instant> subscribe_publish_trigger() const { return trigger_.subscribe(); }

  const ServiceSettings& settings() const { return settings_; }
  void set_monitored_items_per_call(std::uint64_t n) { settings_.monitored_items_per_call = n; }
  std::uint32_t log_number() const { return log_number_(); }
  RequestHandleCounter& client_handle_counter() { return client_handles_; }

 private:
  class PendingItemsGuard;
  friend class PendingItemsGuard;

  // CreateSubscription on the server: the record of the new subscription, without its callback.
  asio::awaitable<ServiceResult<Subscription>> request_subscription(Duration publishing_interval,
                                                                   std::uint32_t lifetime_count,
                                                                   std::uint32_t keep_alive_count,
                                                                   std::uint32_t max_notifications_per_publish,
                                                                   std::uint8_t priority, bool publishing_enabled);
  // DeleteSubscriptions on the server alone: the local record is the caller's.
  asio::awaitable<ServiceResult<std::vector<tarnwick_types::StatusCode>>> request_delete_subscriptions(
      std::span<const std::uint32_t> subscription_ids);
  // Enters a record the server created into the local record (takes the mutex) and wakes the
  // publish loop; yields its id.
  std::uint32_t record_subscription(Subscription sub);

  // Re-creates every record set aside, in order, the caller holding the turn: why each one the
  // server did not make was not, by its lineage.
  struct RecreationFailure {
    std::uint64_t lineage = 0;
    tarnwick_types::Error why;
  };
  asio::awaitable<std::vector<RecreationFailure>> recreate_set_aside();
  // What became of the record of `lineage` (once under `old_id`) after its turn: made, or why not.
  ServiceResult<void> recreation_outcome(std::uint64_t lineage, std::uint32_t old_id,
                                         const std::vector<RecreationFailure>& failures);
  // CreateSubscription with what the record asked for.
  asio::awaitable<ServiceResult<Subscription>> request_again(const Subscription& old);
  // The rest of one re-creation, given the server's answer to its CreateSubscription: the new
  // record with the old one's callback, items and triggering links; or the refusal told to the
  // callback, and the record kept waiting when it asks for that. Yields the new id.
  asio::awaitable<ServiceResult<std::uint32_t>> finish_recreation(Subscription old,
                                                                 ServiceResult<Subscription> created);

  // Whether the local record holds the subscription (takes the mutex).
  bool subscription_known(std::uint32_t subscription_id);

  ServiceChannel& channel_;
  ServiceSettings settings_;
  std::function<std::uint32_t()> log_number_;
  RequestHandleCounter client_handles_{1000};
  lumvar::async::watch::Sender<Instant> trigger_;
  std::mutex state_mutex_;
  SubscriptionState state_;
  lumvar::async::AsyncMutex recreation_turn_;
};

}  // namespace tarnwick_client
