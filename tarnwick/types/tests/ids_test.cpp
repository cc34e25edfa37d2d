/*
 * Pins the generated id tables and the lookups built on them. The raw-number lookups return an
 * optional that is empty for a number outside the table, and the name functions turn an id back
 * into its table name. The lookups by NodeId also require namespace 0 and a numeric identifier.
 */
#include <tarnwick/types/generated/variable_ids.hpp>

#include "test_util.hpp"

namespace ids_test {

using namespace tarnwick_types;

TEST(Ids, CountsOfTheStandardTables) {
  EXPECT_EQ(kObjectIdCount, 1520u);
  EXPECT_EQ(kMethodIdCount, 1533u);
  EXPECT_EQ(kVariableIdCount, 10105u);
  EXPECT_EQ(kDataTypeIdCount, 483u);
  EXPECT_EQ(kReferenceTypeIdCount, 72u);
  // Every name counted in binary also contains the shorter text, so it is counted in encodings
  // too. 1032 is three times 344.
  std::size_t encodings = 0, binary = 0;
  for (const auto& e : generated::kObjectIdTable) {
    std::string_view n = e.name;
    if (n.ends_with("_Encoding_DefaultBinary")) ++binary;
    if (n.find("_Encoding_Default") != std::string_view::npos) ++encodings;
  }
  EXPECT_EQ(binary, 344u);
  EXPECT_EQ(encodings, 1032u);
}

TEST(Ids, ObjectIdMembership) {
  EXPECT_EQ(object_id_name(*object_id_from_u32(78)), "ModellingRule_Mandatory");
  // Membership is exact, not a range check: 78 is in the table while its neighbours 77 and 79 are
  // gaps. Likewise 32833 is found below and 32834 is not.
  EXPECT_FALSE(object_id_from_u32(77));
  EXPECT_FALSE(object_id_from_u32(79));
  EXPECT_FALSE(object_id_from_u32(0));
  EXPECT_FALSE(object_id_from_u32(629));
  EXPECT_FALSE(object_id_from_u32(2256));
  EXPECT_FALSE(object_id_from_u32(32834));
  EXPECT_FALSE(object_id_from_u32(4294967295u));
  EXPECT_EQ(object_id_from_u32(631), ObjectId::ReadRequest_Encoding_DefaultBinary);
  EXPECT_EQ(object_id_from_u32(446), ObjectId::OpenSecureChannelRequest_Encoding_DefaultBinary);
  EXPECT_EQ(object_id_name(ObjectId::Server), "Server");
  EXPECT_EQ(object_id_name(*object_id_from_u32(3062)), "DefaultBinary");
  EXPECT_EQ(object_id_name(*object_id_from_u32(658)), "HistoryData_Encoding_DefaultBinary");
  EXPECT_EQ(object_id_name(*object_id_from_u32(32833)), "HistoryModifiedEvent_Encoding_DefaultJson");
  EXPECT_EQ(object_id_name(*object_id_from_u32(23678)), "PublishSubscribe_PubSubCapablities");
  std::size_t longest = 0;
  for (const auto& e : generated::kObjectIdTable) longest = std::max(longest, object_id_name(static_cast<ObjectId>(e.id)).size());
  EXPECT_EQ(longest, 137u);
  EXPECT_EQ(fmt::format("{}", ObjectId::RootFolder), "RootFolder");
  EXPECT_EQ(debug_text(ObjectId::ObjectsFolder), "ObjectsFolder");
}

TEST(Ids, OtherClasses) {
  EXPECT_TRUE(variable_id_from_u32(2258));
  EXPECT_FALSE(variable_id_from_u32(2253));
  EXPECT_TRUE(method_id_from_u32(11489));
  EXPECT_FALSE(method_id_from_u32(2258));
  EXPECT_EQ(reference_type_id_from_node_id(NodeId(0, 35u)), ReferenceTypeId::Organizes);
  EXPECT_EQ(reference_type_id_from_node_id(NodeId(0, 32679u)), ReferenceTypeId::HasReferenceDescription);
  // Number 35 is found only as a numeric id in namespace 0, so the same number in namespace 1 and
  // the string "35" both miss.
  for (const NodeId& n : {NodeId(0, 42u), NodeId(0, 50u), NodeId(1, 35u), NodeId(0, "35"), NodeId(0, 32680u)})
    EXPECT_FALSE(reference_type_id_from_node_id(n)) << n.fmt_text();
  EXPECT_EQ(data_type_class_of_node_id(NodeId(0, 11u)), VariantTypeId::of_scalar(ScalarTypeId::Double));
  EXPECT_EQ(data_type_class_of_node_id(NodeId(0, 3u)), VariantTypeId::of_scalar(ScalarTypeId::Byte));
  EXPECT_EQ(data_type_class_of_node_id(NodeId(0, 24u)), VariantTypeId::of_scalar(ScalarTypeId::Variant));
  // Number 290 is Duration, a subtype of Double, yet it gets no class: the lookup does not climb
  // to the supertype.
  for (const NodeId& n : {NodeId(0, 290u), NodeId(0, 884u), NodeId(1, 11u), NodeId(0, "i")})
    EXPECT_FALSE(data_type_class_of_node_id(n)) << n.fmt_text();
}

TEST(Ids, AttributeIds) {
  EXPECT_EQ(attribute_id_from_u32(1), AttributeId::NodeId);
  EXPECT_EQ(attribute_id_from_u32(13), AttributeId::Value);
  EXPECT_EQ(attribute_id_from_u32(27), AttributeId::AccessLevelEx);
  EXPECT_EQ(attribute_id_name(AttributeId::MinimumSamplingInterval), "MinimumSamplingInterval");
  // Valid attribute ids start at 1 and end at 27, so 0 and 28 are the nearest misses on either
  // side.
  for (std::uint32_t bad : {0u, 28u, 4294967295u}) EXPECT_FALSE(attribute_id_from_u32(bad));
}

}  // namespace ids_test
