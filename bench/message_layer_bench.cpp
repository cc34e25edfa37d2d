// The message layer's cost on a 1 MiB message: chunking, securing, unsecuring and
// reassembly, against the raw AES-256-CBC + HMAC-SHA256 work on the same bytes.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "tarnwick/core/chunker.hpp"
#include "tarnwick/core/secure_channel.hpp"
#include "tarnwick/core/send_buffer.hpp"
#include "tarnwick/crypto/symmetric.hpp"

namespace message_layer_bench {

namespace {

using namespace tarnwick_core;

// An exact multiple of kChunkSize (1048576 / 65536 = 16), which the raw loop below relies on to
// take full pieces only.
constexpr std::size_t kMessageSize = 1 << 20;
constexpr std::size_t kChunkSize = 65536;

// Both ends of one channel in one process, so chunks pass from client to server without a socket.
struct Pair {
  SecureChannel client{std::nullopt, std::nullopt, ChannelRole::Client, nullptr};
  SecureChannel server{std::nullopt, std::nullopt, ChannelRole::Server, nullptr};
};

std::unique_ptr<Pair> make_pair(SecurityPolicy policy, MessageSecurityMode mode) {
  auto p = std::make_unique<Pair>();
  for (SecureChannel* ch : {&p->client, &p->server}) {
    ch->set_security_policy(policy);
    ch->set_security_mode(mode);
    ch->set_secure_channel_id(1);
    ch->set_token_id(1);
    ch->set_token_lifetime(3600000);
    ch->set_token_created_at(tarnwick_types::DateTime::now());
  }
  // Both nonces must exist before they are swapped, and both swaps come before set_security_token,
  // because OPC UA derives the symmetric keys of each direction from the two nonces. Under None
  // there are no keys, so the step is skipped.
  if (policy != SecurityPolicy::None) {
    p->client.create_random_nonce();
    p->server.create_random_nonce();
    p->client.set_remote_nonce(p->server.local_nonce());
    p->server.set_remote_nonce(p->client.local_nonce());
    p->client.set_security_token();
    p->server.set_security_token();
  }
  return p;
}

// The callbacks hold `fields` by reference, so the vector must outlive the returned message and
// keep its contents while chunks are encoded.
OutgoingMessage one_mebibyte(const std::vector<std::uint8_t>& fields) {
  OutgoingMessage m;
  m.type_id = 631;
  m.request_handle = 1;
  m.byte_len = [&fields](const EncodingContext&) { return fields.size(); };
  m.encode = [&fields](tarnwick_types::BinaryWriter& w, const EncodingContext&) { return w.write_all(fields); };
  return m;
}

// The channels, the payload and the send buffer are made once, outside the timed loop. Channel and
// buffer state therefore carries over from one iteration to the next, as on a long-lived
// connection.
void message_round_trip(benchmark::State& state, SecurityPolicy policy, MessageSecurityMode mode) {
  auto pair = make_pair(policy, mode);
  // The four bytes left out are the type's NodeId in front of the fields: 1048572 + 4 is exactly 1
  // MiB.
  std::vector<std::uint8_t> fields(kMessageSize - 4);
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = static_cast<std::uint8_t>(i * 31);
  const OutgoingMessage message = one_mebibyte(fields);
  SendBuffer sb(kChunkSize, 0, 0);
  std::vector<MessageChunk> received;
  std::vector<std::uint8_t> body;
  for (auto _ : state) {
    received.clear();
    body.clear();
    if (!sb.write_message(sb.next_request_id(), message, pair->client)) state.SkipWithError("write_message");
    // Each chunk is encoded, unsecured on the server side and then consumed by its full wire size
    // before the next one is encoded.
    while (sb.can_encode()) {
      if (!sb.encode_next_chunk(pair->client)) state.SkipWithError("encode_next_chunk");
      auto wire = sb.pending_bytes();
      auto plain = pair->server.verify_and_remove_security(wire);
      if (!plain) state.SkipWithError("verify_and_remove_security");
      received.push_back(std::move(plain->chunk));
      sb.consume(wire.size());
    }
    // The chunks are checked as a whole set before their bodies are joined.
    if (!Chunker::validate_chunks(pair->server, received)) state.SkipWithError("validate_chunks");
    auto reader = ChunkReader::create(received, pair->server.decoding_options());
    if (!reader || !reader->read_to_end(body)) state.SkipWithError("reassembly");
    benchmark::DoNotOptimize(body.data());
  }
  // Counts message bytes, not wire bytes, so the rate is comparable with the raw floor whatever
  // the headers, padding and signatures add.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessageSize);
  // `received` is cleared at the start of an iteration, so this is the chunk count of the last
  // message alone.
  state.counters["chunks"] = static_cast<double>(received.size());
}

// The floor: sign + encrypt + decrypt + verify the same 1 MiB in 64 KiB pieces
// with the primitives alone, no framing.
void raw_aes256_cbc_hmac_sha256(benchmark::State& state) {
  const SecurityPolicy policy = SecurityPolicy::Basic256Sha256;
  // Sizes follow the algorithms: 32-byte keys for AES-256 and HMAC-SHA256, and a 16-byte IV for
  // the AES block.
  std::vector<std::uint8_t> key(32, 7), hmac_key(32, 9), iv(16, 3);
  std::vector<std::uint8_t> data(kMessageSize), cipher(kChunkSize), clear(kChunkSize);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  std::uint8_t mac[32];
  for (auto _ : state) {
    // 64 KiB is a multiple of the 16-byte AES block, so CBC needs no padding and `cipher` can be
    // as long as the piece.
    for (std::size_t off = 0; off < data.size(); off += kChunkSize) {
      std::span<const std::uint8_t> piece(data.data() + off, kChunkSize);
      (void)policy.symmetric_sign(hmac_key, piece, mac);
      (void)policy.symmetric_encrypt(key, iv, piece, cipher);
      (void)policy.symmetric_decrypt(key, iv, cipher, clear);
      (void)policy.symmetric_verify_signature(hmac_key, clear, mac);
    }
    benchmark::DoNotOptimize(clear.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMessageSize);
}

void message_none(benchmark::State& s) { message_round_trip(s, SecurityPolicy::None, MessageSecurityMode::None); }
void message_basic256sha256_sign(benchmark::State& s) {
  message_round_trip(s, SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign);
}
void message_basic256sha256_sign_and_encrypt(benchmark::State& s) {
  message_round_trip(s, SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt);
}

// Read together, the gap between sign and sign_and_encrypt is the cost of encryption, and
// message_none shows the framing alone.
BENCHMARK(raw_aes256_cbc_hmac_sha256)->Unit(benchmark::kMicrosecond);
BENCHMARK(message_none)->Unit(benchmark::kMicrosecond);
BENCHMARK(message_basic256sha256_sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(message_basic256sha256_sign_and_encrypt)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace message_layer_bench
