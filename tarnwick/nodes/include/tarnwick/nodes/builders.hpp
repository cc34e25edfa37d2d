#pragma once

// Builders assemble one node with its references and insert it into an address space. The
// address space is any type with
//   insert(NodeType node, std::span<const ReferenceEntry> references)
// returning bool or std::expected<bool, E> (an empty span means no references); builders are used
// only while an address space is filled, before the server runs.

#include <concepts>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnwick/nodes/node.hpp"
#include "tarnwick/nodes/references.hpp"

namespace tarnwick_nodes {

namespace builder_detail {
// Logs "Creating a node using a builder, node id {}" at trace level.
void log_creation(const NodeId& id);
// Logs "The node is not valid, node id = {}" at error level.
void log_invalid(const NodeId& id);

template <class R>
bool inserted(R&& r) {
  if constexpr (requires { r.has_value(); *r; }) {
    return r.has_value() && static_cast<bool>(*r);
  } else {
    return static_cast<bool>(r);
  }
}
}  // namespace builder_detail

template <class Space>
concept NodeInsertTarget = requires(Space& s, NodeType n, std::span<const ReferenceEntry> refs) { s.insert(std::move(n), refs); };

// The shared part: the node, its references and the reference helpers.
template <class Derived, class NodeT>
class NodeBuilder {
 public:
  NodeBuilder(NodeId id, QualifiedName browse_name, std::string_view display_name) {
    builder_detail::log_creation(id);
    node_.base.node_id = std::move(id);
    node_.base.browse_name = std::move(browse_name);
    node_.base.display_name = LocalizedText(tarnwick_types::UAString(), tarnwick_types::UAString(display_name));
    references_.reserve(10);
  }

  Derived& description(LocalizedText text) {
    node_.base.description = std::move(text);
    return self();
  }
  Derived& write_mask(std::uint32_t bits) {
    node_.base.write_mask = bits;
    return self();
  }
  Derived& user_write_mask(std::uint32_t bits) {
    node_.base.user_write_mask = bits;
    return self();
  }
  Derived& reference(NodeId other, NodeId reference_type, ReferenceDirection direction) {
    references_.push_back(ReferenceEntry{std::move(other), std::move(reference_type), direction});
    return self();
  }
  Derived& has_type_definition(NodeId type) { return reference(std::move(type), NodeId(0, 40u), ReferenceDirection::Forward); }
  Derived& subtype_of(NodeId supertype) { return reference(std::move(supertype), NodeId(0, 45u), ReferenceDirection::Inverse); }
  Derived& organized_by(NodeId folder) { return reference(std::move(folder), NodeId(0, 35u), ReferenceDirection::Inverse); }
  Derived& component_of(NodeId parent) { return reference(std::move(parent), NodeId(0, 47u), ReferenceDirection::Inverse); }
  Derived& property_of(NodeId parent) { return reference(std::move(parent), NodeId(0, 46u), ReferenceDirection::Inverse); }

  // NodeId and BrowseName not null (an empty browse name is not null).
  bool is_valid() const { return !node_.base.node_id.is_null() && !node_.base.browse_name.is_null(); }

  const NodeT& node() const { return node_; }
  NodeT& node() { return node_; }
  const std::vector<ReferenceEntry>& references() const { return references_; }

  // Hands the node and its references to the address space; false for an invalid node (logged,
  // nothing inserted) or a NodeId already present. The builder is spent afterwards.
  template <NodeInsertTarget Space>
  bool insert(Space& space) {
    if (!self().is_valid()) {
      builder_detail::log_invalid(node_.base.node_id);
      return false;
    }
    return builder_detail::inserted(
        space.insert(NodeType(std::move(node_)), std::span<const ReferenceEntry>(references_)));
  }

  // The node and its references, for callers that insert them some other way.
  std::pair<NodeT, std::vector<ReferenceEntry>> build() && { return {std::move(node_), std::move(references_)}; }

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }
  const Derived& self() const { return static_cast<const Derived&>(*this); }
  NodeT node_;
  std::vector<ReferenceEntry> references_;
};

class ObjectBuilder : public NodeBuilder<ObjectBuilder, Object> {
 public:
  ObjectBuilder(NodeId id, QualifiedName browse_name, std::string_view display_name) :
      NodeBuilder(std::move(id), std::move(browse_name), display_name) {
    node_.base.node_class = NodeClass::Object;
  }
  ObjectBuilder& event_notifier(std::uint8_t bits) {
    node_.event_notifier = bits;
    return *this;
  }
};

class ObjectTypeBuilder : public NodeBuilder<ObjectTypeBuilder, ObjectType> {
 public:
  ObjectTypeBuilder(NodeId id, QualifiedName browse_name, std::string_view display_name) :
      NodeBuilder(std::move(id), std::move(browse_name), display_name) {
    node_.base.node_class = NodeClass::ObjectType;
  }
  ObjectTypeBuilder& is_abstract(bool v) {
    node_.is_abstract = v;
    return *this;
  }
};

class VariableBuilder : public NodeBuilder<VariableBuilder, Variable> {
 public:
  VariableBuilder(NodeId id, QualifiedName browse_name, std::string_view display_name) :
      NodeBuilder(std::move(id), std::move(browse_name), display_name) {
    node_.base.node_class = NodeClass::Variable;
  }
  VariableBuilder& data_type(NodeId type) {
    node_.data_type = std::move(type);
    return *this;
  }
  VariableBuilder& value_rank(std::int32_t rank) {
    node_.value_rank = rank;
    return *this;
  }
  VariableBuilder& array_dimensions(std::vector<std::uint32_t> dims) {
    node_.array_dimensions = std::move(dims);
    return *this;
  }
  VariableBuilder& access_level(std::uint8_t bits) {
    node_.access_level = bits;
    return *this;
  }
  VariableBuilder& user_access_level(std::uint8_t bits) {
    node_.user_access_level = bits;
    return *this;
  }
  VariableBuilder& historizing(bool v) {
    node_.historizing = v;
    return *this;
  }
  VariableBuilder& minimum_sampling_interval(double ms) {
    node_.minimum_sampling_interval = ms;
    return *this;
  }
  // Variable::set_value: status Good, both timestamps now. Set the data type and rank first: the
  // ByteString-to-Byte-array rule reads them.
  VariableBuilder& value(Variant v) {
    node_.set_value(std::move(v));
    return *this;
  }
  // A data type is required besides NodeId and BrowseName.
  bool is_valid() const { return !node_.data_type.is_null() && NodeBuilder::is_valid(); }
};

class MethodBuilder : public NodeBuilder<MethodBuilder, Method> {
 public:
  MethodBuilder(NodeId id, QualifiedName browse_name, std::string_view display_name) :
      NodeBuilder(std::move(id), std::move(browse_name), display_name) {
    node_.base.node_class = NodeClass::Method;
    node_.executable = true;
    node_.user_executable = true;
  }
  MethodBuilder& executable(bool v) {
    node_.executable = v;
    return *this;
  }
  MethodBuilder& user_executable(bool v) {
    node_.user_executable = v;
    return *this;
  }

  // Inserts the InputArguments property (a HasProperty child of this method) at once; an empty
  // list inserts nothing.
  template <NodeInsertTarget Space>
  MethodBuilder& input_args(Space& space, NodeId property_id, std::span<const tarnwick_types::Argument> args) {
    insert_args(space, std::move(property_id), "InputArguments", args);
    return *this;
  }
  template <NodeInsertTarget Space>
  MethodBuilder& output_args(Space& space, NodeId property_id, std::span<const tarnwick_types::Argument> args) {
    insert_args(space, std::move(property_id), "OutputArguments", args);
    return *this;
  }

  // The argument property as a builder (ArrayDimensions [n], DataType Argument, ValueRank 1,
  // PropertyType), ready to insert.
  VariableBuilder argument_property(NodeId property_id, std::string_view name,
                                    std::span<const tarnwick_types::Argument> args) const;

 private:
  template <NodeInsertTarget Space>
  void insert_args(Space& space, NodeId property_id, std::string_view name,
                   std::span<const tarnwick_types::Argument> args) {
    if (args.empty()) return;
    argument_property(std::move(property_id), name, args).insert(space);
  }
};

}  // namespace tarnwick_nodes
