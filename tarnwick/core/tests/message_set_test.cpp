/*
 * Checks that the request and response sets encode, decode and box their messages without losing
 * the kind, the fields or the request handle. A message is written as its type id followed by its
 * fields, then read back in the same order: the id is turned into an object id, and that id picks
 * the structure to decode. List macros run the same checks over every row of a set, while separate
 * tests cover foreign ids, decoding failures and the request header builder. The position of a row
 * in its list doubles as its expected kind number and as part of its request handle.
 */
#include <gtest/gtest.h>

#include <set>

#include "tarnwick/core/chunker.hpp"
#include "tarnwick/core/request_message.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/core/send_buffer.hpp"

namespace tarnwick_core {
namespace {

using namespace tarnwick_types;
using Bytes = std::vector<std::uint8_t>;

template <class M>
Bytes encode_body(const M& message, const EncodingContext& ctx) {
  // The type id must come first, because decode_body reads it before anything else. The writer
  // sits in an inner scope, so it is gone before the buffer it refers to is returned.
  Bytes out;
  {
    BinaryWriter w(out);
    encode_type_id(message.type_id(), w);
    EXPECT_TRUE(message.encode_fields(w, ctx).has_value());
  }
  return out;
}

// Reads the type id as the reassembly does, then decodes with the message set.
template <class Decode>
auto decode_body(const Bytes& body, const EncodingContext& ctx, Decode decode) {
  // One reader serves both steps: reading the type id leaves it at the first field, which is where
  // the decode callback carries on.
  BinaryReader r(body);
  auto type_id = NodeId::decode_binary(r, ctx);
  EXPECT_TRUE(type_id.has_value());
  auto object_id = Chunker::check_message_id(*type_id);
  EXPECT_TRUE(object_id.has_value());
  return decode(r, *object_id, ctx);
}

// The checks every variant of a set shares, kept out of the per-structure templates below so the
// compiler meets them once rather than once per structure. `decoded` stays empty after a fatal
// failure.
void round_trip_response(const ResponseMessage& message, const char* name, std::uint32_t id, std::size_t index,
                         const EncodingContext& ctx, std::optional<ResponseMessage>& decoded) {
  // The ASSERT macros return from the function without a value and so need a void one; that is why
  // the result leaves through `decoded`. The kind's number must equal the row's position in the
  // list macro, so reordering one without the other fails here.
  EXPECT_EQ(static_cast<std::size_t>(message.kind()), index);
  EXPECT_EQ(message.type_id(), id);
  EXPECT_EQ(message.name(), name);
  EXPECT_EQ(message.request_handle(), 1000 + index);
  // A response's byte_len covers the whole encoding, the type id included. For a request the id's
  // 4 bytes come on top, as round_trip_request shows.
  EXPECT_EQ(message.byte_len(ctx), encode_body(message, ctx).size());
  auto back = decode_body(encode_body(message, ctx), ctx,
                          [](auto& r, ObjectId oid, auto& c) { return decode_response_message(r, oid, c); });
  ASSERT_TRUE(back.has_value()) << back.error().fmt_text();
  EXPECT_EQ(back->kind(), message.kind());
  EXPECT_EQ(back->object_id(), message.object_id());
  decoded.emplace(std::move(*back));
}

// Same checks as for a response, with two differences: handles start at 500, and byte_len leaves
// out the type id.
void round_trip_request(const RequestMessage& message, const char* name, std::uint32_t id, std::size_t index,
                        const EncodingContext& ctx, std::optional<RequestMessage>& decoded) {
  EXPECT_EQ(static_cast<std::size_t>(message.kind()), index);
  EXPECT_EQ(message.type_id(), id);
  EXPECT_EQ(message.name(), name);
  EXPECT_EQ(message.request_handle(), 500 + index);
  // The 4 is the type id, which encode_body writes ahead of the fields and which a request's
  // byte_len does not count.
  EXPECT_EQ(message.byte_len(ctx) + 4, encode_body(message, ctx).size());
  auto back = decode_body(encode_body(message, ctx), ctx,
                          [](auto& r, ObjectId oid, auto& c) { return decode_request_message(r, oid, c); });
  ASSERT_TRUE(back.has_value()) << back.error().fmt_text();
  EXPECT_EQ(back->kind(), message.kind());
  decoded.emplace(std::move(*back));
}

// Builds a T with a handle and a status that a default value would not have, so a header lost on
// the way shows up in the final comparison. `make` is the set's factory for this structure, so the
// factory is tested along with the encoding.
template <class T>
void check_response_variant(const char* name, std::uint32_t id, std::size_t index, ResponseMessage (*make)(T),
                            const EncodingContext& ctx) {
  SCOPED_TRACE(name);
  T value;
  value.response_header.request_handle = 1000 + static_cast<std::uint32_t>(index);
  value.response_header.service_result = StatusCode::BadNodeIdUnknown;
  std::optional<ResponseMessage> decoded;
  round_trip_response(make(value), name, id, index, ctx, decoded);
  // An empty result means that the helper has already recorded a fatal failure, so there is
  // nothing to compare.
  if (!decoded) return;
  ASSERT_NE(decoded->get_if<T>(), nullptr);
  EXPECT_TRUE(*decoded->get_if<T>() == value);
}

// Builds a T with a full request header and wraps it through the RequestMessage constructor, where
// the response check goes through a named factory.
template <class T>
void check_request_variant(const char* name, std::uint32_t id, std::size_t index, const EncodingContext& ctx) {
  SCOPED_TRACE(name);
  T value;
  value.request_header = make_request_header(NodeId(1, "token"), std::chrono::seconds(0),
                                             500 + static_cast<std::uint32_t>(index), 1500);
  std::optional<RequestMessage> decoded;
  round_trip_request(RequestMessage(value), name, id, index, ctx, decoded);
  if (!decoded) return;
  ASSERT_NE(decoded->get_if<T>(), nullptr);
  EXPECT_TRUE(*decoded->get_if<T>() == value);
}

// The tests stop at the first fatal failure, as one body holding every check would.
TEST(ResponseMessageSet, EveryVariantRoundTripsThroughItsEncodingId) {
  EncodingContext ctx;
  // A set drops duplicates, so two variants sharing an encoding id would leave it smaller than
  // kCount.
  std::set<std::uint32_t> ids;
  std::size_t index = 0;
#define TARNWICK_CHECK(V, T, I, S)                                                                     \
  check_response_variant<T>(#V, static_cast<std::uint32_t>(I), index, &ResponseMessage::from_##S, ctx); \
  if (::testing::Test::HasFatalFailure()) return;                                                     \
  ids.insert(I);                                                                                      \
  ++index;
  TARNWICK_RESPONSE_MESSAGES(TARNWICK_CHECK)
#undef TARNWICK_CHECK
  EXPECT_EQ(index, ResponseMessage::kCount);
  EXPECT_EQ(ids.size(), ResponseMessage::kCount);
}

TEST(RequestMessageSet, EveryVariantRoundTripsThroughItsEncodingId) {
  EncodingContext ctx;
  std::set<std::uint32_t> ids;
  std::size_t index = 0;
// The same row shape as for responses; S goes unused, since requests are built by constructor.
#define TARNWICK_CHECK(V, T, I, S)                                                                     \
  check_request_variant<T>(#V, static_cast<std::uint32_t>(I), index, ctx);                            \
  if (::testing::Test::HasFatalFailure()) return;                                                     \
  ids.insert(I);                                                                                      \
  ++index;
  TARNWICK_REQUEST_MESSAGES(TARNWICK_CHECK)
#undef TARNWICK_CHECK
  EXPECT_EQ(index, RequestMessage::kCount);
  EXPECT_EQ(ids.size(), RequestMessage::kCount);
}

// Opening and closing a channel have chunk types of their own; the fault and the read travel as
// plain messages. After that come ids that do not belong to the set asked.
TEST(MessageSets, MessageTypesAndForeignIds) {
  EXPECT_EQ(ResponseMessage(OpenSecureChannelResponse{}).message_type(), MessageChunkType::OpenSecureChannel);
  EXPECT_EQ(ResponseMessage(CloseSecureChannelResponse{}).message_type(), MessageChunkType::CloseSecureChannel);
  EXPECT_EQ(ResponseMessage(ServiceFault{}).message_type(), MessageChunkType::Message);
  EXPECT_EQ(RequestMessage(OpenSecureChannelRequest{}).message_type(), MessageChunkType::OpenSecureChannel);
  EXPECT_EQ(RequestMessage(CloseSecureChannelRequest{}).message_type(), MessageChunkType::CloseSecureChannel);
  EXPECT_EQ(RequestMessage(ReadRequest{}).message_type(), MessageChunkType::Message);

  EncodingContext ctx;
  // With an empty body to read from, the refusal has to come from the id alone, before any field
  // is touched.
  const Bytes nothing;
  struct Case {
    std::uint32_t id;
    bool response;
    const char* text;
  };
  const Case cases[] = {
      {631, true, "decoding unsupported for object id ReadRequest_Encoding_DefaultBinary"},
      {633, true, "decoding unsupported for object id ReadResponse_Encoding_DefaultXml"},
      {634, false, "decoding unsupported for object id ReadResponse_Encoding_DefaultBinary"},
      {630, false, "decoding unsupported for object id ReadRequest_Encoding_DefaultXml"},
  };
  for (const auto& c : cases) {
    BinaryReader r(nothing);
    // These are real object ids, so the lookup succeeds. They are refused because they name the
    // other set's message or an XML encoding.
    const auto id = *object_id_from_u32(c.id);
    auto e = c.response ? decode_response_message(r, id, ctx).error() : decode_request_message(r, id, ctx).error();
    EXPECT_EQ(e.status, StatusCode::BadDecodingError);
    EXPECT_EQ(e.context, c.text);
    // No header was read, so there is no handle to report.
    EXPECT_FALSE(e.request_handle.has_value());
  }
  // Twin shapes stay different variants.
  Bytes dmi = encode_body(ResponseMessage(DeleteMonitoredItemsResponse{}), ctx);
  Bytes ds = encode_body(ResponseMessage(DeleteSubscriptionsResponse{}), ctx);
  // With bodies of the same shape, the type id in front is what tells the two apart, so the whole
  // path through check_message_id is used.
  auto dec = [&](const Bytes& b) {
    return decode_body(b, ctx, [](auto& r, ObjectId id, auto& c) { return decode_response_message(r, id, c); });
  };
  EXPECT_EQ(dec(dmi)->kind(), ResponseMessage::Kind::DeleteMonitoredItems);
  EXPECT_EQ(dec(ds)->kind(), ResponseMessage::Kind::DeleteSubscriptions);

  // Three ways for a type id to be refused: a namespace other than 0, a string identifier, and a
  // number that is no known object id.
  EXPECT_EQ(Chunker::check_message_id(NodeId(1, 631u)).error().context, "The message id ns=1;i=631 is not an object id");
  EXPECT_FALSE(Chunker::check_message_id(NodeId(0, "ReadRequest")).has_value());
  EXPECT_FALSE(Chunker::check_message_id(NodeId(0, 4000000u)).has_value());
}

TEST(MessageSets, FailuresAfterTheHeaderCarryTheRequestHandle) {
  EncodingContext small;
  // Three nodes are encoded under the default limits and then read with a limit of 2, so the
  // failure arises in decoding, past the request header.
  small.options().max_array_length = 2;
  ReadRequest read;
  read.request_header = make_request_header(NodeId(), std::chrono::seconds(0), 42, 0);
  read.nodes_to_read = std::vector<ReadValueId>(3);
  Bytes body = encode_body(RequestMessage(read), EncodingContext());
  auto decode = [&](const Bytes& b) {
    return decode_body(b, small, [](auto& r, ObjectId id, auto& c) { return decode_request_message(r, id, c); });
  };
  auto over = decode(body);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().context, "Array length 3 exceeds decoding limit 2");
  EXPECT_EQ(over.error().request_handle, std::optional<std::uint32_t>(42));
  // Cut inside the header: no handle.
  Bytes cut(body.begin(), body.begin() + 8);
  // The 8 bytes are the 4-byte type id and the first 4 bytes of the header, which end inside the
  // timestamp, ahead of the handle.
  auto early = decode(cut);
  ASSERT_FALSE(early.has_value());
  EXPECT_FALSE(early.error().request_handle.has_value());

  // An unknown enumeration value after the header.
  OpenSecureChannelRequest opn;
  opn.request_header.request_handle = 7;
  Bytes ob = encode_body(RequestMessage(opn), EncodingContext());
  // Four 4-byte values end the body: request type, mode, the length of a nonce without bytes, and
  // lifetime. The request type therefore starts 16 bytes from the end.
  const std::size_t request_type_at = ob.size() - 4 - 4 - 4 - 4;  // lifetime, nonce, mode, request type
  // The value is little-endian, so changing its first byte from 0 to 2 makes the whole number 2.
  ob[request_type_at] = 2;
  auto bad_enum = decode(ob);
  ASSERT_FALSE(bad_enum.has_value());
  EXPECT_EQ(bad_enum.error().context, "Got unexpected value for enum SecurityTokenRequestType: 2");
  EXPECT_EQ(bad_enum.error().request_handle, std::optional<std::uint32_t>(7));

  // Booleans read any non-zero byte as true; trailing bytes are left unread.
  CloseSessionRequest close;
  Bytes cb = encode_body(RequestMessage(close), EncodingContext());
  // The boolean delete_subscriptions is the last field, so it is the last byte of the body.
  cb.back() = 2;
  cb.push_back(0xEE);
  auto closed = decode(cb);
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->get_if<CloseSessionRequest>()->delete_subscriptions);
}

// Boxing and unboxing must keep the kind, and a boxed message of the other set is refused.
TEST(MessageSets, DebugTextNamesTheVariant) {
  ServiceFault fault;
  fault.response_header.service_result = StatusCode::BadServiceUnsupported;
  ResponseMessage m(fault);
  EXPECT_TRUE(m.debug_text().starts_with("ServiceFault(ServiceFault {")) << m.debug_text();
  EXPECT_TRUE(m.is_service_fault());
  // The message gives up its content to the box, and from_dyn then takes the box over, so neither
  // m nor boxed is used again.
  auto boxed = std::move(m).into_dyn();
  ASSERT_NE(boxed, nullptr);
  auto back = ResponseMessage::from_dyn(std::move(boxed));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->kind(), ResponseMessage::Kind::ServiceFault);
  EXPECT_FALSE(RequestMessage::from_dyn(std::make_unique<ReadResponse>()).has_value());
  EXPECT_EQ(RequestMessage::from_dyn(std::make_unique<ReadRequest>())->kind(), RequestMessage::Kind::Read);
}

// A boxed body is told by its encoding id: every message of each set comes back as its own kind
// with its header, a message of the other set or a structure that is no message not at all.
TEST(MessageSets, EveryBoxedMessageComesBackAsItsKind) {
// The encoding id also serves as the request handle, which gives each row a different value to
// carry through the box. A second box of the same type is offered to the other set and must be
// refused.
#define TARNWICK_ROW(V, T, I, S)                                                         \
  {                                                                                      \
    auto body = std::make_unique<T>();                                                   \
    body->request_header.request_handle = I;                                             \
    auto back = RequestMessage::from_dyn(std::move(body));                               \
    ASSERT_TRUE(back.has_value()) << #T;                                                 \
    EXPECT_EQ(back->kind(), RequestMessage::Kind::V) << #T;                              \
    EXPECT_EQ(back->request_handle(), std::uint32_t{I}) << #T;                           \
    EXPECT_FALSE(ResponseMessage::from_dyn(std::make_unique<T>()).has_value()) << #T;    \
  }
  TARNWICK_REQUEST_MESSAGES(TARNWICK_ROW)
#undef TARNWICK_ROW
#define TARNWICK_ROW(V, T, I, S)                                                         \
  {                                                                                      \
    auto body = std::make_unique<T>();                                                   \
    body->response_header.request_handle = I;                                            \
    auto back = ResponseMessage::from_dyn(std::move(body));                              \
    ASSERT_TRUE(back.has_value()) << #T;                                                 \
    EXPECT_EQ(back->kind(), ResponseMessage::Kind::V) << #T;                             \
    EXPECT_EQ(back->response_header().request_handle, std::uint32_t{I}) << #T;           \
    EXPECT_FALSE(RequestMessage::from_dyn(std::make_unique<T>()).has_value()) << #T;     \
  }
  TARNWICK_RESPONSE_MESSAGES(TARNWICK_ROW)
#undef TARNWICK_ROW
  EXPECT_FALSE(RequestMessage::from_dyn(std::make_unique<ReadValueId>()).has_value());
  EXPECT_FALSE(ResponseMessage::from_dyn(std::make_unique<DataChangeNotification>()).has_value());
  // A null box yields an empty result and is not dereferenced.
  EXPECT_FALSE(RequestMessage::from_dyn(nullptr).has_value());
}

TEST(MakeRequestHeader, FillsTheFieldsOfARequest) {
  // Taken before the call, so the timestamp must lie at least the full 5 seconds past it. The
  // upper bound of 6 leaves one second for the call itself.
  const auto before = DateTime::now();
  auto h = make_request_header(NodeId(3, "session"), std::chrono::seconds(5), 17, 1500);
  EXPECT_EQ(h.authentication_token, NodeId(3, "session"));
  EXPECT_EQ(h.request_handle, 17u);
  EXPECT_EQ(h.timeout_hint, 1500u);
  EXPECT_EQ(h.return_diagnostics.bits, 0u);
  EXPECT_TRUE(h.audit_entry_id.is_null());
  EXPECT_TRUE(h.additional_header.body == nullptr);
  const auto ahead = h.timestamp.duration_since(before);
  EXPECT_GE(ahead, std::chrono::seconds(5));
  EXPECT_LT(ahead, std::chrono::seconds(6));
}

}  // namespace
}  // namespace tarnwick_core
