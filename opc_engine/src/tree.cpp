#include "tree.hpp"

#include <algorithm>

#include "requests.hpp"

namespace opc_engine::detail {

ChildrenRefill::ChildrenRefill(ConnectionRecord& r, NodeId folder_id) : folder_(std::move(folder_id)) {
  auto& f = folder(r);
  before_order_ = std::move(f.children);
  before_.insert(before_order_.begin(), before_order_.end());
  f.children.clear();
  f.children_partial = true;
  f.children_cut = false;
}

TreeNode& ChildrenRefill::folder(ConnectionRecord& r) {
  auto it = r.nodes.find(folder_);
  if (it == r.nodes.end()) {
    TreeNode n;
    n.node_id = folder_;
    it = r.nodes.emplace(folder_, std::move(n)).first;
  }
  return it->second;
}

bool ChildrenRefill::add_page(ConnectionRecord& r, std::vector<TreeNode> page) {
  std::vector<NodeId> ids;
  ids.reserve(page.size());
  bool full = false;
  for (auto& child : page) {
    if (!came_.insert(child.node_id).second) continue;  // listed twice (two reference types)
    const bool held = r.nodes.contains(child.node_id);
    // The children held before that have not come again are counted as gone already: they go at
    // the end, so a folder browsed again in a full tree gets their room.
    const std::size_t leaving = before_.size() - before_came_;
    if (!held && r.tree_node_limit != 0 && r.nodes.size() - std::min(leaving, r.nodes.size()) >= r.tree_node_limit) {
      came_.erase(child.node_id);
      full = true;
      break;
    }
    const NodeId id = child.node_id;
    upsert_tree_node(r.nodes, std::move(child));
    // A child the folder listed before is counted once already.
    if (!before_.contains(id)) ++r.nodes.at(id).parents;
    else ++before_came_;
    ids.push_back(id);
  }
  auto& f = folder(r);
  f.children.insert(f.children.end(), ids.begin(), ids.end());
  if (full) f.children_cut = true;
  return !full;
}

void ChildrenRefill::finish(ConnectionRecord& r) {
  auto& f = folder(r);
  f.children_partial = false;
  f.children_loaded = true;
  for (const auto& id : before_order_) {
    if (!came_.contains(id)) release_tree_node(r, id);
  }
  before_.clear();
  before_order_.clear();
}

void ChildrenRefill::abandon(ConnectionRecord& r) {
  auto& f = folder(r);
  f.children_partial = false;
  for (const auto& id : before_order_) {
    if (!came_.contains(id)) f.children.push_back(id);
  }
  before_.clear();
  before_order_.clear();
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
  }
}

}  // namespace opc_engine::detail
