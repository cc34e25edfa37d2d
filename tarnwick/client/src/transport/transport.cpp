#include "tarnwick/client/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "lumvar/log.hpp"
#include "tarnwick/client/decoding_probe.hpp"
#include "tarnwick/client/outside_text.hpp"
#include "tarnwick/core/chunker.hpp"

namespace tarnwick_client {

namespace {
constexpr std::string_view kStreamTarget = "tarnwick_client::transport::stream";
constexpr std::string_view kCoreTarget = "tarnwick_client::transport::core";

// Below this a response decodes in well under a millisecond, less than the trip to another thread
// and back would add.
constexpr std::size_t kDecodeAsideBytes = 256 * 1024;

// The thread large responses of every connection are decoded on. Never destroyed: a decode still
// running when the program ends must find it there.
asio::thread_pool& decoding_pool() {
  static auto* pool = [] {
    auto* p = new asio::thread_pool(1);
    // Named for what it does, not after the connection that happened to start it.
    asio::post(*p, [] { lumvar::log::set_thread_name("opc-decode"); });
    return p;
  }();
  return *pool;
}

// The way back from the decoding thread to a connection's loop. The decoding thread outlives any
// loop, and a loop may be stopped and destroyed while a decode for it runs (the program quits, a
// connection is let go): it hands its result back only through this gate, which the loop's
// context closes as it shuts down, before anything of it is freed. No work is counted on the loop
// for a decode either: a loop let go may end without waiting for it.
class Handback final : public asio::execution_context::service {
 public:
  using key_type = Handback;
  inline static asio::execution_context::id id;

  struct Gate {
    std::mutex mutex;
    bool open = true;
  };

  explicit Handback(asio::execution_context& context) : service(context) {}
  std::shared_ptr<Gate> gate() const { return gate_; }

 private:
  void shutdown() override {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
  }
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

std::mutex probe_mutex;
// Set by tests only; read once per large answer.
std::shared_ptr<const DecodingProbe> current_probe;

std::shared_ptr<const DecodingProbe> decoding_probe() {
  std::lock_guard lock(probe_mutex);
  return current_probe;
}

void call(const std::shared_ptr<const DecodingProbe>& probe, std::function<void()> DecodingProbe::*which) {
  if (probe && *probe.*which) (*probe.*which)();
}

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
      max_message_size_(settings.max_message_size),
      timer_(reader_->socket().get_executor()) {
  send_buffer_.tap = settings.tap;
  send_buffer_.revise(connection.limits.send_buffer_size, connection.limits.max_message_size,
                      connection.limits.max_chunk_count);
  queue_.set_direct_consumer([this](OutgoingRequest& next) { return write_direct(next); });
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

namespace {
// Entries kept for reuse, and the chunk count above which an entry's lists are
// not worth keeping (a rare large response should not pin its memory).
constexpr std::size_t kSpareEntries = 8;
constexpr std::size_t kSpareChunkCapacity = 4;
}  // namespace

void TcpTransport::add_pending(std::uint32_t request_id, lumvar::async::oneshot::Sender<Reply> reply,
                               Clock::time_point deadline) {
  // An entry left under a reused id (after the counter wrapped) is dropped unanswered.
  if (auto old = pending_.find(request_id); old != pending_.end()) pending_.erase(old);
  if (spare_.empty()) {
    pending_.emplace(request_id, Pending{std::move(reply), {}, {}, deadline});
    return;
  }
  auto node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = request_id;
  node.mapped().reply = std::move(reply);
  node.mapped().deadline = deadline;
  pending_.insert(std::move(node));
}

void TcpTransport::recycle(PendingMap::node_type node) {
  if (node.empty() || spare_.size() >= kSpareEntries) return;
  auto& entry = node.mapped();
  if (entry.chunks.capacity() > kSpareChunkCapacity || entry.infos.capacity() > kSpareChunkCapacity) return;
  entry.reply = {};
  entry.chunks.clear();
  entry.infos.clear();
  entry.received_bytes = 0;
  spare_.push_back(std::move(node));
}

bool TcpTransport::write_busy() const {
  return writing_ || close_sent_ || write_failure_.has_value() || send_buffer_.queued_items() != 0 ||
         send_buffer_.has_pending_bytes();
}

void TcpTransport::begin_request(OutgoingRequest next) {
  std::uint32_t request_id = send_buffer_.next_request_id();
  bool is_close = next.request.kind() == RequestMessage::Kind::CloseSecureChannel;
  if (is_close) {
    LUMVAR_DEBUG(kStreamTarget,
                 "Writer is about to send a CloseSecureChannelRequest which means it should close in a moment");
  }
  if (next.reply) {
    add_pending(request_id, std::move(*next.reply), next.deadline);
    arm_timer_for(next.deadline);
  }
  const auto& sc = channel_state_->secure_channel();
  tarnwick_types::EncodingResult<std::uint32_t> written;
  {
    std::shared_lock lock(sc->mutex);
    LUMVAR_LOCK_TRACE("self.state.channel_state.secure_channel() read");
    written = send_buffer_.write_message(request_id, next.request, sc->channel);
  }
  if (!written) {
    // The request alone fails (too large, not encodable); the connection goes on.
    Error error = written.error();
    error.request_id = request_id;
    LUMVAR_DEBUG(kStreamTarget, fmt::format("Failed to send message with request handle {}: {}",
                                            next.request.request_handle(), error.fmt_text()));
    message_send_failed(request_id, std::move(error));
    return;
  }
  if (is_close) close_sent_ = true;
}

TcpTransport::Flush TcpTransport::write_available() {
  auto& socket = reader_->socket();
  const auto& sc = channel_state_->secure_channel();
  while (true) {
    if (!send_buffer_.has_pending_bytes()) {
      if (!send_buffer_.can_encode()) return Flush::Done;
      std::shared_lock lock(sc->mutex);
      LUMVAR_LOCK_TRACE("self.state.channel_state.secure_channel() read");
      auto encoded = send_buffer_.encode_next_chunk(sc->channel);
      if (!encoded) {
        LUMVAR_ERROR(kStreamTarget, fmt::format("Failed to encode chunk, closing transport: {}", encoded.error().status));
        write_failure_ = encoded.error().status;
        return Flush::Failed;
      }
      continue;
    }
    auto bytes = send_buffer_.pending_bytes();
    // The socket is non-blocking: a chunk that fits the socket's buffer leaves
    // in this one send.
    std::error_code ec;
    std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Flush::Blocked;
    if (ec) {
      LUMVAR_DEBUG(kStreamTarget, fmt::format("Writing outgoing message to stream failed: {}", ec.message()));
      write_failure_ = StatusCode::BadCommunicationError;
      close_cause_ = fmt::format("Writing to the server failed: {}", ec.message());
      return Flush::Failed;
    }
    send_buffer_.consume(n);
    if (n < bytes.size()) return Flush::Blocked;
  }
}

bool TcpTransport::write_direct(OutgoingRequest& next) {
  if (closed_ || write_busy()) return false;
  const bool wants_reply = next.reply.has_value();
  begin_request(std::move(next));
  // Whatever the socket did not take at once (or a failure) is the write
  // loop's to finish or report.
  if (write_available() != Flush::Done || close_sent_) {
    queue_.wake();
  } else if (wants_reply) {
    reader_->expect_reply();
  }
  return true;
}

asio::awaitable<StatusCode> TcpTransport::write_loop() {
  auto& socket = reader_->socket();
  while (true) {
    if (write_failure_) co_return *write_failure_;
    auto flushed = write_available();
    if (flushed == Flush::Failed) co_return *write_failure_;
    if (flushed == Flush::Blocked) {
      // A chunk is never abandoned half written, whoever cancels the run: the
      // write ignores cancellation and the loop stops at its next wait.
      auto bytes = send_buffer_.pending_bytes();
      writing_ = true;
      auto [ec, n] = co_await asio::async_write(
          socket, asio::buffer(bytes.data(), bytes.size()),
          asio::bind_cancellation_slot(asio::cancellation_slot(), as_tuple(asio::use_awaitable)));
      writing_ = false;
      if (ec) {
        LUMVAR_DEBUG(kStreamTarget, fmt::format("Writing outgoing message to stream failed: {}", ec.message()));
        close_cause_ = fmt::format("Writing to the server failed: {}", ec.message());
        co_return StatusCode::BadCommunicationError;
      }
      send_buffer_.consume(n);
      continue;
    }
    if (close_sent_) {
      LUMVAR_DEBUG(kStreamTarget, "Writer is setting the connection state to finished(good)");
      co_return StatusCode::Good;
    }
    auto next = queue_.try_receive();
    if (next) {
      begin_request(std::move(*next));
      continue;
    }
    if (queue_.closed_and_empty()) co_return StatusCode::Good;
    co_await queue_.wait_ready();
  }
}

asio::awaitable<StatusCode> TcpTransport::read_loop() {
  while (true) {
    if (aside_) {
      auto delivered = co_await deliver_aside();
      if (!delivered) {
        LUMVAR_DEBUG(kStreamTarget, fmt::format("Failed to handle incoming message, closing transport: {}",
                                                delivered.error().fmt_text()));
        close_cause_ = delivered.error().context;
        co_return delivered.error().status;
      }
    }
    auto message = co_await reader_->next();
    if (!message) {
      const auto& failure = message.error();
      switch (failure.kind) {
        case ReadFailure::EndOfStream:
          // The owner reports the end of the connection; here it is detail.
          LUMVAR_DEBUG(kStreamTarget, "Stream unexpectedly closed by peer");
          close_cause_ = "The server closed the connection";
          co_return StatusCode::BadCommunicationError;
        case ReadFailure::Io:
          LUMVAR_DEBUG(kStreamTarget, fmt::format("Error reading from stream {}", failure.text()));
          close_cause_ = fmt::format("Reading from the server failed: {}", failure.text());
          co_return StatusCode::BadConnectionClosed;
        case ReadFailure::Codec:
          // The codec's own status (an oversized chunk is BadTcpMessageTooLarge)
          // tells the user more than a bare closed connection.
          LUMVAR_DEBUG(kStreamTarget, fmt::format("Error reading from stream {}", failure.text()));
          close_cause_ = fmt::format("Received a message the client refuses: {}", failure.text());
          co_return failure.codec;
      }
    }
    auto handled = handle_incoming_message(std::move(*message));
    if (!handled) {
      LUMVAR_DEBUG(kStreamTarget,
                   fmt::format("Failed to handle incoming message, closing transport: {}", handled.error().fmt_text()));
      close_cause_ = handled.error().context;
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
    std::string reason = wire_text(err->reason);
    LUMVAR_DEBUG(kCoreTarget, fmt::format("Received error {} from server. Reason: {}", err->error, reason));
    if (!err->error.is_bad()) {
      // An Error message always ends the connection; one whose code is not Bad
      // is malformed and must not let the failure pass for a good ending.
      return std::unexpected(Error::make(
          StatusCode::BadCommunicationError,
          fmt::format("Received a malformed error from server (code {}). Reason: {}", err->error, reason)));
    }
    return std::unexpected(Error::make(err->error, fmt::format("Received error from server. Reason: {}", reason)));
  }
  auto text = wire_text(tarnwick_core::tcp_message_debug_text(message));
  LUMVAR_DEBUG(kCoreTarget, fmt::format("Expected a recognized message, got {}", text));
  return std::unexpected(Error::make(StatusCode::BadUnexpectedError, fmt::format("Expected a chunk or error, got {}", text)));
}

std::expected<void, Error> TcpTransport::process_chunk(const tarnwick_core::MessageChunk& raw) {
  const auto& sc = channel_state_->secure_channel();
  tarnwick_core::MessageChunk plain;
  tarnwick_core::ChunkInfo info;
  {
    std::shared_lock lock(sc->mutex);
    LUMVAR_LOCK_TRACE("self.channel_state.secure_channel() read");
    auto unsecured = sc->channel.verify_and_remove_security(raw);
    if (!unsecured) return std::unexpected(outside_error(unsecured.error()));
    plain = std::move(unsecured->chunk);
    info = std::move(unsecured->info);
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
  if (info.is_final != MessageIsFinalType::FinalError) {
    auto& entry = it->second;
    entry.chunks.push_back(std::move(plain));
    entry.received_bytes += info.body_length;
    entry.infos.push_back(std::move(info));
    LUMVAR_TRACE(kCoreTarget, fmt::format("receive chunk {}:{}. Length {}", id, entry.infos.back().sequence_number,
                                          entry.infos.back().body_length));
    // A response over a limit is dropped; its requester learns which limit it broke.
    std::optional<Error> over;
    if (max_message_size_ != 0 && entry.received_bytes > max_message_size_) {
      over = Error::make(StatusCode::BadResponseTooLarge,
                         fmt::format("The response is larger than {} bytes, the client's max message size",
                                     max_message_size_));
    } else if (max_chunk_count_ != 0 && entry.chunks.size() > max_chunk_count_) {
      over = Error::make(StatusCode::BadEncodingLimitsExceeded,
                         fmt::format("The response has more than {} chunks, the client's max chunk count",
                                     max_chunk_count_));
    }
    if (over) {
      over->refused_by_receiver = true;
      LUMVAR_WARN(kCoreTarget, fmt::format("request_id = {}: {}", id, over->context));
      auto node = pending_.extract(it);
      node.mapped().reply.send(std::unexpected(with_id(std::move(*over), id)));
      return {};
    }
    if (info.is_final == MessageIsFinalType::Intermediate) return {};
    auto node = pending_.extract(it);
    if (node.mapped().received_bytes >= kDecodeAsideBytes) {
      aside_ = std::make_shared<Aside>();
      aside_->request_id = id;
      aside_->node = std::move(node);
      return {};
    }
    auto delivered = deliver(id, node.mapped());
    recycle(std::move(node));
    return delivered;
  }
  // An abort chunk: the server gave up on this response and says why.
  StatusCode status = StatusCode::BadCommunicationError;
  std::string reason = "[null]";
  tarnwick_types::DecodingOptions options;
  {
    std::shared_lock lock(sc->mutex);
    options = sc->channel.decoding_options();
  }
  auto body = tarnwick_core::ErrorMessage::decode_body(plain.data(), info.body_offset, info.body_length, options);
  if (body) {
    status = body->error;
    reason = wire_text(body->reason);
  }
  auto node = pending_.extract(it);
  LUMVAR_DEBUG(kCoreTarget, fmt::format("Message marked as final error, request_id = {}, status = {}, reason = {}", id,
                                        status, reason));
  node.mapped().reply.send(
      std::unexpected(with_id(Error::make(status, fmt::format("Message marked final error: {}", reason)), id)));
  return {};
}

std::expected<void, Error> TcpTransport::deliver(std::uint32_t request_id, Pending& entry) {
  order_chunks(entry);
  return finish(request_id, entry, decode(channel_state_->secure_channel(), entry, false));
}

void TcpTransport::order_chunks(Pending& entry) {
  auto& chunks = entry.chunks;
  auto& infos = entry.infos;
  if (chunks.size() > 1) {
    // Keep the run of consecutive sequence numbers from the first chunk; a
    // message interleaved with another one then fails as not final.
    std::vector<std::size_t> order(chunks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return infos[a].sequence_number < infos[b].sequence_number;
    });
    std::vector<tarnwick_core::MessageChunk> kept;
    std::vector<tarnwick_core::ChunkInfo> kept_infos;
    std::uint32_t expected = infos[order.front()].sequence_number;
    for (std::size_t i : order) {
      const std::uint32_t seq = infos[i].sequence_number;
      if (seq == expected) {
        kept.push_back(std::move(chunks[i]));
        kept_infos.push_back(std::move(infos[i]));
        ++expected;
      } else {
        LUMVAR_WARN(kCoreTarget, fmt::format("receive wrong chunk expect seq={} got={}", expected, seq));
      }
    }
    chunks = std::move(kept);
    infos = std::move(kept_infos);
  }
}

tarnwick_types::EncodingResult<ResponseMessage> TcpTransport::decode(const SharedSecureChannel& sc, Pending& entry,
                                                                     bool aside) {
  std::shared_lock lock(sc->mutex);
  LUMVAR_LOCK_TRACE("self.channel_state.secure_channel() read");
  auto valid =
      tarnwick_core::Chunker::validate_chunks(sc->channel, std::span<const tarnwick_core::ChunkInfo>(entry.infos));
  if (!valid) return std::unexpected(valid.error());
  // Nothing reads the bytes again once decoded: they go as the decode passes them, so that the
  // answer and all of its bytes are never held at once, nor while its requester takes it in.
  // Aside, the decoding thread's allocations cannot reuse what it frees of the chunks the loop
  // received: their pages go back at once. On the loop itself the next chunks reuse them.
  return tarnwick_core::Chunker::decode_response_consuming(entry.chunks, entry.infos, sc->channel, aside);
}

asio::awaitable<std::expected<void, Error>> TcpTransport::deliver_aside() {
  auto aside = aside_;
  if (!aside->started) {
    aside->started = true;
    // Nothing more is read until it is decoded: what arrives meanwhile waits unread.
    channel_state_->fall_behind(Clock::now());
    order_chunks(aside->node.mapped());
    auto executor = co_await asio::this_coro::executor;
    auto gate = asio::use_service<Handback>(asio::query(executor, asio::execution::context)).gate();
    auto probe = decoding_probe();
    call(probe, &DecodingProbe::queued);
    asio::post(decoding_pool(), [aside, sc = channel_state_->secure_channel(), gate = std::move(gate),
                                 executor = std::move(executor), probe = std::move(probe)]() mutable {
      struct Finished {
        const std::shared_ptr<const DecodingProbe>& probe;
        ~Finished() { call(probe, &DecodingProbe::finished); }
      } finished{probe};
      call(probe, &DecodingProbe::taking);
      auto decoded = decode(sc, aside->node.mapped(), true);
      std::lock_guard lock(gate->mutex);
      if (!gate->open) return;
      call(probe, &DecodingProbe::handing_back);
      asio::post(executor, [aside, decoded = std::move(decoded)]() mutable {
        aside->decoded = std::move(decoded);
        aside->done.notify_all();
      });
    });
  }
  while (!aside->decoded) co_await aside->done.async_wait(asio::use_awaitable);
  channel_state_->catch_up();
  aside_.reset();
  auto& node = aside->node;
  auto delivered = finish(aside->request_id, node.mapped(), std::move(*aside->decoded));
  recycle(std::move(node));
  co_return delivered;
}

std::expected<void, Error> TcpTransport::finish(std::uint32_t request_id, Pending& entry,
                                                tarnwick_types::EncodingResult<ResponseMessage> decoded) {
  if (!decoded) {
    Error cause = with_id(outside_error(decoded.error()), request_id);
    if (cause.status == StatusCode::BadEncodingLimitsExceeded) {
      // A whole, framed answer past a limit of what the client decodes (its size once decoded, a
      // string or an array): the stream is intact, so only its requester is told.
      LUMVAR_DEBUG(kCoreTarget, fmt::format("Refused incoming message, request_id = {}: {}", request_id,
                                            cause.fmt_text()));
      cause.refused_by_receiver = true;
      entry.reply.send(std::unexpected(std::move(cause)));
      return {};
    }
    // The requester gets the cause; the connection ends with it too, as the
    // stream can no longer be trusted.
    LUMVAR_DEBUG(kCoreTarget, fmt::format("Failed to decode incoming message, request_id = {}: {}", request_id,
                                          cause.fmt_text()));
    stop_taking_requests();
    entry.reply.send(std::unexpected(cause));
    return std::unexpected(std::move(cause));
  }
  if (auto* opn = decoded->get_if<tarnwick_types::OpenSecureChannelResponse>()) {
    auto result = opn->response_header.service_result;
    if (!result.is_good()) {
      LUMVAR_DEBUG(kCoreTarget, fmt::format("OpenSecureChannel response failed, request_id = {}: {}", request_id, result));
      Error cause = with_id(Error::make(result, "OpenSecureChannel received service fault from server"), request_id);
      stop_taking_requests();
      entry.reply.send(std::unexpected(cause));
      return std::unexpected(std::move(cause));
    }
    if (auto applied = channel_state_->apply_open_secure_channel_response(*opn); !applied) {
      LUMVAR_DEBUG(kCoreTarget, fmt::format("Failed to process OpenSecureChannel response, request_id = {}: {}",
                                            request_id, applied.error().fmt_text()));
      Error cause = with_id(applied.error(), request_id);
      stop_taking_requests();
      entry.reply.send(std::unexpected(cause));
      return std::unexpected(std::move(cause));
    }
  }
  // The requester resumes here, inside the reader, and may send its next
  // request before the reader waits again: no lock is held and no iterator of
  // pending_ is alive.
  entry.reply.send_inline(std::move(*decoded));
  return {};
}

void TcpTransport::stop_taking_requests() {
  // Before the requester is told of an answer that ends the connection: it resumes ahead of the
  // transport's close, and what it sends next must find the connection closed rather than be
  // written to a stream about to end and be failed with the cause of another request.
  queue_.close();
}

void TcpTransport::close(StatusCode status) {
  if (closed_) return;
  closed_ = status;
  StatusCode failure = status.is_good() ? StatusCode::BadConnectionClosed : status;
  std::string text = close_cause_.empty() ? std::string("Transport is closing")
                                          : fmt::format("Transport is closing: {}", close_cause_);
  for (auto& [id, entry] : pending_) {
    LUMVAR_DEBUG(kCoreTarget, "Transport is closing, failing pending request");
    entry.reply.send(std::unexpected(with_id(Error::make(failure, text), id)));
  }
  pending_.clear();
  channel_state_->catch_up();
  if (aside_) {
    // Its decode may still be running; the reply is not what it reads.
    aside_->node.mapped().reply.send(std::unexpected(with_id(Error::make(failure, text), aside_->request_id)));
    aside_.reset();
  }
  queue_.close();
  while (auto request = queue_.try_receive()) {
    if (request->reply) request->reply->send(std::unexpected(Error::make(failure, text)));
  }
  timer_.cancel();
  std::error_code ec;
  reader_->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  reader_->socket().close(ec);
}

void set_decoding_probe(std::shared_ptr<const DecodingProbe> replacement) {
  std::lock_guard lock(probe_mutex);
  current_probe = std::move(replacement);
}

}  // namespace tarnwick_client
