#pragma once

// Variant (a value of any built-in type), its Array payload, DataValue and DiagnosticInfo. They
// are mutually recursive, so they share this header.

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/types/date_time.hpp"
#include "tarnwick/types/debug.hpp"
#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/extension_object.hpp"
#include "tarnwick/types/guid.hpp"
#include "tarnwick/types/localized_text.hpp"
#include "tarnwick/types/node_id.hpp"
#include "tarnwick/types/status_code.hpp"
#include "tarnwick/types/string.hpp"

namespace tarnwick_types {

class Variant;
struct DataValue;
struct DiagnosticInfo;
class Array;
class NumericRange;
struct Deadband;

// A built-in type by the standard's built-in type id.
enum class ScalarTypeId : std::uint8_t {
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};

std::string_view scalar_type_name(ScalarTypeId t);
// 1..25 gives the id; anything else nullopt.
std::optional<ScalarTypeId> scalar_type_from_u8(std::uint8_t id);
void fmt_debug(DebugWriter& w, ScalarTypeId t);

// The in-memory kinds of a Variant, in tag order (which differs from the wire ids from 15 on).
enum class VariantKind : std::uint8_t {
  Empty = 0,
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
  DateTime,
  Guid,
  StatusCode,
  ByteString,
  XmlElement,
  QualifiedName,
  LocalizedText,
  NodeId,
  ExpandedNodeId,
  ExtensionObject,
  Variant,
  DataValue,
  DiagnosticInfo,
  Array,
};

// The type view of a Variant: Empty, a Scalar type, or an Array of a type with optional dimensions.
struct VariantTypeId {
  enum class Kind : std::uint8_t { Empty, Scalar, Array };
  Kind kind = Kind::Empty;
  ScalarTypeId scalar = ScalarTypeId::Boolean;  // Scalar and Array
  std::optional<std::vector<std::uint32_t>> dimensions;  // Array only

  static VariantTypeId empty() { return {}; }
  static VariantTypeId of_scalar(ScalarTypeId t) { return {Kind::Scalar, t, std::nullopt}; }
  static VariantTypeId of_array(ScalarTypeId t, std::optional<std::vector<std::uint32_t>> dims = std::nullopt) {
    return {Kind::Array, t, std::move(dims)};
  }
  bool is_scalar(ScalarTypeId t) const { return kind == Kind::Scalar && scalar == t; }
  friend bool operator==(const VariantTypeId&, const VariantTypeId&) = default;
};

// An owned heap cell with value semantics (deep copy, compare by value). Never null.
// The deleter is bound where the cell is made, so the cell can be destroyed where T is
// still incomplete (the recursive Variant storage names Box<Array>, Box<DataValue>, ...).
template <class T>
class Box {
  using Deleter = void (*)(T*) noexcept;
  static void destroy(T* p) noexcept { delete p; }

 public:
  Box(T v) : p_(new T(std::move(v)), &destroy) {}
  Box(const Box& o) : p_(new T(*o.p_), &destroy) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_.reset(new T(*o.p_));
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T, Deleter> p_;
};

class Variant {
 public:
  using Storage = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                               std::uint32_t, std::int64_t, std::uint64_t, float, double, UAString, DateTime, Guid,
                               StatusCode, ByteString, XmlElement, Box<QualifiedName>, Box<LocalizedText>,
                               Box<NodeId>, Box<ExpandedNodeId>, ExtensionObject, Box<Variant>, Box<DataValue>,
                               Box<DiagnosticInfo>, Box<Array>>;

  Variant() : v_() {}
  Variant(bool v) : v_(std::in_place_type<bool>, v) {}
  Variant(std::int8_t v) : v_(std::in_place_type<std::int8_t>, v) {}
  Variant(std::uint8_t v) : v_(std::in_place_type<std::uint8_t>, v) {}
  Variant(std::int16_t v) : v_(std::in_place_type<std::int16_t>, v) {}
  Variant(std::uint16_t v) : v_(std::in_place_type<std::uint16_t>, v) {}
  Variant(std::int32_t v) : v_(std::in_place_type<std::int32_t>, v) {}
  Variant(std::uint32_t v) : v_(std::in_place_type<std::uint32_t>, v) {}
  Variant(std::int64_t v) : v_(std::in_place_type<std::int64_t>, v) {}
  Variant(std::uint64_t v) : v_(std::in_place_type<std::uint64_t>, v) {}
  Variant(float v) : v_(std::in_place_type<float>, v) {}
  Variant(double v) : v_(std::in_place_type<double>, v) {}
  Variant(UAString v) : v_(std::in_place_type<UAString>, std::move(v)) {}
  Variant(std::string_view v) : v_(std::in_place_type<UAString>, v) {}
  Variant(const char* v) : v_(std::in_place_type<UAString>, v) {}
  Variant(std::string v) : v_(std::in_place_type<UAString>, std::move(v)) {}
  Variant(DateTime v) : v_(std::in_place_type<DateTime>, v) {}
  Variant(Guid v) : v_(std::in_place_type<Guid>, v) {}
  Variant(StatusCode v) : v_(std::in_place_type<StatusCode>, v) {}
  Variant(ByteString v) : v_(std::in_place_type<ByteString>, std::move(v)) {}
  Variant(XmlElement v) : v_(std::in_place_type<XmlElement>, std::move(v)) {}
  Variant(QualifiedName v);
  Variant(LocalizedText v);
  Variant(NodeId v);
  Variant(ExpandedNodeId v);
  Variant(ExtensionObject v) : v_(std::in_place_type<ExtensionObject>, std::move(v)) {}
  Variant(DataValue v);
  Variant(DiagnosticInfo v);
  Variant(Array v);
  // A Variant holding another Variant (kind Variant).
  static Variant from_variant(Variant inner);
  // An Array of `value_type` from values that all have that type (else Empty).
  static Variant array_from_values(ScalarTypeId value_type, std::vector<Variant> values);
  static Variant from_extension_objects(std::vector<ExtensionObject> objects);
  static Variant from_localized_texts(std::vector<LocalizedText> texts);

  Variant(const Variant& o);
  // A moved-from Variant of a heap-held kind is Empty; other kinds keep a valid value.
  Variant(Variant&& o) noexcept;
  Variant& operator=(const Variant& o);
  Variant& operator=(Variant&& o) noexcept;
  ~Variant();

  VariantKind kind() const { return static_cast<VariantKind>(v_.index()); }
  bool is_empty() const { return v_.index() == 0; }
  bool is_array() const { return kind() == VariantKind::Array; }
  VariantTypeId type_id() const;
  // The built-in type id of a scalar kind; nullopt for Empty and Array.
  std::optional<ScalarTypeId> scalar_type_id() const;
  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // A pointer to the payload when the kind holds T (boxed kinds unwrap; T = Variant is the nested
  // Variant kind), else nullptr.
  template <class T>
  const T* get_if() const;
  template <class T>
  T* get_if();
  const Array* array() const { return get_if<Array>(); }
  Array* array() { return get_if<Array>(); }

  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const;
  static EncodingResult<Variant> decode_binary(BinaryReader& r, const EncodingContext& ctx);
  // Decodes into an existing value (no temporary Variant is made).
  static EncodingResult<void> decode_into(BinaryReader& r, const EncodingContext& ctx, Variant& out);
  std::size_t byte_len(const EncodingContext& ctx) const;
  // Wire size of a fixed-size scalar (mask byte excluded), 0 for other kinds.
  std::size_t fixed_payload_len() const { return kFixedLen[v_.index()]; }
  static constexpr std::uint8_t kFixedLen[27] = {0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 0, 8,
                                                 16, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // One value of built-in type `type_id` without a mask; 0 and 26..63 give Empty reading nothing.
  static EncodingResult<Variant> read_scalar(BinaryReader& r, std::uint8_t type_id, const EncodingContext& ctx);

  void fmt_debug(DebugWriter& w) const;
  // Display text (numbers, strings, ids, times as text; other kinds as their debug text).
  std::string fmt_text() const;

  friend bool operator==(const Variant& a, const Variant& b);

  // Conversion and casting: a value that cannot be converted gives Empty.
  Variant cast(ScalarTypeId target) const;
  Variant convert(const VariantTypeId& target) const;
  Variant convert_scalar(ScalarTypeId target) const;
  Variant convert_scalar_or_copy(ScalarTypeId target) const;
  Variant cast_explicit(ScalarTypeId target) const;
  // Rank of a type for picking the common type of two operands (smaller wins); 100 for the rest.
  static int type_precedence(const VariantTypeId& t);

  // Index ranges and deadband.
  std::expected<Variant, StatusCode> range_of(const NumericRange& range) const;
  std::expected<Variant, StatusCode> apply_index_range(const std::optional<NumericRange>& range) &&;
  // A ByteString as an array of Byte (null gives an empty array); Empty for other kinds.
  Variant byte_string_to_byte_array() const;
  static bool exceeds_deadband(const Deadband& deadband, const Variant& old_value, const Variant& new_value);
  std::optional<double> as_f64() const;

 private:
  static EncodingResult<Variant> decode_general(BinaryReader& r, const EncodingContext& ctx, std::uint8_t mask);
  void destroy_storage() noexcept;
  // The general case of the move constructor: kept out of line so that callers do not instantiate
  // std::variant's visiting move for all 27 kinds.
  void move_construct_from(Variant& o) noexcept;
  template <std::size_t I, class T>
  static bool read_fixed_into(BinaryReader& r, Variant& v);
  // Replaces the value with alternative I built from x, skipping the destructor of a trivially
  // destructible current alternative (the decoders' hot path).
  template <std::size_t I, class X>
  void set_plain(X x) {
    if (trivial_kind(v_.index())) {
      new (&v_) Storage(std::in_place_index<I>, x);
    } else {
      v_.emplace<I>(x);
    }
  }
  static constexpr bool trivial_kind(std::size_t i) { return i <= 11 || (i >= 13 && i <= 15); }

  // The storage's lifetime is managed by hand so that kinds without resources cost nothing to
  // destroy or move.
  union {
    Storage v_;
  };
};

// Converts through Variant::cast to UInt32; BadTypeMismatch "Unable to convert variant to UInt32".
EncodingResult<std::uint32_t> variant_to_u32(const Variant& v);

struct DataValue {
  std::optional<Variant> value;
  std::optional<StatusCode> status;
  std::optional<DateTime> source_timestamp;
  std::optional<std::uint16_t> source_picoseconds;
  std::optional<DateTime> server_timestamp;
  std::optional<std::uint16_t> server_picoseconds;

  // User-provided so that value-initialisation (vector::emplace_back) does not zero the whole record.
  DataValue() noexcept {}
  // Only the value is set (an absent status means Good).
  explicit DataValue(Variant v) : value(std::move(v)) {}
  static DataValue null() { return DataValue(); }

  void fmt_debug(DebugWriter& w) const;
  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const;
  static EncodingResult<DataValue> decode_binary(BinaryReader& r, const EncodingContext& ctx);
  // Decodes into `out` (which must be default-constructed or reset); used by array decoders.
  static EncodingResult<void> decode_into(BinaryReader& r, const EncodingContext& ctx, DataValue& out);
  std::size_t byte_len(const EncodingContext& ctx) const;
  friend bool operator==(const DataValue&, const DataValue&) = default;
};

struct DiagnosticInfo {
  std::optional<std::int32_t> symbolic_id;
  std::optional<std::int32_t> namespace_uri;
  std::optional<std::int32_t> locale;
  std::optional<std::int32_t> localized_text;
  std::optional<UAString> additional_info;
  std::optional<StatusCode> inner_status_code;
  std::unique_ptr<DiagnosticInfo> inner_diagnostic_info;

  DiagnosticInfo() = default;
  DiagnosticInfo(const DiagnosticInfo& o);
  DiagnosticInfo& operator=(const DiagnosticInfo& o);
  DiagnosticInfo(DiagnosticInfo&&) noexcept = default;
  DiagnosticInfo& operator=(DiagnosticInfo&&) noexcept = default;
  ~DiagnosticInfo();
  static DiagnosticInfo null() { return DiagnosticInfo(); }
  bool is_null() const;

  void fmt_debug(DebugWriter& w) const;
  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const;
  static EncodingResult<DiagnosticInfo> decode_binary(BinaryReader& r, const EncodingContext& ctx);
  std::size_t byte_len(const EncodingContext& ctx) const;
  friend bool operator==(const DiagnosticInfo& a, const DiagnosticInfo& b);
};

enum class ArrayError : std::uint8_t { ContentMismatch, InvalidDimensions };
std::string_view array_error_text(ArrayError e);

// Element types of an Array, indexed by built-in type id - 1.
using ArrayStorage =
    std::variant<std::vector<bool>, std::vector<std::int8_t>, std::vector<std::uint8_t>, std::vector<std::int16_t>,
                 std::vector<std::uint16_t>, std::vector<std::int32_t>, std::vector<std::uint32_t>,
                 std::vector<std::int64_t>, std::vector<std::uint64_t>, std::vector<float>, std::vector<double>,
                 std::vector<UAString>, std::vector<DateTime>, std::vector<Guid>, std::vector<ByteString>,
                 std::vector<XmlElement>, std::vector<NodeId>, std::vector<ExpandedNodeId>, std::vector<StatusCode>,
                 std::vector<QualifiedName>, std::vector<LocalizedText>, std::vector<ExtensionObject>,
                 std::vector<DataValue>, std::vector<Variant>, std::vector<DiagnosticInfo>>;

// The array payload of a Variant: elements of one built-in type, stored as a typed vector (so
// numeric arrays travel by bulk copy), with optional dimensions.
class Array {
 public:
  // A typed array; T is the element's C++ type (std::int32_t, double, UAString, NodeId, ...).
  template <class T>
  explicit Array(std::vector<T> values, std::optional<std::vector<std::uint32_t>> dims = std::nullopt) :
      dimensions(std::move(dims)), values_(std::move(values)) {}
  explicit Array(ArrayStorage storage, std::optional<std::vector<std::uint32_t>> dims = std::nullopt);
  static Array empty(ScalarTypeId value_type, std::optional<std::vector<std::uint32_t>> dims = std::nullopt);

  // From Variants that must all be scalars of `value_type`.
  static std::expected<Array, ArrayError> make(ScalarTypeId value_type, std::vector<Variant> values);
  static std::expected<Array, ArrayError> make_multi(ScalarTypeId value_type, std::vector<Variant> values,
                                                     std::vector<std::uint32_t> dims);
  // Every value a scalar of `value_type` (logs the first mismatch).
  static bool check_value_types(const std::vector<Variant>& values, ScalarTypeId value_type);

  ScalarTypeId value_type() const { return static_cast<ScalarTypeId>(values_.index() + 1); }
  std::size_t size() const;
  bool is_empty() const { return size() == 0; }
  // Element i as a Variant (copy).
  Variant at(std::size_t i) const;
  // All elements as Variants (copies).
  std::vector<Variant> values() const;
  const ArrayStorage& storage() const { return values_; }
  ArrayStorage& storage() { return values_; }
  template <class T>
  const std::vector<T>* get_if() const {
    return std::get_if<std::vector<T>>(&values_);
  }
  template <class T>
  std::vector<T>* get_if() {
    return std::get_if<std::vector<T>>(&values_);
  }
  // Elements [first, last] (inclusive, last < size()) as a new array without dimensions.
  Array slice(std::size_t first, std::size_t last) const;

  std::optional<std::vector<std::uint32_t>> dimensions;

  void fmt_debug(DebugWriter& w) const;
  friend bool operator==(const Array& a, const Array& b);

 private:
  ArrayStorage values_;
};

// ---------------------------------------------------------------------------------------------
namespace detail {
template <class T>
struct variant_boxed : std::false_type {};
template <>
struct variant_boxed<QualifiedName> : std::true_type {};
template <>
struct variant_boxed<LocalizedText> : std::true_type {};
template <>
struct variant_boxed<NodeId> : std::true_type {};
template <>
struct variant_boxed<ExpandedNodeId> : std::true_type {};
template <>
struct variant_boxed<Variant> : std::true_type {};
template <>
struct variant_boxed<DataValue> : std::true_type {};
template <>
struct variant_boxed<DiagnosticInfo> : std::true_type {};
template <>
struct variant_boxed<Array> : std::true_type {};
}  // namespace detail

template <class T>
const T* Variant::get_if() const {
  if constexpr (detail::variant_boxed<T>::value) {
    const Box<T>* b = std::get_if<Box<T>>(&v_);
    return b ? b->get() : nullptr;
  } else {
    return std::get_if<T>(&v_);
  }
}
template <class T>
T* Variant::get_if() {
  if constexpr (detail::variant_boxed<T>::value) {
    Box<T>* b = std::get_if<Box<T>>(&v_);
    return b ? b->get() : nullptr;
  } else {
    return std::get_if<T>(&v_);
  }
}

inline Variant::Variant(Variant&& o) noexcept {
  switch (o.v_.index()) {
    case 0: new (&v_) Storage(); return;
    case 6: new (&v_) Storage(std::in_place_index<6>, *std::get_if<6>(&o.v_)); return;
    case 11: new (&v_) Storage(std::in_place_index<11>, *std::get_if<11>(&o.v_)); return;
    default: break;
  }
  move_construct_from(o);
}
inline Variant::~Variant() {
  if (!trivial_kind(v_.index())) destroy_storage();
}

}  // namespace tarnwick_types

template <>
struct fmt::formatter<tarnwick_types::Variant> : fmt::formatter<std::string_view> {
  auto format(const tarnwick_types::Variant& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.fmt_text(), ctx);
  }
};
