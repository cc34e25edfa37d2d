/*
 * Feeds well-formed and deliberately damaged chunks to dissect_message and checks the node list,
 * the decoded summary and the exact error wording. Valid bodies come from the library's writer by
 * way of the test_chunks helpers, while broken ones are made by cutting, resizing or appending raw
 * bytes. Expected byte offsets therefore depend on the header sizes that frame and secure produce.
 * The tests look nodes up by label through node() and share only constant limits, so they can run
 * in any order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chunk_builder.hpp"
#include "opc_core/dissect.hpp"
#include "opc_core/schema.hpp"

namespace dissect_test {

using namespace opc_core;
using namespace test_chunks;

namespace {

// The default limits show up in expected texts below: 16777216 string bytes, 1000000 array
// elements and a nesting depth of 32. Changing a default means changing those texts too.
const DecodeLimits kLimits{};

// The last argument asks for the node list; WithoutTreeSameSummary passes false instead.
Dissection dissect(const Bytes& b) { return dissect_message(b, kLimits, true); }

// The placeholder lets a test compare texts without first checking that an error exists, and makes
// a missing error readable in the failure output.
std::string error_text(const Dissection& d) { return d.error ? d.error->text() : std::string("(no error)"); }

// Finds the nth node with this label, counting from 0 in list order. The decrement runs only when
// the label matches, so nth = 2 skips two matches and returns the third. The result is null when
// there are too few matches, and otherwise points into d.nodes, so d must outlive it.
const DecodeNode* node(const Dissection& d, std::string_view label, std::size_t nth = 0) {
  for (const auto& n : d.nodes)
    if (n.label == label && nth-- == 0) return &n;
  return nullptr;
}

// Five four-byte integers come before the URL, so the URL field starts at byte 20 of the body;
// StringsAndArrays cuts there to put in its own. The 24-character URL with its prefix brings the
// body to 48 bytes.
Bytes hello_body() {
  Bytes b;
  put_u32(b, 0);
  put_u32(b, 65536);
  put_u32(b, 0);
  put_u32(b, 0);
  put_u32(b, 5);
  put_str(b, "opc.tcp://localhost:4840");
  return b;
}

// A ReadResponse whose only result is the raw DataValue bytes given.
Bytes read_response_with(const Bytes& data_value) {
  ValueWriter w;
  (void)encode_scalar(w, EngineScalar{NodeId{0, std::uint32_t{634}}});
  (void)encode_structure(w, default_structure("ResponseHeader"));
  // From here the bytes are added by hand instead of through the writer, so data_value may be
  // malformed. The 1 is the element count of Results.
  Bytes body = w.buffer;
  put_i32(body, 1);
  body.insert(body.end(), data_value.begin(), data_value.end());
  // A null DiagnosticInfos array closes the body, so a valid data_value decodes without an error.
  put_i32(body, -1);
  return secure("MSG", 'F', 1, 2, 3, 4, body);
}

// The leading 0x01 is a DataValue mask that announces a Value and nothing else; mask is then the
// Variant's own encoding byte.
Bytes variant_value(std::uint8_t mask, const Bytes& rest) {
  Bytes b{0x01, mask};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

}  // namespace

TEST(Dissector, HeaderErrors) {
  // With no bytes at all the whole 8-byte header is missing; the five bytes of the next case leave
  // three to go.
  auto empty = dissect({});
  EXPECT_TRUE(empty.nodes.empty());
  EXPECT_FALSE(empty.message_type.has_value());
  EXPECT_EQ(error_text(empty), "message ends at byte 0, Message header needs 8 more bytes");
  EXPECT_EQ(error_text(dissect(Bytes{'H', 'E', 'L', 'F', 0})), "message ends at byte 5, Message header needs 3 more bytes");
  // The header is complete and its size of 8 is right, so the type letters are the only thing to
  // reject. The error lists them as decimal byte values.
  auto xyz = dissect(Bytes{'X', 'Y', 'Z', 'F', 8, 0, 0, 0});
  EXPECT_EQ(error_text(xyz),
            "MessageType at byte 0: [88, 89, 90] is not a UA TCP message type (HEL, ACK, ERR, RHE, OPN, MSG, CLO)");
  EXPECT_TRUE(xyz.nodes.empty());
}

TEST(Dissector, HelloAndItsHints) {
  auto only_header = dissect(frame("HEL", 'F', {}));
  // The Hello group is already in the list when its first field fails, so a truncated body still
  // shows where decoding stopped.
  ASSERT_EQ(only_header.nodes.size(), 5u);
  EXPECT_EQ(only_header.nodes[4].label, "Hello");
  EXPECT_EQ(error_text(only_header), "message ends at byte 8, Hello.ProtocolVersion needs 4 more bytes");
  EXPECT_EQ(only_header.error->position, 8u);
  EXPECT_EQ(only_header.nodes[0].end, 8u);

  auto full = dissect(frame("HEL", 'F', hello_body()));
  ASSERT_FALSE(full.error.has_value()) << error_text(full);
  EXPECT_EQ(full.message_type, MessageType::Hello);
  EXPECT_EQ(full.body_schema, "Hello");
  EXPECT_EQ(node(full, "MessageType")->value, "\"HEL\"");
  EXPECT_EQ(node(full, "ChunkType")->value, "\"F\" final");
  // 8 header bytes, 20 bytes of integers, a 4-byte string length and 24 bytes of URL.
  EXPECT_EQ(node(full, "MessageSize")->value, "56 bytes");
  EXPECT_EQ(node(full, "ReceiveBufferSize")->value, "65536 bytes");
  EXPECT_EQ(node(full, "SendBufferSize")->value, "0 bytes");
  // Zero gets a hint only where it has a special meaning: MaxMessageSize shows no limit, while the
  // zero SendBufferSize above stays a plain byte count.
  EXPECT_EQ(node(full, "MaxMessageSize")->value, "0 (no limit)");
  EXPECT_EQ(node(full, "MaxChunkCount")->value, "5");
  EXPECT_EQ(node(full, "EndpointUrl")->value, "\"opc.tcp://localhost:4840\"");
  EXPECT_EQ(node(full, "EndpointUrl")->level, 1u);
  EXPECT_EQ(full.trailing, 0u);
  EXPECT_EQ(std::get<std::optional<std::string>>(*structure_field(full.body->fields, "EndpointUrl")), "opc.tcp://localhost:4840");

  // An unknown chunk letter is reported as Other with its byte value, 88 for X, and the body is
  // still decoded. The two bytes are appended after framing, so MessageSize stays 56 while the
  // buffer holds 58, and they count as trailing.
  auto odd = frame("HEL", 'X', hello_body());
  odd.push_back(0xAA);
  odd.push_back(0xBB);
  auto other = dissect(odd);
  EXPECT_EQ(node(other, "ChunkType")->value, "\"X\" ?");
  EXPECT_EQ(other.chunk_type->debug_text(), "Other(88)");
  EXPECT_TRUE(other.body.has_value());
  EXPECT_EQ(other.trailing, 2u);
  EXPECT_EQ(other.message_size, 56u);  // the declared size does not limit decoding
}

TEST(Dissector, SecureMessagesByChunkType) {
  auto request = default_structure("ReadRequest");
  // This is a reference into request, so the loop below fills the structure that body_of encodes
  // later.
  auto& nodes = items(request, "NodesToRead");
  for (int i = 0; i < 3; ++i) {
    auto rv = default_structure("ReadValueId");
    field(rv, "NodeId") = EngineScalar{NodeId{2, std::string("Tank")}};
    field(rv, "AttributeId") = EngineScalar{std::uint32_t{13}};
    nodes.push_back(EngineScalar{rv});
  }
  // Channel, token, sequence and request numbers all differ, so a mix-up between the fields
  // checked below would show.
  auto msg = secure("MSG", 'F', 7, 8, 9, 10, body_of(request));
  auto d = dissect(msg);
  ASSERT_FALSE(d.error) << error_text(d);
  EXPECT_EQ(node(d, "TypeId")->value, "i=631 ReadRequest_Encoding_DefaultBinary");
  EXPECT_EQ(node(d, "TypeId")->section, NodeSection::TypeId);
  EXPECT_EQ(node(d, "AttributeId")->value, "13 (Value)");
  EXPECT_EQ(node(d, "TimestampsToReturn")->value, "0 (Source)");
  EXPECT_EQ(node(d, "NodesToRead")->value, "3 items");
  EXPECT_EQ(node(d, "NodesToRead")->type_name, "ReadValueId[]");
  EXPECT_EQ(node(d, "AdditionalHeader")->value, "null (TypeId i=0, no body)");
  EXPECT_FALSE(node(d, "AdditionalHeader")->is_group);
  EXPECT_EQ(std::get<SymmetricSecurityHeader>(*d.security_header).token_id, 8u);
  EXPECT_EQ(d.sequence_header->request_id, 10u);
  EXPECT_TRUE(d.body.has_value());
  EXPECT_TRUE(ValueWriter{}.buffer.empty());

  // Cut inside the third element's AttributeId.
  auto ai = node(d, "AttributeId", 2);
  // Keeps one byte of the four-byte AttributeId, hence the 3 missing bytes. The error must name
  // the element by index, and no node may reach past the cut.
  Bytes cut(msg.begin(), msg.begin() + static_cast<long>(ai->start + 1));
  auto c = dissect(cut);
  EXPECT_EQ(error_text(c), fmt::format("message ends at byte {}, NodesToRead[2].AttributeId needs 3 more bytes", cut.size()));
  EXPECT_FALSE(c.body.has_value());
  EXPECT_EQ(c.trailing, 0u);
  for (const auto& n : c.nodes) EXPECT_LE(n.end, cut.size());

  // The same complete body in a C chunk must not be decoded, so the list ends in a placeholder and
  // has no TypeId node.
  auto inter = dissect(secure("MSG", 'C', 7, 8, 9, 10, body_of(request)));
  EXPECT_EQ(inter.nodes.back().label, "Body");
  EXPECT_EQ(inter.nodes.back().value, "intermediate chunk, not reassembled");
  EXPECT_EQ(node(inter, "TypeId"), nullptr);

  // An abort chunk carries an error code and a reason directly after the sequence header, with no
  // TypeId, so body_of is not used.
  Bytes abort_body;
  put_u32(abort_body, 0x80AB0000);
  put_str(abort_body, "too big");
  auto ab = dissect(secure("MSG", 'A', 7, 8, 9, 10, abort_body));
  ASSERT_FALSE(ab.error) << error_text(ab);
  EXPECT_EQ(ab.body_schema, "Error");
  // The label Error occurs more than once here; index 1 picks the node that holds the code.
  EXPECT_EQ(node(ab, "Error", 1)->value, "0x80AB0000 Bad_InvalidArgument");
  EXPECT_EQ(node(ab, "Reason")->value, "\"too big\"");

  // 0x01 selects the four-byte NodeId form: namespace 2, then 88 13, which is 0x1388 or 5000. The
  // id fills bytes 24 to 27, and the error is placed just after it, at byte 28.
  Bytes unknown{0x01, 0x02, 0x88, 0x13, 0, 0};
  auto u = dissect(secure("MSG", 'F', 1, 1, 1, 1, unknown));
  EXPECT_EQ(node(u, "TypeId")->value, "ns=2;i=5000 (not a service this decoder knows)");
  EXPECT_EQ(error_text(u), "TypeId at byte 28: TypeId ns=2;i=5000 is not a service this decoder knows");
}

TEST(Dissector, OpenSecureChannelPolicies) {
  auto body = body_of(default_structure("OpenSecureChannelRequest"));
  // Lays out an OPN chunk, whose security header has the policy URI and two null byte strings
  // where a MSG chunk has a token id. Sequence number and request id follow, then the body.
  auto opn = [&](std::string_view policy) {
    Bytes rest;
    put_u32(rest, 0);
    put_str(rest, policy);
    put_i32(rest, -1);
    put_i32(rest, -1);
    put_u32(rest, 1);
    put_u32(rest, 1);
    rest.insert(rest.end(), body.begin(), body.end());
    return frame("OPN", 'F', rest);
  };
  auto none = dissect(opn("http://opcfoundation.org/UA/SecurityPolicy#None"));
  ASSERT_FALSE(none.error) << error_text(none);
  EXPECT_EQ(none.body_schema, "OpenSecureChannelRequest");
  EXPECT_EQ(node(none, "RequestType")->value, "0 (Issue)");
  EXPECT_EQ(node(none, "SenderCertificate")->value, "null (-1)");
  // The body is the same plain encoding as before, so the policy URI alone makes the decoder stop.
  // That is not an error: a placeholder node takes the body's place.
  auto enc = dissect(opn("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"));
  EXPECT_FALSE(enc.error);
  EXPECT_EQ(enc.nodes.back().value, "encrypted, not decoded");
  EXPECT_FALSE(enc.body.has_value());
}

TEST(DecodeTree, StringsAndArrays) {
  // A row with error set expects exactly that text. Otherwise decoding must succeed, and value is
  // compared only when it is not null.
  struct Case {
    Bytes url;  // the EndpointUrl field's bytes
    const char* value;
    const char* error;
  };
  // len is written as given, whatever the size of s, so a row can declare a negative, oversized or
  // unfulfilled length.
  auto str_bytes = [](std::int32_t len, std::string_view s) {
    Bytes b;
    put_i32(b, len);
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  std::string long_text(300, 'x');
  // The URL field starts at byte 28, 8 for the header plus 20 of integers, and its content at 32.
  // Length errors are placed at 32, after the prefix, and the UTF-8 error at 34, after the two bad
  // bytes. Declaring 10 bytes but giving 3 ends the message at 35 with 7 missing.
  std::vector<Case> cases = {
      {str_bytes(-1, ""), "null (-1)", nullptr},
      {str_bytes(-2, ""), nullptr, "Hello.EndpointUrl at byte 32: length -2 is not valid"},
      {str_bytes(16777217, ""), nullptr, "Hello.EndpointUrl at byte 32: length 16777217 exceeds the limit of 16777216 bytes"},
      {str_bytes(300, long_text), nullptr, nullptr},
      {str_bytes(2, "\xC3\x28"), nullptr, "Hello.EndpointUrl at byte 34: the string is not valid UTF-8"},
      {str_bytes(10, "abc"), nullptr, "message ends at byte 35, Hello.EndpointUrl needs 7 more bytes"},
  };
  for (const auto& c : cases) {
    Bytes body = hello_body();
    body.resize(20);
    body.insert(body.end(), c.url.begin(), c.url.end());
    auto d = dissect(frame("HEL", 'F', body));
    if (c.error) {
      EXPECT_EQ(error_text(d), c.error);
    } else {
      ASSERT_FALSE(d.error) << error_text(d);
      if (c.value) {
        EXPECT_EQ(node(d, "EndpointUrl")->value, c.value);
      }
    }
  }
  Bytes body = hello_body();
  body.resize(20);
  auto b = str_bytes(300, long_text);
  body.insert(body.end(), b.begin(), b.end());
  auto d = dissect(frame("HEL", 'F', body));
  // The display stops after 256 characters and adds the full byte length, while the 300-byte
  // string itself decodes without error.
  EXPECT_EQ(node(d, "EndpointUrl")->value, "\"" + std::string(256, 'x') + "…\" (300 bytes)");

  // Array counts: too long, cannot fit, null, one and none.
  auto resp = [&](std::int32_t count, std::size_t extra) {
    ValueWriter w;
    (void)encode_scalar(w, EngineScalar{NodeId{0, std::uint32_t{829}}});
    (void)encode_structure(w, default_structure("ResponseHeader"));
    Bytes body = w.buffer;
    // This is the SubscriptionId, the field before the array. The count that follows and the
    // number of zero bytes after it are chosen separately, so they can disagree.
    put_u32(body, 1);
    put_i32(body, count);
    body.resize(body.size() + extra);
    return secure("MSG", 'F', 1, 1, 1, 1, body);
  };
  // No bytes follow the count, yet the expected error is the limit, so the limit is tested before
  // the remaining space. resp(0, 0) ends right after the count, which makes its size the expected
  // error offset.
  EXPECT_EQ(error_text(dissect(resp(1000001, 0))),
            fmt::format("AvailableSequenceNumbers at byte {}: array length 1000001 exceeds the limit of 1000000",
                        resp(0, 0).size()));
  // 100 elements of four bytes would need 400 bytes, but only 12 remain.
  EXPECT_EQ(error_text(dissect(resp(100, 12))),
            fmt::format("AvailableSequenceNumbers at byte {}: array of 100 elements cannot fit in the 12 remaining bytes",
                        resp(0, 0).size()));
  // These messages stop after the array, so later fields are missing; the checks look only at
  // nodes recorded before that point.
  auto null_arr = dissect(resp(-1, 0));
  EXPECT_EQ(node(null_arr, "AvailableSequenceNumbers")->value, "null");
  // An earlier array in the message has the first length node, so index 1 is needed here.
  EXPECT_EQ(node(null_arr, "length", 1)->value, "-1 (null)");
  auto one = dissect(resp(1, 4));
  EXPECT_EQ(node(one, "AvailableSequenceNumbers")->value, "1 item");
  EXPECT_EQ(node(one, "[0]")->label, "[0]");
  EXPECT_EQ(node(dissect(resp(0, 0)), "AvailableSequenceNumbers")->value, "0 items");
}

TEST(DecodeTree, VariantsDataValuesAndExtensionObjects) {
  auto value_of = [](const Bytes& dv) {
    auto d = dissect(read_response_with(dv));
    return d;
  };
  Bytes i32;
  put_i32(i32, 5);
  // In a Variant mask the low six bits give the built-in type, 0x80 marks an array and 0x40 marks
  // array dimensions. 0x06 is thus a single Int32.
  auto simple = value_of(variant_value(0x06, i32));
  ASSERT_FALSE(simple.error) << error_text(simple);
  EXPECT_EQ(node(simple, "Value")->value, "Int32 5");
  EXPECT_EQ(node(simple, "EncodingMask")->value, "0x01 Value · Good is implied");

  // 0x1A is type 26, one past the last built-in type. The 16 characters kept are exactly the
  // length of the expected path.
  EXPECT_EQ(error_text(value_of(variant_value(0x1A, {}))).substr(0, 16), "Results[0].Value");
  EXPECT_NE(error_text(value_of(variant_value(0x1A, {}))).find("Variant mask 0x1A is not valid"), std::string::npos);
  // 0x46 sets the dimensions bit without the array bit, a combination that must be refused.
  EXPECT_NE(error_text(value_of(variant_value(0x46, i32))).find("Variant mask 0x46 is not valid"), std::string::npos);

  Bytes forty;
  put_i32(forty, 40);
  for (int i = 0; i < 40; ++i) put_i32(forty, i);
  // 0x86 is an Int32 array. The preview shows the first 32 of the 40 elements, 0 to 31, and then
  // an ellipsis.
  auto arr = value_of(variant_value(0x86, forty));
  std::string v = node(arr, "Value")->value.str();
  EXPECT_TRUE(v.starts_with("Int32 [40] 0, 1, 2")) << v;
  EXPECT_TRUE(v.ends_with("30, 31, …")) << v;

  Bytes five;
  put_i32(five, 5);
  for (int i = 0; i < 5; ++i) put_i32(five, i);
  // Two dimensions follow, 2 and 3. Their product is 6, which cannot describe 5 elements.
  put_i32(five, 2);
  put_i32(five, 2);
  put_i32(five, 3);
  EXPECT_NE(error_text(value_of(variant_value(0xC6, five))).find("ArrayDimensions do not match the 5 array elements"),
            std::string::npos);

  // 33 nested Variants: an array of one Variant, holding an array of one Variant, ...
  Bytes nested;
  for (int i = 0; i < 33; ++i) {
    // 0x98 is the array bit plus type 24, Variant. Each round adds one level, so 33 rounds go one
    // past the limit, and the final 0 byte is an empty Variant.
    nested.push_back(0x98);
    put_i32(nested, 1);
  }
  nested.push_back(0);
  Bytes deep{0x01};
  deep.insert(deep.end(), nested.begin(), nested.end());
  EXPECT_NE(error_text(value_of(deep)).find("nesting is deeper than the limit of 32"), std::string::npos);

  // An extension object whose body declares more bytes than its structure uses.
  Bytes eo{0x01, 0x00, 0x41, 0x01, 0x01};  // TypeId i=321 (AnonymousIdentityToken), binary body
  put_i32(eo, 20);
  put_str(eo, "anonymous123");  // 16 bytes
  // The padding supplies the 20 declared bytes in full, so the error comes from the unused 4 bytes
  // and not from a truncated message.
  eo.resize(eo.size() + 4);
  auto mismatch = value_of(variant_value(0x16, eo));
  EXPECT_NE(error_text(mismatch).find("the body declares 20 bytes but the structure uses 16"), std::string::npos)
      << error_text(mismatch);

  Bytes node_id_bad;
  node_id_bad.push_back(0x07);
  EXPECT_NE(error_text(value_of(variant_value(0x11, node_id_bad))).find("NodeId encoding 0x07 is not defined"),
            std::string::npos);

  // Both bytes equal 0x0D but mean different things: the first is the DataValue mask for Value and
  // both timestamps, the second is Variant type 13, DateTime.
  Bytes dates{0x01 | 0x04 | 0x08, 0x0D};
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1}}) {
    for (int i = 0; i < 8; ++i) dates.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(t) >> (8 * i)));
  }
  auto dt = value_of(dates);
  ASSERT_FALSE(dt.error) << error_text(dt);
  // Zero ticks is shown as null, while a single tick of 100 ns is a real time that the millisecond
  // display rounds down to the 1601 epoch.
  EXPECT_EQ(node(dt, "Value")->value, "DateTime null (0)");
  EXPECT_EQ(node(dt, "SourceTimestamp")->value, "1601-01-01 00:00:00.000Z");
  EXPECT_EQ(node(dt, "EncodingMask")->value, "0x0D Value + SourceTimestamp + ServerTimestamp · Good is implied");

  // A DiagnosticInfo reads Locale before LocalizedText.
  auto resp = default_structure("ReadResponse");
  DiagnosticInfo di;
  // The two values differ, so the check on Locale would fail if the fields were swapped.
  di.locale = 1;
  di.localized_text = 2;
  items(resp, "DiagnosticInfos").push_back(EngineScalar{Box<DiagnosticInfo>(di)});
  auto dd = dissect(secure("MSG", 'F', 1, 1, 1, 1, body_of(resp)));
  ASSERT_FALSE(dd.error) << error_text(dd);
  const DecodeNode* locale = node(dd, "Locale");
  const DecodeNode* text = node(dd, "LocalizedText");
  ASSERT_TRUE(locale && text);
  EXPECT_LT(locale->start, text->start);
  EXPECT_EQ(locale->value, "1");
}

TEST(Dissector, WithoutTreeSameSummary) {
  // Turning the node list off must change neither the decoded body nor the error state.
  auto d = dissect_message(frame("HEL", 'F', hello_body()), kLimits, false);
  EXPECT_TRUE(d.nodes.empty());
  EXPECT_TRUE(d.body.has_value());
  EXPECT_FALSE(d.error.has_value());
}

}  // namespace dissect_test
