#include "tree.hpp"

#include <algorithm>

#include "requests.hpp"

namespace opc_engine::detail {

ChildrenRefill::ChildrenRefill(ConnectionRecord& r, NodeId folder_id)
    : folder_(std::move(folder_id)), tree_(r.tree_started) {
  auto it = r.nodes.find(folder_);
  if (it == r.nodes.end()) {
    TreeNode n;
    n.node_id = folder_;
    it = r.nodes.emplace(folder_, std::move(n)).first;
  }
  auto& f = it->second;
  before_order_ = std::move(f.children);
  f.children.clear();
  // The tree holds the old children and the new ones side by side until `finish`: without a
  // bound it grows to that here, in a step of its own, rather than by doublings among the pages.
  if (r.tree_node_limit == 0) {
    const auto room = r.nodes.size() + before_order_.size();
    if (room > r.nodes.bucket_count() * r.nodes.max_load_factor()) r.nodes.reserve(room);
  }
  f.children_partial = true;
  f.children_cut = false;
  r.note_tree_change(folder_, true);
}

bool ChildrenRefill::index_before(std::size_t most) {
  const auto last = indexed_ + std::min(most, before_order_.size() - indexed_);
  if (before_.empty()) before_.reserve(before_order_.size());
  for (; indexed_ < last; ++indexed_) before_.insert(before_order_[indexed_]);
  return indexed_ < before_order_.size();
}

TreeNode* ChildrenRefill::folder(ConnectionRecord& r) {
  if (gone_) return nullptr;
  if (other_tree(r)) {
    gone_ = true;
    return nullptr;
  }
  auto it = r.nodes.find(folder_);
  if (it == r.nodes.end()) {
    gone_ = true;
    return nullptr;
  }
  return &it->second;
}

namespace {

// A tree this large is taken for one that grows to its bound: its table is made as large as it
// can get (old children and new side by side, each up to the bound) while that is cheap. Grown
// by doublings it was rehashed at 170,000 and 350,000 nodes, each holding the engine's lock
// 70-110 ms.
constexpr std::size_t kWideTree = 4096;

void grow_early(ConnectionRecord& r) {
  if (r.tree_node_limit == 0 || r.nodes.size() < kWideTree) return;
  const std::size_t most = 2 * r.tree_node_limit + kWideTree;
  if (r.nodes.bucket_count() * r.nodes.max_load_factor() < most) r.nodes.reserve(most);
}

}  // namespace

ChildrenRefill::Page ChildrenRefill::prepare(std::vector<TreeNode> page) {
  index_before(before_order_.size());
  Page out;
  out.order.reserve(page.size());
  out.made.reserve(page.size());
  for (auto& child : page) {
    if (!came_.insert(child.node_id).second) continue;  // listed twice (two reference types)
    out.order.push_back(child.node_id);
    auto key = child.node_id;
    out.made.emplace(std::move(key), std::move(child));
  }
  return out;
}

bool ChildrenRefill::add_page(ConnectionRecord& r, Page& page) { return add_part(r, page, page.order.size()); }

bool ChildrenRefill::add_part(ConnectionRecord& r, Page& page, std::size_t most) {
  const auto first = page.entered;
  const auto last = first + std::min(most, page.order.size() - first);
  if (!folder(r)) {
    for (auto j = first; j < page.order.size(); ++j) came_.erase(page.order[j]);
    page.entered = page.order.size();
    return false;
  }
  grow_early(r);
  std::vector<NodeId> ids;
  ids.reserve(last - first);
  bool full = false;
  for (auto i = first; i < last; ++i) {
    const auto& id = page.order[i];
    auto held = r.nodes.find(id);
    // The children held before that have not come again are counted as gone already: they go at
    // the end, so a folder browsed again in a full tree gets their room.
    const std::size_t leaving = before_.size() - before_came_;
    if (held == r.nodes.end() && r.tree_node_limit != 0 &&
        r.nodes.size() - std::min(leaving, r.nodes.size()) >= r.tree_node_limit) {
      for (auto j = i; j < page.order.size(); ++j) came_.erase(page.order[j]);
      full = true;
      break;
    }
    if (held == r.nodes.end()) {
      // Made outside the lock: only linked in here.
      held = r.nodes.insert(page.made.extract(id)).position;
      r.note_tree_change(id, true);
    } else {
      auto& child = page.made.at(id);
      held->second.browse_name = std::move(child.browse_name);
      held->second.display_name = std::move(child.display_name);
      held->second.node_class = child.node_class;
      if (child.type_definition) held->second.type_definition = std::move(child.type_definition);
      r.note_tree_change(id, false);
    }
    // A child the folder listed before is counted once already.
    if (!before_.contains(id)) ++held->second.parents;
    else ++before_came_;
    ids.push_back(id);
  }
  page.entered = full ? page.order.size() : last;
  // The folder is looked up again: a page's inserts leave it where it is, but cheaply sure.
  auto& f = *folder(r);
  f.children.insert(f.children.end(), ids.begin(), ids.end());
  if (full) f.children_cut = true;
  r.note_tree_change(folder_, false);
  return !full;
}

bool ChildrenRefill::add_page(ConnectionRecord& r, std::vector<TreeNode> page) {
  auto ready = prepare(std::move(page));
  return add_page(r, ready);
}

bool ChildrenRefill::finish(ConnectionRecord& r, std::size_t most) {
  // What it held before went with the tree it was in; the nodes of these ids are the new tree's.
  if (other_tree(r)) return false;
  if (released_ == 0) {
    if (auto* f = folder(r)) {
      f->children_partial = false;
      f->children_loaded = true;
      r.note_tree_change(folder_, false);
    }
  }
  const auto last = released_ + std::min(most, before_order_.size() - released_);
  for (; released_ < last; ++released_) {
    const auto& id = before_order_[released_];
    if (!came_.contains(id)) release_tree_node(r, id);
  }
  return released_ < before_order_.size();
}

bool ChildrenRefill::abandon(ConnectionRecord& r, std::size_t most) {
  if (other_tree(r)) return false;
  const auto last = released_ + std::min(most, before_order_.size() - released_);
  bool kept = false;
  for (; released_ < last; ++released_) {
    const auto& id = before_order_[released_];
    if (came_.contains(id)) continue;
    // Looked up for each: a child let go may take the folder with it, through a loop.
    if (auto it = r.nodes.find(folder_); it != r.nodes.end()) {
      it->second.children.push_back(id);
      kept = true;
    } else {
      release_tree_node(r, id);
    }
  }
  const bool more = released_ < before_order_.size();
  if (auto it = r.nodes.find(folder_); it != r.nodes.end() && (kept || !more)) {
    if (!more) it->second.children_partial = false;
    // Noted once a step, not once a child kept: that would fill the changes kept with this folder alone.
    r.note_tree_change(folder_, false);
  }
  return more;
}

void release_tree_node(ConnectionRecord& r, const NodeId& node) {
  // A node's own children are released when it goes: a stack, not recursion, for a deep tree.
  std::vector<NodeId> pending{node};
  while (!pending.empty()) {
    const NodeId id = std::move(pending.back());
    pending.pop_back();
    auto it = r.nodes.find(id);
    if (it == r.nodes.end()) continue;
    if (it->second.parents > 1) {
      --it->second.parents;
      continue;
    }
    pending.insert(pending.end(), it->second.children.begin(), it->second.children.end());
    r.nodes.erase(it);
    r.note_tree_change(id, true);
  }
}

}  // namespace opc_engine::detail
