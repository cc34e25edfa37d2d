// Nodes that do not exist, asked about in every namespace of the bench simulator (the standard
// one, the server's own, the plant's two) and in a namespace no manager serves: each service
// answers that the node is unknown (a call too when its method is a standard one), and a known
// object asked for a method it lacks answers that the method is invalid. Asked through our own
// client and through node-opcua's.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interop/peer.hpp"
#include "own_server.hpp"
#include "sim_fixture.hpp"
#include "tarnwick/server/node_manager/diagnostics.hpp"

namespace sim_unknown_nodes_interop_test {

namespace {

namespace ua = tarnwick_types;
using sim_test::call_service;
using sim_test::NodeId;
using sim_test::StatusCode;
using sim_test::UAString;

// One row of the probe table. Both tests walk the same rows, and `what` goes into SCOPED_TRACE so
// that a failed check names the namespace it came from.
struct Probe {
  const char* what;
  NodeId node;    // held by no manager
  NodeId method;  // held by no manager
  // Empty where the namespace has no object to offer, as for namespace 9. `ask` then sends two
  // calls instead of three, and both tests leave out the BadMethodInvalid check.
  std::optional<NodeId> known_object;
};

// The server's own namespace (1) holds the namespace metadata; its known object is the plant
// namespace's metadata object.
std::vector<Probe> probes() {
  // Built with the server's own id function, so the table needs no second copy of how such an id
  // is spelled.
  const NodeId plant_metadata =
      tarnwick_server::diagnostics_node_id({"urn:opc-lumvar:sim:water-plant", std::nullopt}, 1);
  return {
      {"standard namespace", NodeId(0, 987654U), NodeId(0, 987655U), NodeId(0, 2253U)},
      {"server's namespace", NodeId(1, UAString("NoSuchNode")), NodeId(1, UAString("NoSuchMethod")), plant_metadata},
      {"plant namespace", NodeId(2, UAString("NoSuchNode")), NodeId(2, UAString("Intake.P101.NoSuchMethod")),
       NodeId(2, UAString("Intake.P101"))},
      {"device namespace", NodeId(3, UAString("NoSuchNode")), NodeId(3, UAString("NoSuchMethod")), NodeId(3, 5001U)},
      {"unknown namespace", NodeId(9, UAString("NoSuchNode")), NodeId(9, UAString("NoSuchMethod")), std::nullopt},
  };
}

// A method of namespace 0 (Server.GetMonitoredItems), which the standard namespace's manager serves.
const NodeId kStandardMethod(0, 11492U);

// What one probe was answered, service by service.
struct Answers {
  // An entry stays empty when the service did not return the expected number of results. An empty
  // optional equals no status code, so the EXPECT_EQ on it fails instead of passing unnoticed.
  std::optional<StatusCode> read, write, call_unknown_object, call_with_standard_method, call_known_object, browse,
      history_read, create_monitored_items;
};

// Gives `ask` a subscription to create its monitored items in; empty when the service fails.
// Publishing is off because the test looks only at the create results and never waits for a
// notification. The requested lifetime of 60 intervals of 1000 ms is about a minute, and stays
// above the three keep-alive counts (3 x 10) that OPC UA demands.
asio::awaitable<std::optional<std::uint32_t>> create_subscription(tarnwick_client::Session& s) {
  ua::CreateSubscriptionRequest r;
  r.requested_publishing_interval = 1000;
  r.requested_lifetime_count = 60;
  r.requested_max_keep_alive_count = 10;
  r.publishing_enabled = false;
  auto response = co_await call_service<ua::CreateSubscriptionResponse>(s, std::move(r));
  if (!response) co_return std::nullopt;
  co_return response->subscription_id;
}

// Puts one probe to each service in turn over the same session, each request awaited before the
// next is sent. `s` and `p` are references held across suspensions, so the caller must keep both
// alive until the coroutine ends.
asio::awaitable<Answers> ask(tarnwick_client::Session& s, std::uint32_t subscription, const Probe& p) {
  Answers a;
  std::vector<NodeId> one;
  one.push_back(p.node);
  auto read = co_await sim_test::read(s, one);
  // A data value without a status means Good in OPC UA. Filling that in makes a read that wrongly
  // succeeds show up as Good, distinct from a read that gave no single result.
  if (read.size() == 1) a.read = read[0].status.value_or(StatusCode::Good);
  auto written = co_await sim_test::write(s, p.node, ua::Variant(1.5));
  if (written.size() == 1) a.write = written[0];
  // The order of the calls is the order of the results: 0 is the unknown object with the unknown
  // method, 1 the unknown object with the standard method, 2 the known object if there is one.
  std::vector<sim_test::Call> calls;
  sim_test::Call unknown_object;
  unknown_object.object = p.node;
  unknown_object.method = p.method;
  calls.push_back(unknown_object);
  sim_test::Call standard_method = unknown_object;
  standard_method.method = kStandardMethod;
  calls.push_back(standard_method);
  if (p.known_object) {
    sim_test::Call known_object;
    known_object.object = *p.known_object;
    known_object.method = p.method;
    calls.push_back(known_object);
  }
  auto called = co_await sim_test::call(s, calls);
  // Two results come back for a probe without a known object, three with one. The size checks keep
  // the indexing in range if the call failed as a whole.
  if (called.size() >= 2) {
    a.call_unknown_object = called[0].status_code;
    a.call_with_standard_method = called[1].status_code;
  }
  if (called.size() == 3) a.call_known_object = called[2].status_code;

  ua::BrowseRequest browse;
  ua::BrowseDescription d;
  d.node_id = p.node;
  d.browse_direction = ua::BrowseDirection::Both;
  d.include_subtypes = true;
  d.result_mask = 63;
  browse.nodes_to_browse = std::vector<ua::BrowseDescription>{d};
  auto browsed = co_await call_service<ua::BrowseResponse>(s, std::move(browse));
  if (browsed && browsed->results && browsed->results->size() == 1) a.browse = browsed->results->front().status_code;

  ua::ReadRawModifiedDetails details;
  details.end_time = ua::DateTime::now();
  // Ticks are 100 ns, so 3600 x 10,000,000 of them reach back one hour. The LL suffix matters: the
  // product, 36,000,000,000, does not fit in 32 bits. The start is derived from the end, so one
  // clock reading fixes both.
  details.start_time = ua::DateTime::from_ticks(details.end_time.ticks() - 3600LL * 10'000'000);
  auto history = co_await sim_test::history_read(s, details, one);
  if (history.size() == 1) a.history_read = history[0].status;

  ua::CreateMonitoredItemsRequest create;
  create.subscription_id = subscription;
  create.timestamps_to_return = ua::TimestampsToReturn::Both;
  ua::MonitoredItemCreateRequest item;
  item.item_to_monitor = ua::ReadValueId::from_node_id(p.node);
  item.monitoring_mode = ua::MonitoringMode::Reporting;
  item.requested_parameters.client_handle = 1;
  item.requested_parameters.sampling_interval = 250;
  item.requested_parameters.queue_size = 1;
  create.items_to_create = std::vector<ua::MonitoredItemCreateRequest>{item};
  auto created = co_await call_service<ua::CreateMonitoredItemsResponse>(s, std::move(create));
  // The status wanted is the item's own, inside a response that itself succeeded; a failed service
  // call leaves the entry empty.
  if (created && created->results && created->results->size() == 1)
    a.create_monitored_items = created->results->front().status_code;
  co_return a;
}

class UnknownNodesAnswerNodeIdUnknown : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use `sim_` without
  // checking it again.
  void SetUp() override {
    opc_engine::sim::SimOptions options;
    // Port 0 leaves the choice of a free port to the system, which is why the tests take the
    // address from `sim_->url()`.
    options.port = 0;
    options.pki_dir = dir_.path / "sim-pki";
    sim_.emplace(options);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
  }

  // Declared before `sim_` so that it is destroyed after it: the directory holding the simulator's
  // PKI outlives the simulator.
  sim_test::TempDir dir_;
  std::optional<sim_test::SimHarness> sim_;
};

TEST_F(UnknownNodesAnswerNodeIdUnknown, ThroughOurClient) {
  auto config = sim_test::client_config(dir_.path);
  auto endpoints = sim_test::discover(config, sim_->url());
  auto none = sim_test::find(endpoints, sim_test::kNone, ua::MessageSecurityMode::None);
  ASSERT_TRUE(none.has_value()) << "endpoints offered: " << endpoints.size();
  const auto table = probes();
  std::vector<Answers> answers;
  auto out = sim_test::run_session(config, *none, tarnwick_client::identity::Anonymous{},
                                   [&](tarnwick_client::Session& s) -> asio::awaitable<void> {
                                     auto subscription = co_await create_subscription(s);
                                     // Leaves `answers` empty while the script still ends
                                     // normally, so the size comparison after the session is what
                                     // reports it.
                                     if (!subscription) co_return;
                                     for (const auto& p : table) answers.push_back(co_await ask(s, *subscription, p));
                                   });
  ASSERT_TRUE(out.script_done) << out.failure;
  ASSERT_EQ(answers.size(), table.size()) << "the subscription was refused";
  // Answers were appended in table order, so index i pairs each probe with its own answers.
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].what);
    const auto& a = answers[i];
    EXPECT_EQ(a.read, StatusCode::BadNodeIdUnknown);
    EXPECT_EQ(a.write, StatusCode::BadNodeIdUnknown);
    EXPECT_EQ(a.call_unknown_object, StatusCode::BadNodeIdUnknown);
    EXPECT_EQ(a.call_with_standard_method, StatusCode::BadNodeIdUnknown);
    if (table[i].known_object) {
      EXPECT_EQ(a.call_known_object, StatusCode::BadMethodInvalid);
    }
    EXPECT_EQ(a.browse, StatusCode::BadNodeIdUnknown);
    EXPECT_EQ(a.history_read, StatusCode::BadNodeIdUnknown);
    EXPECT_EQ(a.create_monitored_items, StatusCode::BadNodeIdUnknown);
  }
}

TEST_F(UnknownNodesAnswerNodeIdUnknown, ThroughNodeOpcua) {
  nlohmann::json list = nlohmann::json::array();
  std::vector<Probe> asked;
  // The id texts are taken before the probe is moved into `asked`, which keeps the same order as
  // `list` for the checks below.
  for (auto& p : probes()) {
    nlohmann::json j = {{"node", p.node.fmt_text()}, {"method", p.method.fmt_text()}};
    if (p.known_object) j["object"] = p.known_object->fmt_text();
    list.push_back(std::move(j));
    asked.push_back(std::move(p));
  }
  nlohmann::json options = {{"pki", (dir_.path / "node-pki").string()}, {"probes", list}};
  auto r = interop::run_node_script("unknown_nodes_client.js", {sim_->url(), options.dump()});
  LUMVAR_REQUIRE_PEER(r, r.error());
  const auto& j = *r;
  ASSERT_FALSE(j.contains("error")) << j.dump();
  ASSERT_EQ(j["probes"].size(), asked.size()) << j.dump();
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(asked[i].what);
    const auto& a = j["probes"][i];
    for (const char* service : {"read", "write", "callUnknownObject", "browse", "historyRead", "createMonitoredItems"}) {
      // A service missing from the answer reads as an empty string, which fails the comparison and
      // prints the whole answer.
      EXPECT_EQ(a.value(service, ""), "BadNodeIdUnknown") << service << ": " << a.dump();
    }
    // `options` received a copy of `list`, so it still tells which probes were sent with a known
    // object.
    if (list[i].contains("object")) {
      EXPECT_EQ(a.value("callKnownObject", ""), "BadMethodInvalid") << a.dump();
    }
  }
}

}  // namespace

}  // namespace sim_unknown_nodes_interop_test
