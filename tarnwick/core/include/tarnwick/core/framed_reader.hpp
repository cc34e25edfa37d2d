#pragma once
// The read half of a connection (client or server): socket bytes framed into UA TCP
// messages. It waits for readability and then reads what is there, so a
// request/response exchange costs one wait and one read, never a speculative
// read that fails; it reads again at once only when a read filled the buffer.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "tarnwick/core/tcp_codec.hpp"
#include "tarnwick/core/tcp_types.hpp"

namespace tarnwick_core {

struct ReadFailure {
  enum Kind : std::uint8_t { EndOfStream, Io, Codec };
  Kind kind = EndOfStream;
  std::error_code io;               // Io
  tarnwick_types::StatusCode codec;  // Codec
  std::string text() const;
};

class FramedReader {
 public:
  // Takes the connected socket; it is switched to non-blocking mode.
  FramedReader(asio::ip::tcp::socket socket, TcpCodec codec, std::size_t initial_capacity = 65536 + 1024);

  // The next whole message. A wait abandoned by cancellation loses nothing:
  // partly received bytes stay buffered.
  asio::awaitable<std::expected<TcpMessage, ReadFailure>> next();

  // A message already complete in the buffer, without touching the socket.
  std::expected<std::optional<TcpMessage>, ReadFailure> buffered();

  TcpCodec& codec() { return codec_; }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  TcpCodec codec_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool maybe_more_ = false;  // the last read filled the buffer: read again before waiting
  bool ended_ = false;
};

}  // namespace tarnwick_core
