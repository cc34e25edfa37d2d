/*
 * Turns a node id into text in one of three notations: namespace index, namespace URI or browse
 * path. The index form is the fallback when the chosen one cannot be produced, so the caller gets
 * a text either way.
 */
#include "lumvar/app/shell/node/notation.hpp"

#include "lumvar/app/shell/node/value_text.hpp"
#include "opc_core/node_id_text.hpp"

namespace lumvar::app::shell::node {

std::string_view notation_name(std::uint8_t notation) {
  switch (notation) {
    case 1: return "Namespace URI";
    case 2: return "Browse path";
    default: return "Namespace index";
  }
}

// path may be null; notation 2 then gives the index form, as does any number other than 1 and 2.
std::string node_id_display_text(std::span<const std::string> namespaces, const opc_core::NodeId& id,
                                 const BrowsePath* path, std::uint8_t notation) {
  if (notation == 1) {
    // Before the namespace table is read (or for an index beyond it) the index form stands in.
    if (auto expanded = opc_core::node_id_to_expanded(namespaces, id)) {
      return opc_core::fmt_expanded_node_id_text(*expanded);
    }
  } else if (notation == 2 && path) {
    return opc_core::browse_path_text(*path);
  }
  return node_id_index_text(id);
}

// A node without an entry in paths is passed on with a null path.
std::string node_id_notation_text(std::span<const std::string> namespaces, const BrowsePathIndex& paths,
                                  const opc_core::NodeId& id, std::uint8_t notation) {
  const auto it = paths.find(id);
  return node_id_display_text(namespaces, id, it == paths.end() ? nullptr : &it->second, notation);
}

}  // namespace lumvar::app::shell::node
