#include "tarnwick/server/node_manager/node_manager.hpp"

#include "lumvar/log.hpp"

namespace tarnwick_server {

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
    if (mine.empty()) continue;
    LUMVAR_DEBUG("tarnwick_server::node_manager::context", "resolve external references",
                 lumvar::log::field("node_manager", manager.name()));
    RequestContext context(ctx, i);
    co_await manager.resolve_external_references(context, mine);
  }
}

}  // namespace tarnwick_server
