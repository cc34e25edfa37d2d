/*
 * Holds the values of a tagged union, its typed arrays, timestamped values and chained
 * diagnostics, and moves them to and from a little-endian byte form. A Variant is stored by kind
 * index, while the wire uses a different numbering, so encoding goes through kKindWireId and
 * decoding through the mask byte. Decoding tries short fixed-size cases first and falls back to
 * decode_general, which checks counts and books memory on the reader before it builds elements.
 * The byte_len methods mirror the encoders, so a change to a layout has to be made in the encoder,
 * the decoder and the length together.
 */
#include "tarnwick/types/variant.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <lumvar/log.hpp>

namespace tarnwick_types {

// --- names and ids --------------------------------------------------------------------------------

namespace {

// Indexed by wire id, with slot 0 left blank because no built-in type has that id. This order
// differs from kKindNames below: index 15 is ByteString here and StatusCode there.
constexpr std::string_view kScalarNames[26] = {
    "",         "Boolean",  "SByte",         "Byte",           "Int16",      "UInt16",     "Int32",
    "UInt32",   "Int64",    "UInt64",        "Float",          "Double",     "String",     "DateTime",
    "Guid",     "ByteString", "XmlElement",  "NodeId",         "ExpandedNodeId", "StatusCode", "QualifiedName",
    "LocalizedText", "ExtensionObject", "DataValue", "Variant", "DiagnosticInfo"};

// Indexed by the storage's kind tag, so the order has to follow the alternatives of
// Variant::Storage and stay in step with kKindWireId. For example tag 15 is StatusCode with wire
// id 19, and tag 23 is Variant with wire id 24.
constexpr std::string_view kKindNames[27] = {
    "Empty",  "Boolean",    "SByte",      "Byte",          "Int16",         "UInt16",         "Int32",
    "UInt32", "Int64",      "UInt64",     "Float",         "Double",        "String",         "DateTime",
    "Guid",   "StatusCode", "ByteString", "XmlElement",    "QualifiedName", "LocalizedText",  "NodeId",
    "ExpandedNodeId", "ExtensionObject", "Variant", "DataValue", "DiagnosticInfo", "Array"};

// Wire id of each kind (index = kind tag).
constexpr std::uint8_t kKindWireId[27] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                          14, 19, 15, 16, 20, 21, 17, 18, 22, 24, 23, 25, 0};

// Calls f(std::type_identity<T>{}) with the element type of built-in id t (1..25).
template <class F>
decltype(auto) with_element_type(ScalarTypeId t, F&& f) {
  // Every case instantiates f with another T, and all the instantiations must return the same
  // type. That is why callers wrap their results in a common type such as ArrayStorage or Variant.
  switch (t) {
    case ScalarTypeId::Boolean: return f(std::type_identity<bool>{});
    case ScalarTypeId::SByte: return f(std::type_identity<std::int8_t>{});
    case ScalarTypeId::Byte: return f(std::type_identity<std::uint8_t>{});
    case ScalarTypeId::Int16: return f(std::type_identity<std::int16_t>{});
    case ScalarTypeId::UInt16: return f(std::type_identity<std::uint16_t>{});
    case ScalarTypeId::Int32: return f(std::type_identity<std::int32_t>{});
    case ScalarTypeId::UInt32: return f(std::type_identity<std::uint32_t>{});
    case ScalarTypeId::Int64: return f(std::type_identity<std::int64_t>{});
    case ScalarTypeId::UInt64: return f(std::type_identity<std::uint64_t>{});
    case ScalarTypeId::Float: return f(std::type_identity<float>{});
    case ScalarTypeId::Double: return f(std::type_identity<double>{});
    case ScalarTypeId::String: return f(std::type_identity<UAString>{});
    case ScalarTypeId::DateTime: return f(std::type_identity<DateTime>{});
    case ScalarTypeId::Guid: return f(std::type_identity<Guid>{});
    case ScalarTypeId::ByteString: return f(std::type_identity<ByteString>{});
    case ScalarTypeId::XmlElement: return f(std::type_identity<XmlElement>{});
    case ScalarTypeId::NodeId: return f(std::type_identity<NodeId>{});
    case ScalarTypeId::ExpandedNodeId: return f(std::type_identity<ExpandedNodeId>{});
    case ScalarTypeId::StatusCode: return f(std::type_identity<StatusCode>{});
    case ScalarTypeId::QualifiedName: return f(std::type_identity<QualifiedName>{});
    case ScalarTypeId::LocalizedText: return f(std::type_identity<LocalizedText>{});
    case ScalarTypeId::ExtensionObject: return f(std::type_identity<ExtensionObject>{});
    case ScalarTypeId::DataValue: return f(std::type_identity<DataValue>{});
    case ScalarTypeId::Variant: return f(std::type_identity<Variant>{});
    case ScalarTypeId::DiagnosticInfo: return f(std::type_identity<DiagnosticInfo>{});
  }
  // Reached just for a value outside the enumerators, where f still has to return something. The
  // decoders get their id from scalar_type_from_u8, which lets through 1 to 25, so they do not
  // come here.
  return f(std::type_identity<bool>{});
}

// A scalar payload as a Variant (the Variant element type means the nested-Variant kind).
template <class T>
Variant wrap(T v) {
  // A plain Variant(std::move(v)) on a Variant would pick the move constructor and lose one level
  // of nesting. from_variant boxes it, so the result is of the nested kind.
  if constexpr (std::is_same_v<T, Variant>) {
    return Variant::from_variant(std::move(v));
  } else {
    return Variant(std::move(v));
  }
}

// The types that can contain another value of this family and so could recurse as deep as the
// input asks. decode_element counts a depth level for them and reads the others directly.
template <class T>
constexpr bool kGuarded = std::is_same_v<T, Variant> || std::is_same_v<T, DataValue> || std::is_same_v<T, DiagnosticInfo>;

// One element value without a mask; nested Variant, DataValue and DiagnosticInfo count against
// the decoding depth (ExtensionObject guards itself).
template <class T>
EncodingResult<T> decode_element(BinaryReader& r, const EncodingContext& ctx) {
  if constexpr (kGuarded<T>) {
    // The level is entered before the scope object exists, so a refused entry returns with nothing
    // to undo. Once entered, the scope lives until the element is decoded, on success and on
    // failure alike.
    if (auto e = r.enter_nested(ctx.options()); !e) [[unlikely]]
      return fail(std::move(e.error()));
    NestedScope scope(r);
    return Codec<T>::decode(r, ctx);
  } else {
    return Codec<T>::decode(r, ctx);
  }
}

// Reads count elements, choosing the cheapest way the element type allows: a bulk copy for numbers
// on a little-endian host, one bounds check followed by plain loads for the other fixed-size types
// named here, and element by element for the rest. The caller has already limited count and booked
// the memory, so this function checks neither.
template <class T>
EncodingResult<std::vector<T>> decode_elements(BinaryReader& r, std::size_t count, const EncodingContext& ctx) {
  std::vector<T> out;
  if constexpr (WireNumber<T> && std::endian::native == std::endian::little) {
    auto bytes = r.read_span(count * sizeof(T));
    if (!bytes) return fail(std::move(bytes.error()));
    // One bulk copy after the bounds check, no per-element work.
    const T* first = reinterpret_cast<const T*>(bytes->data());
    out.assign(first, first + count);
  } else if constexpr (std::is_same_v<T, bool>) {
    // One byte per element on the wire, and any nonzero byte counts as true. std::vector<bool>
    // packs its bits, so it cannot be filled by the bulk copy above.
    auto bytes = r.read_span(count);
    if (!bytes) return fail(std::move(bytes.error()));
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = (*bytes)[i] != 0;
  } else if constexpr (std::is_same_v<T, StatusCode>) {
    auto bytes = r.read_span(count * 4);
    if (!bytes) return fail(std::move(bytes.error()));
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(detail::load_le<std::uint32_t>(bytes->data() + 4 * i));
  } else if constexpr (std::is_same_v<T, DateTime>) {
    auto bytes = r.read_span(count * 8);
    if (!bytes) return fail(std::move(bytes.error()));
    out.reserve(count);
    // The client offset is fetched once and applied to every timestamp, because DateTime arrays
    // skip the element codec here and must do the conversion themselves.
    auto offset = ctx.options().client_offset;
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(DateTime::from_wire(detail::load_le<std::int64_t>(bytes->data() + 8 * i), offset));
  } else {
    // Every element takes at least one byte, so the reservation stays within the input.
    out.reserve(std::min(count, r.remaining()));
    // A failing element ends the whole array, and the elements read so far are dropped with out.
    // The reader stays where the failure left it.
    for (std::size_t i = 0; i < count; ++i) {
      auto e = decode_element<T>(r, ctx);
      if (!e) return fail(std::move(e.error()));
      out.push_back(std::move(*e));
    }
  }
  return out;
}

// Writes the elements back to back without a count, which the caller writes first.
// Variant::encode_binary uses it for the values and again for the dimension list. Numbers go out
// as one run when the host order equals the wire order; on another host the same types go through
// their codec one at a time.
template <class T>
EncodingResult<void> encode_elements(BinaryWriter& w, const std::vector<T>& v, const EncodingContext& ctx) {
  if constexpr (WireNumber<T> && std::endian::native == std::endian::little) {
    return w.write_all(std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)));
  } else {
    for (const auto& e : v) {
      // std::vector<bool> has no contiguous array of bool to hand over as bytes, so its elements
      // are written singly.
      if constexpr (std::is_same_v<T, bool>) {
        if (auto r = w.write_bool(e); !r) return r;
      } else {
        if (auto r = Codec<T>::encode(w, e, ctx); !r) return r;
      }
    }
    return {};
  }
}

// Size of what encode_elements writes, again without the count. Fixed-size types are a
// multiplication, so ten Guids give 160 without touching them; strings, nested values and the like
// are summed one by one.
template <class T>
std::size_t elements_len(const std::vector<T>& v, const EncodingContext& ctx) {
  if constexpr (std::is_same_v<T, bool>) {
    return v.size();
  } else if constexpr (WireNumber<T> || std::is_same_v<T, StatusCode> || std::is_same_v<T, DateTime> ||
                       std::is_same_v<T, Guid>) {
    return v.size() * (std::is_same_v<T, Guid> ? 16 : std::is_same_v<T, DateTime> ? 8 : std::is_same_v<T, StatusCode> ? 4 : sizeof(T));
  } else {
    std::size_t n = 0;
    for (const auto& e : v) n += Codec<T>::byte_len(e, ctx);
    return n;
  }
}

Error unrecognized_mask(unsigned t) { return Error::decoding(fmt::format("Unrecognized encoding mask: {}", t)); }

}  // namespace

// Casting to unsigned first lets one range test cover every value the enum can carry. The blank
// slot 0 is never returned; it reads as Unknown like the ids above 25.
std::string_view scalar_type_name(ScalarTypeId t) {
  auto i = static_cast<unsigned>(t);
  return i >= 1 && i <= 25 ? kScalarNames[i] : std::string_view("Unknown");
}

// The mask byte leaves six bits for the type, so ids from 0 to 63 can arrive while 1 to 25 are
// defined. Id 0, the empty value, is refused here too, and callers that accept it must test for it
// first.
std::optional<ScalarTypeId> scalar_type_from_u8(std::uint8_t id) {
  if (id < 1 || id > 25) return std::nullopt;
  return static_cast<ScalarTypeId>(id);
}

void fmt_debug(DebugWriter& w, ScalarTypeId t) { w.write(scalar_type_name(t)); }

// --- Variant special members ----------------------------------------------------------------------

Variant::Variant(const Variant& o) : v_(o.v_) {}
Variant& Variant::operator=(const Variant& o) {
  if (this != &o) v_ = o.v_;
  return *this;
}
// Ends the lifetime of the storage and starts no new one. Until v_ is constructed again, as
// move_construct_from does, it must not be read, assigned or destroyed.
void Variant::destroy_storage() noexcept { v_.~Storage(); }

// The boxed kinds are built here: inline, every includer would instantiate the moves and
// destructors of the boxed types (Array among them).
Variant::Variant(QualifiedName v) : v_(std::in_place_type<Box<QualifiedName>>, std::move(v)) {}
Variant::Variant(LocalizedText v) : v_(std::in_place_type<Box<LocalizedText>>, std::move(v)) {}
Variant::Variant(NodeId v) : v_(std::in_place_type<Box<NodeId>>, std::move(v)) {}
Variant::Variant(ExpandedNodeId v) : v_(std::in_place_type<Box<ExpandedNodeId>>, std::move(v)) {}
Variant::Variant(DataValue v) : v_(std::in_place_type<Box<DataValue>>, std::move(v)) {}
Variant::Variant(DiagnosticInfo v) : v_(std::in_place_type<Box<DiagnosticInfo>>, std::move(v)) {}
Variant::Variant(Array v) : v_(std::in_place_type<Box<Array>>, std::move(v)) {}

namespace {
// Kinds whose payload lives in a heap cell that a move leaves empty.
bool variant_kind_boxed(std::size_t index) { return index >= 18 && index != 22; }
}  // namespace

// Placement new destroys nothing, so v_ must not hold a live object on entry. Moving a
// std::variant leaves the source with its old kind, and for a boxed kind that means an empty heap
// cell which later code would dereference. Such a source is therefore reset to Empty; the unboxed
// kinds stay as their own move left them.
void Variant::move_construct_from(Variant& o) noexcept {
  new (&v_) Storage(std::move(o.v_));
  if (variant_kind_boxed(v_.index())) o.v_.emplace<0>();
}
// The self test matters because the reset below would otherwise empty the value just assigned.
// After the move both sides have the same kind, so testing v_ also tells what o still holds.
Variant& Variant::operator=(Variant&& o) noexcept {
  if (this != &o) {
    v_ = std::move(o.v_);
    if (variant_kind_boxed(v_.index())) o.v_.emplace<0>();
  }
  return *this;
}
// The kind is compared before the payload, so an Int32 5 and an Int64 5 are different.
// Floating-point payloads follow the usual rule that NaN is not equal to itself.
bool operator==(const Variant& a, const Variant& b) { return a.v_ == b.v_; }
// Emplaces the box explicitly, since passing inner to a constructor would move it and not nest it.
// Nesting an Int32 gives a value whose kind is Variant and whose payload is that Int32 value.
Variant Variant::from_variant(Variant inner) {
  Variant v;
  v.v_.emplace<Box<Variant>>(std::move(inner));
  return v;
}
// Takes the dimensions as given and does not compare them with the number of elements. make_multi
// and decode_general make that comparison before they call this.
Array::Array(ArrayStorage storage, std::optional<std::vector<std::uint32_t>> dims) :
    dimensions(std::move(dims)), values_(std::move(storage)) {}
// An absent dimension list and a present but empty one are different values here, as they are on
// the wire, where just the second sets the dimensions bit.
bool operator==(const Array& a, const Array& b) { return a.values_ == b.values_ && a.dimensions == b.dimensions; }

// A list with a value of another type gives an empty Variant instead of an error. The reason goes
// to the log in check_value_types; callers that need it as a result should use Array::make.
Variant Variant::array_from_values(ScalarTypeId value_type, std::vector<Variant> values) {
  auto a = Array::make(value_type, std::move(values));
  if (!a) return Variant();
  return Variant(std::move(*a));
}

Variant Variant::from_extension_objects(std::vector<ExtensionObject> objects) {
  return Variant(Array(std::move(objects)));
}

Variant Variant::from_localized_texts(std::vector<LocalizedText> texts) { return Variant(Array(std::move(texts))); }

VariantTypeId Variant::type_id() const {
  if (is_empty()) return VariantTypeId::empty();
  if (const Array* a = array()) return VariantTypeId::of_array(a->value_type(), a->dimensions);
  return VariantTypeId::of_scalar(static_cast<ScalarTypeId>(kKindWireId[v_.index()]));
}

// Empty values and arrays have no scalar type. check_value_types relies on this to refuse them as
// array elements, so they must be wrapped with from_variant to go into an array of Variants.
std::optional<ScalarTypeId> Variant::scalar_type_id() const {
  if (is_empty() || is_array()) return std::nullopt;
  return static_cast<ScalarTypeId>(kKindWireId[v_.index()]);
}

// --- binary form ----------------------------------------------------------------------------------


namespace {
// Writes the payload of a fixed-size kind into p.
inline void store_fixed(const Variant::Storage& v, std::uint8_t* p) {
  // Writes the payload without the type byte and without any bounds check: the caller must have
  // reserved the kind's fixed length at p. Cases are kind tags, not wire ids. Empty falls to the
  // default and writes nothing, which fits its payload length of zero.
  switch (v.index()) {
    case 1: p[0] = *std::get_if<1>(&v) ? 1 : 0; break;
    case 2: detail::store_le(p, *std::get_if<2>(&v)); break;
    case 3: detail::store_le(p, *std::get_if<3>(&v)); break;
    case 4: detail::store_le(p, *std::get_if<4>(&v)); break;
    case 5: detail::store_le(p, *std::get_if<5>(&v)); break;
    case 6: detail::store_le(p, *std::get_if<6>(&v)); break;
    case 7: detail::store_le(p, *std::get_if<7>(&v)); break;
    case 8: detail::store_le(p, *std::get_if<8>(&v)); break;
    case 9: detail::store_le(p, *std::get_if<9>(&v)); break;
    case 10: detail::store_le(p, *std::get_if<10>(&v)); break;
    case 11: detail::store_le(p, *std::get_if<11>(&v)); break;
    case 13: detail::store_le(p, std::get_if<13>(&v)->clamped_ticks()); break;
    case 14: {
      auto b = std::get_if<14>(&v)->wire_bytes();
      std::memcpy(p, b.data(), 16);
      break;
    }
    case 15: detail::store_le(p, std::get_if<15>(&v)->bits()); break;
    default: break;
  }
}
}  // namespace

EncodingResult<void> Variant::encode_binary(BinaryWriter& w, const EncodingContext& ctx) const {
  const std::uint8_t wire = kKindWireId[v_.index()];
  // A fixed length of zero normally means the size depends on the content, so Empty, whose payload
  // really is zero bytes long, needs its own test. An Int32 reserves 5 bytes, the id 6 and four of
  // payload; Empty reserves one byte holding 0. With a single reservation, a full writer is
  // noticed before any byte is stored.
  if (const std::size_t fixed = kFixedLen[v_.index()]; fixed != 0 || v_.index() == 0) {
    std::uint8_t* p = w.reserve(1 + fixed);
    if (!p) [[unlikely]]
      return fail(Error::write_full());
    p[0] = wire;
    store_fixed(v_, p + 1);
    return {};
  }
  if (const Array* a = array()) {
    // The low bits hold the element's wire id, 0x80 marks an array and 0x40 says dimensions
    // follow. A two by three Int32 array gets 6 | 0x80 | 0x40, which is 0xC6.
    std::uint8_t mask = static_cast<std::uint8_t>(static_cast<std::uint8_t>(a->value_type()) | 0x80 |
                                                  (a->dimensions ? 0x40 : 0));
    // Checked before the mask is written, so an array over the limit is refused with the writer
    // untouched.
    if (a->size() > kMaxWireLength) return fail(length_limit_error("Array", a->size()));
    if (auto e = w.write<std::uint8_t>(mask); !e) return e;
    if (auto e = w.write<std::int32_t>(static_cast<std::int32_t>(a->size())); !e) return e;
    auto r = std::visit([&](const auto& vec) { return encode_elements(w, vec, ctx); }, a->storage());
    if (!r) return r;
    // The test is for presence, not for length. An array made with an empty dimension list sets
    // the bit and writes a list count of 0, and byte_len counts those four bytes as well.
    if (a->dimensions) {
      if (a->dimensions->size() > kMaxWireLength) return fail(length_limit_error("Array", a->dimensions->size()));
      if (auto e = w.write<std::int32_t>(static_cast<std::int32_t>(a->dimensions->size())); !e) return e;
      return encode_elements(w, *a->dimensions, ctx);
    }
    return {};
  }
  if (auto e = w.write<std::uint8_t>(wire); !e) return e;
  return std::visit(
      [&](const auto& x) -> EncodingResult<void> {
        using T = std::decay_t<decltype(x)>;
        // Empty and Array have returned before this point, but std::visit still instantiates the
        // lambda for them. Without these two branches the Array box would match the dereferencing
        // branch and need a codec of its own here.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, Box<Array>>) {
          return {};  // handled above
        } else if constexpr (requires { *x; }) {
          return Codec<std::decay_t<decltype(*x)>>::encode(w, *x, ctx);
        } else {
          return Codec<T>::encode(w, x, ctx);
        }
      },
      v_);
}

// Must agree with encode_binary for every kind. Six Int32 values with dimensions 2 and 3 take 1
// for the mask, 4 for the count, 24 for the values, 4 for the dimension count and 8 for the
// dimensions, 41 in all.
std::size_t Variant::byte_len(const EncodingContext& ctx) const {
  if (const std::size_t fixed = kFixedLen[v_.index()]; fixed != 0 || v_.index() == 0) return 1 + fixed;
  if (const Array* a = array()) {
    std::size_t n = 1 + 4 + std::visit([&](const auto& vec) { return elements_len(vec, ctx); }, a->storage());
    if (a->dimensions) n += 4 + 4 * a->dimensions->size();
    return n;
  }
  return 1 + std::visit(
                 [&](const auto& x) -> std::size_t {
                   using T = std::decay_t<decltype(x)>;
                   if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, Box<Array>>) {
                     return 0;
                   } else if constexpr (requires { *x; }) {
                     return Codec<std::decay_t<decltype(*x)>>::byte_len(*x, ctx);
                   } else {
                     return Codec<T>::byte_len(x, ctx);
                   }
                 },
                 v_);
}

EncodingResult<Variant> Variant::read_scalar(BinaryReader& r, std::uint8_t type_id, const EncodingContext& ctx) {
  // The common numeric kinds first, without the generic dispatch.
  switch (type_id) {
    // Taken before the lookup below, which would reject id 0 as an unknown type.
    case 0: return Variant();
    case 6: {
      std::int32_t v;
      if (!r.try_read(v)) [[unlikely]]
        return fail(Error::read_eof());
      return Variant(v);
    }
    case 11: {
      double v;
      if (!r.try_read(v)) [[unlikely]]
        return fail(Error::read_eof());
      return Variant(v);
    }
    default: break;
  }
  auto t = scalar_type_from_u8(type_id);
  if (!t) return fail(unrecognized_mask(type_id));
  return with_element_type(*t, [&]<class T>(std::type_identity<T>) -> EncodingResult<Variant> {
    // A boxed payload costs a heap cell beyond the Variant itself. It is booked before the element
    // is read, so input made of many small boxed values meets the reader's limit before the cells
    // are allocated.
    if constexpr (detail::variant_boxed<T>::value) {
      if (auto booked = r.charge(sizeof(T) + kHeapBlockCost); !booked) [[unlikely]]
        return fail(std::move(booked.error()));
    }
    auto e = decode_element<T>(r, ctx);
    if (!e) return fail(std::move(e.error()));
    return wrap<T>(std::move(*e));
  });
}

namespace {
EncodingResult<std::optional<std::vector<std::uint32_t>>> read_dimensions(BinaryReader& r, const EncodingContext& ctx) {
  return Codec<std::optional<std::vector<std::uint32_t>>>::decode(r, ctx);
}
}  // namespace

// Builds the value inside the result and lets decode_into fill it there, so the decoded Variant is
// not moved once more on its way out.
EncodingResult<Variant> Variant::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  EncodingResult<Variant> out(std::in_place);
  if (auto e = decode_into(r, ctx, *out); !e) [[unlikely]]
    return fail(std::move(e.error()));
  return out;
}

namespace {
}  // namespace

template <std::size_t I, class T>
inline bool Variant::read_fixed_into(BinaryReader& r, Variant& v) {
  T x;
  if (!r.try_read(x)) [[unlikely]]
    return false;
  v.set_plain<I>(x);
  return true;
}

// Decodes into an existing Variant, which keeps its previous value when an error is returned,
// since out is assigned after the reads have succeeded. A mask with the array or dimensions bit
// matches none of the cases and goes to decode_general, as do the types not listed.
EncodingResult<void> Variant::decode_into(BinaryReader& r, const EncodingContext& ctx, Variant& out) {
  std::uint8_t mask;
  if (!r.try_read(mask)) [[unlikely]]
    return fail(Error::read_eof());
  // The numeric scalars without the generic dispatch.
  bool ok = true;
  switch (mask) {
    // An empty value still has to be stored, or a reused target would keep its earlier content.
    case 0: out.set_plain<0>(std::monostate{}); return {};
    case 1: {
      std::uint8_t b;
      ok = r.try_read(b);
      if (ok) out.set_plain<1>(b != 0);
      break;
    }
    case 2: ok = read_fixed_into<2, std::int8_t>(r, out); break;
    case 3: ok = read_fixed_into<3, std::uint8_t>(r, out); break;
    case 4: ok = read_fixed_into<4, std::int16_t>(r, out); break;
    case 5: ok = read_fixed_into<5, std::uint16_t>(r, out); break;
    case 6: ok = read_fixed_into<6, std::int32_t>(r, out); break;
    case 7: ok = read_fixed_into<7, std::uint32_t>(r, out); break;
    case 8: ok = read_fixed_into<8, std::int64_t>(r, out); break;
    case 9: ok = read_fixed_into<9, std::uint64_t>(r, out); break;
    case 10: ok = read_fixed_into<10, float>(r, out); break;
    case 11: ok = read_fixed_into<11, double>(r, out); break;
    // The case label is the wire id and the template argument the kind tag. They are equal from 1
    // to 11 and part ways here: StatusCode is 19 on the wire and 15 in the storage.
    case 19: {
      std::uint32_t s;
      ok = r.try_read(s);
      if (ok) out.set_plain<15>(StatusCode(s));
      break;
    }
    default: {
      auto v = decode_general(r, ctx, mask);
      if (!v) return fail(std::move(v.error()));
      out = std::move(*v);
      return {};
    }
  }
  if (!ok) [[unlikely]]
    return fail(Error::read_eof());
  return {};
}

// Takes over after the mask byte has been read. The order for arrays is count, limit, type, memory
// booking, elements and last the dimensions, so a bad count or type is refused before anything is
// allocated for it.
EncodingResult<Variant> Variant::decode_general(BinaryReader& r, const EncodingContext& ctx, std::uint8_t mask) {
  const std::uint8_t t = mask & 0x3F;
  if (!(mask & 0x80)) {
    // A mask such as 0x46 promises dimensions for a single Int32, which has no meaning, so it is
    // refused before any payload is read.
    if (mask & 0x40) return fail(Error::decoding("Array dimensions bit specified without any values"));
    return read_scalar(r, t, ctx);
  }
  std::int32_t count;
  if (!r.try_read(count)) return fail(Error::read_eof());
  // -1 stands for a null array and is accepted together with 0 below; anything lower is malformed.
  // Ruling it out here also makes the later casts of count to unsigned types lossless.
  if (count < -1) return fail(Error::decoding(fmt::format("Invalid array_length {}", count)));
  auto type = scalar_type_from_u8(t);
  if (count <= 0) {
    if (!type) return fail(unrecognized_mask(t));
    if (auto booked = r.charge(sizeof(Array) + kHeapBlockCost); !booked) [[unlikely]]
      return fail(std::move(booked.error()));
    // The dimensions of an empty array are read and then dropped. Skipping the read would leave
    // their bytes in the stream, to be taken for the start of the next value.
    if (mask & 0x40) {
      auto dims = read_dimensions(r, ctx);
      if (!dims) return fail(std::move(dims.error()));
    }
    // Null and zero-length arrays come out the same: a typed array without elements and with a
    // present but empty dimension list.
    return Variant(Array::empty(*type, std::vector<std::uint32_t>{}));
  }
  if (static_cast<std::uint64_t>(count) > ctx.options().max_array_length)
    return fail(Error::make(StatusCode::BadEncodingLimitsExceeded,
                            fmt::format("Variant array has length {} which exceeds configured array length limit {}",
                                        count, ctx.options().max_array_length)));
  if (!type) return fail(unrecognized_mask(t));
  // The lambda decodes into a vector of the concrete type and wraps it in ArrayStorage, so every
  // instantiation has one return type. For 1000 Int32 values it books 4000 bytes plus the Array
  // object and its heap block before the first element is read.
  auto storage = with_element_type(*type, [&]<class T>(std::type_identity<T>) -> EncodingResult<ArrayStorage> {
    // The elements and the boxed array that holds them, booked before any is made.
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T) + sizeof(Array) + kHeapBlockCost;
    if (auto booked = r.charge(bytes); !booked) [[unlikely]]
      return fail(std::move(booked.error()));
    auto v = decode_elements<T>(r, static_cast<std::size_t>(count), ctx);
    if (!v) return fail(std::move(v.error()));
    return ArrayStorage(std::in_place_type<std::vector<T>>, std::move(*v));
  });
  if (!storage) return fail(std::move(storage.error()));
  std::optional<std::vector<std::uint32_t>> dims;
  if (mask & 0x40) {
    auto d = read_dimensions(r, ctx);
    if (!d) return fail(std::move(d.error()));
    if (!*d) return fail(Error::decoding("No array dimensions despite the bit flag being set"));
    std::uint64_t product = 1;
    // Zeros are looked for in a pass of their own, so a list containing one gets this message even
    // when its other dimensions would overflow.
    for (std::uint32_t x : **d) {
      if (x == 0) return fail(Error::decoding("Invalid variant array dimensions, one or more dimensions are 0"));
    }
    for (std::uint32_t x : **d) {
      product *= x;
      // Testing after every step keeps the running product within 32 bits, and multiplying that by
      // another 32-bit factor cannot wrap the 64-bit product. Dimensions 65536 and 65536 give
      // 4294967296 and are refused at the second step.
      if (product > 0xFFFFFFFFULL) return fail(Error::decoding("Array dimension overflow"));
    }
    // The dimensions must cover the elements exactly, so 2 and 3 fit a count of 6 and nothing
    // else.
    if (product != static_cast<std::uint64_t>(count))
      return fail(Error::decoding(fmt::format("Array dimensions does not match array length {}", count)));
    dims = std::move(*d);
  }
  return Variant(Array(std::move(*storage), std::move(dims)));
}

// --- debug and text -------------------------------------------------------------------------------

void Variant::fmt_debug(DebugWriter& w) const {
  // Empty is printed as a bare word; the other kinds wrap their payload in the kind's name.
  if (is_empty()) {
    w.write("Empty");
    return;
  }
  DebugScope s(w, DebugScope::Kind::Tuple, kKindNames[v_.index()]);
  s.begin_entry();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
        } else if constexpr (requires { *x; }) {
          debug(w, *x);
        } else {
          debug(w, x);
        }
      },
      v_);
  s.end_entry();
}

namespace {
template <class F>
std::string float_text(F v) {
  // NaN is handled first so that its sign does not show in the text. The rest uses the shortest
  // fixed notation that reads back to the same value, so 1.0 gives 1 and 1e21 is written out in
  // full with its 21 zeros. Fixed notation of a double can exceed 300 characters at both ends of
  // the range, hence the size of the buffer.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string format_number_text(double v) { return float_text(v); }
// Kept apart from the double overload because the shortest text depends on the type: 0.1f prints
// as 0.1, but widened to double first it would print as 0.10000000149011612.
std::string format_number_text(float v) { return float_text(v); }

std::string Variant::fmt_text() const {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return float_text(x);
        } else if constexpr (std::is_integral_v<T>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, UAString> || std::is_same_v<T, DateTime> || std::is_same_v<T, Guid>) {
          return x.fmt_text();
        } else if constexpr (std::is_same_v<T, Box<NodeId>> || std::is_same_v<T, Box<ExpandedNodeId>>) {
          return x->fmt_text();
        } else if constexpr (std::is_same_v<T, Box<Variant>>) {
          return "Variant(" + x->fmt_text() + ")";
        } else {
          // Kinds without a plain text form, arrays and Empty among them, use the debug form of
          // the whole Variant, which includes the kind's name.
          return debug_text(*this);
        }
      },
      v_);
}

// --- Array ----------------------------------------------------------------------------------------

std::string_view array_error_text(ArrayError e) {
  return e == ArrayError::ContentMismatch ? "Variant array do not match outer type"
                                          : "Variant array dimensions multiplied together do not equal the actual array length";
}

// The element type lives in the choice of vector inside the storage, so even an array without
// elements needs a vector of the right type.
Array Array::empty(ScalarTypeId value_type, std::optional<std::vector<std::uint32_t>> dims) {
  return with_element_type(value_type, [&]<class T>(std::type_identity<T>) {
    return Array(ArrayStorage(std::in_place_type<std::vector<T>>), std::move(dims));
  });
}

// An empty list passes for any type. For an array of Variants each value must itself be of the
// nested Variant kind; a bare Int32 reports Int32 and is refused.
bool Array::check_value_types(const std::vector<Variant>& values, ScalarTypeId value_type) {
  for (const auto& v : values) {
    auto t = v.scalar_type_id();
    if (!t || *t != value_type) {
      LUMVAR_ERROR("tarnwick_types::array",
                   fmt::format("Variant array's type is expected to be {} but found other types in it",
                               scalar_type_name(value_type)));
      return false;
    }
  }
  return true;
}

namespace {
// Moves the payloads of checked Variants into a typed vector.
ArrayStorage storage_from_variants(ScalarTypeId value_type, std::vector<Variant>& values) {
  // Every value must have passed check_value_types for the same type, because the pointers from
  // get_if are dereferenced untested. The payloads are moved out, so the input Variants are spent
  // afterwards; make and make_multi own their lists by value, which keeps this from reaching the
  // caller.
  return with_element_type(value_type, [&]<class T>(std::type_identity<T>) {
    std::vector<T> out;
    out.reserve(values.size());
    for (auto& v : values) {
      if constexpr (std::is_same_v<T, bool>) {
        out.push_back(*v.get_if<bool>());
      } else {
        out.push_back(std::move(*v.get_if<T>()));
      }
    }
    return ArrayStorage(std::in_place_type<std::vector<T>>, std::move(out));
  });
}
}  // namespace

std::expected<Array, ArrayError> Array::make(ScalarTypeId value_type, std::vector<Variant> values) {
  if (!check_value_types(values, value_type)) return std::unexpected(ArrayError::ContentMismatch);
  return Array(storage_from_variants(value_type, values));
}

std::expected<Array, ArrayError> Array::make_multi(ScalarTypeId value_type, std::vector<Variant> values,
                                                   std::vector<std::uint32_t> dims) {
  // No dimensions give a product of 0, so an empty list of dimensions fits just an empty list of
  // values.
  std::uint64_t product = dims.empty() ? 0 : 1;
  bool overflow = false;
  for (auto d : dims) {
    // Dividing the maximum tells whether the next multiplication would wrap, and the test for 0
    // guards the division. The flag is needed because a wrapped product can look valid: four
    // dimensions of 65536 multiply to 2^64, which wraps to 0 and would match an empty list.
    if (d != 0 && product > std::numeric_limits<std::uint64_t>::max() / d) overflow = true;
    product *= d;
  }
  // Dimensions are checked before the contents, so a call wrong in both ways reports
  // InvalidDimensions and logs nothing.
  if (overflow || product != values.size()) return std::unexpected(ArrayError::InvalidDimensions);
  if (!check_value_types(values, value_type)) return std::unexpected(ArrayError::ContentMismatch);
  return Array(storage_from_variants(value_type, values), std::move(dims));
}

std::size_t Array::size() const {
  return std::visit([](const auto& v) { return v.size(); }, values_);
}

// Returns a copy of element i, which must be below size(), as the index is not checked. Elements
// of a Variant array come back still nested, so the list from values() can be passed to make again
// with the same type.
Variant Array::at(std::size_t i) const {
  return std::visit(
      [&](const auto& v) -> Variant {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
          return Variant(static_cast<bool>(v[i]));
        } else {
          return wrap<T>(v[i]);
        }
      },
      values_);
}

std::vector<Variant> Array::values() const {
  std::vector<Variant> out;
  std::size_t n = size();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(at(i));
  return out;
}

// Both ends are included: first 1 and last 3 give three elements. last must be a valid index and
// first must not exceed it, since the iterators are formed without a check. The copy carries no
// dimensions, because a cut through the flat values need not match any shape.
Array Array::slice(std::size_t first, std::size_t last) const {
  return std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        return Array(ArrayStorage(std::in_place_type<V>, v.begin() + static_cast<std::ptrdiff_t>(first),
                                  v.begin() + static_cast<std::ptrdiff_t>(last) + 1));
      },
      values_);
}

void Array::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "Array");
  s.field("value_type", value_type());
  // The list scope sits in its own block so that its destructor closes the list before the entry
  // around it is ended.
  s.begin_entry("values");
  {
    DebugScope list(w, DebugScope::Kind::List, {});
    std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i) list.entry(at(i));
  }
  s.end_entry();
  s.field("dimensions", dimensions);
}

// --- DataValue ------------------------------------------------------------------------------------

void DataValue::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "DataValue");
  s.field("value", value);
  s.field("status", status);
  s.field("source_timestamp", source_timestamp);
  s.field("source_picoseconds", source_picoseconds);
  s.field("server_timestamp", server_timestamp);
  s.field("server_picoseconds", server_picoseconds);
}

EncodingResult<void> DataValue::encode_binary(BinaryWriter& w, const EncodingContext& ctx) const {
  // Picoseconds refine a timestamp, so their bit is set just when the timestamp is present;
  // without one they are left out, and byte_len leaves them out in the same way.
  std::uint8_t mask = 0;
  if (value) mask |= 0x01;
  if (status) mask |= 0x02;
  if (source_timestamp) {
    mask |= 0x04;
    if (source_picoseconds) mask |= 0x10;
  }
  if (server_timestamp) {
    mask |= 0x08;
    if (server_picoseconds) mask |= 0x20;
  }
  const std::size_t vfixed = value ? value->fixed_payload_len() : 0;
  // The fast path needs a value that is absent, of fixed size, or Empty, whose payload length of 0
  // must not be mistaken for a variable one. A Double with a status and a source timestamp
  // reserves 1 + 1 + 8 + 4 + 8, which is 22 bytes.
  if (!value || vfixed != 0 || value->is_empty()) {
    // Everything has a fixed size: one reservation, plain stores.
    const std::size_t n = 1 + (value ? 1 + vfixed : 0) + (status ? 4 : 0) +
                          (source_timestamp ? (source_picoseconds ? 10 : 8) : 0) +
                          (server_timestamp ? (server_picoseconds ? 10 : 8) : 0);
    std::uint8_t* p = w.reserve(n);
    if (!p) [[unlikely]]
      return fail(Error::write_full());
    *p++ = mask;
    if (value) {
      *p++ = static_cast<std::uint8_t>(kKindWireId[value->storage().index()]);
      store_fixed(value->storage(), p);
      p += vfixed;
    }
    if (status) {
      detail::store_le(p, status->bits());
      p += 4;
    }
    if (source_timestamp) {
      detail::store_le(p, source_timestamp->clamped_ticks());
      p += 8;
      if (source_picoseconds) {
        detail::store_le(p, *source_picoseconds);
        p += 2;
      }
    }
    if (server_timestamp) {
      detail::store_le(p, server_timestamp->clamped_ticks());
      p += 8;
      if (server_picoseconds) detail::store_le(p, *server_picoseconds);
    }
    return {};
  }
  // A value of variable size is written piece by piece. The field order must stay the same as in
  // the fast path above, since the decoder cannot tell which of the two wrote the bytes.
  if (auto e = w.write<std::uint8_t>(mask); !e) return e;
  if (value)
    if (auto e = value->encode_binary(w, ctx); !e) return e;
  if (status)
    if (auto e = w.write<std::uint32_t>(status->bits()); !e) return e;
  if (source_timestamp) {
    if (auto e = w.write<std::int64_t>(source_timestamp->clamped_ticks()); !e) return e;
    if (source_picoseconds)
      if (auto e = w.write<std::uint16_t>(*source_picoseconds); !e) return e;
  }
  if (server_timestamp) {
    if (auto e = w.write<std::int64_t>(server_timestamp->clamped_ticks()); !e) return e;
    if (server_picoseconds)
      if (auto e = w.write<std::uint16_t>(*server_picoseconds); !e) return e;
  }
  return {};
}

EncodingResult<DataValue> DataValue::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  EncodingResult<DataValue> out(std::in_place);
  if (auto e = decode_into(r, ctx, *out); !e) [[unlikely]]
    return fail(std::move(e.error()));
  return out;
}

// Assigns the fields named by the mask and leaves the others alone. decode_binary passes a new
// DataValue; a reused one would keep old values in the fields that are absent from the input.
EncodingResult<void> DataValue::decode_into(BinaryReader& r, const EncodingContext& ctx, DataValue& dv) {
  std::uint8_t mask;
  if (!r.try_read(mask)) [[unlikely]]
    return fail(Error::read_eof());
  if (mask & 0x01) {
    dv.value.emplace();
    if (auto e = Variant::decode_into(r, ctx, *dv.value); !e) [[unlikely]]
      return e;
  }
  // The fixed-size tail: status, timestamps and picoseconds.
  const std::size_t tail = ((mask & 0x02) ? 4 : 0) + ((mask & 0x04) ? 8 : 0) + ((mask & 0x10) ? 2 : 0) +
                           ((mask & 0x08) ? 8 : 0) + ((mask & 0x20) ? 2 : 0);
  // One bounds check covers all that follows the value, so the loads below need none of their own.
  // Mask 0x0F asks for 4 + 8 + 8, 20 bytes. The sizes summed here must match the steps of p
  // exactly.
  auto tail_bytes = r.read_span(tail);
  if (!tail_bytes) [[unlikely]]
    return fail(std::move(tail_bytes.error()));
  const std::uint8_t* p = tail_bytes->data();
  if (mask & 0x02) {
    dv.status = StatusCode(detail::load_le<std::uint32_t>(p));
    p += 4;
  }
  if (mask & 0x04) {
    // The source timestamp is the device's clock: no client offset.
    dv.source_timestamp = DateTime::from_ticks(detail::load_le<std::int64_t>(p));
    p += 8;
  }
  if (mask & 0x10) {
    // Picoseconds sent without their timestamp are dropped, yet their two bytes are part of the
    // tail and must be stepped over for the fields after them to be read from the right place.
    if (mask & 0x04) dv.source_picoseconds = detail::load_le<std::uint16_t>(p);
    p += 2;
  }
  if (mask & 0x08) {
    // Unlike the source timestamp, this one is converted with the configured client offset.
    dv.server_timestamp = DateTime::from_wire(detail::load_le<std::int64_t>(p), ctx.options().client_offset);
    p += 8;
  }
  if (mask & 0x20) {
    if (mask & 0x08) dv.server_picoseconds = detail::load_le<std::uint16_t>(p);
    p += 2;
  }
  return {};
}

std::size_t DataValue::byte_len(const EncodingContext& ctx) const {
  std::size_t n = 1;
  if (value) n += value->byte_len(ctx);
  if (status) n += 4;
  if (source_timestamp) n += 8 + (source_picoseconds ? 2 : 0);
  if (server_timestamp) n += 8 + (server_picoseconds ? 2 : 0);
  return n;
}

// --- DiagnosticInfo -------------------------------------------------------------------------------

DiagnosticInfo::DiagnosticInfo(const DiagnosticInfo& o) :
    symbolic_id(o.symbolic_id),
    namespace_uri(o.namespace_uri),
    locale(o.locale),
    localized_text(o.localized_text),
    additional_info(o.additional_info),
    inner_status_code(o.inner_status_code),
    inner_diagnostic_info(o.inner_diagnostic_info ? std::make_unique<DiagnosticInfo>(*o.inner_diagnostic_info)
                                                  : nullptr) {}

DiagnosticInfo& DiagnosticInfo::operator=(const DiagnosticInfo& o) {
  // The copy is complete before the old content is released, so assigning from a node inside this
  // object's own chain works: its data has been copied by the time the chain is freed.
  if (this != &o) *this = DiagnosticInfo(o);
  return *this;
}

DiagnosticInfo::~DiagnosticInfo() {
  // Unlink the chain iteratively so a long chain cannot exhaust the stack.
  std::unique_ptr<DiagnosticInfo> next = std::move(inner_diagnostic_info);
  while (next) next = std::move(next->inner_diagnostic_info);
}

bool DiagnosticInfo::is_null() const {
  return !symbolic_id && !namespace_uri && !locale && !localized_text && !additional_info && !inner_status_code &&
         !inner_diagnostic_info;
}

bool operator==(const DiagnosticInfo& a, const DiagnosticInfo& b) {
  const DiagnosticInfo* x = &a;
  const DiagnosticInfo* y = &b;
  // Walks both chains in step instead of recursing, so the length of a chain costs no stack. The
  // loop ends with the shorter chain.
  while (x && y) {
    if (x->symbolic_id != y->symbolic_id || x->namespace_uri != y->namespace_uri || x->locale != y->locale ||
        x->localized_text != y->localized_text || x->additional_info != y->additional_info ||
        x->inner_status_code != y->inner_status_code)
      return false;
    x = x->inner_diagnostic_info.get();
    y = y->inner_diagnostic_info.get();
  }
  // Both pointers must have run out together; otherwise one chain has more levels and the two
  // differ.
  return !x && !y;
}

void DiagnosticInfo::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "DiagnosticInfo");
  s.field("symbolic_id", symbolic_id);
  s.field("namespace_uri", namespace_uri);
  s.field("locale", locale);
  s.field("localized_text", localized_text);
  s.field("additional_info", additional_info);
  s.field("inner_status_code", inner_status_code);
  s.begin_entry("inner_diagnostic_info");
  if (!inner_diagnostic_info) {
    w.write("None");
  } else {
    DebugScope some(w, DebugScope::Kind::Tuple, "Some");
    some.entry(*inner_diagnostic_info);
  }
  s.end_entry();
}

EncodingResult<void> DiagnosticInfo::encode_binary(BinaryWriter& w, const EncodingContext& ctx) const {
  // Each level is written in full before the one inside it, which is the last field of its parent,
  // so a loop gives the same bytes as recursion would.
  for (const DiagnosticInfo* d = this; d; d = d->inner_diagnostic_info.get()) {
    std::uint8_t mask = static_cast<std::uint8_t>(
        (d->symbolic_id ? 0x01 : 0) | (d->namespace_uri ? 0x02 : 0) | (d->localized_text ? 0x04 : 0) |
        (d->locale ? 0x08 : 0) | (d->additional_info ? 0x10 : 0) | (d->inner_status_code ? 0x20 : 0) |
        (d->inner_diagnostic_info ? 0x40 : 0));
    if (auto e = w.write<std::uint8_t>(mask); !e) return e;
    if (d->symbolic_id)
      if (auto e = w.write<std::int32_t>(*d->symbolic_id); !e) return e;
    if (d->namespace_uri)
      if (auto e = w.write<std::int32_t>(*d->namespace_uri); !e) return e;
    // The locale comes before the localized text although its mask bit is the higher one.
    // decode_binary tests 0x08 before 0x04 for the same reason.
    if (d->locale)
      if (auto e = w.write<std::int32_t>(*d->locale); !e) return e;
    if (d->localized_text)
      if (auto e = w.write<std::int32_t>(*d->localized_text); !e) return e;
    if (d->additional_info)
      if (auto e = d->additional_info->encode_binary(w, ctx); !e) return e;
    if (d->inner_status_code)
      if (auto e = w.write<std::uint32_t>(d->inner_status_code->bits()); !e) return e;
  }
  return {};
}

EncodingResult<DiagnosticInfo> DiagnosticInfo::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  DiagnosticInfo head;
  DiagnosticInfo* cur = &head;
  // Inner levels are read iteratively; each one counts against the decoding depth.
  const std::uint64_t start_depth = r.depth();
  std::uint64_t levels = 0;
  // Every way out after this point passes through finish, which leaves as many nested levels as
  // were entered. A return that bypassed it would leave the reader's depth raised for whatever is
  // decoded next.
  auto finish = [&](EncodingResult<DiagnosticInfo> res) {
    for (; levels > 0; --levels) r.leave_nested();
    (void)start_depth;
    return res;
  };
  for (;;) {
    std::uint8_t mask;
    if (!r.try_read(mask)) return finish(fail(Error::read_eof()));
    auto read_i32 = [&](std::optional<std::int32_t>& f) -> bool {
      std::int32_t v;
      if (!r.try_read(v)) return false;
      f = v;
      return true;
    };
    if ((mask & 0x01) && !read_i32(cur->symbolic_id)) return finish(fail(Error::read_eof()));
    if ((mask & 0x02) && !read_i32(cur->namespace_uri)) return finish(fail(Error::read_eof()));
    if ((mask & 0x08) && !read_i32(cur->locale)) return finish(fail(Error::read_eof()));
    if ((mask & 0x04) && !read_i32(cur->localized_text)) return finish(fail(Error::read_eof()));
    if (mask & 0x10) {
      auto s = UAString::decode_binary(r, ctx);
      if (!s) return finish(fail(std::move(s.error())));
      cur->additional_info = std::move(*s);
    }
    if (mask & 0x20) {
      std::uint32_t v;
      if (!r.try_read(v)) return finish(fail(Error::read_eof()));
      cur->inner_status_code = StatusCode(v);
    }
    if (!(mask & 0x40)) break;
    if (auto e = r.enter_nested(ctx.options()); !e) return finish(fail(std::move(e.error())));
    // Counted right after the entry succeeded, so a refused entry is not left again, while a
    // refused booking just below still undoes this level.
    ++levels;
    if (auto booked = r.charge(sizeof(DiagnosticInfo) + kHeapBlockCost); !booked)
      return finish(fail(std::move(booked.error())));
    cur->inner_diagnostic_info = std::make_unique<DiagnosticInfo>();
    // cur now points into the heap node owned by the chain, and the next round fills it. The chain
    // hangs off head, so an error at any level frees what was built so far.
    cur = cur->inner_diagnostic_info.get();
  }
  return finish(EncodingResult<DiagnosticInfo>(std::move(head)));
}

std::size_t DiagnosticInfo::byte_len(const EncodingContext&) const {
  std::size_t n = 0;
  for (const DiagnosticInfo* d = this; d; d = d->inner_diagnostic_info.get()) {
    n += 1;
    n += d->symbolic_id ? 4 : 0;
    n += d->namespace_uri ? 4 : 0;
    n += d->locale ? 4 : 0;
    n += d->localized_text ? 4 : 0;
    n += d->inner_status_code ? 4 : 0;
    // A present string costs its four-byte length even when it has no characters.
    if (d->additional_info) n += 4 + d->additional_info->size();
  }
  return n;
}

// --- conversions used elsewhere ---------------------------------------------------------------------

std::optional<double> Variant::as_f64() const {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        // bool counts as arithmetic in C++ and is excluded by name, so true does not turn into 1.
        // Strings, timestamps, status codes and arrays give nullopt too. Large 64-bit integers are
        // rounded to the nearest double: 9007199254740993 becomes 9007199254740992.
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(x);
        } else {
          return std::nullopt;
        }
      },
      v_);
}

}  // namespace tarnwick_types
