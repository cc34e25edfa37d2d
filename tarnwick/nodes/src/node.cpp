/*
 * Implements attribute reads and writes for the node classes, along with the constructors that fix
 * each one's NodeClass. A class handles its own attribute ids first and passes the rest to
 * NodeBase, which answers an unknown id with nothing on a read and BadAttributeIdInvalid on a
 * write. Writes go mostly through the small store helpers, which demand the exact kind and leave
 * the field alone on a mismatch. Values written to a Variable or VariableType are stamped with the
 * current time, and read_variable_value picks which of a Variable's timestamps the reader gets
 * back.
 */
#include "tarnwick/nodes/node.hpp"
#include "tarnwick/nodes/variable_value.hpp"

namespace tarnwick_nodes {

using tarnwick_types::DateTime;
using tarnwick_types::ExtensionObject;

namespace {

DataValue only(Variant v) { return DataValue(std::move(v)); }

// An unset optional attribute gives nothing, which is the same answer as for an attribute id the
// node does not have.
template <class T>
std::optional<DataValue> optional_value(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return only(Variant(*v));
}

// Unset dimensions give nothing, but a vector that is set and empty still gives an empty array.
std::optional<DataValue> dimensions_value(const std::optional<std::vector<std::uint32_t>>& dims) {
  if (!dims) return std::nullopt;
  return only(Variant(tarnwick_types::Array(*dims)));
}

// Stores the payload of `value` into `field` when it has kind T.
template <class T, class F>
WriteResult store(Variant& value, F& field) {
  // There is no conversion between kinds, so an Int32 is refused for a UInt32 field. On a match
  // the payload is moved out of `value`. F may be an optional of T, in which case the assignment
  // also marks it as set.
  T* p = value.get_if<T>();
  if (!p) return std::unexpected(StatusCode::BadTypeMismatch);
  field = std::move(*p);
  return {};
}

// The conversion finishes before the assignment, so a bad value leaves the old dimensions in
// place.
WriteResult store_dimensions(const Variant& value, std::optional<std::vector<std::uint32_t>>& field) {
  auto dims = variant_to_array_dimensions(value);
  if (!dims) return std::unexpected(dims.error());
  field = std::move(*dims);
  return {};
}

// Bits outside the mask are dropped without an error. With a mask of 0x0F, for instance, writing
// 0x31 would succeed and store 0x01.
WriteResult store_masked(const Variant& value, std::uint8_t& field, std::uint8_t mask) {
  const std::uint8_t* p = value.get_if<std::uint8_t>();
  if (!p) return std::unexpected(StatusCode::BadTypeMismatch);
  field = *p & mask;
  return {};
}

// Lets the switches below compare a raw 32-bit id with enum names, so an id that matches no
// enumerator simply falls to the default case.
constexpr std::uint32_t attr(tarnwick_types::AttributeId id) { return static_cast<std::uint32_t>(id); }

using A = tarnwick_types::AttributeId;

}  // namespace

// Accepts the eight single-bit values from 1 to 128. Zero and combinations such as 3 are refused,
// which makes the cast in NodeBase::set_attribute valid.
bool is_node_class_value(std::int32_t value) {
  switch (value) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128: return true;
    default: return false;
  }
}

// Accepts an array or a single number; a scalar 5 becomes the one-entry list {5}. An empty variant
// is a type mismatch, whereas an empty UInt32 array is a valid empty list.
std::expected<std::vector<std::uint32_t>, StatusCode> variant_to_array_dimensions(const Variant& v) {
  if (v.is_empty()) return std::unexpected(StatusCode::BadTypeMismatch);
  std::vector<std::uint32_t> out;
  if (const auto* a = v.array()) {
    // An array that already holds UInt32 is copied whole. Other element types are converted one by
    // one below, and the first that does not convert fails the whole call.
    if (const auto* direct = a->get_if<std::uint32_t>()) return *direct;
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      auto n = tarnwick_types::variant_to_u32(a->at(i));
      if (!n) return std::unexpected(StatusCode::BadTypeMismatch);
      out.push_back(*n);
    }
    return out;
  }
  auto n = tarnwick_types::variant_to_u32(v);
  if (!n) return std::unexpected(StatusCode::BadTypeMismatch);
  out.push_back(*n);
  return out;
}

// ---------------------------------------------------------------------------------------------
NodeBase::NodeBase(NodeId id, NodeClass cls) :
    node_id(std::move(id)), node_class(cls), browse_name(0, tarnwick_types::UAString("")),
    display_name(tarnwick_types::UAString(), tarnwick_types::UAString("")) {}

NodeBase::NodeBase(NodeId id, NodeClass cls, QualifiedName browse, LocalizedText display) :
    node_id(std::move(id)), node_class(cls), browse_name(std::move(browse)), display_name(std::move(display)) {}

// Last stop for reads from the node classes: they come here with ids they do not handle
// themselves, so the default case decides that an attribute is absent.
std::optional<DataValue> NodeBase::get_attribute(std::uint32_t attribute_id) const {
  switch (attribute_id) {
    case attr(A::NodeId): return only(Variant(node_id));
    // Exposed as Int32, which is also the kind set_attribute expects for this attribute.
    case attr(A::NodeClass): return only(Variant(static_cast<std::int32_t>(node_class)));
    case attr(A::BrowseName): return only(Variant(browse_name));
    case attr(A::DisplayName): return only(Variant(display_name));
    case attr(A::Description): return optional_value(description);
    case attr(A::WriteMask): return optional_value(write_mask);
    case attr(A::UserWriteMask): return optional_value(user_write_mask);
    default: return std::nullopt;
  }
}

// Last stop for writes. `value` is taken by value so that the helpers can move its payload into
// the field.
WriteResult NodeBase::set_attribute(std::uint32_t attribute_id, Variant value) {
  switch (attribute_id) {
    case attr(A::NodeId): return store<NodeId>(value, node_id);
    case attr(A::NodeClass): {
      const auto* v = value.get_if<std::int32_t>();
      if (!v) return std::unexpected(StatusCode::BadTypeMismatch);
      // A value that names no class is ignored rather than refused.
      if (is_node_class_value(*v)) node_class = static_cast<NodeClass>(*v);
      return {};
    }
    case attr(A::BrowseName): return store<QualifiedName>(value, browse_name);
    case attr(A::DisplayName): return store<LocalizedText>(value, display_name);
    // Writing sets the optional fields, so the attribute is reported from then on. An accepted
    // write here does not unset them again.
    case attr(A::Description): return store<LocalizedText>(value, description);
    case attr(A::WriteMask): return store<std::uint32_t>(value, write_mask);
    case attr(A::UserWriteMask): return store<std::uint32_t>(value, user_write_mask);
    default: return std::unexpected(StatusCode::BadAttributeIdInvalid);
  }
}

// Masks on the way out, because set_attribute stores the number as it was written. An unset mask
// stays unset rather than turning into 0, so callers can tell the two apart.
std::optional<std::uint32_t> Node::write_mask() const {
  if (!base.write_mask) return std::nullopt;
  return *base.write_mask & kWriteMaskBits;
}
std::optional<std::uint32_t> Node::user_write_mask() const {
  if (!base.user_write_mask) return std::nullopt;
  return *base.user_write_mask & kWriteMaskBits;
}

// ---------------------------------------------------------------------------------------------
Object::Object(NodeId id, QualifiedName browse, LocalizedText display, std::uint8_t notifier) :
    Node(NodeBase(std::move(id), NodeClass::Object, std::move(browse), std::move(display))),
    event_notifier(notifier) {}

// The unnamed parameters play no part here: timestamps, index range and maximum age do not change
// what an Object returns.
std::optional<DataValue> Object::get_attribute_max_age(TimestampsToReturn, std::uint32_t id, const NumericRange&,
                                                       const QualifiedName&, double) const {
  if (id == attr(A::EventNotifier)) return only(Variant(event_notifier));
  return base.get_attribute(id);
}

WriteResult Object::set_attribute(std::uint32_t id, Variant value) {
  // The mask is applied on this write path; the read above returns the stored byte unchanged.
  if (id == attr(A::EventNotifier)) return store_masked(value, event_notifier, event_notifier::kMask);
  return base.set_attribute(id, std::move(value));
}

ObjectType::ObjectType(NodeId id, QualifiedName browse, LocalizedText display, bool abstract) :
    Node(NodeBase(std::move(id), NodeClass::ObjectType, std::move(browse), std::move(display))),
    is_abstract(abstract) {}

std::optional<DataValue> ObjectType::get_attribute_max_age(TimestampsToReturn, std::uint32_t id,
                                                           const NumericRange&, const QualifiedName&,
                                                           double) const {
  if (id == attr(A::IsAbstract)) return only(Variant(is_abstract));
  return base.get_attribute(id);
}

WriteResult ObjectType::set_attribute(std::uint32_t id, Variant value) {
  if (id == attr(A::IsAbstract)) return store<bool>(value, is_abstract);
  return base.set_attribute(id, std::move(value));
}

ReferenceType::ReferenceType(NodeId id, QualifiedName browse, LocalizedText display,
                             std::optional<LocalizedText> inverse, bool sym, bool abstract) :
    Node(NodeBase(std::move(id), NodeClass::ReferenceType, std::move(browse), std::move(display))),
    is_abstract(abstract), symmetric(sym), inverse_name(std::move(inverse)) {}

std::optional<DataValue> ReferenceType::get_attribute_max_age(TimestampsToReturn, std::uint32_t id,
                                                              const NumericRange&, const QualifiedName&,
                                                              double) const {
  switch (id) {
    case attr(A::IsAbstract): return only(Variant(is_abstract));
    case attr(A::Symmetric): return only(Variant(symmetric));
    // The inverse name is optional, so a type created without one reports the attribute as absent
    // until a write sets it.
    case attr(A::InverseName): return optional_value(inverse_name);
    default: return base.get_attribute(id);
  }
}

WriteResult ReferenceType::set_attribute(std::uint32_t id, Variant value) {
  switch (id) {
    case attr(A::IsAbstract): return store<bool>(value, is_abstract);
    case attr(A::Symmetric): return store<bool>(value, symmetric);
    case attr(A::InverseName): return store<LocalizedText>(value, inverse_name);
    default: return base.set_attribute(id, std::move(value));
  }
}

// ---------------------------------------------------------------------------------------------
Variable::Variable(NodeId id, QualifiedName browse, LocalizedText display, NodeId type, Variant initial) :
    Node(NodeBase(std::move(id), NodeClass::Variable, std::move(browse), std::move(display))),
    data_type(std::move(type)) {
  // Runs after the members are initialised, which matters because set_value looks at data_type and
  // value_rank to decide on a byte array conversion. An empty initial value is neither stored nor
  // stamped.
  if (!initial.is_empty()) set_value(std::move(initial));
}

namespace {

// A ByteString written to a Byte variable that may hold an array becomes that array.
bool takes_byte_array(const NodeId& data_type, std::int32_t value_rank, const Variant& v) {
  // All three conditions must hold: a rank of 1, -2 or -3, the Byte data type, and a ByteString
  // value. With a rank of -1, for example, the ByteString is kept as it is.
  return (value_rank == 1 || value_rank == -2 || value_rank == -3) && data_type == NodeId(0, 3u) &&
         v.kind() == tarnwick_types::VariantKind::ByteString;
}

// Good is left implied (no status on the wire), which every reader takes as Good.
void stamp_now(DataValue& dv) {
  // The clock is read once so that the source and server timestamps are identical.
  DateTime now = DateTime::now();
  dv.status.reset();
  dv.source_timestamp = now;
  dv.server_timestamp = now;
}

}  // namespace

// Replaces the value, clears the earlier status and sets both timestamps. The value's kind is not
// compared with data_type, either here or in set_attribute.
void Variable::set_value(Variant v) {
  if (takes_byte_array(data_type, value_rank, v)) v = v.byte_string_to_byte_array();
  value.value = std::move(v);
  stamp_now(value);
}

// Builds a fresh DataValue from the stored one, leaving the variable unchanged. Value and status
// are settled first; the timestamps are added separately, according to what the caller asked for.
DataValue read_variable_value(const Variable& variable, TimestampsToReturn timestamps, const NumericRange& index_range) {
  const DataValue& stored = variable.value;
  DataValue out;
  if (stored.value) {
    if (index_range.is_none()) {
      // Without an index range the whole value is copied together with its stored status.
      out.value = *stored.value;
      out.status = stored.status;
    } else if (auto part = stored.value->range_of(index_range)) {
      out.value = std::move(*part);
      out.status = stored.status;
    } else {
      // When the range cannot be applied, its error takes the place of the stored status and no
      // value is returned. The requested timestamps are still filled in.
      out.status = part.error();
    }
  }
  // Each flag is worked out by ruling out the choices that exclude it. Source gives true and
  // false, Server gives false and true, Neither gives false twice, and Both gives true twice.
  const bool source = timestamps != TimestampsToReturn::Server && timestamps != TimestampsToReturn::Neither;
  const bool server = timestamps != TimestampsToReturn::Source && timestamps != TimestampsToReturn::Neither;
  if (source) {
    out.source_timestamp = stored.source_timestamp;
    out.source_picoseconds = stored.source_picoseconds;
  }
  if (server) {
    out.server_timestamp = stored.server_timestamp;
    out.server_picoseconds = stored.server_picoseconds;
  }
  return out;
}

// The index range and the timestamp choice affect the Value attribute alone; the other attributes
// are returned whole and without regard to either.
std::optional<DataValue> Variable::get_attribute_max_age(TimestampsToReturn timestamps, std::uint32_t id,
                                                         const NumericRange& index_range, const QualifiedName&,
                                                         double) const {
  switch (id) {
    case attr(A::Value): return read_variable_value(*this, timestamps, index_range);
    case attr(A::DataType): return only(Variant(data_type));
    case attr(A::ValueRank): return only(Variant(value_rank));
    case attr(A::ArrayDimensions): return dimensions_value(array_dimensions);
    // The & yields an int, so the cast back to std::uint8_t is needed for the Variant to hold a
    // Byte, the kind that store_masked accepts on a write.
    case attr(A::AccessLevel): return only(Variant(static_cast<std::uint8_t>(access_level & access_level::kMask)));
    case attr(A::UserAccessLevel):
      return only(Variant(static_cast<std::uint8_t>(user_access_level & access_level::kMask)));
    case attr(A::MinimumSamplingInterval): return optional_value(minimum_sampling_interval);
    case attr(A::Historizing): return only(Variant(historizing));
    default: return base.get_attribute(id);
  }
}

WriteResult Variable::set_attribute(std::uint32_t id, Variant v) {
  switch (id) {
    case attr(A::Value): {
      if (takes_byte_array(data_type, value_rank, v)) {
        Variant bytes = v.byte_string_to_byte_array();
        // Checked before `value` is touched, so a failed conversion leaves the previous value,
        // status and timestamps as they were.
        if (bytes.is_empty()) return std::unexpected(StatusCode::BadUnexpectedError);
        v = std::move(bytes);
      }
      // Stamping follows the assignment and also drops the old status, so an earlier bad status
      // does not stick to the new value.
      value.value = std::move(v);
      stamp_now(value);
      return {};
    }
    case attr(A::DataType): return store<NodeId>(v, data_type);
    case attr(A::ValueRank): return store<std::int32_t>(v, value_rank);
    case attr(A::ArrayDimensions): return store_dimensions(v, array_dimensions);
    case attr(A::AccessLevel): return store_masked(v, access_level, access_level::kMask);
    case attr(A::UserAccessLevel): return store_masked(v, user_access_level, access_level::kMask);
    case attr(A::MinimumSamplingInterval): return store<double>(v, minimum_sampling_interval);
    case attr(A::Historizing): return store<bool>(v, historizing);
    default: return base.set_attribute(id, std::move(v));
  }
}

VariableType::VariableType(NodeId id, QualifiedName browse, LocalizedText display, NodeId type, bool abstract,
                           std::int32_t rank) :
    Node(NodeBase(std::move(id), NodeClass::VariableType, std::move(browse), std::move(display))),
    is_abstract(abstract), data_type(std::move(type)), value_rank(rank) {}

std::optional<DataValue> VariableType::get_attribute_max_age(TimestampsToReturn, std::uint32_t id,
                                                             const NumericRange&, const QualifiedName&,
                                                             double) const {
  switch (id) {
    case attr(A::IsAbstract): return only(Variant(is_abstract));
    // Returned as stored, with its own timestamps; the requested timestamps and index range are
    // not applied here as they are for a Variable.
    case attr(A::Value): return value;
    case attr(A::DataType): return only(Variant(data_type));
    case attr(A::ValueRank): return only(Variant(value_rank));
    case attr(A::ArrayDimensions): return dimensions_value(array_dimensions);
    default: return base.get_attribute(id);
  }
}

WriteResult VariableType::set_attribute(std::uint32_t id, Variant v) {
  switch (id) {
    case attr(A::IsAbstract): return store<bool>(v, is_abstract);
    case attr(A::Value): {
      // The new DataValue is completed in a local before it replaces the member. Unlike in
      // Variable, a ByteString is stored as it came, with no conversion to a byte array.
      DataValue dv(std::move(v));
      stamp_now(dv);
      // Set explicitly because stamp_now fills in the two timestamps but not their picosecond
      // parts.
      dv.source_picoseconds = 0;
      dv.server_picoseconds = 0;
      value = std::move(dv);
      return {};
    }
    case attr(A::DataType): return store<NodeId>(v, data_type);
    case attr(A::ValueRank): return store<std::int32_t>(v, value_rank);
    case attr(A::ArrayDimensions): return store_dimensions(v, array_dimensions);
    default: return base.set_attribute(id, std::move(v));
  }
}

// ---------------------------------------------------------------------------------------------
View::View(NodeId id, QualifiedName browse, LocalizedText display, bool no_loops, std::uint8_t notifier) :
    Node(NodeBase(std::move(id), NodeClass::View, std::move(browse), std::move(display))),
    contains_no_loops(no_loops), event_notifier(notifier) {}

std::optional<DataValue> View::get_attribute_max_age(TimestampsToReturn, std::uint32_t id, const NumericRange&,
                                                     const QualifiedName&, double) const {
  switch (id) {
    case attr(A::ContainsNoLoops): return only(Variant(contains_no_loops));
    case attr(A::EventNotifier): return only(Variant(event_notifier));
    default: return base.get_attribute(id);
  }
}

WriteResult View::set_attribute(std::uint32_t id, Variant v) {
  switch (id) {
    case attr(A::ContainsNoLoops): return store<bool>(v, contains_no_loops);
    // Masked in the same way as Object's notifier, so surplus bits are dropped and the write still
    // succeeds.
    case attr(A::EventNotifier): return store_masked(v, event_notifier, event_notifier::kMask);
    default: return base.set_attribute(id, std::move(v));
  }
}

DataType::DataType(NodeId id, QualifiedName browse, LocalizedText display, bool abstract) :
    Node(NodeBase(std::move(id), NodeClass::DataType, std::move(browse), std::move(display))),
    is_abstract(abstract) {}

std::optional<DataValue> DataType::get_attribute_max_age(TimestampsToReturn, std::uint32_t id,
                                                         const NumericRange&, const QualifiedName&,
                                                         double) const {
  switch (id) {
    case attr(A::IsAbstract): return only(Variant(is_abstract));
    case attr(A::DataTypeDefinition): {
      if (!data_type_definition) return std::nullopt;
      // The definition is either a structure or an enumeration. The lambda wraps whichever is held
      // in an ExtensionObject and returns a DataValue in both cases, since std::visit needs one
      // common return type.
      return std::visit([](const auto& def) { return only(Variant(ExtensionObject::from(def))); },
                        *data_type_definition);
    }
    default: return base.get_attribute(id);
  }
}

WriteResult DataType::set_attribute(std::uint32_t id, Variant v) {
  switch (id) {
    case attr(A::IsAbstract): return store<bool>(v, is_abstract);
    case attr(A::DataTypeDefinition): {
      // An empty value removes the definition, after which a read reports the attribute as absent.
      if (v.is_empty()) {
        data_type_definition.reset();
        return {};
      }
      // A value of another kind is a type mismatch. An ExtensionObject whose body is neither kind
      // of definition gets BadDataTypeIdUnknown at the end. Both failures keep the old definition.
      const auto* eo = v.get_if<ExtensionObject>();
      if (!eo) return std::unexpected(StatusCode::BadTypeMismatch);
      // The body's own type decides, not the type id it arrived under.
      if (const auto* s = eo->as<tarnwick_types::StructureDefinition>()) {
        data_type_definition = *s;
        return {};
      }
      if (const auto* e = eo->as<tarnwick_types::EnumDefinition>()) {
        data_type_definition = *e;
        return {};
      }
      return std::unexpected(StatusCode::BadDataTypeIdUnknown);
    }
    default: return base.set_attribute(id, std::move(v));
  }
}

Method::Method(NodeId id, QualifiedName browse, LocalizedText display, bool exec, bool user_exec) :
    Node(NodeBase(std::move(id), NodeClass::Method, std::move(browse), std::move(display))),
    executable(exec), user_executable(user_exec) {}

std::optional<DataValue> Method::get_attribute_max_age(TimestampsToReturn, std::uint32_t id, const NumericRange&,
                                                       const QualifiedName&, double) const {
  switch (id) {
    case attr(A::Executable): return only(Variant(executable));
    // The stored user flag counts only while the method is executable. With executable false and
    // user_executable true this reads false, and it reads true again once executable is switched
    // back on, because the stored flag itself was not changed.
    case attr(A::UserExecutable): return only(Variant(executable && user_executable));
    default: return base.get_attribute(id);
  }
}

WriteResult Method::set_attribute(std::uint32_t id, Variant v) {
  switch (id) {
    case attr(A::Executable): return store<bool>(v, executable);
    case attr(A::UserExecutable): return store<bool>(v, user_executable);
    default: return base.set_attribute(id, std::move(v));
  }
}

// Derives the class from the alternative the variant holds, not from the node's node_class field,
// which a write to the NodeClass attribute can change.
NodeClass NodeType::record_class() const {
  // The order must match the order of the alternatives in `v_`: index 0 is an Object, index 3 a
  // Variable. Adding or moving an alternative means changing this table as well.
  static constexpr NodeClass kByIndex[] = {NodeClass::Object,   NodeClass::ObjectType,   NodeClass::ReferenceType,
                                           NodeClass::Variable, NodeClass::VariableType, NodeClass::View,
                                           NodeClass::DataType, NodeClass::Method};
  return kByIndex[v_.index()];
}

}  // namespace tarnwick_nodes
