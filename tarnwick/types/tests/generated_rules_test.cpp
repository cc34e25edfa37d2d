// The rules of the structure family on particular members: fixed lengths, enumeration refusals,
// flag-set masking, the request handle of failed requests and responses, Argument's value-rank
// rules, type names, twins, debug texts and secret redaction.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/history_read_details.hpp"
#include "tarnwick/types/structs/helpers.hpp"
#include "tarnwick/types/structs/loader.hpp"

namespace tarnwick_types::generated_rules_test {
namespace {

// Takes plain ints so that byte lists need no casts. Each value is cut to its low 8 bits.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> b) {
  std::vector<std::uint8_t> out;
  for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// Returns a value, so it cannot use ASSERT: a failed encoding is recorded by EXPECT and an empty
// vector comes back. Tests that want a refusal call encode_to_vec() directly instead.
template <class T>
std::vector<std::uint8_t> encode(const T& v, const EncodingContext& ctx = EncodingContext()) {
  auto out = encode_to_vec(v, ctx);
  EXPECT_TRUE(out) << out.error().fmt_text();
  return out ? std::vector<std::uint8_t>(out->begin(), out->end()) : std::vector<std::uint8_t>{};
}

template <class T>
EncodingResult<T> decode(const std::vector<std::uint8_t>& b, const EncodingContext& ctx = EncodingContext()) {
  return decode_from<T>(b, ctx);
}

// Holds the computed length and the bytes really written to the same constant, so the two cannot
// drift apart together unnoticed.
template <class T>
void expect_length(const T& v, std::size_t n) {
  EncodingContext ctx;
  EXPECT_EQ(v.byte_len(ctx), n) << T::desc.name;
  EXPECT_EQ(encode(v, ctx).size(), n) << T::desc.name;
}

void append(std::vector<std::uint8_t>& out, std::initializer_list<int> b) {
  for (int x : b) out.push_back(static_cast<std::uint8_t>(x));
}

// Pins the sizes of default records, where a null string or array takes 4 bytes, a null NodeId 2
// and an empty LocalizedText 1. ThreeDFrame is six doubles, 6 * 8 = 48, and UserTokenPolicy is
// four null strings and an enumeration, 5 * 4 = 20.
TEST(GeneratedRules, FixedAndNullLengths) {
  expect_length(ChannelSecurityToken{}, 20);
  expect_length(EndpointConfiguration{}, 33);
  expect_length(AggregateFilterResult{}, 21);
  expect_length(ReadRawModifiedDetails{}, 22);
  expect_length(ServerStatusDataType{}, 53);
  expect_length(VariableAttributes{}, 36);
  expect_length(ServiceCounterDataType{}, 8);
  expect_length(ThreeDFrame{}, 48);
  expect_length(TimeZoneDataType{}, 3);
  expect_length(DecimalDataType{}, 6);
  expect_length(EndpointType{}, 16);
  expect_length(UserTokenPolicy{}, 20);
  expect_length(ApplicationDescription{}, 25);
  expect_length(EndpointDescription{}, 50);
  expect_length(ServerOnNetwork{}, 16);
  expect_length(UABinaryFileDataType{}, 25);
  expect_length(UserNameIdentityToken{}, 16);
  expect_length(UadpDataSetReaderMessageDataType{}, 56);
  expect_length(UadpWriterGroupMessageDataType{}, 24);
  expect_length(ResponseHeader{}, 24);
  // The fixed part of 276 bytes, the two-byte null session id, the 25-byte empty client
  // description and four null strings or arrays of 4 bytes each.
  expect_length(SessionDiagnosticsDataType{}, 276 + 2 + 25 + 16);
  // Both consist of a response header alone, hence the same 24 bytes as ResponseHeader above.
  expect_length(ServiceFault{}, 24);
  expect_length(CloseSessionResponse{}, 24);
}

TEST(GeneratedRules, StructureDefinitionWorkedExample) {
  StructureDefinition d;
  d.default_encoding_id = NodeId::ns0(122);
  d.base_data_type = NodeId::ns0(22);
  d.structure_type = StructureType::Structure;
  StructureField f;
  f.name = "A";
  f.data_type = NodeId::ns0(6);
  f.value_rank = -1;
  d.fields = std::vector<StructureField>{f};
  // Two NodeIds of 2 bytes, the structure type and the field count make 12 bytes. The field adds
  // 21: its name (4 + 1), an empty description (1), the data type (2), the rank (4), null
  // dimensions (4), the maximum length (4) and the optional flag (1), 33 in total.
  auto expected = bytes_of({0x00, 0x7A, 0x00, 0x16, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x41, 0x00, 0x00, 0x06,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0});
  EXPECT_EQ(encode(d), expected);
  EXPECT_EQ(d.byte_len(EncodingContext()), 33u);

  // An empty and a null field list both take a 4-byte count, 0 and -1, so the sizes agree at 12
  // while the records differ. Decoding has to keep that difference.
  StructureDefinition empty = d;
  empty.fields.emplace();
  StructureDefinition null = d;
  null.fields.reset();
  EXPECT_EQ(encode(empty).size(), 12u);
  EXPECT_EQ(encode(null).size(), 12u);
  EXPECT_NE(empty, null);
  EXPECT_EQ(*decode<StructureDefinition>(encode(null)), null);
  EXPECT_EQ(*decode<StructureDefinition>(encode(empty)), empty);

  auto bad = expected;
  // Byte 4 is the low byte of the structure type, after the two 2-byte NodeIds. The value 5 is the
  // first one past the accepted 0 to 4.
  bad[4] = 5;
  auto r = decode<StructureDefinition>(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, StatusCode::BadDecodingError);
  EXPECT_EQ(r.error().context, "Got unexpected value for enum StructureType: 5");
}

TEST(GeneratedRules, EnumerationsAcceptOnlyTheirValues) {
  struct Case {
    std::int32_t value;
    bool ok;
  };
  // ReferenceDescription: node_class follows the NodeId (00 00), the bool, an ExpandedNodeId (00 00),
  // a QualifiedName (00 00 FF FF FF FF) and an empty LocalizedText (00).
  auto reference = [](std::int32_t node_class) {
    auto b = bytes_of({0, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0});
    // Writes the value low byte first. Converting to unsigned before the shift makes -1 come out
    // as four 0xFF bytes.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(node_class) >> (8 * i)));
    append(b, {0, 0});
    return b;
  };
  // NodeClass is checked against a list of values and not as a range or a mask: 3 lies between the
  // accepted 2 and 4 and is refused, and 256 is the next power of two after the last accepted
  // value.
  for (Case c : {Case{128, true}, Case{0, true}, Case{64, true}, Case{3, false}, Case{-1, false}, Case{256, false}}) {
    auto r = decode<ReferenceDescription>(reference(c.value));
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.value;
    if (!r) {
      EXPECT_EQ(r.error().context, "Got unexpected value for enum NodeClass: " + std::to_string(c.value));
    }
  }

  EndpointType e;
  auto b = encode(e);
  for (Case c : {Case{3, true}, Case{0, true}, Case{4, false}, Case{-1, false}}) {
    // The null endpoint URL takes bytes 0 to 3, so the security mode is at 4 to 7. The upper three
    // bytes repeat the sign, which makes -1 four 0xFF bytes.
    b[4] = static_cast<std::uint8_t>(c.value);
    for (int i = 5; i < 8; ++i) b[i] = c.value < 0 ? 0xFF : 0;
    auto r = decode<EndpointType>(b);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.value;
    if (!r) {
      EXPECT_EQ(r.error().context, "Got unexpected value for enum MessageSecurityMode: " + std::to_string(c.value));
    }
  }

  // IdentityCriteriaType has no 0; HistoryUpdateType starts at 1 and defaults to its first value.
  IdentityMappingRuleType rule;
  EXPECT_EQ(rule.criteria_type, IdentityCriteriaType::UserName);
  auto rb = encode(rule);
  // The criteria type is the first field, and its accepted values fit in one byte, so clearing
  // that byte makes the whole number 0.
  rb[0] = 0;
  auto rr = decode<IdentityMappingRuleType>(rb);
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().context, "Got unexpected value for enum IdentityCriteriaType: 0");
  EXPECT_EQ(enum_desc(HistoryUpdateType::Insert).values.size(), 4u);
}

// Probes the check with every number from -2 to 300 and compares the accepted ones with the
// written list, so a missing value and a surplus one both fail. A change to an enumeration's
// values has to be repeated in its row.
TEST(GeneratedRules, EveryValidatedEnumerationAcceptsExactlyItsValues) {
  struct Row {
    const EnumDesc* desc;
    std::vector<std::int32_t> accepted;
  };
  // Both ends are included: range(1, 4) gives 1, 2, 3 and 4.
  auto range = [](std::int32_t a, std::int32_t b) {
    std::vector<std::int32_t> v;
    for (std::int32_t i = a; i <= b; ++i) v.push_back(i);
    return v;
  };
  // The value passed to enum_desc() just selects the enumeration by its type. It need not be an
  // accepted one: HistoryUpdateType{} is 0, while its row starts at 1.
  const std::vector<Row> rows = {
      {&enum_desc(ApplicationType{}), range(0, 3)},
      {&enum_desc(AxisScaleEnumeration{}), range(0, 2)},
      {&enum_desc(BrokerTransportQualityOfService{}), range(0, 4)},
      {&enum_desc(BrowseDirection{}), range(0, 3)},
      {&enum_desc(DataChangeTrigger{}), range(0, 2)},
      {&enum_desc(DataSetOrderingType{}), range(0, 2)},
      {&enum_desc(FilterOperator{}), range(0, 17)},
      {&enum_desc(HistoryUpdateType{}), range(1, 4)},
      {&enum_desc(IdentityCriteriaType{}), range(1, 9)},
      {&enum_desc(ManAddrIfSubtype{}), range(0, 3)},
      {&enum_desc(MessageSecurityMode{}), range(0, 3)},
      {&enum_desc(MonitoringMode{}), range(0, 2)},
      {&enum_desc(NodeClass{}), {0, 1, 2, 4, 8, 16, 32, 64, 128}},
      {&enum_desc(OverrideValueHandling{}), range(0, 2)},
      {&enum_desc(PerformUpdateType{}), range(1, 4)},
      {&enum_desc(SecurityTokenRequestType{}), range(0, 1)},
      {&enum_desc(ServerState{}), range(0, 7)},
      {&enum_desc(SortOrderType{}), range(0, 1)},
      {&enum_desc(StructureType{}), range(0, 4)},
      {&enum_desc(TimestampsToReturn{}), range(0, 4)},
      {&enum_desc(UserTokenType{}), range(0, 3)},
  };
  for (const Row& row : rows) {
    std::vector<std::int32_t> got;
    // The upper end goes past 256, so the power of two following NodeClass's 128 is probed as
    // well.
    for (std::int32_t v = -2; v <= 300; ++v) {
      if (enum_check(*row.desc, v)) got.push_back(v);
    }
    EXPECT_EQ(got, row.accepted) << row.desc->name;
    auto refused = enum_check(*row.desc, -1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().context, std::string("Got unexpected value for enum ") + row.desc->name + ": -1");
  }
}

// Decoding clears the bits a flag set does not know instead of failing. The 32-bit mask FF FF FF
// FF becomes 0x1FFFF for the permissions, and encoding the record again writes FF FF 01 00, so the
// dropped bits are gone for good.
TEST(GeneratedRules, FlagSetsDropUnknownBitsOnDecode) {
  auto role = bytes_of({0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  auto r = decode<RolePermissionType>(role);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->permissions.bits, 0x1FFFFu);
  EXPECT_EQ(encode(*r), bytes_of({0, 0, 0xFF, 0xFF, 0x01, 0x00}));
  // Leaves just bit 17 set, 0x20000, the first one above the known mask 0x1FFFF, so nothing
  // remains after decoding.
  role[4] = 0x02;
  role[2] = role[3] = role[5] = 0;
  EXPECT_EQ(decode<RolePermissionType>(role)->permissions.bits, 0u);

  // The mask is cut to 13 bits, and the three 16-bit numbers behind it must come through
  // unchanged.
  auto refs = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 2, 0, 3, 0});
  auto p = decode<PubSubConfigurationRefDataType>(refs);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->configuration_mask.bits, 0x1FFFu);
  EXPECT_EQ(encode(*p), bytes_of({0xFF, 0x1F, 0, 0, 1, 0, 2, 0, 3, 0}));

  // Values made in code keep every bit and print the unnamed ones.
  RolePermissionType made;
  made.permissions.bits = PermissionType::Browse | PermissionType::Read;
  EXPECT_EQ(debug_text(made.permissions), "PermissionType(Browse | Read)");
  // Named bits print by name and the rest is gathered into one hexadecimal number: 0x1 is Browse,
  // 0x10000 is AddNode, and 0x20000 has no name.
  made.permissions.bits = 0x1 | 0x10000 | 0x20000;
  EXPECT_EQ(debug_text(made.permissions), "PermissionType(Browse | AddNode | 0x20000)");
  made.permissions.bits = 0x20000;
  EXPECT_EQ(debug_text(made.permissions), "PermissionType(0x20000)");
  EXPECT_EQ(debug_text(PermissionType{}), "PermissionType(0x0)");
  EXPECT_EQ(debug_text(DataSetFieldFlags{3}), "DataSetFieldFlags(PromotedField | 0x2)");
  EXPECT_EQ(debug_text(DataSetFieldContentMask{0x41}), "DataSetFieldContentMask(StatusCode | 0x40)");
  EXPECT_EQ(debug_text(UserConfigurationMask{15}),
            "UserConfigurationMask(NoDelete | Disabled | NoChangeByUser | MustChangePassword)");
}

// The null token takes 2 bytes, the timestamp 8 and the request handle 4, so the diagnostic bits
// start at byte 14. Those 4 bytes, a null audit entry id, the timeout and an empty extension
// object (4 + 4 + 4 + 3) complete the 29.
TEST(GeneratedRules, RequestHeaderDiagnosticBits) {
  RequestHeader h;
  h.request_handle = 1;
  h.timeout_hint = 10000;
  auto b = encode(h);
  ASSERT_EQ(b.size(), 29u);
  EXPECT_EQ(h.byte_len(EncodingContext()), 29u);
  for (int i = 14; i < 18; ++i) b[i] = 0xFF;
  auto d = decode<RequestHeader>(b);
  ASSERT_TRUE(d);
  // Ten bits are known, so four 0xFF bytes decode to 0x3FF and are written back as FF 03 00 00.
  EXPECT_EQ(d->return_diagnostics.bits, 0x3FFu);
  auto again = encode(*d);
  EXPECT_EQ(again[14], 0xFF);
  EXPECT_EQ(again[15], 0x03);
  EXPECT_EQ(d->return_diagnostics.flag_text(),
            "SERVICE_LEVEL_SYMBOLIC_ID | SERVICE_LEVEL_LOCALIZED_TEXT | SERVICE_LEVEL_ADDITIONAL_INFO | "
            "SERVICE_LEVEL_LOCALIZED_INNER_STATUS_CODE | SERVICE_LEVEL_LOCALIZED_INNER_DIAGNOSTICS | "
            "OPERATIONAL_LEVEL_SYMBOLIC_ID | OPERATIONAL_LEVEL_LOCALIZED_TEXT | OPERATIONAL_LEVEL_ADDITIONAL_INFO | "
            "OPERATIONAL_LEVEL_INNER_STATUS_CODE | OPERATIONAL_LEVEL_INNER_DIAGNOSTICS");
  EXPECT_EQ(DiagnosticBits{0x401}.flag_text(), "SERVICE_LEVEL_SYMBOLIC_ID | 0x400");
  EXPECT_EQ(DiagnosticBits{}.flag_text(), "0x0");
  EXPECT_EQ(debug_text(DiagnosticBits{0x20}), "DiagnosticBits(OPERATIONAL_LEVEL_SYMBOLIC_ID)");
}

// A decoding error has to carry the request handle once the header has yielded it, whether the
// failure is later in the header, in an array count, in a plain field or in an enumeration.
TEST(GeneratedRules, FailuresAfterTheHeaderCarryTheRequestHandle) {
  RequestHeader h;
  h.request_handle = 77;
  auto header = encode(h);

  auto call = header;
  // The bytes are the count -2. A count of -1 stands for a null array, so -2 is the nearest
  // negative count that is refused.
  append(call, {0xFE, 0xFF, 0xFF, 0xFF});
  auto r = decode<CallRequest>(call);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context, "Array length is negative value and invalid");
  EXPECT_EQ(r.error().request_handle, 77u);

  // Cut inside the header's timestamp: no handle is known yet.
  std::vector<std::uint8_t> cut(header.begin(), header.begin() + 6);
  auto c = decode<CallRequest>(cut);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().status, StatusCode::BadDecodingError);
  EXPECT_FALSE(c.error().request_handle);

  // Cut inside the header after the handle: the header reports it itself.
  std::vector<std::uint8_t> late(header.begin(), header.begin() + 16);
  EXPECT_EQ(decode<CancelRequest>(late).error().request_handle, 77u);

  // A CancelRequest cut inside its last field.
  auto cancel = header;
  append(cancel, {1, 2});
  EXPECT_EQ(decode<CancelRequest>(cancel).error().request_handle, 77u);

  ResponseHeader rh;
  rh.request_handle = 9;
  // The response side uses another handle, 9, so a number carried over from the requests above
  // would be noticed.
  auto resp = encode(rh);
  append(resp, {0xFE, 0xFF, 0xFF, 0xFF});
  auto cr = decode<CallResponse>(resp);
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error().request_handle, 9u);

  // An enumeration refused after the header.
  auto read = header;
  // Eight bytes of maximum age, then the enumeration value 5, then a node count of 0.
  append(read, {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0});
  auto rr = decode<ReadRequest>(read);
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().context, "Got unexpected value for enum TimestampsToReturn: 5");
  EXPECT_EQ(rr.error().request_handle, 77u);
  // Changing the same byte to the accepted value 4 lets the request decode, which shows that the
  // enumeration alone caused the refusal.
  read[header.size() + 8] = 4;
  EXPECT_TRUE(decode<ReadRequest>(read));
}

// A null list is written as the count -1 and an empty one as 0, and the two must stay distinct
// after a round trip. The second half checks the array limit at its edge.
TEST(GeneratedRules, ArraysBooleansAndLimits) {
  DataChangeNotification null_lists;
  DataChangeNotification empty_lists;
  empty_lists.monitored_items.emplace();
  empty_lists.diagnostic_infos.emplace();
  EXPECT_EQ(encode(null_lists), bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(encode(empty_lists), bytes_of({0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(null_lists, empty_lists);
  EXPECT_EQ(*decode<DataChangeNotification>(encode(empty_lists)), empty_lists);

  // Any non-zero byte is true and is written back as 1.
  auto view = encode(ViewAttributes{});
  // The record ends with the boolean and a one-byte notifier, so the boolean is the second byte
  // from the end.
  view[view.size() - 2] = 2;
  auto v = decode<ViewAttributes>(view);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->contains_no_loops);
  EXPECT_EQ(encode(*v)[view.size() - 2], 1);

  DecodingOptions opts;
  opts.max_array_length = 10;
  EncodingContext ctx(opts);
  EnumDefinition def;
  // Ten elements equal the limit and pass, and the eleventh is refused. The limited context is
  // given to the decoder alone; encoding uses the default one.
  def.fields = std::vector<EnumField>(10);
  EXPECT_TRUE(decode<EnumDefinition>(encode(def), ctx));
  def.fields->emplace_back();
  auto r = decode<EnumDefinition>(encode(def), ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().context, "Array length 11 exceeds decoding limit 10");

  // A structure array count the data cannot hold is refused by the data, not by an allocation.
  auto huge = bytes_of({0xFF, 0xFF, 0xFF, 0x7F});
  EXPECT_FALSE(decode<EnumDefinition>(huge, EncodingContext(DecodingOptions::unlimited())));
}

// Argument ties its dimension list to its value rank. With a rank below 1 an empty list is sent
// whatever the record holds; with a positive rank the encoder wants exactly that many dimensions,
// while the decoder also accepts fewer and pads them.
TEST(GeneratedRules, ArgumentValueRank) {
  EncodingContext ctx;
  Argument a;
  a.value_rank = -1;
  auto b = encode(a);
  EXPECT_EQ(b.size(), a.byte_len(ctx));
  auto back = decode<Argument>(b);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->array_dimensions);
  EXPECT_TRUE(back->array_dimensions->empty());
  // The null list went out as an empty one and came back as such, so the decoded record is not
  // equal to the original.
  EXPECT_NE(*back, a);

  // A dimension set under rank 0 is not sent, and byte_len() must leave it out of its count too.
  a.value_rank = 0;
  a.array_dimensions = std::vector<std::uint32_t>{5};
  EXPECT_EQ(a.byte_len(ctx), encode(a).size());

  // The encoder has two refusals with different messages: a list of the wrong size, here 1 against
  // rank 2, and no list at all.
  a.value_rank = 2;
  a.array_dimensions = std::vector<std::uint32_t>{3};
  auto enc = encode_to_vec(a, ctx);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().status, StatusCode::BadEncodingError);
  EXPECT_EQ(enc.error().context, "The array dimensions 1 of the Argument should match value rank 2 and they don't");
  a.array_dimensions.reset();
  EXPECT_EQ(encode_to_vec(a, ctx).error().context,
            "The array dimensions are expected in the Argument matching value rank 2 and they aren't");

  // On the wire: rank 2 with one dimension pads; rank 1 with two dimensions fails.
  auto wire = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0});
  auto padded = decode<Argument>(wire);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded->array_dimensions, (std::vector<std::uint32_t>{3, 0}));
  auto surplus = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0});
  auto s = decode<Argument>(surplus);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().context, "The array dimensions 2 of the Argument should match value rank 1 and they don't");

  // A huge rank with a short dimension list is refused by the array limit instead of being padded.
  auto huge = bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0});
  auto h = decode<Argument>(huge);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().context, "Array length 2147483647 exceeds decoding limit 65535");
  EXPECT_EQ(Argument{}.type_name(), "tarnwick_types::argument::Argument");
}

// The module part of a name is the type name in snake case, and these are the awkward ones. Digits
// form a word of their own (x_509, details_2), and a run of capitals stays together up to the one
// that starts the next word (UABinary gives ua_binary).
TEST(GeneratedRules, TypeNamesAndTwins) {
  EXPECT_EQ(X509IdentityToken{}.type_name(), "tarnwick_types::generated::types::x_509_identity_token::X509IdentityToken");
  EXPECT_EQ(ThreeDFrame{}.type_name(), "tarnwick_types::generated::types::three_d_frame::ThreeDFrame");
  EXPECT_EQ(ReadEventDetails2{}.type_name(), "tarnwick_types::generated::types::read_event_details_2::ReadEventDetails2");
  EXPECT_EQ(UABinaryFileDataType{}.type_name(),
            "tarnwick_types::generated::types::ua_binary_file_data_type::UABinaryFileDataType");
  EXPECT_EQ(XVType{}.type_name(), "tarnwick_types::generated::types::xv_type::XVType");
  EXPECT_EQ(EUInformation{}.type_name(), "tarnwick_types::generated::types::eu_information::EUInformation");
  EXPECT_EQ(RegisterServer2Request{}.type_name(),
            "tarnwick_types::generated::types::register_server_2_request::RegisterServer2Request");
  EXPECT_EQ(ProgramDiagnostic2DataType{}.type_name(),
            "tarnwick_types::generated::types::program_diagnostic_2_data_type::ProgramDiagnostic2DataType");

  ObjectTypeAttributes ota;
  DataTypeAttributes dta;
  // Two types with identical bytes must still compare unequal through dyn_eq(), which takes the
  // concrete type into account and not just the content.
  EXPECT_EQ(encode(ota), encode(dta));
  EXPECT_FALSE(ota.dyn_eq(dta));
  EXPECT_TRUE(ota.dyn_eq(ObjectTypeAttributes{}));
  EXPECT_FALSE(CloseSessionResponse{}.dyn_eq(ServiceFault{}));
  EXPECT_TRUE(ServiceFault{}.dyn_eq(ServiceFault{}));

  // Fields compare as floating-point numbers do, so a record holding NaN differs even from its own
  // clone. Round trips checked by equality therefore need other sample values.
  Range nan;
  nan.low = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(nan.clone_box()->dyn_eq(nan));
}

// Builds the wire form by hand to show that a body is recognised under the data type id as well as
// under the encoding id, while from() writes the encoding id.
TEST(GeneratedRules, ExtensionObjectBodiesUnderEitherId) {
  EncodingContext ctx;
  auto body = encode(ReadRawModifiedDetails{});
  for (std::uint32_t id : {647u, 649u}) {
    ExtensionObject eo;
    std::vector<std::uint8_t> wire;
    {
      BinaryWriter w(wire);
      ASSERT_TRUE(NodeId::ns0(id).encode_binary(w, ctx));
      // The byte 1 announces a binary body, which is preceded by its length as a 32-bit number.
      ASSERT_TRUE(w.write<std::uint8_t>(1));
      ASSERT_TRUE(w.write<std::int32_t>(static_cast<std::int32_t>(body.size())));
      ASSERT_TRUE(w.write_all(body));
    }
    auto d = decode<ExtensionObject>(wire, ctx);
    ASSERT_TRUE(d) << d.error().fmt_text();
    EXPECT_NE(d->as<ReadRawModifiedDetails>(), nullptr) << id;
  }
  ExtensionObject token = ExtensionObject::from(AnonymousIdentityToken{});
  // 01 00 41 01 is the four-byte NodeId form with namespace 0 and id 0x0141 = 321. Then come the
  // body marker 1, the length 4 and the null policy id as the whole body.
  EXPECT_EQ(encode(token), bytes_of({0x01, 0x00, 0x41, 0x01, 0x01, 0x04, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

  BinaryReader r(body);
  auto unsupported = generated_type_loader()->load(NodeId(0, "s"), r, ctx, true, 4);
  // The loader answers in two ways. A string identifier gives a result that holds an error, while
  // a foreign namespace or an unknown number gives no result at all, as the two checks below
  // expect.
  ASSERT_TRUE(unsupported && !*unsupported);
  EXPECT_EQ(unsupported->error().context, "Unsupported encoding ID. Only numeric encoding IDs are currently supported");
  EXPECT_FALSE(generated_type_loader()->load(NodeId(2, 647u), r, ctx, true, 4));
  EXPECT_FALSE(generated_type_loader()->load(NodeId::ns0(1), r, ctx, true, 4));
}

// Fixes the whole text of a nested record, so a renamed field or another order breaks it. The
// timestamp is set from a known text to keep the output the same from run to run.
TEST(GeneratedRules, DebugTextOfAWriteResponse) {
  WriteResponse w;
  auto t = DateTime::parse_text("2024-05-06T07:08:09.123Z");
  ASSERT_TRUE(t);
  w.response_header.timestamp = *t;
  w.response_header.request_handle = 7;
  w.results = std::vector<StatusCode>{StatusCode::Good};
  EXPECT_EQ(debug_text(w),
            "WriteResponse { response_header: ResponseHeader { timestamp: DateTime { date_time: 2024-05-06T07:08:09.123Z }, "
            "request_handle: 7, service_result: Good (0), service_diagnostics: DiagnosticInfo { symbolic_id: None, "
            "namespace_uri: None, locale: None, localized_text: None, additional_info: None, inner_status_code: None, "
            "inner_diagnostic_info: None }, string_table: None, additional_header: ExtensionObject { body: None } }, "
            "results: Some([Good (0)]), diagnostic_infos: None }");
  // The second argument selects the form spread over lines, indented by four spaces per level and
  // with a comma after the last element.
  std::string multi = debug_text(w, true);
  EXPECT_NE(multi.find("    results: Some(\n        [\n            Good (0),\n        ],\n    ),\n"), std::string::npos)
      << multi;

  UserTokenPolicy p;
  p.policy_id = "Anonymous";
  EXPECT_TRUE(debug_text(p, true).starts_with(
      "UserTokenPolicy {\n    policy_id: UAString {\n        value: Some(\n            \"Anonymous\",\n"));
  ReferenceDescription ref;
  ref.node_class = NodeClass::Variable;
  EXPECT_NE(debug_text(ref).find("node_class: Variable,"), std::string::npos);
  // The first 42 characters end inside the type of the header, enough to see that the response
  // prints under its own name although a ServiceFault has the same bytes.
  EXPECT_EQ(debug_text(CloseSessionResponse{}).substr(0, 42), "CloseSessionResponse { response_header: Re");
}

// The wrapper prints the name of its choice around the structure's own text, so the name appears
// twice.
TEST(GeneratedRules, HistoryReadDetailsChoice) {
  ReadAtTimeDetails at;
  at.use_simple_bounds = true;
  const HistoryReadDetails details(at);
  EXPECT_EQ(details.name(), "ReadAtTimeDetails");
  EXPECT_EQ(debug_text(details), "ReadAtTimeDetails(" + debug_text(at) + ")");
  EXPECT_TRUE(debug_text(details).starts_with("ReadAtTimeDetails(ReadAtTimeDetails { req_times: None,"));
  EXPECT_TRUE(debug_text(details, true).starts_with("ReadAtTimeDetails(\n    ReadAtTimeDetails {\n        req_times: None,\n"))
      << debug_text(details, true);
  // The request carries the chosen structure as its body, under the structure's own encoding id.
  const auto body = details.to_extension_object();
  ASSERT_TRUE(body.as<ReadAtTimeDetails>());
  EXPECT_EQ(*body.as<ReadAtTimeDetails>(), at);
  EXPECT_EQ(HistoryReadDetails(ReadRawModifiedDetails{}).name(), "ReadRawModifiedDetails");
  EXPECT_TRUE(debug_text(HistoryReadDetails(ReadRawModifiedDetails{})).starts_with("ReadRawModifiedDetails(ReadRawModifiedDetails { "));
}

// Debug text replaces passwords, nonces and authentication tokens by a length note. The searches
// look for the raw content in the form in which a byte list or a string would print it, while
// ordinary fields such as the user name must remain readable.
TEST(GeneratedRules, SecretsPrintOnlyTheirLength) {
  UserNameIdentityToken u;
  u.user_name = "operator";
  u.password = ByteString::from_text("hunter2");
  std::string text = debug_text(u);
  EXPECT_EQ(text.find("104"), std::string::npos) << text;  // 'h'
  EXPECT_NE(text.find("password: <7 bytes redacted>"), std::string::npos) << text;
  EXPECT_NE(text.find("\"operator\""), std::string::npos);

  CreateSessionResponse s;
  // One token is an opaque byte identifier and the one further down a string identifier, so
  // redaction is checked for both forms.
  s.authentication_token = NodeId(0, ByteString({9, 9, 9, 9}));
  s.server_nonce = ByteString(std::vector<std::uint8_t>(32, 7));
  text = debug_text(s);
  EXPECT_NE(text.find("authentication_token: <"), std::string::npos) << text;
  EXPECT_NE(text.find("server_nonce: <32 bytes redacted>"), std::string::npos) << text;
  EXPECT_EQ(text.find("9, 9"), std::string::npos) << text;

  RequestHeader h;
  h.authentication_token = NodeId(1, "secret-token");
  EXPECT_EQ(debug_text(h).find("secret-token"), std::string::npos);

  // Copies and equality still cover the secrets.
  UserNameIdentityToken other = u;
  EXPECT_EQ(other, u);
  other.password = ByteString::from_text("hunter3");
  EXPECT_NE(other, u);
}

// Checks the convenience functions added to the plain structures. from_node_id() asks for
// attribute 13, the Value, without a range or a named encoding.
TEST(GeneratedRules, Helpers) {
  auto r = ReadValueId::from_node_id(NodeId(2, "Tank.Level"));
  EXPECT_EQ(r.node_id, NodeId(2, "Tank.Level"));
  EXPECT_EQ(r.attribute_id, 13u);
  EXPECT_TRUE(r.index_range.is_none());
  EXPECT_EQ(r.data_encoding, QualifiedName(0, UAString()));
  EXPECT_NE(debug_text(r).find("attribute_id: 13, index_range: None, data_encoding:"), std::string::npos)
      << debug_text(r);

  UserNameIdentityToken u;
  EXPECT_EQ(*u.plaintext_password(), "");
  u.password = ByteString::from_text("s3cret");
  EXPECT_EQ(*u.plaintext_password(), "s3cret");
  // These two bytes are not valid UTF-8, so there is no text to return and an error comes back in
  // its place.
  u.password = ByteString({0xFF, 0xFE});
  EXPECT_EQ(u.plaintext_password().error().status, StatusCode::BadSecurityChecksFailed);
  u.encryption_algorithm = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
  // The password bytes are still the invalid ones, yet the error now speaks of encryption: a named
  // algorithm is reported ahead of any trouble with the text.
  auto enc = u.plaintext_password();
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().context, "Password is encrypted");

  EXPECT_EQ(message_security_mode_from_text("SignAndEncrypt"), MessageSecurityMode::SignAndEncrypt);
  EXPECT_EQ(message_security_mode_from_text("None"), MessageSecurityMode::None);
  // The comparison is case-sensitive, and a text that matches no mode gives Invalid instead of an
  // error.
  EXPECT_EQ(message_security_mode_from_text("sign"), MessageSecurityMode::Invalid);
  EXPECT_EQ(message_security_mode_from_text(""), MessageSecurityMode::Invalid);
  EXPECT_EQ(debug_text(MessageSecurityMode::Invalid), "Invalid");
  EXPECT_EQ(debug_text(NodeClass::Unspecified), "Unspecified");
  EXPECT_EQ(debug_text(HistoryUpdateType::Insert), "Insert");
}

// A range is a typed value in the record but a string on the wire, so decoding has to parse it and
// can fail on its content.
TEST(GeneratedRules, IndexRangesTravelAsText) {
  ReadValueId r;
  r.index_range = NumericRange::range(2, 5);
  auto b = encode(r);
  auto back = decode<ReadValueId>(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->index_range, r.index_range);

  // 00 00 node id, attribute 0, then the range text, then a null-name QualifiedName.
  auto with_text = [](std::string_view text) {
    auto out = bytes_of({0, 0, 0, 0, 0, 0});
    // Writes the string length as 32 bits, low byte first. It starts at offset 6, behind the
    // 2-byte node id and the 4-byte attribute id, and that is the offset looked at further down.
    auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
    append(out, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    return out;
  };
  auto empty = decode<ReadValueId>(with_text(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->index_range.is_none());
  EXPECT_EQ(encode(*empty)[6], 0xFF);  // written back as the null string
  auto bad = decode<ReadValueId>(with_text("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, StatusCode::BadDecodingError);

  WriteRequest w;
  w.request_header.request_handle = 5;
  WriteValue v;
  v.index_range = NumericRange::index(1);
  w.nodes_to_write = std::vector<WriteValue>{v};
  auto wb = encode(w);
  auto pos = wb.size() - 2;  // the text "1" sits before the one-byte mask of the empty DataValue
  // Confirms the computed position before altering it, so a change in the layout stops here and
  // not with a misleading decoding result.
  ASSERT_EQ(wb[pos], '1');
  wb[pos] = 'x';
  auto wr = decode<WriteRequest>(wb);
  ASSERT_FALSE(wr);
  // The bad text is inside an element of the array, and the error still has to pick up the handle
  // on its way out to the request.
  EXPECT_EQ(wr.error().request_handle, 5u);
}

// Mixes plain read ids with ones that differ from the plain form in a single field, and checks
// that a request holding them together returns every one unchanged.
TEST(GeneratedRules, ReadValueIdsOfABulkReadKeepEveryField) {
  // The Value of ns=0;i=13, no range, default encoding: the whole wire form.
  EXPECT_EQ(encode(ReadValueId::from_node_id(NodeId(0, 13u))),
            bytes_of({0x00, 13, 13, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

  // Plain ones of every identifier form next to ones with a range or an encoding, in one request.
  ReadRequest request;
  request.request_header.request_handle = 9;
  request.nodes_to_read.emplace();
  for (const NodeId& id : {NodeId(0, 13u), NodeId(3, 70000u), NodeId(2, "Tank.Level"), NodeId(1, Identifier(Guid::random())),
                           NodeId(1, Identifier(ByteString({1, 2, 3})))}) {
    request.nodes_to_read->push_back(ReadValueId::from_node_id(id));
  }
  ReadValueId ranged = ReadValueId::from_node_id(NodeId(2, 5u));
  ranged.index_range = NumericRange::range(1, 4);
  ReadValueId encoded = ReadValueId::from_node_id(NodeId(2, 6u));
  encoded.data_encoding = QualifiedName(0, UAString("Default Binary"));
  ReadValueId other_attribute = ReadValueId::from_node_id(NodeId(2, 7u));
  other_attribute.attribute_id = 4;
  // The encoding name stays null and just its namespace is set, so testing the name alone would
  // mistake this one for a plain id.
  ReadValueId encoding_namespace_only = ReadValueId::from_node_id(NodeId(2, 8u));
  encoding_namespace_only.data_encoding.namespace_index = 3;
  for (const auto& v : {ranged, encoded, other_attribute, encoding_namespace_only}) request.nodes_to_read->push_back(v);

  auto bytes = encode(request);
  EXPECT_EQ(bytes.size(), request.byte_len(EncodingContext()));
  auto back = decode<ReadRequest>(bytes);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->nodes_to_read);
  EXPECT_EQ(*back->nodes_to_read, *request.nodes_to_read);
}


// Copies of the Browse tables, which the record writers do not recognise: encoding through them is
// the field table's own walk, field by field.
struct FieldTableWalk {
  // The copies point at each other, response to result and result to reference, through the
  // addresses of these members. An object copied from this one would still point into the
  // original, so it has to stay where it was built.
  StructDesc reference = ReferenceDescription::desc;
  std::vector<FieldDesc> result_fields{BrowseResult::desc.fields.begin(), BrowseResult::desc.fields.end()};
  StructDesc result = BrowseResult::desc;
  std::vector<FieldDesc> response_fields{BrowseResponse::desc.fields.begin(), BrowseResponse::desc.fields.end()};
  StructDesc response = BrowseResponse::desc;

  // Redirects the nested record pointers to the copies. Without this the walk would leave the
  // copied tables at the first nested record and return to the descriptors the writers recognise.
  FieldTableWalk() {
    for (auto& f : result_fields)
      if (f.record == &ReferenceDescription::desc) f.record = &reference;
    result.fields = result_fields;
    for (auto& f : response_fields)
      if (f.record == &BrowseResult::desc) f.record = &result;
    response.fields = response_fields;
  }
  // Supplies the expected bytes for the comparison. The writer is finished before the vector is
  // returned, so the result is complete.
  std::vector<std::uint8_t> encode(const BrowseResponse& r) const {
    std::vector<std::uint8_t> out;
    BinaryWriter w(out);
    auto e = encode_record(response, &r, w, EncodingContext());
    EXPECT_TRUE(e) << e.error().fmt_text();
    w.finish();
    return out;
  }
};

// Takes the bytes in segments of one size: a message's chunk bodies.
struct EqualSegments final : SegmentSink {
  explicit EqualSegments(std::size_t size) : size(size) {}
  std::size_t size;
  std::vector<std::vector<std::uint8_t>> filled;
  // Hands out a new buffer on each call. Growing the outer vector moves the inner vectors but not
  // their heap storage, so spans given out earlier stay valid.
  std::span<std::uint8_t> next_segment() override { return filled.emplace_back(size); }
  // The last segment is usually filled in part, so the joined bytes are cut to the length of the
  // message.
  std::vector<std::uint8_t> joined(std::size_t n) const {
    std::vector<std::uint8_t> out;
    for (const auto& f : filled) out.insert(out.end(), f.begin(), f.end());
    out.resize(n);
    return out;
  }
};

// Builds a reference with every field set, which the cases below then vary in one or a few places.
ReferenceDescription reference_to(NodeId target) {
  ReferenceDescription d;
  d.reference_type_id = NodeId::ns0(47);
  d.is_forward = true;
  d.node_id = ExpandedNodeId(std::move(target));
  d.browse_name = QualifiedName(2, UAString("Level"));
  d.display_name = LocalizedText(UAString("en"), UAString("Level"));
  d.node_class = NodeClass::Variable;
  d.type_definition = ExpandedNodeId(NodeId::ns0(63));
  return d;
}

// Compares BrowseResponse's own encoding with the plain table walk over the same response: whole,
// split into segments, and into buffers that are too short. A change to the writers must leave
// bytes, lengths and error texts as they are here.
TEST(GeneratedRules, BrowseResponsesEncodeAsTheFieldTableDoes) {
  std::vector<ReferenceDescription> refs;
  // Every identifier form, in both NodeIds and both ExpandedNodeIds.
  for (const NodeId& id : {NodeId(0, 13u), NodeId(3, 70000u), NodeId(300, 5u), NodeId(2, "Plant.Area1.Tank7.Level"),
                           NodeId(2, Identifier(UAString())), NodeId(1, Identifier(Guid::random())),
                           NodeId(1, Identifier(ByteString({1, 2, 3}))), NodeId(1, Identifier(ByteString()))}) {
    auto d = reference_to(id);
    d.reference_type_id = id;
    d.type_definition = ExpandedNodeId(id);
    refs.push_back(std::move(d));
  }
  {
    auto d = reference_to(NodeId(4, 9u));
    // The two expanded ids cover the optional parts separately: one has a URI and server index 0,
    // the other a server index and no URI.
    d.node_id = ExpandedNodeId(NodeId(0, 9u), UAString("urn:other:ns"), 0);
    d.type_definition = ExpandedNodeId(NodeId(5, "T"), UAString(), 7);
    d.is_forward = false;
    d.node_class = NodeClass::Object;
    refs.push_back(std::move(d));
  }
  {
    auto d = reference_to(NodeId(2, "Remote"));
    d.node_id = ExpandedNodeId(NodeId(2, "Remote"), UAString(""), 3);
    d.browse_name = QualifiedName(0, UAString());
    d.display_name = LocalizedText(UAString(), UAString());
    refs.push_back(std::move(d));
  }
  // Locale or text alone, empty ones, texts longer than the inline strings hold.
  for (const auto& [locale, text] : {std::pair{UAString("de"), UAString()}, std::pair{UAString(), UAString("Pumpe")},
                                     std::pair{UAString(""), UAString("")},
                                     std::pair{UAString(std::string(40, 'l')), UAString(std::string(200, 't'))}}) {
    auto d = reference_to(NodeId(2, 1u));
    d.display_name = LocalizedText(locale, text);
    refs.push_back(std::move(d));
  }
  // Longer than one step: the field table writes it.
  auto long_one = reference_to(NodeId(2, std::string(3000, 'x')));
  long_one.display_name.text = UAString(std::string(2000, 'y'));
  refs.push_back(long_one);

  std::vector<BrowseResponse> responses;
  {
    BrowseResponse r;
    r.response_header.request_handle = 4;
    // The three results hold a filled, a null and an empty reference list; the second response has
    // no result list at all.
    BrowseResult all;
    all.references = refs;
    BrowseResult none;
    none.status_code = StatusCode::BadNodeIdUnknown;
    BrowseResult empty;
    empty.references.emplace();
    empty.continuation_point = ByteString({9, 8, 7});
    r.results = std::vector<BrowseResult>{all, none, empty};
    // push_back() stores a copy, so the same variable can be changed for the next case.
    responses.push_back(r);
    r.results = std::nullopt;
    responses.push_back(r);
  }
  const FieldTableWalk walk;
  const EncodingContext ctx;
  for (const auto& response : responses) {
    const auto expected = walk.encode(response);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(encode(response), expected);
    EXPECT_EQ(response.byte_len(ctx), expected.size());
    EXPECT_EQ(response.byte_len(ctx), record_byte_len(walk.response, &response, ctx));
    auto back = decode<BrowseResponse>(expected);
    ASSERT_TRUE(back);
    // Encoding the decoded response again must give the same bytes, which shows that decoding lost
    // nothing that is on the wire.
    EXPECT_EQ(encode(*back), expected);

    // Split over chunk bodies of any size, records straddling them included.
    for (std::size_t size : {1u, 7u, 64u, 1000u}) {
      EqualSegments segments(size);
      {
        BinaryWriter w(segments);
        ASSERT_TRUE(response.encode_binary(w, ctx));
        ASSERT_TRUE(w.finish());
      }
      EXPECT_EQ(segments.joined(expected.size()), expected) << "segments of " << size;
    }
    // A buffer too short fails as the field table does, with the same bytes before it, a record cut
    // anywhere.
    for (std::size_t room = 0; room < expected.size(); room += 37) {
      // Both buffers start as zeros, so comparing them whole also shows that nothing was written
      // past the point the walk reached.
      std::vector<std::uint8_t> buffer(room), walked(room);
      // The explicit span makes this a writer of fixed size; given the vector itself, it would
      // write as the vector-backed writers above do.
      BinaryWriter w{std::span<std::uint8_t>(buffer)};
      BinaryWriter walk_w{std::span<std::uint8_t>(walked)};
      auto e = response.encode_binary(w, ctx);
      auto walk_e = encode_record(walk.response, &response, walk_w, ctx);
      ASSERT_FALSE(e) << room;
      ASSERT_FALSE(walk_e) << room;
      EXPECT_EQ(e.error().fmt_text(), walk_e.error().fmt_text()) << room;
      EXPECT_EQ(w.written(), walk_w.written()) << room;
      EXPECT_EQ(buffer, walked) << room;
    }
  }
}

}  // namespace
}  // namespace tarnwick_types::generated_rules_test
