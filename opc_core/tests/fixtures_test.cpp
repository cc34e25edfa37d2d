// Messages encoded independently of this library (by hand, from the standard's binary
// encoding) dissect to the values they were built with.
#include <gtest/gtest.h>

#include "opc_core/dissect.hpp"
#include "opc_core/node_id_text.hpp"

namespace fixtures_test {

using namespace opc_core;

namespace {

// read_request: 122 bytes
constexpr const char* kReadRequest =
    "4D5347467A00000007000000010000006500000001000000010077020000507CE6B30B6BDA014D00000000000000FFFF"
    "FFFF102700000000000000000000407F4002000000020000000302000A00000054616E6B2E4C6576656C0D000000FFFF"
    "FFFF0000FFFFFFFF0100D2080D000000FFFFFFFF0000FFFFFFFF"
    ;
// read_response: 91 bytes
constexpr const char* kReadResponse =
    "4D5347465B0000000700000001000000650000000100000001007A02517CE6B30B6BDA014D0000000000000000FFFFFF"
    "FF000000020000000D0B0000000000404540507CE6B30B6BDA01557CE6B30B6BDA01020000348000000000"
    ;
// create_session_request: 225 bytes
constexpr const char* kCreateSessionRequest =
    "4D534746E1000000070000000100000066000000020000000100CD010000507CE6B30B6BDA010200000000000000FFFF"
    "FFFF102700000000001100000075726E3A6C756D7661723A636C69656E740A00000075726E3A6C756D76617203020000"
    "00656E0A0000004F5043204C756D76617201000000FFFFFFFFFFFFFFFF00000000FFFFFFFF180000006F70632E746370"
    "3A2F2F6C6F63616C686F73743A34383430080000006C756D7661722D3120000000000102030405060708090A0B0C0D0E"
    "0F101112131415161718191A1B1C1D1E1FFFFFFFFF00000000004CED4000000000"
    ;
// publish_response: 134 bytes
constexpr const char* kPublishResponse =
    "4D534746860000000700000001000000670000000300000001003D03517CE6B30B6BDA01090000000000000000FFFFFF"
    "FF0000000500000001000000030000000003000000507CE6B30B6BDA010100000001002B030124000000020000000100"
    "0000010B000000000000F83F020000000306F9FFFFFF00000040000000000000000000000000"
    ;
// activate_session_request: 137 bytes
constexpr const char* kActivateSessionRequest =
    "4D53474689000000070000000100000068000000040000000100D3010000507CE6B30B6BDA010300000000000000FFFF"
    "FFFF10270000000000FFFFFFFFFFFFFFFF000000000100000002000000656E0100440101290000000800000075736572"
    "6E616D65080000006F70657261746F72090000007365637265742D7077FFFFFFFFFFFFFFFFFFFFFFFF"
    ;

// Reads two hex digits per byte; a single digit left at the end would be dropped.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Every fixture must decode without error and be used up to its last byte. EXPECT is used because
// ASSERT macros cannot return from a function with a result. The text after << is evaluated only
// on failure, so error is dereferenced only when it is set.
Dissection dissect(const char* hex) {
  auto d = dissect_message(from_hex(hex), DecodeLimits{}, true);
  EXPECT_FALSE(d.error) << d.error->text();
  EXPECT_EQ(d.trailing, 0u);
  return d;
}

// Turns a missing field into an exception, which fails the test with the field's name instead of
// dereferencing null. The reference points into s, so the Dissection must stay alive while it is
// used.
const EngineScalar& at(const Structure& s, std::string_view name) {
  const EngineScalar* v = structure_field(s.fields, name);
  if (!v) throw std::runtime_error("no field " + std::string(name));
  return *v;
}
const Structure& sub(const Structure& s, std::string_view name) { return std::get<Structure>(at(s, name)); }
// Works for a present array, even an empty one; a null array has no vector to dereference.
const std::vector<EngineScalar>& items(const Structure& s, std::string_view name) {
  return *std::get<ScalarArray>(at(s, name)).values;
}
const DataValue& data_value(const EngineScalar& v) { return *std::get<Box<DataValue>>(v); }
// The DataValue must carry a Value and that Value must be a scalar, as both steps are
// dereferenced. Tests check value.has_value() directly when none is expected.
const EngineScalar& value_of(const DataValue& dv) { return *dv.value->scalar(); }

}  // namespace

TEST(IndependentFixtures, ReadRequest) {
  auto d = dissect(kReadRequest);
  EXPECT_EQ(d.body_schema, "ReadRequest");
  EXPECT_EQ(std::get<SymmetricSecurityHeader>(*d.security_header).secure_channel_id, 7u);
  EXPECT_EQ(d.sequence_header->request_id, 1u);
  const auto& b = *d.body;
  EXPECT_EQ(std::get<std::uint32_t>(at(sub(b, "RequestHeader"), "RequestHandle")), 77u);
  // DateTime counts 100 ns ticks from 1601. The eight bytes 50 7C E6 B3 0B 6B DA 01 are read
  // little-endian, as 0x01DA6B0BB3E67C50.
  EXPECT_EQ(std::get<DateTime>(at(sub(b, "RequestHeader"), "Timestamp")).ticks, 133536836967890000LL);
  EXPECT_EQ(std::get<double>(at(b, "MaxAge")), 500.0);
  EXPECT_EQ(std::get<std::int32_t>(at(b, "TimestampsToReturn")), 2);
  const auto& nodes = items(b, "NodesToRead");
  ASSERT_EQ(nodes.size(), 2u);
  // The two ids use different encodings. The first starts with 03, the string form, then namespace
  // 2 and a length of 10; the second is the four-byte form 01 00 D2 08, where 0x08D2 is 2258.
  EXPECT_EQ(fmt_node_id_text(std::get<NodeId>(at(std::get<Structure>(nodes[0]), "NodeId"))), "ns=2;s=Tank.Level");
  EXPECT_EQ(fmt_node_id_text(std::get<NodeId>(at(std::get<Structure>(nodes[1]), "NodeId"))), "i=2258");
  EXPECT_EQ(std::get<std::uint32_t>(at(std::get<Structure>(nodes[1]), "AttributeId")), 13u);
}

TEST(IndependentFixtures, ReadResponse) {
  auto d = dissect(kReadResponse);
  const auto& results = items(*d.body, "Results");
  ASSERT_EQ(results.size(), 2u);
  const auto& first = data_value(results[0]);
  // The result starts with 0D, meaning Value and both timestamps, then 0B for Double. Bit 0x02 is
  // clear, so status must stay unset instead of being filled in as Good.
  EXPECT_EQ(std::get<double>(value_of(first)), 42.5);
  EXPECT_FALSE(first.status.has_value());
  EXPECT_EQ(first.source_timestamp->ticks, 133536836967890000LL);
  // The server timestamp's first byte is 55 where the source has 50, five ticks more, so
  // exchanging the two would be noticed.
  EXPECT_EQ(first.server_timestamp->ticks, 133536836967890005LL);
  const auto& second = data_value(results[1]);
  // Mask 02 announces only a status, so the Value has to be absent, not zero.
  EXPECT_FALSE(second.value.has_value());
  EXPECT_EQ(second.status->code, 0x80340000u);
  // The count on the wire is 0, not -1, so the array is present and items() may dereference it.
  EXPECT_TRUE(items(*d.body, "DiagnosticInfos").empty());
}

TEST(IndependentFixtures, CreateSessionRequest) {
  auto d = dissect(kCreateSessionRequest);
  const auto& b = *d.body;
  const auto& app = sub(b, "ClientDescription");
  EXPECT_EQ(std::get<std::optional<std::string>>(at(app, "ApplicationUri")), "urn:lumvar:client");
  EXPECT_EQ(std::get<LocalizedText>(at(app, "ApplicationName")).text, "OPC Lumvar");
  EXPECT_EQ(std::get<std::int32_t>(at(app, "ApplicationType")), 1);
  // The length is FF FF FF FF, or -1, so the result must be an optional without a value rather
  // than an empty string. ClientCertificate below follows the same rule for bytes.
  EXPECT_FALSE(std::get<std::optional<std::string>>(at(b, "ServerUri")).has_value());
  EXPECT_EQ(std::get<std::optional<std::string>>(at(b, "EndpointUrl")), "opc.tcp://localhost:4840");
  EXPECT_EQ(std::get<std::optional<std::string>>(at(b, "SessionName")), "lumvar-1");
  // The nonce's length prefix is 20 00 00 00, which is 32.
  EXPECT_EQ(std::get<std::optional<Bytes>>(at(b, "ClientNonce"))->size(), 32u);
  EXPECT_FALSE(std::get<std::optional<Bytes>>(at(b, "ClientCertificate")).has_value());
  EXPECT_EQ(std::get<double>(at(b, "RequestedSessionTimeout")), 60000.0);
}

TEST(IndependentFixtures, PublishResponse) {
  auto d = dissect(kPublishResponse);
  const auto& b = *d.body;
  EXPECT_EQ(std::get<std::uint32_t>(at(b, "SubscriptionId")), 5u);
  EXPECT_EQ(std::get<std::uint32_t>(items(b, "AvailableSequenceNumbers")[0]), 3u);
  const auto& msg = sub(b, "NotificationMessage");
  EXPECT_EQ(std::get<std::uint32_t>(at(msg, "SequenceNumber")), 3u);
  const auto& data = items(msg, "NotificationData");
  ASSERT_EQ(data.size(), 1u);
  const auto& eo = *std::get<Box<ExtensionObject>>(data[0]);
  // The id bytes 01 00 2B 03 are the four-byte form with 0x032B, or 811. The decoder knows this
  // type, so the body comes out as a Structure and not as raw bytes.
  EXPECT_EQ(eo.type_id, (NodeId{0, std::uint32_t{811}}));
  const auto& dcn = std::get<Structure>(eo.body);
  EXPECT_EQ(dcn.type_name, "DataChangeNotification");
  const auto& monitored = items(dcn, "MonitoredItems");
  ASSERT_EQ(monitored.size(), 2u);
  EXPECT_EQ(std::get<std::uint32_t>(at(std::get<Structure>(monitored[0]), "ClientHandle")), 1u);
  // The value passes through several layers: the array element is a Structure, its Value field a
  // boxed DataValue, and that in turn holds the Variant with the Double.
  EXPECT_EQ(std::get<double>(value_of(data_value(at(std::get<Structure>(monitored[0]), "Value")))), 1.5);
  const auto& second = data_value(at(std::get<Structure>(monitored[1]), "Value"));
  // F9 FF FF FF is -7 in two's complement. Mask 03 announces a value and a status together, so a
  // status other than Good must not hide the value.
  EXPECT_EQ(std::get<std::int32_t>(value_of(second)), -7);
  EXPECT_EQ(second.status->code, 0x40000000u);
}

TEST(IndependentFixtures, ActivateSessionPasswordIsLocatedForRedaction) {
  auto d = dissect(kActivateSessionRequest);
  const auto& token = *std::get<Box<ExtensionObject>>(at(*d.body, "UserIdentityToken"));
  const auto& fields = std::get<Structure>(token.body);
  EXPECT_EQ(fields.type_name, "UserNameIdentityToken");
  EXPECT_EQ(std::get<std::optional<std::string>>(at(fields, "UserName")), "operator");
  // Nodes hold offsets into the message, so the raw bytes are decoded again to see what the
  // offsets cover.
  auto bytes = from_hex(kActivateSessionRequest);
  const DecodeNode* password = nullptr;
  // The loop does not stop at a match, so the last node labelled Password is the one checked.
  for (const auto& n : d.nodes)
    if (n.label == "Password") password = &n;
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->type_name, "ByteString");
  // The display text gives only the length, so the password's content does not appear in it.
  EXPECT_EQ(password->value, "9 bytes");
  // The node covers the length prefix and the secret itself: exactly what a redactor overwrites.
  EXPECT_EQ(password->end - password->start, 4u + 9u);
  // Skipping the 4 length bytes leaves exactly the 9 bytes of content, which shows that start and
  // end are offsets into the whole message and not into the body.
  EXPECT_EQ(std::string(bytes.begin() + static_cast<long>(password->start) + 4, bytes.begin() + static_cast<long>(password->end)),
            "secret-pw");
}

}  // namespace fixtures_test
