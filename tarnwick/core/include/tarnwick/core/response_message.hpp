#pragma once
// Every service response the stack understands, plus ServiceFault: one variant per
// response, each owning its structure in a heap cell of its own, so a message is
// a variant number and a pointer whatever the response's size.

#include <array>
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

class ResponseMessage {
 public:
  enum class Kind : std::uint8_t {
#define TARNWICK_KIND(V, T, I, S) V,
    TARNWICK_RESPONSE_MESSAGES(TARNWICK_KIND)
#undef TARNWICK_KIND
  };
  static constexpr std::size_t kCount = 40;
  // DefaultBinary encoding ids, indexed by kind.
  static constexpr std::array<std::uint32_t, kCount> kEncodingIds = {
#define TARNWICK_ID(V, T, I, S) I,
      TARNWICK_RESPONSE_MESSAGES(TARNWICK_ID)
#undef TARNWICK_ID
  };

  // Takes a response structure by value (or its box) into the variant that owns it.
  // Defined out of line: inline, every includer would instantiate the converting construction
  // and the move of all the message structures.
#define TARNWICK_CTOR(V, T, I, S)                                                                 \
  explicit ResponseMessage(tarnwick_types::T value); \
  explicit ResponseMessage(std::unique_ptr<tarnwick_types::T> value); \
  static ResponseMessage from_##S(tarnwick_types::T value);
  TARNWICK_RESPONSE_MESSAGES(TARNWICK_CTOR)
#undef TARNWICK_CTOR

  ResponseMessage(ResponseMessage&&) noexcept = default;
  ResponseMessage& operator=(ResponseMessage&&) noexcept = default;

  // A boxed response structure of any of the 40 types; nullopt for anything else.
  static std::optional<ResponseMessage> from_dyn(std::unique_ptr<tarnwick_types::DynEncodable> body);

  Kind kind() const { return static_cast<Kind>(storage_.index() - 1); }
  // "OpenSecureChannel" .. "ServiceFault".
  std::string_view name() const;
  std::uint32_t type_id() const { return kEncodingIds[static_cast<std::size_t>(kind())]; }
  tarnwick_types::ObjectId object_id() const { return static_cast<tarnwick_types::ObjectId>(type_id()); }
  MessageChunkType message_type() const;
  const tarnwick_types::ResponseHeader& response_header() const;
  std::uint32_t request_handle() const { return response_header().request_handle; }
  bool is_service_fault() const { return kind() == Kind::ServiceFault; }

  // Encoding NodeId and response.
  std::size_t byte_len(const tarnwick_types::EncodingContext& ctx) const;
  tarnwick_types::EncodingResult<void> encode_binary(tarnwick_types::BinaryWriter& w,
                                                     const tarnwick_types::EncodingContext& ctx) const;
  // The response alone (what the send buffer sizes and writes after the type id).
  std::size_t fields_byte_len(const tarnwick_types::EncodingContext& ctx) const { return body().byte_len(ctx); }
  tarnwick_types::EncodingResult<void> encode_fields(tarnwick_types::BinaryWriter& w,
                                                     const tarnwick_types::EncodingContext& ctx) const {
    return body().encode_binary(w, ctx);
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
  // Gives the response structure up as a boxed body.
  std::unique_ptr<tarnwick_types::DynEncodable> into_dyn() &&;

  // "Read(ReadResponse { ... })"; the multi-line form puts the response on its own line.
  std::string debug_text(bool multiline = false) const;
  void fmt_debug(tarnwick_types::DebugWriter& w) const;

 private:
  using Storage = std::variant<std::monostate
#define TARNWICK_ALT(V, T, I, S) , std::unique_ptr<tarnwick_types::T>
                               TARNWICK_RESPONSE_MESSAGES(TARNWICK_ALT)
#undef TARNWICK_ALT
                               >;
  Storage storage_;
};

// Decodes a response body (the stream stands after its encoding NodeId) by the
// encoding id; any id outside the 40 fails with "decoding unsupported for object id {}".
tarnwick_types::EncodingResult<ResponseMessage> decode_response_message(tarnwick_types::BinaryReader& r,
                                                                        tarnwick_types::ObjectId object_id,
                                                                        const tarnwick_types::EncodingContext& ctx);

// A header for a successful answer: now, the handle, Good.
tarnwick_types::ResponseHeader response_header_good(std::uint32_t request_handle);

}  // namespace tarnwick_core
