#include <cmath>

#include "test_util.hpp"

namespace conversion_test {

using namespace tarnwick_types;
using S = ScalarTypeId;

TEST(Conversion, CastTable) {
  struct Case {
    Variant in;
    S target;
    Variant out;
  } cases[] = {
      {Variant("5"), S::Int32, Variant(std::int32_t{5})},
      {Variant(1.5), S::Int32, Variant(std::int32_t{2})},
      {Variant("abc"), S::Int32, Variant()},
      {Variant(true), S::String, Variant("true")},
      {Variant("300"), S::SByte, Variant()},
      {Variant("300"), S::Int16, Variant(std::int16_t{300})},
      {Variant("-5"), S::UInt32, Variant()},
      {Variant(" 5"), S::Int32, Variant()},
      {Variant("+5"), S::UInt32, Variant(std::uint32_t{5})},
      {Variant(-5.0), S::Int32, Variant(std::int32_t{-5})},
      {Variant(-1.7), S::Int32, Variant(std::int32_t{-2})},
      {Variant(-2.5), S::Int32, Variant(std::int32_t{-2})},
      {Variant(2.5), S::Int32, Variant(std::int32_t{3})},
      {Variant(0.4), S::Int32, Variant(std::int32_t{0})},
      {Variant(std::nan("")), S::Int32, Variant(std::int32_t{0})},
      {Variant(1e20), S::UInt64, Variant()},
      {Variant(4294967295.4), S::UInt32, Variant(std::uint32_t{4294967295u})},
      {Variant(4294967295.6), S::UInt32, Variant()},
      {Variant(1.6), S::Boolean, Variant(true)},
      {Variant(2.4), S::Boolean, Variant()},
      {Variant(-0.6), S::Boolean, Variant(false)},
      // Same-width signed/unsigned pairs convert only values in range.
      {Variant(std::uint8_t{200}), S::SByte, Variant()},
      {Variant(std::uint8_t{100}), S::SByte, Variant(std::int8_t{100})},
      {Variant(std::uint16_t{40000}), S::Int16, Variant()},
      {Variant(std::uint32_t{0x80000000u}), S::Int32, Variant()},
      {Variant(std::uint64_t{5}), S::Int64, Variant(std::int64_t{5})},
      {Variant(std::int8_t{-1}), S::Byte, Variant()},
      {Variant(std::int16_t{-1}), S::UInt16, Variant()},
      {Variant(std::int32_t{-1}), S::UInt32, Variant()},
      {Variant(std::int64_t{-1}), S::UInt64, Variant()},
      {Variant(std::int32_t{7}), S::UInt32, Variant(std::uint32_t{7})},
      {Variant(std::uint64_t{5}), S::Int32, Variant()},
      {Variant(std::uint16_t{5}), S::StatusCode, Variant(StatusCode(0x00050000))},
      {Variant(StatusCode(0x80070000)), S::UInt16, Variant(std::uint16_t{32775})},
      {Variant(StatusCode(0x80070000)), S::UInt32, Variant(std::uint32_t{0x80070000u})},
      {Variant(std::int32_t{-1}), S::StatusCode, Variant(StatusCode(0xFFFFFFFF))},
      {Variant("TRUE"), S::Boolean, Variant()},
      {Variant("1"), S::Boolean, Variant(true)},
      {Variant("0"), S::Boolean, Variant(false)},
      {Variant(std::int32_t{2}), S::Boolean, Variant()},
      {Variant(std::int32_t{1}), S::Boolean, Variant(true)},
      {Variant("1:abc"), S::QualifiedName, Variant(QualifiedName(0, UAString("1:abc")))},
      {Variant("x"), S::LocalizedText, Variant(LocalizedText(UAString(""), UAString("x")))},
      {Variant(UAString()), S::LocalizedText, Variant(LocalizedText::null())},
      {Variant("ns=1;i=5"), S::NodeId, Variant(NodeId(1, 5u))},
      {Variant("svr=0;ns=1;i=5"), S::ExpandedNodeId, Variant(ExpandedNodeId(NodeId(1, 5u)))},
      {Variant(ExpandedNodeId(NodeId(1, 5u))), S::String, Variant("svr=0;ns=1;i=5")},
      {Variant(NodeId(1, 5u)), S::String, Variant("ns=1;i=5")},
      {Variant(NodeId(1, 5u)), S::ExpandedNodeId, Variant(ExpandedNodeId(NodeId(1, 5u)))},
      {Variant(ExpandedNodeId(NodeId(1, 5u), UAString("urn:x"), 2)), S::NodeId, Variant(NodeId(1, 5u))},
      {Variant(1e20), S::String, Variant("100000000000000000000")},
      {Variant(-0.0), S::String, Variant("-0")},
      {Variant(std::nan("")), S::String, Variant("NaN")},
      {Variant(-INFINITY), S::String, Variant("-inf")},
      {Variant(0.1f), S::String, Variant("0.1")},
      {Variant(1e300), S::Float, Variant(INFINITY)},
      {Variant(-1e300), S::Float, Variant(-INFINITY)},
      {Variant(0.5), S::Float, Variant(0.5f)},
      {Variant(0.5f), S::Double, Variant(0.5)},
      {Variant(std::int64_t{-7}), S::String, Variant("-7")},
      {Variant("1e3"), S::Double, Variant(1000.0)},
      {Variant(".5"), S::Double, Variant(0.5)},
      {Variant("5."), S::Float, Variant(5.0f)},
      {Variant("Infinity"), S::Double, Variant(std::numeric_limits<double>::infinity())},
      {Variant("1e"), S::Double, Variant()},
      {Variant("0x10"), S::Double, Variant()},
      {Variant(""), S::Int32, Variant()},
      {Variant(QualifiedName(2, UAString("n"))), S::String, Variant("n")},
      {Variant(QualifiedName(0, UAString())), S::LocalizedText, Variant(LocalizedText::null())},
      {Variant(QualifiedName(2, UAString("n"))), S::LocalizedText, Variant(LocalizedText(UAString(""), UAString("n")))},
      {Variant(LocalizedText(UAString("en"), UAString("t"))), S::String, Variant("t")},
      {Variant(DateTime::epoch()), S::String, Variant("1601-01-01T00:00:00+00:00")},
      {Variant("2024-01-05T10:20:30Z"), S::DateTime, Variant(DateTime::from_calendar({2024, 1, 5, 10, 20, 30, 0}))},
      {Variant(Array(std::vector<std::int32_t>{7})), S::Int64, Variant(std::int64_t{7})},
      {Variant(Array(std::vector<std::int32_t>{7, 8})), S::Int64, Variant()},
      {Variant(true), S::Double, Variant(1.0)},
      {Variant(std::int64_t{1} << 62), S::Double, Variant(static_cast<double>(std::int64_t{1} << 62))},
  };
  for (const auto& c : cases) {
    Variant got = c.in.cast(c.target);
    EXPECT_TRUE(got == c.out || (c.out.get_if<double>() && got.get_if<double>() && std::isnan(*c.out.get_if<double>())))
        << debug_text(c.in) << " -> " << scalar_type_name(c.target) << " gave " << debug_text(got);
  }
  auto g = Guid::random();
  EXPECT_EQ(Variant(g).cast(S::ByteString).cast(S::Guid), Variant(g));
  EXPECT_EQ(Variant(g.fmt_text()).cast(S::Guid), Variant(g));
  EXPECT_EQ(Variant(ByteString{1, 2}).cast(S::Guid), Variant());
}

TEST(Conversion, ConvertToArrays) {
  auto target = VariantTypeId::of_array(S::Int64, std::vector<std::uint32_t>{1});
  EXPECT_EQ(Variant(std::int32_t{5}).convert(target),
            Variant(Array(std::vector<std::int64_t>{5}, std::vector<std::uint32_t>{1})));
  EXPECT_EQ(Variant(std::int32_t{5}).convert(VariantTypeId::of_array(S::Int64, std::vector<std::uint32_t>{2})), Variant());
  EXPECT_EQ(Variant(Array(std::vector<std::int32_t>{1, -2})).convert(VariantTypeId::of_array(S::UInt64)), Variant());
  EXPECT_EQ(Variant(Array(std::vector<std::int32_t>{1, 2})).convert(VariantTypeId::of_array(S::Int64)),
            Variant(Array(std::vector<std::int64_t>{1, 2})));
  EXPECT_EQ(Variant(Array(std::vector<std::int32_t>{})).convert(VariantTypeId::of_array(S::Double)),
            Variant(Array(std::vector<double>{})));
  EXPECT_EQ(Variant(std::int32_t{5}).convert(VariantTypeId::empty()), Variant());
  // Convert (first stage) does not narrow.
  EXPECT_EQ(Variant(1.5).convert(VariantTypeId::of_scalar(S::Int32)), Variant());
}

TEST(Conversion, PrecedenceAndU32) {
  EXPECT_LT(Variant::type_precedence(VariantTypeId::of_scalar(S::Double)),
            Variant::type_precedence(VariantTypeId::of_scalar(S::Int32)));
  EXPECT_EQ(Variant::type_precedence(VariantTypeId::of_scalar(S::DateTime)), 100);
  EXPECT_EQ(Variant::type_precedence(VariantTypeId::of_array(S::QualifiedName)), 18);
  EXPECT_EQ(*variant_to_u32(Variant("42")), 42u);
  auto bad = variant_to_u32(Variant(-1.0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().fmt_text(), "BadTypeMismatch: Unable to convert variant to UInt32");
}

}  // namespace conversion_test
