/*
 * Checks index ranges from their text form to their effect on values, and then the deadband test
 * that decides whether a value change is large enough to report. Parsed ranges are compared with
 * ones built directly, sent through the binary helpers of tt, and applied to strings, byte strings
 * and arrays.
 */
#include "test_util.hpp"

namespace numeric_range_test {

using namespace tarnwick_types;

TEST(NumericRange, ParseAndText) {
  EXPECT_EQ(NumericRange::parse(""), NumericRange::none());
  EXPECT_EQ(NumericRange::parse("007"), NumericRange::index(7));
  EXPECT_EQ(NumericRange::parse("1:3"), NumericRange::range(1, 3));
  EXPECT_EQ(NumericRange::parse("4294967295"), NumericRange::index(4294967295u));
  // The lower bound must be strictly below the upper one, so 1:1 is refused like 2:1, and
  // 4294967296 is one more than the largest index accepted above.
  for (const char* bad : {"1:1", "2:1", "1,,2", "-1", "4294967296", " 1", "1 ", "1:", ":2", "+1", "12345678901"})
    EXPECT_FALSE(NumericRange::parse(bad)) << bad;
  // Ten parts are the limit; the eleventh makes the parse fail.
  EXPECT_TRUE(NumericRange::parse("0,1,2,3,4,5,6,7,8,9"));
  EXPECT_FALSE(NumericRange::parse("0,1,2,3,4,5,6,7,8,9,10"));
  auto m = *NumericRange::parse("1,2");
  EXPECT_EQ(m.fmt_text(), "1,2");
  EncodingContext ctx;
  EXPECT_EQ(m.byte_len(ctx), 7u);
  EXPECT_EQ(tt::enc(m), (tt::Bytes{3, 0, 0, 0, '1', ',', '2'}));
  EXPECT_EQ(tt::enc(NumericRange::none()), (tt::Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  // A range travels as a string: 4 length bytes plus the text, so "7" takes 5 and "1:10" takes 8.
  EXPECT_EQ(NumericRange::index(7).byte_len(ctx), 5u);
  EXPECT_EQ(NumericRange::range(1, 10).byte_len(ctx), 8u);
  tt::round_trip(*NumericRange::parse("0:1,5,7:9"));
  EXPECT_EQ(*tt::dec<NumericRange>(tt::Bytes{0, 0, 0, 0}), NumericRange::none());
  auto bad = tt::dec<NumericRange>(tt::Bytes{2, 0, 0, 0, '2', ':'});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().fmt_text(), "BadDecodingError: NumericRangeError");
}

TEST(NumericRange, ApplyToValues) {
  Variant s("abcdef");
  EXPECT_EQ(*s.range_of(NumericRange::index(2)), Variant("c"));
  // An upper bound past the end is cut to the data, while a start past the end is an error.
  EXPECT_EQ(*s.range_of(NumericRange::range(4, 100)), Variant("ef"));
  EXPECT_EQ(s.range_of(NumericRange::index(10)).error(), StatusCode::BadIndexRangeNoData);
  EXPECT_EQ(Variant(UAString()).range_of(NumericRange::index(0)).error(), StatusCode::BadIndexRangeNoData);
  EXPECT_EQ(Variant(std::int32_t{5}).range_of(NumericRange::index(0)).error(), StatusCode::BadIndexRangeDataMismatch);
  EXPECT_EQ(*Variant(ByteString{1, 2, 3}).range_of(NumericRange::range(1, 2)), Variant(ByteString{2, 3}));
  Variant arr(Array(std::vector<std::int32_t>{10, 20, 30, 40}, std::vector<std::uint32_t>{2, 2}));
  // The 2 by 2 array is cut in flat element order, and the result carries no dimensions.
  EXPECT_EQ(*arr.range_of(NumericRange::range(0, 1)), Variant(Array(std::vector<std::int32_t>{10, 20})));
  Variant flat(Array(std::vector<std::int32_t>{10, 20, 30, 40}));
  // The parts are joined in order: 0 gives 10 and 2:3 gives 30 and 40. One part without data fails
  // the whole request, as "0,9" shows.
  EXPECT_EQ(*flat.range_of(*NumericRange::parse("0,2:3")), Variant(Array(std::vector<std::int32_t>{10, 30, 40})));
  EXPECT_EQ(flat.range_of(*NumericRange::parse("0,9")).error(), StatusCode::BadIndexRangeNoData);
  // On a string each part becomes its own array element instead of being joined.
  EXPECT_EQ(*s.range_of(*NumericRange::parse("0,2:3")), Variant(Array(std::vector<UAString>{UAString("a"), UAString("cd")})));
  EXPECT_EQ(*Variant(s).apply_index_range(std::nullopt), s);
  EXPECT_EQ(Variant(ByteString{1, 2}).byte_string_to_byte_array(), Variant(Array(std::vector<std::uint8_t>{1, 2})));
  EXPECT_EQ(Variant(ByteString()).byte_string_to_byte_array(), Variant(Array(std::vector<std::uint8_t>{})));
}

TEST(NumericRange, Deadband) {
  Deadband abs{Deadband::Absolute{0.5}};
  // A difference equal to the deadband, here 0.5, does not exceed it.
  EXPECT_FALSE(Variant::exceeds_deadband(abs, Variant(1.0), Variant(1.5)));
  EXPECT_TRUE(Variant::exceeds_deadband(abs, Variant(1.0), Variant(1.6)));
  for (const Deadband& d : {Deadband{Deadband::None{}}, abs, Deadband{Deadband::Percent{0, 100, 10}}})
    EXPECT_TRUE(Variant::exceeds_deadband(d, Variant(false), Variant(true)));
  EXPECT_FALSE(Variant::exceeds_deadband(Deadband{Deadband::None{}}, Variant(1.0), Variant(1.0)));
  Deadband pct{Deadband::Percent{0, 1, 10}};
  EXPECT_FALSE(Variant::exceeds_deadband(pct, Variant(std::int32_t{50}), Variant(std::int32_t{59})));
  EXPECT_TRUE(Variant::exceeds_deadband(pct, Variant(std::int32_t{50}), Variant(std::int32_t{61})));
  // Arrays of different length count as a change whatever the deadband; equal lengths are compared
  // by element, here 0.1 and 0.2 against 0.5.
  EXPECT_TRUE(Variant::exceeds_deadband(abs, Variant(Array(std::vector<double>{1})), Variant(Array(std::vector<double>{1, 2}))));
  EXPECT_FALSE(Variant::exceeds_deadband(abs, Variant(Array(std::vector<double>{1, 2})), Variant(Array(std::vector<double>{1.1, 2.2}))));
}

}  // namespace numeric_range_test
