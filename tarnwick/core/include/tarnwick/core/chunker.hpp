#pragma once
// Validation and reassembly of the chunks of one received message: the chunks
// must belong to the channel and to one request and carry the letters C..C F;
// their bodies are read as one stream, its type id checked to be a standard
// object id, and the body decoded into a request (server) or response (client).

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tarnwick/core/message_chunk.hpp"
#include "tarnwick/core/secure_channel.hpp"
#include "tarnwick/types/generated/node_ids.hpp"
#include "tarnwick/types/node_id.hpp"

namespace tarnwick_core {

class RequestMessage;
class ResponseMessage;

// The bodies of one message's chunks as one byte stream, read chunk by chunk
// without joining them. An empty body in the middle does not end the stream.
// It serves either read() or one BinaryReader (binary_reader()), which decodes
// straight from the bodies and moves to the next chunk when a value runs on.
class ChunkReader final : public tarnwick_types::SegmentSource {
 public:
  // Fails with BadUnexpectedError for no chunks, BadDecodingError when the first
  // chunk's letter does not fit the count ("Last chunk not marked as final").
  static tarnwick_types::EncodingResult<ChunkReader> create(std::span<const MessageChunk> chunks,
                                                           const DecodingOptions& options);
  // The same with the chunks' headers already decoded (infos[i] belongs to chunks[i]); both
  // spans must outlive the reader.
  static tarnwick_types::EncodingResult<ChunkReader> create(std::span<const MessageChunk> chunks,
                                                           std::span<const ChunkInfo> infos,
                                                           const DecodingOptions& options);

  // Copies up to destination.size() bytes from the current body (never across two
  // bodies); 0 at the end of the last body. A chunk whose headers do not decode, or
  // whose letter contradicts its place, fails with that status (BadDecodingError
  // for the letter).
  std::expected<std::size_t, StatusCode> read(std::span<std::uint8_t> destination);
  // Reads every remaining byte into `out` (appended).
  std::expected<void, StatusCode> read_to_end(std::vector<std::uint8_t>& out);

  // A decoder's reader over the rest of the stream; this ChunkReader must outlive it. A chunk
  // that fails when opened fails the value being read with BadDecodingError, the chunk's status
  // in the context.
  tarnwick_types::BinaryReader binary_reader();
  tarnwick_types::EncodingResult<std::span<const std::uint8_t>> next_segment() override;
  std::size_t bytes_after() const override { return after_; }

  std::size_t chunk_count() const { return chunks_.size(); }
  std::size_t chunks_opened() const { return opened_; }

  // From here on the bytes of a chunk are let go once the reader has gone two chunks past it:
  // a large message then holds one chunk's bytes and what has been made of them, not all of
  // its bytes beside all of its values. `chunks` are the ones the reader was created over;
  // the chunk before the current one is kept for whatever still views it. `return_pages`: see
  // MessageChunk::let_go.
  void release_passed(std::span<MessageChunk> chunks, bool return_pages) {
    release_ = chunks;
    return_pages_ = return_pages;
  }

 private:
  ChunkReader(std::span<const MessageChunk> chunks, DecodingOptions options) : chunks_(chunks), options_(options) {}
  // Opens the next chunk: its body, or the status that refuses it.
  std::expected<std::span<const std::uint8_t>, StatusCode> open_next();

  std::span<const MessageChunk> chunks_;
  std::span<MessageChunk> release_;   // empty: nothing is let go
  bool return_pages_ = false;
  std::span<const ChunkInfo> infos_;  // empty: each chunk's headers are decoded when it is opened
  DecodingOptions options_;
  std::span<const std::uint8_t> body_;
  std::size_t position_ = 0;
  std::size_t next_ = 1;    // index of the next chunk to open
  std::size_t opened_ = 0;  // chunks opened after the first
  std::size_t after_ = 0;   // body bytes of the chunks not yet opened (their whole size when unreadable)
};

class Chunker {
 public:
  // Channel id (when the channel has one) and request id agree across the chunks.
  static tarnwick_types::EncodingResult<void> validate_chunks(const SecureChannel& channel,
                                                             std::span<const MessageChunk> chunks);
  // The same over headers decoded once when each chunk arrived.
  static tarnwick_types::EncodingResult<void> validate_chunks(const SecureChannel& channel,
                                                             std::span<const ChunkInfo> infos);
  // Every chunk but the last is 'C', the last 'F' ("Last message in sequence is
  // not marked as final"): abort chunks never reach reassembly.
  static tarnwick_types::EncodingResult<void> check_final_letters(std::span<const MessageChunk> chunks,
                                                                 const DecodingOptions& options);
  static tarnwick_types::EncodingResult<void> check_final_letters(std::span<const ChunkInfo> infos);
  // The type id must be a numeric namespace-0 id that names a standard Object.
  static tarnwick_types::EncodingResult<tarnwick_types::ObjectId> check_message_id(const tarnwick_types::NodeId& type_id);

  // Steps after validation: letters, reader, type id, decode. Client side.
  static tarnwick_types::EncodingResult<ResponseMessage> decode_response(std::span<const MessageChunk> chunks,
                                                                        const SecureChannel& channel);
  static tarnwick_types::EncodingResult<ResponseMessage> decode_response(std::span<const MessageChunk> chunks,
                                                                        std::span<const ChunkInfo> infos,
                                                                        const SecureChannel& channel);
  // The same, letting each chunk's bytes go as the decode passes them (ChunkReader::release_passed)
  // and the rest once it ends, whatever its outcome: every chunk is left empty. `return_pages`
  // when the chunks were received on another thread (MessageChunk::let_go).
  static tarnwick_types::EncodingResult<ResponseMessage> decode_response_consuming(std::span<MessageChunk> chunks,
                                                                                  std::span<const ChunkInfo> infos,
                                                                                  const SecureChannel& channel,
                                                                                  bool return_pages);
  // Server side.
  static tarnwick_types::EncodingResult<RequestMessage> decode_request(std::span<const MessageChunk> chunks,
                                                                      const SecureChannel& channel);
  static tarnwick_types::EncodingResult<RequestMessage> decode_request(std::span<const MessageChunk> chunks,
                                                                      std::span<const ChunkInfo> infos,
                                                                      const SecureChannel& channel);
};

}  // namespace tarnwick_core
