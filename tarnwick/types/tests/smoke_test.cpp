/*
 * Encodes one DataValue and decodes it again as a basic check of the library.
 */
#include <gtest/gtest.h>

#include <tarnwick/types/types.hpp>

using namespace tarnwick_types;

TEST(Smoke, DataValueRoundTrip) {
  EncodingContext ctx;
  DataValue dv(Variant(1.5));
  dv.source_timestamp = DateTime::from_ticks(1000);
  dv.server_timestamp = DateTime::from_ticks(2000);
  auto bytes = encode_to_vec(dv, ctx);
  ASSERT_TRUE(bytes);
  // 1 mask byte, 1 Variant type byte and 8 each for the double and both timestamps.
  EXPECT_EQ(bytes->size(), 26u);
  EXPECT_EQ(dv.byte_len(ctx), 26u);
  auto back = decode_from<DataValue>(*bytes, ctx);
  ASSERT_TRUE(back) << back.error().fmt_text();
  EXPECT_EQ(*back, dv);
}
