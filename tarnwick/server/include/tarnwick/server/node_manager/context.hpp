#pragma once
// What every node-manager call sees of the server and of the request that reached it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tarnwick/types/node_id.hpp"

namespace tarnwick_nodes {
class TypeTree;
class DefaultTypeTree;
}

namespace tarnwick_server {

class NodeManager;
class SubscriptionCache;
class SessionServiceState;
struct ServerInfo;

// The user a request runs as: the session's activated identity.
struct UserIdentity {
  // The user identity text (user name, certificate thumbprint); empty for anonymous.
  std::string token;
  bool anonymous = true;
};

// Per-user access the node managers ask before a value is written, a method run or a
// diagnostic shown. The server's authenticator implements it; the defaults below answer
// for a server without one.
class UserAccessRules {
 public:
  virtual ~UserAccessRules() = default;
  // The access level (AccessLevel bits, seven defined ones) the user has on `node`, given the
  // node's own level.
  virtual std::uint8_t user_access_level(const UserIdentity& user, std::uint8_t level,
                                         const tarnwick_types::NodeId& node) const = 0;
  virtual bool user_can_execute(const UserIdentity& user, const tarnwick_types::NodeId& method) const = 0;
  virtual bool user_may_read_diagnostics(const UserIdentity& user) const = 0;
};

// The Server object's GetMonitoredItems and ResendData: they reach only the caller's own
// subscriptions, so every session may call them.
inline bool acts_on_own_subscriptions(const tarnwick_types::NodeId& method) {
  const auto* id = method.namespace_index == 0 ? method.identifier.numeric() : nullptr;
  return id && (*id == 11492 || *id == 12873);
}

// Authenticated users get the node's own level; anonymous users read and browse, and write or
// call only when the server's configuration lets them. Diagnostics are for signed-in users.
class DefaultUserAccessRules : public UserAccessRules {
 public:
  struct Settings {
    bool anonymous_may_write = false;
    bool anonymous_may_call = false;
  };
  DefaultUserAccessRules() = default;
  explicit DefaultUserAccessRules(Settings s) : settings_(s) {}

  std::uint8_t user_access_level(const UserIdentity& user, std::uint8_t level,
                                 const tarnwick_types::NodeId&) const override {
    level &= 0x7F;
    // CurrentWrite, HistoryWrite, SemanticChange, StatusWrite, TimestampWrite.
    if (user.anonymous && !settings_.anonymous_may_write) level &= static_cast<std::uint8_t>(~0x7AU);
    return level;
  }
  bool user_can_execute(const UserIdentity& user, const tarnwick_types::NodeId& method) const override {
    return !user.anonymous || settings_.anonymous_may_call || acts_on_own_subscriptions(method);
  }
  bool user_may_read_diagnostics(const UserIdentity& user) const override { return !user.anonymous; }

 private:
  Settings settings_;
};

class RequestContext;

// A read view of a type tree for one request; the tree stays read-locked until it is dropped.
class TypeTreeReadHandle {
 public:
  TypeTreeReadHandle(std::shared_lock<std::shared_mutex> lock, const tarnwick_nodes::TypeTree* tree)
      : lock_(std::move(lock)), tree_(tree) {}
  const tarnwick_nodes::TypeTree& operator*() const { return *tree_; }
  const tarnwick_nodes::TypeTree* operator->() const { return tree_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const tarnwick_nodes::TypeTree* tree_;
};

// A type tree a request can be shown.
class TypeTreeForUser {
 public:
  virtual ~TypeTreeForUser() = default;
  virtual TypeTreeReadHandle get_type_tree_for_user(const RequestContext& ctx) const = 0;
};

// The server's type tree behind the reader-writer lock every node manager takes it through.
// The address space's lock is always taken before this one.
struct TypeTreeLock final : TypeTreeForUser {
  mutable std::shared_mutex mutex;
  std::shared_ptr<tarnwick_nodes::DefaultTypeTree> tree;

  TypeTreeReadHandle get_type_tree_for_user(const RequestContext& ctx) const override;
};

// Which type tree a request's user sees while browsing and translating paths. A server that
// shows users different type trees is built with its own getter.
class TypeTreeGetter {
 public:
  virtual ~TypeTreeGetter() = default;
  virtual TypeTreeReadHandle get_type_tree_for_user(const RequestContext& ctx) const = 0;
  // The tree itself, for work that outlives one read lock.
  virtual std::shared_ptr<const TypeTreeForUser> get_type_tree_static(const RequestContext& ctx) const = 0;
};

// Every user sees the server's own type tree.
class DefaultTypeTreeGetter final : public TypeTreeGetter {
 public:
  TypeTreeReadHandle get_type_tree_for_user(const RequestContext& ctx) const override;
  std::shared_ptr<const TypeTreeForUser> get_type_tree_static(const RequestContext& ctx) const override;
};

// Operation limits of the services (0 in a count limit: no limit).
struct ServiceLimits {
  std::uint32_t max_nodes_per_read = 10000;
  std::uint32_t max_nodes_per_write = 10000;
  std::uint32_t max_nodes_per_method_call = 100;
  std::uint32_t max_nodes_per_browse = 1000;
  std::uint32_t max_nodes_per_register_nodes = 1000;
  std::uint32_t max_nodes_per_translate_browse_paths = 100;
  std::uint32_t max_nodes_per_node_management = 1000;
  std::uint32_t max_references_per_reference_management = 1000;
  std::uint32_t max_nodes_per_history_read_data = 100;
  std::uint32_t max_nodes_per_history_read_events = 100;
  std::uint32_t max_nodes_per_history_update = 100;
  std::uint32_t max_references_per_browse_node = 1000;
  std::uint32_t max_node_types_per_query = 100;
  std::uint32_t max_data_sets_per_query = 1000;
  std::uint32_t max_references_per_query_data_set = 100;
  std::uint16_t max_browse_continuation_points = 5000;
  std::uint16_t max_history_continuation_points = 500;
  std::uint16_t max_query_continuation_points = 500;
  // ServerConfig::max_translate_browse_path_steps.
  std::uint64_t max_translate_browse_path_steps = 50000;
};

// What the server hands its node managers: once to `init`, and as the shared part of every
// request's context. The server core fills it when it builds the server.
struct ServerContext {
  std::shared_ptr<TypeTreeLock> type_tree;
  std::shared_ptr<const UserAccessRules> access;
  std::shared_ptr<SubscriptionCache> subscriptions;
  // The server core's information record (configuration, status); absent in tests.
  std::shared_ptr<ServerInfo> info;
  ServiceLimits limits;
  // The server's namespace table, index = namespace index.
  std::shared_ptr<const std::vector<std::string>> namespaces;
  // Absent: every user sees `type_tree` (the default getter).
  std::shared_ptr<const TypeTreeGetter> type_tree_getter;
  // The server's managers in service order. Weak: a manager that keeps its context must not
  // keep the list that holds it.
  std::weak_ptr<const std::vector<std::shared_ptr<NodeManager>>> node_managers;
};

// The part of a request's context that is the same for every node manager it reaches.
struct RequestContextShared {
  UserIdentity user;
  std::uint32_t session_id = 0;
  // The session's service state (continuation points); absent for requests the server makes
  // for itself.
  std::shared_ptr<SessionServiceState> session;
  std::shared_ptr<const ServerContext> server;
};

class RequestContext {
 public:
  RequestContext(std::shared_ptr<const RequestContextShared> shared, std::size_t node_manager_index = 0)
      : shared_(std::move(shared)), node_manager_index(node_manager_index) {}

  const RequestContextShared& shared() const { return *shared_; }
  const std::shared_ptr<const RequestContextShared>& shared_handle() const { return shared_; }
  const UserIdentity& user() const { return shared_->user; }
  std::uint32_t session_id() const { return shared_->session_id; }
  const ServerContext& server() const { return *shared_->server; }
  const TypeTreeLock& type_tree() const { return *shared_->server->type_tree; }
  // The type tree this request's user sees, read-locked, through the server's getter.
  TypeTreeReadHandle type_tree_for_user() const;
  const UserAccessRules& access() const;
  const ServiceLimits& limits() const { return shared_->server->limits; }

 private:
  std::shared_ptr<const RequestContextShared> shared_;

 public:
  // Position of the called manager in the server's list of node managers.
  std::size_t node_manager_index = 0;
};

inline const UserAccessRules& RequestContext::access() const {
  static const DefaultUserAccessRules fallback;
  const auto& rules = shared_->server->access;
  return rules ? *rules : fallback;
}

}  // namespace tarnwick_server
