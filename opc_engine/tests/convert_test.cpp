// Values between the stack and the engine's value model.
#include <gtest/gtest.h>

#include "opc_engine/convert.hpp"

namespace opc_engine {
namespace {

namespace tt = tarnwick_types;

const tt::EncodingContext& ctx() {
  static tt::EncodingContext c;
  return c;
}

TEST(ValueConversion, GuidsNodeIdsAndDimensionsRoundTrip) {
  std::array<std::uint8_t, 16> text_order{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  tt::Guid g(text_order);
  auto model = stack_value_to_value(tt::Variant(g), ctx());
  const auto* mg = std::get_if<opc_core::Guid>(model.scalar());
  ASSERT_NE(mg, nullptr);
  EXPECT_EQ(mg->data1, 0x00112233u);
  EXPECT_EQ(mg->data2, 0x4455);
  EXPECT_EQ(mg->data3, 0x6677);
  EXPECT_EQ(mg->data4[0], 0x88);
  auto back = value_to_stack_variant(*model.scalar());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->get_if<tt::Guid>(), g);

  for (auto id : {tt::NodeId(2, 7u), tt::NodeId(3, "Tank.Level"), tt::NodeId(1, tt::Identifier(g)),
                  tt::NodeId(4, tt::Identifier(tt::ByteString({1, 2})))}) {
    EXPECT_EQ(node_id_to_stack(stack_node_id_to_node_id(id)), id) << id.fmt_text();
  }

  auto array = tt::Variant(tt::Array(std::vector<std::uint32_t>{1, 2, 3}, std::vector<std::uint32_t>{3, 4294967295u}));
  auto a = stack_value_to_value(array, ctx());
  ASSERT_NE(a.array(), nullptr);
  EXPECT_EQ(a.array()->element_type, opc_core::BuiltinType::UInt32);
  EXPECT_EQ(a.array()->values->size(), 3u);
  EXPECT_EQ(*a.array()->dimensions, (std::vector<std::uint32_t>{3, 2147483647u}));
}

TEST(ValueConversion, NullsStayNullOnTheWayIn) {
  auto xml = stack_value_to_value(tt::Variant(tt::XmlElement()), ctx());
  const auto* x = std::get_if<opc_core::XmlElement>(xml.scalar());
  ASSERT_NE(x, nullptr);
  EXPECT_FALSE(x->text.has_value());  // absent, never the text "[null]"
  auto s = stack_value_to_value(tt::Variant(tt::UAString()), ctx());
  EXPECT_FALSE(std::get<std::optional<std::string>>(*s.scalar()).has_value());
  EXPECT_TRUE(stack_value_to_value(tt::Variant(), ctx()).is_null());
  // On the way out an absent XmlElement is sent empty and an absent String as the null string.
  auto out = value_to_stack_variant(EngineScalar(opc_core::XmlElement{}));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->get_if<tt::XmlElement>()->is_null());
  auto str = value_to_stack_variant(EngineScalar(std::optional<std::string>()));
  EXPECT_TRUE(str->get_if<tt::UAString>()->is_null());
}

TEST(ValueConversion, WritesRefuseWhatTheEngineDoesNotSendAndMismatchedArrays) {
  auto refused = value_to_stack_variant(EngineScalar(opc_core::Box<DataValue>(DataValue{})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the engine cannot send a DataValue value");
  EXPECT_EQ(refused.error().status, status::BadNotSupported);

  opc_core::VariantArray mixed{opc_core::BuiltinType::Int32,
                               std::vector<EngineScalar>{EngineScalar(std::int32_t{1}), EngineScalar(2.0)}, std::nullopt};
  auto m = engine_array_to_variant(EngineValue(mixed));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "Variant array do not match outer type");
  EXPECT_EQ(m.error().status, status::BadInvalidArgument);

  opc_core::VariantArray dims{opc_core::BuiltinType::Int32,
                              std::vector<EngineScalar>{EngineScalar(std::int32_t{1}), EngineScalar(std::int32_t{2})},
                              std::vector<std::uint32_t>{3}};
  auto d = engine_array_to_variant(EngineValue(dims));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "Variant array dimensions multiplied together do not equal the actual array length");

  dims.dimensions = std::vector<std::uint32_t>{1, 2};
  auto ok = engine_array_to_variant(EngineValue(dims));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->array()->dimensions, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(engine_array_to_variant(EngineValue())->is_empty());
}

}  // namespace
}  // namespace opc_engine
