// Builds UA TCP chunks for the tests from the formats library's own writer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "opc_core/schema.hpp"
#include "opc_core/value.hpp"
#include "opc_core/writer.hpp"

namespace test_chunks {

using opc_core::Bytes;

// Writes the least significant byte first, the order UA Binary uses for integers: 65536 becomes 00
// 00 01 00.
inline void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The cast keeps the bit pattern, so -1, the length that marks a null string or array, goes out as
// FF FF FF FF.
inline void put_i32(Bytes& b, std::int32_t v) { put_u32(b, static_cast<std::uint32_t>(v)); }
// The prefix counts bytes, not characters, and an empty s gets length 0. A null string has to be
// written with put_i32(b, -1) instead.
inline void put_str(Bytes& b, std::string_view s) {
  put_i32(b, static_cast<std::int32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// Message header with a MessageSize equal to the final length.
inline Bytes frame(std::string_view type, char chunk, const Bytes& rest) {
  Bytes out(type.begin(), type.end());
  out.push_back(static_cast<std::uint8_t>(chunk));
  // The 8 stands for three type letters, the chunk letter and this four-byte size, so type must
  // have exactly three characters. A 48-byte rest gives 56.
  put_u32(out, static_cast<std::uint32_t>(8 + rest.size()));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A symmetric MSG/CLO chunk around an already encoded body (TypeId included).
inline Bytes secure(std::string_view type, char chunk, std::uint32_t channel, std::uint32_t token, std::uint32_t seq,
                    std::uint32_t request, const Bytes& body) {
  // These four words take 16 bytes, so after the 8-byte message header the body starts at byte 24
  // of the chunk.
  Bytes rest;
  put_u32(rest, channel);
  put_u32(rest, token);
  put_u32(rest, seq);
  put_u32(rest, request);
  rest.insert(rest.end(), body.begin(), body.end());
  return frame(type, chunk, rest);
}

// TypeId of the structure's encoding followed by its fields.
inline Bytes body_of(const opc_core::Structure& s) {
  opc_core::ValueWriter w;
  const auto* schema = opc_core::find_schema(s.type_name);
  // The type must have a schema with an encoding_id, since both are dereferenced directly. The id
  // goes into the buffer first because the decoder chooses the body's schema from it.
  opc_core::EngineScalar id{opc_core::NodeId{0, *schema->encoding_id}};
  (void)opc_core::encode_scalar(w, id);
  auto r = opc_core::encode_structure(w, s);
  if (!r) throw std::runtime_error(r.error().text());
  return w.buffer;
}

}  // namespace test_chunks

namespace test_chunks {

// Declared ahead because default_scalar and default_structure call each other.
inline opc_core::Structure default_structure(std::string_view name);

// Only single struct fields recurse, as default_structure leaves arrays empty, so the recursion
// ends as long as no such field leads back to its own type.
inline opc_core::EngineScalar default_scalar(const opc_core::SchemaField& f) {
  using namespace opc_core;
  if (f.field_type.is_struct()) return EngineScalar{default_structure(f.field_type.struct_name)};
  switch (f.field_type.builtin_id) {
    case 1: return EngineScalar{false};
    case 2: return EngineScalar{std::int8_t{0}};
    case 3: return EngineScalar{std::uint8_t{0}};
    case 4: return EngineScalar{std::int16_t{0}};
    case 5: return EngineScalar{std::uint16_t{0}};
    case 6: return EngineScalar{std::int32_t{0}};
    case 7: return EngineScalar{std::uint32_t{0}};
    case 8: return EngineScalar{std::int64_t{0}};
    case 9: return EngineScalar{std::uint64_t{0}};
    case 10: return EngineScalar{0.0f};
    case 11: return EngineScalar{0.0};
    // An optional without a value is a null string, which is distinct from an empty one.
    case 12: return EngineScalar{std::optional<std::string>{}};
    case 13: return EngineScalar{DateTime{0}};
    case 14: return EngineScalar{Guid{}};
    case 15: return EngineScalar{std::optional<Bytes>{}};
    case 16: return EngineScalar{XmlElement{}};
    case 17: return EngineScalar{NodeId{}};
    case 18: return EngineScalar{Box<ExpandedNodeId>()};
    case 19: return EngineScalar{StatusCode{0}};
    case 20: return EngineScalar{QualifiedName{}};
    case 21: return EngineScalar{LocalizedText{}};
    case 22: return EngineScalar{Box<ExtensionObject>()};
    case 23: return EngineScalar{Box<DataValue>()};
    case 24: return EngineScalar{Box<EngineValue>()};
    default: return EngineScalar{Box<DiagnosticInfo>()};
  }
}

// Every field at its zero value; arrays empty.
inline opc_core::Structure default_structure(std::string_view name) {
  using namespace opc_core;
  const Schema* s = find_schema(name);
  Structure out{s->name, {}};
  for (const auto& f : s->fields) {
    // The array holds a present, empty vector rather than a null one, so items() can dereference
    // it and append.
    if (f.array) out.fields.push_back({f.name, EngineScalar{ScalarArray{std::vector<EngineScalar>{}}}});
    else out.fields.push_back({f.name, default_scalar(f)});
  }
  return out;
}

// Returns the first match by reference, so an assignment replaces the whole value, its type
// included; nothing here checks it against the schema.
inline opc_core::EngineScalar& field(opc_core::Structure& s, std::string_view name) {
  for (auto& f : s.fields)
    if (f.name == name) return f.value;
  throw std::runtime_error("no field " + std::string(name));
}

inline opc_core::Structure& sub(opc_core::Structure& s, std::string_view name) {
  return std::get<opc_core::Structure>(field(s, name));
}

// The array must not be null, because its values are dereferenced without a test.
inline std::vector<opc_core::EngineScalar>& items(opc_core::Structure& s, std::string_view name) {
  return *std::get<opc_core::ScalarArray>(field(s, name)).values;
}

}  // namespace test_chunks
