// The binary value writer: values of the model in the standard's binary encoding, structures
// field by field after their schema.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "opc_core/dissect.hpp"
#include "opc_core/schema.hpp"
#include "opc_core/value.hpp"

namespace opc_core {

struct EncodeError {
  enum class Kind : std::uint8_t {
    TypeMismatch, MissingField, NoSchema, NoEncodingId, NotEncodableAlone, TooLongForInt32, TooDeep,
    ArrayDimensionsMismatch, Unsupported, RoundTrip
  };
  Kind kind;
  std::string a;  // part, schema name, type name or text
  std::string b;  // expected type or field name
  std::string c;  // found type
  std::uint64_t limit = 0;
  std::string text() const;
};

struct ValueWriter {
  Bytes buffer;
  DecodeLimits limits;
  // Callers set 1 before a top-level value; nested ExtensionObject, DataValue value, Variant
  // and DiagnosticInfo levels add one while they are written.
  std::uint64_t depth = 1;
};

using EncodeResult = std::expected<void, EncodeError>;

EncodeResult encode_variant(ValueWriter& w, const EngineValue& value);
EncodeResult encode_scalar(ValueWriter& w, const EngineScalar& scalar);
EncodeResult encode_structure(ValueWriter& w, const Structure& structure);
EncodeResult encode_field_value(ValueWriter& w, const SchemaField& field, const EngineScalar& value, std::string_view field_name);

}  // namespace opc_core
