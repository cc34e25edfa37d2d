/*
 * Keeps the client's view of a secure channel's token and clock skew, and carries requests into
 * the transport's queue and their replies back. issue_or_renew_secure_channel prepares a nonce in
 * the shared channel and builds the open request; the transport passes a good answer to
 * apply_open_secure_channel_response before the requester gets its reply. Channel fields are
 * guarded by the channel's mutex, while the token's arrival time, its lifetime and the clock
 * offset are atomics, so a renewal check takes no lock.
 */
#include <fmt/format.h>

#include <asio/use_awaitable.hpp>

#include "lumvar/log.hpp"
#include "tarnwick/client/channel_state.hpp"

namespace tarnwick_client {

namespace {
constexpr std::string_view kStateTarget = "tarnwick_client::transport::state";
using tarnwick_crypto::SecurityPolicy;
using tarnwick_core::MessageSecurityMode;

// Only operands of the same sign can overflow, so the sign of b picks the limit: INT64_MAX + 1
// stays INT64_MAX, INT64_MIN + (-1) stays INT64_MIN.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}
}  // namespace

ChannelState::ChannelState(SharedSecureChannel secure_channel, std::shared_ptr<SharedNodeId> authentication_token,
                           bool track_clock_offset)
    : secure_channel_(std::move(secure_channel)),
      authentication_token_(std::move(authentication_token)),
      track_clock_offset_(track_clock_offset) {}

tarnwick_types::RequestHeader ChannelState::new_request_header(Duration timeout) {
  tarnwick_types::RequestHeader header;
  header.authentication_token = *authentication_token_->load();
  // Local time plus the known skew, so the server sees a time on its own clock: with the server 5
  // s ahead, now + 5 s is sent.
  header.timestamp = tarnwick_types::DateTime::now().add_duration(client_offset());
  header.request_handle = handles_.next();
  header.timeout_hint = timeout_hint_ms(timeout);
  return header;
}

// Due once three quarters of the granted lifetime have passed since the response arrived: a
// lifetime of 3600000 ms is due after 2700000 ms. A lifetime of zero stands for no token and is
// never due.
bool ChannelState::token_renewal_due(Clock::time_point now) const {
  std::uint32_t lifetime_ms = token_lifetime_ms_.load(std::memory_order_relaxed);
  if (lifetime_ms == 0) return false;
  Clock::time_point received{Clock::duration(token_received_.load(std::memory_order_relaxed))};
  // Widened before the multiplication, as three times a lifetime above 1431655765 ms would wrap in
  // 32 bits.
  auto due = received + std::chrono::milliseconds(static_cast<std::uint64_t>(lifetime_ms) * 3 / 4);
  return now >= due;
}

// Turns the renewal check off until the next open response is applied; the channel itself is left
// as it is.
void ChannelState::forget_token() { token_lifetime_ms_.store(0, std::memory_order_relaxed); }

tarnwick_types::EncodingResult<void> ChannelState::apply_open_secure_channel_response(
    const tarnwick_types::OpenSecureChannelResponse& response) {
  // Taken before the lock, so that waiting for it does not push the renewal later.
  const auto arrived = Clock::now();
  auto token = response.security_token;
  if (track_clock_offset_ && !response.response_header.timestamp.is_null()) {
    // Server timestamps already have the offset known so far taken off, so
    // this is only the skew that appeared since; the total stays the whole skew.
    auto offset = response.response_header.timestamp.duration_since(tarnwick_types::DateTime::now());
    token.created_at = token.created_at.subtract_duration(offset);
    // With the server 5 s ahead, the first response adds 5 s; the next is decoded with those 5 s
    // removed, adds about 0, and the total stays 5 s.
    auto total = saturating_add(client_offset_ns_.load(std::memory_order_relaxed), offset.count());
    client_offset_ns_.store(total, std::memory_order_relaxed);
    LUMVAR_DEBUG(kStateTarget, fmt::format("Client offset set to {} ns", total));
  }
  LUMVAR_DEBUG(kStateTarget, "Setting transport's security token");
  // Exclusive, as encoding and decoding read the channel under shared locks. The caller must not
  // hold this mutex even shared; the transport's decode() has released it before finish() gets
  // here.
  std::unique_lock lock(secure_channel_->mutex);
  LUMVAR_LOCK_TRACE("self.secure_channel write");
  auto& sc = secure_channel_->channel;
  // An id of zero means none was assigned yet, so the first response may bring any; after that a
  // channel with id 7 accepts only 7.
  if (sc.secure_channel_id() != 0 && token.channel_id != sc.secure_channel_id()) {
    auto text = fmt::format("OpenSecureChannel response changed channel_id from {} to {}", sc.secure_channel_id(),
                            token.channel_id);
    LUMVAR_ERROR(kStateTarget, text);
    return std::unexpected(Error::make(StatusCode::BadSecureChannelIdInvalid, std::move(text)));
  }
  sc.encoding_context()->write()->options().client_offset = client_offset();
  sc.set_secure_channel_id(token.channel_id);
  sc.set_token_created_at(token.created_at);
  sc.set_token_lifetime(token.revised_lifetime);
  sc.set_token_id(token.token_id);
  auto mode = sc.security_mode();
  if (sc.security_policy() != SecurityPolicy::None &&
      (mode == MessageSecurityMode::Sign || mode == MessageSecurityMode::SignAndEncrypt)) {
    // The length is checked before the nonce is stored, and set_security_token() runs only once
    // the remote nonce has joined the local one made for the request.
    if (auto ok = sc.check_nonce_length(response.server_nonce); !ok) return ok;
    if (auto ok = sc.set_remote_nonce_from_byte_string(response.server_nonce); !ok) return ok;
    sc.set_security_token();
  }
  // Reached only when every step above succeeded, so a refused response leaves the renewal timing
  // of the previous token. The lifetime is the one the server granted, not the one requested.
  token_received_.store(arrived.time_since_epoch().count(), std::memory_order_relaxed);
  token_lifetime_ms_.store(token.revised_lifetime, std::memory_order_relaxed);
  return {};
}

// Only builds the request; the caller has to send it. Under a policy other than None each call
// replaces the channel's local nonce, so a second call before the first answer is applied would
// leave that answer paired with the wrong nonce.
ChannelRequest issue_or_renew_secure_channel(ChannelState& state, TokenRequest type, std::uint32_t requested_lifetime,
                                             RequestQueueSender queue) {
  LUMVAR_TRACE(kStateTarget, fmt::format("issue_or_renew_secure_channel({})", type == TokenRequest::Issue ? "Issue" : "Renew"));
  tarnwick_types::ByteString client_nonce;
  MessageSecurityMode mode;
  SecurityPolicy policy;
  {
    // Held just for the nonce and the copies of policy and mode; the request is built from those
    // copies without the lock.
    std::unique_lock lock(state.secure_channel()->mutex);
    LUMVAR_LOCK_TRACE("self.secure_channel write");
    auto& sc = state.secure_channel()->channel;
    policy = sc.security_policy();
    if (policy == SecurityPolicy::None) {
      sc.set_local_nonce({});
    } else {
      sc.create_random_nonce();
      client_nonce = sc.local_nonce_as_byte_string();
    }
    mode = sc.security_mode();
  }
  LUMVAR_DEBUG(kStateTarget, "Making secure channel request");
  LUMVAR_DEBUG(kStateTarget, fmt::format("security_mode = {}", tarnwick_core::message_security_mode_name(mode)));
  LUMVAR_DEBUG(kStateTarget, fmt::format("security_policy = {}", policy.name()));

  tarnwick_types::OpenSecureChannelRequest request;
  request.request_header = state.new_request_header(kOpenSecureChannelTimeout);
  request.client_protocol_version = 0;
  request.request_type = type == TokenRequest::Issue ? tarnwick_types::SecurityTokenRequestType::Issue
                                                     : tarnwick_types::SecurityTokenRequestType::Renew;
  // The two enums are matched by number alone, so their values must stay equal.
  request.security_mode = static_cast<tarnwick_types::MessageSecurityMode>(static_cast<std::int32_t>(mode));
  request.client_nonce = std::move(client_nonce);
  request.requested_lifetime = requested_lifetime;
  return ChannelRequest{RequestMessage(std::move(request)), kOpenSecureChannelTimeout, std::move(queue)};
}

asio::awaitable<Reply> send_request(ChannelRequest request) {
  // No structured bindings of non-trivial types in coroutines: g++ 12
  // destroys their members twice.
  auto reply_pair = lumvar::async::oneshot::channel<Reply>();
  auto reply_tx = std::move(reply_pair.first);
  auto reply_rx = std::move(reply_pair.second);
  LUMVAR_TRACE(kStateTarget, "Sending request", lumvar::log::field("request_type", request.request.name()));
  // Fixed before queueing, so the wait for room counts too: with a 10 s timeout, 4 s spent in the
  // queue leave 6 s for the answer. Once the request is written, the transport's time-out loop
  // enforces it.
  auto deadline = Clock::now() + request.timeout;
  // Named first: g++ 12 mishandles a non-trivial temporary inside a co_await.
  OutgoingRequest entry{std::move(reply_tx), std::move(request.request), deadline};
  // With room in the queue (nearly always) the request is handed over, and
  // usually written to the socket, without a coroutine of the queue's own.
  auto queued = request.queue.try_send(entry);
  // Here Timeout from try_send means the queue is full; the entry is still ours and is moved into
  // the waiting send.
  if (queued == lumvar::async::SendError::Timeout) queued = co_await request.queue.send(std::move(entry), request.timeout);
  if (queued == lumvar::async::SendError::Timeout) {
    co_return std::unexpected(Error::make(StatusCode::BadTimeout,
                                          "Request failed to send within timeout, likely because the request queue is backed up"));
  }
  if (queued == lumvar::async::SendError::Closed) {
    co_return std::unexpected(Error::make(StatusCode::BadConnectionClosed, "Request not sent: the connection is closed"));
  }
  // Waited for here rather than through receive(): no coroutine frame of its own per request.
  while (!reply_rx.sender_done()) co_await reply_rx.async_wait_done(asio::use_awaitable);
  auto reply = reply_rx.try_receive();
  // The sender went away without a value, as when its pending entry is dropped unanswered.
  if (!reply) co_return std::unexpected(Error::make(StatusCode::BadConnectionClosed, "Fatal error, connection closed"));
  co_return std::move(*reply);
}

// Success means only that the queue accepted the request, not that it was written or answered.
asio::awaitable<std::expected<void, Error>> send_without_reply(ChannelRequest request) {
  LUMVAR_TRACE(kStateTarget, "Sending request", lumvar::log::field("request_type", request.request.name()));
  auto deadline = Clock::now() + request.timeout;
  // Without a reply sender the transport keeps no pending entry: the deadline is not watched, and
  // a response would be ignored as one for an unknown id.
  OutgoingRequest entry{std::nullopt, std::move(request.request), deadline};
  auto queued = co_await request.queue.send(std::move(entry), request.timeout);
  if (queued == lumvar::async::SendError::Timeout) {
    co_return std::unexpected(Error::make(StatusCode::BadTimeout,
                                          "Request failed to send within timeout, likely because the request queue is backed up"));
  }
  if (queued == lumvar::async::SendError::Closed) {
    co_return std::unexpected(Error::make(StatusCode::BadConnectionClosed, "Request not sent: the connection is closed"));
  }
  co_return std::expected<void, Error>{};
}

}  // namespace tarnwick_client
