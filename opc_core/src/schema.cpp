#include "opc_core/schema.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "schema_table.hpp"

namespace opc_core {

namespace {

using Member = std::pair<std::int32_t, std::string_view>;

constexpr Member kTimestamps[] = {{0, "Source"}, {1, "Server"}, {2, "Both"}, {3, "Neither"}, {4, "Invalid"}};
constexpr Member kBrowseDirection[] = {{0, "Forward"}, {1, "Inverse"}, {2, "Both"}, {3, "Invalid"}};
constexpr Member kNodeClass[] = {{0, "Unspecified"}, {1, "Object"}, {2, "Variable"}, {4, "Method"},
                                 {8, "ObjectType"}, {16, "VariableType"}, {32, "ReferenceType"},
                                 {64, "DataType"}, {128, "View"}};
constexpr Member kMonitoringMode[] = {{0, "Disabled"}, {1, "Sampling"}, {2, "Reporting"}};
constexpr Member kSecurityMode[] = {{0, "Invalid"}, {1, "None"}, {2, "Sign"}, {3, "SignAndEncrypt"}};
constexpr Member kApplicationType[] = {{0, "Server"}, {1, "Client"}, {2, "ClientAndServer"}, {3, "DiscoveryServer"}};
constexpr Member kUserTokenType[] = {{0, "Anonymous"}, {1, "UserName"}, {2, "Certificate"}, {3, "IssuedToken"}};
constexpr Member kRequestType[] = {{0, "Issue"}, {1, "Renew"}};
constexpr Member kTrigger[] = {{0, "Status"}, {1, "StatusValue"}, {2, "StatusValueTimestamp"}};
constexpr Member kDeadband[] = {{0, "None"}, {1, "Absolute"}, {2, "Percent"}};

constexpr std::string_view kAttributeNames[27] = {
    "NodeId", "NodeClass", "BrowseName", "DisplayName", "Description", "WriteMask", "UserWriteMask",
    "IsAbstract", "Symmetric", "InverseName", "ContainsNoLoops", "EventNotifier", "Value", "DataType",
    "ValueRank", "ArrayDimensions", "AccessLevel", "UserAccessLevel", "MinimumSamplingInterval",
    "Historizing", "Executable", "UserExecutable", "DataTypeDefinition", "RolePermissions",
    "UserRolePermissions", "AccessRestrictions", "AccessLevelEx"};

}  // namespace

std::span<const Member> enum_members(EnumTable table) {
  switch (table) {
    case EnumTable::TimestampsToReturn: return kTimestamps;
    case EnumTable::BrowseDirection: return kBrowseDirection;
    case EnumTable::NodeClass: return kNodeClass;
    case EnumTable::MonitoringMode: return kMonitoringMode;
    case EnumTable::MessageSecurityMode: return kSecurityMode;
    case EnumTable::ApplicationType: return kApplicationType;
    case EnumTable::UserTokenType: return kUserTokenType;
    case EnumTable::SecurityTokenRequestType: return kRequestType;
    case EnumTable::DataChangeTrigger: return kTrigger;
    case EnumTable::DeadbandType: return kDeadband;
  }
  return {};
}

std::string_view attribute_name(std::uint32_t attribute_id) {
  if (attribute_id < 1 || attribute_id > 27) return {};
  return kAttributeNames[attribute_id - 1];
}

std::span<const Schema> schemas() { return detail::kSchemas; }

// Both maps are built once, under the static-initialisation guard, and only read afterwards.
const Schema* find_schema(std::string_view name) {
  static const auto map = [] {
    std::unordered_map<std::string_view, const Schema*> m;
    m.reserve(detail::kSchemaCount);
    for (const auto& s : detail::kSchemas) m.insert_or_assign(s.name, &s);
    return m;
  }();
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

const Schema* schema_by_encoding_id(std::uint32_t id) {
  static const auto map = [] {
    std::unordered_map<std::uint32_t, const Schema*> m;
    for (const auto& s : detail::kSchemas)
      if (s.encoding_id) m.insert_or_assign(*s.encoding_id, &s);
    return m;
  }();
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

std::string hinted_integer_text(std::int64_t value, bool is_uint32, const FieldHint& hint) {
  switch (hint.kind) {
    case FieldHint::Kind::None: return std::to_string(value);
    case FieldHint::Kind::Enum:
      for (const auto& [v, n] : enum_members(hint.table))
        if (v == value) return fmt::format("{} ({})", value, n);
      return fmt::format("{} (?)", value);
    case FieldHint::Kind::AttributeId:
      if (is_uint32 && value >= 1 && value <= 27)
        return fmt::format("{} ({})", value, kAttributeNames[value - 1]);
      return fmt::format("{} (?)", value);
    case FieldHint::Kind::ByteCount: return fmt::format("{} bytes", value);
    case FieldHint::Kind::ByteLimit: return value == 0 ? "0 (no limit)" : fmt::format("{} bytes", value);
    case FieldHint::Kind::CountLimit: return value == 0 ? "0 (no limit)" : std::to_string(value);
  }
  return std::to_string(value);
}

}  // namespace opc_core
