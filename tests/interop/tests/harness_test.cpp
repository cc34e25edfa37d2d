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

}  // namespace

}  // namespace harness_test
