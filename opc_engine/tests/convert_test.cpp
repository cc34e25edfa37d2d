// Values between the stack and the engine's value model.
#include <gtest/gtest.h>

#include "opc_engine/convert.hpp"

namespace opc_engine {
namespace {

namespace tt = tarnwick_types;

// Built on first use and shared by the tests that need no particular namespace table. It is handed
// out const so that one test cannot change what another converts with; a test that needs its own
// table builds its own context.
const tt::EncodingContext& ctx() {
  static tt::EncodingContext c;
  return c;
}

TEST(ClientMemoryBoundedByWhatArrives, AnAnswersValuesPastItsBudgetAreLeftOutWithAStatus) {
  // Three values of 30 MiB each: two fit the answer's 64 MiB, the third is left out, and what
  // stands in its place says so and keeps its timestamps.
  constexpr std::size_t kValue = std::size_t{30} << 20;
  // 30 << 20 is 31,457,280 bytes. Two such values take 62,914,560, which is under 64 MiB
  // (67,108,864), while a third would bring the sum to 94,371,840.
  tt::DataValue large(tt::Variant(tt::ByteString(std::vector<std::uint8_t>(kValue, 0x5A))));
  large.source_timestamp = tt::DateTime::from_ticks(1234);
  ValueBudget budget;
  std::vector<DataValue> kept;
  // The one budget is carried through all three calls, so the order decides which value is left
  // out: the first two use it up and the third no longer fits. A fresh budget for each call would
  // keep them all.
  for (int i = 0; i < 3; ++i) kept.push_back(stack_data_value_to_model(large, ctx(), budget));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(kept[static_cast<std::size_t>(i)].value) << i;
    EXPECT_FALSE(kept[static_cast<std::size_t>(i)].status) << i;
  }
  EXPECT_FALSE(kept[2].value);
  ASSERT_TRUE(kept[2].status);
  EXPECT_EQ(kept[2].status->code, status::BadEncodingLimitsExceeded);
  ASSERT_TRUE(kept[2].source_timestamp);
  EXPECT_EQ(kept[2].source_timestamp->ticks, 1234);
  EXPECT_EQ(budget.cut, 1u);
  // The budget counts what a value holds on the heap, not only its own size.
  EXPECT_GE(data_value_bytes(kept[0]), kValue);
}

TEST(ValueConversion, GuidsNodeIdsAndDimensionsRoundTrip) {
  // The bytes stand in the order a GUID is written as text, so the leading groups are read high
  // byte first: 00 11 22 33 becomes data1 0x00112233, 44 55 becomes data2 0x4455, and data4 starts
  // at the ninth byte, 0x88.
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

  // One id for each identifier kind (number, string, GUID, byte string), each with a different
  // namespace index, so a kind or an index lost in either direction shows up as inequality.
  for (auto id : {tt::NodeId(2, 7u), tt::NodeId(3, "Tank.Level"), tt::NodeId(1, tt::Identifier(g)),
                  tt::NodeId(4, tt::Identifier(tt::ByteString({1, 2})))}) {
    EXPECT_EQ(node_id_to_stack(stack_node_id_to_node_id(id)), id) << id.fmt_text();
  }

  // The second dimension is above the largest signed 32-bit number and comes out as that maximum,
  // 2147483647. The dimensions do not multiply to the three elements, yet all three are kept: an
  // incoming array is not refused for its shape, unlike those engine_array_to_variant builds.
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
  // A null String keeps its type: the scalar still holds the string alternative, with an empty
  // optional inside. Only a Variant without any value, as below, turns into the null value.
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

  // The declared type is Int32 but the second element is a double. No dimensions are given, so
  // only the element kind can cause the refusal.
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

  // The same two elements are accepted once the shape fits, 1 x 2 = 2, so the refusal above came
  // from the dimensions alone.
  dims.dimensions = std::vector<std::uint32_t>{1, 2};
  auto ok = engine_array_to_variant(EngineValue(dims));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->array()->dimensions, (std::vector<std::uint32_t>{1, 2}));
  // A null value is no error here: it becomes an empty Variant.
  EXPECT_TRUE(engine_array_to_variant(EngineValue())->is_empty());
}

// A node named by URI takes the index that URI has in the server's table, not
// in a table of the client's own order.
TEST(ValueConversion, ExpandedNodeIdsTranslateAgainstTheServersTable) {
  // The index given to each URI here is what the cases below are measured against;
  // urn:shared:types sits at 2.
  auto server = std::make_shared<tt::NamespaceMap>(tt::NamespaceMap::empty());
  server->set_index("http://opcfoundation.org/UA/", 0);
  server->set_index("urn:plant:server", 1);
  server->set_index("urn:shared:types", 2);
  tt::EncodingContext server_ctx;
  server_ctx.set_namespaces(server);
  struct Case {
    const char* name;
    tt::ExpandedNodeId id;
    std::uint16_t index;
  };
  // Each id that carries a URI starts with index 0, so a result of 2 can only come from the
  // lookup. An unlisted URI leaves the 0 in place. Server index 3 means the node belongs to
  // another server, whose table this is not, so that URI is not looked up. Without a URI, index 4
  // is kept although the table ends at 2.
  const Case cases[] = {
      {"URI the server lists", tt::ExpandedNodeId(tt::NodeId(0, 5001u), tt::UAString("urn:shared:types"), 0), 2},
      {"URI the server does not list", tt::ExpandedNodeId(tt::NodeId(0, 5001u), tt::UAString("urn:elsewhere"), 0), 0},
      {"node of another server", tt::ExpandedNodeId(tt::NodeId(0, 5001u), tt::UAString("urn:shared:types"), 3), 0},
      {"named by index", tt::ExpandedNodeId(tt::NodeId(4, 5001u)), 4},
  };
  for (const auto& c : cases) {
    auto v = stack_value_to_value(tt::Variant(c.id), server_ctx);
    const auto* e = std::get_if<opc_core::Box<opc_core::ExpandedNodeId>>(v.scalar());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ((*e)->node_id.namespace_index, c.index) << c.name;
    EXPECT_EQ((*e)->node_id.identifier, opc_core::NodeIdentifier(std::uint32_t{5001})) << c.name;
    // The server index survives the conversion, so an untranslated node can still be told from a
    // local one.
    EXPECT_EQ((*e)->server_index, c.id.server_index) << c.name;
  }
}

// Writes and calls build arrays from the engine's values: the shape is judged
// first, then the element kinds, and an empty shape holds nothing.
TEST(ValueConversion, ArraysAreJudgedByShapeBeforeElementKind) {
  const std::string kShape = "Variant array dimensions multiplied together do not equal the actual array length";
  const std::string kKind = "Variant array do not match outer type";
  auto ints = [](int n) {
    std::vector<EngineScalar> v;
    for (int i = 0; i < n; ++i) v.emplace_back(std::int32_t{i});
    return v;
  };
  auto mixed = std::vector<EngineScalar>{EngineScalar(std::int32_t{1}), EngineScalar(2.0)};
  struct Case {
    const char* name;
    std::vector<EngineScalar> values;
    // No value and an empty list differ: without a value the array is one-dimensional and has no
    // shape to check, while an empty list is a shape that holds zero elements, so two elements
    // under it are refused.
    std::optional<std::vector<std::uint32_t>> dims;
    std::optional<std::string> error;  // none: accepted
  };
  // The mixed rows fix the order of the checks. Two elements under {3} break both rules and must
  // report the shape; under {2} the shape fits and the kind is reported. {0, 4} multiplies to 0
  // and so matches an empty array.
  const Case cases[] = {
      {"no dimensions, no elements", {}, std::vector<std::uint32_t>{}, std::nullopt},
      {"no dimensions, two elements", ints(2), std::vector<std::uint32_t>{}, kShape},
      {"2x3 over six", ints(6), std::vector<std::uint32_t>{2, 3}, std::nullopt},
      {"3 over two", ints(2), std::vector<std::uint32_t>{3}, kShape},
      {"a zero dimension over nothing", {}, std::vector<std::uint32_t>{0, 4}, std::nullopt},
      {"wrong shape and wrong kind", mixed, std::vector<std::uint32_t>{3}, kShape},
      {"right shape, wrong kind", mixed, std::vector<std::uint32_t>{2}, kKind},
      {"one-dimensional, wrong kind", mixed, std::nullopt, kKind},
      {"one-dimensional, empty", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    opc_core::VariantArray a{opc_core::BuiltinType::Int32, c.values, c.dims};
    auto v = engine_array_to_variant(EngineValue(a));
    if (c.error) {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message, *c.error) << c.name;
      EXPECT_EQ(v.error().status, status::BadInvalidArgument) << c.name;
      // A refused conversion holds no Variant, so the checks below must not run for it.
      continue;
    }
    // The streamed error is evaluated only when the assertion fails, which matters because an
    // accepted result has no error to read.
    ASSERT_TRUE(v) << c.name << ": " << v.error().message;
    const auto* out = v->array();
    ASSERT_NE(out, nullptr) << c.name;
    EXPECT_EQ(out->size(), c.values.size()) << c.name;
    // Dimensions must come through exactly as given: absent stays absent, and an empty list or {0,
    // 4} is not dropped.
    EXPECT_EQ(out->dimensions, c.dims) << c.name;
  }
}

}  // namespace
}  // namespace opc_engine
