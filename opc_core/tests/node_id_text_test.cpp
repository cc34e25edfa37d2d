/*
 * Checks the text form of node identifiers in both directions: parsing to a value, writing back in
 * one normalized form, and refusing bad input with a byte offset. The first two tests run tables
 * of cases through parse_node_id_text. The later ones cover the expanded form with a namespace URI
 * and server index, the lookups between namespace index and URI in a table of strings, and browse
 * path text. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "opc_core/node_id_text.hpp"

namespace node_id_text_test {

using namespace opc_core;

TEST(NodeIdText, ParsesAndWritesBack) {
  struct Case {
    const char* text;
    NodeId id;
    const char* written;
  };
  // The written text can differ from the input: namespace 0 is left out, leading zeros go and GUID
  // digits become upper case. 4294967295 is the largest 32-bit value and must still parse. A ';'
  // inside a string identifier is kept, and an empty string or opaque identifier is valid. In
  // "AAE=" the sextets 0, 0, 4 give the bytes 0 and 1.
  const Case cases[] = {
      {"i=85", {0, std::uint32_t{85}}, "i=85"},
      {"ns=0;i=85", {0, std::uint32_t{85}}, "i=85"},
      {"ns=2;s=", {2, std::string()}, "ns=2;s="},
      {"s=a;b", {0, std::string("a;b")}, "s=a;b"},
      {"ns=007;i=0004294967295", {7, std::uint32_t{4294967295u}}, "ns=7;i=4294967295"},
      {"g=0908a3b2-1c3d-4e5f-8a9b-0c1d2e3f4a5b", {0, Guid{0x0908A3B2, 0x1C3D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}}},
       "g=0908A3B2-1C3D-4E5F-8A9B-0C1D2E3F4A5B"},
      {"b=AAE=", {0, Bytes{0, 1}}, "b=AAE="},
      {"ns=3;b=", {3, Bytes{}}, "ns=3;b="},
      {"s= spaced ", {0, std::string(" spaced ")}, "s= spaced "},
  };
  for (const auto& c : cases) {
    auto r = parse_node_id_text(c.text);
    // A failed ASSERT leaves the test here, so *r below is not read without a value.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.id) << c.text;
    EXPECT_EQ(fmt_node_id_text(*r), c.written);
  }
}

TEST(NodeIdText, RefusalsNameTheByteOffset) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Offsets count from 0 over the whole text, prefix included: in "ns=2;i=4294967296" the digits
  // start at 5 + 2 = 7. A bad number is reported where it starts, while a GUID error points at the
  // offending byte, such as the 'x' at 2 + 8 + 1 = 11.
  const Case cases[] = {
      {"ns=2", "byte 4: input ends, expected ';'"},
      {"ns=;i=1", "byte 3: invalid namespace index"},
      {"ns=70000;i=1", "byte 3: invalid namespace index"},
      {"x=5", "byte 0: expected an identifier type (i, s, g or b), found 'x'"},
      {"I=5", "byte 0: expected an identifier type (i, s, g or b), found 'I'"},
      {"", "byte 0: input ends, expected an identifier type (i, s, g or b)"},
      {"i", "byte 1: input ends, expected '=' after the identifier type"},
      {"i:5", "byte 1: expected '=' after the identifier type, found ':'"},
      {"s\n", "byte 1: expected '=' after the identifier type, found '\\n'"},
      {"i=", "byte 2: invalid numeric identifier"},
      {"i=-1", "byte 2: invalid numeric identifier"},
      {"i=4294967296", "byte 2: invalid numeric identifier"},
      {"ns=2;i=4294967296", "byte 7: invalid numeric identifier"},
      {"g=0908A3B2-x", "byte 11: invalid GUID (8-4-4-4-12 hexadecimal digits)"},
      {"g=0908", "byte 6: input ends, expected the rest of a 36-character GUID"},
      {"g=0908A3B2-1C3D-4E5F-8A9B-0C1D2E3F4A5B0", "byte 38: invalid GUID (8-4-4-4-12 hexadecimal digits)"},
      {"b=AAE", "byte 5: invalid base64 opaque identifier"},
      {"b=A!E=", "byte 3: invalid base64 opaque identifier"},
  };
  for (const auto& c : cases) {
    auto r = parse_node_id_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(NodeIdText, ExpandedForms) {
  // %3B is an escaped ';'. Unescaped it would end the URI, so the writer has to escape it again.
  auto a = parse_expanded_node_id_text("nsu=urn:a%3Bb;i=1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->namespace_uri, "urn:a;b");
  EXPECT_EQ(fmt_expanded_node_id_text(*a), "nsu=urn:a%3Bb;i=1");
  EXPECT_EQ(parse_expanded_node_id_text("nsu=urn:%4;i=1").error().message(), "byte 8: invalid percent escape in namespace URI");
  EXPECT_EQ(parse_expanded_node_id_text("nsu=urn:%;i=1").error().message(), "byte 8: invalid percent escape in namespace URI");
  // The escape is well formed, but the byte 0xFF cannot occur in UTF-8, so the URI is refused.
  EXPECT_EQ(parse_expanded_node_id_text("nsu=%FF;i=1").error().message(), "byte 4: invalid namespace URI (not UTF-8)");
  EXPECT_EQ(parse_expanded_node_id_text("nsu=urn:x").error().message(), "byte 9: input ends, expected ';'");
  EXPECT_EQ(parse_expanded_node_id_text("svr=x;i=1").error().message(), "byte 4: invalid server index");
  // The URI already names the namespace, so an ns= after it is refused as an identifier type.
  EXPECT_EQ(parse_expanded_node_id_text("nsu=u;ns=1;i=1").error().message(),
            "byte 6: expected an identifier type (i, s, g or b), found 'n'");
  auto b = parse_expanded_node_id_text("svr=1;nsu=urn:x;i=5");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->server_index, 1u);
  std::vector<std::string> table = {"http://opcfoundation.org/UA/", "urn:x"};
  EXPECT_EQ(resolve_expanded_node_id(table, *b).error().message(), "server index 1 is not the local server");
  // '%' is escaped as well as ';', or reading the text back would take it for the start of an
  // escape.
  EXPECT_EQ(fmt_expanded_node_id_text(ExpandedNodeId{NodeId{0, std::uint32_t{1}}, std::string("a%;b"), 2}), "svr=2;nsu=a%25%3Bb;i=1");
  EXPECT_EQ(fmt_expanded_node_id_text(ExpandedNodeId{NodeId{4, std::uint32_t{1}}, std::nullopt, 0}), "ns=4;i=1");
}

TEST(NodeIdText, NamespaceMappingAndPortableText) {
  std::vector<std::string> table = {"http://opcfoundation.org/UA/", "urn:plant"};
  EXPECT_EQ(node_id_to_portable_text(table, NodeId{1, std::string("A")}), "nsu=urn:plant;s=A");
  // Index 5 is past the two-entry table, so the text falls back to the plain index, where
  // node_id_to_expanded fails.
  EXPECT_EQ(node_id_to_portable_text(table, NodeId{5, std::uint32_t{1}}), "ns=5;i=1");
  EXPECT_EQ(node_id_to_portable_text({}, NodeId{0, std::uint32_t{2258}}), "i=2258");
  auto other = parse_expanded_node_id_text("nsu=urn:other;i=1");
  EXPECT_EQ(resolve_expanded_node_id(table, *other).error().message(),
            "namespace URI \"urn:other\" is not in the namespace table");
  auto plant = parse_expanded_node_id_text("nsu=urn:plant;i=1");
  // The extra parentheses are needed because the macro would split its arguments at the comma
  // inside the braces.
  EXPECT_EQ(*resolve_expanded_node_id(table, *plant), (NodeId{1, std::uint32_t{1}}));
  EXPECT_EQ(resolve_expanded_node_id(table, ExpandedNodeId{NodeId{2, std::uint32_t{1}}, std::nullopt, 0}).error().message(),
            "namespace index 2 is not in the namespace table");
  EXPECT_EQ(node_id_to_expanded(table, NodeId{9, std::uint32_t{1}}).error().message(),
            "namespace index 9 is not in the namespace table");
}

TEST(NodeIdText, BrowsePaths) {
  std::vector<QualifiedName> path = {{2, std::string("Plant")}, {0, std::string("a/b")}};
  EXPECT_EQ(browse_path_text(path), "/Objects/2:Plant/a&/b");
  std::vector<QualifiedName> empty_name = {{0, std::string()}};
  // An empty name keeps the "0:" that namespace 0 otherwise drops, and a missing name gives the
  // same text.
  EXPECT_EQ(browse_path_text(empty_name), "/Objects/0:");
  std::vector<QualifiedName> null_name = {{0, std::nullopt}};
  EXPECT_EQ(browse_path_text(null_name), "/Objects/0:");
  EXPECT_EQ(browse_path_text({}), "/Objects");
}

}  // namespace node_id_text_test
