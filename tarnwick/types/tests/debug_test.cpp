#include "test_util.hpp"

namespace debug_test {

using namespace tarnwick_types;

TEST(Debug, CoreTypesSingleLine) {
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {debug_text(UAString()), "UAString { value: None }"},
      {debug_text(UAString("")), "UAString { value: Some(\"\") }"},
      {debug_text(UAString("a\"b\\c\n\t\x01")), "UAString { value: Some(\"a\\\"b\\\\c\\n\\t\\u{1}\") }"},
      {debug_text(ByteString{1, 255}), "ByteString { value: Some([1, 255]) }"},
      {debug_text(ByteString()), "ByteString { value: None }"},
      {debug_text(ByteString(std::vector<std::uint8_t>{})), "ByteString { value: Some([]) }"},
      {debug_text(XmlElement("x")), "XmlElement(UAString { value: Some(\"x\") })"},
      {debug_text(NodeId(0, 84u)), "NodeId { namespace: 0, identifier: Numeric(84) }"},
      {debug_text(ExpandedNodeId(NodeId(0, 1u))),
       "ExpandedNodeId { node_id: NodeId { namespace: 0, identifier: Numeric(1) }, namespace_uri: UAString { value: None "
       "}, server_index: 0 }"},
      {debug_text(QualifiedName(1, UAString("q"))), "QualifiedName { namespace_index: 1, name: UAString { value: Some(\"q\") } }"},
      {debug_text(Variant()), "Empty"},
      {debug_text(Variant::from_variant(Variant(std::int32_t{1}))), "Variant(Int32(1))"},
      {debug_text(Variant(std::int32_t{-5})), "Int32(-5)"},
      {debug_text(Variant(1e16)), "Double(1e16)"},
      {debug_text(Variant(1e15)), "Double(1000000000000000.0)"},
      {debug_text(Variant(0.0001)), "Double(0.0001)"},
      {debug_text(Variant(0.00001)), "Double(1e-5)"},
      {debug_text(Variant(0.0)), "Double(0.0)"},
      {debug_text(Variant(1.5e-7)), "Double(1.5e-7)"},
      {debug_text(Variant(0.1f)), "Float(0.1)"},
      {debug_text(Variant(StatusCode::Good)), "StatusCode(Good (0))"},
      {debug_text(Variant(XmlElement("x"))), "XmlElement(XmlElement(UAString { value: Some(\"x\") }))"},
      {debug_text(Guid::from_text("72962B91-FA75-4AE6-8D28-B404DC7DAF63").value()), "72962b91-fa75-4ae6-8d28-b404dc7daf63"},
      {debug_text(DataValue()),
       "DataValue { value: None, status: None, source_timestamp: None, source_picoseconds: None, server_timestamp: None, "
       "server_picoseconds: None }"},
      {debug_text(ExtensionObject()), "ExtensionObject { body: None }"},
      {debug_text(DateTime::from_calendar({2024, 1, 5, 10, 20, 30, 1'000'000})), "DateTime { date_time: 2024-01-05T10:20:30.001Z }"},
      {debug_text(DateTime::from_calendar({2024, 1, 5, 10, 20, 30, 100})), "DateTime { date_time: 2024-01-05T10:20:30.000000100Z }"},
      {debug_text(Variant(Array(std::vector<std::int32_t>{1, 2}))),
       "Array(Array { value_type: Int32, values: [Int32(1), Int32(2)], dimensions: None })"},
      {debug_text(std::vector<int>{}), "[]"},
      {debug_text(std::vector<int>{}, true), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
  DiagnosticInfo d;
  d.locale = 1;
  EXPECT_EQ(debug_text(d), "DiagnosticInfo { symbolic_id: None, namespace_uri: None, locale: Some(1), localized_text: None, "
                           "additional_info: None, inner_status_code: None, inner_diagnostic_info: None }");
}

TEST(Debug, MultiLine) {
  EXPECT_EQ(debug_text(NodeId(0, 84u), true),
            "NodeId {\n    namespace: 0,\n    identifier: Numeric(\n        84,\n    ),\n}");
  EXPECT_EQ(debug_text(std::optional<std::vector<int>>(std::vector<int>{1, 2}), true),
            "Some(\n    [\n        1,\n        2,\n    ],\n)");
}

TEST(Debug, SecretsAreRedacted) {
  ByteString secret{1, 2, 3, 4};
  std::string out;
  DebugWriter w(out);
  {
    DebugScope s(w, DebugScope::Kind::Record, "Token");
    s.field("password", Redacted{secret});
    s.field("empty", Redacted{ByteString()});
  }
  EXPECT_EQ(out, "Token { password: <4 bytes redacted>, empty: ByteString { value: None } }");
}

TEST(Debug, ErrorsAndGeneralError) {
  EXPECT_EQ(debug_text(GeneralError(StatusCode::Good)), "StatusCodeError(Good (0))");
  EXPECT_EQ(GeneralError(StatusCode::BadTimeout).fmt_text(), "Request returned a StatusCode Error: BadTimeout");
  EXPECT_EQ(debug_text(GeneralError(RelativePathError::NoMatch)), "RelativePathError(NoMatch)");
  EXPECT_EQ(GeneralError(RelativePathError::NoMatch).fmt_text(),
            "Function returned a RelativePathError: Path does not match a relative path.");
  EXPECT_EQ(debug_text(GeneralError(GeneralError::UnexpectedVariantType{ScalarTypeId::Int32, "m"})),
            "UnexpectedVariantType { variant_id: Some(Int32), message: \"m\" }");
  EXPECT_EQ(debug_text(GeneralError(GeneralError::NamespaceDoesNotExist{"urn:x"})), "NamespaceDoesNotExist(\"urn:x\")");
  EXPECT_EQ(GeneralError(Error::decoding("x")).fmt_text(), "Generic Error: BadDecodingError: x");
}

}  // namespace debug_test
