/*
 * Checks the type tree, which links each type to one parent and answers subtype questions by
 * walking up those links. The walk must end at nodes that are not types and in cycles. The tree
 * also records declarations, found by their type and browse path.
 */
#include <gtest/gtest.h>

#include "print.hpp"

#include "tarnwick/nodes/type_tree.hpp"

namespace tarnwick_nodes {
namespace {

const NodeId kBaseObjectType(0, 58u);
const NodeId kBaseEventType(0, 2041u);
const NodeId kSystemEventType(0, 2130u);
const NodeId kSeverity(0, 2051u);

TEST(TypeTreeTest, SubtypesFollowParents) {
  DefaultTypeTree t;
  t.add_type_node(kBaseEventType, kBaseObjectType, NodeClass::ObjectType);
  t.add_type_node(kSystemEventType, kBaseEventType, NodeClass::ObjectType);

  EXPECT_TRUE(t.is_subtype_of(kSystemEventType, kBaseObjectType));
  EXPECT_FALSE(t.is_subtype_of(kBaseObjectType, kSystemEventType));
  // Any node is its own subtype, even one the tree does not hold.
  EXPECT_TRUE(t.is_subtype_of(NodeId(5, "x"), NodeId(5, "x")));
  EXPECT_FALSE(t.is_subtype_of(NodeId(5, "x"), kBaseObjectType));

  EXPECT_EQ(t.get_parent(kBaseObjectType), nullptr);
  ASSERT_NE(t.get_parent(kBaseEventType), nullptr);
  EXPECT_EQ(*t.get_parent(kBaseEventType), kBaseObjectType);
  // Nothing in this test adds ids 31 and 24, so a new tree already holds some base types.
  EXPECT_EQ(t.get_node_class(NodeId(0, 31u)), NodeClass::ReferenceType);
  EXPECT_EQ(t.get_node_class(NodeId(0, 24u)), NodeClass::DataType);
  EXPECT_EQ(t.namespaces().uri_of(0), tarnwick_types::NamespaceMap::kOpcUaNamespace);

  // A type moved beneath another parent leaves its old parent's children.
  t.add_parent_link(kSystemEventType, kBaseObjectType);
  EXPECT_FALSE(t.is_subtype_of(kSystemEventType, kBaseEventType));
  EXPECT_FALSE(t.children_of(kBaseEventType)->contains(kSystemEventType));
}

TEST(TypeTreeTest, ANodeThatIsNotATypeEndsTheWalk) {
  DefaultTypeTree t;
  // The parent link exists, but the class is Object, and only types take part in the subtype walk.
  t.add_type_node(NodeId(1, "obj"), NodeClass::Object);
  t.add_parent_link(NodeId(1, "obj"), kBaseObjectType);
  EXPECT_FALSE(t.is_subtype_of(NodeId(1, "obj"), kBaseObjectType));
}

TEST(TypeTreeTest, CyclicParentsEndTheWalk) {
  DefaultTypeTree t;
  // The parent b is named before it has been added. The next line closes the loop from a to b to
  // a, so a walk that only stopped at the root would never return.
  t.add_type_node(NodeId(1, "a"), NodeId(1, "b"), NodeClass::ObjectType);
  t.add_type_node(NodeId(1, "b"), NodeId(1, "a"), NodeClass::ObjectType);
  EXPECT_FALSE(t.is_subtype_of(NodeId(1, "a"), kBaseObjectType));
}

TEST(TypeTreeTest, DeclarationsByPath) {
  DefaultTypeTree t;
  t.add_type_node(kBaseEventType, kBaseObjectType, NodeClass::ObjectType);
  t.add_type_node(kSystemEventType, kBaseEventType, NodeClass::ObjectType);
  t.add_property(kBaseEventType, kSeverity, {QualifiedName("Severity")}, NodeClass::Variable);
  const BrowsePath deep = {QualifiedName("EnabledState"), QualifiedName("Id")};
  t.add_property(kBaseEventType, NodeId(1, "first"), deep, NodeClass::Variable);
  // Same type and path as the line above: the later declaration replaces the earlier one in path
  // lookups.
  t.add_property(kBaseEventType, NodeId(1, "second"), deep, NodeClass::Variable);

  const QualifiedName severity[] = {QualifiedName("Severity")};
  auto found = t.find_declaration_by_path(kBaseEventType, severity);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->node_id, kSeverity);
  EXPECT_EQ(found->node_class, NodeClass::Variable);
  // Lookup does not climb to the parent type. Severity is declared on the base event type, so a
  // caller must ask there.
  EXPECT_FALSE(t.find_declaration_by_path(kSystemEventType, severity));
  const QualifiedName other_ns[] = {QualifiedName(1, tarnwick_types::UAString("Severity"))};
  // The namespace index is part of the path, so the same name in namespace 1 does not match.
  EXPECT_FALSE(t.find_declaration_by_path(kBaseEventType, other_ns));
  EXPECT_EQ(t.find_declaration_by_path(kBaseEventType, deep)->node_id, NodeId(1, "second"));

  // One lookup serves both types and declarations, and kind tells them apart. Only check property
  // for the latter.
  auto decl = t.get_node(kSeverity);
  ASSERT_TRUE(decl);
  EXPECT_EQ(decl->kind, TypeTreeNode::Kind::Property);
  EXPECT_EQ(decl->property->type_id, kBaseEventType);
  EXPECT_EQ(decl->property->path, BrowsePath{QualifiedName("Severity")});
  auto type = t.get_node(kBaseEventType);
  ASSERT_TRUE(type);
  EXPECT_EQ(type->kind, TypeTreeNode::Kind::Type);
  EXPECT_EQ(type->node_class, NodeClass::ObjectType);
  EXPECT_FALSE(t.get_node(NodeId(1, "nothing")));
}

}  // namespace
}  // namespace tarnwick_nodes
