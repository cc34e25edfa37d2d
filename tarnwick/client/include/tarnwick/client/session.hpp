#pragma once
// A client session: its channel, its server session (CreateSession,
// ActivateSession, CloseSession), the shared cells the owner and the loops
// watch, the event loop that keeps it connected, and the services (Read,
// Write, Call, Browse, subscriptions, ...) that run over it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "lumvar/async/watch.hpp"
#include "tarnwick/client/channel.hpp"
#include "tarnwick/client/client.hpp"
#include "tarnwick/client/services/service_channel.hpp"
#include "tarnwick/client/services/session_services.hpp"
#include "tarnwick/client/session_loop.hpp"

namespace tarnwick_client {

// What the services and subscriptions add to a session's event loop: the
// publish loop of one connected state, the subscription transfer after each
// activation, and the keep-alive round trip for the publish limits.
struct SessionHooks {
  std::function<asio::awaitable<void>(std::function<void(const PublishActivity&)>)> publish_loop;
  std::function<asio::awaitable<void>()> transfer_subscriptions;
  std::function<void(Duration)> record_round_trip;
};

// The hooks that run `services`' publish loop (its outcomes reported as
// publish activity), its subscription recovery and its round-trip recording.
// They refer to `services` without owning it: its owner keeps it alive for as
// long as the hooks may be called.
SessionHooks session_hooks_for(SessionServices& services);

class Session final : public ServiceChannel, public std::enable_shared_from_this<Session> {
 public:
  // Builds the session and its channel from a client: `endpoint` is the chosen
  // endpoint, `identity` the login, `tap` the engine's wire tap (may be null).
  static std::shared_ptr<Session> create(const Client& client, tarnwick_types::EndpointDescription endpoint,
                                         IdentityToken identity, std::shared_ptr<tarnwick_core::WireTap> tap = nullptr);
  ~Session();

  // The event loop: the owner awaits run(sink) for as long as it wants the session.
  SessionEventLoop& event_loop() { return *event_loop_; }

  // Asks the event loop to close the session and end.
  void stop() { stop_.send(true); }

  // The owner's disconnect: no reconnect, CloseSession with subscriptions
  // deleted, the channel closed; returns once the link is down.
  asio::awaitable<std::expected<void, Error>> close_session(bool delete_subscriptions, bool disable_reconnect);

  // The services of this session; they live as long as the session.
  SessionServices& services() { return *services_; }

  // One request through the channel; refused once CloseSession is on its way.
  asio::awaitable<Reply> send(RequestMessage request, Duration timeout) {
    if (closing_.load()) return refuse_after_close();
    return channel_->send(std::move(request), timeout);
  }
  asio::awaitable<Reply> send(RequestMessage request) { return send(std::move(request), request_timeout_); }
  // The same road for the services, with the request and response boxed.
  asio::awaitable<std::expected<ServiceMessage, Error>> send(ServiceMessage request, Duration timeout) override;
  bool closing() const override { return closing_.load(); }
  std::optional<std::chrono::steady_clock::time_point> behind_since() const override;
  tarnwick_types::RequestHeader make_request_header(Duration timeout) override {
    return channel_->state()->new_request_header(timeout);
  }
  tarnwick_types::RequestHeader make_request_header() { return make_request_header(request_timeout_); }

  asio::awaitable<std::expected<tarnwick_types::NodeId, Error>> create_session();
  asio::awaitable<std::expected<void, Error>> activate_session();

  std::shared_ptr<const tarnwick_types::NodeId> session_id() const { return session_id_.load(); }
  std::uint32_t log_id() const { return log_id_.load(); }
  SessionLinkState link_state() const { return state_.borrow(); }
  lumvar::async::watch::Receiver<SessionLinkState> watch_state() const { return state_.subscribe(); }
  // The publish limits that the subscriptions and the keep-alive round trip set.
  lumvar::async::watch::Receiver<PublishLimits> watch_publish_limits() const;
  bool reconnect_allowed() const { return reconnect_allowed_.load(); }
  void set_reconnect_allowed(bool allowed) { reconnect_allowed_.store(allowed); }
  const std::shared_ptr<ClientChannel>& channel() const { return channel_; }
  Duration request_timeout() const { return request_timeout_; }
  const std::string& endpoint_url() const { return endpoint_url_; }

  // Forgets the server session: the next connect creates a new one.
  void reset();

  // The server's namespace table (URI to index) as its NamespaceArray gives
  // it; the owner installs it after each connect. Until then the table holds
  // only the standard namespace. Safe from any thread.
  void set_namespaces(tarnwick_types::NamespaceMap namespaces);
  std::shared_ptr<const tarnwick_types::NamespaceMap> namespaces() const { return namespaces_.load(); }
  // Installs the table a Read of the server's NamespaceArray (ns=0;i=2255)
  // answered, from its first result: the URI at position i is namespace i (a
  // null URI counts as empty, a URI listed twice keeps its later position).
  // A result that is not an array of strings leaves the table as it was.
  std::expected<void, Error> install_namespace_array(std::span<const tarnwick_types::DataValue> results);
  // A context that translates against that table, for turning the server's
  // values into the owner's.
  tarnwick_types::EncodingContext encoding_context() const;

 private:
  static asio::awaitable<Reply> refuse_after_close();
  class Driver;
  Session(const Client& client, tarnwick_types::EndpointDescription endpoint, IdentityToken identity,
          std::shared_ptr<tarnwick_core::WireTap> tap);

  std::string endpoint_url_;
  std::shared_ptr<ClientChannel> channel_;
  SharedNodeId session_id_;
  std::atomic<std::shared_ptr<const tarnwick_types::NamespaceMap>> namespaces_{
      std::make_shared<const tarnwick_types::NamespaceMap>()};
  // The server nonce of the last CreateSession or ActivateSession response:
  // what the next activation signs and encrypts with. Kept apart from the
  // channel's remote nonce, which every OpenSecureChannel reply replaces.
  tarnwick_types::ByteString session_nonce_;
  std::atomic<std::uint32_t> log_id_;
  lumvar::async::watch::Sender<SessionLinkState> state_;
  lumvar::async::watch::Sender<bool> stop_;
  std::atomic<bool> reconnect_allowed_{true};
  // Set while a close of this connection is under way.
  std::atomic<bool> closing_{false};
  bool recover_subscriptions_;
  Duration request_timeout_;
  double session_timeout_ms_;
  std::size_t client_nonce_length_;
  std::string session_name_;
  tarnwick_types::ApplicationDescription client_description_;
  // Declared before the hooks and the loop that use them, so it outlives both.
  std::unique_ptr<SessionServices> services_;
  SessionHooks hooks_;
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<SessionEventLoop> event_loop_;
};

// The next value of the process-wide session log-id counter (first 1).
std::uint32_t next_session_log_id();

}  // namespace tarnwick_client
