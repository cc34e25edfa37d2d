#pragma once
// The client's side of one secure channel, shared by a session and the
// engine: opening it (TCP, Hello, first token), sending requests with token
// renewal when due, and closing it. Reused across reconnects.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumvar/async/async_mutex.hpp"
#include "tarnwick/client/channel_state.hpp"
#include "tarnwick/client/client.hpp"
#include "tarnwick/client/identity.hpp"
#include "tarnwick/client/transport.hpp"

namespace tarnwick_client {

struct SessionInfo {
  std::vector<std::string> preferred_locales;
  tarnwick_types::EndpointDescription endpoint;
  IdentityToken user_identity;
};

class ClientChannel {
 public:
  ClientChannel(SharedCertificateStore certificate_store, SessionInfo session_info, RetrySettings retry,
                bool track_clock_offset, std::shared_ptr<SharedNodeId> authentication_token,
                TransportSettings transport_settings, std::uint32_t requested_lifetime,
                tarnwick_types::DecodingOptions decoding_options, Duration connect_timeout);

  // Opens the channel to `endpoint_url` with the endpoint's security settings
  // and returns the running transport, which the caller keeps running.
  asio::awaitable<std::expected<std::unique_ptr<TcpTransport>, Error>> connect(std::string endpoint_url);

  // Sends one request and waits for its response; renews the token first
  // when three quarters of its lifetime have passed.
  asio::awaitable<Reply> send(RequestMessage request, Duration timeout);

  // Queues CloseSecureChannel; does not wait for the connection to end.
  asio::awaitable<void> close_channel();

  // Empties the request queue slot: sends fail with BadNotConnected until the
  // next connect.
  void clear_request_queue() { queue_slot_.store(nullptr); }

  // Whether a request sent now would go out: false from the moment the transport stops taking
  // requests (it closed, or an answer it received ended it) until the next connect. Asked on the
  // transport's executor.
  bool accepts_requests() const {
    auto slot = queue_slot_.load();
    return slot && !slot->is_closed();
  }

  const std::shared_ptr<ChannelState>& state() const { return state_; }
  const SharedSecureChannel& secure_channel() const { return secure_channel_; }
  const SharedCertificateStore& certificate_store() const { return certificate_store_; }
  const SessionInfo& session_info() const { return session_info_; }
  const RetrySettings& retry_settings() const { return retry_; }

  std::expected<tarnwick_crypto::X509Certificate, std::string> read_own_cert() const;
  tarnwick_crypto::SecurityPolicy security_policy() const;
  // Records what CreateSession established: server nonce and certificate in
  // the secure channel, the authentication token in the channel state.
  std::expected<void, Error> update_from_created_session(const tarnwick_types::ByteString& server_nonce,
                                                         const tarnwick_types::ByteString& server_certificate,
                                                         const tarnwick_types::NodeId& authentication_token);

 private:
  asio::awaitable<std::expected<void, Error>> renew_security_token(RequestQueueSender queue);
  asio::awaitable<Reply> renew_and_send(RequestQueueSender queue, RequestMessage request, Duration timeout);
  bool should_renew() const;
  // The trust store's verdict on the server certificate of a secured channel.
  std::expected<void, Error> check_server_certificate();

  SharedCertificateStore certificate_store_;
  SessionInfo session_info_;
  RetrySettings retry_;
  SharedSecureChannel secure_channel_;
  std::shared_ptr<ChannelState> state_;
  TransportSettings transport_settings_;
  std::uint32_t requested_lifetime_;
  Duration connect_timeout_;
  lumvar::async::AsyncMutex renewal_lock_;
  std::atomic<std::shared_ptr<RequestQueueSender>> queue_slot_;
};

}  // namespace tarnwick_client
