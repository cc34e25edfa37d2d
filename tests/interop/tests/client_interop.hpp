#pragma once
// Shared fixture of the client interop tests: the node-opcua peer, a client
// with its own PKI folder, endpoint discovery, and one bounded session run.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "interop/peer.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/client/session.hpp"

namespace client_interop {

using namespace std::chrono_literals;
using namespace tarnwick_client;
namespace fs = std::filesystem;

inline std::string random_password() {
  std::random_device rd;
  return "pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

struct SessionOutcome {
  bool connected = false;
  bool closed_cleanly = false;
  std::vector<std::string> namespaces;
  std::vector<std::string> events;
  tarnwick_types::StatusCode final_status;
  std::string failure;
};

inline std::string event_name(const SessionEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, events::ConnectStarted>) return "ConnectStarted";
        if constexpr (std::is_same_v<T, events::Connected>)
          return v.mode.kind == ConnectMode::Created ? "Connected(Created)" : "Connected(Reactivated)";
        if constexpr (std::is_same_v<T, events::ConnectFailed>) return "ConnectFailed(" + v.status.text() + ")";
        if constexpr (std::is_same_v<T, events::TransportLost>) return "TransportLost(" + v.status.text() + ")";
        if constexpr (std::is_same_v<T, events::KeepAlive>) return v.outcome.succeeded ? "KeepAlive" : "KeepAliveFailed";
        if constexpr (std::is_same_v<T, events::Publish>) return "Publish";
        if constexpr (std::is_same_v<T, events::Idle>) return "Idle";
      },
      e);
}

// Reads the server's NamespaceArray through the session.
inline asio::awaitable<std::vector<std::string>> read_namespaces(Session& session) {
  tarnwick_types::ReadRequest request;
  request.request_header = session.make_request_header();
  request.timestamps_to_return = tarnwick_types::TimestampsToReturn::Neither;
  request.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
      tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, 2255u))};
  std::vector<std::string> out;
  RequestMessage message(std::move(request));
  auto reply = co_await session.send(std::move(message));
  if (!reply) co_return out;
  auto* response = reply->get_if<tarnwick_types::ReadResponse>();
  if (!response || !response->results || response->results->empty() || !response->results->front().value) co_return out;
  const auto* array = response->results->front().value->array();
  if (!array) co_return out;
  for (std::size_t i = 0; i < array->size(); ++i) out.push_back(array->at(i).fmt_text());
  co_return out;
}

class PeerFixture {
 public:
  explicit PeerFixture(interop::Peer::Options options = {})
      : password(set_password()), peer(interop::Peer::start(options, &why)) {
    lumvar::log::init_from_env();
    char tmpl[] = "/tmp/lumvar-client-interop-XXXXXX";
    dir = ::mkdtemp(tmpl);
    config.application_name = "OPC Lumvar interop";
    config.application_uri = "urn:lumvar:interop:client";
    config.product_uri = "urn:lumvar";
    config.pki_dir = dir / "pki";
    config.create_sample_certificate = true;
    config.trust_server_certificates = true;
    config.request_timeout = 10s;
    config.session_retry_initial = 200ms;
    config.session_retry_max = 1s;
  }
  ~PeerFixture() {
    peer.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  bool ready() const { return peer.has_value(); }

  std::optional<tarnwick_types::EndpointDescription> endpoint(std::string_view policy_uri,
                                                              tarnwick_types::MessageSecurityMode mode) {
    if (endpoints.empty()) endpoints = discover();
    for (const auto& e : endpoints) {
      if (e.security_policy_uri.view() == policy_uri && e.security_mode == mode) return e;
    }
    return std::nullopt;
  }

  // GetEndpoints over a None channel without a session.
  std::vector<tarnwick_types::EndpointDescription> discover() {
    std::vector<tarnwick_types::EndpointDescription> out;
    auto client = Client::create(config);
    if (!client) return out;
    asio::io_context io;
    tarnwick_types::EndpointDescription none;
    none.endpoint_url = tarnwick_types::UAString(peer->endpoint_url());
    none.security_policy_uri = tarnwick_types::UAString("http://opcfoundation.org/UA/SecurityPolicy#None");
    none.security_mode = tarnwick_types::MessageSecurityMode::None;
    auto channel = std::make_shared<ClientChannel>(client->certificate_store(),
                                                   SessionInfo{{}, none, identity::Anonymous{}}, RetrySettings{},
                                                   true, std::make_shared<SharedNodeId>(), TransportSettings{}, 60000,
                                                   tarnwick_types::DecodingOptions{}, 10s);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto transport = co_await channel->connect(peer->endpoint_url());
      if (!transport) co_return;
      tarnwick_types::GetEndpointsRequest request;
      request.request_header = channel->state()->new_request_header(10s);
      request.endpoint_url = tarnwick_types::UAString(peer->endpoint_url());
      RequestMessage message(std::move(request));
      auto raced = co_await ((*transport)->run() || channel->send(std::move(message), 10s));
      if (raced.index() == 1) {
        auto reply = std::get<1>(std::move(raced));
        if (reply) {
          if (auto* r = reply->get_if<tarnwick_types::GetEndpointsResponse>(); r && r->endpoints) out = *r->endpoints;
        }
      }
      co_await channel->close_channel();
      co_await (*transport)->run();
    }, asio::detached);
    io.run_for(20s);
    return out;
  }

  // One session: connect, read the NamespaceArray, close; bounded in time.
  SessionOutcome run_session(const tarnwick_types::EndpointDescription& endpoint, IdentityToken identity,
                             std::int32_t retry_limit = 2) {
    SessionOutcome out;
    auto c = config;
    c.session_retry_limit = retry_limit;
    auto client = Client::create(c);
    if (!client) {
      out.failure = "client configuration refused";
      return out;
    }
    auto session = Session::create(*client, endpoint, std::move(identity));
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto script = [&]() -> asio::awaitable<void> {
        auto state = session->watch_state();
        co_await state.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
        out.connected = true;
        out.namespaces = co_await read_namespaces(*session);
        auto closed = co_await session->close_session(true, true);
        out.closed_cleanly = closed.has_value();
        if (!closed) out.failure = closed.error().fmt_text();
      };
      auto sink = [&](const SessionEvent& e) { out.events.push_back(event_name(e)); };
      auto ended = co_await (session->event_loop().run(sink) || script());
      if (ended.index() == 0) {
        auto result = std::get<0>(ended);
        if (!result) {
          out.final_status = result.error();
          out.failure = "session loop gave up with " + result.error().text();
        }
      }
      done = true;
    }, asio::detached);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
    if (!done) out.failure += " (timed out)";
    session->stop();
    io.run_for(2s);
    return out;
  }

  static std::string set_password() {
    auto p = random_password();
    ::setenv("LUMVAR_PEER_PASSWORD", p.c_str(), 1);
    return p;
  }

  std::string why;
  std::string password;
  std::optional<interop::Peer> peer;
  std::string user = "operator";
  fs::path dir;
  ClientConfig config;
  std::vector<tarnwick_types::EndpointDescription> endpoints;
};

}  // namespace client_interop
