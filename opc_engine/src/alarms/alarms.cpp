/*
 * Makes a client's event subscriptions on the server and keeps their record in step with what the
 * server holds. A subscription is recorded, created with its event filter, marked active and then
 * asked to refresh its conditions. Incoming messages go through a notifier that tracks sequence
 * numbers, queues what must wait behind a gap, and applies long messages slice by slice. Silence,
 * losses and refused recreations set marks on the notifier, which a later pass over the list of
 * subscriptions collects and acts on. Records change under the shared lock, while a notifier
 * guards its queue and its recreation marks with two mutexes of its own.
 */
#include "alarms/alarms.hpp"

#include <iterator>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "lumvar/log.hpp"
#include "opc_core/status.hpp"
#include "opc_engine/convert.hpp"
#include "subscriptions/notifier.hpp"
#include "tarnwick/client/service_result.hpp"

namespace opc_engine::detail {

namespace tt = tarnwick_types;
namespace tc = tarnwick_client;

namespace {

constexpr std::string_view kAlarmsTarget = "opc_engine::engine::alarms";
constexpr std::uint32_t kConditionType = 2782;
constexpr std::uint32_t kServerObject = 2253;
constexpr std::uint32_t kBaseEventType = 2041;
constexpr std::uint32_t kOverflowEventType = 3035;

// One event field as a select clause asks for it: the type that declares it, the browse path below
// that type, and the attribute to read. An empty path means the type's own node, as ConditionId
// uses it.
struct FieldSpec {
  std::uint32_t type_definition;
  std::vector<const char*> path;
  std::uint32_t attribute;
};

// State fields go one step further to the Id below the state, so the answer is the state's value
// and not its display text. HighLimit leaves the switch and shares the final return with codes
// that have no case.
FieldSpec field_spec(EventField f) {
  switch (f) {
    case EventField::EventId: return {2041, {"EventId"}, 13};
    case EventField::EventType: return {2041, {"EventType"}, 13};
    case EventField::SourceNode: return {2041, {"SourceNode"}, 13};
    case EventField::SourceName: return {2041, {"SourceName"}, 13};
    case EventField::Time: return {2041, {"Time"}, 13};
    case EventField::ReceiveTime: return {2041, {"ReceiveTime"}, 13};
    case EventField::Message: return {2041, {"Message"}, 13};
    case EventField::Severity: return {2041, {"Severity"}, 13};
    case EventField::ConditionId: return {2782, {}, 1};
    case EventField::ConditionName: return {2782, {"ConditionName"}, 13};
    case EventField::Retain: return {2782, {"Retain"}, 13};
    case EventField::EnabledState: return {2782, {"EnabledState", "Id"}, 13};
    case EventField::ActiveState: return {2915, {"ActiveState", "Id"}, 13};
    case EventField::AckedState: return {2881, {"AckedState", "Id"}, 13};
    case EventField::ConfirmedState: return {2881, {"ConfirmedState", "Id"}, 13};
    case EventField::Comment: return {2782, {"Comment"}, 13};
    case EventField::ClientUserId: return {2782, {"ClientUserId"}, 13};
    case EventField::InputNode: return {2915, {"InputNode"}, 13};
    case EventField::HighLimit: break;
  }
  // Codes beyond the table read as the last one.
  return {2955, {"HighLimit"}, 13};
}

tt::ContentFilterElement element(tt::FilterOperator op, std::vector<tt::ExtensionObject> operands) {
  tt::ContentFilterElement e;
  e.filter_operator = op;
  e.filter_operands = std::move(operands);
  return e;
}

// OfType takes a single operand, the type's node id as a literal. build_of_type_filter() joins
// several of these elements with Or.
tt::ContentFilterElement of_type(const NodeId& type) {
  tt::LiteralOperand literal;
  literal.value = tt::Variant(node_id_to_stack(type));
  std::vector<tt::ExtensionObject> operands;
  operands.push_back(tt::ExtensionObject::from(std::move(literal)));
  return element(tt::FilterOperator::OfType, std::move(operands));
}

// Runs `change` on the connection's record under the exclusive lock and stamps the record with a
// fresh revision. For an unknown connection `change` does not run, though the revision still rises
// and the notice still goes out; create_event_subscription() detects an unknown connection that
// way. `change` must not take the shared lock again.
template <class F>
void alarms_section(EngineShared& shared, ConnId conn, F&& change) {
  {
    std::unique_lock lock(shared.mutex);
    auto stamp = ++shared.revision;
    if (auto* rec = shared.find_record(conn)) {
      change(*rec);
      rec->alarms_stamp = stamp;
      rec->revision = stamp;
    }
  }
  // Told after the lock is released, so that whoever wakes up does not run straight into it.
  shared.notify();
}

// Gives a pointer into the record, or null when the subscription is not there. It holds only
// inside the section that has the shared lock, so callers look it up afresh in each section.
EventSubscriptionRecord* find_event_sub(ConnectionRecord& rec, SubId sub) {
  for (auto& e : rec.event_subscriptions) {
    if (e.sub == sub) return &e;
  }
  return nullptr;
}

// Best effort: the server subscription of a failed event subscription goes, so it
// does not publish on for nobody; the client's record of it goes too.
asio::awaitable<void> delete_server_subscription(tc::Session& session, std::uint32_t id) {
  {
    // The client's own record goes first, in a scope of its own: the state mutex must be free
    // again before the coroutine suspends on the request below.
    auto& services = session.services();
    std::lock_guard lock(services.state_mutex());
    (void)services.state().take(id);
  }
  auto request = std::make_unique<tt::DeleteSubscriptionsRequest>();
  request->request_header = session.make_request_header();
  request->subscription_ids = std::vector<std::uint32_t>{id};
  tc::ServiceMessage boxed = std::move(request);
  auto timeout = session.request_timeout();
  auto reply = co_await session.send(std::move(boxed), timeout);
  if (!reply) {
    LUMVAR_DEBUG(kAlarmsTarget, "deleting the subscription of a failed event subscription failed",
                 lumvar::log::field("error", reply.error().fmt_text()));
  }
}

}  // namespace

// Appends a chain of Or elements that refer to each other by index. Types A, B and C into an empty
// list give 0: Or(1, 2), 1: A, 2: Or(3, 4), 3: B, 4: C, so n types take 2n - 1 elements. One type
// needs no Or, and no types add nothing, which leaves the events unfiltered.
void build_of_type_filter(const std::vector<NodeId>& types, std::vector<tt::ContentFilterElement>& out) {
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i + 1 == types.size()) {
      out.push_back(of_type(types[i]));
      break;
    }
    // Indices count from the start of `out`, so elements already there shift them correctly. The
    // right operand points at an element the next round appends: another Or, or the last type.
    auto at = static_cast<std::uint32_t>(out.size());
    tt::ElementOperand left, right;
    left.index = at + 1;
    right.index = at + 2;
    std::vector<tt::ExtensionObject> operands;
    operands.push_back(tt::ExtensionObject::from(left));
    operands.push_back(tt::ExtensionObject::from(right));
    out.push_back(element(tt::FilterOperator::Or, std::move(operands)));
    out.push_back(of_type(types[i]));
  }
}

// An empty list means every event type and stays empty, since adding one type to it would narrow
// the filter to that type. The base event type already covers the overflow type through its
// subtypes. Applying this twice adds nothing the second time, which matters because records keep
// the extended list and it comes through here again on a resume.
std::vector<NodeId> with_overflow_events(std::vector<NodeId> of_types) {
  if (of_types.empty()) return of_types;
  for (const auto& t : of_types) {
    if (t == NodeId{0, kOverflowEventType} || t == NodeId{0, kBaseEventType}) return of_types;
  }
  of_types.push_back(NodeId{0, kOverflowEventType});
  return of_types;
}

// Writes one select clause per field, in the order of `filter.fields`. That order is a contract:
// the server's clause results and the values of each event are matched to the fields by position.
tt::EventFilter build_event_filter(const EventFilter& filter) {
  tt::EventFilter f;
  std::vector<tt::SimpleAttributeOperand> select;
  select.reserve(filter.fields.size());
  for (auto code : filter.fields) {
    auto spec = field_spec(code);
    tt::SimpleAttributeOperand op;
    op.type_definition_id = tt::NodeId(0, spec.type_definition);
    std::vector<tt::QualifiedName> path;
    for (const auto* name : spec.path) path.emplace_back(name);
    op.browse_path = std::move(path);
    op.attribute_id = spec.attribute;
    select.push_back(std::move(op));
  }
  f.select_clauses = std::move(select);
  std::vector<tt::ContentFilterElement> where;
  build_of_type_filter(with_overflow_events(filter.of_types), where);
  f.where_clause.elements = std::move(where);
  return f;
}

// Drops the fields whose select clause the server refused. The top bit of a status code marks it
// as bad, so for three fields with results good, bad, good the first and third remain. A field
// without a result counts as accepted, so an empty result list keeps them all.
std::vector<EventField> accepted_fields(const std::vector<EventField>& fields,
                                        const std::vector<StatusCode>& results) {
  std::vector<EventField> out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i < results.size() && (results[i].code & 0x80000000U) != 0) continue;
    out.push_back(fields[i]);
  }
  return out;
}

// Closes the handling of one message after on_event_lists() has seen its event lists, if it had
// some. It settles the sequence number, queues or fills what belongs in line, and reports lost
// bodies. The steps that take other locks or run handlers wait until `mutex_` is released.
void EventSubscriptionNotifier::on_data_change(EngineNotification n) {
  // The server sends for it, a keep-alive at least: it holds it, and keeps what it was made with.
  pace_.heard();
  // Done before `mutex_` is taken, because clearing the silence takes the shared lock.
  if (silent_.load()) clear_silence();
  std::vector<std::uint32_t> missing;
  bool queued = false, go = false;
  {
    std::lock_guard lock(mutex_);
    // A message with events was tracked as its lists came.
    const auto verdict = n.carries && tracked_ && tracked_->first == n.sequence_number
                             ? tracked_->second
                             : track(n.sequence_number, n.carries, missing);
    // Used up with this message, so that a verdict cannot be taken for that of a later message.
    tracked_.reset();
    if (verdict == SequenceWindow::Verdict::Repeat) return;
    if (verdict == SequenceWindow::Verdict::Fills) {
      // Without event lists put aside for it the message fills its place with an empty entry.
      // fill() then removes the place, or turns it into a loss when bodies were lost.
      go = fill(n.sequence_number, std::exchange(filling_, std::nullopt).value_or(Waiting{}), n.lost_bodies > 0);
      queued = true;
    }
    // Behind the parts of earlier messages still waiting, as it came.
    if (!queued && n.lost_bodies > 0 && !waiting_.empty()) {
      Waiting loss;
      loss.lost = true;
      waiting_.push_back(std::move(loss));
      queued = true;
      go = take_turn();
    }
  }
  // Started outside the lock, since fetch() takes `mutex_` itself before it looks at a number.
  if (!missing.empty()) asio::co_spawn(executor_, fetch(std::move(missing)), asio::detached);
  if (go) apply_part();
  // A queued loss is told by apply_part() when its turn comes, after the events that preceded it.
  // Only a loss with nothing ahead of it is told right here.
  if (n.lost_bodies == 0 || queued) return;
  tell_lost();
}

// The loss is entered in the shared state first. The keeper is woken only when that leads to a
// wanted refresh, and not at all once the list of subscriptions is gone.
void EventSubscriptionNotifier::tell_lost() {
  auto news = handle_lost_events(*shared_, conn_, sub_);
  if (!news.refresh_wanted) return;
  if (auto made = made_.lock()) made->tell_keeper();
}

// Binds the notifier to the session that missing messages are fetched from. Numbers of the former
// session mean nothing in the new one, so tracking starts over; the session is held weakly and
// does not live longer because of it.
void EventSubscriptionNotifier::attach(std::weak_ptr<tc::Session> session) {
  bool go = false;
  {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
    go = restart_numbers();
  }
  if (go) apply_part();
}

// Needs `mutex_` held. Drops the places that wait for a fetch, because their numbers belong to the
// old count, but keeps events and losses already queued. Removing a place at the front can free
// what stood behind it, so a true result obliges the caller to run apply_part() after unlocking.
bool EventSubscriptionNotifier::restart_numbers() {
  numbers_.restart();
  tracked_.reset();
  filling_.reset();
  std::erase_if(waiting_, [](const Waiting& w) { return w.fetching.has_value(); });
  return take_turn();
}

// The first call of a silence records and logs it; later calls find `silent_` set and skip that
// part. Each call still sets a probe and wakes the keeper, so a server that stays silent is asked
// again.
void EventSubscriptionNotifier::on_silence(std::chrono::nanoseconds silent_for) {
  if (!silent_.exchange(true)) {
    // The start of the silence is reckoned back from now: told after 12 seconds without a message,
    // it is recorded as 12 seconds ago.
    const auto since = std::chrono::steady_clock::now() -
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(silent_for);
    alarms_section(*shared_, conn_, [&](ConnectionRecord& rec) {
      if (auto* e = find_event_sub(rec, sub_); e && !e->silent_since) {
        e->silent_since = since;
        ++e->silences;
      }
    });
    LUMVAR_WARN(kAlarmsTarget,
                "the server has sent nothing for the event subscription for longer than its keep-alive time",
                lumvar::log::field("sub", display(sub_)),
                lumvar::log::field("silent_ms", std::chrono::duration_cast<std::chrono::milliseconds>(silent_for).count()));
  }
  std::optional<std::uint32_t> from;
  {
    // The two mutexes are taken one after the other, not nested, so no lock order between them has
    // to be kept.
    std::lock_guard lock(mutex_);
    from = numbers_.next_expected();
  }
  {
    std::lock_guard lock(remake_mutex_);
    probe_ = from;
  }
  if (auto made = made_.lock()) made->tell_keeper();
}

// Two levels of optional: the outer one says whether a probe is due, the inner one the sequence
// number to start from, which may be unknown. A due probe without a number is therefore not the
// same as no probe. Taking it clears it, so one pass acts on it once.
std::optional<std::optional<std::uint32_t>> EventSubscriptionNotifier::take_probe() {
  std::lock_guard lock(remake_mutex_);
  return std::exchange(probe_, std::nullopt);
}

// The exchange lets just one caller go on, so the shared lock is taken once at the end of a
// silence and not for every message.
void EventSubscriptionNotifier::clear_silence() {
  if (!silent_.exchange(false)) return;
  alarms_section(*shared_, conn_, [&](ConnectionRecord& rec) {
    if (auto* e = find_event_sub(rec, sub_)) e->silent_since.reset();
  });
}

std::uint32_t EventSubscriptionNotifier::recreation_failures() const {
  std::lock_guard lock(remake_mutex_);
  return recreation_failures_;
}

// Called when the server has the subscription again. If earlier tries had failed, the failures are
// cleared, a take-up is marked and the keeper is woken to carry it out. Success at the first try
// restarts the numbers and returns without waking the keeper.
void EventSubscriptionNotifier::on_recreated() {
  pace_.made();
  // The new subscription numbers its messages afresh, and sends none before this returns.
  bool go = false;
  {
    std::lock_guard lock(mutex_);
    go = restart_numbers();
  }
  if (go) apply_part();
  bool waited = false;
  {
    std::lock_guard lock(remake_mutex_);
    waited = std::exchange(recreation_failures_, 0) > 0;
    remake_at_.reset();
    // Keeps a take-up that is already marked, since a second recreation before the keeper's pass
    // must not cancel it.
    take_up_ = take_up_ || waited;
  }
  if (!waited) return;
  alarms_section(*shared_, conn_, [&](ConnectionRecord& rec) {
    if (auto* e = find_event_sub(rec, sub_)) e->recreation_failures = 0;
  });
  if (auto made = made_.lock()) made->tell_keeper();
}

// Counts the refusal and plans the next ask. The result says whether there will be one: with no
// next time the record becomes Failed and the error is reported, otherwise the keeper is woken to
// wait for the new time.
bool EventSubscriptionNotifier::on_recreation_failed(const StackError& why) {
  std::uint32_t failures = 0;
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    std::lock_guard lock(remake_mutex_);
    failures = ++recreation_failures_;
    next = next_recreation_ask(failures, std::chrono::steady_clock::now());
    remake_at_ = next;
    // A take-up marked by an earlier success is void now, as there is no subscription on the
    // server left to take up.
    take_up_ = false;
  }
  const StatusCode status{why.status.value_or(status::BadUnexpectedError)};
  LUMVAR_WARN(kAlarmsTarget, "the event subscription the server lost could not be made again",
              lumvar::log::field("sub", display(sub_)), lumvar::log::field("failures", failures),
              lumvar::log::field("error", why.text()), lumvar::log::field("asked_again", next.has_value()));
  alarms_section(*shared_, conn_, [&](ConnectionRecord& rec) {
    auto* e = find_event_sub(rec, sub_);
    if (!e) return;
    // Its old id names nothing on the server, or another subscription the server made since.
    e->server_subscription_id.reset();
    e->recreation_failures = failures;
    e->recreation_status = status;
    if (!next) {
      e->state = LifecycleState::Failed;
      e->failure_status = status;
    }
  });
  if (!next) {
    shared_->push_error(
        conn_, StackError::of(fmt::format("{}: the server no longer held the event subscription and refused to make "
                                          "it again each of the {} times it was asked ({}); it is no longer asked",
                                          display(sub_), failures, why.text()),
                              status.code));
    return false;
  }
  if (auto made = made_.lock()) made->tell_keeper();
  return true;
}

// True from the first refusal until the subscription has been made again and its take-up
// collected. resume_event_subscriptions() leaves such a subscription alone, so that two paths do
// not both create it.
bool EventSubscriptionNotifier::waits() const {
  std::lock_guard lock(remake_mutex_);
  return recreation_failures_ > 0 || take_up_;
}

std::optional<std::chrono::steady_clock::time_point> EventSubscriptionNotifier::remake_at() const {
  std::lock_guard lock(remake_mutex_);
  return remake_at_;
}

// Hands out the planned ask once its time has come, and clears it so that one refusal leads to one
// further ask. A new time appears only when on_recreation_failed() plans it.
bool EventSubscriptionNotifier::take_remake(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(remake_mutex_);
  if (!remake_at_ || now < *remake_at_) return false;
  remake_at_.reset();
  return true;
}

bool EventSubscriptionNotifier::take_up_due() {
  std::lock_guard lock(remake_mutex_);
  return std::exchange(take_up_, false);
}

// Needs `mutex_` held. Enters the number in the window and lets `waiting_` mirror the gaps it
// finds. When 6 and 7 are missing as 8 arrives, two places for them go into the queue and the
// lists of 8 line up behind. The missing numbers come back to the caller, who starts the fetch
// after unlocking.
SequenceWindow::Verdict EventSubscriptionNotifier::track(std::uint32_t seq, bool carries,
                                                         std::vector<std::uint32_t>& missing) {
  // Before the item is there the list is refreshed anyway; without a loop of its own nothing waits.
  auto step = numbers_.arrived(seq, carries, fields_ && executor_);
  if (step.given_up > 0) {
    // More went than are fetched again: the oldest are lost, ahead of those that are fetched.
    LUMVAR_WARN(kAlarmsTarget, "more event messages are missing than are fetched again",
                lumvar::log::field("sub", display(sub_)), lumvar::log::field("given_up", step.given_up));
    Waiting loss;
    loss.lost = true;
    waiting_.push_back(std::move(loss));
  }
  for (auto n : step.missing) {
    Waiting gap;
    gap.fetching = n;
    waiting_.push_back(std::move(gap));
  }
  if (step.verdict == SequenceWindow::Verdict::Repeat) {
    LUMVAR_DEBUG(kAlarmsTarget, "an event message applied already came again; dropped",
                 lumvar::log::field("sub", display(sub_)), lumvar::log::field("sequence_number", seq));
  }
  missing = std::move(step.missing);
  return step.verdict;
}

// Needs `mutex_` held. Puts the result for number `n` into the place kept for it, which keeps the
// order of messages. A failed fetch, or one whose only news is lost bodies, becomes a loss; a
// message without events gives up its place; events with lost bodies become the events followed by
// a loss. If the place is gone after a restart, nothing is entered.
bool EventSubscriptionNotifier::fill(std::uint32_t n, Waiting got, bool lost_bodies) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [n](const Waiting& w) { return w.fetching == n; });
  if (it != waiting_.end()) {
    if (got.lost || (got.lists.empty() && lost_bodies)) {
      Waiting loss;
      loss.lost = true;
      *it = std::move(loss);
    } else if (got.lists.empty()) {
      waiting_.erase(it);
    } else {
      *it = std::move(got);
      if (lost_bodies) {
        Waiting loss;
        loss.lost = true;
        waiting_.insert(std::next(it), std::move(loss));
      }
    }
  }
  // Asked in every case, since filling or removing the front place may let the queue move again.
  return take_turn();
}

// Fetches the missing messages one after the other in the order given. Each number is settled
// before the next is asked for, so the queue can advance as soon as its front is known.
asio::awaitable<void> EventSubscriptionNotifier::fetch(std::vector<std::uint32_t> missing) {
  // Keeps the notifier alive across the suspensions; the coroutine is spawned detached and nothing
  // else holds it.
  auto self = shared_from_this();
  for (auto n : missing) {
    {
      // Its Publish answer came late and filled it meanwhile, or the subscription was made anew.
      std::lock_guard lock(mutex_);
      if (!numbers_.awaits(n)) continue;
    }
    Waiting got;
    bool lost_bodies = false;
    // Counts as lost until the server has answered. A session that is gone, a connection that is
    // down and a refused Republish thus all end as a loss in the queue, not as a place that blocks
    // it for good.
    got.lost = true;
    auto session = session_.lock();
    auto server_id = !session ? std::nullopt : shared_->read([&](const EngineShared& s) -> std::optional<std::uint32_t> {
      const auto* rec = s.find_record(conn_);
      if (!rec || rec->state != ConnState::Connected) return std::nullopt;
      for (const auto& e : rec->event_subscriptions) {
        if (e.sub == sub_) return e.server_subscription_id;
      }
      return std::nullopt;
    });
    if (server_id) {
      auto fetched = co_await republish(*session, *server_id, n);
      if (fetched) {
        got.lost = false;
        got.ctx = session->encoding_context();
        if (fetched->notification_data) {
          for (auto& body : *fetched->notification_data) {
            auto* events = body.as<tt::EventNotificationList>();
            if (!events || !events->events) continue;
            // A message may hold several event bodies; their lists are joined into one entry that
            // takes the single place of the message.
            std::move(events->events->begin(), events->events->end(), std::back_inserter(got.lists));
            events->events.reset();
          }
        }
        // Read after the event lists have been moved out, so the message is nearly empty here.
        // Only its count of lost bodies is of interest.
        lost_bodies = to_engine_notification(*fetched, got.ctx).notification.lost_bodies > 0;
      } else {
        LUMVAR_WARN(kAlarmsTarget, "a missing event message could not be fetched again",
                    lumvar::log::field("sub", display(sub_)), lumvar::log::field("sequence_number", n),
                    lumvar::log::field("error", fetched.error().text()));
      }
    }
    // Let go before events are applied and before the next round, so the session is not kept alive
    // longer than one Republish needs it.
    session.reset();
    bool go = false;
    {
      std::lock_guard lock(mutex_);
      // Not when its Publish answer came late while the Republish was out: it filled the place.
      if (numbers_.settle(n)) go = fill(n, std::move(got), lost_bodies);
    }
    if (go) apply_part();
  }
}

// Needs `mutex_` held. `applying_` is a token: whoever gets true must call apply_part() after
// unlocking, and nobody else gets it until apply_part() gives it back. That leaves one chain of
// parts at work, so events are not applied out of order. A front place still being fetched stops
// the queue.
bool EventSubscriptionNotifier::take_turn() {
  if (applying_ || waiting_.empty() || waiting_.front().fetching) return false;
  applying_ = true;
  return true;
}

// Until start() has supplied the fields a batch cannot be read, so it waits in `pending_`.
// Afterwards it is handled outside the lock with copies of the field lists.
void EventSubscriptionNotifier::on_events(std::uint32_t seq, EventBatch batch) {
  std::vector<EventField> fields, accepted;
  {
    std::lock_guard lock(mutex_);
    if (!fields_) {
      pending_.emplace_back(seq, std::move(batch));
      return;
    }
    fields = *fields_;
    accepted = accepted_;
  }
  handle(batch, fields, accepted);
}

// Takes the event lists of one message and decides between five ways: drop a repeat, put aside
// what fills a gap, hold it until start(), queue it, or handle it at once. The verdict is left in
// `tracked_` for on_data_change(), which then does not count the same message twice.
void EventSubscriptionNotifier::on_event_lists(std::uint32_t seq, std::vector<tt::EventFieldList> lists,
                                               const tt::EncodingContext& ctx) {
  std::vector<EventField> fields, accepted;
  std::vector<std::uint32_t> missing;
  bool queued = false, go = false;
  {
    std::lock_guard lock(mutex_);
    const auto verdict = track(seq, true, missing);
    tracked_.emplace(seq, verdict);
    if (verdict == SequenceWindow::Verdict::Repeat) return;
    if (verdict == SequenceWindow::Verdict::Fills) {
      // Placed with the rest of the message (on_data_change): a body of it may be lost.
      filling_ = Waiting{std::move(lists), 0, ctx};
      return;
    }
    if (!fields_) {
      pending_.emplace_back(seq, to_event_batch(lists, ctx));
      return;
    }
    // Anything already waiting forces a later message into the queue, even a short one, or it
    // would overtake. A message longer than one slice is queued as well, to be applied in parts.
    // Without an executor there are no later turns, so it is handled whole.
    if (executor_ && (!waiting_.empty() || lists.size() > kEventSlice)) {
      waiting_.push_back(Waiting{std::move(lists), 0, ctx});
      queued = true;
      go = take_turn();
    } else {
      fields = *fields_;
      accepted = accepted_;
    }
  }
  if (!missing.empty()) asio::co_spawn(executor_, fetch(std::move(missing)), asio::detached);
  if (queued) {
    // Its first part at once, as a message that fits in one part would be.
    if (go) apply_part();
    return;
  }
  handle(to_event_batch(lists, ctx), fields, accepted);
}

// Applies one slice from the front of the queue and then either posts the next turn or gives back
// the token. With a slice of S events, a message of 2S + 1 takes three turns of S, S and 1. It
// must be called only by the holder of the token that take_turn() gives out.
void EventSubscriptionNotifier::apply_part() {
  std::vector<EventField> fields, accepted;
  bool lost = false;
  std::span<const tt::EventFieldList> part;
  const tt::EncodingContext* ctx = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The oldest is still being fetched again: its fetch takes the next turn.
    if (waiting_.empty() || waiting_.front().fetching) {
      applying_ = false;
      return;
    }
    auto& w = waiting_.front();
    lost = w.lost;
    const auto n = std::min(kEventSlice, w.lists.size() - w.next);
    // Only this thread adds to or takes from `waiting_`, and a deque keeps its elements in place
    // as it grows at its end: the part stays valid outside the lock.
    part = std::span<const tt::EventFieldList>(w.lists).subspan(w.next, n);
    ctx = &w.ctx;
    fields = *fields_;
    accepted = accepted_;
  }
  if (lost) {
    tell_lost();
  } else {
    handle(to_event_batch(part, *ctx), fields, accepted);
  }
  {
    std::lock_guard lock(mutex_);
    // Still the entry chosen above: `applying_` has been set all along, so no second turn could
    // remove it, and a restart drops only places that are being fetched.
    auto& w = waiting_.front();
    // Freed part by part too: a message of thousands freed at once would hold the thread as long.
    for (std::size_t i = w.next; i < w.next + part.size(); ++i) w.lists[i] = {};
    w.next += part.size();
    // A loss has no lists and is finished after one turn; an entry with events goes when its last
    // slice is applied.
    if (w.lost || w.next >= w.lists.size()) waiting_.pop_front();
    if (waiting_.empty() || waiting_.front().fetching) {
      applying_ = false;
      return;
    }
  }
  // Posted rather than looped, so other work on the executor gets its turn between two slices. The
  // captured pointer keeps the notifier alive until then.
  asio::post(executor_, [self = shared_from_this()] { self->apply_part(); });
}

// Sets the fields and takes out the waiting batches under one lock. A message therefore either
// lands in the returned list or already finds the fields, and none falls between the two. The
// caller has to handle the returned batches itself, in their order.
std::vector<std::pair<std::uint32_t, EventBatch>> EventSubscriptionNotifier::start(std::vector<EventField> fields,
                                                                                   std::vector<EventField> accepted) {
  std::lock_guard lock(mutex_);
  fields_ = std::move(fields);
  accepted_ = std::move(accepted);
  return std::exchange(pending_, {});
}

// Called without `mutex_`, since it changes the shared state. The keeper is woken when a batch
// ends a refresh or shows that a new one is wanted.
void EventSubscriptionNotifier::handle(const EventBatch& batch, const std::vector<EventField>& fields,
                                       const std::vector<EventField>& accepted) {
  auto news = handle_event_batch(*shared_, conn_, sub_, fields, accepted, batch);
  if (!news.refresh_ended && !news.refresh_wanted) return;
  if (auto made = made_.lock()) made->tell_keeper();
}

// Marks the record Failed and reports the error. The record stays, and its Failed state is what
// lets a later create command reuse the same subscription number. An error without a status is
// recorded as BadUnexpectedError.
void fail_event_subscription(EngineShared& shared, ConnId conn, SubId sub, StackError error) {
  StatusCode status{error.status.value_or(status::BadUnexpectedError)};
  alarms_section(shared, conn, [&](ConnectionRecord& rec) {
    if (auto* e = find_event_sub(rec, sub)) {
      e->state = LifecycleState::Failed;
      e->failure_status = status;
      // What it was on the server names nothing there now, or another subscription made since.
      e->server_subscription_id.reset();
      e->silent_since.reset();
    }
  });
  shared.push_error(conn, std::move(error));
}

void EventSubscriptions::add(SubId sub, std::shared_ptr<EventSubscriptionNotifier> notifier) {
  std::lock_guard lock(mutex_);
  // A subscription made again replaces the one it stands for.
  std::erase_if(known_, [&](const auto& k) { return k.first == sub; });
  known_.emplace_back(sub, std::move(notifier));
}

// Gives a copy, so callers can suspend while they walk it and others can add meanwhile; the shared
// pointers keep the notifiers alive for that time.
std::vector<std::pair<SubId, std::shared_ptr<EventSubscriptionNotifier>>> EventSubscriptions::all() const {
  std::lock_guard lock(mutex_);
  return known_;
}

// g++ 12 pairs the inlined half of Asio's recycled coroutine-frame allocation (aligned_alloc)
// with the frame's own operator delete and calls them mismatched; both halves are Asio's and
// match, so the false warning is silenced for this coroutine only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// `again`: the subscription stands for one a reconnect lost; its record is taken over whatever
// its state.
asio::awaitable<void> create_event_subscription(RequestContext ctx, cmd::CreateEventSubscription c,
                                                std::shared_ptr<EventSubscriptions> made, bool again) {
  // The record comes first, then the server's subscription, then its monitored item. A failure at
  // a step marks the record Failed, and once the server has a subscription it is deleted before
  // that.
  auto& shared = *ctx.shared;
  bool known = false;
  bool busy = false;
  alarms_section(shared, ctx.conn, [&](ConnectionRecord& rec) {
    known = true;
    auto* e = find_event_sub(rec, c.sub);
    // A live subscription under the same number refuses a new one. A Failed record may be
    // overwritten, and a resume overwrites in any state.
    if (e && e->state != LifecycleState::Failed && !again) {
      busy = true;
      return;
    }
    if (!e) {
      rec.event_subscriptions.emplace_back();
      e = &rec.event_subscriptions.back();
    }
    // A new record, or a fresh attempt: it describes what is monitored now.
    *e = EventSubscriptionRecord{};
    e->sub = c.sub;
    e->fields = c.filter.fields;
    // Stored with the overflow type added, so the record shows the types the filter really asks
    // for.
    e->of_types = with_overflow_events(c.filter.of_types);
    e->notifier = c.notifier;
    e->requested_publishing_ms = c.publishing_ms;
  });
  if (!known) {
    shared.push_error(ctx.conn, StackError::of(fmt::format("unknown connection: {}", display(ctx.conn))));
    co_return;
  }
  if (busy) {
    shared.push_error(ctx.conn, StackError::of(fmt::format("event subscription {} exists already", display(c.sub))));
    co_return;
  }
  auto ready = co_await wait_connection_ready(ctx.shared, ctx.watch, ctx.conn);
  if (!ready) {
    fail_event_subscription(shared, ctx.conn, c.sub, ready.error());
    co_return;
  }
  auto handle = *ready;
  auto& session = *handle->session;
  // It starts without fields, so events that arrive while the monitored item is still being made
  // are held until start() below.
  auto notifier =
      std::make_shared<EventSubscriptionNotifier>(ctx.shared, ctx.conn, c.sub, made, co_await asio::this_coro::executor);
  // Bounded so that a wide refresh comes in messages the client decodes.
  const auto per_publish = notifications_per_publish(session.encoding_context().options().max_body_length);
  auto created =
      co_await create_subscription_on_server(session, handle->tracker, notifier, c.publishing_ms, 10, 100, per_publish);
  if (!created) {
    fail_event_subscription(shared, ctx.conn, c.sub, created.error());
    co_return;
  }
  auto server_id = created->server_id;
  // The server's id is entered as soon as it is known, because refresh_conditions() and the fetch
  // of missing messages look it up in the record.
  alarms_section(shared, ctx.conn, [&](ConnectionRecord& rec) {
    if (auto* e = find_event_sub(rec, c.sub)) {
      e->revised_publishing_ms = created->publishing_ms;
      e->revised_keep_alive_count = created->keep_alive_count;
      e->server_subscription_id = server_id;
    }
  });
  tt::MonitoredItemCreateRequest item;
  item.item_to_monitor.node_id = node_id_to_stack(c.notifier);
  item.item_to_monitor.attribute_id = 12;
  item.monitoring_mode = tt::MonitoringMode::Reporting;
  // The subscription's number with one extra bit set, so it differs from a handle that uses the
  // same number plain.
  item.requested_parameters.client_handle = c.sub.value | kEventClientHandleBit;
  item.requested_parameters.sampling_interval = 0;
  item.requested_parameters.filter = tt::ExtensionObject::from(build_event_filter(c.filter));
  item.requested_parameters.queue_size = kEventQueueSize;
  item.requested_parameters.discard_oldest = true;
  std::vector<tt::MonitoredItemCreateRequest> items;
  items.push_back(std::move(item));
  auto answer = co_await session.services().create_monitored_items(server_id, tt::TimestampsToReturn::Neither,
                                                                   std::move(items));
  std::optional<StackError> failure;
  std::vector<StatusCode> select_results, where_results;
  std::uint32_t item_id = 0;
  std::optional<std::uint32_t> queue_size;
  if (!answer) {
    failure = glue_error(answer.error());
  } else if (answer->empty()) {
    failure = StackError::of("CreateMonitoredItems returned no result", status::BadUnknownResponse);
  } else {
    const auto& result = answer->front().result;
    // The clause results are read before the status is judged, so that a refusal can name the
    // first select clause that answered badly.
    if (const auto* fr = result.filter_result.as<tt::EventFilterResult>()) {
      if (fr->select_clause_results) {
        for (const auto& s : *fr->select_clause_results) select_results.push_back(StatusCode{s.bits()});
      }
      if (fr->where_clause_result.element_results) {
        for (const auto& w : *fr->where_clause_result.element_results) {
          where_results.push_back(StatusCode{w.status_code.bits()});
        }
      }
    }
    if (result.status_code.is_bad()) {
      std::string clause;
      for (const auto& s : select_results) {
        if ((s.code & 0x80000000U) != 0) {
          clause = fmt::format("; a select clause answered {}", opc_core::status_code_label(s.code));
          break;
        }
      }
      failure = StackError::of(fmt::format("the server refused the event filter{}", clause), result.status_code.bits());
    }
    item_id = result.monitored_item_id;
    queue_size = result.revised_queue_size;
  }
  if (failure) {
    // Deleted while the session is at hand, before the record is marked Failed and forgets the
    // server's id.
    co_await delete_server_subscription(session, server_id);
    fail_event_subscription(shared, ctx.conn, c.sub, std::move(*failure));
    co_return;
  }
  alarms_section(shared, ctx.conn, [&](ConnectionRecord& rec) {
    if (auto* e = find_event_sub(rec, c.sub)) {
      e->select_results = select_results;
      e->where_results = where_results;
      e->monitored_item_id = item_id;
      e->revised_queue_size = queue_size;
      e->state = LifecycleState::Active;
    }
  });
  auto accepted = accepted_fields(c.filter.fields, select_results);
  // The session is attached before the fields are set: once start() has run, gaps can be fetched
  // again, and a fetch without a session would end as a loss.
  notifier->attach(handle->session);
  auto waited = notifier->start(c.filter.fields, accepted);
  // The batches that came too early, in the order they arrived and with the fields that are now
  // known.
  for (const auto& [seq, batch] : waited) notifier->handle(batch, c.filter.fields, accepted);
  // Listed only when it works, so resume and remake passes do not meet a half-made subscription.
  // The refresh comes last, as it needs the server's id in the record and its conditions arrive as
  // events through the notifier.
  if (made) made->add(c.sub, notifier);
  (void)co_await refresh_conditions(shared, session, ctx.conn, c.sub);
}

// The subscription the session holds for `notifier`, made again by it, is taken up under its new
// id: its events are fetched from this session, and its conditions refreshed, since the events
// of the time it was not on the server were lost. False when the session holds none.
asio::awaitable<bool> take_up(EngineShared& shared, const std::shared_ptr<tc::Session>& session, ConnId conn,
                              SubId sub, EventSubscriptionNotifier& notifier) {
  // Looked up by notifier, because the server's id has changed and the record still holds the old
  // one or none.
  auto found = find_subscription_of(*session, notifier);
  if (!found) co_return false;
  notifier.attach(session);
  notifier.clear_silence();
  // The new id must be in the record before the refresh, which reads it from there.
  alarms_section(shared, conn, [&](ConnectionRecord& rec) {
    if (auto* e = find_event_sub(rec, sub)) {
      e->server_subscription_id = found->server_id;
      e->revised_publishing_ms = found->publishing_ms;
      e->revised_keep_alive_count = found->keep_alive_count;
      e->recreation_failures = 0;
    }
  });
  (void)co_await refresh_conditions(shared, *session, conn, sub);
  co_return true;
}

// A silent event subscription is asked what became of it; one the server let go is made again,
// on the data subscriptions' pace, and taken up with its conditions refreshed.
asio::awaitable<void> probe_event_subscription(EngineShared& shared, const std::shared_ptr<tc::Session>& session,
                                               ConnId conn, SubId sub, EventSubscriptionNotifier& notifier,
                                               std::optional<std::uint32_t> from) {
  // A probe is worth sending only while the connection is up and the record is Active with an id.
  // A subscription that failed or was dropped since the silence was noticed ends the probe here.
  auto server_id = shared.read([&](const EngineShared& s) -> std::optional<std::uint32_t> {
    const auto* rec = s.find_record(conn);
    if (!rec || rec->state != ConnState::Connected) return std::nullopt;
    for (const auto& e : rec->event_subscriptions) {
      if (e.sub == sub && e.state == LifecycleState::Active) return e.server_subscription_id;
    }
    return std::nullopt;
  });
  if (!server_id) co_return;
  // The callbacks hold references to this coroutine's parameters. They stay valid because
  // probe_lost() is awaited here and does not outlive the frame. Recovered messages go to the
  // notifier, a recreated subscription goes through take_up(), and giving up marks the record
  // Failed.
  LostSubscription lost{
      sub,
      &notifier,
      &notifier.pace(),
      [&](std::uint32_t, tt::NotificationMessage message) {
        deliver_message(notifier, std::move(message), session->encoding_context());
      },
      [&]() -> asio::awaitable<bool> { co_return co_await take_up(shared, session, conn, sub, notifier); },
      [&] { return notifier.recreation_failures(); },
      [&](std::string why) {
        fail_event_subscription(shared, conn, sub,
                                StackError::of(fmt::format("{}: {}", display(sub), why), status::BadSubscriptionIdInvalid));
      },
  };
  co_await probe_lost(*session, *server_id, from, lost);
}
}  // namespace

asio::awaitable<void> run_event_subscription(RequestContext ctx, cmd::CreateEventSubscription c,
                                             std::shared_ptr<EventSubscriptions> made) {
  co_await create_event_subscription(std::move(ctx), std::move(c), std::move(made), false);
}

// After a reconnect, tries for each known subscription to take up the one the session carried
// over, and creates it afresh when the session holds none. Both ways end in a condition refresh.
asio::awaitable<void> resume_event_subscriptions(RequestContext ctx, std::shared_ptr<EventSubscriptions> made) {
  auto known = made->all();
  if (known.empty()) co_return;
  auto ready = co_await wait_connection_ready(ctx.shared, ctx.watch, ctx.conn);
  // A connection that ended or dropped again: its next reconnect resumes them.
  if (!ready) co_return;
  auto handle = *ready;
  auto& shared = *ctx.shared;
  for (const auto& [sub, notifier] : known) {
    // What was asked for, to make it afresh.
    auto asked = shared.read([&](const EngineShared& s) -> std::optional<cmd::CreateEventSubscription> {
      // Copied out of the record beforehand, since creating afresh resets that record. The stored
      // types already include the overflow type, which is not added a second time.
      const auto* rec = s.find_record(ctx.conn);
      if (!rec) return std::nullopt;
      for (const auto& e : rec->event_subscriptions) {
        if (e.sub != sub) continue;
        return cmd::CreateEventSubscription{ctx.conn, sub, e.notifier, e.requested_publishing_ms,
                                            EventFilter{e.fields, e.of_types}};
      }
      return std::nullopt;
    });
    if (!asked) continue;
    // One the server refused to make again is asked for, and taken up, by the refresh keeper;
    // made afresh here it would stand beside the session's record still waiting for it.
    if (notifier->waits()) continue;
    if (co_await take_up(shared, handle->session, ctx.conn, sub, *notifier)) continue;
    co_await create_event_subscription(ctx, std::move(*asked), made, true);
  }
}

// One pass of the keeper over the marks the notifiers have set: silent ones are probed, refused
// ones asked for again when due, and recreated ones taken up. It returns the earliest time at
// which another ask is planned, or nothing when none is.
asio::awaitable<std::optional<std::chrono::steady_clock::time_point>> remake_event_subscriptions(
    RequestContext ctx, const std::shared_ptr<EventSubscriptions>& made) {
  std::optional<std::chrono::steady_clock::time_point> next;
  std::vector<std::pair<SubId, std::shared_ptr<EventSubscriptionNotifier>>> due, made_again;
  std::vector<std::tuple<SubId, std::shared_ptr<EventSubscriptionNotifier>, std::optional<std::uint32_t>>> silent;
  const auto now = std::chrono::steady_clock::now();
  for (auto& [sub, notifier] : made->all()) {
    // The take calls clear what they return, so each mark is acted on by one pass. A subscription
    // whose ask is due has no planned time left and does not count towards `next` until it is
    // refused again.
    if (auto from = notifier->take_probe()) silent.emplace_back(sub, notifier, *from);
    if (notifier->take_up_due()) made_again.emplace_back(sub, notifier);
    if (notifier->take_remake(now)) {
      due.emplace_back(sub, notifier);
    } else if (auto at = notifier->remake_at()) {
      // The earliest time wins: with asks planned in 30 and in 12 seconds, the pass returns the
      // one in 12.
      next = next ? std::min(*next, *at) : *at;
    }
  }
  // With nothing to do now the pass ends before it would wait for the connection.
  if (due.empty() && made_again.empty() && silent.empty()) co_return next;
  // Not while the connection is down: the next session's recovery asks for them first.
  auto ready = co_await wait_connection_ready(ctx.shared, ctx.watch, ctx.conn);
  if (!ready) co_return next;
  auto handle = *ready;
  auto& shared = *ctx.shared;
  for (const auto& [sub, notifier, from] : silent) {
    co_await probe_event_subscription(shared, handle->session, ctx.conn, sub, *notifier, from);
    // A refusal to make it again is asked again on its schedule.
    if (auto at = notifier->remake_at()) next = next ? std::min(*next, *at) : *at;
  }
  for (const auto& [sub, notifier] : due) {
    LUMVAR_DEBUG(kAlarmsTarget, "asking the server again for the event subscription it refused to make again",
                 lumvar::log::field("sub", display(sub)));
    // A refusal is told to the notifier, which waits for the next ask; one made is taken up below.
    auto asked = co_await recreate_waiting(*handle->session, *notifier);
    if (!asked) {
      LUMVAR_DEBUG(kAlarmsTarget, "the event subscription was not made again", lumvar::log::field("sub", display(sub)),
                   lumvar::log::field("error", asked.error().text()));
    } else if (notifier->take_up_due()) {
      // Reading the mark has cleared it, so the next pass does not take the same subscription up
      // again.
      made_again.emplace_back(sub, notifier);
    }
    // Read after the ask, because a refusal has only now set the next time.
    if (auto at = notifier->remake_at()) next = next ? std::min(*next, *at) : *at;
  }
  for (const auto& [sub, notifier] : made_again) {
    (void)co_await take_up(shared, handle->session, ctx.conn, sub, *notifier);
  }
  co_return next;
}
#pragma GCC diagnostic pop

// Builds the call for one of three methods. Refresh takes just the server's subscription id;
// Acknowledge and Confirm take the event id and a comment with an empty locale. The fields of
// `call` that a method does not use are ignored, so callers leave them empty or zero.
tt::CallMethodRequest condition_method_request(const NodeId& object, const ConditionCall& call) {
  tt::CallMethodRequest r;
  r.object_id = node_id_to_stack(object);
  std::vector<tt::Variant> inputs;
  switch (call.method) {
    case ConditionMethod::Refresh:
      r.method_id = tt::NodeId(0, 3875u);
      inputs.emplace_back(call.subscription_id);
      break;
    case ConditionMethod::Acknowledge:
    case ConditionMethod::Confirm:
      r.method_id = tt::NodeId(0, call.method == ConditionMethod::Acknowledge ? 9111u : 9113u);
      inputs.emplace_back(tt::ByteString(call.event_id));
      inputs.emplace_back(tt::LocalizedText(tt::UAString(""), tt::UAString(call.comment)));
      break;
  }
  r.input_arguments = std::move(inputs);
  return r;
}

// An error means that the call itself gave no result. A method the server ran and refused comes
// back as an outcome with a bad status, so callers have to check both.
asio::awaitable<std::expected<MethodOutcome, StackError>> call_condition_method(tc::Session& session,
                                                                                const NodeId& object,
                                                                                const ConditionCall& call) {
  auto request = condition_method_request(object, call);
  auto result = co_await session.services().call_single(request);
  if (!result) co_return std::unexpected(glue_error(result.error()));
  MethodOutcome out;
  out.status = StatusCode{result->status_code.bits()};
  if (result->input_argument_results) {
    for (const auto& s : *result->input_argument_results) out.input_argument_results.push_back(StatusCode{s.bits()});
  }
  co_return out;
}

// Asks the server to send its conditions again as events. Success leaves the record in the
// Requested state, as the answer to the call says nothing about the events still to come; only a
// failure is recorded here. The outcome is also returned, bad status included.
asio::awaitable<std::expected<MethodOutcome, StackError>> refresh_conditions(EngineShared& shared, tc::Session& session,
                                                                             ConnId conn, SubId sub, RefreshRetry why) {
  auto server_id = shared.read([&](const EngineShared& s) -> std::optional<std::uint32_t> {
    const auto* rec = s.find_record(conn);
    if (!rec) return std::nullopt;
    for (const auto& e : rec->event_subscriptions) {
      if (e.sub == sub) return e.server_subscription_id;
    }
    return std::nullopt;
  });
  if (!server_id) {
    co_return std::unexpected(StackError::of(fmt::format("the event subscription {} is not active", display(sub))));
  }
  // Entered before the call goes out, because the first refresh events may arrive ahead of its
  // answer and must find the refresh under way.
  alarms_section(shared, conn, [&](ConnectionRecord& rec) {
    auto* e = find_event_sub(rec, sub);
    if (!e) return;
    e->refresh_state = RefreshState::Requested;
    e->refresh_progress_at = std::chrono::steady_clock::now();
    // This refresh answers the loss that wanted it; a later loss wants another.
    e->refresh_wanted = false;
    e->refresh_retry = why;
    // Counts the retries in a row: a first request sets 0 and clears the old problem, and two
    // retries after it make 2 while the problem text stays.
    e->refresh_tries = why == RefreshRetry::None ? 0 : e->refresh_tries + 1;
    if (why == RefreshRetry::None) e->refresh_problem.clear();
  });
  ConditionCall call{ConditionMethod::Refresh, *server_id, {}, {}};
  auto outcome = co_await call_condition_method(session, NodeId{0, kConditionType}, call);
  if (outcome) {
    // The upper 16 bits name the status and the lower ones carry details, so 0x80340000 compares
    // as 0x8034. On three statuses the same call is tried once more on the Server object in place
    // of the condition type, and that second outcome counts.
    auto high = outcome->status.code >> 16;
    if (high == 0x8033 || high == 0x8034 || high == 0x8075) {
      outcome = co_await call_condition_method(session, NodeId{0, kServerObject}, call);
    }
  }
  std::optional<StatusCode> failed;
  // A call without a result and a result with a bad status are brought together into one status
  // for the record.
  if (!outcome) failed = StatusCode{outcome.error().status.value_or(status::BadUnexpectedError)};
  else if ((outcome->status.code & 0x80000000U) != 0) failed = outcome->status;
  if (failed) {
    alarms_section(shared, conn, [&](ConnectionRecord& rec) {
      if (auto* e = find_event_sub(rec, sub)) {
        e->refresh_state = RefreshState::Failed;
        e->refresh_status = *failed;
      }
    });
  }
  co_return outcome;
}

// A refresh the user asked for. Each way out answers the request exactly once: with an error when
// the connection or the call failed, otherwise with the method's status, which may itself be bad.
asio::awaitable<void> run_condition_refresh(RequestContext ctx, RequestId request, SubId sub) {
  auto ready = co_await wait_connection_ready(ctx.shared, ctx.watch, ctx.conn);
  if (!ready) {
    ctx.outstanding->answer(request, answer::Failed{ready.error()});
    co_return;
  }
  auto handle = *ready;
  auto outcome = co_await refresh_conditions(*ctx.shared, *handle->session, ctx.conn, sub);
  // The connection handle is released before the request is answered, so it is not held while the
  // answer is dealt with.
  handle.reset();
  if (!outcome) {
    ctx.outstanding->answer(request, answer::Failed{outcome.error()});
    co_return;
  }
  ctx.outstanding->answer(request, answer::ConditionDone{outcome->status, std::move(outcome->input_argument_results),
                                                         NodeId{0, kConditionType}});
}

asio::awaitable<void> run_condition_method(RequestContext ctx, RequestId request, ConditionMethod method,
                                           NodeId condition, opc_core::Bytes event_id, std::string comment) {
  auto ready = co_await wait_connection_ready(ctx.shared, ctx.watch, ctx.conn);
  if (!ready) {
    ctx.outstanding->answer(request, answer::Failed{ready.error()});
    co_return;
  }
  auto handle = *ready;
  // The subscription id stays 0, as Acknowledge and Confirm do not send it.
  ConditionCall call{method, 0, std::move(event_id), std::move(comment)};
  auto outcome = co_await call_condition_method(*handle->session, condition, call);
  if (!outcome) {
    ctx.outstanding->answer(request, answer::Failed{outcome.error()});
    co_return;
  }
  auto high = outcome->status.code >> 16;
  // On these three statuses the conditions are refreshed too, so that the list shown to the user
  // catches up with the server. The request is still answered with the method's own outcome,
  // whatever the refresh gives.
  if (high == 0x809A || high == 0x80CF || high == 0x80D0) {
    // Chooses the subscription to refresh: the one that reported this condition, else the
    // connection's first event subscription, else none, and then no refresh is made.
    auto owner = ctx.shared->read([&](const EngineShared& s) -> std::optional<SubId> {
      const auto* rec = s.find_record(ctx.conn);
      if (!rec) return std::nullopt;
      for (const auto& c : rec->conditions) {
        if (c.condition_id == condition) return c.sub;
      }
      if (!rec->event_subscriptions.empty()) return rec->event_subscriptions.front().sub;
      return std::nullopt;
    });
    if (owner) (void)co_await refresh_conditions(*ctx.shared, *handle->session, ctx.conn, *owner);
  }
  handle.reset();
  // `condition` is moved only here, since the lookup above still compares against it.
  ctx.outstanding->answer(request, answer::ConditionDone{outcome->status, std::move(outcome->input_argument_results),
                                                         std::move(condition)});
}

}  // namespace opc_engine::detail
