#pragma once
// The state a client channel shares with its transport: the secure channel
// behind its lock, request headers (handles, authentication token, clock
// offset), the OpenSecureChannel request and the application of its response,
// and the request queue entries with their one-shot replies.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "lumvar/async/bounded_queue.hpp"
#include "lumvar/async/oneshot.hpp"
#include "tarnwick/client/request_handles.hpp"
#include "tarnwick/client/retry.hpp"
#include "tarnwick/core/request_message.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/core/secure_channel.hpp"
#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/node_id.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/structs/request_header.hpp"

namespace tarnwick_client {

using tarnwick_core::RequestMessage;
using tarnwick_core::ResponseMessage;
using tarnwick_types::Error;
using tarnwick_types::NodeId;
using tarnwick_types::StatusCode;
using Clock = std::chrono::steady_clock;

// The request queue holds at most this many entries.
inline constexpr std::size_t kRequestQueueCapacity = 1'000'000;
inline constexpr std::chrono::seconds kOpenSecureChannelTimeout{30};
inline constexpr std::chrono::seconds kCloseSecureChannelTimeout{60};

// The secure channel shared by a channel, its state and its transport. Held
// only for short sections that never wait.
struct LockedSecureChannel {
  explicit LockedSecureChannel(tarnwick_core::SecureChannel c) : channel(std::move(c)) {}
  mutable std::shared_mutex mutex;
  tarnwick_core::SecureChannel channel;
};
using SharedSecureChannel = std::shared_ptr<LockedSecureChannel>;

using Reply = std::expected<ResponseMessage, Error>;

struct OutgoingRequest {
  std::optional<lumvar::async::oneshot::Sender<Reply>> reply;  // absent: no answer expected
  RequestMessage request;
  Clock::time_point deadline;
};
using RequestQueueSender = lumvar::async::QueueSender<OutgoingRequest>;
using RequestQueueReceiver = lumvar::async::QueueReceiver<OutgoingRequest>;

struct ChannelRequest {
  RequestMessage request;
  Duration timeout;
  RequestQueueSender queue;
};

// A NodeId shared between the session and the channel state and replaced whole.
class SharedNodeId {
 public:
  SharedNodeId() : value_(std::make_shared<const NodeId>()) {}
  std::shared_ptr<const NodeId> load() const { return value_.load(); }
  void store(NodeId id) { value_.store(std::make_shared<const NodeId>(std::move(id))); }

 private:
  std::atomic<std::shared_ptr<const NodeId>> value_;
};

class ChannelState {
 public:
  ChannelState(SharedSecureChannel secure_channel, std::shared_ptr<SharedNodeId> authentication_token,
               bool track_clock_offset);

  const SharedSecureChannel& secure_channel() const { return secure_channel_; }
  const std::shared_ptr<SharedNodeId>& authentication_token() const { return authentication_token_; }
  std::chrono::nanoseconds client_offset() const {
    return std::chrono::nanoseconds(client_offset_ns_.load(std::memory_order_relaxed));
  }

  tarnwick_types::RequestHeader new_request_header(Duration timeout);

  // Installs the token of an OpenSecureChannel response: clock offset, channel
  // id and token, server nonce and keys.
  tarnwick_types::EncodingResult<void> apply_open_secure_channel_response(
      const tarnwick_types::OpenSecureChannelResponse& response);

  // Whether the token should be renewed at `now`: three quarters of its
  // revised lifetime have passed since its answer arrived, measured on this
  // machine's steady clock (a server clock that is behind, or a CreatedAt of
  // 0, cannot make every request renew). False before the first token.
  bool token_renewal_due(Clock::time_point now) const;
  // Forgets the token (a new connection starts without one).
  void forget_token();

  // The transport's reader stopped reading on at `at` (it waits for an answer to be decoded), and
  // took up reading again: what ServiceChannel::behind_since() tells.
  void fall_behind(Clock::time_point at) {
    behind_since_ns_.store(std::max<Clock::rep>(at.time_since_epoch().count(), 1), std::memory_order_relaxed);
  }
  void catch_up() { behind_since_ns_.store(0, std::memory_order_relaxed); }
  std::optional<Clock::time_point> behind_since() const {
    const auto ns = behind_since_ns_.load(std::memory_order_relaxed);
    if (ns == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ns));
  }

 private:
  SharedSecureChannel secure_channel_;
  std::shared_ptr<SharedNodeId> authentication_token_;
  std::atomic<std::int64_t> client_offset_ns_{0};
  std::atomic<Clock::rep> behind_since_ns_{0};  // 0: not behind
  RequestHandleCounter handles_{1};
  std::atomic<Clock::rep> token_received_{0};  // steady clock ticks when the answer arrived
  std::atomic<std::uint32_t> token_lifetime_ms_{0};  // 0: no token
  bool track_clock_offset_;
};

enum class TokenRequest : std::uint8_t { Issue, Renew };

// An OpenSecureChannel request with a fresh client nonce (which becomes the
// channel's local nonce at once).
ChannelRequest issue_or_renew_secure_channel(ChannelState& state, TokenRequest type, std::uint32_t requested_lifetime,
                                             RequestQueueSender queue);

// Queues the request (waiting at most its timeout for room) and waits for its
// one reply.
asio::awaitable<Reply> send_request(ChannelRequest request);

// Queues a request that expects no reply (CloseSecureChannel).
asio::awaitable<std::expected<void, Error>> send_without_reply(ChannelRequest request);

}  // namespace tarnwick_client
