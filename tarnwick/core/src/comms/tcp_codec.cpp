/*
 * Cuts whole messages out of a buffer of received TCP bytes. The span overload of decode reads the
 * header, checks the announced size against the limits for that type, and once enough bytes are
 * there hands them to decode_message, which picks the decoder. Nothing is kept between calls: an
 * empty result means the caller must add more bytes and try again from the same start. The vector
 * overload wraps the first and also removes the bytes a decoded message took up.
 */
#include "tarnwick/core/tcp_codec.hpp"

#include <fmt/format.h>

#include "lumvar/log.hpp"

namespace tarnwick_core {
namespace {

constexpr std::string_view kTcpCodecTarget = "tarnwick_core::comms::tcp_codec";

// Reduces a detailed error to the status code that decode returns. The log line carries only the
// status text, not the message built with the error.
StatusCode report(const Error& error) {
  StatusCode status = error.into_status_code();
  LUMVAR_LOG(lumvar::log::Level::Error, kTcpCodecTarget,
             fmt::format("Codec got an error {} while decoding a message", status.text()));
  return status;
}

EncodingResult<TcpMessage> decode_message(MessageType type, std::span<const std::uint8_t> bytes,
                                          const DecodingOptions& options) {
  BinaryReader r(bytes);
  switch (type) {
    case MessageType::Hello: {
      auto m = HelloMessage::decode(r, options);
      if (!m) return tarnwick_types::fail(std::move(m.error()));
      return TcpMessage(std::move(*m));
    }
    case MessageType::Acknowledge: {
      auto m = AcknowledgeMessage::decode(r);
      if (!m) return tarnwick_types::fail(std::move(m.error()));
      return TcpMessage(std::move(*m));
    }
    case MessageType::Error: {
      auto m = ErrorMessage::decode(r, options);
      if (!m) return tarnwick_types::fail(std::move(m.error()));
      return TcpMessage(std::move(*m));
    }
    case MessageType::ReverseHello: {
      auto m = ReverseHelloMessage::decode(r, options);
      if (!m) return tarnwick_types::fail(std::move(m.error()));
      return TcpMessage(std::move(*m));
    }
    case MessageType::Chunk: {
      // The prefix is read only to prove that the chunk header is well formed; the chunk is then
      // built from the full bytes, header included.
      auto prefix = ChunkHeaderPrefix::decode(r);
      if (!prefix) {
        return tarnwick_types::fail(Error::decoding(fmt::format("Cannot decode chunk header {}", prefix.error().debug_text())));
      }
      return TcpMessage(MessageChunk(bytes));
    }
    case MessageType::Invalid:
      break;
  }
  return tarnwick_types::fail(Error::make(StatusCode::BadCommunicationError, "Message type for chunk is invalid."));
}

}  // namespace

std::expected<TcpCodec::Decoded, StatusCode> TcpCodec::decode(std::span<const std::uint8_t> buffered) const {
  if (buffered.size() < kMessageHeaderSize) return Decoded{};
  BinaryReader r(buffered.first(kMessageHeaderSize));
  auto header = MessageHeader::decode(r);
  if (!header) return std::unexpected(header.error().status);

  const std::uint32_t size = header->message_size;
  switch (header->message_type) {
    case MessageType::Invalid:
      LUMVAR_LOG(lumvar::log::Level::Error, kTcpCodecTarget, "Message type for chunk is invalid.");
      LUMVAR_LOG(lumvar::log::Level::Error, kTcpCodecTarget,
                 fmt::format("Codec got an error {} while decoding a message",
                             StatusCode::BadCommunicationError.text()));
      return std::unexpected(StatusCode::BadCommunicationError);
    case MessageType::Chunk:
      if (size < kChunkHeaderPrefixSize) return std::unexpected(report(Error::read_eof()));
      // A limit of 0 switches this check off. It runs before the wait for the body, so an
      // oversized message is refused as soon as its header is in and the caller never buffers
      // towards it.
      if (max_chunk_size_ != 0 && size > max_chunk_size_) {
        return std::unexpected(report(Error::make(
            StatusCode::BadTcpMessageTooLarge,
            fmt::format("Message size {} exceeds maximum message size {}", size, max_chunk_size_))));
      }
      break;
    default:
      if (size < kMessageHeaderSize) return std::unexpected(report(Error::read_eof()));
      if (size > kMaxConnectionMessageSize) {
        return std::unexpected(report(Error::make(
            StatusCode::BadTcpMessageTooLarge,
            fmt::format("Message size {} exceeds maximum message size {}", size, kMaxConnectionMessageSize))));
      }
      break;
  }
  // A message is looked at only once more than its header is buffered.
  if (buffered.size() <= kMessageHeaderSize || buffered.size() < size) return Decoded{};

  // Passes exactly one message, header included, because the decoders read the header again. Bytes
  // after it belong to the next message.
  auto message = decode_message(header->message_type, buffered.first(size), options_);
  if (!message) return std::unexpected(report(message.error()));
  return Decoded{size, std::move(*message)};
}

std::expected<std::optional<TcpMessage>, StatusCode> TcpCodec::decode(std::vector<std::uint8_t>& buffer) const {
  auto decoded = decode(std::span<const std::uint8_t>(buffer));
  if (!decoded) return std::unexpected(decoded.error());
  // Runs only when a message was decoded; on an error or an incomplete message the buffer keeps
  // its bytes. One call takes out one message, so a caller repeats it until no message comes back.
  if (decoded->consumed) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(decoded->consumed));
  return std::move(decoded->message);
}

}  // namespace tarnwick_core
