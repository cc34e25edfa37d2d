#pragma once

// The rows of the generated tables of namespace 0 (generated/tables.hpp). Every row is plain data:
// strings are indices into kSpans (kNone for a null string), lists are a first index and a count
// into a flat table, and ids are numeric identifiers of namespace 0.

#include <cstdint>

namespace tarnwick_core_namespace::tables {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Where one text or byte string lies in kPool.
struct Span {
  std::uint32_t offset;
  std::uint32_t length;
};

enum NodeFlag : std::uint8_t {
  kAbstract = 1,
  kSymmetric = 2,
  kExecutable = 4,
  kStructDefinition = 8,  // `extra` indexes kStructDefinitions
  kEnumDefinition = 16,   // `extra` indexes kEnumDefinitions
};

struct NodeRow {
  std::uint32_t id;
  std::uint32_t browse_name;
  std::uint32_t display_name;
  std::uint32_t description;  // kNone: no description
  std::uint32_t first_reference;
  std::uint32_t reference_count;
  std::uint8_t node_class;  // the standard's NodeClass code
  std::uint8_t flags;       // NodeFlag bits
  std::uint32_t data_type;  // Variable and VariableType
  std::int32_t value_rank;  // Variable and VariableType
  std::uint32_t array_dimensions;  // index into kDimensions (a count, then the entries), or kNone
  std::uint8_t access_level;       // Variable
  std::uint8_t event_notifier;     // Object
  // Variable: index into kValues or kNone; ReferenceType: the inverse name's span or kNone;
  // DataType: the definition's index (see flags) or kNone.
  std::uint32_t extra;
};

struct ReferenceRow {
  std::uint32_t target;
  std::uint32_t type;
  bool forward;
};

enum class ValueKind : std::uint8_t {
  String,              // first: span
  DateTime,            // scalar: ticks since 1601
  Boolean,             // scalar: 0 or 1
  Int32,               // scalar
  UInt32,              // scalar
  ByteString,          // first: span
  LocalizedText,       // first: kLocalizedTexts
  EUInformation,       // first: kEUInformations
  Int32Array,          // first, count: kInt32s
  StringArray,         // first, count: kTextRefs
  LocalizedTextArray,  // first, count: kLocalizedTexts
  ArgumentArray,       // first, count: kArguments
  EnumValueArray,      // first, count: kEnumValues
};

struct ValueRow {
  ValueKind kind;
  std::uint32_t first;
  std::uint32_t count;
  std::int64_t scalar;
};

struct LocalizedTextRow {
  std::uint32_t locale;
  std::uint32_t text;
};

struct ArgumentRow {
  std::uint32_t name;
  std::uint32_t data_type;
  std::int32_t value_rank;
  std::uint32_t array_dimensions;  // kDimensions or kNone
  std::uint32_t description;       // kLocalizedTexts
};

struct EnumValueRow {
  std::int64_t value;
  std::uint32_t display_name;  // kLocalizedTexts
  std::uint32_t description;   // kLocalizedTexts
};

struct EUInformationRow {
  std::uint32_t namespace_uri;
  std::int32_t unit_id;
  std::uint32_t display_name;  // kLocalizedTexts
  std::uint32_t description;   // kLocalizedTexts
};

// Fields hold the inherited fields first, so a client decodes a derived structure from its
// definition alone.
struct StructDefinitionRow {
  std::uint32_t default_encoding;  // 0: the null NodeId
  std::uint32_t base_data_type;
  std::uint32_t first_field;
  std::uint32_t field_count;
};

struct StructFieldRow {
  std::uint32_t name;
  std::uint32_t data_type;
  std::int32_t value_rank;
};

struct EnumDefinitionRow {
  std::uint32_t first_field;
  std::uint32_t field_count;
};

struct EnumFieldRow {
  std::int64_t value;
  std::uint32_t name;
  std::uint32_t description;  // the text; the empty text when the node set gives none
};

}  // namespace tarnwick_core_namespace::tables
