#pragma once
// Shared check of the core-type fuzz targets: hostile bytes under small limits must fail
// cleanly or give a value whose encoding decodes to the same record. Decoding may normalise
// (clamped timestamps, booleans as 0/1, empty bodies, padded dimension lists); the bytes of
// that first encoding then survive a second round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarnwick/types/types.hpp"

namespace fuzz_decode {
using namespace tarnwick_types;

// Inline: the replay program links every target that includes this header.
inline EncodingContext fuzz_ctx() {
  DecodingOptions o;
  o.max_string_length = 1024;
  o.max_byte_string_length = 1024;
  o.max_array_length = 1024;
  o.max_decoding_depth = 10;
  return EncodingContext(o);
}

// The re-decoding side: a decoded value may legitimately grow when it is normalised (an
// Argument's dimension list padded to its value rank), so its re-encoding is read back under
// roomy limits.
inline EncodingContext roomy_ctx() {
  DecodingOptions o;
  o.max_string_length = 1 << 20;
  o.max_byte_string_length = 1 << 20;
  o.max_array_length = 1 << 20;
  o.max_decoding_depth = 10;
  return EncodingContext(o);
}

// Equal records; NaN payloads compare unequal by value, so an equal debug text also counts.
template <class T>
bool same_record(const T& a, const T& b) {
  return a == b || debug_text(a) == debug_text(b);
}

// Decode -> encode -> decode gives the record first decoded with stable bytes, or, where
// encoding normalises a value the encoder clamps, a record that the next round trip keeps.
template <class T>
void check(const std::uint8_t* data, std::size_t size) {
  static const EncodingContext ctx = fuzz_ctx();
  static const EncodingContext roomy = roomy_ctx();
  BinaryReader r(std::span<const std::uint8_t>(data, size));
  // Booked against a bound on what the value takes once decoded, as a server's requests are.
  DecodingOptions bound;
  bound.max_decoded_size_ratio = 16;
  bound.decoded_size_floor = 4096;
  auto budget = DecodedSizeBudget::for_message(size, bound);
  r.set_budget(&*budget);
  auto v = decode_binary<T>(r, ctx);
  if (r.depth() != 0 || budget->left > budget->total) std::abort();
  if (!v) return;
  (void)debug_text(*v);
  (void)debug_text(*v, true);
  auto once = encode_to_vec(*v, ctx);
  if (!once) return;  // e.g. a body whose encoding id cannot be resolved
  if (once->size() != byte_len(*v, ctx)) std::abort();
  auto again = decode_from<T>(*once, roomy);
  if (!again) std::abort();
  auto twice = encode_to_vec(*again, roomy);
  if (!twice) std::abort();
  if (same_record(*v, *again)) {
    if (*twice != *once) std::abort();
    return;
  }
  // Encoding may normalise as well: a DateTime before 1601 is written as 0, one after the end
  // of time as i64::MAX, which reads back as the end of time itself. The normalised record must
  // then be a fixed point of the round trip, bytes included.
  auto third = decode_from<T>(*twice, roomy);
  if (!third || !same_record(*again, *third)) std::abort();
  auto fourth = encode_to_vec(*third, roomy);
  if (!fourth || *fourth != *twice) std::abort();
}
}  // namespace fuzz_decode
