/*
 * Checks the shell's label texts, its sort orders for node pairs and state bytes, and node key
 * equality on literal inputs. The sort cases feed a shuffled vector to an in-place sort and
 * compare the whole result, so one misplaced element fails them.
 */
#include <gtest/gtest.h>

#include "lumvar/app/shell/orderings.hpp"

namespace lumvar::app::shell {
namespace {

using opc_core::NodeId;

TEST(ShellOrderings, Labels) {
  EXPECT_EQ(identity_label(IdentityKind::Anonymous, "ignored"), "Anonymous");
  EXPECT_EQ(identity_label(IdentityKind::UserName, "operator"), "User operator");
  EXPECT_EQ(identity_label(IdentityKind::Certificate, "CN=bench"), "X.509 CN=bench");
  EXPECT_EQ(message_type_code(0), "HEL");
  EXPECT_EQ(message_type_code(5), "OPN");
  EXPECT_EQ(message_type_code(6), "CLO");
  EXPECT_EQ(message_type_code(7), "?");
}

TEST(ShellOrderings, NodePairsSortByTheirTexts) {
  const NodeId i9{0, std::uint32_t{9}}, i10{0, std::uint32_t{10}}, ns2{2, std::uint32_t{1}}, ns10{10, std::uint32_t{1}};
  EXPECT_TRUE(node_pair_text_less({i10, i9}, {i9, i9}));     // "i=10" < "i=9"
  EXPECT_TRUE(node_pair_text_less({ns10, i9}, {ns2, i9}));   // "ns=10;" < "ns=2;"
  EXPECT_TRUE(node_pair_text_less({i9, i10}, {i9, i9}));     // equal first nodes: the second decide
  // A strict ordering must return false for equal pairs; standard sorts rely on that.
  EXPECT_FALSE(node_pair_text_less({i9, i9}, {i9, i9}));
  std::vector<NodePair> pairs = {{ns2, i9}, {i9, i10}, {ns10, i9}, {i10, i9}, {i9, i9}};
  sort_by_node_id_text(pairs);
  // Namespace 0 has no "ns=" prefix, so its texts start with "i" and come before those starting
  // with "n".
  const std::vector<NodePair> want = {{i10, i9}, {i9, i10}, {i9, i9}, {ns10, i9}, {ns2, i9}};
  EXPECT_EQ(pairs, want);
}

TEST(ShellOrderings, StateRankOrdersFormFields) {
  std::vector<std::vector<std::uint8_t>> e = {{5}, {2}, {3, 1}, {0}, {1}, {4}, {3, 2}};
  sort_by_state_rank(e);
  // Not byte order: after a leading 3 the second byte decides, so {3, 1} precedes {4} while {3, 2}
  // follows it.
  const std::vector<std::vector<std::uint8_t>> want = {{0}, {1}, {3, 1}, {4}, {3, 2}, {2}, {5}};
  EXPECT_EQ(e, want);
}

TEST(ShellOrderings, NodeKeys) {
  const NodeId numeric{2, std::uint32_t{1}}, text{2, std::string("1")};
  EXPECT_TRUE(node_key_eq({"wtp", numeric}, {"wtp", numeric}));
  EXPECT_FALSE(node_key_eq({"wtp", numeric}, {"lab", numeric}));
  // Same namespace and same digit, yet a numeric identifier never equals a string one.
  EXPECT_FALSE(node_key_eq({"wtp", numeric}, {"wtp", text}));
}

}  // namespace
}  // namespace lumvar::app::shell
