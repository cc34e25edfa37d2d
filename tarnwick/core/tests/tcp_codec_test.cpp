/*
 * Feeds hand-built byte buffers to the TCP header types, the stream codec and the sequence number
 * check, then compares results, error codes and leftover bytes. Small helpers write letters plus a
 * size, extend that into a chunk, and join pieces into one stream. The size they write is only a
 * claim and need not match the bytes present, which is how truncated and malformed input is made.
 * Stream tests call decode repeatedly on one vector, because a decoded message is removed from its
 * front.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tarnwick/core/sequence_number.hpp"
#include "tarnwick/core/tcp_codec.hpp"

namespace tarnwick_core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the size least significant byte first, so 40 becomes 28 00 00 00 in hex. Four letters
// give 8 bytes, whatever the size claims.
Bytes header(std::string_view letters, std::uint32_t size) {
  Bytes b(letters.begin(), letters.end());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  return b;
}

// The size counts the whole chunk, including 12 bytes of letters, size and channel. Filler bytes
// hold the low byte of their index, so shifted data shows up in a comparison. A size below 12
// still yields 12 bytes.
Bytes chunk_bytes(std::string_view letters, std::uint32_t size, std::uint32_t channel = 7) {
  Bytes b = header(letters, size);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(channel >> (8 * i)));
  for (std::size_t i = b.size(); i < size; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MessageHeader, ClassifiesTypeAndChunkLetters) {
  struct Case {
    const char* letters;
    MessageType type;
  };
  // The fourth letter matters too: HELF is a hello, HELC is not. Unknown letters still decode
  // successfully, with Invalid as the type.
  const Case cases[] = {
      {"HELF", MessageType::Hello},        {"HELC", MessageType::Invalid},     {"HELA", MessageType::Invalid},
      {"ACKF", MessageType::Acknowledge},  {"ERRF", MessageType::Error},       {"RHEF", MessageType::ReverseHello},
      {"MSGC", MessageType::Chunk},        {"OPNF", MessageType::Chunk},       {"CLOA", MessageType::Chunk},
      {"MSGX", MessageType::Invalid},      {"ABCF", MessageType::Invalid},     {"helF", MessageType::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letters);
    Bytes b = header(c.letters, 40);
    BinaryReader r(b);
    auto h = MessageHeader::decode(r);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->message_type, c.type);
    EXPECT_EQ(h->message_size, 40u);
  }
  // One byte short of a header is an error here, whereas the codec treats it as a wait for more
  // input.
  Bytes seven = header("HELF", 40);
  seven.pop_back();
  BinaryReader r(seven);
  auto h = MessageHeader::decode(r);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().status, StatusCode::BadDecodingError);
}

TEST(ChunkHeaderPrefix, RefusesUnknownLettersAndShortInput) {
  Bytes short_prefix = header("MSGF", 20);  // channel id missing
  BinaryReader r1(short_prefix);
  EXPECT_EQ(ChunkHeaderPrefix::decode(r1).error().context, "failed to fill whole buffer");

  Bytes abc = chunk_bytes("ABCF", 12);
  BinaryReader r2(abc);
  EXPECT_EQ(ChunkHeaderPrefix::decode(r2).error().context, "Invalid message chunk type: [65, 66, 67]");

  Bytes msgz = chunk_bytes("MSGZ", 12);
  BinaryReader r3(msgz);
  EXPECT_EQ(ChunkHeaderPrefix::decode(r3).error().context, "Invalid message final type: 90");

  Bytes ok = chunk_bytes("CLOA", 12, 99);
  BinaryReader r4(ok);
  auto p = ChunkHeaderPrefix::decode(r4);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->message_type, MessageChunkType::CloseSecureChannel);
  EXPECT_EQ(p->is_final, MessageIsFinalType::FinalError);
  EXPECT_EQ(p->secure_channel_id, 99u);
}

TEST(ConnectionMessages, EncodeToTheirSizesAndDecodeBack) {
  auto hello = HelloMessage::make(UAString("opc.tcp://host:48"), 0, 65536, 65536, 0, 0);  // 17-byte URL
  Bytes hb;
  hello.encode(hb);
  // 8 header bytes, five 4-byte numbers, a 4-byte string length and 17 characters: 8 + 20 + 4 +
  // 17.
  EXPECT_EQ(hb.size(), 49u);
  EXPECT_EQ(hello.message_header.message_size, 49u);

  AcknowledgeMessage ack;
  ack.receive_buffer_size = 8192;
  Bytes ab;
  ack.encode(ab);
  EXPECT_EQ(ab.size(), 28u);

  // A default-constructed reason takes only its 4-byte length: 8 + 4 + 4 is 16, and three
  // characters make it 19.
  EXPECT_EQ(ErrorMessage::make(StatusCode::BadTcpInternalError, UAString()).message_header.message_size, 16u);
  EXPECT_EQ(ErrorMessage::make(StatusCode::BadTcpInternalError, UAString("abc")).message_header.message_size, 19u);

  auto rhe = ReverseHelloMessage::make(UAString("urn:s"), UAString());
  Bytes rb;
  rhe.encode(rb);
  EXPECT_EQ(rb.size(), rhe.byte_len());

  TcpCodec codec(DecodingOptions{});
  auto err = ErrorMessage::make(StatusCode::BadSecurityChecksFailed, UAString("nope"));
  Bytes eb;
  err.encode(eb);
  Bytes all = concat({hb, ab, eb, rb});
  auto m1 = codec.decode(all);
  ASSERT_TRUE(m1.has_value() && m1->has_value());
  EXPECT_EQ(std::get<HelloMessage>(**m1), hello);
  auto m2 = codec.decode(all);
  EXPECT_EQ(std::get<AcknowledgeMessage>(**m2), ack);
  auto m3 = codec.decode(all);
  EXPECT_EQ(std::get<ErrorMessage>(**m3), err);
  EXPECT_NE(tcp_message_debug_text(**m3).find("BadSecurityChecksFailed (2148728832)"), std::string::npos);
  auto m4 = codec.decode(all);
  EXPECT_EQ(std::get<ReverseHelloMessage>(**m4), rhe);
  EXPECT_TRUE(all.empty());
  auto m5 = codec.decode(all);
  ASSERT_TRUE(m5.has_value());
  EXPECT_FALSE(m5->has_value());
}

TEST(TcpCodec, StreamTable) {
  struct Case {
    const char* name;
    Bytes input;
    std::uint32_t max_chunk;
    // Expected: number of messages decoded before stopping, then error status (0 = none) and bytes left.
    std::size_t messages;
    // Raw status bits. When the first message is refused, the buffer must stay untouched, so the
    // row's left value is then the full input size.
    std::uint32_t error;
    std::size_t left;
  };
  const Bytes big_chunk = chunk_bytes("MSGF", 8192);
  const Bytes hello_bytes = [] {
    Bytes b;
    HelloMessage::make(UAString("opc.tcp://x"), 0, 8192, 8192, 0, 0).encode(b);
    return b;
  }();
  Bytes hello_extra = hello_bytes;
  // Byte 4 is the low byte of the size. The hello has 43 bytes, so 43 + 5 = 48 fits there and the
  // other three size bytes stay zero. The extra bytes then belong to the message and must be
  // consumed with it.
  hello_extra[4] = static_cast<std::uint8_t>(hello_extra.size() + 5);
  hello_extra.insert(hello_extra.end(), {1, 2, 3, 4, 5});

  // A max_chunk of 0 means no limit. An oversized message is refused from its 8 header bytes
  // alone, without waiting for the body, as with 1 << 30 against 65536. A HELF of size 8 with just
  // those 8 bytes waits instead. Sizes too small for their own fields are errors even if more
  // bytes follow, such as 10 for a 12-byte chunk prefix.
  const Case cases[] = {
      {"exactly 8 bytes of a complete header", header("HELF", 8), 0, 0, 0, 8},
      {"partial header", Bytes{'M', 'S', 'G'}, 0, 0, 0, 3},
      {"chunk announced, 100 of 8192 bytes there", Bytes(big_chunk.begin(), big_chunk.begin() + 100), 0, 0, 0, 100},
      {"whole chunk", big_chunk, 0, 1, 0, 0},
      {"two chunks in one read", concat({chunk_bytes("MSGC", 30), chunk_bytes("MSGF", 40)}), 0, 2, 0, 0},
      {"chunk then partial chunk", concat({chunk_bytes("OPNF", 30), Bytes(big_chunk.begin(), big_chunk.begin() + 20)}),
       0, 1, 0, 20},
      {"chunk over the limit, complete", chunk_bytes("MSGF", 65537), 65536, 0, 0x80800000, 65537},
      {"chunk over the limit, only the header there", header("MSGF", 1u << 30), 65536, 0, 0x80800000, 8},
      {"chunk of any size without a limit", chunk_bytes("MSGF", 65537), 0, 1, 0, 0},
      {"hello far above the connection message cap", header("HELF", 1u << 31), 0, 0, 0x80800000, 8},
      {"unknown message type", chunk_bytes("XYZF", 20), 0, 0, 0x80050000, 20},
      {"chunk letter unknown", chunk_bytes("MSGQ", 20), 0, 0, 0x80050000, 20},
      {"hello too short for its fields", concat({header("HELF", 20), Bytes(12, 0)}), 0, 0, 0x80070000, 20},
      {"message size below the header", concat({header("ACKF", 4), Bytes(30, 0)}), 0, 0, 0x80070000, 38},
      {"chunk size below its prefix", concat({header("MSGF", 10), Bytes(30, 0)}), 0, 0, 0x80070000, 38},
      {"hello with trailing bytes", hello_extra, 0, 1, 0, 0},
      {"hello string over the limit", [] {
         Bytes b;
         // 8 + 20 + 4 + 70000 gives the 70032 bytes left. The hello is refused although max_chunk
         // is 0, so connection messages have a cap of their own.
         HelloMessage::make(UAString(std::string(70000, 'a')), 0, 0, 0, 0, 0).encode(b);
         return b;
       }(), 0, 0, 0x80800000, 70032},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpCodec codec(DecodingOptions{}, c.max_chunk);
    Bytes buffer = c.input;
    std::size_t messages = 0;
    std::uint32_t error = 0;
    // Stops on an error, or on a success without a message, which means more bytes are needed.
    // Progress relies on decode shrinking the buffer for each message.
    while (true) {
      auto m = codec.decode(buffer);
      if (!m) {
        error = m.error().bits();
        break;
      }
      if (!m->has_value()) break;
      ++messages;
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(buffer.size(), c.left);
  }
}

TEST(TcpCodec, ChunkKeepsItsBytesAndHelloStringsFollowTheOptions) {
  const Bytes chunk = chunk_bytes("CLOF", 300, 42);
  TcpCodec codec(DecodingOptions{});
  // The span overload cannot shrink its input, so it reports in consumed how many bytes to drop.
  auto decoded = codec.decode(std::span<const std::uint8_t>(chunk));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->consumed, chunk.size());
  const auto& mc = std::get<MessageChunk>(*decoded->message);
  EXPECT_TRUE(std::equal(mc.data().begin(), mc.data().end(), chunk.begin(), chunk.end()));

  DecodingOptions small;
  // The URL has 18 characters, so the string limit refuses it although the message is small.
  small.max_string_length = 5;
  Bytes hb;
  HelloMessage::make(UAString("opc.tcp://too-long"), 0, 0, 0, 0, 0).encode(hb);
  auto refused = TcpCodec(small).decode(hb);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StatusCode::BadDecodingError);
}

TEST(ErrorBody, RangeMustLieInsideTheBuffer) {
  Bytes body;
  ErrorMessage::make(StatusCode::BadTimeout, UAString("late")).encode(body);
  // The body of an abort chunk starts after its 8-byte header here.
  auto ok = ErrorMessage::decode_body(body, 8, body.size() - 8, DecodingOptions{});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->error, StatusCode::BadTimeout);
  EXPECT_EQ(ok->reason, UAString("late"));
  // The body has 20 bytes, so 8 + 20 overruns it and 21 starts past its end even for an empty
  // range. SIZE_MAX + 2 wraps round to 1, which a plain check of the sum would accept.
  for (auto [offset, length] : {std::pair<std::size_t, std::size_t>{8, body.size()}, {body.size() + 1, 0},
                                {SIZE_MAX, 2}}) {
    auto bad = ErrorMessage::decode_body(body, offset, length, DecodingOptions{});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().status, StatusCode::BadCommunicationError);
  }
  // Six bytes lie inside the buffer but hold only the 4-byte status and half the string length, so
  // this is a decoding error, not a range error.
  auto short_range = ErrorMessage::decode_body(body, 8, 6, DecodingOptions{});
  ASSERT_FALSE(short_range.has_value());
  EXPECT_EQ(short_range.error().status, StatusCode::BadDecodingError);
}

TEST(SequenceNumbers, CheckTable) {
  struct Case {
    std::uint32_t expected;
    bool legacy;
    std::uint32_t received;
    bool accepted;
    std::uint32_t next_expected;
  };
  // Legacy numbering wraps early: 4294966271, or 2^32 - 1025, is followed by 1, while the other
  // mode runs on to 4294967295 and then 0. With 1 expected, legacy mode accepts 500 or 1023 but
  // not 1024, and counts on from the number received. A refusal leaves the expected number
  // unchanged.
  const Case cases[] = {
      {1, true, 1, true, 2},
      {1, true, 1023, true, 1024},
      {1, true, 1024, false, 1},
      {4294966271u, true, 4294966271u, true, 1},
      {1, true, 500, true, 501},  // after a legacy wrap any number below 1024
      {4294967295u, false, 4294967295u, true, 0},
      {1, false, 5, false, 1},
      {5, true, 4, false, 5},
      {5, true, 6, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.expected << " " << c.received);
    SequenceNumber s(c.expected, c.legacy);
    auto r = s.check_and_advance(c.received);
    EXPECT_EQ(r.has_value(), c.accepted);
    EXPECT_EQ(s.expected(), c.next_expected);
    if (!c.accepted) {
      EXPECT_EQ(r.error().status, StatusCode::BadSequenceNumberInvalid);
      EXPECT_EQ(r.error().context, fmt::format("Chunk sequence number of {} is not the expected value of {}",
                                               c.received, c.expected));
    }
  }
  EXPECT_EQ(next_sequence_number(4294966271u, true), 1u);
  EXPECT_EQ(next_sequence_number(4294966271u, false), 4294966272u);
  EXPECT_EQ(next_sequence_number(4294967295u, false), 0u);
}

}  // namespace
}  // namespace tarnwick_core
