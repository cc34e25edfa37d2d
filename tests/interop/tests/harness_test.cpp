#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "interop/peer.hpp"

namespace harness_test {

namespace {

bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(InteropHarness, StartsAndStopsThePeer) {
  std::string why;
  auto peer = interop::Peer::start(&why);
  LUMVAR_REQUIRE_PEER(peer, why);
  EXPECT_TRUE(peer->endpoint_url().starts_with("opc.tcp://")) << peer->endpoint_url();
  EXPECT_NE(peer->endpoint_url().find(std::to_string(peer->port())), std::string::npos);
  EXPECT_TRUE(peer->running());
  EXPECT_TRUE(can_connect(peer->port()));
  const pid_t pid = peer->pid();
  EXPECT_TRUE(peer->stop());
  // The process is gone and reaped, so nothing of it holds the port. Whether the port refuses
  // a connection is not asked: tests running beside this one may be handed the freed port.
  EXPECT_FALSE(peer->running());
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A peer that is installed but does not come up is a failure of the test that needed it, not a
// skip: once when node exits at once, once when the script never listens within its start bound.
struct BrokenStart {
  const char* name;
  const char* script;  // body of the peer script; empty: a script that does not exist
  const char* reason;
};
const BrokenStart* g_broken = nullptr;

void require_broken_peer() {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/lumvar-broken-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  interop::Peer::Options o;
  o.script = (dir / "peer.js").string();
  if (*g_broken->script) std::ofstream(o.script) << g_broken->script;
  o.start_timeout = std::chrono::milliseconds(1500);
  std::string why;
  auto peer = interop::Peer::start(o, &why);
  std::error_code ec;
  fs::remove_all(dir, ec);
  LUMVAR_REQUIRE_PEER(peer, why);
}

TEST(InteropHarness, APeerThatDoesNotStartFailsTheTestRatherThanSkippingIt) {
  if (!interop::peer_installed()) GTEST_SKIP() << "node-opcua is not installed";
  const BrokenStart cases[] = {
      {"exits", "", "exited before it listened"},
      {"never listens", "console.log('starting'); setInterval(() => {}, 1000);",
       "did not listen within 1500 ms; its output: starting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_broken = &c;
    EXPECT_FATAL_FAILURE(require_broken_peer(), c.reason);
  }
  g_broken = nullptr;
}

// Between the port's check and the peer's listen another process may take the port; the start
// then goes on with another one rather than failing the test that needed the peer.
TEST(InteropHarness, APortTakenBeforeThePeerListensIsTradedForAnother) {
  if (!interop::peer_installed()) GTEST_SKIP() << "node-opcua is not installed";
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/lumvar-taken-port-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  interop::Peer::Options o;
  o.script = (dir / "peer.js").string();
  // The first start finds its port taken, as node-opcua's listen reports it; the second listens.
  std::ofstream(o.script) << "const fs = require('fs');\n"
                             "const tried = __dirname + '/tried';\n"
                             "const port = process.argv[2];\n"
                             "const first = !fs.existsSync(tried);\n"
                             "fs.appendFileSync(tried, port + '\\n');\n"
                             "if (first) process.exit(3);\n"
                             "console.log('LISTENING opc.tcp://127.0.0.1:' + port);\n"
                             "setInterval(() => {}, 1000);\n";
  o.start_timeout = std::chrono::milliseconds(20000);
  std::string why;
  auto peer = interop::Peer::start(o, &why);
  std::vector<std::string> ports;
  {
    std::ifstream in(dir / "tried");
    for (std::string line; std::getline(in, line);) ports.push_back(line);
  }
  peer.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
}

}  // namespace

}  // namespace harness_test
