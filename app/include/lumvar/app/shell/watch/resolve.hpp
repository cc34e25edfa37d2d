#pragma once
// Watch lists name namespaces by URI (directly or through an alias the list declares); a
// server's NamespaceArray turns them into indexes. Resolution checks a list against one
// connection and reports what does not resolve and whether the list came from another server.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "opc_core/watch_list.hpp"

namespace lumvar::app::shell::watch {

struct UnresolvedItem {
  std::string text;
  std::uint64_t position = 0;
  std::string reason;
  friend bool operator==(const UnresolvedItem&, const UnresolvedItem&) = default;
};

struct ResolutionReport {
  std::string connection_key;
  std::string connection_name;
  std::vector<UnresolvedItem> unresolved;
  std::optional<std::string> other_server_uri;
  std::uint64_t item_count = 0;
  std::uint64_t resolved_count = 0;
};

// One item's NodeId on a server, or why it has none.
std::expected<opc_core::NodeId, std::string> resolve_item(const opc_core::WatchList& list, const opc_core::WatchItem& item,
                                                          const std::vector<std::string>& namespaces);
// Every item, in list order.
std::vector<std::expected<opc_core::NodeId, std::string>> resolve_watch_items(const opc_core::WatchList& list,
                                                                             const std::vector<std::string>& namespaces);

ResolutionReport resolve_watch_list(const opc_core::WatchList& list, const std::string& connection_key,
                                    const std::string& connection_name, const std::vector<std::string>& namespaces);

}  // namespace lumvar::app::shell::watch
