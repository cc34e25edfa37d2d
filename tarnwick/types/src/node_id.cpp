#include "tarnwick/types/node_id.hpp"

#include <random>

#include <fmt/format.h>

#include "tarnwick/types/debug.hpp"

namespace tarnwick_types {

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view t);

namespace {

// Decimal digits only (at least one); value must not exceed `max`. Leading zeros are allowed.
template <class T>
std::optional<T> parse_decimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return static_cast<T>(v);
}

std::string escape_uri(std::string_view uri) {
  std::string out;
  for (char c : uri) {
    if (c == '%') {
      out += "%25";
    } else if (c == ';') {
      out += "%3b";
    } else {
      out += c;
    }
  }
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::uint64_t hash_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t(rd()) << 32) ^ rd();
  }();
  return seed;
}

inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

std::uint64_t hash_bytes(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    h = mix(h, v);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, p + i, n - i);
  return mix(h, tail ^ (std::uint64_t(n) << 56));
}

}  // namespace

// --- Identifier -----------------------------------------------------------------------------------

std::string Identifier::fmt_text() const {
  switch (kind()) {
    case IdentifierKind::Numeric: return fmt::format("i={}", *numeric());
    case IdentifierKind::String: return "s=" + string()->fmt_text();
    case IdentifierKind::Guid: return "g=" + guid()->fmt_text();
    case IdentifierKind::ByteString: return "b=" + byte_string()->to_base64();
  }
  return {};
}

std::optional<Identifier> Identifier::from_text(std::string_view text) {
  if (text.size() < 2 || text[1] != '=') return std::nullopt;
  std::string_view rest = text.substr(2);
  switch (text[0]) {
    case 'i': {
      if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
      auto v = parse_decimal<std::uint32_t>(rest, 0xFFFFFFFFULL);
      if (!v) return std::nullopt;
      return Identifier(*v);
    }
    case 's': return Identifier(UAString(rest));
    case 'g': {
      auto g = Guid::from_text(rest);
      if (!g) return std::nullopt;
      return Identifier(*g);
    }
    case 'b': {
      auto b = decode_base64_strict(rest);
      if (!b) return std::nullopt;
      return Identifier(ByteString(std::move(*b)));
    }
    default: return std::nullopt;
  }
}

void Identifier::fmt_debug(DebugWriter& w) const {
  switch (kind()) {
    case IdentifierKind::Numeric: {
      DebugScope s(w, DebugScope::Kind::Tuple, "Numeric");
      s.entry(*numeric());
      break;
    }
    case IdentifierKind::String: {
      DebugScope s(w, DebugScope::Kind::Tuple, "String");
      s.entry(*string());
      break;
    }
    case IdentifierKind::Guid: {
      DebugScope s(w, DebugScope::Kind::Tuple, "Guid");
      s.entry(*guid());
      break;
    }
    case IdentifierKind::ByteString: {
      DebugScope s(w, DebugScope::Kind::Tuple, "ByteString");
      s.entry(*byte_string());
      break;
    }
  }
}

// --- NodeId ---------------------------------------------------------------------------------------

bool NodeId::is_null() const {
  if (namespace_index != 0) return false;
  switch (identifier.kind()) {
    case IdentifierKind::Numeric: return *identifier.numeric() == 0;
    case IdentifierKind::String: return identifier.string()->is_empty();
    case IdentifierKind::Guid: return identifier.guid()->is_null();
    case IdentifierKind::ByteString: return identifier.byte_string()->is_empty();
  }
  return false;
}

std::optional<std::uint32_t> NodeId::as_ns0_numeric() const {
  if (namespace_index != 0) return std::nullopt;
  if (const auto* n = identifier.numeric()) return *n;
  return std::nullopt;
}

std::string NodeId::fmt_text() const {
  if (namespace_index == 0) return identifier.fmt_text();
  return fmt::format("ns={};{}", namespace_index, identifier.fmt_text());
}

std::expected<NodeId, StatusCode> NodeId::from_text(std::string_view text) {
  const auto bad = std::unexpected(StatusCode::BadNodeIdInvalid);
  if (text.find('\n') != std::string_view::npos) return bad;
  std::uint16_t ns = 0;
  std::string_view t = text;
  if (t.substr(0, 3) == "ns=") {
    auto semi = t.find(';');
    if (semi == std::string_view::npos) return bad;
    auto v = parse_decimal<std::uint16_t>(t.substr(3, semi - 3), 65535);
    if (!v) return bad;
    ns = *v;
    t = t.substr(semi + 1);
  }
  // The identifier needs a kind letter, "=" and at least one more character.
  if (t.size() < 3 || t[1] != '=' || (t[0] != 'i' && t[0] != 's' && t[0] != 'g' && t[0] != 'b')) return bad;
  auto id = Identifier::from_text(t);
  if (!id) return bad;
  return NodeId(ns, std::move(*id));
}

void NodeId::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "NodeId");
  s.field("namespace", namespace_index);
  s.field("identifier", identifier);
}

std::size_t NodeId::byte_len(const EncodingContext&) const {
  switch (identifier.kind()) {
    case IdentifierKind::Numeric: {
      std::uint32_t n = *identifier.numeric();
      if (namespace_index == 0 && n <= 255) return 2;
      if (namespace_index <= 255 && n <= 65535) return 4;
      return 7;
    }
    case IdentifierKind::String: return 7 + identifier.string()->size();
    case IdentifierKind::Guid: return 19;
    case IdentifierKind::ByteString: return 7 + identifier.byte_string()->size();
  }
  return 0;
}

EncodingResult<void> NodeId::encode_with_flags(BinaryWriter& w, std::uint8_t flags) const {
  switch (identifier.kind()) {
    case IdentifierKind::Numeric: {
      std::uint32_t n = *identifier.numeric();
      if (namespace_index == 0 && n <= 255) {
        std::uint8_t* p = w.reserve(2);
        if (!p) return fail(Error::write_full());
        p[0] = flags;
        p[1] = static_cast<std::uint8_t>(n);
        return {};
      }
      if (namespace_index <= 255 && n <= 65535) {
        std::uint8_t* p = w.reserve(4);
        if (!p) return fail(Error::write_full());
        p[0] = static_cast<std::uint8_t>(0x01 | flags);
        p[1] = static_cast<std::uint8_t>(namespace_index);
        detail::store_le<std::uint16_t>(p + 2, static_cast<std::uint16_t>(n));
        return {};
      }
      std::uint8_t* p = w.reserve(7);
      if (!p) return fail(Error::write_full());
      p[0] = static_cast<std::uint8_t>(0x02 | flags);
      detail::store_le<std::uint16_t>(p + 1, namespace_index);
      detail::store_le<std::uint32_t>(p + 3, n);
      return {};
    }
    case IdentifierKind::String: {
      std::uint8_t* p = w.reserve(3);
      if (!p) return fail(Error::write_full());
      p[0] = static_cast<std::uint8_t>(0x03 | flags);
      detail::store_le<std::uint16_t>(p + 1, namespace_index);
      return identifier.string()->write(w);
    }
    case IdentifierKind::Guid: {
      std::uint8_t* p = w.reserve(19);
      if (!p) return fail(Error::write_full());
      p[0] = static_cast<std::uint8_t>(0x04 | flags);
      detail::store_le<std::uint16_t>(p + 1, namespace_index);
      auto b = identifier.guid()->wire_bytes();
      std::memcpy(p + 3, b.data(), 16);
      return {};
    }
    case IdentifierKind::ByteString: {
      std::uint8_t* p = w.reserve(3);
      if (!p) return fail(Error::write_full());
      p[0] = static_cast<std::uint8_t>(0x05 | flags);
      detail::store_le<std::uint16_t>(p + 1, namespace_index);
      return identifier.byte_string()->write(w);
    }
  }
  return {};
}

EncodingResult<NodeId> NodeId::decode_form(BinaryReader& r, std::uint8_t form, const DecodingOptions& opts) {
  switch (form) {
    case 0: {
      std::uint8_t n;
      if (!r.try_read(n)) return fail(Error::read_eof());
      return NodeId(0, std::uint32_t{n});
    }
    case 1: {
      auto s = r.read_span(3);
      if (!s) return fail(std::move(s.error()));
      return NodeId((*s)[0], std::uint32_t{detail::load_le<std::uint16_t>(s->data() + 1)});
    }
    case 2: {
      auto s = r.read_span(6);
      if (!s) return fail(std::move(s.error()));
      return NodeId(detail::load_le<std::uint16_t>(s->data()), detail::load_le<std::uint32_t>(s->data() + 2));
    }
    case 3: {
      std::uint16_t ns;
      if (!r.try_read(ns)) return fail(Error::read_eof());
      auto str = UAString::decode_with_limit(r, opts.max_string_length);
      if (!str) return fail(std::move(str.error()));
      return NodeId(ns, Identifier(std::move(*str)));
    }
    case 4: {
      auto s = r.read_span(18);
      if (!s) return fail(std::move(s.error()));
      return NodeId(detail::load_le<std::uint16_t>(s->data()),
                    Identifier(Guid::from_wire_bytes(std::span<const std::uint8_t, 16>(s->data() + 2, 16))));
    }
    case 5: {
      std::uint16_t ns;
      if (!r.try_read(ns)) return fail(Error::read_eof());
      auto b = ByteString::decode_with_limit(r, opts.max_byte_string_length);
      if (!b) return fail(std::move(b.error()));
      return NodeId(ns, Identifier(std::move(*b)));
    }
    default: return fail(Error::decoding(fmt::format("Unrecognized node id type {}", form)));
  }
}

EncodingResult<NodeId> NodeId::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  std::uint8_t b;
  if (!r.try_read(b)) return fail(Error::read_eof());
  if (b > 5) return fail(Error::decoding(fmt::format("Unrecognized node id type {}", b)));
  return decode_form(r, b, ctx.options());
}

std::size_t NodeId::hash() const {
  std::uint64_t h = mix(hash_seed(), namespace_index);
  h = mix(h, static_cast<std::uint64_t>(identifier.kind()));
  switch (identifier.kind()) {
    case IdentifierKind::Numeric: return mix(h, *identifier.numeric());
    case IdentifierKind::String: {
      auto v = identifier.string()->view();
      if (identifier.string()->is_null()) return mix(h, 0xFFFFFFFFFFFFFFFFULL);
      return hash_bytes(h, reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
    }
    case IdentifierKind::Guid: return hash_bytes(h, identifier.guid()->bytes().data(), 16);
    case IdentifierKind::ByteString: {
      auto v = identifier.byte_string()->view();
      if (identifier.byte_string()->is_null()) return mix(h, 0xFFFFFFFFFFFFFFFFULL);
      return hash_bytes(h, v.data(), v.size());
    }
  }
  return h;
}

// --- ExpandedNodeId ---------------------------------------------------------------------------------

std::optional<NodeId> ExpandedNodeId::resolve_node_id(const NamespaceMap& namespaces) const {
  if (server_index != 0) return std::nullopt;
  if (namespace_uri.is_null()) return node_id;
  auto idx = namespaces.index_of(namespace_uri.view());
  if (!idx) return std::nullopt;
  return NodeId(*idx, node_id.identifier);
}

std::string ExpandedNodeId::fmt_text() const {
  if (!namespace_uri.is_empty()) {
    return fmt::format("svr={};nsu={};{}", server_index, escape_uri(namespace_uri.view()), node_id.identifier.fmt_text());
  }
  return fmt::format("svr={};{}", server_index, node_id.fmt_text());
}

std::expected<ExpandedNodeId, StatusCode> ExpandedNodeId::from_text(std::string_view text) {
  const auto bad = std::unexpected(StatusCode::BadNodeIdInvalid);
  if (text.find('\n') != std::string_view::npos) return bad;
  if (text.substr(0, 4) != "svr=") return bad;
  auto semi = text.find(';');
  if (semi == std::string_view::npos) return bad;
  auto svr = parse_decimal<std::uint32_t>(text.substr(4, semi - 4), 0xFFFFFFFFULL);
  if (!svr) return bad;
  std::string_view rest = text.substr(semi + 1);
  ExpandedNodeId out;
  out.server_index = *svr;
  if (rest.substr(0, 4) == "nsu=") {
    auto s2 = rest.find(';');
    if (s2 == std::string_view::npos || s2 == 4) return bad;
    std::string uri(rest.substr(4, s2 - 4));
    uri = replace_all(std::move(uri), "%3b", ";");
    uri = replace_all(std::move(uri), "%25", "%");
    std::string_view t = rest.substr(s2 + 1);
    if (t.size() < 3 || t[1] != '=' || (t[0] != 'i' && t[0] != 's' && t[0] != 'g' && t[0] != 'b')) return bad;
    auto id = Identifier::from_text(t);
    if (!id) return bad;
    out.node_id = NodeId(0, std::move(*id));
    out.namespace_uri = UAString(std::move(uri));
    return out;
  }
  // "ns=N;<id>" and the plain "<id>" that the text form prints for namespace 0.
  auto n = NodeId::from_text(rest);
  if (!n) return bad;
  out.node_id = std::move(*n);
  return out;
}

void ExpandedNodeId::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "ExpandedNodeId");
  s.field("node_id", node_id);
  s.field("namespace_uri", namespace_uri);
  s.field("server_index", server_index);
}

EncodingResult<void> ExpandedNodeId::encode_binary(BinaryWriter& w, const EncodingContext& ctx) const {
  std::uint8_t flags = static_cast<std::uint8_t>((namespace_uri.is_null() ? 0 : 0x80) | (server_index != 0 ? 0x40 : 0));
  if (auto e = node_id.encode_with_flags(w, flags); !e) return e;
  if (flags & 0x80)
    if (auto e = namespace_uri.encode_binary(w, ctx); !e) return e;
  if (flags & 0x40) return w.write<std::uint32_t>(server_index);
  return {};
}

EncodingResult<ExpandedNodeId> ExpandedNodeId::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  std::uint8_t b;
  if (!r.try_read(b)) return fail(Error::read_eof());
  std::uint8_t form = b & 0x0F;
  if (form > 5) return fail(Error::decoding(fmt::format("Unrecognized expanded node id type {}", form)));
  auto id = NodeId::decode_form(r, form, ctx.options());
  if (!id) return fail(std::move(id.error()));
  ExpandedNodeId out(std::move(*id));
  if (b & 0x80) {
    auto uri = UAString::decode_binary(r, ctx);
    if (!uri) return fail(std::move(uri.error()));
    out.namespace_uri = std::move(*uri);
  }
  if (b & 0x40) {
    if (!r.try_read(out.server_index)) return fail(Error::read_eof());
  }
  return out;
}

std::size_t ExpandedNodeId::byte_len(const EncodingContext& ctx) const {
  std::size_t n = node_id.byte_len(ctx);
  if (!namespace_uri.is_null()) n += 4 + namespace_uri.size();
  if (server_index != 0) n += 4;
  return n;
}

// --- NamespaceMap ---------------------------------------------------------------------------------

NamespaceMap::NamespaceMap() { map_.emplace(std::string(kOpcUaNamespace), 0); }

NamespaceMap NamespaceMap::empty() { return NamespaceMap(Empty{}); }

std::optional<std::uint16_t> NamespaceMap::index_of(std::string_view uri) const {
  auto it = map_.find(std::string(uri));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint16_t> NamespaceMap::add_namespace(std::string_view uri) {
  if (auto i = index_of(uri)) return i;
  std::uint32_t next = 1;
  if (!map_.empty()) {
    std::uint32_t hi = 0;
    for (const auto& [k, v] : map_) hi = std::max<std::uint32_t>(hi, v);
    next = hi + 1;
  }
  // Never hand out an index that does not fit or is taken.
  if (next > 65535) return std::nullopt;
  map_.emplace(std::string(uri), static_cast<std::uint16_t>(next));
  return static_cast<std::uint16_t>(next);
}

std::optional<std::string_view> NamespaceMap::uri_of(std::uint16_t index) const {
  for (const auto& [k, v] : map_)
    if (v == index) return std::string_view(k);
  return std::nullopt;
}

}  // namespace tarnwick_types
