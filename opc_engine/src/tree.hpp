#pragma once
// A connection's tree of browsed nodes: a Browse of a folder replaces the children it held, page
// by page as the answer's pages arrive, and a node no folder lists any more goes with what only
// it led to. What the tree holds stays within the record's bound; a folder whose children would
// pass it keeps those that fit and says it was cut.

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "opc_engine/shared.hpp"

namespace opc_engine::detail {

// One refill of one folder; a folder has at most one at a time (the caller sees to it). Each
// step is short and runs under the engine's lock, so that a folder of 200,000 children leaves
// room for other work between its steps.
class ChildrenRefill {
 public:
  // The folder's children from now on are those the pages bring; until `finish` the ones it held
  // stay in the tree, so a child that comes again keeps what was browsed below it.
  ChildrenRefill(ConnectionRecord& r, NodeId folder);
  // Learns up to `most` of the children held before; true while some are left. Touches no
  // record: it runs outside the lock, every part before the first page.
  bool index_before(std::size_t most);
  // A page of children made ready for the tree outside the lock: its nodes made, those listed
  // twice left out. Touches no record.
  struct Page {
    std::vector<NodeId> order;
    std::unordered_map<NodeId, TreeNode, opc_core::NodeIdHasher> made;
    // How many of `order` are in the tree (or given up) so far.
    std::size_t entered = 0;
  };
  Page prepare(std::vector<TreeNode> page);
  // One page of children, in the server's order. False once no more are wanted: the tree is full
  // (the folder is cut) or the folder itself left the tree. What is left of `page` is the
  // caller's to let go, outside the lock.
  bool add_page(ConnectionRecord& r, Page& page);
  // The next `most` children of `page` at most, so that a page enters the tree in parts, each a
  // step under the lock of its own. False as `add_page`; the page is entered once `page.entered`
  // reaches its size.
  bool add_part(ConnectionRecord& r, Page& page, std::size_t most);
  // `prepare` and `add_page` in one.
  bool add_page(ConnectionRecord& r, std::vector<TreeNode> page);
  // The Browse ended: the children held before that did not come again are let go, up to `most`
  // of them a call; true while some are left.
  bool finish(ConnectionRecord& r, std::size_t most);
  // The Browse failed: the folder keeps the children it held besides those that came, up to
  // `most` of them put back a call; true while some are left.
  bool abandon(ConnectionRecord& r, std::size_t most);

 private:
  // The folder, unless it left the tree since the refill began (or the tree began anew): a
  // folder let go lists only what came, so the children held before that did not come yet are
  // let go here.
  TreeNode* folder(ConnectionRecord& r);

  // Another tree than the one the refill began in: a new session's, that it must not touch.
  bool other_tree(const ConnectionRecord& r) const { return r.tree_started != tree_; }

  NodeId folder_;
  std::uint64_t tree_ = 0;
  bool gone_ = false;
  std::unordered_set<NodeId, opc_core::NodeIdHasher> before_;
  std::unordered_set<NodeId, opc_core::NodeIdHasher> came_;
  std::vector<NodeId> before_order_;
  std::size_t indexed_ = 0;
  std::size_t before_came_ = 0;
  // How far `finish` got through `before_order_`.
  std::size_t released_ = 0;
};

// One folder no longer lists `node`: when none does, it leaves the tree with every node only it
// led to.
void release_tree_node(ConnectionRecord& r, const NodeId& node);

}  // namespace opc_engine::detail
