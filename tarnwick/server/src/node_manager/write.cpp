// The checks every write hook runs before it changes a node.

#include "lumvar/log.hpp"
#include "tarnwick/server/node_manager/memory.hpp"

namespace tarnwick_server {

using namespace tarnwick_types;

namespace {

constexpr std::string_view kWriteTarget = "tarnwick_server::node_manager::memory";

// The WriteMask bit of each attribute (index = attribute id); 0: never writable.
constexpr std::uint32_t kWriteMaskBit[28] = {
    0, 0, 0, 1U << 2, 1U << 6, 1U << 5, 1U << 20,
    1U << 18, 1U << 11, 1U << 15, 1U << 10, 1U << 3, 1U << 7, 1U << 21,
    1U << 4, 1U << 19, 1U << 1, 1U << 0, 1U << 16, 1U << 12, 1U << 9,
    1U << 8, 1U << 17, 1U << 22, 1U << 23, 0, 1U << 24, 1U << 25,
};

// A scalar maps straight into namespace 0, where its ScalarTypeId number serves as the data type's
// id: a scalar numbered 11 gives i=11. An extension object answers through its body, an array
// through its first element. nullopt means that no type could be told, which check_node_write
// answers with BadTypeMismatch.
std::optional<NodeId> value_data_type(const Variant& v, const NamespaceMap& namespaces) {
  ExpandedNodeId id;
  if (auto scalar = v.scalar_type_id()) {
    if (*scalar == ScalarTypeId::ExtensionObject) {
      const auto* o = v.get_if<ExtensionObject>();
      if (!o || !o->body) return std::nullopt;
      id = o->body->data_type_id();
    } else if (*scalar == ScalarTypeId::Variant) {
      return NodeId(0, 24U);
    } else {
      return NodeId(0, static_cast<std::uint32_t>(*scalar));
    }
  } else if (const Array* a = v.get_if<Array>()) {
    if (a->is_empty()) return std::nullopt;
    return value_data_type(a->at(0), namespaces);
  } else {
    return std::nullopt;
  }
  // A type that lives on another server has no index here. One named by URI is translated to this
  // server's own namespace index, and an unregistered URI yields no type.
  if (id.server_index != 0) return std::nullopt;
  if (id.namespace_uri.is_null()) return id.node_id;
  auto index = namespaces.index_of(id.namespace_uri.view());
  if (!index) return std::nullopt;
  return NodeId(*index, id.node_id.identifier);
}

}  // namespace

// Hands back the node when the write may go ahead; the change itself is left to the caller. A
// variable's value is judged by access level and data type. Everything else, including Value on a
// node that is not a variable, goes by the write mask first and the user's write right second.
std::expected<NodeType*, StatusCode> check_node_write(AddressSpace& space, const RequestContext& ctx,
                                                      const WriteOperation& op, const tarnwick_nodes::TypeTree& tree) {
  NodeType* node = space.find_node(op.node_id);
  if (!node) {
    LUMVAR_DEBUG(kWriteTarget, fmt::format("write_node_value result for read node id {}, attribute {} cannot find node",
                                      op.node_id, op.attribute_id));
    return std::unexpected(StatusCode::BadNodeIdUnknown);
  }
  auto* variable = node->get_if<tarnwick_nodes::Variable>();
  if (op.attribute_id == AttributeId::Value && variable) {
    const std::uint8_t level = ctx.access().user_access_level(
        ctx.user(), variable->user_access_level & tarnwick_nodes::access_level::kMask, op.node_id);
    if (!(level & tarnwick_nodes::access_level::kCurrentWrite)) return std::unexpected(StatusCode::BadUserAccessDenied);
    if (!op.value.value) return std::unexpected(StatusCode::BadTypeMismatch);
    // An empty value has no type to compare, so it is accepted whatever the variable's data type.
    if (op.value.value->is_empty()) return node;
    auto type = value_data_type(*op.value.value, tree.namespaces());
    if (!type) return std::unexpected(StatusCode::BadTypeMismatch);
    if (tree.is_subtype_of(*type, variable->data_type)) return node;
    // OPC UA lets a ByteString (i=15) stand for an array of Byte (i=3). Ranks -3, -2 and 1 admit a
    // one-dimensional array; a scalar Byte variable, rank -1, still refuses it.
    const bool byte_array = variable->data_type == NodeId(0, 3U) &&
                            (variable->value_rank == -3 || variable->value_rank == -2 || variable->value_rank == 1);
    if (byte_array && *type == NodeId(0, 15U)) return node;
    return std::unexpected(StatusCode::BadTypeMismatch);
  }
  const auto attribute = static_cast<std::uint32_t>(op.attribute_id);
  // The bound keeps an unknown attribute id from reading past the table. Attribute 5 has bit 1U <<
  // 5, or 32, and attribute 4 has 64, so a mask of 96 opens both.
  const std::uint32_t bit = attribute < 28 ? kWriteMaskBit[attribute] : 0;
  const auto mask = node->as_node().write_mask();
  if (bit == 0 || !mask || !(*mask & bit)) return std::unexpected(StatusCode::BadNotWritable);
  // Changing a node's description needs the right to write, like changing a value: an
  // anonymous user without it is refused here as well.
  if (!(ctx.access().user_access_level(ctx.user(), tarnwick_nodes::access_level::kCurrentWrite, op.node_id) &
        tarnwick_nodes::access_level::kCurrentWrite))
    return std::unexpected(StatusCode::BadUserAccessDenied);
  if (op.attribute_id != AttributeId::Value && !op.index_range.is_none())
    return std::unexpected(StatusCode::BadWriteNotSupported);
  if (!op.value.value) return std::unexpected(StatusCode::BadTypeMismatch);
  return node;
}

}  // namespace tarnwick_server
