/*
 * Exercises a secure channel end to end: messages are queued in a SendBuffer, cut into chunks,
 * secured by one end of a channel pair, and opened and reassembled by the other. Parameterized
 * tests repeat this over a table of policies and modes, for patterned data, channel opening and
 * real messages. Further tests pin the byte layout, padding, hostile input, token renewal, nonces
 * and headers. A recording tap supplies the plain form of a chunk to compare with the wire.
 * Sequence numbers are tracked per direction, so chunks have to be opened in the order in which
 * they were drained.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "channel_fixture.hpp"
#include "tarnwick/core/chunker.hpp"
#include "tarnwick/core/request_message.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/core/send_buffer.hpp"
#include "tarnwick/core/sequence_number.hpp"

namespace tarnwick_core {
namespace {

using testing::make_pair;
using Bytes = std::vector<std::uint8_t>;

// Keeps what the tap is shown for each chunk, so that a test can compare the plain bytes with
// those on the wire.
struct RecordingTap : WireTap {
  struct Seen {
    Bytes data;
    TapChunk header;
  };
  std::vector<Seen> seen;
  void on_chunk(const TapChunk& chunk) noexcept override {
    Seen s{Bytes(chunk.data.begin(), chunk.data.end()), chunk};
    // The bytes now live in s.data. Clearing the view in the copied header keeps a record from
    // pointing at memory that belongs to the sender.
    s.header.data = {};
    seen.push_back(std::move(s));
  }
};

// A message whose fields are `length` bytes of a pattern.
OutgoingMessage pattern_message(std::size_t length, MessageChunkType type = MessageChunkType::Message,
                                std::uint32_t type_id = 631) {
  // byte_len counts the fields without the type id, so the body on the wire is 4 bytes longer than
  // `length`. Both lambdas capture the length by value and stay usable after this function
  // returns.
  OutgoingMessage m;
  m.type_id = type_id;
  m.message_type = type;
  m.request_handle = 77;
  m.byte_len = [length](const EncodingContext&) { return length; };
  m.encode = [length](tarnwick_types::BinaryWriter& w, const EncodingContext&) -> tarnwick_types::EncodingResult<void> {
    // The pattern runs 3, 10, 17 and repeats after 256 bytes, so a lost or shifted byte shows up
    // in the comparison. A failed write ends the loop and is passed on.
    for (std::size_t i = 0; i < length; ++i) {
      if (auto r = w.write<std::uint8_t>(static_cast<std::uint8_t>(i * 7 + 3)); !r) return r;
    }
    return {};
  };
  return m;
}

// The body that pattern_message should produce: a 4-byte node id in namespace 0, then the pattern.
// The id is stored low byte first in two bytes, so 631 (0x0277) gives 77 02, and an id above 65535
// would not fit.
Bytes expected_body(std::size_t length, std::uint32_t type_id = 631) {
  Bytes b = {0x01, 0x00, static_cast<std::uint8_t>(type_id & 0xFF), static_cast<std::uint8_t>(type_id >> 8)};
  for (std::size_t i = 0; i < length; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  return b;
}

// Sends everything queued, collecting what would go on the wire, chunk by chunk.
std::vector<Bytes> drain(SendBuffer& sb, const SecureChannel& channel) {
  std::vector<Bytes> wire;
  while (sb.can_encode()) {
    auto r = sb.encode_next_chunk(channel);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().fmt_text());
    // Without this exit a chunk that fails to encode could keep can_encode true and the loop
    // running.
    if (!r) break;
    auto bytes = sb.pending_bytes();
    // The bytes are copied out before consume, since the view refers to the send buffer's own
    // storage. Consuming the full size clears the way for the next chunk.
    wire.emplace_back(bytes.begin(), bytes.end());
    sb.consume(bytes.size());
  }
  return wire;
}

struct PolicyMode {
  SecurityPolicy policy;
  MessageSecurityMode mode;
};

// Test names may hold just letters, digits and underscores, so the hyphens of a policy name are
// removed.
std::string name_of(const PolicyMode& pm) {
  std::string name = fmt::format("{}_{}", pm.policy.name(), message_security_mode_name(pm.mode));
  std::erase(name, '-');
  return name;
}

// Holds no state; each test builds its own channel pair from the parameter.
class RoundTrip : public ::testing::TestWithParam<PolicyMode> {};

TEST_P(RoundTrip, ThreeChunkMessageSurvivesSecuringAndTamperingIsDetected) {
  const auto [policy, mode] = GetParam();
  auto pair = make_pair(policy, mode);
  SendBuffer sb(8192, 0, 0);
  auto tap = std::make_shared<RecordingTap>();
  sb.tap = tap;
  // With the type id the body is 20004 bytes. A chunk of 8192 has room for at most 8168 after its
  // 24 header bytes, so two hold 16336 at best and a third is needed, also when signature and
  // padding take their share.
  const std::size_t length = 20000;
  const std::uint32_t request_id = sb.next_request_id();
  ASSERT_TRUE(sb.write_message(request_id, pattern_message(length), pair.client).has_value());
  // Numbers 1 to 3 are taken when the message is written, before any chunk has been secured.
  EXPECT_EQ(sb.next_sequence_number(), 4u);
  const auto wire = drain(sb, pair.client);
  ASSERT_EQ(wire.size(), 3u);
  ASSERT_EQ(tap->seen.size(), 3u);

  // The receiver starts at 1 and is advanced once per chunk, so a gap or a repeat would fail the
  // loop below.
  SequenceNumber rx(1, true);
  std::vector<MessageChunk> plain;
  std::vector<ChunkInfo> infos;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(wire[i].size(), 8192u);
    const auto& seen = tap->seen[i];
    EXPECT_EQ(seen.header.direction, kTapSent);
    EXPECT_EQ(seen.header.chunk_type, i == 2 ? MessageIsFinalType::Final : MessageIsFinalType::Intermediate);
    EXPECT_EQ(seen.header.sequence_number, i + 1);
    EXPECT_EQ(seen.header.request_id, request_id);
    EXPECT_EQ(seen.header.token_id, std::optional<std::uint32_t>(1));
    // Either one being None leaves ordinary messages unprotected, so a strong policy with mode
    // None is expected to be plain too.
    if (policy == SecurityPolicy::None || mode == MessageSecurityMode::None) {
      EXPECT_EQ(wire[i], seen.data);  // nothing added on the wire
    }
    // Bytes 40 to 79 of the plain chunk lie inside the body, which starts at 24. A run of 40
    // pattern bytes would hardly turn up in ciphertext by chance.
    if (mode == MessageSecurityMode::SignAndEncrypt && policy != SecurityPolicy::None) {
      // The body is not readable on the wire.
      EXPECT_EQ(std::search(wire[i].begin(), wire[i].end(), seen.data.begin() + 40, seen.data.begin() + 80),
                wire[i].end());
    }

    auto unsecured = pair.server.verify_and_remove_security(wire[i]);
    ASSERT_TRUE(unsecured.has_value()) << unsecured.error().fmt_text();
    // The whole plain chunk must come back, including its size field, which on a secured chunk
    // also counts signature and padding.
    EXPECT_TRUE(std::equal(unsecured->chunk.data().begin(), unsecured->chunk.data().end(), seen.data.begin(),
                           seen.data.end()));
    auto info = pair.server.chunk_info(unsecured->chunk);
    ASSERT_TRUE(info.has_value());
    // The headers handed back with the plain chunk are the plain chunk's own.
    const ChunkInfo& kept = unsecured->info;
    EXPECT_EQ(kept.message_type, info->message_type);
    EXPECT_EQ(kept.is_final, info->is_final);
    EXPECT_EQ(kept.message_size, info->message_size);
    EXPECT_EQ(kept.secure_channel_id, info->secure_channel_id);
    EXPECT_EQ(kept.token_id(), info->token_id());
    EXPECT_EQ(kept.sequence_number, info->sequence_number);
    EXPECT_EQ(kept.request_id, info->request_id);
    EXPECT_EQ(kept.sequence_header_offset, info->sequence_header_offset);
    EXPECT_EQ(kept.body_offset, info->body_offset);
    EXPECT_EQ(kept.body_length, info->body_length);
    EXPECT_TRUE(rx.check_and_advance(info->sequence_number).has_value());
    // A received chunk gives the same; when nothing protects it, its bytes are shared, not copied.
    const MessageChunk raw(wire[i]);
    auto from_chunk = pair.server.verify_and_remove_security(raw);
    ASSERT_TRUE(from_chunk.has_value());
    EXPECT_TRUE(std::ranges::equal(from_chunk->chunk.data(), unsecured->chunk.data()));
    EXPECT_EQ(from_chunk->info.body_offset, kept.body_offset);
    // Compares addresses, not contents: equal pointers are expected exactly when no security
    // applies. The `raw` chunk must therefore stay alive and unchanged during the check.
    EXPECT_EQ(from_chunk->chunk.data().data() == raw.data().data(),
              policy == SecurityPolicy::None || mode == MessageSecurityMode::None);
    plain.push_back(unsecured->chunk);
    infos.push_back(unsecured->info);
  }
  ASSERT_TRUE(Chunker::validate_chunks(pair.server, plain).has_value());
  // The overload taking parsed headers must accept the same sequence as the one that parses the
  // chunks itself.
  ASSERT_TRUE(Chunker::validate_chunks(pair.server, std::span<const ChunkInfo>(infos)).has_value());
  // Reads the body once from chunks alone and once with the headers kept from above; both ways
  // must give the same bytes.
  for (bool kept : {false, true}) {
    auto reader = kept ? ChunkReader::create(plain, infos, pair.server.decoding_options())
                       : ChunkReader::create(plain, pair.server.decoding_options());
    ASSERT_TRUE(reader.has_value());
    Bytes body;
    ASSERT_TRUE(reader->read_to_end(body).has_value());
    EXPECT_EQ(body, expected_body(length));
  }

  if (policy == SecurityPolicy::None || mode == MessageSecurityMode::None) return;
  // Any changed byte of a secured chunk must be refused.
  const Bytes& victim = wire[1];
  // Flips one bit in each position in turn, headers included: in byte 0, 'M' becomes 'm'. Whether
  // parsing, the token lookup, the padding check or the signature refuses the chunk does not
  // matter here.
  for (std::size_t i = 0; i < victim.size(); ++i) {
    Bytes tampered = victim;
    tampered[i] ^= 0x20;
    auto r = pair.server.verify_and_remove_security(tampered);
    ASSERT_FALSE(r.has_value()) << "byte " << i << " changed without detection";
  }
}

// Opening a channel uses certificates and RSA keys in place of token keys, so the chunk names its
// policy and carries no token id.
TEST_P(RoundTrip, OpenSecureChannelIsSecuredAsymmetrically) {
  const auto [policy, mode] = GetParam();
  // For a policy other than None one mode is enough. The skip comes before make_pair, so a skipped
  // case costs no setup.
  if (policy != SecurityPolicy::None && mode != MessageSecurityMode::SignAndEncrypt) {
    GTEST_SKIP() << "OPN does not depend on the mode";
  }
  auto pair = make_pair(policy, mode);
  SendBuffer sb(8192, 0, 0);
  const std::size_t length = 300;
  ASSERT_TRUE(sb.write_message(1, pattern_message(length, MessageChunkType::OpenSecureChannel, 446), pair.client));
  const auto wire = drain(sb, pair.client);
  ASSERT_EQ(wire.size(), 1u);

  auto unsecured = pair.server.verify_and_remove_security(wire[0]);
  ASSERT_TRUE(unsecured.has_value()) << unsecured.error().fmt_text();
  // The receiver learns the policy from the chunk's header and hands it back to the caller.
  EXPECT_EQ(unsecured->policy, std::optional<SecurityPolicy>(policy));
  std::vector<MessageChunk> plain{unsecured->chunk};
  auto reader = ChunkReader::create(plain, DecodingOptions{});
  Bytes body;
  ASSERT_TRUE(reader->read_to_end(body).has_value());
  EXPECT_EQ(body, expected_body(length, 446));
  auto info = pair.server.chunk_info(unsecured->chunk);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->token_id().has_value());
  // The size must be that of the plain chunk, after padding and signature have been taken off.
  EXPECT_EQ(info->message_size, unsecured->chunk.size());

  if (policy == SecurityPolicy::None) {
    EXPECT_EQ(Bytes(unsecured->chunk.data().begin(), unsecured->chunk.data().end()), wire[0]);
    return;
  }
  // RSA is slow: every 5th byte, the header bytes all.
  for (std::size_t i = 0; i < wire[0].size(); i += (i < 64 ? 1 : 5)) {
    Bytes tampered = wire[0];
    tampered[i] ^= 0x01;
    ASSERT_FALSE(pair.server.verify_and_remove_security(tampered).has_value()) << "byte " << i;
  }
}

// Sends a real request one way and a real response the other, both large enough to span several
// chunks, and compares the decoded structures with the originals.
TEST_P(RoundTrip, RealMessagesDecodeBackEqualInBothDirections) {
  const auto [policy, mode] = GetParam();
  auto pair = make_pair(policy, mode);
  tarnwick_types::ReadRequest read;
  read.request_header = make_request_header(tarnwick_types::NodeId(1, "session"), std::chrono::seconds(0), 12, 5000);
  read.max_age = 250.0;
  read.nodes_to_read = std::vector<tarnwick_types::ReadValueId>();
  // Each item encodes to 45 bytes, 31 of them the node id with its 24-character name. The 450
  // items make 20250 bytes, which is more than two chunks can hold (16336) and less than three
  // (24504).
  for (int i = 0; i < 450; ++i) {
    tarnwick_types::ReadValueId v;
    v.node_id = tarnwick_types::NodeId(2, fmt::format("Plant.Line{}.Pump.Tag{:04}", i % 7, i));
    v.attribute_id = 13;
    read.nodes_to_read->push_back(std::move(v));
  }
  SendBuffer client_tx(8192, 0, 0);
  const auto request_id = client_tx.next_request_id();
  ASSERT_TRUE(client_tx.write_message(request_id, RequestMessage(read), pair.client).has_value());
  auto wire = drain(client_tx, pair.client);
  ASSERT_EQ(wire.size(), 3u);
  SequenceNumber server_rx(1, true);
  std::vector<MessageChunk> chunks;
  for (const auto& bytes : wire) {
    auto plain = pair.server.verify_and_remove_security(bytes);
    ASSERT_TRUE(plain.has_value()) << plain.error().fmt_text();
    // The sequence number is checked as each chunk is opened; validate_chunks later looks at the
    // set as a whole.
    ASSERT_TRUE(server_rx.check_and_advance(pair.server.chunk_info(plain->chunk)->sequence_number).has_value());
    chunks.push_back(plain->chunk);
  }
  ASSERT_TRUE(Chunker::validate_chunks(pair.server, chunks).has_value());
  auto request = Chunker::decode_request(chunks, pair.server);
  ASSERT_TRUE(request.has_value()) << request.error().fmt_text();
  ASSERT_NE(request->get_if<tarnwick_types::ReadRequest>(), nullptr);
  EXPECT_TRUE(*request->get_if<tarnwick_types::ReadRequest>() == read);

  tarnwick_types::ReadResponse response;
  // The response answers handle 12 of the request above and is sent under the same request id.
  response.response_header = response_header_good(12);
  response.results = std::vector<tarnwick_types::DataValue>();
  for (int i = 0; i < 1500; ++i) {
    tarnwick_types::DataValue dv;
    dv.value = tarnwick_types::Variant(static_cast<double>(i) * 0.5);
    dv.status = StatusCode::Good;
    dv.source_timestamp = tarnwick_types::DateTime::now();
    response.results->push_back(std::move(dv));
  }
  // Each direction has its own send buffer and thus its own sequence numbers, so the client also
  // starts receiving at 1.
  SendBuffer server_tx(8192, 0, 0);
  ASSERT_TRUE(server_tx.write_message(request_id, ResponseMessage(response), pair.server).has_value());
  auto back = drain(server_tx, pair.server);
  // At least three chunks are asked for, so the exact size of an encoded value does not matter
  // here.
  EXPECT_GE(back.size(), 3u);
  SequenceNumber client_rx(1, true);
  // The request's chunks must go first, or they would be validated and decoded together with the
  // response.
  chunks.clear();
  for (const auto& bytes : back) {
    auto plain = pair.client.verify_and_remove_security(bytes);
    ASSERT_TRUE(plain.has_value()) << plain.error().fmt_text();
    ASSERT_TRUE(client_rx.check_and_advance(pair.client.chunk_info(plain->chunk)->sequence_number).has_value());
    chunks.push_back(plain->chunk);
  }
  ASSERT_TRUE(Chunker::validate_chunks(pair.client, chunks).has_value());
  auto decoded = Chunker::decode_response(chunks, pair.client);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().fmt_text();
  ASSERT_NE(decoded->get_if<tarnwick_types::ReadResponse>(), nullptr);
  EXPECT_TRUE(*decoded->get_if<tarnwick_types::ReadResponse>() == response)
      << tarnwick_types::debug_text(decoded->get_if<tarnwick_types::ReadResponse>()->response_header) << "\n"
      << tarnwick_types::debug_text(response.response_header) << "\n"
      << tarnwick_types::debug_text((*decoded->get_if<tarnwick_types::ReadResponse>()->results)[0]) << "\n"
      << tarnwick_types::debug_text((*response.results)[0]);
}

// Each policy other than None is run with Sign and with SignAndEncrypt. Basic256Sha256 is also run
// with mode None, which gives a channel with keys and certificates whose ordinary messages travel
// plain.
const PolicyMode kPolicyModes[] = {
    {SecurityPolicy::None, MessageSecurityMode::None},
    {SecurityPolicy::Basic128Rsa15, MessageSecurityMode::Sign},
    {SecurityPolicy::Basic128Rsa15, MessageSecurityMode::SignAndEncrypt},
    {SecurityPolicy::Basic256, MessageSecurityMode::Sign},
    {SecurityPolicy::Basic256, MessageSecurityMode::SignAndEncrypt},
    {SecurityPolicy::Basic256Sha256, MessageSecurityMode::None},
    {SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign},
    {SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt},
    {SecurityPolicy::Aes128Sha256RsaOaep, MessageSecurityMode::Sign},
    {SecurityPolicy::Aes128Sha256RsaOaep, MessageSecurityMode::SignAndEncrypt},
    {SecurityPolicy::Aes256Sha256RsaPss, MessageSecurityMode::Sign},
    {SecurityPolicy::Aes256Sha256RsaPss, MessageSecurityMode::SignAndEncrypt},
};
INSTANTIATE_TEST_SUITE_P(EveryPolicyAndMode, RoundTrip, ::testing::ValuesIn(kPolicyModes),
                         [](const auto& info) { return name_of(info.param); });

TEST(ApplySecurity, SignAndEncryptLayoutOfAHundredByteBody) {
  auto pair = make_pair(SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt);
  SendBuffer sb(8192, 0, 0);
  // Encryption covers the 8-byte sequence header, 100 bytes of body, the padding and the 32-byte
  // signature. With the padding's size byte that is 141, so 3 more bytes bring it to 144, or nine
  // blocks of 16. The 16 header bytes stay clear, which makes 160.
  ASSERT_TRUE(sb.write_message(1, pattern_message(96), pair.client));  // 4-byte type id + 96
  const auto wire = drain(sb, pair.client);
  ASSERT_EQ(wire.size(), 1u);
  // 24 header + 100 body + 4 padding of value 3 + 32 signature.
  EXPECT_EQ(wire[0].size(), 160u);
  // The size field is little-endian, and its two low bytes are enough for a size such as 160. It
  // counts the padding and the signature.
  EXPECT_EQ(wire[0][4] | (wire[0][5] << 8), 160);
  auto plain = pair.server.verify_and_remove_security(wire[0]);
  ASSERT_TRUE(plain.has_value());
  // 160 less 4 bytes of padding and 32 of signature leaves 124.
  EXPECT_EQ(plain->chunk.size(), 124u);
  EXPECT_EQ(pair.server.chunk_info(plain->chunk)->body_length, 100u);

  // Decrypt by hand to look at the padding bytes.
  const auto* keys = pair.server.remote_keys_for_token(1);
  // The buffer is as long as the wire chunk and is filled from 16 on, so an index means the same
  // byte in both. The padding thus starts at 24 + 100 = 124: one size byte and three more, each
  // holding 3.
  Bytes clear(wire[0].size());
  auto n = SecurityPolicy(SecurityPolicy::Basic256Sha256)
               .symmetric_decrypt(keys->encryption_key, keys->initialization_vector,
                                  std::span<const std::uint8_t>(wire[0]).subspan(16), std::span<std::uint8_t>(clear).subspan(16));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Bytes(clear.begin() + 124, clear.begin() + 128), (Bytes{3, 3, 3, 3}));
}

TEST(ApplySecurity, SignOnlyAppendsTheHmac) {
  auto pair = make_pair(SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign);
  SendBuffer sb(8192, 0, 0);
  auto tap = std::make_shared<RecordingTap>();
  sb.tap = tap;
  // 24 header bytes, 4 of type id and 972 of pattern make 1000, and the signature adds 32.
  ASSERT_TRUE(sb.write_message(1, pattern_message(1000 - 28), pair.client));
  const auto wire = drain(sb, pair.client);
  ASSERT_EQ(tap->seen[0].data.size(), 1000u);
  ASSERT_EQ(wire[0].size(), 1032u);
  EXPECT_EQ(wire[0][4] | (wire[0][5] << 8), 1032);
  // The comparison starts at 8 because bytes 4 to 7 hold the size, 1000 in the plain chunk and
  // 1032 on the wire. It ends at 1000, where the signature begins.
  EXPECT_TRUE(std::equal(wire[0].begin() + 8, wire[0].begin() + 1000, tap->seen[0].data.begin() + 8));
}

TEST(ApplySecurity, PlainCopyRefusesATooSmallDestination) {
  auto pair = make_pair(SecurityPolicy::None, MessageSecurityMode::None);
  SendBuffer sb(0, 0, 0);
  // 24 header bytes, 4 of type id and 1972 of pattern make one chunk of 2000 bytes; the first 0
  // given to the send buffer does not cut it up.
  ASSERT_TRUE(sb.write_message(1, pattern_message(2000 - 28), pair.client));
  auto chunks = drain(sb, pair.client);
  ASSERT_EQ(chunks.size(), 1u);
  Bytes destination(1500);
  // Without security, apply_security comes down to a copy, and it must report a short destination
  // instead of writing past it.
  auto r = pair.client.apply_security(MessageChunk(chunks[0]), destination);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, StatusCode::BadEncodingLimitsExceeded);
  EXPECT_EQ(r.error().context, "The size of the message chunk 2000, exceeds the size of the destination buffer 1500");
}

// A 4096-bit key works on blocks of 512 bytes, so the padding can exceed the 255 that one size
// byte holds. The high part then goes into an extra byte at the end.
TEST(ApplySecurity, FourKilobitReceiverKeyUsesTwoBytePadding) {
  auto pair = make_pair(SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, 4096);
  SendBuffer sb(8192, 0, 0);
  ASSERT_TRUE(sb.write_message(1, pattern_message(100, MessageChunkType::OpenSecureChannel, 446), pair.client));
  const auto wire = drain(sb, pair.client);
  ASSERT_EQ(wire.size(), 1u);
  // The server decrypts with its 4096-bit key and reads the two-byte padding form.
  auto unsecured = pair.server.verify_and_remove_security(wire[0]);
  ASSERT_TRUE(unsecured.has_value()) << unsecured.error().fmt_text();
  std::vector<MessageChunk> plain{unsecured->chunk};
  Bytes body;
  ASSERT_TRUE(ChunkReader::create(plain, DecodingOptions{})->read_to_end(body).has_value());
  EXPECT_EQ(body, expected_body(100, 446));
}

TEST(VerifyPadding, ChecksEveryByteAndStaysInsideTheChunk) {
  // One-byte form: ... 2 3 3 3 | end
  Bytes data(40, 0xEE);
  data[36] = 2;
  data[37] = 3;
  data[38] = 3;
  data[39] = 3;
  // The arguments after the data are the key size in bytes, the end of the padded range and the
  // start of the body. The last byte says 3, so the padding is four bytes long and starts at 40 -
  // 4 = 36, where the 2 is found.
  auto r = SecureChannel::verify_padding(data, 32, 40, 24);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, StatusCode::BadSecurityChecksFailed);
  EXPECT_EQ(r.error().context, "Expected padding byte 3, got 2 at index 36");
  data[36] = 3;
  // The value returned is where the padding starts, which is also where the body ends.
  EXPECT_EQ(SecureChannel::verify_padding(data, 32, 40, 24).value(), 36u);
  // A padding byte that points before the body is refused, not read.
  data[39] = 200;
  // A size of 200 would put the start at 40 - 201, below zero, so the range has to be checked
  // before any byte is compared or unsigned arithmetic would wrap.
  EXPECT_EQ(SecureChannel::verify_padding(data, 32, 40, 24).error().status, StatusCode::BadSecurityChecksFailed);
  // Two-byte form: size 0x0102 would reach far outside 40 bytes.
  data[38] = 0x02;
  data[39] = 0x01;
  // A key size of 512 selects the two-byte form, with the low byte at 38 and the high byte at 39:
  // 0x0102 is 258 bytes of padding.
  EXPECT_EQ(SecureChannel::verify_padding(data, 512, 40, 24).error().status, StatusCode::BadSecurityChecksFailed);
  // Two-byte form, small: low byte 1, extra 0 -> padding size 1, bytes [36..38] must be 1.
  data[36] = 1;
  data[37] = 1;
  data[38] = 1;
  data[39] = 0;
  // Two size bytes and one byte of padding take up 3 bytes, so the padding starts at 40 - 3 = 37.
  EXPECT_EQ(SecureChannel::verify_padding(data, 512, 40, 24).value(), 37u);
  // A range ending at 1 has no room for both size bytes, so it is refused before they are read.
  EXPECT_EQ(SecureChannel::verify_padding(data, 512, 1, 0).error().status, StatusCode::BadSecurityChecksFailed);
}

// Feeds chunks whose lengths or tokens cannot be right, for both protected modes. Each must end in
// an error status, not in a read outside the buffer.
TEST(RemoveSecurity, HostileLengthsAreRefused) {
  auto pair = make_pair(SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt);
  // Builds a chunk with a matching size field, channel id 5, the given token and zeros for the
  // rest. The size must be at least 16, or the resize would cut into the header.
  auto symmetric_chunk = [](std::uint32_t size, std::uint32_t token) {
    Bytes b = {'M', 'S', 'G', 'F'};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(5 >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(token >> (8 * i)));
    b.resize(size, 0);
    return b;
  };
  // Size field disagrees with the bytes received.
  Bytes mismatch = symmetric_chunk(100, 1);
  mismatch.pop_back();
  EXPECT_EQ(pair.server.verify_and_remove_security(mismatch).error().status, StatusCode::BadUnexpectedError);
  // Encrypted range not whole blocks, or too short for signature and padding.
  EXPECT_EQ(pair.server.verify_and_remove_security(symmetric_chunk(16 + 40, 1)).error().status,
            StatusCode::BadSecurityChecksFailed);
  // 32 bytes are two whole blocks, yet the signature alone would fill them, leaving nothing for
  // the sequence header and the padding. The next case has no encrypted bytes at all.
  EXPECT_EQ(pair.server.verify_and_remove_security(symmetric_chunk(16 + 32, 1)).error().status,
            StatusCode::BadSecurityChecksFailed);
  EXPECT_EQ(pair.server.verify_and_remove_security(symmetric_chunk(16, 1)).error().status,
            StatusCode::BadSecurityChecksFailed);
  // Unknown token.
  auto unknown = pair.server.verify_and_remove_security(symmetric_chunk(16 + 64, 9));
  // 64 bytes are whole blocks and long enough, so the token, for which the server holds no keys,
  // is what fails.
  EXPECT_EQ(unknown.error().status, StatusCode::BadSecureChannelClosed);
  EXPECT_EQ(unknown.error().context, "Missing decryption keys");

  auto sign = make_pair(SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign);
  // The sequence header and the signature need 8 + 32 bytes, and here there is one byte less. The
  // case after it is long enough, so it gets as far as the search for the token's key.
  EXPECT_EQ(sign.server.verify_and_remove_security(symmetric_chunk(16 + 8 + 31, 1)).error().status,
            StatusCode::BadSecurityChecksFailed);
  auto missing = sign.server.verify_and_remove_security(symmetric_chunk(16 + 8 + 40, 7));
  EXPECT_EQ(missing.error().status, StatusCode::BadSecureChannelClosed);
  EXPECT_EQ(missing.error().context, "Missing verification key");
}

TEST(RemoveSecurity, OpenSecureChannelHeaderChecks) {
  auto pair = make_pair(SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt);
  // The size is patched in at the end, as the header's length varies with its fields. The tail
  // stands in for the encrypted part.
  auto opn = [](const AsymmetricSecurityHeader& h, std::size_t tail) {
    Bytes b = {'O', 'P', 'N', 'F', 0, 0, 0, 0, 0, 0, 0, 0};
    h.encode(b);
    b.resize(b.size() + tail, 0);
    (void)update_message_size(b, static_cast<std::uint32_t>(b.size()));
    return b;
  };
  AsymmetricSecurityHeader h;
  // A null policy URI is treated as an unknown policy and shown as an empty name in the error.
  auto null_policy = pair.server.verify_and_remove_security(opn(h, 8));
  EXPECT_EQ(null_policy.error().status, StatusCode::BadSecurityPolicyRejected);
  EXPECT_EQ(null_policy.error().context, "Security policy \"\" provided by client is unknown so it is has been rejected");

  h.security_policy_uri = UAString(std::string(SecurityPolicy(SecurityPolicy::None).to_uri()));
  // Under policy None the chunk must come back byte for byte, with the policy filled in.
  Bytes none_chunk = opn(h, 20);
  auto none = pair.server.verify_and_remove_security(none_chunk);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->policy, std::optional<SecurityPolicy>(SecurityPolicy::None));
  EXPECT_EQ(Bytes(none->chunk.data().begin(), none->chunk.data().end()), none_chunk);

  h.security_policy_uri = UAString(std::string(SecurityPolicy(SecurityPolicy::Basic256Sha256).to_uri()));
  // From here each step repairs what the previous one was refused for, so the order of the checks
  // shows: first the missing sender certificate, then a thumbprint that is not the server's, then
  // an encrypted part of 255 bytes where a 2048-bit key needs multiples of 256.
  EXPECT_EQ(pair.server.verify_and_remove_security(opn(h, 256)).error().status, StatusCode::BadCertificateInvalid);
  h.sender_certificate = ByteString(testing::identity("client").cert.to_der());
  h.receiver_certificate_thumbprint = ByteString(Bytes(20, 0));
  EXPECT_EQ(pair.server.verify_and_remove_security(opn(h, 256)).error().status, StatusCode::BadNoValidCertificates);
  auto thumb = testing::identity("server").cert.thumbprint();
  h.receiver_certificate_thumbprint = ByteString(std::span<const std::uint8_t>(thumb));
  // Not whole RSA blocks.
  EXPECT_EQ(pair.server.verify_and_remove_security(opn(h, 255)).error().status, StatusCode::BadSecurityChecksFailed);

  // Header limits.
  AsymmetricSecurityHeader big;
  // One byte over the limit for a certificate. The policy URI is null as well, so the status shows
  // that the header limits are checked before the policy.
  big.sender_certificate = ByteString(Bytes(32768, 1));
  EXPECT_EQ(pair.server.verify_and_remove_security(opn(big, 8)).error().status, StatusCode::BadEncodingLimitsExceeded);
  AsymmetricSecurityHeader thumb19;
  thumb19.receiver_certificate_thumbprint = ByteString(Bytes(19, 1));
  auto t19 = pair.server.verify_and_remove_security(opn(thumb19, 8));
  EXPECT_EQ(t19.error().status, StatusCode::BadDecodingError);
  EXPECT_EQ(t19.error().context, "Receiver certificate thumbprint is not 20 bytes long, 19 bytes");
  AsymmetricSecurityHeader unknown;
  unknown.security_policy_uri = UAString("http://example.com/policy");
  EXPECT_EQ(pair.server.verify_and_remove_security(opn(unknown, 8)).error().status,
            StatusCode::BadSecurityPolicyRejected);
}

// Chunks already on their way when a token is renewed must still open, so the receiver keeps keys
// for more than one token.
TEST(SecureChannelTokens, RenewalKeepsThePreviousTokenReadable) {
  auto pair = make_pair(SecurityPolicy::Aes256Sha256RsaPss, MessageSecurityMode::SignAndEncrypt, 2048, 5, 7);
  SendBuffer sb(8192, 0, 0);
  ASSERT_TRUE(sb.write_message(1, pattern_message(50), pair.client));
  // Drained before the renewal, so this chunk is secured with the keys of the old token.
  const auto old_token_chunk = drain(sb, pair.client);

  // Renew to token 8 with fresh nonces on both ends.
  for (SecureChannel* ch : {&pair.client, &pair.server}) {
    ch->set_token_id(8);
    ch->create_random_nonce();
  }
  pair.client.set_remote_nonce(pair.server.local_nonce());
  pair.server.set_remote_nonce(pair.client.local_nonce());
  pair.client.set_security_token();
  pair.server.set_security_token();
  EXPECT_EQ(pair.server.remote_key_count(), 2u);

  ASSERT_TRUE(sb.write_message(2, pattern_message(50), pair.client));
  const auto new_token_chunk = drain(sb, pair.client);
  // The old chunk is opened after the new keys are in place, and its token id picks the older
  // entry.
  EXPECT_TRUE(pair.server.verify_and_remove_security(old_token_chunk[0]).has_value());
  EXPECT_TRUE(pair.server.verify_and_remove_security(new_token_chunk[0]).has_value());

  // Same token id again: one entry, replaced.
  pair.server.set_security_token();
  EXPECT_EQ(pair.server.remote_key_count(), 2u);
  // An expired token is purged by the next installation.
  pair.server.set_token_created_at(DateTime::now().subtract_duration(std::chrono::hours(2)));
  pair.server.set_token_id(9);
  pair.server.set_security_token();  // token 9 itself expired at once: purged next time
  // The creation time is set back to now so that token 10 is not installed as expired.
  pair.server.set_token_created_at(DateTime::now());
  pair.server.set_token_id(10);
  pair.server.set_security_token();
  EXPECT_EQ(pair.server.remote_keys_for_token(9), nullptr);
  EXPECT_NE(pair.server.remote_keys_for_token(10), nullptr);
}

// Renewal and expiry both follow from the token's creation time and lifetime, so the test moves
// the creation time back and does not wait.
TEST(SecureChannelTokens, RenewalTimeAndServerDeadline) {
  SecureChannel ch(std::nullopt, std::nullopt, ChannelRole::Server, nullptr);
  EXPECT_FALSE(ch.should_renew_security_token());  // no token yet
  ch.set_token_id(1);
  ch.set_token_lifetime(60000);
  // Renewal is due after three quarters of the lifetime, which is 45000 ms for a lifetime of
  // 60000. An age of 44000 is too early and one of 45100 is past it.
  ch.set_token_created_at(DateTime::now().subtract_duration(std::chrono::milliseconds(44000)));
  EXPECT_FALSE(ch.should_renew_security_token());
  ch.set_token_created_at(DateTime::now().subtract_duration(std::chrono::milliseconds(45100)));
  EXPECT_TRUE(ch.should_renew_security_token());

  // 4/3 of 60 s after creation, in milliseconds: about 80 s from a fresh token.
  ch.set_token_created_at(DateTime::now());
  // Despite its name the method returns a point in time on the steady clock, so now is subtracted
  // to get the time left. The second on either side of 80 allows for the time between the calls.
  const auto deadline = ch.token_expiry_remaining() - std::chrono::steady_clock::now();
  EXPECT_GT(deadline, std::chrono::seconds(79));
  EXPECT_LT(deadline, std::chrono::seconds(81));
  ch.set_token_created_at(DateTime::now().subtract_duration(std::chrono::hours(1)));
  const auto before = std::chrono::steady_clock::now();
  // A deadline long gone is returned as the present moment, not as one in the past, so the value
  // must fall between the two clock readings.
  const auto expired = ch.token_expiry_remaining();
  EXPECT_GE(expired, before);
  EXPECT_LE(expired, std::chrono::steady_clock::now());
}

// The expected nonce length depends on the policy, so each part sets the policy before it creates
// or checks a nonce.
TEST(SecureChannelNonces, LengthsAndChecks) {
  SecureChannel ch(std::nullopt, std::nullopt, ChannelRole::Client, nullptr);
  ch.create_random_nonce();
  EXPECT_EQ(ch.local_nonce().size(), 32u);
  // Under the channel's initial policy a nonce may be missing.
  EXPECT_TRUE(ch.check_nonce_length(ByteString::null()).has_value());
  EXPECT_TRUE(ch.set_remote_nonce_from_byte_string(ByteString::null()).has_value());

  ch.set_security_policy(SecurityPolicy::Basic128Rsa15);
  ch.create_random_nonce();
  EXPECT_EQ(ch.local_nonce().size(), 16u);

  ch.set_security_policy(SecurityPolicy::Basic256Sha256);
  auto wrong = ch.check_nonce_length(ByteString(Bytes(16, 0xAB)));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().status, StatusCode::BadNonceInvalid);
  // The nonce's bytes never reach the text.
  EXPECT_EQ(wrong.error().context, "Nonce is invalid length 16, expecting 32. <16 bytes redacted>");
  EXPECT_TRUE(ch.check_nonce_length(ByteString(Bytes(32, 1))).has_value());
  // Once a policy is set that needs a nonce, null is refused. An empty byte string is not the same
  // as null: the setter accepts it and leaves the remote nonce empty.
  EXPECT_EQ(ch.set_remote_nonce_from_byte_string(ByteString::null()).error().status, StatusCode::BadNonceInvalid);
  EXPECT_TRUE(ch.set_remote_nonce_from_byte_string(ByteString(Bytes{})).has_value());
  EXPECT_TRUE(ch.remote_nonce().empty());

  // Bytes that do not parse as a certificate are an error, while null is a valid way to clear the
  // one held.
  EXPECT_FALSE(ch.set_remote_cert_from_byte_string(ByteString(Bytes{1, 2, 3})).has_value());
  EXPECT_TRUE(ch.set_remote_cert_from_byte_string(ByteString(testing::identity("server").cert.to_der())).has_value());
  EXPECT_TRUE(ch.remote_cert().has_value());
  EXPECT_TRUE(ch.set_remote_cert_from_byte_string(ByteString::null()).has_value());
  EXPECT_FALSE(ch.remote_cert().has_value());
}

TEST(SecureChannelHeaders, OpenSecureChannelHeaderNeedsTheOwnCertificate) {
  SecureChannel bare(std::nullopt, std::nullopt, ChannelRole::Client, nullptr);
  // True asks for the asymmetric header of a channel opening and false for the symmetric one. The
  // variant holds the matching type, so std::get with the other type would throw.
  auto none = bare.make_security_header(true);
  ASSERT_TRUE(none.has_value());
  const auto& h = std::get<AsymmetricSecurityHeader>(*none);
  EXPECT_EQ(h.security_policy_uri.view(), "http://opcfoundation.org/UA/SecurityPolicy#None");
  EXPECT_TRUE(h.sender_certificate.is_null());
  EXPECT_TRUE(h.receiver_certificate_thumbprint.is_null());

  bare.set_security_policy(SecurityPolicy::Basic256Sha256);
  // Any certificate can be left out under policy None, but here the header must carry the sender's
  // own, and this channel was built without one.
  EXPECT_EQ(bare.make_security_header(true).error().status, StatusCode::BadConfigurationError);
  // The symmetric header needs no certificate and carries just the token id, which is 0 until a
  // token is set.
  EXPECT_EQ(std::get<SymmetricSecurityHeader>(*bare.make_security_header(false)).token_id, 0u);
}

}  // namespace
}  // namespace tarnwick_core
