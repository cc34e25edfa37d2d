#pragma once
// The in-memory store behind one in-memory node manager: its nodes by NodeId, the references
// between them and the namespaces it may hold. Not synchronised: its owner keeps it behind a
// reader-writer lock, taken before the type tree's.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "tarnwick/nodes/node.hpp"
#include "tarnwick/nodes/references.hpp"
#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/server/node_manager/context.hpp"
#include "tarnwick/server/node_manager/items.hpp"

namespace tarnwick_server {

using tarnwick_nodes::NodeType;

// What a node-set import is given: the server's namespace table and the map from the set's own
// namespace indexes to the server's.
struct NodeSetNamespaces {
  const tarnwick_types::NamespaceMap* namespaces = nullptr;
  std::unordered_map<std::uint16_t, std::uint16_t> index_map;
};
using tarnwick_nodes::ReferenceEntry;

class AddressSpace {
 public:
  AddressSpace() = default;

  // Records index -> URI, replacing an earlier URI at that index.
  void add_namespace(std::string uri, std::uint16_t index);
  const std::unordered_map<std::uint16_t, std::string>& namespaces() const { return namespaces_; }
  bool holds_namespace(std::uint16_t index) const { return namespaces_.contains(index); }

  // Stores a node with its references. A node of a namespace the store does not hold
  // (BadNodeIdInvalid) or with a reference to itself (BadInvalidSelfReference) is refused and
  // logged, the store unchanged; a NodeId already stored answers false.
  std::expected<bool, StatusCode> insert(NodeType node, std::span<const ReferenceEntry> references = {});
  std::expected<bool, StatusCode> insert_reference(const NodeId& source, const NodeId& target,
                                                   const NodeId& reference_type);

  bool node_exists(const NodeId& id) const { return nodes_.contains(id); }
  const NodeType* find_node(const NodeId& id) const;
  NodeType* find_node(const NodeId& id);
  tarnwick_nodes::ReferenceRange find_references(const NodeId& node,
                                                 std::optional<tarnwick_nodes::ReferenceTypeFilter> filter,
                                                 const tarnwick_nodes::TypeTree& type_tree,
                                                 tarnwick_types::BrowseDirection direction) const {
    return references_.find_references(node, std::move(filter), type_tree, direction);
  }
  const tarnwick_nodes::References& references() const { return references_; }
  std::size_t size() const { return nodes_.size(); }
  const std::unordered_map<NodeId, NodeType>& nodes() const { return nodes_; }

  // Fills the store from a node set: `next()` yields the set's items (each with a `node` and its
  // `references`, every reference a `target_node_id`, a `reference_type_id` and `is_forward`) until it
  // yields nothing. An item already stored, or one of a namespace the store does not hold, is
  // dropped with a log line; a reference to the node itself is skipped with one. Answers how many
  // items were drawn.
  template <class Next>
  std::size_t import_node_set(Next&& next) {
    std::size_t count = 0;
    while (auto item = next()) {
      ++count;
      import_item(std::move(item->node), item->references);
    }
    log_imported(count);
    return count;
  }

  // Copies every type with its supertype, and the instance declarations beneath each type by
  // browse path, into the type tree.
  void load_into_type_tree(tarnwick_nodes::DefaultTypeTree& tree) const;

 private:
  template <class Refs>
  void import_item(NodeType node, const Refs& references) {
    const NodeId id = node.node_id();
    if (!admit(id)) return;
    nodes_.emplace(id, std::move(node));
    for (const auto& r : references) import_reference(id, r.target_node_id, r.reference_type_id, r.is_forward);
  }
  bool admit(const NodeId& id) const;
  void import_reference(const NodeId& node, const NodeId& other, const NodeId& type, bool forward);
  static void log_imported(std::size_t count);

  std::unordered_map<NodeId, NodeType> nodes_;
  std::unordered_map<std::uint16_t, std::string> namespaces_;
  tarnwick_nodes::References references_;
};

// The checks of one attribute read: the node exists, the user may read it, an index range only
// on Value, the default encoding. The node, or the status to answer with.
std::expected<const NodeType*, StatusCode> validate_node_read(const AddressSpace& space, const RequestContext& ctx,
                                                              const ParsedReadValueId& target);
// The attribute as the client gets it: the user's access narrowed in, timestamps only on a
// Variable's Value and as asked for.
DataValue read_node_value(const NodeType& node, const RequestContext& ctx, const ParsedReadValueId& target,
                          double max_age, tarnwick_types::TimestampsToReturn timestamps);
// The access level the request's user has on `node` (a non-Variable: CurrentRead at most).
std::uint8_t user_access_level(const RequestContext& ctx, const NodeType& node);

}  // namespace tarnwick_server
