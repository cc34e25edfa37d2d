#pragma once
// Cuts the bytes read from an opc.tcp socket into whole UA TCP messages. The
// codec keeps no state between calls; the caller owns the receive buffer and
// removes the bytes each message consumed.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tarnwick/core/tcp_types.hpp"

namespace tarnwick_core {

class TcpCodec {
 public:
  // `max_chunk_size` is the largest chunk accepted (the receive buffer size
  // agreed with the peer); 0 means no limit. HEL, ACK, ERR and RHE are capped at
  // kMaxConnectionMessageSize whatever this value.
  explicit TcpCodec(DecodingOptions options, std::uint32_t max_chunk_size = 0)
      : options_(options), max_chunk_size_(max_chunk_size) {}

  struct Decoded {
    std::size_t consumed = 0;           // bytes to remove from the front of the buffer
    std::optional<TcpMessage> message;  // empty: more bytes are needed
  };

  // Looks at the front of the buffered bytes. An announced size that is too large
  // or cannot be right fails as soon as the 8-byte header is there, so a peer
  // cannot make us buffer more than we allow. A failure is a status code
  // (status_code_into_io_error gives its I/O text); the connection must end.
  std::expected<Decoded, StatusCode> decode(std::span<const std::uint8_t> buffered) const;

  // The same over a growable buffer: consumed bytes are erased from its front.
  std::expected<std::optional<TcpMessage>, StatusCode> decode(std::vector<std::uint8_t>& buffer) const;

  const DecodingOptions& options() const { return options_; }
  std::uint32_t max_chunk_size() const { return max_chunk_size_; }
  void set_max_chunk_size(std::uint32_t size) { max_chunk_size_ = size; }

 private:
  DecodingOptions options_;
  std::uint32_t max_chunk_size_;
};

}  // namespace tarnwick_core
