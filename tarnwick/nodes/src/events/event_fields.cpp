// The composite field kinds of the event records.

#include "tarnwick/nodes/events/event.hpp"
#include "event_lookup.hpp"

namespace tarnwick_nodes {

using events_detail::value_field;

// Answers reads on the composite parts of an event record: given an attribute, an index range and
// a path, it returns the addressed value as a Variant. Each get_value consumes the first path
// element by name and hands the remainder to the member found, until a leaf or a nested composite
// has to answer. An empty path addresses the composite itself and goes to self_value. Kinds that
// wrap another one try their own names first, then pass the whole path to the wrapped object. An
// unknown name, an unsupported attribute or leftover path gives an empty Variant, not an error.
Variant node_id_attribute_value(const NodeId& id, std::uint32_t attribute_id, const NumericRange& range,
                                std::size_t remaining_path) {
  if (remaining_path != 0 || attribute_id != events_detail::kNodeIdAttribute) return {};
  // A range that cannot be applied to the id ends as an empty Variant, the same answer as for a
  // wrong attribute.
  auto r = Variant(id).range_of(range);
  return r ? std::move(*r) : Variant();
}

namespace {

// A composite addressed by itself: its NodeId, and its own value where the kind has one.
template <class V>
Variant self_value(const NodeId& id, const V* own, std::uint32_t a, const NumericRange& r) {
  // Callers come here only with an empty path, hence the literal 0 for what remains of it.
  if (a == events_detail::kNodeIdAttribute) return node_id_attribute_value(id, a, r, 0);
  // A null `own` marks a kind that has no value to offer here, so only the NodeId attribute is
  // answered. With a value, value_field still refuses an index range.
  if (own != nullptr && a == events_detail::kValueAttribute) return value_field(*own, a, r, {});
  return {};
}

}  // namespace

Variant StateVariable::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return self_value(node_id, &value, a, r);
  const auto n = p[0].name.view();
  // subspan(1) and p[0] both need at least one element, so the empty-path return has to stay above
  // them.
  const auto rest = p.subspan(1);
  if (n == "Id") return value_field(id, a, r, rest);
  if (n == "Name") return value_field(name, a, r, rest);
  if (n == "Number") return value_field(number, a, r, rest);
  if (n == "EffectiveDisplayName") return value_field(effective_display_name, a, r, rest);
  return {};
}

Variant TwoStateVariable::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  // V cannot be deduced from nullptr, so a type has to be spelled out; bool is a mere filler and
  // is never read.
  if (p.empty()) return self_value<bool>(state.node_id, nullptr, a, r);
  const auto n = p[0].name.view();
  const auto rest = p.subspan(1);
  // Has to be tested before the fallback: the wrapped state also answers "Id", and would return
  // its own id instead of this one.
  if (n == "Id") return value_field(id, a, r, rest);
  if (n == "TrueState") return value_field(true_state, a, r, rest);
  if (n == "FalseState") return value_field(false_state, a, r, rest);
  if (n == "TransitionTime") return value_field(transition_time, a, r, rest);
  if (n == "EffectiveTransitionTime") return value_field(effective_transition_time, a, r, rest);
  // Passes p and not rest, because the state has to match the first name itself. "Name", for
  // example, matches nothing above and is resolved by StateVariable from the unshortened path.
  return state.get_value(a, r, p);
}

Variant FiniteStateVariable::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return self_value<bool>(state.node_id, nullptr, a, r);
  if (p[0].name.view() == "Id") return value_field(id, a, r, p.subspan(1));
  return state.get_value(a, r, p);
}

Variant TransitionVariable::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return self_value(node_id, &value, a, r);
  const auto n = p[0].name.view();
  const auto rest = p.subspan(1);
  if (n == "Id") return value_field(id, a, r, rest);
  if (n == "Name") return value_field(name, a, r, rest);
  if (n == "Number") return value_field(number, a, r, rest);
  if (n == "TransitionTime") return value_field(transition_time, a, r, rest);
  if (n == "EffectiveTransitionTime") return value_field(effective_transition_time, a, r, rest);
  return {};
}

Variant FiniteTransitionVariable::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return self_value<bool>(transition.node_id, nullptr, a, r);
  // Shadows the "Id" of the wrapped transition; other names, such as "TransitionTime", reach it
  // through the fallback with the path intact.
  if (p[0].name.view() == "Id") return value_field(id, a, r, p.subspan(1));
  return transition.get_value(a, r, p);
}

Variant ConditionVariable::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return self_value(node_id, &value, a, r);
  if (p[0].name.view() == "SourceTimestamp") return value_field(source_timestamp, a, r, p.subspan(1));
  return {};
}

Variant AudioVariable::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return self_value(node_id, &value, a, r);
  const auto n = p[0].name.view();
  const auto rest = p.subspan(1);
  if (n == "ListId") return value_field(list_id, a, r, rest);
  if (n == "AgencyId") return value_field(agency_id, a, r, rest);
  if (n == "VersionId") return value_field(version_id, a, r, rest);
  return {};
}

Variant StateType::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return self_value<bool>(node_id, nullptr, a, r);
  if (p[0].name.view() == "StateNumber") return value_field(state_number, a, r, p.subspan(1));
  return {};
}

Variant TransitionType::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return self_value<bool>(node_id, nullptr, a, r);
  if (p[0].name.view() == "TransitionNumber") return value_field(transition_number, a, r, p.subspan(1));
  return {};
}

Variant FiniteStateMachine::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return self_value<bool>(node_id, nullptr, a, r);
  const auto n = p[0].name.view();
  const auto rest = p.subspan(1);
  // A nested composite takes the shortened path and may itself be the target: "CurrentState" alone
  // arrives there as an empty path and can yield its NodeId, while "CurrentState", "Id" yields the
  // id value.
  if (n == "CurrentState") return current_state.get_value(a, r, rest);
  if (n == "LastTransition") return last_transition.get_value(a, r, rest);
  // Treated as a leaf, so the list is returned whole; an index range gives an empty Variant.
  if (n == "AvailableStates") return value_field(available_states, a, r, rest);
  if (n == "AvailableTransitions") return value_field(available_transitions, a, r, rest);
  return {};
}

// Looks a name up in three pairs of parallel tables, for states, transitions and methods, then
// tries its own time field and at last the wrapped machine. Entry i of a pointer table belongs to
// entry i of the name table beside it, so both must be edited together, along with the literal
// loop bound.
Variant ShelvedStateMachine::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return self_value<bool>(machine.node_id, nullptr, a, r);
  const auto n = p[0].name.view();
  const auto rest = p.subspan(1);
  const StateType* states[] = {&unshelved, &timed_shelved, &one_shot_shelved};
  const std::string_view state_names[] = {"Unshelved", "TimedShelved", "OneShotShelved"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (n == state_names[i]) return states[i]->get_value(a, r, rest);
  }
  const TransitionType* transitions[] = {&unshelved_to_timed_shelved,       &unshelved_to_one_shot_shelved,
                                         &timed_shelved_to_unshelved,       &timed_shelved_to_one_shot_shelved,
                                         &one_shot_shelved_to_unshelved,    &one_shot_shelved_to_timed_shelved};
  const std::string_view transition_names[] = {"UnshelvedToTimedShelved",    "UnshelvedToOneShotShelved",
                                               "TimedShelvedToUnshelved",    "TimedShelvedToOneShotShelved",
                                               "OneShotShelvedToUnshelved",  "OneShotShelvedToTimedShelved"};
  for (std::size_t i = 0; i < 6; ++i) {
    if (n == transition_names[i]) return transitions[i]->get_value(a, r, rest);
  }
  const NodeId* methods[] = {&unshelve, &unshelve2, &timed_shelve, &timed_shelve2, &one_shot_shelve, &one_shot_shelve2};
  const std::string_view method_names[] = {"Unshelve",    "Unshelve2",     "TimedShelve",
                                           "TimedShelve2", "OneShotShelve", "OneShotShelve2"};
  for (std::size_t i = 0; i < 6; ++i) {
    // The method members are bare NodeIds, so nothing but the NodeId attribute can be read, and
    // passing rest.size() rejects a path that continues below the method.
    if (n == method_names[i]) return node_id_attribute_value(*methods[i], a, r, rest.size());
  }
  if (n == "UnshelveTime") return value_field(unshelve_time, a, r, rest);
  // Names such as "CurrentState" or "LastTransition" belong to the general machine, which needs
  // the full path to match them.
  return machine.get_value(a, r, p);
}

Variant ExclusiveLimitStateMachine::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return self_value<bool>(machine.node_id, nullptr, a, r);
  const auto n = p[0].name.view();
  const auto rest = p.subspan(1);
  // Same scheme as in ShelvedStateMachine: pointer and name tables run in step, and the loop bound
  // 4 has to follow their length.
  const StateType* states[] = {&high, &low, &high_high, &low_low};
  const std::string_view state_names[] = {"High", "Low", "HighHigh", "LowLow"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (n == state_names[i]) return states[i]->get_value(a, r, rest);
  }
  const TransitionType* transitions[] = {&high_high_to_high, &high_to_high_high, &low_low_to_low, &low_to_low_low};
  const std::string_view transition_names[] = {"HighHighToHigh", "HighToHighHigh", "LowLowToLow", "LowToLowLow"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (n == transition_names[i]) return transitions[i]->get_value(a, r, rest);
  }
  return machine.get_value(a, r, p);
}

Variant AlarmGroup::get_value(std::uint32_t a, const NumericRange& r, EventPath p) const {
  if (p.empty()) return self_value<bool>(node_id, nullptr, a, r);
  for (const auto& [name, member] : members) {
    // Compares the whole path element with the key, where the other kinds look only at its name
    // text. An entry with a null member is passed over and the search goes on. The member receives
    // the path without its own name.
    if (name == p[0] && member) return member->alarm_lookup(a, r, p.subspan(1));
  }
  return {};
}

}  // namespace tarnwick_nodes
