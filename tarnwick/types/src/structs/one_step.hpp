#pragma once

// Records written in one step: the record is sized from its fields, one run of bytes is reserved for
// it, and every field is stored straight into that run. A Browse of a large folder answers with
// thousands of ReferenceDescriptions, and the field table spends several times the bytes themselves
// on its per-field calls and checks. The bytes are those of the field table's walk, field by field.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarnwick/types/generated/types.hpp"

namespace tarnwick_types::structs_detail {

// Up to this many bytes a record goes in one step; a longer one (long strings) takes the field
// table, whose writes split long runs over segments without staging them and refuse strings over
// the wire limit. Every string of a record within it is far below that limit.
inline constexpr std::size_t kOneStepBytes = 1024;

[[gnu::always_inline]] inline std::size_t wire_len(const UAString& s) { return 4 + s.size(); }

[[gnu::always_inline]] inline std::size_t wire_len(const NodeId& id) {
  const Identifier& i = id.identifier;
  switch (i.kind()) {
    case IdentifierKind::Numeric: {
      const std::uint32_t n = *i.numeric();
      if (id.namespace_index == 0 && n <= 255) return 2;
      if (id.namespace_index <= 255 && n <= 65535) return 4;
      return 7;
    }
    case IdentifierKind::String: return 7 + i.string()->size();
    case IdentifierKind::Guid: return 19;
    case IdentifierKind::ByteString: return 7 + i.byte_string()->size();
  }
  return 0;
}

[[gnu::always_inline]] inline std::size_t wire_len(const ExpandedNodeId& id) {
  return wire_len(id.node_id) + (id.namespace_uri.is_null() ? 0 : wire_len(id.namespace_uri)) +
         (id.server_index != 0 ? 4 : 0);
}

[[gnu::always_inline]] inline std::size_t wire_len(const QualifiedName& q) { return 2 + wire_len(q.name); }

[[gnu::always_inline]] inline std::size_t wire_len(const LocalizedText& t) {
  return 1 + (t.locale.is_empty() ? 0 : wire_len(t.locale)) + (t.text.is_empty() ? 0 : wire_len(t.text));
}

// Copies n bytes; up to 32 (names, locales, most identifiers) in two fixed-size moves that may
// overlap, without a call, and never past the n bytes.
[[gnu::always_inline]] inline void copy_short(std::uint8_t* to, const void* from, std::size_t n) {
  const auto* src = static_cast<const std::uint8_t*>(from);
  if (n >= 16) {
    if (n > 32) [[unlikely]] {
      std::memcpy(to, src, n);
      return;
    }
    std::memcpy(to, src, 16);
    std::memcpy(to + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, src, 8);
    std::memcpy(to + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, src, 4);
    std::memcpy(to + n - 4, src + n - 4, 4);
  } else if (n > 0) {
    to[0] = src[0];
    to[n / 2] = src[n / 2];
    to[n - 1] = src[n - 1];
  }
}

// Each store writes a value at p and returns the byte after it.
[[gnu::always_inline]] inline std::uint8_t* store_bytes(std::uint8_t* p, bool present, const void* data,
                                                        std::size_t n) {
  if (!present) {
    detail::store_le<std::int32_t>(p, -1);
    return p + 4;
  }
  detail::store_le<std::int32_t>(p, static_cast<std::int32_t>(n));
  copy_short(p + 4, data, n);
  return p + 4 + n;
}

[[gnu::always_inline]] inline std::uint8_t* store(std::uint8_t* p, const UAString& s) {
  return store_bytes(p, !s.is_null(), s.view().data(), s.size());
}

// The compact NodeId form with `flags` ORed into its encoding byte (an ExpandedNodeId's).
[[gnu::always_inline]] inline std::uint8_t* store(std::uint8_t* p, const NodeId& id, std::uint8_t flags) {
  const Identifier& i = id.identifier;
  const std::uint16_t ns = id.namespace_index;
  switch (i.kind()) {
    case IdentifierKind::Numeric: {
      const std::uint32_t n = *i.numeric();
      if (ns == 0 && n <= 255) {
        p[0] = flags;
        p[1] = static_cast<std::uint8_t>(n);
        return p + 2;
      }
      if (ns <= 255 && n <= 65535) {
        p[0] = static_cast<std::uint8_t>(0x01 | flags);
        p[1] = static_cast<std::uint8_t>(ns);
        detail::store_le<std::uint16_t>(p + 2, static_cast<std::uint16_t>(n));
        return p + 4;
      }
      p[0] = static_cast<std::uint8_t>(0x02 | flags);
      detail::store_le<std::uint16_t>(p + 1, ns);
      detail::store_le<std::uint32_t>(p + 3, n);
      return p + 7;
    }
    case IdentifierKind::String:
      p[0] = static_cast<std::uint8_t>(0x03 | flags);
      detail::store_le<std::uint16_t>(p + 1, ns);
      return store(p + 3, *i.string());
    case IdentifierKind::Guid: {
      p[0] = static_cast<std::uint8_t>(0x04 | flags);
      detail::store_le<std::uint16_t>(p + 1, ns);
      const auto b = i.guid()->wire_bytes();
      std::memcpy(p + 3, b.data(), b.size());
      return p + 19;
    }
    case IdentifierKind::ByteString: {
      p[0] = static_cast<std::uint8_t>(0x05 | flags);
      detail::store_le<std::uint16_t>(p + 1, ns);
      const ByteString& b = *i.byte_string();
      return store_bytes(p + 3, !b.is_null(), b.view().data(), b.size());
    }
  }
  return p;
}

[[gnu::always_inline]] inline std::uint8_t* store(std::uint8_t* p, const ExpandedNodeId& id) {
  const bool uri = !id.namespace_uri.is_null();
  const bool server = id.server_index != 0;
  p = store(p, id.node_id, static_cast<std::uint8_t>((uri ? 0x80 : 0) | (server ? 0x40 : 0)));
  if (uri) p = store(p, id.namespace_uri);
  if (server) {
    detail::store_le<std::uint32_t>(p, id.server_index);
    p += 4;
  }
  return p;
}

[[gnu::always_inline]] inline std::uint8_t* store(std::uint8_t* p, const QualifiedName& q) {
  detail::store_le<std::uint16_t>(p, q.namespace_index);
  return store(p + 2, q.name);
}

[[gnu::always_inline]] inline std::uint8_t* store(std::uint8_t* p, const LocalizedText& t) {
  const bool locale = !t.locale.is_empty();
  const bool text = !t.text.is_empty();
  *p++ = static_cast<std::uint8_t>((locale ? 0x01 : 0) | (text ? 0x02 : 0));
  if (locale) p = store(p, t.locale);
  if (text) p = store(p, t.text);
  return p;
}

inline std::size_t wire_len(const ReferenceDescription& d) {
  return wire_len(d.reference_type_id) + 1 + wire_len(d.node_id) + wire_len(d.browse_name) +
         wire_len(d.display_name) + 4 + wire_len(d.type_definition);
}

// Writes `d` in one step when it is short enough and the writer takes the whole run; false, with
// nothing written, otherwise (the field table then writes it, or words the refusal).
inline bool encode_in_one_step(const ReferenceDescription& d, BinaryWriter& w) {
  const std::size_t n = wire_len(d);
  if (n > kOneStepBytes) [[unlikely]]
    return false;
  std::uint8_t* p = w.reserve(n);
  if (!p) [[unlikely]]
    return false;
  p = store(p, d.reference_type_id, 0);
  *p++ = d.is_forward ? 1 : 0;
  p = store(p, d.node_id);
  p = store(p, d.browse_name);
  p = store(p, d.display_name);
  detail::store_le<std::int32_t>(p, static_cast<std::int32_t>(d.node_class));
  store(p + 4, d.type_definition);
  return true;
}

}  // namespace tarnwick_types::structs_detail
