/*
 * Logs the creation and the rejection of nodes made with builders, and makes the Variable property
 * that lists a method's arguments. The property comes back as a VariableBuilder by value, so the
 * caller can go on setting it up.
 */
#include "tarnwick/nodes/builders.hpp"

#include "lumvar/log.hpp"

namespace tarnwick_nodes {

namespace builder_detail {

void log_creation(const NodeId& id) {
  LUMVAR_TRACE("tarnwick_nodes::builder", fmt::format("Creating a node using a builder, node id {}", id.fmt_text()));
}

void log_invalid(const NodeId& id) {
  LUMVAR_ERROR("tarnwick_nodes::builder", fmt::format("The node is not valid, node id = {}", id.fmt_text()));
}

}  // namespace builder_detail

VariableBuilder MethodBuilder::argument_property(NodeId property_id, std::string_view name,
                                                 std::span<const tarnwick_types::Argument> args) const {
  std::vector<tarnwick_types::ExtensionObject> bodies;
  bodies.reserve(args.size());
  for (const auto& a : args) bodies.push_back(tarnwick_types::ExtensionObject::from(a));
  VariableBuilder b(std::move(property_id), QualifiedName(0, tarnwick_types::UAString(name)), name);
  // The value is one-dimensional with the argument count as its only dimension: two arguments give
  // {2} and two extension objects, none give {0}.
  b.property_of(node_.base.node_id)
      .has_type_definition(NodeId(0, 68u))
      .data_type(NodeId(0, 296u))
      .value_rank(1)
      .array_dimensions({static_cast<std::uint32_t>(args.size())})
      .value(Variant::from_extension_objects(std::move(bodies)));
  return b;
}

}  // namespace tarnwick_nodes
