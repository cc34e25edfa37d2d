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
  Link(const ClientConfig& config, const std::string& url, std::shared_ptr<SharedNodeId> token = nullptr)
      : token_(token ? std::move(token) : std::make_shared<SharedNodeId>()) {
    auto client = Client::create(config);
    tarnwick_types::EndpointDescription none;
    none.endpoint_url = tarnwick_types::UAString(url);
    none.security_policy_uri = tarnwick_types::UAString(kNone);
    none.security_mode = MessageSecurityMode::None;
    channel_ = std::make_shared<ClientChannel>(client->certificate_store(), SessionInfo{{}, none, tarnwick_client::identity::Anonymous{}},
                                               RetrySettings{}, true, token_, TransportSettings{}, 60000,
                                               tarnwick_types::DecodingOptions{}, 10s);
    asio::co_spawn(io_, [this, url]() -> asio::awaitable<void> {
      auto transport = co_await channel_->connect(url);
      if (!transport) co_return;
      transport_ = std::move(*transport);
      co_await transport_->run();
    }, asio::detached);
    run_until([this] { return transport_ != nullptr; });
  }
  ~Link() {
    if (transport_) {
      asio::co_spawn(io_, channel_->close_channel(), asio::detached);
      io_.run_for(200ms);
    }
  }

  bool open() const { return transport_ != nullptr; }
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
    tarnwick_types::CreateSessionRequest create;
    create.endpoint_url = tarnwick_types::UAString(url);
    create.session_name = "rules";
    create.requested_session_timeout = timeout_ms;
    auto created = call(std::move(create));
    if (!created) return false;
    auto* response = created->get_if<tarnwick_types::CreateSessionResponse>();
    if (!response) return false;
    revised_timeout = response->revised_session_timeout;
    token_->store(response->authentication_token);
    tarnwick_types::AnonymousIdentityToken anonymous;
    anonymous.policy_id = "anonymous";
    return activate(tarnwick_types::ExtensionObject::from(std::move(anonymous)));
  }

  // ActivateSession of the created session with `identity`.
  bool activate(tarnwick_types::ExtensionObject identity) {
    tarnwick_types::ActivateSessionRequest activate;
    activate.user_identity_token = std::move(identity);
    return status_of(std::move(activate)) == StatusCode::Good;
  }

  StatusCode read_state() {
    tarnwick_types::ReadRequest read;
    read.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
        tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, 2259u))};
    return status_of(std::move(read));
  }

  double revised_timeout = 0;

 private:
  void run_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_for(5ms);
  }

  asio::io_context io_;
  std::shared_ptr<SharedNodeId> token_;
  std::shared_ptr<ClientChannel> channel_;
  std::unique_ptr<TcpTransport> transport_;
};

}  // namespace server_test
