#pragma once

// The common cases of decoding the string-bearing built-ins into an existing value, inline, for the
// record decoder's field loop and the built-ins' own decoders. Each case takes its bytes from the
// reader's current segment; anything else (bytes running into the next chunk, a long or non-ASCII
// string, a form to refuse) goes to the general decoder, which reads from where the case stopped and
// words the error.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/localized_text.hpp"
#include "tarnwick/types/node_id.hpp"
#include "tarnwick/types/string.hpp"

namespace tarnwick_types::detail {

struct InPlace {
  // A string of at most kInline bytes whose length and the kInline bytes after the length lie in the
  // current segment, all ASCII: copied as one fixed-size block (the bytes after the string come along
  // unused) and checked without a loop. False, with nothing read, for anything else.
  [[gnu::always_inline]] static inline bool short_ascii(BinaryReader& r, std::uint64_t max_length, UAString& out) {
    static_assert(UAString::kInline == 32);
    const std::uint8_t* p = r.peek_contiguous(4 + UAString::kInline);
    if (!p) [[unlikely]]
      return false;
    // A negative length reads as a large one and goes the long way, which refuses it.
    const std::uint32_t n = load_le<std::uint32_t>(p);
    if (n > UAString::kInline || n > max_length) [[unlikely]]
      return false;
    const std::uint8_t* text = p + 4;
#if defined(__SSE2__)
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16));
    const std::uint64_t high_bits =
        static_cast<std::uint32_t>(_mm_movemask_epi8(lo)) |
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hi))) << 16);
    if (high_bits & ((std::uint64_t{1} << n) - 1)) [[unlikely]]
      return false;
#else
    std::uint64_t high = 0;
    for (std::uint32_t i = 0; i < UAString::kInline / 8; ++i) {
      const std::uint32_t left = n > 8 * i ? n - 8 * i : 0;
      const std::uint64_t mask = left >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * left)) - 1;
      high |= load_le<std::uint64_t>(text + 8 * i) & mask;
    }
    if (high & 0x8080808080808080ULL) [[unlikely]]
      return false;
#endif
    out.release();
    std::memcpy(out.small_, text, UAString::kInline);
    out.len_ = n;
    out.state_ = UAString::kSmall;
    r.advance_contiguous(4 + n);
    return true;
  }

  [[gnu::always_inline]] static inline EncodingResult<void> string(BinaryReader& r, std::uint64_t max_length, UAString& out) {
    if (short_ascii(r, max_length, out)) [[likely]]
      return {};
    return UAString::read_into_slow(r, max_length, out);
  }

  // A NodeId whose encoding byte `form` (0..5) has been read.
  [[gnu::always_inline]] static inline EncodingResult<void> node_id_form(BinaryReader& r, std::uint8_t form, const DecodingOptions& opts,
                                                  NodeId& out) {
    // Three bytes cover the two short numeric forms and the namespace of the string form.
    if (const std::uint8_t* p = r.peek_contiguous(3)) [[likely]] {
      switch (form) {
        case 0:
          out.namespace_index = 0;
          out.identifier.set_numeric(p[0]);
          r.advance_contiguous(1);
          return {};
        case 1:
          out.namespace_index = p[0];
          out.identifier.set_numeric(load_le<std::uint16_t>(p + 1));
          r.advance_contiguous(3);
          return {};
        case 3:
          out.namespace_index = load_le<std::uint16_t>(p);
          r.advance_contiguous(2);
          // The string is decoded straight into the identifier.
          return string(r, opts.max_string_length, out.identifier.emplace_string());
        default: break;
      }
    }
    return NodeId::decode_form_into(r, form, opts, out);
  }

  [[gnu::always_inline]] static inline EncodingResult<void> node_id(BinaryReader& r, const EncodingContext& ctx, NodeId& out) {
    if (const std::uint8_t* p = r.peek_contiguous(1); p && *p <= 5) [[likely]] {
      r.advance_contiguous(1);
      return node_id_form(r, *p, ctx.options(), out);
    }
    return NodeId::decode_into(r, ctx, out);
  }

  [[gnu::always_inline]] static inline EncodingResult<void> expanded_node_id(BinaryReader& r, const EncodingContext& ctx,
                                                      ExpandedNodeId& out) {
    // No namespace URI, no server index and a known form: the encoding byte is a NodeId's.
    if (const std::uint8_t* p = r.peek_contiguous(1); p && *p <= 5) [[likely]] {
      r.advance_contiguous(1);
      out.namespace_uri.reset();
      out.server_index = 0;
      return node_id_form(r, *p, ctx.options(), out.node_id);
    }
    return ExpandedNodeId::decode_into(r, ctx, out);
  }

  [[gnu::always_inline]] static inline EncodingResult<void> qualified_name(BinaryReader& r, const EncodingContext& ctx,
                                                    QualifiedName& out) {
    if (const std::uint8_t* p = r.peek_contiguous(2)) [[likely]] {
      out.namespace_index = load_le<std::uint16_t>(p);
      r.advance_contiguous(2);
      return string(r, ctx.options().max_string_length, out.name);
    }
    return QualifiedName::decode_into(r, ctx, out);
  }

  [[gnu::always_inline]] static inline EncodingResult<void> localized_text(BinaryReader& r, const EncodingContext& ctx,
                                                    LocalizedText& out) {
    const std::uint8_t* p = r.peek_contiguous(1);
    if (!p) [[unlikely]]
      return LocalizedText::decode_into(r, ctx, out);
    const std::uint8_t mask = *p;
    r.advance_contiguous(1);
    const std::uint64_t max = ctx.options().max_string_length;
    // Absent parts are null, whatever `out` held before.
    if (mask & 0x01) {
      if (auto e = string(r, max, out.locale); !e) [[unlikely]]
        return e;
    } else {
      out.locale.reset();
    }
    if (mask & 0x02) return string(r, max, out.text);
    out.text.reset();
    return {};
  }
};

}  // namespace tarnwick_types::detail
