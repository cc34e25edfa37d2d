/*
 * Ties the engine's notification handlers to the subscriptions of a client session. Each
 * subscription created here carries an EngineNotificationAdapter as its callback, which converts
 * arriving messages for the handler and also serves as the mark by which later lookups find that
 * handler's subscription, whatever id it has by then. The create, modify, delete and republish
 * coroutines await the session and turn its failures into StackError. Session state is read and
 * changed under `state_mutex()`, which is released before any co_await.
 */
#include "subscriptions/glue.hpp"

#include <cmath>
#include <iterator>
#include <limits>

#include "lumvar/log.hpp"
#include "opc_engine/convert.hpp"
#include "tarnwick/client/service_result.hpp"

namespace opc_engine::detail {

namespace tt = tarnwick_types;
namespace tc = tarnwick_client;

namespace {

constexpr std::string_view kGlueTarget = "opc_engine::engine::sub";

// The client side of one engine subscription: converts every message against
// the session's namespace table as it stands when the message arrives (a
// reconnect may have read a new one) and hands it on; looks up the Publish
// round trip the wire tap measured.
class EngineNotificationAdapter final : public tc::SubscriptionCallback {
 public:
  EngineNotificationAdapter(std::shared_ptr<NotificationHandler> handler, std::shared_ptr<PublishTracker> tracker,
                            std::shared_ptr<std::uint32_t> server_id, std::weak_ptr<const tc::Session> session)
      : handler_(std::move(handler)),
        tracker_(std::move(tracker)),
        server_id_(std::move(server_id)),
        session_(std::move(session)) {}

  void on_notification(tt::NotificationMessage message, const tc::MonitoredItemMap&,
                       const tc::ClientHandleMap&) override {
    // If the session is already gone, the message is still delivered, converted with a default
    // context.
    auto session = session_.lock();
    const auto ctx = session ? session->encoding_context() : tt::EncodingContext();
    deliver_message(*handler_, std::move(message), ctx,
                    [&](std::uint32_t sequence_number) { return latency(sequence_number); });
  }

  void on_silence(tc::Duration silent_for) override { handler_->on_silence(silent_for); }
  void on_recreated() override { handler_->on_recreated(); }
  bool on_recreation_failed(const tt::Error& why) override { return handler_->on_recreation_failed(glue_error(why)); }

  const NotificationHandler* handler() const { return handler_.get(); }
  // The id the session holds the subscription under now: a reconnect may have made it again.
  void moved_to(std::uint32_t id) {
    if (server_id_) *server_id_ = id;
  }

 private:
  // Finds the sample for this message and consumes it, so a round trip is reported once. For
  // sequence 4 under id 7, a sample of sequence 4 from subscription 3 is passed over. An id of 0
  // means the create call has not returned yet, and then the sequence number alone decides.
  std::optional<std::chrono::nanoseconds> latency(std::uint32_t seq) {
    if (!tracker_) return std::nullopt;
    auto id = server_id_ ? *server_id_ : 0;
    std::lock_guard lock(tracker_->mutex);
    auto& samples = tracker_->samples;
    for (auto it = samples.begin(); it != samples.end(); ++it) {
      if (it->sequence_number != seq || (id != 0 && it->subscription_id != id)) continue;
      auto l = it->latency;
      samples.erase(it);
      return l;
    }
    return std::nullopt;
  }

  std::shared_ptr<NotificationHandler> handler_;
  std::shared_ptr<PublishTracker> tracker_;
  std::shared_ptr<std::uint32_t> server_id_;
  // Weak: the session owns this callback.
  std::weak_ptr<const tc::Session> session_;
};

// Reports what the session holds after a create or modify; the requested figures serve only if it
// has dropped the subscription meanwhile.
RevisedSubscription read_back(tc::Session& session, std::uint32_t id, double ms, std::uint32_t keep_alive,
                              std::uint32_t lifetime) {
  auto& services = session.services();
  std::lock_guard lock(services.state_mutex());
  return revised_subscription(id, ms, keep_alive, lifetime, services.state().find(id));
}

}  // namespace

// Hands over one message in two steps: its event lists first, if it has any, then everything else
// through on_data_change(). The second call comes for every message, including one that held only
// events or nothing at all, so the handler sees each sequence number.
void deliver_message(NotificationHandler& handler, tt::NotificationMessage message, const tt::EncodingContext& ctx,
                     const std::function<std::optional<std::chrono::nanoseconds>(std::uint32_t)>& latency) {
  // The event lists go to the handler unconverted: a refresh's message of thousands of
  // conditions is converted and applied in parts, so that other connections move between them.
  std::vector<tt::EventFieldList> lists;
  if (message.notification_data) {
    for (auto& body : *message.notification_data) {
      auto* events = body.as<tt::EventNotificationList>();
      if (!events || !events->events) continue;
      // The first list is taken whole and later ones are appended, so bodies with 3 and 2 events
      // become one vector of 5 in their original order.
      if (lists.empty()) {
        lists = std::move(*events->events);
      } else {
        std::move(events->events->begin(), events->events->end(), std::back_inserter(lists));
      }
      // Moving elements out leaves the old list at its full length. Without the reset,
      // to_engine_notification() would convert those emptied entries as events.
      events->events.reset();
    }
  }
  auto converted = to_engine_notification(message, ctx);
  if (!lists.empty()) handler.on_event_lists(converted.notification.sequence_number, std::move(lists), ctx);
  // The function may be empty, in which case no latency is filled in. It must run before the
  // notification is moved away below.
  if (latency) converted.notification.publish_latency = latency(converted.notification.sequence_number);
  handler.on_data_change(std::move(converted.notification));
}

StackError glue_error(const tt::Error& e) { return StackError{e.fmt_text(), e.status.bits(), e.refused_by_receiver}; }

// Estimates how many notifications fit in one message; a size of 0 stands for the default size. If
// one took 300 bytes, 1000 would give 3, and 100 would give 0, which is raised to 1 because OPC UA
// reads a count of 0 as no limit.
std::uint32_t notifications_per_publish(std::uint64_t max_message_size) {
  if (max_message_size == 0) max_message_size = kDefaultMessageBytes;
  auto n = std::max<std::uint64_t>(max_message_size / kNotificationBytes, 1);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// NaN, infinities and negatives become 0, which in OPC UA asks for the fastest interval the server
// supports. Longer intervals are cut to one day, 90000000 ms to 86400000, before the cast, since a
// double too large for the integer ticks would be undefined behaviour.
tc::Duration publishing_duration(double ms) {
  if (!std::isfinite(ms) || ms < 0) return tc::Duration{0};
  constexpr double kDayMs = 86400000.0;
  auto capped = std::min(ms, kDayMs);
  return std::chrono::duration_cast<tc::Duration>(std::chrono::duration<double, std::milli>(capped));
}

// With `found` given, the three requested figures are ignored, which is why the lookups below pass
// zeros for them.
RevisedSubscription revised_subscription(std::uint32_t id, double requested_ms, std::uint32_t keep_alive,
                                         std::uint32_t lifetime, const tc::Subscription* found) {
  if (!found) {
    // The session no longer knows it: what went out on the wire is all there is to tell.
    auto sent = std::chrono::duration<double, std::milli>(publishing_duration(requested_ms)).count();
    return RevisedSubscription{id, sent, keep_alive, lifetime};
  }
  // Cuts off fractions of a millisecond: 250.7 is reported as 250.
  auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(found->publishing_interval).count();
  return RevisedSubscription{id, static_cast<double>(whole), found->max_keep_alive_count, found->lifetime_count};
}

asio::awaitable<std::expected<RevisedSubscription, StackError>> create_subscription_on_server(
    tc::Session& session, std::shared_ptr<PublishTracker> tracker, std::shared_ptr<NotificationHandler> handler,
    double publishing_ms, std::uint32_t keep_alive_count, std::uint32_t lifetime_count,
    std::uint32_t max_notifications) {
  // The adapter moves into the session before the server has given an id, so both sides share this
  // cell. It holds 0 until the call returns, and the adapter's latency lookup takes that as not
  // known.
  auto server_id = std::make_shared<std::uint32_t>(0);
  auto callback = std::make_unique<EngineNotificationAdapter>(std::move(handler), std::move(tracker), server_id,
                                                              session.weak_from_this());
  // The service takes the lifetime before the keep-alive count, the reverse of this function's own
  // parameters. Both are plain integers, so a swap would compile unnoticed.
  auto created = co_await session.services().create_subscription(publishing_duration(publishing_ms), lifetime_count,
                                                                 keep_alive_count, max_notifications, 0, true,
                                                                 std::move(callback));
  if (!created) co_return std::unexpected(glue_error(created.error()));
  *server_id = *created;
  co_return read_back(session, *created, publishing_ms, keep_alive_count, lifetime_count);
}

namespace {

// Visits each subscription of the session made through this glue, under the id the session holds
// it by now, until `visit` returns true. One made again whose items are still being asked for is
// not held yet: a change to it now would be measured against items the server is about to get.
template <class Visit>
void each_subscription(tc::Session& session, Visit&& visit) {
  auto& services = session.services();
  // Held during every `visit`, so a visitor must not take this mutex again, and has to copy what
  // it needs because the references are good only inside the call.
  std::lock_guard lock(services.state_mutex());
  auto& state = services.state();
  for (auto id : state.subscription_ids()) {
    auto* found = state.find(id);
    // Callbacks of other types give null here, so subscriptions not made through this glue are
    // skipped.
    auto* adapter = found ? dynamic_cast<EngineNotificationAdapter*>(found->callback.get()) : nullptr;
    if (!adapter || found->making_items) continue;
    // Refreshes the id the adapter matches latency samples against, as a side effect of any lookup
    // that reaches it.
    adapter->moved_to(id);
    if (visit(*adapter, id, *found)) return;
  }
}

// Copies one subscription out of the session's state, with requested and revised values side by
// side so that a caller can compare them. The caller holds the state mutex.
SessionSubscription session_subscription(const EngineNotificationAdapter& adapter, std::uint32_t id,
                                         const tc::Subscription& found) {
  SessionSubscription s{adapter.handler(), revised_subscription(id, 0, 0, 0, &found)};
  s.requested_publishing_ms =
      std::chrono::duration<double, std::milli>(found.requested_publishing_interval).count();
  s.publishing_enabled = found.publishing_enabled;
  for (const auto& [handle, key] : found.client_handles) {
    auto item = found.monitored_items.find(key);
    // Leaves out handles whose key is not of the server kind or whose item is no longer there. Of
    // handles 1, 2 and 3, with 2 under another kind of key, only 1 and 3 are copied.
    if (key.kind != tc::ItemKey::kServer || item == found.monitored_items.end()) continue;
    const auto& m = item->second;
    s.items.emplace(handle, SessionSubscription::Item{
                                key.id, RevisedItem{m.sampling_interval, static_cast<std::uint32_t>(m.queue_size)},
                                m.requested_sampling_interval, m.requested_queue_size});
  }
  return s;
}

}  // namespace

std::vector<SessionSubscription> session_subscriptions(tc::Session& session) {
  std::vector<SessionSubscription> out;
  each_subscription(session, [&](const EngineNotificationAdapter& adapter, std::uint32_t id,
                                 const tc::Subscription& found) {
    out.push_back(session_subscription(adapter, id, found));
    // False keeps the walk going, so that all held subscriptions are collected.
    return false;
  });
  return out;
}

// Lists the handlers that each_subscription() skips because their items are still being made. The
// pointers carry no ownership and serve to recognise a handler by its address.
std::vector<const NotificationHandler*> handlers_being_made(tc::Session& session) {
  std::vector<const NotificationHandler*> out;
  auto& services = session.services();
  std::lock_guard lock(services.state_mutex());
  auto& state = services.state();
  for (auto id : state.subscription_ids()) {
    const auto* found = state.find(id);
    const auto* adapter = found ? dynamic_cast<const EngineNotificationAdapter*>(found->callback.get()) : nullptr;
    if (adapter && found->making_items) out.push_back(adapter->handler());
  }
  return out;
}

// Matches the handler by address and stops at the first hit. No value can mean that the session
// does not know the subscription, or that it is being made again and its items are not ready;
// handlers_being_made() tells the two apart.
std::optional<SessionSubscription> session_subscription_of(tc::Session& session, const NotificationHandler& handler) {
  std::optional<SessionSubscription> out;
  each_subscription(session, [&](const EngineNotificationAdapter& adapter, std::uint32_t id,
                                 const tc::Subscription& found) {
    if (adapter.handler() == &handler) out = session_subscription(adapter, id, found);
    return out.has_value();
  });
  return out;
}

// Does the same search as session_subscription_of() but skips copying the items, for callers that
// need only the current id and the revised figures.
std::optional<RevisedSubscription> find_subscription_of(tc::Session& session, const NotificationHandler& handler) {
  std::optional<RevisedSubscription> out;
  each_subscription(session, [&](const EngineNotificationAdapter& adapter, std::uint32_t id,
                                 const tc::Subscription& found) {
    if (adapter.handler() == &handler) out = revised_subscription(id, 0, 0, 0, &found);
    return out.has_value();
  });
  return out;
}

// Applies `change` to a subscription the session's find_unheld() yields for this handler. The
// change runs under the state mutex, so it must not lock it again or call the lookups above. False
// means there was none and `change` was not called.
bool change_unheld(tc::Session& session, const NotificationHandler& handler,
                   const std::function<void(tc::Subscription&)>& change) {
  auto& services = session.services();
  std::lock_guard lock(services.state_mutex());
  auto* found = services.state().find_unheld([&](const tc::SubscriptionCallback& callback) {
    const auto* adapter = dynamic_cast<const EngineNotificationAdapter*>(&callback);
    return adapter && adapter->handler() == &handler;
  });
  if (!found) return false;
  change(*found);
  return true;
}

// Works in two steps, because the mutex cannot stay locked across the await: the callback is found
// under the lock, then passed to the session as the key of the subscription to make again.
asio::awaitable<std::expected<void, StackError>> recreate_waiting(tc::Session& session,
                                                                  const NotificationHandler& handler) {
  const tc::SubscriptionCallback* callback = nullptr;
  {
    auto& services = session.services();
    std::lock_guard lock(services.state_mutex());
    for (const auto& waiting : services.state().waiting()) {
      const auto* adapter = dynamic_cast<const EngineNotificationAdapter*>(waiting.callback.get());
      // The loop runs on after a match, so if several entries had this handler the last would be
      // used.
      if (adapter && adapter->handler() == &handler) callback = adapter;
    }
  }
  if (!callback) {
    co_return std::unexpected(
        StackError::of("the session holds no subscription waiting to be made again", status::BadSubscriptionIdInvalid));
  }
  auto made = co_await session.services().recreate_waiting(callback);
  if (!made) co_return std::unexpected(glue_error(made.error()));
  co_return std::expected<void, StackError>{};
}

// `server_id` has to be the id in force now; after a reconnect, find_subscription_of() gives it.
// The result holds what the session recorded after the change, which may differ from what was
// asked.
asio::awaitable<std::expected<RevisedSubscription, StackError>> modify_subscription_on_server(
    tc::Session& session, std::uint32_t server_id, double publishing_ms, std::uint32_t keep_alive_count,
    std::uint32_t lifetime_count, std::uint32_t max_notifications, std::uint8_t priority) {
  auto modified = co_await session.services().modify_subscription(
      server_id, publishing_duration(publishing_ms), lifetime_count, keep_alive_count, max_notifications, priority);
  if (!modified) co_return std::unexpected(glue_error(modified.error()));
  co_return read_back(session, server_id, publishing_ms, keep_alive_count, lifetime_count);
}

// Gives one entry per list, so positions match the input: of three lists where the second has no
// fields, the second entry is empty rather than missing.
EventBatch NotificationHandler::to_event_batch(std::span<const tt::EventFieldList> lists, const tt::EncodingContext& ctx) {
  EventBatch out;
  out.reserve(lists.size());
  for (const auto& e : lists) {
    EventValues values;
    if (e.event_fields) {
      values.reserve(e.event_fields->size());
      for (const auto& f : *e.event_fields) values.push_back(stack_value_to_value(f, ctx));
    }
    out.push_back(std::move(values));
  }
  return out;
}

// Sorts the bodies of a message by type: data changes and events are gathered over all bodies in
// order, while a later status change replaces an earlier one. A body whose inner list is absent
// adds nothing.
ConvertedMessage to_engine_notification(const tt::NotificationMessage& m, const tt::EncodingContext& ctx) {
  ConvertedMessage out;
  auto& n = out.notification;
  n.sequence_number = m.sequence_number;
  n.publish_time = stack_date_time_to_model(m.publish_time);
  if (!m.notification_data) return out;
  // Counts bodies, not their contents. A message whose events deliver_message() has already taken
  // out still says it carried something and is not mistaken for a keep-alive.
  n.carries = !m.notification_data->empty();
  for (const auto& body : *m.notification_data) {
    if (const auto* data = body.as<tt::DataChangeNotification>()) {
      if (!data->monitored_items) continue;
      for (const auto& item : *data->monitored_items) {
        n.data_changes.push_back(
            ItemNotification{item.client_handle, stack_data_value_to_model(item.value, ctx)});
      }
    } else if (const auto* events = body.as<tt::EventNotificationList>()) {
      if (!events->events) continue;
      auto batch = NotificationHandler::to_event_batch(*events->events, ctx);
      std::move(batch.begin(), batch.end(), std::back_inserter(out.events));
    } else if (const auto* status = body.as<tt::StatusChangeNotification>()) {
      n.status_change = StatusCode{status->status.bits()};
    } else if (!body.is_null()) {
      // Kept as its bytes (past the decoder's bound, or of a type it does not know): its values
      // are gone, and the subscription must say so rather than take the message for a keep-alive.
      ++n.lost_bodies;
    }
  }
  return out;
}

asio::awaitable<std::expected<void, StackError>> delete_subscription_on_server(tc::Session& session,
                                                                              std::uint32_t server_id) {
  // The span points at the by-value parameter, which lives in the coroutine frame and so outlasts
  // the await.
  auto deleted = co_await session.services().delete_subscriptions(std::span<const std::uint32_t>(&server_id, 1));
  if (!deleted) co_return std::unexpected(glue_error(deleted.error()));
  // One id was sent, so one result is expected; an empty list is treated as an error rather than
  // read.
  const auto code = deleted->empty() ? tt::StatusCode(status::BadUnexpectedError) : deleted->front();
  // A server that does not know the id has nothing left to delete, so that code counts as success.
  // Other bad codes are reported.
  if (code.is_bad() && code.sub_code() != tt::StatusCode::BadSubscriptionIdInvalid) {
    co_return std::unexpected(StackError::of(status_text(code.bits(), "the server did not delete the subscription"),
                                             code.bits()));
  }
  co_return std::expected<void, StackError>{};
}

// Asks the server to send one earlier message again and returns it unconverted. The answer can
// fail at three points: the send itself, a bad result inside a RepublishResponse, or a reply of
// another type.
asio::awaitable<std::expected<tt::NotificationMessage, StackError>> republish(tc::Session& session,
                                                                              std::uint32_t server_id,
                                                                              std::uint32_t sequence_number) {
  LUMVAR_DEBUG(kGlueTarget, "Sending Republish request", lumvar::log::field("subscription_id", server_id),
               lumvar::log::field("retransmit_sequence_number", sequence_number));
  auto request = std::make_unique<tt::RepublishRequest>();
  request->request_header = session.make_request_header();
  request->subscription_id = server_id;
  request->retransmit_sequence_number = sequence_number;
  tc::ServiceMessage boxed = std::move(request);
  auto timeout = session.request_timeout();
  auto reply = co_await session.send(std::move(boxed), timeout);
  if (!reply) co_return std::unexpected(glue_error(reply.error()));
  auto& body = *reply;
  if (auto* r = body ? body->as<tt::RepublishResponse>() : nullptr) {
    // The right response type can still carry a bad service result, for example when the server no
    // longer keeps that message.
    if (auto ok = tc::process_service_result(r->response_header); !ok) co_return std::unexpected(glue_error(ok.error()));
    LUMVAR_DEBUG(kGlueTarget, fmt::format("session:{} republish success", session.log_id()));
    {
      auto& services = session.services();
      std::lock_guard lock(services.state_mutex());
      // Queued only after success, so that a message that was never received is not acknowledged.
      // Once acknowledged, the server may drop its copy.
      services.state().acknowledgements().push({server_id, sequence_number});
    }
    co_return std::move(r->notification_message);
  }
  // A ServiceFault has a header and no message, so its service result is the only reason there is
  // to pass on.
  if (auto* fault = body ? body->as<tt::ServiceFault>() : nullptr) {
    co_return std::unexpected(StackError::of(
        status_text(fault->response_header.service_result.bits(), "Request returned ServiceFault"),
        fault->response_header.service_result.bits()));
  }
  LUMVAR_ERROR(kGlueTarget, fmt::format("session:{} republish failed ", session.log_id()));
  co_return std::unexpected(StackError::of("the server answered Republish with another response",
                                           status::BadUnknownResponse));
}

}  // namespace opc_engine::detail
