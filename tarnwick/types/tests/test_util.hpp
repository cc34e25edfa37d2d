/*
 * Shared helpers that take a value to wire bytes and back and check the codec on the way. Tests
 * call enc and dec alone for exact bytes or refusals, and round_trip for both at once; ctx_with
 * supplies a context with small limits.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tarnwick/types/types.hpp>

namespace tt {

using Bytes = std::vector<std::uint8_t>;

inline tarnwick_types::EncodingContext ctx_with(std::uint64_t str = 1000, std::uint64_t bytes = 1000,
                                                std::uint64_t arr = 1000, std::uint64_t depth = 10) {
  tarnwick_types::DecodingOptions o;
  o.max_string_length = str;
  o.max_byte_string_length = bytes;
  o.max_array_length = arr;
  o.max_decoding_depth = depth;
  return tarnwick_types::EncodingContext(o);
}

template <class T>
Bytes enc(const T& v, const tarnwick_types::EncodingContext& ctx = tarnwick_types::EncodingContext()) {
  auto r = tarnwick_types::encode_to_vec(v, ctx);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().fmt_text());
  // The failure is already recorded, so the caller goes on with empty bytes instead of reading a
  // missing result.
  if (!r) return {};
  EXPECT_EQ(r->size(), tarnwick_types::byte_len(v, ctx)) << "byte_len disagrees with the encoder";
  return Bytes(r->begin(), r->end());
}

// Decodes and checks that every byte was consumed.
template <class T>
tarnwick_types::EncodingResult<T> dec(const Bytes& b,
                                      const tarnwick_types::EncodingContext& ctx = tarnwick_types::EncodingContext(),
                                      std::size_t* consumed = nullptr) {
  tarnwick_types::BinaryReader r(b);
  auto v = tarnwick_types::decode_binary<T>(r, ctx);
  // Filled in on failure too; round_trip compares it with the encoded size to catch unread bytes.
  if (consumed) *consumed = r.position();
  // Holds for failed decodes as well: each level entered must be left again on the error path.
  EXPECT_EQ(r.depth(), 0u) << "depth counter not restored";
  return v;
}

template <class T>
void round_trip(const T& v, const tarnwick_types::EncodingContext& ctx = tarnwick_types::EncodingContext()) {
  Bytes b = enc(v, ctx);
  std::size_t consumed = 0;
  auto back = dec<T>(b, ctx, &consumed);
  ASSERT_TRUE(back.has_value()) << back.error().fmt_text();
  EXPECT_TRUE(*back == v) << tarnwick_types::debug_text(v);
  EXPECT_EQ(consumed, b.size());
}

inline std::string err_text(const tarnwick_types::Error& e) { return e.fmt_text(); }

}  // namespace tt
