#pragma once
// The node manager of namespace 0: the in-memory manager over the imported standard address
// space, named "core".

#include <memory>

#include "tarnwick/server/node_manager/memory.hpp"

namespace tarnwick_server {

class CoreNodeManagerImpl final : public InMemoryNodeManagerHooks {
 public:
  std::string_view name() const override { return "core"; }
  // The standard namespace at index 0, with numeric identifiers only.
  std::vector<NamespaceRecord> namespaces(const RequestContext& ctx) const override;
};

// Imports the standard address space into a new address space and builds the manager over it.
// `namespaces` is the server's namespace table; the standard namespace is added to it when
// missing.
std::shared_ptr<InMemoryNodeManager> make_core_node_manager(tarnwick_types::NamespaceMap& namespaces);

}  // namespace tarnwick_server
