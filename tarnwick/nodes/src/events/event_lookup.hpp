#pragma once

#include "tarnwick/nodes/events/event.hpp"

namespace tarnwick_nodes::events_detail {

inline constexpr std::uint32_t kNodeIdAttribute = 1;
inline constexpr std::uint32_t kValueAttribute = 13;

inline Variant to_variant(const tarnwick_types::TimeZoneDataType& tz) { return Variant(ExtensionObject::from(tz)); }
template <class T>
Variant to_variant(const T& v) {
  return Variant(v);
}

// A leaf: its value for the Value attribute with nothing left of the path and no index range.
template <class T>
Variant value_field(const T& v, std::uint32_t attribute_id, const NumericRange& range, EventPath rest) {
  if (!rest.empty() || attribute_id != kValueAttribute || !range.is_none()) return {};
  return to_variant(v);
}

inline bool is_type(const NodeId& id, std::uint32_t type) {
  const auto* n = id.identifier.numeric();
  return id.namespace_index == 0 && n != nullptr && *n == type;
}

}  // namespace tarnwick_nodes::events_detail
