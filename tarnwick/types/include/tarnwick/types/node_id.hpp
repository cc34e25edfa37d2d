#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/guid.hpp"
#include "tarnwick/types/string.hpp"

namespace tarnwick_types {

enum class IdentifierKind : std::uint8_t { Numeric = 0, String = 1, Guid = 2, ByteString = 3 };

// The identifier part of a NodeId: a number, a string, a GUID or opaque bytes.
class Identifier {
 public:
  using Storage = std::variant<std::uint32_t, UAString, Guid, ByteString>;

  Identifier() : v_(std::uint32_t{0}) {}
  Identifier(std::uint32_t n) : v_(n) {}
  Identifier(UAString s) : v_(std::move(s)) {}
  Identifier(std::string_view s) : v_(UAString(s)) {}
  Identifier(const char* s) : v_(UAString(s)) {}
  Identifier(Guid g) : v_(g) {}
  Identifier(ByteString b) : v_(std::move(b)) {}

  IdentifierKind kind() const { return static_cast<IdentifierKind>(v_.index()); }
  const Storage& storage() const { return v_; }
  const std::uint32_t* numeric() const { return std::get_if<std::uint32_t>(&v_); }
  const UAString* string() const { return std::get_if<UAString>(&v_); }
  const Guid* guid() const { return std::get_if<Guid>(&v_); }
  const ByteString* byte_string() const { return std::get_if<ByteString>(&v_); }
  // Makes this a string identifier (null) and returns the string, for decoding in place.
  [[gnu::always_inline]] UAString& emplace_string() {
    if (auto* s = std::get_if<UAString>(&v_)) {
      s->reset();
      return *s;
    }
    return v_.emplace<UAString>();
  }
  [[gnu::always_inline]] void set_numeric(std::uint32_t n) {
    // Decoding into a fresh record finds a number already there: no alternative to destroy.
    if (auto* p = std::get_if<std::uint32_t>(&v_)) [[likely]] {
      *p = n;
    } else {
      replace_with_numeric(n);
    }
  }

  // "i=85", "s=Tank.Level", "g=<guid>", "b=<base64>".
  std::string fmt_text() const;
  // Parses "i=", "s=", "g=" or "b=" forms; nullopt on any fault.
  static std::optional<Identifier> from_text(std::string_view text);
  void fmt_debug(DebugWriter& w) const;

  friend bool operator==(const Identifier&, const Identifier&) = default;

 private:
  void replace_with_numeric(std::uint32_t n);

  Storage v_;
};

class NodeId {
 public:
  NodeId() = default;  // ns=0;i=0, the null NodeId
  NodeId(std::uint16_t ns, Identifier id) : namespace_index(ns), identifier(std::move(id)) {}
  NodeId(std::uint16_t ns, std::uint32_t n) : namespace_index(ns), identifier(n) {}
  NodeId(std::uint16_t ns, int n) : namespace_index(ns), identifier(static_cast<std::uint32_t>(n)) {}
  NodeId(std::uint16_t ns, std::string_view s) : namespace_index(ns), identifier(s) {}
  NodeId(std::uint16_t ns, const char* s) : namespace_index(ns), identifier(s) {}
  static NodeId null() { return NodeId(); }
  // Namespace 0 numeric id.
  static NodeId ns0(std::uint32_t n) { return NodeId(0, n); }

  std::uint16_t namespace_index = 0;
  Identifier identifier;

  // Namespace 0 and numeric 0 (also: a null or empty string/bytes, a null GUID in namespace 0).
  bool is_null() const;
  // The number of a numeric identifier in namespace 0.
  std::optional<std::uint32_t> as_ns0_numeric() const;

  std::string fmt_text() const;
  // Parses "ns=N;<identifier>" or "<identifier>"; BadNodeIdInvalid on any fault.
  static std::expected<NodeId, StatusCode> from_text(std::string_view text);
  void fmt_debug(DebugWriter& w) const;

  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext&) const {
    return encode_with_flags(w, 0);
  }
  static EncodingResult<NodeId> decode_binary(BinaryReader& r, const EncodingContext& ctx);
  static EncodingResult<void> decode_into(BinaryReader& r, const EncodingContext& ctx, NodeId& out);
  std::size_t byte_len(const EncodingContext&) const;
  // The compact form with extra flag bits ORed into the encoding byte (ExpandedNodeId).
  EncodingResult<void> encode_with_flags(BinaryWriter& w, std::uint8_t flags) const;
  // Reads the fields of form `form` (0..5) after the encoding byte.
  static EncodingResult<NodeId> decode_form(BinaryReader& r, std::uint8_t form, const DecodingOptions& opts);
  static EncodingResult<void> decode_form_into(BinaryReader& r, std::uint8_t form, const DecodingOptions& opts,
                                               NodeId& out);

  friend bool operator==(const NodeId&, const NodeId&) = default;
  // SipHash-1-3 under the key pair of the identifying bytes: namespace, kind, payload.
  std::uint64_t hash(std::uint64_t k0, std::uint64_t k1) const;
  // The same under one key drawn per process, for callers without a map of their own.
  std::size_t hash() const;
};

// SipHash-1-3 of a byte string under a key pair.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

// The hasher of NodeId-keyed maps: every hasher draws its own key pair, and every map holds its
// own hasher, so identifiers crafted to collide in one map do not collide in another.
class NodeIdHasher {
 public:
  NodeIdHasher();
  NodeIdHasher(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}
  std::size_t operator()(const NodeId& id) const { return static_cast<std::size_t>(id.hash(k0_, k1_)); }

 private:
  std::uint64_t k0_, k1_;
};

class ExpandedNodeId {
 public:
  ExpandedNodeId() = default;
  ExpandedNodeId(NodeId id) : node_id(std::move(id)) {}
  ExpandedNodeId(NodeId id, UAString uri, std::uint32_t server) :
      node_id(std::move(id)), namespace_uri(std::move(uri)), server_index(server) {}
  static ExpandedNodeId from_node_id(const NodeId& id) { return ExpandedNodeId(id); }
  static ExpandedNodeId null() { return ExpandedNodeId(); }

  NodeId node_id;
  UAString namespace_uri;  // null when the node is named by index
  std::uint32_t server_index = 0;

  bool is_null() const { return node_id.is_null() && namespace_uri.is_null() && server_index == 0; }
  // The local NodeId, or none (remote server, unknown URI).
  std::optional<NodeId> resolve_node_id(const NamespaceMap& namespaces) const;

  // "svr=S;nsu=URI;<id>" or "svr=S;<node id text>".
  std::string fmt_text() const;
  // Accepts "svr=S;ns=N;<id>" and "svr=S;nsu=URI;<id>". The "svr=S;<id>" that fmt_text prints
  // for namespace 0 names no namespace and is refused.
  static std::expected<ExpandedNodeId, StatusCode> from_text(std::string_view text);
  void fmt_debug(DebugWriter& w) const;

  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const;
  static EncodingResult<ExpandedNodeId> decode_binary(BinaryReader& r, const EncodingContext& ctx);
  static EncodingResult<void> decode_into(BinaryReader& r, const EncodingContext& ctx, ExpandedNodeId& out);
  std::size_t byte_len(const EncodingContext& ctx) const;

  friend bool operator==(const ExpandedNodeId&, const ExpandedNodeId&) = default;
};

// Namespace URI to index. Made holding the OPC UA namespace at 0.
class NamespaceMap {
 public:
  static constexpr std::string_view kOpcUaNamespace = "http://opcfoundation.org/UA/";

  NamespaceMap();
  // Empty map (no namespace 0 entry).
  static NamespaceMap empty();

  // Index of `uri`, adding it under one more than the highest index when missing. nullopt when
  // the table is full (the highest index is 65535).
  std::optional<std::uint16_t> add_namespace(std::string_view uri);
  std::optional<std::uint16_t> index_of(std::string_view uri) const;
  // Files `uri` under `index`, replacing the index it had.
  void set_index(std::string_view uri, std::uint16_t index) { map_.insert_or_assign(std::string(uri), index); }
  // The URI registered under `index`.
  std::optional<std::string_view> uri_of(std::uint16_t index) const;
  std::size_t size() const { return map_.size(); }
  const std::unordered_map<std::string, std::uint16_t>& entries() const { return map_; }

 private:
  struct Empty {};
  explicit NamespaceMap(Empty) {}
  std::unordered_map<std::string, std::uint16_t> map_;
};

}  // namespace tarnwick_types

template <>
struct std::hash<tarnwick_types::NodeId> : tarnwick_types::NodeIdHasher {};

template <>
struct fmt::formatter<tarnwick_types::NodeId> : fmt::formatter<std::string_view> {
  auto format(const tarnwick_types::NodeId& n, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(n.fmt_text(), ctx);
  }
};
template <>
struct fmt::formatter<tarnwick_types::ExpandedNodeId> : fmt::formatter<std::string_view> {
  auto format(const tarnwick_types::ExpandedNodeId& n, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(n.fmt_text(), ctx);
  }
};
