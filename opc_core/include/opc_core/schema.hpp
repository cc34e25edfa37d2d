// The static catalogue of structure layouts by which the formats library decodes and encodes
// structures without the stack.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace opc_core {

enum class EnumTable : std::uint8_t {
  TimestampsToReturn, BrowseDirection, NodeClass, MonitoringMode, MessageSecurityMode,
  ApplicationType, UserTokenType, SecurityTokenRequestType, DataChangeTrigger, DeadbandType
};

struct FieldHint {
  enum class Kind : std::uint8_t { None, Enum, AttributeId, ByteCount, ByteLimit, CountLimit };
  Kind kind = Kind::None;
  EnumTable table = EnumTable::TimestampsToReturn;  // for Enum
};

// A built-in type (id 1..25) or, with builtin_id 0, a nested structure named by another row.
struct FieldType {
  std::uint8_t builtin_id = 0;
  std::string_view struct_name;
  bool is_struct() const { return builtin_id == 0; }
};

struct SchemaField {
  std::string_view name;
  FieldType field_type;
  bool array = false;
  FieldHint hint;
};

struct Schema {
  std::string_view name;
  std::optional<std::uint32_t> encoding_id;  // DefaultBinary encoding node, namespace 0
  std::span<const SchemaField> fields;
};

std::span<const Schema> schemas();
const Schema* find_schema(std::string_view name);
const Schema* schema_by_encoding_id(std::uint32_t id);
std::string hinted_integer_text(std::int64_t value, bool is_uint32, const FieldHint& hint);
std::span<const std::pair<std::int32_t, std::string_view>> enum_members(EnumTable table);
std::string_view attribute_name(std::uint32_t attribute_id);  // "" outside 1..27

}  // namespace opc_core
