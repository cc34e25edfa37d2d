#pragma once
// What the address-space section keeps between frames so that a frame does not redo work
// whose inputs did not change: the search's folded texts per browsed tree, and the tree
// walk's rows per tree and set of opened nodes.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/explorer/address_space.hpp"

namespace lumvar::app::shell::explore {

// The texts a search looks in, folded to lower case once per browsed tree: per node in the
// cache's order its browse name, display name, NodeId text and expanded NodeId text, each
// ended by a NUL, and its place in the result order (browse path, display name, NodeId text).
struct SearchIndex {
  struct Entry {
    opc_core::NodeId id;
    std::size_t begin = 0;  // into `texts`
    std::size_t end = 0;
    std::uint32_t rank = 0;
  };
  std::string texts;
  std::vector<Entry> entries;
};
SearchIndex search_index(const NodeCache& cache, std::span<const std::string> namespaces);
SearchResult search_nodes(const SearchIndex& index, std::string_view query);

// The walk's rows, kept while the browsed tree and the opened nodes stay the same.
struct TreeRowsCache {
  std::shared_ptr<const NodeCache> cache;
  std::string connection;
  ExpandedNodes expanded;
  std::vector<TreeRow> rows;
  const std::vector<TreeRow>& get(const std::shared_ptr<const NodeCache>& of, std::string_view connection,
                                  const ExpandedNodes& expanded);
};

}  // namespace lumvar::app::shell::explore
