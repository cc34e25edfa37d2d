// The address space: what it refuses, and what it teaches the type tree.

#include <gtest/gtest.h>

#include "svc_fixture.hpp"

namespace as_address_space_test {

namespace {

using namespace svc_test;
using tarnwick_nodes::ReferenceDirection;

NodeType object(NodeId id, const char* name) {
  return tarnwick_nodes::Object(std::move(id), QualifiedName(id.namespace_index, UAString(name)), LocalizedText(name));
}

TEST(AddressSpace, RefusesWithAStatusNeverAborts) {
  AddressSpace space;
  auto unknown_ns = space.insert(object(NodeId(0, 1U), "A"));
  ASSERT_FALSE(unknown_ns);
  EXPECT_EQ(unknown_ns.error(), StatusCode::BadNodeIdInvalid);
  EXPECT_EQ(space.size(), 0U);

  space.add_namespace("urn:a", 1);
  std::vector<ReferenceEntry> self{{NodeId(1, 1U), kOrganizes, ReferenceDirection::Forward}};
  auto selfref = space.insert(object(NodeId(1, 1U), "A"), self);
  ASSERT_FALSE(selfref);
  EXPECT_EQ(selfref.error(), StatusCode::BadInvalidSelfReference);
  EXPECT_FALSE(space.node_exists(NodeId(1, 1U)));

  std::vector<ReferenceEntry> parent{{NodeId(1, 9U), kOrganizes, ReferenceDirection::Inverse}};
  EXPECT_EQ(space.insert(object(NodeId(1, 1U), "A"), parent), true);
  std::vector<ReferenceEntry> other{{NodeId(1, 8U), kOrganizes, ReferenceDirection::Forward}};
  EXPECT_EQ(space.insert(object(NodeId(1, 1U), "B"), other), false);
  EXPECT_EQ(space.find_node(NodeId(1, 1U))->as_node().browse_name().name, UAString("A"));
  EXPECT_FALSE(space.references().has_reference(NodeId(1, 1U), NodeId(1, 8U), kOrganizes));
  // The inverse entry made the parent the source.
  EXPECT_TRUE(space.references().has_reference(NodeId(1, 9U), NodeId(1, 1U), kOrganizes));
  EXPECT_EQ(space.find_node(NodeId(2, 1U)), nullptr);
}

TEST(AddressSpace, LoadsTypesAndDeclarationsIntoTheTypeTree) {
  Space s(1);
  tarnwick_nodes::ObjectTypeBuilder(s.id(100), QualifiedName(1, UAString("PumpType")), "PumpType")
      .subtype_of(kBaseObjectType)
      .insert(s.space());
  tarnwick_nodes::ObjectTypeBuilder(s.id(101), QualifiedName(1, UAString("BigPumpType")), "BigPumpType")
      .subtype_of(s.id(100))
      .insert(s.space());
  s.object(s.id(110), "Motor", s.id(100), kHasComponent);
  s.variable(s.id(111), "Speed", s.id(110), Variant(1.0));
  auto tree = standard_type_tree();
  s.space().load_into_type_tree(*tree->tree);
  const auto& t = *tree->tree;
  EXPECT_TRUE(t.is_subtype_of(s.id(101), kBaseObjectType));
  EXPECT_EQ(*t.get_parent(s.id(101)), s.id(100));
  std::vector<QualifiedName> path{QualifiedName(1, UAString("Motor")), QualifiedName(1, UAString("Speed"))};
  auto found = t.find_declaration_by_path(s.id(100), path);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->node_id, s.id(111));
  EXPECT_FALSE(t.find_declaration_by_path(s.id(100), std::vector<QualifiedName>{QualifiedName(1, UAString("BigPumpType"))}));
}

}  // namespace

namespace {

struct ImportedReference {
  NodeId target_node_id;
  NodeId reference_type_id;
  bool is_forward;
};
struct ImportedItem {
  NodeType node;
  std::vector<ImportedReference> references;
};

TEST(AddressSpace, ImportDropsDuplicatesAndSelfReferences) {
  using svc_test::kOrganizes;
  AddressSpace space;
  space.add_namespace("http://opcfoundation.org/UA/", 0);
  auto make = [](std::uint32_t n, std::vector<ImportedReference> refs) {
    return ImportedItem{tarnwick_nodes::Object(NodeId(0, n), QualifiedName(0, UAString("N")), LocalizedText("N")),
                        std::move(refs)};
  };
  std::vector<ImportedItem> items;
  items.push_back(make(1, {{NodeId(0, 2U), kOrganizes, true}}));
  items.push_back(make(2, {{NodeId(0, 3U), kOrganizes, false}, {NodeId(0, 2U), kOrganizes, true}}));
  items.push_back(make(1, {{NodeId(0, 9U), kOrganizes, true}}));
  items.push_back(ImportedItem{tarnwick_nodes::Object(NodeId(4, 1U), QualifiedName("X"), LocalizedText("X")), {}});
  std::size_t next = 0;
  auto count = space.import_node_set([&]() -> std::optional<ImportedItem> {
    if (next == items.size()) return std::nullopt;
    return std::move(items[next++]);
  });
  EXPECT_EQ(count, 4U);
  EXPECT_EQ(space.size(), 2U);
  EXPECT_TRUE(space.references().has_reference(NodeId(0, 1U), NodeId(0, 2U), kOrganizes));
  EXPECT_TRUE(space.references().has_reference(NodeId(0, 3U), NodeId(0, 2U), kOrganizes));
  EXPECT_FALSE(space.references().has_reference(NodeId(0, 1U), NodeId(0, 9U), kOrganizes));
  EXPECT_FALSE(space.references().has_reference(NodeId(0, 2U), NodeId(0, 2U), kOrganizes));
}

}  // namespace

namespace {

TEST(AddressSpace, ADeclarationSharedByTypesBelongsToTheLowestTypeWhateverTheMapOrder) {
  // Many pairs of types, each pair reaching one object: the node map's order differs from pair
  // to pair, the owner may not.
  constexpr std::uint32_t kPairs = 40;
  Space s(1);
  for (std::uint32_t p = 0; p < kPairs; ++p) {
    const NodeId low = s.id(1000 + p);
    const NodeId high = s.id(5000 - p);
    for (const auto& type : {high, low}) {
      tarnwick_nodes::ObjectTypeBuilder(type, QualifiedName(1, UAString("Type" + type.fmt_text())), "T")
          .subtype_of(kBaseObjectType)
          .insert(s.space());
    }
    const NodeId shared = s.id(20000 + p);
    s.object(shared, "Shared", low, kHasComponent);
    s.space().insert_reference(high, shared, kHasComponent);
  }
  auto tree = standard_type_tree();
  s.space().load_into_type_tree(*tree->tree);
  const std::vector<QualifiedName> path{QualifiedName(1, UAString("Shared"))};
  for (std::uint32_t p = 0; p < kPairs; ++p) {
    SCOPED_TRACE(p);
    auto found = tree->tree->find_declaration_by_path(s.id(1000 + p), path);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->node_id, s.id(20000 + p));
    EXPECT_FALSE(tree->tree->find_declaration_by_path(s.id(5000 - p), path));
  }
}

}  // namespace

}  // namespace as_address_space_test
