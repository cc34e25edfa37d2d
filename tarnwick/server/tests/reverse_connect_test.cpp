// Reverse connect: the upkeep's choice of the next target, the target states, and a real server
// dialling a raw listener that checks the ReverseHello and then opens a channel over the socket.

#include <poll.h>

#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "server_fixture.hpp"
#include "tarnwick/core/send_buffer.hpp"
#include "tarnwick/server/reverse_connect.hpp"

namespace reverse_connect_test {

namespace {

using namespace server_test;
using namespace std::chrono_literals;
using tarnwick_server::Clock;
using tarnwick_server::ReverseConnectManager;
using Kind = tarnwick_server::ReverseConnectState::Kind;

const asio::ip::tcp::endpoint kSomewhere(asio::ip::make_address("127.0.0.1"), 9);

Kind kind_of(const ReverseConnectManager& m, const std::string& id) { return m.state_of(id).value().kind; }

TEST(ReverseConnectUpkeep, HandsOutOneDueTargetPerPass) {
  ReverseConnectManager m(1000ms);
  const auto now = Clock::now();
  auto empty = m.pick(now);
  EXPECT_FALSE(empty.picked);
  EXPECT_FALSE(empty.next_due);

  m.add_target("a", "urn:s", "opc.tcp://x/", kSomewhere);
  m.add_target("b", "urn:s", "opc.tcp://x/", kSomewhere);
  auto first = m.pick(now);
  ASSERT_TRUE(first.picked);
  EXPECT_EQ(kind_of(m, "a"), Kind::Connecting);
  EXPECT_EQ(kind_of(m, "b"), Kind::Reconnect);
  auto second = m.pick(now);
  ASSERT_TRUE(second.picked);
  EXPECT_EQ(kind_of(m, "b"), Kind::Connecting);
  EXPECT_FALSE(m.pick(now).picked);

  // An ended task leaves its target waiting one retry interval, never due at once.
  second.picked->guard->connected();
  EXPECT_EQ(kind_of(m, "b"), Kind::Connected);
  first.picked.reset();
  EXPECT_EQ(kind_of(m, "a"), Kind::Waiting);
  const auto since = m.state_of("a")->since;
  auto waiting = m.pick(since + 999ms);
  EXPECT_FALSE(waiting.picked);
  ASSERT_TRUE(waiting.next_due);
  EXPECT_EQ(*waiting.next_due, since + 1000ms);
  EXPECT_TRUE(m.pick(since + 1000ms).picked);

  // A removed target is gone, even while its guard still runs.
  EXPECT_TRUE(m.remove_target("b"));
  EXPECT_FALSE(m.state_of("b"));
  second.picked.reset();
  EXPECT_FALSE(m.remove_target("b"));
}

// A listener the server dials; every wait is bounded.
class Listener {
 public:
  Listener() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.non_blocking(true);
  }
  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  std::optional<asio::ip::tcp::socket> accept(std::chrono::milliseconds limit) {
    pollfd p{acceptor_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::error_code ec;
    asio::ip::tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return std::nullopt;
    s.non_blocking(false);
    return s;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

Bytes read_message(asio::ip::tcp::socket& s, std::chrono::milliseconds limit) {
  Bytes out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto need = [&] {
    if (out.size() < 8) return std::size_t{8};
    return static_cast<std::size_t>(out[4] | (out[5] << 8) | (out[6] << 16) | (out[7] << 24));
  };
  while (out.size() < need() && need() < (1U << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t buffer[4096];
    std::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buffer, std::min(sizeof buffer, need() - out.size())), ec);
    if (ec) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

// An OpenSecureChannel request without security, as a client's first chunk.
Bytes open_channel_bytes() {
  tarnwick_core::SecureChannel client{std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Client,
                                      std::make_shared<tarnwick_core::SharedEncodingContext>()};
  tarnwick_core::SendBuffer out{65536, 0, 0};
  tarnwick_types::OpenSecureChannelRequest request;
  request.request_header.request_handle = 1;
  request.request_type = tarnwick_types::SecurityTokenRequestType::Issue;
  request.security_mode = tarnwick_types::MessageSecurityMode::None;
  request.requested_lifetime = 60000;
  EXPECT_TRUE(out.write_message(1, tarnwick_core::RequestMessage(std::move(request)), client));
  Bytes bytes;
  while (out.can_encode()) {
    EXPECT_TRUE(out.encode_next_chunk(client));
    auto pending = out.pending_bytes();
    bytes.insert(bytes.end(), pending.begin(), pending.end());
    out.consume(pending.size());
  }
  return bytes;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(ReverseConnect, ServerDialsAnnouncesItselfAndServesTheSocket) {
  TempDir dir;
  auto config = test_config(dir.path, random_text("pw-"));
  config.reverse_connect_retry_ms = 600000;  // a dropped connection must not be redialled in this test
  RunningServer server(std::move(config));
  ASSERT_TRUE(server.started()) << server.why();
  Listener client;
  const std::string server_uri = "urn:012345";                  // 10 bytes
  const std::string endpoint_url = "opc.tcp://127.0.0.1:1/";    // 22 bytes
  auto manager = server.handle().reverse_connect();
  auto state = [&] { return server.on_server([&] { return manager->state_of("plant")->kind; }); };
  server.on_server([&] { manager->add_target("plant", server_uri, endpoint_url, client.endpoint()); });

  auto socket = client.accept(5s);
  ASSERT_TRUE(socket);
  auto hello = read_message(*socket, 5s);
  ASSERT_EQ(hello.size(), 8U + 4 + server_uri.size() + 4 + endpoint_url.size());
  EXPECT_EQ(std::string(hello.begin(), hello.begin() + 4), "RHEF");
  EXPECT_EQ(hello[4], 48);
  EXPECT_EQ(hello[8], server_uri.size());
  EXPECT_EQ(std::string(hello.begin() + 12, hello.begin() + 22), server_uri);
  EXPECT_EQ(std::string(hello.end() - static_cast<std::ptrdiff_t>(endpoint_url.size()), hello.end()), endpoint_url);
  EXPECT_EQ(state(), Kind::Connecting);

  // From here the client speaks first, as on an accepted connection.
  asio::write(*socket, asio::buffer(hello_bytes(server.url())));
  auto ack = read_message(*socket, 5s);
  ASSERT_EQ(ack.size(), 28U);
  EXPECT_EQ(std::string(ack.begin(), ack.begin() + 3), "ACK");
  asio::write(*socket, asio::buffer(open_channel_bytes()));
  auto opened = read_message(*socket, 5s);
  ASSERT_GE(opened.size(), 8U);
  EXPECT_EQ(std::string(opened.begin(), opened.begin() + 3), "OPN");
  EXPECT_TRUE(eventually([&] { return state() == Kind::Connected; }));

  // The client hangs up: the target waits out its retry interval.
  socket->close();
  EXPECT_TRUE(eventually([&] { return state() == Kind::Waiting; }));
  EXPECT_FALSE(client.accept(300ms));
  EXPECT_TRUE(server.stop());
}

TEST(ReverseConnect, UnreachableClientIsTriedOncePerInterval) {
  TempDir dir;
  auto config = test_config(dir.path, random_text("pw-"));
  config.reverse_connect_retry_ms = 200;
  RunningServer server(std::move(config));
  ASSERT_TRUE(server.started()) << server.why();
  asio::ip::tcp::endpoint nobody;
  {
    Listener closed;
    nobody = closed.endpoint();
  }
  auto manager = server.handle().reverse_connect();
  server.on_server([&] { manager->add_target("gone", "urn:s", "opc.tcp://127.0.0.1:1/", nobody); });
  // Refused: back to Waiting, and due again only one interval after the failure. Looked at in
  // one step on the server's thread, where no attempt can move the state meanwhile.
  std::optional<Clock::time_point> since, due;
  ASSERT_TRUE(eventually([&] {
    return server.on_server([&] {
      auto now = manager->state_of("gone");
      if (now->kind != Kind::Waiting) return false;
      since = now->since;
      due = manager->pick(now->since + 100ms).next_due;
      return true;
    });
  }));
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, *since + 200ms);
  // Later attempts go on failing without stopping the upkeep: the state moves on past `since`.
  EXPECT_TRUE(eventually([&] {
    return server.on_server([&] { return manager->state_of("gone")->since > *since; });
  }));
  EXPECT_TRUE(server.stop());
}

}  // namespace

}  // namespace reverse_connect_test
