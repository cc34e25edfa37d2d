// Our own client against our own server running its real services over the
// standard address space: Read of the Server object, Browse down to it and a
// browse-path translation.

#include <array>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace wire_services_test {

using namespace server_test;
using namespace tarnwick_client;
using namespace tarnwick_types;

namespace {

// Runs one anonymous client session against a real server and checks afterwards what it saw. The
// test discovers the None endpoint, then run_session drives look_around, which reads the server
// status, browses three nodes and translates a path, storing the findings in Observed. The
// assertions wait until the session is over, because a fatal GoogleTest assertion is a plain
// return, which a coroutine may not contain.
constexpr std::uint32_t kRoot = 84, kObjects = 85, kServer = 2253, kServerStatus = 2256, kCurrentTime = 2258,
                        kNamespaces = 11715;
const NodeId kHierarchical(0, 33U);
constexpr std::array<const char*, 3> kPath{"Server", "ServerStatus", "CurrentTime"};

// Follows forward hierarchical references one level down. A failed call or an unexpected result
// count gives an empty list, which the has_target checks in the test then reject.
asio::awaitable<std::vector<ReferenceDescription>> browse(Session& session, std::uint32_t node) {
  BrowseRequest request;
  request.request_header = session.make_request_header();
  BrowseDescription d;
  d.node_id = NodeId(0, node);
  d.browse_direction = BrowseDirection::Forward;
  d.reference_type_id = kHierarchical;
  d.include_subtypes = true;
  // Sets the six result-mask bits OPC UA defines; has_target needs the browse name among them.
  d.result_mask = 0x3F;
  request.nodes_to_browse = std::vector<BrowseDescription>{d};
  auto reply = co_await session.send(tarnwick_core::RequestMessage(std::move(request)));
  std::vector<ReferenceDescription> out;
  if (!reply) co_return out;
  auto* r = reply->get_if<BrowseResponse>();
  if (r && r->results && r->results->size() == 1 && (*r->results)[0].references) out = *(*r->results)[0].references;
  co_return out;
}

// Both the namespace 0 id and the name must match on the same reference; the browse name's own
// namespace index is not compared.
bool has_target(const std::vector<ReferenceDescription>& refs, std::uint32_t id, std::string_view name) {
  for (const auto& r : refs) {
    if (r.node_id.node_id == NodeId(0, id) && r.browse_name.name == UAString(name)) return true;
  }
  return false;
}

// The defaults are failures, so a step that never ran cannot pass for a good one.
struct Observed {
  std::vector<ReferenceDescription> root, objects, namespaces;
  std::optional<NodeId> translated;
  StatusCode status_read = StatusCode::BadUnexpectedError;
  bool status_has_value = false;
};

asio::awaitable<void> look_around(Observed& out, Session& session) {
  // Parentheses matter: this is one id, 2256, while braces would make the two ids 1 and 2256.
  std::vector<std::uint32_t> ids(1, kServerStatus);
  auto status = co_await read_values(session, std::move(ids));
  if (status) {
    if (auto* r = status->get_if<ReadResponse>(); r && r->results && r->results->size() == 1) {
      const auto& v = (*r->results)[0];
      out.status_read = v.status.value_or(StatusCode::Good);
      // The status is a structure, so it has to arrive as an ExtensionObject.
      out.status_has_value = v.value && v.value->get_if<ExtensionObject>() != nullptr;
    }
  }
  out.root = co_await browse(session, kRoot);
  out.objects = co_await browse(session, kObjects);
  out.namespaces = co_await browse(session, kNamespaces);

  TranslateBrowsePathsToNodeIdsRequest translate;
  translate.request_header = session.make_request_header();
  BrowsePath path;
  path.starting_node = NodeId(0, kObjects);
  // The element list is optional and has to exist before the loop appends to it.
  path.relative_path.elements.emplace();
  for (const char* name : kPath) {
    RelativePathElement e;
    e.reference_type_id = kHierarchical;
    e.include_subtypes = true;
    e.target_name = QualifiedName(0, UAString(name));
    path.relative_path.elements->push_back(e);
  }
  translate.browse_paths = std::vector<BrowsePath>{path};
  auto reply = co_await session.send(tarnwick_core::RequestMessage(std::move(translate)));
  if (!reply) co_return;
  auto* t = reply->get_if<TranslateBrowsePathsToNodeIdsResponse>();
  // A missing or empty target list leaves translated unset, which the test reports as a failure.
  if (t && t->results && t->results->size() == 1 && (*t->results)[0].targets && !(*t->results)[0].targets->empty()) {
    out.translated = (*t->results)[0].targets->front().target_id.node_id;
  }
}

TEST(WireServices, ClientReadsBrowsesAndTranslatesOverTheStandardAddressSpace) {
  TempDir dir;
  RunningServer server(test_config(dir.path, random_text("pw-")), true);
  ASSERT_TRUE(server.started()) << server.why();
  auto config = client_config(dir.path);
  auto endpoint = find(discover(config, server.url()), kNone, MessageSecurityMode::None);
  ASSERT_TRUE(endpoint);
  Observed seen;
  auto outcome = run_session(config, *endpoint, identity::Anonymous{},
                             [&](Session& s) { return look_around(seen, s); });
  ASSERT_TRUE(outcome.connected) << outcome.failure;
  // Fatal, because the next two checks index the list.
  ASSERT_EQ(outcome.namespaces.size(), 2u);
  EXPECT_EQ(outcome.namespaces[0], "http://opcfoundation.org/UA/");
  EXPECT_EQ(outcome.namespaces[1], "urn:lumvar:test:server");
  EXPECT_EQ(outcome.state, 0);  // Running
  EXPECT_EQ(seen.status_read, StatusCode::Good);
  EXPECT_TRUE(seen.status_has_value);
  EXPECT_TRUE(has_target(seen.root, kObjects, "Objects"));
  EXPECT_TRUE(has_target(seen.objects, kServer, "Server"));
  // The standard namespace's metadata is imported; the server's own is made by the diagnostics manager.
  std::vector<std::string> namespaces;
  for (const auto& r : seen.namespaces) {
    // Index and name are joined, so an entry with the right name in the wrong namespace does not
    // match.
    namespaces.push_back(std::to_string(r.browse_name.namespace_index) + ":" + std::string(r.browse_name.name.view()));
  }
  EXPECT_THAT(namespaces, testing::UnorderedElementsAre("0:http://opcfoundation.org/UA/", "1:urn:lumvar:test:server"));
  ASSERT_TRUE(seen.translated);
  EXPECT_EQ(*seen.translated, NodeId(0, kCurrentTime));
  EXPECT_TRUE(outcome.closed_cleanly) << outcome.failure;
  EXPECT_TRUE(server.stop());
}

}  // namespace

}  // namespace wire_services_test
