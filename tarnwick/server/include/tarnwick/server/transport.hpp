#pragma once
// The server side of one UA TCP connection: the HEL/ACK handshake, then
// chunks in (security removed, reassembled, decoded into requests) and
// responses out (cut into chunks, secured, written one chunk at a time).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "lumvar/async/wait_queue.hpp"
#include "tarnwick/core/framed_reader.hpp"
#include "tarnwick/core/request_message.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/core/secure_channel.hpp"
#include "tarnwick/core/send_buffer.hpp"
#include "tarnwick/core/sequence_number.hpp"
#include "tarnwick/server/info.hpp"

namespace tarnwick_server {

using tarnwick_types::StatusCode;

struct TransportConfig {
  std::uint32_t hello_timeout = 5;  // seconds
  std::uint64_t max_array_length = 1000;
  std::uint64_t max_string_length = 65535;
  std::uint64_t max_byte_string_length = 65535;
  std::uint64_t max_message_size = 4U << 20;
  std::uint64_t max_chunk_count = 1024;
  std::uint64_t max_send_message_size = 4U << 20;
  std::uint64_t send_buffer_size = 65535;
  std::uint64_t receive_buffer_size = 65535;
  std::uint64_t error_linger_ms = 5000;
  // Decoded bytes a request may make per byte of it (0: no bound); a request counts as at least
  // receive_buffer_size bytes.
  std::uint64_t max_decoded_size_ratio = 0;
  // The longest list of a request's own (0: max_array_length).
  std::uint64_t max_request_list_length = 0;

  static TransportConfig from(const ServerConfig& config);
  tarnwick_types::DecodingOptions decoding_options() const;
};

// The Acknowledge values for a Hello (nothing is checked here).
tarnwick_core::AcknowledgeMessage negotiate(const tarnwick_core::HelloMessage& hello, const TransportConfig& config);
// The largest answer a connection sends (0: no limit): the smaller of the message size its
// Acknowledge announced (which holds the client's own bound too) and the server's own send limit,
// 0 on either side leaving the other. What the announced chunk count carries is the send
// buffer's to work out, for the channel's security.
std::size_t answer_limit(const tarnwick_core::AcknowledgeMessage& ack, std::uint64_t max_send_message_size);

// The checks of a Hello against the server, in order; the failure's status and reason.
struct HandshakeFailure {
  StatusCode status;
  std::string reason;
  // The connection ended as connections do: the peer closed or reset it before its Hello (a client
  // that checks the port is open) or the server is stopping. Not a fault of either side.
  bool expected = false;
};
// Logs a connection that ended before its channel was established: at ERROR unless it ended as
// expected.
void log_handshake_failure(std::string_view target, const HandshakeFailure& failure);
std::optional<HandshakeFailure> check_hello(const tarnwick_core::HelloMessage& hello, const ServerInfo& info);

namespace poll {
struct OutgoingMessageSent {};
struct IncomingChunk {};
struct IncomingMessage {
  tarnwick_core::RequestMessage request;
  std::uint32_t request_id;
  tarnwick_core::SecurityHeader security_header;
};
struct Error {
  StatusCode status;
};
struct RecoverableError {
  StatusCode status;
  std::uint32_t request_id;
  std::uint32_t request_handle;
};
// The peer sends no more: it closed or half-closed its end, or reset the connection.
struct Closed {
  bool reset = false;  // nothing sent it arrives any more
};
}  // namespace poll
using TransportPollResult = std::variant<poll::OutgoingMessageSent, poll::IncomingChunk, poll::IncomingMessage,
                                         poll::Error, poll::RecoverableError, poll::Closed>;

// The close command of a connection: raised once, by the server stopping or for a newcomer who
// finds every connection slot taken.
class CloseCommand {
 public:
  void raise() {
    raised_ = true;
    waiters_.notify_all();
  }
  // Raised for a newcomer: the peer hears BadTcpServerTooBusy, not BadServerHalted.
  void give_way() {
    giving_way_ = true;
    raise();
  }
  bool raised() const { return raised_; }
  bool giving_way() const { return giving_way_; }
  // True once raised; false when the wait was cancelled first (whoever waited has ended).
  asio::awaitable<bool> wait();

 private:
  bool raised_ = false;
  bool giving_way_ = false;
  lumvar::async::WaitQueue waiters_;
};

// The receiving state of a connection without the socket: what turns read
// messages into requests. Kept apart so that it can be fed from bytes alone.
class ChunkAssembler {
 public:
  // Limits of 0 mean none.
  ChunkAssembler(std::size_t max_chunk_count, std::size_t max_message_size)
      : max_chunk_count_(max_chunk_count), max_message_size_(max_message_size) {}

  // One read message; a chunk's security is removed with the channel, and an
  // OpenSecureChannel chunk sets the channel's policy.
  TransportPollResult process(const tarnwick_core::TcpMessage& message, tarnwick_core::SecureChannel& channel);

  std::size_t pending_chunks() const { return pending_.size(); }
  // Whom the log lines name.
  void set_peer_address(std::string_view address) { peer_address_ = address; }
  void set_max_chunk_count(std::size_t n) { max_chunk_count_ = n; }
  // The body bytes of the last message assembled.
  std::size_t last_message_bytes() const { return last_message_bytes_; }

 private:
  std::expected<std::optional<poll::IncomingMessage>, tarnwick_types::Error> take_chunk(
      const tarnwick_core::MessageChunk& raw, tarnwick_core::SecureChannel& channel);
  // The ids a chunk names before its security is looked at: an OpenSecureChannel
  // must not name another connection's channel, and a message must travel under
  // the current token (or the one it replaced, until the peer moves on).
  std::optional<tarnwick_types::Error> check_ids(std::span<const std::uint8_t> data,
                                                 const tarnwick_core::SecureChannel& channel);
  // Drops the chunks held for a message; the lists keep their room for the next message unless
  // a long one made them large.
  void drop_held();

  std::size_t max_chunk_count_;
  std::size_t max_message_size_;
  std::size_t pending_bytes_ = 0;
  std::size_t last_message_bytes_ = 0;
  std::vector<tarnwick_core::MessageChunk> pending_;
  std::vector<tarnwick_core::ChunkInfo> pending_infos_;  // the headers of pending_[i], decoded when it arrived
  tarnwick_core::SequenceNumber sequence_{1, true};
  std::uint32_t current_token_ = 0;
  std::uint32_t previous_token_ = 0;  // 0 once the peer used the current one
  std::string peer_address_ = "?";
};

// Bytes written to `socket` that its peer has not acknowledged yet, which the system holds.
std::size_t held_by_system(asio::ip::tcp::socket& socket);
// Waits until the peer has taken every byte the system holds for it, or `until`, or until it has
// taken none for `patience` (counted at first from `since`), or until it has reset the connection;
// whether it has taken them all.
asio::awaitable<bool> taken_by_peer(
    asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point until,
    std::chrono::steady_clock::duration patience = std::chrono::steady_clock::duration::max(),
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
// Closes `socket` with a reset: what is still queued on it is dropped, its peer learns of the end at
// once, and no TIME_WAIT is left behind.
void reset_connection(asio::ip::tcp::socket& socket);

class TcpTransport {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs the handshake until `deadline`, or until `stop` is raised. On failure
  // the ERR message has been written and the failure is returned.
  static asio::awaitable<std::expected<std::unique_ptr<TcpTransport>, HandshakeFailure>> wait_for_hello(
      asio::ip::tcp::socket socket, const TransportConfig& config, Clock::time_point deadline,
      std::shared_ptr<const ServerInfo> info, CloseCommand& stop);

  // `send_buffer` carries the answers' limits; `max_message_size` and `max_chunk_count` bound
  // the requests received (0: none).
  TcpTransport(std::unique_ptr<tarnwick_core::FramedReader> reader, tarnwick_core::SendBuffer send_buffer,
               std::uint32_t protocol_version, std::size_t max_message_size, std::size_t max_chunk_count);

  // The next read item, processed.
  asio::awaitable<TransportPollResult> read(tarnwick_core::SecureChannel& channel);
  // Writes everything queued; false when the socket failed.
  asio::awaitable<bool> flush(const tarnwick_core::SecureChannel& channel);
  bool has_output() const { return send_buffer_.can_encode() || send_buffer_.has_pending_bytes(); }
  // Bytes of queued answers the socket has not taken yet.
  std::size_t unsent_bytes() const { return send_buffer_.unsent_bytes(); }
  // Woken each time `flush` got bytes to the socket that had to wait for it.
  lumvar::async::WaitQueue& taken() { return taken_; }
  // The peer's address, which the transport's log lines name.
  void set_peer_address(std::string address) {
    assembler_.set_peer_address(address);
    peer_address_ = std::move(address);
  }
  const std::string& peer_address() const { return peer_address_; }
  // Bytes the peer has received so far: those written to the socket less those the system still
  // holds for it, and those a forwarder in front of the server holds for its client. Grows while
  // the peer reads, though the socket's own buffer (megabytes on the loopback) may not have room
  // for more of ours for a long time.
  std::uint64_t delivered();
  // Bytes written to the socket that the peer has not taken yet.
  std::size_t held_for_peer();
  // What a forwarder in front of the server holds for the peer of this connection, beyond the
  // socket (ForwardedPeers::Holding).
  void held_beyond(std::function<std::size_t()> holding) { held_beyond_ = std::move(holding); }
  void wrote(std::size_t n) { written_ += n; }
  // Bytes handed out so far: those written to the socket and those queued for it. The chunks'
  // signatures and padding, added as they are written, are not counted until then.
  std::uint64_t handed_out() const { return written_ + unsent_bytes(); }
  // The body bytes of the request read last.
  std::size_t last_request_bytes() const { return assembler_.last_message_bytes(); }

  // Queues a response's chunks; a response that cannot be encoded is replaced
  // by a ServiceFault with the failure's status when its handle is known.
  std::expected<void, StatusCode> send_message(const tarnwick_core::SecureChannel& channel,
                                               const tarnwick_core::ResponseMessage& response,
                                               std::uint32_t request_id);
  // Drops what waits, queues one ERR and marks the transport closing; only the
  // first call does anything.
  void queue_error_and_close(StatusCode status, std::string_view reason);
  void set_closing() { closing_ = true; }
  bool closing() const { return closing_; }
  std::uint32_t client_protocol_version() const { return protocol_version_; }
  asio::ip::tcp::socket& socket() { return reader_->socket(); }
  tarnwick_core::SendBuffer& send_buffer() { return send_buffer_; }
  // When the first bytes of the request being received arrived (its first
  // chunk's, once chunks are held); empty between requests.
  std::optional<Clock::time_point> message_started() const;

 private:
  std::unique_ptr<tarnwick_core::FramedReader> reader_;
  tarnwick_core::SendBuffer send_buffer_;
  ChunkAssembler assembler_;
  Clock::time_point first_chunk_started_{};
  lumvar::async::WaitQueue taken_;
  std::function<std::size_t()> held_beyond_;
  std::uint64_t written_ = 0;
  std::uint32_t protocol_version_;
  bool closing_ = false;
  std::string peer_address_ = "?";
};

}  // namespace tarnwick_server
