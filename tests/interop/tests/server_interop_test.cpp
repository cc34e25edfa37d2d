// An independent client (node-opcua, test-only) against our server on
// 127.0.0.1: every offered policy and mode, anonymous and user name logins,
// token renewal, session timeout, and an untrusted client certificate.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include <thread>

#include "framed_relay.hpp"
#include "interop/peer.hpp"
#include "loopback_setup.hpp"
#include "lumvar/log.hpp"
#include "own_server.hpp"
#include "tarnwick/server/server.hpp"
#include "tcp_capture.hpp"

namespace server_interop_test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using interop::OwnServer;

// Two random draws joined as in "pw-12-34". Each call gives a new value, so a test that logs in
// must keep the one it gave the server.
std::string random_text() {
  std::random_device rd;
  return "pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

tarnwick_server::ServerEndpoint endpoint(std::string policy, std::string mode) {
  return interop::root_endpoint(std::move(policy), std::move(mode), {"ANONYMOUS", "operator"});
}

// One endpoint for each policy and mode the tests use, all at the same path. The server's
// configuration spells the AES policies with dashes, the client's cases with underscores.
tarnwick_server::ServerConfig interop_config(const fs::path& dir, const std::string& password) {
  auto c = interop::loopback_server_config("OPC Lumvar interop server", dir);
  c.endpoints["none"] = endpoint("None", "None");
  // Passwords are encrypted on the None endpoint too.
  c.endpoints["none"].password_security_policy = "Basic256Sha256";
  c.endpoints["basic256sha256_sign"] = endpoint("Basic256Sha256", "Sign");
  c.endpoints["basic256sha256_sign_encrypt"] = endpoint("Basic256Sha256", "SignAndEncrypt");
  c.endpoints["aes128_sign_encrypt"] = endpoint("Aes128-Sha256-RsaOaep", "SignAndEncrypt");
  c.endpoints["aes256_sign_encrypt"] = endpoint("Aes256-Sha256-RsaPss", "SignAndEncrypt");
  // The key "operator" is the ID that endpoint() lists beside ANONYMOUS; an ID without an entry
  // here would have no password to check against.
  c.user_tokens["operator"] = tarnwick_server::ServerUserToken{"operator", password, std::nullopt, std::nullopt, false};
  return c;
}

// Runs peer/client.js and returns its RESULT object (or why there is none).
std::expected<nlohmann::json, std::string> run_client(const std::string& url, const std::string& policy,
                                                      const std::string& mode, const nlohmann::json& options) {
  // The options travel as a single JSON argument, so new ones need no change to the command line.
  return interop::run_node_script("client.js", {url, policy, mode, options.dump()});
}

// The server names `port` in its URLs and endpoints from now on, so a client
// that came through a relay on that port stays on it.
bool advertise(OwnServer& server, std::uint16_t port) {
  auto& info = *server.handle().info();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits until the running server shows its real port in info, since a value stored before that
  // could be overwritten by it. After 10 s the function gives up and leaves the port as it is.
  while (info.port.load() != server.port() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (info.port.load() != server.port()) return false;
  info.port.store(port);
  return true;
}

// Policy and mode in the spelling the peer script takes.
struct Case {
  const char* policy;
  const char* mode;
};

class NodeClient : public ::testing::TestWithParam<Case> {};

// Logs in twice through a recording relay, anonymously and by user name, then once with a wrong
// password, and finally has tshark judge all the bytes of the three runs together.
TEST_P(NodeClient, AnonymousAndUserNameSessions) {
  lumvar::log::init_from_env();
  interop::TempDir dir("server-interop");
  const std::string password = random_text();
  OwnServer server(interop_config(dir.path, password), true);
  ASSERT_TRUE(server.started());
  // Every byte goes through a relay that records it for tshark.
  interop::TcpCapture capture;
  const std::uint16_t backend = server.port();
  // Each accepted connection is forwarded to the same backend port. The tap gets the chunks of
  // both directions with the connection's number, and passes them on to the capture unchanged.
  interop::FramedRelay relay([backend](int) { return backend; },
                             [&capture](int connection, std::vector<std::uint8_t>& chunk, bool from_server) {
                               capture.add(connection, chunk, from_server);
                             });
  // Must come before the first client run: an endpoint list naming the server's own port would
  // lead the client past the relay, and the capture would miss the session.
  ASSERT_TRUE(advertise(server, relay.port()));
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(relay.port()) + "/";
  for (bool with_user : {false, true}) {
    SCOPED_TRACE(with_user ? "user name" : "anonymous");
    // Both logins and the wrong one below share this folder, so the client's certificate store
    // carries over from run to run.
    nlohmann::json options = {{"pki", (dir.path / "node-pki").string()}};
    if (with_user) {
      options["user"] = "operator";
      options["password"] = password;
    }
    auto r = run_client(url, GetParam().policy, GetParam().mode, options);
    LUMVAR_REQUIRE_PEER(r, r.error());
    const auto& j = *r;
    // The defaults given to value() are failing ones, so a step the script left out counts as a
    // failure and not as a pass.
    EXPECT_TRUE(j.value("connected", false)) << j.dump();
    EXPECT_EQ(j["steps"].value("session", ""), "Good") << j.dump();
    EXPECT_EQ(j["steps"].value("status", ""), "Good") << j.dump();
    EXPECT_EQ(j["steps"].value("namespaces", ""), "Good") << j.dump();
    // Asserted before the element is read, because indexing a missing or empty array of a const
    // JSON value is not allowed.
    ASSERT_TRUE(j.contains("namespaces") && j["namespaces"].is_array()) << j.dump();
    EXPECT_EQ(j["namespaces"][0], "http://opcfoundation.org/UA/");
    EXPECT_EQ(j["steps"].value("browse", ""), "Good") << j.dump();
    ASSERT_TRUE(j.contains("references") && j["references"].is_array()) << j.dump();
    EXPECT_NE(std::find(j["references"].begin(), j["references"].end(), "Objects"), j["references"].end()) << j.dump();
    EXPECT_EQ(j["steps"].value("close", ""), "Good") << j.dump();
  }
  // A refused login must still yield a RESULT object, with its error field filled and a session
  // step other than Good.
  auto wrong = run_client(url, GetParam().policy, GetParam().mode,
                          {{"pki", (dir.path / "node-pki").string()}, {"user", "operator"}, {"password", "nope"}});
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_NE(wrong->value("error", ""), "") << wrong->dump();
  EXPECT_NE(wrong->at("steps").value("session", ""), "Good") << wrong->dump();

  // What went over the wire decodes in an independent dissector without a malformed packet.
  if (!interop::tshark_available()) GTEST_SKIP() << "tshark is not installed";
  // Comes last, so that a host without tshark has still run every check on the sessions
  // themselves.
  auto verdict = interop::tshark_verdict(capture, dir.path / "capture.pcapng");
  ASSERT_TRUE(verdict) << "tshark could not read the capture";
  // An empty capture would have no malformed packet either, so a minimum count is required first.
  EXPECT_GT(verdict->opcua_packets, 10u);
  EXPECT_EQ(verdict->malformed, "") << "malformed packets (frame, protocols); capture of " << capture.packet_count()
                                    << " packets";
}

// Names each case by joining the two strings, for example Basic256Sha256Sign. GoogleTest accepts
// letters, digits and underscores there, so the dashed spelling of the configuration would not do.
INSTANTIATE_TEST_SUITE_P(Policies, NodeClient,
                         ::testing::Values(Case{"None", "None"}, Case{"Basic256Sha256", "Sign"},
                                           Case{"Basic256Sha256", "SignAndEncrypt"},
                                           Case{"Aes128_Sha256_RsaOaep", "SignAndEncrypt"},
                                           Case{"Aes256_Sha256_RsaPss", "SignAndEncrypt"}),
                         [](const auto& info) { return std::string(info.param.policy) + info.param.mode; });

TEST(NodeClientChannel, RenewsItsTokenWithAShortLifetime) {
  interop::TempDir dir("server-interop");
  OwnServer server(interop_config(dir.path, random_text()));
  ASSERT_TRUE(server.started());
  auto r = run_client(server.url(), "Basic256Sha256", "SignAndEncrypt",
                      {{"pki", (dir.path / "node-pki").string()}, {"tokenLifetimeMs", 2000}});
  LUMVAR_REQUIRE_PEER(r, r.error());
  // With a token lifetime of 2000 ms the script has to report at least one renewal, and a request
  // made after it has to succeed on the renewed channel.
  EXPECT_GE(r->value("renewals", 0), 1) << r->dump();
  EXPECT_EQ((*r)["steps"].value("afterRenewal", ""), "Good") << r->dump();
}

TEST(NodeClientSession, ASessionThatOutlivesItsTimeoutIsRefused) {
  interop::TempDir dir("server-interop");
  OwnServer server(interop_config(dir.path, random_text()));
  ASSERT_TRUE(server.started());
  auto r = run_client(server.url(), "None", "None",
                      {{"pki", (dir.path / "node-pki").string()}, {"sessionTimeoutMs", 1000}, {"outliveSession", true}});
  LUMVAR_REQUIRE_PEER(r, r.error());
  // Either the late request is refused, or node-opcua, told BadSessionIdInvalid,
  // made a new session and repeated it there: the old session did not come back.
  auto late = (*r)["steps"].value("late", "");
  // The server has to grant the requested 1000 ms as it is; a longer revised timeout would mean
  // the session had not expired when the late request went out.
  EXPECT_EQ(r->value("revisedTimeout", 0), 1000) << r->dump();
  // Searched for as a part of the text, since the step may hold more than the bare status name.
  bool refused = late.find("BadSessionIdInvalid") != std::string::npos;
  // Good alone is not enough, the session IDs must differ too. If the script reports neither ID,
  // both default to "" and the check fails.
  bool replaced = late == "Good" && r->value("sessionAfter", "") != r->value("sessionBefore", "");
  EXPECT_TRUE(refused || replaced) << r->dump();
}

TEST(NodeClientChannel, AnUntrustedClientCertificateIsRefusedAndFiledAsRejected) {
  interop::TempDir dir("server-interop");
  auto config = interop_config(dir.path, random_text());
  // Overrides the shared setup, which trusts every client certificate, before the server is built
  // from it.
  config.trust_client_certs = false;
  OwnServer server(std::move(config));
  ASSERT_TRUE(server.started());
  auto r = run_client(server.url(), "Basic256Sha256", "SignAndEncrypt", {{"pki", (dir.path / "node-pki").string()}});
  LUMVAR_REQUIRE_PEER(r, r.error());
  EXPECT_NE(r->value("error", ""), "") << r->dump();
  EXPECT_NE((*r)["steps"].value("session", ""), "Good");
  auto rejected = dir.path / "server-pki" / "rejected";
  // Asserted, because is_empty throws on a path that does not exist.
  ASSERT_TRUE(fs::exists(rejected));
  EXPECT_FALSE(fs::is_empty(rejected));
}

}  // namespace

}  // namespace server_interop_test
