// The wire of an independent client (node-opcua, test-only) against our
// server, captured on the loopback interface and read back by tshark: every
// frame of the exchange decodes as OPC UA and none is malformed. Skipped where
// tshark or dumpcap is missing or cannot capture (no capture rights).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "loopback_capture.hpp"
#include "loopback_setup.hpp"
#include "own_server.hpp"

namespace server_capture_interop_test {

extern char** environ;

namespace {

using interop::installed;
using interop::LoopbackCapture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The lines tshark prints for the frames `filter` selects, with the port
// decoded as OPC UA; nullopt when tshark refused the file or the filter.
std::optional<std::vector<std::string>> tshark_lines(const fs::path& file, std::uint16_t port,
                                                     const std::string& filter, const std::string& fields) {
  auto command = fmt::format("timeout 60 tshark -n -r '{}' -d tcp.port=={},opcua -Y '{}' {} 2>/dev/null",
                             file.string(), port, filter, fields);
  std::vector<std::string> lines;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, p)) lines.emplace_back(buffer);
  if (::pclose(p) != 0) return std::nullopt;
  return lines;
}

tarnwick_server::ServerEndpoint endpoint(std::string policy, std::string mode) {
  return interop::root_endpoint(std::move(policy), std::move(mode), {"ANONYMOUS", "operator"});
}

TEST(ServerCapture, TsharkFindsNoMalformedFrameInNodeClientSessions) {
  if (!installed("tshark") || !installed("dumpcap")) GTEST_SKIP() << "tshark or dumpcap is not installed";
  interop::TempDir dir("capture-interop");
  std::random_device rd;
  const std::string password = fmt::format("pw-{}-{}", rd(), rd());
  auto c = interop::loopback_server_config("OPC Lumvar capture server", dir.path);
  c.endpoints["none"] = endpoint("None", "None");
  c.endpoints["basic256sha256_sign"] = endpoint("Basic256Sha256", "Sign");
  c.endpoints["basic256sha256_sign_encrypt"] = endpoint("Basic256Sha256", "SignAndEncrypt");
  c.user_tokens["operator"] = tarnwick_server::ServerUserToken{"operator", password, std::nullopt, std::nullopt, false};
  interop::OwnServer server(std::move(c), true);
  ASSERT_TRUE(server.started());

  const auto file = dir.path / "server.pcapng";
  LoopbackCapture capture(server.port(), file);
  if (!capture.capturing()) GTEST_SKIP() << "dumpcap cannot capture on lo here";

  // Sessions in clear text (where every service body is visible to the
  // dissector), signed with a token renewal, and encrypted with a user name.
  const nlohmann::json pki = {{"pki", (dir.path / "node-pki").string()}};
  struct Run {
    const char* policy;
    const char* mode;
    nlohmann::json options;
  };
  auto with = [&](nlohmann::json extra) {
    auto o = pki;
    o.update(extra);
    return o;
  };
  const std::vector<Run> runs = {
      {"None", "None", pki},
      {"Basic256Sha256", "Sign", with({{"tokenLifetimeMs", 2000}})},
      {"Basic256Sha256", "SignAndEncrypt", with({{"user", "operator"}, {"password", password}})},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(fmt::format("{} {}", run.policy, run.mode));
    auto r = interop::run_node_script("client.js", {server.url(), run.policy, run.mode, run.options.dump()});
    LUMVAR_REQUIRE_PEER(r, r.error());
    EXPECT_EQ((*r)["steps"].value("session", ""), "Good") << r->dump();
    EXPECT_EQ((*r)["steps"].value("close", ""), "Good") << r->dump();
  }
  capture.stop();

  const auto frame = std::string("-T fields -e frame.number");
  auto ua = tshark_lines(file, server.port(), "opcua", frame);
  ASSERT_TRUE(ua);
  // Hello, Acknowledge, the channel, the sessions and their services of each run.
  EXPECT_GE(ua->size(), 30u);
  auto reads = tshark_lines(file, server.port(), "opcua.servicenodeid.numeric == 631", frame);  // ReadRequest
  ASSERT_TRUE(reads);
  EXPECT_GE(reads->size(), 1u) << "no ReadRequest decoded in the clear";
  auto malformed = tshark_lines(file, server.port(), "_ws.malformed || _ws.expert.severity == error", "");
  ASSERT_TRUE(malformed);
  std::string shown;
  for (std::size_t i = 0; i < malformed->size() && i < 10; ++i) shown += (*malformed)[i];
  EXPECT_TRUE(malformed->empty()) << malformed->size() << " malformed frames, the first:\n" << shown;
}

}  // namespace

}  // namespace server_capture_interop_test
