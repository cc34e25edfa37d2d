#pragma once
// The address-space search's steps: the folded texts of a browsed tree, built once per tree and
// kept by the section's state (SpaceState), and the search over them.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/explorer/address_space.hpp"

namespace lumvar::app::shell::explore {

SearchIndex search_index(const NodeCache& cache, std::span<const std::string> namespaces);
SearchResult search_nodes(const SearchIndex& index, std::string_view query);

}  // namespace lumvar::app::shell::explore
