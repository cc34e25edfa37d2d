/*
 * Wraps service requests and responses in message objects that own one typed body through a
 * variant of unique_ptrs, and builds them from wire bytes or from generic encodable objects. One
 * macro list for requests and one for responses generate the name tables, constructors and switch
 * cases, so these stay in step. Wire data goes from a decode function, which may put a memory
 * budget on the reader, through a switch on the object id to the decoder of the matching type.
 * Accessors then visit the variant to reach the body or its header.
 */
#include <typeinfo>

#include <fmt/format.h>

#include "tarnwick/core/request_message.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/core/send_buffer.hpp"
#include "tarnwick/types/debug.hpp"

namespace tarnwick_core {

using tarnwick_types::BinaryReader;
using tarnwick_types::BinaryWriter;
using tarnwick_types::DebugScope;
using tarnwick_types::DebugWriter;
using tarnwick_types::EncodingContext;
using tarnwick_types::EncodingResult;
using tarnwick_types::fail;
using tarnwick_types::ObjectId;

namespace {

// Indexed by the numeric value of kind(), so the Kind enumerators must run from zero in the order
// of this macro list; otherwise a message would print under another one's name.
constexpr std::string_view kResponseNames[] = {
#define TARNWICK_NAME(V, T, I, S) #V,
    TARNWICK_RESPONSE_MESSAGES(TARNWICK_NAME)
#undef TARNWICK_NAME
};
constexpr std::string_view kRequestNames[] = {
#define TARNWICK_NAME(V, T, I, S) #V,
    TARNWICK_REQUEST_MESSAGES(TARNWICK_NAME)
#undef TARNWICK_NAME
};

// Used for an id that has no case in the decode switches, before anything of the body is read.
Error unsupported(ObjectId id) {
  return Error::decoding(fmt::format("decoding unsupported for object id {}", tarnwick_types::object_id_name(id)));
}

// The reference returned points at the heap body the message owns, so it is valid only while the
// message keeps that body. The pointer is followed without a null check: a message built from a
// unique_ptr needs a non-null one.
template <class Storage>
const tarnwick_types::Structure& structure_of(const Storage& storage) {
  return std::visit(
      [](const auto& p) -> const tarnwick_types::Structure& {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          // Only a moved-from message has no body; nothing reaches here through the API.
          static const tarnwick_types::ServiceFault empty;
          return empty;
        } else {
          return *p;
        }
      },
      storage);
}

// A message body is told by its encoding id, one virtual call, rather than by a cast to each
// message type in turn (a send of the last type in the list paid for every cast before it). The
// types are final: the id found, one type comparison makes the cast safe.
std::uint32_t encoding_number(const tarnwick_types::ExpandedNodeId& id) {
  // Ids that name another server or spell out a namespace URI become 0, as do those that are not
  // numeric in namespace 0. Since 0 stands for no match in from_dyn, no list entry may use it as
  // its id.
  if (id.server_index != 0 || !id.namespace_uri.is_null()) return 0;
  return id.node_id.as_ns0_numeric().value_or(0);
}

// Takes the object out of body only when its dynamic type is exactly T. On a mismatch body still
// owns it, which is why release() comes after the test. body is dereferenced at once, so from_dyn
// rejects null beforehand.
template <class T>
std::unique_ptr<T> take_as(std::unique_ptr<tarnwick_types::DynEncodable>& body) {
  if (typeid(*body) != typeid(T)) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(body.release()));
}

// Prints the message name as a tuple with the body as its single entry, so the text tells the kind
// of message as well as its fields.
void wrap_debug(std::string_view name, const tarnwick_types::Structure& body, DebugWriter& w) {
  DebugScope s(w, DebugScope::Kind::Tuple, name);
  s.begin_entry();
  body.fmt_debug(w);
  s.end_entry();
}

}  // namespace

// --- responses ---

#define TARNWICK_CTOR(V, T, I, S)                                                                        \
  ResponseMessage::ResponseMessage(tarnwick_types::T value)                                              \
      : storage_(std::in_place_type<std::unique_ptr<tarnwick_types::T>>,                                 \
                 std::make_unique<tarnwick_types::T>(std::move(value))) {}                               \
  ResponseMessage::ResponseMessage(std::unique_ptr<tarnwick_types::T> value)                             \
      : storage_(std::in_place_type<std::unique_ptr<tarnwick_types::T>>, std::move(value)) {}            \
  ResponseMessage ResponseMessage::from_##S(tarnwick_types::T value) { return ResponseMessage(std::move(value)); }
// Each entry gets a constructor from a value, which is moved to the heap, one that takes over a
// unique_ptr as it is, and a named factory. The alternative is picked by type, so a type may stand
// only once in the list: std::in_place_type does not compile for a repeated one.
TARNWICK_RESPONSE_MESSAGES(TARNWICK_CTOR)
#undef TARNWICK_CTOR

std::string_view ResponseMessage::name() const { return kResponseNames[static_cast<std::size_t>(kind())]; }

// Kinds without a case here go out as Message, so a new list entry needs a change only if it has a
// chunk type of its own.
MessageChunkType ResponseMessage::message_type() const {
  switch (kind()) {
    case Kind::OpenSecureChannel: return MessageChunkType::OpenSecureChannel;
    case Kind::CloseSecureChannel: return MessageChunkType::CloseSecureChannel;
    default: return MessageChunkType::Message;
  }
}

const tarnwick_types::Structure& ResponseMessage::body() const { return structure_of(storage_); }

// The lambda is instantiated for each alternative, so a listed type without a response_header
// member stops the build here.
const tarnwick_types::ResponseHeader& ResponseMessage::response_header() const {
  return std::visit(
      [](const auto& p) -> const tarnwick_types::ResponseHeader& {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          // Static, so that the reference returned outlives the call.
          static const tarnwick_types::ResponseHeader empty;
          return empty;
        } else {
          return p->response_header;
        }
      },
      storage_);
}

// Has to count the same parts that encode_binary writes. With a type id of 4 bytes and fields of
// 60 the result is 64; a part added to one method must be added to the other.
std::size_t ResponseMessage::byte_len(const EncodingContext& ctx) const {
  return type_id_byte_len(type_id()) + fields_byte_len(ctx);
}

EncodingResult<void> ResponseMessage::encode_binary(BinaryWriter& w, const EncodingContext& ctx) const {
  // The type id goes first, because a receiver needs it to choose the body type before it can
  // decode the fields.
  encode_type_id(type_id(), w);
  return encode_fields(w, ctx);
}

// Consumes the body whatever the outcome. When the result is nullopt, a body that was passed in is
// destroyed with the parameter.
std::optional<ResponseMessage> ResponseMessage::from_dyn(std::unique_ptr<tarnwick_types::DynEncodable> body) {
  if (!body) return std::nullopt;
  const auto id = body->binary_encoding_id();
  switch (encoding_number(id)) {
#define TARNWICK_FROM(V, T, I, S)                                     \
  case I:                                                             \
    if (auto p = take_as<tarnwick_types::T>(body)) return ResponseMessage(std::move(p)); \
    break;
    // The id selects one candidate and take_as confirms it. An object that reports the id of T but
    // is of another type leaves the switch and ends in nullopt.
    TARNWICK_RESPONSE_MESSAGES(TARNWICK_FROM)
#undef TARNWICK_FROM
    default:
      break;
  }
  return std::nullopt;
}

// Leaves the variant on the same alternative with a null pointer, so body() and response_header()
// must not be called on this message afterwards.
std::unique_ptr<tarnwick_types::DynEncodable> ResponseMessage::into_dyn() && {
  return std::visit(
      [](auto& p) -> std::unique_ptr<tarnwick_types::DynEncodable> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return nullptr;
        } else {
          // p is a reference, so it needs the explicit move; the pointer is then converted to one
          // to the base type.
          return std::move(p);
        }
      },
      storage_);
}

void ResponseMessage::fmt_debug(DebugWriter& w) const { wrap_debug(name(), body(), w); }

std::string ResponseMessage::debug_text(bool multiline) const {
  std::string out;
  DebugWriter w(out, multiline);
  fmt_debug(w);
  return out;
}

namespace {
// r must stand at the first byte of the body, with the type id already read, since object_id alone
// decides which decoder runs. A decoder's error is passed on unchanged.
EncodingResult<ResponseMessage> decode_response_body(BinaryReader& r, ObjectId object_id, const EncodingContext& ctx) {
  switch (static_cast<std::uint32_t>(object_id)) {
#define TARNWICK_CASE(V, T, I, S)                                         \
  case I: {                                                               \
    auto v = tarnwick_types::T::decode_binary(r, ctx);                    \
    if (!v) return fail(std::move(v.error()));                            \
    return ResponseMessage(std::make_unique<tarnwick_types::T>(std::move(*v))); \
  }
    TARNWICK_RESPONSE_MESSAGES(TARNWICK_CASE)
#undef TARNWICK_CASE
    default:
      return fail(unsupported(object_id));
  }
}
}  // namespace

EncodingResult<ResponseMessage> decode_response_message(BinaryReader& r, ObjectId object_id,
                                                        const EncodingContext& ctx) {
  // An answer is bounded as a request is: a value of one byte on the wire can take a hundred in
  // memory, and a server may send as large an answer as the client announced.
  const std::size_t message_bytes = r.remaining();
  // message_bytes is taken before decoding because remaining() shrinks as the body is read, and
  // the error text below needs the full count.
  auto budget = tarnwick_types::DecodedSizeBudget::for_message(message_bytes, ctx.options());
  if (!budget) return decode_response_body(r, object_id, ctx);
  // The reader holds a pointer to this local budget, so it is reset before the function returns; a
  // later read through the same reader would otherwise use a dead object.
  r.set_budget(&*budget);
  auto message = decode_response_body(r, object_id, ctx);
  r.set_budget(nullptr);
  // Replaces the decoder's error only when the budget refused something. Malformed data that
  // stayed within the budget keeps its own error.
  if (!message && budget->refused) {
    return fail(Error::make(
        StatusCode::BadEncodingLimitsExceeded,
        fmt::format("The answer was refused: decoded, its {} bytes would take more than the {} bytes of memory "
                    "this client accepts for it ({} for each byte of an answer, counted as at least {} bytes)",
                    message_bytes, budget->total, ctx.options().max_decoded_size_ratio,
                    ctx.options().decoded_size_floor)));
  }
  return message;
}

// The caller passes the handle of the request being answered, which lets the client pair the two.
// Fields not set here keep their defaults.
tarnwick_types::ResponseHeader response_header_good(std::uint32_t request_handle) {
  tarnwick_types::ResponseHeader h;
  h.timestamp = tarnwick_types::DateTime::now();
  h.request_handle = request_handle;
  h.service_result = StatusCode::Good;
  return h;
}

// --- requests ---

#define TARNWICK_CTOR(V, T, I, S)                                                                        \
  RequestMessage::RequestMessage(tarnwick_types::T value)                                                \
      : storage_(std::in_place_type<std::unique_ptr<tarnwick_types::T>>,                                 \
                 std::make_unique<tarnwick_types::T>(std::move(value))) {}                               \
  RequestMessage::RequestMessage(std::unique_ptr<tarnwick_types::T> value)                               \
      : storage_(std::in_place_type<std::unique_ptr<tarnwick_types::T>>, std::move(value)) {}
// The same two constructors as for responses, without the named factories.
TARNWICK_REQUEST_MESSAGES(TARNWICK_CTOR)
#undef TARNWICK_CTOR

std::string_view RequestMessage::name() const { return kRequestNames[static_cast<std::size_t>(kind())]; }

MessageChunkType RequestMessage::message_type() const {
  switch (kind()) {
    case Kind::OpenSecureChannel: return MessageChunkType::OpenSecureChannel;
    case Kind::CloseSecureChannel: return MessageChunkType::CloseSecureChannel;
    default: return MessageChunkType::Message;
  }
}

const tarnwick_types::Structure& RequestMessage::body() const { return structure_of(storage_); }

// The const_cast only reuses the overload below, which looks up the reference and writes nothing;
// the result is const again for the caller.
const tarnwick_types::RequestHeader& RequestMessage::request_header() const {
  return const_cast<RequestMessage*>(this)->request_header();
}

tarnwick_types::RequestHeader& RequestMessage::request_header() {
  return std::visit(
      [](auto& p) -> tarnwick_types::RequestHeader& {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          // Not const, because callers may write through the result. It is one object for the
          // whole program, so a value written to it would still be there at the next fallback.
          static tarnwick_types::RequestHeader empty;
          return empty;
        } else {
          return p->request_header;
        }
      },
      storage_);
}

// Follows the ownership rule of ResponseMessage::from_dyn, but matches against the request list
// only.
std::optional<RequestMessage> RequestMessage::from_dyn(std::unique_ptr<tarnwick_types::DynEncodable> body) {
  if (!body) return std::nullopt;
  const auto id = body->binary_encoding_id();
  switch (encoding_number(id)) {
#define TARNWICK_FROM(V, T, I, S)                                     \
  case I:                                                             \
    if (auto p = take_as<tarnwick_types::T>(body)) return RequestMessage(std::move(p)); \
    break;
    TARNWICK_REQUEST_MESSAGES(TARNWICK_FROM)
#undef TARNWICK_FROM
    default:
      break;
  }
  return std::nullopt;
}

// As with responses, the message must not be asked for its body or header after this call.
std::unique_ptr<tarnwick_types::DynEncodable> RequestMessage::into_dyn() && {
  return std::visit(
      [](auto& p) -> std::unique_ptr<tarnwick_types::DynEncodable> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return nullptr;
        } else {
          return std::move(p);
        }
      },
      storage_);
}

void RequestMessage::fmt_debug(DebugWriter& w) const { wrap_debug(name(), body(), w); }

std::string RequestMessage::debug_text(bool multiline) const {
  std::string out;
  DebugWriter w(out, multiline);
  fmt_debug(w);
  return out;
}

namespace {
EncodingResult<RequestMessage> decode_request_body(BinaryReader& r, ObjectId object_id, const EncodingContext& ctx) {
  switch (static_cast<std::uint32_t>(object_id)) {
#define TARNWICK_CASE(V, T, I, S)                                        \
  case I: {                                                              \
    auto v = tarnwick_types::T::decode_binary(r, ctx);                   \
    if (!v) return fail(std::move(v.error()));                           \
    return RequestMessage(std::make_unique<tarnwick_types::T>(std::move(*v))); \
  }
    TARNWICK_REQUEST_MESSAGES(TARNWICK_CASE)
#undef TARNWICK_CASE
    default:
      return fail(unsupported(object_id));
  }
}
}  // namespace

EncodingResult<RequestMessage> decode_request_message(BinaryReader& r, ObjectId object_id,
                                                      const EncodingContext& ctx) {
  // What a request makes in memory is bounded by its bytes, where the options set a ratio: a
  // value of one byte on the wire can take a hundred once decoded.
  auto budget = tarnwick_types::DecodedSizeBudget::for_message(r.remaining(), ctx.options());
  if (!budget) return decode_request_body(r, object_id, ctx);
  r.set_budget(&*budget);
  auto message = decode_request_body(r, object_id, ctx);
  r.set_budget(nullptr);
  // Unlike in decode_response_message, a refusal by the budget is not reworded: the caller gets
  // the decoder's error.
  return message;
}

tarnwick_types::RequestHeader make_request_header(const tarnwick_types::NodeId& authentication_token,
                                                  std::chrono::nanoseconds clock_offset, std::uint32_t request_handle,
                                                  std::uint32_t timeout_hint_ms) {
  tarnwick_types::RequestHeader h;
  h.authentication_token = authentication_token;
  // The offset is added to the local clock: at 12:00:00 local time an offset of 3 s gives
  // 12:00:03, and a negative one moves the timestamp back.
  h.timestamp = tarnwick_types::DateTime::now().add_duration(clock_offset);
  h.request_handle = request_handle;
  // No bit set means that the request asks for no diagnostics.
  h.return_diagnostics = tarnwick_types::DiagnosticBits{0};
  h.audit_entry_id = tarnwick_types::UAString::null();
  h.timeout_hint = timeout_hint_ms;
  return h;
}

}  // namespace tarnwick_core
