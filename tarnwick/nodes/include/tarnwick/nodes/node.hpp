#pragma once

// The node model: the eight node classes with their attributes, read and written by attribute id.
// Nodes carry no references (see references.hpp) and no locks: the address space that owns them
// serialises access.

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/types.hpp"

namespace tarnwick_nodes {

using tarnwick_types::DataValue;
using tarnwick_types::LocalizedText;
using tarnwick_types::NodeClass;
using tarnwick_types::NodeId;
using tarnwick_types::NumericRange;
using tarnwick_types::QualifiedName;
using tarnwick_types::StatusCode;
using tarnwick_types::TimestampsToReturn;
using tarnwick_types::Variant;

// Success, or the status a refused write reports.
using WriteResult = std::expected<void, StatusCode>;

namespace access_level {
inline constexpr std::uint8_t kCurrentRead = 0x01;
inline constexpr std::uint8_t kCurrentWrite = 0x02;
inline constexpr std::uint8_t kHistoryRead = 0x04;
inline constexpr std::uint8_t kHistoryWrite = 0x08;
inline constexpr std::uint8_t kSemanticChange = 0x10;
inline constexpr std::uint8_t kStatusWrite = 0x20;
inline constexpr std::uint8_t kTimestampWrite = 0x40;
// The bits a Variable keeps and reports.
inline constexpr std::uint8_t kMask = 0x7F;
}  // namespace access_level

namespace event_notifier {
inline constexpr std::uint8_t kSubscribeToEvents = 0x01;
inline constexpr std::uint8_t kHistoryRead = 0x04;
inline constexpr std::uint8_t kHistoryWrite = 0x08;
inline constexpr std::uint8_t kMask = 0x0D;
}  // namespace event_notifier

// The WriteMask bits from AccessLevel (0x1) to AccessLevelEx (0x2000000).
inline constexpr std::uint32_t kWriteMaskBits = 0x3FFFFFF;

// True for the eight stored class values (a single bit from 1 to 128).
bool is_node_class_value(std::int32_t value);

// The attributes every node class shares.
struct NodeBase {
  NodeId node_id;
  NodeClass node_class = NodeClass::Unspecified;
  QualifiedName browse_name;
  LocalizedText display_name;
  std::optional<LocalizedText> description;
  std::optional<std::uint32_t> write_mask;
  std::optional<std::uint32_t> user_write_mask;

  NodeBase() = default;
  // Browse name ns 0 with an empty (not null) name, display name with no locale and an empty text.
  NodeBase(NodeId id, NodeClass cls);
  NodeBase(NodeId id, NodeClass cls, QualifiedName browse, LocalizedText display);

  // The shared attributes; nothing for an attribute the base does not have or that is absent.
  std::optional<DataValue> get_attribute(std::uint32_t attribute_id) const;
  WriteResult set_attribute(std::uint32_t attribute_id, Variant value);

  friend bool operator==(const NodeBase&, const NodeBase&) = default;
};

// What every node class answers; reached through NodeType::as_node.
class Node {
 public:
  virtual ~Node() = default;

  NodeClass node_class() const { return base.node_class; }
  const NodeId& node_id() const { return base.node_id; }
  const QualifiedName& browse_name() const { return base.browse_name; }
  const LocalizedText& display_name() const { return base.display_name; }
  void set_display_name(LocalizedText text) { base.display_name = std::move(text); }
  const std::optional<LocalizedText>& description() const { return base.description; }
  void set_description(LocalizedText text) { base.description = std::move(text); }
  // Reported with only the WriteMask bits; stored unchanged.
  std::optional<std::uint32_t> write_mask() const;
  void set_write_mask(std::uint32_t bits) { base.write_mask = bits; }
  std::optional<std::uint32_t> user_write_mask() const;
  void set_user_write_mask(std::uint32_t bits) { base.user_write_mask = bits; }

  // Nothing when the node has no such attribute (or an optional one is absent). The data encoding
  // and maximum age are accepted for the Read service's sake; no node class uses them.
  virtual std::optional<DataValue> get_attribute_max_age(TimestampsToReturn timestamps,
                                                         std::uint32_t attribute_id,
                                                         const NumericRange& index_range,
                                                         const QualifiedName& data_encoding,
                                                         double max_age) const = 0;
  std::optional<DataValue> get_attribute(TimestampsToReturn timestamps, std::uint32_t attribute_id,
                                         const NumericRange& index_range,
                                         const QualifiedName& data_encoding = {}) const {
    return get_attribute_max_age(timestamps, attribute_id, index_range, data_encoding, 0.0);
  }
  // A refused write leaves the node unchanged.
  virtual WriteResult set_attribute(std::uint32_t attribute_id, Variant value) = 0;

  NodeBase base;

 protected:
  Node() = default;
  explicit Node(NodeBase b) : base(std::move(b)) {}
  Node(const Node&) = default;
  Node(Node&&) = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) = default;

  friend bool operator==(const Node&, const Node&) = default;
};

class Object final : public Node {
 public:
  Object() = default;
  Object(NodeId id, QualifiedName browse, LocalizedText display, std::uint8_t notifier = 0);
  explicit Object(NodeBase b) : Node(std::move(b)) {}

  std::uint8_t event_notifier = 0;

  std::optional<DataValue> get_attribute_max_age(TimestampsToReturn, std::uint32_t attribute_id,
                                                 const NumericRange& index_range, const QualifiedName&,
                                                 double) const override;
  WriteResult set_attribute(std::uint32_t attribute_id, Variant value) override;
  friend bool operator==(const Object&, const Object&) = default;
};

class ObjectType final : public Node {
 public:
  ObjectType() = default;
  ObjectType(NodeId id, QualifiedName browse, LocalizedText display, bool is_abstract = false);
  explicit ObjectType(NodeBase b) : Node(std::move(b)) {}

  bool is_abstract = false;

  std::optional<DataValue> get_attribute_max_age(TimestampsToReturn, std::uint32_t attribute_id,
                                                 const NumericRange& index_range, const QualifiedName&,
                                                 double) const override;
  WriteResult set_attribute(std::uint32_t attribute_id, Variant value) override;
  friend bool operator==(const ObjectType&, const ObjectType&) = default;
};

class ReferenceType final : public Node {
 public:
  ReferenceType() = default;
  ReferenceType(NodeId id, QualifiedName browse, LocalizedText display, std::optional<LocalizedText> inverse = {},
                bool symmetric = false, bool is_abstract = false);
  explicit ReferenceType(NodeBase b) : Node(std::move(b)) {}

  bool is_abstract = false;
  bool symmetric = false;
  std::optional<LocalizedText> inverse_name;

  std::optional<DataValue> get_attribute_max_age(TimestampsToReturn, std::uint32_t attribute_id,
                                                 const NumericRange& index_range, const QualifiedName&,
                                                 double) const override;
  WriteResult set_attribute(std::uint32_t attribute_id, Variant value) override;
  friend bool operator==(const ReferenceType&, const ReferenceType&) = default;
};

class Variable final : public Node {
 public:
  Variable() = default;
  Variable(NodeId id, QualifiedName browse, LocalizedText display, NodeId data_type, Variant initial = {});
  explicit Variable(NodeBase b) : Node(std::move(b)) {}

  DataValue value;
  NodeId data_type;
  std::int32_t value_rank = -1;
  std::optional<std::vector<std::uint32_t>> array_dimensions;
  std::uint8_t access_level = access_level::kCurrentRead;
  std::uint8_t user_access_level = access_level::kCurrentRead;
  std::optional<double> minimum_sampling_interval;
  bool historizing = false;

  // Stores `v` as a fresh good value: both timestamps now (one clock reading), picoseconds kept.
  // A ByteString given to a Byte variable of rank 1, -2 or -3 becomes an array of Byte.
  void set_value(Variant v);

  std::optional<DataValue> get_attribute_max_age(TimestampsToReturn, std::uint32_t attribute_id,
                                                 const NumericRange& index_range, const QualifiedName&,
                                                 double) const override;
  WriteResult set_attribute(std::uint32_t attribute_id, Variant value) override;
  friend bool operator==(const Variable&, const Variable&) = default;
};

class VariableType final : public Node {
 public:
  VariableType() = default;
  VariableType(NodeId id, QualifiedName browse, LocalizedText display, NodeId data_type, bool is_abstract = false,
               std::int32_t value_rank = -2);
  explicit VariableType(NodeBase b) : Node(std::move(b)) {}

  bool is_abstract = false;
  std::optional<DataValue> value;
  NodeId data_type;
  std::int32_t value_rank = -1;
  std::optional<std::vector<std::uint32_t>> array_dimensions;

  std::optional<DataValue> get_attribute_max_age(TimestampsToReturn, std::uint32_t attribute_id,
                                                 const NumericRange& index_range, const QualifiedName&,
                                                 double) const override;
  WriteResult set_attribute(std::uint32_t attribute_id, Variant value) override;
  friend bool operator==(const VariableType&, const VariableType&) = default;
};

class View final : public Node {
 public:
  View() = default;
  View(NodeId id, QualifiedName browse, LocalizedText display, bool contains_no_loops = true,
       std::uint8_t notifier = 0);
  explicit View(NodeBase b) : Node(std::move(b)) {}

  bool contains_no_loops = false;
  std::uint8_t event_notifier = 0;

  std::optional<DataValue> get_attribute_max_age(TimestampsToReturn, std::uint32_t attribute_id,
                                                 const NumericRange& index_range, const QualifiedName&,
                                                 double) const override;
  WriteResult set_attribute(std::uint32_t attribute_id, Variant value) override;
  friend bool operator==(const View&, const View&) = default;
};

using DataTypeDefinition = std::variant<tarnwick_types::StructureDefinition, tarnwick_types::EnumDefinition>;

class DataType final : public Node {
 public:
  DataType() = default;
  DataType(NodeId id, QualifiedName browse, LocalizedText display, bool is_abstract = false);
  explicit DataType(NodeBase b) : Node(std::move(b)) {}

  bool is_abstract = false;
  std::optional<DataTypeDefinition> data_type_definition;

  std::optional<DataValue> get_attribute_max_age(TimestampsToReturn, std::uint32_t attribute_id,
                                                 const NumericRange& index_range, const QualifiedName&,
                                                 double) const override;
  WriteResult set_attribute(std::uint32_t attribute_id, Variant value) override;
  friend bool operator==(const DataType&, const DataType&) = default;
};

class Method final : public Node {
 public:
  Method() = default;
  Method(NodeId id, QualifiedName browse, LocalizedText display, bool executable = true,
         bool user_executable = true);
  explicit Method(NodeBase b) : Node(std::move(b)) {}

  bool executable = false;
  bool user_executable = false;

  std::optional<DataValue> get_attribute_max_age(TimestampsToReturn, std::uint32_t attribute_id,
                                                 const NumericRange& index_range, const QualifiedName&,
                                                 double) const override;
  WriteResult set_attribute(std::uint32_t attribute_id, Variant value) override;
  friend bool operator==(const Method&, const Method&) = default;
};

// One node of any class, as the address space stores it: each node on the heap at its own size,
// so that a table of nodes does not pay the largest class's size for every entry.
class NodeType {
 public:
  template <class T>
  using Box = tarnwick_types::Box<T>;
  using Storage = std::variant<Box<Object>, Box<ObjectType>, Box<ReferenceType>, Box<Variable>, Box<VariableType>,
                               Box<View>, Box<DataType>, Box<Method>>;

  template <class T>
    requires std::is_constructible_v<Storage, Box<std::decay_t<T>>>
  NodeType(T&& node) : v_(Box<std::decay_t<T>>(std::forward<T>(node))) {}

  Node& as_node() {
    return std::visit([](auto& n) -> Node& { return *n; }, v_);
  }
  const Node& as_node() const {
    return std::visit([](const auto& n) -> const Node& { return *n; }, v_);
  }
  const NodeId& node_id() const { return as_node().node_id(); }
  // The class the record is (not the NodeClass attribute, which a write may change).
  NodeClass record_class() const;

  template <class T>
  T* get_if() {
    auto* b = std::get_if<Box<T>>(&v_);
    return b != nullptr ? b->get() : nullptr;
  }
  template <class T>
  const T* get_if() const {
    const auto* b = std::get_if<Box<T>>(&v_);
    return b != nullptr ? b->get() : nullptr;
  }

  friend bool operator==(const NodeType&, const NodeType&) = default;

 private:
  Storage v_;
};

// Converts an attribute value to array dimensions: an array element by element, a scalar as one
// dimension; Empty and anything that does not convert to UInt32 fail with BadTypeMismatch.
std::expected<std::vector<std::uint32_t>, StatusCode> variant_to_array_dimensions(const Variant& v);

}  // namespace tarnwick_nodes
