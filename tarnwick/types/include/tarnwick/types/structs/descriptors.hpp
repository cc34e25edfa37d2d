#pragma once

// Field tables of the standard structures. Every structure record is described by one StructDesc:
// its name, ids and an ordered list of FieldDesc (kind, offset, nested descriptor). The shared
// runtime (structure.hpp) walks these tables to encode, decode, measure, compare, copy and print any
// record, so the generated code is data rather than functions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace tarnwick_types {

class BinaryReader;
class BinaryWriter;
class EncodingContext;
class DebugWriter;
class DynEncodable;
struct Error;

enum class FieldKind : std::uint8_t {
  Boolean,
  SByte,
  Byte,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Float,
  Double,
  String,
  ByteString,
  XmlElement,
  DateTime,
  Guid,
  NodeId,
  ExpandedNodeId,
  StatusCode,
  QualifiedName,
  LocalizedText,
  ExtensionObject,
  DataValue,
  Variant,
  DiagnosticInfo,
  NumericRange,
  Enum,       // enum class with an int32 underlying type, validated on decode
  OptionSet,  // struct { uintN bits; }, unknown bits dropped on decode
  Struct,     // a nested record, by value
};

// FieldDesc::attrs bits.
inline constexpr std::uint8_t kFieldArray = 0x1;   // std::optional<std::vector<T>>
inline constexpr std::uint8_t kFieldSecret = 0x2;  // debug text shows only the length
inline constexpr std::uint8_t kFieldKeptRaw = 0x4;  // an ExtensionObject whose body stays its bytes

struct EnumValueDesc {
  std::int32_t value;
  const char* name;
};

struct EnumDesc {
  const char* name;
  std::span<const EnumValueDesc> values;
};

struct FlagDesc {
  std::uint64_t mask;
  const char* name;
};

struct OptionSetDesc {
  const char* name;
  std::uint8_t width;  // bytes on the wire and in memory: 1, 2, 4 or 8
  std::uint64_t known;
  std::span<const FlagDesc> flags;
};

struct StructDesc;

struct FieldDesc {
  const char* name;
  std::uint32_t offset;
  FieldKind kind;
  std::uint8_t attrs = 0;
  const StructDesc* record = nullptr;
  const EnumDesc* enumeration = nullptr;
  const OptionSetDesc* flags = nullptr;

  bool is_array() const { return (attrs & kFieldArray) != 0; }
  bool is_secret() const { return (attrs & kFieldSecret) != 0; }
};

// Per-type operations that the tables cannot express: making and copying a record as a body.
struct RecordOps {
  DynEncodable* (*create_body)();
  DynEncodable* (*clone_body)(const void* record);
  std::size_t size;  // of the record, what a body made by create_body takes
};

// Operations on std::optional<std::vector<T>> for the record types that appear as array elements.
struct VecOps {
  bool (*present)(const void* vec);
  std::size_t (*size)(const void* vec);
  const void* (*at)(const void* vec, std::size_t i);
  void (*set_null)(void* vec);
  // Makes the vector present and empty with room for `reserve` elements.
  void (*make_empty)(void* vec, std::size_t reserve);
  // Appends a default record and returns it.
  void* (*emplace_back)(void* vec);
  // Appends `count` default records and returns the first of them; they lie `stride` bytes apart.
  void* (*append)(void* vec, std::size_t count);
  std::size_t stride;
};

// A structure whose wire form is not its plain field list (Argument).
struct CustomCodec {
  bool (*encode)(const void* record, BinaryWriter& w, const EncodingContext& ctx, Error& err);
  bool (*decode)(void* record, BinaryReader& r, const EncodingContext& ctx, Error& err);
  std::size_t (*byte_len)(const void* record, const EncodingContext& ctx);
};

// A record whose first field is a request or response header: decoding failures after the header
// carry the header's request handle.
enum class HeaderKind : std::uint8_t { None, Request, Response };

struct StructDesc {
  const char* name;       // the standard's DataType name, printed by the debug text
  const char* type_name;  // the type-name text of the body interface
  std::uint32_t data_type_id = 0;
  std::uint32_t binary_encoding_id = 0;
  std::span<const FieldDesc> fields;
  const RecordOps* ops = nullptr;  // nullptr for the two headers, which are never bodies
  const VecOps* vec = nullptr;     // set when the record appears as an array element
  HeaderKind header = HeaderKind::None;
  // Index of the u32 request_handle field in the two headers; failures after it carry its value.
  std::int8_t handle_field = -1;
  const CustomCodec* custom = nullptr;
  // The field loop unrolled over this record's own table at compile time, for records that come in
  // arrays; nullptr where the shared loop serves.
  std::expected<void, Error> (*decode)(void* record, BinaryReader& r, const EncodingContext& ctx) = nullptr;
};

}  // namespace tarnwick_types
