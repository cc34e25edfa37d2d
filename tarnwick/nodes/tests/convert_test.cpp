/*
 * Runs a table of source values and target types through convert_to_scalar and compares each
 * result with an expected Variant, where an empty Variant means that no conversion took place. One
 * last check covers convert_element, which treats a value already of the target type differently.
 */
#include <gtest/gtest.h>

#include "print.hpp"

#include <limits>

#include "tarnwick/nodes/convert.hpp"

namespace tarnwick_nodes {
namespace {

using T = ScalarTypeId;
using tarnwick_types::Array;
using tarnwick_types::NodeId;
using tarnwick_types::QualifiedName;
using tarnwick_types::StatusCode;
using tarnwick_types::UAString;

TEST(ConvertTest, ScalarTable) {
  struct Case {
    Variant source;
    T target;
    Variant expected;
  };
  // Equal-width integers keep their bits when the sign changes: 200 becomes 200 - 256 = -56.
  // Narrowing is refused even if the value would fit, as with 5 to Int16. A UInt16 fills the upper
  // half of a StatusCode, so 1 becomes 0x10000. Text must parse completely and stay in range. A
  // one-element array is unwrapped first, which is why {7} to Int32 gives 7 while the scalar 5 to
  // Int32 gives empty.
  const std::vector<Case> cases = {
      {Variant(std::uint8_t{200}), T::SByte, Variant(std::int8_t{-56})},
      {Variant(std::uint16_t{65535}), T::Int16, Variant(std::int16_t{-1})},
      {Variant(std::uint32_t{4294967295u}), T::Int32, Variant(std::int32_t{-1})},
      {Variant(std::uint64_t{1} << 63), T::Int64, Variant(std::numeric_limits<std::int64_t>::min())},
      {Variant(std::int8_t{-1}), T::UInt16, Variant()},
      {Variant(std::int8_t{-1}), T::Int64, Variant(std::int64_t{-1})},
      {Variant(std::int32_t{5}), T::Int16, Variant()},
      {Variant(1.5), T::Float, Variant()},
      {Variant(1.5f), T::Double, Variant(1.5)},
      {Variant(std::uint16_t{1}), T::StatusCode, Variant(StatusCode(0x10000))},
      {Variant(StatusCode(0x80000000u)), T::Int32, Variant(std::numeric_limits<std::int32_t>::min())},
      {Variant(true), T::Byte, Variant(std::uint8_t{1})},
      {Variant(true), T::Double, Variant(1.0)},
      {Variant("+42"), T::Byte, Variant(std::uint8_t{42})},
      {Variant("-1"), T::Byte, Variant()},
      {Variant("256"), T::Byte, Variant()},
      {Variant(" 1"), T::Int32, Variant()},
      {Variant("+"), T::Int32, Variant()},
      {Variant("-128"), T::SByte, Variant(std::int8_t{-128})},
      {Variant("TRUE"), T::Boolean, Variant()},
      {Variant("true"), T::Boolean, Variant(true)},
      {Variant("0"), T::Boolean, Variant(false)},
      {Variant("-2.5e1"), T::Double, Variant(-25.0)},
      {Variant("2.5x"), T::Double, Variant()},
      {Variant(""), T::Int32, Variant()},
      {Variant(UAString()), T::Int32, Variant()},
      {Variant("ns=2;s=Tank"), T::NodeId, Variant(NodeId(2, "Tank"))},
      {Variant("ns=2;s=Tank"), T::ExpandedNodeId, Variant()},
      {Variant(QualifiedName(2, UAString("Level"))), T::String, Variant("Level")},
      {Variant(QualifiedName(0, UAString())), T::LocalizedText, Variant(tarnwick_types::LocalizedText::null())},
      {Variant(Array(std::vector<std::int32_t>{7})), T::Double, Variant(7.0)},
      {Variant(Array(std::vector<std::int32_t>{7, 8})), T::Double, Variant()},
      {Variant(Array(std::vector<std::int32_t>{7})), T::Int32, Variant(7)},
      {Variant(std::int32_t{5}), T::Int32, Variant()},
      {Variant(3.0), T::Int32, Variant()},
  };
  // The message names source and target, since a failing row has no other label.
  for (const auto& c : cases) {
    EXPECT_EQ(convert_to_scalar(c.source, c.target), c.expected)
        << c.source.fmt_text() << " -> " << static_cast<int>(c.target);
  }
  // The same input shape that convert_to_scalar answers with empty passes through unchanged here.
  EXPECT_EQ(convert_element(Variant(5), T::Int32), Variant(5));
}

}  // namespace
}  // namespace tarnwick_nodes
