/*
 * Keeps a type hierarchy in maps: a class for each registered node, one parent per child with the
 * matching child sets, and properties found by browse path or by declaration id. The constructor
 * seeds four root types without parents, and later types hang below them through the parent-taking
 * add_type_node. Subtype checks climb parents_ but consult node_classes_ at each step, so a type
 * has to be registered as well as linked before the climb can pass through it.
 */
#include "tarnwick/nodes/type_tree.hpp"

namespace tarnwick_nodes {

std::size_t BrowsePathHash::operator()(std::span<const QualifiedName> path) const {
  std::size_t h = std::hash<std::size_t>{}(path.size());
  for (const auto& q : path) {
    // The added constant keeps a null name apart from a non-null one even when both yield the same
    // view.
    std::size_t e = std::hash<std::uint16_t>{}(q.namespace_index) * 31 + (q.name.is_null() ? 0x9e37u : 0u);
    e ^= std::hash<std::string_view>{}(q.name.view());
    // Shifting the running hash makes the result depend on order, so swapping two path elements
    // normally changes it.
    h ^= e + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

namespace {

bool is_type_class(NodeClass c) {
  return c == NodeClass::ObjectType || c == NodeClass::VariableType || c == NodeClass::ReferenceType ||
         c == NodeClass::DataType;
}

}  // namespace

DefaultTypeTree::DefaultTypeTree() {
  add_type_node(NodeId(0, 58u), NodeClass::ObjectType);
  add_type_node(NodeId(0, 31u), NodeClass::ReferenceType);
  add_type_node(NodeId(0, 62u), NodeClass::VariableType);
  add_type_node(NodeId(0, 24u), NodeClass::DataType);
}

bool DefaultTypeTree::is_subtype_of(const NodeId& child, const NodeId& ancestor) const {
  const NodeId* current = &child;
  // A chain longer than the number of types can only be a cycle that a bad import made.
  for (std::size_t steps = 0; steps <= node_classes_.size(); ++steps) {
    // Compared before any lookup, so a node counts as its own subtype even when it was never
    // registered.
    if (*current == ancestor) return true;
    auto cls = node_classes_.find(*current);
    if (cls == node_classes_.end() || !is_type_class(cls->second)) return false;
    auto parent = parents_.find(*current);
    if (parent == parents_.end()) return false;
    current = &parent->second;
  }
  return false;
}

std::optional<TypeTreeNode> DefaultTypeTree::get_node(const NodeId& node) const {
  if (auto it = node_classes_.find(node); it != node_classes_.end()) {
    return TypeTreeNode{TypeTreeNode::Kind::Type, it->second, nullptr};
  }
  if (auto it = property_owners_.find(node); it != property_owners_.end()) {
    // The pointer refers to the map's own entry, so a caller must not keep it beyond the tree's
    // lifetime.
    return TypeTreeNode{TypeTreeNode::Kind::Property, NodeClass::Unspecified, &it->second};
  }
  return std::nullopt;
}

std::optional<NodeClass> DefaultTypeTree::get_node_class(const NodeId& node) const {
  auto it = node_classes_.find(node);
  if (it == node_classes_.end()) return std::nullopt;
  return it->second;
}

// Searches the exact type given. A property declared on a supertype is not found; a caller that
// wants inherited ones has to climb with get_parent.
std::optional<TypePropertyInverseRef> DefaultTypeTree::find_declaration_by_path(
    const NodeId& type, std::span<const QualifiedName> path) const {
  auto t = type_properties_.find(type);
  if (t == type_properties_.end()) return std::nullopt;
  // The key type is a vector; one copy of a short path is cheaper than a transparent lookup here.
  auto it = t->second.find(BrowsePath(path.begin(), path.end()));
  if (it == t->second.end()) return std::nullopt;
  return it->second;
}

const NodeId* DefaultTypeTree::get_parent(const NodeId& type) const {
  auto it = parents_.find(type);
  return it == parents_.end() ? nullptr : &it->second;
}

void DefaultTypeTree::add_type_node(const NodeId& node, NodeClass node_class) { node_classes_[node] = node_class; }

void DefaultTypeTree::add_type_node(const NodeId& node, const NodeId& parent, NodeClass node_class) {
  add_type_node(node, node_class);
  add_parent_link(node, parent);
}

void DefaultTypeTree::add_parent_link(const NodeId& child, const NodeId& parent) {
  // A child has one parent, so relinking first removes it from the old parent's set; otherwise
  // children_ would list it twice.
  if (auto old = parents_.find(child); old != parents_.end() && !(old->second == parent)) {
    if (auto set = children_.find(old->second); set != children_.end()) set->second.erase(child);
  }
  children_[parent].insert(child);
  parents_[child] = parent;
}

void DefaultTypeTree::add_property(const NodeId& type, const NodeId& declaration, BrowsePath path,
                                   NodeClass node_class) {
  // The path is copied as the key here and moved on the next line, so these two statements cannot
  // be swapped.
  type_properties_[type][path] = TypePropertyInverseRef{declaration, node_class};
  property_owners_[declaration] = TypeProperty{type, std::move(path)};
}

// Null means no child was ever linked, while a type whose children all moved elsewhere gives an
// empty set.
const std::unordered_set<NodeId>* DefaultTypeTree::children_of(const NodeId& type) const {
  auto it = children_.find(type);
  return it == children_.end() ? nullptr : &it->second;
}

}  // namespace tarnwick_nodes
