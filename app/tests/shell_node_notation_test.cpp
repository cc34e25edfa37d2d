// NodeIds in the three notations.

#include <gtest/gtest.h>

#include "lumvar/app/shell/node/notation.hpp"

namespace lumvar::app::shell::node {
namespace {

using opc_core::NodeId;

// Checks how a NodeId reads under notation 0, 1 and 2, first with the namespaces and path handed
// over directly, then with the path looked up in an index. A notation that lacks what it needs
// falls back to the ns= form, so a text comes out in each case.
TEST(Notation, EachNotationWithItsFallbacks) {
  const std::vector<std::string> ns{"http://opcfoundation.org/UA/", "urn:local", "urn:plant;v%1"};
  const BrowsePath path{{0, "Server"}, {2, "T301"}};
  struct Case {
    std::vector<std::string> namespaces;
    NodeId id;
    const BrowsePath* path;
    std::uint8_t notation;
    std::string text;
  };
  // In the URI form ';' ends the URI and '%' starts an escape, so "urn:plant;v%1" becomes
  // "urn:plant%3Bv%251". A path gains the "/Objects" prefix and drops index 0.
  const std::vector<Case> cases = {
      {ns, NodeId{0, std::uint32_t{85}}, nullptr, 0, "i=85"},
      {ns, NodeId{0, std::uint32_t{85}}, nullptr, 1, "i=85"},  // namespace 0 reads the same in both
      {ns, NodeId{2, std::string("T301")}, nullptr, 0, "ns=2;s=T301"},
      {ns, NodeId{2, std::string("T301")}, nullptr, 1, "nsu=urn:plant%3Bv%251;s=T301"},
      {{}, NodeId{2, std::string("T301")}, nullptr, 1, "ns=2;s=T301"},  // the table is not read yet
      {ns, NodeId{7, std::uint32_t{1}}, nullptr, 1, "ns=7;i=1"},        // beyond the table
      {ns, NodeId{2, std::string("T301")}, &path, 2, "/Objects/Server/2:T301"},
      {ns, NodeId{2, std::string("T301")}, nullptr, 2, "ns=2;s=T301"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_id_display_text(c.namespaces, c.id, c.path, c.notation), c.text) << c.text;
  }
  BrowsePathIndex paths;
  paths.emplace(NodeId{2, std::string("T301")}, path);
  // T302 has no entry in the index, so it falls back.
  EXPECT_EQ(node_id_notation_text(ns, paths, NodeId{2, std::string("T301")}, 2), "/Objects/Server/2:T301");
  EXPECT_EQ(node_id_notation_text(ns, paths, NodeId{2, std::string("T302")}, 2), "ns=2;s=T302");
  EXPECT_EQ(notation_name(0), "Namespace index");
  EXPECT_EQ(notation_name(1), "Namespace URI");
  EXPECT_EQ(notation_name(2), "Browse path");
}

}  // namespace
}  // namespace lumvar::app::shell::node
