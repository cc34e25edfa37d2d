// Bytes from a socket: framing, chunk headers, chunk validation, the reading of the
// chunk bodies and the decoding of a message across them must refuse anything
// malformed without reading out of bounds or buffering beyond the limits.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/target.hpp"
#include "tarnwick/core/chunker.hpp"
#include "tarnwick/core/request_message.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/core/secure_channel.hpp"
#include "tarnwick/core/tcp_codec.hpp"

namespace stream_codec {

using namespace tarnwick_core;

LUMVAR_FUZZ_TARGET(stream_codec) {
  static const SecureChannel channel(std::nullopt, std::nullopt, ChannelRole::Server, nullptr);
  DecodingOptions options;
  options.max_string_length = 256;
  options.max_byte_string_length = 4096;
  options.max_array_length = 64;
  const TcpCodec codec(options, 16384);

  std::vector<std::uint8_t> buffer(data, data + size);
  std::vector<MessageChunk> chunks;
  for (int guard = 0; guard < 1000; ++guard) {
    auto decoded = codec.decode(buffer);
    if (!decoded || !decoded->has_value()) break;
    if (auto* chunk = std::get_if<MessageChunk>(&**decoded)) {
      (void)decode_received_headers(chunk->data(), options);
      (void)channel.verify_and_remove_security(chunk->data());
      if (auto info = chunk_info(*chunk, options); info && info->is_final == MessageIsFinalType::FinalError) {
        (void)ErrorMessage::decode_body(chunk->data(), info->body_offset, info->body_length, options);
      }
      chunks.push_back(*chunk);
    } else {
      (void)tcp_message_debug_text(**decoded);
    }
  }
  if (!chunks.empty()) {
    (void)Chunker::validate_chunks(channel, chunks);
    (void)Chunker::check_final_letters(chunks, options);
    if (auto reader = ChunkReader::create(chunks, options)) {
      std::vector<std::uint8_t> body;
      (void)reader->read_to_end(body);
    }
    // The message decoders read straight across the chunk bodies.
    (void)Chunker::decode_request(chunks, channel);
    (void)Chunker::decode_response(chunks, channel);
  }
  return 0;
}

}  // namespace stream_codec
