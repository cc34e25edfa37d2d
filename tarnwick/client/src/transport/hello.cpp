/*
 * Opens a TCP connection and carries out the Hello and Acknowledge exchange on it. open_connection
 * sets one time limit over open_unbounded, which connects, sends the Hello built from the
 * settings, waits for a single reply, checks it and works out the send limits. The result carries
 * the reader, which owns the socket, along with the acknowledgement and the limits. Both functions
 * share an OpenStep, which the inner one advances so that the outer one can tell where a time-out
 * struck.
 */
#include "tarnwick/client/hello.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "lumvar/async/task.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/client/outside_text.hpp"
#include "tarnwick/client/tcp_connect.hpp"

namespace tarnwick_client {

namespace {
constexpr std::string_view kHelloTarget = "tarnwick_client::transport::stream";
constexpr std::uint32_t kMinChunkSize = 8192;

// The Hello fields are 32 bits wide, so settings passed through here must fit in that.
std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

using StatusCode = tarnwick_types::StatusCode;
}  // namespace

tarnwick_core::HelloMessage make_hello(std::string endpoint_url, const TransportSettings& settings) {
  return tarnwick_core::HelloMessage::make(tarnwick_types::UAString(std::move(endpoint_url)), 0,
                                           low32(settings.receive_buffer_size), low32(settings.send_buffer_size),
                                           low32(settings.max_message_size), low32(settings.max_chunk_count));
}

std::expected<void, Error> check_acknowledge(const tarnwick_core::HelloMessage& hello,
                                             const tarnwick_core::AcknowledgeMessage& ack) {
  // make_hello asks for version 0, so a server answering 1 or more is refused.
  if (ack.protocol_version > hello.protocol_version) {
    return std::unexpected(Error::make(StatusCode::BadProtocolVersionUnsupported,
                                       fmt::format("Server returned protocol_version {}, higher than client's {}",
                                                   ack.protocol_version, hello.protocol_version)));
  }
  // 8192 passes and 8191 does not; either direction falling short is enough to refuse.
  if (ack.send_buffer_size < kMinChunkSize || ack.receive_buffer_size < kMinChunkSize) {
    return std::unexpected(Error::make(StatusCode::BadTcpInternalError,
                                       fmt::format("ACK buffer sizes (send={}, recv={}) below minimum chunk size {}",
                                                   ack.send_buffer_size, ack.receive_buffer_size, kMinChunkSize)));
  }
  // A server offering more than the client asked for is ordinary: the client's
  // values hold, and one line tells whoever looks at the negotiation.
  std::string larger;
  auto note = [&](std::string_view what, std::uint64_t theirs, std::uint64_t ours) {
    larger += fmt::format("{}{} {} > {}", larger.empty() ? "" : ", ", what, theirs, ours);
  };
  // The pairs are crossed, since what the server sends fills the client's receive buffer.
  if (ack.send_buffer_size > hello.receive_buffer_size) {
    note("send_buffer_size", ack.send_buffer_size, hello.receive_buffer_size);
  }
  if (ack.receive_buffer_size > hello.send_buffer_size) {
    note("receive_buffer_size", ack.receive_buffer_size, hello.send_buffer_size);
  }
  // Zero in Hello means the client sets no limit, so there is nothing for the answer to exceed.
  if (hello.max_chunk_count != 0 && ack.max_chunk_count > hello.max_chunk_count) {
    note("max_chunk_count", ack.max_chunk_count, hello.max_chunk_count);
  }
  if (hello.max_message_size != 0 && ack.max_message_size > hello.max_message_size) {
    note("max_message_size", ack.max_message_size, hello.max_message_size);
  }
  if (!larger.empty()) LUMVAR_DEBUG(kHelloTarget, fmt::format("ACK exceeds the client's values ({}); using the client's", larger));
  return {};
}

SendLimits revise_send_limits(const TransportSettings& settings, const tarnwick_core::AcknowledgeMessage& ack) {
  SendLimits out;
  // The server's receive buffer bounds what the client sends: 65536 of its own against 8192 gives
  // 8192. open_unbounded runs check_acknowledge first, so the server's value is at least 8192
  // there.
  out.send_buffer_size = std::min<std::uint64_t>(settings.send_buffer_size, ack.receive_buffer_size);
  // Zero from the server means no limit and leaves the client's value: 64 against 0 stays 64, 64
  // against 16 becomes 16.
  auto lower = [](std::uint64_t own, std::uint32_t theirs) -> std::size_t {
    if (theirs != 0 && theirs <= own) return theirs;
    return own;
  };
  out.max_message_size = lower(settings.max_message_size, ack.max_message_size);
  out.max_chunk_count = lower(settings.max_chunk_count, ack.max_chunk_count);
  return out;
}

namespace {

// How far an opening got, so that a time-out can name the step that did not end.
enum class OpenStep : std::uint8_t { Tcp, Hello };

asio::awaitable<std::expected<OpenedConnection, Error>> open_unbounded(std::string endpoint_url,
                                                                       TransportSettings settings,
                                                                       tarnwick_types::DecodingOptions options,
                                                                       std::shared_ptr<OpenStep> step) {
  auto target = tcp_target_from_url(endpoint_url);
  if (!target) co_return std::unexpected(target.error());
  auto socket = co_await connect_tcp(*target, endpoint_url);
  if (!socket) co_return std::unexpected(socket.error());
  *step = OpenStep::Hello;

  OpenedConnection out;
  // The reader owns the socket from here on, so Hello is written through it, and an early return
  // closes the connection as out is destroyed.
  out.reader = std::make_unique<FramedReader>(
      std::move(*socket), tarnwick_core::TcpCodec(options, low32(settings.receive_buffer_size)),
      settings.receive_buffer_size + 1024);
  auto hello = make_hello(endpoint_url, settings);
  LUMVAR_TRACE(kHelloTarget, fmt::format("Send hello message: {}", hello.debug_text()));
  std::vector<std::uint8_t> bytes;
  hello.encode(bytes);
  // as_tuple turns a failed write into a value to test instead of an exception. async_write
  // finishes when the whole buffer is out or an error stops it.
  auto [write_ec, written] = co_await asio::async_write(out.reader->socket(), asio::buffer(bytes),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
  if (write_ec) {
    auto text = fmt::format("Cannot send hello to server, err = {}", write_ec.message());
    LUMVAR_DEBUG(kHelloTarget, text);
    co_return std::unexpected(Error::make(StatusCode::BadCommunicationError, std::move(text)));
  }

  auto reply = co_await out.reader->next();
  // Null for a failed read as well as for another kind of message. It points into reply, hence the
  // copy into out.ack below.
  const tarnwick_core::AcknowledgeMessage* ack = reply ? std::get_if<tarnwick_core::AcknowledgeMessage>(&*reply) : nullptr;
  if (!ack) {
    // The caller reports the failed attempt; here it is detail. A server that
    // refuses with an Error message keeps its own (Bad) code.
    const auto* refused = reply ? std::get_if<tarnwick_core::ErrorMessage>(&*reply) : nullptr;
    // An Error message whose code is not Bad falls through to BadConnectionClosed, so a refusal
    // does not go out with a code that reads as success.
    if (refused && refused->error.is_bad()) {
      auto text = fmt::format("The server refused the connection: {}", wire_text(refused->reason));
      LUMVAR_DEBUG(kHelloTarget, text);
      co_return std::unexpected(Error::make(refused->error, std::move(text)));
    }
    auto got = reply ? wire_text(tarnwick_core::tcp_message_debug_text(*reply)) : reply.error().text();
    auto text = fmt::format("Unexpected error while waiting for server ACK. Expected ACK, got {}", got);
    LUMVAR_DEBUG(kHelloTarget, text);
    co_return std::unexpected(Error::make(StatusCode::BadConnectionClosed, std::move(text)));
  }
  auto checked = check_acknowledge(hello, *ack);
  if (!checked) co_return std::unexpected(checked.error());
  LUMVAR_TRACE(kHelloTarget, fmt::format("Received acknowledgement: {}", ack->debug_text()));
  out.ack = *ack;
  out.limits = revise_send_limits(settings, *ack);
  co_return std::move(out);
}

}  // namespace

asio::awaitable<std::expected<OpenedConnection, Error>> open_connection(std::string endpoint_url,
                                                                        TransportSettings settings,
                                                                        tarnwick_types::DecodingOptions options,
                                                                        Duration timeout) {
  // Kept for the time-out text, as the original is moved away below.
  auto url = endpoint_url;
  // Shared, because it is read here when the timed-out coroutine may be gone.
  auto step = std::make_shared<OpenStep>(OpenStep::Tcp);
  auto result = co_await lumvar::async::with_timeout(
      open_unbounded(std::move(endpoint_url), std::move(settings), options, step), timeout);
  // Empty means the time ran out. A failure within the time is a filled result and passes through
  // with its own error.
  if (!result) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    // The figure is the whole limit, not the time spent in the step: TCP done after 1000 ms of
    // 5000 and no Acknowledge still reads 5000 ms.
    auto text = *step == OpenStep::Tcp
                    ? fmt::format("Connecting to {} did not complete within {} ms", url, ms)
                    : fmt::format("The server at {} did not answer Hello within {} ms", url, ms);
    LUMVAR_DEBUG(kHelloTarget, text);
    co_return std::unexpected(Error::make(StatusCode::BadTimeout, std::move(text)));
  }
  co_return std::move(*result);
}

}  // namespace tarnwick_client
