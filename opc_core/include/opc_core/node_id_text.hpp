// The system's text notation of NodeIds: short, expanded and portable forms, the namespace
// mapping through a server's namespace table, and browse-path texts.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "opc_core/value.hpp"

namespace opc_core {

struct NodeIdTextError {
  enum class Kind { InputEnds, Expected, Invalid, NamespaceUriNotInTable, NamespaceIndexNotInTable, ServerIndexNotLocal };
  Kind kind;
  std::size_t offset = 0;   // InputEnds, Expected, Invalid
  std::string what;         // the expectation or what is invalid; the URI for NamespaceUriNotInTable
  std::string found;        // Expected: the character found
  std::uint32_t index = 0;  // namespace or server index

  std::string message() const;
  friend bool operator==(const NodeIdTextError&, const NodeIdTextError&) = default;
};

// An ordered list of URIs: position = namespace index.
using NamespaceTable = std::span<const std::string>;

std::string write_identifier_text(const NodeIdentifier& identifier);
std::string fmt_node_id_text(const NodeId& id);
std::string fmt_expanded_node_id_text(const ExpandedNodeId& id);
std::string node_id_to_portable_text(NamespaceTable table, const NodeId& id);
std::string browse_path_text(std::span<const QualifiedName> path);
std::string format_guid(const Guid& g);  // 8-4-4-4-12 upper-case hexadecimal

std::expected<ExpandedNodeId, NodeIdTextError> node_id_to_expanded(NamespaceTable table, const NodeId& id);
std::expected<NodeId, NodeIdTextError> resolve_expanded_node_id(NamespaceTable table, const ExpandedNodeId& id);

struct NamespacePrefix {
  std::uint16_t namespace_index;
  std::string_view rest;
  std::size_t rest_offset;
};

std::expected<NodeId, NodeIdTextError> parse_node_id_text(std::string_view text);
std::expected<ExpandedNodeId, NodeIdTextError> parse_expanded_node_id_text(std::string_view text);
std::expected<NamespacePrefix, NodeIdTextError> parse_namespace_prefix(std::string_view text, std::size_t offset);
std::expected<NodeIdentifier, NodeIdTextError> parse_identifier_text(std::string_view text, std::size_t offset);

}  // namespace opc_core
