// The filters and result mask that decide which references a browse returns and with which
// fields, and the completion of references into other managers' namespaces.

#include "lumvar/log.hpp"
#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/server/node_manager/items.hpp"

namespace tarnwick_server {

using namespace tarnwick_types;

namespace {
constexpr std::string_view kViewTarget = "tarnwick_server::node_manager::view";

bool is_reference_type(const tarnwick_nodes::TypeTree& tree, const NodeId& id) {
  auto cls = tree.get_node_class(id);
  return cls && *cls == NodeClass::ReferenceType;
}
}  // namespace

bool BrowseNode::take_room(const ReferenceDescription& d) {
  if (is_full()) return false;
  // A reference's encoded length does not depend on the channel's namespace table.
  static const EncodingContext context;
  return !budget || budget->answer.take_bytes(d.byte_len(context));
}

bool BrowseNode::postpone_if_spent(bool begins) {
  if (!budget || !(begins ? budget->spent() : budget->answer.spent())) return false;
  postponed = true;
  return true;
}

void BrowseNode::take_from(std::deque<ReferenceDescription>& queue) {
  while (!queue.empty() && take_room(queue.front())) {
    references.push_back(std::move(queue.front()));
    queue.pop_front();
  }
}

void BrowseNode::take_from(OverflowReferences& queue) {
  while (!queue.empty() && take_room(queue.front())) references.push_back(queue.pop_front());
}

void BrowseNode::keep_overflow(std::unique_ptr<OverflowReferences> overflow, Begun begun) {
  if (!overflow || overflow->empty()) return;
  if (budget && !budget->kept.take_bytes(overflow->held_bytes()) &&
      !budget->kept.nothing_fits()) {
    references.resize(begun.references);
    external_references.resize(begun.external_references);
    postponed = true;
    return;
  }
  // Otherwise the first node is kept whatever it weighs, and no further node is begun once past
  // the room.
  next_continuation_point = std::move(overflow);
}

std::size_t held_bytes(const ReferenceDescription& reference) {
  // The encoded length stands for the texts and identifiers a record owns beside its own size.
  static const EncodingContext context;
  return sizeof(ReferenceDescription) + reference.byte_len(context);
}

std::size_t held_bytes(const std::deque<ReferenceDescription>& references) {
  std::size_t bytes = 0;
  for (const auto& r : references) bytes += held_bytes(r);
  return bytes;
}

bool BrowseNode::allows_reference_type(const tarnwick_nodes::TypeTree& tree, const NodeId& type) const {
  if (reference_type_id.is_null()) return true;
  // A filter that names no known reference type lets nothing through.
  if (!is_reference_type(tree, reference_type_id)) return false;
  return include_subtypes ? tree.is_subtype_of(type, reference_type_id) : type == reference_type_id;
}

bool BrowseNode::allows_reference(const tarnwick_nodes::TypeTree& tree, const ReferenceDescription& d) const {
  if (d.node_id.node_id.is_null()) {
    LUMVAR_WARN(kViewTarget, "Skipping reference with null NodeId");
    return false;
  }
  if (d.node_class == NodeClass::Unspecified) {
    LUMVAR_WARN(kViewTarget, fmt::format("Skipping reference {} with unspecified node class and NodeId",
                                     d.node_id));
    return false;
  }
  if (!d.reference_type_id.is_null() && !is_reference_type(tree, d.reference_type_id)) {
    LUMVAR_WARN(kViewTarget,
                fmt::format("Skipping reference {} with reference type that does not exist or is not a ReferenceType",
                            d.node_id));
    return false;
  }
  const auto cls = static_cast<std::uint32_t>(d.node_class);
  if (node_class_mask != 0 && (node_class_mask & cls) != cls) return false;
  return allows_reference_type(tree, d.reference_type_id);
}

AddReferenceResult BrowseNode::add_reference(const tarnwick_nodes::TypeTree& tree, ReferenceDescription& d) {
  if (!allows_reference(tree, d)) return AddReferenceResult::Rejected;
  if (!(result_mask & browse_mask::kBrowseName)) d.browse_name = QualifiedName();
  if (!(result_mask & browse_mask::kDisplayName)) d.display_name = LocalizedText();
  if (!(result_mask & browse_mask::kNodeClass)) d.node_class = NodeClass::Unspecified;
  if (!(result_mask & browse_mask::kReferenceType)) d.reference_type_id = NodeId();
  if (!(result_mask & browse_mask::kTypeDefinition)) d.type_definition = ExpandedNodeId();
  if (!take_room(d)) return AddReferenceResult::Full;
  references.push_back(std::move(d));
  return AddReferenceResult::Added;
}

void BrowseNode::finish_external_references(const tarnwick_nodes::TypeTree& tree,
                                            const std::unordered_map<NodeId, NodeDescription>& described,
                                            std::deque<ReferenceDescription>& overflow) {
  auto pending = std::move(external_references);
  external_references.clear();
  for (auto& e : pending) {
    auto it = described.find(e.target.node_id);
    if (it == described.end()) continue;
    const NodeDescription& nd = it->second;
    ReferenceDescription d;
    d.reference_type_id = e.reference_type_id;
    d.is_forward = e.is_forward;
    d.node_id = nd.node_id;
    d.browse_name = nd.browse_name;
    d.display_name = nd.display_name;
    d.node_class = nd.node_class;
    d.type_definition = nd.type_definition;
    if (!allows_reference(tree, d)) continue;
    // The description was made with the node's result mask, except the reference type.
    if (!(result_mask & browse_mask::kReferenceType)) d.reference_type_id = NodeId();
    if (overflow.empty() && take_room(d)) {
      references.push_back(std::move(d));
    } else {
      overflow.push_back(std::move(d));
    }
  }
}

}  // namespace tarnwick_server
