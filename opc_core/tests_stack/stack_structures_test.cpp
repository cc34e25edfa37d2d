// The schema table against the stack's generated structures, and the dissector against chunks
// whose bodies the stack's generated encoder wrote.
#include <algorithm>
#include <cctype>
#include <map>

#include <gtest/gtest.h>

#include <tarnwick/types/generated/type_table.hpp>
#include <tarnwick/types/generated/types.hpp>
#include <tarnwick/types/types.hpp>

#include "opc_core/dissect.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/schema.hpp"
#include "opc_core/writer.hpp"

namespace stack_structures_test {

namespace tt = tarnwick_types;
using opc_core::Bytes;

namespace {

std::string folded(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The stack's field kind that a schema field must have.
bool kind_matches(const opc_core::SchemaField& f, const tt::FieldDesc& d) {
  using K = tt::FieldKind;
  if (f.field_type.is_struct()) return d.kind == K::Struct && d.record && f.field_type.struct_name == d.record->name;
  if (f.hint.kind == opc_core::FieldHint::Kind::Enum && f.field_type.builtin_id == 6) return d.kind == K::Enum;
  static constexpr K kByBuiltin[25] = {K::Boolean, K::SByte, K::Byte, K::Int16, K::UInt16, K::Int32, K::UInt32,
                                       K::Int64, K::UInt64, K::Float, K::Double, K::String, K::DateTime, K::Guid,
                                       K::ByteString, K::XmlElement, K::NodeId, K::ExpandedNodeId, K::StatusCode,
                                       K::QualifiedName, K::LocalizedText, K::ExtensionObject, K::DataValue,
                                       K::Variant, K::DiagnosticInfo};
  K expected = kByBuiltin[f.field_type.builtin_id - 1];
  if (expected == K::String && d.kind == K::NumericRange) return true;  // the stack parses index ranges
  if (expected == K::UInt32 && d.kind == K::OptionSet) return d.flags && d.flags->width == 4;
  return d.kind == expected;
}

template <class T>
Bytes chunk_of(const T& record, std::uint32_t request_id) {
  tt::EncodingContext ctx;
  auto body = tt::encode_to_vec(record, ctx);
  if (!body) throw std::runtime_error("the stack could not encode the record");
  opc_core::ValueWriter w;
  (void)opc_core::encode_scalar(w, opc_core::EngineScalar{opc_core::NodeId{0, T::desc.binary_encoding_id}});
  Bytes rest;
  for (std::uint32_t v : {3u, 4u, 10u, request_id})
    for (int i = 0; i < 4; ++i) rest.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  rest.insert(rest.end(), w.buffer.begin(), w.buffer.end());
  rest.insert(rest.end(), body->begin(), body->end());
  Bytes out = {'M', 'S', 'G', 'F'};
  auto size = static_cast<std::uint32_t>(8 + rest.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Dissects, then checks that the decoded body encodes back to the stack's own bytes.
opc_core::Dissection dissect_and_compare(const Bytes& chunk) {
  auto d = opc_core::dissect_message(chunk, opc_core::DecodeLimits{}, true);
  EXPECT_FALSE(d.error) << d.error->text();
  EXPECT_EQ(d.trailing, 0u);
  if (d.body) {
    opc_core::ValueWriter w;
    auto r = opc_core::encode_structure(w, *d.body);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    std::size_t body_start = 24;  // the TypeId, in its two-byte or four-byte form
    std::size_t type_id_len = chunk[body_start] == 0x00 ? 2 : 4;
    EXPECT_EQ(w.buffer, Bytes(chunk.begin() + static_cast<long>(body_start + type_id_len), chunk.end()));
  }
  return d;
}

const opc_core::EngineScalar& field(const opc_core::Structure& s, std::string_view name) {
  const auto* v = opc_core::structure_field(s.fields, name);
  if (!v) throw std::runtime_error("no field " + std::string(name));
  return *v;
}

tt::RequestHeader request_header(std::uint32_t handle) {
  tt::RequestHeader h;
  h.timestamp = tt::DateTime::from_ticks(133536836967890000LL);
  h.request_handle = handle;
  h.timeout_hint = 10000;
  return h;
}

tt::ResponseHeader response_header(std::uint32_t handle) {
  tt::ResponseHeader h;
  h.timestamp = tt::DateTime::from_ticks(133536836967890001LL);
  h.request_handle = handle;
  return h;
}

}  // namespace

TEST(StackCrossCheck, SchemaTableMatchesTheGeneratedStructures) {
  std::map<std::string, const tt::StructDesc*, std::less<>> by_name;
  for (const auto& e : tt::generated_type_entries()) by_name.emplace(e.desc->name, e.desc);
  by_name.emplace("RequestHeader", &tt::RequestHeader::desc);
  by_name.emplace("ResponseHeader", &tt::ResponseHeader::desc);
  std::size_t checked = 0;
  for (const auto& schema : opc_core::schemas()) {
    if (schema.name == "Hello" || schema.name == "Acknowledge" || schema.name == "Error" || schema.name == "ReverseHello")
      continue;
    auto it = by_name.find(schema.name);
    ASSERT_NE(it, by_name.end()) << schema.name;
    const tt::StructDesc& desc = *it->second;
    if (schema.encoding_id) {
      EXPECT_EQ(*schema.encoding_id, desc.binary_encoding_id) << schema.name;
    }
    ASSERT_EQ(schema.fields.size(), desc.fields.size()) << schema.name;
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
      const auto& f = schema.fields[i];
      const auto& d = desc.fields[i];
      EXPECT_EQ(folded(f.name), folded(d.name)) << schema.name << "." << f.name;
      EXPECT_EQ(f.array, d.is_array()) << schema.name << "." << f.name;
      EXPECT_TRUE(kind_matches(f, d)) << schema.name << "." << f.name << " kind " << static_cast<int>(d.kind);
    }
    ++checked;
  }
  EXPECT_EQ(checked, 86u);
}

TEST(StackCrossCheck, ReadRequestAndResponse) {
  tt::ReadRequest req;
  req.request_header = request_header(77);
  req.max_age = 500;
  req.timestamps_to_return = tt::TimestampsToReturn::Both;
  req.nodes_to_read = std::vector<tt::ReadValueId>{tt::ReadValueId::from_node_id(tt::NodeId(2, "Tank.Level")),
                                                   tt::ReadValueId::from_node_id(tt::NodeId(0, 2258u))};
  auto d = dissect_and_compare(chunk_of(req, 1));
  ASSERT_TRUE(d.body);
  EXPECT_EQ(d.body_schema, "ReadRequest");
  EXPECT_EQ(std::get<double>(field(*d.body, "MaxAge")), 500.0);
  EXPECT_EQ(std::get<std::int32_t>(field(*d.body, "TimestampsToReturn")), 2);
  const auto& nodes = *std::get<opc_core::ScalarArray>(field(*d.body, "NodesToRead")).values;
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(opc_core::fmt_node_id_text(std::get<opc_core::NodeId>(field(std::get<opc_core::Structure>(nodes[0]), "NodeId"))),
            "ns=2;s=Tank.Level");
  EXPECT_EQ(std::get<std::uint32_t>(field(std::get<opc_core::Structure>(nodes[1]), "AttributeId")), 13u);

  tt::ReadResponse resp;
  resp.response_header = response_header(77);
  tt::DataValue a;
  a.value = tt::Variant(42.5);
  a.source_timestamp = tt::DateTime::from_ticks(133536836967890000LL);
  tt::DataValue b;
  b.status = tt::StatusCode(0x80340000u);
  resp.results = std::vector<tt::DataValue>{a, b};
  auto r = dissect_and_compare(chunk_of(resp, 1));
  ASSERT_TRUE(r.body);
  const auto& results = *std::get<opc_core::ScalarArray>(field(*r.body, "Results")).values;
  ASSERT_EQ(results.size(), 2u);
  const auto& first = *std::get<opc_core::Box<opc_core::DataValue>>(results[0]);
  EXPECT_EQ(std::get<double>(*first.value->scalar()), 42.5);
  EXPECT_EQ(first.source_timestamp->ticks, 133536836967890000LL);
  EXPECT_EQ(std::get<opc_core::Box<opc_core::DataValue>>(results[1])->status->code, 0x80340000u);
}

TEST(StackCrossCheck, CreateSessionRequest) {
  tt::CreateSessionRequest req;
  req.request_header = request_header(2);
  req.client_description.application_uri = tt::UAString("urn:lumvar:client");
  req.client_description.application_name = tt::LocalizedText{tt::UAString("en"), tt::UAString("OPC Lumvar")};
  req.client_description.application_type = tt::ApplicationType::Client;
  req.endpoint_url = tt::UAString("opc.tcp://localhost:4840");
  req.session_name = tt::UAString("lumvar-1");
  req.client_nonce = tt::ByteString(std::vector<std::uint8_t>(32, 7));
  req.requested_session_timeout = 60000;
  auto d = dissect_and_compare(chunk_of(req, 2));
  ASSERT_TRUE(d.body);
  const auto& app = std::get<opc_core::Structure>(field(*d.body, "ClientDescription"));
  EXPECT_EQ(std::get<std::optional<std::string>>(field(app, "ApplicationUri")), "urn:lumvar:client");
  EXPECT_EQ(std::get<std::int32_t>(field(app, "ApplicationType")), 1);
  EXPECT_EQ(std::get<std::optional<std::string>>(field(*d.body, "SessionName")), "lumvar-1");
  EXPECT_EQ(std::get<std::optional<Bytes>>(field(*d.body, "ClientNonce"))->size(), 32u);
  EXPECT_EQ(std::get<double>(field(*d.body, "RequestedSessionTimeout")), 60000.0);
}

TEST(StackCrossCheck, PublishResponse) {
  tt::DataChangeNotification dcn;
  std::vector<tt::MonitoredItemNotification> items;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    tt::MonitoredItemNotification n;
    n.client_handle = i;
    n.value.value = tt::Variant(1.5 * i);
    n.value.source_timestamp = tt::DateTime::from_ticks(133536836967890000LL + i);
    items.push_back(n);
  }
  dcn.monitored_items = items;
  tt::PublishResponse resp;
  resp.response_header = response_header(9);
  resp.subscription_id = 5;
  resp.available_sequence_numbers = std::vector<std::uint32_t>{3};
  resp.notification_message.sequence_number = 3;
  resp.notification_message.publish_time = tt::DateTime::from_ticks(133536836967890000LL);
  resp.notification_message.notification_data = std::vector<tt::ExtensionObject>{tt::ExtensionObject::from(dcn)};
  auto d = dissect_and_compare(chunk_of(resp, 3));
  ASSERT_TRUE(d.body);
  EXPECT_EQ(std::get<std::uint32_t>(field(*d.body, "SubscriptionId")), 5u);
  const auto& msg = std::get<opc_core::Structure>(field(*d.body, "NotificationMessage"));
  const auto& data = *std::get<opc_core::ScalarArray>(field(msg, "NotificationData")).values;
  ASSERT_EQ(data.size(), 1u);
  const auto& body = std::get<opc_core::Structure>(std::get<opc_core::Box<opc_core::ExtensionObject>>(data[0])->body);
  const auto& monitored = *std::get<opc_core::ScalarArray>(field(body, "MonitoredItems")).values;
  ASSERT_EQ(monitored.size(), 3u);
  const auto& third = std::get<opc_core::Structure>(monitored[2]);
  EXPECT_EQ(std::get<std::uint32_t>(field(third, "ClientHandle")), 3u);
  EXPECT_EQ(std::get<double>(*std::get<opc_core::Box<opc_core::DataValue>>(field(third, "Value"))->value->scalar()), 4.5);
}

TEST(StackCrossCheck, ActivateSessionPasswordIsLocated) {
  tt::UserNameIdentityToken token;
  token.policy_id = tt::UAString("username");
  token.user_name = tt::UAString("operator");
  token.password = tt::ByteString(std::vector<std::uint8_t>{'s', 'e', 'c', 'r', 'e', 't', '-', 'p', 'w'});
  tt::ActivateSessionRequest req;
  req.request_header = request_header(4);
  req.locale_ids = std::vector<tt::UAString>{tt::UAString("en")};
  req.user_identity_token = tt::ExtensionObject::from(token);
  Bytes chunk = chunk_of(req, 4);
  auto d = dissect_and_compare(chunk);
  const opc_core::DecodeNode* password = nullptr;
  for (const auto& n : d.nodes)
    if (n.label == "Password") password = &n;
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->end - password->start, 13u);
  EXPECT_EQ(std::string(chunk.begin() + static_cast<long>(password->start) + 4, chunk.begin() + static_cast<long>(password->end)),
            "secret-pw");
}

}  // namespace stack_structures_test
