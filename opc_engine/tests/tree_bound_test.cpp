// A connection's tree holds what the latest Browse of each folder brought, within its bound: the
// nodes held are counted in the record itself.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tree.hpp"

namespace opc_engine::detail::tree_bound_test {
namespace {

NodeId id(const std::string& name) { return NodeId{2, name}; }

TreeNode node(const std::string& name) {
  TreeNode n;
  n.node_id = id(name);
  n.browse_name = opc_core::QualifiedName{2, name};
  return n;
}

std::vector<TreeNode> nodes(const std::string& prefix, std::size_t first, std::size_t count) {
  std::vector<TreeNode> out;
  for (std::size_t i = first; i < first + count; ++i) out.push_back(node(fmt::format("{}{}", prefix, i)));
  return out;
}

// One Browse of `folder` whose answer came in `pages`.
void browse(ConnectionRecord& r, const std::string& folder, std::vector<std::vector<TreeNode>> pages) {
  ChildrenRefill refill(r, id(folder));
  for (auto& p : pages) {
    if (!refill.add_page(r, std::move(p))) break;
  }
  // In small steps, as a Browse lets other work run between them.
  while (refill.finish(r, 3)) {
  }
}

ConnectionRecord tree_with_root() {
  ConnectionRecord r;
  r.nodes.emplace(id("Root"), node("Root"));
  return r;
}

TEST(ClientMemoryBoundedByWhatArrives, TreeReplacesChildrenAndHoldsItsBound) {
  // A folder whose children change, browsed five times: the tree holds the current ones.
  {
    auto r = tree_with_root();
    for (std::size_t round = 0; round < 5; ++round) {
      browse(r, "Root", {nodes(fmt::format("R{}.", round), 0, 600), nodes(fmt::format("R{}.", round), 600, 400)});
      EXPECT_EQ(r.nodes.size(), 1001u) << "round " << round;
      EXPECT_EQ(r.nodes.at(id("Root")).children.size(), 1000u);
    }
    EXPECT_TRUE(r.nodes.contains(id("R4.999")));
    EXPECT_FALSE(r.nodes.contains(id("R3.0")));
  }
  // What was browsed below a child that goes, goes with it; below one that stays, it stays; a
  // node another folder lists too stays for that folder.
  {
    auto r = tree_with_root();
    browse(r, "Root", {{node("A"), node("B"), node("C")}});
    browse(r, "A", {{node("A1"), node("Shared")}});
    browse(r, "B", {{node("B1")}});
    browse(r, "B1", {{node("B11")}});
    browse(r, "C", {{node("Shared")}});
    browse(r, "Root", {{node("A"), node("C")}});
    for (const char* gone : {"B", "B1", "B11"}) EXPECT_FALSE(r.nodes.contains(id(gone))) << gone;
    for (const char* kept : {"Root", "A", "A1", "C", "Shared"}) EXPECT_TRUE(r.nodes.contains(id(kept))) << kept;
    EXPECT_EQ(r.nodes.at(id("A")).children.size(), 2u);
    browse(r, "A", {{node("A1")}});
    EXPECT_TRUE(r.nodes.contains(id("Shared")));  // C lists it still
    browse(r, "C", {{}});
    EXPECT_FALSE(r.nodes.contains(id("Shared")));
    EXPECT_EQ(r.nodes.size(), 4u);  // Root, A, A1, C
  }
  // Past the bound the folder keeps what fit, says it was cut, and the rest is not asked for.
  {
    auto r = tree_with_root();
    r.tree_node_limit = 2500;
    ChildrenRefill refill(r, id("Root"));
    std::size_t pages = 0;
    for (std::size_t first = 0; first < 1000000; first += 1000) {
      ++pages;
      if (!refill.add_page(r, nodes("Wide.", first, 1000))) break;
    }
    EXPECT_TRUE(r.nodes.at(id("Root")).children_partial);
    while (refill.finish(r, 1000)) {
    }
    EXPECT_EQ(pages, 3u);
    EXPECT_EQ(r.nodes.size(), 2500u);
    const auto& root = r.nodes.at(id("Root"));
    EXPECT_TRUE(root.children_cut);
    EXPECT_FALSE(root.children_partial);
    EXPECT_EQ(root.children.size(), 2499u);
    // The next Browse with fewer children holds them all and is no longer cut.
    browse(r, "Root", {nodes("Small.", 0, 10)});
    EXPECT_EQ(r.nodes.size(), 11u);
    EXPECT_FALSE(r.nodes.at(id("Root")).children_cut);
  }
  // A failed Browse keeps the children held before besides those that came.
  {
    auto r = tree_with_root();
    browse(r, "Root", {{node("A"), node("B")}});
    ChildrenRefill refill(r, id("Root"));
    refill.add_page(r, {node("B"), node("C")});
    // A step, then the rest at once, as a Browse cut off in its steps ends.
    EXPECT_TRUE(refill.abandon(r, 1));
    while (refill.abandon(r, SIZE_MAX)) {
    }
    EXPECT_EQ(r.nodes.at(id("Root")).children, (std::vector<NodeId>{id("B"), id("C"), id("A")}));
    EXPECT_EQ(r.nodes.size(), 4u);
    browse(r, "Root", {{node("C")}});
    EXPECT_EQ(r.nodes.size(), 2u);
  }
  // A folder let go while its own Browse still loads: what it held before goes with it, and the
  // rest of its answer brings nothing back.
  {
    auto r = tree_with_root();
    browse(r, "Root", {{node("A"), node("B")}});
    browse(r, "A", {{node("A1"), node("A2")}});
    ChildrenRefill refill(r, id("A"));
    while (refill.index_before(1)) {
    }
    EXPECT_TRUE(refill.add_page(r, {node("A1")}));
    browse(r, "Root", {{node("B")}});
    EXPECT_FALSE(refill.add_page(r, {node("A3")})) << "a page for a folder no longer held";
    while (refill.finish(r, 1)) {
    }
    EXPECT_EQ(r.nodes.size(), 2u) << "Root and B";
    EXPECT_FALSE(r.nodes.contains(id("A")));
    EXPECT_FALSE(r.nodes.contains(id("A2")));
  }
}

}  // namespace
}  // namespace opc_engine::detail::tree_bound_test
