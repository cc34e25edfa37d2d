// Encoding, decoding and length of any structure record, driven by its field table.

#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "in_place.hpp"
#include "structs/field_kinds.hpp"
#include "structs/one_step.hpp"
#include "structs/unrolled.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/structs/request_header.hpp"
#include "tarnwick/types/structs/response_header.hpp"
#include "tarnwick/types/structs/structure.hpp"

namespace tarnwick_types {

using namespace structs_detail;

namespace {

// StatusCode is a plain u32 on the wire; everything else goes through its Codec.
template <class T>
EncodingResult<void> put(BinaryWriter& w, const T& v, const EncodingContext& ctx) {
  if constexpr (std::is_same_v<T, StatusCode>) {
    return w.write<std::uint32_t>(v.bits());
  } else {
    return Codec<T>::encode(w, v, ctx);
  }
}

template <class T>
EncodingResult<void> get(BinaryReader& r, const EncodingContext& ctx, T& out) {
  if constexpr (std::is_same_v<T, StatusCode>) {
    auto v = r.read<std::uint32_t>();
    if (!v) [[unlikely]]
      return fail(std::move(v.error()));
    // The field is assigned only after the read succeeded, so a failed read leaves the old value
    // in place.
    out = StatusCode(*v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    auto v = Codec<T>::decode(r, ctx);
    if (!v) [[unlikely]]
      return fail(std::move(v.error()));
    out = *v;
  } else if constexpr (requires { T::decode_into(r, ctx, out); }) {
    // Decoded where the field lies: strings are copied once, straight from the input.
    return T::decode_into(r, ctx, out);
  } else {
    auto v = Codec<T>::decode(r, ctx);
    if (!v) [[unlikely]]
      return fail(std::move(v.error()));
    // The field holds a default value; rebuilding it by move is cheaper than assigning over it.
    std::destroy_at(&out);
    // Nothing may come between the destroy and this construct: `out` holds no live object in
    // between, and its owner will destroy it later. The decode has already succeeded, so no error
    // return can fall into the gap.
    std::construct_at(&out, std::move(*v));
  }
  return {};
}

template <class T>
std::size_t len(const T& v, const EncodingContext& ctx) {
  if constexpr (std::is_same_v<T, StatusCode>) {
    return 4;
  } else {
    return Codec<T>::byte_len(v, ctx);
  }
}

// Reads an array count and applies the family's checks, booking `element_size` bytes per element.
// -1 gives nullopt (null array).
EncodingResult<std::optional<std::size_t>> read_count(BinaryReader& r, const EncodingContext& ctx,
                                                      std::size_t element_size) {
  auto n = r.read<std::int32_t>();
  if (!n) [[unlikely]]
    return fail(std::move(n.error()));
  if (*n == -1) return std::optional<std::size_t>();
  if (*n < -1) [[unlikely]]
    return fail(array_negative_error());
  // The count is admitted with the element size in memory before the caller makes room for
  // elements, so an excessive count is refused before it costs an allocation.
  if (auto admitted = r.admit_array(*n, element_size, ctx.options()); !admitted) [[unlikely]]
    return fail(std::move(admitted.error()));
  return std::optional<std::size_t>(static_cast<std::size_t>(*n));
}

// A null array is written as -1 and an empty one as 0, which read_count turns back into nullopt
// and a zero count. The limit is tested before the narrowing to 32 bits.
EncodingResult<void> write_count(BinaryWriter& w, bool present, std::size_t n) {
  if (!present) return w.write<std::int32_t>(-1);
  if (n > kMaxWireLength) [[unlikely]]
    return fail(length_limit_error("Array", n));
  return w.write<std::int32_t>(static_cast<std::int32_t>(n));
}

template <class T>
EncodingResult<void> put_array(BinaryWriter& w, const Vec<T>& v, const EncodingContext& ctx) {
  if constexpr (std::is_same_v<T, StatusCode>) {
    if (auto e = write_count(w, v.has_value(), v ? v->size() : 0); !e) return e;
    if (v) {
      for (const auto& s : *v) {
        if (auto e = w.write<std::uint32_t>(s.bits()); !e) [[unlikely]]
          return e;
      }
    }
    return {};
  } else {
    return Codec<Vec<T>>::encode(w, v, ctx);
  }
}

template <class T>
EncodingResult<void> get_array(BinaryReader& r, const EncodingContext& ctx, Vec<T>& out) {
  if constexpr (std::is_same_v<T, StatusCode>) {
    auto n = read_count(r, ctx, sizeof(StatusCode));
    if (!n) [[unlikely]]
      return fail(std::move(n.error()));
    if (!*n) {
      out.reset();
      return {};
    }
    // One span of four bytes per code replaces a bounds check for each element. In **n the first
    // star opens the result and the second the optional, whose null case has returned above.
    auto bytes = r.read_span(**n * 4);
    if (!bytes) [[unlikely]]
      return fail(std::move(bytes.error()));
    out.emplace();
    out->reserve(**n);
    for (std::size_t i = 0; i < **n; ++i) out->emplace_back(detail::load_le<std::uint32_t>(bytes->data() + 4 * i));
    return {};
  } else {
    auto v = Codec<Vec<T>>::decode(r, ctx);
    if (!v) [[unlikely]]
      return fail(std::move(v.error()));
    // The decoded array replaces the field in one move, so a failure part-way leaves the field as
    // it was.
    out = std::move(*v);
    return {};
  }
}

template <class T>
std::size_t len_array(const Vec<T>& v, const EncodingContext& ctx) {
  if constexpr (std::is_same_v<T, StatusCode>) {
    // Null and empty arrays both take just the 4-byte count; three codes take 4 + 3 * 4 = 16.
    return 4 + (v ? v->size() * 4 : 0);
  } else {
    return Codec<Vec<T>>::byte_len(v, ctx);
  }
}

// Width is in bytes and must equal the size of the field, because the store goes straight into the
// record. Widths other than 1, 2 and 4 are handled as 8, the same rule as in write_bits and
// read_bits.
void store_bits(void* p, std::uint8_t width, std::uint64_t v) {
  switch (width) {
    case 1: *static_cast<std::uint8_t*>(p) = static_cast<std::uint8_t>(v); break;
    case 2: *static_cast<std::uint16_t*>(p) = static_cast<std::uint16_t>(v); break;
    case 4: *static_cast<std::uint32_t*>(p) = static_cast<std::uint32_t>(v); break;
    default: *static_cast<std::uint64_t*>(p) = v; break;
  }
}

EncodingResult<void> write_bits(BinaryWriter& w, std::uint8_t width, std::uint64_t v) {
  switch (width) {
    case 1: return w.write<std::uint8_t>(static_cast<std::uint8_t>(v));
    case 2: return w.write<std::uint16_t>(static_cast<std::uint16_t>(v));
    case 4: return w.write<std::uint32_t>(static_cast<std::uint32_t>(v));
    default: return w.write<std::uint64_t>(v);
  }
}

EncodingResult<std::uint64_t> read_bits(BinaryReader& r, std::uint8_t width) {
  // The four reads have different result types; this brings them to one. The values are unsigned,
  // so widening fills the upper bits with zeros.
  auto widen = [](auto v) -> EncodingResult<std::uint64_t> {
    if (!v) [[unlikely]]
      return fail(std::move(v.error()));
    return static_cast<std::uint64_t>(*v);
  };
  switch (width) {
    case 1: return widen(r.read<std::uint8_t>());
    case 2: return widen(r.read<std::uint16_t>());
    case 4: return widen(r.read<std::uint32_t>());
    default: return widen(r.read<std::uint64_t>());
  }
}

// One small function per (kind, array) pair, called through a table indexed by kind * 2 + array:
// an indirect call per field instead of one large switch whose frame every field pays for.
using EncodeFn = EncodingResult<void> (*)(const FieldDesc&, const void*, BinaryWriter&, const EncodingContext&);
using DecodeFn = EncodingResult<void> (*)(const FieldDesc&, void*, BinaryReader&, const EncodingContext&);
using LenFn = std::size_t (*)(const FieldDesc&, const void*, const EncodingContext&);

// These small templates give the codec helpers the common table signature. at<T> treats the
// field's place in the record as a T, so T must be the type the field really has; the table built
// from the kind list is what keeps the two together.
template <class T>
EncodingResult<void> encode_one(const FieldDesc& f, const void* rec, BinaryWriter& w, const EncodingContext& ctx) {
  return put<T>(w, at<T>(rec, f), ctx);
}
template <class T>
EncodingResult<void> encode_many(const FieldDesc& f, const void* rec, BinaryWriter& w, const EncodingContext& ctx) {
  return put_array<T>(w, at<Vec<T>>(rec, f), ctx);
}
template <class T>
EncodingResult<void> decode_one(const FieldDesc& f, void* rec, BinaryReader& r, const EncodingContext& ctx) {
  return get<T>(r, ctx, at<T>(rec, f));
}
template <class T>
EncodingResult<void> decode_many(const FieldDesc& f, void* rec, BinaryReader& r, const EncodingContext& ctx) {
  return get_array<T>(r, ctx, at<Vec<T>>(rec, f));
}
template <class T>
std::size_t len_one(const FieldDesc& f, const void* rec, const EncodingContext& ctx) {
  return len<T>(at<T>(rec, f), ctx);
}
template <class T>
std::size_t len_many(const FieldDesc& f, const void* rec, const EncodingContext& ctx) {
  return len_array<T>(at<Vec<T>>(rec, f), ctx);
}

EncodingResult<void> encode_enum(const FieldDesc& f, const void* rec, BinaryWriter& w, const EncodingContext&) {
  std::int32_t v;
  // The field is declared with its own enumeration type, so its four bytes are copied out rather
  // than read through an int32 pointer.
  std::memcpy(&v, field_ptr(rec, f), sizeof v);
  return w.write<std::int32_t>(v);
}
EncodingResult<void> encode_flags(const FieldDesc& f, const void* rec, BinaryWriter& w, const EncodingContext&) {
  return write_bits(w, f.flags->width, load_bits(field_ptr(rec, f), f.flags->width));
}
EncodingResult<void> encode_struct(const FieldDesc& f, const void* rec, BinaryWriter& w, const EncodingContext& ctx) {
  // Nested structures go back through encode_record, so custom codecs and shortcuts apply at this
  // depth as well.
  return encode_record(*f.record, field_ptr(rec, f), w, ctx);
}
// The element type is not known here, so the array is reached through the descriptor's vector
// operations: whether it is present, its size and the address of an element.
EncodingResult<void> encode_structs(const FieldDesc& f, const void* rec, BinaryWriter& w, const EncodingContext& ctx) {
  const StructDesc& d = *f.record;
  const void* vec = field_ptr(rec, f);
  bool present = d.vec->present(vec);
  std::size_t n = d.vec->size(vec);
  if (auto e = write_count(w, present, n); !e) [[unlikely]]
    return e;
  if (&d == &ReferenceDescription::desc && n != 0) {
    // A Browse's references: straight to their one-step writer, without the per-record dispatch.
    for (const auto& r : *at<Vec<ReferenceDescription>>(rec, f)) {
      // On false the whole record is written again through encode_record, so the one-step writer
      // must not have put out anything before it declines.
      if (!encode_in_one_step(r, w)) {
        if (auto e = encode_record(d, &r, w, ctx); !e) [[unlikely]]
          return e;
      }
    }
    return {};
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (auto e = encode_record(d, d.vec->at(vec, i), w, ctx); !e) [[unlikely]]
      return e;
  }
  return {};
}
// Arrays of enumerations and flag sets do not occur among the standard structures.
EncodingResult<void> encode_unsupported(const FieldDesc&, const void*, BinaryWriter&, const EncodingContext&) {
  return fail(Error::encoding("Unsupported field kind"));
}

EncodingResult<void> decode_enum(const FieldDesc& f, void* rec, BinaryReader& r, const EncodingContext&) {
  auto v = r.read<std::int32_t>();
  if (!v) [[unlikely]]
    return fail(std::move(v.error()));
  // The value is checked before it is stored, so the field does not receive a number that its
  // enumeration does not list.
  auto checked = enum_check(*f.enumeration, *v);
  if (!checked) [[unlikely]]
    return fail(std::move(checked.error()));
  std::memcpy(field_ptr(rec, f), &*checked, sizeof(std::int32_t));
  return {};
}
EncodingResult<void> decode_flags(const FieldDesc& f, void* rec, BinaryReader& r, const EncodingContext&) {
  auto v = read_bits(r, f.flags->width);
  if (!v) [[unlikely]]
    return fail(std::move(v.error()));
  // Bits the flag set does not know are dropped without an error: with known = 0x07, a wire value
  // of 0x15 is stored as 0x05.
  store_bits(field_ptr(rec, f), f.flags->width, *v & f.flags->known);
  return {};
}
EncodingResult<void> decode_struct(const FieldDesc& f, void* rec, BinaryReader& r, const EncodingContext& ctx) {
  return decode_record_into(*f.record, field_ptr(rec, f), r, ctx);
}
EncodingResult<void> decode_structs(const FieldDesc& f, void* rec, BinaryReader& r, const EncodingContext& ctx) {
  const StructDesc& d = *f.record;
  // The stride is the size of one record in memory, so the booking reflects what the array will
  // occupy and not its length on the wire.
  auto n = read_count(r, ctx, d.vec->stride);
  if (!n) [[unlikely]]
    return fail(std::move(n.error()));
  void* vec = field_ptr(rec, f);
  if (!*n) {
    d.vec->set_null(vec);
    return {};
  }
  // Every element takes at least one byte of input, so the room taken up front never exceeds what
  // the message can fill.
  const std::size_t count = **n;
  // Makes the array present even when the count is 0, in which case the loop below does not run
  // and the result is empty rather than null.
  d.vec->make_empty(vec, std::min(count, r.remaining()));
  // The records are made a block at a time (a tight run of default construction, no call per
  // record) and decoded where they lie. A block is small, so a count the input cannot fill fails
  // within one block of records made for nothing.
  const std::size_t stride = d.vec->stride;
  // A stride of 200 gives blocks of 81 records; a stride above 16384 would give 0, and the loop
  // would then make no progress, hence the minimum of 1.
  const std::size_t block = std::max<std::size_t>(1, 16384 / stride);
  for (std::size_t done = 0; done < count;) {
    // The last block takes what is left: 200 records in blocks of 81 come as 81, 81 and 38.
    const std::size_t k = std::min(block, count - done);
    // The address is taken afresh for each block, because adding records can make the vector grow
    // and move the earlier ones.
    char* rec = static_cast<char*>(d.vec->append(vec, k));
    for (const char* end = rec + k * stride; rec != end; rec += stride) {
      // A failure leaves the records made so far in the field, so the caller must treat the
      // enclosing record as incomplete.
      if (auto e = decode_record_into(d, rec, r, ctx); !e) [[unlikely]]
        return e;
    }
    done += k;
  }
  return {};
}
EncodingResult<void> decode_unsupported(const FieldDesc&, void*, BinaryReader&, const EncodingContext&) {
  return fail(Error::decoding("Unsupported field kind"));
}

std::size_t len_enum(const FieldDesc&, const void*, const EncodingContext&) { return 4; }
// Flags take their declared width on the wire, matching write_bits, while an enumeration takes
// four bytes as in encode_enum.
std::size_t len_flags(const FieldDesc& f, const void*, const EncodingContext&) { return f.flags->width; }
std::size_t len_struct(const FieldDesc& f, const void* rec, const EncodingContext& ctx) {
  return record_byte_len(*f.record, field_ptr(rec, f), ctx);
}
std::size_t len_structs(const FieldDesc& f, const void* rec, const EncodingContext& ctx) {
  const StructDesc& d = *f.record;
  const void* vec = field_ptr(rec, f);
  // Starts with the 4-byte count, which is sent for a null array as well. The sum has to agree
  // with what encode_structs writes.
  std::size_t total = 4;
  if (&d == &ReferenceDescription::desc) {
    // The condition tests for a null array before the loop dereferences it.
    if (const auto& refs = at<Vec<ReferenceDescription>>(rec, f)) {
      for (const auto& r : *refs) total += wire_len(r);
    }
    return total;
  }
  std::size_t count = d.vec->size(vec);
  for (std::size_t i = 0; i < count; ++i) total += record_byte_len(d, d.vec->at(vec, i), ctx);
  return total;
}
std::size_t len_unsupported(const FieldDesc&, const void*, const EncodingContext&) { return 0; }

// Each kind yields two neighbouring entries, the single form and then the array form, which is the
// layout slot() computes. The macro does not use K, so the position in the kind list alone ties an
// entry to its FieldKind.
#define TARNWICK_ENCODE_PAIR(K, T) encode_one<T>, encode_many<T>,
#define TARNWICK_DECODE_PAIR(K, T) decode_one<T>, decode_many<T>,
#define TARNWICK_LEN_PAIR(K, T) len_one<T>, len_many<T>,
constexpr EncodeFn kEncode[] = {TARNWICK_BUILTIN_FIELD_KINDS(TARNWICK_ENCODE_PAIR) encode_enum, encode_unsupported,
                                encode_flags, encode_unsupported, encode_struct, encode_structs};
constexpr DecodeFn kDecode[] = {TARNWICK_BUILTIN_FIELD_KINDS(TARNWICK_DECODE_PAIR) decode_enum, decode_unsupported,
                                decode_flags, decode_unsupported, decode_struct, decode_structs};
constexpr LenFn kLen[] = {TARNWICK_BUILTIN_FIELD_KINDS(TARNWICK_LEN_PAIR) len_enum, len_unsupported,
                          len_flags, len_unsupported, len_struct, len_structs};
#undef TARNWICK_ENCODE_PAIR
#undef TARNWICK_DECODE_PAIR
#undef TARNWICK_LEN_PAIR
// Ties the table's length to Struct being the last kind. The order is not covered by this test, so
// a new kind has to take the same position in the enumeration and in the three tables.
static_assert(std::size(kEncode) == 2 * (static_cast<std::size_t>(FieldKind::Struct) + 1));

// The array attribute adds 0 or 1, which relies on kFieldArray being the lowest bit. Kind 3 uses
// entry 6 for a single value and entry 7 for an array.
inline std::size_t slot(const FieldDesc& f) { return static_cast<std::size_t>(f.kind) * 2 + (f.attrs & kFieldArray); }

inline EncodingResult<void> encode_field(const FieldDesc& f, const void* rec, BinaryWriter& w,
                                         const EncodingContext& ctx) {
  return kEncode[slot(f)](f, rec, w, ctx);
}
// A fixed-size number read straight into its field; false (nothing read) when the current segment
// holds too few bytes.
template <class T>
inline bool take_number(const FieldDesc& f, void* rec, BinaryReader& r) {
  // The peek does not consume anything, so returning false leaves both the reader and the field
  // untouched for the table's function.
  const std::uint8_t* p = r.peek_contiguous(sizeof(T));
  if (!p) [[unlikely]]
    return false;
  at<T>(rec, f) = detail::load_le<T>(p);
  // Advancing this way relies on the peek just above having shown that the bytes lie in the
  // current segment.
  r.advance_contiguous(sizeof(T));
  return true;
}

// Also returns false for a value the enumeration does not list. Nothing has been consumed by then,
// so decode_enum reads the same four bytes again and enum_check reports the value.
inline bool take_enum(const FieldDesc& f, void* rec, BinaryReader& r) {
  const std::uint8_t* p = r.peek_contiguous(4);
  if (!p) [[unlikely]]
    return false;
  const auto v = detail::load_le<std::int32_t>(p);
  for (const EnumValueDesc& known : f.enumeration->values) {
    if (known.value == v) {
      std::memcpy(field_ptr(rec, f), &v, sizeof v);
      r.advance_contiguous(4);
      return true;
    }
  }
  return false;
}

// The kinds that make up most records are decoded right in the record's loop, without a call
// through the table; a case that cannot finish here (data running into the next chunk, a value
// to refuse) leaves the reader where it was, and the table's function reads it again and words
// the error.
[[gnu::always_inline]] inline EncodingResult<void> decode_field(const FieldDesc& f, void* rec, BinaryReader& r, const EncodingContext& ctx) {
  // Arrays go straight to the table. In the switch, a `break` means that the table's function
  // takes over, while a `return` means the field is settled, whether well or with an error.
  if (!(f.attrs & kFieldArray)) [[likely]] {
    switch (f.kind) {
      case FieldKind::Boolean:
        if (const std::uint8_t* p = r.peek_contiguous(1)) [[likely]] {
          // A byte other than zero counts as true. The comparison matters: copying a 2 straight
          // into a bool would leave it with an invalid representation.
          at<bool>(rec, f) = *p != 0;
          r.advance_contiguous(1);
          return {};
        }
        break;
      case FieldKind::SByte:
        if (take_number<std::int8_t>(f, rec, r)) [[likely]]
          return {};
        break;
      case FieldKind::Byte:
        if (take_number<std::uint8_t>(f, rec, r)) [[likely]]
          return {};
        break;
      case FieldKind::Int16:
        if (take_number<std::int16_t>(f, rec, r)) [[likely]]
          return {};
        break;
      case FieldKind::UInt16:
        if (take_number<std::uint16_t>(f, rec, r)) [[likely]]
          return {};
        break;
      case FieldKind::Int32:
        if (take_number<std::int32_t>(f, rec, r)) [[likely]]
          return {};
        break;
      case FieldKind::UInt32:
        if (take_number<std::uint32_t>(f, rec, r)) [[likely]]
          return {};
        break;
      case FieldKind::Int64:
        if (take_number<std::int64_t>(f, rec, r)) [[likely]]
          return {};
        break;
      case FieldKind::UInt64:
        if (take_number<std::uint64_t>(f, rec, r)) [[likely]]
          return {};
        break;
      case FieldKind::Float:
        if (take_number<float>(f, rec, r)) [[likely]]
          return {};
        break;
      case FieldKind::Double:
        if (take_number<double>(f, rec, r)) [[likely]]
          return {};
        break;
      case FieldKind::StatusCode:
        if (const std::uint8_t* p = r.peek_contiguous(4)) [[likely]] {
          at<StatusCode>(rec, f) = StatusCode(detail::load_le<std::uint32_t>(p));
          r.advance_contiguous(4);
          return {};
        }
        break;
      case FieldKind::Enum:
        if (take_enum(f, rec, r)) [[likely]]
          return {};
        break;
      case FieldKind::String:
        // Unlike the numbers, strings and the other compound kinds return their result directly,
        // errors included, so there is no second attempt through the table.
        return detail::InPlace::string(r, ctx.options().max_string_length, at<UAString>(rec, f));
      case FieldKind::NodeId: return detail::InPlace::node_id(r, ctx, at<NodeId>(rec, f));
      case FieldKind::ExpandedNodeId: return detail::InPlace::expanded_node_id(r, ctx, at<ExpandedNodeId>(rec, f));
      case FieldKind::QualifiedName: return detail::InPlace::qualified_name(r, ctx, at<QualifiedName>(rec, f));
      case FieldKind::LocalizedText: return detail::InPlace::localized_text(r, ctx, at<LocalizedText>(rec, f));
      case FieldKind::Struct: return decode_record_into(*f.record, field_ptr(rec, f), r, ctx);
      case FieldKind::ExtensionObject:
        // The attribute on the field chooses decode_kept_raw for this object; without it the field
        // is decoded by the ordinary table entry.
        if (f.attrs & kFieldKeptRaw) {
          auto e = ExtensionObject::decode_kept_raw(r, ctx);
          if (!e) [[unlikely]]
            return fail(std::move(e.error()));
          at<ExtensionObject>(rec, f) = std::move(*e);
          return {};
        }
        break;
      default: break;
    }
  }
  // Reached by arrays, by kinds without a case above and by the cases that broke off. This is
  // correct only because those cases left the reader at the start of the field.
  return kDecode[slot(f)](f, rec, r, ctx);
}
inline std::size_t field_len(const FieldDesc& f, const void* rec, const EncodingContext& ctx) {
  return kLen[slot(f)](f, rec, ctx);
}

// The header must be the record's first field. Anything other than Request is read as a
// ResponseHeader, so callers have to rule out HeaderKind::None before.
std::uint32_t header_handle(const StructDesc& desc, const void* rec) {
  const void* h = field_ptr(rec, desc.fields[0]);
  if (desc.header == HeaderKind::Request) return static_cast<const RequestHeader*>(h)->request_handle;
  return static_cast<const ResponseHeader*>(h)->request_handle;
}

// A ReadValueId for the Value of a node, with no index range and the default
// encoding: how nearly every one of a bulk Read or a CreateMonitoredItems
// comes. It is written and sized without the field table, which costs several
// times the bytes themselves over a thousand of them.
bool is_plain(const ReadValueId& v) { return v.index_range.is_none() && v.data_encoding.is_null(); }

// Writes the node id and then a fixed tail of 4 + 4 + 2 + 4 = 14 bytes. It may only be used when
// is_plain holds, as the index range and encoding of `v` are not looked at here.
EncodingResult<void> encode_plain(const ReadValueId& v, BinaryWriter& w, const EncodingContext& ctx) {
  if (auto e = v.node_id.encode_binary(w, ctx); !e) [[unlikely]]
    return e;
  // Taking the 14 bytes in one reservation needs a single room check; the stores below must fill
  // exactly that many.
  std::uint8_t* p = w.reserve(14);
  if (!p) [[unlikely]]
    return fail(Error::write_full());
  detail::store_le<std::uint32_t>(p, v.attribute_id);
  detail::store_le<std::int32_t>(p + 4, -1);   // no index range: the null text
  detail::store_le<std::uint16_t>(p + 8, 0);   // the default encoding: namespace 0
  detail::store_le<std::int32_t>(p + 10, -1);  // and a null name
  return {};
}

}  // namespace

// Makes decode_field, which is local to this file, callable from other code without giving up the
// inlining in the loops here.
EncodingResult<void> structs_detail::decode_field_shared(const FieldDesc& f, void* record, BinaryReader& r,
                                                         const EncodingContext& ctx) {
  return decode_field(f, record, r, ctx);
}

// Tries the routes from most special to most general: a custom codec, the plain ReadValueId, the
// one-step reference, then the field table in order. The shortcuts must give the same bytes as the
// table would, since the decoder is not told which one was used.
EncodingResult<void> encode_record(const StructDesc& desc, const void* record, BinaryWriter& w,
                                   const EncodingContext& ctx) {
  if (desc.custom) {
    Error err;
    if (!desc.custom->encode(record, w, ctx, err)) return fail(std::move(err));
    return {};
  }
  if (&desc == &ReadValueId::desc) {
    const auto& v = *static_cast<const ReadValueId*>(record);
    if (is_plain(v)) return encode_plain(v, w, ctx);
  }
  if (&desc == &ReferenceDescription::desc) {
    // If the one-step writer declines, control falls through to the field loop, which starts the
    // record from its first field.
    if (encode_in_one_step(*static_cast<const ReferenceDescription*>(record), w)) return {};
  }
  for (const FieldDesc& f : desc.fields) {
    if (auto e = encode_field(f, record, w, ctx); !e) [[unlikely]]
      return e;
  }
  return {};
}

// Fills a record that already exists, in field order. A custom codec or the type's own decode
// function takes precedence; records without a header or handle use the short loop, and the last
// loop adds the handle and list bookkeeping. After a failure the fields decoded so far keep their
// new values.
EncodingResult<void> decode_record_into(const StructDesc& desc, void* record, BinaryReader& r,
                                        const EncodingContext& ctx) {
  if (desc.custom) {
    Error err;
    if (!desc.custom->decode(record, r, ctx, err)) return fail(std::move(err));
    return {};
  }
  if (desc.decode) return desc.decode(record, r, ctx);
  if (desc.header == HeaderKind::None && desc.handle_field < 0) [[likely]] {
    for (const FieldDesc& f : desc.fields) {
      if (auto e = decode_field(f, record, r, ctx); !e) [[unlikely]]
        return e;
    }
    return {};
  }
  // A header, or a header's own handle: failures after it carry the request handle.
  std::optional<std::uint32_t> handle;
  const std::size_t count = desc.fields.size();
  // The lists of a request message itself (not of a request carried inside a value) are its
  // operations: bounded by their count, which the service checks against its own limit.
  const bool own_lists = desc.header == HeaderKind::Request && r.depth() == 0;
  for (std::size_t i = 0; i < count; ++i) {
    const FieldDesc& f = desc.fields[i];
    // The mark is set just for the one array field about to be decoded.
    if (own_lists && f.is_array()) r.begin_request_list();
    auto e = decode_field(f, record, r, ctx);
    // Runs before the error check so that the mark is cleared on failure too and cannot affect the
    // next field.
    r.end_request_list();
    if (!e) [[unlikely]] {
      // While a message's field 0 is being decoded the handle here is still empty, so a handle
      // that the header's own record put into the error passes through unchanged.
      if (handle) e.error().request_handle = *handle;
      return e;
    }
    // Inside a header record the handle becomes known at this field, and failures in the fields
    // after it carry it. The field must be a 32-bit unsigned number.
    if (static_cast<std::int8_t>(i) == desc.handle_field) {
      handle = at<std::uint32_t>(record, f);
    } else if (i == 0 && desc.header != HeaderKind::None) {
      handle = header_handle(desc, record);
    }
  }
  return {};
}

// Follows the same choices as encode_record, and a change to one must be made in the other. A
// plain ReadValueId is its node id plus the 14-byte tail of encode_plain.
std::size_t record_byte_len(const StructDesc& desc, const void* record, const EncodingContext& ctx) {
  if (desc.custom) return desc.custom->byte_len(record, ctx);
  if (&desc == &ReadValueId::desc) {
    const auto& v = *static_cast<const ReadValueId*>(record);
    if (is_plain(v)) return v.node_id.byte_len(ctx) + 14;
  }
  // wire_len is used for every reference, including those the one-step writer declines, so it has
  // to match the field table's output as well.
  if (&desc == &ReferenceDescription::desc) return wire_len(*static_cast<const ReferenceDescription*>(record));
  std::size_t n = 0;
  for (const FieldDesc& f : desc.fields) n += field_len(f, record, ctx);
  return n;
}

// Searches the listed values in turn and hands the accepted value back, so callers can store the
// result directly.
EncodingResult<std::int32_t> enum_check(const EnumDesc& desc, std::int32_t value) {
  for (const EnumValueDesc& v : desc.values) {
    if (v.value == value) return value;
  }
  return fail(Error::decoding(fmt::format("Got unexpected value for enum {}: {}", desc.name, value)));
}

EncodingResult<std::unique_ptr<DynEncodable>> decode_body(const StructDesc& desc, BinaryReader& r,
                                                          const EncodingContext& ctx) {
  // The object's size and the cost of its heap block are booked before it is created, so a refusal
  // costs no allocation.
  if (auto booked = r.charge(desc.ops->size + kHeapBlockCost); !booked) [[unlikely]]
    return fail(std::move(booked.error()));
  std::unique_ptr<DynEncodable> body(desc.ops->create_body());
  // dynamic_cast to void* gives the start of the complete object, which may differ from the
  // address of its DynEncodable base; field positions are taken from the pointer passed here. If
  // decoding fails, the unique_ptr frees the body.
  if (auto e = decode_record_into(desc, dynamic_cast<void*>(body.get()), r, ctx); !e) [[unlikely]]
    return fail(std::move(e.error()));
  return body;
}

}  // namespace tarnwick_types
