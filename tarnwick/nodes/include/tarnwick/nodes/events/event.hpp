/*
 * Models raised events as structs whose inheritance follows the event type hierarchy, with nested
 * variables, state machines and groups held as plain structs inside them. The code that raises an
 * event fills the fields directly; readers then work through the const interface of Event. A
 * lookup enters at the record's own type or at a named level of its chain, tries the fields of
 * that level and then goes up towards BaseEventType. Composite fields have a get_value with the
 * same parameters, so a browse path can continue into them. Values are held directly, except the
 * alarms in a group, which are reached through shared pointers.
 */
#pragma once

// Events the server raises, as records of the standard event types, and the lookup of their
// fields by (type definition, browse path, attribute, index range). A lookup never fails: what
// cannot be found or does not fit yields the empty Variant.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/types.hpp"

namespace tarnwick_nodes {

using tarnwick_types::ByteString;
using tarnwick_types::DateTime;
using tarnwick_types::ExtensionObject;
using tarnwick_types::LocalizedText;
using tarnwick_types::NodeId;
using tarnwick_types::NumericRange;
using tarnwick_types::QualifiedName;
using tarnwick_types::UAString;
using tarnwick_types::Variant;

using EventPath = std::span<const QualifiedName>;

namespace event_type_ids {
// Each constant is named k plus the exact name of its record struct, because the record macro
// builds that name by token pasting. Renaming one without the other stops the record from
// compiling.
inline constexpr std::uint32_t kBaseEventType = 2041;
inline constexpr std::uint32_t kSystemEventType = 2130;
inline constexpr std::uint32_t kRefreshStartEventType = 2787;
inline constexpr std::uint32_t kRefreshEndEventType = 2788;
inline constexpr std::uint32_t kEventQueueOverflowEventType = 3035;
inline constexpr std::uint32_t kConditionType = 2782;
inline constexpr std::uint32_t kAcknowledgeableConditionType = 2881;
inline constexpr std::uint32_t kAlarmConditionType = 2915;
inline constexpr std::uint32_t kLimitAlarmType = 2955;
inline constexpr std::uint32_t kExclusiveLimitAlarmType = 9341;
inline constexpr std::uint32_t kExclusiveLevelAlarmType = 9482;
inline constexpr std::uint32_t kDiscreteAlarmType = 10523;
inline constexpr std::uint32_t kOffNormalAlarmType = 10637;
}  // namespace event_type_ids

// The shared lookup of a field that is only a NodeId (methods, states and transitions): the id
// for the NodeId attribute with nothing left of the path, the index range applied.
Variant node_id_attribute_value(const NodeId& id, std::uint32_t attribute_id, const NumericRange& range,
                                std::size_t remaining_path);

// ---- composite field kinds -------------------------------------------------------------------

struct StateVariable {
  NodeId node_id;
  LocalizedText value;
  ExtensionObject id;  // a value of BaseDataType; no body when unset
  QualifiedName name;
  // A plain number, so a state without a number reads the same as state number 0.
  std::uint32_t number = 0;
  LocalizedText effective_display_name;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

struct TwoStateVariable {
  StateVariable state;
  // Separate storage from state.id, which is an ExtensionObject; setting one leaves the other as
  // it was, so code that changes the state has to set what it wants reported here too.
  bool id = false;
  LocalizedText true_state;
  LocalizedText false_state;
  DateTime transition_time;
  DateTime effective_transition_time;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

struct FiniteStateVariable {
  StateVariable state;
  // Typed as a NodeId and stored apart from state.id, so it has to be assigned on its own.
  NodeId id;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

struct TransitionVariable {
  NodeId node_id;
  LocalizedText value;
  ExtensionObject id;
  QualifiedName name;
  std::uint32_t number = 0;
  DateTime transition_time;
  DateTime effective_transition_time;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

struct FiniteTransitionVariable {
  TransitionVariable transition;
  // As with FiniteStateVariable, this is stored apart from transition.id and the two are not kept
  // in step here.
  NodeId id;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

struct ConditionVariable {
  NodeId node_id;
  ExtensionObject value;
  DateTime source_timestamp;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

struct AudioVariable {
  NodeId node_id;
  ByteString value;
  UAString list_id;
  UAString agency_id;
  UAString version_id;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

struct StateType {
  NodeId node_id;
  std::uint32_t state_number = 0;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

struct TransitionType {
  NodeId node_id;
  std::uint32_t transition_number = 0;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

struct FiniteStateMachine {
  NodeId node_id;
  FiniteStateVariable current_state;
  FiniteTransitionVariable last_transition;
  NodeId available_states;
  NodeId available_transitions;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

struct ShelvedStateMachine {
  FiniteStateMachine machine;
  StateType unshelved, timed_shelved, one_shot_shelved;
  // One transition for each ordered pair of the three states: 3 sources times 2 other targets
  // gives 6. A further state would need transitions to and from each existing one.
  TransitionType unshelved_to_timed_shelved, unshelved_to_one_shot_shelved, timed_shelved_to_unshelved,
      timed_shelved_to_one_shot_shelved, one_shot_shelved_to_unshelved, one_shot_shelved_to_timed_shelved;
  NodeId unshelve, unshelve2, timed_shelve, timed_shelve2, one_shot_shelve, one_shot_shelve2;
  double unshelve_time = 0;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

struct ExclusiveLimitStateMachine {
  FiniteStateMachine machine;
  StateType high, low, high_high, low_low;
  // Transitions exist only within the high pair and within the low pair, one for each direction;
  // there is none between a high and a low state.
  TransitionType high_high_to_high, high_to_high_high, low_low_to_low, low_to_low_low;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

// Named instances of one field kind; a name matches by namespace index and name.
template <class T>
using PlaceholderEventField = std::vector<std::pair<QualifiedName, T>>;

// Declared ahead because the types refer to each other: AlarmConditionType holds AlarmGroup by
// value, so AlarmGroup can hold alarms only through a pointer. std::shared_ptr accepts the
// incomplete type here, but code that looks inside a member needs the full definition below.
struct AlarmConditionType;

// Copying a group, or an alarm that contains one, copies the pointers and not the member alarms,
// so all copies refer to the same member records.
struct AlarmGroup {
  NodeId node_id;
  // Member alarms; shared because a raised event is read-only.
  PlaceholderEventField<std::shared_ptr<const AlarmConditionType>> members;
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;
};

// ---- the event interface and records ------------------------------------------------------------

// What event delivery and the filters hold.
class Event {
 public:
  // Virtual because concrete records are handled through Event, and destroying one through a base
  // pointer must run the destructor of the full record.
  virtual ~Event() = default;
  // The lookup at the event's most derived type.
  virtual Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const = 0;
  // The lookup at the level of `type_definition` in the event's type chain (BaseEventType reaches
  // every field); Empty for a type outside the chain.
  Variant get_field(const NodeId& type_definition, std::uint32_t attribute_id, const NumericRange& range,
                    EventPath path) const;
  // Returns a reference into the event, so it must not be used after the event is gone.
  virtual const DateTime& time() const = 0;
  virtual const NodeId& event_type_id() const = 0;

 protected:
  // The lookup at the level whose type is `type`, or Empty when no level of the chain has it.
  virtual Variant level_lookup(const NodeId& type, std::uint32_t attribute_id, const NumericRange& range,
                               EventPath path) const = 0;
};

// Placed once in every record struct. It defines kTypeId, which hides the parent's, and declares
// the two overrides. chain_lookup is not virtual: each level has its own, and the static type of
// the call picks the level where the search starts. The closing public label restores access for
// members that follow. Comments inside must use the block form, since a line comment would swallow
// the continued lines.
#define TARNWICK_EVENT_RECORD(T)                                                                        \
  static constexpr std::uint32_t kTypeId = event_type_ids::k##T;                                        \
  Variant get_value(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const override; \
                                                                                                        \
 protected:                                                                                             \
  Variant level_lookup(const NodeId& type, std::uint32_t attribute_id, const NumericRange& range,       \
                       EventPath path) const override;                                                  \
  /* The fields of this level and, failing those, of the levels above. */                               \
  Variant chain_lookup(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const;    \
                                                                                                        \
 public:

// Having virtual functions, the records are not aggregates: create one first, then assign its
// fields.
struct BaseEventType : Event {
  ByteString event_id;
  NodeId event_type;
  NodeId source_node;
  UAString source_name;
  DateTime time_;
  DateTime receive_time;
  // For this and the optional fields below, an absent value is distinct from one that is present
  // but empty.
  std::optional<tarnwick_types::TimeZoneDataType> local_time;
  LocalizedText message;
  std::uint16_t severity = 0;
  std::optional<NodeId> condition_class_id;
  std::optional<LocalizedText> condition_class_name;
  // Ids and names are two parallel lists, so whoever fills them keeps the same order and length in
  // both.
  std::optional<std::vector<NodeId>> condition_sub_class_id;
  std::optional<std::vector<LocalizedText>> condition_sub_class_name;

  const DateTime& time() const override { return time_; }
  // Returns the stored event_type, not kTypeId. The two are independent, so event_type has to be
  // assigned for each event, even when it equals the id of the struct.
  const NodeId& event_type_id() const override { return event_type; }

  TARNWICK_EVENT_RECORD(BaseEventType)
};

struct SystemEventType : BaseEventType {
  // Adds no fields, yet needs its own lookup so that this type counts as a level in the chain of
  // the refresh events.
  TARNWICK_EVENT_RECORD(SystemEventType)
};
struct RefreshStartEventType : SystemEventType {
  TARNWICK_EVENT_RECORD(RefreshStartEventType)
};
struct RefreshEndEventType : SystemEventType {
  TARNWICK_EVENT_RECORD(RefreshEndEventType)
};
// Tells a client that events meant for it were lost.
struct EventQueueOverflowEventType : BaseEventType {
  TARNWICK_EVENT_RECORD(EventQueueOverflowEventType)
};

struct ConditionType : BaseEventType {
  // These four use the cond_ prefix and so do not hide the optional condition_class fields
  // inherited from BaseEventType. Both sets exist in every condition and are filled separately.
  NodeId cond_class_id;
  LocalizedText cond_class_name;
  NodeId cond_sub_class_id;
  LocalizedText cond_sub_class_name;
  UAString condition_name;
  NodeId branch_id;
  UAString client_user_id;
  bool retain = false;
  bool supports_filtered_retain = false;
  TwoStateVariable enabled_state;
  ConditionVariable quality;
  ConditionVariable last_severity;
  ConditionVariable comment;
  NodeId enable, disable, add_comment, condition_refresh, condition_refresh2;
  TARNWICK_EVENT_RECORD(ConditionType)
};

struct AcknowledgeableConditionType : ConditionType {
  TwoStateVariable acked_state;
  TwoStateVariable confirmed_state;
  TwoStateVariable ack_enabled_state;
  NodeId acknowledge, confirm;
  TARNWICK_EVENT_RECORD(AcknowledgeableConditionType)
};

struct AlarmGroupType;

struct AlarmConditionType : AcknowledgeableConditionType {
  TwoStateVariable active_state, alarm_enabled_state, latched_state, silence_state, suppressed_state,
      out_of_service_state;
  AudioVariable audible_sound;
  ShelvedStateMachine shelving_state;
  AlarmGroup first_in_group;
  NodeId input_node;
  bool audible_enabled = false;
  // A flag of its own, not derived from the first_in_group object above.
  bool first_in_group_flag = false;
  // Stored, not computed from suppressed_state, out_of_service_state or shelving_state, so it has
  // to be updated together with them.
  bool suppressed_or_shelved = false;
  double on_delay = 0, off_delay = 0, re_alarm_time = 0, max_time_shelved = 0;
  std::int16_t re_alarm_repeat_count = 0;
  NodeId reset, reset2, silence, suppress, suppress2, unsuppress, unsuppress2, place_in_service,
      place_in_service2, remove_from_service, remove_from_service2, get_group_memberships;
  PlaceholderEventField<AlarmGroup> alarm_groups;
  TARNWICK_EVENT_RECORD(AlarmConditionType)
  // The AlarmConditionType level by itself (what an alarm group's member answers).
  Variant alarm_lookup(std::uint32_t attribute_id, const NumericRange& range, EventPath path) const {
    // Calls this level's chain_lookup even when the object is a LimitAlarmType: fields from here
    // up to BaseEventType are found, while high_limit is not. get_value would instead dispatch to
    // the most derived type. The public wrapper is needed because AlarmGroup is no subclass and
    // cannot call the protected function.
    return chain_lookup(attribute_id, range, path);
  }
};

struct LimitAlarmType : AlarmConditionType {
  // Not optional, so an unset limit cannot be told from a limit of 0.
  double high_high_limit = 0, high_limit = 0, low_limit = 0, low_low_limit = 0;
  double base_high_high_limit = 0, base_high_limit = 0, base_low_limit = 0, base_low_low_limit = 0;
  double high_high_deadband = 0, high_deadband = 0, low_deadband = 0, low_low_deadband = 0;
  std::uint16_t severity_high_high = 0, severity_high = 0, severity_low = 0, severity_low_low = 0;
  TARNWICK_EVENT_RECORD(LimitAlarmType)
};

struct ExclusiveLimitAlarmType : LimitAlarmType {
  // A second state beside the inherited active_state, under a different name so that neither hides
  // the other; setting one does not change the other.
  TwoStateVariable exclusive_active_state;
  ExclusiveLimitStateMachine limit_state;
  TARNWICK_EVENT_RECORD(ExclusiveLimitAlarmType)
};

struct ExclusiveLevelAlarmType : ExclusiveLimitAlarmType {
  TARNWICK_EVENT_RECORD(ExclusiveLevelAlarmType)
};

struct DiscreteAlarmType : AlarmConditionType {
  TARNWICK_EVENT_RECORD(DiscreteAlarmType)
};

// Its chain runs through DiscreteAlarmType to AlarmConditionType and never meets LimitAlarmType,
// so a lookup at LimitAlarmType gives Empty for this event.
struct OffNormalAlarmType : DiscreteAlarmType {
  NodeId normal_state;
  TARNWICK_EVENT_RECORD(OffNormalAlarmType)
};

#undef TARNWICK_EVENT_RECORD

}  // namespace tarnwick_nodes
