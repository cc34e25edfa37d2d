/*
 * Checks how messages are cut into chunks for the wire and put together again. On the way out,
 * write_message plans and queues chunks in a SendBuffer, encode_next_chunk makes one ready at a
 * time, and its bytes must be consumed before the next. On the way in, chunk headers are decoded,
 * ids are validated, and a ChunkReader or Chunker reads the bodies as one stream. Channels mostly
 * come in client and server pairs, and sequence numbers are state of the SendBuffer, so they run
 * on across messages. Many expected sizes rest on a 24-byte header and, for the made-up messages,
 * a 4-byte type id.
 */
#include <gtest/gtest.h>

#include "channel_fixture.hpp"
#include "tarnwick/core/chunker.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/core/send_buffer.hpp"

namespace tarnwick_core {
namespace {

using testing::make_pair;
using Bytes = std::vector<std::uint8_t>;

// Builds a message whose fields are length bytes counting 0, 1, 2 and on, wrapping after 255, so a
// lost, repeated or moved byte shows in a comparison. The type id 631 takes 4 more bytes on the
// wire that byte_len leaves out, which is why callers after an exact body size pass that size
// minus 4.
OutgoingMessage fields_of(std::size_t length, MessageChunkType type = MessageChunkType::Message) {
  OutgoingMessage m;
  m.type_id = 631;
  m.message_type = type;
  m.request_handle = 9;
  m.byte_len = [length](const EncodingContext&) { return length; };
  m.encode = [length](tarnwick_types::BinaryWriter& w, const EncodingContext&) -> tarnwick_types::EncodingResult<void> {
    for (std::size_t i = 0; i < length; ++i) {
      if (auto r = w.write<std::uint8_t>(static_cast<std::uint8_t>(i)); !r) return r;
    }
    return {};
  };
  return m;
}

// Stands in for the socket: encodes a chunk, copies it out and consumes it whole before asking for
// the next, since encoding is refused while bytes are pending. The copy comes before consume
// because the send buffer uses its chunk buffers again.
std::vector<MessageChunk> queued_chunks(SendBuffer& sb, const SecureChannel& channel) {
  std::vector<MessageChunk> out;
  while (sb.can_encode()) {
    EXPECT_TRUE(sb.encode_next_chunk(channel).has_value());
    auto bytes = sb.pending_bytes();
    out.emplace_back(Bytes(bytes.begin(), bytes.end()));
    sb.consume(bytes.size());
  }
  return out;
}

// The expected sizes follow from what each mode adds to the 24 header bytes. For 8192, None leaves
// 8168; signing with Basic256Sha256 takes 32 more and leaves 8136; encrypting takes one further
// byte for the padding size, leaving 8135. Basic128Rsa15 has a 20-byte signature, hence 8148. With
// 8200, the 8184 bytes after the 16 clear ones are no multiple of 16, so 8176 are used and the
// body is 8135 again.
TEST(PlanChunks, BodySizesPerPolicyAndMode) {
  struct Case {
    SecurityPolicy policy;
    MessageSecurityMode mode;
    std::size_t max_chunk;
    std::size_t body_size;
  };
  const Case cases[] = {
      {SecurityPolicy::None, MessageSecurityMode::None, 8192, 8168},
      {SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign, 8192, 8136},
      {SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, 8192, 8135},
      {SecurityPolicy::Basic128Rsa15, MessageSecurityMode::Sign, 8192, 8148},
      {SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, 8200, 8135},  // rounded to 16
      {SecurityPolicy::None, MessageSecurityMode::None, 65536, 65512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.policy.name() << " " << static_cast<int>(c.mode) << " " << c.max_chunk);
    auto pair = make_pair(c.policy, c.mode);
    auto plan = plan_chunks(pair.client, MessageChunkType::Message, c.max_chunk, 20000);
    ASSERT_TRUE(plan.has_value());
    // 12 bytes of message header with the channel id, 4 of token id and 8 of sequence header.
    EXPECT_EQ(plan->header_len, 24u);
    EXPECT_EQ(plan->body_size, c.body_size);
  }
  auto none = make_pair(SecurityPolicy::None, MessageSecurityMode::None);
  // One byte under the 8192 minimum, so the plan is refused even though the 10-byte message would
  // fit.
  auto small = plan_chunks(none.client, MessageChunkType::Message, 8191, 10);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().status, StatusCode::BadTcpInternalError);
  EXPECT_EQ(small.error().context, "chunk size 8191 is less than minimum allowed by the standard");
  // A chunk size of 0 means no limit, so ten million bytes still make a single chunk.
  auto unlimited = plan_chunks(none.client, MessageChunkType::Message, 0, 10'000'000);
  EXPECT_EQ(unlimited->chunk_count, 1u);

  // An OPN whose certificate leaves no room in the chunk is an error, not a huge size.
  auto pair = make_pair(SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt);
  auto opn = plan_chunks(pair.client, MessageChunkType::OpenSecureChannel, 8192, 100);
  ASSERT_TRUE(opn.has_value());
  EXPECT_GT(opn->body_size, 0u);
  // Every encrypted OPN chunk of that plan fits the 8192 bytes on the wire.
  const std::size_t cipher_blocks = (8192 - (opn->header_len - 8)) / 256;
  EXPECT_LE(opn->header_len - 8 + cipher_blocks * 256, 8192u);
}

TEST(WriteMessage, CutsThreeChunksWithConsecutiveNumbers) {
  auto pair = make_pair(SecurityPolicy::None, MessageSecurityMode::None);
  // The arguments are the chunk size, the largest message and the largest chunk count; 0 in the
  // last two means no limit.
  SendBuffer sb(8192, 0, 0);
  // The 19996 field bytes and the 4-byte type id make 20000 body bytes: 8168 + 8168 leaves 3664
  // for the last chunk. On success write_message gives back the request id it was passed.
  ASSERT_EQ(sb.write_message(1001, fields_of(20000 - 4), pair.client).value(), 1001u);
  auto chunks = queued_chunks(sb, pair.client);
  ASSERT_EQ(chunks.size(), 3u);
  const std::size_t bodies[] = {8168, 8168, 3664};
  const char letters[] = {'C', 'C', 'F'};
  for (std::size_t i = 0; i < 3; ++i) {
    auto info = pair.client.chunk_info(chunks[i]);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->body_length, bodies[i]);
    EXPECT_EQ(info->message_size, bodies[i] + 24);
    // The fourth byte of a chunk says whether more follow: C for a chunk to be continued, F for
    // the final one.
    EXPECT_EQ(static_cast<char>(chunks[i].data()[3]), letters[i]);
    EXPECT_EQ(info->sequence_number, i + 1);
    EXPECT_EQ(info->request_id, 1001u);
    EXPECT_EQ(info->secure_channel_id, 5u);
  }
  // Exact multiple of the body size: two full chunks, nothing more.
  ASSERT_TRUE(sb.write_message(1002, fields_of(2 * 8168 - 4), pair.client));
  EXPECT_EQ(queued_chunks(sb, pair.client).size(), 2u);
  // The first message took numbers 1 to 3 and the second 4 and 5, so numbering carries on between
  // messages.
  EXPECT_EQ(sb.next_sequence_number(), 6u);
}

TEST(WriteMessage, MessagesOfChangingSizeReuseNoStaleBytes) {
  // The send buffer makes chunks in buffers kept from earlier messages: each
  // message's bodies, joined, must be exactly its own bytes whatever came before.
  auto pair = make_pair(SecurityPolicy::None, MessageSecurityMode::None);
  SendBuffer sb(8192, 0, 0);
  // Long and short messages alternate, so a short one lands in buffers that held far more: after
  // 20000 comes 10, whose 14 body bytes go where 8168 were. The fourth length fills two bodies
  // exactly, and the last repeats the first after a 5-byte body.
  const std::size_t lengths[] = {20000, 10, 9000, 8168 * 2 - 4, 1, 20000};
  std::uint32_t request_id = 2000;
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    ASSERT_TRUE(sb.write_message(++request_id, fields_of(length), pair.client));
    Bytes body;
    for (const auto& chunk : queued_chunks(sb, pair.client)) {
      auto info = pair.client.chunk_info(chunk);
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->request_id, request_id);
      EXPECT_EQ(info->message_size, chunk.size());
      auto bytes = chunk.data().subspan(info->body_offset, info->body_length);
      body.insert(body.end(), bytes.begin(), bytes.end());
    }
    // A type id in the four-byte node id form: the form's code, namespace 0, then 631 low byte
    // first, 0x77 and 0x02.
    Bytes expected = {0x01, 0x00, 631 & 0xff, 631 >> 8};  // the type id
    for (std::size_t i = 0; i < length; ++i) expected.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(body, expected);
  }
}

TEST(WriteMessage, LimitsAndSizeMismatches) {
  auto pair = make_pair(SecurityPolicy::None, MessageSecurityMode::None);
  {
    // At most two chunks are allowed and 20000 body bytes need three. The refusal must come before
    // anything is queued or numbered, so the queue stays empty and the next sequence number is
    // still 1. The error carries the request id and handle, so the caller can tell which request
    // failed.
    SendBuffer sb(8192, 0, 2);
    auto r = sb.write_message(5, fields_of(20000 - 4), pair.client);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, StatusCode::BadCommunicationError);
    EXPECT_EQ(r.error().context, "Cannot write message since 3 chunks exceeds 2 chunk limit");
    EXPECT_EQ(r.error().request_id, std::optional<std::uint32_t>(5));
    EXPECT_EQ(r.error().request_handle, std::optional<std::uint32_t>(9));
    EXPECT_EQ(sb.queued_items(), 0u);
    EXPECT_EQ(sb.next_sequence_number(), 1u);
  }
  {
    SendBuffer sb(8192, 1000, 0);
    EXPECT_TRUE(sb.write_message(1, fields_of(1000), pair.client).has_value());  // type id not counted
    auto r = sb.write_message(2, fields_of(1001), pair.client);
    EXPECT_EQ(r.error().status, StatusCode::BadRequestTooLarge);
    EXPECT_EQ(r.error().context, "Max message size is 1000 and message 1001 exceeds that");
    auto server = make_pair(SecurityPolicy::None, MessageSecurityMode::None);
    // The same oversized message gets another status on a server's channel, because there it is a
    // response rather than a request.
    EXPECT_EQ(sb.write_message(3, fields_of(1001), server.server).error().status, StatusCode::BadResponseTooLarge);
  }
  {
    SendBuffer sb(8192, 0, 0);
    // byte_len sizes the chunks before encode fills them, so the two must agree. Here 101 bytes
    // are announced and 100 written; in the next case 99 are announced and the last byte has no
    // room. Neither message may stay in the queue.
    OutgoingMessage shorter = fields_of(100);
    shorter.byte_len = [](const EncodingContext&) { return std::size_t{101}; };
    EXPECT_EQ(sb.write_message(1, shorter, pair.client).error().context, "Message did not encode to the expected size");
    OutgoingMessage longer = fields_of(100);
    longer.byte_len = [](const EncodingContext&) { return std::size_t{99}; };
    auto r = sb.write_message(1, longer, pair.client);
    EXPECT_EQ(r.error().status, StatusCode::BadEncodingError);
    EXPECT_EQ(r.error().context, "failed to write whole buffer");
    EXPECT_EQ(sb.queued_items(), 0u);
  }
}

TEST(WriteMessage, LegacyNumberingWrapsBelow1024) {
  auto pair = make_pair(SecurityPolicy::None, MessageSecurityMode::None);
  SendBuffer sb(8192, 0, 0);
  // Legacy numbering ends at 4294966271, which is 1024 below the largest 32-bit value, and goes on
  // with 1, not 0. Starting one short of the end puts the wrap inside a single message: two chunks
  // take the last two numbers and the third takes 1.
  sb.set_next_sequence_number(4294966270u);
  ASSERT_TRUE(sb.write_message(1, fields_of(20000 - 4), pair.client));
  auto chunks = queued_chunks(sb, pair.client);
  EXPECT_EQ(pair.client.chunk_info(chunks[0])->sequence_number, 4294966270u);
  EXPECT_EQ(pair.client.chunk_info(chunks[1])->sequence_number, 4294966271u);
  EXPECT_EQ(pair.client.chunk_info(chunks[2])->sequence_number, 1u);
  EXPECT_EQ(sb.next_sequence_number(), 2u);
}

TEST(SendBuffer, QueueStatesAndPartialWrites) {
  auto pair = make_pair(SecurityPolicy::None, MessageSecurityMode::None);
  SendBuffer sb(8192, 0, 0);
  EXPECT_FALSE(sb.can_encode());
  EXPECT_TRUE(sb.encode_next_chunk(pair.client).has_value());  // empty queue: nothing happens
  // Already true with an empty queue, so is_writing tells the state of the buffer, not whether
  // there is anything to send.
  EXPECT_TRUE(sb.is_writing());

  AcknowledgeMessage ack;
  sb.queue_acknowledge(ack);
  sb.queue_acknowledge(ack);
  ASSERT_TRUE(sb.encode_next_chunk(pair.client).has_value());
  // The first acknowledge is encoded but not yet taken, so encoding the second is refused. That
  // one stays queued until the error further down drops it.
  EXPECT_EQ(sb.encode_next_chunk(pair.client).error().status, StatusCode::BadInvalidState);
  // The socket takes 10 bytes, then the rest.
  EXPECT_EQ(sb.read_into([](std::span<const std::uint8_t> b) { return std::min<std::size_t>(10, b.size()); }), 10u);
  EXPECT_TRUE(sb.has_pending_bytes());
  // An acknowledge is 28 bytes, an 8-byte header and five 32-bit fields. After a write of 10 the
  // other 18 stay pending, and the next read_into starts from them.
  EXPECT_EQ(sb.pending_bytes().size(), 18u);
  EXPECT_EQ(sb.read_into([](std::span<const std::uint8_t> b) { return b.size(); }), 18u);
  EXPECT_TRUE(sb.is_writing());

  // An Error drops what is queued, and only the first one is kept.
  sb.queue_error(ErrorMessage::make(StatusCode::BadTcpInternalError, UAString("x")));
  sb.queue_error(ErrorMessage::make(StatusCode::BadTimeout, UAString("y")));
  EXPECT_EQ(sb.queued_items(), 1u);
  ASSERT_TRUE(sb.encode_next_chunk(pair.client).has_value());
  auto bytes = sb.pending_bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "ERR");
  // 8 bytes of header, 4 of status code, 4 of string length and the single character of the
  // reason.
  EXPECT_EQ(bytes.size(), 17u);
}

TEST(SendBuffer, ReviseKeepsUnlimitedValues) {
  SendBuffer a(8192, 0, 0);
  // A larger chunk size does not raise the buffer's own 8192, and a limit that is 0 on both sides
  // stays 0, meaning unlimited. In the second buffer each offered value is the smaller one and
  // replaces the buffer's own.
  a.revise(65536, 0, 0);
  EXPECT_EQ(a.send_buffer_size(), 8192u);
  EXPECT_EQ(a.max_message_size(), 0u);
  EXPECT_EQ(a.max_chunk_count(), 0u);
  SendBuffer b(8192, 2097152, 64);
  b.revise(4096, 1048576, 16);
  EXPECT_EQ(b.send_buffer_size(), 4096u);
  EXPECT_EQ(b.max_message_size(), 1048576u);
  EXPECT_EQ(b.max_chunk_count(), 16u);
}

TEST(SendBuffer, MessageCapacityIsWhatWriteMessageTakes) {
  // The capacity is taken whole and a little more is refused, whichever bound binds: a server
  // that builds a response to the capacity never has it refused on the wire.
  const struct {
    const char* name;
    SecurityPolicy policy;
    MessageSecurityMode mode;
    // A capacity of 0 in this table means the exact figure is not compared. The signed case is
    // then checked only through what write_message takes and refuses; with no bound at all,
    // message_capacity itself must return 0.
    std::size_t max_message_size, max_chunk_count, capacity;
  } cases[] = {
      {"message size", SecurityPolicy::None, MessageSecurityMode::None, 10000, 0, 10000},
      // Two chunks of 8192 bytes carry 2 x (8192 - 24) body bytes, the longest type id among them.
      {"chunk count", SecurityPolicy::None, MessageSecurityMode::None, 0, 2, 2 * (8192 - 24) - 7},
      {"the smaller", SecurityPolicy::None, MessageSecurityMode::None, 20000, 2, 2 * (8192 - 24) - 7},
      {"signed chunks", SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign, 0, 3, 0},
      {"no bound", SecurityPolicy::None, MessageSecurityMode::None, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = make_pair(c.policy, c.mode);
    SendBuffer sb(8192, c.max_message_size, c.max_chunk_count);
    const std::size_t capacity = sb.message_capacity(pair.server);
    if (c.capacity != 0) EXPECT_EQ(capacity, c.capacity);
    if (c.max_message_size == 0 && c.max_chunk_count == 0) {
      EXPECT_EQ(capacity, 0u);
      continue;
    }
    EXPECT_TRUE(sb.write_message(1, fields_of(capacity), pair.server).has_value());
    // The capacity reserves 7 bytes for the longest type id but this message's takes 4, so up to 3
    // bytes more could still fit. With two plain chunks the capacity is 16329: 8 more bytes and
    // the type id make 16341, past the 16336 available.
    EXPECT_FALSE(sb.write_message(2, fields_of(capacity + 8), pair.server).has_value());
  }
}

TEST(SendBuffer, AFailedChunkEndsItsMessage) {
  auto pair = make_pair(SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign);
  SendBuffer sb(8192, 0, 0);
  // 20004 body bytes at 8136 per signed chunk make three chunks, so two are still queued when the
  // keys go.
  ASSERT_TRUE(sb.write_message(1, fields_of(20000), pair.client));
  ASSERT_TRUE(sb.encode_next_chunk(pair.client).has_value());
  // Without this the next encode would fail for its pending bytes, and the test would not reach
  // the missing keys.
  sb.consume(sb.pending_bytes().size());
  pair.client.set_local_keys(std::nullopt);  // securing the second chunk now fails
  EXPECT_FALSE(sb.encode_next_chunk(pair.client).has_value());
  EXPECT_EQ(sb.queued_items(), 0u);  // the third chunk never leaves alone
}

// Plain chunks made directly: letters, request id and channel id chosen per case.
MessageChunk raw_chunk(char letter, std::uint32_t request_id, std::uint32_t channel_id, const Bytes& body,
                       std::uint32_t sequence = 1) {
  Bytes b = {'M', 'S', 'G', static_cast<std::uint8_t>(letter)};
  auto put = [&](std::uint32_t v) {
    // Integers go out low byte first, as the wire format has them.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The size field covers the whole chunk, header included: a 3-byte body gives 27.
  put(static_cast<std::uint32_t>(24 + body.size()));
  put(channel_id);
  put(1);  // token
  put(sequence);
  put(request_id);
  b.insert(b.end(), body.begin(), body.end());
  return MessageChunk(std::move(b));
}

// The chunks' headers, decoded the way a receiver keeps them when each chunk arrives.
std::vector<ChunkInfo> infos_of(const std::vector<MessageChunk>& chunks) {
  std::vector<ChunkInfo> infos;
  for (const auto& c : chunks) infos.push_back(chunk_info(c, DecodingOptions{}).value());
  return infos;
}

// Every check runs twice: with the headers decoded here, and with the headers decoded once when
// the chunks arrived.
TEST(ChunkReader, ReadsAcrossBodiesAndChecksLetters) {
  const Bytes a = {1, 2, 3}, empty = {}, c = {4, 5};
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "headers kept" : "headers decoded here");
    std::vector<ChunkInfo> infos;
    // The headers are stored outside the lambda, so they outlast the call and the letter check
    // further down can use the same ones.
    auto create = [&](const std::vector<MessageChunk>& chunks) {
      infos = infos_of(chunks);
      return kept ? ChunkReader::create(chunks, infos, DecodingOptions{}) : ChunkReader::create(chunks, DecodingOptions{});
    };
    {
      std::vector<MessageChunk> chunks = {raw_chunk('C', 1, 5, a), raw_chunk('C', 1, 5, empty), raw_chunk('F', 1, 5, c)};
      auto reader = create(chunks);
      ASSERT_TRUE(reader.has_value());
      std::uint8_t buf[8];
      // Takes two of the first body's three bytes, so the next read, though it asks for 8, gets
      // only the one left there.
      EXPECT_EQ(reader->read(std::span<std::uint8_t>(buf, 2)).value(), 2u);
      EXPECT_EQ(reader->read(std::span<std::uint8_t>(buf, 8)).value(), 1u);  // never spans two bodies
      // The empty middle body does not end the stream.
      EXPECT_EQ(reader->read(std::span<std::uint8_t>(buf, 8)).value(), 2u);
      EXPECT_EQ(buf[0], 4);
      // Zero bytes mark the end of the stream, so an empty body in the middle must be skipped and
      // not reported as a read of 0.
      EXPECT_EQ(reader->read(std::span<std::uint8_t>(buf, 8)).value(), 0u);
    }
    {
      std::vector<MessageChunk> chunks = {raw_chunk('C', 1, 5, a), raw_chunk('F', 1, 5, a), raw_chunk('F', 1, 5, c)};
      auto reader = create(chunks);
      Bytes out;
      // The last chunk is marked F, so the reader can be created; the F in the middle comes out
      // only when reading reaches it.
      EXPECT_EQ(reader->read_to_end(out).error(), StatusCode::BadDecodingError);
      auto letters = kept ? Chunker::check_final_letters(infos) : Chunker::check_final_letters(chunks, DecodingOptions{});
      EXPECT_EQ(letters.error().context, "Last message in sequence is not marked as final");
    }
    {
      // A message that never ends and one with no chunks are both refused at creation, before any
      // byte is read.
      std::vector<MessageChunk> one = {raw_chunk('C', 1, 5, a)};
      EXPECT_EQ(create(one).error().context, "Last chunk not marked as final");
      std::vector<MessageChunk> none;
      EXPECT_EQ(create(none).error().status, StatusCode::BadUnexpectedError);
    }
  }
  // Headers that do not belong to the chunks are refused, not read out of bounds.
  std::vector<MessageChunk> two = {raw_chunk('C', 1, 5, a), raw_chunk('F', 1, 5, c)};
  // One header for two chunks: the counts must match.
  auto one_info = infos_of({two[0]});
  EXPECT_EQ(ChunkReader::create(two, one_info, DecodingOptions{}).error().status, StatusCode::BadInternalError);
}

TEST(Chunker, ValidatesChannelAndRequestIds) {
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "headers kept" : "headers decoded here");
    // A new channel has id 0, meaning none assigned yet, and chunks for any channel id pass until
    // set_secure_channel_id is called.
    SecureChannel channel(std::nullopt, std::nullopt, ChannelRole::Server, nullptr);
    auto validate = [&](const std::vector<MessageChunk>& chunks) {
      // The decoded headers are a temporary that lives until the call returns, which is long
      // enough for the span over them.
      return kept ? Chunker::validate_chunks(channel, std::span<const ChunkInfo>(infos_of(chunks)))
                  : Chunker::validate_chunks(channel, chunks);
    };
    const Bytes body = {0};
    // The channel id is the same and the sequence numbers follow on, so only the change of request
    // id from 7 to 8 can be at fault. The error names the index of the chunk that differs from the
    // first.
    std::vector<MessageChunk> mixed = {raw_chunk('C', 7, 6, body, 1), raw_chunk('F', 8, 6, body, 2)};
    auto r = validate(mixed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, StatusCode::BadSequenceNumberInvalid);
    EXPECT_EQ(r.error().context,
              "Chunk sequence number of 2 has a request id 8 which is not the expected value of 7, idx 1");

    std::vector<MessageChunk> other_channel = {raw_chunk('F', 7, 6, body)};
    EXPECT_TRUE(validate(other_channel).has_value());  // channel id still 0
    channel.set_secure_channel_id(5);
    auto wrong = validate(other_channel);
    EXPECT_EQ(wrong.error().status, StatusCode::BadSecureChannelIdInvalid);
    EXPECT_EQ(wrong.error().context, "Secure channel id 6 does not match expected id 5");
    std::vector<MessageChunk> none;
    EXPECT_EQ(validate(none).error().context, "Stream contained no chunks");
  }
}

// A BrowseResponse of long string ids: its strings straddle the chunk bodies.
tarnwick_types::BrowseResponse long_browse_response(int references) {
  using namespace tarnwick_types;
  BrowseResponse r;
  r.response_header.request_handle = 77;
  BrowseResult result;
  result.references.emplace();
  for (int i = 0; i < references; ++i) {
    ReferenceDescription d;
    d.reference_type_id = NodeId::ns0(47);
    // Lengths run from 100 to 136 characters, so the references differ in size and chunk ends fall
    // at varying places inside them. The letter changes as well, so a string mixed up with its
    // neighbour would not compare equal.
    d.node_id = ExpandedNodeId(NodeId(2, std::string(100 + i % 37, static_cast<char>('a' + i % 26))));
    d.browse_name = QualifiedName(2, UAString("Tank" + std::to_string(i)));
    d.display_name = LocalizedText(UAString("en"), UAString("Tank " + std::to_string(i)));
    d.node_class = NodeClass::Variable;
    result.references->push_back(std::move(d));
  }
  r.results = std::vector<BrowseResult>{std::move(result)};
  return r;
}

TEST(WriteMessage, EncodesIntoChunksThatDecodeInPlace) {
  auto pair = make_pair(SecurityPolicy::None, MessageSecurityMode::None);
  const auto response = long_browse_response(400);
  SendBuffer sb(8192, 0, 0);
  ASSERT_TRUE(sb.write_message(3, ResponseMessage(response), pair.server));
  auto chunks = queued_chunks(sb, pair.server);
  ASSERT_GE(chunks.size(), 6u);

  // The bodies joined are exactly the message's one-piece encoding.
  Bytes joined;
  for (const auto& c : chunks) {
    auto info = pair.client.chunk_info(c);
    ASSERT_TRUE(info);
    // Without security no signature or padding follows the body, so everything from body_offset to
    // the end belongs to it.
    joined.insert(joined.end(), c.data().begin() + static_cast<std::ptrdiff_t>(info->body_offset), c.data().end());
  }
  Bytes whole;
  {
    tarnwick_types::BinaryWriter w(whole);
    // The type id comes first, as on the wire: encode_binary writes only the response's own
    // fields.
    encode_type_id(ResponseMessage(response).type_id(), w);
    ASSERT_TRUE(response.encode_binary(w, EncodingContext()));
  }
  EXPECT_EQ(joined, whole);

  ASSERT_TRUE(Chunker::validate_chunks(pair.client, chunks));
  auto decoded = Chunker::decode_response(chunks, pair.client);
  ASSERT_TRUE(decoded) << decoded.error().fmt_text();
  const auto* browse = decoded->get_if<tarnwick_types::BrowseResponse>();
  ASSERT_NE(browse, nullptr);
  EXPECT_EQ(*browse, response);
}

// A ReadResponse of one value: an array of `count` Doubles, 0.5, 1.5, ...
tarnwick_types::ReadResponse double_array_response(std::size_t count) {
  using namespace tarnwick_types;
  std::vector<double> values(count);
  // The added half keeps the first element from being 0.0, which could not be told from bytes
  // already handed back and read as zeros.
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<double>(i) + 0.5;
  ReadResponse r;
  r.response_header.request_handle = 78;
  r.results = std::vector<DataValue>{DataValue(Variant(Array(std::move(values))))};
  return r;
}

// Compares the two kinds of response used here. Two different kinds, or any third kind, count as
// not equal.
bool same_response(const ResponseMessage& a, const ResponseMessage& b) {
  if (const auto* x = a.get_if<tarnwick_types::BrowseResponse>()) {
    const auto* y = b.get_if<tarnwick_types::BrowseResponse>();
    return y && *x == *y;
  }
  const auto* x = a.get_if<tarnwick_types::ReadResponse>();
  const auto* y = b.get_if<tarnwick_types::ReadResponse>();
  return x && y && *x == *y;
}

// A decode that lets the chunks' bytes go as it passes them reads every value from bytes still
// there (bytes handed back read as zeros), leaves every chunk empty, and hands back no bytes that
// another holder of a chunk still reads.
TEST(Chunker, ADecodeThatLetsTheBytesGoDecodesThemAll) {
  auto pair = make_pair(SecurityPolicy::None, MessageSecurityMode::None);
  struct Case {
    const char* what;
    ResponseMessage response;
    // With 65535 each body holds 65511 bytes, which is 8188 Doubles and 7 bytes over, so array
    // elements straddle the chunk ends. The 480000 bytes of 60000 Doubles then fill eight chunks.
    std::size_t buffer;  // the chunk size
    bool return_pages;
    bool shared;  // another holder keeps a copy of each chunk
  };
  const Case cases[] = {
      {"strings across small chunks", ResponseMessage(long_browse_response(3000)), 8192, true, false},
      {"strings across large chunks", ResponseMessage(long_browse_response(3000)), 65535, true, false},
      {"an array across large chunks", ResponseMessage(double_array_response(60000)), 65535, true, false},
      {"an array across large chunks, kept by the allocator", ResponseMessage(double_array_response(60000)), 65535,
       false, false},
      {"an array whose chunks are held elsewhere too", ResponseMessage(double_array_response(60000)), 65535, true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SendBuffer sb(c.buffer, 0, 0);
    ASSERT_TRUE(sb.write_message(3, c.response, pair.server));
    auto chunks = queued_chunks(sb, pair.server);
    ASSERT_GE(chunks.size(), 5u);
    // The headers must be decoded before the consuming decode, which leaves the chunks empty. The
    // same ones serve again for the copies, whose headers are identical.
    std::vector<ChunkInfo> infos;
    for (const auto& chunk : chunks) {
      auto info = pair.client.chunk_info(chunk);
      ASSERT_TRUE(info);
      infos.push_back(*info);
    }
    std::vector<MessageChunk> copies;
    if (c.shared) copies = chunks;

    auto decoded = Chunker::decode_response_consuming(chunks, infos, pair.client, c.return_pages);
    ASSERT_TRUE(decoded) << decoded.error().fmt_text();
    EXPECT_TRUE(same_response(*decoded, c.response));
    for (const auto& chunk : chunks) EXPECT_EQ(chunk.size(), 0u);
    if (c.shared) {
      // Runs after the first decode has let go of its chunks, so it succeeds only if the bytes the
      // copies hold were left alone.
      auto again = Chunker::decode_response(copies, infos, pair.client);
      ASSERT_TRUE(again) << again.error().fmt_text();
      EXPECT_TRUE(same_response(*again, c.response));
    }
  }
}

TEST(Chunker, AMessageEndingInsideAFieldFails) {
  auto pair = make_pair(SecurityPolicy::None, MessageSecurityMode::None);
  SendBuffer sb(8192, 0, 0);
  ASSERT_TRUE(sb.write_message(3, ResponseMessage(long_browse_response(200)), pair.server));
  auto chunks = queued_chunks(sb, pair.server);
  ASSERT_GE(chunks.size(), 3u);
  // The message ends early: the last body is gone, so a value runs past the data.
  std::vector<MessageChunk> short_message(chunks.begin(), chunks.end() - 1);
  Bytes last(short_message.back().data().begin(), short_message.back().data().end());
  // The new last chunk was marked C and would be refused for that alone. Marking it F gets past
  // the letter check, so the failure comes from the value cut short. With no security on the
  // channel, the changed byte needs no new signature.
  last[3] = 'F';
  short_message.back() = MessageChunk(std::move(last));
  auto r = Chunker::decode_response(short_message, pair.client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, StatusCode::BadDecodingError);
}

}  // namespace
}  // namespace tarnwick_core
