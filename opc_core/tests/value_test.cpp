/*
 * Tests the value model: equality, copying, type names and ids, debug text and the hashing of node
 * ids. Values nest through Box, arrays and structures, so many cases build a small tree and then
 * compare, copy or print it. debug_text returns the text as a string, on one line or indented,
 * while fmt_debug writes the same text piece by piece into a DebugSink and passes on its error.
 * The hash tests first record the bytes that a node id feeds and then check the hash itself.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "opc_core/value.hpp"

namespace value_test {

using namespace opc_core;

namespace {

// Takes an optional so that a case can hold either a null string or an empty one, which the model
// keeps apart.
EngineScalar str(std::optional<std::string> s) { return EngineScalar{std::move(s)}; }

}  // namespace

TEST(ValueModel, EqualityIsStructuralAndKindFirst) {
  struct Case {
    EngineScalar a, b;
    bool equal;
  };
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  std::vector<Case> cases;
  cases.push_back({str(std::nullopt), str(std::string()), false});
  cases.push_back({str(std::string("a")), str(std::string("a")), true});
  // Null and empty byte strings differ, just as null and empty strings do.
  cases.push_back({EngineScalar{std::optional<Bytes>{}}, EngineScalar{std::optional<Bytes>{Bytes{}}}, false});
  // Equality here departs from the language's == on floating-point numbers: NaN equals itself, and
  // in the next case 0.0 and -0.0 differ.
  cases.push_back({EngineScalar{nan_f}, EngineScalar{nan_f}, true});
  cases.push_back({EngineScalar{0.0}, EngineScalar{-0.0}, false});
  // The kind counts before the number, so a signed 5 is not an unsigned 5.
  cases.push_back({EngineScalar{std::int32_t{5}}, EngineScalar{std::uint32_t{5}}, false});
  cases.push_back({EngineScalar{NodeId{0, std::uint32_t{0}}}, EngineScalar{NodeId{0, std::string("0")}}, false});
  // Both identifiers hold the single byte 'a', once as text and once as opaque bytes, and the
  // identifier kind keeps them apart.
  cases.push_back({EngineScalar{NodeId{1, std::string("a")}}, EngineScalar{NodeId{1, Bytes{'a'}}}, false});
  cases.push_back({EngineScalar{NodeId{1, std::uint32_t{5}}}, EngineScalar{NodeId{2, std::uint32_t{5}}}, false});
  cases.push_back({EngineScalar{LocalizedText{std::nullopt, std::string("x")}},
                   EngineScalar{LocalizedText{std::string(), std::string("x")}}, false});
  // An array without a value list is not the same as one with an empty list.
  cases.push_back({EngineScalar{ScalarArray{}}, EngineScalar{ScalarArray{std::vector<EngineScalar>{}}}, false});
  Structure ab{"S", {{"a", EngineScalar{true}}, {"b", EngineScalar{false}}}};
  // The same fields in another order make a different structure, so field order is part of the
  // value. The type name counts too, as ab_other shows.
  Structure ba{"S", {{"b", EngineScalar{false}}, {"a", EngineScalar{true}}}};
  Structure ab_other{"T", ab.fields};
  cases.push_back({EngineScalar{ab}, EngineScalar{ba}, false});
  cases.push_back({EngineScalar{ab}, EngineScalar{ab_other}, false});
  cases.push_back({EngineScalar{ab}, EngineScalar{Structure(ab)}, true});
  DataValue no_value;
  DataValue null_value;
  // The value is now present but null, which must differ from a DataValue that has no value at
  // all.
  null_value.value = EngineValue{};
  cases.push_back({EngineScalar{Box<DataValue>(no_value)}, EngineScalar{Box<DataValue>(null_value)}, false});
  // Builds n nested levels from the inside out. The loop starts at 1 because d is already the
  // innermost level, so chain(3) wraps twice. The levels carry the same id, so two chains differ
  // only in depth.
  auto chain = [](int n) {
    DiagnosticInfo d;
    d.symbolic_id = 1;
    for (int i = 1; i < n; ++i) {
      DiagnosticInfo outer;
      outer.symbolic_id = 1;
      outer.inner_diagnostic_info = Box<DiagnosticInfo>(d);
      d = outer;
    }
    return d;
  };
  cases.push_back({EngineScalar{Box<DiagnosticInfo>(chain(2))}, EngineScalar{Box<DiagnosticInfo>(chain(3))}, false});
  cases.push_back({EngineScalar{Box<DiagnosticInfo>(chain(3))}, EngineScalar{Box<DiagnosticInfo>(chain(3))}, true});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i << ": " << debug_text(cases[i].a);
    // A copy must equal its source in each case, which for the NaN case holds only because NaN
    // equals itself here.
    EXPECT_TRUE(EngineScalar(cases[i].a) == cases[i].a) << "copy of case " << i;
  }

  VariantArray a{BuiltinType::Int32, std::vector<EngineScalar>{EngineScalar{std::int32_t{1}}}, std::nullopt};
  VariantArray b = a;
  b.element_type = BuiltinType::UInt32;
  VariantArray c = a;
  // One dimension of length 1 describes the same single element, yet it still differs from having
  // no dimensions.
  c.dimensions = std::vector<std::uint32_t>{1};
  EXPECT_FALSE(EngineValue{a} == EngineValue{b});
  EXPECT_FALSE(EngineValue{a} == EngineValue{c});
  EXPECT_TRUE(EngineValue{a} == EngineValue{VariantArray(a)});
}

TEST(ValueModel, CopyIsDeepAndIndependent) {
  Structure body{"ReadValueId", {{"AttributeId", EngineScalar{std::uint32_t{13}}}}};
  VariantArray arr{BuiltinType::ExtensionObject, std::vector<EngineScalar>{}, std::nullopt};
  arr.values->push_back(EngineScalar{Box<ExtensionObject>(ExtensionObject{NodeId{0, std::uint32_t{628}}, body})});
  // The value nests four kinds of content: a variant holds an array, which holds an extension
  // object, which holds a structure. It lives on the heap so that it can be destroyed before the
  // copy is read.
  auto source = std::make_unique<EngineValue>(EngineScalar{Box<EngineValue>(EngineValue{arr})});
  EngineValue copy = *source;
  EXPECT_TRUE(copy == *source);
  std::string before = debug_text(*source);
  // Once the source is gone, the copy must still print the same text, so no level of it may lean
  // on storage the source owned.
  source.reset();
  EXPECT_EQ(debug_text(copy), before);
  // Field names are program-lifetime texts: the copy refers to the same bytes.
  Structure s2 = body;
  // Compares addresses and not characters. Field names are not duplicated on copy, so their text
  // must outlive each structure that uses them.
  EXPECT_EQ(s2.fields[0].name.data(), body.fields[0].name.data());
}

TEST(ValueModel, TypeNamesAndIds) {
  EXPECT_EQ(value_type_name(EngineScalar{Structure{"ReadRequest", {}}}), "ReadRequest");
  EXPECT_EQ(value_type_name(EngineScalar{ScalarArray{}}), "array");
  // The name comes from the type held in the box, so a default-made box is enough here.
  EXPECT_EQ(value_type_name(EngineScalar{Box<EngineValue>()}), "Variant");
  EXPECT_EQ(value_type_name(EngineScalar{Box<DiagnosticInfo>()}), "DiagnosticInfo");
  EXPECT_EQ(value_type_id(EngineValue{}), 0);
  // An array reports the id of its element type, 6 for Int32, even when its value list is null.
  EXPECT_EQ(value_type_id(EngineValue{VariantArray{BuiltinType::Int32, std::nullopt, std::nullopt}}), 6);
  EXPECT_EQ(value_type_id(EngineValue{VariantArray{BuiltinType::Int32, std::vector<EngineScalar>{}, std::nullopt}}), 6);
  EXPECT_EQ(value_type_id(EngineValue{EngineScalar{2.0}}), 11);
  // A bare structure gives 0, the same result as a null value, so 0 alone does not tell the two
  // apart.
  EXPECT_EQ(value_type_id(EngineValue{EngineScalar{Structure{"X", {}}}}), 0);
  DataValue only_status;
  // Setting a status must not bring a value or a timestamp into being.
  only_status.status = StatusCode{0};
  EXPECT_FALSE(only_status.value.has_value());
  EXPECT_FALSE(only_status.source_timestamp.has_value());
}

TEST(ValueModel, DebugTexts) {
  struct Case {
    EngineValue value;
    const char* text;
  };
  Structure call{"CallMethodRequest",
                 {{"ObjectId", EngineScalar{NodeId{2, std::uint32_t{7}}}},
                  {"MethodId", EngineScalar{NodeId{2, std::uint32_t{8}}}},
                  {"InputArguments", EngineScalar{ScalarArray{std::vector<EngineScalar>{
                                         EngineScalar{Box<EngineValue>(EngineValue{EngineScalar{std::int32_t{1}}})}}}}}}};
  std::vector<Case> cases = {
      {EngineValue{}, "Null"},
      {EngineValue{EngineScalar{std::optional<std::string>{}}}, "Scalar(String(None))"},
      {EngineValue{EngineScalar{DateTime{0}}}, "Scalar(DateTime(DateTime(0)))"},
      {EngineValue{EngineScalar{StatusCode{0}}}, "Scalar(StatusCode(StatusCode(0)))"},
      {EngineValue{EngineScalar{NodeId{0, std::uint32_t{85}}}}, "Scalar(NodeId(NodeId { namespace: 0, identifier: Numeric(85) }))"},
      {EngineValue{VariantArray{BuiltinType::Double, std::vector<EngineScalar>{EngineScalar{1.5}, EngineScalar{2.0}}, std::nullopt}},
       "Array(VariantArray { element_type: Double, values: Some([Double(1.5), Double(2.0)]), dimensions: None })"},
      {EngineValue{VariantArray{BuiltinType::Int32, std::vector<EngineScalar>{}, std::vector<std::uint32_t>{0, 0}}},
       "Array(VariantArray { element_type: Int32, values: Some([]), dimensions: Some([0, 0]) })"},
      {EngineValue{VariantArray{BuiltinType::Int32, std::nullopt, std::nullopt}},
       "Array(VariantArray { element_type: Int32, values: None, dimensions: None })"},
      {EngineValue{EngineScalar{call}},
       "Scalar(Structure(Structure { type_name: \"CallMethodRequest\", fields: [(\"ObjectId\", NodeId(NodeId { namespace: 2, "
       "identifier: Numeric(7) })), (\"MethodId\", NodeId(NodeId { namespace: 2, identifier: Numeric(8) })), "
       "(\"InputArguments\", Array(Some([Variant(Scalar(Int32(1)))])))] }))"},
      {EngineValue{EngineScalar{1.0}}, "Scalar(Double(1.0))"},
      {EngineValue{EngineScalar{1e16}}, "Scalar(Double(1e16))"},
      {EngineValue{EngineScalar{0.00001}}, "Scalar(Double(1e-5))"},
      {EngineValue{EngineScalar{-0.0}}, "Scalar(Double(-0.0))"},
      {EngineValue{EngineScalar{std::numeric_limits<double>::quiet_NaN()}}, "Scalar(Double(NaN))"},
      {EngineValue{EngineScalar{-std::numeric_limits<float>::infinity()}}, "Scalar(Float(-inf))"},
      {EngineValue{EngineScalar{std::optional<std::string>{"a\"b\\\t\x01"}}}, "Scalar(String(Some(\"a\\\"b\\\\\\t\\u{1}\")))"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.value), c.text);

  // Quotes inside the identifier are escaped in the output; the further backslashes belong to the
  // C++ literal.
  EXPECT_EQ(debug_text(NodeId{2, std::string("Tank \"1\"")}), "NodeId { namespace: 2, identifier: String(\"Tank \\\"1\\\"\") }");
  EXPECT_EQ(debug_text(NodeId{0, Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}}),
            "NodeId { namespace: 0, identifier: Guid(Guid { data1: 1, data2: 2, data3: 3, data4: [4, 5, 6, 7, 8, 9, 10, 11] }) }");
  EXPECT_EQ(debug_text(NodeId{0, Bytes{}}), "NodeId { namespace: 0, identifier: Opaque([]) }");
  // A default NodeId has namespace 0 and the numeric identifier 0.
  EXPECT_EQ(debug_text(ExpandedNodeId{NodeId{}, std::nullopt, 0}),
            "ExpandedNodeId { node_id: NodeId { namespace: 0, identifier: Numeric(0) }, namespace_uri: None, server_index: 0 }");
  EXPECT_EQ(debug_text(ExpandedNodeId{NodeId{}, std::string("urn:a"), 3}),
            "ExpandedNodeId { node_id: NodeId { namespace: 0, identifier: Numeric(0) }, namespace_uri: Some(\"urn:a\"), server_index: 3 }");
  DiagnosticInfo d;
  // Only two members are set, and the unset ones must still be printed, as None.
  d.localized_text = 1;
  d.locale = 2;
  EXPECT_EQ(debug_text(d),
            "DiagnosticInfo { symbolic_id: None, namespace_uri: None, localized_text: Some(1), locale: Some(2), "
            "additional_info: None, inner_status_code: None, inner_diagnostic_info: None }");
  DataValue dv;
  dv.status = StatusCode{0x80340000};
  // Status codes print in decimal here: 0x80340000 is 2150891520.
  EXPECT_EQ(debug_text(dv),
            "DataValue { value: None, status: Some(StatusCode(2150891520)), source_timestamp: None, "
            "source_picoseconds: None, server_timestamp: None, server_picoseconds: None }");
}

TEST(ValueModel, MultiLineDebugTexts) {
  DataValue status_only;
  status_only.status = StatusCode{0x80340000};
  // The dimensions are present but empty, so the text must show Some with [] inside and not None.
  DataValue with_array;
  with_array.value = EngineValue{VariantArray{BuiltinType::Int32, std::vector<EngineScalar>{EngineScalar{std::int32_t{7}}},
                                              std::vector<std::uint32_t>{}}};
  struct Case {
    std::string text;
    const char* expected;
  };
  // Each nesting level adds four spaces, and each item ends with a comma, the last one included.
  // The texts are stored as strings because debug_text returns them by value.
  const Case cases[] = {
      {debug_text(NodeId{0, std::uint32_t{84}}, true),
       "NodeId {\n"
       "    namespace: 0,\n"
       "    identifier: Numeric(\n"
       "        84,\n"
       "    ),\n"
       "}"},
      // A Guid keeps its one-line text; an empty byte list stays on one line.
      {debug_text(NodeId{1, Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}}, true),
       "NodeId {\n"
       "    namespace: 1,\n"
       "    identifier: Guid(\n"
       "        Guid { data1: 1, data2: 2, data3: 3, data4: [4, 5, 6, 7, 8, 9, 10, 11] },\n"
       "    ),\n"
       "}"},
      {debug_text(NodeId{0, Bytes{}}, true),
       "NodeId {\n"
       "    namespace: 0,\n"
       "    identifier: Opaque(\n"
       "        [],\n"
       "    ),\n"
       "}"},
      {debug_text(status_only, true),
       "DataValue {\n"
       "    value: None,\n"
       "    status: Some(\n"
       "        StatusCode(2150891520),\n"
       "    ),\n"
       "    source_timestamp: None,\n"
       "    source_picoseconds: None,\n"
       "    server_timestamp: None,\n"
       "    server_picoseconds: None,\n"
       "}"},
      {debug_text(with_array, true),
       "DataValue {\n"
       "    value: Some(\n"
       "        Array(\n"
       "            VariantArray {\n"
       "                element_type: Int32,\n"
       "                values: Some(\n"
       "                    [\n"
       "                        Int32(\n"
       "                            7,\n"
       "                        ),\n"
       "                    ],\n"
       "                ),\n"
       "                dimensions: Some(\n"
       "                    [],\n"
       "                ),\n"
       "            },\n"
       "        ),\n"
       "    ),\n"
       "    status: None,\n"
       "    source_timestamp: None,\n"
       "    source_picoseconds: None,\n"
       "    server_timestamp: None,\n"
       "    server_picoseconds: None,\n"
       "}"},
      // A line feed inside text is escaped, so it never breaks the indentation.
      {debug_text(EngineScalar{std::optional<std::string>{"a\nb"}}, true),
       "String(\n"
       "    Some(\n"
       "        \"a\\nb\",\n"
       "    ),\n"
       ")"},
      {debug_text(std::optional<EngineValue>{}, true), "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// A sink that refuses its n-th write and counts the writes it is offered after that.
class FailingSink final : public DebugSink {
 public:
  // The position counts from zero: 0 refuses the very first write and 2 lets two through.
  explicit FailingSink(std::size_t fail_at) : fail_at_(fail_at) {}
  DebugResult write(std::string_view text) override {
    // The counter rises on refused calls too, so once the limit is reached all later writes fail
    // as well.
    if (writes_++ >= fail_at_) {
      // The counter has already risen here, so the first refusal is not counted. With fail_at 2,
      // the third call makes it 3 and is skipped, while a fourth makes it 4 and counts as writing
      // on after the failure.
      if (writes_ > fail_at_ + 1) ++after_failure;
      // The refused text is not appended, so written holds just the pieces that were accepted.
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    written += text;
    return {};
  }
  std::string written;
  std::size_t after_failure = 0;

 private:
  std::size_t fail_at_;
  std::size_t writes_ = 0;
};

TEST(ValueModel, DebugTextStopsAtTheFirstFailedWrite) {
  DiagnosticInfo inner;
  inner.additional_info = "inner";
  DiagnosticInfo outer;
  outer.symbolic_id = 3;
  outer.inner_diagnostic_info = Box<DiagnosticInfo>(inner);
  Structure s{"Pair", {{"A", EngineScalar{std::int32_t{1}}}, {"B", EngineScalar{std::optional<std::string>{"x"}}}}};
  // The three values cover fields of a structure, a nested box and a list of 40 elements, so an
  // error must stop the output inside each of these.
  const EngineValue values[] = {
      EngineValue{EngineScalar{s}},
      EngineValue{EngineScalar{Box<DiagnosticInfo>(outer)}},
      EngineValue{VariantArray{BuiltinType::Byte, std::vector<EngineScalar>(40, EngineScalar{std::uint8_t{9}}), std::nullopt}},
  };
  for (const auto& value : values) {
    for (bool multiline : {false, true}) {
      const std::string full = debug_text(value, multiline);
      std::size_t writes = 0;
      // Has no bound of its own: each round allows one more write until the sink no longer fails.
      // A text of N writes fails for 0 to N - 1 and passes at N, so each possible stopping point
      // is tried.
      for (;; ++writes) {
        FailingSink sink(writes);
        auto r = fmt_debug(value, sink, multiline);
        if (r) {
          EXPECT_EQ(sink.written, full);  // no failure reached: the whole text
          break;
        }
        EXPECT_EQ(r.error(), std::errc::no_space_on_device);
        // What was accepted must be the start of the full text, with nothing skipped or reordered.
        EXPECT_EQ(full.compare(0, sink.written.size(), sink.written), 0) << "not a prefix: " << sink.written;
        // Strictly shorter, so even a refusal of the last write must leave some text out.
        EXPECT_LT(sink.written.size(), full.size());
        EXPECT_EQ(sink.after_failure, 0u) << "written on after the sink failed";
      }
      // Guards the test itself: if the text went out in one or two writes, hardly any stopping
      // point would have been tried.
      EXPECT_GT(writes, 3u);
    }
  }
}

TEST(ValueModel, NodeIdHashFeedsFixedBytes) {
  Bytes fed;
  // Appends each piece, so the checks see the joined bytes and not how they were split into calls.
  // For the same reason fed is cleared between cases.
  auto sink = [&](const std::uint8_t* p, std::size_t n) { fed.insert(fed.end(), p, p + n); };
  node_id_key_hash(NodeId{0, std::uint32_t{5}}, sink);
  // Two bytes of namespace, eight for the identifier kind and four for the number 5, lowest byte
  // first, make 14 bytes.
  EXPECT_EQ(fed, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}));
  fed.clear();
  node_id_key_hash(NodeId{1, std::string("ab")}, sink);
  // The kind is 1 for a string, and a 0xFF byte closes the text. That byte does not occur in
  // UTF-8, so it marks the end clearly.
  EXPECT_EQ(fed, (Bytes{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0xFF}));
  fed.clear();
  node_id_key_hash(NodeId{0, Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}}, sink);
  // Two bytes for the namespace, eight for the kind and 24 for the Guid make 34; only the total is
  // checked.
  EXPECT_EQ(fed.size(), 2u + 8 + 8 + 8 + 8);

  // Reference vector of SipHash-1-3 (key 00..0f, empty input).
  std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  // The key bytes are packed with the lowest first, so k0 holds 00 to 07 and k1 holds 08 to 0f.
  EXPECT_EQ(siphash13(k0, k1, nullptr, 0), 0xabac0158050fc4dcull);

  NodeIdHasher h(k0, k1);
  EXPECT_EQ(h(NodeId{3, std::string("x")}), h(NodeId{3, std::string("x")}));
  // Different values may share a hash in general, but with fixed keys the outcome is the same on
  // each run. The two ids differ in the kind that is fed ahead of the content.
  EXPECT_NE(h(NodeId{3, std::string("x")}), h(NodeId{3, Bytes{'x'}}));
}

}  // namespace value_test
