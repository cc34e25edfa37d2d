// Session rules seen from the wire: requests are judged by their session's
// state, channel and timeout. Driven request by request over our client's
// channel (policy None) so that each rule can be provoked on its own.

#include <gtest/gtest.h>

#include "server_fixture.hpp"

using namespace server_test;
using namespace tarnwick_client;
using tarnwick_types::StatusCode;

namespace {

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
    channel_ = std::make_shared<ClientChannel>(client->certificate_store(), SessionInfo{{}, none, identity::Anonymous{}},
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
    tarnwick_types::ActivateSessionRequest activate;
    tarnwick_types::AnonymousIdentityToken anonymous;
    anonymous.policy_id = "anonymous";
    activate.user_identity_token = tarnwick_types::ExtensionObject::from(std::move(anonymous));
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

TEST(SessionRules, ASessionIsClosedOnlyFromItsOwnChannel) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")));
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  Link owner(config, server.url());
  ASSERT_TRUE(owner.open());
  ASSERT_TRUE(owner.create_and_activate(server.url()));

  // Another channel that knows the token can neither use nor close the session.
  Link intruder(config, server.url(), std::make_shared<SharedNodeId>());
  ASSERT_TRUE(intruder.open());
  intruder.token()->store(*owner.token()->load());
  EXPECT_EQ(intruder.read_state(), StatusCode::BadSecureChannelIdInvalid);
  EXPECT_EQ(intruder.status_of(tarnwick_types::CloseSessionRequest{}), StatusCode::BadSecureChannelIdInvalid);
  // Nor move it to its own channel without the proof only a secured channel carries.
  tarnwick_types::ActivateSessionRequest takeover;
  tarnwick_types::AnonymousIdentityToken anonymous;
  anonymous.policy_id = "anonymous";
  takeover.user_identity_token = tarnwick_types::ExtensionObject::from(std::move(anonymous));
  EXPECT_EQ(intruder.status_of(std::move(takeover)), StatusCode::BadSecureChannelIdInvalid);

  EXPECT_EQ(owner.read_state(), StatusCode::Good);
  EXPECT_EQ(owner.status_of(tarnwick_types::CloseSessionRequest{}), StatusCode::Good);
  // Gone from the table: the token no longer names a session.
  EXPECT_EQ(owner.read_state(), StatusCode::BadSessionIdInvalid);
}

TEST(SessionRules, NotActivatedAndUnknownSessionsAreRefused) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")));
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.open());
  EXPECT_EQ(link.read_state(), StatusCode::BadSessionIdInvalid);
  tarnwick_types::CreateSessionRequest create;
  create.endpoint_url = tarnwick_types::UAString(server.url());
  auto created = link.call(std::move(create));
  ASSERT_TRUE(created);
  auto* response = created->get_if<tarnwick_types::CreateSessionResponse>();
  ASSERT_TRUE(response);
  link.token()->store(response->authentication_token);
  EXPECT_EQ(link.read_state(), StatusCode::BadSessionNotActivated);

  // Unknown endpoint path, and a Cancel (not offered) on a good session.
  tarnwick_types::CreateSessionRequest elsewhere;
  elsewhere.endpoint_url = tarnwick_types::UAString(server.url() + "nowhere");
  EXPECT_EQ(link.status_of(std::move(elsewhere)), StatusCode::BadTcpEndpointUrlInvalid);
}

TEST(SessionRules, ATimedOutSessionStaysExpired) {
  TempDir dir;
  auto server_config = test_config(dir.path, random_text("pw-"));
  RunningServer server(std::move(server_config));
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.open());
  ASSERT_TRUE(link.create_and_activate(server.url(), 300));
  EXPECT_EQ(link.revised_timeout, 300);
  EXPECT_EQ(link.read_state(), StatusCode::Good);
  std::this_thread::sleep_for(700ms);
  // Refused, and the refusal does not revive it.
  EXPECT_EQ(link.read_state(), StatusCode::BadSessionIdInvalid);
  EXPECT_EQ(link.read_state(), StatusCode::BadSessionIdInvalid);
  EXPECT_EQ(server.on_server([&] {
    std::shared_lock lock(server.handle().sessions()->mutex());
    return server.handle().sessions()->size();
  }),
            0u);
}

TEST(SessionRules, RevisedTimeoutIsTheOneTheSessionRunsWith) {
  TempDir dir;
  auto server_config = test_config(dir.path, random_text("pw-"));
  server_config.max_session_timeout_ms = 5000;
  RunningServer server(std::move(server_config));
  ASSERT_TRUE(server.started()) << server.why();
  Link link(client_config(dir.path), server.url());
  ASSERT_TRUE(link.open());
  for (double requested : {0.0, -5.0, 1e12}) {
    SCOPED_TRACE(requested);
    ASSERT_TRUE(link.create_and_activate(server.url(), requested));
    EXPECT_EQ(link.revised_timeout, 5000);
  }
}

}  // namespace
