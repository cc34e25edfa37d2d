#pragma once
// Shared check of the core-type fuzz targets: hostile bytes under small limits must fail
// cleanly or give a value that re-encodes to bytes which decode again; after that first
// normalisation (clamped timestamps, booleans as 0/1, empty bodies) encoding is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarnwick/types/types.hpp"

using namespace tarnwick_types;

namespace fuzz_decode {
EncodingContext fuzz_ctx() {
  DecodingOptions o;
  o.max_string_length = 1024;
  o.max_byte_string_length = 1024;
  o.max_array_length = 1024;
  o.max_decoding_depth = 10;
  return EncodingContext(o);
}

template <class T>
void check(const std::uint8_t* data, std::size_t size) {
  static const EncodingContext ctx = fuzz_ctx();
  BinaryReader r(std::span<const std::uint8_t>(data, size));
  auto v = decode_binary<T>(r, ctx);
  if (r.depth() != 0) std::abort();
  if (!v) return;
  (void)debug_text(*v);
  auto once = encode_to_vec(*v, ctx);
  if (!once) return;  // e.g. a body whose encoding id cannot be resolved
  if (once->size() != byte_len(*v, ctx)) std::abort();
  auto again = decode_from<T>(*once, ctx);
  if (!again) std::abort();
  auto twice = encode_to_vec(*again, ctx);
  if (!twice) std::abort();
  auto third = decode_from<T>(*twice, ctx);
  if (!third) std::abort();
  auto thrice = encode_to_vec(*third, ctx);
  if (!thrice || *thrice != *twice) std::abort();
}
}  // namespace fuzz_decode

