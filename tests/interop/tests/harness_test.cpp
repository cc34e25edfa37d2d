#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "interop/peer.hpp"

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
  if (!peer) GTEST_SKIP() << why;
  EXPECT_TRUE(peer->endpoint_url().starts_with("opc.tcp://")) << peer->endpoint_url();
  EXPECT_NE(peer->endpoint_url().find(std::to_string(peer->port())), std::string::npos);
  EXPECT_TRUE(peer->running());
  EXPECT_TRUE(can_connect(peer->port()));
  EXPECT_TRUE(peer->stop());
  EXPECT_FALSE(can_connect(peer->port()));
}

}  // namespace
