#pragma once
// What follows a chunk's 12-byte prefix: the security header (asymmetric for OPN,
// symmetric for MSG and CLO) and the sequence header, then the body. ChunkInfo is
// the decoded view of a chunk's headers with the offsets of its parts.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarnwick/core/tcp_types.hpp"
#include "tarnwick/types/string.hpp"

namespace tarnwick_core {

using tarnwick_types::ByteString;

inline constexpr std::size_t kSequenceHeaderSize = 8;
inline constexpr std::size_t kSymmetricSecurityHeaderSize = 4;
// Prefix + token id + sequence header.
inline constexpr std::size_t kSymmetricHeaderLength = kChunkHeaderPrefixSize + 4 + kSequenceHeaderSize;
inline constexpr std::size_t kMaxCertificateSize = 32767;
inline constexpr std::size_t kThumbprintSize = 20;

struct AsymmetricSecurityHeader {
  UAString security_policy_uri;
  ByteString sender_certificate;
  ByteString receiver_certificate_thumbprint;

  std::size_t byte_len() const {
    return 12 + security_policy_uri.size() + sender_certificate.size() + receiver_certificate_thumbprint.size();
  }
  void encode(std::vector<std::uint8_t>& out) const;
  std::string debug_text() const;
  friend bool operator==(const AsymmetricSecurityHeader&, const AsymmetricSecurityHeader&) = default;
};

struct SymmetricSecurityHeader {
  std::uint32_t token_id = 0;
  std::string debug_text() const;
  friend bool operator==(const SymmetricSecurityHeader&, const SymmetricSecurityHeader&) = default;
};

using SecurityHeader = std::variant<SymmetricSecurityHeader, AsymmetricSecurityHeader>;
std::string security_header_debug_text(const SecurityHeader& header);
std::size_t security_header_byte_len(const SecurityHeader& header);
void encode_security_header(const SecurityHeader& header, std::vector<std::uint8_t>& out);

// Reads the security header at the reader's position (right after the prefix),
// applying the size, thumbprint and policy checks.
EncodingResult<SecurityHeader> decode_security_header(BinaryReader& r, bool is_open_secure_channel,
                                                     const DecodingOptions& options);

struct ChunkInfo {
  MessageChunkType message_type = MessageChunkType::Message;
  MessageIsFinalType is_final = MessageIsFinalType::Final;
  std::uint32_t message_size = 0;
  std::uint32_t secure_channel_id = 0;
  SecurityHeader security_header;
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
  std::size_t security_header_offset = kChunkHeaderPrefixSize;
  std::size_t sequence_header_offset = 0;
  std::size_t body_offset = 0;
  std::size_t body_length = 0;  // data length - body_offset

  std::optional<std::uint32_t> token_id() const {
    if (auto* s = std::get_if<SymmetricSecurityHeader>(&security_header)) return s->token_id;
    return std::nullopt;
  }
};

// Decodes the headers of a plain-text chunk. Nothing is compared with a channel.
EncodingResult<ChunkInfo> chunk_info(std::span<const std::uint8_t> data, const DecodingOptions& options);
inline EncodingResult<ChunkInfo> chunk_info(const MessageChunk& chunk, const DecodingOptions& options) {
  return chunk_info(chunk.data(), options);
}

struct ReceivedChunkHeaders {
  ChunkHeaderPrefix prefix;
  SecurityHeader security_header;
  std::size_t encrypted_data_offset = 0;  // where the sequence header starts
};

// First step on a received chunk: prefix and security header, and the message
// size must equal the number of bytes received (BadUnexpectedError otherwise).
EncodingResult<ReceivedChunkHeaders> decode_received_headers(std::span<const std::uint8_t> data,
                                                            const DecodingOptions& options);

}  // namespace tarnwick_core
