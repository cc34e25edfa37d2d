#pragma once
// The read half of a connection (client or server): socket bytes framed into UA TCP
// messages. A request/response exchange costs one wait and one receive: a
// read that found the socket drained is not retried speculatively, and one
// that filled the buffer is retried at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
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

  // The next whole message. A wait abandoned by cancellation fails with operation_aborted and
  // loses nothing: partly received bytes stay buffered.
  asio::awaitable<std::expected<TcpMessage, ReadFailure>> next();

  // A message already complete in the buffer, without touching the socket.
  std::expected<std::optional<TcpMessage>, ReadFailure> buffered();

  // When the first bytes of a message not yet returned arrived; empty when
  // nothing is buffered. A peer's unfinished message is timed by it.
  std::optional<std::chrono::steady_clock::time_point> partial_since() const { return partial_since_; }
  // When the first bytes of the message returned last arrived.
  std::chrono::steady_clock::time_point last_started() const { return last_started_; }

  // A request expecting a reply has just been written. The reply often comes
  // before the reader waits again (on one CPU the peer runs as soon as the
  // request wakes it, before the writer goes on), so the next receive is tried
  // at once and, when it takes the reply, the exchange skips the event loop's
  // wait and its readiness report. Tries that keep finding nothing stop until
  // one in a while finds something again, and a run of receives taken that way
  // gives the event loop a turn every so often.
  void expect_reply() { reply_expected_ = true; }

  TcpCodec& codec() { return codec_; }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // An Error message longer than the codec accepts, cut to what fits.
  std::optional<TcpMessage> oversized_error();
  // Whether this receive is tried at once rather than after the wait.
  bool try_at_once();

  static constexpr std::uint8_t kAtOnceCredit = 8;  // misses in a row before tries stop
  static constexpr std::uint8_t kAtOnceProbe = 64;  // then one request in this many still tries
  static constexpr std::uint8_t kAtOnceRun = 16;    // receives in a row before the loop gets a turn

  asio::ip::tcp::socket socket_;
  TcpCodec codec_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  bool reply_expected_ = false;
  bool more_queued_ = false;  // the last receive taken at once left bytes in the kernel
  std::uint8_t at_once_credit_ = kAtOnceCredit;
  std::uint8_t at_once_probe_ = 0;
  std::uint8_t at_once_run_ = 0;
  std::optional<std::chrono::steady_clock::time_point> partial_since_;
  std::chrono::steady_clock::time_point last_started_{};
  std::chrono::steady_clock::time_point last_receive_{};
};

}  // namespace tarnwick_core
