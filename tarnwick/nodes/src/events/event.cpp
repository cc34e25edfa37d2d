// The event records: the lookup of a browse path level by level up the type chain.

#include "event_lookup.hpp"

namespace tarnwick_nodes {

using events_detail::is_type;
using events_detail::kValueAttribute;
using events_detail::value_field;

namespace {

// Serves the list fields of the base level. The range decides the shape of the answer: none gives
// the whole array, a single index one bare element, and the other forms whatever range_of selects.
template <class T>
Variant array_field(const std::vector<T>& values, const NumericRange& range) {
  if (range.is_none()) return Variant(tarnwick_types::Array(values));
  if (const auto* i = std::get_if<NumericRange::Index>(&range.storage())) {
    // With three values, index 2 gives the last one and index 3 gives an empty Variant.
    if (i->index >= values.size()) return {};
    return Variant(values[i->index]);
  }
  // When range_of fails, its reason is dropped and the caller gets the same empty Variant as for
  // an unknown field.
  auto part = Variant(tarnwick_types::Array(values)).range_of(range);
  return part ? std::move(*part) : Variant();
}

// An absent value reads just like an unknown field. The rest of the path is passed as empty
// because the base level has already used its only name.
template <class T>
Variant optional_field(const std::optional<T>& v, std::uint32_t a, const NumericRange& r) {
  return v ? value_field(*v, a, r, {}) : Variant();
}

}  // namespace

// Entry point of the lookup. A path declared on BaseEventType goes straight to get_value with no
// type comparison; for another type, level_lookup climbs the record's type chain until it meets
// that type, and only then is the path searched.
Variant Event::get_field(const NodeId& type_definition, std::uint32_t attribute_id, const NumericRange& range,
                         EventPath path) const {
  if (is_type(type_definition, event_type_ids::kBaseEventType)) return get_value(attribute_id, range, path);
  return level_lookup(type_definition, attribute_id, range, path);
}

// Each record answers its own level and hands everything else to its parent.
#define TARNWICK_EVENT_LEVEL(T, Parent)                                                               \
  Variant T::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {                   \
    return chain_lookup(a, r, p);                                                                     \
  }                                                                                                   \
  Variant T::level_lookup(const NodeId& type, std::uint32_t a, const NumericRange& r, EventPath p) const { \
    if (is_type(type, kTypeId)) return chain_lookup(a, r, p);                                         \
    return Parent::level_lookup(type, a, r, p);                                                       \
  }

Variant BaseEventType::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  return chain_lookup(a, r, p);
}

// The top of the climb, where a type that matched no level gives an empty Variant. A path declared
// on LimitAlarmType ends here for an OffNormalAlarmType record: the climb passes
// DiscreteAlarmType, AlarmConditionType, AcknowledgeableConditionType and ConditionType without a
// match.
Variant BaseEventType::level_lookup(const NodeId& type, std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (is_type(type, kTypeId)) return chain_lookup(a, r, p);
  return {};
}

// The last stop of every chain of chain_lookup calls, so a name that no level knows comes out
// empty here.
Variant BaseEventType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  // The base level needs one standard-namespace name and the Value attribute.
  if (a != kValueAttribute || p.size() != 1 || p[0].namespace_index != 0) return {};
  const auto n = p[0].name.view();
  if (p[0].name.is_null()) return {};
  // The size test above leaves no names beneath the field, so these calls pass an empty rest.
  if (n == "EventId") return value_field(event_id, a, r, {});
  if (n == "EventType") return value_field(event_type, a, r, {});
  if (n == "SourceNode") return value_field(source_node, a, r, {});
  if (n == "SourceName") return value_field(source_name, a, r, {});
  if (n == "Time") return value_field(time_, a, r, {});
  if (n == "ReceiveTime") return value_field(receive_time, a, r, {});
  if (n == "LocalTime") return optional_field(local_time, a, r);
  if (n == "Message") return value_field(message, a, r, {});
  if (n == "Severity") return value_field(severity, a, r, {});
  if (n == "ConditionClassId") return optional_field(condition_class_id, a, r);
  if (n == "ConditionClassName") return optional_field(condition_class_name, a, r);
  // array_field takes no attribute id; the test at the top has already made sure that Value is the
  // one asked for.
  if (n == "ConditionSubClassId") return condition_sub_class_id ? array_field(*condition_sub_class_id, r) : Variant();
  if (n == "ConditionSubClassName") {
    return condition_sub_class_name ? array_field(*condition_sub_class_name, r) : Variant();
  }
  return {};
}

// The macro supplies get_value and level_lookup, and chain_lookup is written by hand after it. The
// second argument must be the same class that chain_lookup passes on to, or the type climb and the
// field search would follow different chains.
TARNWICK_EVENT_LEVEL(SystemEventType, BaseEventType)
Variant SystemEventType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  return BaseEventType::chain_lookup(a, r, p);
}

// Adds no fields. The level still matters because level_lookup must be able to match its type id.
TARNWICK_EVENT_LEVEL(RefreshStartEventType, SystemEventType)
Variant RefreshStartEventType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  return SystemEventType::chain_lookup(a, r, p);
}

TARNWICK_EVENT_LEVEL(RefreshEndEventType, SystemEventType)
Variant RefreshEndEventType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  return SystemEventType::chain_lookup(a, r, p);
}

// Sits directly beneath BaseEventType, so a path declared on SystemEventType finds nothing in this
// record.
TARNWICK_EVENT_LEVEL(EventQueueOverflowEventType, BaseEventType)
Variant EventQueueOverflowEventType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  return BaseEventType::chain_lookup(a, r, p);
}

// From this level down a path may hold several names. The first picks the member and the rest goes
// to it: EnabledState followed by Id hands the single name Id to enabled_state. The attribute is
// passed along too instead of being tested here.
TARNWICK_EVENT_LEVEL(ConditionType, BaseEventType)
Variant ConditionType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  // Both p[0] and subspan(1) need at least one name, so an empty path must leave before them.
  if (p.empty()) return {};
  const auto n = p[0].name.view();
  const auto rest = p.subspan(1);
  // The base level knows these four names as well, with optional members. Matching them first
  // makes the condition's own members answer, so the order before the call to BaseEventType
  // matters.
  if (n == "ConditionClassId") return value_field(cond_class_id, a, r, rest);
  if (n == "ConditionClassName") return value_field(cond_class_name, a, r, rest);
  if (n == "ConditionSubClassId") return value_field(cond_sub_class_id, a, r, rest);
  if (n == "ConditionSubClassName") return value_field(cond_sub_class_name, a, r, rest);
  if (n == "ConditionName") return value_field(condition_name, a, r, rest);
  if (n == "BranchId") return value_field(branch_id, a, r, rest);
  if (n == "ClientUserId") return value_field(client_user_id, a, r, rest);
  if (n == "Retain") return value_field(retain, a, r, rest);
  if (n == "SupportsFilteredRetain") return value_field(supports_filtered_retain, a, r, rest);
  if (n == "EnabledState") return enabled_state.get_value(a, r, rest);
  if (n == "Quality") return quality.get_value(a, r, rest);
  if (n == "LastSeverity") return last_severity.get_value(a, r, rest);
  if (n == "Comment") return comment.get_value(a, r, rest);
  // Methods answer from their node id. Only the number of names left is passed on, not the names.
  if (n == "Enable") return node_id_attribute_value(enable, a, r, rest.size());
  if (n == "Disable") return node_id_attribute_value(disable, a, r, rest.size());
  if (n == "AddComment") return node_id_attribute_value(add_comment, a, r, rest.size());
  if (n == "ConditionRefresh") return node_id_attribute_value(condition_refresh, a, r, rest.size());
  if (n == "ConditionRefresh2") return node_id_attribute_value(condition_refresh2, a, r, rest.size());
  // Passes the whole path, not the rest, because each level matches the first name afresh. The
  // base level then takes exactly one name, so Message followed by another name gives nothing.
  return BaseEventType::chain_lookup(a, r, p);
}

TARNWICK_EVENT_LEVEL(AcknowledgeableConditionType, ConditionType)
Variant AcknowledgeableConditionType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return {};
  const auto n = p[0].name.view();
  const auto rest = p.subspan(1);
  if (n == "AckedState") return acked_state.get_value(a, r, rest);
  if (n == "ConfirmedState") return confirmed_state.get_value(a, r, rest);
  // Answers before ConditionType can, so an acknowledgeable condition reads ack_enabled_state and
  // not the enabled_state it inherits. AlarmConditionType does the same again with
  // alarm_enabled_state, and a new level with its own state must also match the name before
  // calling its parent.
  if (n == "EnabledState") return ack_enabled_state.get_value(a, r, rest);
  if (n == "Acknowledge") return node_id_attribute_value(acknowledge, a, r, rest.size());
  if (n == "Confirm") return node_id_attribute_value(confirm, a, r, rest.size());
  return ConditionType::chain_lookup(a, r, p);
}

TARNWICK_EVENT_LEVEL(AlarmConditionType, AcknowledgeableConditionType)
Variant AlarmConditionType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return {};
  const auto n = p[0].name.view();
  const auto rest = p.subspan(1);
  if (n == "ActiveState") return active_state.get_value(a, r, rest);
  if (n == "EnabledState") return alarm_enabled_state.get_value(a, r, rest);
  if (n == "LatchedState") return latched_state.get_value(a, r, rest);
  if (n == "SilenceState") return silence_state.get_value(a, r, rest);
  if (n == "SuppressedState") return suppressed_state.get_value(a, r, rest);
  if (n == "OutOfServiceState") return out_of_service_state.get_value(a, r, rest);
  if (n == "AudibleSound") return audible_sound.get_value(a, r, rest);
  if (n == "ShelvingState") return shelving_state.get_value(a, r, rest);
  if (n == "FirstInGroup") return first_in_group.get_value(a, r, rest);
  if (n == "InputNode") return value_field(input_node, a, r, rest);
  if (n == "AudibleEnabled") return value_field(audible_enabled, a, r, rest);
  if (n == "FirstInGroupFlag") return value_field(first_in_group_flag, a, r, rest);
  if (n == "SuppressedOrShelved") return value_field(suppressed_or_shelved, a, r, rest);
  if (n == "OnDelay") return value_field(on_delay, a, r, rest);
  if (n == "OffDelay") return value_field(off_delay, a, r, rest);
  if (n == "ReAlarmTime") return value_field(re_alarm_time, a, r, rest);
  if (n == "MaxTimeShelved") return value_field(max_time_shelved, a, r, rest);
  if (n == "ReAlarmRepeatCount") return value_field(re_alarm_repeat_count, a, r, rest);
  // Holds pointers to the members, so no NodeId is copied although the table is set up on each
  // call that gets this far.
  const std::pair<std::string_view, const NodeId*> methods[] = {
      {"Reset", &reset},
      {"Reset2", &reset2},
      {"Silence", &silence},
      {"Suppress", &suppress},
      {"Suppress2", &suppress2},
      {"Unsuppress", &unsuppress},
      {"Unsuppress2", &unsuppress2},
      {"PlaceInService", &place_in_service},
      {"PlaceInService2", &place_in_service2},
      {"RemoveFromService", &remove_from_service},
      {"RemoveFromService2", &remove_from_service2},
      {"GetGroupMemberships", &get_group_memberships},
  };
  for (const auto& [name, id] : methods) {
    if (n == name) return node_id_attribute_value(*id, a, r, rest.size());
  }
  // Group names come from the record, so they are compared with the whole of p[0] and not just its
  // text. The order sets who wins: a group cannot take the place of a name matched above, but it
  // does come before the names of the parent levels.
  for (const auto& [name, group] : alarm_groups) {
    if (name == p[0]) return group.get_value(a, r, rest);
  }
  return AcknowledgeableConditionType::chain_lookup(a, r, p);
}

TARNWICK_EVENT_LEVEL(LimitAlarmType, AlarmConditionType)
Variant LimitAlarmType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return {};
  const auto n = p[0].name.view();
  const auto rest = p.subspan(1);
  // Limits and deadbands share one table because all of them are doubles; a new double field needs
  // only another row.
  const std::pair<std::string_view, const double*> limits[] = {
      {"HighHighLimit", &high_high_limit},         {"HighLimit", &high_limit},
      {"LowLimit", &low_limit},                    {"LowLowLimit", &low_low_limit},
      {"BaseHighHighLimit", &base_high_high_limit}, {"BaseHighLimit", &base_high_limit},
      {"BaseLowLimit", &base_low_limit},           {"BaseLowLowLimit", &base_low_low_limit},
      {"HighHighDeadband", &high_high_deadband},   {"HighDeadband", &high_deadband},
      {"LowDeadband", &low_deadband},              {"LowLowDeadband", &low_low_deadband},
  };
  for (const auto& [name, v] : limits) {
    if (n == name) return value_field(*v, a, r, rest);
  }
  // Kept apart from the limits because an array holds one pointer type, and value_field should see
  // these as 16-bit integers, not doubles.
  const std::pair<std::string_view, const std::uint16_t*> severities[] = {
      {"SeverityHighHigh", &severity_high_high},
      {"SeverityHigh", &severity_high},
      {"SeverityLow", &severity_low},
      {"SeverityLowLow", &severity_low_low},
  };
  for (const auto& [name, v] : severities) {
    if (n == name) return value_field(*v, a, r, rest);
  }
  return AlarmConditionType::chain_lookup(a, r, p);
}

TARNWICK_EVENT_LEVEL(ExclusiveLimitAlarmType, LimitAlarmType)
Variant ExclusiveLimitAlarmType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return {};
  const auto n = p[0].name.view();
  // Hides the active_state of AlarmConditionType: the search returns here before it climbs that
  // far.
  if (n == "ActiveState") return exclusive_active_state.get_value(a, r, p.subspan(1));
  if (n == "LimitState") return limit_state.get_value(a, r, p.subspan(1));
  return LimitAlarmType::chain_lookup(a, r, p);
}

// Adds no fields. HighLimit asked of this record passes through here and ExclusiveLimitAlarmType,
// and is found in the limits table of LimitAlarmType.
TARNWICK_EVENT_LEVEL(ExclusiveLevelAlarmType, ExclusiveLimitAlarmType)
Variant ExclusiveLevelAlarmType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  return ExclusiveLimitAlarmType::chain_lookup(a, r, p);
}

// Branches off at AlarmConditionType, beside LimitAlarmType, so the limit and severity names are
// unknown to discrete alarms.
TARNWICK_EVENT_LEVEL(DiscreteAlarmType, AlarmConditionType)
Variant DiscreteAlarmType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  return AlarmConditionType::chain_lookup(a, r, p);
}

TARNWICK_EVENT_LEVEL(OffNormalAlarmType, DiscreteAlarmType)
Variant OffNormalAlarmType::chain_lookup(std::uint32_t a, const NumericRange& r, EventPath p) const {
  // The emptiness test guards p[0]. An empty path is passed upwards and refused by
  // AlarmConditionType.
  if (!p.empty() && p[0].name.view() == "NormalState") return value_field(normal_state, a, r, p.subspan(1));
  return DiscreteAlarmType::chain_lookup(a, r, p);
}

}  // namespace tarnwick_nodes
