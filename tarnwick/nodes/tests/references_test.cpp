#include <gtest/gtest.h>

#include "print.hpp"

#include <algorithm>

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
  static const DefaultTypeTree tree = reference_tree();
  std::vector<Found> out;
  for (const auto& r : refs.find_references(node, std::move(filter), tree, dir)) {
    out.push_back(Found{*r.reference_type, *r.target, r.direction});
  }
  return out;
}

TEST(ReferencesTest, DuplicatesAreStoredOnceAndTypesApart) {
  References refs;
  EXPECT_EQ(refs.insert_reference(kA, kB, kHasComponent), true);
  EXPECT_EQ(refs.insert_reference(kA, kB, kHasComponent), false);
  EXPECT_EQ(refs.insert_reference(kA, kB, kHasProperty), true);
  EXPECT_EQ(refs.get_by_source(kA)->size(), 2u);
  EXPECT_EQ(refs.get_by_target(kB)->size(), 2u);
  EXPECT_EQ(refs.get_by_source(kB), nullptr);
  EXPECT_EQ(refs.size(), 2u);

  auto inverse = find(refs, kB, std::nullopt, BrowseDirection::Inverse);
  ASSERT_EQ(inverse.size(), 2u);
  for (const auto& f : inverse) {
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
  EXPECT_EQ(refs.get_by_source(kA), nullptr);
  EXPECT_EQ(refs.get_by_target(kA), nullptr);

  // A list with a self reference still inserts its other entries and reports the refusal.
  const ReferenceEntry entries[] = {{kA, kHasComponent, ReferenceDirection::Forward},
                                    {kB, kOrganizes, ReferenceDirection::Inverse}};
  auto list = refs.insert_references(kA, entries);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), StatusCode::BadInvalidSelfReference);
  EXPECT_TRUE(refs.has_reference(kB, kA, kOrganizes));
}

TEST(ReferencesTest, BothDirectionsYieldForwardBeforeInverse) {
  References refs;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(refs.insert_reference(kB, NodeId(2, static_cast<std::uint32_t>(i)), kOrganizes));
    ASSERT_TRUE(refs.insert_reference(NodeId(3, static_cast<std::uint32_t>(i)), kB, kHasComponent));
  }
  auto all = find(refs, kB, std::nullopt, BrowseDirection::Both);
  ASSERT_EQ(all.size(), 40u);
  auto first_inverse = std::find_if(all.begin(), all.end(),
                                    [](const Found& f) { return f.direction == ReferenceDirection::Inverse; });
  EXPECT_EQ(first_inverse - all.begin(), 20);
  EXPECT_TRUE(std::all_of(first_inverse, all.end(), [](const Found& f) { return f.direction == ReferenceDirection::Inverse; }));

  // A filter that rejects the whole forward set still reaches the inverse one.
  auto inverse_only = find(refs, kB, ReferenceTypeFilter{kHasComponent, false}, BrowseDirection::Both);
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

}  // namespace
}  // namespace tarnwick_nodes
