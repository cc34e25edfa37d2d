// Lost Publish responses against the independent peer: a relay on 127.0.0.1
// between the engine and node-opcua spoils chosen PublishResponses that carry
// data (their service result becomes BadTimeout, so the client never sees the
// message and the server keeps it unacknowledged) and may answer one Republish
// with BadMessageNotAvailable. The engine must fetch what the server still has
// and count what it cannot fetch. Spoiling rather than dropping keeps the
// secure channel's sequence and the client's Publish requests intact.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "interop/peer.hpp"
#include "opc_engine/engine.hpp"

namespace engine_republish_interop_test {

namespace {

using namespace opc_engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint16_t kPublishResponse = 829;
constexpr std::uint16_t kRepublishResponse = 835;
constexpr std::uint32_t kBadMessageNotAvailable = 0x807B0000;
constexpr std::uint32_t kBadTimeout = 0x800A0000;

std::uint32_t u32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool read_full(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) <= 0) return false;
    auto got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}
bool write_full(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// One relay for the whole test; every accepted connection gets its own pair of pumps.
class Relay {
 public:
  // `drop`: the data-carrying PublishResponses (counted from 1) to spoil.
  Relay(std::uint16_t peer_port, std::set<int> drop, int fail_republish)
      : peer_port_(peer_port), drop_(std::move(drop)), fail_republish_(fail_republish) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::uint32_t> spoiled_sequence_numbers() {
    std::lock_guard lock(mutex_);
    return spoiled_;
  }
  int republish_failures_sent() const { return failed_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(peer_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { forward(client, server, false); });
      pumps_.emplace_back([this, client, server] { forward(server, client, true); });
    }
  }

  void forward(int from, int to, bool from_server) {
    std::vector<std::uint8_t> chunk;
    auto old_port = fmt::format(":{}/", peer_port_);
    auto new_port = fmt::format(":{}/", port_);
    while (!stop_) {
      std::uint8_t header[8];
      if (!read_full(from, header, 8)) break;
      auto size = u32(header + 4);
      if (size < 8 || size > (1u << 24)) break;
      chunk.assign(header, header + 8);
      chunk.resize(size);
      if (!read_full(from, chunk.data() + 8, size - 8)) break;
      bool msg = std::memcmp(chunk.data(), "MSG", 3) == 0;
      if (from_server && msg && size >= 28) {
        judge(chunk);
        // The peer's endpoints name the relay, so the engine's session comes through it too.
        if (old_port.size() == new_port.size()) {
          auto it = chunk.begin();
          while ((it = std::search(it, chunk.end(), old_port.begin(), old_port.end())) != chunk.end()) {
            std::copy(new_port.begin(), new_port.end(), it);
          }
        }
      }
      if (!write_full(to, chunk.data(), chunk.size())) break;
    }
    ::shutdown(to, SHUT_RDWR);
  }

  // Rewrites the service result of a chosen Publish or Republish answer in place.
  void judge(std::vector<std::uint8_t>& c) {
    const std::uint8_t* body = c.data() + 24;
    std::size_t left = c.size() - 24;
    if (c[3] != 'F' || left < 4 || body[0] != 0x01) return;
    std::uint16_t type = body[2] | (body[3] << 8);
    if (type == kRepublishResponse && republishes_++ == fail_republish_ && left >= 20) {
      put_u32(c.data() + 24 + 4 + 8 + 4, kBadMessageNotAvailable);
      ++failed_;
      return;
    }
    if (type != kPublishResponse) return;
    // ResponseHeader with no diagnostics, no string table and an empty additional header.
    std::size_t at = 4 + 8 + 4 + 4;
    if (left < at + 1 || body[at] != 0) return;
    at += 1;
    if (left < at + 4) return;
    auto strings = static_cast<std::int32_t>(u32(body + at));
    if (strings > 0) return;
    at += 4;
    if (left < at + 3 || body[at] != 0 || body[at + 2] != 0) return;
    at += 3 + 4;  // additional header, subscription id
    if (left < at + 4) return;
    auto available = static_cast<std::int32_t>(u32(body + at));
    at += 4 + 4 * std::max(available, 0);
    at += 1;  // more notifications
    if (left < at + 16) return;
    auto sequence = u32(body + at);
    auto notifications = static_cast<std::int32_t>(u32(body + at + 12));
    if (notifications <= 0) return;
    int index = ++data_responses_;
    if (!drop_.contains(index)) return;
    put_u32(c.data() + 24 + 4 + 8 + 4, kBadTimeout);
    std::lock_guard lock(mutex_);
    spoiled_.push_back(sequence);
  }

  std::uint16_t peer_port_;
  std::uint16_t port_ = 0;
  std::set<int> drop_;
  int fail_republish_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
  std::vector<std::uint32_t> spoiled_;
  std::atomic<int> data_responses_{0};
  std::atomic<int> republishes_{0};
  std::atomic<int> failed_{0};
};

TEST(EngineRepublish, LostMessagesAreFetchedAgainOrCounted) {
  interop::Peer::Options o;
  o.script = "services_server.js";
  std::string why;
  auto peer = interop::Peer::start(o, &why);
  LUMVAR_REQUIRE_PEER(peer, why);
  auto peer_port = fmt::format(":{}/", peer->port());
  // The fifth data message is lost and its Republish refused; the fifteenth is lost and fetched again.
  Relay relay(peer->port(), {5, 15}, 0);
  if (fmt::format(":{}/", relay.port()).size() != peer_port.size()) GTEST_SKIP() << "port texts of different length";
  char tmpl[] = "/tmp/lumvar-engine-republish-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  {
    StartOptions so;
    so.pki_root = dir / "pki";
    auto engine = start_engine(so);
    ASSERT_TRUE(engine) << engine.error();
    auto& shared = *engine->shared();
    auto wait_for = [&](auto pred, std::chrono::milliseconds limit) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline) {
        if (shared.read([&](const EngineShared& s) { return pred(s); })) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    ConnectionProfile p;
    p.name = "relay";
    p.endpoint_url = fmt::format("opc.tcp://127.0.0.1:{}/lumvar-peer", relay.port());
    p.advanced.request_timeout_ms = 10000;
    engine->send(cmd::Connect{ConnId{1}, p});
    ASSERT_TRUE(wait_for([](const EngineShared& s) {
      const auto* r = s.find_record(ConnId{1});
      return r && r->state == ConnState::Connected && !r->namespaces.empty();
    }, 30s));
    auto ns = shared.read([](const EngineShared& s) {
      const auto& n = s.find_record(ConnId{1})->namespaces;
      auto it = std::find(n.begin(), n.end(), "urn:lumvar:services");
      return static_cast<std::uint16_t>(it == n.end() ? 2 : it - n.begin());
    });
    engine->send(cmd::CreateSubscription{ConnId{1}, SubId{1}, 100.0,
                                         {ItemRequest{ItemHandle{1}, NodeId{ns, std::string("Dynamic.Step")},
                                                      std::nullopt, 100, 10}},
                                         std::nullopt, std::nullopt});
    auto sub_field = [&](auto get) {
      return shared.read([&](const EngineShared& s) {
        const auto* r = s.find_record(ConnId{1});
        return r && !r->subscriptions.empty() ? get(r->subscriptions[0]) : decltype(get(r->subscriptions[0])){};
      });
    };
    EXPECT_TRUE(wait_for([&](const EngineShared&) {
      return sub_field([](const SubscriptionRecord& s) { return s.republished_count + s.republish_failures; }) >= 2;
    }, 30s)) << "spoiled " << relay.spoiled_sequence_numbers().size() << sub_field([](const SubscriptionRecord& s) {
      std::string out;
      for (const auto& r : s.timeline) out += fmt::format("{}{}{} ", r.sequence_number, r.republished ? "r" : "", r.kind == PublishKind::KeepAlive ? "k" : "");
      return out;
    });
    auto spoiled = relay.spoiled_sequence_numbers();
    EXPECT_EQ(spoiled.size(), 2u);
    EXPECT_EQ(relay.republish_failures_sent(), 1);
    EXPECT_EQ(sub_field([](const SubscriptionRecord& s) { return s.republish_failures; }), 1u);
    EXPECT_EQ(sub_field([](const SubscriptionRecord& s) { return s.republished_count; }), 1u);
    EXPECT_EQ(sub_field([](const SubscriptionRecord& s) { return s.unfetched_count; }), 0u);
    if (spoiled.size() == 2) {
      auto republished = sub_field([](const SubscriptionRecord& s) {
        std::vector<std::uint32_t> out;
        for (const auto& r : s.timeline) {
          if (r.republished) out.push_back(r.sequence_number);
        }
        return out;
      });
      EXPECT_EQ(republished, std::vector<std::uint32_t>{spoiled[1]}) << "the second lost message came back";
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

}  // namespace engine_republish_interop_test
