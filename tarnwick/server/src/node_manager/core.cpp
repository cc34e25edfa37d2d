#include "tarnwick/server/node_manager/core.hpp"

#include "tarnwick/core_namespace/core_namespace.hpp"

namespace tarnwick_server {

std::vector<NamespaceRecord> CoreNodeManagerImpl::namespaces(const RequestContext&) const {
  NamespaceRecord r;
  r.namespace_uri = std::string(tarnwick_core_namespace::kNamespaceUri);
  r.namespace_version = std::string(tarnwick_core_namespace::kNamespaceVersion);
  r.static_node_id_types = std::vector<std::uint32_t>{0};
  r.namespace_index = 0;
  return {r};
}

std::shared_ptr<InMemoryNodeManager> make_core_node_manager(tarnwick_types::NamespaceMap& namespaces) {
  auto index = namespaces.add_namespace(tarnwick_core_namespace::kNamespaceUri).value_or(0);
  auto lock = std::make_shared<AddressSpaceLock>();
  lock->space.add_namespace(std::string(tarnwick_core_namespace::kNamespaceUri), index);
  NodeSetNamespaces context{&namespaces, {{0, index}}};
  auto items = tarnwick_core_namespace::core_namespace_nodes(context);
  lock->space.import_node_set([&] { return items.next(); });
  return std::make_shared<InMemoryNodeManager>(std::move(lock), std::make_unique<CoreNodeManagerImpl>());
}

}  // namespace tarnwick_server
