/*
 * Keeps the subscriptions of one session, pairs their queued notification messages with the
 * Publish requests the client leaves waiting, and holds sent messages for republishing until they
 * are acknowledged, evicted or moved elsewhere. A request enters through enqueue_publish_request,
 * which applies its acknowledgements and runs tick; tick packs, matches messages to requests and
 * puts the answers into the SessionTickOutput it was given. Retained messages live in one queue,
 * with kept_ counting their bytes, so both must change together. Notifications arriving between
 * ticks are checked against the session's account, and when it is over, the oldest data goes
 * first.
 */
#include "tarnwick/server/subscriptions/session_subscriptions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "tarnwick/types/encoding.hpp"

namespace tarnwick_server {

namespace ua = tarnwick_types;

namespace {
constexpr const char* kSessionSubscriptionsTarget = "tarnwick_server::subscriptions::session_subscriptions";
constexpr std::string_view kAnonymous = "ANONYMOUS";

// What a message without notifications (a keep-alive) takes encoded.
std::size_t keep_alive_bytes() {
  static const std::size_t bytes = ua::byte_len(ua::NotificationMessage{}, ua::EncodingContext{});
  return bytes;
}
}  // namespace

// Tests run from the owner's side: an owner that can't be taken from refuses everybody. A named
// owner needs only an equal user_token, so its certificate and security mode play no part; an
// anonymous owner needs an anonymous taker with security_mode of at least 2 and the same
// certificate.
bool SessionKey::may_take_from(const SessionKey& owner) const {
  if (!owner.may_be_taken()) return false;
  if (owner.is_anonymous()) {
    // A claimed application URI proves nothing; the certificate the channel verified does.
    return is_anonymous() && security_mode >= 2 && client_certificate == owner.client_certificate;
  }
  return user_token == owner.user_token;
}

// An anonymous owner without a certificate has nothing to be told apart by, as two empty
// certificates would compare equal in may_take_from.
bool SessionKey::may_be_taken() const { return !is_anonymous() || !client_certificate.empty(); }

bool SessionKey::is_anonymous() const { return user_token == kAnonymous; }

// Bytes left for the notification message once the rest of the response is paid for. With 3
// sequence numbers and 2 acknowledgements, 20 bytes are reserved on top of the fixed part.
std::size_t notification_message_budget(std::size_t response_limit, std::size_t sequence_numbers,
                                        std::size_t acknowledgements) {
  // A limit of 0 means unlimited and passes through as 0.
  if (response_limit == 0) return 0;
  // A Publish response around an empty message: what the response itself takes.
  static const std::size_t own = [] {
    const ua::EncodingContext context;
    ua::PublishResponse r;
    return ua::byte_len(r, context) - ua::byte_len(r.notification_message, context);
  }();
  // Each available sequence number and each acknowledgement result is four bytes.
  const std::size_t reserved = own + 4 * (sequence_numbers + acknowledgements);
  // When nothing is left the result is 1 and not 0, because 0 would read as no limit. The
  // comparison comes first since the unsigned subtraction would wrap.
  return response_limit > reserved ? response_limit - reserved : 1;
}

// Reserves for 2 * publish_limit() sequence numbers, the same count retain uses as its entry
// limit, so the list of available numbers in the answer has its place.
std::size_t SessionSubscriptions::message_room(std::size_t acknowledgements) const {
  return notification_message_budget(response_limit_, 2 * publish_limit(), acknowledgements);
}

// The budget for packing messages before it is known which request will carry them. It assumes the
// larger of twice the publish limit and the most acknowledgements a waiting request has, so a
// later request with still more needs the refit in tick.
std::size_t SessionSubscriptions::message_budget() const {
  std::size_t acknowledgements = 2 * publish_limit();
  for (const auto& p : publish_queue_) acknowledgements = std::max(acknowledgements, p.acknowledgements());
  return message_room(acknowledgements);
}

// Grows with the number of subscriptions up to a fixed cap: with 10 per subscription and a cap of
// 25, two subscriptions give 20 and three give 25. The floor of 1 lets a session without
// subscriptions queue a request, which can then be answered by a transfer notice or a fault.
std::size_t SessionSubscriptions::publish_limit() const {
  std::size_t by_subscriptions =
      static_cast<std::size_t>(limits_.max_publish_requests_per_subscription) * subscriptions_.size();
  return std::max<std::size_t>(1, std::min<std::size_t>(limits_.max_pending_publish_requests, by_subscriptions));
}

Subscription* SessionSubscriptions::get_mut(std::uint32_t id) {
  auto it = subscriptions_.find(id);
  return it == subscriptions_.end() ? nullptr : &it->second;
}

// Single entries leave the queue through here so that kept_ stays the sum of the footprints in it.
// The footprint is read before the erase invalidates the iterator; the returned one points past
// the removed entry, which lets callers go on looping.
std::deque<RetainedMessage>::iterator SessionSubscriptions::forget_retained(std::deque<RetainedMessage>::iterator it) {
  kept_.remove(it->packed.footprint);
  return retransmit_.erase(it);
}

void SessionSubscriptions::remove_retransmissions_of(std::uint32_t subscription_id) {
  for (auto it = retransmit_.begin(); it != retransmit_.end();)
    it = it->subscription_id == subscription_id ? forget_retained(it) : std::next(it);
}

void SessionSubscriptions::clear_retransmissions() {
  kept_.remove(kept_.bytes());
  retransmit_.clear();
}

std::size_t SessionSubscriptions::retransmission_footprint() const { return kept_.bytes(); }

// Evicts from the front, the oldest first, until the new message fits both limits. With a byte
// limit of 1000 and 900 kept, a message of 200 evicts until at most 800 remain. The loop also ends
// on an empty queue, so a message larger than the whole limit is still retained, alone. A byte
// limit of 0 switches that check off.
void SessionSubscriptions::retain(const PackedMessage& sent, std::uint32_t subscription_id) {
  const std::size_t max_entries = 2 * publish_limit();
  const std::size_t max_bytes = limits_.max_retransmission_bytes;
  while (!retransmit_.empty() && (retransmit_.size() >= max_entries ||
                                  (max_bytes != 0 && kept_.bytes() + sent.footprint > max_bytes)))
    forget_retained(retransmit_.begin());
  retransmit_.push_back({sent, subscription_id});
  kept_.add(sent.footprint);
}

// Moves a subscription out together with its unacknowledged messages, in the order they were sent,
// so that insert on another session can carry on with them. An unknown id leaves everything as it
// was.
std::optional<std::pair<Subscription, std::vector<PackedMessage>>> SessionSubscriptions::take(std::uint32_t id) {
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return std::nullopt;
  std::vector<PackedMessage> retained;
  for (auto it = retransmit_.begin(); it != retransmit_.end();) {
    if (it->subscription_id != id) {
      ++it;
      continue;
    }
    retained.push_back(std::move(it->packed));
    // The message has already been moved, so its footprint is read from where it now lives.
    kept_.remove(retained.back().footprint);
    it = retransmit_.erase(it);
  }
  // This is the iterator of the subscription found at the top; the one of the same name in the
  // loop has gone out of scope.
  Subscription s = std::move(it->second);
  subscriptions_.erase(it);
  return std::pair{std::move(s), std::move(retained)};
}

// Counterpart of take. The messages join the back of the queue without eviction, so the queue may
// exceed its limits until the next retain trims it.
void SessionSubscriptions::insert(Subscription s, std::vector<PackedMessage> retained) {
  std::uint32_t id = s.id();
  auto [it, added] = subscriptions_.insert_or_assign(id, std::move(s));
  it->second.attach(account_.get());
  for (auto& m : retained) {
    kept_.add(m.footprint);
    retransmit_.push_back({std::move(m), id});
  }
}

std::optional<std::vector<std::uint32_t>> SessionSubscriptions::available_sequence_numbers(
    std::uint32_t subscription_id) const {
  std::vector<std::uint32_t> numbers;
  for (const auto& e : retransmit_)
    if (e.subscription_id == subscription_id) numbers.push_back(e.packed.message.sequence_number);
  // No numbers gives nullopt and not an empty list, which leaves the optional field of the
  // response unset.
  if (numbers.empty()) return std::nullopt;
  return numbers;
}

// Returns a copy and leaves the entry in place, so a message can be asked for repeatedly until it
// is acknowledged or evicted. The subscription is checked first, which decides the error the
// client sees.
std::expected<ua::NotificationMessage, StatusCode> SessionSubscriptions::republish(std::uint32_t subscription_id,
                                                                                   std::uint32_t sequence_number) const {
  if (!subscriptions_.contains(subscription_id)) return std::unexpected(StatusCode::BadSubscriptionIdInvalid);
  for (const auto& e : retransmit_)
    if (e.subscription_id == subscription_id && e.packed.message.sequence_number == sequence_number) {
      return e.packed.message;
    }
  return std::unexpected(StatusCode::BadMessageNotAvailable);
}

// The subscriptions themselves stay and can still be taken. From now on notify_transferred does
// nothing, and tick removes a closed subscription even if it has messages queued.
void SessionSubscriptions::orphan(DateTime now, StatusCode status, SessionTickOutput& out) {
  orphaned_ = true;
  transferred_.clear();
  fail_all_publish_requests(status, now, out);
}

std::size_t SessionSubscriptions::monitored_item_count() const {
  std::size_t n = 0;
  for (const auto& [id, s] : subscriptions_) n += s.items().size();
  return n;
}

bool SessionSubscriptions::make_room(bool keep_newest) {
  return drop_oldest_while([this] { return account_->over(); }, keep_newest);
}

// Frees memory until more() turns false, and returns whether it did. Retained messages go first,
// as they were sent once already; then unsent cycles, the oldest across the subscriptions each
// round. Each round drops one cycle or returns, so the loop ends.
bool SessionSubscriptions::drop_oldest_while(const std::function<bool()>& more, bool keep_newest) {
  while (more() && !retransmit_.empty()) forget_retained(retransmit_.begin());
  while (more()) {
    Subscription* oldest = nullptr;
    std::uint64_t oldest_packed = 0;
    std::size_t cycles = 0;
    for (auto& [id, s] : subscriptions_) {
      cycles += s.queued_cycles();
      const auto packed = s.oldest_cycle();
      if (packed && (!oldest || *packed < oldest_packed)) {
        oldest = &s;
        oldest_packed = *packed;
      }
    }
    // With keep_newest, the last remaining cycle survives if only the session's own bound is
    // exceeded: one cycle too heavy for it is still delivered. Past a shared bound that cycle goes
    // too.
    if (!oldest || (keep_newest && cycles <= 1 && !account_->over_shared())) return false;
    oldest->drop_oldest_cycle();
  }
  return true;
}

// Unlike make_room, the caller decides when enough has been freed. Queued notifications inside the
// monitored items are touched only after no retained message or cycle is left, and more() is asked
// again before each item.
void SessionSubscriptions::give_way(const std::function<bool()>& more) {
  if (drop_oldest_while(more, false)) return;
  for (auto& [id, s] : subscriptions_) {
    for (auto& [item_id, item] : s.items()) {
      if (!more()) return;
      item.shed(more);
    }
  }
}

void SessionSubscriptions::notify_event(Subscription& s, std::uint32_t item_id, const tarnwick_nodes::Event& event,
                                        const tarnwick_nodes::TypeTree& type_tree) {
  s.notify_event(item_id, event, type_tree);
  notification_taken(s, item_id);
}

void SessionSubscriptions::notify_data_value(Subscription& s, std::uint32_t item_id, DataValue&& value,
                                             DateTime now) {
  s.notify_data_value(item_id, std::move(value), now);
  notification_taken(s, item_id);
}

// Runs after the notification is stored, so the account already includes it. Each step gives up
// more than the one before: other holders in the pool, then this session's messages and cycles,
// and last the item's own queue.
void SessionSubscriptions::notification_taken(Subscription& s, std::uint32_t item_id) {
  if (!account_->over()) {
    // Falling back within the bound re-arms the warning, so the next time past it is logged again.
    shedding_ = false;
    return;
  }
  // Past the pool only: addresses that hold more shed first, then this session if need be.
  if (account_->past() == NotificationBound::Server && account_->make_room_in_pool()) return;
  if (make_room(false)) return;
  // Looked up by id, and an item that no longer exists ends the work quietly.
  auto item = s.items().find(item_id);
  if (item == s.items().end()) return;
  // Read before shedding, for the log line: which bound it was past.
  const NotificationBound past = account_->past();
  if (!item->second.shed(*account_)) return;
  // Once while the session stays past its bound: every arrival would say the same.
  if (std::exchange(shedding_, true)) return;
  LUMVAR_WARN(kSessionSubscriptionsTarget,
              fmt::format("Subscription {}, monitored item {}: {}, with no publishing cycle of the session "
                          "waiting; its items drop their own queued notifications as they take more, and tell "
                          "the client so",
                          s.id(), item_id, account_->describe(past)));
}

void SessionSubscriptions::fail_all_publish_requests(StatusCode status, DateTime now, SessionTickOutput& out) {
  for (auto& p : publish_queue_)
    out.deliveries.push_back({std::move(p.sink), PublishFault{p.request_handle, status, now}});
  publish_queue_.clear();
}

// The order counts: the size check comes before anything is changed, room in the queue is made
// next, then acknowledgements are applied, and the closing tick may answer the new request at
// once.
void SessionSubscriptions::enqueue_publish_request(DateTime now, MonotonicClock::time_point instant,
                                                   ua::PublishRequest request, PublishSink sink,
                                                   SessionTickOutput& out) {
  // The answer is sized by what the request carries before anything of it is done: one whose own
  // results leave no room even for a keep-alive is refused, its acknowledgements not applied.
  const std::size_t acknowledgements =
      request.subscription_acknowledgements ? request.subscription_acknowledgements->size() : 0;
  if (response_limit_ != 0 && message_room(acknowledgements) < keep_alive_bytes()) {
    out.deliveries.push_back({std::move(sink), PublishFault{request.request_header.request_handle,
                                                            StatusCode::BadResponseTooLarge, now}});
    return;
  }
  std::uint32_t hint = request.request_header.timeout_hint;
  if (hint == 0) hint = limits_.default_publish_timeout_ms;
  auto deadline = instant + std::chrono::milliseconds(hint);

  if (publish_queue_.size() >= publish_limit()) {
    // A tick may free places by answering or expiring waiting requests; only if the queue is still
    // full does the oldest request get a fault.
    tick(now, instant, false, out);
    if (publish_queue_.size() >= publish_limit()) {
      auto oldest = std::move(publish_queue_.front());
      publish_queue_.pop_front();
      out.deliveries.push_back({std::move(oldest.sink), PublishFault{oldest.request_handle,
                                                                     StatusCode::BadTooManyPublishRequests, now}});
    }
  }

  std::optional<std::vector<StatusCode>> results;
  if (request.subscription_acknowledgements && !request.subscription_acknowledgements->empty()) {
    results.emplace();
    results->reserve(request.subscription_acknowledgements->size());  // kept while the request waits
    // One result per acknowledgement, in the order of the request. Naming the same message twice
    // yields Good and then BadSequenceNumberUnknown, because the first one removed it.
    for (const auto& ack : *request.subscription_acknowledgements) {
      if (!subscriptions_.contains(ack.subscription_id)) {
        results->push_back(StatusCode::BadSubscriptionIdInvalid);
        continue;
      }
      auto it = std::find_if(retransmit_.begin(), retransmit_.end(), [&](const auto& e) {
        return e.subscription_id == ack.subscription_id && e.packed.message.sequence_number == ack.sequence_number;
      });
      if (it == retransmit_.end()) {
        results->push_back(StatusCode::BadSequenceNumberUnknown);
      } else {
        forget_retained(it);
        results->push_back(StatusCode::Good);
      }
    }
  }
  publish_queue_.push_back({std::move(results), deadline, request.request_header.request_handle, std::move(sink)});
  tick(now, instant, false, out);
}

void SessionSubscriptions::notify_transferred(std::uint32_t subscription_id, std::uint32_t sequence_number,
                                              DateTime now, MonotonicClock::time_point instant,
                                              SessionTickOutput& out) {
  if (orphaned_) return;  // nobody is left to tell
  ua::StatusChangeNotification change;
  change.status = StatusCode::GoodSubscriptionTransferred;
  ua::NotificationMessage m;
  m.sequence_number = sequence_number;
  m.publish_time = now;
  m.notification_data = std::vector<ua::ExtensionObject>{ua::ExtensionObject::from(std::move(change))};
  // A session that keeps giving its subscriptions away holds at most one notice per allowed
  // subscription.
  const std::size_t bound = std::max<std::size_t>(1, limits_.max_subscriptions_per_session);
  while (transferred_.size() >= bound) transferred_.pop_front();
  transferred_.push_back(
      {subscription_id, std::move(m), instant + std::chrono::milliseconds(limits_.default_publish_timeout_ms)});
  answer_transfer_notices(now, instant, out);
}

// Pairs the oldest notice with the oldest request until either runs out. The notices aren't
// retained, so they can't be republished. Acknowledgement results waiting in the request go out
// with them.
void SessionSubscriptions::answer_transfer_notices(DateTime now, MonotonicClock::time_point instant,
                                                   SessionTickOutput& out) {
  std::erase_if(transferred_, [&](const TransferNotice& n) { return n.lapses < instant; });
  while (!transferred_.empty() && !publish_queue_.empty()) {
    TransferNotice notice = std::move(transferred_.front());
    transferred_.pop_front();
    PendingPublish request = std::move(publish_queue_.front());
    publish_queue_.pop_front();
    ua::PublishResponse r;
    r.response_header.timestamp = now;
    r.response_header.request_handle = request.request_handle;
    r.response_header.service_result = StatusCode::Good;
    r.subscription_id = notice.subscription_id;
    r.more_notifications = false;
    r.notification_message = std::move(notice.message);
    r.results = std::move(request.acknowledgement_results);
    out.deliveries.push_back({std::move(request.sink), std::move(r)});
  }
}

void SessionSubscriptions::tick(DateTime now, MonotonicClock::time_point instant, bool timer, SessionTickOutput& out) {
  // Comes before the check for no subscriptions: a session that has just given away its last one
  // must still get the notice before its remaining requests are failed.
  answer_transfer_notices(now, instant, out);
  if (subscriptions_.empty()) {
    fail_all_publish_requests(StatusCode::BadNoSubscription, now, out);
    return;
  }
  for (auto it = publish_queue_.begin(); it != publish_queue_.end();) {
    if (it->deadline < instant) {
      out.deliveries.push_back(
          {std::move(it->sink), PublishFault{it->request_handle, StatusCode::BadTimeout, now}});
      it = publish_queue_.erase(it);
    } else {
      ++it;
    }
  }

  // Ids are copied out because the loop below erases closed subscriptions. Higher priority gets
  // the waiting requests first; the stable sort keeps equal priorities in the order of the
  // container.
  std::vector<std::pair<std::uint32_t, std::uint8_t>> order;
  order.reserve(subscriptions_.size());
  for (const auto& [id, s] : subscriptions_) order.emplace_back(id, s.priority());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  struct Answer {
    PendingPublish request;
    PackedMessage message;
    std::uint32_t subscription_id;
  };
  // Answers are collected first and sent after the loop, since whether more notifications wait is
  // known only when every subscription has had its turn.
  std::vector<Answer> answers;
  bool more = false;
  const std::size_t budget = message_budget();
  for (auto [id, priority] : order) {
    auto it = subscriptions_.find(id);
    Subscription& s = it->second;
    bool was_closed = s.state() == ServerSubscriptionState::Closed;
    s.set_message_budget(budget);
    s.tick(now, instant, timer, !publish_queue_.empty(), out.closed_items);
    while (!publish_queue_.empty() && !s.queue().empty()) {
      // Messages built before this request came had room for fewer acknowledgement results than
      // it may carry: the oldest is cut to what its answer leaves. A notification that does not
      // fit even so waits for the next request (this one's acknowledgements are done), and this
      // one is answered as a keep-alive that says more waits.
      PackedMessage m;
      if (response_limit_ == 0 || s.fit_oldest(message_room(publish_queue_.front().acknowledgements()))) {
        m = s.take_message();
      } else {
        // Borrows the number of the message that stays queued, without using it up; that message
        // goes out under the same number later.
        m.message.sequence_number = s.queue().front().message.sequence_number;
        m.message.publish_time = now;
      }
      LUMVAR_TRACE(kSessionSubscriptionsTarget,
                   fmt::format("Sending notification message {}", m.message.sequence_number));
      answers.push_back({std::move(publish_queue_.front()), std::move(m), id});
      publish_queue_.pop_front();
    }
    // Packing moves what the items held into messages and may add notices: the session stays
    // within its bounds. Its own keeps the cycle just packed whatever it weighs; one it shares
    // with other sessions does not, once no address holding more has given way.
    if (account_->past() == NotificationBound::Server) account_->make_room_in_pool();
    make_room(true);
    bool closed = s.state() == ServerSubscriptionState::Closed;
    if (closed && !was_closed) out.closed_subscriptions.push_back(id);
    bool still_queued = !s.queue().empty();
    // A closed subscription with messages left stays until later requests fetch them, unless the
    // session is orphaned and none will come.
    if (closed && (!still_queued || orphaned_)) {
      subscriptions_.erase(it);
      remove_retransmissions_of(id);
    }
    more = more || (still_queued && !orphaned_);
  }

  for (std::size_t i = 0; i < answers.size(); ++i) {
    Answer& a = answers[i];
    // A keep-alive has no notification_data and isn't retained. Retaining must precede both the
    // list of available numbers, which is to include this message, and the move of the message
    // into the response.
    if (a.message.message.notification_data) retain(a.message, a.subscription_id);
    ua::PublishResponse r;
    r.response_header.timestamp = now;
    r.response_header.request_handle = a.request.request_handle;
    r.response_header.service_result = StatusCode::Good;
    r.subscription_id = a.subscription_id;
    r.available_sequence_numbers = available_sequence_numbers(a.subscription_id);
    // Only the last answer can say that more waits: of three answers, the first two report false
    // even when messages remain queued.
    r.more_notifications = more && i + 1 == answers.size();
    r.notification_message = std::move(a.message.message);
    r.results = std::move(a.request.acknowledgement_results);
    out.deliveries.push_back({std::move(a.request.sink), std::move(r)});
  }
}

}  // namespace tarnwick_server
