/*
 * Builds nodes with the fluent builders, inserts them into an in-memory TestSpace, then reads back
 * the stored nodes and references. Together the tests pin the default attributes, the conditions
 * under which an insert is refused, the direction of references made by the helpers, and the
 * property nodes that describe a method's arguments. Each test owns a fresh space, so ids can be
 * reused between them.
 */
#include <gtest/gtest.h>

#include "print.hpp"

#include "test_space.hpp"

namespace tarnwick_nodes {
namespace {

using testing::TestSpace;
using tarnwick_types::UAString;

const DefaultTypeTree kTree;

TEST(BuildersTest, NewNodesHaveTheDocumentedDefaults) {
  TestSpace space;
  // The data type is given because a variable without one is refused; the attributes checked below
  // are left to the builder.
  ASSERT_TRUE(VariableBuilder(NodeId(2, "v"), QualifiedName(2, UAString("V")), "Vee").data_type(NodeId(0, 11u)).insert(space));
  const Variable* v = space.find<Variable>(NodeId(2, "v"));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->node_class(), NodeClass::Variable);
  EXPECT_TRUE(v->display_name().locale.is_null());
  EXPECT_EQ(v->display_name().text, UAString("Vee"));
  EXPECT_EQ(v->value_rank, -1);
  EXPECT_EQ(v->access_level, 1);
  EXPECT_EQ(v->user_access_level, 1);
  EXPECT_FALSE(v->historizing || v->minimum_sampling_interval || v->array_dimensions || v->description());
  EXPECT_FALSE(v->value.value || v->value.status || v->value.source_timestamp);
  // No references: the node went in without a list.
  EXPECT_EQ(space.inserts_with_references, 0);
}

TEST(BuildersTest, ValidityRules) {
  TestSpace space;
  // A variable without a data type is refused even with a valid id and name.
  EXPECT_FALSE(VariableBuilder(NodeId(2, "v"), "V", "V").insert(space));
  EXPECT_FALSE(ObjectBuilder(NodeId(), "O", "O").insert(space));
  EXPECT_FALSE(ObjectBuilder(NodeId(2, "n"), QualifiedName::null(), "O").insert(space));
  // Refused inserts must leave nothing behind, so this check comes before the valid insert.
  EXPECT_TRUE(space.nodes.empty());
  // An empty name is accepted where a null one is refused, and namespace 0 is no obstacle either.
  EXPECT_TRUE(ObjectBuilder(NodeId(2, "e"), QualifiedName(0, UAString("")), "").insert(space));
}

TEST(BuildersTest, ReferenceHelpersAndDuplicates) {
  TestSpace space;
  const NodeId type(2, "PumpType");
  ASSERT_TRUE(ObjectTypeBuilder(type, QualifiedName(2, UAString("PumpType")), "PumpType")
                  .subtype_of(NodeId(0, 58u))
                  .insert(space));
  // The parent is the source here, although the helper was called on the child. organized_by and
  // component_of run the same way, while has_type_definition starts at the new node.
  EXPECT_TRUE(space.references.has_reference(NodeId(0, 58u), type, NodeId(0, 45u)));

  const NodeId pump(2, "Pump1");
  // Each call gives a new builder with the same id and references, so the second insert differs
  // from the first only in that the id is already taken.
  auto make = [&] {
    return ObjectBuilder(pump, QualifiedName(2, UAString("Pump1")), "Pump1")
        .organized_by(NodeId(0, 85u))
        .has_type_definition(type)
        .component_of(NodeId(2, "Plant"));
  };
  ASSERT_TRUE(make().insert(space));
  EXPECT_TRUE(space.references.has_reference(NodeId(0, 85u), pump, NodeId(0, 35u)));
  EXPECT_TRUE(space.references.has_reference(pump, type, NodeId(0, 40u)));
  EXPECT_TRUE(space.references.has_reference(NodeId(2, "Plant"), pump, NodeId(0, 47u)));
  // The count is taken before the duplicate insert, which carries three references of its own;
  // none of them may be added once the node is refused.
  const std::size_t refs = space.references.size();
  EXPECT_FALSE(make().insert(space));
  EXPECT_EQ(space.references.size(), refs);
}

TEST(BuildersTest, MethodArgumentsBecomeProperties) {
  TestSpace space;
  const NodeId method(2, "Backwash");
  tarnwick_types::Argument a;
  a.name = "duration";
  a.data_type = NodeId(0, 11u);
  a.value_rank = -1;
  const std::vector<tarnwick_types::Argument> in = {a, a};
  const std::vector<tarnwick_types::Argument> out = {a};
  MethodBuilder b(method, QualifiedName(2, UAString("Backwash")), "Backwash");
  b.component_of(NodeId(2, "Filter"));
  b.input_args(space, NodeId(2, "Backwash.InputArguments"), in)
      .output_args(space, NodeId(2, "Backwash.OutputArguments"), out)
      .input_args(space, NodeId(2, "unused"), std::span<const tarnwick_types::Argument>());
  ASSERT_TRUE(b.insert(space));
  // The method and two property nodes make three. The empty argument span adds no "unused" node
  // and does not disturb the input arguments set earlier.
  EXPECT_EQ(space.nodes.size(), 3u);

  struct Expect {
    const char* id;
    const char* name;
    std::uint32_t count;
  };
  for (const auto& e : {Expect{"Backwash.InputArguments", "InputArguments", 2},
                        Expect{"Backwash.OutputArguments", "OutputArguments", 1}}) {
    const Variable* p = space.find<Variable>(NodeId(2, e.id));
    ASSERT_NE(p, nullptr) << e.id;
    // The property names sit in namespace 0 although the method and the property ids are in
    // namespace 2.
    EXPECT_EQ(p->browse_name(), QualifiedName(0, UAString(e.name)));
    EXPECT_EQ(p->data_type, NodeId(0, 296u));
    EXPECT_EQ(p->value_rank, 1);
    // The single dimension equals the argument count: two inputs give {2} and a value array of two
    // elements.
    EXPECT_EQ(p->array_dimensions, std::vector<std::uint32_t>{e.count});
    ASSERT_TRUE(p->value.value && p->value.value->array());
    EXPECT_EQ(p->value.value->array()->size(), e.count);
    // An absent status is read as Good, so either form passes.
    EXPECT_EQ(p->value.status.value_or(StatusCode::Good), StatusCode::Good);
    EXPECT_TRUE(space.references.has_reference(method, NodeId(2, e.id), NodeId(0, 46u)));
    EXPECT_TRUE(space.references.has_reference(NodeId(2, e.id), NodeId(0, 68u), NodeId(0, 40u)));
  }
  const Method* m = space.find<Method>(method);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->executable && m->user_executable);
}

}  // namespace
}  // namespace tarnwick_nodes
