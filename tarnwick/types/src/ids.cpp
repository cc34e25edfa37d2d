#include "tarnwick/types/ids.hpp"

#include <fmt/format.h>
#include <lumvar/log.hpp>

namespace tarnwick_types {

std::optional<ReferenceTypeId> reference_type_id_from_node_id(const NodeId& id) {
  auto n = id.as_ns0_numeric();
  if (!n) return std::nullopt;
  return reference_type_id_from_u32(*n);
}

std::optional<VariantTypeId> data_type_class_of_node_id(const NodeId& id) {
  auto n = id.as_ns0_numeric();
  if (!n || !data_type_id_from_u32(*n)) return std::nullopt;
  // SByte (2) is included: it is a built-in type like its neighbours. Structure (22) is not a
  // value kind to convert to.
  if (*n >= 1 && *n <= 25 && *n != 22) return VariantTypeId::of_scalar(static_cast<ScalarTypeId>(*n));
  return std::nullopt;
}

void fmt_debug(DebugWriter& w, ObjectId id) { w.write(object_id_name(id)); }
void fmt_debug(DebugWriter& w, MethodId id) { w.write(method_id_name(id)); }
void fmt_debug(DebugWriter& w, ReferenceTypeId id) { w.write(reference_type_id_name(id)); }
void fmt_debug(DebugWriter& w, DataTypeId id) { w.write(data_type_id_name(id)); }

namespace {
constexpr std::string_view kAttributeNames[28] = {
    "",          "NodeId",          "NodeClass",       "BrowseName",       "DisplayName",
    "Description", "WriteMask",     "UserWriteMask",   "IsAbstract",       "Symmetric",
    "InverseName", "ContainsNoLoops", "EventNotifier", "Value",            "DataType",
    "ValueRank", "ArrayDimensions", "AccessLevel",     "UserAccessLevel",  "MinimumSamplingInterval",
    "Historizing", "Executable",    "UserExecutable",  "DataTypeDefinition", "RolePermissions",
    "UserRolePermissions", "AccessRestrictions", "AccessLevelEx"};
}  // namespace

std::optional<AttributeId> attribute_id_from_u32(std::uint32_t value) {
  if (value >= 1 && value <= 27) return static_cast<AttributeId>(value);
  LUMVAR_DEBUG("tarnwick_types::attribute", fmt::format("Invalid attribute id {}", value));
  return std::nullopt;
}

std::string_view attribute_id_name(AttributeId id) {
  auto v = static_cast<std::uint32_t>(id);
  return v >= 1 && v <= 27 ? kAttributeNames[v] : std::string_view();
}

void fmt_debug(DebugWriter& w, AttributeId id) { w.write(attribute_id_name(id)); }

}  // namespace tarnwick_types
