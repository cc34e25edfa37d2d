// The bench simulator's security as two independent clients meet it: the
// operator password never crosses a None channel readable, a refused client
// certificate is reported as the refusal it is, and a simulator with encrypted
// endpoints only is still discovered over None.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interop/peer.hpp"
#include "loopback_capture.hpp"
#include "loopback_setup.hpp"
#include "own_server.hpp"
#include "opc_engine/sim/options.hpp"
#include "server_fixture.hpp"
#include "sim_process.hpp"

namespace sim_security_interop_test {

namespace {

using interop::SimProcess;
using tarnwick_types::MessageSecurityMode;
using tarnwick_types::StatusCode;
namespace fs = std::filesystem;

std::string random_password() {
  std::random_device rd;
  return "sim-pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

std::expected<nlohmann::json, std::string> run_client(const std::string& url, const std::string& policy,
                                                      const std::string& mode, const nlohmann::json& options) {
  return interop::run_node_script("client.js", {url, policy, mode, options.dump()});
}

bool contains_bytes(const std::vector<char>& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(SimSecurity, TheOperatorPasswordNeverCrossesTheNoneChannelReadable) {
  if (!interop::installed("dumpcap")) GTEST_SKIP() << "dumpcap is not installed";
  interop::TempDir dir("sim-security");
  const std::string password = random_password();
  SimProcess sim(dir.path / "sim-pki", {std::string(opc_engine::sim::kOperatorPasswordVariable) + "=" + password});
  ASSERT_TRUE(sim.url()) << "the simulator did not start";
  const std::string url = *sim.url();
  const fs::path file = dir.path / "none-channel.pcapng";
  interop::LoopbackCapture capture(port_of(url), file);
  if (!capture.capturing()) GTEST_SKIP() << "dumpcap cannot capture on lo here";

  // node-opcua follows the None endpoint's user-name policy.
  auto node = run_client(url, "None", "None",
                         {{"pki", (dir.path / "node-pki").string()}, {"user", "operator"}, {"password", password}});
  LUMVAR_REQUIRE_PEER(node, node.error());
  EXPECT_EQ((*node)["steps"].value("session", ""), "Good") << node->dump();

  // So does our client, even where it would be allowed to send the password readable.
  auto config = server_test::client_config(dir.path);
  auto endpoint = server_test::find(server_test::discover(config, url), server_test::kNone, MessageSecurityMode::None);
  ASSERT_TRUE(endpoint);
  auto ours = server_test::run_session(config, *endpoint, tarnwick_client::identity::UserName{"operator", password, true});
  EXPECT_TRUE(ours.connected) << ours.failure;

  capture.stop();
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> wire((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(contains_bytes(wire, "opc-lumvar")) << "the capture holds no exchange with the simulator";
  EXPECT_FALSE(contains_bytes(wire, password)) << "the password crossed the wire readable";
}

// With the reject-clients fault on, our client hears that its certificate was refused, not
// merely that the connection went away.
TEST(SimSecurity, ARefusedClientCertificateIsReportedAsTheRefusal) {
  interop::TempDir dir("sim-security");
  SimProcess sim(dir.path / "sim-pki", {"OPC_LUMVAR_SIM_FAULTS=reject-clients"});
  ASSERT_TRUE(sim.url()) << "the simulator did not start";
  const std::string url = *sim.url();

  auto config = server_test::client_config(dir.path);
  auto endpoint = server_test::find(server_test::discover(config, url), server_test::kBasic256Sha256,
                                    MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  auto ours = server_test::run_session(config, *endpoint, tarnwick_client::identity::Anonymous{});
  EXPECT_FALSE(ours.connected);
  EXPECT_EQ(ours.final_status, StatusCode::BadCertificateUntrusted) << ours.failure;
}

// Encrypted endpoints only: both clients find them over a None channel and open
// their session under Basic256Sha256 SignAndEncrypt; a session over None is refused.
TEST(SecureOnly, NodeClientAndOurClientDiscoverTheEncryptedOnlySimulatorOverNone) {
  interop::TempDir dir("sim-security");
  SimProcess sim(dir.path / "sim-pki", {"OPC_LUMVAR_SIM_ENDPOINTS=encrypted"});
  ASSERT_TRUE(sim.url()) << "the simulator did not start";
  const std::string url = *sim.url();

  auto node = run_client(url, "Basic256Sha256", "SignAndEncrypt", {{"pki", (dir.path / "node-pki").string()}});
  LUMVAR_REQUIRE_PEER(node, node.error());
  EXPECT_EQ((*node)["steps"].value("session", ""), "Good") << node->dump();
  EXPECT_EQ((*node)["steps"].value("namespaces", ""), "Good") << node->dump();

  auto over_none = run_client(url, "None", "None", {{"pki", (dir.path / "node-pki").string()}});
  ASSERT_TRUE(over_none) << over_none.error();
  EXPECT_NE((*over_none)["steps"].value("session", ""), "Good") << over_none->dump();

  auto config = server_test::client_config(dir.path);
  auto endpoints = server_test::discover(config, url);
  EXPECT_EQ(endpoints.size(), 1u);
  auto endpoint = server_test::find(endpoints, server_test::kBasic256Sha256, MessageSecurityMode::SignAndEncrypt);
  ASSERT_TRUE(endpoint);
  auto ours = server_test::run_session(config, *endpoint, tarnwick_client::identity::Anonymous{});
  EXPECT_TRUE(ours.connected) << ours.failure;
}

}  // namespace

}  // namespace sim_security_interop_test
