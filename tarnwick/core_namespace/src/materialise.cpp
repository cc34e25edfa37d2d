// Builds the nodes of namespace 0 from the generated tables: one shared path for every node, the
// table row saying what differs.

#include <string_view>

#include "lumvar/log.hpp"
#include "tarnwick/core_namespace/core_namespace.hpp"
#include "tarnwick/core_namespace/generated/tables.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/structs/argument.hpp"

namespace tarnwick_core_namespace {

namespace t = tables;
using tarnwick_types::ByteString;
using tarnwick_types::DataValue;
using tarnwick_types::ExtensionObject;
using tarnwick_types::LocalizedText;
using tarnwick_types::NodeClass;
using tarnwick_types::QualifiedName;
using tarnwick_types::StatusCode;
using tarnwick_types::UAString;
using tarnwick_types::Variant;

namespace {

// The clock test counts warnings by comparing this exact text, so a change here must be made there
// as well.
constexpr std::string_view kTarget = "tarnwick_core_namespace";

// The view points straight into kPool and copies nothing; its end comes from the length, not from
// a terminator. The index is not checked, so kNone must be caught by the caller, as string_of
// does.
std::string_view bytes_of(std::uint32_t span) {
  const auto& s = t::kSpans[span];
  return {t::kPool + s.offset, s.length};
}

// Keeps null and empty apart: kNone gives a null string, while a span of length 0 gives an empty
// one.
UAString string_of(std::uint32_t span) { return span == t::kNone ? UAString() : UAString(bytes_of(span)); }

// Takes a row of kLocalizedTexts, not a span. Locale and text can each be null on their own, and
// both are null where an argument has no description.
LocalizedText text_of(std::uint32_t row) {
  const auto& r = t::kLocalizedTexts[row];
  return LocalizedText(string_of(r.locale), string_of(r.text));
}

// A node's own texts carry the empty locale, never a null one.
LocalizedText plain_text(std::uint32_t span) { return LocalizedText(UAString(""), string_of(span)); }

// The first entry at the index is the count, so the stored pair 1, 2 becomes the one-element
// vector {2}. A count of 0 would give a present but empty vector, which is not the same answer as
// kNone.
std::optional<std::vector<std::uint32_t>> dimensions_of(std::uint32_t index) {
  if (index == t::kNone) return std::nullopt;
  const std::uint32_t* d = t::kDimensions + index;
  return std::vector<std::uint32_t>(d + 1, d + 1 + d[0]);
}

// Identifier 0 becomes the null NodeId, which is how a structure without a default encoding gets
// its null id.
NodeId ns0(std::uint32_t id) { return NodeId::ns0(id); }

tarnwick_types::Argument argument_of(const t::ArgumentRow& r) {
  tarnwick_types::Argument a;
  a.name = string_of(r.name);
  a.data_type = ns0(r.data_type);
  a.value_rank = r.value_rank;
  a.array_dimensions = dimensions_of(r.array_dimensions);
  a.description = text_of(r.description);
  return a;
}

tarnwick_types::EnumValueType enum_value_of(const t::EnumValueRow& r) {
  tarnwick_types::EnumValueType e;
  e.value = r.value;
  e.display_name = text_of(r.display_name);
  e.description = text_of(r.description);
  return e;
}

tarnwick_types::EUInformation eu_information_of(const t::EUInformationRow& r) {
  tarnwick_types::EUInformation e;
  e.namespace_uri = string_of(r.namespace_uri);
  e.unit_id = r.unit_id;
  e.display_name = text_of(r.display_name);
  e.description = text_of(r.description);
  return e;
}

// Wraps the rows first to first + count - 1 of one table, in table order, each converted by `make`
// and boxed as an extension object. ArgumentArray and EnumValueArray differ only in the table and
// converter they pass.
template <class Row, class Make>
Variant extension_array(const Row* rows, const t::ValueRow& v, Make make) {
  std::vector<ExtensionObject> objects;
  objects.reserve(v.count);
  for (std::uint32_t i = 0; i < v.count; ++i) objects.push_back(ExtensionObject::from(make(rows[v.first + i])));
  return Variant::from_extension_objects(std::move(objects));
}

// The kind decides which columns count: single numbers sit in `scalar`, everything else starts at
// `first`, and only the array kinds read `count`.
Variant value_of(const t::ValueRow& v) {
  switch (v.kind) {
    case t::ValueKind::String:
      return Variant(string_of(v.first));
    case t::ValueKind::DateTime:
      return Variant(DateTime::from_ticks(v.scalar));
    case t::ValueKind::Boolean:
      return Variant(v.scalar != 0);
    case t::ValueKind::Int32:
      return Variant(static_cast<std::int32_t>(v.scalar));
    case t::ValueKind::UInt32:
      // The 64-bit scalar column holds the whole unsigned range as positive numbers, so the cast
      // loses nothing for a value that belongs to this kind.
      return Variant(static_cast<std::uint32_t>(v.scalar));
    case t::ValueKind::ByteString: {
      auto b = bytes_of(v.first);
      return Variant(ByteString(std::vector<std::uint8_t>(b.begin(), b.end())));
    }
    case t::ValueKind::LocalizedText:
      return Variant(text_of(v.first));
    case t::ValueKind::EUInformation:
      return Variant(ExtensionObject::from(eu_information_of(t::kEUInformations[v.first])));
    case t::ValueKind::Int32Array:
      return Variant(tarnwick_types::Array(std::vector<std::int32_t>(t::kInt32s + v.first, t::kInt32s + v.first + v.count)));
    case t::ValueKind::StringArray: {
      std::vector<UAString> items;
      items.reserve(v.count);
      // Strings take one more step than the other lists: kTextRefs holds span indices, so the
      // spans themselves need not lie side by side in kSpans.
      for (std::uint32_t i = 0; i < v.count; ++i) items.push_back(string_of(t::kTextRefs[v.first + i]));
      return Variant(tarnwick_types::Array(std::move(items)));
    }
    case t::ValueKind::LocalizedTextArray: {
      std::vector<LocalizedText> items;
      items.reserve(v.count);
      for (std::uint32_t i = 0; i < v.count; ++i) items.push_back(text_of(v.first + i));
      return Variant::from_localized_texts(std::move(items));
    }
    case t::ValueKind::ArgumentArray:
      return extension_array(t::kArguments, v, argument_of);
    case t::ValueKind::EnumValueArray:
      return extension_array(t::kEnumValues, v, enum_value_of);
  }
  // Reached only when the kind matches no enumerator, since each case returns. Without a default
  // label, compilers that check enum switches can point out a kind added to ValueKind but not
  // handled here.
  return Variant();
}

tarnwick_nodes::DataTypeDefinition structure_definition_of(const t::StructDefinitionRow& r) {
  tarnwick_types::StructureDefinition d;
  d.default_encoding_id = ns0(r.default_encoding);
  d.base_data_type = ns0(r.base_data_type);
  d.structure_type = tarnwick_types::StructureType::Structure;
  // Sized up front and then filled by index, so members not set below keep their defaults;
  // array_dimensions stays absent this way. With a field_count of 0 the definition still gets a
  // list, an empty one, and not a missing one.
  std::vector<tarnwick_types::StructureField> fields(r.field_count);
  for (std::uint32_t i = 0; i < r.field_count; ++i) {
    const auto& f = t::kStructFields[r.first_field + i];
    fields[i].name = string_of(f.name);
    fields[i].description = LocalizedText(UAString(""), UAString(""));
    fields[i].data_type = ns0(f.data_type);
    fields[i].value_rank = f.value_rank;
  }
  d.fields = std::move(fields);
  return d;
}

tarnwick_nodes::DataTypeDefinition enum_definition_of(const t::EnumDefinitionRow& r) {
  tarnwick_types::EnumDefinition d;
  std::vector<tarnwick_types::EnumField> fields(r.field_count);
  for (std::uint32_t i = 0; i < r.field_count; ++i) {
    const auto& f = t::kEnumFields[r.first_field + i];
    fields[i].value = f.value;
    fields[i].display_name = LocalizedText(UAString(""), UAString(""));
    // The row always names a span here, so a value without a description gets an empty text, not a
    // null one.
    fields[i].description = LocalizedText(UAString(""), string_of(f.description));
    fields[i].name = string_of(f.name);
  }
  d.fields = std::move(fields);
  return d;
}

// Holds what all seven node classes share. The class stored here and the record type chosen in
// node_of come from the same column, so the two agree for the classes handled there.
tarnwick_nodes::NodeBase base_of(const t::NodeRow& row) {
  tarnwick_nodes::NodeBase b(ns0(row.id), static_cast<NodeClass>(row.node_class),
                             QualifiedName(0, string_of(row.browse_name)), plain_text(row.display_name));
  if (row.description != t::kNone) b.description = plain_text(row.description);
  b.write_mask = 0;
  b.user_write_mask = 0;
  return b;
}

// A Variable without a value keeps a default DataValue with no timestamps, and the clock is not
// read for it. An unrepresentable clock is therefore first noticed at a node that has a value.
tarnwick_nodes::Variable variable_of(const t::NodeRow& row, ValueClock& clock) {
  tarnwick_nodes::Variable v(base_of(row));
  v.data_type = ns0(row.data_type);
  v.value_rank = row.value_rank;
  v.array_dimensions = dimensions_of(row.array_dimensions);
  v.access_level = row.access_level;
  // Namespace 0 is read-only to every user, whatever the node's own access level says.
  v.user_access_level = tarnwick_nodes::access_level::kCurrentRead;
  v.minimum_sampling_interval = 0.0;
  v.historizing = false;
  if (row.extra != t::kNone) {
    DataValue dv(value_of(t::kValues[row.extra]));
    // One reading serves both timestamps. Two calls could fall on different ticks and make source
    // and server time differ.
    const DateTime now = clock.now();
    dv.source_timestamp = now;
    dv.server_timestamp = now;
    dv.source_picoseconds = 0;
    dv.server_picoseconds = 0;
    v.value = std::move(dv);
  }
  return v;
}

// The meaning of row.extra depends on the class, so it must be read only inside the matching case:
// a span for a ReferenceType, a definition index for a DataType, a value index for a Variable.
tarnwick_nodes::NodeType node_of(const t::NodeRow& row, ValueClock& clock) {
  const bool is_abstract = (row.flags & t::kAbstract) != 0;
  switch (static_cast<NodeClass>(row.node_class)) {
    case NodeClass::Object: {
      tarnwick_nodes::Object o(base_of(row));
      o.event_notifier = row.event_notifier;
      return o;
    }
    case NodeClass::ObjectType: {
      tarnwick_nodes::ObjectType o(base_of(row));
      o.is_abstract = is_abstract;
      return o;
    }
    case NodeClass::ReferenceType: {
      tarnwick_nodes::ReferenceType r(base_of(row));
      r.is_abstract = is_abstract;
      r.symmetric = (row.flags & t::kSymmetric) != 0;
      if (row.extra != t::kNone) r.inverse_name = plain_text(row.extra);
      return r;
    }
    case NodeClass::VariableType: {
      tarnwick_nodes::VariableType v(base_of(row));
      v.is_abstract = is_abstract;
      v.value = DataValue();
      v.data_type = ns0(row.data_type);
      v.value_rank = row.value_rank;
      v.array_dimensions = dimensions_of(row.array_dimensions);
      return v;
    }
    case NodeClass::DataType: {
      tarnwick_nodes::DataType d(base_of(row));
      d.is_abstract = is_abstract;
      // The flag says which definition table `extra` indexes. With neither flag set, `extra` is
      // not used as an index and the definition stays absent.
      if (row.flags & t::kStructDefinition) d.data_type_definition = structure_definition_of(t::kStructDefinitions[row.extra]);
      if (row.flags & t::kEnumDefinition) d.data_type_definition = enum_definition_of(t::kEnumDefinitions[row.extra]);
      return d;
    }
    case NodeClass::Method: {
      tarnwick_nodes::Method m(base_of(row));
      m.executable = (row.flags & t::kExecutable) != 0;
      m.user_executable = m.executable;
      return m;
    }
    // Variable has no label of its own and lands here, as would any class code not listed above. A
    // further node class needs its own case, or it would be built as a Variable.
    default:
      return variable_of(row, clock);
  }
}

}  // namespace

std::size_t core_node_count() { return t::kNodeCount; }

std::chrono::sys_time<ClockTicks> system_clock_reading() {
  // floor rounds towards the past on both sides of 1970, where a plain duration_cast would round
  // towards zero: 250 ns becomes tick 2, and -250 ns becomes tick -3.
  return std::chrono::floor<ClockTicks>(std::chrono::system_clock::now());
}

DateTime ValueClock::now() {
  // A DateTime on the wire holds the years 1601 to 9999.
  static const std::int64_t latest = DateTime::from_calendar({.year = 10000}).ticks() - 1;
  // Readings count from 1970 and DateTime ticks from 1601, so this is the shift between the two:
  // 11,644,473,600 seconds, or 116,444,736,000,000,000 ticks.
  constexpr std::int64_t kFrom1601 = DateTime::kUnixEpochSeconds * DateTime::kTicksPerSecond;
  const std::int64_t since_1970 = read_().time_since_epoch().count();
  // The shift is subtracted from the limit instead of added to the reading, because a reading near
  // the top of the 64-bit range would overflow in the sum. The next line adds only once `after` is
  // known to be false.
  const bool after = since_1970 > latest - kFrom1601;
  const bool before = !after && since_1970 + kFrom1601 < 0;
  if (!before && !after) return DateTime::from_ticks(since_1970 + kFrom1601);
  const std::int64_t clamped = before ? 0 : latest;
  // The flag is set on the first clamped reading and never cleared, so later ones are clamped
  // silently, and clamped() stays true even if the clock recovers.
  if (!logged_) {
    logged_ = true;
    LUMVAR_WARN(kTarget, "the system clock is outside the years 1601 to 9999; value timestamps are clamped",
                lumvar::log::field("clamped_to", DateTime::from_ticks(clamped)));
  }
  return DateTime::from_ticks(clamped);
}

// Depends only on the position, the tables and the clock, so positions can be built in any order
// and more than once. Only value timestamps can differ between two builds of the same position.
std::optional<ImportedItem> build_core_node(std::size_t position, ValueClock& clock) {
  if (position >= t::kNodeCount) return std::nullopt;
  const auto& row = t::kNodes[position];
  ImportedItem item{node_of(row, clock), {}};
  item.references.reserve(row.reference_count);
  for (std::uint32_t i = 0; i < row.reference_count; ++i) {
    const auto& r = t::kReferences[row.first_reference + i];
    item.references.push_back({ns0(r.target), ns0(r.type), r.forward});
  }
  return item;
}

std::optional<ImportedItem> CoreNodesIter::next() {
  // Testing before the increment keeps position_ from passing kNodeCount. remaining() relies on
  // this, as its unsigned subtraction would otherwise wrap to a huge number.
  if (position_ >= t::kNodeCount) return std::nullopt;
  return build_core_node(position_++, clock_);
}

std::size_t CoreNodesIter::remaining() const { return t::kNodeCount - position_; }

CoreNodesIter core_namespace_nodes(const tarnwick_server::NodeSetNamespaces& namespaces) {
  return CoreNodesIter(&namespaces);
}

}  // namespace tarnwick_core_namespace
