#pragma once

// A record decoder unrolled over a field table known at compile time: each field's kind and
// offset are constants, so the field loop, its dispatch and its offset arithmetic go away. Only
// the common cases are written here; anything else (an array field, a kind without an inline
// case, bytes running into the next chunk, a value to refuse) goes through the shared field
// decoder, which gives the same values and words the same errors.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "in_place.hpp"
#include "tarnwick/types/numeric_range.hpp"
#include "tarnwick/types/structs/structure.hpp"

namespace tarnwick_types::structs_detail {

// Any field, the shared way (out of line).
EncodingResult<void> decode_field_shared(const FieldDesc& f, void* record, BinaryReader& r, const EncodingContext& ctx);

template <FieldKind K>
struct FixedNumber {
  using type = void;
};
template <> struct FixedNumber<FieldKind::SByte> { using type = std::int8_t; };
template <> struct FixedNumber<FieldKind::Byte> { using type = std::uint8_t; };
template <> struct FixedNumber<FieldKind::Int16> { using type = std::int16_t; };
template <> struct FixedNumber<FieldKind::UInt16> { using type = std::uint16_t; };
template <> struct FixedNumber<FieldKind::Int32> { using type = std::int32_t; };
template <> struct FixedNumber<FieldKind::UInt32> { using type = std::uint32_t; };
template <> struct FixedNumber<FieldKind::Int64> { using type = std::int64_t; };
template <> struct FixedNumber<FieldKind::UInt64> { using type = std::uint64_t; };
template <> struct FixedNumber<FieldKind::Float> { using type = float; };
template <> struct FixedNumber<FieldKind::Double> { using type = double; };

// True when `e` holds no failure; else the failure moves to `res`.
[[gnu::always_inline]] inline bool kept(EncodingResult<void>&& e, EncodingResult<void>& res) {
  if (e) [[likely]]
    return true;
  res = std::move(e);
  return false;
}

// Decodes field I of Fields; false (the failure in `res`) ends the record.
template <const auto& Fields, std::size_t I>
[[gnu::always_inline]] inline bool decode_unrolled_field(void* record, BinaryReader& r, const EncodingContext& ctx,
                                                         EncodingResult<void>& res) {
  constexpr const FieldDesc& f = Fields[I];
  constexpr FieldKind kind = f.kind;
  char* const p = static_cast<char*>(record) + f.offset;
  if constexpr (!(f.attrs & kFieldArray)) {
    using Number = typename FixedNumber<kind>::type;
    if constexpr (!std::is_void_v<Number>) {
      if (const std::uint8_t* b = r.peek_contiguous(sizeof(Number))) [[likely]] {
        *reinterpret_cast<Number*>(p) = detail::load_le<Number>(b);
        r.advance_contiguous(sizeof(Number));
        return true;
      }
    } else if constexpr (kind == FieldKind::Boolean) {
      if (const std::uint8_t* b = r.peek_contiguous(1)) [[likely]] {
        *reinterpret_cast<bool*>(p) = *b != 0;
        r.advance_contiguous(1);
        return true;
      }
    } else if constexpr (kind == FieldKind::StatusCode) {
      if (const std::uint8_t* b = r.peek_contiguous(4)) [[likely]] {
        *reinterpret_cast<StatusCode*>(p) = StatusCode(detail::load_le<std::uint32_t>(b));
        r.advance_contiguous(4);
        return true;
      }
    } else if constexpr (kind == FieldKind::Enum) {
      if (const std::uint8_t* b = r.peek_contiguous(4)) [[likely]] {
        const auto v = detail::load_le<std::int32_t>(b);
        for (const EnumValueDesc& known : f.enumeration->values) {
          if (known.value == v) {
            std::memcpy(p, &v, sizeof v);
            r.advance_contiguous(4);
            return true;
          }
        }
      }
    } else if constexpr (kind == FieldKind::String) {
      return kept(detail::InPlace::string(r, ctx.options().max_string_length, *reinterpret_cast<UAString*>(p)), res);
    } else if constexpr (kind == FieldKind::NodeId) {
      return kept(detail::InPlace::node_id(r, ctx, *reinterpret_cast<NodeId*>(p)), res);
    } else if constexpr (kind == FieldKind::ExpandedNodeId) {
      return kept(detail::InPlace::expanded_node_id(r, ctx, *reinterpret_cast<ExpandedNodeId*>(p)), res);
    } else if constexpr (kind == FieldKind::QualifiedName) {
      return kept(detail::InPlace::qualified_name(r, ctx, *reinterpret_cast<QualifiedName*>(p)), res);
    } else if constexpr (kind == FieldKind::LocalizedText) {
      return kept(detail::InPlace::localized_text(r, ctx, *reinterpret_cast<LocalizedText*>(p)), res);
    } else if constexpr (kind == FieldKind::Struct) {
      return kept(decode_record_into(*f.record, p, r, ctx), res);
    } else if constexpr (kind == FieldKind::NumericRange) {
      // A null or empty text is no range, by far the usual case; a text is parsed the shared way.
      if (const std::uint8_t* b = r.peek_contiguous(4)) [[likely]] {
        const auto length = detail::load_le<std::int32_t>(b);
        if (length == -1 || length == 0) {
          auto& range = *reinterpret_cast<NumericRange*>(p);
          if (!range.is_none()) range = NumericRange();
          r.advance_contiguous(4);
          return true;
        }
      }
    }
  }
  // What the inline cases leave: the shared decoder reads it from where they stopped.
  return kept(decode_field_shared(f, record, r, ctx), res);
}

template <const auto& Fields, std::size_t... I>
[[gnu::always_inline]] inline void decode_unrolled_fields(void* record, BinaryReader& r, const EncodingContext& ctx,
                                                          EncodingResult<void>& res, std::index_sequence<I...>) {
  (void)(decode_unrolled_field<Fields, I>(record, r, ctx, res) && ...);
}

template <const auto& Fields>
EncodingResult<void> decode_unrolled(void* record, BinaryReader& r, const EncodingContext& ctx) {
  EncodingResult<void> res;
  decode_unrolled_fields<Fields>(record, r, ctx, res, std::make_index_sequence<std::size(Fields)>{});
  return res;
}

}  // namespace tarnwick_types::structs_detail
