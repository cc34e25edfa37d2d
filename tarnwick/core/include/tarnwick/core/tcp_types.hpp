#pragma once
// UA TCP messages: the 8-byte message header, the connection messages HEL, ACK,
// ERR and RHE, the 12-byte prefix every secure-conversation chunk starts with,
// and the raw chunk container.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/status_code.hpp"
#include "tarnwick/types/string.hpp"

namespace tarnwick_core {

using tarnwick_types::BinaryReader;
using tarnwick_types::DecodingOptions;
using tarnwick_types::EncodingResult;
using tarnwick_types::Error;
using tarnwick_types::StatusCode;
using tarnwick_types::UAString;

inline constexpr std::size_t kMessageHeaderSize = 8;
inline constexpr std::size_t kChunkHeaderPrefixSize = 12;
// Largest HEL, ACK, ERR or RHE we buffer. Their strings are bounded to 4096 bytes
// each by the protocol, so twice that plus the fixed fields covers every honest peer.
inline constexpr std::uint32_t kMaxConnectionMessageSize = 16384;

enum class MessageType : std::uint8_t {
  Invalid = 0,
  Hello = 1,
  Acknowledge = 2,
  Chunk = 3,
  Error = 4,
  ReverseHello = 5,
};
std::string_view message_type_name(MessageType type);

// The kind of a chunk: MSG, OPN or CLO.
enum class MessageChunkType : std::uint8_t {
  Message = 0,
  OpenSecureChannel = 1,
  CloseSecureChannel = 2,
};
std::string_view message_chunk_type_letters(MessageChunkType type);  // "MSG", "OPN", "CLO"

// The chunk type letter: 'C', 'F' or 'A'.
enum class MessageIsFinalType : std::uint8_t {
  Intermediate = 0,
  Final = 1,
  FinalError = 2,
};
char message_is_final_letter(MessageIsFinalType type);

struct MessageHeader {
  MessageType message_type = MessageType::Invalid;
  std::uint32_t message_size = 0;

  // Reads 8 bytes; an unknown type gives Invalid (not an error). Fails only on short input.
  static EncodingResult<MessageHeader> decode(BinaryReader& r);
  // Appends the header of a connection message (Hello, Acknowledge, Error,
  // ReverseHello). Chunk headers are written by the chunked writer only.
  static void encode(MessageType type, std::uint32_t message_size, std::vector<std::uint8_t>& out);

  std::string debug_text() const;
  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

// The first 12 bytes of every chunk.
struct ChunkHeaderPrefix {
  MessageChunkType message_type = MessageChunkType::Message;
  MessageIsFinalType is_final = MessageIsFinalType::Final;
  std::uint32_t message_size = 0;
  std::uint32_t secure_channel_id = 0;

  static EncodingResult<ChunkHeaderPrefix> decode(BinaryReader& r);
  friend bool operator==(const ChunkHeaderPrefix&, const ChunkHeaderPrefix&) = default;
};

struct HelloMessage {
  MessageHeader message_header{MessageType::Hello, 32};
  std::uint32_t protocol_version = 0;
  std::uint32_t receive_buffer_size = 0;
  std::uint32_t send_buffer_size = 0;
  std::uint32_t max_message_size = 0;
  std::uint32_t max_chunk_count = 0;
  UAString endpoint_url;

  // Builds a Hello whose header carries the right size.
  static HelloMessage make(UAString endpoint_url, std::uint32_t protocol_version, std::uint32_t receive_buffer_size,
                           std::uint32_t send_buffer_size, std::uint32_t max_message_size,
                           std::uint32_t max_chunk_count);
  std::uint32_t byte_len() const { return 32 + static_cast<std::uint32_t>(endpoint_url.size()); }
  void encode(std::vector<std::uint8_t>& out) const;
  static EncodingResult<HelloMessage> decode(BinaryReader& r, const DecodingOptions& options);
  std::string debug_text() const;
  friend bool operator==(const HelloMessage&, const HelloMessage&) = default;
};

struct AcknowledgeMessage {
  MessageHeader message_header{MessageType::Acknowledge, 28};
  std::uint32_t protocol_version = 0;
  std::uint32_t receive_buffer_size = 0;
  std::uint32_t send_buffer_size = 0;
  std::uint32_t max_message_size = 0;
  std::uint32_t max_chunk_count = 0;

  static constexpr std::uint32_t kSize = 28;
  void encode(std::vector<std::uint8_t>& out) const;
  static EncodingResult<AcknowledgeMessage> decode(BinaryReader& r);
  std::string debug_text() const;
  friend bool operator==(const AcknowledgeMessage&, const AcknowledgeMessage&) = default;
};

struct ErrorMessage {
  MessageHeader message_header{MessageType::Error, 16};
  StatusCode error;
  UAString reason;

  static ErrorMessage make(StatusCode error, UAString reason);
  std::uint32_t byte_len() const { return 16 + static_cast<std::uint32_t>(reason.size()); }
  void encode(std::vector<std::uint8_t>& out) const;
  static EncodingResult<ErrorMessage> decode(BinaryReader& r, const DecodingOptions& options);
  // Reads an error body (status code, reason) from data[offset, offset + length):
  // the body of an abort chunk ('A').
  static EncodingResult<ErrorMessage> decode_body(std::span<const std::uint8_t> data, std::size_t offset,
                                                  std::size_t length, const DecodingOptions& options);
  std::string debug_text() const;
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};

struct ReverseHelloMessage {
  MessageHeader message_header{MessageType::ReverseHello, 16};
  UAString server_uri;
  UAString endpoint_url;

  static ReverseHelloMessage make(UAString server_uri, UAString endpoint_url);
  std::uint32_t byte_len() const {
    return 16 + static_cast<std::uint32_t>(server_uri.size() + endpoint_url.size());
  }
  void encode(std::vector<std::uint8_t>& out) const;
  static EncodingResult<ReverseHelloMessage> decode(BinaryReader& r, const DecodingOptions& options);
  std::string debug_text() const;
  friend bool operator==(const ReverseHelloMessage&, const ReverseHelloMessage&) = default;
};

// The complete bytes of one chunk, its 12-byte prefix included, in a shared
// immutable buffer: copies share the bytes.
class MessageChunk {
 public:
  MessageChunk() = default;
  // Takes the bytes over without copying them.
  explicit MessageChunk(std::vector<std::uint8_t> bytes) {
    auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    size_ = owner->size();
    data_ = std::shared_ptr<const std::uint8_t[]>(owner, owner->data());
  }
  // A copy of `bytes`, made in one allocation with its reference count (a
  // received chunk costs one allocation, not two).
  explicit MessageChunk(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
    auto copy = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    data_ = std::move(copy);
  }

  std::span<const std::uint8_t> data() const {
    return data_ ? std::span<const std::uint8_t>(data_.get(), size_) : std::span<const std::uint8_t>();
  }
  std::size_t size() const { return data_ ? size_ : 0; }

  // Drops this holder's bytes, as assigning an empty chunk does. With `return_pages` the last
  // holder of a large chunk also hands its whole pages back to the system there and then: a
  // chunk let go on another thread than the one that received it otherwise stays resident in
  // that thread's heap, of no use to the allocations the letting thread makes meanwhile.
  void let_go(bool return_pages);

  std::string debug_text() const;
  friend bool operator==(const MessageChunk& a, const MessageChunk& b) {
    auto x = a.data(), y = b.data();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::shared_ptr<const std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// What the stream codec yields: one whole UA TCP message.
using TcpMessage = std::variant<HelloMessage, AcknowledgeMessage, ErrorMessage, MessageChunk, ReverseHelloMessage>;
std::string tcp_message_debug_text(const TcpMessage& message);

// Writes a u32 into bytes 4..7 (the message size field). Fails with
// BadEncodingError when the data is shorter than 8 bytes.
EncodingResult<void> update_message_size(std::span<std::uint8_t> data, std::uint32_t size);

}  // namespace tarnwick_core
