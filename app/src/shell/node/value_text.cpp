/*
 * Turns the raw results of reading one OPC UA node into display text: a name, styled rows for
 * attributes and properties, a data type and a count of references. node_attribute_text drives
 * this in a fixed order, because later steps use earlier ones: the display name, range, unit and
 * data type text all go into what it builds for the Value attribute. Small helpers turn
 * enumerations, bit masks and scalars into words, and two decoders read the range and the unit
 * from ExtensionObject bodies. Missing or bad reads travel as null pointers or empty optionals, so
 * that a fallback text can take their place.
 */
#include "lumvar/app/shell/node/value_text.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"
#include "opc_core/value_text.hpp"

namespace lumvar::app::shell::node {

using opc_core::EngineScalar;
using opc_core::EngineValue;
using opc_core::ScalarKind;

namespace {

// Compared with the whole status code, so the same error with low bits set takes the ordinary
// bad-status path.
constexpr std::uint32_t kBadAttributeIdInvalid = 0x80350000;

// Yields a pointer into v, or null when v holds no scalar or another alternative. T must be the
// exact variant alternative: a String is reached as std::optional<std::string>, not as
// std::string.
template <class T>
const T* as(const EngineValue& v) {
  const EngineScalar* s = v.scalar();
  return s ? std::get_if<T>(&s->base()) : nullptr;
}

// The top two bits of a status give its severity: 0x80350000 has the top bit set and is bad, while
// 0x40000000 shifted right by 30 gives 1 and is uncertain.
bool is_bad(std::uint32_t status) { return (status & 0x80000000u) != 0; }
bool is_uncertain(std::uint32_t status) { return (status >> 30) == 1; }

// The body of a scalar ExtensionObject with a binary body.
const opc_core::Bytes* binary_body(const EngineValue& v) {
  // The value may be no scalar ExtensionObject, its box empty, its body of another kind or its
  // byte string null; all of these end in nullptr. Otherwise the result points into v.
  const auto* boxed = as<opc_core::Box<opc_core::ExtensionObject>>(v);
  if (!boxed || !boxed->get()) return nullptr;
  const auto* body = std::get_if<std::optional<opc_core::Bytes>>(&(*boxed)->body);
  if (!body || !*body) return nullptr;
  return &**body;
}

// A reader of outside bytes: every read checks the length first.
struct Reader {
  std::span<const std::uint8_t> b;
  // Invariant: at stays within b.size(), so b.size() - at in the checks below cannot wrap around.
  std::size_t at = 0;
  bool take(std::size_t n) {
    // Compares n with what is left, since at + n could overflow for a huge n.
    if (b.size() - at < n) return false;
    at += n;
    return true;
  }
  std::optional<std::int32_t> i32() {
    if (b.size() - at < 4) return std::nullopt;
    std::uint32_t u = 0;
    // The wire order is little-endian, so the highest byte goes in first: 01 02 00 00 becomes
    // 0x00000201, which is 513.
    for (int i = 3; i >= 0; --i) u = (u << 8) | b[at + static_cast<std::size_t>(i)];
    at += 4;
    return static_cast<std::int32_t>(u);
  }
  std::optional<std::uint8_t> byte() {
    if (at >= b.size()) return std::nullopt;
    return b[at++];
  }
  // A string: nullopt when the bytes end early; an inner nullopt for the null string.
  std::optional<std::optional<std::string>> string() {
    // When the length is read but the characters are cut short, the position stays behind the
    // length, so a caller has to give up on the body.
    auto n = i32();
    if (!n) return std::nullopt;
    // A negative length marks the null string, while 0 gives an empty one. The test precedes the
    // cast, which would turn -1 into a huge size.
    if (*n < 0) return std::optional<std::string>{};
    const auto len = static_cast<std::size_t>(*n);
    if (b.size() - at < len) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(b.data() + at), len);
    at += len;
    return std::optional<std::string>{std::move(s)};
  }
};

// Whole bounds lose their decimals: 100 is formatted with 0 and 2.5 with 2.
std::string grouped_bound(double x) {
  return format_number_grouped(x, std::floor(x) == x ? 0 : 2);
}

std::string_view class_name(std::int32_t v) {
  switch (v) {
    case 1: return "Object";
    case 2: return "Variable";
    case 4: return "Method";
    case 8: return "ObjectType";
    case 16: return "VariableType";
    case 32: return "ReferenceType";
    case 64: return "DataType";
    case 128: return "View";
    default: return "Unspecified";
  }
}

// Gives the position of the class bit counted from 1: 8 has three trailing zeros and gives 4, and
// 128 gives 8. Anything but one of these eight bits gives 0, such as 3, which has two bits set.
std::uint8_t class_index(std::int32_t v) {
  if (v <= 0 || !std::has_single_bit(static_cast<std::uint32_t>(v)) || v > 128) return 0;
  return static_cast<std::uint8_t>(std::countr_zero(static_cast<std::uint32_t>(v)) + 1);
}

// The named cases are codes, not counts, apart from 1; a rank of 2 reaches the default and reads
// "2 dimensions".
std::string rank_name(std::int32_t r) {
  switch (r) {
    case -3: return "ScalarOrOneDimension";
    case -2: return "Any";
    case -1: return "Scalar";
    case 0: return "OneOrMoreDimensions";
    case 1: return "OneDimension";
    default: return fmt::format("{} dimensions", r);
  }
}

// The text of a LocalizedText or String as a name; none when it has no text.
std::optional<std::string> name_text(const EngineValue& v) {
  // An empty text counts as no name, so the caller goes on to its next fallback instead of showing
  // a blank.
  if (const auto* lt = as<opc_core::LocalizedText>(v); lt && lt->text && !lt->text->empty()) return *lt->text;
  if (const auto* s = as<std::optional<std::string>>(v); s && *s && !(*s)->empty()) return **s;
  return std::nullopt;
}

const AttributeResult* find_result(std::span<const AttributeResult> results, opc_engine::AttributeId id) {
  for (const auto& r : results) {
    if (r.attribute_id == static_cast<std::uint8_t>(id)) return &r;
  }
  return nullptr;
}

// Accepts the null of find_result, so the two calls can be nested. A missing status counts as good
// and an uncertain one still yields the value, but a bad one hides it.
const EngineValue* good_value(const AttributeResult* r) {
  if (!r || !r->value.value) return nullptr;
  if (r->value.status && is_bad(r->value.status->code)) return nullptr;
  return &*r->value.value;
}

// Chooses the decimals by the width of the range: 0 to 5 gives 2, 0 to 100 gives 1 and 0 to 5000
// gives 0. Integer scalars get 0 whatever the range.
std::uint8_t value_decimals(const EngineValue& v, const std::optional<std::pair<double, double>>& range) {
  if (const auto* s = v.scalar()) {
    const auto k = s->kind();
    // Relies on ScalarKind keeping the integer kinds together from SByte to UInt64.
    if (k >= ScalarKind::SByte && k <= ScalarKind::UInt64) return 0;
  }
  if (!range) return 2;
  const double span = range->second - range->first;
  if (span < 10) return 2;
  if (span < 1000) return 1;
  return 0;
}

std::vector<TextSegment> value_segments(const ValueRecord& rec) {
  std::vector<TextSegment> out;
  if (const auto* a = rec.value.array()) {
    std::string inner;
    // A null array is shown like an empty one, as "[]". The conditional makes a temporary vector,
    // which the const reference keeps alive to the end of the block.
    const auto& vals = a->values ? *a->values : std::vector<EngineScalar>{};
    // At most six elements are written out. Eight values end in " ... 8 items", where the number
    // is the full size and not the rest.
    for (std::size_t i = 0; i < vals.size() && i < 6; ++i) {
      if (i) inner += ", ";
      inner += scalar_value_text(vals[i]);
    }
    const std::string more = vals.size() > 6 ? fmt::format(" ... {} items", vals.size()) : std::string();
    out.push_back({fmt::format("[{}{}]", inner, more), Style::Number});
  } else {
    // The kind goes to value_text_style as a bare number, so its cases have to match the kinds of
    // item_value_text.
    auto [text, kind] = item_value_text(rec.value, rec.label, rec.decimals);
    out.push_back({std::move(text), value_text_style(static_cast<std::uint8_t>(kind))});
  }
  if (is_uncertain(rec.status)) out.push_back({" " + opc_core::status_code_label(rec.status), Style::Uncertain});
  return out;
}

// Lets a row show a type even when the read failed and no value tells it. Ids not listed give an
// empty text, among them 13 (Value), whose type differs from node to node.
std::string fixed_type_text(std::uint8_t id) {
  switch (id) {
    case 1: case 14: return "NodeId";
    case 2: case 15: return "Int32";
    case 3: return "QualifiedName";
    case 4: case 5: case 10: return "LocalizedText";
    case 8: case 9: case 11: case 20: case 21: case 22: return "Boolean";
    case 12: case 17: case 18: return "Byte";
    case 16: return "UInt32[]";
    case 19: return "Double";
    default: return "";
  }
}

}  // namespace

// Picks a branch by the alternative the variant holds. bool and the 8-bit integers are integral
// too, so their branches have to stand before the general integral one. Types without a text form
// here show their type name.
std::string scalar_value_text(const EngineScalar& s) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float>) {
          return opc_core::format_float(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return opc_core::format_double(v);
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
          return fmt::format("{}", static_cast<int>(v));
        } else if constexpr (std::is_integral_v<T>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          // The quotes keep an empty string and a string that spells null apart from the null
          // string.
          return v ? "\"" + *v + "\"" : std::string("null");
        } else {
          return opc_core::value_type_name(s);
        }
      },
      s.base());
}

// Names follow the order of the table, and a set bit without an entry adds nothing. With the
// access level table, 5 is binary 101 and gives "CurrentRead, HistoryRead"; 0 gives "none".
std::string bit_names_text(std::uint8_t bits, std::span<const std::pair<std::uint8_t, std::string_view>> table) {
  std::string out;
  for (const auto& [bit, name] : table) {
    if (bit > 7 || !(bits & (1u << bit))) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() ? std::string("none") : out;
}

std::string access_level_text(std::uint8_t bits) {
  static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 7> table{{
      {0, "CurrentRead"}, {1, "CurrentWrite"}, {2, "HistoryRead"}, {3, "HistoryWrite"},
      {4, "SemanticChange"}, {5, "StatusWrite"}, {6, "TimestampWrite"}}};
  return bit_names_text(bits, table);
}

std::string event_notifier_text(std::uint8_t bits) {
  // Bit 1 has no entry, so a mask of 2 reads "none".
  static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 3> table{{
      {0, "SubscribeToEvents"}, {2, "HistoryRead"}, {3, "HistoryWrite"}}};
  return bit_names_text(bits, table);
}

// Ids start at 1, so 13 picks names[12], "Value". 0 and ids above 27 read "Attribute" with the
// number.
std::string attribute_name(std::uint32_t id) {
  static constexpr std::array<std::string_view, 27> names{
      "NodeId", "NodeClass", "BrowseName", "DisplayName", "Description", "WriteMask", "UserWriteMask",
      "IsAbstract", "Symmetric", "InverseName", "ContainsNoLoops", "EventNotifier", "Value", "DataType",
      "ValueRank", "ArrayDimensions", "AccessLevel", "UserAccessLevel", "MinimumSamplingInterval", "Historizing",
      "Executable", "UserExecutable", "DataTypeDefinition", "RolePermissions", "UserRolePermissions",
      "AccessRestrictions", "AccessLevelEx"};
  if (id >= 1 && id <= names.size()) return std::string(names[id - 1]);
  return fmt::format("Attribute {}", id);
}

// Covers the numeric ids 1 to 29 of namespace 0: 11 picks names[10], "Double". The view points to
// static text and stays valid after the call.
std::optional<std::string_view> standard_data_type_name(const opc_core::NodeId& id) {
  static constexpr std::array<std::string_view, 29> names{
      "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float",
      "Double", "String", "DateTime", "Guid", "ByteString", "XmlElement", "NodeId", "ExpandedNodeId",
      "StatusCode", "QualifiedName", "LocalizedText", "Structure", "DataValue", "BaseDataType",
      "DiagnosticInfo", "Number", "Integer", "UInteger", "Enumeration"};
  const auto* n = std::get_if<std::uint32_t>(&id.identifier);
  if (id.namespace_index != 0 || !n || *n < 1 || *n > names.size()) return std::nullopt;
  return names[*n - 1];
}

std::string node_id_index_text(const opc_core::NodeId& id) {
  std::string out = id.namespace_index ? fmt::format("ns={};", id.namespace_index) : std::string();
  return out + opc_core::write_identifier_text(id.identifier);
}

// A Range body is two doubles, low at byte 0 and high at byte 8, so fewer than 16 bytes cannot
// hold it.
std::optional<std::pair<double, double>> eu_range_bounds(const EngineValue& v) {
  const auto* body = binary_body(v);
  if (!body || body->size() < 16) return std::nullopt;
  auto f64 = [&](std::size_t at) {
    std::uint64_t u = 0;
    // Putting the 64 bits together by shifts gives the same double on hosts of either byte order.
    for (int i = 7; i >= 0; --i) u = (u << 8) | (*body)[at + static_cast<std::size_t>(i)];
    return std::bit_cast<double>(u);
  };
  const double lo = f64(0), hi = f64(8);
  // The bounds are later subtracted and formatted, so NaN and infinity are refused here.
  if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
  return std::pair{lo, hi};
}

// Walks the body in wire order, as each read starts where the one before stopped. A body that ends
// before the display name is complete gives nullopt, not a partial name.
std::optional<opc_core::LocalizedText> eu_information_display_name(const EngineValue& v) {
  const auto* body = binary_body(v);
  if (!body) return std::nullopt;
  Reader r{*body};
  if (!r.string() || !r.take(4)) return std::nullopt;  // NamespaceUri, UnitId
  // The mask tells which parts follow: bit 0 the locale, bit 1 the text. With a mask of 2 the text
  // comes directly and the locale stays unset.
  const auto mask = r.byte();
  if (!mask) return std::nullopt;
  opc_core::LocalizedText out;
  if (*mask & 1) {
    auto s = r.string();
    if (!s) return std::nullopt;
    out.locale = std::move(*s);
  }
  if (*mask & 2) {
    auto s = r.string();
    if (!s) return std::nullopt;
    out.text = std::move(*s);
  }
  return out;
}

Style value_text_style(std::uint8_t kind) {
  switch (kind) {
    case 0: return Style::Keyword;
    case 1: return Style::Quoted;
    case 2: return Style::Number;
    default: return Style::Faint;
  }
}

// No result, property or reference is required: with none of them the output still has a display
// name made from the node id and the data type "?".
NodeAttributes node_attribute_text(const NodeReadInput& in) {
  using opc_engine::AttributeId;
  NodeAttributes out;

  // Name and description.
  const auto* dn = good_value(find_result(in.results, AttributeId::DisplayName));
  const auto* bn = good_value(find_result(in.results, AttributeId::BrowseName));
  // The name falls back in steps: a DisplayName with text, then the BrowseName, then the node id.
  if (auto t = dn ? name_text(*dn) : std::nullopt) {
    out.display_name = *t;
  } else if (const auto* q = bn ? as<opc_core::QualifiedName>(*bn) : nullptr; q && q->name) {
    out.display_name = *q->name;
  } else {
    out.display_name = node_id_index_text(in.node);
  }
  if (const auto* d = good_value(find_result(in.results, AttributeId::Description))) out.description = name_text(*d);

  // Engineering units and range.
  std::string unit;
  // Both property loops run before the attribute rows, since the Value row needs the range for its
  // decimals and the unit for its record. Separate loops also put the range row first, whatever
  // the order of the input.
  for (const auto& [name, value] : in.properties) {
    if (name != "EURange") continue;
    if (auto r = eu_range_bounds(value)) {
      out.eu_range = r;
      out.property_rows.push_back(
          {"EURange",
           {{fmt::format("{} \xE2\x80\xA6 {}", grouped_bound(r->first), grouped_bound(r->second)), Style::Plain},
            {" Range", Style::Faint}}});
    }
  }
  for (const auto& [name, value] : in.properties) {
    if (name != "EngineeringUnits") continue;
    if (auto lt = eu_information_display_name(value)) {
      unit = lt->text.value_or("");
      out.property_rows.push_back({"EngineeringUnits", {{unit, Style::Plain}, {" EUInformation", Style::Faint}}});
    }
  }

  // Data type and array flag.
  std::string type_name = "?";
  if (const auto* dt = good_value(find_result(in.results, AttributeId::DataType))) {
    if (const auto* id = as<opc_core::NodeId>(*dt)) {
      // A standard name wins over the name the caller supplied, and the bare id is the last
      // resort.
      if (auto std_name = standard_data_type_name(*id)) {
        type_name = std::string(*std_name);
      } else if (in.data_type_name) {
        type_name = *in.data_type_name;
      } else {
        type_name = node_id_index_text(*id);
      }
    }
  }
  bool array = false;
  const AttributeResult* rank = find_result(in.results, AttributeId::ValueRank);
  const AttributeResult* value_result = find_result(in.results, AttributeId::Value);
  // A ValueRank result decides even when it is bad, which counts as no array. The shape of the
  // value itself is looked at when there is no such result.
  if (rank) {
    const auto* rv = good_value(rank);
    const auto* r = rv ? as<std::int32_t>(*rv) : nullptr;
    array = r && *r > 0;
  } else if (value_result && value_result->value.value) {
    array = value_result->value.value->array() != nullptr;
  }
  out.data_type_text = array ? type_name + "[]" : type_name;

  for (const auto& res : in.results) {
    AttributeRow row;
    row.attribute_id = res.attribute_id;
    row.name = attribute_name(res.attribute_id);
    // OPC UA omits the status when it is Good, so a missing one counts as 0.
    const std::uint32_t status = res.value.status ? res.value.status->code : 0;
    // A named object instead of a temporary, so that v can refer to the result's own value without
    // a copy.
    const EngineValue null_value;
    const EngineValue& v = res.value.value ? *res.value.value : null_value;
    const std::uint8_t id = res.attribute_id;
    if (is_bad(status)) {
      // Servers answer with this code for attributes a node does not have, which is ordinary, so
      // the row is faint and not marked as bad.
      if (status == kBadAttributeIdInvalid) {
        row.value_segments = {{"null", Style::Faint}, {" " + opc_core::status_code_label(status), Style::Faint}};
      } else {
        row.value_segments = {{opc_core::status_code_label(status), Style::Bad}};
      }
      row.type_text = fixed_type_text(id);
      out.attribute_rows.push_back(std::move(row));
      continue;
    }
    if (id == static_cast<std::uint8_t>(AttributeId::NodeId)) {
      // Links the node that was asked for, not the value that was read.
      row.value_node = in.node;
      row.type_text = "NodeId";
      out.attribute_rows.push_back(std::move(row));
      continue;
    }
    if (id == static_cast<std::uint8_t>(AttributeId::Value)) {
      ValueRecord rec;
      rec.value = v;
      rec.status = status;
      rec.unit = unit;
      rec.decimals = value_decimals(v, out.eu_range);
      rec.display_name = out.display_name;
      // 0 stands for a missing server time, and a missing source time borrows the server time.
      rec.server_ms = res.value.server_timestamp ? ticks_to_unix_ms(res.value.server_timestamp->ticks) : 0;
      rec.source_ms = res.value.source_timestamp ? ticks_to_unix_ms(res.value.source_timestamp->ticks) : rec.server_ms;
      row.value_segments = value_segments(rec);
      row.type_text = out.data_type_text;
      // rec is moved away here, so its segments have to be built before.
      out.value = std::move(rec);
      out.attribute_rows.push_back(std::move(row));
      continue;
    }
    // Handled apart because its value is an array, while the code below this block works on
    // scalars.
    if (id == static_cast<std::uint8_t>(AttributeId::ArrayDimensions)) {
      row.type_text = "UInt32[]";
      if (const auto* a = v.array()) {
        std::string inner;
        const auto& vals = a->values ? *a->values : std::vector<EngineScalar>{};
        for (std::size_t i = 0; i < vals.size(); ++i) {
          if (i) inner += ", ";
          // An element of another type shows as "?" and keeps its place, so the other dimensions
          // stay at their positions.
          const auto* u = std::get_if<std::uint32_t>(&vals[i].base());
          inner += u ? fmt::format("{}", *u) : std::string("?");
        }
        row.value_segments = {{"[" + inner + "]", Style::Number}};
      } else {
        row.value_segments = {{"null", Style::Faint}};
      }
      out.attribute_rows.push_back(std::move(row));
      continue;
    }
    const bool text_attr = id == 4 || id == 5 || id == 10;
    const EngineScalar* s = v.scalar();
    // Past this check s is not null, which the mismatch lambda and the switch rely on.
    if (!s) {
      row.value_segments = {{"null", Style::Faint}};
      if (id == 5 || id == 10) row.type_text = "LocalizedText";
      out.attribute_rows.push_back(std::move(row));
      continue;
    }
    // For a value that is not of the expected type: shows what arrived and replaces the type name
    // taken from fixed_type_text.
    auto mismatch = [&] {
      row.value_segments = {{scalar_value_text(*s), Style::Plain}};
      row.type_text = opc_core::value_type_name(*s);
    };
    row.type_text = fixed_type_text(id);
    switch (id) {
      case 2:
        if (const auto* n = std::get_if<std::int32_t>(&s->base())) {
          // A value of 4 gives "Method" with a faint " 4", while node_class gets the index 3 and
          // not the bit.
          row.value_segments = {{std::string(class_name(*n)), Style::Keyword}, {fmt::format(" {}", *n), Style::Faint}};
          out.node_class = class_index(*n);
        } else {
          mismatch();
        }
        break;
      case 3:
        if (const auto* q = std::get_if<opc_core::QualifiedName>(&s->base())) {
          row.value_segments = {{fmt::format("{}:{}", q->namespace_index, q->name.value_or("")), Style::Plain}};
        } else {
          mismatch();
        }
        break;
      case 4: case 5: case 10:
        if (const auto* lt = std::get_if<opc_core::LocalizedText>(&s->base())) {
          if (lt->text && !lt->text->empty()) {
            row.value_segments = {{"\"" + *lt->text + "\"", Style::Quoted}};
          } else {
            row.value_segments = {{"null", Style::Faint}};
          }
          if (lt->locale && !lt->locale->empty()) row.value_segments.push_back({" " + *lt->locale, Style::Faint});
        } else if (id != 4) {
          // A Description or InverseName of another type reads as null, while a DisplayName goes
          // through mismatch().
          row.value_segments = {{"null", Style::Faint}};
        } else {
          mismatch();
        }
        break;
      case 8: case 9: case 11: case 20: case 21: case 22:
        if (const bool* b = std::get_if<bool>(&s->base())) {
          row.value_segments = {{*b ? "true" : "false", Style::Keyword}};
          if (id == 20) out.historizing = *b;
        } else {
          mismatch();
        }
        break;
      case 12: case 17: case 18:
        if (const auto* b = std::get_if<std::uint8_t>(&s->base())) {
          // EventNotifier (12) has bit names of its own; AccessLevel (17) and UserAccessLevel (18)
          // share a table.
          const std::string names = id == 12 ? event_notifier_text(*b) : access_level_text(*b);
          row.value_segments = {{fmt::format("{}", static_cast<int>(*b)), Style::Number}, {" " + names, Style::Faint}};
          if (id == 17) out.access_level = *b;
          if (id == 18) out.user_access_level = *b;
          // Set by either access mask, so that a mask of 0 that was read can be told from one that
          // was not.
          if (id != 12) out.access_known = true;
        } else {
          mismatch();
        }
        break;
      case 14:
        if (const auto* n = std::get_if<opc_core::NodeId>(&s->base())) {
          // Uses the type name resolved before the loop, so the row names the type and links its
          // node.
          row.value_segments = {{" " + type_name, Style::Faint}};
          row.value_node = *n;
        } else {
          mismatch();
        }
        break;
      case 15:
        if (const auto* r = std::get_if<std::int32_t>(&s->base())) {
          row.value_segments = {{fmt::format("{}", *r), Style::Number}, {" " + rank_name(*r), Style::Faint}};
        } else {
          mismatch();
        }
        break;
      case 19:
        if (const auto* d = std::get_if<double>(&s->base())) {
          row.value_segments = {{opc_core::format_double(*d), Style::Number}, {" ms", Style::Faint}};
          out.minimum_sampling_ms = *d;
        } else {
          mismatch();
        }
        break;
      default:
        // Attributes without a case, such as WriteMask, show the value and type that arrived.
        mismatch();
        break;
    }
    (void)text_attr;
    out.attribute_rows.push_back(std::move(row));
  }

  if (in.references) {
    const opc_core::NodeId has_type_def{0, std::uint32_t{40}}, has_rule{0, std::uint32_t{37}};
    std::uint64_t children = 0;
    for (const auto& r : *in.references) {
      // Inverse references lead towards parents, so they are not counted as children.
      if (!r.is_forward) continue;
      if (r.reference_type == has_type_def) {
        // The first reference of this type supplies the name; later ones are passed over and not
        // counted either.
        if (!out.type_definition) {
          if (r.display_name.text && !r.display_name.text->empty()) {
            out.type_definition = *r.display_name.text;
          } else if (r.browse_name.name && !r.browse_name.name->empty()) {
            out.type_definition = *r.browse_name.name;
          } else {
            out.type_definition = node_id_index_text(r.node_id);
          }
        }
        continue;
      }
      // Also left out of the count: of three forward references, one of type 40, one of type 37
      // and one other, children becomes 1.
      if (r.reference_type == has_rule) continue;
      ++children;
    }
    out.children = children;
  }
  return out;
}

}  // namespace lumvar::app::shell::node
