/*
 * Pins down the binary form, limits and equality of Variant, DataValue and DiagnosticInfo. Most
 * tests go through the tt helpers: values are encoded and read back, or hand-written bytes are
 * decoded and the result or the exact error is compared. The depth tests share one idea, namely
 * input that passes at a given limit and fails with one level more or a limit one lower. The
 * remaining tests cover array construction and the comparison rules that the round trips rely on.
 */
#include <cmath>

#include "test_util.hpp"

namespace variant_test {

using namespace tarnwick_types;
using tt::Bytes;

namespace {
// A Variant nested `levels` times around Int32 1, as wire bytes.
Bytes nested_variant_bytes(int levels) {
  // Type 24 is Variant and 6 is Int32, so two levels give 24, 24, 6, 1, 0, 0, 0. Each 24 costs one
  // byte of input and one level of decoding.
  Bytes b(static_cast<std::size_t>(levels), 24);
  Bytes tail{6, 1, 0, 0, 0};
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}
}  // namespace

TEST(Variant, RoundTripEveryBuiltInType) {
  ExtensionObject xml(std::make_unique<XmlBody>(Bytes{'<', 'a', '/', '>'}, NodeId(0, 5u)));
  DataValue dv(Variant(2.5));
  dv.status = StatusCode::BadTimeout;
  DiagnosticInfo di;
  di.symbolic_id = 3;
  // Several integers are chosen so that a wrong width or sign would change them: 60000 does not
  // fit Int16, -1 << 40 needs more than 32 bits, and 1 << 63 does not fit Int64.
  std::vector<Variant> values = {
      Variant(),
      Variant(true),
      Variant(std::int8_t{-3}),
      Variant(std::uint8_t{200}),
      Variant(std::int16_t{-300}),
      Variant(std::uint16_t{60000}),
      Variant(std::int32_t{-5}),
      Variant(std::uint32_t{4000000000u}),
      Variant(std::int64_t{-1} << 40),
      Variant(std::uint64_t{1} << 63),
      Variant(1.25f),
      Variant(-2.5),
      Variant(UAString()),
      Variant(UAString("")),
      Variant("text"),
      Variant(DateTime::from_ticks(123456789)),
      Variant(Guid::random()),
      Variant(StatusCode::BadNodeIdUnknown),
      Variant(ByteString()),
      Variant(ByteString{1, 2, 3}),
      Variant(XmlElement("<x/>")),
      Variant(QualifiedName(2, UAString("q"))),
      Variant(LocalizedText(UAString("en"), UAString("t"))),
      Variant(NodeId(4, "n")),
      Variant(ExpandedNodeId(NodeId(1, 2u), UAString("urn:x"), 3)),
      Variant(ExtensionObject()),
      Variant(xml),
      Variant::from_variant(Variant(std::int32_t{7})),
      Variant(dv),
      Variant(di),
      Variant(Array(std::vector<std::int32_t>{1, 2, 3})),
      Variant(Array(std::vector<UAString>{UAString(), UAString("a")}, std::vector<std::uint32_t>{2})),
      Variant(Array(std::vector<bool>{true, false})),
      Variant(Array(std::vector<Variant>{Variant(1.0), Variant("x")})),
      Variant(Array(std::vector<DateTime>{DateTime::from_ticks(5)})),
      Variant(Array(std::vector<StatusCode>{StatusCode::Good, StatusCode::Bad})),
  };
  for (const auto& v : values) tt::round_trip(v);
}

TEST(Variant, WireExamples) {
  EXPECT_EQ(tt::enc(Variant(std::int32_t{-5})), (Bytes{0x06, 0xFB, 0xFF, 0xFF, 0xFF}));
  // 0x85 is the array bit 0x80 plus type 5, UInt16; then come the 32-bit count and the elements,
  // low byte first.
  EXPECT_EQ(tt::enc(Variant(Array(std::vector<std::uint16_t>{1, 2, 3}))),
            (Bytes{0x85, 3, 0, 0, 0, 1, 0, 2, 0, 3, 0}));
  // 0xC5 also has the dimensions bit 0x40. The dimensions follow the elements: their count, 1, and
  // then the length, 3.
  EXPECT_EQ(tt::enc(Variant(Array(std::vector<std::uint16_t>{1, 2, 3}, std::vector<std::uint32_t>{3}))),
            (Bytes{0xC5, 3, 0, 0, 0, 1, 0, 2, 0, 3, 0, 1, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(tt::enc(Variant(StatusCode::Good))[0], 19);
  EXPECT_EQ(tt::enc(Variant(DataValue()))[0], 23);
  // 0x18 is type 24, followed by the complete encoding of the inner Variant with its own type
  // byte.
  EXPECT_EQ(tt::enc(Variant::from_variant(Variant(std::int32_t{7}))), (Bytes{0x18, 0x06, 0x07, 0, 0, 0}));
  EXPECT_EQ(Variant(StatusCode::Good).type_id(), VariantTypeId::of_scalar(ScalarTypeId::StatusCode));
  EXPECT_EQ(Variant(StatusCode::Good).kind(), VariantKind::StatusCode);
}

TEST(Variant, NullAndEmptyArraysDecodeAlike) {
  // The first input has length -1 and the second length 0.
  for (const Bytes& b : {Bytes{0x86, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes{0x86, 0, 0, 0, 0}}) {
    auto v = tt::dec<Variant>(b);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->array());
    EXPECT_EQ(v->array()->value_type(), ScalarTypeId::Int32);
    EXPECT_EQ(v->array()->size(), 0u);
    EXPECT_EQ(v->array()->dimensions, std::vector<std::uint32_t>{});
    Bytes again = tt::enc(*v);
    // The decoded array has a dimension list that is present but empty, so it is written with bit
    // 0x40 set: 1 byte of mask, 4 of length and 4 of dimension count, 9 in all.
    EXPECT_EQ(again, (Bytes{0xC6, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::size_t consumed = 0;
    auto v2 = tt::dec<Variant>(again, EncodingContext(), &consumed);
    EXPECT_EQ(consumed, 9u);
    EXPECT_EQ(*v2, *v);
  }
}

TEST(Variant, DecodeRefusals) {
  // 0x46 has the dimensions bit without the array bit. Types end at 25, so 0x1A (26) is refused,
  // alone or as an array in 0x9A, and 0x80 would be an array of Empty. In the last two 0xC3 cases
  // the dimensions are 2 and 3, whose product 6 differs from 5 elements, and 65536 twice, whose
  // product 2^32 does not fit 32 bits.
  struct Case {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{0x46}, "BadDecodingError: Array dimensions bit specified without any values"},
      {{0x1A}, "BadDecodingError: Unrecognized encoding mask: 26"},
      {{0x3F}, "BadDecodingError: Unrecognized encoding mask: 63"},
      {{0x9A, 2, 0, 0, 0}, "BadDecodingError: Unrecognized encoding mask: 26"},
      {{0x80, 0, 0, 0, 0}, "BadDecodingError: Unrecognized encoding mask: 0"},
      {{0x86, 0xFE, 0xFF, 0xFF, 0xFF}, "BadDecodingError: Invalid array_length -2"},
      {{0xC6, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0},
       "BadDecodingError: Invalid variant array dimensions, one or more dimensions are 0"},
      {{0xC6, 1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       "BadDecodingError: No array dimensions despite the bit flag being set"},
      {{0xC3, 5, 0, 0, 0, 1, 2, 3, 4, 5, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0},
       "BadDecodingError: Array dimensions does not match array length 5"},
      {{0xC3, 1, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0},
       "BadDecodingError: Array dimension overflow"},
      {{0x06, 1, 2}, "BadDecodingError: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto r = tt::dec<Variant>(c.bytes);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(tt::err_text(r.error()), c.text);
  }
  EXPECT_TRUE(*tt::dec<Variant>(Bytes{0x00}) == Variant());
  // Any nonzero byte, here 2, reads as true.
  EXPECT_EQ(*tt::dec<Variant>(Bytes{0x01, 0x02}), Variant(true));
}

TEST(Variant, ArrayLengthLimit) {
  auto ctx = tt::ctx_with(100, 100, 3);
  Bytes at{0x03, 3, 0, 0, 0, 1, 2, 3};
  // Adding the array bit to type 3 makes this an array of 3 bytes, exactly at the limit.
  at[0] = 0x83;
  EXPECT_TRUE(tt::dec<Variant>(at, ctx));
  Bytes over{0x83, 4, 0, 0, 0, 1, 2, 3, 4};
  auto r = tt::dec<Variant>(over, ctx);
  ASSERT_FALSE(r);
  // A limit has its own status, unlike malformed input, which gives BadDecodingError.
  EXPECT_EQ(r.error().status, StatusCode::BadEncodingLimitsExceeded);
  EXPECT_EQ(r.error().context, "Variant array has length 4 which exceeds configured array length limit 3");
  // A count the input cannot hold fails before a buffer of that size is made.
  Bytes lying{0x86, 0xE8, 0x03, 0, 0, 1, 2, 3, 4};
  // The bytes claim 1000 Int32 values but hold 4 bytes. The array limit is raised to 100000 so
  // that it cannot be the reason for the refusal.
  EXPECT_FALSE(tt::dec<Variant>(lying, tt::ctx_with(100, 100, 100000)));
}

TEST(Variant, NestedVariantDepthGuard) {
  auto ctx = tt::ctx_with(100, 100, 100, 3);
  // The outermost Variant is not counted: three wrappers use up a limit of 3, and a fourth is
  // refused.
  EXPECT_TRUE(tt::dec<Variant>(nested_variant_bytes(3), ctx));
  auto r = tt::dec<Variant>(nested_variant_bytes(4), ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context, "Decoding in stream aborted due maximum recursion depth being reached");
  // Deep hostile nesting fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(tt::dec<Variant>(nested_variant_bytes(200000), tt::ctx_with()));
  // An array of Variants counts each element as one level.
  Bytes arr{0x98, 1, 0, 0, 0, 0x18, 0x18, 0x06, 1, 0, 0, 0};
  // The element, the Variant in it and the Int32 innermost make three levels, so a limit of 3
  // passes and 2 fails.
  EXPECT_TRUE(tt::dec<Variant>(arr, ctx));
  EXPECT_FALSE(tt::dec<Variant>(arr, tt::ctx_with(100, 100, 100, 2)));
}

TEST(Variant, NestedDataValueAndDiagnosticInfoCountAgainstDepth) {
  // DataValue holding a Variant of kind DataValue holding ... (mask 0x01, variant type 23).
  Bytes dv;
  // Far above the default limit of 10, so the guard must stop the decode long before the closing
  // empty DataValue.
  const int levels = 50000;
  for (int i = 0; i < levels; ++i) {
    dv.push_back(0x01);
    dv.push_back(23);
  }
  dv.push_back(0x00);
  auto r = tt::dec<DataValue>(dv, tt::ctx_with());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context, "Decoding in stream aborted due maximum recursion depth being reached");
  // Depth 0 still decodes a flat DataValue and a DiagnosticInfo without an inner level.
  auto flat = tt::ctx_with(100, 100, 100, 0);
  EXPECT_TRUE(tt::dec<DataValue>(tt::enc(DataValue(Variant(1.0))), flat));
  EXPECT_TRUE(tt::dec<DiagnosticInfo>(Bytes{0x01, 1, 0, 0, 0}, flat));
  // DiagnosticInfo chains: each inner level counts.
  Bytes chain;
  for (int i = 0; i < 3; ++i) chain.push_back(0x40);
  chain.push_back(0x00);
  // Three bytes 0x40 each announce an inner level, and 0x00 ends the chain. The outermost is free,
  // so the chain needs a depth of exactly 3.
  EXPECT_TRUE(tt::dec<DiagnosticInfo>(chain, tt::ctx_with(100, 100, 100, 3)));
  EXPECT_FALSE(tt::dec<DiagnosticInfo>(chain, tt::ctx_with(100, 100, 100, 2)));
  Bytes long_chain(100000, 0x40);
  long_chain.push_back(0);
  EXPECT_FALSE(tt::dec<DiagnosticInfo>(long_chain, tt::ctx_with()));
}

TEST(Variant, ArrayConstruction) {
  // Element types must match exactly; the Int64 is not converted even though 2 would fit Int32.
  EXPECT_EQ(Array::make(ScalarTypeId::Int32, {Variant(std::int32_t{1}), Variant(std::int64_t{2})}).error(),
            ArrayError::ContentMismatch);
  // An empty dimension list is accepted only together with no values.
  EXPECT_EQ(Array::make_multi(ScalarTypeId::Int32, {Variant(std::int32_t{1})}, {}).error(), ArrayError::InvalidDimensions);
  EXPECT_TRUE(Array::make_multi(ScalarTypeId::Int32, {}, {}));
  // The product of the dimensions must equal the element count: 3 is not 2, while 1 times 2 below
  // is.
  EXPECT_EQ(Array::make_multi(ScalarTypeId::Int32, {Variant(std::int32_t{1}), Variant(std::int32_t{2})}, {3}).error(),
            ArrayError::InvalidDimensions);
  auto a = Array::make_multi(ScalarTypeId::Int32, {Variant(std::int32_t{1}), Variant(std::int32_t{2})}, {1, 2});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at(1), Variant(std::int32_t{2}));
  EXPECT_EQ(array_error_text(ArrayError::ContentMismatch), "Variant array do not match outer type");
  EXPECT_TRUE(Variant::array_from_values(ScalarTypeId::Double, {Variant(1.0)}).array());
  auto ext = Variant::from_extension_objects({ExtensionObject()});
  EXPECT_EQ(ext.array()->value_type(), ScalarTypeId::ExtensionObject);
}

TEST(Variant, Equality) {
  // Floating-point values compare as numbers, not as bits: NaN differs from itself and the two
  // zeros are equal. A NaN would therefore fail round_trip even if it were coded correctly.
  EXPECT_NE(Variant(std::nanf("")), Variant(std::nanf("")));
  EXPECT_EQ(Variant(0.0), Variant(-0.0));
  EXPECT_NE(Variant(std::int32_t{5}), Variant(std::int64_t{5}));
  EXPECT_EQ(Variant(ExtensionObject()), Variant(ExtensionObject()));
  Variant a(Array(std::vector<std::int32_t>{1}));
  Variant b(Array(std::vector<std::int32_t>{1}, std::vector<std::uint32_t>{1}));
  // Dimensions take part in equality, so one element without dimensions differs from the same
  // element with dimensions {1}.
  EXPECT_NE(a, b);
  Variant moved(std::move(a));
  // Moving from a Variant leaves it Empty rather than in an unspecified state.
  EXPECT_TRUE(a.is_empty());
  EXPECT_EQ(moved.array()->size(), 1u);
}

TEST(DataValue, EncodingMaskAndPicoseconds) {
  DataValue dv;
  EXPECT_EQ(tt::enc(dv), Bytes{0});
  dv.value = Variant(1.0);
  dv.source_timestamp = DateTime::from_ticks(1);
  dv.server_timestamp = DateTime::from_ticks(2);
  // 1 mask byte, 9 for the Variant with its double and 8 for each timestamp.
  EXPECT_EQ(tt::enc(dv).size(), 26u);
  dv.source_picoseconds = 5;
  dv.server_picoseconds = 6;
  dv.status = StatusCode::UncertainInitialValue;
  tt::round_trip(dv);
  // Picoseconds without their timestamp are not written.
  DataValue lone;
  lone.server_picoseconds = 7;
  EXPECT_EQ(tt::enc(lone), Bytes{0});
  // ...and read but dropped when a peer sends them.
  auto d = tt::dec<DataValue>(Bytes{0x20, 7, 0});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->server_picoseconds);
  // Only the server timestamp moves with the client offset.
  DecodingOptions o;
  o.client_offset = std::chrono::seconds(1);
  auto shifted = tt::dec<DataValue>(tt::enc(dv), EncodingContext(o));
  EXPECT_EQ(shifted->source_timestamp, dv.source_timestamp);
  // One tick is 100 ns, so the offset of one second takes 10,000,000 ticks off the original 2.
  EXPECT_EQ(shifted->server_timestamp->ticks(), 2 - 10'000'000);
  // An absent value differs from a present Empty.
  DataValue empty_value;
  empty_value.value = Variant();
  EXPECT_NE(empty_value, DataValue());
  tt::round_trip(empty_value);
}

TEST(DiagnosticInfo, FieldOrderAndRoundTrip) {
  DiagnosticInfo d;
  d.locale = 1;
  d.localized_text = 2;
  // Both fields are announced in the single mask byte 0x0C; the locale is then written before the
  // text.
  EXPECT_EQ(tt::enc(d), (Bytes{0x0C, 1, 0, 0, 0, 2, 0, 0, 0}));
  d.additional_info = UAString();
  d.inner_status_code = StatusCode::BadTimeout;
  d.inner_diagnostic_info = std::make_unique<DiagnosticInfo>();
  d.inner_diagnostic_info->symbolic_id = 9;
  tt::round_trip(d);
  // The copy must own its inner level. If it shared the pointer, the change below would alter both
  // and they would still compare equal.
  DiagnosticInfo e = d;
  e.inner_diagnostic_info->symbolic_id = 10;
  EXPECT_NE(d, e);
  DiagnosticInfo f;
  f.additional_info = UAString("");
  DiagnosticInfo g;
  g.additional_info = UAString();
  EXPECT_NE(f, g);
  // A field set to a null string still counts as present, so it differs from a field never set.
  EXPECT_NE(g, DiagnosticInfo());
}

}  // namespace variant_test
