#include "tarnwick/server/transport.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "lumvar/log.hpp"
#include "tarnwick/core/chunker.hpp"
#include "tarnwick/core/url.hpp"
#include "tarnwick/server/message_handler.hpp"
#include "transport/direct_write.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tarnwick_server {

namespace {
constexpr std::string_view kTcpTarget = "tarnwick_server::transport::tcp";

// The peer closed or reset its end of the connection.
bool peer_has_gone(const std::error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset || ec == asio::error::not_connected;
}

constexpr std::string_view kTcpTypesTarget = "tarnwick_core::comms::tcp_types";
constexpr std::size_t kMaxEndpointUrlLength = 4096;
using asio::experimental::as_tuple;
using tarnwick_core::MessageIsFinalType;

std::uint32_t min_or_other(std::uint64_t hello, std::uint64_t configured) {
  if (hello == 0) return static_cast<std::uint32_t>(configured);
  if (configured == 0) return static_cast<std::uint32_t>(hello);
  return static_cast<std::uint32_t>(std::min(hello, configured));
}

// The peer hears the status's standard text; the detail of what went wrong
// stays in our log, so no internal text reaches the other side.
tarnwick_core::ErrorMessage error_for_peer(StatusCode status, std::string_view detail) {
  LUMVAR_INFO(kTcpTarget, fmt::format("Closing the connection with {}: {}", status, detail));
  auto text = status.description();
  return tarnwick_core::ErrorMessage::make(status, tarnwick_types::UAString(text.empty() ? status.name() : text));
}

// Writes a connection message, bounded by `limit`; failures are ignored.
asio::awaitable<void> write_bounded(asio::ip::tcp::socket& socket, std::vector<std::uint8_t> bytes,
                                    std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), limit);
  co_await (asio::async_write(socket, asio::buffer(bytes), as_tuple(asio::use_awaitable)) ||
            timer.async_wait(as_tuple(asio::use_awaitable)));
}

// What a handshake agreed: the Acknowledge sent, and the client's Hello for what it accepts.
struct Agreed {
  tarnwick_core::AcknowledgeMessage ack;
  tarnwick_core::HelloMessage hello;
};

// Reads the Hello, checks it and writes the Acknowledge.
asio::awaitable<std::expected<Agreed, HandshakeFailure>> exchange(tarnwick_core::FramedReader& reader,
                                                                  const TransportConfig& config,
                                                                  const ServerInfo& info) {
  using Result = std::expected<Agreed, HandshakeFailure>;
  auto first = co_await reader.next();
  if (!first) {
    if (first.error().kind == tarnwick_core::ReadFailure::EndOfStream) {
      co_return Result(std::unexpected(HandshakeFailure{StatusCode::BadCommunicationError, "Stream closed", true}));
    }
    // A reset is a close too, as a relay in front ends its side of a client that left.
    if (first.error().kind == tarnwick_core::ReadFailure::Io && peer_has_gone(first.error().io)) {
      co_return Result(std::unexpected(HandshakeFailure{StatusCode::BadCommunicationError,
                                                        fmt::format("Reset by the peer: {}", first.error().text()),
                                                        true}));
    }
    co_return Result(std::unexpected(HandshakeFailure{
        StatusCode::BadCommunicationError,
        fmt::format("Communication error while waiting for Hello message: {}", first.error().text())}));
  }
  auto* hello = std::get_if<tarnwick_core::HelloMessage>(&*first);
  if (!hello) {
    co_return Result(std::unexpected(HandshakeFailure{
        StatusCode::BadCommunicationError,
        fmt::format("Expected a hello message, got {} instead", tarnwick_core::tcp_message_debug_text(*first))}));
  }
  if (auto failure = check_hello(*hello, info)) co_return Result(std::unexpected(std::move(*failure)));
  auto ack = negotiate(*hello, config);
  std::vector<std::uint8_t> bytes;
  ack.encode(bytes);
  auto [ec, n] = co_await asio::async_write(reader.socket(), asio::buffer(bytes), as_tuple(asio::use_awaitable));
  if (ec) {
    co_return Result(std::unexpected(
        HandshakeFailure{StatusCode::BadCommunicationError, fmt::format("Failed to send ack: {}", ec.message())}));
  }
  // Chunks may be as large as the receive buffer we announced, no larger.
  reader.codec().set_max_chunk_size(ack.receive_buffer_size);
  (void)n;
  co_return Agreed{ack, std::move(*hello)};
}
}  // namespace

TransportConfig TransportConfig::from(const ServerConfig& c) {
  TransportConfig t;
  t.hello_timeout = c.hello_timeout;
  t.max_array_length = c.decoding_array_limit();
  t.max_request_list_length = c.request_list_limit();
  t.max_decoded_size_ratio = c.max_decoded_size_ratio;
  t.max_string_length = c.max_string_length;
  t.max_byte_string_length = c.max_byte_string_length;
  t.max_message_size = c.max_message_size;
  t.max_chunk_count = c.max_chunk_count;
  t.max_send_message_size = c.max_send_message_size;
  t.send_buffer_size = c.send_buffer_size;
  t.receive_buffer_size = c.receive_buffer_size;
  t.error_linger_ms = c.error_linger_ms;
  return t;
}

tarnwick_types::DecodingOptions TransportConfig::decoding_options() const {
  tarnwick_types::DecodingOptions o;
  o.max_array_length = max_array_length;
  o.max_string_length = max_string_length;
  o.max_byte_string_length = max_byte_string_length;
  o.max_request_list_length = max_request_list_length;
  o.max_decoded_size_ratio = max_decoded_size_ratio;
  o.decoded_size_floor = std::max<std::uint64_t>(receive_buffer_size, o.decoded_size_floor);
  return o;
}

tarnwick_core::AcknowledgeMessage negotiate(const tarnwick_core::HelloMessage& hello, const TransportConfig& config) {
  tarnwick_core::AcknowledgeMessage ack;
  ack.protocol_version = 0;
  ack.receive_buffer_size = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(hello.send_buffer_size, config.receive_buffer_size));
  ack.send_buffer_size = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(hello.receive_buffer_size, config.send_buffer_size));
  ack.max_message_size = min_or_other(hello.max_message_size, config.max_message_size);
  ack.max_chunk_count = min_or_other(hello.max_chunk_count, config.max_chunk_count);
  return ack;
}

std::size_t answer_limit(const tarnwick_core::AcknowledgeMessage& ack, std::uint64_t max_send_message_size) {
  return min_or_other(ack.max_message_size, max_send_message_size);
}

std::optional<HandshakeFailure> check_hello(const tarnwick_core::HelloMessage& hello, const ServerInfo& info) {
  HandshakeFailure bad_url{StatusCode::BadTcpEndpointUrlInvalid, "HELLO endpoint url is invalid"};
  auto endpoints = info.endpoints(hello.endpoint_url, std::nullopt);
  if (!endpoints) return bad_url;
  if (hello.endpoint_url.is_null()) {
    LUMVAR_ERROR(kTcpTypesTarget, "Hello message contains no endpoint url");
    return bad_url;
  }
  if (hello.endpoint_url.size() > kMaxEndpointUrlLength) {
    LUMVAR_ERROR(kTcpTypesTarget, "Supplied endpoint url exceeds maximum length");
    return bad_url;
  }
  bool valid = false;
  for (const auto& e : *endpoints) {
    valid = valid || tarnwick_core::url_matches_except_host(e.endpoint_url.view(), hello.endpoint_url.view());
  }
  if (!valid) return bad_url;
  if (hello.receive_buffer_size < 8192 || hello.send_buffer_size < 8192) {
    return HandshakeFailure{StatusCode::BadCommunicationError, "HELLO buffer sizes are invalid"};
  }
  if (hello.protocol_version != 0) {
    return HandshakeFailure{StatusCode::BadProtocolVersionUnsupported, "Client protocol version is unsupported."};
  }
  return std::nullopt;
}

asio::awaitable<bool> CloseCommand::wait() {
  while (!raised_) {
    auto [ec] = co_await waiters_.async_wait(as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted && !raised_) co_return false;
  }
  co_return true;
}

void log_handshake_failure(std::string_view target, const HandshakeFailure& failure) {
  const std::string text =
      fmt::format("Connection failed while waiting for channel to be established: {}", failure.status);
  if (failure.expected) {
    LUMVAR_DEBUG(target, fmt::format("{} ({})", text, failure.reason));
  } else {
    LUMVAR_ERROR(target, text);
  }
}

asio::awaitable<std::expected<std::unique_ptr<TcpTransport>, HandshakeFailure>> TcpTransport::wait_for_hello(
    asio::ip::tcp::socket socket, const TransportConfig& config, Clock::time_point deadline,
    std::shared_ptr<const ServerInfo> info, CloseCommand& stop) {
  using namespace asio::experimental::awaitable_operators;
  auto reader = std::make_unique<tarnwick_core::FramedReader>(
      std::move(socket), tarnwick_core::TcpCodec(config.decoding_options(), config.receive_buffer_size), 8192);
  asio::steady_timer timer(reader->socket().get_executor(), deadline);
  auto outcome = co_await (exchange(*reader, config, *info) || timer.async_wait(as_tuple(asio::use_awaitable)) ||
                           stop.wait());
  HandshakeFailure failure;
  switch (outcome.index()) {
    case 0: {
      auto& result = std::get<0>(outcome);
      if (result) {
        // Answers go out up to what the client accepts, and no further than the Acknowledge said
        // the server takes itself: some clients hold the server's answers to those limits.
        const auto& ack = result->ack;
        tarnwick_core::SendBuffer send_buffer(ack.send_buffer_size, answer_limit(ack, config.max_send_message_size),
                                              ack.max_chunk_count);
        co_return std::make_unique<TcpTransport>(std::move(reader), std::move(send_buffer), 0,
                                                 config.max_message_size, ack.max_chunk_count);
      }
      failure = std::move(result.error());
      break;
    }
    case 1:
      failure = HandshakeFailure{StatusCode::BadTimeout, "Timeout waiting for HELLO"};
      break;
    default:
      failure = stop.giving_way()
                    ? HandshakeFailure{StatusCode::BadTcpServerTooBusy, "Place given to a new connection", true}
                    : HandshakeFailure{StatusCode::BadServerHalted, "Server closed", true};
      break;
  }
  std::vector<std::uint8_t> bytes;
  error_for_peer(failure.status, failure.reason).encode(bytes);
  co_await write_bounded(reader->socket(), std::move(bytes), std::chrono::milliseconds(config.error_linger_ms));
  co_return std::unexpected(std::move(failure));
}

TcpTransport::TcpTransport(std::unique_ptr<tarnwick_core::FramedReader> reader, tarnwick_core::SendBuffer send_buffer,
                           std::uint32_t protocol_version, std::size_t max_message_size,
                           std::size_t max_chunk_count)
    : reader_(std::move(reader)),
      send_buffer_(std::move(send_buffer)),
      assembler_(max_chunk_count, max_message_size),
      protocol_version_(protocol_version) {}

// ---------------------------------------------------------------------------
// Receiving

namespace {

// The message the chunks carry, their headers checked against the channel.
std::expected<std::optional<poll::IncomingMessage>, tarnwick_types::Error> finish_message(
    std::span<const tarnwick_core::MessageChunk> chunks, std::span<tarnwick_core::ChunkInfo> infos,
    const tarnwick_core::SecureChannel& channel) {
  using Out = std::optional<poll::IncomingMessage>;
  if (auto ok = tarnwick_core::Chunker::validate_chunks(channel, std::span<const tarnwick_core::ChunkInfo>(infos)); !ok)
    return std::unexpected(ok.error());
  auto request = tarnwick_core::Chunker::decode_request(chunks, infos, channel);
  if (!request) {
    // A service request whose header was read is answered, with a ServiceFault of the failure's
    // status, and the connection goes on: the chunks mark where the next request begins. A channel
    // request that does not decode still ends the connection.
    tarnwick_types::Error e = std::move(request.error());
    if (e.request_handle && infos.front().message_type == tarnwick_core::MessageChunkType::Message)
      e.request_id = infos.front().request_id;
    return std::unexpected(std::move(e));
  }
  return Out(poll::IncomingMessage{std::move(*request), infos.front().request_id, std::move(infos.front().security_header)});
}

}  // namespace

void ChunkAssembler::drop_held() {
  constexpr std::size_t kKeptChunks = 8;
  if (pending_.capacity() > kKeptChunks) {
    std::vector<tarnwick_core::MessageChunk>().swap(pending_);
    std::vector<tarnwick_core::ChunkInfo>().swap(pending_infos_);
  }
  pending_.clear();
  pending_infos_.clear();
  pending_bytes_ = 0;
}

TransportPollResult ChunkAssembler::process(const tarnwick_core::TcpMessage& message,
                                            tarnwick_core::SecureChannel& channel) {
  const auto* raw = std::get_if<tarnwick_core::MessageChunk>(&message);
  if (!raw) return poll::Error{StatusCode::BadUnexpectedError};
  auto taken = take_chunk(*raw, channel);
  if (!taken) {
    drop_held();
    const auto& e = taken.error();
    if (e.request_id && e.request_handle) return poll::RecoverableError{e.status, *e.request_id, *e.request_handle};
    return poll::Error{e.status};
  }
  if (!*taken) return poll::IncomingChunk{};
  return std::move(**taken);
}

std::optional<tarnwick_types::Error> ChunkAssembler::check_ids(std::span<const std::uint8_t> data,
                                                               const tarnwick_core::SecureChannel& channel) {
  // Shorter chunks are refused by the header decoding that follows.
  if (data.size() < tarnwick_core::kChunkHeaderPrefixSize + 4) return std::nullopt;
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
  };
  const std::uint32_t channel_id = le32(8);
  // Seen on every chunk, the OpenSecureChannel of a renewal included, so the
  // token it replaces is known when the first message under the new one comes.
  const std::uint32_t current = channel.token_id();
  if (current != current_token_) {
    previous_token_ = current_token_;
    current_token_ = current;
  }
  if (data[0] == 'O' && data[1] == 'P' && data[2] == 'N') {
    if (channel_id != 0 && channel_id != channel.secure_channel_id()) {
      return tarnwick_types::Error::make(StatusCode::BadSecureChannelIdInvalid,
                                         fmt::format("OpenSecureChannel names secure channel {}, not ours ({})",
                                                     channel_id, channel.secure_channel_id()));
    }
    return std::nullopt;
  }
  if (current == 0) return std::nullopt;  // no channel yet: the router refuses the request
  const std::uint32_t token = le32(12);
  if (token == current_token_) {
    previous_token_ = 0;
    return std::nullopt;
  }
  if (previous_token_ != 0 && token == previous_token_) return std::nullopt;
  return tarnwick_types::Error::make(StatusCode::BadSecureChannelTokenUnknown,
                                     fmt::format("Token {} is not the channel's token {}", token, current_token_));
}

std::expected<std::optional<poll::IncomingMessage>, tarnwick_types::Error> ChunkAssembler::take_chunk(
    const tarnwick_core::MessageChunk& raw, tarnwick_core::SecureChannel& channel) {
  using Out = std::optional<poll::IncomingMessage>;
  if (auto refused = check_ids(raw.data(), channel)) return std::unexpected(std::move(*refused));
  auto unsecured = channel.verify_and_remove_security(raw);
  if (!unsecured) return std::unexpected(unsecured.error());
  if (unsecured->policy) channel.set_security_policy(*unsecured->policy);
  const tarnwick_core::ChunkInfo* info = &unsecured->info;
  if (auto ok = sequence_.check_and_advance(info->sequence_number); !ok) {
    // Some clients number the close of their channel past a message they dropped. Its security
    // checked out and the peer is leaving either way: the close is believed, and is no fault.
    if (info->message_type != tarnwick_core::MessageChunkType::CloseSecureChannel) return std::unexpected(ok.error());
    LUMVAR_INFO(kTcpTarget, fmt::format("The channel of {} closes under sequence number {}, not {}", peer_address_,
                                        info->sequence_number, sequence_.expected()));
    sequence_.set_expected(tarnwick_core::next_sequence_number(info->sequence_number, sequence_.legacy()));
  }
  // An abort is believed only now, after its security and sequence checked out.
  if (info->is_final == MessageIsFinalType::FinalError) {
    drop_held();
    return Out();
  }
  if (max_chunk_count_ != 0 && pending_.size() >= max_chunk_count_) {
    return std::unexpected(
        tarnwick_types::Error::make(StatusCode::BadTcpMessageTooLarge, "Message has more chunks than negotiated"));
  }
  pending_bytes_ += info->body_length;
  if (max_message_size_ != 0 && pending_bytes_ > max_message_size_) {
    return std::unexpected(
        tarnwick_types::Error::make(StatusCode::BadRequestTooLarge, "Message is larger than negotiated"));
  }
  const bool last = info->is_final != MessageIsFinalType::Intermediate;
  if (last && pending_.empty()) {
    // The usual request is one chunk: decoded where it lies, nothing held.
    last_message_bytes_ = pending_bytes_;
    pending_bytes_ = 0;
    return finish_message(std::span(&unsecured->chunk, 1), std::span(&unsecured->info, 1), channel);
  }
  pending_.push_back(std::move(unsecured->chunk));
  pending_infos_.push_back(std::move(unsecured->info));
  if (!last) return Out();
  last_message_bytes_ = pending_bytes_;
  auto message = finish_message(pending_, pending_infos_, channel);
  drop_held();
  return message;
}

asio::awaitable<TransportPollResult> TcpTransport::read(tarnwick_core::SecureChannel& channel) {
  auto message = co_await reader_->next();
  if (!message) {
    if (message.error().kind == tarnwick_core::ReadFailure::EndOfStream) co_return poll::Closed{};
    // Cancelled: the connection's loops are ending, and nobody is left to read for.
    if (message.error().kind == tarnwick_core::ReadFailure::Io && message.error().io == asio::error::operation_aborted) {
      co_return poll::Closed{true};
    }
    if (message.error().kind == tarnwick_core::ReadFailure::Io && peer_has_gone(message.error().io)) {
      LUMVAR_INFO(kTcpTarget, fmt::format("The peer has reset the connection: {}", message.error().text()));
      co_return poll::Closed{true};
    }
    LUMVAR_ERROR(kTcpTarget, fmt::format("Error reading from stream {}", message.error().text()));
    // Bytes the codec refused name their fault (a chunk over the receive buffer is
    // BadTcpMessageTooLarge); the peer hears that status, as our log does.
    if (message.error().kind == tarnwick_core::ReadFailure::Codec) co_return poll::Error{message.error().codec};
    co_return poll::Error{StatusCode::BadConnectionClosed};
  }
  const bool held = assembler_.pending_chunks() > 0;
  auto result = assembler_.process(*message, channel);
  if (!held && assembler_.pending_chunks() > 0) first_chunk_started_ = reader_->last_started();
  co_return result;
}

std::optional<TcpTransport::Clock::time_point> TcpTransport::message_started() const {
  if (assembler_.pending_chunks() > 0) return first_chunk_started_;
  return reader_->partial_since();
}

// ---------------------------------------------------------------------------
// Sending

namespace {

// A peer that has gone (it closed or reset its end) takes no more answers; that is the peer's
// doing and no failure of ours. Nor is a write the server stopped itself: the connection closed
// while answers still waited for the peer (one that did not take them, or took them too slowly
// for the time it had after an error).
void log_write_failure(const std::error_code& ec, const TcpTransport& transport) {
  if (peer_has_gone(ec)) {
    LUMVAR_INFO(kTcpTarget, fmt::format("The peer {} has gone before taking its answers: {}", transport.peer_address(),
                                        ec.message()));
    return;
  }
  if (ec == asio::error::operation_aborted) {
    LUMVAR_WARN(kTcpTarget, fmt::format("Answers to {} not written: the connection closed with {} bytes of them "
                                        "waiting ({})",
                                        transport.peer_address(), transport.unsent_bytes(), ec.message()));
    return;
  }
  LUMVAR_ERROR(kTcpTarget,
               fmt::format("write bytes task failed for the connection from {}: {}", transport.peer_address(),
                           ec.message()));
}

// Encodes and writes until everything is out or the socket takes no more.
Written write_now(TcpTransport& transport, const tarnwick_core::SecureChannel& channel) {
  auto& buffer = transport.send_buffer();
  while (true) {
    if (!buffer.has_pending_bytes()) {
      if (!buffer.can_encode()) return Written::Done;
      if (auto ok = buffer.encode_next_chunk(channel); !ok) {
        LUMVAR_ERROR(kTcpTarget, fmt::format("Failed to encode chunk: {}", ok.error().status));
        return Written::Failed;
      }
      continue;
    }
    auto bytes = buffer.pending_bytes();
    // The socket is non-blocking: what its buffer takes leaves in this one send.
    std::error_code ec;
    std::size_t n = transport.socket().write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Written::Blocked;
    if (ec) {
      log_write_failure(ec, transport);
      return Written::Failed;
    }
    buffer.consume(n);
    transport.wrote(n);
    if (n < bytes.size()) return Written::Blocked;
  }
}

}  // namespace

Written write_available(TcpTransport& transport, const tarnwick_core::SecureChannel& channel) {
  // Bytes left from an earlier chunk belong to the write loop, which may be
  // waiting on the socket with them right now.
  if (transport.send_buffer().has_pending_bytes()) return Written::Blocked;
  return write_now(transport, channel);
}

asio::awaitable<bool> TcpTransport::flush(const tarnwick_core::SecureChannel& channel) {
  while (true) {
    auto written = write_now(*this, channel);
    if (written == Written::Failed) co_return false;
    if (written == Written::Done) co_return true;
    // The socket's buffer is full: wait until it takes the rest.
    auto bytes = send_buffer_.pending_bytes();
    auto [ec, n] = co_await asio::async_write(socket(), asio::buffer(bytes.data(), bytes.size()),
                                              as_tuple(asio::use_awaitable));
    if (ec) {
      log_write_failure(ec, *this);
      co_return false;
    }
    send_buffer_.consume(n);
    written_ += n;
    taken_.notify_all();
  }
}

std::size_t held_by_system(asio::ip::tcp::socket& socket) {
  int held = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &held) != 0 || held < 0) held = 0;
  return static_cast<std::size_t>(held);
}

namespace {
// Whether the system can still deliver on the connection: not once the peer has reset it, when
// what the system holds for it stays counted and is never taken.
bool delivering(asio::ip::tcp::socket& socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  return info.tcpi_state != TCP_CLOSE;
}
}  // namespace

asio::awaitable<bool> taken_by_peer(asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point until,
                                    std::chrono::steady_clock::duration patience,
                                    std::chrono::steady_clock::time_point since) {
  using Steady = std::chrono::steady_clock;
  asio::steady_timer look(socket.get_executor());
  std::size_t held = held_by_system(socket);
  for (auto now = Steady::now(); held > 0 && now < until && now - since < patience; now = Steady::now()) {
    if (!delivering(socket)) co_return false;
    look.expires_after(std::chrono::milliseconds(20));
    co_await look.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const std::size_t still = held_by_system(socket);
    if (still < held) since = Steady::now();
    held = still;
  }
  co_return held == 0;
}

void reset_connection(asio::ip::tcp::socket& socket) {
  // Closed here: a socket closed by its destructor has its linger turned off first.
  std::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

std::uint64_t TcpTransport::delivered() { return written_ - std::min<std::uint64_t>(written_, held_for_peer()); }

std::size_t TcpTransport::held_for_peer() {
  // The socket first: bytes that move on to the forwarder meanwhile are counted twice rather than
  // not at all, so that the peer is never seen to take what it has not.
  const std::size_t here = held_by_system(socket());
  return here + (held_beyond_ ? held_beyond_() : 0);
}

std::expected<void, StatusCode> TcpTransport::send_message(const tarnwick_core::SecureChannel& channel,
                                                           const tarnwick_core::ResponseMessage& response,
                                                           std::uint32_t request_id) {
  auto written = send_buffer_.write_message(request_id, response, channel);
  if (written) return {};
  const auto& e = written.error();
  if (e.status == StatusCode::BadResponseTooLarge) {
    // The client's own limit at work: it hears BadResponseTooLarge instead.
    LUMVAR_WARN(kTcpTarget, fmt::format("Answer to {} refused: {}", peer_address_, e.context));
  } else {
    LUMVAR_WARN(kTcpTarget, fmt::format("Failed to encode an answer to {}: {} ({})", peer_address_, e.status,
                                        e.context));
  }
  StatusCode last = e.status;
  if (e.request_id && e.request_handle) {
    auto fault = fault_response(*e.request_handle, e.status);
    auto again = send_buffer_.write_message(*e.request_id, fault, channel);
    if (again) return {};
    last = again.error().status;
  }
  return std::unexpected(last);
}

void TcpTransport::queue_error_and_close(StatusCode status, std::string_view reason) {
  if (closing_) return;
  send_buffer_.queue_error(error_for_peer(status, reason));
  closing_ = true;
}

}  // namespace tarnwick_server
