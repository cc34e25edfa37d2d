/*
 * Keeps two simulated alarms, a tank level alarm that follows a signal and a communication alarm
 * that starts out active, and turns their changes into OPC UA events. A task ticks every 250 ms,
 * has the level re-evaluated and notifies the subscription cache when the alarm changed state.
 * Client calls change an alarm through the node manager, which builds the event inside with_alarms
 * and emits it afterwards. A refresh instead replays the retained alarms into one subscription of
 * the caller. The node manager gets its cache and type tree in init, so that has to run before
 * calls can reach subscribers.
 */
#include "opc_engine/sim/alarms.hpp"

#include <algorithm>
#include <chrono>
#include <expected>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/log.hpp"
#include "text_helpers.hpp"
#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace opc_engine::sim {

using namespace tarnwick_nodes;
using tarnwick_server::CallOperation;
using tarnwick_types::ByteString;
using tarnwick_types::LocalizedText;
using tarnwick_types::UAString;

namespace {

constexpr std::string_view kAlarmsTarget = "opc_engine::sim::alarms";
const NodeId kServerObject(0, 2253U);
const NodeId kConditionType(0, 2782U);

// Each step, a shift folded in by xor or a multiplication by an odd constant, can be undone modulo
// 2^64, so two different inputs never give the same output. make_event_id relies on this to keep
// its ids distinct.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

using text_helpers::text;

// The two names are always sent along with the current one, so a client can show either state.
// Both transition times get the alarm's own time, not the moment the event is built, so a replayed
// alarm still tells when it changed.
TwoStateVariable two_state(bool id, std::string_view true_text, std::string_view false_text, DateTime time) {
  TwoStateVariable v;
  v.id = id;
  v.true_state = text(true_text);
  v.false_state = text(false_text);
  v.state.value = text(id ? true_text : false_text);
  v.transition_time = time;
  v.effective_transition_time = time;
  return v;
}

void fill_base(BaseEventType& e, const ByteString& event_id, NodeId type, std::string_view message, DateTime time) {
  e.event_id = event_id;
  e.event_type = std::move(type);
  e.message = text(message);
  e.time_ = time;
  e.receive_time = time;
}

}  // namespace

// Answers two fields the record does not supply here: the condition's own node id, asked for with
// an empty path, and the comment. Any other request, including one for the condition type with
// another attribute or path, falls through to the record.
Variant ConditionEvent::level_lookup(const NodeId& type, std::uint32_t attribute_id,
                                     const tarnwick_types::NumericRange& range, EventPath path) const {
  if (type == kConditionType) {
    if (attribute_id == 1 && path.empty()) return Variant(condition_id_);
    if (attribute_id == 13 && path.size() == 1 && path[0].namespace_index == 0 && path[0].name.view() == "Comment") {
      return Variant(text(comment_));
    }
  }
  return record_->get_field(type, attribute_id, range, path);
}

std::string SimAlarms::level_message(bool active, double level) {
  if (active) return fmt::format("Tank T-301 level high: {:.2f} m (limit {:.2f} m)", level, kLevelHighLimit);
  return fmt::format("Tank T-301 level back to normal: {:.2f} m", level);
}

// Builds both alarms before the object is handed out, so nothing here takes the lock. The level
// variable must be found first because tank_level reads it, and the seed must be set before the
// first make_event_id.
std::shared_ptr<SimAlarms> SimAlarms::make(std::optional<bool> forced) {
  auto a = std::make_shared<SimAlarms>();
  for (auto& row : plant_variables(kPlantNamespace)) {
    if (row.tag == "Storage.T301.Level") a->level_variable_ = std::move(row);
  }
  const std::int64_t h = wall_clock_ms();
  a->event_seed_ = static_cast<std::uint64_t>(h);
  const std::uint16_t ns = a->namespace_;
  const double level = a->tank_level(h);

  SimAlarm lvl;
  lvl.kind = AlarmKind::LevelHigh;
  lvl.condition_id = NodeId(ns, UAString("Storage.T301.LevelHigh"));
  lvl.source_node = NodeId(ns, UAString("Storage.T301"));
  // A forced value replaces the comparison here and also makes evaluate_level leave the alarm
  // alone afterwards. Without one, the high limit decides the first state, as there is no earlier
  // state to hold on to.
  lvl.active = forced ? *forced : level > kLevelHighLimit;
  // An inactive alarm has nothing to acknowledge, so it starts acknowledged and confirmed; an
  // active one starts with both open.
  lvl.acked = lvl.confirmed = !lvl.active;
  lvl.retain = lvl.active;
  lvl.forced = forced;
  lvl.event_id = a->make_event_id();
  lvl.time = sim_date_time(h);
  lvl.message = level_message(lvl.active, level);

  SimAlarm comm;
  comm.kind = AlarmKind::CommLoss;
  comm.condition_id = NodeId(ns, UAString("Devices.RTU7.CommLoss"));
  comm.source_node = NodeId(ns, UAString("Devices.RTU7"));
  comm.event_id = a->make_event_id();
  // Dated 372000 ms, or 6 minutes 12 seconds, before the start, so the loss looks older than the
  // simulator run.
  comm.time = sim_date_time(h - 372000);
  comm.active = true;
  comm.acked = comm.confirmed = false;
  comm.retain = true;
  comm.forced = true;
  comm.message = "Remote RTU-7 communication lost (radio)";
  a->alarms_ = {std::move(lvl), std::move(comm)};
  return a;
}

// Gives 16 bytes, made of two mixed 64-bit halves of the seed and a counter. The counter step is
// atomic, so callers need no lock, and since the first half maps each counter value to a different
// result, ids do not repeat within a run until the counter wraps.
ByteString SimAlarms::make_event_id() {
  const std::uint64_t n = event_counter_.fetch_add(1);
  const std::uint64_t s = event_seed_;
  const std::uint64_t halves[] = {mix((s ^ n) + 0x9e3779b97f4a7c15ULL),
                                  mix((s ^ (n * 0xa24baed4963ee407ULL)) + 0x9e3779b97f4a7c15ULL)};
  std::vector<std::uint8_t> bytes;
  bytes.reserve(16);
  for (std::uint64_t h : halves) {
    // Writes the high byte first: shifts 56, 48 and so on down to 0 give eight bytes per half, the
    // same on any host byte order.
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(h >> shift));
  }
  return ByteString(std::move(bytes));
}

// Evaluates the signal for a plant state made up on the spot, with its start equal to the asked
// time and both running flags off. The result therefore does not depend on the state the live
// nodes hold.
double SimAlarms::tank_level(std::int64_t t_ms) const {
  PlantState p;
  p.start_ms = t_ms;
  p.running = {false, false};
  return evaluate_signal(level_variable_, t_ms, p);
}

// Copies the alarm into a new record, so the event stays as it was when the alarm changes later.
// It takes no lock itself: evaluate_level calls it with mutex_ held, and taking that mutex here
// would deadlock.
std::shared_ptr<ConditionEvent> SimAlarms::build_condition_event(const SimAlarm& a) const {
  std::shared_ptr<AlarmConditionType> record;
  const bool level = a.kind == AlarmKind::LevelHigh;
  if (level) {
    auto r = std::make_shared<ExclusiveLevelAlarmType>();
    r->high_limit = kLevelHighLimit;
    // Set through the derived pointer, because the shared base pointer used below no longer gives
    // access to the level alarm's own fields.
    r->exclusive_active_state = two_state(a.active, "Active", "Inactive", a.time);
    record = r;
  } else {
    record = std::make_shared<OffNormalAlarmType>();
  }
  fill_base(*record, a.event_id, NodeId(0, level ? 9482U : 10637U), a.message, a.time);
  record->source_node = a.source_node;
  record->source_name = UAString(level ? "Tank T-301" : "Remote RTU-7");
  record->severity = level ? 700 : 600;
  record->condition_name = UAString(level ? "LevelHigh" : "CommLoss");
  record->input_node = NodeId(namespace_, UAString(level ? "Storage.T301.Level" : "Devices.RTU7.OutletFlow"));
  record->retain = a.retain;
  record->client_user_id = UAString(a.client_user_id);
  record->enabled_state = two_state(true, "Enabled", "Disabled", a.time);
  record->alarm_enabled_state = two_state(true, "Enabled", "Disabled", a.time);
  record->acked_state = two_state(a.acked, "Acknowledged", "Unacknowledged", a.time);
  record->confirmed_state = two_state(a.confirmed, "Confirmed", "Unconfirmed", a.time);
  record->active_state = two_state(a.active, "Active", "Inactive", a.time);
  return std::make_shared<ConditionEvent>(std::move(record), a.condition_id, a.comment);
}

// Returns an event only when the level alarm changes state, and null when it is forced or
// unchanged. The state is read under the lock, the signal is evaluated without it, and the lock is
// taken again to store the result.
std::shared_ptr<ConditionEvent> SimAlarms::evaluate_level(std::int64_t now_ms) {
  std::optional<bool> was_active;
  {
    std::lock_guard lock(mutex_);
    for (const auto& a : alarms_) {
      if (a.kind != AlarmKind::LevelHigh) continue;
      if (!a.forced) was_active = a.active;
      break;
    }
  }
  if (!was_active) return nullptr;
  const double level = tank_level(now_ms);
  // The limit depends on the state: an inactive alarm has to rise above the high limit to start,
  // while an active one lasts until the level is no longer above the clear limit. Using one limit
  // for both would let a level hovering around it raise an event at every crossing.
  const bool active = *was_active ? level > kLevelClearLimit : level > kLevelHighLimit;
  ByteString id = make_event_id();
  std::lock_guard lock(mutex_);
  for (auto& a : alarms_) {
    if (a.kind != AlarmKind::LevelHigh) continue;
    // Compared again under the second lock, since the alarm may have changed while the signal was
    // evaluated. The id made above is then simply dropped, which leaves a harmless gap in the
    // counter.
    if (a.active == active) return nullptr;
    a.active = active;
    // A new activation needs a new acknowledgement, so the answers and the comment from the
    // previous one are cleared. On the way back to normal they are kept, so an alarm nobody
    // acknowledged stays unacknowledged.
    if (active) {
      a.acked = a.confirmed = false;
      a.comment.clear();
      a.client_user_id.clear();
    }
    a.message = level_message(active, level);
    a.event_id = std::move(id);
    a.time = DateTime::now();
    // Has to follow the changes to the flags above and precede the event, which copies the retain
    // flag.
    a.recompute_retain();
    return build_condition_event(a);
  }
  return nullptr;
}

namespace {

// Does nothing while the cache or the type tree is absent. The tree is held under a shared lock
// for the whole notification because the cache works on a reference to it.
void emit(const tarnwick_server::SubscriptionCache* cache, const tarnwick_server::TypeTreeLock* type_tree,
          const NodeId& emitter, const Event& event) {
  if (!cache || !type_tree || !type_tree->tree) return;
  std::shared_lock lock(type_tree->mutex);
  cache->notify_events(emitter, event, *type_tree->tree);
}

}  // namespace

// The pointers are taken by value, so the coroutine frame keeps the alarms, cache and tree alive
// until the loop ends.
asio::awaitable<void> sim_alarm_task(std::shared_ptr<SimAlarms> alarms,
                                     std::shared_ptr<const tarnwick_server::SubscriptionCache> cache,
                                     std::shared_ptr<tarnwick_server::TypeTreeLock> type_tree,
                                     std::shared_ptr<StopSignal> stop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first deadline is the present moment, so the level is evaluated at once and not only after
  // 250 ms.
  auto next = std::chrono::steady_clock::now();
  const NodeId tank(alarms->ns(), UAString("Storage.T301"));
  while (!stop->raised()) {
    timer.expires_at(next);
    // Whichever finishes first cancels the other, so a stop request ends the wait without sitting
    // out the tick. Index 0 is the stop signal, the left operand.
    auto which = co_await (stop->wait() || timer.async_wait(asio::use_awaitable));
    if (which.index() == 0) break;
    // Missed ticks are skipped, never made up in a burst.
    const auto now = std::chrono::steady_clock::now();
    // Deadlines stay on the grid set by the first one. If the deadline was 0 ms and the task only
    // ran at 600 ms, next moves over 250 and 500 to 750.
    do next += std::chrono::milliseconds(250); while (next <= now);
    if (auto event = alarms->evaluate_level(wall_clock_ms())) emit(cache.get(), type_tree.get(), tank, *event);
  }
  LUMVAR_DEBUG(kAlarmsTarget, "simulator alarm task stopped");
}

// ---- the condition methods ----

bool SimAlarmsNodeManager::owns_node(const NodeId& id) const {
  if (id.namespace_index != 0) return false;
  const auto* n = id.identifier.numeric();
  return n && (*n == 3875 || *n == 9029 || *n == 9111 || *n == 9113);
}

asio::awaitable<void> SimAlarmsNodeManager::init(tarnwick_nodes::DefaultTypeTree& type_tree,
                                                 tarnwick_server::ServerContext context) {
  type_tree.add_property(kConditionType, NodeId(alarms_->ns(), UAString("ConditionId")), {},
                         tarnwick_types::NodeClass::Object);
  cache_ = context.subscriptions;
  type_tree_ = context.type_tree;
  co_return;
}

// Handles the calls in order and reports each outcome in its own status; the returned result
// stands for the batch and does not carry a single call's failure. A method id that is not numeric
// is skipped with its status untouched.
asio::awaitable<tarnwick_server::OpResult> SimAlarmsNodeManager::call(const tarnwick_server::RequestContext& ctx,
                                                                      tarnwick_server::Items<CallOperation> items) {
  for (CallOperation* op : items) {
    const auto* n = op->method_id.identifier.numeric();
    if (!n) continue;
    // ConditionRefresh only replays events into the caller's own subscription; the methods that
    // change a condition need the right to call methods.
    if (*n != 3875 && !ctx.access().user_can_execute(ctx.user(), op->method_id)) {
      op->status = StatusCode::BadUserAccessDenied;
      continue;
    }
    if (*n == 3875) {
      co_await condition_refresh(ctx, *op);
    } else if (*n == 9029 || *n == 9111 || *n == 9113) {
      condition_method(ctx, *op, *n);
    }
  }
  co_return tarnwick_server::OpResult{};
}

namespace {

// The event items of subscription `sub_id` of the session, in id order, or why there are none.
std::expected<std::vector<std::uint32_t>, StatusCode> event_items_of(tarnwick_server::SessionRecord& record,
                                                                     std::uint32_t sub_id) {
  std::lock_guard subs_lock(record.mutex);
  auto* sub = record.subs.get_mut(sub_id);
  if (!sub) return std::unexpected(StatusCode::BadSubscriptionIdInvalid);
  std::vector<std::uint32_t> event_items;
  for (const auto& [id, item] : sub->items()) {
    if (item.attribute_id() == 12) event_items.push_back(id);
  }
  std::sort(event_items.begin(), event_items.end());
  if (event_items.empty()) return std::unexpected(StatusCode::BadNothingToDo);
  return event_items;
}

}  // namespace

// No argument at all is reported as missing, while more than one, or one that is not a UInt32, is
// invalid. The method may be called on the condition type or on the server object.
asio::awaitable<void> SimAlarmsNodeManager::condition_refresh(const tarnwick_server::RequestContext& ctx,
                                                              CallOperation& op) {
  op.output_arguments.clear();
  if (op.input_arguments.empty()) {
    op.status = StatusCode::BadArgumentsMissing;
    co_return;
  }
  const auto* sub_id = op.input_arguments.size() == 1 ? op.input_arguments[0].get_if<std::uint32_t>() : nullptr;
  if (!sub_id) {
    op.status = StatusCode::BadInvalidArgument;
    co_return;
  }
  if (op.object_id != kConditionType && op.object_id != kServerObject) {
    op.status = StatusCode::BadNodeIdInvalid;
    co_return;
  }
  // The function runs only after the session, subscription and event items were found, so a
  // refused refresh builds no events and uses up no event ids. It captures by reference, which
  // holds because this coroutine waits for the replay to finish.
  op.status = co_await replay_into_subscription(cache_.get(), type_tree_.get(), ctx, *sub_id, [&] {
    RefreshEvents events;
    std::vector<std::shared_ptr<ConditionEvent>> retained;
    alarms_->with_alarms([&](std::vector<SimAlarm>& list) {
      for (const auto& a : list) {
        // The replayed event carries the alarm's present event id, not a new one, so a client can
        // acknowledge a condition it learned of through the refresh.
        if (a.retain) retained.push_back(alarms_->build_condition_event(a));
      }
    });
    const DateTime now = DateTime::now();
    auto start = std::make_shared<RefreshStartEventType>();
    fill_base(*start, alarms_->make_event_id(), NodeId(0, 2787U),
              fmt::format("ConditionRefresh started for subscription {}", *sub_id), now);
    start->source_node = kServerObject;
    start->source_name = UAString("Server");
    start->severity = 1;
    auto end = std::make_shared<RefreshEndEventType>();
    fill_base(*end, alarms_->make_event_id(), NodeId(0, 2788U),
              fmt::format("ConditionRefresh finished: {} retained conditions", retained.size()), now);
    end->source_node = kServerObject;
    end->source_name = UAString("Server");
    end->severity = 1;
    events.push_back(std::move(start));
    // The order matters to clients: what lies between the start and the end event is the replay of
    // current conditions.
    events.insert(events.end(), retained.begin(), retained.end());
    events.push_back(std::move(end));
    return events;
  });
}

asio::awaitable<StatusCode> replay_into_subscription(tarnwick_server::SubscriptionCache* cache,
                                                     tarnwick_server::TypeTreeLock* type_tree,
                                                     const tarnwick_server::RequestContext& ctx,
                                                     std::uint32_t subscription_id,
                                                     const std::function<RefreshEvents()>& make) {
  auto record = cache ? cache->get_session_subscriptions(ctx.session_id()) : nullptr;
  if (!record) co_return StatusCode::BadSessionIdInvalid;
  auto event_items = event_items_of(*record, subscription_id);
  if (!event_items) co_return event_items.error();
  // Built once for all items, so each receives the same snapshot even if an alarm changes during a
  // pause.
  const auto events = make();
  if (!type_tree || !type_tree->tree) co_return StatusCode::Good;
  // A refresh of many wide items is much work for the simulator's one thread: between one item
  // and the next its other requests run. Each item's bracket goes in whole, from its start to its
  // end, so the client never sees the other work's events inside it; nothing is locked across
  // the pause, so the subscription is looked up again after it. Its publishing waits meanwhile:
  // clients read the Call's answer before the refresh it started, and a Publish they keep
  // waiting would otherwise carry the first items' part ahead of it.
  struct PublishingHeld {
    tarnwick_server::SessionRecord& record;
    std::uint32_t id;
    bool held = false;
    // Runs on every way out of the coroutine, including a subscription that vanished midway. The
    // loop's own lock is in an inner scope and is released first, so taking the record's mutex
    // here does not deadlock.
    ~PublishingHeld() {
      if (!held) return;
      std::lock_guard subs_lock(record.mutex);
      if (auto* sub = record.subs.get_mut(id)) sub->release_publishing();
    }
  } publishing{*record, subscription_id};
  for (std::size_t i = 0; i < event_items->size(); ++i) {
    // Pauses before the locks of this round are taken, and not before the first item.
    if (i != 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::lock_guard subs_lock(record->mutex);
    auto* sub = record->subs.get_mut(subscription_id);
    if (!sub) co_return StatusCode::BadSubscriptionIdInvalid;
    // A single item needs no hold, as no pause splits the work. The hold starts under the same
    // lock as the first item's events, leaving no gap in which they could be published.
    if (!publishing.held && event_items->size() > 1) {
      sub->hold_publishing();
      publishing.held = true;
    }
    std::shared_lock tree_lock(type_tree->mutex);
    // Through the session, so what the refresh queues stays within what its notifications may hold.
    auto& session = record->subs;
    const auto& tree = *type_tree->tree;
    const std::uint32_t item = (*event_items)[i];
    for (const auto& e : events) session.notify_event(*sub, item, *e, tree);
  }
  co_return StatusCode::Good;
}

// Acknowledges, confirms or only comments, depending on the method id. It takes exactly an event
// id and a comment, and a wrong type is reported per argument as well as in the call's status.
void SimAlarmsNodeManager::condition_method(const tarnwick_server::RequestContext& ctx, CallOperation& op,
                                            std::uint32_t method) {
  op.output_arguments.clear();
  if (op.input_arguments.size() < 2) {
    op.status = StatusCode::BadArgumentsMissing;
    return;
  }
  if (op.input_arguments.size() > 2) {
    op.status = StatusCode::BadTooManyArguments;
    return;
  }
  const auto* event_id = op.input_arguments[0].get_if<ByteString>();
  const auto* comment = op.input_arguments[1].get_if<LocalizedText>();
  if (!event_id || !comment) {
    op.input_argument_results = {event_id ? StatusCode::Good : StatusCode::BadTypeMismatch,
                                 comment ? StatusCode::Good : StatusCode::BadTypeMismatch};
    op.status = StatusCode::BadInvalidArgument;
    return;
  }
  const std::string comment_text = comment->text.is_null() ? std::string() : std::string(comment->text.view());
  const std::string user = ctx.user().token;
  ByteString new_id = alarms_->make_event_id();
  // Set only when the change succeeded, which makes it the test for emitting below.
  std::shared_ptr<ConditionEvent> event;
  NodeId source;
  StatusCode status = alarms_->with_alarms([&](std::vector<SimAlarm>& list) -> StatusCode {
    auto it = std::find_if(list.begin(), list.end(), [&](const SimAlarm& a) { return a.condition_id == op.object_id; });
    if (it == list.end()) return StatusCode::BadNodeIdUnknown;
    SimAlarm& a = *it;
    // The client must name the alarm's latest event. If an acknowledgement naming event E1
    // succeeds, the alarm moves on to E2, and a confirmation that still names E1 is refused.
    if (event_id->is_null() || !(*event_id == a.event_id)) return StatusCode::BadEventIdUnknown;
    if (method == 9111) {
      if (a.acked) return StatusCode::BadConditionBranchAlreadyAcked;
      a.acked = true;
    } else if (method == 9113) {
      // Confirming needs an earlier acknowledgement, so the order is acknowledge, then confirm,
      // each once per activation.
      if (!a.acked) return StatusCode::BadInvalidState;
      if (a.confirmed) return StatusCode::BadConditionBranchAlreadyConfirmed;
      a.confirmed = true;
    }
    a.comment = comment_text;
    a.client_user_id = user;
    a.event_id = std::move(new_id);
    a.time = DateTime::now();
    a.recompute_retain();
    event = alarms_->build_condition_event(a);
    source = a.source_node;
    return StatusCode::Good;
  });
  op.status = status;
  // Emitted after with_alarms has returned, so the type tree lock is not taken from inside the
  // alarm change.
  if (event) emit(cache_.get(), type_tree_.get(), source, *event);
}

}  // namespace opc_engine::sim
