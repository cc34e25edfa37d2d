#include "tarnwick/client/transport.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "lumvar/log.hpp"
#include "tarnwick/core/chunker.hpp"

namespace tarnwick_client {

namespace {
constexpr std::string_view kStreamTarget = "tarnwick_client::transport::stream";
constexpr std::string_view kCoreTarget = "tarnwick_client::transport::core";
using asio::experimental::as_tuple;
using tarnwick_core::MessageIsFinalType;

Error with_id(Error e, std::uint32_t request_id) {
  e.request_id = request_id;
  return e;
}
}  // namespace

asio::awaitable<std::expected<std::unique_ptr<TcpTransport>, Error>> TcpTransport::connect(
    std::string endpoint_url, std::shared_ptr<ChannelState> channel_state, RequestQueueReceiver queue,
    TransportSettings settings, Duration timeout) {
  tarnwick_types::DecodingOptions options;
  {
    std::shared_lock lock(channel_state->secure_channel()->mutex);
    LUMVAR_LOCK_TRACE("secure_channel read");
    options = channel_state->secure_channel()->channel.decoding_options();
  }
  // A failed attempt drops the queue's receiving end with it: queued requests
  // are dropped and later sends into it fail.
  auto opened = co_await open_connection(std::move(endpoint_url), settings, options, timeout);
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::make_unique<TcpTransport>(std::move(*opened), std::move(channel_state), std::move(queue),
                                           std::move(settings));
}

TcpTransport::TcpTransport(OpenedConnection connection, std::shared_ptr<ChannelState> channel_state,
                           RequestQueueReceiver queue, TransportSettings settings)
    : reader_(std::move(connection.reader)),
      send_buffer_(settings.send_buffer_size, settings.max_message_size, settings.max_chunk_count),
      channel_state_(std::move(channel_state)),
      queue_(std::move(queue)),
      tap_(settings.tap),
      max_chunk_count_(settings.max_chunk_count),
      timer_(reader_->socket().get_executor()) {
  send_buffer_.tap = settings.tap;
  send_buffer_.revise(connection.limits.send_buffer_size, connection.limits.max_message_size,
                      connection.limits.max_chunk_count);
}

TcpTransport::~TcpTransport() {
  if (!closed_) close(StatusCode::BadConnectionClosed);
}

asio::awaitable<StatusCode> TcpTransport::run() {
  using namespace asio::experimental::awaitable_operators;
  if (closed_) co_return *closed_;
  auto ended = co_await (write_loop() || read_loop() || timeout_loop());
  StatusCode status = std::visit([](StatusCode s) { return s; }, ended);
  close(status);
  co_return status;
}

void TcpTransport::arm_timer_for(Clock::time_point deadline) {
  if (!timer_due_) {
    timer_idle_.notify_all();
  } else if (deadline < *timer_due_) {
    timer_.cancel();  // the time-out loop rescans and re-arms earlier
  }
  // Otherwise the armed timer fires first and the rescan then finds this entry:
  // a steady stream of requests costs no timer operation at all.
}

asio::awaitable<StatusCode> TcpTransport::timeout_loop() {
  while (true) {
    auto earliest = check_timeouts();
    if (!earliest) {
      timer_due_.reset();
      co_await timer_idle_.async_wait(asio::use_awaitable);
      continue;
    }
    timer_due_ = *earliest;
    timer_.expires_at(*earliest);
    auto [ec] = co_await timer_.async_wait(as_tuple(asio::use_awaitable));
    (void)ec;  // fired, or cancelled to be re-armed earlier: rescan either way
  }
}

std::optional<Clock::time_point> TcpTransport::check_timeouts() {
  auto now = Clock::now();
  std::vector<std::uint32_t> expired;
  std::optional<Clock::time_point> earliest;
  for (const auto& [id, entry] : pending_) {
    if (entry.deadline <= now) {
      expired.push_back(id);
    } else if (!earliest || entry.deadline < *earliest) {
      earliest = entry.deadline;
    }
  }
  for (auto id : expired) {
    auto node = pending_.extract(id);
    LUMVAR_DEBUG(kCoreTarget, fmt::format("Message timed out, request_id = {}", id));
    node.mapped().reply.send(std::unexpected(with_id(Error::make(StatusCode::BadTimeout, "Message timed out"), id)));
  }
  return earliest;
}

void TcpTransport::message_send_failed(std::uint32_t request_id, Error error) {
  auto node = pending_.extract(request_id);
  if (node.empty()) return;
  LUMVAR_DEBUG(kCoreTarget, fmt::format("Failed to send message, request_id = {}: {}", request_id, error.fmt_text()));
  node.mapped().reply.send(std::unexpected(std::move(error)));
}

asio::awaitable<StatusCode> TcpTransport::write_loop() {
  auto& socket = reader_->socket();
  const auto& sc = channel_state_->secure_channel();
  while (true) {
    auto next = co_await queue_.receive();
    if (!next) co_return StatusCode::Good;  // the queue is closed and empty
    std::uint32_t request_id = send_buffer_.next_request_id();
    bool is_close = next->request.kind() == RequestMessage::Kind::CloseSecureChannel;
    if (is_close) {
      LUMVAR_DEBUG(kStreamTarget,
                   "Writer is about to send a CloseSecureChannelRequest which means it should close in a moment");
    }
    if (next->reply) {
      // An entry left under a reused id (after the counter wrapped) is dropped unanswered.
      pending_.insert_or_assign(request_id, Pending{std::move(*next->reply), {}, next->deadline});
      arm_timer_for(next->deadline);
    }
    tarnwick_types::EncodingResult<std::uint32_t> written;
    {
      std::shared_lock lock(sc->mutex);
      LUMVAR_LOCK_TRACE("self.state.channel_state.secure_channel() read");
      written = send_buffer_.write_message(request_id, next->request, sc->channel);
    }
    if (!written) {
      Error error = written.error();
      error.request_id = request_id;
      LUMVAR_ERROR(kStreamTarget, fmt::format("Failed to send message with request handle {}: {}",
                                              next->request.request_handle(), error.fmt_text()));
      message_send_failed(request_id, std::move(error));
      continue;
    }
    while (send_buffer_.can_encode()) {
      {
        std::shared_lock lock(sc->mutex);
        LUMVAR_LOCK_TRACE("self.state.channel_state.secure_channel() read");
        auto encoded = send_buffer_.encode_next_chunk(sc->channel);
        if (!encoded) {
          LUMVAR_ERROR(kStreamTarget,
                       fmt::format("Failed to encode chunk, closing transport: {}", encoded.error().status));
          co_return encoded.error().status;
        }
      }
      auto bytes = send_buffer_.pending_bytes();
      // The socket is non-blocking: a chunk that fits the socket's buffer
      // leaves in this one send, with no completion to go round the event loop.
      std::error_code ec;
      std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        n = 0;
      }
      if (!ec && n < bytes.size()) {
        // A chunk is never abandoned half written, whoever cancels the run: the
        // write ignores cancellation and the loop stops at its next wait.
        auto rest = co_await asio::async_write(
            socket, asio::buffer(bytes.data() + n, bytes.size() - n),
            asio::bind_cancellation_slot(asio::cancellation_slot(), as_tuple(asio::use_awaitable)));
        ec = std::get<0>(rest);
        n += std::get<1>(rest);
      }
      if (ec) {
        LUMVAR_ERROR(kStreamTarget, fmt::format("Writing outgoing message to stream failed: {}", ec.message()));
        co_return StatusCode::BadCommunicationError;
      }
      send_buffer_.consume(n);
    }
    if (is_close) {
      LUMVAR_DEBUG(kStreamTarget, "Writer is setting the connection state to finished(good)");
      co_return StatusCode::Good;
    }
  }
}

asio::awaitable<StatusCode> TcpTransport::read_loop() {
  while (true) {
    auto message = co_await reader_->next();
    if (!message) {
      const auto& failure = message.error();
      switch (failure.kind) {
        case ReadFailure::EndOfStream:
          LUMVAR_ERROR(kStreamTarget, "Stream unexpectedly closed by peer");
          co_return StatusCode::BadCommunicationError;
        case ReadFailure::Io:
          LUMVAR_ERROR(kStreamTarget, fmt::format("Error reading from stream {}", failure.text()));
          co_return StatusCode::BadConnectionClosed;
        case ReadFailure::Codec:
          // The codec's own status (an oversized chunk is BadTcpMessageTooLarge)
          // tells the user more than a bare closed connection.
          LUMVAR_ERROR(kStreamTarget, fmt::format("Error reading from stream {}", failure.text()));
          co_return failure.codec;
      }
    }
    auto handled = handle_incoming_message(std::move(*message));
    if (!handled) {
      LUMVAR_ERROR(kStreamTarget,
                   fmt::format("Failed to handle incoming message, closing transport: {}", handled.error().fmt_text()));
      co_return handled.error().status;
    }
  }
}

std::expected<void, Error> TcpTransport::handle_incoming_message(tarnwick_core::TcpMessage message) {
  if (auto* chunk = std::get_if<tarnwick_core::MessageChunk>(&message)) return process_chunk(*chunk);
  if (auto* ack = std::get_if<tarnwick_core::AcknowledgeMessage>(&message)) {
    LUMVAR_DEBUG(kCoreTarget, fmt::format("Reader got an unexpected ack {}", ack->debug_text()));
    return std::unexpected(Error::make(StatusCode::BadUnexpectedError, "Received an unexpected ACK from the server"));
  }
  if (auto* err = std::get_if<tarnwick_core::ErrorMessage>(&message)) {
    std::string reason = err->reason.fmt_text();
    LUMVAR_ERROR(kCoreTarget, fmt::format("Received error {} from server. Reason: {}", err->error, reason));
    if (!err->error.is_bad()) {
      // An Error message always ends the connection; one whose code is not Bad
      // is malformed and must not let the failure pass for a good ending.
      return std::unexpected(Error::make(
          StatusCode::BadCommunicationError,
          fmt::format("Received a malformed error from server (code {}). Reason: {}", err->error, reason)));
    }
    return std::unexpected(Error::make(err->error, fmt::format("Received error from server. Reason: {}", reason)));
  }
  auto text = tarnwick_core::tcp_message_debug_text(message);
  LUMVAR_ERROR(kCoreTarget, fmt::format("Expected a recognized message, got {}", text));
  return std::unexpected(Error::make(StatusCode::BadUnexpectedError, fmt::format("Expected a chunk or error, got {}", text)));
}

std::expected<void, Error> TcpTransport::process_chunk(const tarnwick_core::MessageChunk& raw) {
  const auto& sc = channel_state_->secure_channel();
  tarnwick_core::MessageChunk plain;
  tarnwick_core::ChunkInfo info;
  tarnwick_types::DecodingOptions options;
  {
    std::shared_lock lock(sc->mutex);
    LUMVAR_LOCK_TRACE("self.channel_state.secure_channel() read");
    auto unsecured = sc->channel.verify_and_remove_security(raw.data());
    if (!unsecured) return std::unexpected(unsecured.error());
    plain = std::move(unsecured->chunk);
    auto decoded = sc->channel.chunk_info(plain);
    if (!decoded) return std::unexpected(decoded.error());
    info = std::move(*decoded);
    options = sc->channel.decoding_options();
  }
  if (tap_) tap_->on_chunk(tarnwick_core::TapChunk::from(info, plain.data(), tarnwick_core::kTapReceived));
  if (auto ok = receive_sequence_.check_and_advance(info.sequence_number); !ok) return std::unexpected(ok.error());

  auto it = pending_.find(info.request_id);
  if (it == pending_.end()) {
    LUMVAR_TRACE(kCoreTarget, fmt::format("Received chunk for unknown request id {}:{}. Ignoring.", info.request_id,
                                          info.sequence_number));
    return {};
  }
  const std::uint32_t id = info.request_id;
  switch (info.is_final) {
    case MessageIsFinalType::Intermediate: {
      LUMVAR_TRACE(kCoreTarget, fmt::format("receive chunk intermediate {}:{}. Length {}", id, info.sequence_number,
                                            info.body_length));
      it->second.chunks.push_back(std::move(plain));
      if (max_chunk_count_ != 0 && it->second.chunks.size() > max_chunk_count_) {
        LUMVAR_ERROR(kCoreTarget, fmt::format("Message has more than {} chunks, exceeding negotiated limits",
                                              max_chunk_count_));
        auto node = pending_.extract(it);
        LUMVAR_ERROR(kCoreTarget, fmt::format("Message {} exceeded max chunk count", id));
        node.mapped().reply.send(std::unexpected(
            with_id(Error::make(StatusCode::BadEncodingLimitsExceeded, "Message exceeded max chunk count"), id)));
      }
      return {};
    }
    case MessageIsFinalType::Final: {
      LUMVAR_TRACE(kCoreTarget,
                   fmt::format("receive chunk final {}:{}. Length {}", id, info.sequence_number, info.body_length));
      it->second.chunks.push_back(std::move(plain));
      auto node = pending_.extract(it);
      return deliver(id, std::move(node.mapped()));
    }
    case MessageIsFinalType::FinalError: {
      StatusCode status = StatusCode::BadCommunicationError;
      std::string reason = "[null]";
      auto body = tarnwick_core::ErrorMessage::decode_body(plain.data(), info.body_offset, info.body_length, options);
      if (body) {
        status = body->error;
        reason = body->reason.fmt_text();
      }
      auto node = pending_.extract(it);
      LUMVAR_WARN(kCoreTarget, fmt::format("Message marked as final error, request_id = {}, status = {}, reason = {}",
                                           id, status, reason));
      node.mapped().reply.send(
          std::unexpected(with_id(Error::make(status, fmt::format("Message marked final error: {}", reason)), id)));
      return {};
    }
  }
  return {};
}

std::expected<void, Error> TcpTransport::deliver(std::uint32_t request_id, Pending entry) {
  const auto& sc = channel_state_->secure_channel();
  auto& chunks = entry.chunks;
  tarnwick_types::EncodingResult<ResponseMessage> decoded = std::unexpected(Error::decoding("Stream contained no chunks"));
  {
    std::shared_lock lock(sc->mutex);
    LUMVAR_LOCK_TRACE("self.channel_state.secure_channel() read");
    if (chunks.size() > 1) {
      // Keep the run of consecutive sequence numbers from the first chunk; a
      // message interleaved with another one then fails as not final.
      std::vector<std::pair<std::uint32_t, tarnwick_core::MessageChunk>> numbered;
      for (auto& c : chunks) {
        auto ci = sc->channel.chunk_info(c);
        numbered.emplace_back(ci ? ci->sequence_number : 0, std::move(c));
      }
      std::stable_sort(numbered.begin(), numbered.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<tarnwick_core::MessageChunk> kept;
      std::uint32_t expected = numbered.front().first;
      for (auto& [seq, c] : numbered) {
        if (seq == expected) {
          kept.push_back(std::move(c));
          ++expected;
        } else {
          LUMVAR_WARN(kCoreTarget, fmt::format("receive wrong chunk expect seq={} got={}", expected, seq));
        }
      }
      chunks = std::move(kept);
    }
    auto valid = tarnwick_core::Chunker::validate_chunks(sc->channel, chunks);
    if (!valid) {
      decoded = std::unexpected(valid.error());
    } else {
      decoded = tarnwick_core::Chunker::decode_response(chunks, sc->channel);
    }
  }
  if (!decoded) {
    // The requester learns only that its connection ended: the reply goes
    // unanswered and the transport closes with this error.
    LUMVAR_ERROR(kCoreTarget, fmt::format("Failed to decode incoming message, request_id = {}: {}", request_id,
                                          decoded.error().fmt_text()));
    return std::unexpected(decoded.error());
  }
  if (auto* opn = decoded->get_if<tarnwick_types::OpenSecureChannelResponse>()) {
    auto result = opn->response_header.service_result;
    if (!result.is_good()) {
      LUMVAR_ERROR(kCoreTarget, fmt::format("OpenSecureChannel response failed, request_id = {}: {}", request_id, result));
      return std::unexpected(Error::make(result, "OpenSecureChannel received service fault from server"));
    }
    if (auto applied = channel_state_->apply_open_secure_channel_response(*opn); !applied) {
      LUMVAR_ERROR(kCoreTarget, fmt::format("Failed to process OpenSecureChannel response, request_id = {}: {}",
                                            request_id, applied.error().fmt_text()));
      return std::unexpected(applied.error());
    }
  }
  entry.reply.send(std::move(*decoded));
  return {};
}

void TcpTransport::close(StatusCode status) {
  if (closed_) return;
  closed_ = status;
  StatusCode failure = status.is_good() ? StatusCode::BadConnectionClosed : status;
  for (auto& [id, entry] : pending_) {
    LUMVAR_DEBUG(kCoreTarget, "Transport is closing, failing pending request");
    entry.reply.send(std::unexpected(Error::make(failure, "Transport is closing")));
  }
  pending_.clear();
  queue_.close();
  while (auto request = queue_.try_receive()) {
    if (request->reply) request->reply->send(std::unexpected(Error::make(failure, "Transport is closing")));
  }
  timer_.cancel();
  std::error_code ec;
  reader_->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  reader_->socket().close(ec);
}

}  // namespace tarnwick_client
