#pragma once

// The server's compact copy of its type hierarchy: each type's class and parent, and the nodes
// declared beneath each type by browse path. It holds ids and names only, never nodes.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tarnwick/types/types.hpp"
#include "tarnwick/types/generated/types_enums.hpp"

namespace tarnwick_nodes {

using tarnwick_types::NodeClass;
using tarnwick_types::NodeId;
using tarnwick_types::QualifiedName;

using BrowsePath = std::vector<QualifiedName>;

struct BrowsePathHash {
  std::size_t operator()(std::span<const QualifiedName> path) const;
  std::size_t operator()(const BrowsePath& path) const { return (*this)(std::span<const QualifiedName>(path)); }
};

// A declaration node: the type that owns it and its path beneath that type.
struct TypeProperty {
  NodeId type_id;
  BrowsePath path;
};

// A declaration found by path: its id and class.
struct TypePropertyInverseRef {
  NodeId node_id;
  NodeClass node_class = NodeClass::Unspecified;
};

// What the tree knows of one node.
struct TypeTreeNode {
  enum class Kind : std::uint8_t { Type, Property };
  Kind kind = Kind::Type;
  NodeClass node_class = NodeClass::Unspecified;  // Type
  const TypeProperty* property = nullptr;         // Property; valid while the tree is
};

// The read-only view of the tree that the rest of the server uses.
class TypeTree {
 public:
  virtual ~TypeTree() = default;
  // True when `child` is `ancestor` (any node) or a type that descends from it.
  virtual bool is_subtype_of(const NodeId& child, const NodeId& ancestor) const = 0;
  virtual std::optional<TypeTreeNode> get_node(const NodeId& node) const = 0;
  virtual std::optional<NodeClass> get_node_class(const NodeId& node) const = 0;
  // Exactly under `type` (supertypes are not searched).
  virtual std::optional<TypePropertyInverseRef> find_declaration_by_path(
      const NodeId& type, std::span<const QualifiedName> path) const = 0;
  virtual const NodeId* get_parent(const NodeId& type) const = 0;
  virtual const tarnwick_types::NamespaceMap& namespaces() const = 0;
};

class DefaultTypeTree final : public TypeTree {
 public:
  // Holds the four root types (BaseObjectType, References, BaseVariableType, BaseDataType) and the
  // standard namespace at index 0.
  DefaultTypeTree();

  bool is_subtype_of(const NodeId& child, const NodeId& ancestor) const override;
  std::optional<TypeTreeNode> get_node(const NodeId& node) const override;
  std::optional<NodeClass> get_node_class(const NodeId& node) const override;
  std::optional<TypePropertyInverseRef> find_declaration_by_path(const NodeId& type,
                                                                 std::span<const QualifiedName> path) const override;
  const NodeId* get_parent(const NodeId& type) const override;
  const tarnwick_types::NamespaceMap& namespaces() const override { return namespaces_; }
  tarnwick_types::NamespaceMap& namespaces_mut() { return namespaces_; }

  // Records the class of a type node; a node already present takes the new class.
  void add_type_node(const NodeId& node, NodeClass node_class);
  // Records the class and links the type beneath `parent`.
  void add_type_node(const NodeId& node, const NodeId& parent, NodeClass node_class);
  // Links `child` beneath `parent`, replacing an earlier parent.
  void add_parent_link(const NodeId& child, const NodeId& parent);
  // Records a declaration beneath `type` (replacing one with the same path) and its owner.
  void add_property(const NodeId& type, const NodeId& declaration, BrowsePath path, NodeClass node_class);

  // The direct subtypes of `type`, or nothing.
  const std::unordered_set<NodeId>* children_of(const NodeId& type) const;
  std::size_t type_count() const { return node_classes_.size(); }

 private:
  std::unordered_map<NodeId, NodeClass> node_classes_;
  std::unordered_map<NodeId, std::unordered_set<NodeId>> children_;
  std::unordered_map<NodeId, NodeId> parents_;
  std::unordered_map<NodeId, TypeProperty> property_owners_;
  std::unordered_map<NodeId, std::unordered_map<BrowsePath, TypePropertyInverseRef, BrowsePathHash>>
      type_properties_;
  tarnwick_types::NamespaceMap namespaces_;
};

}  // namespace tarnwick_nodes
