#pragma once
// Values and node attributes as the node page, the grids and the inspectors show them: plain
// texts of scalars, styled text segments of attribute rows, and the node's view filled from
// one Read of its attributes and its references. Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opc_core/value.hpp"
#include "opc_core/value_text.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::node {

// Styles of a text segment; each paints in one colour role of the palette.
enum class Style : std::uint8_t {
  Plain = 0, Number = 1, Keyword = 2, Quoted = 3, Faint = 4, Bad = 5, Uncertain = 6, Good = 7
};

struct TextSegment {
  std::string text;
  Style style = Style::Plain;
  friend bool operator==(const TextSegment&, const TextSegment&) = default;
};

// A value prepared for display.
struct ValueRecord {
  std::optional<std::int64_t> since_change_ms;
  std::string display_name;
  std::string description;
  std::string unit;
  std::string cached_text;
  std::optional<std::string> label;
  opc_core::EngineValue value;
  std::int64_t source_ms = 0;  // Unix milliseconds; 0 when the DataValue had none
  std::int64_t server_ms = 0;
  std::uint32_t status = 0;
  std::uint8_t decimals = 2;
};

struct AttributeRow {
  std::uint8_t attribute_id = 0;
  std::string name;
  std::optional<opc_core::NodeId> value_node;  // drawn in the user's notation
  std::vector<TextSegment> value_segments;
  std::string type_text;
};

struct PropertyRow {
  std::string label;
  std::vector<TextSegment> segments;
};

// The attribute half of a node's view: what one Read and the node's references say.
struct NodeAttributes {
  std::string display_name;
  std::optional<std::string> description;
  std::vector<AttributeRow> attribute_rows;
  std::vector<PropertyRow> property_rows;
  std::optional<ValueRecord> value;
  std::string data_type_text;
  std::optional<std::pair<double, double>> eu_range;
  std::uint8_t node_class = 0;  // one plus the bit number of the class mask; 0 while unknown
  bool access_known = false;
  std::uint8_t access_level = 0;
  std::uint8_t user_access_level = 0;
  bool historizing = false;
  std::optional<double> minimum_sampling_ms;
  std::optional<std::string> type_definition;
  std::optional<std::uint64_t> children;
};

// One attribute's answer, tagged with its attribute id.
struct AttributeResult {
  std::uint8_t attribute_id = 0;
  opc_core::DataValue value;
};

std::string scalar_value_text(const opc_core::EngineScalar& s);
// Names of the set bits of `bits` found in `table` (bit number, name), in table order, joined
// with ", "; "none" when no listed bit is set.
std::string bit_names_text(std::uint8_t bits, std::span<const std::pair<std::uint8_t, std::string_view>> table);
std::string access_level_text(std::uint8_t bits);
std::string event_notifier_text(std::uint8_t bits);
// The attribute's standard name; "Attribute {}" outside 1..27.
std::string attribute_name(std::uint32_t id);
// The standard name of a namespace 0 data type with a numeric id 1..29.
std::optional<std::string_view> standard_data_type_name(const opc_core::NodeId& id);
// "ns=<n>;" when the namespace is not 0, then the identifier.
std::string node_id_index_text(const opc_core::NodeId& id);

// Low and High of an encoded Range, when both are finite.
std::optional<std::pair<double, double>> eu_range_bounds(const opc_core::EngineValue& v);
// The DisplayName of an encoded EUInformation.
std::optional<opc_core::LocalizedText> eu_information_display_name(const opc_core::EngineValue& v);

using opc_core::ticks_to_unix_ms;

// The style of an item_value_text answer's kind.
Style value_text_style(std::uint8_t kind);

struct NodeReadInput {
  opc_core::NodeId node;
  std::span<const AttributeResult> results;
  // Absent while the node's references are not loaded.
  const std::vector<opc_engine::ReferenceEntry>* references = nullptr;
  // Property values by browse name ("EURange", "EngineeringUnits").
  std::span<const std::pair<std::string, opc_core::EngineValue>> properties;
  std::optional<std::string> data_type_name;  // the resolved name of a data type outside namespace 0
};

NodeAttributes node_attribute_text(const NodeReadInput& in);

}  // namespace lumvar::app::shell::node
