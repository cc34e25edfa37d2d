/*
 * Exercises the node classes through numeric attribute ids: each test builds a node, writes with
 * set_attribute or a direct field assignment, then checks the result with get_attribute or a
 * field. Refused writes return a status code, and the node must stay as it was. Optional
 * attributes have no value until something is written to them. The Value tests go further, since
 * storing a value also stamps it with times, and reading one can trim timestamps and apply an
 * index range.
 */
#include <gtest/gtest.h>

#include "print.hpp"

#include "tarnwick/nodes/node.hpp"

namespace tarnwick_nodes {
namespace {

using tarnwick_types::AttributeId;
using tarnwick_types::ByteString;
using tarnwick_types::ExtensionObject;
using tarnwick_types::UAString;

constexpr std::uint32_t id(AttributeId a) { return static_cast<std::uint32_t>(a); }

// Folds two outcomes into nullopt: the node refusing the attribute, and a DataValue that carries
// no value. Status and timestamps are dropped, so tests that care about those call get_attribute
// themselves.
std::optional<Variant> read(const Node& n, AttributeId a) {
  auto dv = n.get_attribute(TimestampsToReturn::Both, id(a), NumericRange::none());
  if (!dv) return std::nullopt;
  return dv->value;
}

// A node made from a bare NodeBase has names that are empty but not null, except for the locale,
// which is null.
TEST(NodeBaseTest, NewBaseHasEmptyNamesAndNoOptionalAttributes) {
  Object o(NodeBase(NodeId(1, "o"), NodeClass::Object));
  EXPECT_EQ(o.browse_name(), QualifiedName(0, UAString("")));
  EXPECT_FALSE(o.browse_name().is_null());
  EXPECT_TRUE(o.display_name().locale.is_null());
  EXPECT_EQ(o.display_name().text, UAString(""));
  for (auto a : {AttributeId::Description, AttributeId::WriteMask, AttributeId::UserWriteMask}) {
    EXPECT_FALSE(read(o, a)) << static_cast<int>(a);
  }
}

TEST(NodeBaseTest, NodeClassWriteIgnoresValuesThatNameNoClass) {
  Object o(NodeId(1, "o"), "o", "o");
  // A number that names no class is accepted without error but not applied. 3 sets two class bits
  // at once, 256 lies beyond the class bits and 0 names no class, so the node stays an Object each
  // time.
  for (std::int32_t v : {3, 256, 0}) {
    EXPECT_TRUE(o.set_attribute(id(AttributeId::NodeClass), Variant(v)));
    EXPECT_EQ(o.node_class(), NodeClass::Object);
  }
  EXPECT_TRUE(o.set_attribute(id(AttributeId::NodeClass), Variant(std::int32_t{64})));
  EXPECT_EQ(o.node_class(), NodeClass::DataType);
  // The value 1 does name a class, but it arrives as UInt32. The attribute takes Int32 only, so
  // the type check refuses it.
  EXPECT_EQ(o.set_attribute(id(AttributeId::NodeClass), Variant(std::uint32_t{1})).error(), StatusCode::BadTypeMismatch);
}

TEST(NodeBaseTest, OptionalAttributesAppearAfterAWrite) {
  ReferenceType r(NodeId(1, "r"), "r", "r");
  Variable v(NodeId(1, "v"), "v", "v", NodeId(0, 6u));
  struct Case {
    Node* node;
    AttributeId attribute;
    Variant value;
    Variant expected;
  };
  // The cases hold raw pointers to r and v, which must outlive the vector. ArrayDimensions is the
  // one row whose expected value differs from what is written: the scalar 5 is stored as the
  // one-element array {5}.
  std::vector<Case> cases = {
      {&r, AttributeId::Description, Variant(LocalizedText("d")), Variant(LocalizedText("d"))},
      {&r, AttributeId::WriteMask, Variant(std::uint32_t{0xFFFFFFFF}), Variant(std::uint32_t{0xFFFFFFFF})},
      {&r, AttributeId::UserWriteMask, Variant(std::uint32_t{4}), Variant(std::uint32_t{4})},
      {&r, AttributeId::InverseName, Variant(LocalizedText("inv")), Variant(LocalizedText("inv"))},
      {&v, AttributeId::ArrayDimensions, Variant(std::uint32_t{5}),
       Variant(tarnwick_types::Array(std::vector<std::uint32_t>{5}))},
      {&v, AttributeId::MinimumSamplingInterval, Variant(250.0), Variant(250.0)},
  };
  for (auto& c : cases) {
    // Reading before the write shows that the attribute starts out absent, so the value read
    // afterwards can only come from the write.
    EXPECT_FALSE(read(*c.node, c.attribute)) << static_cast<int>(c.attribute);
    ASSERT_TRUE(c.node->set_attribute(id(c.attribute), c.value)) << static_cast<int>(c.attribute);
    EXPECT_EQ(read(*c.node, c.attribute), c.expected) << static_cast<int>(c.attribute);
  }
  // The read reports the stored bits; the accessor only the WriteMask bits.
  EXPECT_EQ(r.write_mask(), 0x3FFFFFFu);
}

TEST(NodeAttributeTest, MaskedBytesAndDerivedFlags) {
  Object o(NodeId(1, "o"), "o", "o");
  View view(NodeId(1, "w"), "w", "w");
  Variable v(NodeId(1, "v"), "v", "v", NodeId(0, 6u));
  ASSERT_TRUE(o.set_attribute(id(AttributeId::EventNotifier), Variant(std::uint8_t{0xFF})));
  ASSERT_TRUE(view.set_attribute(id(AttributeId::EventNotifier), Variant(std::uint8_t{0xFF})));
  ASSERT_TRUE(v.set_attribute(id(AttributeId::AccessLevel), Variant(std::uint8_t{0xFF})));
  // 0xFF masked to 0x0D keeps bits 0, 2 and 3 and loses bit 1 and the upper four. For AccessLevel
  // the mask is 0x7F, which loses only bit 7.
  EXPECT_EQ(read(o, AttributeId::EventNotifier), Variant(std::uint8_t{0x0D}));
  EXPECT_EQ(read(view, AttributeId::EventNotifier), Variant(std::uint8_t{0x0D}));
  EXPECT_EQ(read(v, AttributeId::AccessLevel), Variant(std::uint8_t{0x7F}));
  // Assigning the field bypasses set_attribute, so the 0x7F seen next must come from masking on
  // the read side.
  v.user_access_level = 0xFF;
  EXPECT_EQ(read(v, AttributeId::UserAccessLevel), Variant(std::uint8_t{0x7F}));

  Method m(NodeId(1, "m"), "m", "m", false, true);
  // One of the two constructor flags is true, yet both attributes read false: a method that is not
  // executable is not reported as executable for the user either.
  EXPECT_EQ(read(m, AttributeId::UserExecutable), Variant(false));
  EXPECT_EQ(read(m, AttributeId::Executable), Variant(false));
}

TEST(NodeAttributeTest, RefusedWritesLeaveTheNodeUnchanged) {
  Variable v(NodeId(1, "v"), "v", "v", NodeId(0, 6u), Variant(std::int32_t{1}));
  // A full copy taken before the refused writes. Comparing whole nodes also catches a write that
  // changed some other field before failing.
  Variable before = v;
  struct Case {
    AttributeId attribute;
    Variant value;
    StatusCode status;
  };
  // RolePermissions is given a plain Boolean and still answers BadAttributeIdInvalid, so an
  // attribute the node does not take is reported ahead of a wrong type. The mismatch rows show
  // that nothing is converted: a String is no BrowseName, and an Int32 is no AccessLevel even when
  // the number would fit.
  const Case cases[] = {
      {AttributeId::IsAbstract, Variant(true), StatusCode::BadAttributeIdInvalid},
      {AttributeId::RolePermissions, Variant(true), StatusCode::BadAttributeIdInvalid},
      {AttributeId::AccessLevelEx, Variant(std::uint32_t{1}), StatusCode::BadAttributeIdInvalid},
      {AttributeId::Historizing, Variant("yes"), StatusCode::BadTypeMismatch},
      {AttributeId::ArrayDimensions, Variant(), StatusCode::BadTypeMismatch},
      {AttributeId::ArrayDimensions, Variant("x"), StatusCode::BadTypeMismatch},
      {AttributeId::DataType, Variant(std::uint32_t{6}), StatusCode::BadTypeMismatch},
      {AttributeId::BrowseName, Variant("name"), StatusCode::BadTypeMismatch},
      {AttributeId::AccessLevel, Variant(std::int32_t{1}), StatusCode::BadTypeMismatch},
  };
  for (const auto& c : cases) {
    auto r = v.set_attribute(id(c.attribute), c.value);
    ASSERT_FALSE(r) << static_cast<int>(c.attribute);
    EXPECT_EQ(r.error(), c.status) << static_cast<int>(c.attribute);
    EXPECT_EQ(v, before) << static_cast<int>(c.attribute);
  }
}

TEST(NodeAttributeTest, ClassesAnswerOnlyTheirOwnAttributes) {
  Object o(NodeId(1, "o"), "o", "o");
  ObjectType ot(NodeId(1, "ot"), "ot", "ot", true);
  DataType dt(NodeId(1, "dt"), "dt", "dt");
  Method m(NodeId(1, "m"), "m", "m");
  EXPECT_EQ(read(ot, AttributeId::IsAbstract), Variant(true));
  EXPECT_FALSE(read(o, AttributeId::IsAbstract));
  EXPECT_FALSE(read(o, AttributeId::Value));
  EXPECT_FALSE(read(m, AttributeId::EventNotifier));
  // DataTypeDefinition does belong to this class, but it is optional and has no value until one is
  // written.
  EXPECT_FALSE(read(dt, AttributeId::DataTypeDefinition));
  // The class is reported as an Int32, the same type a write of it requires.
  EXPECT_EQ(read(o, AttributeId::NodeClass), Variant(std::int32_t{1}));
  EXPECT_EQ(read(dt, AttributeId::NodeId), Variant(NodeId(1, "dt")));
}

TEST(VariableValueTest, ByteStringBecomesByteArrayOnlyForArrayRanks) {
  struct Case {
    std::int32_t rank;
    NodeId type;
    bool becomes_array;
  };
  // Type 3 is Byte and 15 is ByteString. Bytes turn into an array only if the data type is Byte
  // and the rank allows an array: -2, 1 and -3 do, while -1 means scalar and keeps the ByteString.
  const Case cases[] = {{-2, NodeId(0, 3u), true},  {1, NodeId(0, 3u), true},  {-3, NodeId(0, 3u), true},
                        {-1, NodeId(0, 3u), false}, {-2, NodeId(0, 15u), false}};
  for (const auto& c : cases) {
    // An attribute write and a direct set_value must convert in the same way, so each case runs
    // through both.
    for (bool through_write : {false, true}) {
      Variable v(NodeId(1, "v"), "v", "v", c.type);
      // The rank has to be in place before the value, because the conversion happens on storing:
      // the check below looks at the stored field, not at a read.
      v.value_rank = c.rank;
      Variant bytes(ByteString({1, 2, 3}));
      if (through_write) {
        ASSERT_TRUE(v.set_attribute(id(AttributeId::Value), bytes));
      } else {
        v.set_value(bytes);
      }
      const Variant expected =
          c.becomes_array ? Variant(tarnwick_types::Array(std::vector<std::uint8_t>{1, 2, 3})) : bytes;
      EXPECT_EQ(v.value.value, expected) << c.rank << " " << through_write;
      EXPECT_EQ(v.value.status.value_or(StatusCode::Good), StatusCode::Good);
      // Both stamps carry the same time. That they are present at all is shown by the mask 0x0D in
      // the next test.
      EXPECT_EQ(v.value.source_timestamp, v.value.server_timestamp);
    }
  }
  Variable v(NodeId(1, "v"), "v", "v", NodeId(0, 3u));
  v.value_rank = 1;
  // An empty ByteString becomes a Byte array with no elements, not a missing value.
  v.set_value(Variant(ByteString()));
  EXPECT_EQ(v.value.value, Variant(tarnwick_types::Array(std::vector<std::uint8_t>{})));
  // No type check: a Double variable takes a String.
  Variable d(NodeId(1, "d"), "d", "d", NodeId(0, 11u));
  d.set_value(Variant("text"));
  EXPECT_EQ(d.value.value, Variant("text"));
}

// The DataValue mask byte a read of the Value attribute goes on the wire with.
std::uint8_t read_mask(const Variable& v) {
  auto read = v.get_attribute(TimestampsToReturn::Both, id(AttributeId::Value), NumericRange::none());
  // 0xFF stands for a failed read or encoding. It cannot be mistaken for a real mask, because a
  // DataValue mask never uses the top two bits.
  if (!read) return 0xFF;
  auto bytes = tarnwick_types::encode_to_vec(*read, tarnwick_types::EncodingContext());
  return bytes && !bytes->empty() ? bytes->front() : 0xFF;
}

TEST(VariableValueTest, AGoodValueIsReadWithoutAStatusUnlessOneWasSetOnPurpose) {
  Variable v(NodeId(1, "v"), "v", "v", NodeId(0, 11u));
  // The mask adds up as 0x01 for the value, 0x04 for the source time and 0x08 for the server time,
  // giving 0x0D. A status would add 0x02 and make it 0x0F.
  v.set_value(Variant(1.5));
  // Value and both timestamps; Good is implied by the missing status.
  EXPECT_EQ(read_mask(v), 0x0D);
  ASSERT_TRUE(v.set_attribute(id(AttributeId::Value), Variant(2.5)));
  EXPECT_EQ(read_mask(v), 0x0D);
  // A status the writer chose is kept, Good included.
  for (StatusCode chosen : {StatusCode::Good, StatusCode::GoodClamped, StatusCode::BadSensorFailure}) {
    v.value.status = chosen;
    EXPECT_EQ(read_mask(v), 0x0F) << chosen.bits();
  }
}

TEST(VariableValueTest, ReadAppliesTimestampSelectionAndIndexRange) {
  Variable v(NodeId(1, "v"), "v", "v", NodeId(0, 6u));
  v.set_value(Variant(tarnwick_types::Array(std::vector<std::int32_t>{10, 20, 30})));
  // Picoseconds are set by hand so that the checks below can tell whether they are dropped
  // together with their timestamp.
  v.value.source_picoseconds = 7;
  v.value.server_picoseconds = 9;
  auto neither = v.get_attribute(TimestampsToReturn::Neither, id(AttributeId::Value), NumericRange::none());
  ASSERT_TRUE(neither);
  EXPECT_FALSE(neither->source_timestamp || neither->server_timestamp || neither->source_picoseconds ||
               neither->server_picoseconds);
  auto source = v.get_attribute(TimestampsToReturn::Source, id(AttributeId::Value), NumericRange::none());
  EXPECT_TRUE(source->source_timestamp && source->source_picoseconds == 7);
  EXPECT_FALSE(source->server_timestamp);
  auto server = v.get_attribute(TimestampsToReturn::Server, id(AttributeId::Value), NumericRange::none());
  EXPECT_TRUE(server->server_timestamp && server->server_picoseconds == 9);
  EXPECT_FALSE(server->source_timestamp);

  // Index 1 of {10, 20, 30} gives the array {20}: a range keeps the array form even for a single
  // element.
  auto part = v.get_attribute(TimestampsToReturn::Both, id(AttributeId::Value), NumericRange::index(1));
  EXPECT_EQ(part->value, Variant(tarnwick_types::Array(std::vector<std::int32_t>{20})));
  EXPECT_EQ(part->status.value_or(StatusCode::Good), StatusCode::Good);
  // A range past the end does not fail the call. The returned DataValue has no value and a bad
  // status, so callers must look at the status too.
  auto outside = v.get_attribute(TimestampsToReturn::Both, id(AttributeId::Value), NumericRange::index(9));
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->value);
  ASSERT_TRUE(outside->status);
  EXPECT_TRUE(outside->status->is_bad());

  // A variable that was never given a value also answers successfully, with neither value nor
  // status.
  Variable no_value(NodeId(1, "n"), "n", "n", NodeId(0, 6u));
  auto nothing = no_value.get_attribute(TimestampsToReturn::Both, id(AttributeId::Value), NumericRange::none());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->value || nothing->status);
}

TEST(VariableTypeTest, ValueWriteStampsAndReadReturnsTheWholeValue) {
  VariableType vt(NodeId(1, "vt"), "vt", "vt", NodeId(0, 6u));
  EXPECT_FALSE(read(vt, AttributeId::Value));
  ASSERT_TRUE(vt.set_attribute(id(AttributeId::Value), Variant(std::int32_t{4})));
  // Unlike a Variable, a VariableType ignores both the timestamp selection and the range: index 3
  // of a scalar still gives 4, and both stamps come back although Neither was asked for.
  auto dv = vt.get_attribute(TimestampsToReturn::Neither, id(AttributeId::Value), NumericRange::index(3));
  ASSERT_TRUE(dv);
  EXPECT_EQ(dv->value, Variant(std::int32_t{4}));
  EXPECT_EQ(dv->source_picoseconds, 0);
  EXPECT_TRUE(dv->source_timestamp && dv->server_timestamp);
}

TEST(DataTypeTest, DefinitionWrites) {
  DataType dt(NodeId(1, "dt"), "dt", "dt");
  tarnwick_types::StructureDefinition sd;
  // A non-default field makes the later comparison with sd meaningful, since an empty definition
  // would not equal it.
  sd.base_data_type = NodeId(0, 22u);
  ASSERT_TRUE(dt.set_attribute(id(AttributeId::DataTypeDefinition), Variant(ExtensionObject::from(sd))));
  auto back = read(dt, AttributeId::DataTypeDefinition);
  ASSERT_TRUE(back);
  const auto* eo = back->get_if<ExtensionObject>();
  ASSERT_TRUE(eo && eo->as<tarnwick_types::StructureDefinition>());
  EXPECT_EQ(*eo->as<tarnwick_types::StructureDefinition>(), sd);

  const auto kept = dt.data_type_definition;
  // An ExtensionObject without a body and one holding some other structure, here Argument, both
  // give BadDataTypeIdUnknown. A value that is no ExtensionObject at all gives BadTypeMismatch.
  EXPECT_EQ(dt.set_attribute(id(AttributeId::DataTypeDefinition), Variant(ExtensionObject())).error(),
            StatusCode::BadDataTypeIdUnknown);
  EXPECT_EQ(dt.set_attribute(id(AttributeId::DataTypeDefinition),
                             Variant(ExtensionObject::from(tarnwick_types::Argument{})))
                .error(),
            StatusCode::BadDataTypeIdUnknown);
  EXPECT_EQ(dt.set_attribute(id(AttributeId::DataTypeDefinition), Variant(1.0)).error(), StatusCode::BadTypeMismatch);
  EXPECT_EQ(dt.data_type_definition, kept);

  ASSERT_TRUE(dt.set_attribute(id(AttributeId::DataTypeDefinition),
                               Variant(ExtensionObject::from(tarnwick_types::EnumDefinition{}))));
  EXPECT_TRUE(std::holds_alternative<tarnwick_types::EnumDefinition>(*dt.data_type_definition));
  // An empty Variant clears the definition, whereas for ArrayDimensions it is refused as a type
  // mismatch.
  ASSERT_TRUE(dt.set_attribute(id(AttributeId::DataTypeDefinition), Variant()));
  EXPECT_FALSE(dt.data_type_definition);
}

TEST(NodeTypeTest, DispatchesToTheStoredClass) {
  NodeType n(Method(NodeId(2, 7u), "m", "m"));
  EXPECT_EQ(n.record_class(), NodeClass::Method);
  EXPECT_EQ(n.node_id(), NodeId(2, 7u));
  // as_node refers to the stored node itself, so the write is visible through get_if afterwards.
  // Asking get_if for a class that is not stored gives a null pointer.
  ASSERT_TRUE(n.as_node().set_attribute(id(AttributeId::Executable), Variant(false)));
  EXPECT_FALSE(n.get_if<Method>()->executable);
  EXPECT_EQ(n.get_if<Object>(), nullptr);
}

}  // namespace
}  // namespace tarnwick_nodes
