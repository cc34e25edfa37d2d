#include "alarms/events.hpp"

#include <algorithm>

namespace opc_engine::detail {

namespace {

constexpr std::uint32_t kRefreshStartType = 2787;
constexpr std::uint32_t kRefreshEndType = 2788;

const EngineScalar* scalar_of(const EngineValue* v) { return v ? v->scalar() : nullptr; }

bool is_null_node(const NodeId& n) {
  if (n.namespace_index != 0) return false;
  const auto* numeric = std::get_if<std::uint32_t>(&n.identifier);
  return numeric && *numeric == 0;
}

std::string text_of(const EngineValue* v) {
  const auto* s = scalar_of(v);
  if (!s) return {};
  if (const auto* str = std::get_if<std::optional<std::string>>(&s->base())) return str->value_or(std::string());
  if (const auto* q = std::get_if<opc_core::QualifiedName>(&s->base())) return q->name.value_or(std::string());
  if (const auto* l = std::get_if<opc_core::LocalizedText>(&s->base())) return l->text.value_or(std::string());
  return {};
}

TriState tri_of(const EngineValue* v) {
  const auto* s = scalar_of(v);
  if (!s) return TriState::Unknown;
  if (const auto* b = std::get_if<bool>(&s->base())) return *b ? TriState::True : TriState::False;
  return TriState::Unknown;
}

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
  auto names = values.size() == requested.size() ? requested : accepted;
  auto field = [&](EventField code) -> const EngineValue* {
    auto it = std::find(names.begin(), names.end(), code);
    if (it == names.end()) return nullptr;
    auto pos = static_cast<std::size_t>(it - names.begin());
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
  const auto* type_number = std::get_if<std::uint32_t>(&e.event_type.identifier);
  if (e.event_type.namespace_index == 0 && type_number && *type_number == kRefreshStartType) {
    e.kind = EventKind::RefreshStart;
  } else if (e.event_type.namespace_index == 0 && type_number && *type_number == kRefreshEndType) {
    e.kind = EventKind::RefreshEnd;
  } else {
    e.kind = e.condition_id ? EventKind::Condition : EventKind::Event;
  }
  return e;
}

ConditionRecord condition_of(const ReadEvent& e, SubId sub, const MergeClock& clock, std::uint64_t stamp) {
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
  c.stamp = stamp;
  c.sub = sub;
  c.severity = e.severity;
  c.reported = true;
  c.enabled = e.enabled;
  c.active = e.active;
  c.acked = e.acked;
  c.confirmed = e.confirmed;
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

struct Counts {
  std::size_t conditions = 0, active = 0, unacked = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};
Counts count(const ConnectionRecord& rec) {
  Counts c;
  c.conditions = rec.conditions.size();
  for (const auto& r : rec.conditions) {
    if (r.active == TriState::True) ++c.active;
    if (r.acked == TriState::False) ++c.unacked;
  }
  return c;
}

EventSubscriptionRecord* find_event_subscription(ConnectionRecord& rec, SubId sub) {
  for (auto& e : rec.event_subscriptions) {
    if (e.sub == sub) return &e;
  }
  return nullptr;
}

void apply_condition(ConnectionRecord& rec, const ReadEvent& e, SubId sub, const MergeClock& clock,
                     std::uint64_t stamp) {
  const auto& id = *e.condition_id;
  if (auto set = rec.refresh_sets.find(sub); set != rec.refresh_sets.end() && set->second.size() < rec.condition_limit) {
    set->second.insert(id);
  }
  if (e.retain == TriState::False) {
    std::erase_if(rec.conditions, [&](const ConditionRecord& c) { return c.condition_id == id; });
    return;
  }
  auto it = std::find_if(rec.conditions.begin(), rec.conditions.end(),
                         [&](const ConditionRecord& c) { return c.condition_id == id; });
  if (it != rec.conditions.end()) {
    *it = condition_of(e, sub, clock, stamp);
    return;
  }
  if (!rec.conditions.empty() && rec.conditions.size() >= rec.condition_limit) {
    auto oldest = std::min_element(rec.conditions.begin(), rec.conditions.end(),
                                   [](const auto& a, const auto& b) { return a.received_at < b.received_at; });
    rec.conditions.erase(oldest);
  }
  rec.conditions.push_back(condition_of(e, sub, clock, stamp));
}

void apply_refresh_end(ConnectionRecord& rec, SubId sub) {
  ConditionIdSet reported;
  if (auto node = rec.refresh_sets.extract(sub)) reported = std::move(node.mapped());
  std::erase_if(rec.conditions,
                [&](const ConditionRecord& c) { return c.sub == sub && !reported.contains(c.condition_id); });
  if (auto* es = find_event_subscription(rec, sub)) {
    es->retained_count = static_cast<std::uint64_t>(
        std::count_if(rec.conditions.begin(), rec.conditions.end(), [&](const auto& c) { return c.sub == sub; }));
    es->refresh_state = RefreshState::Done;
  }
}

}  // namespace

std::optional<NodeId> value_as_node_id(const EngineValue& v) {
  const auto* s = v.scalar();
  if (!s) return std::nullopt;
  if (const auto* n = std::get_if<NodeId>(&s->base())) return *n;
  return std::nullopt;
}

void handle_event_batch(EngineShared& shared, ConnId conn, SubId sub, std::span<const EventField> requested,
                        std::span<const EventField> accepted, const EventBatch& batch, const MergeClock& clock) {
  bool counts_changed = false;
  {
    std::unique_lock lock(shared.mutex);
    auto stamp = ++shared.revision;
    if (auto* rec = shared.find_record(conn)) {
      auto before = count(*rec);
      auto capacity = std::max<std::size_t>(shared.event_limit, 1);
      for (const auto& values : batch) {
        auto e = read_event(values, requested, accepted);
        switch (e.kind) {
          case EventKind::RefreshStart:
            if (auto* es = find_event_subscription(*rec, sub)) es->refresh_state = RefreshState::Running;
            rec->refresh_sets[sub] = ConditionIdSet{};
            break;
          case EventKind::Condition: apply_condition(*rec, e, sub, clock, stamp); break;
          case EventKind::RefreshEnd: apply_refresh_end(*rec, sub); break;
          case EventKind::Event: break;
        }
        if (auto* es = find_event_subscription(*rec, sub)) ++es->events_received;
        while (rec->events.size() >= capacity) rec->events.pop_front();
        rec->events.push_back(log_entry_of(std::move(e), sub, clock));
        ++rec->events_total;
      }
      rec->alarms_stamp = stamp;
      rec->revision = stamp;
      counts_changed = count(*rec) != before;
    }
  }
  bool wake = counts_changed;
  if (!wake) {
    std::lock_guard lock(shared.wake_set_mutex);
    wake = !shared.event_wake_set || shared.event_wake_set->contains(conn);
  }
  if (wake) shared.notify();
}

}  // namespace opc_engine::detail
