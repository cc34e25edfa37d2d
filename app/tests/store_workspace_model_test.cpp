/*
 * Checks how the workspace model is built from the store, the opened connections and the engine's
 * records, and how the browse path index is cached between builds. Small builders make nodes,
 * records and profiles, so that each test states only what matters to it. The first tests call
 * browse_path_index directly on a hand-made node tree. The later ones call
 * rebuild_workspace_model, which fills rows, sites, problems and the certificate entry and uses
 * the same ModelCache. A test that checks reuse must therefore pass the same cache to each call.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lumvar/app/store/workspace_model.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::store::store_workspace_model_test {
namespace {

using opc_core::NodeId;

NodeId num(std::uint16_t ns, std::uint32_t id) { return NodeId{ns, id}; }
NodeId str(std::uint16_t ns, std::string id) { return NodeId{ns, std::move(id)}; }

opc_engine::TreeNode tree_node(NodeId id, std::optional<std::string> browse_name, std::vector<NodeId> children,
                               std::string display = "") {
  opc_engine::TreeNode n;
  n.node_id = id;
  // The browse name takes its namespace from the node id, which is why the expected path steps
  // below carry the same index as their nodes.
  n.browse_name = {id.namespace_index, std::move(browse_name)};
  // An empty display text leaves the field unset, so that the label has to come from the browse
  // name or the node id.
  if (!display.empty()) n.display_name.text = display;
  n.children = std::move(children);
  n.children_loaded = !n.children.empty();
  n.node_class = opc_engine::NodeClassKind::Object;
  return n;
}

// The key is the node's own id, so the map and the node cannot disagree.
void add(opc_engine::ConnectionRecord& r, opc_engine::TreeNode n) { r.nodes.emplace(n.node_id, std::move(n)); }

// Objects -> Plant -> Pump (no browse name) -> Speed, a reference from Speed back to Plant, a
// node the walk never reaches, and a type definition known by its browse name.
opc_engine::ConnectionRecord plant_record() {
  opc_engine::ConnectionRecord r;
  r.conn = {7};
  r.tree_revision = 3;
  add(r, tree_node(num(0, 85), "Objects", {str(2, "Plant"), num(0, 2253)}, "Objects"));
  add(r, tree_node(str(2, "Plant"), "Plant", {str(2, "Pump")}, "Plant area"));
  add(r, tree_node(str(2, "Pump"), std::nullopt, {str(2, "Speed")}));
  // Speed points back to its ancestor Plant. A walk that did not remember visited nodes would go
  // round this loop without end.
  auto speed = tree_node(str(2, "Speed"), "Speed", {str(2, "Plant")});
  // The type is given by id only. Its name can be resolved because the node ns=0;i=63 is added to
  // the same record below.
  speed.type_definition = num(0, 63);
  speed.node_class = opc_engine::NodeClassKind::Variable;
  add(r, std::move(speed));
  add(r, tree_node(num(0, 2253), "Server", {}));
  add(r, tree_node(num(0, 63), "BaseDataVariableType", {}));
  add(r, tree_node(str(3, "Lonely"), std::nullopt, {}));
  return r;
}

TEST(StoreWorkspaceModel, BrowsePathIndexWalksFromObjects) {
  ModelCache cache;
  const auto record = plant_record();
  // The last argument is the entry stamp, one of the values that decide whether a cached index
  // still holds.
  const auto index = browse_path_index(cache, record, 1);
  // Nodes that the walk from Objects does not reach are indexed too. They have a label but no
  // path.
  ASSERT_EQ(index->nodes.size(), record.nodes.size());
  EXPECT_EQ(index->generation, 1u);

  // An empty path and no path differ: Objects is the start of the walk and has zero steps, whereas
  // Lonely cannot be reached and has nullopt.
  struct Case {
    NodeId id;
    std::string label;
    std::optional<BrowseSteps> path;
  } cases[] = {
      {num(0, 85), "Objects", BrowseSteps{}},
      {str(2, "Plant"), "Plant area", BrowseSteps{{2, "Plant"}}},
      // No browse name: the step and the label are the NodeId text.
      {str(2, "Pump"), "ns=2;s=Pump", BrowseSteps{{2, "Plant"}, {2, "ns=2;s=Pump"}}},
      {str(2, "Speed"), "Speed", BrowseSteps{{2, "Plant"}, {2, "ns=2;s=Pump"}, {2, "Speed"}}},
      {num(0, 2253), "Server", BrowseSteps{{0, "Server"}}},
      {str(3, "Lonely"), "ns=3;s=Lonely", std::nullopt},
  };
  for (const auto& c : cases) {
    const NodeEntry* e = index->find(c.id);
    ASSERT_NE(e, nullptr) << c.label;
    EXPECT_EQ(e->label, c.label);
    EXPECT_EQ(e->path, c.path) << c.label;
  }
  const NodeEntry* speed = index->find(str(2, "Speed"));
  EXPECT_EQ(speed->type_definition_name, "BaseDataVariableType");
  // Node class 2 is Variable in the OPC UA numbering.
  EXPECT_EQ(speed->node_class, 2);
  // The back reference is still listed as a child, although it gives Plant no second path.
  EXPECT_EQ(speed->children, std::vector<NodeId>{str(2, "Plant")});
}

TEST(StoreWorkspaceModel, BrowsePathsStopAtTheirLimit) {
  opc_engine::ConnectionRecord r;
  r.conn = {1};
  // The chain is Objects followed by 40 nodes, each the only child of the one before, so the node
  // at position i needs a path of exactly i steps. The limit must stay below 40, or the lookup one
  // past it would leave the chain.
  std::vector<NodeId> chain{num(0, 85)};
  for (std::uint32_t i = 1; i <= 40; ++i) chain.push_back(num(1, i));
  for (std::size_t i = 0; i < chain.size(); ++i) {
    std::vector<NodeId> children;
    if (i + 1 < chain.size()) children.push_back(chain[i + 1]);
    add(r, tree_node(chain[i], fmt::format("n{}", i), children));
  }
  ModelCache cache;
  const auto index = browse_path_index(cache, r, 0);
  ASSERT_TRUE(index->find(chain[kBrowsePathLimit])->path);
  // The node at the limit still gets its full path. The next one gets none at all, not a shortened
  // path that would point to another node.
  EXPECT_EQ(index->find(chain[kBrowsePathLimit])->path->size(), kBrowsePathLimit);
  EXPECT_FALSE(index->find(chain[kBrowsePathLimit + 1])->path);
  EXPECT_FALSE(index->find(chain.back())->path);
}

TEST(StoreWorkspaceModel, BrowsePathIndexIsKeptWhileItsStampsHold) {
  ModelCache cache;
  auto record = plant_record();
  const auto first = browse_path_index(cache, record, 1);
  // Unchanged stamps must return the very same index, not an equal copy.
  EXPECT_EQ(browse_path_index(cache, record, 1), first);

  // Each change touches one stamp and leaves the others as they were. Adding a node keeps the tree
  // revision, so the count alone has to reveal it, and the last row leaves the record untouched
  // and only passes stamp 2. The changes add up, as all of them work on one record.
  struct Change {
    const char* what;
    void (*apply)(opc_engine::ConnectionRecord&);
    std::uint64_t entry_stamp;
  } changes[] = {
      {"tree revision", [](opc_engine::ConnectionRecord& r) { ++r.tree_revision; }, 1},
      {"node count", [](opc_engine::ConnectionRecord& r) { add(r, tree_node(num(4, 1), "x", {})); }, 1},
      {"entry stamp", [](opc_engine::ConnectionRecord&) {}, 2},
  };
  auto previous = first;
  for (const auto& c : changes) {
    c.apply(record);
    const auto next = browse_path_index(cache, record, c.entry_stamp);
    EXPECT_NE(next, previous) << c.what;
    // The generation keeps growing across rebuilds, so comparing it is enough to tell a new index
    // from an old one.
    EXPECT_GT(next->generation, previous->generation) << c.what;
    previous = next;
  }
}

opc_engine::ConnectionRecord connected(std::uint32_t conn, std::string url) {
  opc_engine::ConnectionRecord r;
  r.conn = {conn};
  r.endpoint_url = std::move(url);
  r.state = opc_engine::ConnState::Connected;
  r.policy = opc_engine::SecurityPolicyChoice::None;
  return r;
}

Profile profile(std::string id, std::string name, std::string site) {
  Profile p = default_profile();
  p.id = std::move(id);
  p.name = std::move(name);
  p.site = std::move(site);
  // The host equals the id and the port is 4840, so a row shows whether its address came from the
  // profile or from the record.
  p.url = "opc.tcp://" + p.id + ":4840";
  return p;
}

TEST(StoreWorkspaceModel, EmptyWorkspaceHasNoRowsAndNoCertificate) {
  ModelCache cache;
  Store store = Store::in_memory();
  ModelInputs in;
  in.store = &store;
  in.bench_status = "Starting";
  const auto m = rebuild_workspace_model(cache, in);
  EXPECT_TRUE(m.rows.empty());
  EXPECT_TRUE(m.problems.empty());
  // With no connections there is no certificate entry. The next test has connections and no
  // certificate, and there the entry exists and says so.
  EXPECT_FALSE(m.client_certificate);
  EXPECT_EQ(m.bench_status, "Starting");
}

TEST(StoreWorkspaceModel, RowsSitesAndProblems) {
  Store store = Store::in_memory();
  // Profiles name their site without regard to case: "plant" belongs to "Plant", while "Nowhere"
  // matches nothing.
  store.sites = {"BENCH", "Plant"};
  store.profiles = {profile("a", "plant line", "Plant"), profile("b", "pump", "Nowhere"),
                    profile("c", "idle one", "plant")};
  store.profiles[0].safety.read_only = true;
  store.profiles[1].color = "#3574F0";
  store.profiles[1].login = login::UserName{"op"};

  std::vector<opc_engine::ConnectionRecord> records;
  records.push_back(connected(1, "opc.tcp://sim:4841"));
  // This port differs from the 4840 in the profile of a. The row must show 4855, because the
  // address of a live connection wins over the saved one.
  records.push_back(connected(2, "opc.tcp://a:4855/x"));
  records.back().last_read_ms = 4.6;
  {
    opc_engine::SubscriptionRecord sub;
    sub.sub = {5};
    // The differing intervals and the Bad status of the item below are there to raise one Info and
    // one Warning problem for a.
    sub.requested_publishing_ms = 100;
    sub.revised_publishing_ms = 250;
    opc_engine::ItemRecord item;
    item.node = str(2, "Flow");
    item.display_name = "Flow";
    item.last_value.status = opc_core::StatusCode{0x80000000u};
    sub.items.push_back(item);
    records.back().subscriptions.push_back(sub);
  }
  records.push_back(connected(3, "opc.tcp://b:4840"));
  // The failed record has no explanation, so the text must be made from the status code alone.
  records.back().state = opc_engine::ConnState::Failed;
  records.back().status = 0x80AB0000u;

  const std::vector<OpenedConnection> opened = {
      {"sim", {1}, 0, std::nullopt, std::nullopt, {}, {}},
      {"a", {2}, 0, std::uint8_t{0}, std::pair{false, false}, {{5, "Trend"}}, {}},
      {"b", {3}, 0, std::nullopt, std::nullopt, {}, {}},
  };
  ModelCache cache;
  ModelInputs in;
  in.store = &store;
  in.opened = opened;
  in.records = records;
  in.bench_present = true;
  const auto m = rebuild_workspace_model(cache, in);

  // The store names a bench site already, so no second one comes first.
  EXPECT_EQ(m.sites, (std::vector<SiteEntry>{{"bench", "BENCH"}, {"plant", "Plant"}}));
  // Rows are grouped by site, not kept in profile order. The bench row and b land in site 0 and
  // come before a, although the store lists a first. Profile c has no record, so its host and port
  // come from the saved URL.
  struct RowCase {
    std::string id, initials, status;
    std::uint64_t site;
    StatusTone tone;
    std::uint8_t guard;
    std::string host;
    std::uint16_t port;
  } rows[] = {
      {"sim", "SM", "Connected", 0, StatusTone::Good, 0, "sim", 4841},
      // A site that names no site of the list lands in the first.
      {"b", "PU", "Failed: " + opc_core::status_code_label(0x80AB0000u), 0, StatusTone::Failed, 0, "b", 4840},
      // The session's guard override replaces the profile's read-only.
      {"a", "PL", "Connected", 1, StatusTone::Good, 0, "a", 4855},
      {"c", "IO", "Not connected", 1, StatusTone::Idle, 0, "c", 4840},
  };
  // The count is asserted first because the loop indexes the expected table with the same i.
  ASSERT_EQ(m.rows.size(), std::size(rows));
  for (std::size_t i = 0; i < m.rows.size(); ++i) {
    const auto& r = m.rows[i];
    const auto& c = rows[i];
    EXPECT_EQ(r.id, c.id) << i;
    EXPECT_EQ(r.initials, c.initials) << c.id;
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.site, c.site) << c.id;
    EXPECT_EQ(r.tone, c.tone) << c.id;
    EXPECT_EQ(r.guard, c.guard) << c.id;
    EXPECT_EQ(r.host, c.host) << c.id;
    EXPECT_EQ(r.port, c.port) << c.id;
    EXPECT_EQ(r.connected, c.tone == StatusTone::Good) << c.id;
    EXPECT_EQ(r.bench, c.id == "sim") << c.id;
    EXPECT_EQ(r.saved, c.id != "sim") << c.id;
  }
  const auto* a = m.row("a");
  EXPECT_FALSE(a->confirm_writes);
  // The measured 4.6 ms is rounded to the nearest whole millisecond, not cut to 4.
  EXPECT_EQ(a->round_trip_ms, 5u);
  ASSERT_EQ(a->subscriptions.size(), 1u);
  EXPECT_EQ(a->subscriptions[0].name, "Trend");
  // Login kind 1 is the user name login set on the profile above. Kind 0, in the next test, is a
  // session without a user.
  EXPECT_EQ(m.row("b")->login_kind, 1);
  EXPECT_EQ(m.row("b")->colour, (Rgba{53, 116, 240, 255}));
  // No session has negotiated a policy for c, so the row shows the one from the default profile.
  EXPECT_EQ(m.row("c")->policy, "Basic256Sha256");

  struct ProblemCase {
    std::string title, connection;
    ProblemSeverity severity;
    ProblemTarget target;
  } problems[] = {
      {"Failed: " + opc_core::status_code_label(0x80AB0000u), "b", ProblemSeverity::Error, ProblemTarget::server("b")},
      {opc_core::status_code_label(0x80000000u), "a", ProblemSeverity::Warning, ProblemTarget::subscription_of("a", 5)},
      {"Publishing interval revised", "a", ProblemSeverity::Info, ProblemTarget::subscription_of("a", 5)},
  };
  // Problems arrive sorted by severity: the failed connection b, then the Bad item of a, then its
  // revised interval.
  ASSERT_EQ(m.problems.size(), std::size(problems));
  for (std::size_t i = 0; i < m.problems.size(); ++i) {
    EXPECT_EQ(m.problems[i].title, problems[i].title) << i;
    EXPECT_EQ(m.problems[i].connection, problems[i].connection) << i;
    EXPECT_EQ(m.problems[i].severity, problems[i].severity) << i;
    EXPECT_EQ(m.problems[i].target, problems[i].target) << i;
  }
  // The failure sentence is the row's detail.
  EXPECT_EQ(m.problems[0].detail, "The connection failed with " + opc_core::status_code_label(0x80AB0000u) + ".");

  // Without an own certificate the entry says so instead of naming one.
  ASSERT_TRUE(m.client_certificate);
  EXPECT_EQ(m.client_certificate->title, "No own certificate");

  // A closed connection leaves the cache.
  EXPECT_EQ(cache.browse.size(), 3u);
  // Only the record of b goes away, and its entry in opened stays. The cached index must still be
  // dropped, so the cache follows the records. The inputs are built anew to take in the shortened
  // list.
  records.pop_back();
  rebuild_workspace_model(cache, in = ModelInputs{std::nullopt, opened, records, &store, true, std::nullopt, std::nullopt});
  EXPECT_EQ(cache.browse.size(), 2u);
}

TEST(StoreWorkspaceModel, BenchSiteComesFirstWhenTheStoreHasNone) {
  Store store = Store::in_memory();
  store.sites = {"Plant"};
  store.profiles = {profile("a", "A", "Plant")};
  std::vector<opc_engine::ConnectionRecord> records{connected(1, "opc.tcp://127.0.0.1:4841/opc-lumvar")};
  const std::vector<OpenedConnection> opened = {{"sim", {1}, 0, std::nullopt, std::nullopt, {}, {}}};
  opc_engine::CertificateSummary own;
  own.subject = "CN=OPC Lumvar";
  own.thumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
  own.not_after = std::chrono::system_clock::time_point(std::chrono::seconds(1'893'456'000));  // 2030-01-01
  ModelCache cache;
  const auto m = rebuild_workspace_model(cache, {std::nullopt, opened, records, &store, true, own, std::nullopt});
  // The added bench site takes index 0 and pushes Plant to 1, which is why the saved row below
  // expects site 1.
  EXPECT_EQ(m.sites, (std::vector<SiteEntry>{{"bench", "Bench"}, {"plant", "Plant"}}));
  ASSERT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.rows[0].id, "sim");
  EXPECT_EQ(m.rows[0].login_kind, 0);
  EXPECT_EQ(m.rows[1].site, 1u);
  // The title is the subject. The detail holds the expiry day and the first four bytes of the
  // thumbprint, 01234567, written in pairs.
  EXPECT_EQ(m.client_certificate,
            (ClientCertificateEntry{"CN=OPC Lumvar", "to 2030-01-01 \xC2\xB7 SHA-1 01:23:45:67..."}));
  // A secured bench session logs in as its operator, and its row says so.
  records[0].user = "operator";
  // The same cache is used again with only the user changed. The login must show up at once, even
  // though the browse index can be reused.
  const auto secured = rebuild_workspace_model(cache, {std::nullopt, opened, records, &store, true, own, std::nullopt});
  EXPECT_EQ(login_label(secured.rows[0].login_kind, secured.rows[0].login_text), "User operator");
  // Without the simulator present, its entry makes no row and no site.
  const auto without = rebuild_workspace_model(cache, {std::nullopt, opened, records, &store, false, own, std::nullopt});
  EXPECT_EQ(without.rows.size(), 1u);
  EXPECT_EQ(without.sites.size(), 1u);
}

}  // namespace
}  // namespace lumvar::app::store::store_workspace_model_test
