/*
 * Turns batches of event values into condition and log records and applies them to a connection's
 * record. handle_event_batch reads the events and builds their records before it takes
 * shared.mutex; under the lock it applies them in arrival order, since a refresh is made of what
 * lies between its start and its end. Conditions reported in between carry the refresh's number,
 * and the end removes the subscription's others. A loss, be it an overflow event or a message told
 * to handle_lost_events, cuts an open refresh and asks for another through BatchNews.
 */
#include "alarms/events.hpp"

#include <algorithm>

namespace opc_engine::detail {

namespace {

// Numeric ids of namespace 0; read_event checks the namespace too, since a server's own types may
// use the same numbers.
constexpr std::uint32_t kRefreshStartType = 2787;
constexpr std::uint32_t kRefreshEndType = 2788;
constexpr std::uint32_t kOverflowType = 3035;

const EngineScalar* scalar_of(const EngineValue* v) { return v ? v->scalar() : nullptr; }

// Null means numeric 0 in namespace 0; an identifier of another kind counts as present.
bool is_null_node(const NodeId& n) {
  if (n.namespace_index != 0) return false;
  const auto* numeric = std::get_if<std::uint32_t>(&n.identifier);
  return numeric && *numeric == 0;
}

// A null string, a missing field and a value of another type all read as empty text, so callers
// cannot tell them apart.
std::string text_of(const EngineValue* v) {
  const auto* s = scalar_of(v);
  if (!s) return {};
  if (const auto* str = std::get_if<std::optional<std::string>>(&s->base())) return str->value_or(std::string());
  if (const auto* q = std::get_if<opc_core::QualifiedName>(&s->base())) return q->name.value_or(std::string());
  if (const auto* l = std::get_if<opc_core::LocalizedText>(&s->base())) return l->text.value_or(std::string());
  return {};
}

// Only a Boolean gives True or False. A field that was refused or left out stays Unknown, which
// apply_condition does not take for False.
TriState tri_of(const EngineValue* v) {
  const auto* s = scalar_of(v);
  if (!s) return TriState::Unknown;
  if (const auto* b = std::get_if<bool>(&s->base())) return *b ? TriState::True : TriState::False;
  return TriState::Unknown;
}

// Maps a null node id to nullopt as well, so that a plain event whose ConditionId is sent as null
// is not taken for a condition.
std::optional<NodeId> present_node(const EngineValue* v) {
  if (!v) return std::nullopt;
  auto n = value_as_node_id(*v);
  if (n && is_null_node(*n)) return std::nullopt;
  return n;
}

// One event read into named fields.
struct ReadEvent {
  opc_core::Bytes event_id;
  NodeId event_type;
  std::optional<NodeId> source_node;
  std::string source_name, message, comment, client_user_id, condition_name;
  std::optional<DateTime> time;
  std::uint16_t severity = 0;
  std::optional<NodeId> condition_id;
  TriState retain = TriState::Unknown, enabled = TriState::Unknown, active = TriState::Unknown,
           acked = TriState::Unknown, confirmed = TriState::Unknown;
  std::optional<NodeId> input_node;
  std::optional<double> high_limit;
  EventKind kind = EventKind::Event;
};

ReadEvent read_event(const EventValues& values, std::span<const EventField> requested,
                     std::span<const EventField> accepted) {
  // The values carry no names, only positions. Ask for EventId, Time and Severity, have Time
  // refused, and a server that leaves refused fields out sends two values: the sizes differ, so
  // the accepted list applies and the second value is Severity. One that sends a placeholder keeps
  // all three positions, and the requested list fits.
  auto names = values.size() == requested.size() ? requested : accepted;
  auto field = [&](EventField code) -> const EngineValue* {
    auto it = std::find(names.begin(), names.end(), code);
    if (it == names.end()) return nullptr;
    auto pos = static_cast<std::size_t>(it - names.begin());
    // The names can outnumber the values when neither list matches in length; such a field counts
    // as absent.
    return pos < values.size() ? &values[pos] : nullptr;
  };
  ReadEvent e;
  if (const auto* s = scalar_of(field(EventField::EventId))) {
    if (const auto* b = std::get_if<std::optional<opc_core::Bytes>>(&s->base())) e.event_id = b->value_or(opc_core::Bytes{});
  }
  if (const auto* v = field(EventField::EventType)) e.event_type = value_as_node_id(*v).value_or(NodeId{});
  e.source_node = present_node(field(EventField::SourceNode));
  e.source_name = text_of(field(EventField::SourceName));
  e.message = text_of(field(EventField::Message));
  e.comment = text_of(field(EventField::Comment));
  e.client_user_id = text_of(field(EventField::ClientUserId));
  e.condition_name = text_of(field(EventField::ConditionName));
  if (const auto* s = scalar_of(field(EventField::Time))) {
    if (const auto* t = std::get_if<DateTime>(&s->base())) e.time = *t;
  }
  if (const auto* s = scalar_of(field(EventField::Severity))) {
    if (const auto* u16 = std::get_if<std::uint16_t>(&s->base())) {
      e.severity = *u16;
    } else if (const auto* i32 = std::get_if<std::int32_t>(&s->base())) {
      // The cast folds both range checks into one: -1 becomes 4294967295, fails the test below,
      // and severity stays 0.
      auto u = static_cast<std::uint32_t>(*i32);
      if (u <= 65535) e.severity = static_cast<std::uint16_t>(u);
    } else if (const auto* u32 = std::get_if<std::uint32_t>(&s->base())) {
      if (*u32 <= 65535) e.severity = static_cast<std::uint16_t>(*u32);
    }
  }
  e.condition_id = present_node(field(EventField::ConditionId));
  e.retain = tri_of(field(EventField::Retain));
  e.enabled = tri_of(field(EventField::EnabledState));
  e.active = tri_of(field(EventField::ActiveState));
  e.acked = tri_of(field(EventField::AckedState));
  e.confirmed = tri_of(field(EventField::ConfirmedState));
  e.input_node = present_node(field(EventField::InputNode));
  if (const auto* s = scalar_of(field(EventField::HighLimit))) {
    if (const auto* d = std::get_if<double>(&s->base())) e.high_limit = *d;
    else if (const auto* f = std::get_if<float>(&s->base())) e.high_limit = static_cast<double>(*f);
  }
  // The protocol's own types are tested before the condition id, so a refresh or overflow event
  // never enters the condition list. EventKind::Condition therefore implies that condition_id is
  // set, which condition_of relies on.
  const auto* type_number = std::get_if<std::uint32_t>(&e.event_type.identifier);
  if (e.event_type.namespace_index == 0 && type_number && *type_number == kRefreshStartType) {
    e.kind = EventKind::RefreshStart;
  } else if (e.event_type.namespace_index == 0 && type_number && *type_number == kRefreshEndType) {
    e.kind = EventKind::RefreshEnd;
  } else if (e.event_type.namespace_index == 0 && type_number && *type_number == kOverflowType) {
    e.kind = EventKind::Overflow;
  } else {
    e.kind = e.condition_id ? EventKind::Condition : EventKind::Event;
  }
  return e;
}

// Needs e.condition_id to be set. It copies rather than moves, because log_entry_of takes its
// fields from the same event afterwards.
ConditionRecord condition_of(const ReadEvent& e, SubId sub, const MergeClock& clock) {
  ConditionRecord c;
  c.time = e.time;
  c.high_limit = e.high_limit;
  c.source_name = e.source_name;
  c.condition_name = e.condition_name;
  c.message = e.message;
  c.event_id = e.event_id;
  c.comment = e.comment;
  c.client_user_id = e.client_user_id;
  c.condition_id = *e.condition_id;
  c.event_type = e.event_type;
  c.source_node = e.source_node;
  c.input_node = e.input_node;
  c.received_at = clock.mono;
  c.received_wall = clock.wall;
  c.sub = sub;
  c.severity = e.severity;
  c.reported = true;
  c.enabled = e.enabled;
  c.active = e.active;
  c.acked = e.acked;
  c.confirmed = e.confirmed;
  c.retain = e.retain;
  return c;
}

EventRecord log_entry_of(ReadEvent&& e, SubId sub, const MergeClock& clock) {
  EventRecord r;
  r.time = e.time;
  r.event_id = std::move(e.event_id);
  r.source_name = std::move(e.source_name);
  r.message = std::move(e.message);
  r.comment = std::move(e.comment);
  r.client_user_id = std::move(e.client_user_id);
  r.event_type = std::move(e.event_type);
  r.source_node = std::move(e.source_node);
  r.condition_id = std::move(e.condition_id);
  r.received_at = clock.mono;
  r.received_wall = clock.wall;
  r.sub = sub;
  r.severity = e.severity;
  r.active = e.active;
  r.acked = e.acked;
  r.confirmed = e.confirmed;
  r.retain = e.retain;
  r.kind = e.kind;
  return r;
}

// One event made ready for the list and the log before the lock is taken: under it only moves
// and index steps are left.
struct PreparedEvent {
  EventKind kind = EventKind::Event;
  std::optional<ConditionRecord> condition;  // a condition event's new record
  EventRecord log;
};

std::vector<PreparedEvent> prepare(const EventBatch& batch, SubId sub, std::span<const EventField> requested,
                                   std::span<const EventField> accepted, const MergeClock& clock) {
  std::vector<PreparedEvent> out;
  out.reserve(batch.size());
  for (const auto& values : batch) {
    auto e = read_event(values, requested, accepted);
    PreparedEvent p;
    p.kind = e.kind;
    // Must come before log_entry_of, which empties the strings and ids of e.
    if (e.kind == EventKind::Condition) p.condition = condition_of(e, sub, clock);
    p.log = log_entry_of(std::move(e), sub, clock);
    out.push_back(std::move(p));
  }
  return out;
}

// The totals whose change makes handle_event_batch wake the engine even for a connection outside
// the wake set.
struct Counts {
  std::size_t conditions = 0, active = 0, unacked = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};
Counts count(const ConnectionRecord& rec) {
  return Counts{rec.conditions.size(), rec.conditions.active(), rec.conditions.unacked()};
}

EventSubscriptionRecord* find_event_subscription(ConnectionRecord& rec, SubId sub) {
  for (auto& e : rec.event_subscriptions) {
    if (e.sub == sub) return &e;
  }
  return nullptr;
}

// events_lost counts occasions, not events, as the number dropped is not known here. The wish for
// a refresh is kept twice: in the record until a refresh ends whole, and in news for the caller of
// this batch.
void note_loss(EventSubscriptionRecord& es, const MergeClock& clock, BatchNews& news) {
  ++es.events_lost;
  es.events_lost_wall = clock.wall;
  es.refresh_wanted = true;
  news.refresh_wanted = true;
}

// `number`: unique on the connection for as long as it lives, so that a subscription made again
// after a reconnect never meets the marks its conditions kept from a refresh of the old one.
void apply_refresh_start(EventSubscriptionRecord& es, std::uint64_t number, const MergeClock& clock) {
  // A start that arrives while a refresh is open replaces its number, so conditions marked only by
  // the earlier one go at the next end unless they are reported again.
  es.refresh_number = number;
  es.refresh_open = true;
  es.refresh_cut = false;
  es.refresh_reported = 0;
  es.dropped_at_limit = 0;
  es.refresh_progress_at = clock.mono;
  es.refresh_state = RefreshState::Running;
}

void apply_condition(ConnectionRecord& rec, EventSubscriptionRecord* es, ConditionRecord&& c, std::uint64_t stamp,
                     const MergeClock& clock) {
  c.stamp = stamp;
  // Live events that arrive while a refresh is open are marked like reported ones, so the
  // refresh's end keeps them too.
  if (es && es->refresh_open) {
    c.refresh = es->refresh_number;
    es->refresh_progress_at = clock.mono;
    if (c.retain != TriState::False) ++es->refresh_reported;
  }
  // Only an explicit False removes the condition; with Unknown it is kept and counted as reported.
  if (c.retain == TriState::False) {
    rec.conditions.erase(c.condition_id);
    return;
  }
  auto put = rec.conditions.put(std::move(c));
  if (!put.dropped) return;
  // The record pushed out may belong to another subscription of this connection, and the drop is
  // counted there.
  auto* owner = find_event_subscription(rec, put.dropped->sub);
  if (!owner) return;
  // Pushed out during its subscription's refresh before the refresh reported it: either the
  // refresh reports it yet, and then it pushes out another in its turn, or it goes at the
  // refresh's end anyway. Counted, it would be left out twice.
  if (owner->refresh_open && put.dropped->refresh != owner->refresh_number) return;
  ++owner->dropped_at_limit;
}

// A RefreshEnd closes the refresh its RefreshStart opened: the subscription's conditions it did
// not report are no longer retained. Without its start (the server dropped it) nothing is known
// of what the refresh reported, so the list stays as it is and a refresh is asked for.
void apply_refresh_end(ConnectionRecord& rec, EventSubscriptionRecord& es, const MergeClock& clock, BatchNews& news) {
  if (!es.refresh_open) {
    // After an overflow event that cut it, this end tells of no further loss.
    if (!std::exchange(es.refresh_cut, false)) note_loss(es, clock, news);
    return;
  }
  const auto sub = es.sub;
  const auto number = es.refresh_number;
  // Each held record has exactly one mark, so equal tallies mean that nothing is stale and the
  // walk is skipped. With 5 held and 3 marked, the other 2 are erased.
  if (rec.conditions.held_of(sub) != rec.conditions.marked(sub, number)) {
    rec.conditions.erase_if([&](const ConditionRecord& c) { return c.sub == sub && c.refresh != number; });
  }
  es.refresh_open = false;
  es.refresh_wanted = false;
  // Taken from what the refresh reported, not from the list, so conditions pushed out at the limit
  // are still included.
  es.retained_count = es.refresh_reported;
  es.refresh_state = RefreshState::Done;
  es.refresh_tries = 0;
  es.refresh_retry = RefreshRetry::None;
  es.refresh_problem.clear();
  news.refresh_ended = true;
}

// The server dropped events before this one: a refresh still open lost part of what it reported,
// and the RefreshEnd of one whose start was dropped tells of the same loss.
void apply_overflow(EventSubscriptionRecord& es, const MergeClock& clock, BatchNews& news) {
  note_loss(es, clock, news);
  // Closing the refresh here keeps its RefreshEnd from erasing conditions whose reports were among
  // the dropped events. With refresh_cut set, that end adds no second loss; the next start clears
  // the flag.
  es.refresh_open = false;
  es.refresh_cut = true;
}

}  // namespace

// Yields a null node id as it stands; present_node is the one that filters it out.
std::optional<NodeId> value_as_node_id(const EngineValue& v) {
  const auto* s = v.scalar();
  if (!s) return std::nullopt;
  if (const auto* n = std::get_if<NodeId>(&s->base())) return *n;
  return std::nullopt;
}

// When the connection has no record any more, the batch is dropped and the news stays empty,
// though the revision still moves on.
BatchNews handle_event_batch(EngineShared& shared, ConnId conn, SubId sub, std::span<const EventField> requested,
                             std::span<const EventField> accepted, const EventBatch& batch, const MergeClock& clock) {
  auto prepared = prepare(batch, sub, requested, accepted, clock);
  BatchNews news;
  bool counts_changed = false;
  {
    std::unique_lock lock(shared.mutex);
    auto stamp = ++shared.revision;
    if (auto* rec = shared.find_record(conn)) {
      auto before = count(*rec);
      auto capacity = std::max<std::size_t>(shared.event_limit, 1);
      // The batch's stamp is the engine's own and never repeats: it numbers the batch's starts.
      std::uint64_t starts = 0;
      for (auto& p : prepared) {
        auto* es = find_event_subscription(*rec, sub);
        switch (p.kind) {
          case EventKind::RefreshStart:
            // The low 24 bits tell apart the starts of one batch: with stamp 5 the first start
            // gets 83886080 and the second 83886081.
            if (es) apply_refresh_start(*es, (stamp << 24) | (starts++ & 0xFFFFFF), clock);
            break;
          case EventKind::Condition: apply_condition(*rec, es, std::move(*p.condition), stamp, clock); break;
          case EventKind::RefreshEnd:
            if (es) apply_refresh_end(*rec, *es, clock, news);
            break;
          case EventKind::Overflow:
            if (es) apply_overflow(*es, clock, news);
            break;
          case EventKind::Event: break;
        }
        // Overflow and refresh events are counted and logged like the others.
        if (es) ++es->events_received;
        while (rec->events.size() >= capacity) rec->events.pop_front();
        // Room is made before the push, so the log never exceeds capacity, and the minimum of 1
        // keeps pop_front from running on an empty log.
        rec->events.push_back(std::move(p.log));
        ++rec->events_total;
      }
      rec->alarms_stamp = stamp;
      rec->revision = stamp;
      counts_changed = count(*rec) != before;
    }
  }
  // The records are freed outside the lock.
  prepared.clear();
  // Changed totals wake the engine at once. Otherwise it is woken only if no wake set is given or
  // the set names this connection; a message that merely replaces a condition's text can thus
  // wait.
  bool wake = counts_changed;
  if (!wake) {
    std::lock_guard lock(shared.wake_set_mutex);
    wake = !shared.event_wake_set || shared.event_wake_set->contains(conn);
  }
  if (wake) shared.notify();
  return news;
}

// One lost message counts once in lost_messages and once in events_lost, however many events it
// held. It is treated as an overflow, so an open refresh is cut and its end will not remove
// conditions.
BatchNews handle_lost_events(EngineShared& shared, ConnId conn, SubId sub, const MergeClock& clock) {
  BatchNews news;
  {
    std::unique_lock lock(shared.mutex);
    auto stamp = ++shared.revision;
    if (auto* rec = shared.find_record(conn)) {
      if (auto* es = find_event_subscription(*rec, sub)) {
        ++es->lost_messages;
        apply_overflow(*es, clock, news);
      }
      rec->alarms_stamp = stamp;
      rec->revision = stamp;
    }
  }
  shared.notify();
  return news;
}

}  // namespace opc_engine::detail
