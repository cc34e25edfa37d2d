/*
 * Turns endpoint URLs into a host and port, then opens real TCP connections over loopback and
 * checks the socket or the error that comes back. The URL checks are plain calls, while the
 * connects are coroutines that `run_on` drives to completion on the test's own `io_context`.
 * Failures arrive as values holding a status and a context text, and the tests compare both.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnwick/client/tcp_connect.hpp"

namespace tcp_connect_test {

using namespace tarnwick_client;
using asio::ip::tcp;

namespace {

// co_spawn needs a default-constructible result: the value travels in an optional.
template <typename T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// Blocks until `work` finishes and returns its value. An exception thrown inside the coroutine is
// rethrown from the completion handler, so it leaves through `run_for` and fails the calling test.
template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> out;
  asio::co_spawn(io, boxed(std::move(work)), [&](std::exception_ptr e, std::optional<T> v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run_for(std::chrono::seconds(10));
  // `run_for` leaves the context stopped once it runs out of work; without the restart, a second
  // `run_on` on the same `io` would return at once with nothing done.
  io.restart();
  if (!out) throw std::runtime_error("did not finish");
  return std::move(*out);
}

TEST(TcpTarget, FromEndpointUrl) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"opc.tcp://plant.example", true, "plant.example", 4840},
      {"opc.tcp://plant.example:4855/ua/server", true, "plant.example", 4855},
      {"opc.tcp://[::1]:4856/", true, "[::1]", 4856},
      {"opc.tcp://127.0.0.1:1/", true, "127.0.0.1", 1},
      {"http://plant.example:4840", false, "", 0},
      {"opc.tcp:///nohost", false, "", 0},
      {"not a url", false, "", 0},
  };
  for (const auto& c : cases) {
    auto t = tcp_target_from_url(c.url);
    // Must stop the test on a mismatch, since the branches below read the value or the error
    // unchecked.
    ASSERT_EQ(t.has_value(), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(t->host, c.host) << c.url;
      EXPECT_EQ(t->port, c.port) << c.url;
    } else {
      EXPECT_EQ(t.error().status, StatusCode::BadTcpEndpointUrlInvalid);
      EXPECT_EQ(t.error().context, "Failed to resolve URL to hostname and port");
    }
  }
  EXPECT_EQ(validate_endpoint_url("opc.tcp://h").value(), "opc.tcp://h");
  auto bad = validate_endpoint_url("http://h:4840");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, StatusCode::BadInvalidArgument);
  EXPECT_EQ(bad.error().context, "Invalid OPC-UA URL: http://h:4840");
}

TEST(TcpConnect, TriesEveryAddressInTurn) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. No accept call is needed: the listen backlog
  // completes the handshake.
  tcp::acceptor v4_only(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = v4_only.local_endpoint().port();
  // Nothing listens on the IPv6 loopback at this port (or IPv6 is absent): the
  // connect must go on to the IPv4 address.
  std::vector<tcp::endpoint> addresses{tcp::endpoint(asio::ip::make_address("::1"), port),
                                       tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
  auto socket = run_on(io, connect_any(addresses, "opc.tcp://localhost"));
  ASSERT_TRUE(socket.has_value()) << socket.error().context;
  EXPECT_EQ(socket->remote_endpoint().port(), port);

  auto by_name = run_on(io, connect_tcp(TcpTarget{"localhost", port}, "opc.tcp://localhost"));
  EXPECT_TRUE(by_name.has_value());
}

TEST(TcpConnect, RefusedEverywhereReportsTheLastFailure) {
  asio::io_context io;
  std::uint16_t port;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }  // closed again: connecting is refused
  auto r = run_on(io, connect_tcp(TcpTarget{"127.0.0.1", port}, "opc.tcp://127.0.0.1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, StatusCode::BadConnectionRejected);
  EXPECT_TRUE(r.error().context.starts_with(fmt::format("Could not connect to host 127.0.0.1:{}, ", port)))
      << r.error().context;

  // The `.invalid` top-level domain is reserved and never resolves, so this fails at the lookup,
  // before any connect.
  auto unresolvable = run_on(io, connect_tcp(TcpTarget{"no-such-host.invalid", 4840}, "opc.tcp://no-such-host.invalid"));
  ASSERT_FALSE(unresolvable.has_value());
  EXPECT_EQ(unresolvable.error().status, StatusCode::BadNotFound);
  EXPECT_TRUE(unresolvable.error().context.starts_with("The host name no-such-host.invalid was not found"))
      << unresolvable.error().context;
}

}  // namespace

}  // namespace tcp_connect_test
