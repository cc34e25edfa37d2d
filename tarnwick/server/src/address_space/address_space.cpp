/*
 * Stores the server's nodes in a map by id, with their references in a separate store that links
 * ids and not nodes, and answers lookups and attribute reads from the two. Nodes enter through
 * insert, which checks and stores in one call, while admit, import_reference and log_imported do
 * the separate steps of an import. load_into_type_tree then reads both stores to fill a type tree
 * with the types and the instance declarations below them. A read takes two calls in order:
 * validate_node_read finds the node and checks the user and the request, then read_node_value
 * fetches the value without repeating those checks.
 */
#include "tarnwick/server/address_space/address_space.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "lumvar/log.hpp"
#include "tarnwick/nodes/variable_value.hpp"

namespace tarnwick_server {

using namespace tarnwick_types;
using tarnwick_nodes::ReferenceDirection;

namespace {
constexpr std::string_view kAddressSpaceTarget = "tarnwick_server::address_space";
const NodeId kHasSubtype(0, 45U);
const NodeId kHierarchicalReferences(0, 33U);

// These classes are the starting points of the walk in load_into_type_tree, and also where it
// stops: a type reached from another type is not one of its declarations.
bool is_type_class(NodeClass c) {
  return c == NodeClass::ObjectType || c == NodeClass::VariableType || c == NodeClass::ReferenceType ||
         c == NodeClass::DataType;
}
}  // namespace

// Registering an index again replaces its uri.
void AddressSpace::add_namespace(std::string uri, std::uint16_t index) { namespaces_[index] = std::move(uri); }

// True when the node was added and false when its id is already taken, which leaves the stored
// node as it was. An error means an unregistered namespace, a self reference or a failure of the
// reference store.
std::expected<bool, StatusCode> AddressSpace::insert(NodeType node, std::span<const ReferenceEntry> references) {
  // A copy, since the node is moved into the map below while its id is still needed as the key.
  const NodeId id = node.node_id();
  if (!holds_namespace(id.namespace_index)) {
    LUMVAR_ERROR(kAddressSpaceTarget, fmt::format("Namespace index {} not in address space", id.namespace_index));
    return std::unexpected(StatusCode::BadNodeIdInvalid);
  }
  if (nodes_.contains(id)) {
    LUMVAR_ERROR(kAddressSpaceTarget, fmt::format("This node {} already exists", id));
    return false;
  }
  // The whole list is checked before anything is stored, so one self reference refuses the node
  // with none of its references added.
  for (const auto& r : references) {
    if (r.other == id) {
      LUMVAR_ERROR(kAddressSpaceTarget, fmt::format("Node id from == node id to {}, self reference is not allowed", id));
      return std::unexpected(StatusCode::BadInvalidSelfReference);
    }
  }
  if (!references.empty()) {
    // References go in before the node: if the store refuses them, the node never enters the map.
    auto added = references_.insert_references(id, references);
    if (!added) return std::unexpected(added.error());
  }
  nodes_.emplace(id, std::move(node));
  return true;
}

// Neither id is looked up in the node map here, so a reference may name a node that is added
// later.
std::expected<bool, StatusCode> AddressSpace::insert_reference(const NodeId& source, const NodeId& target,
                                                               const NodeId& reference_type) {
  return references_.insert_reference(source, target, reference_type);
}

// Makes the namespace and duplicate checks of insert without storing anything. Both refusals
// return false, and only the log tells them apart.
bool AddressSpace::admit(const NodeId& id) const {
  if (!holds_namespace(id.namespace_index)) {
    LUMVAR_ERROR(kAddressSpaceTarget, fmt::format("Namespace index {} not in address space", id.namespace_index));
    return false;
  }
  if (nodes_.contains(id)) {
    LUMVAR_ERROR(kAddressSpaceTarget, fmt::format("This node {} already exists", id));
    return false;
  }
  return true;
}

// A self reference is logged and skipped, and the store's result is dropped, so one bad reference
// does not end an import.
void AddressSpace::import_reference(const NodeId& node, const NodeId& other, const NodeId& type, bool forward) {
  if (other == node) {
    LUMVAR_ERROR(kAddressSpaceTarget, fmt::format("Node id from == node id to {}, self reference is not allowed", node));
    return;
  }
  // References are stored from source to target. With node A, other B and forward false, B is the
  // source and the stored reference runs from B to A.
  if (forward) {
    (void)references_.insert_reference(node, other, type);
  } else {
    (void)references_.insert_reference(other, node, type);
  }
}

void AddressSpace::log_imported(std::size_t count) { LUMVAR_INFO(kAddressSpaceTarget, fmt::format("Imported {} nodes", count)); }

// Null when the id is unknown. The pointer leads into the map, so it must not outlive the entry.
const NodeType* AddressSpace::find_node(const NodeId& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

NodeType* AddressSpace::find_node(const NodeId& id) {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

namespace {
// A total order of NodeIds: namespace, identifier kind, then the identifier's text.
bool node_id_less(const NodeId& a, const NodeId& b) {
  if (a.namespace_index != b.namespace_index) return a.namespace_index < b.namespace_index;
  if (a.identifier.kind() != b.identifier.kind()) return a.identifier.kind() < b.identifier.kind();
  // The kinds are equal by now, so b is numeric whenever a is. Comparing numbers puts 9 before 10,
  // which a comparison of their texts would not.
  if (const auto* n = a.identifier.numeric()) return *n < *b.identifier.numeric();
  return a.identifier.fmt_text() < b.identifier.fmt_text();
}
}  // namespace

// Works in two passes: the first adds each type under its supertype, the second walks
// breadth-first from those types and records the instances found with their browse paths.
void AddressSpace::load_into_type_tree(tarnwick_nodes::DefaultTypeTree& tree) const {
  struct Entry {
    const NodeId* node;
    const NodeId* type;
    std::vector<QualifiedName> path;
    NodeClass node_class;
  };
  std::deque<Entry> queue;
  // Types are walked in NodeId order, not the node map's: an instance declaration that several
  // types reach belongs to the same type on every run.
  std::vector<const std::pair<const NodeId, NodeType>*> types;
  for (const auto& entry : nodes_)
    if (is_type_class(entry.second.as_node().node_class())) types.push_back(&entry);
  std::sort(types.begin(), types.end(), [](const auto* a, const auto* b) { return node_id_less(a->first, b->first); });
  for (const auto* entry : types) {
    const auto& [id, node] = *entry;
    const NodeClass cls = node.as_node().node_class();
    auto supers = references_.find_references(id, tarnwick_nodes::ReferenceTypeFilter{kHasSubtype, false}, tree,
                                              BrowseDirection::Inverse);
    // The first inverse HasSubtype reference names the supertype, and further ones are ignored. A
    // type without one is neither added nor walked.
    auto it = supers.begin();
    if (it == supers.end()) continue;
    tree.add_type_node(id, *it->target, cls);
    queue.push_back(Entry{&id, &id, {}, cls});
  }
  // Shared by all types, so an instance is recorded once, and a cycle of references cannot keep
  // the walk going. The nearest type wins, then the lower id: if types A and B both point straight
  // at P and A sorts first, P is recorded for A and B only causes the warning.
  std::unordered_set<NodeId> visited;
  while (!queue.empty()) {
    Entry e = std::move(queue.front());
    queue.pop_front();
    for (const auto& r : references_.find_references(
             *e.node, tarnwick_nodes::ReferenceTypeFilter{kHierarchicalReferences, true}, tree, BrowseDirection::Forward)) {
      if (*r.reference_type == kHasSubtype) continue;
      const NodeType* target = find_node(*r.target);
      if (!target) continue;
      const NodeClass cls = target->as_node().node_class();
      // Types that have a supertype were queued as starting points of their own.
      if (is_type_class(cls)) continue;
      if (!visited.insert(*r.target).second) {
        LUMVAR_WARN(kAddressSpaceTarget, fmt::format("Found node {}, more than once when browsing hierarchically", *r.target));
        continue;
      }
      // Each child gets its own copy of the path, since siblings extend the same parent path
      // differently.
      auto path = e.path;
      path.push_back(target->as_node().browse_name());
      queue.push_back(Entry{&target->node_id(), e.type, std::move(path), cls});
    }
    // The path is empty only for the types themselves, which are not their own properties. If type
    // T holds X and X holds Y, X is recorded under [X] and Y under [X, Y], both for T.
    if (!e.path.empty()) tree.add_property(*e.type, *e.node, e.path, e.node_class);
  }
}

// Nodes other than Variables have no access level of their own, so they start from read alone. The
// access object has the last word in either case.
std::uint8_t user_access_level(const RequestContext& ctx, const NodeType& node) {
  std::uint8_t base = tarnwick_nodes::access_level::kCurrentRead;
  if (auto* v = node.get_if<tarnwick_nodes::Variable>()) base = v->user_access_level & tarnwick_nodes::access_level::kMask;
  return ctx.access().user_access_level(ctx.user(), base, node.node_id());
}

// The order of the checks decides the status: a user who may not read the node gets
// BadUserAccessDenied even if the range or encoding is wrong too. Whether the attribute exists is
// left to read_node_value.
std::expected<const NodeType*, StatusCode> validate_node_read(const AddressSpace& space, const RequestContext& ctx,
                                                              const ParsedReadValueId& target) {
  const NodeType* node = space.find_node(target.node_id);
  if (!node) {
    LUMVAR_DEBUG(kAddressSpaceTarget, fmt::format("read_node_value result for read node id {}, attribute {} cannot find node",
                                      target.node_id, target.attribute_id));
    return std::unexpected(StatusCode::BadNodeIdUnknown);
  }
  if (!(user_access_level(ctx, *node) & tarnwick_nodes::access_level::kCurrentRead))
    return std::unexpected(StatusCode::BadUserAccessDenied);
  if (target.attribute_id != AttributeId::Value && !target.index_range.is_none())
    return std::unexpected(StatusCode::BadIndexRangeDataMismatch);
  // Only the null encoding name in namespace 0 passes.
  if (!target.data_encoding.name.is_null() || target.data_encoding.namespace_index != 0) {
    LUMVAR_DEBUG(kAddressSpaceTarget, fmt::format("read_node_value result for read node id {}, attribute {} is invalid data encoding",
                                      target.node_id, target.attribute_id));
    return std::unexpected(StatusCode::BadDataEncodingInvalid);
  }
  return node;
}

DataValue read_node_value(const NodeType& node, const RequestContext& ctx, const ParsedReadValueId& target,
                          double max_age, TimestampsToReturn timestamps) {
  // The usual read, a Variable's Value, straight from the stored value: no generic attribute getter.
  if (target.attribute_id == AttributeId::Value) {
    if (const auto* variable = node.get_if<tarnwick_nodes::Variable>())
      return tarnwick_nodes::read_variable_value(*variable, timestamps, target.index_range);
  }
  const auto attribute = static_cast<std::uint32_t>(target.attribute_id);
  auto value = node.as_node().get_attribute_max_age(timestamps, attribute, target.index_range, target.data_encoding,
                                                    max_age);
  // A failed lookup becomes a value that carries just a status, so the caller gets a DataValue
  // either way.
  if (!value) {
    DataValue bad;
    bad.status = StatusCode::BadAttributeIdInvalid;
    return bad;
  }
  DataValue dv = std::move(*value);
  // The stored level is the same for everyone, so it is masked and passed through the access
  // object for this user.
  if (target.attribute_id == AttributeId::UserAccessLevel && dv.value) {
    if (auto* b = dv.value->get_if<std::uint8_t>()) {
      *b = ctx.access().user_access_level(ctx.user(), *b & tarnwick_nodes::access_level::kMask, node.node_id());
    }
  }
  if (target.attribute_id == AttributeId::UserExecutable && dv.value) {
    // The user's rights can only take permission away: a stored false stays false without asking.
    if (auto* b = dv.value->get_if<bool>(); b && *b) *b = ctx.access().user_can_execute(ctx.user(), node.node_id());
  }
  // Only a Variable's Value keeps timestamps. For other attributes both flags are false and the
  // fields are cleared, even when Both was requested.
  const bool keeps = target.attribute_id == AttributeId::Value && node.get_if<tarnwick_nodes::Variable>();
  const bool source = keeps && (timestamps == TimestampsToReturn::Source || timestamps == TimestampsToReturn::Both);
  const bool server = keeps && (timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Both);
  if (!source) {
    dv.source_timestamp.reset();
    dv.source_picoseconds.reset();
  }
  if (!server) {
    dv.server_timestamp.reset();
    dv.server_picoseconds.reset();
  }
  return dv;
}

}  // namespace tarnwick_server
