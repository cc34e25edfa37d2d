#pragma once
// The outgoing side of one UA TCP connection. Messages are cut into plain chunks
// and queued with the connection replies (ACK, ERR); the transport takes one item
// at a time: encode_next_chunk taps and secures it into the byte area, and the
// transport drains that area to the socket (pending_bytes / consume) before the
// next item.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "tarnwick/core/secure_channel.hpp"
#include "tarnwick/core/tap.hpp"
#include "tarnwick/core/tcp_types.hpp"

namespace tarnwick_core {

// How a message's chunks are laid out.
struct ChunkPlan {
  std::size_t header_len = 0;   // prefix + security header + sequence header
  std::size_t body_size = 0;    // body bytes of a full chunk; 0: one chunk of any size
  std::size_t chunk_count = 1;
  std::size_t message_len = 0;  // body bytes of the whole message, type id included
};

// Sizes the chunks of a message of `message_len` body bytes for chunks of at most
// `max_chunk_size` bytes on the wire (0: one chunk), reserving room for the
// signature and padding the channel will add. A chunk size below 8192, or one that
// leaves no room for a body, fails with BadTcpInternalError.
tarnwick_types::EncodingResult<ChunkPlan> plan_chunks(const SecureChannel& channel, MessageChunkType message_type,
                                                     std::size_t max_chunk_size, std::size_t message_len);

// The memory a ChunkedWriter makes its chunks in, kept by its owner between
// messages: a steady stream of messages then allocates nothing for its chunks.
struct ChunkStorage {
  std::vector<std::uint8_t> security_header;
  std::vector<std::vector<std::uint8_t>> chunks;  // the plain chunks made, in order
  std::vector<std::vector<std::uint8_t>> spare;   // buffers of chunks already sent, for reuse

  // Keeps a sent chunk's buffer for a later chunk; surplus or oversized ones are freed.
  void give_back(std::vector<std::uint8_t> bytes, std::size_t max_bytes);
};

// Cuts a message into plain chunks while its encoder writes: the segments a BinaryWriter fills
// are the bodies of the chunks, each chunk made, headers first, when its body is needed. No
// buffer ever holds the whole message.
class ChunkedWriter final : public tarnwick_types::SegmentSink {
 public:
  // Sizes the chunks (plan_chunks) of a message of `message_len` body bytes, type id included.
  // The chunks are made in `storage` (its earlier chunks are dropped).
  static tarnwick_types::EncodingResult<ChunkedWriter> create(const SecureChannel& channel,
                                                              MessageChunkType message_type,
                                                              std::size_t max_chunk_size, std::size_t message_len,
                                                              std::uint32_t request_id,
                                                              std::uint32_t first_sequence_number, bool legacy,
                                                              ChunkStorage& storage);

  // The body of the next chunk; empty once the planned chunks are all made.
  std::span<std::uint8_t> next_segment() override;
  // Completes the chunks in the storage's `chunks`, once the encoder wrote exactly the
  // planned bytes (`written`): BadEncodingError "Message did not encode to the expected
  // size" otherwise.
  tarnwick_types::EncodingResult<void> finish(std::size_t written);

  const ChunkPlan& plan() const { return plan_; }

 private:
  ChunkedWriter() = default;

  ChunkPlan plan_;
  ChunkStorage* storage_ = nullptr;
  std::string_view letters_;
  std::uint32_t channel_id_ = 0;
  std::uint32_t request_id_ = 0;
  std::uint32_t sequence_number_ = 0;
  bool legacy_ = false;
  std::size_t made_ = 0;  // chunks made so far, the one being filled included
  std::vector<std::uint8_t> current_;
};

// The encoded length of a numeric type id in namespace 0 (2, 4 or 7 bytes) and its bytes.
std::size_t type_id_byte_len(std::uint32_t type_id);
void encode_type_id(std::uint32_t type_id, tarnwick_types::BinaryWriter& w);

// What write_message needs of a message (RequestMessage and ResponseMessage offer it).
struct OutgoingMessage {
  std::uint32_t type_id = 0;  // DefaultBinary encoding id, namespace 0
  MessageChunkType message_type = MessageChunkType::Message;
  std::uint32_t request_handle = 0;
  // Encoded length of the fields (type id excluded).
  std::function<std::size_t(const EncodingContext&)> byte_len;
  std::function<tarnwick_types::EncodingResult<void>(tarnwick_types::BinaryWriter&, const EncodingContext&)> encode;
};

class SendBuffer {
 public:
  // Limits of 0 mean no limit; the byte area grows to at most send_buffer_size + 1024 bytes.
  SendBuffer(std::size_t send_buffer_size, std::size_t max_message_size, std::size_t max_chunk_count);

  // Limits agreed with the peer: a smaller send buffer size replaces the current
  // one; a message size or chunk count replaces the current value only when it is
  // not 0 and smaller (a current 0, no limit, is kept).
  void revise(std::size_t send_buffer_size, std::size_t max_message_size, std::size_t max_chunk_count);

  // Encodes a message straight into plain chunks and queues them. Every failure
  // carries the request id and the message's request handle; after one nothing is
  // queued and the sequence number is unchanged.
  tarnwick_types::EncodingResult<std::uint32_t> write_message(std::uint32_t request_id, const OutgoingMessage& message,
                                                             const SecureChannel& channel);
  template <class M>
  tarnwick_types::EncodingResult<std::uint32_t> write_message(std::uint32_t request_id, const M& message,
                                                             const SecureChannel& channel) {
    OutgoingMessage out;
    out.type_id = message.type_id();
    out.message_type = message.message_type();
    out.request_handle = message.request_handle();
    out.byte_len = [&](const EncodingContext& ctx) { return message.fields_byte_len(ctx); };
    out.encode = [&](tarnwick_types::BinaryWriter& w, const EncodingContext& ctx) { return message.encode_fields(w, ctx); };
    return write_message(request_id, out, channel);
  }

  // Queues the Acknowledge of a Hello (server).
  void queue_acknowledge(const AcknowledgeMessage& ack) { queue_.emplace_back(ack); }
  // Queues an Error (server refusing or ending a connection): everything still
  // queued is dropped first, and only the first Error of a connection is kept.
  void queue_error(const ErrorMessage& error);

  // True when the transport should call encode_next_chunk: items wait and the
  // byte area is free.
  bool can_encode() const { return !queue_.empty() && !reading_ && position_ == 0; }
  // Takes the first queued item: taps a chunk (direction 0), secures it into the
  // byte area, or writes an ACK/ERR there. BadInvalidState while bytes still wait.
  // A chunk that fails to be secured ends its message: the rest of the queue is
  // dropped (a message is never sent with a chunk missing) and the error is
  // returned; the connection must be closed.
  tarnwick_types::EncodingResult<void> encode_next_chunk(const SecureChannel& channel);

  // Bytes waiting for the socket (empty when none).
  std::span<const std::uint8_t> pending_bytes();
  // The socket took n of the pending bytes.
  void consume(std::size_t n);
  // Moves pending bytes to a writer that returns how many it accepted.
  template <class Write>
  std::size_t read_into(Write&& write) {
    auto bytes = pending_bytes();
    if (bytes.empty()) return 0;
    std::size_t n = write(bytes);
    consume(n);
    return n;
  }
  bool has_pending_bytes() const { return reading_ && position_ < end_; }
  bool is_writing() const { return !reading_; }

  // The next request id (client): last request id + 1, wrapping.
  std::uint32_t next_request_id() { return ++last_request_id_; }

  std::shared_ptr<WireTap> tap;
  bool legacy_numbering = true;

  std::uint32_t next_sequence_number() const { return next_sequence_number_; }
  void set_next_sequence_number(std::uint32_t n) { next_sequence_number_ = n; }
  std::size_t send_buffer_size() const { return send_buffer_size_; }
  std::size_t max_message_size() const { return max_message_size_; }
  // The longest message, in the bytes of its fields (its type id not counted), that write_message
  // takes on `channel`: within the message size bound, and within the chunk count bound once
  // every chunk's headers, signature and padding are paid. 0: no bound.
  std::size_t message_capacity(const SecureChannel& channel) const;
  std::size_t max_chunk_count() const { return max_chunk_count_; }
  std::size_t queued_items() const { return queue_.size(); }
  // Bytes still to reach the socket: the queued chunks and what is left of the one being written
  // (connection replies, a few dozen bytes each, are not counted).
  std::size_t unsent_bytes() const;
  std::uint32_t last_request_id() const { return last_request_id_; }

 private:
  // A plain chunk (bytes), or a connection reply.
  using Item = std::variant<std::vector<std::uint8_t>, AcknowledgeMessage, ErrorMessage>;

  std::size_t send_buffer_size_;
  std::size_t max_message_size_;
  std::size_t max_chunk_count_;
  std::vector<std::uint8_t> buffer_;
  std::size_t position_ = 0;
  std::size_t end_ = 0;
  bool reading_ = false;
  std::deque<Item> queue_;
  std::vector<std::uint8_t> scratch_;  // connection replies (ACK, ERR)
  ChunkStorage chunk_storage_;
  std::uint32_t next_sequence_number_ = 1;
  std::uint32_t last_request_id_ = 1000;
  bool error_queued_ = false;
};

}  // namespace tarnwick_core
