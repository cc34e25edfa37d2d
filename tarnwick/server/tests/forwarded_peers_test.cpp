// The client a forwarder's connection serves, as whoever accepts it learns it: a record names the
// whole connection, so a connection that shares one end with a forwarder's (the system gives the
// same local port to connections to different destinations) is never taken for the forwarder's
// client, and one whose forwarder let it go before anybody asked is nobody's.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tarnwick/server/forwarded_peers.hpp"

namespace forwarded_peers_test {
namespace {

using asio::ip::make_address;
using Endpoint = asio::ip::tcp::endpoint;
using tarnwick_server::ForwardedPeers;

Endpoint at(const char* address, unsigned short port) { return {make_address(address), port}; }

std::string host(const std::optional<Endpoint>& e) { return e ? e->address().to_string() : std::string("(gone)"); }

constexpr unsigned short kServer = 40001;  // the server's own port
constexpr unsigned short kFront = 4840;    // the relay's public port
constexpr unsigned short kPort = 51000;    // a local port the system handed out twice

TEST(ForwardedPeers, ARelayedConnectionIsItsOwnClients) {
  struct Case {
    const char* name;
    const char* loopback;  // the forwarder's own address
    const char* accepted;  // its address as the accepting side sees it
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1"},
      {"IPv4 seen mapped into IPv6 by a dual-stack listener", "127.0.0.1", "::ffff:127.0.0.1"},
      {"::1", "::1", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peers = std::make_shared<ForwardedPeers>();
    const auto server = at(c.loopback, kServer);
    const auto front = at(c.loopback, kFront);
    // The relay's connection to the server for a reader of 127.0.0.3, from the port that a client
    // of the relay's own host also has, connecting to the public port.
    auto reader = peers->record(at(c.loopback, kPort), server, at("127.0.0.3", 50003));
    EXPECT_EQ(host(peers->client_of(at(c.accepted, kPort), at(c.accepted, kFront))), c.loopback)
        << "a direct client of the relay's host, from the same port to the public port";
    EXPECT_EQ(host(peers->client_of(at(c.accepted, kPort), at(c.accepted, kServer))), "127.0.0.3");

    // The other family's forwarder relays a ::1 client to the public port from that port too:
    // each record is its own connection's, and letting one go leaves the other.
    auto behind = peers->record(at(c.loopback, kPort), front, at("::1", 50004));
    reader.release();
    EXPECT_EQ(host(peers->client_of(at(c.accepted, kPort), at(c.accepted, kFront))), "::1");
    EXPECT_EQ(host(peers->client_of(at(c.accepted, kPort), at(c.accepted, kServer))), c.loopback)
        << "the reader's connection, asked and let go, is no record's";

    // A client that left before the server accepted its connection: the connection is nobody's,
    // and once asked for, the port serves the next client, whose own record it is.
    auto left = peers->record(at(c.loopback, kPort + 2), server, at("127.0.0.5", 50005));
    left.release();
    EXPECT_EQ(host(peers->client_of(at(c.accepted, kPort + 2), at(c.accepted, kServer))), "(gone)");
    EXPECT_EQ(host(peers->client_of(at(c.accepted, kPort + 2), at(c.accepted, kServer))), c.loopback);
    auto next = peers->record(at(c.loopback, kPort + 2), server, at("127.0.0.6", 50006));
    EXPECT_EQ(host(peers->client_of(at(c.accepted, kPort + 2), at(c.accepted, kServer))), "127.0.0.6");

    // The port reused before the server asked for the first connection: the later record is the
    // one that holds, and the first one's release takes nothing from it.
    auto first = peers->record(at(c.loopback, kPort + 4), server, at("127.0.0.7", 50007));
    auto second = peers->record(at(c.loopback, kPort + 4), server, at("127.0.0.8", 50008));
    first.release();
    EXPECT_EQ(host(peers->client_of(at(c.accepted, kPort + 4), at(c.accepted, kServer))), "127.0.0.8");
  }
}

}  // namespace
}  // namespace forwarded_peers_test
