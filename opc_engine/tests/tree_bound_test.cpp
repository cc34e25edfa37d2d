// A connection's tree holds what the latest Browse of each folder brought, within its bound: the
// nodes held are counted in the record itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "opc_core/node_id_text.hpp"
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

// Enters a page in parts of `part`, as a Browse lets other work run between them; false as
// add_page.
bool add_in_parts(ChildrenRefill& refill, ConnectionRecord& r, std::vector<TreeNode> page, std::size_t part) {
  auto ready = refill.prepare(std::move(page));
  bool more = true;
  do more = refill.add_part(r, ready, part);
  while (more && ready.entered < ready.order.size());
  return more;
}

// One Browse of `folder` whose answer came in `pages`.
void browse(ConnectionRecord& r, const std::string& folder, std::vector<std::vector<TreeNode>> pages) {
  ChildrenRefill refill(r, id(folder));
  for (auto& p : pages) {
    if (!add_in_parts(refill, r, std::move(p), 7)) break;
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
      // Parts of 300: the bound is reached within a part, not at its end.
      if (!add_in_parts(refill, r, nodes("Wide.", first, 1000), 300)) break;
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
    auto page = refill.prepare({node("A3"), node("A4"), node("A2")});
    EXPECT_TRUE(refill.add_part(r, page, 1));
    browse(r, "Root", {{node("B")}});
    EXPECT_FALSE(refill.add_part(r, page, 1)) << "the rest of a page for a folder no longer held";
    EXPECT_EQ(page.entered, page.order.size()) << "nothing is left to enter";
    EXPECT_FALSE(refill.add_page(r, {node("A5")})) << "a page for a folder no longer held";
    while (refill.finish(r, 1)) {
    }
    EXPECT_EQ(r.nodes.size(), 2u) << "Root and B";
    for (const char* gone : {"A", "A2", "A3", "A4"}) EXPECT_FALSE(r.nodes.contains(id(gone))) << gone;
  }
}

// A copy of the tree kept by a reader that looks now and then (the window, once a frame) and
// brings it up to date from the tree's changes alone: a node noted without `reset` only had its
// children added to at their end.
struct KeptCopy {
  std::unordered_map<NodeId, TreeNode, opc_core::NodeIdHasher> nodes;
  std::uint64_t revision = 0;
  std::size_t whole_copies = 0;

  void look(const ConnectionRecord& r) {
    const auto changes = r.tree_changes.since(revision);
    revision = r.tree_revision;
    if (!changes || whole_copies == 0) {
      nodes = r.nodes;
      ++whole_copies;
      return;
    }
    // Some of the changes were seen already: each node is taken once, reset if any of its
    // changes says so.
    std::unordered_map<NodeId, bool, opc_core::NodeIdHasher> touched;
    for (auto c = changes->first; c != changes->second; ++c) touched[c->node] = touched[c->node] || c->reset;
    for (const auto& [id, reset] : touched) {
      const auto held = r.nodes.find(id);
      if (held == r.nodes.end()) {
        nodes.erase(id);
        continue;
      }
      auto kept = nodes.find(id);
      if (kept == nodes.end() || reset) {
        nodes.insert_or_assign(id, held->second);
        continue;
      }
      auto& k = kept->second;
      const auto& children = held->second.children;
      ASSERT_LE(k.children.size(), children.size()) << "children lost without a reset: " << opc_core::fmt_node_id_text(id);
      ASSERT_TRUE(std::equal(k.children.begin(), k.children.end(), children.begin()))
          << "children changed other than at their end without a reset: " << opc_core::fmt_node_id_text(id);
      auto whole = held->second;
      whole.children = std::move(k.children);
      whole.children.insert(whole.children.end(), children.begin() + static_cast<std::ptrdiff_t>(whole.children.size()),
                            children.end());
      k = std::move(whole);
    }
  }
};

void expect_same(const KeptCopy& copy, const ConnectionRecord& r, const std::string& step) {
  ASSERT_EQ(copy.nodes.size(), r.nodes.size()) << step;
  for (const auto& [id, n] : r.nodes) {
    const auto it = copy.nodes.find(id);
    ASSERT_NE(it, copy.nodes.end()) << step << ": " << opc_core::fmt_node_id_text(id) << " missing from the copy";
    const auto& k = it->second;
    EXPECT_EQ(k.children, n.children) << step << ": " << opc_core::fmt_node_id_text(id);
    EXPECT_EQ(k.browse_name, n.browse_name) << step << ": " << opc_core::fmt_node_id_text(id);
    EXPECT_EQ(std::tie(k.children_loaded, k.children_partial, k.children_cut),
              std::tie(n.children_loaded, n.children_partial, n.children_cut))
        << step << ": " << opc_core::fmt_node_id_text(id);
  }
}

TEST(ACopyKeptFromTheTreesChanges, IsTheTreeAfterEveryStep) {
  // Each step changes the tree; the reader looks after some of them, the revision moves after
  // others, as a Browse's pages and the window's frames interleave.
  struct Case {
    const char* what;
    std::size_t limit;
    void (*run)(ConnectionRecord&, const std::function<void(const std::string&)>&);
  };
  const Case cases[] = {
      {"a folder browsed again with other children, in pages", 0,
       [](ConnectionRecord& r, const std::function<void(const std::string&)>& step) {
         for (std::size_t round = 0; round < 3; ++round) {
           ChildrenRefill refill(r, id("Root"));
           step("refill begun");
           for (std::size_t first = 0; first < 40; first += 10) {
             refill.add_page(r, nodes(fmt::format("R{}.", round % 2), first, 10));
             step(fmt::format("round {} page at {}", round, first));
           }
           while (refill.finish(r, 7)) step("finish step");
           step("finished");
         }
       }},
      {"children below children let go, a node two folders list", 0,
       [](ConnectionRecord& r, const std::function<void(const std::string&)>& step) {
         browse(r, "Root", {{node("A"), node("B"), node("C")}});
         step("root");
         browse(r, "A", {{node("A1"), node("Shared")}});
         browse(r, "B", {{node("B1")}});
         step("A and B");
         browse(r, "B1", {{node("B11")}});
         browse(r, "C", {{node("Shared")}});
         step("B1 and C");
         browse(r, "Root", {{node("A"), node("C")}});
         step("B let go");
         browse(r, "C", {{}});
         step("C emptied");
       }},
      {"a folder cut at the bound, then browsed again smaller", 25,
       [](ConnectionRecord& r, const std::function<void(const std::string&)>& step) {
         ChildrenRefill refill(r, id("Root"));
         for (std::size_t first = 0; first < 100; first += 10) {
           const bool more = refill.add_page(r, nodes("Wide.", first, 10));
           step(fmt::format("page at {}", first));
           if (!more) break;
         }
         while (refill.finish(r, 4)) step("finish step");
         step("cut");
         browse(r, "Root", {nodes("Small.", 0, 5)});
         step("smaller");
       }},
      {"a failed Browse puts back what the folder held", 0,
       [](ConnectionRecord& r, const std::function<void(const std::string&)>& step) {
         browse(r, "Root", {{node("A"), node("B")}});
         step("root");
         ChildrenRefill refill(r, id("Root"));
         refill.add_page(r, {node("B"), node("C")});
         step("a page");
         while (refill.abandon(r, 1)) step("abandon step");
         step("abandoned");
       }},
      {"a folder let go while its own Browse loads", 0,
       [](ConnectionRecord& r, const std::function<void(const std::string&)>& step) {
         browse(r, "Root", {{node("A"), node("B")}});
         browse(r, "A", {{node("A1"), node("A2")}});
         step("A browsed");
         ChildrenRefill refill(r, id("A"));
         while (refill.index_before(1)) {
         }
         refill.add_page(r, {node("A1")});
         step("a page of A");
         browse(r, "Root", {{node("B")}});
         step("A let go");
         refill.add_page(r, {node("A3")});
         while (refill.finish(r, 1)) step("finish step");
         step("finished");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const int look_every : {1, 2, 3}) {
      SCOPED_TRACE(fmt::format("looking after every {} steps", look_every));
      auto r = tree_with_root();
      r.tree_node_limit = c.limit;
      KeptCopy copy;
      copy.look(r);
      int steps = 0;
      c.run(r, [&](const std::string& what) {
        // The revision moves after two steps in three: changes also come under a revision the
        // reader looked at already.
        if (++steps % 3 != 0) ++r.tree_revision;
        if (steps % look_every != 0) return;
        copy.look(r);
        expect_same(copy, r, what);
      });
      ++r.tree_revision;
      copy.look(r);
      expect_same(copy, r, "at the end");
      EXPECT_EQ(copy.whole_copies, 1u) << "only the first look copies the whole tree";
    }
  }
}

// Past the changes it keeps a reader is told to copy the tree again, never handed a part.
TEST(ACopyKeptFromTheTreesChanges, OlderThanTheChangesKeptCopiesTheWholeTree) {
  auto r = tree_with_root();
  r.tree_node_limit = 0;
  KeptCopy copy;
  copy.look(r);
  ++r.tree_revision;
  ChildrenRefill refill(r, id("Root"));
  refill.add_page(r, nodes("Wide.", 0, TreeChanges::kLimit + 10));
  while (refill.finish(r, SIZE_MAX)) {
  }
  ++r.tree_revision;
  EXPECT_FALSE(r.tree_changes.since(copy.revision));
  copy.look(r);
  EXPECT_EQ(copy.whole_copies, 2u);
  expect_same(copy, r, "after the whole copy");
  EXPECT_TRUE(r.tree_changes.since(r.tree_revision));
}

}  // namespace
}  // namespace opc_engine::detail::tree_bound_test
