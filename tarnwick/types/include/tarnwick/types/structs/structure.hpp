#pragma once

// The shared runtime of the standard structures: one encoder, decoder, length, equality and debug
// text that work on any record through its StructDesc, and the `Structure` base through which a
// record is an ExtensionObject body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "tarnwick/types/debug.hpp"
#include "tarnwick/types/dyn_encodable.hpp"
#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/structs/descriptors.hpp"

namespace tarnwick_types {

// Table-driven operations on a record described by `desc` at address `record`.
EncodingResult<void> encode_record(const StructDesc& desc, const void* record, BinaryWriter& w,
                                   const EncodingContext& ctx);
// Reads into a default-constructed record. On failure the record holds a partial value that the
// caller must discard.
EncodingResult<void> decode_record_into(const StructDesc& desc, void* record, BinaryReader& r,
                                        const EncodingContext& ctx);
std::size_t record_byte_len(const StructDesc& desc, const void* record, const EncodingContext& ctx);
bool record_equal(const StructDesc& desc, const void* a, const void* b);
void record_fmt_debug(const StructDesc& desc, const void* record, DebugWriter& w);

// The boxing decoder registered in the type loader: a new body of the record's type.
EncodingResult<std::unique_ptr<DynEncodable>> decode_body(const StructDesc& desc, BinaryReader& r,
                                                          const EncodingContext& ctx);

template <class T>
EncodingResult<T> decode_record(BinaryReader& r, const EncodingContext& ctx) {
  EncodingResult<T> value(std::in_place);
  if (auto e = decode_record_into(T::desc, &*value, r, ctx); !e) return fail(std::move(e.error()));
  return value;
}

// The debug text of an enumeration value: its name, or the number when it names none.
void enum_fmt_debug(const EnumDesc& desc, std::int32_t value, DebugWriter& w);
// Name(Flag | Flag | 0x..), "0x0" inside the parentheses when empty.
void flags_fmt_debug(const OptionSetDesc& desc, std::uint64_t bits, DebugWriter& w);
// The flag text alone: "Flag | Flag | 0x..", or "0x0".
std::string flags_text(const OptionSetDesc& desc, std::uint64_t bits);
// The validating conversion of an enumeration: the value, or BadDecodingError
// "Got unexpected value for enum <Name>: <value>".
EncodingResult<std::int32_t> enum_check(const EnumDesc& desc, std::int32_t value);

// Base of every standard structure that can travel as an ExtensionObject body. The body operations
// are implemented once here, over the record's field table.
class Structure : public DynEncodable {
 public:
  virtual const StructDesc& descriptor() const noexcept = 0;

  void fmt_debug(DebugWriter& w) const override;
  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const override;
  std::size_t byte_len(const EncodingContext& ctx) const override;
  ExpandedNodeId binary_encoding_id() const override;
  ExpandedNodeId data_type_id() const override;
  std::unique_ptr<DynEncodable> clone_box() const override;
  bool dyn_eq(const DynEncodable& other) const override;
  std::string_view type_name() const override;

 protected:
  Structure() = default;
  Structure(const Structure&) = default;
  Structure(Structure&&) = default;
  Structure& operator=(const Structure&) = default;
  Structure& operator=(Structure&&) = default;

  // The address of the most derived record, which the field offsets are measured from.
  const void* record() const { return dynamic_cast<const void*>(this); }
};

// The members of every structure record. decode_binary returns the record by value (Codec<T> uses
// it); decode_body is the boxing decoder. The default constructor is written out so that a value
// made with T() (a vector's resize, a decoder's fresh record) gets each member's own default: an
// implicit one would have the whole record zero-filled first, several hundred bytes per record
// that the member defaults and the decoder then write again.
#define TARNWICK_STRUCTURE_MEMBERS(T)                                                                   \
  T() {}                                                                                               \
  static const ::tarnwick_types::StructDesc desc;                                                      \
  const ::tarnwick_types::StructDesc& descriptor() const noexcept override;                            \
  static ::tarnwick_types::EncodingResult<T> decode_binary(::tarnwick_types::BinaryReader& r,          \
                                                           const ::tarnwick_types::EncodingContext& ctx); \
  friend bool operator==(const T& a, const T& b) { return ::tarnwick_types::record_equal(desc, &a, &b); }

// Defines the out-of-line members of TARNWICK_STRUCTURE_MEMBERS (kept out of the header so that
// including the records costs no template instantiation).
#define TARNWICK_STRUCTURE_DEFINITIONS(T)                                                                 \
  const ::tarnwick_types::StructDesc& T::descriptor() const noexcept { return desc; }                    \
  ::tarnwick_types::EncodingResult<T> T::decode_binary(::tarnwick_types::BinaryReader& r,                \
                                                       const ::tarnwick_types::EncodingContext& ctx) {   \
    return ::tarnwick_types::decode_record<T>(r, ctx);                                                   \
  }

// The members of a plain record that is never a body (the request and response headers).
#define TARNWICK_RECORD_MEMBERS(T)                                                                       \
  static const ::tarnwick_types::StructDesc desc;                                                       \
  ::tarnwick_types::EncodingResult<void> encode_binary(::tarnwick_types::BinaryWriter& w,               \
                                                       const ::tarnwick_types::EncodingContext& ctx) const { \
    return ::tarnwick_types::encode_record(desc, this, w, ctx);                                         \
  }                                                                                                     \
  std::size_t byte_len(const ::tarnwick_types::EncodingContext& ctx) const {                            \
    return ::tarnwick_types::record_byte_len(desc, this, ctx);                                          \
  }                                                                                                     \
  static ::tarnwick_types::EncodingResult<T> decode_binary(::tarnwick_types::BinaryReader& r,           \
                                                           const ::tarnwick_types::EncodingContext& ctx) { \
    return ::tarnwick_types::decode_record<T>(r, ctx);                                                  \
  }                                                                                                     \
  void fmt_debug(::tarnwick_types::DebugWriter& w) const {                                              \
    ::tarnwick_types::record_fmt_debug(desc, this, w);                                                  \
  }                                                                                                     \
  friend bool operator==(const T& a, const T& b) { return ::tarnwick_types::record_equal(desc, &a, &b); }

}  // namespace tarnwick_types
