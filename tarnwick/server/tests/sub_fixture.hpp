#pragma once
// What the subscription tests share: the instants a test's cache runs at (a wall-clock time for
// timestamps, a monotonic start its ticks count from), the acknowledgement a client sends, and
// what event filters are checked against.

#include <chrono>
#include <cstdint>

#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/server/subscriptions/subscription.hpp"

namespace sub_test {

inline const tarnwick_types::DateTime kNow = tarnwick_types::DateTime::from_ticks(133'000'000'000'000'000);
inline const auto kStart = tarnwick_server::MonotonicClock::time_point{} + std::chrono::hours(1);

inline tarnwick_types::SubscriptionAcknowledgement ack(std::uint32_t subscription, std::uint32_t sequence) {
  tarnwick_types::SubscriptionAcknowledgement a;
  a.subscription_id = subscription;
  a.sequence_number = sequence;
  return a;
}

// A type tree that knows BaseEventType, for event filters.
inline const tarnwick_nodes::DefaultTypeTree& event_tree() {
  static const tarnwick_nodes::DefaultTypeTree t = [] {
    tarnwick_nodes::DefaultTypeTree t;
    t.add_type_node(tarnwick_types::NodeId(0, tarnwick_nodes::event_type_ids::kBaseEventType),
                    tarnwick_types::NodeId(0, 58), tarnwick_types::NodeClass::ObjectType);
    return t;
  }();
  return t;
}

// A select clause of one BaseEventType field.
inline tarnwick_types::SimpleAttributeOperand event_field(const char* name, std::uint32_t attribute = 13) {
  tarnwick_types::SimpleAttributeOperand s;
  s.type_definition_id = tarnwick_types::NodeId(0, tarnwick_nodes::event_type_ids::kBaseEventType);
  s.browse_path = std::vector<tarnwick_types::QualifiedName>{tarnwick_types::QualifiedName(name)};
  s.attribute_id = attribute;
  return s;
}

}  // namespace sub_test
