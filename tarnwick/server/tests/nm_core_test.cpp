// The standard address space served by the core manager through the services.

#include <gtest/gtest.h>

#include "svc_fixture.hpp"
#include "tarnwick/core_namespace/core_namespace.hpp"
#include "tarnwick/server/node_manager/core.hpp"

namespace {

using namespace svc_test;

struct CoreServer {
  Server server;
  std::shared_ptr<InMemoryNodeManager> core;
  CoreServer() {
    server.type_tree->tree = std::make_shared<tarnwick_nodes::DefaultTypeTree>();
    core = make_core_node_manager(server.type_tree->tree->namespaces_mut());
    server.managers = {core};
    server.init_managers();
  }
};

TEST(CoreNodeManager, ImportsAndServesTheStandardAddressSpace) {
  CoreServer s;
  EXPECT_EQ(s.core->address_space()->space.size(), tarnwick_core_namespace::core_node_count());
  const auto& tree = *s.server.type_tree->tree;
  EXPECT_TRUE(tree.is_subtype_of(kHasComponent, kHierarchical));
  EXPECT_TRUE(tree.is_subtype_of(kFolderType, kBaseObjectType));

  BrowseRequest browse;
  browse.nodes_to_browse = std::vector<BrowseDescription>{browse_of(NodeId(0, 85U))};
  auto resp = s.server.answer<BrowseResponse>(browse);
  ASSERT_TRUE(resp.results);
  bool server_found = false;
  for (const auto& r : *(*resp.results)[0].references) {
    if (r.node_id.node_id == NodeId(0, 2253U)) {
      server_found = true;
      EXPECT_EQ(r.browse_name.name, UAString("Server"));
      EXPECT_EQ(r.type_definition.node_id, NodeId(0, 2004U));
    }
  }
  EXPECT_TRUE(server_found);

  TranslateBrowsePathsToNodeIdsRequest translate;
  BrowsePath path;
  path.starting_node = NodeId(0, 84U);
  path.relative_path.elements.emplace();
  for (const char* name : {"Objects", "Server", "ServerStatus", "State"}) {
    RelativePathElement e;
    e.reference_type_id = kHierarchical;
    e.include_subtypes = true;
    e.target_name = QualifiedName(0, UAString(name));
    path.relative_path.elements->push_back(e);
  }
  translate.browse_paths = std::vector<BrowsePath>{path};
  auto t = s.server.answer<TranslateBrowsePathsToNodeIdsResponse>(translate);
  ASSERT_TRUE((*t.results)[0].targets);
  EXPECT_EQ((*t.results)[0].targets->front().target_id.node_id, NodeId(0, 2259U));

  WriteRequest write;
  write.nodes_to_write.emplace(1);
  (*write.nodes_to_write)[0].node_id = NodeId(0, 2259U);
  (*write.nodes_to_write)[0].attribute_id = 13;
  (*write.nodes_to_write)[0].value = DataValue(Variant(std::int32_t{1}));
  auto w = s.server.answer<WriteResponse>(write);
  EXPECT_EQ((*w.results)[0], StatusCode::BadServiceUnsupported);

  auto ns = s.core->namespaces_for_user(RequestContext(std::make_shared<RequestContextShared>()));
  ASSERT_EQ(ns.size(), 1U);
  EXPECT_EQ(ns[0].namespace_uri, "http://opcfoundation.org/UA/");
}

}  // namespace
