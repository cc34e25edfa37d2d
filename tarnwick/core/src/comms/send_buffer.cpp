/*
 * Turns outgoing messages into numbered chunks, queues them and hands them to the socket one
 * secured chunk at a time. write_message sizes a message, has ChunkedWriter lay headers and body
 * straight into chunk vectors, then moves those to the queue. encode_next_chunk takes one queue
 * item into the byte area, which pending_bytes and consume must drain before the next item may be
 * encoded. Chunk vectors circulate: once secured, they can return to the ChunkStorage spares for
 * later messages to refill.
 */
#include "tarnwick/core/send_buffer.hpp"

#include <cstring>

#include <fmt/format.h>

#include "lumvar/log.hpp"
#include "tarnwick/core/sequence_number.hpp"

namespace tarnwick_core {

using tarnwick_types::BinaryWriter;
using tarnwick_types::EncodingResult;
using tarnwick_types::fail;

namespace {

constexpr std::string_view kBufferTarget = "tarnwick_core::comms::buffer";
constexpr std::string_view kSendBufferTarget = "tarnwick_core::comms::chunker";
constexpr std::size_t kMinChunkSize = 8192;

Error with_ids(Error e, std::uint32_t request_id, std::uint32_t request_handle) {
  e.request_id = request_id;
  e.request_handle = request_handle;
  return e;
}

}  // namespace

// Must agree with encode_type_id, because write_message plans the chunks from this length and a
// mismatch fails the whole message. 255 takes 2 bytes, 256 takes 4 and 65536 takes 7.
std::size_t type_id_byte_len(std::uint32_t type_id) {
  if (type_id <= 0xFF) return 2;
  if (type_id <= 0xFFFF) return 4;
  return 7;
}

// The first byte tells the three forms apart: 631 is above 0xFF, so it becomes 0x01, a zero byte
// and a 16-bit id. Write results are dropped here because write_message checks the writer's finish
// and byte count afterwards.
void encode_type_id(std::uint32_t type_id, BinaryWriter& w) {
  if (type_id <= 0xFF) {
    (void)w.write<std::uint8_t>(0x00);
    (void)w.write<std::uint8_t>(static_cast<std::uint8_t>(type_id));
  } else if (type_id <= 0xFFFF) {
    (void)w.write<std::uint8_t>(0x01);
    (void)w.write<std::uint8_t>(0x00);
    (void)w.write<std::uint16_t>(static_cast<std::uint16_t>(type_id));
  } else {
    (void)w.write<std::uint8_t>(0x02);
    (void)w.write<std::uint16_t>(0);
    (void)w.write<std::uint32_t>(type_id);
  }
}

// Fixes the layout before a byte is encoded; message_len includes the type id. message_capacity
// calls this with length 0 just to learn body_size.
EncodingResult<ChunkPlan> plan_chunks(const SecureChannel& channel, MessageChunkType message_type,
                                      std::size_t max_chunk_size, std::size_t message_len) {
  ChunkPlan plan;
  plan.message_len = message_len;
  const bool is_open = message_type == MessageChunkType::OpenSecureChannel;
  auto header = channel.make_security_header(is_open);
  if (!header) return fail(std::move(header.error()));
  // Must equal the encoded header's real length, since next_segment copies the encoded bytes but
  // starts the body at header_len.
  plan.header_len = kChunkHeaderPrefixSize + security_header_byte_len(*header) + kSequenceHeaderSize;
  // Without a chunk limit the whole message goes into one chunk; next_segment reads body_size 0 as
  // the sign for that.
  if (max_chunk_size == 0) {
    plan.body_size = 0;
    plan.chunk_count = 1;
    return plan;
  }
  if (max_chunk_size < kMinChunkSize) {
    return fail(Error::make(StatusCode::BadTcpInternalError,
                            fmt::format("chunk size {} is less than minimum allowed by the standard", max_chunk_size)));
  }
  const std::size_t signature = channel.signature_size(*header);
  auto sizes = channel.encrypt_and_sign_sizes(*header, is_open);
  if (!sizes) return fail(std::move(sizes.error()));
  const auto [block, min_padding] = *sizes;

  // Signed, i64 arithmetic: a header larger than the chunk must be an error, not a
  // huge unsigned body size.
  std::int64_t body = 0;
  const auto chunk = static_cast<std::int64_t>(max_chunk_size);
  const auto h = static_cast<std::int64_t>(plan.header_len);
  const auto s = static_cast<std::int64_t>(signature);
  const auto p = static_cast<std::int64_t>(min_padding);
  if (is_open && block != 0 && channel.remote_cert()) {
    // RSA blocks grow on encryption: fit whole cipher blocks from the sequence
    // header on, then count their plain-text capacity.
    auto key = channel.remote_cert()->public_key();
    // With 256-byte cipher blocks holding 214 plain bytes each and 8,000 bytes left after the
    // unencrypted headers, 31 blocks fit and carry 6,634 plain bytes. Sequence header, padding and
    // signature come out of those. Without a readable key, the plain block size is used instead.
    const auto cipher_block = static_cast<std::int64_t>(key ? key->size() : block);
    const std::int64_t unencrypted = h - static_cast<std::int64_t>(kSequenceHeaderSize);
    const std::int64_t blocks = (chunk - unencrypted) / cipher_block;
    body = blocks * static_cast<std::int64_t>(block) - static_cast<std::int64_t>(kSequenceHeaderSize) - p - s;
  } else {
    // Rounds down to whole blocks first: 8,200 bytes with 16-byte blocks give 8,192. A block of 0
    // means no rounding.
    const std::int64_t rounded = block != 0 ? chunk - chunk % static_cast<std::int64_t>(block) : chunk;
    body = rounded - h - p - s;
  }
  if (body <= 0) {
    return fail(Error::make(StatusCode::BadTcpInternalError,
                            fmt::format("chunk size {} leaves no room for a body after {} bytes of headers",
                                        max_chunk_size, plan.header_len)));
  }
  plan.body_size = static_cast<std::size_t>(body);
  // Rounds up: with a body size of 8,000, 16,001 bytes need 24,000 / 8,000 = 3 chunks and 16,000
  // need 2. An empty message still gets one chunk to carry its headers.
  plan.chunk_count = std::max<std::size_t>(1, (message_len + plan.body_size - 1) / plan.body_size);
  return plan;
}

// Judges a buffer by capacity, not length, so one huge message cannot pin its memory through the
// spares.
void ChunkStorage::give_back(std::vector<std::uint8_t> bytes, std::size_t max_bytes) {
  constexpr std::size_t kSpareBuffers = 4;
  if (spare.size() < kSpareBuffers && bytes.capacity() <= max_bytes) spare.push_back(std::move(bytes));
}

// The writer keeps a pointer to storage, which must outlive it and serve one message at a time:
// the chunks already there are cleared here, including leftovers of a message that failed midway.
EncodingResult<ChunkedWriter> ChunkedWriter::create(const SecureChannel& channel, MessageChunkType message_type,
                                                    std::size_t max_chunk_size, std::size_t message_len,
                                                    std::uint32_t request_id, std::uint32_t first_sequence_number,
                                                    bool legacy, ChunkStorage& storage) {
  auto plan = plan_chunks(channel, message_type, max_chunk_size, message_len);
  if (!plan) return fail(std::move(plan.error()));
  auto header = channel.make_security_header(message_type == MessageChunkType::OpenSecureChannel);
  if (!header) return fail(std::move(header.error()));
  ChunkedWriter w;
  w.plan_ = *plan;
  w.storage_ = &storage;
  storage.chunks.clear();
  storage.security_header.clear();
  encode_security_header(*header, storage.security_header);
  w.letters_ = message_chunk_type_letters(message_type);
  w.channel_id_ = channel.secure_channel_id();
  w.request_id_ = request_id;
  w.sequence_number_ = first_sequence_number;
  w.legacy_ = legacy;
  storage.chunks.reserve(plan->chunk_count);
  return w;
}

// Closes the current chunk, starts the next with its headers filled in and returns just the body
// part for the encoder. An empty span means the planned chunks are used up.
std::span<std::uint8_t> ChunkedWriter::next_segment() {
  // Asked for more room only when the chunk being filled is full: it is complete.
  if (!current_.empty()) storage_->chunks.push_back(std::move(current_));
  current_.clear();
  if (made_ == plan_.chunk_count) return {};
  const bool last = made_ + 1 == plan_.chunk_count;
  // The last chunk takes the remainder: 16,001 bytes with a body size of 8,000 give segments of
  // 8,000, 8,000 and 1.
  const std::size_t capacity = plan_.body_size == 0 ? plan_.message_len
                               : last               ? plan_.message_len - made_ * plan_.body_size
                                                    : plan_.body_size;
  ++made_;
  if (!storage_->spare.empty()) {
    current_ = std::move(storage_->spare.back());
    storage_->spare.pop_back();
  }
  // Every byte is written (headers here, the body by the encoder, which must
  // fill it exactly): a reused buffer needs no zero fill.
  current_.resize(plan_.header_len + capacity);
  std::uint8_t* p = current_.data();
  std::memcpy(p, letters_.data(), 3);
  p[3] = last ? 'F' : 'C';
  tarnwick_types::detail::store_le<std::uint32_t>(p + 4, static_cast<std::uint32_t>(plan_.header_len + capacity));
  tarnwick_types::detail::store_le<std::uint32_t>(p + 8, channel_id_);
  p += kChunkHeaderPrefixSize;
  const auto& security_header = storage_->security_header;
  std::memcpy(p, security_header.data(), security_header.size());
  p += security_header.size();
  tarnwick_types::detail::store_le<std::uint32_t>(p, sequence_number_);
  tarnwick_types::detail::store_le<std::uint32_t>(p + 4, request_id_);
  sequence_number_ = next_sequence_number(sequence_number_, legacy_);
  return std::span<std::uint8_t>(current_).subspan(plan_.header_len);
}

// Insists on exactly the planned bytes and chunks, because the size fields and the final mark were
// written from the plan. The last chunk is pushed here unless a further next_segment call has
// already done so.
EncodingResult<void> ChunkedWriter::finish(std::size_t written) {
  if (written != plan_.message_len || made_ != plan_.chunk_count) {
    return fail(Error::encoding("Message did not encode to the expected size"));
  }
  if (!current_.empty()) storage_->chunks.push_back(std::move(current_));
  current_.clear();
  return {};
}

// The byte area is not made up front: it grows to the largest secured chunk sent (at most the send buffer
// size and the 1,024 bytes security may add), so a connection that only ever sends small messages, an idle
// session, holds no more than those.
SendBuffer::SendBuffer(std::size_t send_buffer_size, std::size_t max_message_size, std::size_t max_chunk_count)
    : send_buffer_size_(send_buffer_size),
      max_message_size_(max_message_size),
      max_chunk_count_(max_chunk_count) {}

// Limits can only tighten: a larger value leaves the stored one alone, and so does a message size
// or chunk count of zero, which means no limit.
void SendBuffer::revise(std::size_t send_buffer_size, std::size_t max_message_size, std::size_t max_chunk_count) {
  if (send_buffer_size < send_buffer_size_) send_buffer_size_ = send_buffer_size;
  if (max_message_size != 0 && (max_message_size_ == 0 ? false : max_message_size < max_message_size_)) {
    max_message_size_ = max_message_size;
  }
  if (max_chunk_count != 0 && (max_chunk_count_ == 0 ? false : max_chunk_count < max_chunk_count_)) {
    max_chunk_count_ = max_chunk_count;
  }
}

// Gives the largest field length, type id not counted, that fits both limits, or 0 for no limit.
// If planning fails, the message size limit alone decides.
std::size_t SendBuffer::message_capacity(const SecureChannel& channel) const {
  std::size_t capacity = max_message_size_;
  if (max_chunk_count_ == 0 || send_buffer_size_ == 0) return capacity;
  auto plan = plan_chunks(channel, MessageChunkType::Message, send_buffer_size_, 0);
  if (!plan) return capacity;
  // The type id shares the chunks' bodies with the fields.
  const std::size_t type_id = type_id_byte_len(0xFFFFFFFFU);
  const std::size_t carried = max_chunk_count_ * plan->body_size;
  // Reserves room for the longest type id: 5 chunks of 8,000 carry 40,000 bytes, leaving 39,993
  // for fields. The floor is 1 because 0 would read as no limit.
  const std::size_t by_chunks = carried > type_id ? carried - type_id : 1;
  return capacity == 0 ? by_chunks : std::min(capacity, by_chunks);
}

// Queues the whole message or nothing: failures return before the sequence number moves or the
// queue is touched, so a refused message leaves no gap in the numbering.
EncodingResult<std::uint32_t> SendBuffer::write_message(std::uint32_t request_id, const OutgoingMessage& message,
                                                        const SecureChannel& channel) {
  LUMVAR_LOG(lumvar::log::Level::Trace, kBufferTarget, "Writing request to buffer");
  const std::uint32_t handle = message.request_handle;
  if (channel.security_policy() == SecurityPolicy::Unknown) {
    return fail(with_ids(Error::make(StatusCode::BadSecurityPolicyRejected, "Security policy cannot be unknown"),
                         request_id, handle));
  }

  auto& chunks = chunk_storage_.chunks;
  {
    auto ctx = channel.encoding_context()->read();
    // The length pass and the encode pass below share one context, as the bytes of the second must
    // match the plan made from the first.
    const std::size_t fields_len = message.byte_len(*ctx);
    // A server answers BadResponseTooLarge for an answer past either of its client's limits, the
    // chunk count's too: what the count carries is worked out (exactly, for the channel) for a
    // message that may need that many chunks, every chunk's body being more than half the buffer.
    std::size_t capacity = max_message_size_;
    if (channel.role() == ChannelRole::Server && max_chunk_count_ != 0 &&
        fields_len >= max_chunk_count_ * (send_buffer_size_ / 2)) {
      capacity = message_capacity(channel);
    }
    if (capacity != 0 && fields_len > capacity) {
      std::string text = fmt::format("Max message size is {} and message {} exceeds that", capacity, fields_len);
      // A server's answer past what its client accepts is the client's limit at work: the server
      // reports it with the client's address. A client's own request past the server's limit is
      // its fault.
      LUMVAR_LOG(channel.role() == ChannelRole::Client ? lumvar::log::Level::Error : lumvar::log::Level::Debug,
                 kSendBufferTarget, text);
      const StatusCode status =
          channel.role() == ChannelRole::Client ? StatusCode::BadRequestTooLarge : StatusCode::BadResponseTooLarge;
      return fail(with_ids(Error::make(status, std::move(text)), request_id, handle));
    }
    const std::size_t message_len = fields_len + type_id_byte_len(message.type_id);
    auto writer = ChunkedWriter::create(channel, message.message_type, send_buffer_size_, message_len, request_id,
                                        next_sequence_number_, legacy_numbering, chunk_storage_);
    if (!writer) return fail(with_ids(std::move(writer.error()), request_id, handle));
    std::size_t written = 0;
    {
      // Encoded once, straight into the chunks; bytes beyond the planned length are refused
      // ("failed to write whole buffer").
      BinaryWriter w(*writer);
      encode_type_id(message.type_id, w);
      if (auto r = message.encode(w, *ctx); !r) return fail(with_ids(std::move(r.error()), request_id, handle));
      if (!w.finish()) return fail(with_ids(Error::write_full(), request_id, handle));
      written = w.written();
    }
    auto done = writer->finish(written);
    if (!done) return fail(with_ids(std::move(done.error()), request_id, handle));
  }
  // Counts the real chunks, so it also stops a client's message, whose capacity above ignores the
  // chunk limit.
  if (max_chunk_count_ != 0 && chunks.size() > max_chunk_count_) {
    return fail(with_ids(Error::make(StatusCode::BadCommunicationError,
                                     fmt::format("Cannot write message since {} chunks exceeds {} chunk limit",
                                                 chunks.size(), max_chunk_count_)),
                         request_id, handle));
  }
  // Steps once per chunk with the function and legacy flag the writer used, so the next message
  // continues right after these chunks.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    next_sequence_number_ = tarnwick_core::next_sequence_number(next_sequence_number_, legacy_numbering);
  }
  for (auto& chunk : chunks) queue_.emplace_back(std::move(chunk));
  chunks.clear();
  return request_id;
}

// The first error wins and later calls do nothing. Queued items are dropped so the error goes
// next, but bytes already in buffer_ stay, letting a partly sent chunk finish.
void SendBuffer::queue_error(const ErrorMessage& error) {
  if (error_queued_) return;
  error_queued_ = true;
  queue_.clear();
  queue_.emplace_back(error);
}

// Needs the previous bytes fully consumed, since each item overwrites buffer_ from its start. An
// empty queue is a success that leaves nothing pending. The item leaves the queue before it is
// encoded, so a failed one is not retried.
EncodingResult<void> SendBuffer::encode_next_chunk(const SecureChannel& channel) {
  if (reading_) return fail(Error::make(StatusCode::BadInvalidState, "Bytes are still waiting for the socket"));
  if (queue_.empty()) return {};
  Item item = std::move(queue_.front());
  queue_.pop_front();

  std::size_t written = 0;
  if (auto* ack = std::get_if<AcknowledgeMessage>(&item)) {
    scratch_.clear();
    ack->encode(scratch_);
    if (buffer_.size() < scratch_.size()) buffer_.resize(scratch_.size());
    std::memcpy(buffer_.data(), scratch_.data(), scratch_.size());
    written = scratch_.size();
  } else if (auto* err = std::get_if<ErrorMessage>(&item)) {
    scratch_.clear();
    err->encode(scratch_);
    if (buffer_.size() < scratch_.size()) buffer_.resize(scratch_.size());
    std::memcpy(buffer_.data(), scratch_.data(), scratch_.size());
    written = scratch_.size();
  } else {
    auto& bytes = std::get<std::vector<std::uint8_t>>(item);
    std::span<const std::uint8_t> chunk(bytes);
    // The tap gets the chunk before security is applied. A chunk that cannot be parsed for it is
    // traced and still sent.
    if (tap) {
      auto info = tarnwick_core::chunk_info(chunk, channel.decoding_options());
      if (!info) {
        LUMVAR_LOG(lumvar::log::Level::Trace, kBufferTarget,
                   fmt::format("Could not decode outgoing chunk for message tap: {}", info.error().fmt_text()));
      } else {
        tap->on_chunk(TapChunk::from(*info, chunk, kTapSent));
      }
    }
    // An OpenSecureChannel chunk grows under RSA beyond the 1024 spare bytes.
    const std::size_t room = channel.max_secured_size(chunk.size());
    if (buffer_.size() < room) buffer_.resize(room);
    auto secured = channel.apply_security(chunk, buffer_);
    if (!secured) {
      // The remaining chunks of this message must not leave without this one.
      queue_.clear();
      return fail(std::move(secured.error()));
    }
    written = *secured;
    // Must follow apply_security, which reads from these bytes through the chunk span.
    // next_segment can then refill the vector.
    chunk_storage_.give_back(std::move(bytes), send_buffer_size_ + 1024);
  }
  reading_ = true;
  end_ = written;
  position_ = 0;
  return {};
}

// Queued chunks count at their unsecured size, and queued acknowledge and error items not at all,
// so this is an estimate. With 3,000 of 8,192 secured bytes sent and a 500-byte chunk queued, it
// gives 5,692.
std::size_t SendBuffer::unsent_bytes() const {
  std::size_t n = has_pending_bytes() ? end_ - position_ : 0;
  for (const auto& item : queue_) {
    if (const auto* chunk = std::get_if<std::vector<std::uint8_t>>(&item)) n += chunk->size();
  }
  return n;
}

// The span points into buffer_, so it must not be kept across encode_next_chunk, which may resize
// or overwrite it. Repeated calls return the same bytes until consume advances.
std::span<const std::uint8_t> SendBuffer::pending_bytes() {
  if (!reading_) {
    if (position_ == 0) return {};
    end_ = position_;
    reading_ = true;
    position_ = 0;
  }
  return std::span<const std::uint8_t>(buffer_).subspan(position_, end_ - position_);
}

// A partial write leaves the rest pending. A count past the end is clamped: position 60, end 100
// and n 50 give 100, not 110, and the drained area is free for the next item.
void SendBuffer::consume(std::size_t n) {
  if (!reading_) return;
  position_ = std::min(end_, position_ + n);
  if (position_ == end_) {
    reading_ = false;
    position_ = 0;
    end_ = 0;
  }
}

}  // namespace tarnwick_core
