#pragma once
// The services of a running server: the node services answered by the node
// managers (namespace 0's core manager first, then any the application adds),
// with the Server object's computed values laid over what Read finds, and the
// monitored-item services over the server's one subscription cache.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "tarnwick/server/message_handler.hpp"
#include "tarnwick/server/node_manager/node_manager.hpp"
#include "tarnwick/server/server_object_services.hpp"
#include "tarnwick/server/services/services.hpp"

namespace tarnwick_server {

class NodeServices : public ServiceHandlers {
 public:
  // `extra` are served after the core and diagnostics managers, `leading` before the core manager,
  // each in its order. Without a cache one is made from the configuration's subscription limits.
  NodeServices(std::shared_ptr<ServerInfo> info, NodeManagers extra = {},
               std::shared_ptr<SubscriptionCache> subscriptions = nullptr, NodeManagers leading = {});

  // Set before init(); without one every user sees the server's own type tree.
  void set_type_tree_getter(std::shared_ptr<const TypeTreeGetter> getter) { type_tree_getter_ = std::move(getter); }

  bool serves(RequestMessage::Kind kind) const override;
  asio::awaitable<ResponseMessage> call(ServiceCall call) override;
  // A Read whose node managers all read without waiting.
  std::optional<ResponseMessage> answer_now(ServiceCall& call) override;
  // One page for the services that page, the exact answer of one status per operation, else the
  // client's bound.
  std::size_t answer_bound(const ServiceCall& call) const override;
  asio::awaitable<void> init() override;
  void stop() override;
  void session_ended(std::uint32_t session_id) override;
  // What every node manager gives the user's session, by URI.
  std::shared_ptr<const tarnwick_types::NamespaceMap> namespaces_for_user(const UserToken& user,
                                                                         const SessionRef& session) override;
  // Sessions that hold service state now.
  std::size_t session_state_count();
  // What the browse continuation points of all sessions hold now, bytes.
  std::size_t browse_point_bytes() const { return browse_points_->held_bytes(); }

  const NodeManagers& managers() const { return *managers_; }
  // Null until init() has run.
  const std::shared_ptr<const ServerContext>& context() const { return context_; }
  const std::shared_ptr<SubscriptionCache>& subscriptions() const { return subscriptions_; }

 private:
  // Null for a session that has ended: nothing is kept for it any more.
  std::shared_ptr<SessionServiceState> session_state(const ServiceCall& call);

  std::shared_ptr<ServerInfo> info_;
  std::shared_ptr<TypeTreeLock> type_tree_;
  std::shared_ptr<const TypeTreeGetter> type_tree_getter_;
  std::shared_ptr<SubscriptionCache> subscriptions_;
  std::shared_ptr<NodeManagers> managers_;
  std::shared_ptr<const ServerContext> context_;
  // What the browse continuation points of all sessions hold together.
  std::shared_ptr<BrowsePointBudget> browse_points_;
  std::mutex sessions_mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<SessionServiceState>> sessions_;
};

}  // namespace tarnwick_server
