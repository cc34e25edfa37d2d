/*
 * Turns the node references of a watch list into NodeIds for one server, whose NamespaceArray
 * supplies the numeric indexes. One function resolves a single item, the next maps it over the
 * list in order, and the last condenses those results into a report of counts and failures.
 * Nothing is cached, so a changed NamespaceArray needs a new call.
 */
#include "lumvar/app/shell/watch/resolve.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lumvar::app::shell::watch {

std::expected<opc_core::NodeId, std::string> resolve_item(const opc_core::WatchList& list, const opc_core::WatchItem& item,
                                                          const std::vector<std::string>& namespaces) {
  using Kind = opc_core::NodeRef::Kind;
  const auto& ref = item.node;
  // A plain reference belongs to namespace 0 and resolves even when `namespaces` is empty.
  if (ref.kind == Kind::Plain) return opc_core::NodeId{0, ref.identifier};
  std::string uri = ref.namespace_text;
  if (ref.kind == Kind::Alias) {
    const auto it = std::find_if(list.namespaces.begin(), list.namespaces.end(),
                                 [&](const auto& entry) { return entry.first == ref.namespace_text; });
    if (it == list.namespaces.end()) return std::unexpected(fmt::format("the alias `{}` is not declared", ref.namespace_text));
    uri = it->second;
  }
  // The index must fit in 16 bits, hence the bound. With the array {A, B, C}, an alias for C gives
  // index 2; of duplicate URIs the first wins.
  for (std::size_t i = 0; i < namespaces.size() && i < 65536; ++i) {
    if (namespaces[i] == uri) return opc_core::NodeId{static_cast<std::uint16_t>(i), ref.identifier};
  }
  return std::unexpected(fmt::format("namespace {} is not in this server's NamespaceArray", uri));
}

std::vector<std::expected<opc_core::NodeId, std::string>> resolve_watch_items(const opc_core::WatchList& list,
                                                                             const std::vector<std::string>& namespaces) {
  std::vector<std::expected<opc_core::NodeId, std::string>> out;
  out.reserve(list.items.size());
  for (const auto& item : list.items) out.push_back(resolve_item(list, item, namespaces));
  return out;
}

ResolutionReport resolve_watch_list(const opc_core::WatchList& list, const std::string& connection_key,
                                    const std::string& connection_name, const std::vector<std::string>& namespaces) {
  ResolutionReport r;
  r.connection_key = connection_key;
  r.connection_name = connection_name;
  const auto resolved = resolve_watch_items(list, namespaces);
  // `resolved` runs parallel to list.items, so `i` names the same item in both and is kept in the
  // report.
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    if (resolved[i]) {
      ++r.resolved_count;
      continue;
    }
    const auto& item = list.items[i];
    r.unresolved.push_back({item.label ? *item.label : opc_core::node_ref_text(item.node), i, resolved[i].error()});
  }
  r.item_count = list.items.size();
  // Entry 1 of a NamespaceArray is the server's own URI by the OPC UA standard; a shorter array
  // gives nothing to compare with.
  if (namespaces.size() >= 2 && !list.applicationUri.empty() && list.applicationUri != namespaces[1]) {
    r.other_server_uri = list.applicationUri;
  }
  return r;
}

}  // namespace lumvar::app::shell::watch
