/*
 * Turns in-memory OPC UA values into their binary wire form by appending bytes to the buffer of a
 * ValueWriter. encode_variant writes a type byte and hands the scalar or the array elements to
 * encode_scalar, which picks the layout by held type and calls back into encode_variant or
 * encode_structure for nested content. Structures are written field by field in schema order,
 * after a type check on each value. The recursive paths share the writer's depth counter, which
 * bounds nesting. The first failure is returned at once as an EncodeError, and bytes appended
 * before it stay in the buffer.
 */
#include "opc_core/writer.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace opc_core {

namespace {

// Lengths are written as signed 32-bit counts, so each size is compared with this before it is
// narrowed; a larger one would wrap to a negative count.
constexpr std::uint64_t kInt32Max = 0x7FFFFFFFull;

using E = EncodeError::Kind;

// The strings a, b and c have no fixed meaning: each kind uses them in its own way, and
// EncodeError::text() must read them in the order in which they are passed here.
std::unexpected<EncodeError> err(E kind, std::string a = {}, std::string b = {}, std::string c = {}, std::uint64_t limit = 0) {
  return std::unexpected(EncodeError{kind, std::move(a), std::move(b), std::move(c), limit});
}

// Writes an integer least significant byte first whatever the byte order of the host. For example,
// the 16-bit value 0x1234 becomes 34 12.
template <class T>
void put(Bytes& out, T v) {
  // The shift works on the unsigned form, so a negative value gives its two's complement bytes: an
  // Int32 of -1 becomes FF FF FF FF.
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

// A null string is written as length -1 and an empty one as length 0, so a reader can tell them
// apart. The length counts bytes, not characters. `part` is only used to name the value in an
// error.
EncodeResult put_string(Bytes& out, const std::optional<std::string>& s, std::string_view part) {
  if (!s) {
    put<std::int32_t>(out, -1);
    return {};
  }
  if (s->size() > kInt32Max) return err(E::TooLongForInt32, std::string(part));
  put<std::int32_t>(out, static_cast<std::int32_t>(s->size()));
  out.insert(out.end(), s->begin(), s->end());
  return {};
}

EncodeResult put_bytes(Bytes& out, const std::optional<Bytes>& b) {
  if (!b) {
    put<std::int32_t>(out, -1);
    return {};
  }
  if (b->size() > kInt32Max) return err(E::TooLongForInt32, "ByteString");
  put<std::int32_t>(out, static_cast<std::int32_t>(b->size()));
  out.insert(out.end(), b->begin(), b->end());
  return {};
}

// The first three members go through put and so have their bytes reversed on the wire, while data4
// is copied in its stored order.
void put_guid(Bytes& out, const Guid& g) {
  put(out, g.data1);
  put(out, g.data2);
  put(out, g.data3);
  out.insert(out.end(), g.data4.begin(), g.data4.end());
}

// The NodeId's fields after its encoding byte; `extra` flags are or-ed into that byte.
EncodeResult put_node_id(Bytes& out, const NodeId& id, std::uint8_t extra) {
  switch (id.identifier.index()) {
    case 0: {
      auto v = std::get<0>(id.identifier);
      // Numeric ids take the shortest of three forms that holds both numbers. Namespace 0 with id
      // 255 gives 00 FF; id 256 no longer fits there and gives 01 00 00 01, where the second byte
      // is the namespace. Anything larger uses the full-width form.
      if (id.namespace_index == 0 && v <= 255) {
        out.push_back(static_cast<std::uint8_t>(0x00 | extra));
        out.push_back(static_cast<std::uint8_t>(v));
      } else if (id.namespace_index <= 255 && v <= 65535) {
        out.push_back(static_cast<std::uint8_t>(0x01 | extra));
        out.push_back(static_cast<std::uint8_t>(id.namespace_index));
        put(out, static_cast<std::uint16_t>(v));
      } else {
        out.push_back(static_cast<std::uint8_t>(0x02 | extra));
        put(out, id.namespace_index);
        put(out, v);
      }
      return {};
    }
    case 1:
      out.push_back(static_cast<std::uint8_t>(0x03 | extra));
      put(out, id.namespace_index);
      return put_string(out, std::get<1>(id.identifier), "String");
    case 2:
      out.push_back(static_cast<std::uint8_t>(0x04 | extra));
      put(out, id.namespace_index);
      put_guid(out, std::get<2>(id.identifier));
      return {};
    default:
      out.push_back(static_cast<std::uint8_t>(0x05 | extra));
      put(out, id.namespace_index);
      return put_bytes(out, std::get<3>(id.identifier));
  }
}

// Counts one nesting level for as long as it lives. The destructor undoes the count on each way
// out, including the early error returns, so siblings do not add up as if they were nested.
struct DepthGuard {
  ValueWriter& w;
  explicit DepthGuard(ValueWriter& writer) : w(writer) { ++w.depth; }
  ~DepthGuard() { --w.depth; }
};

// Must run before the DepthGuard of the same level is created. With a limit of 2, it passes at
// depth 0 and 1 and fails at depth 2.
EncodeResult check_depth(const ValueWriter& w) {
  if (w.depth >= w.limits.max_depth) return err(E::TooDeep, {}, {}, {}, w.limits.max_depth);
  return {};
}

// Writes a mask byte that tells which fields follow, then just those fields. The inner diagnostic
// is written by recursion while this level's guard is still alive, so a long chain ends in TooDeep
// rather than in unbounded recursion.
EncodeResult put_diagnostic(ValueWriter& w, const DiagnosticInfo& d) {
  if (auto r = check_depth(w); !r) return r;
  DepthGuard guard(w);
  auto& out = w.buffer;
  std::uint8_t mask = 0;
  // The optional can be set and still hold an empty pointer. Both are tested, so the mask bit is
  // set only when there is an object to write.
  bool inner = d.inner_diagnostic_info && d.inner_diagnostic_info->get();
  if (d.symbolic_id) mask |= 0x01;
  if (d.namespace_uri) mask |= 0x02;
  if (d.localized_text) mask |= 0x04;
  if (d.locale) mask |= 0x08;
  if (d.additional_info) mask |= 0x10;
  if (d.inner_status_code) mask |= 0x20;
  if (inner) mask |= 0x40;
  out.push_back(mask);
  if (d.symbolic_id) put(out, *d.symbolic_id);
  if (d.namespace_uri) put(out, *d.namespace_uri);
  // The wire order differs from the order of the mask bits here: locale (0x08) goes before
  // localized_text (0x04). Sorting these lines by bit would break decoding.
  if (d.locale) put(out, *d.locale);
  if (d.localized_text) put(out, *d.localized_text);
  if (d.additional_info)
    if (auto r = put_string(out, d.additional_info, "String"); !r) return r;
  if (d.inner_status_code) put(out, d.inner_status_code->code);
  if (inner) return put_diagnostic(w, **d.inner_diagnostic_info);
  return {};
}

}  // namespace

std::string EncodeError::text() const {
  switch (kind) {
    case Kind::TypeMismatch: return fmt::format("{}: expected {}, found {}", a, b, c);
    case Kind::MissingField: return fmt::format("{} has no value for {}", a, b);
    case Kind::NoSchema: return fmt::format("no schema named {}", a);
    case Kind::NoEncodingId: return fmt::format("{} has no encoding id", a);
    case Kind::NotEncodableAlone: return fmt::format("{} cannot be encoded on its own", a);
    case Kind::TooLongForInt32: return fmt::format("{} is longer than an Int32 can count", a);
    case Kind::TooDeep: return fmt::format("nesting is deeper than the limit of {}", limit);
    case Kind::ArrayDimensionsMismatch: return "ArrayDimensions do not match the array elements";
    case Kind::Unsupported: return fmt::format("cannot encode: {}", a);
    case Kind::RoundTrip: return fmt::format("the encoded bytes do not decode: {}", a);
  }
  // Reached only if kind holds a value outside the enumerators handled above.
  return {};
}

EncodeResult encode_variant(ValueWriter& w, const EngineValue& value) {
  auto& out = w.buffer;
  // A null value is the single type byte 0, with nothing after it.
  if (value.is_null()) {
    out.push_back(0);
    return {};
  }
  if (const auto* s = value.scalar()) {
    // The wire type id is the alternative's index in the scalar variant plus one, so the order of
    // those alternatives is part of the format. Indexes from 25 up have no built-in id and cannot
    // stand in a Variant.
    auto tag = static_cast<std::uint8_t>(s->index());
    if (tag >= 25) return err(E::NotEncodableAlone, "Variant scalar");
    out.push_back(static_cast<std::uint8_t>(tag + 1));
    return encode_scalar(w, *s);
  }
  // Null and scalar are ruled out above, so the value must hold an array here.
  const auto& a = *value.array();
  auto type = static_cast<std::uint8_t>(a.element_type);
  // Bit 0x80 marks an array and 0x40 says that dimensions follow the elements. An Int32 array
  // (type 6) with dimensions therefore starts with 0xC6.
  out.push_back(static_cast<std::uint8_t>(type | 0x80 | (a.dimensions ? 0x40 : 0)));
  if (!a.values) {
    put<std::int32_t>(out, -1);
    // A null array has no elements for dimensions to describe, so having both is an error.
    if (a.dimensions) return err(E::ArrayDimensionsMismatch);
    return {};
  }
  if (a.values->size() > kInt32Max) return err(E::TooLongForInt32, "Variant array");
  put<std::int32_t>(out, static_cast<std::int32_t>(a.values->size()));
  for (const auto& el : *a.values) {
    // The type byte is written once for the whole array, so an element of another type would be
    // read back with the wrong layout. Each one is checked before it is written.
    auto tag = static_cast<std::uint8_t>(el.index());
    if (tag >= 25 || tag + 1 != type)
      return err(E::TypeMismatch, "Variant array element", std::string(builtin_type_name(type)), value_type_name(el));
    if (auto r = encode_scalar(w, el); !r) return r;
  }
  if (a.dimensions) {
    const auto& dims = *a.dimensions;
    if (dims.empty()) return err(E::ArrayDimensionsMismatch);
    // The dimensions must multiply out to the element count: {2, 3} fits 6 elements.
    unsigned __int128 product = 1;
    for (auto d : dims) {
      if (d > kInt32Max) return err(E::ArrayDimensionsMismatch);
      product *= d;
      // Clamping to one above the count keeps the product small however many dimensions there are.
      // The loop goes on instead of stopping because a later 0 can still make the product right:
      // {3, 0} with no elements goes 3, clamped to 1, then 0, which matches.
      if (product > a.values->size()) product = static_cast<unsigned __int128>(a.values->size()) + 1;
    }
    if (product != a.values->size()) return err(E::ArrayDimensionsMismatch);
    if (dims.size() > kInt32Max) return err(E::TooLongForInt32, "ArrayDimensions");
    put<std::int32_t>(out, static_cast<std::int32_t>(dims.size()));
    for (auto d : dims) put<std::int32_t>(out, static_cast<std::int32_t>(d));
  }
  return {};
}

// Writes the value without a type byte; the caller has written the type already or knows it from
// the schema. Branches that do not return themselves fall through to the common success return at
// the end.
EncodeResult encode_scalar(ValueWriter& w, const EngineScalar& scalar) {
  auto& out = w.buffer;
  return std::visit(
      [&](const auto& v) -> EncodeResult {
        using T = std::decay_t<decltype(v)>;
        // bool has to be tested before the integral branch, since it is an integral type too and
        // std::make_unsigned does not accept it.
        if constexpr (std::is_same_v<T, bool>) out.push_back(v ? 1 : 0);
        else if constexpr (std::is_same_v<T, float>) put(out, std::bit_cast<std::uint32_t>(v));
        else if constexpr (std::is_same_v<T, double>) put(out, std::bit_cast<std::uint64_t>(v));
        else if constexpr (std::is_integral_v<T>) put(out, v);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) return put_string(out, v, "String");
        else if constexpr (std::is_same_v<T, XmlElement>) return put_string(out, v.text, "String");
        else if constexpr (std::is_same_v<T, DateTime>) put(out, v.ticks);
        else if constexpr (std::is_same_v<T, Guid>) put_guid(out, v);
        else if constexpr (std::is_same_v<T, std::optional<Bytes>>) return put_bytes(out, v);
        else if constexpr (std::is_same_v<T, NodeId>) return put_node_id(out, v, 0);
        else if constexpr (std::is_same_v<T, Box<ExpandedNodeId>>) {
          // These two flags share the encoding byte of the NodeId, so they must be known before it
          // is written. The optional parts then follow the NodeId, the URI first. A server index
          // of 0 is left out.
          std::uint8_t flags = static_cast<std::uint8_t>((v->namespace_uri ? 0x80 : 0) | (v->server_index ? 0x40 : 0));
          if (auto r = put_node_id(out, v->node_id, flags); !r) return r;
          if (v->namespace_uri)
            if (auto r = put_string(out, v->namespace_uri, "String"); !r) return r;
          if (v->server_index) put(out, v->server_index);
        } else if constexpr (std::is_same_v<T, StatusCode>) put(out, v.code);
        else if constexpr (std::is_same_v<T, QualifiedName>) {
          put(out, v.namespace_index);
          return put_string(out, v.name, "String");
        } else if constexpr (std::is_same_v<T, LocalizedText>) {
          // One bit for each part that is present, so a missing locale or text takes no length
          // field at all.
          out.push_back(static_cast<std::uint8_t>((v.locale ? 1 : 0) | (v.text ? 2 : 0)));
          if (v.locale)
            if (auto r = put_string(out, v.locale, "String"); !r) return r;
          if (v.text) return put_string(out, v.text, "String");
        } else if constexpr (std::is_same_v<T, Box<ExtensionObject>>) {
          if (auto r = check_depth(w); !r) return r;
          DepthGuard guard(w);
          if (auto r = put_node_id(out, v->type_id, 0); !r) return r;
          const auto& body = v->body;
          // The byte after the type id tells the kind of body: 0 for none, 1 for bytes, 2 for XML.
          // A Structure and a ready ByteString both use 1, so they look the same on the wire.
          if (body.index() == 0) {
            out.push_back(0);
          } else if (const auto* s = std::get_if<Structure>(&body)) {
            out.push_back(1);
            // The length of the structure is unknown until it is written, so four zero bytes hold
            // its place. The place is kept as an index because the buffer may reallocate while it
            // grows.
            std::size_t at = out.size();
            put<std::int32_t>(out, 0);
            if (auto r = encode_structure(w, *s); !r) return r;
            // The 4 bytes of the length field do not count. With the field at 5 and the buffer now
            // 21 bytes long, the length is 12.
            std::size_t len = out.size() - at - 4;
            if (len > kInt32Max) return err(E::TooLongForInt32, "ExtensionObject body");
            for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
          } else if (const auto* b = std::get_if<std::optional<Bytes>>(&body)) {
            out.push_back(1);
            return put_bytes(out, *b);
          } else {
            out.push_back(2);
            return put_string(out, std::get<XmlElement>(body).text, "String");
          }
        } else if constexpr (std::is_same_v<T, Box<DataValue>>) {
          const auto& dv = *v;
          std::uint8_t mask = static_cast<std::uint8_t>(
              (dv.value ? 0x01 : 0) | (dv.status ? 0x02 : 0) | (dv.source_timestamp ? 0x04 : 0) |
              (dv.server_timestamp ? 0x08 : 0) | (dv.source_picoseconds ? 0x10 : 0) | (dv.server_picoseconds ? 0x20 : 0));
          out.push_back(mask);
          if (dv.value) {
            if (auto r = check_depth(w); !r) return r;
            // The guard covers only the nested value; the fields after it are flat.
            DepthGuard guard(w);
            if (auto r = encode_variant(w, *dv.value); !r) return r;
          }
          if (dv.status) put(out, dv.status->code);
          if (dv.source_timestamp) put(out, dv.source_timestamp->ticks);
          // Each picoseconds field directly follows its own timestamp, although its mask bit does
          // not.
          if (dv.source_picoseconds) put(out, *dv.source_picoseconds);
          if (dv.server_timestamp) put(out, dv.server_timestamp->ticks);
          if (dv.server_picoseconds) put(out, *dv.server_picoseconds);
        } else if constexpr (std::is_same_v<T, Box<EngineValue>>) {
          if (auto r = check_depth(w); !r) return r;
          DepthGuard guard(w);
          return encode_variant(w, *v);
        } else if constexpr (std::is_same_v<T, Box<DiagnosticInfo>>) return put_diagnostic(w, *v);
        else if constexpr (std::is_same_v<T, Structure>) return err(E::NotEncodableAlone, "Structure");
        else return err(E::NotEncodableAlone, "Array");
        return {};
      },
      scalar.base());
}

// Checks one value, or one array element, against the type its schema field declares and then
// writes it. A nested structure is written inline with no type id or length, so a reader depends
// on the schema and a mismatch must be refused here.
EncodeResult encode_field_value(ValueWriter& w, const SchemaField& field, const EngineScalar& value, std::string_view field_name) {
  if (field.field_type.is_struct()) {
    const auto* s = std::get_if<Structure>(&value);
    if (!s || s->type_name != field.field_type.struct_name)
      return err(E::TypeMismatch, std::string(field_name), std::string(field.field_type.struct_name), value_type_name(value));
    return encode_structure(w, *s);
  }
  auto tag = static_cast<std::uint8_t>(value.index());
  if (tag >= 25 || tag + 1 != field.field_type.builtin_id)
    return err(E::TypeMismatch, std::string(field_name), std::string(builtin_type_name(field.field_type.builtin_id)),
               value_type_name(value));
  return encode_scalar(w, value);
}

// The schema decides the order on the wire, not the order in which the structure holds its fields.
// No field names are written and there is no way to mark a gap, so a field without a value is an
// error.
EncodeResult encode_structure(ValueWriter& w, const Structure& structure) {
  const Schema* schema = find_schema(structure.type_name);
  if (!schema) return err(E::NoSchema, std::string(structure.type_name));
  for (const auto& f : schema->fields) {
    const EngineScalar* v = structure_field(structure.fields, f.name);
    if (!v) return err(E::MissingField, std::string(schema->name), std::string(f.name));
    if (!f.array) {
      if (auto r = encode_field_value(w, f, *v, f.name); !r) return r;
      continue;
    }
    const auto* arr = std::get_if<ScalarArray>(v);
    if (!arr) {
      std::string element = f.field_type.is_struct() ? std::string(f.field_type.struct_name)
                                                     : std::string(builtin_type_name(f.field_type.builtin_id));
      return err(E::TypeMismatch, std::string(f.name), element + "[]", value_type_name(*v));
    }
    // As with strings, a null array is -1 and an empty one is 0.
    if (!arr->values) {
      put<std::int32_t>(w.buffer, -1);
      continue;
    }
    if (arr->values->size() > kInt32Max) return err(E::TooLongForInt32, "Array");
    put<std::int32_t>(w.buffer, static_cast<std::int32_t>(arr->values->size()));
    for (const auto& el : *arr->values)
      if (auto r = encode_field_value(w, f, el, f.name); !r) return r;
  }
  return {};
}

}  // namespace opc_core
