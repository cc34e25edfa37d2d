#pragma once
// A connection's tree of browsed nodes: a Browse of a folder replaces the children it held, page
// by page as the answer's pages arrive, and a node no folder lists any more goes with what only
// it led to. What the tree holds stays within the record's bound; a folder whose children would
// pass it keeps those that fit and says it was cut.

#include <unordered_set>
#include <vector>

#include "opc_engine/shared.hpp"

namespace opc_engine::detail {

class ChildrenRefill {
 public:
  // The folder's children from now on are those the pages bring; until `finish` the ones it held
  // stay in the tree, so a child that comes again keeps what was browsed below it.
  ChildrenRefill(ConnectionRecord& r, NodeId folder);
  // One page of children, in the server's order. False once the tree is full: the folder is cut
  // and further pages would be left out too.
  bool add_page(ConnectionRecord& r, std::vector<TreeNode> page);
  // The Browse ended: the children held before that did not come again are let go.
  void finish(ConnectionRecord& r);
  // The Browse failed: the folder keeps the children it held besides those that came.
  void abandon(ConnectionRecord& r);

 private:
  TreeNode& folder(ConnectionRecord& r);

  NodeId folder_;
  std::unordered_set<NodeId, opc_core::NodeIdHasher> before_;
  std::unordered_set<NodeId, opc_core::NodeIdHasher> came_;
  std::vector<NodeId> before_order_;
  std::size_t before_came_ = 0;
};

// One folder no longer lists `node`: when none does, it leaves the tree with every node only it
// led to.
void release_tree_node(ConnectionRecord& r, const NodeId& node);

}  // namespace opc_engine::detail
