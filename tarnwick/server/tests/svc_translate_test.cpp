// TranslateBrowsePathsToNodeIds over two in-memory managers whose nodes lead into each other.

#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "svc_fixture.hpp"

namespace svc_translate_test {

namespace {

using namespace svc_test;

// Two small address spaces for the path tests: ids from `a` are in namespace 1, ids from `b` in
// namespace 2. Root in `a` leads to nodes of `b`, and one node of `a` hangs below a node of `b`,
// so a path can cross between the managers in both directions.
struct Plant {
  Space a{1};
  Space b{2};
  ServerSide server;

  // `a_first` sets which manager the server asks first; the expected answers must not depend on
  // it. `leading`, if given, is placed before both and so is the first to be asked about a node.
  explicit Plant(bool a_first, std::shared_ptr<NodeManager> leading = nullptr) {
    a.object(a.id(1), "Root", NodeId(0, 85U));
    a.object(a.id(2), "Pump", a.id(1));
    a.variable(a.id(3), "Speed", a.id(2), Variant(1.5));
    // Two children of one parent share a browse name, so a single step can end at two nodes.
    a.object(a.id(11), "Twin", a.id(1));
    a.object(a.id(12), "Twin", a.id(1));
    // Both references go into a's store, while the nodes they point to, with their browse names,
    // are in b's. Whether a step's name matches can therefore be settled only with b's help. The
    // second target, Right, gives the step a wrong candidate to reject.
    a.space().insert_reference(a.id(1), b.id(5), kOrganizes);
    a.space().insert_reference(a.id(1), b.id(9), kOrganizes);
    // Back belongs to `a` but has b's node 5 as its parent, which makes a return crossing
    // possible: Root, Remote, Back runs through (1,1), (2,5), (1,7).
    a.object(a.id(7), "Back", b.id(5));
    b.object(b.id(5), "Remote", NodeId(0, 85U));
    b.variable(b.id(6), "Level", b.id(5), Variant(2.0));
    b.object(b.id(9), "Right", NodeId(0, 85U));
    auto ma = a.manager("a");
    auto mb = b.manager("b");
    server.managers = a_first ? NodeManagers{ma, mb} : NodeManagers{mb, ma};
    // The extra manager has to be in the list before init_managers() runs below, so that it is set
    // up with the others.
    if (leading) server.managers.insert(server.managers.begin(), std::move(leading));
    server.init_managers();
  }
};

// One path element in short form: the namespace and text of the browse name to match. A null
// `name` stands for a null QualifiedName, whatever `ns` says.
struct Step {
  std::uint16_t ns;
  const char* name;
};

// Builds a path in which each step follows hierarchical references, subtypes included, so the
// Organizes references between the two spaces count as well.
BrowsePath path_of(NodeId start, std::vector<Step> steps) {
  BrowsePath p;
  p.starting_node = std::move(start);
  // The element list is present even when `steps` is empty, so the "empty path" case sends an
  // empty list and not an absent one.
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

// Sends every case in one request, so paths that succeed and paths that fail are worked on side by
// side and must not disturb each other's results.
TEST(TranslateBrowsePaths, PassesAcrossManagers) {
  struct Case {
    const char* what;
    NodeId start;
    std::vector<Step> steps;
    StatusCode status;
    std::vector<NodeId> targets;
  };
  // Targets are the nodes at the end of the whole path: Pump then Speed from (1,1) passes (1,2)
  // and must report just (1,3). Cases with a bad status expect no targets.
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
  // With the managers swapped, a path that starts in `a` belongs to the second manager asked, and
  // the crossings run against the list's order.
  for (bool a_first : {true, false}) {
    Plant plant(a_first);
    TranslateBrowsePathsToNodeIdsRequest req;
    req.browse_paths.emplace();
    for (const auto& c : cases) req.browse_paths->push_back(path_of(c.start, c.steps));
    auto resp = plant.server.answer<TranslateBrowsePathsToNodeIdsResponse>(req);
    ASSERT_TRUE(resp.results);
    // Results are matched to cases by position below, so a differing count must stop the test
    // before any indexing.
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
          // The largest UInt32 is how OPC UA says that no element of the path was left unfollowed;
          // a target in another manager must not be reported as a partial match with an index to
          // resume from.
          EXPECT_EQ(t.remaining_path_index, 0xFFFFFFFFU);
        }
      } else {
        // A result without targets must carry a bad status; Good with nothing found would fail
        // here.
        EXPECT_TRUE(r.status_code.is_bad());
      }
      // The order of targets is not part of the expectation, so both lists are sorted by the same
      // key: Twin may give 11 then 12 or the reverse. Lengths are still compared, so a target
      // reported twice fails.
      std::sort(got.begin(), got.end(), [](const NodeId& x, const NodeId& y) { return x.hash() < y.hash(); });
      auto want = c.targets;
      std::sort(want.begin(), want.end(), [](const NodeId& x, const NodeId& y) { return x.hash() < y.hash(); });
      EXPECT_EQ(got, want);
    }
  }
}

// The first and third paths are identical and the second joins them at (2,5), so all three reach
// (2,6) in one request. Work shared on a common node must still yield exactly one target for each
// path.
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

// A manager asked first that owns one node of another's namespace and follows no paths, as the
// simulator's condition methods' manager does.
class FollowsNoPaths final : public NodeManager {
 public:
  explicit FollowsNoPaths(NodeId node) : node_(std::move(node)) {}
  // Claims a single node, one that the plant's own manager also owns, so the position in the
  // manager list decides who is asked about it first.
  bool owns_node(const NodeId& id) const override { return id == node_; }
  std::string_view name() const override { return "follows-no-paths"; }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ServerContext) override { co_return; }

 private:
  NodeId node_;
};

// (1,2) is Pump, claimed by the leading manager and kept in a's store. The first path meets it on
// the way, the second starts there, and the two must be treated differently.
TEST(TranslateBrowsePaths, ManagerThatFollowsNoPathsAnswersThoseThatStartAtItsNode) {
  Plant plant(true, std::make_shared<FollowsNoPaths>(NodeId(1, 2U)));
  TranslateBrowsePathsToNodeIdsRequest req;
  req.browse_paths = std::vector<BrowsePath>{path_of(NodeId(1, 1U), {{1, "Pump"}, {1, "Speed"}}),
                                             path_of(NodeId(1, 2U), {{1, "Speed"}})};
  auto resp = plant.server.answer<TranslateBrowsePathsToNodeIdsResponse>(req);
  ASSERT_TRUE(resp.results);
  ASSERT_EQ(resp.results->size(), 2U);
  // Met on the way, the node is followed by the manager that keeps its references.
  const auto& through = (*resp.results)[0];
  EXPECT_EQ(through.status_code, StatusCode::Good) << through.status_code.text();
  ASSERT_TRUE(through.targets);
  ASSERT_EQ(through.targets->size(), 1U);
  EXPECT_EQ(through.targets->front().target_id.node_id, NodeId(1, 3U));
  // The starting node goes to its first owner, which does not override the translate call; its
  // status becomes the result of this path alone, and the other path keeps its Good.
  const auto& from = (*resp.results)[1];
  EXPECT_EQ(from.status_code, StatusCode::BadServiceUnsupported) << from.status_code.text();
  EXPECT_FALSE(from.targets);
}

TEST(TranslateBrowsePaths, RequestChecks) {
  Plant plant(true);
  ServiceLimits limits;
  limits.max_nodes_per_translate_browse_paths = 1;
  plant.server.set_limits(limits);
  TranslateBrowsePathsToNodeIdsRequest req;
  // No path list at all is a fault of the whole request, unlike a path with no elements, which
  // gets the same code as its own result in the cases above.
  EXPECT_EQ(fault_of(plant.server.call(req)), StatusCode::BadNothingToDo);
  // Two valid paths against a limit of one: the request is refused as a whole, not cut down to the
  // first path.
  req.browse_paths = std::vector<BrowsePath>(2, path_of(NodeId(1, 1U), {{1, "Pump"}}));
  EXPECT_EQ(fault_of(plant.server.call(req)), StatusCode::BadTooManyOperations);
}

// A manager that keeps a note of every node it is handed to walk on from, and passes it on.
class Watched final : public NodeManager {
 public:
  // (request path, node as text, elements of the path before it)
  using Walk = std::tuple<std::size_t, std::string, std::size_t>;

  explicit Watched(std::shared_ptr<NodeManager> inner) : inner_(std::move(inner)) {}
  bool owns_node(const NodeId& id) const override { return inner_->owns_node(id); }
  std::string_view name() const override { return inner_->name(); }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext& ctx) const override {
    return inner_->namespaces_for_user(ctx);
  }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree& tree, ServerContext context) override {
    co_await inner_->init(tree, std::move(context));
  }
  // Notes the items before the inner manager runs, so the notes show them as they were handed
  // over. Items whose path_len is 0 have nothing left to walk; they go unrecorded but are still
  // passed on.
  asio::awaitable<OpResult> translate_browse_paths_to_node_ids(const RequestContext& ctx,
                                                              Items<BrowsePathItem> items) override {
    for (const auto* item : items) {
      if (item->path_len > 0) walks.emplace_back(item->input_index, item->node.fmt_text(), item->depth);
    }
    co_return co_await inner_->translate_browse_paths_to_node_ids(ctx, items);
  }

  // Grows over all calls and keeps repeats, since the repeats are what the test counts.
  std::vector<Walk> walks;

 private:
  std::shared_ptr<NodeManager> inner_;
};

// A type node and instances of it in two managers, as the standard nodes and a plant's are: the
// second manager's store keeps its instances' references to the type, which the first owns.
struct Bridge {
  // The type's id within the first space. Its browse name is in namespace 0 although its node id
  // is not, so paths must ask for it as 0:PropertyType.
  static constexpr std::uint32_t kType = 1;
  Space types{1};
  Space plant{2};
  ServerSide server;
  std::shared_ptr<Watched> first, second;

  Bridge() {
    tarnwick_nodes::ObjectBuilder(types.id(kType), QualifiedName(0, "PropertyType"), "PropertyType").insert(types.space());
    // Three Units in the first space, four Units and two Arguments in the second: a path element
    // naming Units fans out to seven nodes over both managers, one naming Arguments to two nodes
    // in the second.
    for (std::uint32_t i = 10; i < 13; ++i) instance(types, i, "Units");
    for (std::uint32_t i = 20; i < 24; ++i) instance(plant, i, "Units");
    for (std::uint32_t i = 30; i < 32; ++i) instance(plant, i, "Arguments");
    // Objects and the plant's folder, the reference between them kept by the plant.
    tarnwick_nodes::ObjectBuilder(types.id(85), QualifiedName(0, "Objects"), "Objects").insert(types.space());
    tarnwick_nodes::ObjectBuilder(plant.id(5), QualifiedName(2, "Plant"), "Plant")
        .organized_by(types.id(85))
        .insert(plant.space());
    first = std::make_shared<Watched>(types.manager("types"));
    second = std::make_shared<Watched>(plant.manager("plant"));
    // The server and the fixture share the same Watched objects, so a test can read their notes
    // after the answer.
    server.managers = NodeManagers{first, second};
    server.init_managers();
  }
  // The instance's reference to the type is inserted into the instance's own space. For a plant
  // instance the inverse step from the type can thus be found only in the second manager's store,
  // though the first owns the type.
  void instance(Space& space, std::uint32_t n, std::string_view name) {
    tarnwick_nodes::ObjectBuilder(space.id(n), QualifiedName(0, name), name)
        .has_type_definition(types.id(kType))
        .insert(space.space());
  }
  NodeId type() const { return types.id(kType); }
};

// Unlike path_of, this lets the caller choose reference type and direction. Subtypes are included,
// so kReferences also covers HasTypeDefinition.
RelativePathElement element(NodeId type, bool inverse, QualifiedName name) {
  RelativePathElement e;
  e.reference_type_id = std::move(type);
  e.is_inverse = inverse;
  e.include_subtypes = true;
  e.target_name = std::move(name);
  return e;
}

// Repeats the two elements in turn, giving 2 * pairs elements: 12 pairs make 24. If `back` leads
// to the start again, the path ends where it began.
BrowsePath bouncing(NodeId start, const RelativePathElement& there, const RelativePathElement& back, std::size_t pairs) {
  BrowsePath p;
  p.starting_node = std::move(start);
  p.relative_path.elements.emplace();
  for (std::size_t i = 0; i < pairs; ++i) {
    p.relative_path.elements->push_back(there);
    p.relative_path.elements->push_back(back);
  }
  return p;
}

// From the type to its instances (in both managers) and back, again and again, and from Objects
// to the plant's folder and back: every node a path reaches after an element is walked on once by
// each manager, however many branches and managers reached it.
TEST(TranslateBrowsePaths, TranslateCostsNoMoreThanItsPath) {
  Bridge bridge;
  const auto to_type = element(kHasTypeDefinition, false, QualifiedName(0, "PropertyType"));
  const auto to_plant = element(kHierarchical, false, QualifiedName(2, "Plant"));
  const auto to_objects = element(kHierarchical, true, QualifiedName(0, "Objects"));
  const struct {
    const char* what;
    BrowsePath path;
    std::vector<NodeId> targets;
  } cases[] = {
      {"instances in both managers, 24 elements",
       bouncing(bridge.type(), element(kReferences, true, QualifiedName(0, "Units")), to_type, 12), {bridge.type()}},
      {"instances in the second manager only, 24 elements",
       bouncing(bridge.type(), element(kReferences, true, QualifiedName(0, "Arguments")), to_type, 12), {bridge.type()}},
      {"Objects and the plant's folder, 400 elements", bouncing(bridge.types.id(85), to_plant, to_objects, 200),
       {bridge.types.id(85)}},
  };
  TranslateBrowsePathsToNodeIdsRequest req;
  req.browse_paths.emplace();
  for (const auto& c : cases) req.browse_paths->push_back(c.path);
  auto resp = bridge.server.answer<TranslateBrowsePathsToNodeIdsResponse>(req);
  ASSERT_TRUE(resp.results);
  ASSERT_EQ(resp.results->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto& r = (*resp.results)[i];
    EXPECT_EQ(r.status_code, StatusCode::Good) << r.status_code.text();
    std::vector<NodeId> got;
    if (r.targets) {
      for (const auto& t : *r.targets) got.push_back(t.target_id.node_id);
    }
    // Compared unsorted and in full: one target is expected, so the same node reported once per
    // branch or once per manager fails.
    EXPECT_EQ(got, cases[i].targets);
  }
  for (const auto* m : {bridge.first.get(), bridge.second.get()}) {
    SCOPED_TRACE(m->name());
    std::map<Watched::Walk, std::size_t> times;
    // The key holds request path, node and depth, so meeting the same node again later in a
    // bouncing path is a different walk and not a repeat.
    for (const auto& w : m->walks) ++times[w];
    std::size_t again = 0;
    // Only handovers beyond the first count: a walk noted three times adds 2, one noted once adds
    // 0.
    for (const auto& [w, n] : times) again += n - 1;
    EXPECT_EQ(again, 0U) << m->walks.size() << " walks handed over, " << times.size() << " of them distinct";
  }
}

// The bound on steps is shared by the paths of one request, and running out of it is reported on
// the path that did, not as a fault of the request.
TEST(TranslateBrowsePaths, RequestBeyondItsStepsIsRefusedPathByPath) {
  const auto to_plant = element(kHierarchical, false, QualifiedName(2, "Plant"));
  const auto to_objects = element(kHierarchical, true, QualifiedName(0, "Objects"));
  const struct {
    const char* what;
    // 0 switches the bound off. The default must leave room for the 1000 elements of the long
    // path, while 200 covers the short path's two elements but not the long one.
    std::uint64_t steps;
    StatusCode long_path;
  } cases[] = {
      {"the default bound", ServiceLimits{}.max_translate_browse_path_steps, StatusCode::Good},
      {"no bound", 0, StatusCode::Good},
      {"a bound below the long path's cost", 200, StatusCode::BadQueryTooComplex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each row, so no limits or notes carry over from the row before.
    Bridge bridge;
    ServiceLimits limits;
    limits.max_translate_browse_path_steps = c.steps;
    bridge.server.set_limits(limits);
    TranslateBrowsePathsToNodeIdsRequest req;
    req.browse_paths = std::vector<BrowsePath>{bouncing(bridge.types.id(85), to_plant, to_objects, 1),
                                               bouncing(bridge.types.id(85), to_plant, to_objects, 500)};
    auto resp = bridge.server.answer<TranslateBrowsePathsToNodeIdsResponse>(req);
    ASSERT_TRUE(resp.results);
    ASSERT_EQ(resp.results->size(), 2U);
    // The short path was walked to its end before the long one spent the request's steps.
    const auto& short_path = (*resp.results)[0];
    EXPECT_EQ(short_path.status_code, StatusCode::Good);
    ASSERT_TRUE(short_path.targets);
    EXPECT_EQ(short_path.targets->size(), 1U);
    const auto& long_path = (*resp.results)[1];
    EXPECT_EQ(long_path.status_code, c.long_path) << long_path.status_code.text();
    // A refused path returns no targets at all, not those it had reached when the steps ran out.
    EXPECT_EQ(long_path.targets.has_value(), c.long_path.is_good());
  }
}

}  // namespace

}  // namespace svc_translate_test
