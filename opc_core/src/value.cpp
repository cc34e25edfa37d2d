#include "opc_core/value.hpp"

#include <bit>
#include <cmath>
#include <random>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

StringDebugSink::~StringDebugSink() = default;

DebugResult StringDebugSink::write(std::string_view text) {
  out_.append(text);
  return {};
}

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

// Writes through to the sink, indenting every line by four spaces per open container in the
// multi-line form. The first failed write is kept and every later write is dropped, so a text
// stops where the sink refused it and the printing functions need not test each step.
class Printer {
 public:
  Printer(DebugSink& sink, bool multiline) : sink_(sink), multiline_(multiline) {}

  bool multiline() const { return multiline_; }
  bool failed() const { return !result_; }
  DebugResult result() const { return result_; }
  void indent() { ++depth_; }
  void dedent() { --depth_; }

  void text(std::string_view s) {
    while (!s.empty() && result_) {
      if (at_line_start_ && depth_ > 0 && s.front() != '\n') emit(std::string(4 * depth_, ' '));
      at_line_start_ = false;
      const auto nl = s.find('\n');
      const auto n = nl == std::string_view::npos ? s.size() : nl + 1;
      emit(s.substr(0, n));
      at_line_start_ = nl != std::string_view::npos;
      s.remove_prefix(n);
    }
  }
  void quoted_text(std::string_view s) {
    std::string q;
    quoted(q, s);
    text(q);
  }

 private:
  void emit(std::string_view s) {
    if (result_) result_ = sink_.write(s);
  }

  DebugSink& sink_;
  bool multiline_;
  int depth_ = 0;
  bool at_line_start_ = false;
  DebugResult result_;
};

// One container: a record ("Name { a: 1 }"), a tuple ("Name(1)") or a list ("[1]"). It opens on
// its first entry, so a record without fields prints its name alone and an empty list "[]".
class Scope {
 public:
  enum class Kind { Record, Tuple, List };
  Scope(Printer& p, Kind kind, std::string_view name = {}) : p_(p), kind_(kind), name_(name) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() {
    if (count_ == 0) {
      p_.text(name_);
      if (kind_ == Kind::List) p_.text("[]");
      if (kind_ == Kind::Tuple) p_.text("()");
      return;
    }
    if (p_.multiline()) p_.dedent();
    else if (kind_ == Kind::Record) p_.text(" ");
    p_.text(kind_ == Kind::Record ? "}" : kind_ == Kind::Tuple ? ")" : "]");
  }

  // One entry: `field` names it in a record; `write` prints the value.
  template <class F>
  Scope& entry(std::string_view field, F&& write) {
    if (p_.failed()) return *this;
    if (count_++ == 0) {
      p_.text(name_);
      p_.text(kind_ == Kind::Record ? (p_.multiline() ? " {" : " { ") : kind_ == Kind::Tuple ? "(" : "[");
      if (p_.multiline()) {
        p_.text("\n");
        p_.indent();
      }
    } else if (!p_.multiline()) {
      p_.text(", ");
    }
    if (kind_ == Kind::Record) {
      p_.text(field);
      p_.text(": ");
    }
    write();
    if (p_.multiline()) p_.text(",\n");
    return *this;
  }
  template <class F>
  Scope& entry(F&& write) {
    return entry(std::string_view{}, std::forward<F>(write));
  }

 private:
  Printer& p_;
  Kind kind_;
  std::string_view name_;
  std::size_t count_ = 0;
};

using K = Scope::Kind;

// Name(payload) with one payload.
template <class F>
void tuple(Printer& p, std::string_view name, F&& write) {
  Scope(p, K::Tuple, name).entry(std::forward<F>(write));
}

template <class T, class F>
void optional(Printer& p, const std::optional<T>& v, F&& write) {
  if (!v) {
    p.text("None");
    return;
  }
  tuple(p, "Some", [&] { write(*v); });
}

void bytes_list(Printer& p, std::span<const std::uint8_t> bytes) {
  Scope list(p, K::List);
  for (auto b : bytes) {
    if (p.failed()) return;
    list.entry([&] { p.text(std::to_string(b)); });
  }
}

void opt_text(Printer& p, const std::optional<std::string>& t) {
  optional(p, t, [&](const std::string& s) { p.quoted_text(s); });
}

template <class T>
void opt_int(Printer& p, const std::optional<T>& v) {
  optional(p, v, [&](T n) { p.text(std::to_string(n)); });
}

void opt_status(Printer& p, const std::optional<StatusCode>& s) {
  optional(p, s, [&](StatusCode c) { p.text(fmt::format("StatusCode({})", c.code)); });
}

void opt_time(Printer& p, const std::optional<DateTime>& t) {
  optional(p, t, [&](DateTime d) { p.text(fmt::format("DateTime({})", d.ticks)); });
}

// A Guid is one of the values that keep their single-line text in the multi-line form.
std::string guid_text(const Guid& g) {
  return fmt::format("Guid {{ data1: {}, data2: {}, data3: {}, data4: [{}] }}", g.data1, g.data2, g.data3,
                     fmt::join(g.data4, ", "));
}

void node_id_debug(Printer& p, const NodeId& id) {
  Scope r(p, K::Record, "NodeId");
  r.entry("namespace", [&] { p.text(std::to_string(id.namespace_index)); });
  r.entry("identifier", [&] {
    switch (id.identifier.index()) {
      case 0: tuple(p, "Numeric", [&] { p.text(std::to_string(std::get<0>(id.identifier))); }); break;
      case 1: tuple(p, "String", [&] { p.quoted_text(std::get<1>(id.identifier)); }); break;
      case 2: tuple(p, "Guid", [&] { p.text(guid_text(std::get<2>(id.identifier))); }); break;
      default: tuple(p, "Opaque", [&] { bytes_list(p, std::get<3>(id.identifier)); });
    }
  });
}

void expanded_debug(Printer& p, const ExpandedNodeId& id) {
  Scope r(p, K::Record, "ExpandedNodeId");
  r.entry("node_id", [&] { node_id_debug(p, id.node_id); });
  r.entry("namespace_uri", [&] { opt_text(p, id.namespace_uri); });
  r.entry("server_index", [&] { p.text(std::to_string(id.server_index)); });
}

void value_debug(Printer& p, const EngineValue& v);
void scalar_debug(Printer& p, const EngineScalar& s);

void data_value_debug(Printer& p, const DataValue& dv) {
  Scope r(p, K::Record, "DataValue");
  r.entry("value", [&] { optional(p, dv.value, [&](const EngineValue& v) { value_debug(p, v); }); });
  r.entry("status", [&] { opt_status(p, dv.status); });
  r.entry("source_timestamp", [&] { opt_time(p, dv.source_timestamp); });
  r.entry("source_picoseconds", [&] { opt_int(p, dv.source_picoseconds); });
  r.entry("server_timestamp", [&] { opt_time(p, dv.server_timestamp); });
  r.entry("server_picoseconds", [&] { opt_int(p, dv.server_picoseconds); });
}

void diagnostic_debug(Printer& p, const DiagnosticInfo& d);

void opt_diagnostic(Printer& p, const std::optional<Box<DiagnosticInfo>>& inner) {
  if (!inner || !inner->get()) {
    p.text("None");
    return;
  }
  tuple(p, "Some", [&] { diagnostic_debug(p, **inner); });
}

void diagnostic_debug(Printer& p, const DiagnosticInfo& d) {
  Scope r(p, K::Record, "DiagnosticInfo");
  r.entry("symbolic_id", [&] { opt_int(p, d.symbolic_id); });
  r.entry("namespace_uri", [&] { opt_int(p, d.namespace_uri); });
  r.entry("localized_text", [&] { opt_int(p, d.localized_text); });
  r.entry("locale", [&] { opt_int(p, d.locale); });
  r.entry("additional_info", [&] { opt_text(p, d.additional_info); });
  r.entry("inner_status_code", [&] { opt_status(p, d.inner_status_code); });
  r.entry("inner_diagnostic_info", [&] { opt_diagnostic(p, d.inner_diagnostic_info); });
}

void structure_debug(Printer& p, const Structure& s) {
  Scope r(p, K::Record, "Structure");
  r.entry("type_name", [&] { p.quoted_text(s.type_name); });
  r.entry("fields", [&] {
    Scope list(p, K::List);
    for (const auto& f : s.fields) {
      if (p.failed()) return;
      list.entry([&] {
        Scope pair(p, K::Tuple);
        pair.entry([&] { p.quoted_text(f.name); });
        pair.entry([&] { scalar_debug(p, f.value); });
      });
    }
  });
}

void scalar_list(Printer& p, const std::optional<std::vector<EngineScalar>>& values) {
  optional(p, values, [&](const std::vector<EngineScalar>& list) {
    Scope l(p, K::List);
    for (const auto& s : list) {
      if (p.failed()) return;
      l.entry([&] { scalar_debug(p, s); });
    }
  });
}

void extension_object_debug(Printer& p, const ExtensionObject& x) {
  Scope r(p, K::Record, "ExtensionObject");
  r.entry("type_id", [&] { node_id_debug(p, x.type_id); });
  r.entry("body", [&] {
    const auto& body = x.body;
    if (body.index() == 0) {
      p.text("None");
    } else if (const auto* st = std::get_if<Structure>(&body)) {
      tuple(p, "Structure", [&] { structure_debug(p, *st); });
    } else if (const auto* b = std::get_if<std::optional<Bytes>>(&body)) {
      tuple(p, "ByteString", [&] { optional(p, *b, [&](const Bytes& bytes) { bytes_list(p, bytes); }); });
    } else {
      tuple(p, "Xml", [&] { opt_text(p, std::get<XmlElement>(body).text); });
    }
  });
}

void scalar_payload(Printer& p, const EngineScalar& s) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) p.text(v ? "true" : "false");
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) p.text(debug_float(v));
        else if constexpr (std::is_integral_v<T>) p.text(std::to_string(v));
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) opt_text(p, v);
        else if constexpr (std::is_same_v<T, DateTime>) p.text(fmt::format("DateTime({})", v.ticks));
        else if constexpr (std::is_same_v<T, Guid>) p.text(guid_text(v));
        else if constexpr (std::is_same_v<T, std::optional<Bytes>>) optional(p, v, [&](const Bytes& b) { bytes_list(p, b); });
        else if constexpr (std::is_same_v<T, XmlElement>) opt_text(p, v.text);
        else if constexpr (std::is_same_v<T, NodeId>) node_id_debug(p, v);
        else if constexpr (std::is_same_v<T, Box<ExpandedNodeId>>) expanded_debug(p, *v);
        else if constexpr (std::is_same_v<T, StatusCode>) p.text(fmt::format("StatusCode({})", v.code));
        else if constexpr (std::is_same_v<T, QualifiedName>) {
          Scope r(p, K::Record, "QualifiedName");
          r.entry("namespace", [&] { p.text(std::to_string(v.namespace_index)); });
          r.entry("name", [&] { opt_text(p, v.name); });
        } else if constexpr (std::is_same_v<T, LocalizedText>) {
          Scope r(p, K::Record, "LocalizedText");
          r.entry("locale", [&] { opt_text(p, v.locale); });
          r.entry("text", [&] { opt_text(p, v.text); });
        } else if constexpr (std::is_same_v<T, Box<ExtensionObject>>) extension_object_debug(p, *v);
        else if constexpr (std::is_same_v<T, Box<DataValue>>) data_value_debug(p, *v);
        else if constexpr (std::is_same_v<T, Box<EngineValue>>) value_debug(p, *v);
        else if constexpr (std::is_same_v<T, Box<DiagnosticInfo>>) diagnostic_debug(p, *v);
        else if constexpr (std::is_same_v<T, Structure>) structure_debug(p, v);
        else if constexpr (std::is_same_v<T, ScalarArray>) scalar_list(p, v.values);
      },
      s.base());
}

void scalar_debug(Printer& p, const EngineScalar& s) {
  auto tag = static_cast<std::uint8_t>(s.index());
  const std::string_view name =
      tag < 25 ? kBuiltinNames[tag] : (tag == 25 ? std::string_view("Structure") : std::string_view("Array"));
  tuple(p, name, [&] { scalar_payload(p, s); });
}

void value_debug(Printer& p, const EngineValue& v) {
  if (v.is_null()) {
    p.text("Null");
  } else if (const auto* s = v.scalar()) {
    tuple(p, "Scalar", [&] { scalar_debug(p, *s); });
  } else {
    const auto& a = *v.array();
    tuple(p, "Array", [&] {
      Scope r(p, K::Record, "VariantArray");
      r.entry("element_type", [&] { p.text(builtin_type_name(static_cast<std::uint8_t>(a.element_type))); });
      r.entry("values", [&] { scalar_list(p, a.values); });
      r.entry("dimensions", [&] {
        optional(p, a.dimensions, [&](const std::vector<std::uint32_t>& dims) {
          Scope l(p, K::List);
          for (auto d : dims) l.entry([&] { p.text(std::to_string(d)); });
        });
      });
    });
  }
}

template <class T, class Print>
DebugResult print_to(DebugSink& sink, bool multiline, const T& value, Print print) {
  Printer p(sink, multiline);
  print(p, value);
  return p.result();
}

template <class T, class Print>
std::string print_text(bool multiline, const T& value, Print print) {
  std::string out;
  StringDebugSink sink(out);
  (void)print_to(sink, multiline, value, print);  // a string takes every write
  return out;
}

void optional_value_debug(Printer& p, const std::optional<EngineValue>& v) {
  optional(p, v, [&](const EngineValue& x) { value_debug(p, x); });
}

}  // namespace

DebugResult fmt_debug(const EngineValue& v, DebugSink& sink, bool multiline) { return print_to(sink, multiline, v, value_debug); }
DebugResult fmt_debug(const EngineScalar& v, DebugSink& sink, bool multiline) { return print_to(sink, multiline, v, scalar_debug); }
DebugResult fmt_debug(const NodeId& v, DebugSink& sink, bool multiline) { return print_to(sink, multiline, v, node_id_debug); }
DebugResult fmt_debug(const ExpandedNodeId& v, DebugSink& sink, bool multiline) {
  return print_to(sink, multiline, v, expanded_debug);
}
DebugResult fmt_debug(const DataValue& v, DebugSink& sink, bool multiline) {
  return print_to(sink, multiline, v, data_value_debug);
}
DebugResult fmt_debug(const DiagnosticInfo& v, DebugSink& sink, bool multiline) {
  return print_to(sink, multiline, v, diagnostic_debug);
}
DebugResult fmt_debug_optional(const std::optional<Box<DiagnosticInfo>>& v, DebugSink& sink, bool multiline) {
  return print_to(sink, multiline, v, opt_diagnostic);
}
DebugResult fmt_debug_optional(const std::optional<EngineValue>& v, DebugSink& sink, bool multiline) {
  return print_to(sink, multiline, v, optional_value_debug);
}
DebugResult fmt_debug_optional_vector(const std::optional<std::vector<EngineScalar>>& v, DebugSink& sink,
                                      bool multiline) {
  return print_to(sink, multiline, v, scalar_list);
}

std::string debug_text(const EngineValue& value, bool multiline) { return print_text(multiline, value, value_debug); }
std::string debug_text(const EngineScalar& scalar, bool multiline) { return print_text(multiline, scalar, scalar_debug); }
std::string debug_text(const NodeId& id, bool multiline) { return print_text(multiline, id, node_id_debug); }
std::string debug_text(const ExpandedNodeId& id, bool multiline) { return print_text(multiline, id, expanded_debug); }
std::string debug_text(const DataValue& value, bool multiline) { return print_text(multiline, value, data_value_debug); }
std::string debug_text(const DiagnosticInfo& info, bool multiline) { return print_text(multiline, info, diagnostic_debug); }
std::string debug_text(const std::optional<EngineValue>& value, bool multiline) {
  return print_text(multiline, value, optional_value_debug);
}
std::string debug_text(const std::optional<std::vector<EngineScalar>>& values, bool multiline) {
  return print_text(multiline, values, scalar_list);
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
