/*
 * Turns the engine's record of a connection's events and conditions into the rows, labels and
 * notices that the alarms page shows. On the main path, alarms_state_from_record builds the rows,
 * taking unchanged ones from the caller's AlarmsRowCache, and then copies the state of the
 * subscription and its refresh. fixture_alarms_state fills the same AlarmsState from canned data,
 * so the text functions serve both. Further functions shape one row for the inspector and for the
 * request behind Acknowledge or Confirm. Nothing here sends anything or changes an engine record.
 */
#include "lumvar/app/shell/alarms/model.hpp"
#include "lumvar/app/shell/alarms/condition_inspector.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lumvar/app/shell/fixture_view.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/history/utc_time.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"
#include "opc_core/value_text.hpp"
#include "ui_kit/format.hpp"
#include "ui_kit/palette.hpp"

namespace lumvar::app::shell::alarms {

namespace {

// Whole milliseconds since the clock's epoch; a time before the epoch gives 0.
std::int64_t wall_ms(opc_engine::FeatureWallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns < 0) return 0;
  return ns / 1'000'000;
}

// "10,000": a count as the page writes it.
std::string count_text(std::uint64_t n) {
  std::string out;
  ui_kit::format_axis_value(out, 0, static_cast<double>(n));
  return out;
}

// Prefers the event's own time. When that is missing or has no positive tick count, the time of
// receipt stands in, so the row still has a usable time.
std::int64_t event_time_ms(const std::optional<opc_core::DateTime>& time, opc_engine::FeatureWallTime received) {
  if (time && time->ticks > 0) return opc_core::ticks_to_unix_ms(time->ticks);
  return wall_ms(received);
}

// Ids in namespace 0, kept as decimal text because event_type_name compares them with
// std::to_string. The table is scanned from the top and no id occurs twice, so the order of rows
// does not matter.
const char* kEventTypes[][2] = {
    {"2041", "BaseEventType"},
    {"2130", "SystemEventType"},
    {"2782", "ConditionType"},
    {"2787", "RefreshStartEventType"},
    {"2788", "RefreshEndEventType"},
    {"2789", "RefreshRequiredEventType"},
    {"2881", "AcknowledgeableConditionType"},
    {"2915", "AlarmConditionType"},
    {"3035", "EventQueueOverflowEventType"},
    {"2955", "LimitAlarmType"},
    {"9341", "ExclusiveLimitAlarmType"},
    {"9482", "ExclusiveLevelAlarmType"},
    {"9623", "ExclusiveRateOfChangeAlarmType"},
    {"9764", "ExclusiveDeviationAlarmType"},
    {"9906", "NonExclusiveLimitAlarmType"},
    {"10060", "NonExclusiveLevelAlarmType"},
    {"10523", "DiscreteAlarmType"},
    {"10637", "OffNormalAlarmType"},
    {"10751", "TripAlarmType"},
};

// Indexed by the value of EventField in clause_name, so the rows must keep the enum's order. A new
// field needs its row at the matching position, or the clauses after it get wrong names.
constexpr ClauseName kClauses[] = {
    {"EventId", "BaseEventType"},          {"EventType", "BaseEventType"},
    {"SourceNode", "BaseEventType"},       {"SourceName", "BaseEventType"},
    {"Time", "BaseEventType"},             {"ReceiveTime", "BaseEventType"},
    {"Message", "BaseEventType"},          {"Severity", "BaseEventType"},
    {"ConditionId", "ConditionType"},      {"ConditionName", "ConditionType"},
    {"Retain", "ConditionType"},           {"EnabledState/Id", "ConditionType"},
    {"ActiveState/Id", "AlarmConditionType"}, {"AckedState/Id", "AcknowledgeableConditionType"},
    {"ConfirmedState/Id", "AcknowledgeableConditionType"}, {"Comment", "ConditionType"},
    {"ClientUserId", "ConditionType"},     {"InputNode", "AlarmConditionType"},
    {"HighLimit", "LimitAlarmType"},
};

}  // namespace

std::string node_text(const NodeId& id) { return opc_core::fmt_node_id_text(id); }

// Names are known only for numeric ids in namespace 0: 2915 gives "AlarmConditionType". A type
// from another namespace, or one the table does not list, is shown as node id text.
std::string event_type_name(const NodeId& type) {
  if (type.namespace_index == 0) {
    if (const auto* n = std::get_if<std::uint32_t>(&type.identifier)) {
      const std::string key = std::to_string(*n);
      for (const auto& row : kEventTypes) {
        if (key == row[0]) return row[1];
      }
    }
  }
  return node_text(type);
}

// Builds an event row; the state text is filled in for conditions alone. An active condition
// acknowledged by user op1 reads "Active · Acked by op1". A state that is Unknown adds no part,
// and neither does a confirmed state of False.
EventRow condition_state_text(const opc_engine::EventRecord& e) {
  EventRow row;
  row.time_ms = event_time_ms(e.time, e.received_wall);
  row.source = e.source_name;
  row.message = e.message;
  row.event_type = event_type_name(e.event_type);
  row.severity = e.severity;
  row.kind = e.kind;
  if (e.kind != EventKind::Condition) return row;
  std::vector<std::string> parts;
  if (e.active == TriState::True) parts.emplace_back("Active");
  if (e.active == TriState::False) parts.emplace_back("Inactive");
  if (e.acked == TriState::False) parts.emplace_back("Unacked");
  if (e.acked == TriState::True) parts.push_back(e.client_user_id.empty() ? "Acked" : "Acked by " + e.client_user_id);
  if (e.confirmed == TriState::True) parts.emplace_back("Confirmed");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) row.state += " \xC2\xB7 ";
    row.state += parts[i];
  }
  return row;
}

// Two lowercase hex digits for each byte, padded with zero: the bytes 0x0A 0xFF give "0aff".
std::string event_id_text(const opc_core::Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Builds a table row from fixture fields. Both ids become string ids in namespace 2, and the
// condition's name is what follows the last dot, so "Tank1.High" gives "High" and an id without a
// dot is used whole. Such a row is unconfirmed and retained, whatever the arguments.
ConditionRow make_canned_condition(std::string_view condition_id, std::string_view source_name,
                                   std::string_view source_node, std::string_view type_name, std::uint16_t severity,
                                   bool active, bool acked, std::int64_t time_ms, std::string_view message,
                                   std::string_view event_id_hex) {
  ConditionRow r;
  r.condition_id = NodeId{2, std::string(condition_id)};
  r.source_node = node_text(NodeId{2, std::string(source_node)});
  const auto dot = condition_id.rfind('.');
  r.condition_name = std::string(dot == std::string_view::npos ? condition_id : condition_id.substr(dot + 1));
  // Reads at most 16 hex digits, so 8 bytes. An odd digit at the end is left out, and a pair that
  // does not parse is skipped without stopping the loop.
  for (std::size_t i = 0; i + 2 <= event_id_hex.size() && i < 16; i += 2) {
    std::string_view pair = event_id_hex.substr(i, 2);
    // from_chars does not accept a plus sign, so one is stripped: "+5" is read as 5.
    if (pair[0] == '+') pair.remove_prefix(1);
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(pair.data(), pair.data() + pair.size(), v, 16);
    if (ec == std::errc() && ptr == pair.data() + pair.size()) r.event_id.push_back(static_cast<std::uint8_t>(v));
  }
  r.source_name = std::string(source_name);
  r.type_name = std::string(type_name);
  r.message = std::string(message);
  r.severity = severity;
  r.time_ms = time_ms;
  r.active = active ? TriState::True : TriState::False;
  r.acked = acked ? TriState::True : TriState::False;
  r.confirmed = TriState::False;
  r.retain = TriState::True;
  return r;
}

// The limits belong to the upper band: 799 is still band 2, 800 is band 3.
std::uint8_t severity_band(std::uint16_t s) {
  if (s >= 800) return 3;
  if (s >= 600) return 2;
  if (s >= 400) return 1;
  return 0;
}

// Takes 15% of each channel and packs red into the top byte and alpha into the lowest. Scaling
// alpha along with the colour keeps a premultiplied colour premultiplied. A channel of 255 becomes
// 38, rounded from 38.25.
std::uint32_t chip_fill_channels(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  auto m = [](std::uint8_t c) { return static_cast<std::uint32_t>(std::lround(c * 0.15)); };
  return m(r) << 24 | m(g) << 16 | m(b) << 8 | m(a);
}

// An empty list means that there is no filter, not one that matches nothing. Two types A and B
// read "OfType A or B".
std::string where_text(const std::vector<std::string>& of_types) {
  if (of_types.empty()) return "no where clause: every event";
  std::string out = "OfType ";
  for (std::size_t i = 0; i < of_types.size(); ++i) {
    if (i) out += " or ";
    out += of_types[i];
  }
  return out;
}

std::string clause_chip_text(std::size_t index, const SelectClauseResult& c) {
  if (c.refusal) return fmt::format("{}: {} ({})", index, c.name, *c.refusal);
  return fmt::format("{}: {}", index, c.name);
}

std::string clause_tooltip(const SelectClauseResult& c) {
  if (c.refusal) return fmt::format("{} on {}: the server refused it", c.name, c.type_name);
  return fmt::format("{} on {}", c.name, c.type_name);
}

// The reason for a retry is told only while the refresh is asked; once it runs or has ended, the
// text gives that state alone.
std::string refresh_status_text(const RefreshView& r) {
  switch (r.kind) {
    case RefreshView::Kind::Idle: return "";
    case RefreshView::Kind::Asked:
      if (r.retry == opc_engine::RefreshRetry::EventsLost) return "ConditionRefresh asked again: the server dropped events";
      if (r.retry == opc_engine::RefreshRetry::NoEnd) return "ConditionRefresh asked again: the last one did not end";
      return "ConditionRefresh asked";
    case RefreshView::Kind::Running: return "ConditionRefresh running";
    case RefreshView::Kind::Done: return fmt::format("ConditionRefresh done \xC2\xB7 {} retained", count_text(r.retained));
    case RefreshView::Kind::Failed: return "ConditionRefresh " + r.status_label;
  }
  return "";
}

// Empty when nothing was lost. The count is added from the second loss on, as the time alone tells
// of a single one.
std::string events_lost_text(const RefreshView& r) {
  if (r.events_lost == 0) return "";
  std::string out = "the server dropped events at " + format_clock_time(r.events_lost_ms);
  if (r.events_lost > 1) out += fmt::format(" ({} times)", count_text(r.events_lost));
  return out;
}

// Only a failed refresh gives a notice. A problem text wins over the status label when both are
// set.
std::optional<AlarmsNotice> refresh_notice(const RefreshView& r) {
  if (r.kind != RefreshView::Kind::Failed) return std::nullopt;
  if (!r.problem.empty()) {
    return AlarmsNotice{"ConditionRefresh did not complete.",
                        r.problem + ". The conditions below are what the events told so far; ConditionRefresh asks again."};
  }
  return AlarmsNotice{"ConditionRefresh failed.",
                      "The server answered " + r.status_label + ". The conditions below are what the events told so far."};
}

// Appears from the first condition left out, and the verb follows the number: 1 gives "1 more that
// the server reported was left out", 2 gives "were".
std::optional<AlarmsNotice> limit_notice(const RefreshView& r) {
  if (r.left_out == 0) return std::nullopt;
  return AlarmsNotice{fmt::format("The list holds its limit of {} conditions.", count_text(r.limit)),
                      fmt::format("{} more that the server reported {} left out, those of lowest severity first.",
                                  count_text(r.left_out), r.left_out == 1 ? "was" : "were")};
}

// An Unknown state adds to neither figure, and a row that is both active and unacknowledged adds
// to both, so the two do not sum to the number of rows.
std::string condition_summary(const std::vector<std::shared_ptr<const ConditionRow>>& rows) {
  std::size_t u = 0, a = 0;
  for (const auto& r : rows) {
    u += r->acked == TriState::False ? 1 : 0;
    a += r->active == TriState::True ? 1 : 0;
  }
  return fmt::format("{} unacknowledged \xC2\xB7 {} active", u, a);
}

// Empty while each event counted still has its row. With 500 rows out of 1200 it ends in "the last
// 500 of 1200".
std::string events_tail(std::size_t rows, std::uint64_t total) {
  if (rows >= total) return "";
  return fmt::format(" \xC2\xB7 the last {} of {}", rows, total);
}

// A field beyond the table gets the name "?" in place of a read past its end.
ClauseName clause_name(opc_engine::EventField field) {
  const auto i = static_cast<std::size_t>(field);
  return i < std::size(kClauses) ? kClauses[i] : ClauseName{"?", "BaseEventType"};
}

namespace {

// Copies the record's fields, with node ids and the type turned into text. A missing source node
// becomes empty text while a missing input node stays unset, which condition_fields relies on to
// leave that line out.
ConditionRow row_of(const opc_engine::ConditionRecord& c) {
  ConditionRow row;
  row.condition_id = c.condition_id;
  row.source_name = c.source_name;
  row.source_node = c.source_node ? node_text(*c.source_node) : "";
  row.condition_name = c.condition_name;
  row.type_name = event_type_name(c.event_type);
  row.message = c.message;
  row.event_id = c.event_id;
  row.comment = c.comment;
  row.client_user = c.client_user_id;
  if (c.input_node) row.input_node = node_text(*c.input_node);
  row.high_limit = c.high_limit;
  row.time_ms = event_time_ms(c.time, c.received_wall);
  row.severity = c.severity;
  row.active = c.active;
  row.acked = c.acked;
  row.confirmed = c.confirmed;
  row.retain = c.retain;
  return row;
}

// Fills the list in the record's order. A row is reused while its condition's stamp is unchanged,
// so the same shared row serves one build after another. The cache is then replaced by the rows
// just used, which drops those of conditions that have left the record.
void condition_rows(const opc_engine::ConnectionRecord& rec, AlarmsRowCache& cache, AlarmsState& s) {
  s.conditions.reserve(rec.conditions.size());
  decltype(cache.conditions) kept;
  kept.reserve(rec.conditions.size());
  for (const auto& c : rec.conditions) {
    std::shared_ptr<const ConditionRow> row;
    if (auto it = cache.conditions.find(c.condition_id); it != cache.conditions.end() && it->second.first == c.stamp) {
      // Takes the row out of the old map, which is replaced as a whole below. This relies on each
      // ConditionId occurring once in the record: a second match would find a null pointer.
      row = std::move(it->second.second);
    } else {
      row = std::make_shared<const ConditionRow>(row_of(c));
    }
    // Must come before the move on the next line. The state and the cache then share one row,
    // which is const and so cannot change under either.
    s.conditions.push_back(row);
    kept.emplace(c.condition_id, std::pair{c.stamp, std::move(row)});
  }
  cache.conditions = std::move(kept);
}

void event_rows(const opc_engine::ConnectionRecord& rec, AlarmsRowCache& cache, AlarmsState& s) {
  // Events are numbered in order of arrival, and the record keeps those from first up to
  // events_total. The cache ends at events_end, so only later events need new rows. With a total
  // of 1200 and 500 kept, first is 700, and a cache ending at 1190 gets rows for 1190 to 1199. The
  // total must not be below the number kept, or the subtraction wraps.
  const std::uint64_t first = rec.events_total - rec.events.size();
  // An end beyond the total cannot belong to this count, and an end before first leaves a gap of
  // events that are no longer kept. Either way the rows are built again from first.
  if (cache.events_end > rec.events_total || cache.events_end < first) {
    cache.events.clear();
    cache.events_end = first;
  }
  while (!cache.events.empty() && cache.events_end - cache.events.size() < first) cache.events.pop_front();
  // events_end is at least first by now, so seq - first cannot wrap, and it stays below the number
  // of events kept.
  for (std::uint64_t seq = cache.events_end; seq < rec.events_total; ++seq) {
    cache.events.push_back(std::make_shared<const EventRow>(condition_state_text(rec.events[seq - first])));
  }
  cache.events_end = rec.events_total;
  // The page gets the newest event first; the cache stays oldest first, so it is trimmed at the
  // front and extended at the back.
  s.events.assign(cache.events.rbegin(), cache.events.rend());
}

}  // namespace

// Describes the first event subscription and ignores any others; without one it returns nothing. A
// null cache means that all rows are built anew. A cache that is passed must hold rows of this
// same connection, which connection_alarms sees to by clearing it when the ConnId changes.
std::optional<AlarmsState> alarms_state_from_record(const opc_engine::ConnectionRecord& rec, AlarmsRowCache* cache) {
  if (rec.event_subscriptions.empty()) return std::nullopt;
  const auto& sub = rec.event_subscriptions.front();
  AlarmsState s;
  AlarmsRowCache fresh;
  condition_rows(rec, cache ? *cache : fresh, s);
  event_rows(rec, cache ? *cache : fresh, s);
  s.notifier = node_text(sub.notifier);
  // The node's display name, when the record has one, replaces this below. Otherwise node 2253 is
  // called "Server" and any other notifier goes by its id.
  s.notifier_name = sub.notifier == NodeId{0, std::uint32_t{2253}} ? "Server" : s.notifier;
  if (auto n = rec.nodes.find(sub.notifier); n != rec.nodes.end() && n->second.display_name.text) {
    s.notifier_name = *n->second.display_name.text;
  }
  for (std::size_t i = 0; i < sub.fields.size(); ++i) {
    const ClauseName n = clause_name(sub.fields[i]);
    SelectClauseResult r{std::string(n.name), std::string(n.type_name), std::nullopt};
    // Results are matched to fields by position, and a field without a result counts as accepted.
    // The top bit marks a Bad status, so an Uncertain one is not shown as a refusal.
    if (i < sub.select_results.size() && (sub.select_results[i].code & 0x8000'0000u)) {
      r.refusal = opc_core::status_code_label(sub.select_results[i].code);
    }
    s.select_clauses.push_back(std::move(r));
  }
  for (const auto& t : sub.of_types) s.of_types.push_back(event_type_name(t));
  switch (sub.state) {
    case opc_engine::LifecycleState::Pending: s.subscription_state = SubscriptionState::Pending; break;
    case opc_engine::LifecycleState::Active: s.subscription_state = SubscriptionState::Active; break;
    case opc_engine::LifecycleState::Failed:
      s.subscription_state = SubscriptionState::Refused;
      s.refusal_label = opc_core::status_code_label(sub.failure_status.code);
      break;
  }
  s.recreation_refusals = sub.recreation_failures;
  s.silent_since = sub.silent_since;
  // The publishing interval times the keep-alive count, which is how long a quiet subscription may
  // go without a message. The requested interval stands in while no revised one is known, and a
  // count of 0 is raised to 1: 500 ms with a count of 10 gives 5000, with 0 it gives 500.
  s.keep_alive_ms = sub.revised_publishing_ms.value_or(sub.requested_publishing_ms) *
                    std::max<std::uint32_t>(sub.revised_keep_alive_count, 1);
  // The subscription is Active although attempts to create it again were refused, so the label
  // tells of the recreation. Testing the state keeps the label that the Failed case has set.
  if (sub.recreation_failures > 0 && sub.state == opc_engine::LifecycleState::Active) {
    s.refusal_label = opc_core::status_code_label(sub.recreation_status.code);
  }
  // A subscription can still be marked Active in the record after its connection has closed or
  // failed, so Ended is derived from the connection's state.
  if (s.subscription_state == SubscriptionState::Active &&
      (rec.state == opc_engine::ConnState::Closed || rec.state == opc_engine::ConnState::Failed)) {
    s.subscription_state = SubscriptionState::Ended;
  }
  using R = opc_engine::RefreshState;
  // The retained count is copied for Done alone and the status label for Failed alone; in the
  // other states both keep their defaults.
  switch (sub.refresh_state) {
    case R::Idle: s.refresh.kind = RefreshView::Kind::Idle; break;
    case R::Requested: s.refresh.kind = RefreshView::Kind::Asked; break;
    case R::Running: s.refresh.kind = RefreshView::Kind::Running; break;
    case R::Done:
      s.refresh.kind = RefreshView::Kind::Done;
      s.refresh.retained = sub.retained_count;
      break;
    case R::Failed:
      s.refresh.kind = RefreshView::Kind::Failed;
      s.refresh.status_label = opc_core::status_code_label(sub.refresh_status.code);
      break;
  }
  s.refresh.retry = sub.refresh_retry;
  s.refresh.problem = sub.refresh_problem;
  s.refresh.events_lost = sub.events_lost;
  if (sub.events_lost_wall) s.refresh.events_lost_ms = wall_ms(*sub.events_lost_wall);
  s.refresh.left_out = sub.dropped_at_limit;
  s.refresh.limit = rec.conditions.limit();
  s.subscription_id = sub.server_subscription_id.value_or(0);
  // The larger of the two counts, so the total is never below the number of event rows that
  // events_tail compares it with.
  s.total_received = std::max<std::uint64_t>(sub.events_received, rec.events_total);
  return s;
}

// Builds the state that a fixture run shows, as a subscription that is Active with its refresh
// done. The canned workspace must hold at least one alarms entry, since front() on an empty list
// is undefined.
AlarmsState fixture_alarms_state() {
  AlarmsState s;
  const store::CannedAlarms& canned = canned_workspace().alarms.front();
  for (const auto& c : canned.conditions) {
    // The prefix is cut off by its length of 7 without being compared, so each canned source node
    // must start with "ns=2;s=". substr throws on a text shorter than that.
    ConditionRow row = make_canned_condition(c.condition, c.source_name,
                                             std::string_view(c.source_node).substr(std::string_view("ns=2;s=").size()),
                                             c.type_name, c.severity, c.active, c.acked, c.time_ms, c.message,
                                             c.event_id_hex);
    row.comment = c.comment;
    row.client_user = c.acked_by;
    row.high_limit = c.limit;
    s.conditions.push_back(std::make_shared<const ConditionRow>(std::move(row)));
  }
  for (const auto& e : canned.events) {
    // The values are matched to EventRow's members by position, and the kind is cast unchecked, so
    // the canned number must be a valid EventKind.
    s.events.push_back(std::make_shared<const EventRow>(EventRow{e.source, e.type_name, e.message, e.state, e.time_ms,
                                                                 e.severity, static_cast<EventKind>(e.kind)}));
  }
  s.notifier = canned.notifier_node;
  s.notifier_name = canned.notifier_name;
  // Listed in the order of kClauses, so the chips carry the same numbers as those of a
  // subscription that asks for all the fields.
  const opc_engine::EventField all[] = {
      opc_engine::EventField::EventId,   opc_engine::EventField::EventType,   opc_engine::EventField::SourceNode,
      opc_engine::EventField::SourceName, opc_engine::EventField::Time,      opc_engine::EventField::ReceiveTime,
      opc_engine::EventField::Message,   opc_engine::EventField::Severity,    opc_engine::EventField::ConditionId,
      opc_engine::EventField::ConditionName, opc_engine::EventField::Retain, opc_engine::EventField::EnabledState,
      opc_engine::EventField::ActiveState, opc_engine::EventField::AckedState, opc_engine::EventField::ConfirmedState,
      opc_engine::EventField::Comment,   opc_engine::EventField::ClientUserId, opc_engine::EventField::InputNode,
      opc_engine::EventField::HighLimit};
  for (auto f : all) {
    const ClauseName n = clause_name(f);
    s.select_clauses.push_back({std::string(n.name), std::string(n.type_name), std::nullopt});
  }
  s.of_types = canned.of_types;
  s.subscription_state = SubscriptionState::Active;
  s.refresh = {RefreshView::Kind::Done, canned.retained, ""};
  s.subscription_id = canned.sub;
  s.total_received = canned.received;
  return s;
}

// Copies what it needs from the row, so the request stays as the user saw it even if the row is
// replaced while a prompt is open. That includes the EventId, which may be out of date when the
// request is sent. The comment is trimmed, so one of blanks alone goes out empty.
ConditionMethodRequest condition_method_request(const ConditionRow& row, std::string_view connection_id,
                                                std::string_view comment_text, bool confirm) {
  ConditionMethodRequest r;
  r.connection_id = std::string(connection_id);
  r.event_id = row.event_id;
  r.comment = std::string(ui_kit::unicode_trim(comment_text));
  r.source_name = row.source_name;
  r.message = row.message;
  r.display_name = row.condition_name.empty() ? row.source_name : row.condition_name;
  r.condition_id = row.condition_id;
  r.confirm = confirm;
  return r;
}

// A row not known to be acknowledged gets Acknowledge, also when that state is Unknown. Confirm is
// offered only if the confirmed state was reported as False; an Unknown one counts as Done, so no
// confirmation is asked where the server has not reported that state.
InspectorMode inspector_mode(const ConditionRow& row) {
  if (row.acked == TriState::True) return row.confirmed == TriState::False ? InspectorMode::Confirm : InspectorMode::Done;
  return InspectorMode::Acknowledge;
}

// Does not test for an Acknowledge row itself; condition_notes calls it only in the other two
// modes. An unconfirmed row acknowledged by op1 gives "Acknowledged by op1. Confirm to clear it."
std::string acknowledged_note(const ConditionRow& row) {
  const std::string by = row.client_user.empty() ? "" : " by " + row.client_user;
  if (inspector_mode(row) == InspectorMode::Confirm) return "Acknowledged" + by + ". Confirm to clear it.";
  return "Acknowledged" + by + ". " +
         (row.active == TriState::True ? "Stays retained while active." : "Confirmed: it leaves the table.");
}

// Shows the word for the state and then the raw /Id value. Unknown gets neither, so a state that
// the server left out is not taken for false.
std::vector<FieldPiece> condition_state_value(TriState s, std::string_view yes, std::string_view no) {
  if (s == TriState::Unknown) return {{"not reported", FieldTone::Faint}};
  const bool on = s == TriState::True;
  return {{std::string(on ? yes : no), on ? FieldTone::Value : FieldTone::Faint},
          {on ? " /Id true" : " /Id false", FieldTone::Faint}};
}

// Builds the inspector's lines in display order. limit_from is the index of the first limit line
// and equals the number of rows when there is none, so the list can be split there in both cases.
ConditionFields condition_fields(const ConditionRow& row) {
  ConditionFields f;
  auto& r = f.rows;
  r.push_back({"ConditionId", {{node_text(row.condition_id)}}});
  r.push_back({"EventId", {{event_id_text(row.event_id)}, {" ByteString", FieldTone::Faint}}});
  r.push_back({"Severity",
               {{std::to_string(row.severity), FieldTone::Severity, 12.5f, true},
                {" 1\xE2\x80\x93" "1000", FieldTone::Faint}}});
  r.push_back({"ActiveState", condition_state_value(row.active, "Active", "Inactive")});
  r.push_back({"AckedState", condition_state_value(row.acked, "Acknowledged", "Unacknowledged")});
  r.push_back({"ConfirmedState", condition_state_value(row.confirmed, "Confirmed", "Unconfirmed")});
  // A condition in this table is one the server retains: a Retain of false takes it out.
  r.push_back({"Retain", {{"true"}}});
  r.push_back({"Time", {{history::format_utc_seconds(row.time_ms)}}});
  // A user or a comment is enough for this line: a user op1 without a comment reads "none · op1".
  if (!row.comment.empty() || !row.client_user.empty()) {
    std::vector<FieldPiece> v;
    if (row.comment.empty()) v.push_back({"none", FieldTone::Faint, 11});
    else v.push_back({"\"" + row.comment + "\"", FieldTone::Text, 12});
    if (!row.client_user.empty()) v.push_back({" \xC2\xB7 " + row.client_user, FieldTone::Faint, 11});
    r.push_back({"Comment", std::move(v)});
  }
  // Taken after the optional Comment line, so it is 8 without that line and 9 with it.
  f.limit_from = r.size();
  // The input node is shown only beside a limit; without one it is left out even when known.
  if (row.high_limit) {
    if (row.input_node) r.push_back({"InputNode", {{*row.input_node}}});
    r.push_back({"HighLimit", {{fmt::format("{:.2f}", *row.high_limit), FieldTone::Number}}});
  }
  return f;
}

// Picks the notes for the inspector and whether its form is shown. Read-only is tested before the
// connection, so that note wins when both hold, and neither branch sets form. Otherwise the form
// is on while there is still something to acknowledge or confirm.
ConditionNotes condition_notes(const ConditionRow& row, bool read_only, bool not_connected) {
  constexpr char32_t eye = 0xE0BA, info = 0xE0F9, check = 0xE06C, check_check = 0xE38E;
  ConditionNotes n;
  if (read_only) {
    n.notes.push_back({eye, false, {{"Read-only connection.", false}}});
  } else if (not_connected) {
    n.notes.push_back({info, false, {{"Not connected: nothing can be sent.", false}}});
  } else {
    const InspectorMode mode = inspector_mode(row);
    if (mode != InspectorMode::Acknowledge) {
      n.notes.push_back({mode == InspectorMode::Done ? check_check : check, false, {{acknowledged_note(row), false}}});
    }
    n.form = mode != InspectorMode::Done;
  }
  // Counts the notes so far, 0 or 1, so the general note on EventId added next falls after the
  // form.
  n.before_form = n.notes.size();
  n.notes.push_back({info,
                     false,
                     {{"Acknowledge sends the condition's latest EventId. If the alarm changed state since, the server "
                       "answers ",
                       false},
                      {"Bad_EventIdUnknown", true},
                      {" and the row refreshes before you try again.", false}}});
  return n;
}

}  // namespace lumvar::app::shell::alarms
