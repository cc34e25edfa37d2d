#pragma once
// Service messages cut into MSG chunks the way the tap sees them: a 24-byte chunk
// header in front of each piece of the encoded body.

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/types/generated/types.hpp"

namespace opc_engine::tap_chunks {

namespace tt = tarnwick_types;
using Bytes = std::vector<std::uint8_t>;

inline void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The body of a service message: its encoding id and the encoded structure.
inline Bytes encode_body(std::uint32_t encoding_id, const tt::DynEncodable& message) {
  Bytes out;
  tt::EncodingContext ctx;
  {
    tt::BinaryWriter w(out);
    EXPECT_TRUE(tt::NodeId(0, encoding_id).encode_binary(w, ctx).has_value());
    EXPECT_TRUE(message.encode_binary(w, ctx).has_value());
  }
  return out;
}

inline Bytes activate_body(tt::ExtensionObject token) {
  tt::ActivateSessionRequest r;
  r.request_header.request_handle = 7;
  r.user_identity_token = std::move(token);
  return encode_body(467, r);
}

inline tt::ExtensionObject user_name_token(std::string_view password, std::string_view algorithm = {}) {
  tt::UserNameIdentityToken t;
  t.policy_id = tt::UAString("username");
  t.user_name = tt::UAString("operator");
  t.password = tt::ByteString::from_text(password);
  t.encryption_algorithm = algorithm.empty() ? tt::UAString() : tt::UAString(algorithm);
  return tt::ExtensionObject::from(std::move(t));
}

// One chunk of message type `kind` ("MSG", "OPN") with the 24-byte header in front of `piece`.
inline Bytes chunk(char type, std::uint32_t request_id, std::span<const std::uint8_t> piece,
                   std::string_view kind = "MSG") {
  Bytes b(24, 0);
  std::copy(kind.begin(), kind.begin() + 3, b.begin());
  b[3] = static_cast<std::uint8_t>(type);
  put_u32(b, 4, static_cast<std::uint32_t>(24 + piece.size()));
  put_u32(b, 8, 1);
  put_u32(b, 12, 1);
  put_u32(b, 16, 100 + request_id);
  put_u32(b, 20, request_id);
  b.insert(b.end(), piece.begin(), piece.end());
  return b;
}

// The body split into `n` chunks of one request (the last one final).
inline std::vector<Bytes> split(const Bytes& body, std::size_t n, std::uint32_t request_id) {
  std::vector<Bytes> out;
  std::size_t step = (body.size() + n - 1) / n;
  for (std::size_t i = 0; i < n; ++i) {
    auto from = std::min(body.size(), i * step);
    auto to = i + 1 == n ? body.size() : std::min(body.size(), from + step);
    out.push_back(chunk(i + 1 == n ? 'F' : 'C', request_id, std::span(body).subspan(from, to - from)));
  }
  return out;
}

}  // namespace opc_engine::tap_chunks
