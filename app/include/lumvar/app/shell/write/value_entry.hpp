#pragma once
// Typed text to values for writes and method calls: which types can be typed, parsing with a
// short message for every refusal, IndexRange checks, the encoded Variant preview, the EURange
// warning, and values back to text for editing and for result lines. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "opc_core/value.hpp"

namespace lumvar::app::shell::write {

// The twelve scalar kinds a user may type; the value is the engine's scalar kind and one less
// than the built-in type id.
enum class EditType : std::uint8_t {
  Boolean = 0, SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double, String
};
inline constexpr std::uint8_t kEditTypeCount = 12;

std::string_view edit_type_name(EditType t);
// The EditType of a scalar kind, if it is one of the twelve.
std::optional<EditType> edit_type_of(opc_core::ScalarKind k);
// The EditType of a value: the scalar's, or an array's element type.
std::optional<EditType> edit_type_of(const opc_core::EngineValue& v);

struct Editable {
  EditType type = EditType::Boolean;
  bool array = false;
  friend bool operator==(const Editable&, const Editable&) = default;
};
// Either the type and shape, or why the type is not edited here.
using EditableType = std::variant<Editable, std::string>;

// "ns=<n>;" only outside namespace 0, then the identifier text.
std::string data_type_text(const opc_core::NodeId& id);

// The strict mapping for method arguments: namespace-0 types 1..12, ValueRank -1 or 1.
EditableType editable_type(const opc_core::NodeId& data_type, std::int32_t value_rank);
// The type column of an argument: "Int32", "Int32[]", or the DataType text when refused.
std::string argument_type_text(const EditableType& t, const opc_core::NodeId& data_type);

template <class T>
using Parsed = std::variant<T, std::string>;  // the value or the message

Parsed<opc_core::EngineScalar> parse_scalar_entry(EditType t, std::string_view text);
Parsed<std::vector<opc_core::EngineScalar>> parse_array_entry(EditType t, std::string_view text);
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_dimension(std::string_view text);

struct WriteEntry {
  std::optional<std::pair<double, double>> eu_range;
  std::string value_text;
  std::string index_range_text;
  std::string unit;
  bool array = false;
  EditType type = EditType::Double;
};

struct PreviewReady {
  opc_core::Bytes bytes;
  std::string label;
  std::optional<std::string> index_range;
  std::optional<std::string> eu_warning;
  opc_core::EngineValue value;
};
struct PreviewRefused {
  std::string label;
  std::string message;
};
using WritePreview = std::variant<PreviewReady, PreviewRefused>;

inline const PreviewReady* ready(const WritePreview& p) { return std::get_if<PreviewReady>(&p); }

WritePreview prepare_write(const WriteEntry& e);

// Decimal digits grouped by "," with "-" for negatives.
std::string format_grouped_integer(__int128 v);
// Read-back equality: the model's own, else numeric values by value (integers exactly).
bool values_match(const opc_core::EngineScalar& a, const opc_core::EngineScalar& b);
// The whole value's read-back equality: same shape, every element matching.
bool value_matches(const opc_core::EngineValue& written, const opc_core::EngineValue& read);
std::string value_result_text(const opc_core::EngineValue& v, std::uint8_t decimals);
std::string scalar_edit_text(const opc_core::EngineScalar& s);
std::string value_edit_text(const opc_core::EngineValue& v);
std::string hex_preview(const opc_core::Bytes& bytes, std::size_t limit);
// The MethodsToCall array of one CallMethodRequest; the four count bytes alone when the
// encoder refuses.
opc_core::Bytes call_request_bytes(const opc_core::NodeId& object, const opc_core::NodeId& method,
                                   const std::vector<opc_core::EngineValue>& inputs);

// Trims Unicode white space at both ends.
std::string_view trim_space(std::string_view s);

}  // namespace lumvar::app::shell::write
