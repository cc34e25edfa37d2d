#pragma once
// The subscriptions of one session with its waiting Publish requests and the retransmission
// queue of sent messages. Everything here runs under the owning record's mutex; answers are
// collected and sent by the caller after the mutex is released.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/server/subscriptions/subscription.hpp"

namespace tarnwick_server {

// Limits of the subscription services, taken from the server configuration
// (subscription_service_limits) when the server is built.
struct SubscriptionServiceLimits {
  std::uint32_t max_subscriptions_per_session = 10;
  std::uint32_t max_pending_publish_requests = 20;
  std::uint32_t max_publish_requests_per_subscription = 4;
  std::uint32_t max_notifications_per_publish = 0;  // 0: no limit
  std::uint32_t max_queued_notifications = 20;
  double min_publishing_interval_ms = 100;
  std::uint32_t max_keep_alive_count = 30000;
  std::uint32_t default_keep_alive_count = 10;
  std::uint32_t max_lifetime_count = 30000 * 3;
  std::uint32_t default_publish_timeout_ms = 30000;
  double min_sampling_interval_ms = 100;
  std::uint32_t max_monitored_item_queue_size = 1000;
  // The queue of an event item.
  std::uint32_t max_event_queue_size = 1000;
  std::uint32_t max_monitored_items_per_subscription = 0;  // 0: no limit
  std::uint32_t max_subscriptions_per_call = 100;
  std::uint32_t max_monitored_items_per_call = 1000;
  // Revised intervals and lifetimes stay within these (0: no bound), milliseconds.
  double max_publishing_interval_ms = 0;
  std::uint64_t max_subscription_lifetime_ms = 0;
  // 0: no limit.
  std::uint32_t max_monitored_items_per_session = 0;
  std::uint32_t max_subscriptions = 0;
  std::uint32_t max_monitored_items = 0;
  // Items of anonymous sessions together (0: no limit beyond max_monitored_items).
  std::uint32_t max_anonymous_monitored_items = 0;
  // Items of one anonymous session (0: no limit beyond the share).
  std::uint32_t max_monitored_items_per_anonymous_session = 0;
  // Subscriptions of sessions that have ended (0: no limit); the ones left longest ago end first.
  std::uint32_t max_orphaned_subscriptions = 0;
  // Select clauses of one event filter (0: no limit).
  std::uint32_t max_event_filter_select_clauses = 0;
  // What the sent messages a session keeps for Republish may cost together, bytes (0: no bound
  // beyond their number); the newest is kept whatever it costs.
  std::uint64_t max_retransmission_bytes = 16 * 1024 * 1024;
  // What the notifications one session's subscriptions hold may weigh together, bytes: those its
  // items have queued, the messages waiting for Publish requests and those kept for Republish (0:
  // no bound beyond the counts). Past it the oldest kept message goes, then the oldest waiting
  // cycle, then what the item taking memory holds.
  std::uint64_t max_session_notification_bytes = 128 * 1024 * 1024;
  // What the notifications of all sessions may weigh together, bytes (0: no bound beyond each
  // session's). Past it the address holding the most sheds for one that holds less; else the
  // session that takes more gives up its own as past its own bound.
  std::uint64_t max_notification_bytes = 0;
};

// The most bytes one NotificationMessage may take so that the Publish response carrying it stays
// within `response_limit` (0: no limit, gives 0): the response's own fields are kept back, with
// room for `sequence_numbers` available sequence numbers and `acknowledgements` acknowledgement
// results. Never below 1, so a bound stays a bound.
std::size_t notification_message_budget(std::size_t response_limit, std::size_t sequence_numbers,
                                        std::size_t acknowledgements);

// A sent message kept for Republish.
struct RetainedMessage {
  PackedMessage packed;
  std::uint32_t subscription_id = 0;
};

// Who owns a session's subscriptions, compared when another session asks for them.
struct SessionKey {
  // The user identity token text; anonymous users have "ANONYMOUS".
  std::string user_token;
  // The DER bytes of the client certificate the session was created with; empty without one.
  std::vector<std::uint8_t> client_certificate;
  // MessageSecurityMode of the creating channel: 1 None, 2 Sign, 3 SignAndEncrypt.
  std::uint32_t security_mode = 1;
  // The peer address the session was created from: the anonymous sessions of one address share
  // one part of the anonymous items.
  std::string peer_address;

  // An anonymous owner hands its subscriptions only to an anonymous session of the same client
  // certificate on a signed channel; other owners only to the same user.
  bool may_take_from(const SessionKey& owner) const;
  // Whether any session could ever take this owner's subscriptions: not an anonymous one without
  // a client certificate, whose user no later session can prove to be.
  bool may_be_taken() const;
  bool is_anonymous() const;
};

struct PublishFault {
  std::uint32_t request_handle = 0;
  StatusCode status;
  DateTime timestamp;
};
using PublishAnswer = std::variant<tarnwick_types::PublishResponse, PublishFault>;
// Where a Publish request's answer goes; called once, never under a subscription lock.
using PublishSink = std::function<void(PublishAnswer)>;

struct PublishDelivery {
  PublishSink sink;
  PublishAnswer answer;
  void send() {
    if (sink) sink(std::move(answer));
  }
};

// A parked Publish request: only what its answer needs. The request itself, with whatever its
// header carried, is gone once it is parked.
struct PendingPublish {
  std::optional<std::vector<StatusCode>> acknowledgement_results;
  MonotonicClock::time_point deadline;
  std::uint32_t request_handle = 0;
  PublishSink sink;

  std::size_t acknowledgements() const { return acknowledgement_results ? acknowledgement_results->size() : 0; }
};

struct SessionTickOutput {
  // Items of subscriptions that closed, for the node managers.
  std::vector<MonitoredItemRef> closed_items;
  // Subscriptions that closed during the tick (their index entries must go).
  std::vector<std::uint32_t> closed_subscriptions;
  std::vector<PublishDelivery> deliveries;
};

class SessionSubscriptions {
 public:
  // `part`: its peer address's part of the server's notification pool (none: only the session's
  // own bound).
  SessionSubscriptions(SessionKey key, SubscriptionServiceLimits limits,
                       std::shared_ptr<NotificationPool::AddressPart> part = nullptr)
      : key_(std::move(key)),
        limits_(limits),
        account_(std::make_unique<NotificationAccount>(limits.max_session_notification_bytes, std::move(part))) {
    kept_.attach(account_.get());
  }

  void enqueue_publish_request(DateTime now, MonotonicClock::time_point instant, tarnwick_types::PublishRequest request,
                               PublishSink sink, SessionTickOutput& out);
  // The largest response the client takes (response_size_limit of its latest Publish; 0: no
  // bound): the messages built from now on fit a Publish response within it.
  void set_response_limit(std::size_t bytes) { response_limit_ = bytes; }
  // The bound on the messages built now: what the answer to any waiting request leaves them, with
  // room for as many acknowledgement results as sequence numbers kept, or the most a waiting
  // request carries.
  std::size_t message_budget() const;
  // What the answer to a request of `acknowledgements` acknowledgements leaves its message.
  std::size_t message_room(std::size_t acknowledgements) const;
  std::expected<tarnwick_types::NotificationMessage, StatusCode> republish(std::uint32_t subscription_id,
                                                                           std::uint32_t sequence_number) const;
  void tick(DateTime now, MonotonicClock::time_point instant, bool timer, SessionTickOutput& out);
  std::optional<std::vector<std::uint32_t>> available_sequence_numbers(std::uint32_t subscription_id) const;

  // L = max(1, min(A, B x subscriptions)).
  std::size_t publish_limit() const;

  const SessionKey& key() const { return key_; }
  const SubscriptionServiceLimits& limits() const { return limits_; }
  Subscription* get_mut(std::uint32_t id);
  std::unordered_map<std::uint32_t, Subscription>& subscriptions() { return subscriptions_; }
  // Takes a subscription out with its retransmission entries.
  std::optional<std::pair<Subscription, std::vector<PackedMessage>>> take(std::uint32_t id);
  void insert(Subscription s, std::vector<PackedMessage> retained = {});
  const std::deque<RetainedMessage>& retransmission_queue() const { return retransmit_; }
  void clear_retransmissions();
  // What the kept messages cost together (their footprints).
  std::size_t retransmission_footprint() const;
  std::size_t pending_publish_count() const { return publish_queue_.size(); }
  bool is_empty() const { return subscriptions_.empty() && publish_queue_.empty() && transferred_.empty(); }
  // The session has ended and left its subscriptions to their lifetime: nobody publishes for
  // them any more, so one that closes goes at once with what it had queued.
  void orphan(DateTime now, StatusCode status, SessionTickOutput& out);
  bool orphaned() const { return orphaned_; }
  // Monitored items over all the session's subscriptions.
  std::size_t monitored_item_count() const;
  // What the session's notifications weigh (items' queues, waiting and kept messages), bytes.
  const NotificationAccount& notification_account() const { return *account_; }
  // Hand an event (a value) to item `item_id` of `s`, one of this session's subscriptions, within
  // the session's bounds: what enters an item's queue by any other way is past them.
  void notify_event(Subscription& s, std::uint32_t item_id, const tarnwick_nodes::Event& event,
                    const tarnwick_nodes::TypeTree& type_tree);
  void notify_data_value(Subscription& s, std::uint32_t item_id, DataValue&& value, DateTime now);
  // Item `item_id` of `s` has just queued a notification: past the session's bound (or its
  // address's part, or the server's pool) the kept messages go, oldest first, then the oldest
  // waiting cycles, then, while still past it, what that item holds.
  void notification_taken(Subscription& s, std::uint32_t item_id);
  // For another address's notifications, the pool being full: drops its own oldest while `more`
  // holds, as past its own bound (kept messages, then the oldest waiting cycles, then what its
  // items hold, each telling the client).
  void give_way(const std::function<bool()>& more);
  // Another session took subscription `subscription_id`: a waiting Publish request (or the next
  // one) is answered with a status change GoodSubscriptionTransferred for it. The notice is not
  // kept for retransmission and lapses after the default publish timeout, so a session that is
  // gone does not keep its record.
  void notify_transferred(std::uint32_t subscription_id, std::uint32_t sequence_number, DateTime now,
                          MonotonicClock::time_point instant, SessionTickOutput& out);
  // Answers every waiting request with `status` (a session that goes away).
  void fail_all_publish_requests(StatusCode status, DateTime now, SessionTickOutput& out);

 private:
  void remove_retransmissions_of(std::uint32_t subscription_id);
  // Keeps a sent message for Republish, the oldest making room within the bounds.
  void retain(const PackedMessage& sent, std::uint32_t subscription_id);
  // While the account is past a bound: drops the kept messages, oldest first (each reached the
  // client once), then the oldest waiting cycles over all subscriptions. With `keep_newest` the
  // last cycle left stays while only the session's own bound is passed: a session's newest cycle
  // is whole, whatever it weighs, but a bound shared with other sessions does not stretch by a
  // cycle for each of them. Whether the account is within its bounds.
  bool make_room(bool keep_newest);
  // The same while `more` holds; whether `more` ended.
  bool drop_oldest_while(const std::function<bool()>& more, bool keep_newest);
  // Takes kept message `it` out.
  std::deque<RetainedMessage>::iterator forget_retained(std::deque<RetainedMessage>::iterator it);
  // Answers waiting Publish requests with the transfer notices, oldest first.
  void answer_transfer_notices(DateTime now, MonotonicClock::time_point instant, SessionTickOutput& out);

  struct TransferNotice {
    std::uint32_t subscription_id;
    tarnwick_types::NotificationMessage message;
    MonotonicClock::time_point lapses;
  };

  SessionKey key_;
  SubscriptionServiceLimits limits_;
  // Before the subscriptions, whose items and messages hold shares of it.
  std::unique_ptr<NotificationAccount> account_;
  std::deque<PendingPublish> publish_queue_;
  std::deque<RetainedMessage> retransmit_;
  // What the kept messages weigh, in the account.
  AccountShare kept_;
  std::unordered_map<std::uint32_t, Subscription> subscriptions_;
  std::deque<TransferNotice> transferred_;
  std::size_t response_limit_ = 0;
  bool orphaned_ = false;
  // Items are dropping their own notifications to keep the session within its bound (told once).
  bool shedding_ = false;
};

}  // namespace tarnwick_server
