#pragma once
// One secure channel (policy None) from our client to a test server, driven
// request by request: each call runs the client's io_context until its answer
// arrives (bounded), so a test can provoke one rule of the server at a time.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "tarnwick/crypto/signature_data.hpp"
#include "tarnwick/crypto/symmetric.hpp"

namespace server_test {

using tarnwick_client::Client;
using tarnwick_client::ClientChannel;
using tarnwick_client::ClientConfig;
using tarnwick_client::Reply;
using tarnwick_client::RetrySettings;
using tarnwick_client::SessionInfo;
using tarnwick_client::SharedNodeId;
using tarnwick_client::TcpTransport;
using tarnwick_client::TransportSettings;
using tarnwick_types::StatusCode;

// One secure channel to the server and the requests sent over it.
class Link {
 public:
  // `track_clock_offset`: the client's correction of server clock skew, which shifts every
  // DateTime it decodes, values included.
  Link(const ClientConfig& config, const std::string& url, std::shared_ptr<SharedNodeId> token = nullptr,
       bool track_clock_offset = true)
      : Link(config, url, std::move(token), none_endpoint(url), 60000, track_clock_offset) {}
  // A channel under `endpoint`'s policy and mode, asking for tokens of `requested_lifetime` ms.
  Link(const ClientConfig& config, const std::string& url, std::shared_ptr<SharedNodeId> token,
       tarnwick_types::EndpointDescription endpoint, std::uint32_t requested_lifetime,
       bool track_clock_offset = true)
      : token_(token ? std::move(token) : std::make_shared<SharedNodeId>()) {
    auto client = Client::create(config);
    channel_ = std::make_shared<ClientChannel>(client->certificate_store(),
                                               SessionInfo{{}, std::move(endpoint), tarnwick_client::identity::Anonymous{}},
                                               RetrySettings{}, track_clock_offset, token_, TransportSettings{}, requested_lifetime,
                                               tarnwick_types::DecodingOptions{}, 10s);
    bool failed = false;
    asio::co_spawn(io_, [this, url, &failed]() -> asio::awaitable<void> {
      auto transport = co_await channel_->connect(url);
      if (!transport) {
        open_status_ = transport.error().status;
        failed = true;
        co_return;
      }
      transport_ = std::move(*transport);
      co_await transport_->run();
    }, asio::detached);
    run_until([&] { return transport_ != nullptr || failed; });
  }
  ~Link() {
    if (transport_) {
      asio::co_spawn(io_, channel_->close_channel(), asio::detached);
      io_.run_for(200ms);
    }
  }

  bool open() const { return transport_ != nullptr; }
  // Why the channel did not open.
  StatusCode open_status() const { return open_status_; }
  // The token lifetime the server revised the request to.
  std::uint32_t token_lifetime() const {
    std::shared_lock lock(channel_->secure_channel()->mutex);
    return channel_->secure_channel()->channel.token_lifetime();
  }
  tarnwick_types::ByteString own_certificate() const {
    auto cert = channel_->read_own_cert();
    return cert ? tarnwick_types::ByteString(cert->to_der()) : tarnwick_types::ByteString();
  }
  std::shared_ptr<SharedNodeId> token() const { return token_; }

  // Sends one request (its header made by the channel) and waits for the answer.
  template <class Request>
  std::expected<tarnwick_core::ResponseMessage, std::string> call(Request request) {
    request.request_header = channel_->state()->new_request_header(5s);
    std::optional<Reply> reply;
    asio::co_spawn(io_, [this, &reply, message = tarnwick_core::RequestMessage(std::move(request))]() mutable
                   -> asio::awaitable<void> { reply = co_await channel_->send(std::move(message), 5s); },
                   asio::detached);
    run_until([&] { return reply.has_value(); });
    if (!reply) return std::unexpected(std::string("no answer"));
    if (!*reply) return std::unexpected(reply->error().fmt_text());
    return std::move(**reply);
  }

  // Sends one request without waiting; `wait` runs the client until its answer.
  template <class Request>
  std::shared_ptr<std::optional<Reply>> start(Request request) {
    request.request_header = channel_->state()->new_request_header(10s);
    auto reply = std::make_shared<std::optional<Reply>>();
    asio::co_spawn(io_, [this, reply, message = tarnwick_core::RequestMessage(std::move(request))]() mutable
                   -> asio::awaitable<void> { *reply = co_await channel_->send(std::move(message), 10s); },
                   asio::detached);
    io_.poll();
    return reply;
  }
  // Runs the client one step at a time until one of two started requests is answered: 0 when
  // `a` is, 1 when `b` is, -1 when neither within the bound.
  int first_answered(const std::shared_ptr<std::optional<Reply>>& a, const std::shared_ptr<std::optional<Reply>>& b) {
    run_until([&] { return a->has_value() || b->has_value(); });
    return a->has_value() ? 0 : b->has_value() ? 1 : -1;
  }
  StatusCode wait(const std::shared_ptr<std::optional<Reply>>& reply) {
    run_until([&] { return reply->has_value(); });
    if (!*reply || !**reply) return StatusCode::BadUnexpectedError;
    return (**reply)->response_header().service_result;
  }

  // The status of an answer: its service result (ServiceFaults included).
  template <class Request>
  StatusCode status_of(Request request) {
    auto response = call(std::move(request));
    if (!response) {
      ADD_FAILURE() << response.error();
      return StatusCode::BadUnexpectedError;
    }
    return response->response_header().service_result;
  }

  // CreateSession and ActivateSession (anonymous); the session's timeout in ms.
  bool create_and_activate(const std::string& url, double timeout_ms = 60000) {
    return create(url, timeout_ms) && activate(anonymous());
  }

  // CreateSession alone (on a secured channel with a nonce and this channel's certificate);
  // `max_response` is the largest response the session accepts (0: no bound of its own).
  bool create(const std::string& url, double timeout_ms = 60000, std::uint32_t max_response = 0) {
    tarnwick_types::CreateSessionRequest create;
    create.endpoint_url = tarnwick_types::UAString(url);
    create.session_name = "rules";
    create.requested_session_timeout = timeout_ms;
    create.max_response_message_size = max_response;
    if (channel_->security_policy() != tarnwick_crypto::SecurityPolicy::None) {
      std::vector<std::uint8_t> nonce(32);
      tarnwick_crypto::fill_random_bytes(nonce);
      create.client_nonce = tarnwick_types::ByteString(std::move(nonce));
      create.client_certificate = own_certificate();
    }
    auto created = call(std::move(create));
    if (!created) return false;
    auto* response = created->get_if<tarnwick_types::CreateSessionResponse>();
    if (!response) return false;
    revised_timeout = response->revised_session_timeout;
    server_certificate = response->server_certificate;
    server_nonce = response->server_nonce;
    token_->store(response->authentication_token);
    return true;
  }

  static tarnwick_types::ExtensionObject anonymous() {
    tarnwick_types::AnonymousIdentityToken anonymous;
    anonymous.policy_id = "anonymous";
    return tarnwick_types::ExtensionObject::from(std::move(anonymous));
  }

  // ActivateSession of the session the token names with `identity`; on a
  // secured channel signed with this channel's key over the last server nonce.
  bool activate(tarnwick_types::ExtensionObject identity) {
    return activate_status(std::move(identity)) == StatusCode::Good;
  }
  StatusCode activate_status(tarnwick_types::ExtensionObject identity, tarnwick_types::SignatureData user_signature = {}) {
    tarnwick_types::ActivateSessionRequest activate;
    activate.user_identity_token = std::move(identity);
    activate.user_token_signature = std::move(user_signature);
    if (channel_->security_policy() != tarnwick_crypto::SecurityPolicy::None) {
      std::optional<tarnwick_crypto::PrivateKey> key;
      {
        std::shared_lock lock(channel_->certificate_store()->mutex);
        if (auto k = channel_->certificate_store()->store.read_own_pkey()) key = std::move(*k);
      }
      if (!key) return StatusCode::BadUnexpectedError;
      auto signature = tarnwick_crypto::create_signature_data(*key, channel_->security_policy(),
                                                              server_certificate.view(), server_nonce.view());
      if (!signature) return StatusCode::BadUnexpectedError;
      activate.client_signature = *signature;
    }
    auto response = call(std::move(activate));
    if (!response) {
      ADD_FAILURE() << response.error();
      return StatusCode::BadUnexpectedError;
    }
    if (auto* r = response->get_if<tarnwick_types::ActivateSessionResponse>()) server_nonce = r->server_nonce;
    return response->response_header().service_result;
  }

  StatusCode read_state() {
    tarnwick_types::ReadRequest read;
    read.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
        tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, 2259u))};
    return status_of(std::move(read));
  }

  static tarnwick_types::EndpointDescription none_endpoint(const std::string& url) {
    tarnwick_types::EndpointDescription none;
    none.endpoint_url = tarnwick_types::UAString(url);
    none.security_policy_uri = tarnwick_types::UAString(kNone);
    none.security_mode = MessageSecurityMode::None;
    return none;
  }

  double revised_timeout = 0;
  // What the last CreateSession and ActivateSession gave: the proof of the next activation signs these.
  tarnwick_types::ByteString server_certificate;
  tarnwick_types::ByteString server_nonce;

 private:
  void run_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // One handler at a time: the answer is seen as soon as it has arrived.
    while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(5ms);
  }

  asio::io_context io_;
  std::shared_ptr<SharedNodeId> token_;
  std::shared_ptr<ClientChannel> channel_;
  std::unique_ptr<TcpTransport> transport_;
  StatusCode open_status_ = StatusCode::Good;
};

// A subscription publishing every 100 ms; gives its id, or 0 when the server refused it.
inline std::uint32_t create_subscription(Link& link, std::uint32_t keep_alive = 3, std::uint32_t lifetime = 30) {
  tarnwick_types::CreateSubscriptionRequest request;
  request.requested_publishing_interval = 100;
  request.requested_max_keep_alive_count = keep_alive;
  request.requested_lifetime_count = lifetime;
  request.publishing_enabled = true;
  auto answer = link.call(std::move(request));
  const auto* r = answer ? answer->get_if<tarnwick_types::CreateSubscriptionResponse>() : nullptr;
  return r ? r->subscription_id : 0;
}

}  // namespace server_test
