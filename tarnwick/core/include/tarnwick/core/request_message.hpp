#pragma once
// Every service request: one variant per request, each owning its structure in a
// heap cell of its own. The client builds one per request it sends; the server
// decodes one per request it receives.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "tarnwick/core/message_set_tables.hpp"
#include "tarnwick/core/tcp_types.hpp"
#include "tarnwick/types/generated/node_ids.hpp"
#include "tarnwick/types/generated/types.hpp"

namespace tarnwick_core {

class RequestMessage {
 public:
  enum class Kind : std::uint8_t {
#define TARNWICK_KIND(V, T, I, S) V,
    TARNWICK_REQUEST_MESSAGES(TARNWICK_KIND)
#undef TARNWICK_KIND
  };
  static constexpr std::size_t kCount = 39;
  static constexpr std::array<std::uint32_t, kCount> kEncodingIds = {
#define TARNWICK_ID(V, T, I, S) I,
      TARNWICK_REQUEST_MESSAGES(TARNWICK_ID)
#undef TARNWICK_ID
  };

  // Defined out of line: inline, every includer would instantiate the converting construction
  // and the move of all the message structures.
#define TARNWICK_CTOR(V, T, I, S)                                                                \
  explicit RequestMessage(tarnwick_types::T value); \
  explicit RequestMessage(std::unique_ptr<tarnwick_types::T> value);
  TARNWICK_REQUEST_MESSAGES(TARNWICK_CTOR)
#undef TARNWICK_CTOR

  RequestMessage(RequestMessage&&) noexcept = default;
  RequestMessage& operator=(RequestMessage&&) noexcept = default;

  // A boxed request structure of any of the 39 types; nullopt for anything else.
  static std::optional<RequestMessage> from_dyn(std::unique_ptr<tarnwick_types::DynEncodable> body);

  Kind kind() const { return static_cast<Kind>(storage_.index() - 1); }
  std::string_view name() const;
  // The DefaultBinary encoding id (namespace 0).
  std::uint32_t type_id() const { return kEncodingIds[static_cast<std::size_t>(kind())]; }
  tarnwick_types::ObjectId object_id() const { return static_cast<tarnwick_types::ObjectId>(type_id()); }
  // OPN for OpenSecureChannel, CLO for CloseSecureChannel, MSG otherwise.
  MessageChunkType message_type() const;
  const tarnwick_types::RequestHeader& request_header() const;
  tarnwick_types::RequestHeader& request_header();
  std::uint32_t request_handle() const { return request_header().request_handle; }

  // The request structure without its type id: exactly the bytes encode_binary writes.
  std::size_t byte_len(const tarnwick_types::EncodingContext& ctx) const { return body().byte_len(ctx); }
  tarnwick_types::EncodingResult<void> encode_binary(tarnwick_types::BinaryWriter& w,
                                                     const tarnwick_types::EncodingContext& ctx) const {
    return body().encode_binary(w, ctx);
  }
  std::size_t fields_byte_len(const tarnwick_types::EncodingContext& ctx) const { return byte_len(ctx); }
  tarnwick_types::EncodingResult<void> encode_fields(tarnwick_types::BinaryWriter& w,
                                                     const tarnwick_types::EncodingContext& ctx) const {
    return encode_binary(w, ctx);
  }

  const tarnwick_types::Structure& body() const;
  template <class T>
  const T* get_if() const {
    auto* p = std::get_if<std::unique_ptr<T>>(&storage_);
    return p ? p->get() : nullptr;
  }
  template <class T>
  T* get_if() {
    auto* p = std::get_if<std::unique_ptr<T>>(&storage_);
    return p ? p->get() : nullptr;
  }
  std::unique_ptr<tarnwick_types::DynEncodable> into_dyn() &&;

  std::string debug_text(bool multiline = false) const;
  void fmt_debug(tarnwick_types::DebugWriter& w) const;

 private:
  using Storage = std::variant<std::monostate
#define TARNWICK_ALT(V, T, I, S) , std::unique_ptr<tarnwick_types::T>
                               TARNWICK_REQUEST_MESSAGES(TARNWICK_ALT)
#undef TARNWICK_ALT
                               >;
  Storage storage_;
};

// Decodes a request body (the stream stands after its encoding NodeId) by the
// encoding id; any id outside the 39 fails with "decoding unsupported for object id {}".
tarnwick_types::EncodingResult<RequestMessage> decode_request_message(tarnwick_types::BinaryReader& r,
                                                                      tarnwick_types::ObjectId object_id,
                                                                      const tarnwick_types::EncodingContext& ctx);

// The header of a request the client is about to send: a copy of the session's
// authentication token, now plus the client clock offset (on the server's clock),
// the given handle, no diagnostics, no audit entry, the timeout hint in ms.
tarnwick_types::RequestHeader make_request_header(const tarnwick_types::NodeId& authentication_token,
                                                  std::chrono::nanoseconds clock_offset, std::uint32_t request_handle,
                                                  std::uint32_t timeout_hint_ms);

}  // namespace tarnwick_core
