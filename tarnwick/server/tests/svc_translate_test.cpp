// TranslateBrowsePathsToNodeIds over two in-memory managers whose nodes lead into each other.

#include <gtest/gtest.h>

#include "svc_fixture.hpp"

namespace svc_translate_test {

namespace {

using namespace svc_test;

struct Plant {
  Space a{1};
  Space b{2};
  ServerSide server;

  explicit Plant(bool a_first) {
    a.object(a.id(1), "Root", NodeId(0, 85U));
    a.object(a.id(2), "Pump", a.id(1));
    a.variable(a.id(3), "Speed", a.id(2), Variant(1.5));
    a.object(a.id(11), "Twin", a.id(1));
    a.object(a.id(12), "Twin", a.id(1));
    a.space().insert_reference(a.id(1), b.id(5), kOrganizes);
    a.space().insert_reference(a.id(1), b.id(9), kOrganizes);
    a.object(a.id(7), "Back", b.id(5));
    b.object(b.id(5), "Remote", NodeId(0, 85U));
    b.variable(b.id(6), "Level", b.id(5), Variant(2.0));
    b.object(b.id(9), "Right", NodeId(0, 85U));
    auto ma = a.manager("a");
    auto mb = b.manager("b");
    server.managers = a_first ? NodeManagers{ma, mb} : NodeManagers{mb, ma};
    server.init_managers();
  }
};

struct Step {
  std::uint16_t ns;
  const char* name;
};

BrowsePath path_of(NodeId start, std::vector<Step> steps) {
  BrowsePath p;
  p.starting_node = std::move(start);
  p.relative_path.elements.emplace();
  for (auto& s : steps) {
    RelativePathElement e;
    e.reference_type_id = kHierarchical;
    e.include_subtypes = true;
    e.target_name = s.name ? QualifiedName(s.ns, UAString(s.name)) : QualifiedName::null();
    p.relative_path.elements->push_back(std::move(e));
  }
  return p;
}

TEST(TranslateBrowsePaths, PassesAcrossManagers) {
  struct Case {
    const char* what;
    NodeId start;
    std::vector<Step> steps;
    StatusCode status;
    std::vector<NodeId> targets;
  };
  const std::vector<Case> cases = {
      {"within one manager", NodeId(1, 1U), {{1, "Pump"}, {1, "Speed"}}, StatusCode::Good, {NodeId(1, 3U)}},
      {"into the other manager", NodeId(1, 1U), {{2, "Remote"}, {2, "Level"}}, StatusCode::Good, {NodeId(2, 6U)}},
      {"there and back", NodeId(1, 1U), {{2, "Remote"}, {1, "Back"}}, StatusCode::Good, {NodeId(1, 7U)}},
      {"ends at the crossing", NodeId(1, 1U), {{2, "Remote"}}, StatusCode::Good, {NodeId(2, 5U)}},
      {"crossing whose name the owner refuses", NodeId(1, 1U), {{2, "Wrong"}}, StatusCode::BadNoMatch, {}},
      {"two branches", NodeId(1, 1U), {{1, "Twin"}}, StatusCode::Good, {NodeId(1, 11U), NodeId(1, 12U)}},
      {"no such name", NodeId(1, 1U), {{1, "Missing"}}, StatusCode::BadNoMatch, {}},
      {"second step finds nothing", NodeId(1, 1U), {{1, "Pump"}, {1, "Missing"}}, StatusCode::BadNoMatch, {}},
      {"unknown start", NodeId(7, 1U), {{1, "Pump"}}, StatusCode::BadNoMatch, {}},
      {"empty path", NodeId(1, 1U), {}, StatusCode::BadNothingToDo, {}},
      {"null target name", NodeId(1, 1U), {{1, "Pump"}, {0, nullptr}}, StatusCode::BadBrowseNameInvalid, {}},
  };
  for (bool a_first : {true, false}) {
    Plant plant(a_first);
    TranslateBrowsePathsToNodeIdsRequest req;
    req.browse_paths.emplace();
    for (const auto& c : cases) req.browse_paths->push_back(path_of(c.start, c.steps));
    auto resp = plant.server.answer<TranslateBrowsePathsToNodeIdsResponse>(req);
    ASSERT_TRUE(resp.results);
    ASSERT_EQ(resp.results->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const auto& r = (*resp.results)[i];
      SCOPED_TRACE(fmt::format("{} (a first: {})", c.what, a_first));
      EXPECT_EQ(r.status_code, c.status);
      std::vector<NodeId> got;
      if (r.targets) {
        for (const auto& t : *r.targets) {
          got.push_back(t.target_id.node_id);
          EXPECT_EQ(t.remaining_path_index, 0xFFFFFFFFU);
        }
      } else {
        EXPECT_TRUE(r.status_code.is_bad());
      }
      std::sort(got.begin(), got.end(), [](const NodeId& x, const NodeId& y) { return x.hash() < y.hash(); });
      auto want = c.targets;
      std::sort(want.begin(), want.end(), [](const NodeId& x, const NodeId& y) { return x.hash() < y.hash(); });
      EXPECT_EQ(got, want);
    }
  }
}

TEST(TranslateBrowsePaths, TwoPathsToOneNodeEachKeepTheirTarget) {
  Plant plant(true);
  TranslateBrowsePathsToNodeIdsRequest req;
  req.browse_paths = std::vector<BrowsePath>{path_of(NodeId(1, 1U), {{2, "Remote"}, {2, "Level"}}),
                                             path_of(NodeId(2, 5U), {{2, "Level"}}),
                                             path_of(NodeId(1, 1U), {{2, "Remote"}, {2, "Level"}})};
  auto resp = plant.server.answer<TranslateBrowsePathsToNodeIdsResponse>(req);
  for (const auto& r : *resp.results) {
    ASSERT_TRUE(r.targets);
    ASSERT_EQ(r.targets->size(), 1U);
    EXPECT_EQ(r.targets->front().target_id.node_id, NodeId(2, 6U));
  }
}

TEST(TranslateBrowsePaths, RequestChecks) {
  Plant plant(true);
  ServiceLimits limits;
  limits.max_nodes_per_translate_browse_paths = 1;
  plant.server.set_limits(limits);
  TranslateBrowsePathsToNodeIdsRequest req;
  EXPECT_EQ(fault_of(plant.server.call(req)), StatusCode::BadNothingToDo);
  req.browse_paths = std::vector<BrowsePath>(2, path_of(NodeId(1, 1U), {{1, "Pump"}}));
  EXPECT_EQ(fault_of(plant.server.call(req)), StatusCode::BadTooManyOperations);
}

}  // namespace

}  // namespace svc_translate_test
