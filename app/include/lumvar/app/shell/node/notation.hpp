#pragma once
// NodeIds in the three notations the user can choose for the whole application: namespace
// index (0), namespace URI (1) and browse path (2).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "opc_core/value.hpp"

namespace lumvar::app::shell::node {

enum class Notation : std::uint8_t { Index = 0, Uri = 1, BrowsePath = 2 };

using BrowsePath = std::vector<opc_core::QualifiedName>;
// Browse paths from the Objects folder of the nodes whose path is known.
using BrowsePathIndex = std::unordered_map<opc_core::NodeId, BrowsePath, opc_core::NodeIdHasher>;

// The name of a notation as menus and the status bar show it.
std::string_view notation_name(std::uint8_t notation);

std::string node_id_display_text(std::span<const std::string> namespaces, const opc_core::NodeId& id,
                                 const BrowsePath* path, std::uint8_t notation);
std::string node_id_notation_text(std::span<const std::string> namespaces, const BrowsePathIndex& paths,
                                  const opc_core::NodeId& id, std::uint8_t notation);

}  // namespace lumvar::app::shell::node
