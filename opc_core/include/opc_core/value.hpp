// The formats library's own value model: what the engine hands to the GUI, what the decode
// tree produces and what the binary writer encodes. Independent of the stack's types of the
// same names; the engine converts between the two families.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace opc_core {

using Bytes = std::vector<std::uint8_t>;

// An owning pointer with value semantics: copying copies the pointee. Used for the large or
// recursive kinds so that a scalar stays small.
template <class T>
class Box {
 public:
  // The special members are user-provided, not defaulted, so that the recursive kinds may be
  // named while T is still incomplete; their bodies are only instantiated where they are used.
  Box() : p_(new T()) {}
  Box(T value) : p_(new T(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : p_(other.p_ ? new T(*other.p_) : nullptr) {}
  Box(Box&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Box& operator=(const Box& other) {
    if (this != &other) {
      T* copy = other.p_ ? new T(*other.p_) : nullptr;
      delete p_;
      p_ = copy;
    }
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    if (this != &other) {
      delete p_;
      p_ = other.p_;
      other.p_ = nullptr;
    }
    return *this;
  }
  ~Box() { delete p_; }

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_; }
  const T* operator->() const { return p_; }
  const T* get() const { return p_; }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  T* p_;
};

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

// Kinds in this fixed order: Numeric 0, String 1, Guid 2, Opaque 3.
using NodeIdentifier = std::variant<std::uint32_t, std::string, Guid, Bytes>;
enum class IdentifierKind : std::uint8_t { Numeric = 0, String = 1, Guid = 2, Opaque = 3 };
inline IdentifierKind identifier_kind(const NodeIdentifier& id) {
  return static_cast<IdentifierKind>(id.index());
}

struct NodeId {
  std::uint16_t namespace_index = 0;
  NodeIdentifier identifier = std::uint32_t{0};
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

// When `namespace_uri` is present, the namespace index inside `node_id` is 0.
struct ExpandedNodeId {
  NodeId node_id;
  std::optional<std::string> namespace_uri;
  std::uint32_t server_index = 0;
  friend bool operator==(const ExpandedNodeId&, const ExpandedNodeId&) = default;
};

struct StatusCode {
  std::uint32_t code = 0;
  friend bool operator==(const StatusCode&, const StatusCode&) = default;
};

// 100-nanosecond ticks since 1601-01-01 00:00:00 UTC.
struct DateTime {
  std::int64_t ticks = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct QualifiedName {
  std::uint16_t namespace_index = 0;
  std::optional<std::string> name;
  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

struct LocalizedText {
  std::optional<std::string> locale;
  std::optional<std::string> text;
  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

// The XML text of an XmlElement scalar or an XML extension-object body; absent is null.
struct XmlElement {
  std::optional<std::string> text;
  friend bool operator==(const XmlElement&, const XmlElement&) = default;
};

enum class BuiltinType : std::uint8_t {
  Boolean = 1, SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double, String,
  DateTime, Guid, ByteString, XmlElement, NodeId, ExpandedNodeId, StatusCode, QualifiedName,
  LocalizedText, ExtensionObject, DataValue, Variant, DiagnosticInfo
};

// The built-in type name by id 1..25; "" outside.
std::string_view builtin_type_name(std::uint8_t type_id);

struct EngineScalar;
struct EngineValue;
struct DataValue;
struct DiagnosticInfo;
struct ExtensionObject;
struct StructureField;

// Names have program lifetime (compiled-in schema names); a copy refers to the same texts.
// The special members are declared here and defined below, once the field type is complete.
struct Structure {
  std::string_view type_name;
  std::vector<StructureField> fields;

  Structure() noexcept;
  Structure(std::string_view name, std::vector<StructureField> list);
  Structure(const Structure&);
  Structure(Structure&&) noexcept;
  Structure& operator=(const Structure&);
  Structure& operator=(Structure&&) noexcept;
  ~Structure();
  friend bool operator==(const Structure&, const Structure&);
};

// An array inside a structure field: no element type, no dimensions. Absent is the null array.
struct ScalarArray {
  std::optional<std::vector<EngineScalar>> values;

  ScalarArray() noexcept;
  ScalarArray(std::optional<std::vector<EngineScalar>> list);  // NOLINT: implicit by design
  ScalarArray(const ScalarArray&);
  ScalarArray(ScalarArray&&) noexcept;
  ScalarArray& operator=(const ScalarArray&);
  ScalarArray& operator=(ScalarArray&&) noexcept;
  ~ScalarArray();
  friend bool operator==(const ScalarArray&, const ScalarArray&);
};

// Tag order is the kind order: tag + 1 is the built-in type id for the first 25 kinds.
using ScalarVariant = std::variant<
    bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
    std::int64_t, std::uint64_t, float, double,
    std::optional<std::string>,  // String
    DateTime, Guid,
    std::optional<Bytes>,  // ByteString
    XmlElement, NodeId, Box<ExpandedNodeId>, StatusCode, QualifiedName, LocalizedText,
    Box<ExtensionObject>, Box<DataValue>, Box<EngineValue>, Box<DiagnosticInfo>, Structure,
    ScalarArray>;

enum class ScalarKind : std::uint8_t {
  Boolean, SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double, String,
  DateTime, Guid, ByteString, XmlElement, NodeId, ExpandedNodeId, StatusCode, QualifiedName,
  LocalizedText, ExtensionObject, DataValue, Variant, DiagnosticInfo, Structure, Array
};

struct EngineScalar : ScalarVariant {
  using ScalarVariant::ScalarVariant;
  using ScalarVariant::operator=;
  EngineScalar() : ScalarVariant(false) {}

  ScalarKind kind() const { return static_cast<ScalarKind>(index()); }
  const ScalarVariant& base() const { return *this; }
  ScalarVariant& base() { return *this; }

  // Floats compare by bit pattern: a NaN equals the same NaN, 0.0 differs from -0.0.
  friend bool operator==(const EngineScalar& a, const EngineScalar& b);
};

struct StructureField {
  std::string_view name;
  EngineScalar value;
  friend bool operator==(const StructureField&, const StructureField&);
};

inline Structure::Structure() noexcept = default;
inline Structure::Structure(std::string_view name, std::vector<StructureField> list) : type_name(name), fields(std::move(list)) {}
inline Structure::Structure(const Structure&) = default;
inline Structure::Structure(Structure&&) noexcept = default;
inline Structure& Structure::operator=(const Structure&) = default;
inline Structure& Structure::operator=(Structure&&) noexcept = default;
inline Structure::~Structure() = default;

inline ScalarArray::ScalarArray() noexcept = default;
inline ScalarArray::ScalarArray(std::optional<std::vector<EngineScalar>> list) : values(std::move(list)) {}
inline ScalarArray::ScalarArray(const ScalarArray&) = default;
inline ScalarArray::ScalarArray(ScalarArray&&) noexcept = default;
inline ScalarArray& ScalarArray::operator=(const ScalarArray&) = default;
inline ScalarArray& ScalarArray::operator=(ScalarArray&&) noexcept = default;
inline ScalarArray::~ScalarArray() = default;

struct VariantArray {
  BuiltinType element_type = BuiltinType::Boolean;
  std::optional<std::vector<EngineScalar>> values;
  // For a multi-dimensional array; the product equals the number of values.
  std::optional<std::vector<std::uint32_t>> dimensions;
  friend bool operator==(const VariantArray&, const VariantArray&);
};

struct NullValue {
  friend bool operator==(const NullValue&, const NullValue&) = default;
};

using EngineValueVariant = std::variant<NullValue, EngineScalar, VariantArray>;

struct EngineValue : EngineValueVariant {
  using EngineValueVariant::EngineValueVariant;
  using EngineValueVariant::operator=;
  EngineValue() : EngineValueVariant(NullValue{}) {}
  bool is_null() const { return index() == 0; }
  const EngineScalar* scalar() const { return std::get_if<EngineScalar>(this); }
  const VariantArray* array() const { return std::get_if<VariantArray>(this); }
  friend bool operator==(const EngineValue& a, const EngineValue& b);
};

struct ExtensionObjectNone {
  friend bool operator==(const ExtensionObjectNone&, const ExtensionObjectNone&) = default;
};
// None; a decoded Structure; an undecoded binary body (absent is a null byte string); an XML body.
using ExtensionObjectBody = std::variant<ExtensionObjectNone, Structure, std::optional<Bytes>, XmlElement>;

struct ExtensionObject {
  NodeId type_id;
  ExtensionObjectBody body;
  friend bool operator==(const ExtensionObject&, const ExtensionObject&);
};

// Each part is absent or present; a present part may hold 0.
struct DataValue {
  std::optional<EngineValue> value;
  std::optional<StatusCode> status;
  std::optional<DateTime> source_timestamp;
  std::optional<std::uint16_t> source_picoseconds;
  std::optional<DateTime> server_timestamp;
  std::optional<std::uint16_t> server_picoseconds;
  friend bool operator==(const DataValue&, const DataValue&);
};

struct DiagnosticInfo {
  std::optional<std::int32_t> symbolic_id;
  std::optional<std::int32_t> namespace_uri;
  std::optional<std::int32_t> localized_text;
  std::optional<std::int32_t> locale;
  std::optional<std::string> additional_info;
  std::optional<StatusCode> inner_status_code;
  std::optional<Box<DiagnosticInfo>> inner_diagnostic_info;
  friend bool operator==(const DiagnosticInfo&, const DiagnosticInfo&);
};

// ---- operations ----

bool node_id_eq(const NodeId& a, const NodeId& b);

// Built-in type name for tags 0..24, the structure's type name, or "array".
std::string value_type_name(const EngineScalar& scalar);

// 0 for Null, tag + 1 for built-in scalars, 0 for Structure and Array, the element type of arrays.
std::uint8_t value_type_id(const EngineValue& value);

// ---- debug texts ----
//
// A developer's rendering of a value's whole structure: "NodeId { namespace: 0, identifier:
// Numeric(85) }" in the single-line form; in the multi-line form every record, tuple, option and
// list puts each entry on a line of its own, indented by four spaces per level and followed by a
// comma. Guids, DateTimes and StatusCodes keep their one-line text in both forms.

using DebugResult = std::expected<void, std::error_code>;

// Where a debug text goes. A write either takes the whole text or fails; the text stops at the
// first failure, which the printing operation returns (what was written before stays written).
class DebugSink {
 public:
  virtual ~DebugSink() = default;
  virtual DebugResult write(std::string_view text) = 0;
};

// Appends to a string; never fails.
class StringDebugSink final : public DebugSink {
 public:
  explicit StringDebugSink(std::string& out) : out_(out) {}
  ~StringDebugSink() override;
  DebugResult write(std::string_view text) override;

 private:
  std::string& out_;
};

DebugResult fmt_debug(const EngineValue& value, DebugSink& sink, bool multiline = false);
DebugResult fmt_debug(const EngineScalar& scalar, DebugSink& sink, bool multiline = false);
DebugResult fmt_debug(const NodeId& id, DebugSink& sink, bool multiline = false);
DebugResult fmt_debug(const ExpandedNodeId& id, DebugSink& sink, bool multiline = false);
DebugResult fmt_debug(const DataValue& value, DebugSink& sink, bool multiline = false);
DebugResult fmt_debug(const DiagnosticInfo& info, DebugSink& sink, bool multiline = false);
// None, or Some(..) around the inner diagnostic info.
DebugResult fmt_debug_optional(const std::optional<Box<DiagnosticInfo>>& info, DebugSink& sink, bool multiline = false);
// None, or Some(..) around the value (the value of a DataValue).
DebugResult fmt_debug_optional(const std::optional<EngineValue>& value, DebugSink& sink, bool multiline = false);
// None, or Some([..]) around the elements (the values of an array).
DebugResult fmt_debug_optional_vector(const std::optional<std::vector<EngineScalar>>& values, DebugSink& sink,
                                      bool multiline = false);

// The same texts as strings.
std::string debug_text(const EngineValue& value, bool multiline = false);
std::string debug_text(const EngineScalar& scalar, bool multiline = false);
std::string debug_text(const NodeId& id, bool multiline = false);
std::string debug_text(const ExpandedNodeId& id, bool multiline = false);
std::string debug_text(const DataValue& value, bool multiline = false);
std::string debug_text(const DiagnosticInfo& info, bool multiline = false);
std::string debug_text(const std::optional<EngineValue>& value, bool multiline = false);
std::string debug_text(const std::optional<std::vector<EngineScalar>>& values, bool multiline = false);

// Feeds the bytes that identify a NodeId into `sink(const uint8_t*, size_t)`: equal NodeIds
// always feed the same bytes.
template <class Sink>
void node_id_key_hash(const NodeId& id, Sink&& sink) {
  auto le = [&](std::uint64_t v, int n) {
    std::uint8_t b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    sink(b, static_cast<std::size_t>(n));
  };
  le(id.namespace_index, 2);
  le(id.identifier.index(), 8);
  switch (id.identifier.index()) {
    case 0: le(std::get<0>(id.identifier), 4); break;
    case 1: {
      const auto& s = std::get<1>(id.identifier);
      sink(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      const std::uint8_t ff = 0xFF;
      sink(&ff, 1);
      break;
    }
    case 2: {
      const auto& g = std::get<2>(id.identifier);
      le(g.data1, 4);
      le(g.data2, 2);
      le(g.data3, 2);
      le(8, 8);
      sink(g.data4.data(), 8);
      break;
    }
    default: {
      const auto& o = std::get<3>(id.identifier);
      le(o.size(), 8);
      sink(o.data(), o.size());
      break;
    }
  }
}

// SipHash-1-3 keyed hasher of NodeIds, with a random key pair drawn per hasher (so per map).
class NodeIdHasher {
 public:
  NodeIdHasher();
  NodeIdHasher(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}
  std::size_t operator()(const NodeId& id) const;

 private:
  std::uint64_t k0_, k1_;
};

// SipHash-1-3 of a byte string under a key pair.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data, std::size_t size);

}  // namespace opc_core
