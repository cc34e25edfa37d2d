#pragma once
// The address-space section's model: the node cache built from what the engine browsed, the
// tree walk over the nodes the user opened, and the search over the nodes browsed so far.
// Window-free: the section draws the rows these functions describe.

#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lumvar/app/shell/explorer/row.hpp"
#include "lumvar/app/shell/node/learned_paths.hpp"
#include "lumvar/app/shell/node/notation.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::explore {

inline constexpr std::uint8_t kClassUnknown = 255;

struct CachedNode {
  std::string label;        // the display name
  std::string browse_name;  // the name part
  std::uint8_t node_class = kClassUnknown;  // one plus the bit number of the class mask; 0 Unspecified
  std::string type_definition;              // the type definition's name, e.g. "FolderType"
  std::optional<node::BrowsePath> path;     // from the Objects folder
  bool children_loaded = false;
  std::vector<opc_core::NodeId> children;
  bool children_partial = false;  // pages of children still arriving
  bool children_cut = false;      // more children than the connection's tree holds
};

// One connection's browsed nodes, in the order they were met.
struct NodeCache {
  std::uint64_t generation = 0;
  std::unordered_map<opc_core::NodeId, CachedNode, opc_core::NodeIdHasher> nodes;
  std::vector<opc_core::NodeId> order;
  const CachedNode* find(const opc_core::NodeId& id) const {
    const auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
  }
  node::BrowsePathIndex paths() const;
  // What pages read on every frame, made once per cache (a cache is made again when the tree
  // changes): the paths of `paths()`, and the count of nodes in each namespace.
  const node::BrowsePathIndex& path_index() const;
  const std::vector<std::size_t>& namespace_counts() const;
  // Each Method the tree lists with the first Object met that lists it, in the order of their
  // NodeId texts (object, then method); the palette's entries are made from these whenever the
  // server list moves, the walk over the tree once.
  struct MethodOf {
    opc_core::NodeId object, method;
    std::string object_text, method_text;
  };
  const std::vector<MethodOf>& methods() const;

  // How the tree's folders grew since a generation, for the rows walked over it: a folder's
  // children from `from` on came at `generation`. Any other change to the folders' lists (one
  // replaced, a node gone, a node come with children of its own) is a change of `shape` instead.
  struct Appended {
    std::uint64_t generation = 0;
    opc_core::NodeId folder;
    std::size_t from = 0;
  };
  std::vector<Appended> appended;
  std::uint64_t shape = 0;  // the generation of the last such change
  // Only the latest are kept: `appended` lists every growth after this generation.
  std::uint64_t appended_from = 0;

  // Kept up to date by `update_node_cache`, which alone changes a cache once it is made.
  friend bool update_node_cache(NodeCache& cache,
                                const std::unordered_map<opc_core::NodeId, opc_engine::TreeNode, opc_core::NodeIdHasher>& tree,
                                const opc_engine::TreeChanges& changes, std::uint64_t since, std::uint64_t revision);

 private:
  mutable std::shared_ptr<node::BrowsePathIndex> path_index_;
  mutable std::optional<std::vector<std::size_t>> namespace_counts_;
  mutable std::optional<std::vector<MethodOf>> methods_;
};

// A tree's paths joined with those learnt of the server for nodes it has not reached, kept while
// neither changes.
struct JoinedPaths {
  std::shared_ptr<const NodeCache> tree;
  std::uint64_t generation = 0;
  const void* learned = nullptr;
  std::size_t learned_known = 0;
  node::BrowsePathIndex index;
};

// The node cache of an engine record's browsed tree; browse paths follow the children lists
// from the Objects folder, each node taking the first path that reaches it.
NodeCache node_cache_from_tree(const std::unordered_map<opc_core::NodeId, opc_engine::TreeNode, opc_core::NodeIdHasher>& tree,
                               std::uint64_t generation);

// Brings a cache made from the tree at revision `since` up to `revision` from the tree's changes
// alone: a page of a folder's children costs that page, not the tree. A node that came takes its
// path from the folder that lists it; a folder's children replaced keep the paths they had. False,
// the cache left for the caller to make again, when the changes since then are no longer all
// kept, or when one would move paths or type names the cache gave before (a node gone with
// children of its own, a type definition changed).
bool update_node_cache(NodeCache& cache,
                       const std::unordered_map<opc_core::NodeId, opc_engine::TreeNode, opc_core::NodeIdHasher>& tree,
                       const opc_engine::TreeChanges& changes, std::uint64_t since, std::uint64_t revision);

// The tree's paths, with the paths in `learned` of nodes the tree has none for.
const node::BrowsePathIndex& joined_paths(JoinedPaths& kept, const std::shared_ptr<const NodeCache>& tree,
                                          const node::LearnedPaths* learned);

// The opened nodes: (connection key, NodeId index text).
using ExpandedNodes = std::set<std::pair<std::string, std::string>>;

inline const opc_core::NodeId kObjectsFolder{0, std::uint32_t{85}};

// The icon of a node by its class and type definition.
char32_t class_icon(const CachedNode* n);

struct TreeRow {
  opc_core::NodeId id;
  std::uint64_t depth = 0;
  bool repeated = false;  // already placed above or on its own path: shown, not opened again
};

// Depth-first pre-order from the Objects folder through the opened nodes. A node already on
// the open path or already placed is listed but not expanded again, so a server whose
// references loop still gives a finite list.
std::vector<TreeRow> tree_rows(const NodeCache& cache, std::string_view connection, const ExpandedNodes& expanded);

// How a tree row looks; `selected` is the NodeId text of the node tab in front of this
// connection, if any.
ExplorerRow tree_explorer_row(const NodeCache& cache, const TreeRow& r, bool opened,
                              const std::optional<std::string>& selected);

// White space removed at both ends.
std::string_view trim(std::string_view s);

// Lower case over ASCII and the common European scripts (Latin-1, Latin Extended-A, Greek,
// Cyrillic).
std::string fold_lower(std::string_view text);

inline constexpr std::size_t kSearchRowLimit = 300;

struct SearchResult {
  std::shared_ptr<const std::vector<opc_core::NodeId>> matches;  // at most kSearchRowLimit
  std::size_t count = 0;
};

// The nodes whose browse name, display name, NodeId text or expanded NodeId text contains the
// query, ordered by browse path, display name and NodeId text.
SearchResult search_nodes(const NodeCache& cache, std::span<const std::string> namespaces, std::string_view query);

// The secondary line above the results.
std::string search_line(const SearchResult& r, std::size_t cached_nodes);

ExplorerRow search_explorer_row(const NodeCache& cache, const opc_core::NodeId& id, std::string_view query,
                                const std::optional<std::string>& selected);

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
// The folded texts of the tree searched last: the section searches one connection's tree at a
// time, so one kept index serves every keystroke until the tree or its namespaces change.
struct SearchIndexCache {
  std::string connection;
  std::uint64_t generation = 0;
  std::size_t nodes = static_cast<std::size_t>(-1);
  const NodeCache* cache = nullptr;
  std::vector<std::string> namespaces;
  SearchIndex index;
  const SearchIndex& get(std::string_view connection, const NodeCache& cache, std::span<const std::string> ns);
};

// The walk's rows, kept while the browsed tree and the opened nodes stay the same; a folder
// whose children only grew at their end gets rows for the new ones where its own end, without
// a walk again.
struct TreeRowsCache {
  std::shared_ptr<const NodeCache> cache;
  std::uint64_t generation = 0;
  std::string connection;
  ExpandedNodes expanded;
  std::vector<TreeRow> rows;
  std::unordered_set<opc_core::NodeId, opc_core::NodeIdHasher> placed;
  // Each opened row that lists its children: where it is and where the rows below it end.
  struct Opened {
    std::size_t at = 0, end = 0;
  };
  std::unordered_map<opc_core::NodeId, Opened, opc_core::NodeIdHasher> opened;
  const std::vector<TreeRow>& get(const std::shared_ptr<const NodeCache>& of, std::string_view connection,
                                  const ExpandedNodes& expanded);
};

// The result of the last search, reused while its inputs stay the same.
struct SearchCache {
  std::string connection;
  std::uint64_t generation = 0;
  std::size_t namespaces = 0;
  std::string text;
  std::optional<SearchResult> result;
  SearchIndexCache index;
  const SearchResult& get(std::string_view connection, const NodeCache& cache, std::span<const std::string> ns,
                          std::string_view text);
};

// What the section keeps between frames, held by the shell's navigation state.
struct SpaceState;
// The search typed for this connection key, empty when none was.
std::string_view space_search(const SpaceState& s, std::string_view key);

struct SpaceState {
  std::string connection;  // the connection key the section browses
  // The search typed for each connection key: a query belongs to the address space it was
  // typed for and never carries over to another connection's.
  std::map<std::string, std::string, std::less<>> searches;
  std::string server_search;  // the Servers section's search text; lives as long as the window
  std::string server_menu_row;  // the tree row whose context menu is open
  ExpandedNodes expanded;
  // Browses sent and not yet answered, by (connection key, NodeId index text).
  struct PendingBrowse {
    opc_engine::RequestId request;
    std::chrono::steady_clock::time_point sent;
    // The session's tree it was sent in (ConnectionRecord::tree_started): a failure told after
    // that session ended is the session's, and the next one is asked again.
    std::uint64_t tree = 0;
    // Since when the connection was up when it was sent (ConnectionRecord::since), if it was: a
    // failure told once it has been down since is the loss's, though the same session is back.
    std::optional<std::chrono::steady_clock::time_point> up_since;
  };
  std::map<std::pair<std::string, std::string>, PendingBrowse> pending;
  // Folders whose Browse was cut off with their connection: asked again once it is back, whether
  // the server re-activated the session (its tree kept, nothing else asked again) or made one anew.
  ExpandedNodes cut_off;
  // By connection key, the session's tree its open folders were last browsed in: ConnId and
  // ConnectionRecord::tree_started.
  std::map<std::string, std::pair<std::uint32_t, std::uint64_t>, std::less<>> browsed_trees;
  // Node caches by connection key, rebuilt when the engine's tree of the connection changes.
  struct CacheEntry {
    // Brought up to the tree in place (update_node_cache); whoever keeps what they made of it
    // compares its generation too.
    std::shared_ptr<NodeCache> cache = std::make_shared<NodeCache>();
    std::uint32_t conn = 0;
    std::uint64_t revision = 0;
    std::uint64_t tree_started = 0;  // the tree it copies (ConnectionRecord::tree_started)
    std::vector<std::string> namespaces;
    std::chrono::steady_clock::time_point next_copy{};  // not made again before this
  };
  // A copy of the tree that takes this long is not made again on every change of the tree.
  static constexpr std::chrono::milliseconds kSlowCopy{8};
  std::map<std::string, CacheEntry, std::less<>> caches;
  SearchCache search_cache;
  TreeRowsCache tree_rows;
  // The command palette's search of the browsed trees: the query its node entries were found for,
  // the palette's own entries before them, and one kept index per connection key.
  struct PaletteSearch {
    std::optional<std::string> query;
    std::size_t base = 0;
    std::uint64_t trees = 0;
    std::map<std::string, SearchIndexCache, std::less<>> indexes;
  };
  PaletteSearch palette;
};

}  // namespace lumvar::app::shell::explore
