/*
 * Checks the reference store, which files each reference under both its source and its target so
 * that it can be followed either way. The find helper runs a query against a small fixed tree of
 * reference types and copies the results for comparison. Small cases pin down duplicates, self
 * references, ordering and subtype filters. A long random run then compares every node's rows with
 * a plain std::set.
 */
#include <gtest/gtest.h>

#include "print.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "tarnwick/nodes/references.hpp"

namespace tarnwick_nodes {
namespace {

const NodeId kA(1, "A");
const NodeId kB(1, "B");
const NodeId kC(1, "C");
const NodeId kHierarchical(0, 33u);
const NodeId kHasComponent(0, 47u);
const NodeId kHasProperty(0, 46u);
const NodeId kOrganizes(0, 35u);
const NodeId kHasSubtype(0, 45u);

// Builds just enough of the type hierarchy for subtype filters. HasComponent, for instance,
// reaches HierarchicalReferences by the chain 47, 44, 34, 33, while type 40 hangs below 32 and
// never meets 33.
DefaultTypeTree reference_tree() {
  DefaultTypeTree t;
  t.add_type_node(kHierarchical, NodeId(0, 31u), NodeClass::ReferenceType);
  t.add_type_node(NodeId(0, 34u), kHierarchical, NodeClass::ReferenceType);  // HasChild
  t.add_type_node(NodeId(0, 44u), NodeId(0, 34u), NodeClass::ReferenceType);  // Aggregates
  t.add_type_node(kHasComponent, NodeId(0, 44u), NodeClass::ReferenceType);
  t.add_type_node(kHasProperty, NodeId(0, 44u), NodeClass::ReferenceType);
  t.add_type_node(kHasSubtype, NodeId(0, 34u), NodeClass::ReferenceType);
  t.add_type_node(kOrganizes, kHierarchical, NodeClass::ReferenceType);
  t.add_type_node(NodeId(0, 40u), NodeId(0, 32u), NodeClass::ReferenceType);  // HasTypeDefinition
  return t;
}

struct Found {
  NodeId type;
  NodeId other;
  ReferenceDirection direction;
  friend bool operator==(const Found&, const Found&) = default;
};

std::vector<Found> find(const References& refs, const NodeId& node, std::optional<ReferenceTypeFilter> filter,
                        BrowseDirection dir) {
  // Shared by all calls and only read, so building it once is enough.
  static const DefaultTypeTree tree = reference_tree();
  std::vector<Found> out;
  for (const auto& r : refs.find_references(node, std::move(filter), tree, dir)) {
    // The results point at their ids, so the ids are copied here to be compared after the
    // iteration has ended.
    out.push_back(Found{*r.reference_type, *r.target, r.direction});
  }
  return out;
}

TEST(ReferencesTest, DuplicatesAreStoredOnceAndTypesApart) {
  References refs;
  // The result has three outcomes: true for a new reference, false for one already stored, and an
  // error for a refused one. A duplicate is therefore not a failure.
  EXPECT_EQ(refs.insert_reference(kA, kB, kHasComponent), true);
  EXPECT_EQ(refs.insert_reference(kA, kB, kHasComponent), false);
  EXPECT_EQ(refs.insert_reference(kA, kB, kHasProperty), true);
  EXPECT_EQ(refs.get_by_source(kA)->size(), 2u);
  EXPECT_EQ(refs.get_by_target(kB)->size(), 2u);
  // A node without outgoing references has no source row at all, so callers must test the result
  // before using it.
  EXPECT_FALSE(refs.get_by_source(kB));
  // Each reference sits in two rows but counts once.
  EXPECT_EQ(refs.size(), 2u);

  auto inverse = find(refs, kB, std::nullopt, BrowseDirection::Inverse);
  ASSERT_EQ(inverse.size(), 2u);
  for (const auto& f : inverse) {
    // Seen from the target, the other end is the source of the reference.
    EXPECT_EQ(f.other, kA);
    EXPECT_EQ(f.direction, ReferenceDirection::Inverse);
  }
  EXPECT_TRUE(find(refs, kB, std::nullopt, BrowseDirection::Forward).empty());
  EXPECT_TRUE(find(refs, kC, std::nullopt, BrowseDirection::Both).empty());
  EXPECT_TRUE(find(refs, kA, std::nullopt, BrowseDirection::Invalid).empty());
}

TEST(ReferencesTest, SelfReferenceIsRefusedWithAStatus) {
  References refs;
  auto r = refs.insert_reference(kA, kA, kHasComponent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StatusCode::BadInvalidSelfReference);
  // The refusal comes before anything is stored: neither direction gains a row.
  EXPECT_FALSE(refs.get_by_source(kA));
  EXPECT_FALSE(refs.get_by_target(kA));

  // A list with a self reference still inserts its other entries and reports the refusal.
  const ReferenceEntry entries[] = {{kA, kHasComponent, ReferenceDirection::Forward},
                                    {kB, kOrganizes, ReferenceDirection::Inverse}};
  auto list = refs.insert_references(kA, entries);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), StatusCode::BadInvalidSelfReference);
  // An inverse entry is turned round before it is stored. The entry for B in A's list becomes a
  // reference from B to A, and is found that way.
  EXPECT_TRUE(refs.has_reference(kB, kA, kOrganizes));
}

TEST(ReferencesTest, BothDirectionsYieldForwardBeforeInverse) {
  References refs;
  // Forward references are all Organizes and inverse ones all HasComponent, and they are inserted
  // alternately, so insertion order alone would not group them by direction.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(refs.insert_reference(kB, NodeId(2, static_cast<std::uint32_t>(i)), kOrganizes));
    ASSERT_TRUE(refs.insert_reference(NodeId(3, static_cast<std::uint32_t>(i)), kB, kHasComponent));
  }
  auto all = find(refs, kB, std::nullopt, BrowseDirection::Both);
  ASSERT_EQ(all.size(), 40u);
  auto first_inverse = std::find_if(all.begin(), all.end(),
                                    [](const Found& f) { return f.direction == ReferenceDirection::Inverse; });
  // All 20 forward results come first, so the first inverse one is at position 20.
  EXPECT_EQ(first_inverse - all.begin(), 20);
  EXPECT_TRUE(std::all_of(first_inverse, all.end(), [](const Found& f) { return f.direction == ReferenceDirection::Inverse; }));

  // A filter that rejects the whole forward set still reaches the inverse one.
  auto inverse_only = find(refs, kB, ReferenceTypeFilter{kHasComponent, false}, BrowseDirection::Both);
  // The exact filter matches none of the 20 Organizes references, leaving the 20 inverse
  // HasComponent ones.
  EXPECT_EQ(inverse_only.size(), 20u);
}

TEST(ReferencesTest, FilterBySubtypes) {
  References refs;
  ASSERT_TRUE(refs.insert_reference(kA, kB, kHasComponent));
  ASSERT_TRUE(refs.insert_reference(kA, kC, kOrganizes));
  ASSERT_TRUE(refs.insert_reference(kA, NodeId(1, "D"), kHasSubtype));
  ASSERT_TRUE(refs.insert_reference(kA, NodeId(1, "E"), NodeId(0, 40u)));
  ASSERT_TRUE(refs.insert_reference(kA, NodeId(1, "F"), kHierarchical));

  struct Case {
    ReferenceTypeFilter filter;
    std::size_t expected;
  };
  // Five references leave A. With subtypes, HierarchicalReferences covers four of them, and only
  // the one of type 40 falls outside. Without subtypes, just the reference of exactly that type
  // remains.
  const Case cases[] = {
      {{kHierarchical, true}, 4},   // HasComponent, Organizes, HasSubtype and itself
      {{kHierarchical, false}, 1},  // only the reference typed HierarchicalReferences
      {{kHasComponent, true}, 1},
      {{NodeId(0, 32u), true}, 1},  // HasTypeDefinition is non-hierarchical
      {{NodeId(9, 999u), true}, 0},  // an unknown type passes only itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find(refs, kA, c.filter, BrowseDirection::Forward).size(), c.expected)
        << c.filter.reference_type.fmt_text() << " " << c.filter.include_subtypes;
  }
}


// The store against a plain model: random references between ids of every identifier kind, many
// sharing a hash-table neighbourhood and a row, with duplicates mixed in.
// Every node's rows, in both directions, must hold exactly the model's pairs.
TEST(ReferencesTest, MatchesAModelOverManyMixedIds) {
  std::vector<NodeId> ids;
  // The ids come to 500: 300 numeric ones spread over three namespaces, 100 strings, 50 GUIDs and
  // 50 opaque ones.
  for (std::uint32_t i = 0; i < 300; ++i) ids.emplace_back(static_cast<std::uint16_t>(i % 3), i);
  for (int i = 0; i < 100; ++i) ids.emplace_back(2, fmt::format("node-{}", i));
  for (std::uint8_t i = 0; i < 50; ++i) {
    auto guid = NodeId::from_text(fmt::format("ns=1;g=00000000-0000-0000-0000-0000000000{:02x}", i));
    auto opaque = NodeId::from_text("ns=3;b=" + tarnwick_types::ByteString({i, 7}).to_base64());
    ASSERT_TRUE(guid && opaque);
    ids.push_back(*guid);
    ids.push_back(*opaque);
  }
  std::set<std::string> distinct;
  for (const auto& id : ids) distinct.insert(id.fmt_text());
  // The model identifies a node by its position in ids, so two equal ids would make its triples
  // ambiguous.
  ASSERT_EQ(distinct.size(), ids.size());
  const NodeId types[] = {kHasComponent, kOrganizes, kHasProperty, NodeId(0, 40u), NodeId(4, "CustomRef")};

  using Triple = std::tuple<std::size_t, std::size_t, std::size_t>;  // source, type, target positions
  std::set<Triple> model;
  References refs;
  // A fixed seed makes the generator produce the same sequence on each run.
  std::mt19937 rng(7);
  // A few hubs receive most references, so some rows grow to hundreds of entries out of order.
  std::uniform_int_distribution<std::size_t> any(0, ids.size() - 1), hub(0, 4), type(0, 4);
  for (int n = 0; n < 6000; ++n) {
    // Every third source comes from the five hubs, about 2000 of 6000 draws or some 400 per hub.
    // Every fifth target does too, so when n is a multiple of 15 both ends are hubs, which makes
    // repeats and self references likely.
    const std::size_t s = n % 3 == 0 ? hub(rng) : any(rng);
    const std::size_t t = n % 5 == 0 ? hub(rng) : any(rng);
    const std::size_t ty = type(rng);
    if (s == t) continue;  // refused, as the test above shows
    auto r = refs.insert_reference(ids[s], ids[t], types[ty]);
    ASSERT_TRUE(r);
    // Inserting into the set yields true only for a new triple, which is just what
    // insert_reference must report.
    EXPECT_EQ(*r, model.insert({s, ty, t}).second);
  }
  ASSERT_EQ(refs.size(), model.size());

  // An id that is not in the list maps to ids.size(), a position no model triple uses, so a stray
  // result shows up as a difference.
  auto position = [&](const NodeId& id) { return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin()); };
  auto type_position = [&](const NodeId& id) {
    return static_cast<std::size_t>(std::find(std::begin(types), std::end(types), id) - std::begin(types));
  };
  for (std::size_t node = 0; node < ids.size(); ++node) {
    std::set<Triple> forward, inverse, found_forward, found_inverse;
    for (const auto& [s, ty, t] : model) {
      if (s == node) forward.insert({s, ty, t});
      if (t == node) inverse.insert({s, ty, t});
    }
    for (const auto& r : find(refs, ids[node], std::nullopt, BrowseDirection::Both)) {
      if (r.direction == ReferenceDirection::Forward) {
        ASSERT_TRUE(found_inverse.empty()) << "a forward reference after an inverse one";
        // The queried node is the source of a forward reference and the target of an inverse one,
        // so it goes first here and last in the other branch.
        found_forward.insert({node, type_position(r.type), position(r.other)});
      } else {
        found_inverse.insert({position(r.other), type_position(r.type), node});
      }
    }
    EXPECT_EQ(found_forward, forward) << ids[node].fmt_text();
    EXPECT_EQ(found_inverse, inverse) << ids[node].fmt_text();
    // The sets above would hide a pair stored twice. Comparing row sizes catches that, with a
    // missing row counting as zero.
    EXPECT_EQ(refs.get_by_source(ids[node]) ? refs.get_by_source(ids[node])->size() : 0u, forward.size());
    EXPECT_EQ(refs.get_by_target(ids[node]) ? refs.get_by_target(ids[node])->size() : 0u, inverse.size());
  }
  for (int n = 0; n < 2000; ++n) {
    // Most of these draws hit nothing, as at most 6000 of 1.25 million possible triples are
    // stored. Both ends may also be the same node, which must be reported as absent.
    const std::size_t s = any(rng), t = any(rng), ty = type(rng);
    EXPECT_EQ(refs.has_reference(ids[s], ids[t], types[ty]), model.contains({s, ty, t}));
  }
  // An exact filter on a type the store never met yields nothing rather than everything.
  EXPECT_TRUE(find(refs, ids[0], ReferenceTypeFilter{NodeId(0, 12345u), false}, BrowseDirection::Both).empty());
}

}  // namespace
}  // namespace tarnwick_nodes
