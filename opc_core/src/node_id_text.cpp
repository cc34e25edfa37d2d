/*
 * Writes node ids, expanded node ids, GUIDs and browse paths as text, and parses both id forms
 * back. Parsing strips prefixes from the left and hands the remainder, with its byte offset in the
 * whole input, to the identifier parser, so errors point into the text the caller passed. Failures
 * travel as NodeIdTextError values and become sentences only in message(). The namespace table is
 * needed just where an index is exchanged for a URI or back. Writers and parsers must agree on
 * prefix order, escaping and the omitted namespace 0.
 */
#include "opc_core/node_id_text.hpp"

#include <fmt/format.h>

#include "utf8.hpp"

namespace opc_core {

namespace {

constexpr std::string_view kIdentifierType = "an identifier type (i, s, g or b)";
constexpr std::string_view kEqualsAfterType = "'=' after the identifier type";
constexpr std::string_view kNumeric = "numeric identifier";
constexpr std::string_view kGuid = "GUID (8-4-4-4-12 hexadecimal digits)";
constexpr std::string_view kGuidRest = "the rest of a 36-character GUID";
constexpr std::string_view kBase64 = "base64 opaque identifier";
constexpr std::string_view kNamespaceIndex = "namespace index";
constexpr std::string_view kSemicolon = "';'";
constexpr std::string_view kServerIndex = "server index";
constexpr std::string_view kPercent = "percent escape in namespace URI";
constexpr std::string_view kUriUtf8 = "namespace URI (not UTF-8)";

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

NodeIdTextError input_ends(std::size_t offset, std::string_view what) {
  return {NodeIdTextError::Kind::InputEnds, offset, std::string(what), {}, 0};
}
NodeIdTextError invalid(std::size_t offset, std::string_view what) {
  return {NodeIdTextError::Kind::Invalid, offset, std::string(what), {}, 0};
}
// `text` must start at the faulty position and must not be empty, which both callers ensure. Its
// first code point is shown whole; bytes that do not decode are shown as U+FFFD.
NodeIdTextError expected_found(std::size_t offset, std::string_view what, std::string_view text) {
  std::size_t i = 0;
  auto cp = detail::next_code_point(text, i);
  std::string ch;
  if (cp) detail::append_utf8(ch, *cp);
  else ch = "\xEF\xBF\xBD";
  return {NodeIdTextError::Kind::Expected, offset, std::string(what), ch, 0};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One or more decimal digits with a value up to `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v within max before the next multiplication, so with the 16-
    // and 32-bit limits used here the 64-bit value cannot wrap, however long the input. Leading
    // zeros pass: "007" gives 7.
    if (v > max) return std::nullopt;
  }
  return v;
}

// Takes three bytes as a 24-bit number and writes four 6-bit symbols; a shorter tail is filled
// with zero bits and '='. The single byte 0x4D becomes 0x4D0000, whose top groups are 19 and 16,
// giving "TQ==".
std::string base64_encode(const Bytes& b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  if (b.size() - i == 1) {
    std::uint32_t v = std::uint32_t{b[i]} << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (b.size() - i == 2) {
    std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Canonical padded base64; on failure the position (relative to the value) of the problem.
std::expected<Bytes, std::size_t> base64_decode(std::string_view s) {
  std::size_t pad_start = s.find('=');
  std::size_t data_len = pad_start == std::string_view::npos ? s.size() : pad_start;
  for (std::size_t i = 0; i < data_len; ++i)
    if (base64_value(s[i]) < 0) return std::unexpected(i);
  // After the first '=' only '=' may follow. An alphabet character there, as in "TQ=A", is
  // reported at the end of the text (4), but a foreign one, as in "TQ=*", where it stands (3).
  for (std::size_t i = data_len; i < s.size(); ++i)
    if (s[i] != '=') return std::unexpected(base64_value(s[i]) < 0 ? i : s.size());
  if (s.size() % 4 != 0) return std::unexpected(s.size());
  std::size_t pad = s.size() - data_len;
  if (pad > 2) return std::unexpected(s.size());
  Bytes out;
  out.reserve(data_len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // acc is never cleared: old bits move up and drop out, and only the low ones counted in `bits`
    // still matter. "TQ==" reaches 19 * 64 + 16 = 1232 with 12 bits, so 1232 >> 4 = 0x4D is stored
    // and 4 bits remain.
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(s[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits of the last symbol must be zero for the text to be canonical.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected(data_len - 1);
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// The kind decides what the fields mean: `what` describes the expected text in parse errors but is
// the URI itself in NamespaceUriNotInTable, and `index` is read only for the two index errors.
std::string NodeIdTextError::message() const {
  switch (kind) {
    case Kind::InputEnds: return fmt::format("byte {}: input ends, expected {}", offset, what);
    case Kind::Expected:
      return fmt::format("byte {}: expected {}, found {}", offset, what, detail::debug_quoted(found, '\''));
    case Kind::Invalid: return fmt::format("byte {}: invalid {}", offset, what);
    case Kind::NamespaceUriNotInTable:
      return fmt::format("namespace URI {} is not in the namespace table", detail::debug_quoted(what));
    case Kind::NamespaceIndexNotInTable:
      return fmt::format("namespace index {} is not in the namespace table", index);
    case Kind::ServerIndexNotLocal: return fmt::format("server index {} is not the local server", index);
  }
  return {};
}

std::string format_guid(const Guid& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

// The cases follow the order of the alternatives in NodeIdentifier, so reordering that variant
// changes the letter written. A string needs no escaping because the parser takes all text after
// "s=" as the value, semicolons included.
std::string write_identifier_text(const NodeIdentifier& identifier) {
  switch (identifier.index()) {
    case 0: return fmt::format("i={}", std::get<0>(identifier));
    case 1: return "s=" + std::get<1>(identifier);
    case 2: return "g=" + format_guid(std::get<2>(identifier));
    default: return "b=" + base64_encode(std::get<3>(identifier));
  }
}

std::string fmt_node_id_text(const NodeId& id) {
  if (id.namespace_index == 0) return write_identifier_text(id.identifier);
  return fmt::format("ns={};{}", id.namespace_index, write_identifier_text(id.identifier));
}

std::string fmt_expanded_node_id_text(const ExpandedNodeId& id) {
  std::string out;
  if (id.server_index != 0) out += fmt::format("svr={};", id.server_index);
  if (id.namespace_uri) {
    out += "nsu=";
    for (char c : *id.namespace_uri) {
      // A raw ';' would end the nsu field early and a raw '%' would start an escape when parsed,
      // so "a;b%" is written as "a%3Bb%25".
      if (c == '%') out += "%25";
      else if (c == ';') out += "%3B";
      else out += c;
    }
    out += ';';
  } else if (id.node_id.namespace_index != 0) {
    out += fmt::format("ns={};", id.node_id.namespace_index);
  }
  out += write_identifier_text(id.node_id.identifier);
  return out;
}

// Replaces the index by the URI at that table position and sets the inner index to 0, since the
// URI now names the namespace. Namespace 0 needs no table entry, so it succeeds even with an empty
// table.
std::expected<ExpandedNodeId, NodeIdTextError> node_id_to_expanded(NamespaceTable table, const NodeId& id) {
  if (id.namespace_index == 0) return ExpandedNodeId{id, std::nullopt, 0};
  if (id.namespace_index >= table.size())
    return std::unexpected(NodeIdTextError{NodeIdTextError::Kind::NamespaceIndexNotInTable, 0, {}, {}, id.namespace_index});
  return ExpandedNodeId{NodeId{0, id.identifier}, table[id.namespace_index], 0};
}

// Accepts ids of the local server (index 0) only. A URI takes precedence over the index stored
// beside it; without one, the index is kept if it is 0 or lies inside the table.
std::expected<NodeId, NodeIdTextError> resolve_expanded_node_id(NamespaceTable table, const ExpandedNodeId& id) {
  if (id.server_index != 0)
    return std::unexpected(NodeIdTextError{NodeIdTextError::Kind::ServerIndexNotLocal, 0, {}, {}, id.server_index});
  if (!id.namespace_uri) {
    if (id.node_id.namespace_index == 0 || id.node_id.namespace_index < table.size()) return id.node_id;
    return std::unexpected(
        NodeIdTextError{NodeIdTextError::Kind::NamespaceIndexNotInTable, 0, {}, {}, id.node_id.namespace_index});
  }
  // The first match wins if a URI is listed twice. The limit of 65535 keeps the cast to 16 bits
  // exact; a URI found only beyond it counts as missing.
  for (std::size_t i = 0; i < table.size() && i <= 65535; ++i)
    if (table[i] == *id.namespace_uri) return NodeId{static_cast<std::uint16_t>(i), id.node_id.identifier};
  return std::unexpected(NodeIdTextError{NodeIdTextError::Kind::NamespaceUriNotInTable, 0, *id.namespace_uri, {}, 0});
}

std::string node_id_to_portable_text(NamespaceTable table, const NodeId& id) {
  auto e = node_id_to_expanded(table, id);
  if (e) return fmt_expanded_node_id_text(*e);
  return fmt_node_id_text(id);
}

std::string browse_path_text(std::span<const QualifiedName> path) {
  std::string out = "/Objects";
  for (const auto& q : path) {
    out += '/';
    bool empty = !q.name || q.name->empty();
    // Namespace 0 is left implicit except for a null or empty name, where the index keeps the step
    // from being blank: "/0:".
    if (q.namespace_index != 0 || empty) out += fmt::format("{}:", q.namespace_index);
    if (q.name) {
      for (char c : *q.name) {
        // '&' marks a reserved character as part of the name, so {2, "A/B"} becomes "/2:A&/B" and
        // '&' itself becomes "&&".
        if (std::string_view("!#&./:<>").find(c) != std::string_view::npos) out += '&';
        out += c;
      }
    }
  }
  return out;
}

// `offset` is where text starts in the whole input and only shifts reported positions. The
// returned rest is a view into text. For "ns=2;i=5" at offset 0, the ';' is at 4, so the rest is
// "i=5" at offset 5.
std::expected<NamespacePrefix, NodeIdTextError> parse_namespace_prefix(std::string_view text, std::size_t offset) {
  if (!starts_with(text, "ns=")) return NamespacePrefix{0, text, offset};
  auto semi = text.find(';', 3);
  if (semi == std::string_view::npos) return std::unexpected(input_ends(offset + text.size(), kSemicolon));
  auto v = parse_decimal(text.substr(3, semi - 3), 65535);
  if (!v) return std::unexpected(invalid(offset + 3, kNamespaceIndex));
  return NamespacePrefix{static_cast<std::uint16_t>(*v), text.substr(semi + 1), offset + semi + 1};
}

// Checks the letter, then '=', then the value, so the leftmost of these problems is reported. All
// text after '=' belongs to the value, which may be empty for s and b but not for i and g.
std::expected<NodeIdentifier, NodeIdTextError> parse_identifier_text(std::string_view text, std::size_t offset) {
  if (text.empty()) return std::unexpected(input_ends(offset, kIdentifierType));
  char t = text[0];
  if (t != 'i' && t != 's' && t != 'g' && t != 'b') return std::unexpected(expected_found(offset, kIdentifierType, text));
  if (text.size() < 2) return std::unexpected(input_ends(offset + 1, kEqualsAfterType));
  if (text[1] != '=') return std::unexpected(expected_found(offset + 1, kEqualsAfterType, text.substr(1)));
  std::string_view value = text.substr(2);
  std::size_t vo = offset + 2;
  switch (t) {
    case 'i': {
      auto v = parse_decimal(value, 0xFFFFFFFFull);
      if (!v) return std::unexpected(invalid(vo, kNumeric));
      return NodeIdentifier{static_cast<std::uint32_t>(*v)};
    }
    case 's': return NodeIdentifier{std::string(value)};
    case 'g': {
      std::size_t n = std::min<std::size_t>(value.size(), 36);
      // Characters are checked before the length, so "g=12x" points at the x instead of reporting
      // a short GUID.
      for (std::size_t k = 0; k < n; ++k) {
        bool dash = k == 8 || k == 13 || k == 18 || k == 23;
        bool ok = dash ? value[k] == '-' : hex_value(value[k]) >= 0;
        if (!ok) return std::unexpected(invalid(vo + k, kGuid));
      }
      if (value.size() < 36) return std::unexpected(input_ends(offset + text.size(), kGuidRest));
      if (value.size() > 36) return std::unexpected(invalid(vo + 36, kGuid));
      std::uint8_t bytes[16];
      std::size_t bi = 0;
      // Every group has an even number of digits, so a dash is met only between pairs and value[k
      // + 1] is a digit; 32 digits fill the 16 bytes exactly.
      for (std::size_t k = 0; k < 36;) {
        if (value[k] == '-') {
          ++k;
          continue;
        }
        bytes[bi++] = static_cast<std::uint8_t>(hex_value(value[k]) * 16 + hex_value(value[k + 1]));
        k += 2;
      }
      Guid g;
      g.data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
      g.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
      g.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
      for (int k = 0; k < 8; ++k) g.data4[static_cast<std::size_t>(k)] = bytes[8 + k];
      return NodeIdentifier{g};
    }
    default: {
      auto b = base64_decode(value);
      if (!b) return std::unexpected(invalid(vo + b.error(), kBase64));
      return NodeIdentifier{std::move(*b)};
    }
  }
}

std::expected<NodeId, NodeIdTextError> parse_node_id_text(std::string_view text) {
  auto p = parse_namespace_prefix(text, 0);
  if (!p) return std::unexpected(p.error());
  auto id = parse_identifier_text(p->rest, p->rest_offset);
  if (!id) return std::unexpected(id.error());
  return NodeId{p->namespace_index, std::move(*id)};
}

// Reads an optional svr= field, then nsu= or ns=, then the identifier. A svr= that comes after the
// namespace is not recognised and fails in parse_identifier_text.
std::expected<ExpandedNodeId, NodeIdTextError> parse_expanded_node_id_text(std::string_view text) {
  std::size_t offset = 0;
  std::uint32_t server = 0;
  if (starts_with(text, "svr=")) {
    auto semi = text.find(';', 4);
    if (semi == std::string_view::npos) return std::unexpected(input_ends(text.size(), kSemicolon));
    auto v = parse_decimal(text.substr(4, semi - 4), 0xFFFFFFFFull);
    if (!v) return std::unexpected(invalid(4, kServerIndex));
    server = static_cast<std::uint32_t>(*v);
    offset = semi + 1;
  }
  std::string_view rest = text.substr(offset);
  if (starts_with(rest, "nsu=")) {
    auto semi = rest.find(';', 4);
    if (semi == std::string_view::npos) return std::unexpected(input_ends(text.size(), kSemicolon));
    std::string_view raw = rest.substr(4, semi - 4);
    std::size_t uri_offset = offset + 4;
    std::string uri;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '%') {
        // Both digits must lie before the ';', so a cut-off "%3" fails at its '%'. A full "%3B"
        // gives 3 * 16 + 11 = 59, the code of ';'.
        if (k + 2 >= raw.size() || hex_value(raw[k + 1]) < 0 || hex_value(raw[k + 2]) < 0)
          return std::unexpected(invalid(uri_offset + k, kPercent));
        uri += static_cast<char>(hex_value(raw[k + 1]) * 16 + hex_value(raw[k + 2]));
        k += 2;
      } else {
        uri += raw[k];
      }
    }
    // Escapes can produce any byte, so the check waits for the decoded string. Positions there no
    // longer match the input, so the error points at the start of the URI.
    if (!detail::valid_utf8(uri)) return std::unexpected(invalid(uri_offset, kUriUtf8));
    auto id = parse_identifier_text(rest.substr(semi + 1), offset + semi + 1);
    if (!id) return std::unexpected(id.error());
    return ExpandedNodeId{NodeId{0, std::move(*id)}, std::move(uri), server};
  }
  auto p = parse_namespace_prefix(rest, offset);
  if (!p) return std::unexpected(p.error());
  auto id = parse_identifier_text(p->rest, p->rest_offset);
  if (!id) return std::unexpected(id.error());
  return ExpandedNodeId{NodeId{p->namespace_index, std::move(*id)}, std::nullopt, server};
}

}  // namespace opc_core
