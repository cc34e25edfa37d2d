#include "lumvar/app/shell/explorer/address_space.hpp"
#include "lumvar/app/shell/explorer/space_caches.hpp"
#include "lumvar/app/shell/glyph.hpp"

#include <algorithm>
#include <deque>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/node/value_text.hpp"
#include "lumvar/app/shell/tree_walks.hpp"
#include "opc_core/node_id_text.hpp"
#include "tarnwick/types/utf8.hpp"

namespace lumvar::app::shell::explore {

namespace {

using opc_core::NodeId;

// Type definitions a tree names before (or without) browsing the types folder.
std::optional<std::string_view> known_type_name(const NodeId& id) {
  const auto* n = std::get_if<std::uint32_t>(&id.identifier);
  if (id.namespace_index != 0 || !n) return std::nullopt;
  switch (*n) {
    case 58: return "BaseObjectType";
    case 61: return "FolderType";
    case 62: return "BaseVariableType";
    case 63: return "BaseDataVariableType";
    case 68: return "PropertyType";
    case 76: return "DataTypeEncodingType";
    case 2004: return "ServerType";
    case 2013: return "ServerCapabilitiesType";
    case 2020: return "ServerDiagnosticsType";
    case 2138: return "ServerStatusType";
    case 3051: return "BuildInfoType";
    case 11564: return "OperationLimitsType";
    default: return std::nullopt;
  }
}

std::string text_of(const opc_core::LocalizedText& t) { return t.text.value_or(""); }

// A code point's UTF-8 bytes, as the glyph texts are made.
void append_utf8(std::string& out, char32_t c) { out += glyph(c); }

char32_t lower_code_point(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  return c;
}

}  // namespace

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

node::BrowsePathIndex NodeCache::paths() const {
  node::BrowsePathIndex out;
  count_tree_walk(nodes.size());
  for (const auto& [id, n] : nodes) {
    if (n.path) out.emplace(id, *n.path);
  }
  return out;
}

const node::BrowsePathIndex& NodeCache::path_index() const {
  if (!path_index_) path_index_ = std::make_shared<node::BrowsePathIndex>(paths());
  return *path_index_;
}

const std::vector<std::size_t>& NodeCache::namespace_counts() const {
  if (!namespace_counts_) {
    count_tree_walk(nodes.size());
    std::vector<std::size_t> counts;
    for (const auto& [id, n] : nodes) {
      if (id.namespace_index >= counts.size()) counts.resize(id.namespace_index + 1u, 0);
      ++counts[id.namespace_index];
    }
    namespace_counts_ = std::move(counts);
  }
  return *namespace_counts_;
}

const std::vector<NodeCache::MethodOf>& NodeCache::methods() const {
  if (methods_) return *methods_;
  // The node class index of a Method: one plus the bit number of its class mask value 4.
  constexpr std::uint8_t kMethodClass = 3;
  std::vector<MethodOf> pairs;
  std::unordered_set<NodeId, opc_core::NodeIdHasher> taken;
  count_tree_walk(order.size());
  // The walk follows the order of meeting nodes, so the object a method is paired with does not
  // depend on the hash map.
  for (const auto& parent_id : order) {
    const CachedNode* parent = find(parent_id);
    if (!parent) continue;
    for (const auto& child_id : parent->children) {
      const CachedNode* child = find(child_id);
      if (!child || child->node_class != kMethodClass || !taken.insert(child_id).second) continue;
      pairs.push_back({parent_id, child_id, node::node_id_index_text(parent_id), node::node_id_index_text(child_id)});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const MethodOf& a, const MethodOf& b) {
    return std::tie(a.object_text, a.method_text) < std::tie(b.object_text, b.method_text);
  });
  methods_ = std::move(pairs);
  return *methods_;
}

const node::BrowsePathIndex& joined_paths(JoinedPaths& kept, const std::shared_ptr<const NodeCache>& tree,
                                          const node::LearnedPaths* learned) {
  std::size_t known = 0;
  if (learned) {
    for (const auto& [node, p] : learned->nodes) known += p.state == node::LearnedPath::State::Known ? 1 : 0;
  }
  if (known == 0) return tree->path_index();
  if (kept.tree != tree || kept.generation != tree->generation || kept.learned != learned || kept.learned_known != known) {
    kept.index = tree->path_index();
    learned->add_known_to(kept.index);
    kept.tree = tree;
    kept.generation = tree->generation;
    kept.learned = learned;
    kept.learned_known = known;
  }
  return kept.index;
}

using Tree = std::unordered_map<NodeId, opc_engine::TreeNode, opc_core::NodeIdHasher>;

namespace {

// A node's own fields as the cache holds them, all but its children and its path.
void take_fields(CachedNode& n, const Tree& tree, const opc_engine::TreeNode& t) {
  n.label = text_of(t.display_name);
  n.browse_name = t.browse_name.name.value_or("");
  n.node_class = static_cast<std::uint8_t>(t.node_class);
  n.type_definition.clear();
  if (t.type_definition) {
    if (const auto tt = tree.find(*t.type_definition); tt != tree.end() && tt->second.browse_name.name) {
      n.type_definition = *tt->second.browse_name.name;
    } else if (auto k = known_type_name(*t.type_definition)) {
      n.type_definition = std::string(*k);
    }
  }
  n.children_loaded = t.children_loaded;
  n.children_partial = t.children_partial;
  n.children_cut = t.children_cut;
}

}  // namespace

NodeCache node_cache_from_tree(const Tree& tree, std::uint64_t generation) {
  NodeCache cache;
  cache.generation = generation;
  cache.shape = generation;
  count_tree_walk(tree.size());
  // The order of first appearance from the Objects folder keeps the cache's order stable
  // from frame to frame; nodes not reached that way follow in the map's order.
  std::deque<NodeId> queue;
  std::unordered_set<NodeId, opc_core::NodeIdHasher> seen;
  auto add = [&](const NodeId& id, std::optional<node::BrowsePath> path) {
    const auto it = tree.find(id);
    if (it == tree.end() || !seen.insert(id).second) return;
    const auto& t = it->second;
    CachedNode n;
    take_fields(n, tree, t);
    n.path = std::move(path);
    n.children = t.children;
    cache.nodes.emplace(id, std::move(n));
    cache.order.push_back(id);
    queue.push_back(id);
  };
  add(kObjectsFolder, node::BrowsePath{});
  while (!queue.empty()) {
    const NodeId id = queue.front();
    queue.pop_front();
    const CachedNode& parent = cache.nodes.at(id);
    const auto base = parent.path;
    const auto children = parent.children;
    for (const auto& c : children) {
      std::optional<node::BrowsePath> path;
      if (base) {
        const auto it = tree.find(c);
        path = *base;
        if (it != tree.end()) path->push_back(it->second.browse_name);
      }
      add(c, std::move(path));
    }
  }
  for (const auto& [id, t] : tree) add(id, std::nullopt);
  return cache;
}

bool update_node_cache(NodeCache& cache, const Tree& tree, const opc_engine::TreeChanges& changes, std::uint64_t since,
                       std::uint64_t revision) {
  const auto span = changes.since(since);
  if (!span) return false;
  // Each node changed once, in the order of its first change; a reset anywhere among its changes
  // makes it one.
  std::vector<NodeId> touched;
  std::unordered_map<NodeId, bool, opc_core::NodeIdHasher> reset;
  for (auto c = span->first; c != span->second; ++c) {
    const auto [it, first] = reset.try_emplace(c->node, c->reset);
    if (first) touched.push_back(c->node);
    else it->second = it->second || c->reset;
  }
  count_tree_walk(touched.size());
  // The copy of a wide tree takes a table as large as the engine's (made for the tree's bound)
  // while that is cheap: grown by doublings it was rehashed among a folder's pages, a frame of
  // some 100 ms at 100,000 nodes.
  constexpr std::size_t kWideTree = 4096;
  if (tree.size() >= kWideTree && cache.nodes.bucket_count() < tree.bucket_count()) {
    cache.nodes.reserve(static_cast<std::size_t>(static_cast<float>(tree.bucket_count()) * tree.max_load_factor()));
  }
  constexpr std::uint8_t kMethodClass = 3;
  const auto is_type = [](const opc_engine::TreeNode& t) {
    return t.node_class == opc_engine::NodeClassKind::ObjectType || t.node_class == opc_engine::NodeClassKind::VariableType;
  };
  auto counts = [&]() -> std::vector<std::size_t>* { return cache.namespace_counts_ ? &*cache.namespace_counts_ : nullptr; };
  bool shape = false;
  bool order_stale = false;
  // The folders whose children were listed anew from an index on: their new children take their paths.
  std::vector<std::pair<NodeId, std::size_t>> listed;
  for (const auto& id : touched) {
    const auto t = tree.find(id);
    auto k = cache.nodes.find(id);
    if (t == tree.end()) {
      if (k == cache.nodes.end()) continue;
      // What only it led to went with it, and paths through it would be left behind.
      if (!k->second.children.empty()) return false;
      if (k->second.node_class == kMethodClass) cache.methods_.reset();
      if (auto* n = counts(); n && id.namespace_index < n->size()) --(*n)[id.namespace_index];
      if (cache.path_index_) cache.path_index_->erase(id);
      cache.nodes.erase(k);
      order_stale = true;
      shape = true;
      continue;
    }
    const opc_engine::TreeNode& tn = t->second;
    // Other nodes name a type by its browse name.
    if (is_type(tn)) return false;
    if (k == cache.nodes.end()) {
      CachedNode n;
      take_fields(n, tree, tn);
      n.children = tn.children;
      // Every path begins at the Objects folder, the first node of a connection's first Browse.
      if (id == kObjectsFolder) {
        n.path = node::BrowsePath{};
        if (cache.path_index_) (*cache.path_index_)[id] = node::BrowsePath{};
      }
      if (n.node_class == kMethodClass) cache.methods_.reset();
      if (auto* c = counts()) {
        if (id.namespace_index >= c->size()) c->resize(id.namespace_index + 1u, 0);
        ++(*c)[id.namespace_index];
      }
      if (!n.children.empty()) {
        shape = true;
        listed.emplace_back(id, 0);
      }
      cache.nodes.emplace(id, std::move(n));
      cache.order.push_back(id);
      continue;
    }
    CachedNode& n = k->second;
    if (tn.browse_name.name.value_or("") != n.browse_name && !n.children.empty()) return false;
    const bool was_method = n.node_class == kMethodClass;
    take_fields(n, tree, tn);
    if (was_method != (n.node_class == kMethodClass)) cache.methods_.reset();
    // A reset seen before (changes made under the revision the cache was made at come again)
    // finds the children the cache holds at the head of the folder's: they only grew since.
    const bool grown = tn.children.size() >= n.children.size() &&
                       (!reset.at(id) || std::equal(n.children.begin(), n.children.end(), tn.children.begin()));
    if (!grown && reset.at(id)) {
      n.children = tn.children;
      cache.methods_.reset();
      shape = true;
      listed.emplace_back(id, 0);
    } else if (grown && tn.children.size() > n.children.size()) {
      const std::size_t from = n.children.size();
      n.children.insert(n.children.end(), tn.children.begin() + static_cast<std::ptrdiff_t>(from), tn.children.end());
      // A method listed by one more object may pair with it.
      for (std::size_t i = from; i < n.children.size(); ++i) {
        const CachedNode* c = cache.find(n.children[i]);
        if (c && c->node_class == kMethodClass) cache.methods_.reset();
      }
      cache.appended.push_back({revision, id, from});
      listed.emplace_back(id, from);
    } else if (tn.children.size() < n.children.size()) {
      return false;  // not a change the engine notes without a reset
    }
  }
  // A node reached through a folder for the first time takes its path from there, and so does
  // what was browsed below it.
  std::vector<std::pair<NodeId, std::size_t>> pending = std::move(listed);
  while (!pending.empty()) {
    const auto [folder_id, from] = pending.back();
    pending.pop_back();
    const CachedNode* folder = cache.find(folder_id);
    if (!folder || !folder->path) continue;
    for (std::size_t i = from; i < folder->children.size(); ++i) {
      const NodeId& c = folder->children[i];
      const auto child = cache.nodes.find(c);
      const auto named = tree.find(c);
      if (child == cache.nodes.end() || child->second.path || named == tree.end()) continue;
      auto path = *folder->path;
      path.push_back(named->second.browse_name);
      if (cache.path_index_) (*cache.path_index_)[c] = path;
      child->second.path = std::move(path);
      if (!child->second.children.empty()) pending.emplace_back(c, 0);
    }
  }
  if (order_stale) {
    count_tree_walk(cache.order.size());
    std::erase_if(cache.order, [&](const NodeId& id) { return !cache.nodes.contains(id); });
  }
  cache.generation = revision;
  // The rows are walked again after a change of shape, and by those that last looked before
  // the growths still kept.
  constexpr std::size_t kAppendedKept = 1024;
  if (shape) {
    cache.shape = revision;
    cache.appended.clear();
  } else if (cache.appended.size() > kAppendedKept) {
    const auto gone = cache.appended.begin() + static_cast<std::ptrdiff_t>(kAppendedKept / 2);
    cache.appended_from = std::prev(gone)->generation;
    cache.appended.erase(cache.appended.begin(), gone);
  }
  return true;
}

char32_t class_icon(const CachedNode* n) {
  if (!n) return 0xE061;
  switch (n->node_class) {
    case 0: return 0xE061;
    case 1: return n->type_definition == "FolderType" ? 0xE0D7 : 0xE061;
    case 2: return 0xE17F;
    case 3: return 0xE22D;
    case 4: case 5: case 6: return 0xE529;
    case 7: return 0xE36A;
    case kClassUnknown: return 0xE061;
    default: return 0xE0BA;
  }
}

namespace {

// The walk, with the nodes it placed and the rows of the opened nodes it went into.
std::vector<TreeRow> walk_rows(const NodeCache& cache, std::string_view connection, const ExpandedNodes& expanded,
                               std::unordered_set<NodeId, opc_core::NodeIdHasher>& placed,
                               std::unordered_map<NodeId, TreeRowsCache::Opened, opc_core::NodeIdHasher>* opened) {
  std::vector<TreeRow> rows;
  // A node's ancestors are always placed before it, so the placed set also covers the open
  // path: a reference back to an ancestor or to a node listed elsewhere ends there.
  struct Entry {
    NodeId id;
    std::uint64_t depth;
  };
  std::vector<Entry> stack{{kObjectsFolder, 0}};
  placed.clear();
  placed.reserve(cache.nodes.size() + 1);
  const std::string conn(connection);
  // The opened rows whose rows below have not ended yet.
  std::vector<std::pair<NodeId, std::uint64_t>> open;
  auto close_to = [&](std::uint64_t depth) {
    while (!open.empty() && open.back().second >= depth) {
      if (opened) (*opened)[open.back().first].end = rows.size();
      open.pop_back();
    }
  };
  while (!stack.empty()) {
    Entry e = std::move(stack.back());
    stack.pop_back();
    close_to(e.depth);
    const bool repeated = !placed.insert(e.id).second;
    rows.push_back({e.id, e.depth, repeated});
    count_tree_walk(1);
    if (repeated) continue;
    // Only a node with known children can add rows; the text key is made for those alone.
    const CachedNode* n = cache.find(e.id);
    if (!n || n->children.empty()) continue;
    if (!expanded.contains({conn, node::node_id_index_text(e.id)})) continue;
    if (opened) (*opened)[e.id].at = rows.size() - 1;
    open.emplace_back(e.id, e.depth);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back({*it, e.depth + 1});
  }
  close_to(0);
  return rows;
}

}  // namespace

std::vector<TreeRow> tree_rows(const NodeCache& cache, std::string_view connection, const ExpandedNodes& expanded) {
  std::unordered_set<NodeId, opc_core::NodeIdHasher> placed;
  return walk_rows(cache, connection, expanded, placed, nullptr);
}

namespace {

// The rows of the children the folders gained since the rows were walked, each where its
// folder's rows end; false when a walk is needed instead (a child placed already, or opened).
bool add_appended_rows(TreeRowsCache& kept, const NodeCache& cache, std::string_view conn) {
  if (cache.shape > kept.generation || cache.appended_from > kept.generation) return false;
  const std::string key(conn);
  for (const auto& a : cache.appended) {
    if (a.generation <= kept.generation) continue;
    const auto folder = kept.opened.find(a.folder);
    if (folder == kept.opened.end()) {
      // An opened folder that had no children to show when the rows were walked shows them now.
      if (kept.placed.contains(a.folder) && kept.expanded.contains({key, node::node_id_index_text(a.folder)})) return false;
      continue;
    }
    const CachedNode* n = cache.find(a.folder);
    if (!n) return false;
    if (kept.placed.bucket_count() < cache.nodes.bucket_count()) kept.placed.reserve(cache.nodes.bucket_count());
    const std::size_t at = folder->second.end;
    const std::uint64_t depth = kept.rows[folder->second.at].depth + 1;
    std::vector<TreeRow> added;
    for (std::size_t i = a.from; i < n->children.size(); ++i) {
      const NodeId& c = n->children[i];
      if (kept.placed.contains(c) || kept.expanded.contains({key, node::node_id_index_text(c)})) return false;
      added.push_back({c, depth, false});
    }
    for (const auto& r : added) kept.placed.insert(r.id);
    count_tree_walk(added.size());
    const std::size_t k = added.size();
    kept.rows.insert(kept.rows.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(added.begin()),
                     std::make_move_iterator(added.end()));
    for (auto& [id, o] : kept.opened) {
      if (o.at >= at) {
        o.at += k;
        o.end += k;
      } else if (o.end >= at) {
        o.end += k;
      }
    }
  }
  return true;
}

}  // namespace

const std::vector<TreeRow>& TreeRowsCache::get(const std::shared_ptr<const NodeCache>& of, std::string_view conn,
                                               const ExpandedNodes& opened_nodes) {
  // Comparing the opened nodes costs one pass over them, far less than a walk over the tree.
  if (cache != of || connection != conn || expanded != opened_nodes) {
    cache = of;
    connection = std::string(conn);
    expanded = opened_nodes;
  } else if (generation == of->generation || add_appended_rows(*this, *of, conn)) {
    generation = of->generation;
    return rows;
  }
  opened.clear();
  rows = walk_rows(*of, conn, opened_nodes, placed, &opened);
  generation = of->generation;
  return rows;
}

ExplorerRow tree_explorer_row(const NodeCache& cache, const TreeRow& r, bool opened,
                              const std::optional<std::string>& selected) {
  const CachedNode* n = cache.find(r.id);
  ExplorerRow row;
  row.lead = IconLead{class_icon(n)};
  row.indent = r.depth;
  if (n) {
    row.label = n->label;
  } else {
    row.label = r.id == kObjectsFolder ? "Objects" : "...";
  }
  if (n && !n->browse_name.empty() && n->browse_name != n->label) row.trailing.push_back({1, {}, n->browse_name, {}});
  if (opened && !r.repeated && n && n->children_partial) {
    row.trailing.push_back({0, {}, fmt::format("loading · {} so far", count_noun(n->children.size(), "child", "children")), {}});
  } else if (opened && !r.repeated && (!n || !n->children_loaded)) {
    row.trailing.push_back({0, {}, "loading", {}});
  } else if (n && n->children_cut) {
    // The tree holds what its bound lets it; the rest of the folder is not shown.
    row.trailing.push_back({0, {}, fmt::format("first {}: tree full", count_noun(n->children.size(), "child", "children")), {}});
  } else if (n && !n->type_definition.empty() && n->node_class != 2) {
    row.trailing.push_back({0, {}, n->type_definition, {}});
  }
  const bool leaf = n && (n->node_class == 2 || n->node_class == 3 || (n->children_loaded && n->children.empty()));
  row.expander = leaf || r.repeated ? 2 : (opened ? 1 : 0);
  row.selected = selected && *selected == node::node_id_index_text(r.id);
  return row;
}

std::string fold_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto step = tarnwick_types::utf8_step(s, i);
    if (step.ok()) append_utf8(out, lower_code_point(step.code_point));
    else out.append(s.substr(i, step.length));  // not UTF-8: kept as it is
    i += step.length;
  }
  return out;
}

SearchIndex search_index(const NodeCache& cache, std::span<const std::string> namespaces) {
  SearchIndex index;
  index.entries.reserve(cache.order.size());
  struct Key {
    std::string path, name, id_text;
  };
  std::vector<Key> keys;
  keys.reserve(cache.order.size());
  auto put = [&](std::string_view text) {
    index.texts += fold_lower(text);
    index.texts += '\0';
  };
  for (const auto& id : cache.order) {
    const CachedNode& n = cache.nodes.at(id);
    SearchIndex::Entry e{id, index.texts.size(), 0, 0};
    put(n.browse_name);
    put(n.label);
    put(node::node_id_index_text(id));
    if (auto x = opc_core::node_id_to_expanded(namespaces, id)) put(opc_core::fmt_expanded_node_id_text(*x));
    e.end = index.texts.size();
    index.entries.push_back(std::move(e));
    keys.push_back({n.path ? opc_core::browse_path_text(*n.path) : std::string(), n.label, opc_core::fmt_node_id_text(id)});
  }
  std::vector<std::uint32_t> order(keys.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::tie(keys[a].path, keys[a].name, keys[a].id_text) < std::tie(keys[b].path, keys[b].name, keys[b].id_text);
  });
  for (std::uint32_t r = 0; r < order.size(); ++r) index.entries[order[r]].rank = r;
  return index;
}

namespace {

// The needle within one of the node's texts, never across the NUL that ends each text.
bool any_text_contains(std::string_view texts, std::string_view needle) {
  if (needle.empty()) return true;
  std::size_t at = 0;
  while ((at = texts.find(needle, at)) != std::string_view::npos) {
    if (texts.substr(at, needle.size()).find('\0') == std::string_view::npos) return true;
    ++at;
  }
  return false;
}

}  // namespace

SearchResult search_nodes(const SearchIndex& index, std::string_view query) {
  const std::string needle = fold_lower(query);
  const std::string_view all(index.texts);
  std::vector<const SearchIndex::Entry*> matches;
  for (const auto& e : index.entries) {
    if (any_text_contains(all.substr(e.begin, e.end - e.begin), needle)) matches.push_back(&e);
  }
  const std::size_t shown = std::min(matches.size(), kSearchRowLimit);
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(shown), matches.end(),
                    [](const SearchIndex::Entry* a, const SearchIndex::Entry* b) { return a->rank < b->rank; });
  auto ids = std::make_shared<std::vector<NodeId>>();
  ids->reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) ids->push_back(matches[i]->id);
  return {std::move(ids), matches.size()};
}

SearchResult search_nodes(const NodeCache& cache, std::span<const std::string> namespaces, std::string_view query) {
  return search_nodes(search_index(cache, namespaces), query);
}

std::string search_line(const SearchResult& r, std::size_t cached_nodes) {
  if (r.count == 0) {
    return fmt::format("No browsed node matches. {} nodes are browsed; expand folders to browse more.", cached_nodes);
  }
  if (r.count <= kSearchRowLimit) return fmt::format("{} matches", r.count);
  return fmt::format("{} matches, the first {} shown", r.count, kSearchRowLimit);
}

ExplorerRow search_explorer_row(const NodeCache& cache, const NodeId& id, std::string_view query,
                                const std::optional<std::string>& selected) {
  const CachedNode* n = cache.find(id);
  ExplorerRow row;
  row.lead = IconLead{class_icon(n)};
  row.label = n ? n->label : std::string("...");
  if (n && !n->browse_name.empty() && n->browse_name != n->label) row.trailing.push_back({1, {}, n->browse_name, {}});
  if (n && n->path && n->path->size() >= 2) {
    row.trailing.push_back({0, {}, (*n->path)[n->path->size() - 2].name.value_or(""), {}});
  }
  row.query = fold_lower(query);
  row.expander = 2;
  row.selected = selected && *selected == node::node_id_index_text(id);
  return row;
}

const SearchIndex& SearchIndexCache::get(std::string_view conn, const NodeCache& of, std::span<const std::string> ns) {
  if (cache != &of || nodes != of.nodes.size() || generation != of.generation || connection != conn ||
      !std::equal(namespaces.begin(), namespaces.end(), ns.begin(), ns.end())) {
    connection = std::string(conn);
    generation = of.generation;
    nodes = of.nodes.size();
    cache = &of;
    namespaces.assign(ns.begin(), ns.end());
    index = search_index(of, ns);
  }
  return index;
}

const SearchResult& SearchCache::get(std::string_view conn, const NodeCache& cache, std::span<const std::string> ns,
                                     std::string_view t) {
  if (!result || connection != conn || generation != cache.generation || namespaces != ns.size() || text != t) {
    connection = std::string(conn);
    generation = cache.generation;
    namespaces = ns.size();
    text = std::string(t);
    result = search_nodes(index.get(conn, cache, ns), trim(t));
  }
  return *result;
}

}  // namespace lumvar::app::shell::explore
