// The address-space section's model: node cache, tree walk (also over references that loop),
// row descriptions and the search over browsed nodes.

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include <fmt/format.h>

#include "lumvar/app/shell/explorer/address_space.hpp"
#include "lumvar/app/shell/explorer/space_caches.hpp"
#include "lumvar/app/shell/node/notation.hpp"
#include "lumvar/app/shell/node/value_text.hpp"
#include "lumvar/app/shell/tree_walks.hpp"
#include "opc_core/node_id_text.hpp"

namespace lumvar::app::shell::explore {
namespace {

using opc_core::NodeId;
using Tree = std::unordered_map<NodeId, opc_engine::TreeNode, opc_core::NodeIdHasher>;

// Makes a string NodeId in namespace 2. s2("Storage") is written "ns=2;s=Storage" as text, the
// form that selection uses and that the search matches against.
NodeId s2(std::string s) { return NodeId{2, std::move(s)}; }

// Puts one node into the tree under its id and replaces an entry already there. Children are plain
// ids, so a parent may be added before its children, and a child may be listed without ever being
// added. Browse name and display name start out equal; a test that needs them to differ changes
// one afterwards.
void add(Tree& t, NodeId id, std::string name, opc_engine::NodeClassKind cls, std::vector<NodeId> children,
         bool loaded = true, std::optional<NodeId> type = std::nullopt, std::uint16_t ns = 2) {
  opc_engine::TreeNode n;
  n.node_id = id;
  n.browse_name = {ns, name};
  n.display_name = {std::nullopt, name};
  n.node_class = cls;
  n.children = std::move(children);
  // Kept apart from the child list: an empty list with loaded true is a browsed node without
  // children, while an empty list with loaded false is a node not browsed yet, which shows as
  // loading once opened.
  n.children_loaded = loaded;
  n.type_definition = type;
  t[id] = std::move(n);
}

// Objects -> Storage -> T301 -> {Level, Pump}; Level is a Variable with a property child.
Tree plant() {
  using K = opc_engine::NodeClassKind;
  // Seven nodes, each reachable from Objects, and the tests count on that number. Pump and Server
  // are left unloaded. Type i=61 gives the row text "FolderType" and i=2004 "ServerType"; T301 has
  // no type, so its row has no trailing text.
  Tree t;
  add(t, kObjectsFolder, "Objects", K::Object, {s2("Storage"), NodeId{0, std::uint32_t{2253}}}, true,
      NodeId{0, std::uint32_t{61}}, 0);
  add(t, s2("Storage"), "Storage", K::Object, {s2("Storage.T301")}, true, NodeId{0, std::uint32_t{61}});
  add(t, s2("Storage.T301"), "T301", K::Object, {s2("Storage.T301.Level"), s2("Storage.T301.Pump")});
  add(t, s2("Storage.T301.Level"), "Level", K::Variable, {s2("Storage.T301.Level.EURange")});
  add(t, s2("Storage.T301.Level.EURange"), "EURange", K::Variable, {});
  add(t, s2("Storage.T301.Pump"), "Pump", K::Object, {}, false);
  add(t, NodeId{0, std::uint32_t{2253}}, "Server", K::Object, {}, false, NodeId{0, std::uint32_t{2004}}, 0);
  return t;
}

// Builds the set of opened nodes as pairs of connection key and NodeId text. The key is fixed to
// "c1", so a walk asked for "c2" with the same set finds nothing opened.
ExpandedNodes opened(std::initializer_list<NodeId> ids) {
  ExpandedNodes e;
  for (const auto& id : ids) e.insert({"c1", node::node_id_index_text(id)});
  return e;
}

// Reduces rows to label and depth. Each row is rendered closed and unselected, which does not
// matter here because neither label nor depth is taken from that state.
std::vector<std::pair<std::string, std::uint64_t>> labels(const NodeCache& c, const std::vector<TreeRow>& rows) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& r : rows) out.emplace_back(tree_explorer_row(c, r, false, std::nullopt).label, r.depth);
  return out;
}

TEST(NodeCache, PathsFollowTheChildrenFromObjects) {
  const NodeCache c = node_cache_from_tree(plant(), 7);
  EXPECT_EQ(c.generation, 7u);
  EXPECT_EQ(c.nodes.size(), 7u);
  // The tree is an unordered map, so Objects at the front has to come from the walk and not from
  // the order in which the map happens to hold its nodes.
  EXPECT_EQ(c.order.front(), kObjectsFolder);
  const auto* level = c.find(s2("Storage.T301.Level"));
  ASSERT_TRUE(level && level->path);
  // Objects was added with namespace 0 and has no prefix in the path; the nodes below it are in
  // namespace 2 and carry "2:".
  EXPECT_EQ(opc_core::browse_path_text(*level->path), "/Objects/2:Storage/2:T301/2:Level");
  EXPECT_EQ(c.find(s2("Storage"))->type_definition, "FolderType");
  EXPECT_EQ(c.find(NodeId{0, std::uint32_t{2253}})->type_definition, "ServerType");
  // Seven paths for seven nodes: each node of the plant is reached from Objects, unloaded ones
  // included.
  EXPECT_EQ(c.paths().size(), 7u);
}

TEST(TreeRows, EmptyCacheShowsOnlyObjects) {
  const NodeCache empty;
  const auto rows = tree_rows(empty, "c1", opened({kObjectsFolder}));
  // Before anything is browsed there is still one row, Objects, so there is something to expand.
  // Its label and icon cannot come from the cache, which holds no node.
  ASSERT_EQ(rows.size(), 1u);
  const auto collapsed = tree_explorer_row(empty, rows[0], false, std::nullopt);
  EXPECT_EQ(collapsed.label, "Objects");
  // Expander values in these tests: 0 is closed, 1 is open, 2 is a row that cannot be expanded.
  EXPECT_EQ(collapsed.expander, 0);
  EXPECT_EQ(std::get<IconLead>(collapsed.lead).glyph, 0xE061u);
  // Opened but not browsed yet: loading, for as long as it stays so.
  const auto loading = tree_explorer_row(empty, rows[0], true, std::nullopt);
  EXPECT_EQ(loading.expander, 1);
  ASSERT_EQ(loading.trailing.size(), 1u);
  EXPECT_EQ(loading.trailing[0].a, "loading");
}

// A wide folder says how far its pages have come, and, cut at the tree's bound, that it shows
// only part of its children.
TEST(TreeRows, AWideFolderTellsItsProgressAndItsCut) {
  using K = opc_engine::NodeClassKind;
  // One state of the Objects folder and the single trailing text it has to give. The field opened
  // goes to the row description alone; the walk below is given Objects as opened in each case.
  struct Row {
    const char* what;
    bool opened, loaded, partial, cut;
    std::string trailing;
  };
  const std::vector<Row> rows = {
      {"pages arriving", true, false, true, false, "loading · 1,200 children so far"},
      {"browsed again, pages arriving", true, true, true, false, "loading · 1,200 children so far"},
      {"cut at the bound", true, true, false, true, "first 1,200 children: tree full"},
      {"cut, closed", false, true, false, true, "first 1,200 children: tree full"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Tree t;
    std::vector<NodeId> children;
    // The 1,200 children are only listed and never added as nodes, so the number in the text has
    // to come from the folder's child list. A walk over them must also cope with ids the cache
    // does not hold.
    for (int i = 0; i < 1200; ++i) children.push_back(s2(fmt::format("Wide.{}", i)));
    add(t, kObjectsFolder, "Objects", K::Object, children, row.loaded, std::nullopt, 0);
    // Partial and cut are set after add, which has no parameters for them. In the second case
    // loaded and partial are both true and the progress text is expected, so partial counts before
    // loaded; the cut text appears on a closed row too.
    t.at(kObjectsFolder).children_partial = row.partial;
    t.at(kObjectsFolder).children_cut = row.cut;
    const NodeCache c = node_cache_from_tree(t, 1);
    const auto listed = tree_rows(c, "c1", opened({kObjectsFolder}));
    ASSERT_FALSE(listed.empty());
    const auto r = tree_explorer_row(c, listed[0], row.opened, std::nullopt);
    // Exactly one trailing entry: the folder has no type and its two names are equal, so nothing
    // else may stand beside the progress or cut text.
    ASSERT_EQ(r.trailing.size(), 1u);
    EXPECT_EQ(r.trailing[0].a, row.trailing);
  }
}

TEST(TreeRows, PreOrderThroughOpenedNodesOnly) {
  const NodeCache c = node_cache_from_tree(plant(), 1);
  // Level is opened too, but a Variable's children are never listed... unless it is opened:
  // the walk lists what is opened; the row gives a Variable no expander, so it cannot be.
  const auto rows = tree_rows(c, "c1", opened({kObjectsFolder, s2("Storage"), s2("Storage.T301")}));
  // Storage's whole subtree comes before its sibling Server, which returns to depth 1. EURange is
  // missing because Level is not in the opened set, although the cache knows it as Level's child.
  const std::vector<std::pair<std::string, std::uint64_t>> want = {
      {"Objects", 0}, {"Storage", 1}, {"T301", 2}, {"Level", 3}, {"Pump", 3}, {"Server", 1}};
  EXPECT_EQ(labels(c, rows), want);
  // Another connection's open nodes do not count.
  EXPECT_EQ(tree_rows(c, "c2", opened({kObjectsFolder})).size(), 1u);
}

TEST(TreeRows, ReferencesThatLoopStillGiveAFiniteList) {
  using K = opc_engine::NodeClassKind;
  // Four nodes whose references form several loops. With all four opened, a walk that simply
  // followed children would never end; it ends because a node opens only at its first placement
  // and each later placement is a leaf.
  Tree t;
  // A -> B -> A (back to an ancestor), B -> B (to itself), A -> C and B -> C (placed twice).
  add(t, kObjectsFolder, "Objects", K::Object, {s2("A")}, true, std::nullopt, 0);
  add(t, s2("A"), "A", K::Object, {s2("B"), s2("C")});
  add(t, s2("B"), "B", K::Object, {s2("A"), s2("B"), s2("C"), kObjectsFolder});
  add(t, s2("C"), "C", K::Object, {s2("A")});
  const NodeCache c = node_cache_from_tree(t, 1);
  const auto open_all = opened({kObjectsFolder, s2("A"), s2("B"), s2("C")});
  const auto rows = tree_rows(c, "c1", open_all);
  // Traced: Objects opens A, A opens B. Under B, A and B are repeats, C is new and opens to show A
  // again, then Objects is a repeat. Back under A, C was already placed below B and is a repeat at
  // depth 2. Nine rows for four nodes.
  const std::vector<std::pair<std::string, std::uint64_t>> want = {
      {"Objects", 0}, {"A", 1}, {"B", 2}, {"A", 3}, {"B", 3}, {"C", 3}, {"A", 4}, {"Objects", 3}, {"C", 2}};
  EXPECT_EQ(labels(c, rows), want);
  // C is first placed under B and opened there; its child A is a repeat, and so is C's
  // second row under A. Repeats are leaves: they never open again.
  for (const auto& r : rows) {
    // The nodes behind the repeated rows are in the opened set, so true is passed for them as
    // well. The expander 2 expected below must therefore come from the row's repeated flag.
    const auto row = tree_explorer_row(c, r, open_all.contains({"c1", node::node_id_index_text(r.id)}), std::nullopt);
    if (r.repeated) {
      EXPECT_EQ(row.expander, 2);
      EXPECT_TRUE(row.trailing.empty() || row.trailing.back().a != "loading");
    }
  }
  // Rows 3, 4, 6, 7 and 8 are the second or later placements; row 5 is C's first one, which is why
  // it may open.
  EXPECT_TRUE(rows[3].repeated && rows[4].repeated && rows[6].repeated && rows[7].repeated && rows[8].repeated);
  EXPECT_FALSE(rows[5].repeated);
}

TEST(TreeRows, RowLooksByClassAndState) {
  const NodeCache c = node_cache_from_tree(plant(), 1);
  // One node in one opened state, with the icon, expander and trailing texts its row has to show.
  // The FolderType object has its own icon, the other objects share one, and a Variable has
  // another.
  struct Case {
    NodeId id;
    bool opened;
    char32_t icon;
    std::uint8_t expander;
    std::vector<std::string> trailing;
  };
  const std::vector<Case> cases = {
      {s2("Storage"), false, 0xE0D7, 0, {"FolderType"}},
      {s2("Storage"), true, 0xE0D7, 1, {"FolderType"}},
      {s2("Storage.T301"), false, 0xE061, 0, {}},
      {s2("Storage.T301.Level"), false, 0xE17F, 2, {}},  // a Variable with children has no expander
      {s2("Storage.T301.Pump"), true, 0xE061, 1, {"loading"}},
      {NodeId{0, std::uint32_t{2253}}, false, 0xE061, 0, {"ServerType"}},
      {NodeId{2, std::uint32_t{999}}, false, 0xE061, 0, {}},
  };
  for (const auto& k : cases) {
    // The row is made by hand at depth 2 and not taken from a walk, so a node can be described in
    // any state, even one the cache does not hold, such as id 999.
    const auto row = tree_explorer_row(c, TreeRow{k.id, 2, false}, k.opened, std::nullopt);
    EXPECT_EQ(std::get<IconLead>(row.lead).glyph, k.icon) << row.label;
    EXPECT_EQ(row.expander, k.expander) << row.label;
    std::vector<std::string> trailing;
    for (const auto& t : row.trailing) trailing.push_back(t.a);
    EXPECT_EQ(trailing, k.trailing) << row.label;
    EXPECT_EQ(row.indent, 2u);
  }
  // An id that a folder lists but the cache does not hold yet still gets a row, with a placeholder
  // label, the plain object icon and a closed expander.
  EXPECT_EQ(tree_explorer_row(c, TreeRow{NodeId{2, std::uint32_t{999}}, 1, false}, false, std::nullopt).label, "...");
  // The browse name shows when it differs from the display name; selection by NodeId text.
  Tree t = plant();
  // Only the display name changes, so the browse name stays "Storage". The row then has two
  // trailing entries, the browse name first and the type after it.
  t[s2("Storage")].display_name.text = "Storage area";
  const NodeCache c2 = node_cache_from_tree(t, 2);
  const auto row = tree_explorer_row(c2, TreeRow{s2("Storage"), 1, false}, false, std::string("ns=2;s=Storage"));
  ASSERT_EQ(row.trailing.size(), 2u);
  EXPECT_EQ(row.trailing[0].kind, 1u);
  EXPECT_EQ(row.trailing[0].a, "Storage");
  EXPECT_TRUE(row.selected);
}

TEST(Search, MatchesNamesAndNodeIdTextsInPathOrder) {
  const NodeCache c = node_cache_from_tree(plant(), 1);
  // The position in this list is the namespace index. The third URI contains ';' and '%', which
  // have to be escaped in the "nsu=" form of a NodeId: ';' becomes %3b and '%' becomes %25, so
  // "urn:plant;v%1" is searched as "urn:plant%3bv%251".
  const std::vector<std::string> ns{"http://opcfoundation.org/UA/", "urn:local", "urn:plant;v%1"};
  auto names = [&](std::string_view q) {
    std::vector<std::string> out;
    // The result is kept in a local so that the list behind its matches pointer stays alive for
    // the loop. The query is trimmed here, by the caller, before the search gets it.
    const auto r = search_nodes(c, ns, trim(q));
    for (const auto& id : *r.matches) out.push_back(c.find(id)->label);
    return out;
  };
  // One name matches but four nodes are found: the NodeIds of Level, EURange and Pump contain
  // "Storage.T301", and NodeId texts are searched too.
  EXPECT_EQ(names("t301"), (std::vector<std::string>{"T301", "Level", "EURange", "Pump"}));
  EXPECT_EQ(names("  LEVEL "), (std::vector<std::string>{"Level", "EURange"}));  // the NodeId text holds Level
  EXPECT_EQ(names("i=85"), (std::vector<std::string>{"Objects"}));
  EXPECT_EQ(names("ns=0;"), (std::vector<std::string>{}));  // namespace 0 is written without a prefix
  EXPECT_EQ(names("nsu=urn:plant%3bv%251;s=storage"), (std::vector<std::string>{"Storage", "T301", "Level", "EURange", "Pump"}));
  // The number of browsed nodes is passed in by the caller and is not derived from the search
  // result.
  EXPECT_EQ(search_line(search_nodes(c, ns, "zzz"), 7), "No browsed node matches. 7 nodes are browsed; expand folders to browse more.");
  EXPECT_EQ(search_line(search_nodes(NodeCache{}, ns, "a"), 0),
            "No browsed node matches. 0 nodes are browsed; expand folders to browse more.");
}

TEST(Search, AQueryNeverSpansTwoTextsOfANode) {
  Tree t = plant();
  t[s2("Storage.T301.Pump")].display_name = {std::nullopt, "Mp Drive"};  // browse name "Pump", label "Mp Drive"
  const NodeCache c = node_cache_from_tree(t, 1);
  // The index is built once and then asked three times, so the queries run against the same
  // prepared texts. It gets no namespace URIs here.
  const SearchIndex index = search_index(c, {});
  EXPECT_EQ(search_nodes(index, "pmp").count, 0u);   // "...pump" + "mp drive" joined would hold it
  // A query may span a space inside one text: "mp dr" lies within the label "Mp Drive".
  EXPECT_EQ(search_nodes(index, "mp dr").count, 1u);
  // An empty query matches each node, so the count equals the size of the cache.
  EXPECT_EQ(search_nodes(index, "").count, c.nodes.size());
}

TEST(TreeRows, KeptUntilTheTreeOrTheOpenedNodesChange) {
  auto c = std::make_shared<const NodeCache>(node_cache_from_tree(plant(), 1));
  TreeRowsCache rows;
  const auto* first = &rows.get(c, "c1", opened({kObjectsFolder}));
  // With only Objects open the rows are Objects, Storage and Server. Opening Storage adds T301 and
  // makes four.
  EXPECT_EQ(first->size(), 3u);
  // The id is copied out, so the comparison does not depend on the list that the next get may
  // change.
  const auto kept = first->front().id;
  EXPECT_EQ(rows.get(c, "c1", opened({kObjectsFolder})).front().id, kept);
  EXPECT_EQ(rows.get(c, "c1", opened({kObjectsFolder, s2("Storage")})).size(), 4u);
  EXPECT_EQ(rows.get(c, "c2", opened({kObjectsFolder, s2("Storage")})).size(), 1u);  // another connection's keys
  // A new cache with generation 2 and no nodes: the rows kept for the old one must go, which
  // leaves just the Objects row.
  auto newer = std::make_shared<const NodeCache>(node_cache_from_tree(Tree{}, 2));
  EXPECT_EQ(rows.get(newer, "c1", opened({kObjectsFolder})).size(), 1u);
}

// The tree as the engine changes it, noting each change.
struct NotedTree {
  // Changes go straight into the record's nodes, and each is followed by note_tree_change. The
  // flag passed there is true for a node that is new, erased or has had its children emptied, and
  // false for one whose list grew or that finished. The helpers leave tree_revision alone; the
  // test raises it once per step, so one step may hold several changes.
  opc_engine::ConnectionRecord r;
  explicit NotedTree(bool empty = false) {
    if (!empty) r.nodes = plant();
    r.tree_revision = 1;
  }
  // Starts a new Browse of a folder. The children it had stay in the record, unlisted, until a
  // page names them again or let_go removes them. The loaded flag is left as it was, so a folder
  // browsed before is loaded and partial at once. The folder must be in the record, since at
  // throws otherwise.
  void refill(const NodeId& folder) {
    auto& f = r.nodes.at(folder);
    f.children.clear();
    f.children_partial = true;
    r.note_tree_change(folder, true);
  }
  void page(const NodeId& folder, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const NodeId id = s2(name);
      // A node already in the record is not added again. That would replace it with an empty,
      // unloaded Variable and lose its class and children, which the case of Level listed under a
      // second folder depends on.
      const bool held = r.nodes.contains(id);
      if (!held) add(r.nodes, id, name, opc_engine::NodeClassKind::Variable, {}, false);
      r.note_tree_change(id, !held);
      r.nodes.at(folder).children.push_back(id);
    }
    // The folder is noted once per page, after its new children are in the record and in its list.
    r.note_tree_change(folder, false);
  }
  // Ends a Browse: the list is now complete, which has to be noted although no child changed,
  // because both flags show in the row.
  void finish(const NodeId& folder) {
    auto& f = r.nodes.at(folder);
    f.children_partial = false;
    f.children_loaded = true;
    r.note_tree_change(folder, false);
  }
  // A node no folder lists any more goes, with what only it led to.
  void let_go(const NodeId& id) {
    const auto it = r.nodes.find(id);
    // Copied before the erase, which destroys the entry and its child list; the recursion below
    // still needs the ids. The node itself and those below it must be in the record, each reached
    // once, since the lookup result is used directly.
    const auto children = it->second.children;
    r.nodes.erase(it);
    r.note_tree_change(id, true);
    for (const auto& c : children) let_go(c);
  }
};

// The parts of a cached node that the two ways of building a cache must agree on, held as plain
// values so that the defaulted comparison covers each of them.
struct NodeFacts {
  std::string label, type;
  std::optional<std::string> path;
  std::vector<NodeId> children;
  bool loaded, partial;
  friend bool operator==(const NodeFacts&, const NodeFacts&) = default;
};

// Keyed by NodeId text in an ordered map, so two caches can be compared whatever order their own
// node maps have.
std::map<std::string, NodeFacts> facts(const NodeCache& c) {
  std::map<std::string, NodeFacts> out;
  for (const auto& [id, n] : c.nodes) {
    out[opc_core::fmt_node_id_text(id)] = {n.label, n.type_definition,
                                           n.path ? std::optional(opc_core::browse_path_text(*n.path)) : std::nullopt,
                                           n.children, n.children_loaded, n.children_partial};
  }
  return out;
}

// Takes the NodeId text in place of the label, and the repeated flag as well, so two nodes with
// the same label or a wrongly marked repeat still count as a difference.
std::vector<std::tuple<std::string, std::uint64_t, bool>> row_facts(const std::vector<TreeRow>& rows) {
  std::vector<std::tuple<std::string, std::uint64_t, bool>> out;
  for (const auto& r : rows) out.emplace_back(opc_core::fmt_node_id_text(r.id), r.depth, r.repeated);
  return out;
}

// A cache brought up to the tree from its changes, and the rows kept over it, are after every
// change what a whole copy and a whole walk give; the cache is made again only where the
// changes would leave paths behind.
TEST(NodeCacheFromTheTreesChanges, IsTheWholeCopyAfterEveryChange) {
  const NodeId pump = s2("Storage.T301.Pump"), t301 = s2("Storage.T301");
  struct Case {
    const char* what;
    // A plain function pointer, which a lambda converts to only if it captures nothing. That is
    // why each lambda builds its folder id again and does not use pump or t301 from above.
    void (*change)(NotedTree&, int step);
    int steps;
    bool made_again;
    bool empty = false;  // the connection's tree before its first Browse
  };
  const Case cases[] = {
      {"a connection's first Browses: the Objects folder, then a folder in it",
       [](NotedTree& t, int step) {
         if (step == 0) {
           // Objects has to exist before refill looks it up. Adding, filling and finishing all
           // happen in step 0, so the cache goes from no nodes to a loaded folder in one update.
           add(t.r.nodes, kObjectsFolder, "Objects", opc_engine::NodeClassKind::Object, {}, false, std::nullopt, 0);
           t.r.note_tree_change(kObjectsFolder, true);
           t.refill(kObjectsFolder);
           t.page(kObjectsFolder, {"Storage", "Line"});
           t.finish(kObjectsFolder);
         }
         if (step == 1) {
           t.refill(s2("Storage"));
           t.page(s2("Storage"), {"Storage.T301"});
           t.finish(s2("Storage"));
         }
       },
       2, false, true},
      {"an opened folder above others loading page by page",
       [](NotedTree& t, int step) {
         const NodeId f = s2("Storage.T301.Pump");
         if (step == 0) t.refill(f);
         if (step == 1) t.page(f, {"P0", "P1", "P2"});
         if (step == 2) t.page(f, {"P3", "P4"});
         if (step == 3) t.finish(f);
       },
       4, false},
      {"a folder browsed again: the children that come again, then those gone let go",
       [](NotedTree& t, int step) {
         const NodeId f = s2("Storage.T301.Pump");
         if (step == 0) {
           t.refill(f);
           t.page(f, {"P0", "P1", "P2", "P3"});
           t.finish(f);
         }
         if (step == 1) {
           t.refill(f);
           // P2 and P3 come again and P4 is new. P0 and P1 are still in the record but listed
           // nowhere until step 2, which is the state the path exception in the loop below is for.
           t.page(f, {"P2", "P3", "P4"});
         }
         if (step == 2) {
           t.let_go(s2("P0"));
           t.let_go(s2("P1"));
           t.finish(f);
         }
       },
       3, false},
      {"a page listing a node another folder shows already",
       [](NotedTree& t, int step) {
         const NodeId f = s2("Storage.T301.Pump");
         if (step == 0) t.refill(f);
         // Level now stands under T301 and under Pump. T301 lists it before Pump, so the row below
         // Pump is the repeated one.
         if (step == 1) t.page(f, {"P0", "Storage.T301.Level", "P1"});
         if (step == 2) t.finish(f);
       },
       3, false},
      {"a node let go with children of its own",
       [](NotedTree& t, int step) {
         // T301 comes back with Pump alone, then Level goes and takes EURange with it. This is the
         // one case that expects the cache to be made again.
         const NodeId f = s2("Storage.T301");
         if (step == 0) {
           t.refill(f);
           t.page(f, {"Storage.T301.Pump"});
         }
         if (step == 1) {
           t.let_go(s2("Storage.T301.Level"));
           t.finish(f);
         }
       },
       2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NotedTree t(c.empty);
    // Held through a shared pointer that is not const: the update changes the cache in place while
    // the kept rows are asked for the same object, so the rows have to notice the change without a
    // new pointer.
    auto cache = std::make_shared<NodeCache>(node_cache_from_tree(t.r.nodes, t.r.tree_revision));
    // The same opened keys serve each case. In the empty one they name nodes that do not exist yet
    // and take effect as those nodes arrive.
    const auto expanded = opened({kObjectsFolder, s2("Storage"), t301, pump});
    TreeRowsCache rows;
    (void)rows.get(cache, "c1", expanded);
    bool made_again = false;
    for (int step = 0; step < c.steps; ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      // The revision the cache stands at, read before the change. The update gets it together with
      // the raised revision, and the two bound the changes it has to apply.
      const std::uint64_t since = t.r.tree_revision;
      c.change(t, step);
      ++t.r.tree_revision;
      // False means that the changes could not be applied in place. A whole new cache then
      // replaces the old one, and the rows are asked over a new object.
      if (!update_node_cache(*cache, t.r.nodes, t.r.tree_changes, since, t.r.tree_revision)) {
        made_again = true;
        cache = std::make_shared<NodeCache>(node_cache_from_tree(t.r.nodes, t.r.tree_revision));
      }
      const NodeCache whole = node_cache_from_tree(t.r.nodes, t.r.tree_revision);
      // A node no folder reaches any more (its refill under way, its release to come) keeps the
      // path it had, where a whole copy has none.
      auto kept = facts(*cache);
      const auto made = facts(whole);
      for (auto& [id, f] : kept) {
        // Works one way only: a kept path is dropped where the whole copy has none. A path that is
        // missing or different in the kept cache still fails the comparison.
        if (const auto m = made.find(id); m != made.end() && !m->second.path) f.path.reset();
      }
      // Equal sizes, together with finding each whole-copy node in the kept cache, show that both
      // hold the same set of nodes.
      EXPECT_EQ(kept.size(), made.size());
      for (const auto& [id, f] : made) {
        const auto k = kept.find(id);
        ASSERT_NE(k, kept.end()) << id;
        EXPECT_EQ(k->second, f) << id << ": path " << k->second.path.value_or("none") << " against "
                                << f.path.value_or("none") << ", " << k->second.children.size() << " children against "
                                << f.children.size();
      }
      EXPECT_EQ(row_facts(rows.get(cache, "c1", expanded)), row_facts(tree_rows(whole, "c1", expanded)));
    }
    // Checked in both directions, so a needless remake in one of the first four cases fails as
    // well, even though its content would be right.
    EXPECT_EQ(made_again, c.made_again);
  }
}

// A folder that keeps growing a page at a time, its rows looked at after each page: each look
// adds the page's rows, however many pages came before, and never walks the rows again.
TEST(NodeCacheFromTheTreesChanges, RowsOfAFolderGrowingForLongAddOnlyEachPage) {
  const NodeId pump = s2("Storage.T301.Pump");
  NotedTree t;
  auto cache = std::make_shared<NodeCache>(node_cache_from_tree(t.r.nodes, t.r.tree_revision));
  const auto expanded = opened({kObjectsFolder, s2("Storage"), s2("Storage.T301"), pump});
  TreeRowsCache rows;
  t.refill(pump);
  std::vector<std::string> names;
  // Only the last 100 of 2,100 pages are measured, when the folder already has 2,000 children.
  // Walking the rows again for each of them would visit more than 200,000 nodes, against the 400
  // allowed below.
  constexpr int kPages = 2100, kLast = 100;
  std::uint64_t walked_before_last = 0;
  for (int i = 0; i < kPages; ++i) {
    if (i == kPages - kLast) walked_before_last = tree_nodes_walked().load();
    const std::uint64_t since = t.r.tree_revision;
    names.push_back(fmt::format("P{}", i));
    const NodeId id = s2(names.back());
    add(t.r.nodes, id, names.back(), opc_engine::NodeClassKind::Variable, {}, false);
    t.r.note_tree_change(id, true);
    t.r.nodes.at(pump).children.push_back(id);
    t.r.note_tree_change(pump, false);
    ++t.r.tree_revision;
    // Each page has to be applied in place, as this test is about rows kept over one cache object.
    ASSERT_TRUE(update_node_cache(*cache, t.r.nodes, t.r.tree_changes, since, t.r.tree_revision));
    (void)rows.get(cache, "c1", expanded);
  }
  // The counter is read as a difference, because other walks in the same process may have raised
  // it, and before the whole walk in the last check.
  const std::uint64_t walked = tree_nodes_walked().load() - walked_before_last;
  EXPECT_LE(walked, 4u * kLast) << "the last " << kLast << " pages of one child each walked " << walked << " nodes";
  EXPECT_EQ(row_facts(rows.get(cache, "c1", expanded)),
            row_facts(tree_rows(node_cache_from_tree(t.r.nodes, t.r.tree_revision), "c1", expanded)));
}

TEST(Search, LimitsTheRowsButCountsEveryMatch) {
  // The two sides of the limit: 300 matches are listed in full, while with 301 the count goes on
  // and the list stays at 300. Objects does not contain "tag", so the tree holds one node more
  // than it has matches.
  for (const std::size_t n : {300u, 301u}) {
    Tree t;
    std::vector<NodeId> kids;
    for (std::size_t i = 0; i < n; ++i) kids.push_back(NodeId{2, static_cast<std::uint32_t>(1000 + i)});
    add(t, kObjectsFolder, "Objects", opc_engine::NodeClassKind::Object, kids, true, std::nullopt, 0);
    for (const auto& k : kids) add(t, k, "Tag", opc_engine::NodeClassKind::Variable, {});
    const auto r = search_nodes(node_cache_from_tree(t, 1), {}, "tag");
    EXPECT_EQ(r.count, n);
    EXPECT_EQ(r.matches->size(), 300u);
    EXPECT_EQ(search_line(r, n + 1), n == 300 ? "300 matches" : "301 matches, the first 300 shown");
  }
}

TEST(Search, FoldsAccentedCapitalsButNotAcrossDifferentLetters) {
  // The UTF-8 bytes are a capital E with acute accent, a capital Sigma and a capital Cyrillic Zhe,
  // each folded to its own small letter.
  EXPECT_EQ(fold_lower("\xC3\x89T\xC3\x89 \xCE\xA3 \xD0\x96"), "\xC3\xA9t\xC3\xA9 \xCF\x83 \xD0\xB6");
  // The literal is split because a hex escape takes as many hex digits as follow, and "A" is one.
  EXPECT_EQ(fold_lower("\xFF" "A"), "\xFF" "a");  // a stray byte is kept
}

TEST(Search, RowShowsParentAndCacheIsReusedUntilInputsChange) {
  const NodeCache c = node_cache_from_tree(plant(), 1);
  const auto row = search_explorer_row(c, s2("Storage.T301.Level"), "LEV", std::nullopt);
  ASSERT_EQ(row.trailing.size(), 1u);
  EXPECT_EQ(row.trailing[0].a, "T301");
  // The row carries the query already folded, "LEV" as "lev".
  EXPECT_EQ(row.query, "lev");
  EXPECT_EQ(row.expander, 2);
  SearchCache cache;
  const std::vector<std::string> ns;
  const auto* first = cache.get("c1", c, ns, "lev").matches.get();
  // The same pointer means that the match list was reused and not built again with equal content.
  EXPECT_EQ(cache.get("c1", c, ns, "lev").matches.get(), first);
  EXPECT_NE(cache.get("c1", c, ns, "lev ").matches.get(), first);  // the text as typed is the key
  NodeCache newer = c;
  // The nodes are the same as before and only the generation differs, so the generation is what
  // tells the search cache that the tree is new.
  newer.generation = 2;
  EXPECT_NE(cache.get("c1", newer, ns, "lev").matches.get(), first);
}

TEST(Highlight, FirstOccurrenceOnCharacterBoundaries) {
  EXPECT_EQ(highlight_range("Level Level", "lev"), (std::pair<std::size_t, std::size_t>{0, 3}));
  // An empty query marks nothing, although the search itself lets it match each node.
  EXPECT_FALSE(highlight_range("Level", ""));
  EXPECT_FALSE(highlight_range("Level", "x"));
  // "\xC3\xA9" is one character; a query of its second byte would split it.
  EXPECT_FALSE(highlight_range("Caf\xC3\xA9", "\xA9"));
  // Only ASCII letters fold: a capital E with acute accent does not match the small one.
  EXPECT_FALSE(highlight_range("\xC3\x89T\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace lumvar::app::shell::explore
