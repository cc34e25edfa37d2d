#include <gtest/gtest.h>

#include "chunk_builder.hpp"
#include "opc_core/dissect.hpp"
#include "opc_core/writer.hpp"

namespace writer_test {

using namespace opc_core;
using namespace test_chunks;

namespace {

std::expected<Bytes, std::string> encode(const EngineValue& v) {
  ValueWriter w;
  auto r = encode_variant(w, v);
  if (!r) return std::unexpected(r.error().text());
  return w.buffer;
}

EngineScalar i32(std::int32_t v) { return EngineScalar{v}; }

}  // namespace

TEST(BinaryWriter, Variants) {
  struct Case {
    EngineValue value;
    std::expected<Bytes, std::string> result;
  };
  auto arr = [](std::optional<std::vector<EngineScalar>> v, std::optional<std::vector<std::uint32_t>> d) {
    return EngineValue{VariantArray{BuiltinType::Int32, std::move(v), std::move(d)}};
  };
  std::vector<Case> cases = {
      {EngineValue{}, Bytes{0x00}},
      {EngineValue{i32(1)}, Bytes{0x06, 1, 0, 0, 0}},
      {arr(std::vector{i32(1), i32(2)}, std::vector<std::uint32_t>{2}),
       Bytes{0xC6, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
      {arr(std::vector{i32(1), i32(2)}, std::vector<std::uint32_t>{3}),
       std::unexpected("ArrayDimensions do not match the array elements")},
      {arr(std::vector{i32(1), i32(2)}, std::vector<std::uint32_t>{}),
       std::unexpected("ArrayDimensions do not match the array elements")},
      {arr(std::nullopt, std::nullopt), Bytes{0x86, 0xFF, 0xFF, 0xFF, 0xFF}},
      {arr(std::vector{i32(1), EngineScalar{2.0}}, std::nullopt),
       std::unexpected("Variant array element: expected Int32, found Double")},
      {EngineValue{EngineScalar{Structure{"ReadRequest", {}}}}, std::unexpected("Variant scalar cannot be encoded on its own")},
      {EngineValue{EngineScalar{NodeId{0, std::uint32_t{255}}}}, Bytes{0x11, 0x00, 0xFF}},
      {EngineValue{EngineScalar{NodeId{0, std::uint32_t{256}}}}, Bytes{0x11, 0x01, 0x00, 0x00, 0x01}},
      {EngineValue{EngineScalar{NodeId{256, std::uint32_t{1}}}}, Bytes{0x11, 0x02, 0x00, 0x01, 1, 0, 0, 0}},
      {EngineValue{EngineScalar{NodeId{0, std::string()}}}, Bytes{0x11, 0x03, 0, 0, 0, 0, 0, 0}},
      {EngineValue{EngineScalar{LocalizedText{std::nullopt, std::string("a")}}}, Bytes{0x15, 0x02, 1, 0, 0, 0, 'a'}},
      {EngineValue{EngineScalar{LocalizedText{}}}, Bytes{0x15, 0x00}},
      {EngineValue{EngineScalar{Box<ExpandedNodeId>(ExpandedNodeId{NodeId{0, std::uint32_t{1}}, std::string("u"), 2})}},
       Bytes{0x12, 0xC0, 0x01, 1, 0, 0, 0, 'u', 2, 0, 0, 0}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(encode(cases[i].value), cases[i].result) << "case " << i;
}

TEST(BinaryWriter, DepthLimit) {
  auto chain = [](int n) {
    EngineValue v{i32(7)};
    for (int i = 0; i < n; ++i) v = EngineValue{EngineScalar{Box<EngineValue>(v)}};
    return v;
  };
  EXPECT_TRUE(encode(chain(31)).has_value());
  EXPECT_EQ(encode(chain(32)).error(), "nesting is deeper than the limit of 32");
}

TEST(BinaryWriter, StructuresRoundTripThroughTheDissector) {
  auto request = default_structure("ReadRequest");
  field(request, "MaxAge") = EngineScalar{250.0};
  auto rv = default_structure("ReadValueId");
  field(rv, "NodeId") = EngineScalar{NodeId{3, std::string("Pump")}};
  field(rv, "AttributeId") = EngineScalar{std::uint32_t{13}};
  items(request, "NodesToRead").push_back(EngineScalar{rv});
  auto d = dissect_message(secure("MSG", 'F', 1, 1, 1, 1, body_of(request)), DecodeLimits{}, false);
  ASSERT_FALSE(d.error) << d.error->text();
  EXPECT_TRUE(*d.body == request);

  auto missing = request;
  missing.fields.pop_back();
  ValueWriter w;
  EXPECT_EQ(encode_structure(w, missing).error().text(), "ReadRequest has no value for NodesToRead");
  EXPECT_EQ(encode_structure(w, Structure{"NoSuchThing", {}}).error().text(), "no schema named NoSuchThing");
  auto wrong = request;
  field(wrong, "NodesToRead") = EngineScalar{std::int32_t{1}};
  EXPECT_EQ(encode_structure(w, wrong).error().text(), "NodesToRead: expected ReadValueId[], found Int32");
  auto wrong_nested = request;
  field(wrong_nested, "RequestHeader") = EngineScalar{default_structure("ResponseHeader")};
  EXPECT_EQ(encode_structure(w, wrong_nested).error().text(), "RequestHeader: expected RequestHeader, found ResponseHeader");
}

}  // namespace writer_test
