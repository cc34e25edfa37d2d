/*
 * Translates subscription calls into operations on the shared SubscriptionCache and wraps what it
 * returns in response messages or service faults. Most calls are answered at once by
 * handle_inline, while a publish request is parked in the cache with a sink that completes a
 * one-shot channel later. Ticks and closing sessions make the cache give up monitored items, and
 * those go through forget to the node managers. The file also derives the cache's limits from the
 * configuration and passes sampled values on to the cache's notifier.
 */
#include "tarnwick/server/subscriptions/requests.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/subscriptions/services.hpp"

namespace tarnwick_server {

namespace ua = tarnwick_types;
using Kind = RequestMessage::Kind;

namespace {

constexpr std::string_view kRequestsTarget = "tarnwick_server::subscriptions::requests";

// Saturates instead of wrapping: a configured 4294967296 becomes 4294967295. A plain cast would
// make it 0, which handle_create_monitored_items takes as no limit at all for the items of a
// subscription.
std::uint32_t clamp32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Takes the answer by value so that a response can be moved out. A fault brings its own timestamp
// and request handle, since the call it answers is no longer at hand when the sink runs.
ResponseMessage answer_of(PublishAnswer answer) {
  if (auto* response = std::get_if<ua::PublishResponse>(&answer)) return ResponseMessage(std::move(*response));
  const auto& fault = std::get<PublishFault>(answer);
  ua::ServiceFault out;
  out.response_header.timestamp = fault.timestamp;
  out.response_header.request_handle = fault.request_handle;
  out.response_header.service_result = fault.status;
  return ResponseMessage(std::move(out));
}

ResponseMessage create_subscription(SubscriptionCache& cache, const ServiceCall& call,
                                    const ua::CreateSubscriptionRequest& request) {
  // The session key goes in beside the session id, built the same way as for
  // transfer_subscriptions, so both calls describe a session to the cache in the same terms.
  auto created = cache.create_subscription(call.session_id, session_key(*call.session, call.user_token), request,
                                           MonotonicClock::now());
  if (!created) return fault_response(call.request_handle, created.error());
  ua::CreateSubscriptionResponse response;
  response.response_header = tarnwick_core::response_header_good(call.request_handle);
  response.subscription_id = created->subscription_id;
  response.revised_publishing_interval = created->revised_publishing_interval;
  response.revised_lifetime_count = created->revised_lifetime_count;
  response.revised_max_keep_alive_count = created->revised_max_keep_alive_count;
  return ResponseMessage(std::move(response));
}

ResponseMessage modify_subscription(SubscriptionCache& cache, const ServiceCall& call,
                                    const ua::ModifySubscriptionRequest& request) {
  // Unlike creation and transfer, this passes only the session id and no session key. The revised
  // values in the answer are the cache's, not those the client asked for.
  auto modified = cache.modify_subscription(call.session_id, request);
  if (!modified) return fault_response(call.request_handle, modified.error());
  ua::ModifySubscriptionResponse response;
  response.response_header = tarnwick_core::response_header_good(call.request_handle);
  response.revised_publishing_interval = modified->revised_publishing_interval;
  response.revised_lifetime_count = modified->revised_lifetime_count;
  response.revised_max_keep_alive_count = modified->revised_max_keep_alive_count;
  return ResponseMessage(std::move(response));
}

ResponseMessage set_publishing_mode(SubscriptionCache& cache, const ServiceCall& call,
                                    const ua::SetPublishingModeRequest& request) {
  auto results = cache.set_publishing_mode(call.session_id, request);
  // An error here fails the whole call. Failures of single subscriptions travel inside the results
  // of a good response instead.
  if (!results) return fault_response(call.request_handle, results.error());
  ua::SetPublishingModeResponse response;
  response.response_header = tarnwick_core::response_header_good(call.request_handle);
  response.results = std::move(*results);
  return ResponseMessage(std::move(response));
}

ResponseMessage set_triggering(SubscriptionCache& cache, const ServiceCall& call,
                               const ua::SetTriggeringRequest& request) {
  auto results = cache.set_triggering(call.session_id, request);
  if (!results) return fault_response(call.request_handle, results.error());
  ua::SetTriggeringResponse response;
  response.response_header = tarnwick_core::response_header_good(call.request_handle);
  // Results for added and removed links stay in two lists, matching the two lists of the response.
  response.add_results = std::move(results->add_results);
  response.remove_results = std::move(results->remove_results);
  return ResponseMessage(std::move(response));
}

ResponseMessage transfer_subscriptions(SubscriptionCache& cache, const ServiceCall& call,
                                       const ua::TransferSubscriptionsRequest& request) {
  // The session id and key are those of the calling session, the one that wants to take the
  // subscriptions over, not those of their present owner.
  auto results =
      cache.transfer_subscriptions(call.session_id, session_key(*call.session, call.user_token), request);
  if (!results) return fault_response(call.request_handle, results.error());
  ua::TransferSubscriptionsResponse response;
  response.response_header = tarnwick_core::response_header_good(call.request_handle);
  response.results = std::move(*results);
  return ResponseMessage(std::move(response));
}

// The cache is const here: asking for a message again changes nothing through this reference, and
// the message found is handed out as the call's own value.
ResponseMessage republish(const SubscriptionCache& cache, const ServiceCall& call, const ua::RepublishRequest& request) {
  auto message = cache.republish(call.session_id, request.subscription_id, request.retransmit_sequence_number);
  if (!message) return fault_response(call.request_handle, message.error());
  ua::RepublishResponse response;
  response.response_header = tarnwick_core::response_header_good(call.request_handle);
  response.notification_message = std::move(*message);
  return ResponseMessage(std::move(response));
}

}  // namespace

// Counts pass through clamp32, while intervals, lifetimes, keep-alive counts and byte limits are
// copied as configured. A new count that is wider in the configuration than in the limits needs
// clamp32 too.
SubscriptionServiceLimits subscription_service_limits(const ServerConfig& config) {
  const auto& s = config.subscription_limits;
  SubscriptionServiceLimits l;
  l.max_subscriptions_per_session = clamp32(s.max_subscriptions_per_session);
  l.max_pending_publish_requests = clamp32(s.max_pending_publish_requests);
  l.max_publish_requests_per_subscription = clamp32(s.max_publish_requests_per_subscription);
  l.max_notifications_per_publish = clamp32(s.max_notifications_per_publish);
  l.max_queued_notifications = clamp32(s.max_queued_notifications);
  l.min_publishing_interval_ms = s.min_publishing_interval_ms;
  l.max_keep_alive_count = s.max_keep_alive_count;
  l.default_keep_alive_count = s.default_keep_alive_count;
  l.max_lifetime_count = s.max_lifetime_count;
  // This value comes from the top level of the configuration and not from subscription_limits,
  // just as the two limits per call below come from operational_limits.
  l.default_publish_timeout_ms = clamp32(config.default_publish_timeout_ms);
  l.min_sampling_interval_ms = s.min_sampling_interval_ms;
  l.max_monitored_item_queue_size = clamp32(s.max_monitored_item_queue_size);
  l.max_event_queue_size = clamp32(s.max_event_queue_size);
  l.max_monitored_items_per_subscription = clamp32(s.max_monitored_items_per_sub);
  l.max_subscriptions_per_call = clamp32(config.operational_limits.max_subscriptions_per_call);
  l.max_monitored_items_per_call = clamp32(config.operational_limits.max_monitored_items_per_call);
  l.max_publishing_interval_ms = s.max_publishing_interval_ms;
  l.max_subscription_lifetime_ms = s.max_subscription_lifetime_ms;
  l.max_monitored_items_per_session = clamp32(s.max_monitored_items_per_session);
  l.max_subscriptions = clamp32(s.max_subscriptions);
  l.max_monitored_items = clamp32(s.max_monitored_items);
  l.max_anonymous_monitored_items = clamp32(s.max_anonymous_monitored_items);
  l.max_monitored_items_per_anonymous_session = clamp32(s.max_monitored_items_per_anonymous_session);
  l.max_orphaned_subscriptions = clamp32(s.max_orphaned_subscriptions);
  l.max_event_filter_select_clauses = clamp32(s.max_event_filter_select_clauses);
  l.max_retransmission_bytes = s.max_retransmission_bytes;
  l.max_session_notification_bytes = s.max_session_notification_bytes;
  l.max_notification_bytes = s.max_notification_bytes;
  return l;
}

// Gathers the user token, certificate, security mode and peer address that describe a session
// beyond its numeric id. Without a client certificate that field keeps its default value.
SessionKey session_key(const ServerSession& session, const UserToken& user) {
  SessionKey key;
  key.user_token = user.id;
  // Fixed at CreateSession: read without the session's lock.
  if (session.client_certificate) key.client_certificate = session.client_certificate->to_der();
  key.security_mode = static_cast<std::uint32_t>(session.security_mode);
  key.peer_address = session.peer_address;
  return key;
}

// cache_ is read from the member services_, because the parameter has already been moved from.
// services_ must therefore stay declared before cache_ in the class.
SubscriptionServices::SubscriptionServices(std::shared_ptr<NodeServices> services)
    : services_(std::move(services)), cache_(services_->subscriptions()) {}

// The kind decides which type get_if is asked for, and its result is dereferenced unchecked, so
// each case must name exactly the type that belongs to its kind. Other kinds get
// BadServiceUnsupported.
ResponseMessage SubscriptionServices::handle_inline(ServiceCall& call) {
  const auto& r = call.request;
  switch (r.kind()) {
    case Kind::CreateSubscription:
      return create_subscription(*cache_, call, *r.get_if<ua::CreateSubscriptionRequest>());
    case Kind::ModifySubscription:
      return modify_subscription(*cache_, call, *r.get_if<ua::ModifySubscriptionRequest>());
    case Kind::SetPublishingMode:
      return set_publishing_mode(*cache_, call, *r.get_if<ua::SetPublishingModeRequest>());
    case Kind::SetTriggering:
      return set_triggering(*cache_, call, *r.get_if<ua::SetTriggeringRequest>());
    case Kind::TransferSubscriptions:
      return transfer_subscriptions(*cache_, call, *r.get_if<ua::TransferSubscriptionsRequest>());
    case Kind::Republish:
      return republish(*cache_, call, *r.get_if<ua::RepublishRequest>());
    default:
      return fault_response(call.request_handle, StatusCode::BadServiceUnsupported);
  }
}

// Returns at once with a receiver, and the response arrives there when the cache calls the sink.
// The call is taken by value because its request is moved into the cache.
lumvar::async::oneshot::Receiver<ResponseMessage> SubscriptionServices::park_publish(ServiceCall call) {
  auto [sender, receiver] = lumvar::async::oneshot::channel<ResponseMessage>();
  auto* request = call.request.get_if<ua::PublishRequest>();
  if (!request) {
    // A request of the wrong type is answered through the same channel, so the caller waits on the
    // receiver in either case.
    sender.send(fault_response(call.request_handle, StatusCode::BadServiceUnsupported));
    return std::move(receiver);
  }
  // The sink may be copied by whoever holds it; the one answer goes through the shared sender.
  auto shared = std::make_shared<lumvar::async::oneshot::Sender<ResponseMessage>>(std::move(sender));
  // Responses and faults are both converted here, when the sink is called, so the receiver sees
  // only finished response messages.
  PublishSink sink = [shared](PublishAnswer answer) { shared->send(answer_of(std::move(answer))); };
  // The wall clock and the monotonic clock are both passed, the same pair that tick gives to
  // periodic_tick.
  cache_->enqueue_publish_request(call.session_id, DateTime::now(), MonotonicClock::now(), std::move(*request),
                                  std::move(sink), response_size_limit(call));
  return std::move(receiver);
}

asio::awaitable<void> SubscriptionServices::tick() {
  // The cache finishes its whole pass before the first co_await. The items it gave up are then
  // forgotten one session after another.
  auto closed = cache_->periodic_tick(DateTime::now(), MonotonicClock::now());
  for (auto& [session_id, items] : closed) co_await forget(session_id, std::move(items));
}

asio::awaitable<void> SubscriptionServices::session_closed(std::uint32_t session_id, bool delete_subscriptions) {
  if (!delete_subscriptions) {
    // The subscriptions wait for another session to take them until their lifetime ends;
    // nothing is published to a closed session.
    auto ended = cache_->session_left(session_id, DateTime::now());
    // Items are forgotten under the owner that the cache returned with them, which need not be
    // session_id.
    for (auto& [owner, items] : ended) co_await forget(owner, std::move(items));
    co_return;
  }
  auto items = cache_->session_ended(session_id, DateTime::now());
  co_await forget(session_id, std::move(items));
}

// Takes the items by value so that they live in this coroutine's frame until the node managers are
// done with them.
asio::awaitable<void> SubscriptionServices::forget(std::uint32_t session_id, std::vector<MonitoredItemRef> items) {
  if (items.empty()) co_return;
  const auto& server = services_->context();
  // The request context built below carries the server, so without one the node managers are not
  // called.
  if (!server) co_return;
  LUMVAR_DEBUG(kRequestsTarget, fmt::format("Session {}: {} monitored items ended", session_id, items.size()));
  // The server itself asks: no user's rights apply to forgetting an item.
  auto context = std::make_shared<const RequestContextShared>(
      RequestContextShared{UserIdentity{std::string(), false}, session_id, nullptr, server});
  co_await forget_monitored_items(services_->managers(), std::move(context), std::move(items));
}

// Uses one notifier for the whole batch. A sample with a sink hint is delivered by that hint and
// gives up its value, while one without is delivered by node and attribute.
void CacheSampleSink::deliver(std::span<SampledValue> batch) {
  auto notifier = cache_->data_notifier();
  // The hint is passed on unconverted, so the sampler's mark for no hint has to equal the
  // notifier's mark for no watch.
  static_assert(SamplerEntry::kNoHint == DataNotifier::kNoWatch);
  for (auto& v : batch) {
    if (v.sink_hint)
      notifier.notify_at(*v.sink_hint, v.node, v.attribute_id, std::move(v.value));
    else
      notifier.notify(v.node, v.attribute_id, v.value);
  }
}

}  // namespace tarnwick_server
