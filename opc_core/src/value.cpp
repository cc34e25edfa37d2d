#include "opc_core/value.hpp"

#include <bit>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "float_text.hpp"
#include "utf8.hpp"

namespace opc_core {

namespace {

constexpr std::string_view kBuiltinNames[25] = {
    "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64",
    "Float", "Double", "String", "DateTime", "Guid", "ByteString", "XmlElement", "NodeId",
    "ExpandedNodeId", "StatusCode", "QualifiedName", "LocalizedText", "ExtensionObject",
    "DataValue", "Variant", "DiagnosticInfo"};

}  // namespace

std::string_view builtin_type_name(std::uint8_t type_id) {
  if (type_id < 1 || type_id > 25) return {};
  return kBuiltinNames[type_id - 1];
}

// ---- equality ----

bool operator==(const Structure& a, const Structure& b) {
  return a.type_name == b.type_name && a.fields == b.fields;
}
bool operator==(const ScalarArray& a, const ScalarArray& b) { return a.values == b.values; }
bool operator==(const StructureField& a, const StructureField& b) {
  return a.name == b.name && a.value == b.value;
}
bool operator==(const VariantArray& a, const VariantArray& b) {
  return a.element_type == b.element_type && a.values == b.values && a.dimensions == b.dimensions;
}
bool operator==(const EngineValue& a, const EngineValue& b) {
  if (a.index() != b.index()) return false;
  switch (a.index()) {
    case 0: return true;
    case 1: return std::get<1>(a) == std::get<1>(b);
    default: return std::get<2>(a) == std::get<2>(b);
  }
}
bool operator==(const ExtensionObject& a, const ExtensionObject& b) {
  return a.type_id == b.type_id && a.body == b.body;
}
bool operator==(const DataValue& a, const DataValue& b) {
  return a.value == b.value && a.status == b.status && a.source_timestamp == b.source_timestamp &&
         a.source_picoseconds == b.source_picoseconds && a.server_timestamp == b.server_timestamp &&
         a.server_picoseconds == b.server_picoseconds;
}
bool operator==(const DiagnosticInfo& a, const DiagnosticInfo& b) {
  // Iterative over the inner chain so that a long chain cannot exhaust the stack.
  const DiagnosticInfo* x = &a;
  const DiagnosticInfo* y = &b;
  while (true) {
    if (x->symbolic_id != y->symbolic_id || x->namespace_uri != y->namespace_uri ||
        x->localized_text != y->localized_text || x->locale != y->locale ||
        x->additional_info != y->additional_info || x->inner_status_code != y->inner_status_code)
      return false;
    bool hx = x->inner_diagnostic_info.has_value() && x->inner_diagnostic_info->get();
    bool hy = y->inner_diagnostic_info.has_value() && y->inner_diagnostic_info->get();
    if (hx != hy) return false;
    if (!hx) return true;
    x = x->inner_diagnostic_info->get();
    y = y->inner_diagnostic_info->get();
  }
}

bool operator==(const EngineScalar& a, const EngineScalar& b) {
  if (a.index() != b.index()) return false;
  switch (a.kind()) {
    case ScalarKind::Float:
      return std::bit_cast<std::uint32_t>(std::get<float>(a)) == std::bit_cast<std::uint32_t>(std::get<float>(b));
    case ScalarKind::Double:
      return std::bit_cast<std::uint64_t>(std::get<double>(a)) == std::bit_cast<std::uint64_t>(std::get<double>(b));
    default:
      return a.base() == b.base();
  }
}

bool node_id_eq(const NodeId& a, const NodeId& b) { return a == b; }

std::string value_type_name(const EngineScalar& scalar) {
  auto tag = static_cast<std::uint8_t>(scalar.index());
  if (tag < 25) return std::string(kBuiltinNames[tag]);
  if (const auto* s = std::get_if<Structure>(&scalar)) return std::string(s->type_name);
  return "array";
}

std::uint8_t value_type_id(const EngineValue& value) {
  if (const auto* s = value.scalar()) {
    auto tag = static_cast<std::uint8_t>(s->index());
    return tag < 25 ? static_cast<std::uint8_t>(tag + 1) : 0;
  }
  if (const auto* a = value.array()) return static_cast<std::uint8_t>(a->element_type);
  return 0;
}

// ---- debug text ----

namespace {

void quoted(std::string& out, std::string_view text, char quote = '"') {
  out += quote;
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = detail::next_code_point(text, i);
    std::uint32_t c = cp.value_or(0xFFFD);
    if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF)
      out += fmt::format("\\u{{{:x}}}", c);
    else
      detail::append_utf8(out, c);
  }
  out += quote;
}

template <class F>
std::string debug_float(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  auto d = detail::shortest_digits(x);
  if (x == 0) return d.negative ? "-0.0" : "0.0";
  F mag = std::fabs(x);
  if (mag >= F(1e16) || mag < F(1e-4)) return detail::exponential(d);
  return detail::positional(d, true);
}

void bytes_list(std::string& out, const std::uint8_t* p, std::size_t n) {
  out += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += std::to_string(p[i]);
  }
  out += ']';
}

void opt_text(std::string& out, const std::optional<std::string>& t) {
  if (!t) {
    out += "None";
    return;
  }
  out += "Some(";
  quoted(out, *t);
  out += ')';
}

template <class T>
void opt_int(std::string& out, const std::optional<T>& v) {
  if (v) out += fmt::format("Some({})", *v);
  else out += "None";
}

void guid_debug(std::string& out, const Guid& g) {
  out += fmt::format("Guid {{ data1: {}, data2: {}, data3: {}, data4: ", g.data1, g.data2, g.data3);
  bytes_list(out, g.data4.data(), 8);
  out += " }";
}

void node_id_debug(std::string& out, const NodeId& id) {
  out += fmt::format("NodeId {{ namespace: {}, identifier: ", id.namespace_index);
  switch (id.identifier.index()) {
    case 0: out += fmt::format("Numeric({})", std::get<0>(id.identifier)); break;
    case 1:
      out += "String(";
      quoted(out, std::get<1>(id.identifier));
      out += ')';
      break;
    case 2:
      out += "Guid(";
      guid_debug(out, std::get<2>(id.identifier));
      out += ')';
      break;
    default: {
      const auto& o = std::get<3>(id.identifier);
      out += "Opaque(";
      bytes_list(out, o.data(), o.size());
      out += ')';
    }
  }
  out += " }";
}

void expanded_debug(std::string& out, const ExpandedNodeId& id) {
  out += "ExpandedNodeId { node_id: ";
  node_id_debug(out, id.node_id);
  out += ", namespace_uri: ";
  opt_text(out, id.namespace_uri);
  out += fmt::format(", server_index: {} }}", id.server_index);
}

void value_debug(std::string& out, const EngineValue& v);
void scalar_debug(std::string& out, const EngineScalar& s);

void opt_status(std::string& out, const std::optional<StatusCode>& s) {
  if (s) out += fmt::format("Some(StatusCode({}))", s->code);
  else out += "None";
}
void opt_time(std::string& out, const std::optional<DateTime>& t) {
  if (t) out += fmt::format("Some(DateTime({}))", t->ticks);
  else out += "None";
}

void data_value_debug(std::string& out, const DataValue& dv) {
  out += "DataValue { value: ";
  if (dv.value) {
    out += "Some(";
    value_debug(out, *dv.value);
    out += ')';
  } else {
    out += "None";
  }
  out += ", status: ";
  opt_status(out, dv.status);
  out += ", source_timestamp: ";
  opt_time(out, dv.source_timestamp);
  out += ", source_picoseconds: ";
  opt_int(out, dv.source_picoseconds);
  out += ", server_timestamp: ";
  opt_time(out, dv.server_timestamp);
  out += ", server_picoseconds: ";
  opt_int(out, dv.server_picoseconds);
  out += " }";
}

void diagnostic_debug(std::string& out, const DiagnosticInfo& d) {
  out += "DiagnosticInfo { symbolic_id: ";
  opt_int(out, d.symbolic_id);
  out += ", namespace_uri: ";
  opt_int(out, d.namespace_uri);
  out += ", localized_text: ";
  opt_int(out, d.localized_text);
  out += ", locale: ";
  opt_int(out, d.locale);
  out += ", additional_info: ";
  opt_text(out, d.additional_info);
  out += ", inner_status_code: ";
  opt_status(out, d.inner_status_code);
  out += ", inner_diagnostic_info: ";
  if (d.inner_diagnostic_info && d.inner_diagnostic_info->get()) {
    out += "Some(";
    diagnostic_debug(out, **d.inner_diagnostic_info);
    out += ')';
  } else {
    out += "None";
  }
  out += " }";
}

void structure_debug(std::string& out, const Structure& s) {
  out += "Structure { type_name: ";
  quoted(out, s.type_name);
  out += ", fields: [";
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    quoted(out, s.fields[i].name);
    out += ", ";
    scalar_debug(out, s.fields[i].value);
    out += ')';
  }
  out += "] }";
}

void scalar_list(std::string& out, const std::optional<std::vector<EngineScalar>>& values) {
  if (!values) {
    out += "None";
    return;
  }
  out += "Some([";
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (i) out += ", ";
    scalar_debug(out, (*values)[i]);
  }
  out += "])";
}

void scalar_debug(std::string& out, const EngineScalar& s) {
  auto tag = static_cast<std::uint8_t>(s.index());
  out += tag < 25 ? kBuiltinNames[tag] : (tag == 25 ? std::string_view("Structure") : std::string_view("Array"));
  out += '(';
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) out += debug_float(v);
        else if constexpr (std::is_integral_v<T>) out += std::to_string(v);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) opt_text(out, v);
        else if constexpr (std::is_same_v<T, DateTime>) out += fmt::format("DateTime({})", v.ticks);
        else if constexpr (std::is_same_v<T, Guid>) guid_debug(out, v);
        else if constexpr (std::is_same_v<T, std::optional<Bytes>>) {
          if (v) {
            out += "Some(";
            bytes_list(out, v->data(), v->size());
            out += ')';
          } else {
            out += "None";
          }
        } else if constexpr (std::is_same_v<T, XmlElement>) opt_text(out, v.text);
        else if constexpr (std::is_same_v<T, NodeId>) node_id_debug(out, v);
        else if constexpr (std::is_same_v<T, Box<ExpandedNodeId>>) expanded_debug(out, *v);
        else if constexpr (std::is_same_v<T, StatusCode>) out += fmt::format("StatusCode({})", v.code);
        else if constexpr (std::is_same_v<T, QualifiedName>) {
          out += fmt::format("QualifiedName {{ namespace: {}, name: ", v.namespace_index);
          opt_text(out, v.name);
          out += " }";
        } else if constexpr (std::is_same_v<T, LocalizedText>) {
          out += "LocalizedText { locale: ";
          opt_text(out, v.locale);
          out += ", text: ";
          opt_text(out, v.text);
          out += " }";
        } else if constexpr (std::is_same_v<T, Box<ExtensionObject>>) {
          out += "ExtensionObject { type_id: ";
          node_id_debug(out, v->type_id);
          out += ", body: ";
          const auto& body = v->body;
          if (body.index() == 0) out += "None";
          else if (const auto* st = std::get_if<Structure>(&body)) {
            out += "Structure(";
            structure_debug(out, *st);
            out += ')';
          } else if (const auto* b = std::get_if<std::optional<Bytes>>(&body)) {
            out += "ByteString(";
            if (*b) {
              out += "Some(";
              bytes_list(out, (*b)->data(), (*b)->size());
              out += ')';
            } else {
              out += "None";
            }
            out += ')';
          } else {
            out += "Xml(";
            opt_text(out, std::get<XmlElement>(body).text);
            out += ')';
          }
          out += " }";
        } else if constexpr (std::is_same_v<T, Box<DataValue>>) data_value_debug(out, *v);
        else if constexpr (std::is_same_v<T, Box<EngineValue>>) value_debug(out, *v);
        else if constexpr (std::is_same_v<T, Box<DiagnosticInfo>>) diagnostic_debug(out, *v);
        else if constexpr (std::is_same_v<T, Structure>) structure_debug(out, v);
        else if constexpr (std::is_same_v<T, ScalarArray>) scalar_list(out, v.values);
      },
      s.base());
  out += ')';
}

void value_debug(std::string& out, const EngineValue& v) {
  if (v.is_null()) {
    out += "Null";
  } else if (const auto* s = v.scalar()) {
    out += "Scalar(";
    scalar_debug(out, *s);
    out += ')';
  } else {
    const auto& a = *v.array();
    out += "Array(VariantArray { element_type: ";
    out += builtin_type_name(static_cast<std::uint8_t>(a.element_type));
    out += ", values: ";
    scalar_list(out, a.values);
    out += ", dimensions: ";
    if (a.dimensions) out += fmt::format("Some([{}])", fmt::join(*a.dimensions, ", "));
    else out += "None";
    out += " })";
  }
}

}  // namespace

std::string debug_text(const EngineValue& value) {
  std::string out;
  value_debug(out, value);
  return out;
}
std::string debug_text(const EngineScalar& scalar) {
  std::string out;
  scalar_debug(out, scalar);
  return out;
}
std::string debug_text(const NodeId& id) {
  std::string out;
  node_id_debug(out, id);
  return out;
}
std::string debug_text(const ExpandedNodeId& id) {
  std::string out;
  expanded_debug(out, id);
  return out;
}
std::string debug_text(const DataValue& value) {
  std::string out;
  data_value_debug(out, value);
  return out;
}
std::string debug_text(const DiagnosticInfo& info) {
  std::string out;
  diagnostic_debug(out, info);
  return out;
}
std::string debug_text(const std::optional<EngineValue>& value) {
  if (!value) return "None";
  return "Some(" + debug_text(*value) + ")";
}
std::string debug_text(const std::optional<std::vector<EngineScalar>>& values) {
  std::string out;
  scalar_list(out, values);
  return out;
}

namespace detail {
std::string debug_quoted(std::string_view text, char quote) {
  std::string out;
  quoted(out, text, quote);
  return out;
}
}  // namespace detail

// ---- hashing ----

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// Streaming SipHash-1-3, so the NodeId's bytes need not be gathered first.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1)
      : s_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
           k1 ^ 0x7465646279746573ULL} {}
  void write(const std::uint8_t* p, std::size_t n) {
    total_ += n;
    for (std::size_t i = 0; i < n; ++i) {
      tail_ |= std::uint64_t{p[i]} << (8 * ntail_);
      if (++ntail_ == 8) {
        s_.v3 ^= tail_;
        s_.round();
        s_.v0 ^= tail_;
        tail_ = 0;
        ntail_ = 0;
      }
    }
  }
  std::uint64_t finish() {
    std::uint64_t b = (static_cast<std::uint64_t>(total_) << 56) | tail_;
    s_.v3 ^= b;
    s_.round();
    s_.v0 ^= b;
    s_.v2 ^= 0xff;
    s_.round();
    s_.round();
    s_.round();
    return s_.v0 ^ s_.v1 ^ s_.v2 ^ s_.v3;
  }

 private:
  SipState s_;
  std::uint64_t tail_ = 0;
  int ntail_ = 0;
  std::size_t total_ = 0;
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data, std::size_t size) {
  SipHasher13 h(k0, k1);
  h.write(data, size);
  return h.finish();
}

NodeIdHasher::NodeIdHasher() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  k0_ = gen();
  k1_ = gen();
}

std::size_t NodeIdHasher::operator()(const NodeId& id) const {
  SipHasher13 h(k0_, k1_);
  node_id_key_hash(id, [&](const std::uint8_t* p, std::size_t n) { h.write(p, n); });
  return static_cast<std::size_t>(h.finish());
}

}  // namespace opc_core
