#pragma once

// A minimal address space for the builder tests: nodes by id and the reference store.

#include <map>
#include <span>
#include <unordered_map>

#include "tarnwick/nodes/builders.hpp"

namespace tarnwick_nodes::testing {

struct TestSpace {
  std::unordered_map<NodeId, NodeType> nodes;
  References references;
  int inserts_with_references = 0;

  bool insert(NodeType node, std::span<const ReferenceEntry> refs) {
    NodeId id = node.node_id();
    if (nodes.contains(id)) return false;
    nodes.emplace(id, std::move(node));
    if (!refs.empty()) {
      ++inserts_with_references;
      (void)references.insert_references(id, refs);
    }
    return true;
  }
  template <class T>
  const T* find(const NodeId& id) const {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : it->second.get_if<T>();
  }
};

}  // namespace tarnwick_nodes::testing
