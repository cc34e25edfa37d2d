/*
 * Gives a request its view of the type tree, meters the size of its response and asks the managers
 * in turn for what one of them cannot answer alone. The type tree getters return a handle that
 * owns the shared lock, so the tree stays readable and writers wait for as long as a caller keeps
 * it.
 */
#include "tarnwick/server/node_manager/node_manager.hpp"

#include "lumvar/log.hpp"
#include "tarnwick/nodes/type_tree.hpp"

namespace tarnwick_server {

TypeTreeReadHandle TypeTreeLock::get_type_tree_for_user(const RequestContext&) const {
  std::shared_lock lock(mutex);
  LUMVAR_LOCK_TRACE("self read lock");
  return TypeTreeReadHandle(std::move(lock), tree.get());
}

TypeTreeReadHandle DefaultTypeTreeGetter::get_type_tree_for_user(const RequestContext& ctx) const {
  const TypeTreeLock& lock = ctx.type_tree();
  std::shared_lock guard(lock.mutex);
  LUMVAR_LOCK_TRACE("ctx.type_tree read lock");
  return TypeTreeReadHandle(std::move(guard), lock.tree.get());
}

std::shared_ptr<const TypeTreeForUser> DefaultTypeTreeGetter::get_type_tree_static(const RequestContext& ctx) const {
  return ctx.server().type_tree;
}

// A refusal is final: with 100 bytes left, 60 are taken, then 50 are refused, and after that even
// 10 are refused although 40 remain. An unbounded budget accepts everything and counts nothing.
bool ResponseBudget::take_bytes(std::size_t bytes) {
  if (!bounded_) return true;
  if (spent_ || bytes > left_) {
    spent_ = true;
    return false;
  }
  left_ -= bytes;
  taken_ = true;
  return true;
}

bool ResponseBudget::take(const DataValue& value) {
  if (!bounded_) return true;
  // A value's encoded length is its own: it does not depend on the channel's namespace table,
  // so one default context sizes every value.
  static const tarnwick_types::EncodingContext context;
  return take_bytes(value.byte_len(context));
}

// The server's own getter comes first; without one, the shared default tree is used.
TypeTreeReadHandle RequestContext::type_tree_for_user() const {
  static const DefaultTypeTreeGetter fallback;
  const auto& getter = shared_->server->type_tree_getter;
  return getter ? getter->get_type_tree_for_user(*this) : fallback.get_type_tree_for_user(*this);
}

std::vector<NamespaceRecord> node_managers_namespaces(const NodeManagers& managers, const RequestContext& ctx) {
  std::vector<NamespaceRecord> out;
  for (const auto& m : managers) {
    auto records = m->namespaces_for_user(ctx);
    for (auto& r : records) out.push_back(std::move(r));
  }
  return out;
}

asio::awaitable<void> resolve_external_references(const NodeManagers& managers,
                                                  const std::shared_ptr<const RequestContextShared>& ctx,
                                                  std::span<ExternalReferenceRequest> requests) {
  for (std::size_t i = 0; i < managers.size(); ++i) {
    NodeManager& manager = *managers[i];
    std::vector<ExternalReferenceRequest*> mine;
    for (auto& r : requests) {
      if (manager.owns_node(r.node_id)) mine.push_back(&r);
    }
    // Every manager is asked, even with nothing of its own: one that answers for targets it
    // does not own by namespace still gets its turn.
    LUMVAR_DEBUG("tarnwick_server::node_manager::context", "resolve external references",
                 lumvar::log::field("node_manager", manager.name()));
    // The context carries the index of the manager being asked. The managers are awaited one after
    // another, so no two write to the requests at once.
    RequestContext context(ctx, i);
    co_await manager.resolve_external_references(context, mine);
  }
}

}  // namespace tarnwick_server
