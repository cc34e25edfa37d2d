/*
 * Pins the binary, text and hash forms of NodeId and ExpandedNodeId, and the NamespaceMap that
 * turns a namespace URI into an index. Binary cases compare exact bytes and then round-trip them,
 * while text cases pair the printer with a strict parser. Null and empty strings count as
 * different values in encoding, equality and hashing, and several cases exist to keep them apart.
 */
#include <unordered_set>

#include "test_util.hpp"

namespace node_id_test {

using namespace tarnwick_types;
using tt::Bytes;

TEST(NodeId, CompactBinaryForms) {
  struct Case {
    NodeId id;
    Bytes bytes;
  } cases[] = {
      {NodeId(0, 255u), {0x00, 0xFF}},
      {NodeId(0, 256u), {0x01, 0x00, 0x00, 0x01}},
      {NodeId(255, 65535u), {0x01, 0xFF, 0xFF, 0xFF}},
      {NodeId(256, 1u), {0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}},
      {NodeId(0, 65536u), {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {NodeId(1, "ab"), {0x03, 0x01, 0x00, 0x02, 0, 0, 0, 'a', 'b'}},
      {NodeId(1, Identifier(UAString())), {0x03, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {NodeId(2, Identifier(ByteString{7})), {0x05, 0x02, 0x00, 1, 0, 0, 0, 7}},
  };
  // The encoder picks the shortest numeric form that fits. Namespace 0 with an id up to 255 takes
  // two bytes, a namespace up to 255 with an id up to 65535 takes four, and anything larger takes
  // seven. So 255 becomes 00 FF, while 256 becomes 01 00 00 01 with the id in little-endian order.
  // A null string is written as length -1, four FF bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(tt::enc(c.id), c.bytes) << c.id.fmt_text();
    tt::round_trip(c.id);
  }
  tt::round_trip(NodeId(7, Identifier(Guid::random())));
  // A longer form than needed is still accepted on input and gives an equal id, so equality must
  // not depend on the form received.
  EXPECT_EQ(*tt::dec<NodeId>(Bytes{0x01, 0x00, 0x05, 0x00}), *tt::dec<NodeId>(Bytes{0x00, 0x05}));
}

TEST(NodeId, BadEncodingBytes) {
  // Bits 0x40 and 0x80 are flags only in an ExpandedNodeId. Here they make the type unknown, and
  // the message prints the whole byte in decimal, such as 64 for 0x40.
  for (std::uint8_t b : {0x06, 0x40, 0x80}) {
    auto r = tt::dec<NodeId>(Bytes{b, 0, 0, 0, 0, 0, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(tt::err_text(r.error()), fmt::format("BadDecodingError: Unrecognized node id type {}", b));
  }
  // In an ExpandedNodeId 0x40 is the server-index flag.
  auto e = tt::dec<ExpandedNodeId>(Bytes{0x40, 0x05, 0x02, 0, 0, 0});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->server_index, 2u);
  EXPECT_EQ(e->node_id, NodeId(0, 5u));
  // 0x87 is the 0x80 namespace-URI flag plus type 7. The flag is masked off first, so the message
  // names 7 and not 135.
  auto bad = tt::dec<ExpandedNodeId>(Bytes{0x87, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(tt::err_text(bad.error()), "BadDecodingError: Unrecognized expanded node id type 7");
  // String identifiers follow the string limit.
  auto lim = tt::dec<NodeId>(Bytes{0x03, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}, tt::ctx_with(2));
  EXPECT_FALSE(lim);
}

TEST(NodeId, ExpandedBinaryForms) {
  // An empty URI is not null, so flag 0x80 is set and a zero length follows the id. Server index 0
  // leaves flag 0x40 clear. The text form drops the empty URI, so it can't tell it from a null
  // one.
  ExpandedNodeId e(NodeId(0, 5u), UAString(""), 0);
  EXPECT_EQ(tt::enc(e), (Bytes{0x80, 0x05, 0, 0, 0, 0}));
  tt::round_trip(e);
  tt::round_trip(ExpandedNodeId(NodeId(3, "x"), UAString("urn:a"), 9));
  tt::round_trip(ExpandedNodeId(NodeId(0, 85u)));
  EXPECT_EQ(e.fmt_text(), "svr=0;i=5");
}

TEST(NodeId, TextForms) {
  EXPECT_EQ(NodeId(2, "Tank.Level").fmt_text(), "ns=2;s=Tank.Level");
  EXPECT_EQ(NodeId(0, 85u).fmt_text(), "i=85");
  EXPECT_EQ(NodeId(0, Identifier(UAString())).fmt_text(), "s=[null]");
  EXPECT_EQ(NodeId(0, Identifier(ByteString())).fmt_text(), "b=");
  EXPECT_EQ(NodeId(1, Identifier(ByteString{1, 2})).fmt_text(), "ns=1;b=AQI=");
  // Upper-case hex digits are accepted, but printing always gives lower case.
  auto g = NodeId::from_text("g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->fmt_text(), "g=72962b91-fa75-4ae6-8d28-b404dc7daf63");
}

TEST(NodeId, ParseAcceptsAndRefuses) {
  EXPECT_EQ(*NodeId::from_text("ns=0;i=5"), NodeId(0, 5u));
  EXPECT_EQ(*NodeId::from_text("i=5"), NodeId(0, 5u));
  EXPECT_EQ(*NodeId::from_text("i=+7"), NodeId(0, 7u));
  // Leading zeros are allowed in the namespace, and only the first semicolon separates. Everything
  // after "s=" belongs to the identifier, including further "=" and ";" characters.
  EXPECT_EQ(*NodeId::from_text("ns=007;s=a=b;ns=3"), NodeId(7, "a=b;ns=3"));
  EXPECT_EQ(*NodeId::from_text("b=AQI="), NodeId(0, Identifier(ByteString{1, 2})));
  EXPECT_EQ(*NodeId::from_text("i=4294967295"), NodeId(0, 4294967295u));
  // Parsing trims no spaces and folds no case. Numbers must fit their fields, 16 bits for the
  // namespace and 32 for the id, so 65536 and 4294967296 are each one too many. Base64 needs its
  // padding, and an empty string identifier is refused.
  for (const char* bad : {" i=5", "i=5 ", "ns=65536;i=1", "i=-1", "i=4294967296", "s=", "x=1", "b=AQI", "NS=1;i=1",
                          "I=5", "i=", "ns=;i=1", "ns=1i=1", "s=a\nb", "g=123", ""}) {
    auto r = NodeId::from_text(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), StatusCode::BadNodeIdInvalid);
  }
}

TEST(NodeId, ExpandedTextRoundTripAndRefusals) {
  ExpandedNodeId uri(NodeId(0, 5u), UAString("urn:a;b%c"), 0);
  // A semicolon would end the URI field, so it is written as %3b. The percent sign becomes %25 so
  // that a literal one can't be read back as an escape.
  EXPECT_EQ(uri.fmt_text(), "svr=0;nsu=urn:a%3bb%25c;i=5");
  EXPECT_EQ(*ExpandedNodeId::from_text(uri.fmt_text()), uri);
  EXPECT_EQ(*ExpandedNodeId::from_text("svr=0;ns=0;i=85"), ExpandedNodeId(NodeId(0, 85u)));
  // Printed forms that carry a namespace index or URI parse back.
  for (const ExpandedNodeId& e :
       {ExpandedNodeId(NodeId(4, "x;y"), UAString(), 2), ExpandedNodeId(NodeId(0, "s"), UAString("urn:x"), 1)}) {
    auto back = ExpandedNodeId::from_text(e.fmt_text());
    ASSERT_TRUE(back) << e.fmt_text();
    EXPECT_EQ(*back, e);
  }
  // A namespace-0 id prints without "ns=", and that text names no namespace: it is refused.
  EXPECT_EQ(ExpandedNodeId(NodeId(0, 85u)).fmt_text(), "svr=0;i=85");
  EXPECT_EQ(ExpandedNodeId::from_text("svr=0;i=85"), std::unexpected(StatusCode::BadNodeIdInvalid));
  // Only the lower-case escape is decoded: %3B stays in the URI as three plain characters.
  EXPECT_EQ(ExpandedNodeId::from_text("svr=0;nsu=urn%3Bx;i=1")->namespace_uri, UAString("urn%3Bx"));
  for (const char* bad : {"i=85", "svr=;i=1", "svr=4294967296;ns=0;i=1", "svr=0;nsu=;i=1", "svr=0;ns=1", "svr=0;x=1",
                          "svr=0;s=x", "svr=1;ns=;i=1", "svr=0;NS=1;i=1", "svr=0;ns=65536;i=1"})
    EXPECT_FALSE(ExpandedNodeId::from_text(bad)) << bad;
}

TEST(NodeId, ResolveThroughNamespaceMap) {
  NamespaceMap map;
  map.add_namespace("urn:one");
  map.add_namespace("urn:two");
  auto idx = map.add_namespace("urn:three");
  // A new map already holds index 0, so the three added URIs get 1, 2 and 3.
  ASSERT_EQ(idx, 3);
  ExpandedNodeId e(NodeId(0, "v"), UAString("urn:three"), 0);
  EXPECT_EQ(e.resolve_node_id(map), NodeId(3, "v"));
  // A nonzero server index places the node on another server, whose namespaces this map does not
  // describe, so resolving fails even though the URI is known.
  e.server_index = 1;
  EXPECT_FALSE(e.resolve_node_id(map));
  EXPECT_FALSE(ExpandedNodeId(NodeId(0, 1u), UAString("urn:unknown"), 0).resolve_node_id(map));
  EXPECT_FALSE(ExpandedNodeId(NodeId(0, 1u), UAString(""), 0).resolve_node_id(map));
  // Without a URI the namespace index is kept as it stands and not checked against the map: 4
  // passes although the map ends at 3. The empty URI above is looked up instead, and misses.
  EXPECT_EQ(ExpandedNodeId(NodeId(4, 1u)).resolve_node_id(map), NodeId(4, 1u));
}

TEST(NodeId, EqualityAndHash) {
  NodeId null_s(0, Identifier(UAString()));
  NodeId empty_s(0, Identifier(UAString("")));
  EXPECT_NE(null_s, empty_s);
  EXPECT_EQ(null_s, NodeId(0, Identifier(UAString())));
  EXPECT_NE(NodeId(0, 1u), NodeId(1, 1u));
  EXPECT_NE(NodeId(0, "1"), NodeId(0, 1u));
  std::unordered_set<NodeId> set{NodeId(0, 1u), NodeId(2, "a"), NodeId(2, "a")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(NodeId(2, "a").hash(), NodeId(2, std::string_view("a")).hash());
}

TEST(NodeId, KeyedHashFeedsFixedBytes) {
  // Reference vector of SipHash-1-3 (key 00..0f, empty input).
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  // The key bytes 00 to 0f are read as two little-endian words, which is why k0 ends in 00 and k1
  // in 08.
  EXPECT_EQ(siphash13(k0, k1, {}), 0xabac0158050fc4dcull);
  auto fed = [&](std::vector<std::uint8_t> bytes) { return siphash13(k0, k1, bytes); };
  const NodeIdHasher h(k0, k1);
  // The hash input is the namespace as two little-endian bytes, a kind byte (0 numeric, 1 string,
  // 2 GUID, 3 byte string) and then the value. A string ends with 0xFF and a null string adds
  // nothing, so null and empty differ. GUIDs and byte strings carry an eight-byte length first.
  EXPECT_EQ(h(NodeId(2, 0x01020304u)), fed({2, 0, 0, 4, 3, 2, 1}));
  EXPECT_EQ(h(NodeId(1, "ab")), fed({1, 0, 1, 'a', 'b', 0xFF}));
  EXPECT_EQ(h(NodeId(1, Identifier(UAString()))), fed({1, 0, 1}));
  EXPECT_EQ(h(NodeId(0, Identifier(ByteString(std::vector<std::uint8_t>{9})))), fed({0, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 9}));
  std::vector<std::uint8_t> guid{0, 0, 2, 16, 0, 0, 0, 0, 0, 0, 0};
  for (std::uint8_t i = 0; i < 16; ++i) guid.push_back(i);
  std::array<std::uint8_t, 16> g{};
  for (std::uint8_t i = 0; i < 16; ++i) g[i] = i;
  EXPECT_EQ(h(NodeId(0, Identifier(Guid(g)))), fed(guid));
  // Long strings cross the 8-byte blocks in any split.
  const std::string long_id(37, 'q');
  // Three header bytes, 37 characters and the closing 0xFF make 41 bytes: five full blocks and one
  // byte left over.
  std::vector<std::uint8_t> long_bytes{3, 0, 1};
  long_bytes.insert(long_bytes.end(), long_id.begin(), long_id.end());
  long_bytes.push_back(0xFF);
  EXPECT_EQ(h(NodeId(3, long_id)), fed(long_bytes));

  // Two hashers (two maps) draw different keys.
  const NodeId id(2, "Tank.Level");
  EXPECT_NE(NodeIdHasher()(id), NodeIdHasher()(id));
}

TEST(NamespaceMap, AddAndLookUp) {
  NamespaceMap map;
  EXPECT_EQ(map.index_of("http://opcfoundation.org/UA/"), 0);
  EXPECT_FALSE(map.index_of("urn:x"));
  EXPECT_EQ(map.add_namespace("http://opcfoundation.org/UA/"), 0);
  EXPECT_EQ(map.add_namespace("urn:a"), 1);
  EXPECT_EQ(map.add_namespace("urn:b"), 2);
  // Adding a known URI returns its existing index and leaves the size at 3, so indexes already
  // handed out stay valid.
  EXPECT_EQ(map.add_namespace("urn:a"), 1);
  EXPECT_EQ(map.size(), 3u);
  // URIs are compared exactly, so a change of case or a trailing slash makes a new entry. The
  // empty string is accepted as an entry as well.
  EXPECT_EQ(map.add_namespace("URN:a"), 3);
  EXPECT_EQ(map.add_namespace("urn:a/"), 4);
  EXPECT_EQ(map.add_namespace(""), 5);
  EXPECT_FALSE(NamespaceMap::empty().index_of("http://opcfoundation.org/UA/"));
  auto e = NamespaceMap::empty();
  // Index 0 stays reserved even in a map without the standard URI, so the first URI added gets 1.
  EXPECT_EQ(e.add_namespace("urn:first"), 1);
}

}  // namespace node_id_test
