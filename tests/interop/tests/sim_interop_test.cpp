// node-opcua's client against the bench simulator's test program on a free loopback port.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interop/peer.hpp"
#include "loopback_setup.hpp"
#include "own_server.hpp"
#include "sim_process.hpp"

namespace sim_interop_test {

namespace {

using interop::SimProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::expected<nlohmann::json, std::string> run_sim_client(const std::string& url, const nlohmann::json& options) {
  return interop::run_node_script("sim_client.js", {url, options.dump()});
}

bool contains(const nlohmann::json& list, const std::string& name) {
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v.is_string() && v.get<std::string>() == name) return true;
  }
  return false;
}

TEST(SimInterop, NodeClientBrowsesReadsAndReadsHistory) {
  interop::TempDir dir("sim-interop");
  SimProcess sim(dir.path / "sim-pki");
  ASSERT_TRUE(sim.url().has_value()) << "the simulator did not report its URL";
  nlohmann::json options = {{"pki", (dir.path / "node-pki").string()}};
  auto r = run_sim_client(*sim.url(), options);
  LUMVAR_REQUIRE_PEER(r, r.error());
  const auto& j = *r;
  ASSERT_TRUE(j.value("connected", false)) << j.dump();
  EXPECT_EQ(j["steps"].value("session", ""), "Good") << j.dump();
  EXPECT_TRUE(contains(j["objects"]["names"], "Plant")) << j.dump();
  EXPECT_TRUE(contains(j["objects"]["names"], "DeviceSet")) << j.dump();
  for (const char* area : {"Intake", "Filtration", "Dosing", "Storage"}) {
    EXPECT_TRUE(contains(j["plant"]["names"], area)) << area << " " << j.dump();
  }
  EXPECT_TRUE(contains(j["pump"]["names"], "StartBackwash") == false);
  EXPECT_TRUE(contains(j["pump"]["names"], "Speed")) << j.dump();
  ASSERT_TRUE(j["speed"].is_number()) << j.dump();
  EXPECT_NEAR(j["speed"].get<double>(), 1462.0, 20.0);
  EXPECT_EQ(j.value("turbidity", ""), "BadSensorFailure") << j.dump();
  ASSERT_TRUE(j["namespaces"].is_array()) << j.dump();
  EXPECT_EQ(j["namespaces"][2], "urn:opc-lumvar:sim:water-plant");
  EXPECT_EQ(j["raw"].value("status", ""), "Good") << j.dump();
  EXPECT_GE(j["raw"].value("count", 0), 3590) << j.dump();
  EXPECT_EQ(j["processed"].value("status", ""), "Good") << j.dump();
  EXPECT_EQ(j["processed"].value("count", 0), 60) << j.dump();
  EXPECT_EQ(j["steps"].value("close", ""), "Good") << j.dump();
}

}  // namespace

namespace {

TEST(SimInterop, NodeClientSubscribesToPlantVariablesAndAlarms) {
  interop::TempDir dir("sim-interop");
  SimProcess sim(dir.path / "sim-pki");
  ASSERT_TRUE(sim.url().has_value()) << "the simulator did not report its URL";
  nlohmann::json options = {{"pki", (dir.path / "node-pki").string()}, {"subscribe", true}, {"items", 100}};
  auto r = run_sim_client(*sim.url(), options);
  LUMVAR_REQUIRE_PEER(r, r.error());
  const auto& j = *r;
  ASSERT_EQ(j["steps"].value("subscribe", ""), "Good") << j.dump();
  // Every one of the 100 items reported at least one value.
  EXPECT_EQ(j.value("itemsChanged", 0), 100) << j.dump();
  EXPECT_EQ(j["steps"].value("refresh", ""), "Good") << j.dump();
  bool comm_loss = false;
  for (const auto& e : j["events"]) {
    if (e.is_array() && e.size() == 5 && e[4] == "CommLoss") comm_loss = true;
  }
  // The communication-loss condition is retained for the whole run: the refresh replays it.
  EXPECT_TRUE(comm_loss) << j.dump();
}

// node-opcua with its default settings holds the server's answers to the limits of the server's
// own Acknowledge and closes the socket on any answer of more chunks. Answers as large as its
// session allows (800,000 bytes) come whole: a Read of 10,000 standard values (some 600 kB), after
// which the connection still serves, and a ConditionRefresh into 20 event items of 400 select
// clauses each, whose events come as one large Publish answer (some 700 kB).
TEST(SimInterop, LargeAnswersToANodeOpcuaClient) {
  interop::TempDir dir("sim-interop");
  SimProcess sim(dir.path / "sim-pki");
  ASSERT_TRUE(sim.url().has_value()) << "the simulator did not report its URL";
  constexpr int kReads = 10000;
  constexpr int kItems = 20;
  nlohmann::json options = {
      {"pki", (dir.path / "node-pki").string()}, {"reads", kReads}, {"items", kItems}, {"clauses", 400}};
  auto r = interop::run_node_script("large_answers_client.js", {*sim.url(), options.dump()});
  LUMVAR_REQUIRE_PEER(r, r.error());
  const auto& j = *r;
  ASSERT_TRUE(j.value("connected", false)) << j.dump();
  EXPECT_FALSE(j.contains("error")) << j.dump();
  EXPECT_TRUE(j["closedEarly"].is_null()) << j.dump();
  ASSERT_TRUE(j.contains("read") && j["read"].is_object()) << j.dump();
  EXPECT_EQ(j["read"].value("count", 0), kReads) << j.dump();
  EXPECT_EQ(j["read"].value("good", 0), kReads) << j.dump();
  EXPECT_EQ(j["steps"].value("afterRead", ""), "Good") << j.dump();
  EXPECT_EQ(j["steps"].value("subscribe", ""), "Good") << j.dump();
  EXPECT_EQ(j["steps"].value("refresh", ""), "Good") << j.dump();
  ASSERT_TRUE(j["refreshed"].is_array()) << j.dump();
  ASSERT_EQ(j["refreshed"].size(), static_cast<std::size_t>(kItems)) << j.dump();
  // Every item gets the whole refresh: its start, the retained conditions (the communication
  // loss among them), its end; all items alike.
  const int conditions = j["refreshed"][0].value("events", 0);
  EXPECT_GE(conditions, 1) << j.dump();
  for (const auto& item : j["refreshed"]) {
    EXPECT_EQ(item.value("starts", 0), 1) << j.dump();
    EXPECT_EQ(item.value("events", 0), conditions) << j.dump();
    EXPECT_EQ(item.value("ends", 0), 1) << j.dump();
  }
  EXPECT_EQ(j["steps"].value("close", ""), "Good") << j.dump();
}

}  // namespace

}  // namespace sim_interop_test
