#pragma once
// The engine's glue to the client's subscription services: intervals on the
// wire, the revised values read back, failures as engine errors, and the
// adapter that turns the client's notification messages into engine form.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "alarms/events.hpp"
#include "opc_engine/feature_records.hpp"
#include "opc_engine/tap.hpp"
#include "subscriptions/publish.hpp"
#include "tarnwick/client/session.hpp"

namespace opc_engine::detail {

// What the adapter hands a subscription's handler.
class NotificationHandler {
 public:
  virtual ~NotificationHandler() = default;
  virtual void on_data_change(EngineNotification n) = 0;
  virtual void on_events(std::uint32_t sequence_number, EventBatch batch) = 0;
  // The event field lists of a message as they arrived, with the session's namespace table of
  // that moment; a handler that applies them in parts converts each part as it goes.
  virtual void on_event_lists(std::uint32_t sequence_number, std::vector<tarnwick_types::EventFieldList> lists,
                              const tarnwick_types::EncodingContext& ctx) {
    on_events(sequence_number, to_event_batch(lists, ctx));
  }
  static EventBatch to_event_batch(std::span<const tarnwick_types::EventFieldList> lists,
                                   const tarnwick_types::EncodingContext& ctx);
  // Nothing heard for the subscription for `silent_for` (tarnwick_client::SubscriptionCallback::on_silence).
  virtual void on_silence(std::chrono::nanoseconds /*silent_for*/) {}
  // The server lost the subscription and the session made it again
  // (tarnwick_client::SubscriptionCallback::on_recreated).
  virtual void on_recreated() {}
  // The server lost the subscription and making it again failed
  // (tarnwick_client::SubscriptionCallback::on_recreation_failed); yields whether the session
  // keeps it waiting for another try.
  virtual bool on_recreation_failed(const StackError& /*why*/) { return false; }
};

// Hands one notification message to its handler as a Publish answer brought it: its event lists
// first, then the message itself; `latency` (if any) gives the Publish round trip of a number.
void deliver_message(NotificationHandler& handler, tarnwick_types::NotificationMessage message,
                     const tarnwick_types::EncodingContext& ctx,
                     const std::function<std::optional<std::chrono::nanoseconds>(std::uint32_t)>& latency = {});

// A notification's share of a message: a data change of a numeric value takes some 30 bytes and
// an alarm's event some 125, a 2 KB string value 2 KB; 4 KiB each keeps all but long strings
// within the message the client agreed to receive.
inline constexpr std::uint64_t kNotificationBytes = 4096;
inline constexpr std::uint64_t kDefaultMessageBytes = 16777216;
// What a subscription asks a Publish to carry at most: one notification per kNotificationBytes
// of the largest message (4,096 for 16 MB), never 0 (no bound), at least 1. 0 stands for the
// client's default of 16 MB.
std::uint32_t notifications_per_publish(std::uint64_t max_message_size);

// Milliseconds on the wire: not finite or negative gives 0, at most one day.
tarnwick_client::Duration publishing_duration(double ms);

struct RevisedSubscription {
  std::uint32_t server_id = 0;
  double publishing_ms = 0;
  std::uint32_t keep_alive_count = 0;
  std::uint32_t lifetime_count = 0;
};

// What the engine reports after a create or modify: the revised values of the session's
// subscription (its interval in whole milliseconds), or without one the interval that was sent
// and the requested counts.
RevisedSubscription revised_subscription(std::uint32_t id, double requested_ms, std::uint32_t keep_alive,
                                         std::uint32_t lifetime, const tarnwick_client::Subscription* found);

asio::awaitable<std::expected<RevisedSubscription, StackError>> create_subscription_on_server(
    tarnwick_client::Session& session, std::shared_ptr<PublishTracker> tracker,
    std::shared_ptr<NotificationHandler> handler, double publishing_ms, std::uint32_t keep_alive_count,
    std::uint32_t lifetime_count, std::uint32_t max_notifications);

// One subscription the session holds, as a reconnect left it: the server may have made it
// again under another id, with its items under other ids.
struct SessionSubscription {
  // Compared and inspected only, before the session's next await: the session owns it.
  const NotificationHandler* handler = nullptr;
  RevisedSubscription revised;
  // What the session last asked this server for, which a server that revised it does not say.
  double requested_publishing_ms = 0;
  bool publishing_enabled = true;
  struct Item {
    std::uint32_t server_id = 0;
    RevisedItem revised;
    double requested_sampling_ms = 0;
    std::uint32_t requested_queue_size = 0;
  };
  std::unordered_map<std::uint32_t, Item> items;  // by client handle
};
// Every subscription of the session made through this glue.
std::vector<SessionSubscription> session_subscriptions(tarnwick_client::Session& session);
// The handlers of those the session has made again and whose items it is still asking for: held by
// none of the functions here until it is done.
std::vector<const NotificationHandler*> handlers_being_made(tarnwick_client::Session& session);
// The one whose notifications reach `handler`, while the server holds it; none while it waits to
// be made again, is being made again, or is gone.
std::optional<SessionSubscription> session_subscription_of(tarnwick_client::Session& session,
                                                           const NotificationHandler& handler);

// Changes what the session will make again of `handler`'s subscription, one the server holds none
// of now and that is not being asked for: the change is then made with it. False when there is
// none such, the change left undone.
bool change_unheld(tarnwick_client::Session& session, const NotificationHandler& handler,
                   const std::function<void(tarnwick_client::Subscription&)>& change);

// The session's subscription whose notifications reach `handler`, after a reconnect in which
// the session may have made it again on the server under another id; none when the session
// has no such subscription any more.
std::optional<RevisedSubscription> find_subscription_of(tarnwick_client::Session& session,
                                                        const NotificationHandler& handler);

// Asks the server again for the subscription whose notifications reach `handler`, one the session
// keeps waiting after the server refused to make it again.
asio::awaitable<std::expected<void, StackError>> recreate_waiting(tarnwick_client::Session& session,
                                                                  const NotificationHandler& handler);

asio::awaitable<std::expected<RevisedSubscription, StackError>> modify_subscription_on_server(
    tarnwick_client::Session& session, std::uint32_t server_id, double publishing_ms, std::uint32_t keep_alive_count,
    std::uint32_t lifetime_count, std::uint32_t max_notifications, std::uint8_t priority);

// The stack's message in engine form, with the event field lists kept apart; values
// translate against `ctx`, the session's namespace table.
struct ConvertedMessage {
  EngineNotification notification;
  EventBatch events;
};
ConvertedMessage to_engine_notification(const tarnwick_types::NotificationMessage& m,
                                        const tarnwick_types::EncodingContext& ctx);

// The Republish service: the message, or the failure as an engine error. A
// fetched message is acknowledged by the session's next Publish.
asio::awaitable<std::expected<tarnwick_types::NotificationMessage, StackError>> republish(
    tarnwick_client::Session& session, std::uint32_t server_id, std::uint32_t sequence_number);

// DeleteSubscriptions of one subscription, and the session's record of it with it.
asio::awaitable<std::expected<void, StackError>> delete_subscription_on_server(tarnwick_client::Session& session,
                                                                              std::uint32_t server_id);

// The stack's error as the engine reports it: "StatusText: context", with the status.
StackError glue_error(const tarnwick_types::Error& e);

}  // namespace opc_engine::detail
