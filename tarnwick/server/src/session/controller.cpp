#include "tarnwick/server/controller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log_targets.hpp"
#include "lumvar/log.hpp"
#include "transport/direct_write.hpp"

namespace tarnwick_server {

namespace {
using asio::experimental::as_tuple;
using Kind = RequestMessage::Kind;
using tarnwick_core::SecureChannel;

// Runs a task's completion handler where the task ended. co_spawn posts the
// completion of a task that never waited, and a posted handler makes the event
// loop poll the sockets once more before it runs; run here, the answer is
// written in the same pass that read the request. The handler only records the
// answer and writes it without waiting, so running it inline is safe.
struct InlineExecutor {
  asio::execution_context* context;
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  bool operator==(const InlineExecutor& other) const noexcept { return context == other.context; }
  bool operator!=(const InlineExecutor& other) const noexcept { return context != other.context; }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.always;
  }
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
};

// co_spawn hands a default-constructed value to a handler whose task failed.
asio::awaitable<std::optional<ResponseMessage>> optional_answer(asio::awaitable<ResponseMessage> task) {
  co_return co_await std::move(task);
}

// What a request holds once decoded, per byte it came in: the decoding bound, or where decoding is
// not bounded the default ratio.
std::uint64_t decoded_ratio(const ServerConfig& config) {
  return config.max_decoded_size_ratio != 0 ? config.max_decoded_size_ratio : kDecodedSizeRatio;
}

SecureChannel make_channel(const ServerInfo& info) {
  TransportConfig t = TransportConfig::from(*info.config);
  auto context = std::make_shared<tarnwick_core::SharedEncodingContext>(
      tarnwick_types::EncodingContext(t.decoding_options()));
  return SecureChannel(info.certificate, info.private_key, tarnwick_core::ChannelRole::Server, std::move(context));
}
}  // namespace

std::chrono::milliseconds request_timeout(std::uint32_t hint, std::uint32_t floor) {
  if (floor != 0) return std::chrono::milliseconds(std::max(hint, floor));
  if (hint != 0) return std::chrono::milliseconds(hint);
  return std::chrono::hours(24);
}

SessionController::SessionController(std::unique_ptr<TcpTransport> transport, ServerShared shared,
                                     std::shared_ptr<CloseCommand> close, std::optional<std::string> peer_address)
    : transport_(std::move(transport)),
      shared_(std::move(shared)),
      close_(std::move(close)),
      channel_(make_channel(*shared_.info)),
      handler_(shared_.services, shared_.subscriptions),
      deadline_(Clock::now() + std::chrono::seconds(shared_.info->config->hello_timeout)),
      deadline_timer_(transport_->socket().get_executor()),
      account_(shared_.info->config->max_unsent_answer_bytes, decoded_ratio(*shared_.info->config)),
      created_(Clock::now()),
      reading_since_(created_),
      unattached_since_(created_),
      last_request_(created_) {
  if (peer_address) {
    peer_address_ = std::move(*peer_address);
  } else {
    const auto peer = peer_of(shared_, transport_->socket());
    peer_address_ = peer ? peer->address().to_string() : std::string("?");
  }
  transport_->set_peer_address(peer_address_);
  std::error_code ec;
  const auto from = transport_->socket().remote_endpoint(ec);
  std::error_code local_ec;
  const auto to = transport_->socket().local_endpoint(local_ec);
  if (!ec && !local_ec && shared_.forwarded_peers) {
    transport_->held_beyond(shared_.forwarded_peers->holding_of(from, to));
  }
}

std::optional<asio::ip::tcp::endpoint> peer_of(const ServerShared& shared, const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const auto from = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  if (!shared.forwarded_peers) return from;
  const auto to = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return shared.forwarded_peers->client_of(from, to);
}

std::function<void()> give_way_of(std::shared_ptr<CloseCommand> close, asio::any_io_executor executor) {
  return [close = std::move(close), executor = std::move(executor)] {
    asio::post(executor, [close] { close->give_way(); });
  };
}

// ---------------------------------------------------------------------------
// The connection's loops

asio::awaitable<void> SessionController::run() {
  using namespace asio::experimental::awaitable_operators;
  co_await (write_loop() || read_loop() || deadline_loop() || command_loop() || linger_loop() || taking_loop());
  // The loops end with tasks still running only once nobody is left to take their answers (the
  // peer reset the connection, the write failed, an error closed the channel) or the close's
  // linger has passed; and while they ran their sessions would not time out.
  cancel_running();
  co_await let_go();
  ended_ = true;
  leave_idle();
  co_await release_unactivated_sessions();
}

void SessionController::leave_idle() { idle_place_.reset(); }

void SessionController::close_in_order() {
  if (transport_->closing()) return;
  transport_->set_closing();
  closed_in_order_ = true;
  closing_started_.notify_all();
  output_ready_.notify_all();
}

void SessionController::note_request(Clock::time_point now) { last_request_ = now; }

void SessionController::give_way() {
  idle_place_.reset();  // no longer counted
  if (transport_->closing()) return;
  LUMVAR_WARN(kControllerTarget, fmt::format("Closing a connection from {} without an activated session: "
                                             "its place goes to a new connection",
                                             peer_address_));
  close_with(StatusCode::BadTcpServerTooBusy, "Place given to a new connection");
}

// A session the channel created and never activated can be activated only over this channel:
// it ends with it instead of holding a place until its timeout. Those activated on it stay for
// their client, marked as left by it.
asio::awaitable<void> SessionController::release_unactivated_sessions() {
  if (!state_.issued) co_return;
  std::vector<SessionRef> removed;
  {
    std::unique_lock lock(shared_.sessions->mutex());
    LUMVAR_LOCK_TRACE("mgr_lck");
    removed = shared_.sessions->channel_closed(channel_.secure_channel_id());
    if (!removed.empty()) {
      shared_.info->diagnostics.set(Counter::CurrentSessionCount,
                                    static_cast<std::uint32_t>(shared_.sessions->size()));
    }
  }
  for (const auto& session : removed) {
    LUMVAR_INFO(kControllerTarget,
                fmt::format("Removed session {} that was never activated: its channel closed",
                            session->session_id.fmt_text()));
    co_await release_session(shared_, *session, true);
  }
}

// Nothing wakes it but the end of the connection's loops: a loop returns once it has.
asio::awaitable<void> SessionController::idle() { co_await never_.async_wait(as_tuple(asio::use_awaitable)); }

namespace {
// The end of a connection cancels its loops; each ends at its next wait rather than unwind with
// an exception, which is for what was not expected. A loop that looks itself turns off asio's
// throw at the next co_await of a cancelled coroutine.
asio::awaitable<bool> loops_ending() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}
}  // namespace

asio::awaitable<void> SessionController::write_loop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  bool writing = true;
  while (writing) {
    if (transport_->has_output()) {
      bool written = co_await transport_->flush(channel_);
      writing = written;
    } else if (transport_->closing() && !(closed_in_order_ && answers_running())) {
      writing = false;
    } else {
      co_await output_ready_.async_wait(as_tuple(asio::use_awaitable));
      if (const bool ending = co_await loops_ending(); ending) co_return;
    }
  }
}

asio::awaitable<void> SessionController::read_loop() {
  while (true) {
    // Checked without a coroutine: when nothing waits this costs a few comparisons.
    if (owes_too_much() && !co_await room_to_read()) {
      co_await idle();
      co_return;
    }
    auto result = co_await transport_->read(channel_);
    if (const auto* closed = std::get_if<poll::Closed>(&result)) {
      // The peer sends no more. Unless it reset the connection, what it asked for is still its to
      // take, as after a CloseSecureChannel (it may have closed only its sending half), and the
      // tasks still running get the linger to answer; a peer that has gone fails the next write.
      if (closed->reset || (!transport_->has_output() && !answers_running())) co_return;
      close_in_order();
      co_await idle();
      co_return;
    }
    // Behind a CloseSecureChannel the channel serves nothing more; the reading goes on only to
    // learn that the peer has gone.
    if (closed_in_order_ && std::holds_alternative<poll::IncomingMessage>(result)) continue;
    if (auto* message = std::get_if<poll::IncomingMessage>(&result)) {
      note_request(Clock::now());
      // Answered here unless the request must wait: no coroutine frame per request.
      auto routed = route(message->request, message->request_id, message->security_header);
      RequestProcessResult outcome;
      if (routed) {
        outcome = *routed;
      } else {
        reading_paused_ = true;
        outcome = co_await answer_waiting(std::move(message->request), message->request_id);
        reading_paused_ = false;
      }
      // Its answer went out just now. The bound on a message begun behind this one is the peer's
      // time: what the server spent on this one is not counted against it, nor against the
      // channel's silence.
      reading_since_ = Clock::now();
      last_request_ = reading_since_;
      // A close with nothing queued before it is the peer's CloseSecureChannel; an error closed
      // the transport already, its ERR queued.
      if (outcome == RequestProcessResult::Close) close_in_order();
    } else if (auto* error = std::get_if<poll::Error>(&result)) {
      LUMVAR_ERROR(kControllerTarget, fmt::format("Fatal transport error: {}", error->status));
      close_with(error->status, "Transport error");
      co_await idle();
      co_return;
    } else if (auto* recoverable = std::get_if<poll::RecoverableError>(&result)) {
      LUMVAR_WARN(kControllerTarget,
                  fmt::format("Non-fatal transport error: {}, with request id {}, request handle {}",
                              recoverable->status, recoverable->request_id, recoverable->request_handle));
      send(fault_response(recoverable->request_handle, recoverable->status), recoverable->request_id,
           "Failed to send response: {}");
    }
  }
}

// A peer that sends requests and does not read the answers would have them pile up here: past
// the bound the requests wait in the socket, which stops the peer, until the connection owes less.
// Running tasks count what they may answer, so a peer cannot have the server build answers
// faster than it takes them.
asio::awaitable<bool> SessionController::room_to_read() {
  using namespace asio::experimental::awaitable_operators;
  reading_paused_ = true;  // requests waiting in the socket meanwhile are not the peer's delay
  const auto paused_at = Clock::now();
  while (owes_too_much() && !transport_->closing()) {
    co_await (transport_->taken().async_wait(as_tuple(asio::use_awaitable)) ||
              account_.changed().async_wait(as_tuple(asio::use_awaitable)));
  }
  reading_paused_ = false;
  reading_since_ = Clock::now();
  // Nor is the renewal of the channel's token, which may be among them: the token's lifetime
  // runs only while the server reads.
  set_deadline(deadline_ + (reading_since_ - paused_at));
  co_return !transport_->closing();
}

// What the peer takes of what the server sent it, watched apart from the reading. While it takes
// bytes its channel is not silent and each session whose answer it is taking is in use, however
// long ago its last request came (a client taking a long answer slowly is using its session); its
// idle time starts once the peer has taken the last byte of its answers. The system shows a slow
// reader's progress in steps that may lie far apart, so each session stays in use between them
// for as long as the peer has taken something within the taking timeout; one that takes nothing
// for that long keeps nothing in use by it. And a peer that has sent everything it meant
// to is still closed when it takes none of its answers: once the connection owes more than the
// bound and its queued answers have not drained for the timeout, whether or not it is reading. Any
// answer bytes the peer receives start that wait again, so a peer that reads, however slowly,
// keeps its connection and gets every answer. What it receives is looked at a few times the
// shortest of these times: the system's buffer for the socket lets us write again only once much
// of it has drained, so a slow reader's progress shows there long before.
asio::awaitable<void> SessionController::taking_loop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto& config = *shared_.info->config;
  const bool stalls_close = account_.bound() != 0 && config.unsent_answer_timeout_ms != 0;
  const auto timeout = std::chrono::milliseconds(config.unsent_answer_timeout_ms);
  asio::steady_timer timer(transport_->socket().get_executor());
  // Tasks still running and requests parked are the server's to finish; only answers that wait
  // for the peer are timed.
  auto waiting_for_peer = [this] {
    return owes_too_much() && transport_->unsent_bytes() > 0 && !transport_->closing();
  };
  while (true) {
    // Woken at most once a look by a busy connection: answers handed out meanwhile wake nobody.
    co_await handed_out_.async_wait(as_tuple(asio::use_awaitable));
    if (const bool ending = co_await loops_ending(); ending) co_return;
    auto delivered = transport_->delivered();
    auto looked = Clock::now();
    // Since when the peer has had these answers to take: it may not have taken any of them yet.
    const auto owed_since = looked;
    std::optional<Clock::time_point> waiting_since;  // since when answers over the bound wait for it
    do {
      timer.expires_after(look_interval());
      co_await timer.async_wait(as_tuple(asio::use_awaitable));
      if (const bool ending = co_await loops_ending(); ending) co_return;
      const auto now = Clock::now();
      if (const auto now_delivered = transport_->delivered(); now_delivered != delivered) {
        delivered = now_delivered;
        peer_took(now, delivered, looked);
      } else if (taking_within(now, std::max(owed_since, last_taken_))) {
        keep_answered_in_use(now);
      }
      looked = now;
      if (!stalls_close || !waiting_for_peer()) {
        waiting_since.reset();
        continue;
      }
      if (!waiting_since) waiting_since = now;
      if (now - std::max(*waiting_since, last_taken_) >= timeout) {
        LUMVAR_WARN(kControllerTarget,
                    fmt::format("Closing a connection from {}: {} bytes of answers not taken for {} ms",
                                peer_address_, transport_->unsent_bytes(), config.unsent_answer_timeout_ms));
        close_with(StatusCode::BadTimeout, "Answers not taken");
      }
    } while (owes_peer());
    peer_took(Clock::now(), transport_->delivered(), looked);  // the last of it
  }
}

bool SessionController::owes_peer() {
  return transport_->has_output() || transport_->held_for_peer() > 0;
}

void SessionController::peer_took(Clock::time_point now, std::uint64_t delivered, Clock::time_point before) {
  last_taken_ = now;
  if (token_in_flight_ && delivered >= token_in_flight_->until) {
    // Taken since `before`: the token's lifetime moves on by no more than the peer surely waited.
    if (before > token_in_flight_->at) set_deadline(deadline_ + (before - token_in_flight_->at));
    token_in_flight_.reset();
  }
  keep_answered_in_use(now);
  std::erase_if(answered_, [&](const Answered& answered) { return delivered >= answered.until; });
}

bool SessionController::taking_within(Clock::time_point now, Clock::time_point since) const {
  const auto timeout = std::chrono::milliseconds(shared_.info->config->answer_taking_timeout_ms);
  return now - since < timeout;
}

void SessionController::keep_answered_in_use(Clock::time_point now) {
  const std::uint32_t channel_id = channel_.secure_channel_id();
  for (const auto& answered : answered_) {
    std::shared_lock lock(answered.session->mutex);
    // A session closed, expired or moved to another channel is no longer this peer's to keep.
    const auto& s = *answered.session;
    if (!s.closed && s.secure_channel_id == channel_id && !s.expired_at(now)) answered.session->note_activity(now);
  }
}

void SessionController::token_handed_out() {
  token_in_flight_ = TokenHandedOut{transport_->handed_out(), Clock::now()};
  handed_out_.notify_all();
}

void SessionController::handed_to(const SessionRef& session) {
  if (!session) return;
  const std::uint64_t until = transport_->handed_out();
  for (auto& answered : answered_) {
    if (answered.session == session) {
      answered.until = until;
      return;
    }
  }
  answered_.push_back({session, until});
}

std::chrono::milliseconds SessionController::look_interval() const {
  using std::chrono::milliseconds;
  const auto& config = *shared_.info->config;
  milliseconds shortest(8000);
  auto consider = [&](milliseconds t) {
    if (t.count() > 0) shortest = std::min(shortest, t);
  };
  if (account_.bound() != 0) consider(milliseconds(config.unsent_answer_timeout_ms));
  consider(milliseconds(config.idle_channel_timeout_ms));
  consider(milliseconds(config.error_linger_ms));
  for (const auto& answered : answered_) consider(answered.session->session_timeout);
  return std::max(shortest / 8, milliseconds(10));
}

asio::awaitable<void> SessionController::deadline_loop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (true) {
    const auto wake = check_deadlines(Clock::now());
    if (transport_->closing()) {
      co_await idle();
      co_return;
    }
    deadline_timer_.expires_at(wake);
    // Cancelled when the connection deadline moves; the checks run again.
    co_await deadline_timer_.async_wait(as_tuple(asio::use_awaitable));
    if (const bool ending = co_await loops_ending(); ending) co_return;
  }
}

Clock::time_point SessionController::check_deadlines(Clock::time_point now) {
  const auto& config = *shared_.info->config;
  // The bound of the handshake bounds every later message too, and is the time
  // a channel has to activate a session before it counts as idle.
  const auto bound = std::chrono::seconds(config.hello_timeout);
  if (transport_->closing()) return now;
  // The deadline waits while the server holds its reading back (room_to_read moves it on), and
  // while the peer has not yet taken the answer carrying its token (peer_took moves it on).
  if (now >= deadline_ && !reading_paused_ && !token_in_flight_) {
    LUMVAR_WARN(kControllerTarget, "Connection timed out, closing");
    close_with(StatusCode::BadTimeout, "Connection timeout");
    return now;
  }
  auto started = reading_paused_ ? std::nullopt : transport_->message_started();
  if (started) started = std::max(*started, reading_since_);
  if (started && now >= *started + bound) {
    LUMVAR_WARN(kControllerTarget, "Message not completed in time, closing");
    close_with(StatusCode::BadTimeout, "Message timeout");
    return now;
  }
  // Woken at least once a bound, so a message that starts meanwhile is timed.
  auto wake = now + bound;
  if (deadline_ > now) wake = std::min(wake, deadline_);
  if (started) wake = std::min(wake, *started + bound);
  auto idle = check_idle(now);
  if (!idle) return now;
  return std::min(wake, *idle);
}

// A channel is worth its connection slot while it carries an activated session. Without one it
// counts against its peer address, young or not, and one of a host beyond its limit may give its
// place to a newcomer. Once it has carried none for the bound it may give its place to a newcomer
// whatever its host holds, however often it asks for something (discovery is answered as well on
// a new connection), and of the listed ones of an address only the limit stay; silent for the
// idle timeout as well, it is closed. A session created and closed, or never activated, keeps
// nothing open.
std::optional<Clock::time_point> SessionController::check_idle(Clock::time_point now) {
  const auto& config = *shared_.info->config;
  const auto bound = std::chrono::seconds(config.hello_timeout);
  const auto far = Clock::time_point::max();
  bool attached = false;
  if (state_.issued && shared_.sessions) {
    std::shared_lock lock(shared_.sessions->mutex());
    LUMVAR_LOCK_TRACE("self.session_manager");
    attached = shared_.sessions->has_active_session_on(channel_.secure_channel_id());
  }
  if (attached) {
    unattached_since_.reset();
    leave_idle();
    return far;
  }
  if (!unattached_since_) unattached_since_ = now;
  // An answer still owed (a request the channel waits on) is not silence.
  if (reading_paused_ || pending_ > 0) last_request_ = std::max(last_request_, now);
  auto wake = far;
  if (!idle_place_ && shared_.idle_channels) {
    idle_place_ = shared_.idle_channels->enter(peer_address_, connection_id_, created_,
                                               give_way_of(close_, transport_->socket().get_executor()));
  }
  if (idle_place_ && !idle_place_->listed()) {
    if (now < *unattached_since_ + bound) {
      wake = *unattached_since_ + bound;
    } else if (!idle_place_->list(config.max_idle_channels_per_address)) {
      LUMVAR_WARN(kControllerTarget,
                  fmt::format("Closing a connection from {} without an activated session: {} such connections "
                              "are open",
                              peer_address_, config.max_idle_channels_per_address));
      close_with(StatusCode::BadTcpServerTooBusy, "Too many idle connections");
      return std::nullopt;
    }
  }
  // Nor is a peer taking what was sent it.
  const auto silent_since = std::max({*unattached_since_, last_request_, last_taken_});
  if (config.idle_channel_timeout_ms != 0) {
    const auto closing_at = silent_since + std::chrono::milliseconds(config.idle_channel_timeout_ms);
    if (now >= closing_at) {
      LUMVAR_WARN(kControllerTarget,
                  fmt::format("Closing a connection from {}: silent and without an activated session", peer_address_));
      close_with(StatusCode::BadTimeout, "Silent channel without an activated session");
      return std::nullopt;
    }
    wake = std::min(wake, closing_at);
  }
  return wake;
}

asio::awaitable<void> SessionController::command_loop() {
  const bool raised = co_await close_->wait();
  if (!raised) co_return;
  forced_at_ = Clock::now();
  if (close_->giving_way()) {
    give_way();
  } else {
    close_with(StatusCode::BadServerHalted, "Server stopped");
  }
  co_await idle();
}

// Whatever closes the connection, the peer has the linger to take the last bytes from the last
// time it took any: one that takes them, however slowly, gets them all; one that takes nothing does
// not keep the connection alive.
asio::awaitable<void> SessionController::linger_loop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!transport_->closing()) {
    co_await closing_started_.async_wait(as_tuple(asio::use_awaitable));
    if (const bool ending = co_await loops_ending(); ending) co_return;
  }
  closing_since_ = Clock::now();
  asio::steady_timer timer(transport_->socket().get_executor());
  using namespace asio::experimental::awaitable_operators;
  for (auto end = linger_end(); Clock::now() < end; end = linger_end()) {
    timer.expires_at(end);
    // The server stopping meanwhile shortens it.
    co_await (timer.async_wait(as_tuple(asio::use_awaitable)) ||
              closing_started_.async_wait(as_tuple(asio::use_awaitable)));
    if (const bool ending = co_await loops_ending(); ending) co_return;
  }
}

Clock::time_point SessionController::linger_end() const {
  const auto linger = std::chrono::milliseconds(shared_.info->config->error_linger_ms);
  auto end = std::max(closing_since_.value_or(Clock::now()), last_taken_) + linger;
  // A server that stops, or a newcomer who needs the place, waits no longer than the linger.
  if (forced_at_) end = std::min(end, *forced_at_ + linger);
  return end;
}

// Bytes handed to the system are not yet the peer's: a plain close leaves them to the system,
// which keeps the connection and its buffers for as long as the peer keeps its window shut, and a
// peer (or a relay in front of the server) learns of the end only behind bytes it does not take.
// The peer has them for as long as it keeps taking them, the linger at a time; one that has not
// taken any for the linger gets a reset instead.
asio::awaitable<void> SessionController::let_go() {
  using namespace asio::experimental::awaitable_operators;
  auto& socket = transport_->socket();
  if (!socket.is_open()) co_return;
  const auto linger = std::chrono::milliseconds(shared_.info->config->error_linger_ms);
  auto stopping = [&]() -> asio::awaitable<void> {
    const bool raised = co_await close_->wait();
    if (!raised) co_return;
    asio::steady_timer timer(socket.get_executor(), forced_at_.value_or(Clock::now()) + linger);
    co_await timer.async_wait(as_tuple(asio::use_awaitable));
  };
  const auto since = std::max(closing_since_.value_or(Clock::now()), last_taken_);
  auto taken = co_await (taken_by_peer(socket, Clock::time_point::max(), linger, since) || stopping());
  if (taken.index() != 0 || !std::get<0>(taken)) reset_connection(socket);
}

void SessionController::close_with(StatusCode status, std::string_view reason) {
  transport_->queue_error_and_close(status, reason);
  closing_started_.notify_all();
  output_ready_.notify_all();
  handed_out_.notify_all();
  account_.notify();
}

void SessionController::set_deadline(Clock::time_point deadline) {
  deadline_ = deadline;
  deadline_timer_.cancel();
}

RequestProcessResult SessionController::send(const ResponseMessage& response, std::uint32_t request_id,
                                             std::string_view failure_text) {
  auto sent = transport_->send_message(channel_, response, request_id);
  if (sent) {
    // The answer leaves now, in the pass that produced it; the write loop only
    // takes over what the socket did not accept, and reports a failed write.
    if (write_available(*transport_, channel_) != Written::Done) {
      output_ready_.notify_all();
      account_.notify();
    }
    handed_out_.notify_all();
    return RequestProcessResult::Ok;
  }
  output_ready_.notify_all();
  LUMVAR_ERROR(kControllerTarget, fmt::format(fmt::runtime(failure_text), sent.error()));
  close_with(sent.error(), "Encoding error");
  return RequestProcessResult::Close;
}

// ---------------------------------------------------------------------------
// Answers that finish later

// A request answered by a task: the signal that cancels the task, and the timer that watches its
// deadline once the task has waited.
struct RunningAnswer {
  RunningAnswer(const asio::any_io_executor& executor, std::uint32_t request_id, std::uint32_t request_handle,
                std::uint32_t session_id)
      : watch(executor), request_id(request_id), request_handle(request_handle), session_id(session_id) {}
  asio::cancellation_signal cancel;
  asio::steady_timer watch;
  bool answered = false;
  std::size_t charge = 0;  // held in the controller's account while the task runs
  std::uint32_t request_id;
  std::uint32_t request_handle;
  std::uint32_t session_id;
};

void SessionController::answer_later(asio::awaitable<ResponseMessage> task, std::uint32_t request_id,
                                     std::uint32_t request_handle, Clock::time_point deadline, SessionRef session,
                                     std::size_t held) {
  const std::uint32_t session_id = session->numeric_id;
  ++pending_;
  ++owed_[session_id];
  // The task starts here and, when it does not wait, ends here too: its
  // completion runs where it ended and the answer is written before the
  // connection waits again. Only a task that waits gets a deadline timer.
  auto executor = transport_->socket().get_executor();
  auto answer = std::make_shared<RunningAnswer>(executor, request_id, request_handle, session_id);
  auto self = weak_from_this();
  // The handler keeps the record, and with it the cancellation signal the task
  // is bound to, alive until the task has ended.
  auto done = [self, answer, request_id, session_id, session = std::move(session)](
                  std::exception_ptr failure, std::optional<ResponseMessage> response) {
    answer->watch.cancel();
    auto controller = self.lock();
    if (!controller || controller->ended_) return;
    --controller->pending_;
    controller->forget_running(*answer);
    if (answer->charge != 0) {
      controller->account_.task_ended(answer->charge);
      answer->charge = 0;
    }
    if (answer->answered) return;  // timed out: the client already has its BadTimeout
    answer->answered = true;
    controller->owed_answer_sent(session_id);
    if (failure || !response) {
      std::string text = "unknown";
      try {
        if (failure) std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
      }
      LUMVAR_ERROR(kControllerTarget, fmt::format("Unexpected error in message handler: {}", text));
      // The failure's text stays in the log; the client learns the status only.
      controller->close_with(StatusCode::BadInternalError, StatusCode::BadInternalError.name());
      return;
    }
    const auto status = response->response_header().service_result;
    LUMVAR_DEBUG(kControllerTarget,
                 fmt::format("Sending response of type {}",
                             message_type_name(static_cast<std::size_t>(response->kind()))),
                 lumvar::log::field("status_code", status.text()));
    record_rejected_request(controller->shared_.info->diagnostics, status);
    controller->send(*response, request_id, "Failed to send response: {}");
    controller->handed_to(session);
  };
  InlineExecutor here{&asio::query(executor, asio::execution::context)};
  auto slot = answer->cancel.slot();
  asio::co_spawn(executor, optional_answer(std::move(task)),
                 asio::bind_cancellation_slot(slot, asio::bind_executor(here, std::move(done))));
  if (answer->answered) return;
  // Still running: what it holds and may answer counts against the connection's bound until it
  // ends.
  answer->charge = held;
  account_.task_started(held);
  running_.emplace(session_id, answer);
  // Past its deadline the request is answered BadTimeout and the task cancelled.
  answer->watch.expires_at(deadline);
  answer->watch.async_wait([self, answer](std::error_code ec) {
    if (ec || answer->answered) return;
    auto controller = self.lock();
    if (!controller || controller->ended_) return;
    controller->end_running(*answer, StatusCode::BadTimeout);
  });
}

void SessionController::end_running(RunningAnswer& answer, StatusCode status) {
  answer.answered = true;
  answer.watch.cancel();
  owed_answer_sent(answer.session_id);
  answer.cancel.emit(asio::cancellation_type::terminal);
  send(fault_response(answer.request_handle, status), answer.request_id, "Failed to send response: {}");
}

void SessionController::end_running_of(std::uint32_t session_id, StatusCode status) {
  // Taken out first: a task may end, and leave the table, while it is cancelled.
  std::vector<std::shared_ptr<RunningAnswer>> ending;
  auto [first, last] = running_.equal_range(session_id);
  for (auto it = first; it != last; ++it) ending.push_back(it->second);
  for (const auto& answer : ending) {
    if (!answer->answered && !ended_) end_running(*answer, status);
  }
}

void SessionController::cancel_running() {
  std::vector<std::shared_ptr<RunningAnswer>> ending;
  for (const auto& [session_id, answer] : running_) ending.push_back(answer);
  for (const auto& answer : ending) {
    if (answer->answered) continue;  // past its deadline: cancelled then
    answer->answered = true;
    answer->watch.cancel();
    answer->cancel.emit(asio::cancellation_type::terminal);
  }
}

bool SessionController::answers_running() const {
  for (const auto& [session_id, answer] : running_) {
    if (!answer->answered) return true;
  }
  return false;
}

void SessionController::forget_running(const RunningAnswer& answer) {
  auto [first, last] = running_.equal_range(answer.session_id);
  for (auto it = first; it != last; ++it) {
    if (it->second.get() == &answer) {
      running_.erase(it);
      return;
    }
  }
}

std::size_t SessionController::message_capacity() {
  const auto& buffer = transport_->send_buffer();
  const std::array<std::size_t, 5> key{static_cast<std::size_t>(channel_.security_policy()),
                                       static_cast<std::size_t>(channel_.security_mode()), buffer.send_buffer_size(),
                                       buffer.max_message_size(), buffer.max_chunk_count()};
  if (key != capacity_key_) {
    capacity_key_ = key;
    capacity_ = buffer.message_capacity(channel_);
  }
  return capacity_;
}

void SessionController::publish_later(PublishPending pending, SessionRef session) {
  const std::uint32_t session_id = session->numeric_id;
  ++pending_;
  // What the parked request keeps counts in the account until it is answered.
  const std::size_t kept = pending.kept_bytes;
  account_.parked(kept);
  ++owed_[session_id];
  auto self = weak_from_this();
  asio::co_spawn(
      transport_->socket().get_executor(),
      [self, session = std::move(session), session_id, kept,
       pending = std::move(pending)]() mutable -> asio::awaitable<void> {
        auto value = co_await pending.receiver.receive();
        auto controller = self.lock();
        if (!controller || controller->ended_) co_return;
        --controller->pending_;
        controller->account_.unparked(kept);
        if (!value) {
          LUMVAR_WARN("tarnwick_server::session::message_handler",
                      "Failed to receive response to publish request, sender dropped.");
          value.emplace(fault_response(pending.request_handle, StatusCode::BadInternalError));
        }
        record_rejected_request(controller->shared_.info->diagnostics, value->response_header().service_result);
        controller->send(*value, pending.request_id, "Failed to send response: {}");
        controller->handed_to(session);
        controller->owed_answer_sent(session_id);
      },
      asio::detached);
}

void SessionController::owed_answer_sent(std::uint32_t session_id) {
  // A peer that closed in order is written to until its running tasks have answered.
  if (closed_in_order_) output_ready_.notify_all();
  auto it = owed_.find(session_id);
  if (it == owed_.end()) return;
  if (--it->second == 0) owed_.erase(it);
  owed_changed_.notify_all();
}

asio::awaitable<void> SessionController::owed_answers_sent(std::uint32_t session_id, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(transport_->socket().get_executor(), deadline);
  while (owed_.contains(session_id) && !transport_->closing()) {
    auto woken = co_await (owed_changed_.async_wait(as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(as_tuple(asio::use_awaitable)));
    if (woken.index() == 1) co_return;
  }
}

// ---------------------------------------------------------------------------
// Routing

asio::awaitable<RequestProcessResult> SessionController::handle_request(
    RequestMessage request, std::uint32_t request_id, const tarnwick_core::SecurityHeader& security_header) {
  if (auto routed = route(request, request_id, security_header)) co_return *routed;
  co_return co_await answer_waiting(std::move(request), request_id);
}

asio::awaitable<RequestProcessResult> SessionController::answer_waiting(RequestMessage request,
                                                                        std::uint32_t request_id) {
  const std::uint32_t handle = request.request_handle();
  if (request.kind() == Kind::ActivateSession) {
    auto result = co_await activate_session(*request.get_if<tarnwick_types::ActivateSessionRequest>());
    co_return process_service_result(std::move(result), handle, request_id);
  }
  auto result = co_await close_session(*request.get_if<tarnwick_types::CloseSessionRequest>());
  co_return process_service_result(std::move(result), handle, request_id);
}

std::optional<RequestProcessResult> SessionController::route(RequestMessage& request, std::uint32_t request_id,
                                                             const tarnwick_core::SecurityHeader& security_header) {
  const Kind kind = request.kind();
  const std::uint32_t handle = request.request_handle();
  LUMVAR_DEBUG(kControllerTarget, "Incoming request", lumvar::log::field("request_id", request_id),
               lumvar::log::field("request_type", message_type_name(static_cast<std::size_t>(kind))),
               lumvar::log::field("request_handle", handle));
  if (kind == Kind::OpenSecureChannel) {
    const bool was_issued = state_.issued;
    auto result = open_secure_channel(*request.get_if<tarnwick_types::OpenSecureChannelRequest>(), request_id,
                                      security_header);
    if (!was_issued && state_.issued && result == RequestProcessResult::Ok && on_channel_open_) {
      auto callback = std::move(on_channel_open_);
      on_channel_open_ = nullptr;
      callback();
    }
    return result;
  }
  if (kind == Kind::CloseSecureChannel) return RequestProcessResult::Close;
  // Everything else travels on an open channel, under its symmetric keys.
  if (!state_.issued || std::holds_alternative<tarnwick_core::AsymmetricSecurityHeader>(security_header)) {
    LUMVAR_ERROR(kControllerTarget, "Service request received outside of an open secure channel");
    close_with(StatusCode::BadSecureChannelIdInvalid, StatusCode::BadSecureChannelIdInvalid.name());
    return RequestProcessResult::Close;
  }
  if (state_.discovery_only && kind != Kind::GetEndpoints && kind != Kind::FindServers) {
    LUMVAR_WARN(kControllerTarget, fmt::format("Refusing {} on a channel that serves discovery only",
                                               message_type_name(static_cast<std::size_t>(kind))));
    record_rejected_request(shared_.info->diagnostics, StatusCode::BadSecurityPolicyRejected);
    return send(fault_response(handle, StatusCode::BadSecurityPolicyRejected), request_id,
                "Failed to send request response: {}");
  }
  switch (kind) {
    case Kind::GetEndpoints:
      return get_endpoints(*request.get_if<tarnwick_types::GetEndpointsRequest>(), request_id);
    case Kind::FindServers:
      return find_servers(*request.get_if<tarnwick_types::FindServersRequest>(), request_id);
    case Kind::FindServersOnNetwork:
    case Kind::RegisterServer:
    case Kind::RegisterServer2:
      return send(fault_response(handle, StatusCode::BadServiceUnsupported), request_id,
                  "Failed to send request response: {}");
    case Kind::CreateSession:
      return process_service_result(create_session(*request.get_if<tarnwick_types::CreateSessionRequest>()), handle,
                                    request_id);
    case Kind::ActivateSession:
    case Kind::CloseSession:
      return std::nullopt;  // these may wait: handle_request serves them
    default:
      return dispatch(std::move(request), request_id);
  }
}

template <class Response>
RequestProcessResult SessionController::process_service_result(std::expected<Response, StatusCode> result,
                                                                std::uint32_t request_handle,
                                                                std::uint32_t request_id) {
  if (result) return send(ResponseMessage(std::move(*result)), request_id, "Failed to send request response: {}");
  record_rejected_request(shared_.info->diagnostics, result.error());
  return send(fault_response(request_handle, result.error()), request_id, "Failed to send request response: {}");
}

RequestProcessResult SessionController::get_endpoints(const tarnwick_types::GetEndpointsRequest& request,
                                                      std::uint32_t request_id) {
  tarnwick_types::GetEndpointsResponse response;
  response.response_header = tarnwick_core::response_header_good(request.request_header.request_handle);
  response.endpoints = shared_.info->endpoints(request.endpoint_url, request.profile_uris);
  return send(ResponseMessage(std::move(response)), request_id, "Failed to send request response: {}");
}

RequestProcessResult SessionController::find_servers(const tarnwick_types::FindServersRequest& request,
                                                     std::uint32_t request_id) {
  tarnwick_types::FindServersResponse response;
  response.response_header = tarnwick_core::response_header_good(request.request_header.request_handle);
  std::vector<tarnwick_types::ApplicationDescription> servers{application_description_of(*shared_.info->config)};
  if (request.server_uris && !request.server_uris->empty()) {
    bool listed = false;
    for (const auto& uri : *request.server_uris) listed = listed || uri == servers.front().application_uri;
    if (!listed) servers.clear();
  }
  response.servers = std::move(servers);
  return send(ResponseMessage(std::move(response)), request_id, "Failed to send request response: {}");
}

SessionRef SessionController::session_of(const NodeId& authentication_token) {
  // A session leaves the manager closed, so an open one is still the one the manager holds
  // under its token (which never changes).
  if (last_session_ && last_session_->authentication_token == authentication_token) {
    std::shared_lock session_lock(last_session_->mutex);
    if (!last_session_->closed) return last_session_;
  }
  std::shared_lock manager_lock(shared_.sessions->mutex());
  LUMVAR_LOCK_TRACE("self.session_manager");
  last_session_ = shared_.sessions->find_by_authentication_token(authentication_token);
  return last_session_;
}

RequestProcessResult SessionController::dispatch(RequestMessage request, std::uint32_t request_id) {
  const auto now = Clock::now();
  const std::uint32_t handle = request.request_handle();
  auto& diagnostics = shared_.info->diagnostics;
  auto session = session_of(request.request_header().authentication_token);
  StatusCode refused = StatusCode::Good;
  std::uint32_t session_id = 0;
  UserToken user_token;
  if (!session) {
    refused = StatusCode::BadSessionIdInvalid;
  } else {
    std::shared_lock session_lock(session->mutex);
    LUMVAR_LOCK_TRACE("session");
    if (session->closed) {
      refused = StatusCode::BadSessionClosed;
    } else if (!session->user_token) {
      refused = StatusCode::BadSessionNotActivated;
    } else if (session->secure_channel_id != channel_.secure_channel_id()) {
      refused = StatusCode::BadSecureChannelIdInvalid;
    } else if (session->is_timed_out(now)) {
      refused = StatusCode::BadSessionIdInvalid;
    } else {
      session_id = session->numeric_id;
      user_token = *session->user_token;
    }
  }
  if (refused != StatusCode::Good) {
    diagnostics.increment(Counter::RejectedRequestsCount);
    diagnostics.increment(Counter::SecurityRejectedRequestsCount);
    return send(fault_response(handle, refused), request_id, "Failed to send request response: {}");
  }
  LUMVAR_DEBUG(kControllerTarget, fmt::format("Received request on session {}", session_id));
  const auto& config = *shared_.info->config;
  const auto deadline = now + request_timeout(request.request_header().timeout_hint, config.request_timeout_ms);
  if (pending_ >= config.max_tasks_per_connection) {
    record_rejected_request(diagnostics, StatusCode::BadTooManyOperations);
    return send(fault_response(handle, StatusCode::BadTooManyOperations), request_id,
                "Failed to send request response: {}");
  }
  SessionRef served = session;
  auto outcome = handler_.handle_message(std::move(request), session_id, std::move(session), std::move(user_token),
                                         request_id, message_capacity());
  if (auto* immediate = std::get_if<Immediate>(&outcome)) {
    auto status = immediate->response.response_header().service_result;
    LUMVAR_DEBUG(kControllerTarget,
                 fmt::format("Sending response of type {}",
                             message_type_name(static_cast<std::size_t>(immediate->response.kind()))),
                 lumvar::log::field("status_code", status.text()));
    record_rejected_request(diagnostics, status);
    const auto result = send(immediate->response, immediate->request_id, "Failed to send response: {}");
    handed_to(served);
    return result;
  }
  if (auto* spawned = std::get_if<Spawned>(&outcome)) {
    const std::size_t held =
        account_.task_charge(message_capacity(), spawned->answer_bound, transport_->last_request_bytes());
    answer_later(std::move(spawned->task), request_id, handle, deadline, std::move(served), held);
  } else {
    publish_later(std::move(std::get<PublishPending>(outcome)), std::move(served));
  }
  return RequestProcessResult::Ok;
}

// ---------------------------------------------------------------------------
// The connection task

asio::awaitable<void> connection_task(asio::ip::tcp::socket socket, std::uint32_t connection_id, ServerShared shared,
                                      std::shared_ptr<CloseCommand> close, TransportConfig config,
                                      std::string peer_address, std::optional<IdleChannels::Place> place) {
  auto deadline = Clock::now() + std::chrono::seconds(config.hello_timeout);
  auto transport = co_await TcpTransport::wait_for_hello(std::move(socket), config, deadline, shared.info, *close);
  if (!transport) {
    log_handshake_failure(kControllerTarget, transport.error());
    co_return;
  }
  auto controller = std::make_shared<SessionController>(std::move(*transport), std::move(shared), std::move(close),
                                                        std::move(peer_address));
  controller->set_connection_id(connection_id);
  if (place) controller->take_idle_place(std::move(*place));
  co_await controller->run();
}

}  // namespace tarnwick_server
