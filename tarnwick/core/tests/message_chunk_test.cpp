/*
 * Checks how the bytes of a chunk are split into headers and body, on buffers put together by
 * hand. Small helpers append little-endian integers and wrap an asymmetric header in a complete
 * chunk. The tests then compare the offsets, statuses and error texts that chunk_info and
 * decode_received_headers give for them.
 */
#include <gtest/gtest.h>

#include "tarnwick/core/message_chunk.hpp"

namespace tarnwick_core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v low byte first, so 124 becomes 7C 00 00 00.
void put(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The size goes in as 0 and is patched once the total is known. Just its two low bytes are set, so
// a chunk built here must stay below 65536 bytes.
Bytes opn_chunk(const AsymmetricSecurityHeader& h, std::size_t body) {
  Bytes b = {'O', 'P', 'N', 'F'};
  put(b, 0);
  put(b, 3);
  h.encode(b);
  put(b, 51);
  put(b, 52);
  b.resize(b.size() + body, 0xAA);
  b[4] = static_cast<std::uint8_t>(b.size());
  b[5] = static_cast<std::uint8_t>(b.size() >> 8);
  return b;
}

TEST(ChunkInfo, OffsetsOfASymmetricChunk) {
  Bytes b = {'M', 'S', 'G', 'F'};
  put(b, 124);
  put(b, 9);
  put(b, 4);  // token
  put(b, 17);
  put(b, 1001);
  b.resize(124, 0);
  auto info = chunk_info(b, DecodingOptions{});
  ASSERT_TRUE(info.has_value());
  // The 12-byte message header is followed by a 4-byte token id (up to 16) and an 8-byte sequence
  // header (up to 24), which leaves 124 - 24 = 100 bytes of body.
  EXPECT_EQ(info->security_header_offset, 12u);
  EXPECT_EQ(info->sequence_header_offset, 16u);
  EXPECT_EQ(info->body_offset, 24u);
  EXPECT_EQ(info->body_length, 100u);
  EXPECT_EQ(info->token_id(), std::optional<std::uint32_t>(4));
  EXPECT_EQ(info->sequence_number, 17u);
  EXPECT_EQ(info->request_id, 1001u);
  EXPECT_EQ(info->secure_channel_id, 9u);

  b.resize(20);  // sequence header cut short
  EXPECT_EQ(chunk_info(b, DecodingOptions{}).error().status, StatusCode::BadDecodingError);
}

TEST(ChunkInfo, AsymmetricHeaderLimits) {
  DecodingOptions options = DecodingOptions::unlimited();
  AsymmetricSecurityHeader h;  // null policy URI, certificate and thumbprint pass here
  auto info = chunk_info(opn_chunk(h, 10), options);
  ASSERT_TRUE(info.has_value());
  // Three null fields take a 4-byte length each, so the header ends at 12 + 12 = 24.
  EXPECT_EQ(info->sequence_header_offset, 24u);
  EXPECT_FALSE(info->token_id().has_value());

  struct Case {
    std::size_t cert;
    std::size_t thumb;
    const char* uri;
    std::uint32_t status;
  };
  const Case cases[] = {
      {32767, 20, nullptr, 0},
      {32768, 20, nullptr, 0x80080000},
      {0, 0, nullptr, 0},
      {0, 19, nullptr, 0x80070000},
      {0, 21, nullptr, 0x80070000},
      {0, 20, "", 0},
      {0, 20, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", 0},
      {0, 20, "http://opcfoundation.org/UA/SecurityPolicy#Basic512", 0x80550000},
      {32768, 19, "x", 0x80080000},  // the first failing check is reported
  };
  // A cert of 0 leaves the certificate null, while a thumb of 0 sets an empty thumbprint, not a
  // null one. Status 0 means that the chunk must be accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cert << " " << c.thumb << " " << (c.uri ? c.uri : "null"));
    AsymmetricSecurityHeader hh;
    if (c.cert) hh.sender_certificate = ByteString(Bytes(c.cert, 1));
    hh.receiver_certificate_thumbprint = ByteString(Bytes(c.thumb, 2));
    if (c.uri) hh.security_policy_uri = UAString(c.uri);
    auto r = chunk_info(opn_chunk(hh, 4), options);
    EXPECT_EQ(r.has_value() ? 0u : r.error().status.bits(), c.status);
  }
}

TEST(ReceivedHeaders, SizeMustMatchTheBytes) {
  Bytes b = {'C', 'L', 'O', 'F'};
  put(b, 100);
  put(b, 1);
  put(b, 1);
  b.resize(99, 0);
  auto r = decode_received_headers(b, DecodingOptions{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, StatusCode::BadUnexpectedError);
  EXPECT_EQ(r.error().context, "The message size 100 is not the same as the supplied buffer 99");
  // One more byte makes the buffer agree with the 100 it declares.
  b.push_back(0);
  auto ok = decode_received_headers(b, DecodingOptions{});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->encrypted_data_offset, 16u);
}

}  // namespace
}  // namespace tarnwick_core
