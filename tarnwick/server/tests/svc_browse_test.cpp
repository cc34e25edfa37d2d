// Browse and BrowseNext across two in-memory managers: pages of every size hand out each
// reference exactly once, whatever manager order.

#include <set>

#include <gtest/gtest.h>

#include "svc_fixture.hpp"

namespace svc_browse_test {

namespace {

using namespace svc_test;

// Root (ns 1) organizes four nodes of its own and three of ns 2 (references kept by ns 1, so
// ns 2 describes them afterwards); ns 2 keeps two more references from Root to its own nodes.
struct TwoManagers {
  Space a{1};
  Space b{2};
  ServerSide server;

  // Whichever order is chosen, a and b hold the same nodes and references, so expected() stays
  // valid. Only the position of the managers in the server's list changes.
  explicit TwoManagers(bool a_first = true) {
    a.object(a.id(1), "Root", NodeId(0, 85U));
    for (std::uint32_t i = 0; i < 4; ++i) a.object(a.id(10 + i), "A" + std::to_string(i), a.id(1));
    // Each E node names Holder as its parent, so nothing in b links it to Root. The link from Root
    // is inserted separately into a's space, which makes a the holder of a reference whose target
    // only b can describe.
    for (std::uint32_t i = 0; i < 3; ++i) {
      b.object(b.id(20 + i), "E" + std::to_string(i), b.id(100));
      a.space().insert_reference(a.id(1), b.id(20 + i), kOrganizes);
    }
    // Holder and F carry their link to Root as an inverse reference stored in b, which is how b
    // comes to know references of a node that lives in a.
    b.object(b.id(100), "Holder", a.id(1));
    b.object(b.id(30), "F", a.id(1));
    auto ma = a.manager("a");
    auto mb = b.manager("b");
    server.managers = a_first ? NodeManagers{ma, mb} : NodeManagers{mb, ma};
    // Must come after the list is filled, since it initialises whatever managers holds at that
    // moment.
    server.init_managers();
  }
  // Nine targets: four A nodes, three E nodes, and Holder and F from b. The strings must match the
  // form that text() prints.
  std::set<std::string> expected() const {
    return {"ns=1;i=10", "ns=1;i=11", "ns=1;i=12", "ns=1;i=13", "ns=2;i=20",
            "ns=2;i=21", "ns=2;i=22", "ns=2;i=100", "ns=2;i=30"};
  }
};

std::string text(const ReferenceDescription& r) { return fmt::format("{}", r.node_id.node_id); }

TEST(BrowseAcrossManagers, EveryPageSizeHandsOutEachReferenceOnce) {
  struct Case {
    std::uint32_t page;
    bool a_first;
  };
  // With nine references, page 1 needs at least nine answers and page 4 at least three (4 + 4 +
  // 1), while 100 is more than there is to return. Page 0 sets no maximum, so the size check below
  // is skipped for it.
  const Case cases[] = {{1, true}, {2, true}, {3, true}, {4, false}, {5, true}, {7, false}, {2, false}, {100, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("page {} a_first {}", c.page, c.a_first));
    TwoManagers t(c.a_first);
    BrowseRequest req;
    req.requested_max_references_per_node = c.page;
    req.nodes_to_browse = std::vector<BrowseDescription>{browse_of(t.a.id(1))};
    auto resp = t.server.answer<BrowseResponse>(req);
    ASSERT_TRUE(resp.results);
    BrowseResult result = (*resp.results)[0];
    // A multiset keeps repeats. The set built from it later checks that nothing is missing, and
    // its own size checks that nothing came twice.
    std::multiset<std::string> seen;
    // Twenty rounds leave room for nine pages of one reference and still end the test if
    // continuation points keep coming. The null check after the loop tells the two endings apart.
    for (int round = 0; round < 20; ++round) {
      EXPECT_EQ(result.status_code, StatusCode::Good);
      // The conditional yields a temporary vector, whose life the const reference extends to the
      // end of the round. It is therefore a copy, and assigning a new result below does not
      // disturb it.
      const auto& refs = result.references ? *result.references : std::vector<ReferenceDescription>{};
      if (c.page != 0) {
        EXPECT_LE(refs.size(), c.page);
      }
      for (const auto& r : refs) {
        seen.insert(text(r));
        // This also covers the E nodes, whose reference comes from one manager and whose name
        // comes from the other.
        EXPECT_FALSE(r.browse_name.name.is_null()) << text(r);
      }
      if (result.continuation_point.is_null()) break;
      BrowseNextRequest next;
      next.continuation_points = std::vector<ByteString>{result.continuation_point};
      auto more = t.server.answer<BrowseNextResponse>(next);
      ASSERT_TRUE(more.results);
      result = (*more.results)[0];
    }
    EXPECT_TRUE(result.continuation_point.is_null());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), t.expected());
    EXPECT_EQ(seen.size(), t.expected().size()) << "a reference was handed out twice";
    // Once the last page is out, the session must hold no browse state for this node.
    EXPECT_EQ(t.server.session->browse_count(), 0U);
  }
}

TEST(BrowseAcrossManagers, UnknownNodesAndNullNode) {
  TwoManagers t;
  BrowseRequest req;
  // The first id lies in a's namespace but names no node there, the second lies in a namespace
  // without a manager, and the third is null. All three get the same status, and F after them is
  // still answered.
  req.nodes_to_browse = std::vector<BrowseDescription>{browse_of(t.a.id(999)), browse_of(NodeId(7, 1U)),
                                                       browse_of(NodeId()), browse_of(t.b.id(30))};
  auto resp = t.server.answer<BrowseResponse>(req);
  ASSERT_EQ(resp.results->size(), 4U);
  EXPECT_EQ((*resp.results)[0].status_code, StatusCode::BadNodeIdUnknown);
  EXPECT_EQ((*resp.results)[1].status_code, StatusCode::BadNodeIdUnknown);
  EXPECT_EQ((*resp.results)[2].status_code, StatusCode::BadNodeIdUnknown);
  EXPECT_EQ((*resp.results)[3].status_code, StatusCode::Good);
}

TEST(BrowseAcrossManagers, ContinuationPointsWorkOnceAndRespectTheSessionLimit) {
  TwoManagers t;
  // The session is replaced before the first request, because call() hands the current pointer to
  // each request.
  t.server.session = std::make_shared<SessionServiceState>(SessionServiceState::Limits{1, 1, 1});
  BrowseRequest req;
  req.requested_max_references_per_node = 2;
  // Both entries have nine references and a page of two, so each needs a continuation point. The
  // first takes the only place.
  req.nodes_to_browse = std::vector<BrowseDescription>{browse_of(t.a.id(1)), browse_of(t.a.id(1))};
  auto resp = t.server.answer<BrowseResponse>(req);
  EXPECT_EQ((*resp.results)[0].status_code, StatusCode::Good);
  EXPECT_FALSE((*resp.results)[0].continuation_point.is_null());
  EXPECT_EQ((*resp.results)[1].status_code, StatusCode::BadNoContinuationPoints);
  // The page already collected is still returned although its continuation could not be stored.
  EXPECT_EQ((*resp.results)[1].references->size(), 2U);

  BrowseNextRequest release;
  release.release_continuation_points = true;
  release.continuation_points = std::vector<ByteString>{(*resp.results)[0].continuation_point};
  auto released = t.server.answer<BrowseNextResponse>(release);
  EXPECT_EQ((*released.results)[0].status_code, StatusCode::Good);
  EXPECT_FALSE((*released.results)[0].references);
  // The same release sent again fails, which shows that the first one removed the point from the
  // session.
  auto again = t.server.answer<BrowseNextResponse>(release);
  EXPECT_EQ((*again.results)[0].status_code, StatusCode::BadContinuationPointInvalid);
}

TEST(BrowseAcrossManagers, ViewAndFilters) {
  TwoManagers t;
  BrowseRequest req;
  // A view that is not known fails the whole request, not a single result.
  req.view.view_id = NodeId(0, 1U);
  req.nodes_to_browse = std::vector<BrowseDescription>{browse_of(t.a.id(1))};
  EXPECT_EQ(fault_of(t.server.call(req)), StatusCode::BadViewIdUnknown);

  req.view = ViewDescription{};
  // Only ns 1's own children are Organizes-forward; the inverse reference leads to an unknown
  // node of namespace 0 that nobody describes, so it is dropped.
  req.nodes_to_browse = std::vector<BrowseDescription>{browse_of(t.a.id(10), BrowseDirection::Inverse),
                                                       browse_of(t.a.id(1), BrowseDirection::Forward, kHasComponent)};
  (*req.nodes_to_browse)[0].result_mask = 0;
  // A0 stores its link to Root as an inverse reference, so the first entry finds exactly Root.
  // With a result mask of 0 the target's id still comes back, while name, reference type and node
  // class stay unset.
  auto resp = t.server.answer<BrowseResponse>(req);
  ASSERT_EQ((*resp.results)[0].references->size(), 1U);
  const auto& parent = (*resp.results)[0].references->front();
  EXPECT_EQ(parent.node_id.node_id, t.a.id(1));
  EXPECT_FALSE(parent.is_forward);
  EXPECT_TRUE(parent.browse_name.name.is_null());
  EXPECT_TRUE(parent.reference_type_id.is_null());
  EXPECT_EQ(parent.node_class, NodeClass::Unspecified);
  // Root's links are all Organizes, so asking for HasComponent gives a list that is present but
  // empty.
  EXPECT_TRUE((*resp.results)[1].references->empty());
}

// Calls the manager directly, without the service layer, to see how it treats continuation state
// that it did not create itself.
TEST(InMemoryBrowse, StateOfAnotherKindStartsAfresh) {
  TwoManagers t;
  // With the default order the first manager is a, the one that holds Root.
  auto manager = t.server.managers[0];
  BrowseNode node = BrowseNode::from_description(browse_of(t.a.id(1)), 100, 0);
  node.input_continuation_point = std::make_unique<EmptyContinuationPoint>();
  auto shared = std::make_shared<RequestContextShared>();
  shared->server = t.server.context;
  RequestContext ctx(shared, 0);
  std::vector<BrowseNode*> nodes{&node};
  ASSERT_TRUE(run(manager->browse(ctx, nodes)));
  EXPECT_EQ(node.status, StatusCode::Good);
  EXPECT_EQ(node.references.size(), 4U);
  // The E nodes belong to b, so a lists them apart from the four it can describe. Holder and F are
  // missing here because b keeps those references.
  EXPECT_EQ(node.external_references.size(), 3U);
  // The foreign state is taken out of the node, not left for a later browse.
  EXPECT_FALSE(node.input_continuation_point);
}

}  // namespace

}  // namespace svc_browse_test
