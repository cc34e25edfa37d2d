/*
 * Reads event fields the way a select clause would, by type definition, attribute, index range and
 * browse path. get_field first uses the type definition to choose the level of the event hierarchy
 * that answers, whereas get_value starts directly at the object it is called on. The tests follow
 * that choice through derived fields that hide inherited ones, nested state paths, array indexes
 * and alarm groups, with an empty Variant standing for a field that cannot be read.
 */
#include <gtest/gtest.h>

#include "print.hpp"

#include "tarnwick/nodes/events/event.hpp"

namespace tarnwick_nodes {
namespace {

constexpr std::uint32_t kNodeIdAttr = 1;
constexpr std::uint32_t kValueAttr = 13;

NodeId type(std::uint32_t id) { return NodeId(0, id); }

// Puts every name in the same namespace; paths that mix namespaces are written out by hand in the
// alarm group test.
std::vector<QualifiedName> path(std::initializer_list<const char*> names, std::uint16_t ns = 0) {
  std::vector<QualifiedName> out;
  for (const char* n : names) out.emplace_back(ns, UAString(n));
  return out;
}

// Gives the two members that answer to "ActiveState" opposite ids, so the value read shows which
// level supplied it.
ExclusiveLevelAlarmType level_alarm() {
  ExclusiveLevelAlarmType e;
  e.event_type = type(event_type_ids::kExclusiveLevelAlarmType);
  e.severity = 700;
  e.condition_sub_class_id = std::vector<NodeId>{NodeId(1, "a"), NodeId(1, "b")};
  e.active_state.id = false;                // AlarmConditionType's own, hidden by the derived one
  e.exclusive_active_state.id = true;
  e.exclusive_active_state.state.node_id = NodeId(2, "ActiveState");
  e.acked_state.id = true;
  e.acknowledge = NodeId(2, "Acknowledge");
  e.limit_state.high_high.state_number = 4;
  e.limit_state.machine.current_state.id = NodeId(2, "HighHigh");
  return e;
}

TEST(EventFieldTest, TypeDefinitionPicksTheLevel) {
  RefreshStartEventType e;
  e.severity = 42;
  const auto severity = path({"Severity"});
  // The event's own type and its ancestors all reach the inherited Severity field.
  const NodeId hits[] = {type(event_type_ids::kBaseEventType), type(event_type_ids::kRefreshStartEventType),
                         type(event_type_ids::kSystemEventType)};
  for (const auto& t : hits) EXPECT_EQ(e.get_field(t, kValueAttr, NumericRange::none(), severity), Variant(std::uint16_t{42}));
  // A sibling type does not match, and below, neither does the right numeric id in namespace 1.
  EXPECT_TRUE(e.get_field(type(event_type_ids::kRefreshEndEventType), kValueAttr, NumericRange::none(), severity).is_empty());
  EXPECT_TRUE(e.get_field(NodeId(1, event_type_ids::kBaseEventType), kValueAttr, NumericRange::none(), severity).is_empty());
  // The base level needs one standard-namespace name, the Value attribute and no index range.
  const std::vector<std::vector<QualifiedName>> misses = {path({"Severity"}, 1), path({"Severity", "Id"}), {}};
  for (const auto& p : misses) EXPECT_TRUE(e.get_value(kValueAttr, NumericRange::none(), p).is_empty());
  EXPECT_TRUE(e.get_value(kNodeIdAttr, NumericRange::none(), severity).is_empty());
  EXPECT_TRUE(e.get_value(kValueAttr, NumericRange::index(0), severity).is_empty());
  // Nothing has set LocalTime on this event, so the read is empty rather than a default time.
  EXPECT_TRUE(e.get_value(kValueAttr, NumericRange::none(), path({"LocalTime"})).is_empty());
}

TEST(EventFieldTest, DerivedFieldsHideInheritedOnesAndNamesIgnoreNamespaces) {
  const auto e = level_alarm();
  const NodeId base = type(event_type_ids::kBaseEventType);
  const NodeId acknowledgeable = type(event_type_ids::kAcknowledgeableConditionType);
  struct Case {
    NodeId type_definition;
    std::uint32_t attribute;
    std::vector<QualifiedName> path;
    Variant expected;
  };
  // Asking for the base type searches from the most derived level, so ActiveState/Id is true.
  // Naming AlarmConditionType starts at that level and finds its own false, and
  // AcknowledgeableConditionType lies above the field and gives empty. ActiveState and Acknowledge
  // without a further name answer the NodeId attribute but not Value. A path that goes on past a
  // plain field, such as Severity/Extra, is empty too.
  const std::vector<Case> cases = {
      {base, kValueAttr, path({"ActiveState", "Id"}), Variant(true)},
      {base, kValueAttr, path({"ActiveState", "Id"}, 5), Variant(true)},
      {type(event_type_ids::kAlarmConditionType), kValueAttr, path({"ActiveState", "Id"}), Variant(false)},
      {acknowledgeable, kValueAttr, path({"ActiveState", "Id"}), Variant()},
      {acknowledgeable, kValueAttr, path({"AckedState", "Id"}), Variant(true)},
      {base, kNodeIdAttr, path({"ActiveState"}), Variant(NodeId(2, "ActiveState"))},
      {base, kValueAttr, path({"ActiveState"}), Variant()},
      {base, kValueAttr, path({"LimitState", "HighHigh", "StateNumber"}), Variant(std::uint32_t{4})},
      {base, kValueAttr, path({"LimitState", "CurrentState", "Id"}), Variant(NodeId(2, "HighHigh"))},
      {base, kNodeIdAttr, path({"Acknowledge"}), Variant(NodeId(2, "Acknowledge"))},
      {base, kValueAttr, path({"Acknowledge"}), Variant()},
      {base, kValueAttr, path({"Severity"}), Variant(std::uint16_t{700})},
      {base, kValueAttr, path({"Severity", "Extra"}), Variant()},
      {base, kValueAttr, path({"NoSuchField"}), Variant()},
  };
  for (const auto& c : cases) {
    // Spells the path out with slashes for the failure message.
    std::string where;
    for (const auto& q : c.path) where += q.name.fmt_text() + "/";
    EXPECT_EQ(e.get_field(c.type_definition, c.attribute, NumericRange::none(), c.path), c.expected)
        << c.type_definition.fmt_text() << " " << where;
  }
  EXPECT_EQ(e.event_type_id(), type(event_type_ids::kExclusiveLevelAlarmType));
}

TEST(EventFieldTest, ArrayFieldsTakeSingleIndexes) {
  BaseEventType e;
  e.condition_sub_class_id = std::vector<NodeId>{NodeId(1, "a"), NodeId(1, "b")};
  const auto p = path({"ConditionSubClassId"});
  // Indexes count from zero: 1 picks "b", the second entry, and 2 is past the end of the
  // two-element array and gives empty instead of an error.
  EXPECT_EQ(e.get_value(kValueAttr, NumericRange::index(1), p), Variant(NodeId(1, "b")));
  EXPECT_TRUE(e.get_value(kValueAttr, NumericRange::index(2), p).is_empty());
  const Variant whole = e.get_value(kValueAttr, NumericRange::none(), p);
  ASSERT_TRUE(whole.array());
  EXPECT_EQ(whole.array()->size(), 2u);
  // A condition's own ConditionSubClassId (a single NodeId) hides the base event's array.
  auto alarm = level_alarm();
  // This member is separate from the inherited condition_sub_class_id, which level_alarm has
  // filled with two ids; both are reached by the same browse name.
  alarm.cond_sub_class_id = NodeId(1, "own");
  EXPECT_EQ(alarm.get_value(kValueAttr, NumericRange::none(), p), Variant(NodeId(1, "own")));
}

TEST(EventFieldTest, AlarmGroupsReachTheirMembers) {
  auto member = std::make_shared<AlarmConditionType>();
  member->severity = 300;
  member->input_node = NodeId(2, "Level");
  // The outer alarm sets no input node, so the value read through the path must come from the
  // member.
  AlarmConditionType e;
  AlarmGroup group;
  group.node_id = NodeId(2, "Group");
  group.members.emplace_back(QualifiedName(2, UAString("HighLevel")), member);
  e.alarm_groups.emplace_back(QualifiedName(2, UAString("Tanks")), group);

  // The path goes group, member, then a field of the member. The last name is resolved by the
  // member itself, as if it had been read directly.
  const std::vector<QualifiedName> to_member = {QualifiedName(2, UAString("Tanks")), QualifiedName(2, UAString("HighLevel")),
                                                QualifiedName("InputNode")};
  EXPECT_EQ(e.get_value(kValueAttr, NumericRange::none(), to_member), Variant(NodeId(2, "Level")));
  const std::vector<QualifiedName> group_only = {QualifiedName(2, UAString("Tanks"))};
  // A path that stops at the group yields the group's own node id.
  EXPECT_EQ(e.get_value(kNodeIdAttr, NumericRange::none(), group_only), Variant(NodeId(2, "Group")));
  // Group names match on namespace index and name.
  const std::vector<QualifiedName> wrong_ns = {QualifiedName(3, UAString("Tanks")), QualifiedName(2, UAString("HighLevel")),
                                               QualifiedName("InputNode")};
  // The names are all right and only the namespace index 3 differs from the stored 2. This is
  // stricter than the ActiveState lookup above, which accepted namespace 5.
  EXPECT_TRUE(e.get_value(kValueAttr, NumericRange::none(), wrong_ns).is_empty());
}

}  // namespace
}  // namespace tarnwick_nodes
