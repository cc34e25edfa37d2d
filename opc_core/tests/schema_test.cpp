/*
 * Tests the schema table, its lookups by name and by encoding id, and the text shown for integers
 * that carry a hint. Both lookups return pointers into the table, so the tests compare addresses
 * rather than contents. A walk over the table also checks that struct fields refer to schemas that
 * exist, and the last test looks up one id from two threads at once.
 */
#include <thread>

#include <gtest/gtest.h>

#include "opc_core/schema.hpp"

namespace schema_test {

using namespace opc_core;

TEST(SchemaTable, Lookups) {
  EXPECT_EQ(schemas().size(), 90u);
  const Schema* rr = find_schema("ReadRequest");
  ASSERT_NE(rr, nullptr);
  EXPECT_EQ(rr->encoding_id, 631u);
  EXPECT_EQ(rr->fields.size(), 4u);
  EXPECT_EQ(rr->fields[3].name, "NodesToRead");
  EXPECT_TRUE(rr->fields[3].array);
  EXPECT_EQ(rr->fields[3].field_type.struct_name, "ReadValueId");
  // Names match by exact case, and an empty name finds nothing.
  EXPECT_EQ(find_schema("readrequest"), nullptr);
  EXPECT_EQ(find_schema(""), nullptr);
  EXPECT_EQ(schema_by_encoding_id(631), rr);
  EXPECT_EQ(schema_by_encoding_id(629), nullptr);
  EXPECT_EQ(schema_by_encoding_id(0), nullptr);
  ASSERT_NE(find_schema("Hello"), nullptr);
  // This schema has no encoding id, so it can be found by name only.
  EXPECT_FALSE(find_schema("Hello")->encoding_id.has_value());
  std::size_t with_ids = 0;
  for (const auto& s : schemas()) {
    if (s.encoding_id) {
      ++with_ids;
      // Comparing addresses also rules out duplicates: if two schemas shared an id, the lookup
      // would return the same one for both and fail for the other. The name check below works the
      // same way.
      EXPECT_EQ(schema_by_encoding_id(*s.encoding_id), &s);
    }
    EXPECT_EQ(find_schema(s.name), &s);
    for (const auto& f : s.fields) {
      if (f.field_type.is_struct()) {
        EXPECT_NE(find_schema(f.field_type.struct_name), nullptr) << s.name << "." << f.name;
      }
    }
  }
  // Adding a schema changes the count of 90 above, and this one too if it has an encoding id.
  EXPECT_EQ(with_ids, 58u);
  const Schema* rd = find_schema("ReferenceDescription");
  EXPECT_EQ(rd->fields[2].field_type.builtin_id, 18);  // NodeId is expanded
}

TEST(SchemaTable, HintedIntegers) {
  struct Case {
    std::int64_t value;
    bool uint32;
    FieldHint hint;
    const char* text;
  };
  using K = FieldHint::Kind;
  // An enum value without a name gets a question mark. The attribute hint applies only to unsigned
  // values, so 13 is "13 (Value)" with the flag and "13 (?)" without. Zero means no limit for the
  // two limit kinds but stays "0 bytes" for a byte count.
  const Case cases[] = {
      {2, false, {K::Enum, EnumTable::TimestampsToReturn}, "2 (Both)"},
      {9, false, {K::Enum, EnumTable::TimestampsToReturn}, "9 (?)"},
      {-1, false, {K::Enum, EnumTable::NodeClass}, "-1 (?)"},
      {128, false, {K::Enum, EnumTable::NodeClass}, "128 (View)"},
      {1, false, {K::Enum, EnumTable::SecurityTokenRequestType}, "1 (Renew)"},
      {13, true, {K::AttributeId, {}}, "13 (Value)"},
      {0, true, {K::AttributeId, {}}, "0 (?)"},
      {28, true, {K::AttributeId, {}}, "28 (?)"},
      {13, false, {K::AttributeId, {}}, "13 (?)"},
      {0, true, {K::ByteLimit, {}}, "0 (no limit)"},
      {65536, true, {K::ByteLimit, {}}, "65536 bytes"},
      {0, true, {K::CountLimit, {}}, "0 (no limit)"},
      {5, true, {K::CountLimit, {}}, "5"},
      {0, true, {K::ByteCount, {}}, "0 bytes"},
      {4294967295, true, {K::None, {}}, "4294967295"},
      {-1, false, {K::None, {}}, "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hinted_integer_text(c.value, c.uint32, c.hint), c.text);
}

TEST(SchemaTable, ConcurrentFirstLookupsAgree) {
  const Schema* a = nullptr;
  const Schema* b = nullptr;
  std::thread t1([&] { a = schema_by_encoding_id(829); });
  std::thread t2([&] { b = schema_by_encoding_id(829); });
  // Each thread writes its own pointer, and both are joined before the pointers are read, so no
  // lock is needed.
  t1.join();
  t2.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->name, "PublishResponse");
}

}  // namespace schema_test
