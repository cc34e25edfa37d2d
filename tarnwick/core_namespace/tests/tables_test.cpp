// The generated tables read back: counts, every index in range, and a few known rows.

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "tarnwick/core_namespace/generated/tables.hpp"

namespace t = tarnwick_core_namespace::tables;

namespace {

// The argument is an index into kSpans, whose row gives an offset and a length in the one shared
// character pool. Nothing is copied or range-checked, so kNone must not be passed.
std::string_view text(std::uint32_t span) {
  const auto& s = t::kSpans[span];
  return {t::kPool + s.offset, s.length};
}

// Searches row by row, because the table is ordered by node class and not by id. Null when the id
// is absent.
const t::NodeRow* find(std::uint32_t id) {
  for (const auto& n : t::kNodes)
    if (n.id == id) return &n;
  return nullptr;
}

}  // namespace

TEST(CoreNamespaceTables, CountsOfNodesReferencesAndValues) {
  EXPECT_EQ(t::kNodeCount, 5118u);
  EXPECT_EQ(t::kReferenceCount, 16177u);
  std::size_t valued = 0, refs = 0;
  std::set<std::uint32_t> ids;
  for (const auto& n : t::kNodes) {
    ids.insert(n.id);
    // For a variable (class 2) extra is the index of its value, and kNone means it has none.
    if (n.node_class == 2 && n.extra != t::kNone) ++valued;
    // refs is the sum of all earlier counts: if the first node has 3 references, the second run
    // must start at 3. This rules out both gaps and overlaps.
    EXPECT_EQ(n.first_reference, refs) << n.id;  // the reference runs lie back to back
    refs += n.reference_count;
  }
  EXPECT_EQ(valued, 1184u);
  EXPECT_EQ(refs, t::kReferenceCount);
  // The set drops duplicates, so equal sizes show that no id occurs twice.
  EXPECT_EQ(ids.size(), t::kNodeCount);
}

TEST(CoreNamespaceTables, EveryIndexLiesInItsTable) {
  // The index is tested before it is used to read kSpans; kNone passes, so required spans need the
  // further test below.
  auto span_ok = [](std::uint32_t s) { return s == t::kNone || (s < t::kSpanCount && t::kSpans[s].offset + t::kSpans[s].length <= t::kPoolSize); };
  std::set<std::uint32_t> ids;
  for (const auto& n : t::kNodes) ids.insert(n.id);
  for (const auto& n : t::kNodes) {
    ASSERT_TRUE(span_ok(n.browse_name) && n.browse_name != t::kNone) << n.id;
    ASSERT_TRUE(span_ok(n.display_name) && n.display_name != t::kNone) << n.id;
    ASSERT_TRUE(span_ok(n.description)) << n.id;
    ASSERT_TRUE(n.array_dimensions == t::kNone || n.array_dimensions < t::kDimensionCount) << n.id;
    // Which table extra points into depends on the row: values for variables, otherwise the
    // definition table named by the flag.
    if (n.node_class == 2 && n.extra != t::kNone) {
      ASSERT_LT(n.extra, t::kValueCount) << n.id;
    }
    if (n.flags & t::kStructDefinition) {
      ASSERT_LT(n.extra, t::kStructDefinitionCount) << n.id;
    }
    if (n.flags & t::kEnumDefinition) {
      ASSERT_LT(n.extra, t::kEnumDefinitionCount) << n.id;
    }
  }
  // Every reference names a node of the set, and no node refers to itself.
  for (std::size_t k = 0; k < t::kNodeCount; ++k) {
    const auto& n = t::kNodes[k];
    // The bounds of these runs are not tested here; they follow from the running sum in the count
    // test.
    for (std::uint32_t r = n.first_reference; r < n.first_reference + n.reference_count; ++r) {
      EXPECT_TRUE(ids.count(t::kReferences[r].target)) << n.id;
      EXPECT_TRUE(ids.count(t::kReferences[r].type)) << n.id;
      EXPECT_NE(t::kReferences[r].target, n.id);
    }
  }
}

TEST(CoreNamespaceTables, ClassesComeInRunsAtTheirPositions) {
  // DataType, Method, Object, ObjectType, ReferenceType, Variable, VariableType.
  const std::pair<std::size_t, std::uint8_t> firsts[] = {{0, 64},    {284, 4},   {712, 1},   {1552, 8},
                                                         {1821, 32}, {1893, 2},  {5056, 16}};
  for (std::size_t i = 0; i < std::size(firsts); ++i) {
    auto [first, cls] = firsts[i];
    // A run ends where the next begins, and the last one at the end of the table: variable types
    // fill rows 5056 to 5117, 62 in all.
    std::size_t end = i + 1 < std::size(firsts) ? firsts[i + 1].first : t::kNodeCount;
    for (std::size_t k = first; k < end; ++k) ASSERT_EQ(t::kNodes[k].node_class, cls) << k;
  }
}

TEST(CoreNamespaceTables, KnownRows) {
  const auto* status = find(2256);  // ServerStatus
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(text(status->browse_name), "ServerStatus");
  EXPECT_EQ(status->node_class, 2);

  const auto* server = find(2253);
  ASSERT_NE(server, nullptr);
  // The value 1 marks the Server object as a source of events that clients can subscribe to.
  EXPECT_EQ(server->event_notifier, 1);

  // The binary type dictionary is held decoded.
  const auto* dict = find(7617);
  ASSERT_NE(dict, nullptr);
  const auto& v = t::kValues[dict->extra];
  ASSERT_EQ(v.kind, t::ValueKind::ByteString);
  EXPECT_EQ(t::kSpans[v.first].length, 197852u);
  // '<' is not a base64 character, so this start can only come from decoded bytes.
  EXPECT_EQ(text(v.first).substr(0, 5), "<opc:");

  // UserNameIdentityToken: the supertype's PolicyId first, then its own three fields.
  const auto* token = find(322);
  ASSERT_NE(token, nullptr);
  ASSERT_TRUE(token->flags & t::kStructDefinition);
  // The flag tested above is what makes extra an index into this table. The definition's fields
  // are then field_count rows in a row from first_field, here 1 inherited and 3 own.
  const auto& def = t::kStructDefinitions[token->extra];
  EXPECT_EQ(def.base_data_type, 316u);
  ASSERT_EQ(def.field_count, 4u);
  EXPECT_EQ(text(t::kStructFields[def.first_field].name), "PolicyId");
  EXPECT_EQ(text(t::kStructFields[def.first_field + 1].name), "UserName");
}
