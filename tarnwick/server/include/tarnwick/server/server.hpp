#pragma once
// Building a server from its configuration and running it: the accept loop
// with one task per connection, the session expiry and the subscription tick,
// all on the caller's single-threaded io_context.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "tarnwick/server/controller.hpp"
#include "tarnwick/server/node_manager/node_manager.hpp"

namespace tarnwick_server {

class Server;
class ServerHandle;

class ServerBuilder {
 public:
  ServerBuilder() = default;
  explicit ServerBuilder(ServerConfig config) : config_(std::move(config)) {}

  ServerConfig& config() { return config_; }
  ServerBuilder& endpoint(std::string id, ServerEndpoint endpoint);
  ServerBuilder& user_token(std::string id, ServerUserToken token);
  ServerBuilder& authenticator(std::shared_ptr<const Authenticator> authenticator);
  ServerBuilder& build_info(tarnwick_types::BuildInfo info);
  ServerBuilder& services(std::shared_ptr<ServiceHandlers> services);
  // Made when the server is built, from its information record.
  using ServicesBuilder = std::function<std::shared_ptr<ServiceHandlers>(const std::shared_ptr<ServerInfo>&)>;
  ServerBuilder& service_builder(ServicesBuilder builder);
  ServerBuilder& subscriptions(std::shared_ptr<SubscriptionRequests> subscriptions);
  // Served after namespace 0's core manager when no other services are given.
  ServerBuilder& node_manager(std::shared_ptr<NodeManager> manager);
  // Served before namespace 0's core manager (a manager that answers some namespace 0 nodes).
  ServerBuilder& leading_node_manager(std::shared_ptr<NodeManager> manager);
  // Decides which type tree each request's user sees; every user sees the server's own when
  // none is given. Used by the node services the builder makes.
  ServerBuilder& type_tree_getter(std::shared_ptr<const TypeTreeGetter> getter);
  // The clients behind the connections a forwarder of this process relays to the server: the
  // server knows each such connection by its client's address.
  ServerBuilder& forwarded_peers(std::shared_ptr<const ForwardedPeers> peers);

  // Validates the configuration, reads or makes the own certificate and key
  // and makes the shared records; "Builder configuration is invalid: ..." on
  // a refused configuration.
  std::expected<std::pair<Server, ServerHandle>, std::string> build() &&;

 private:
  ServerConfig config_;
  std::shared_ptr<const Authenticator> authenticator_;
  tarnwick_types::BuildInfo build_info_;
  std::shared_ptr<ServiceHandlers> services_;
  ServicesBuilder services_builder_;
  std::shared_ptr<SubscriptionRequests> subscriptions_;
  NodeManagers node_managers_;
  NodeManagers leading_node_managers_;
  std::shared_ptr<const TypeTreeGetter> type_tree_getter_;
  std::shared_ptr<const ForwardedPeers> forwarded_peers_;
};

// The stop request of a server, shared by the server and its handle.
using StopToken = CloseCommand;

class ServerHandle {
 public:
  ServerHandle(ServerShared shared, std::shared_ptr<StopToken> stop) : shared_(std::move(shared)), stop_(std::move(stop)) {}
  // Call on the server's io_context (post to it from elsewhere).
  void stop() { stop_->raise(); }
  const std::shared_ptr<ServerInfo>& info() const { return shared_.info; }
  const std::shared_ptr<SessionManager>& sessions() const { return shared_.sessions; }
  const std::shared_ptr<ServiceHandlers>& services() const { return shared_.services; }
  const std::shared_ptr<SubscriptionRequests>& subscriptions() const { return shared_.subscriptions; }
  // The reverse-connect targets; change them on the server's io_context.
  const std::shared_ptr<ReverseConnectManager>& reverse_connect() const { return shared_.reverse_connect; }

 private:
  ServerShared shared_;
  std::shared_ptr<StopToken> stop_;
};

class Server {
 public:
  Server(ServerShared shared, std::shared_ptr<StopToken> stop) : shared_(std::move(shared)), stop_(std::move(stop)) {}

  // Serves `listener` (bound and listening) until stopped and every
  // connection has ended.
  static asio::awaitable<std::expected<void, std::string>> run(Server server, asio::ip::tcp::acceptor listener);

  const std::shared_ptr<ServerInfo>& info() const { return shared_.info; }

 private:
  ServerShared shared_;
  std::shared_ptr<StopToken> stop_;
};

// Removes expired sessions, and releases what they held, until cancelled; sleeps until the
// earliest deadline.
asio::awaitable<void> session_expiry_worker(ServerShared shared);
// One round of the expiry: removes the sessions whose deadline lies before `now` (into
// `expired` when given) and returns the earliest deadline left (at most now + the longest
// timeout).
Clock::time_point expire_sessions(SessionManager& sessions, Clock::time_point now,
                                  std::vector<SessionRef>* expired_sessions = nullptr);

}  // namespace tarnwick_server
