#pragma once

// Classification of the standard ids of namespace 0 and the attribute ids.

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "tarnwick/types/generated/node_ids.hpp"
#include "tarnwick/types/node_id.hpp"
#include "tarnwick/types/variant.hpp"

namespace tarnwick_types {

// The ReferenceType named by a namespace-0 numeric NodeId, else nullopt.
std::optional<ReferenceTypeId> reference_type_id_from_node_id(const NodeId& id);
// The built-in value kind a DataType NodeId names as a conversion target (Boolean 1, Byte 3 to
// LocalizedText 21, DataValue 23, BaseDataType 24, DiagnosticInfo 25), else nullopt.
std::optional<VariantTypeId> data_type_class_of_node_id(const NodeId& id);

inline NodeId to_node_id(ObjectId id) { return NodeId(0, static_cast<std::uint32_t>(id)); }
inline NodeId to_node_id(MethodId id) { return NodeId(0, static_cast<std::uint32_t>(id)); }
inline NodeId to_node_id(ReferenceTypeId id) { return NodeId(0, static_cast<std::uint32_t>(id)); }
inline NodeId to_node_id(DataTypeId id) { return NodeId(0, static_cast<std::uint32_t>(id)); }

void fmt_debug(DebugWriter& w, ObjectId id);
void fmt_debug(DebugWriter& w, MethodId id);
void fmt_debug(DebugWriter& w, ReferenceTypeId id);
void fmt_debug(DebugWriter& w, DataTypeId id);

// The node attributes; the value is the attribute id.
enum class AttributeId : std::uint32_t {
  NodeId = 1,
  NodeClass = 2,
  BrowseName = 3,
  DisplayName = 4,
  Description = 5,
  WriteMask = 6,
  UserWriteMask = 7,
  IsAbstract = 8,
  Symmetric = 9,
  InverseName = 10,
  ContainsNoLoops = 11,
  EventNotifier = 12,
  Value = 13,
  DataType = 14,
  ValueRank = 15,
  ArrayDimensions = 16,
  AccessLevel = 17,
  UserAccessLevel = 18,
  MinimumSamplingInterval = 19,
  Historizing = 20,
  Executable = 21,
  UserExecutable = 22,
  DataTypeDefinition = 23,
  RolePermissions = 24,
  UserRolePermissions = 25,
  AccessRestrictions = 26,
  AccessLevelEx = 27,
};

// 1..27 gives the attribute; anything else logs "Invalid attribute id {}" at debug level.
std::optional<AttributeId> attribute_id_from_u32(std::uint32_t value);
std::string_view attribute_id_name(AttributeId id);
void fmt_debug(DebugWriter& w, AttributeId id);

}  // namespace tarnwick_types

template <>
struct fmt::formatter<tarnwick_types::ObjectId> : fmt::formatter<std::string_view> {
  auto format(tarnwick_types::ObjectId id, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tarnwick_types::object_id_name(id), ctx);
  }
};
template <>
struct fmt::formatter<tarnwick_types::AttributeId> : fmt::formatter<std::string_view> {
  auto format(tarnwick_types::AttributeId id, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tarnwick_types::attribute_id_name(id), ctx);
  }
};
