// What the simulator's relays hold on behalf of their clients: nothing once the server has let a
// connection go, however little the client reads, and no local port once a connection has ended.
// Peers connect from addresses of their own in 127.0.0.0/8; the port test runs in a network
// namespace of its own whose range of ephemeral ports is narrowed.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "lumvar/log.hpp"
#include "raw_client.hpp"
#include "sim_fixture.hpp"

namespace relay_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace ua = tarnwick_types;
using server_test::address_of;
using server_test::Bytes;
using server_test::Chunks;
using server_test::hello_bytes;
using server_test::le32_at;
using server_test::letters;
using sim_test::SimHarness;
using sim_test::TempDir;
using Clock = std::chrono::steady_clock;

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n > 0 ? n - 1 : 0;  // the directory's own
}

// A plain socket of one descriptor, so that what the process holds besides the peers is the
// simulator's. Every wait is bounded.
class Peer {
 public:
  // Connects from `from` (port 0: the system's choice) to `to`; check connected().
  Peer(const sockaddr_storage& from, socklen_t from_size, const sockaddr_storage& to, socklen_t to_size) {
    fd_ = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    connected_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&from), from_size) == 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), to_size) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }

  // Sends what the far end takes within `limit`; the bytes sent.
  std::size_t send(const Bytes& bytes, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // The next whole message within `limit`; what arrived of it when it did not.
  Bytes message(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    Bytes header = receive(8, until);
    if (header.size() < 8) return header;
    const std::uint32_t size = le32_at(header, 4);
    if (size < 8 || size > (1U << 24)) return header;
    Bytes rest = receive(size - 8, until);
    header.insert(header.end(), rest.begin(), rest.end());
    return header;
  }

  // Whether the far end's close (its FIN or a reset) has reached this socket.
  bool far_end_closed() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    return info.tcpi_state != TCP_ESTABLISHED;
  }

 private:
  Bytes receive(std::size_t want, Clock::time_point until) {
    Bytes out;
    while (out.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      std::uint8_t buffer[4096];
      const auto n = ::recv(fd_, buffer, std::min(sizeof buffer, want - out.size()), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
};

std::unique_ptr<Peer> connect_peer(const std::string& from, std::uint16_t from_port, const std::string& to,
                                   std::uint16_t port) {
  socklen_t from_size = 0, to_size = 0;
  const auto f = address_of(from, from_port, from_size);
  const auto t = address_of(to, port, to_size);
  return std::make_unique<Peer>(f, from_size, t, to_size);
}

opc_engine::sim::SimOptions sim_options(const TempDir& dir, const char* host) {
  opc_engine::sim::SimOptions o;
  o.host = host;
  o.port = 0;
  o.pki_dir = dir.path / "sim-pki";
  return o;
}

// ---- the server lets go ----

// A peer past Hello and OpenSecureChannel, with `count` GetEndpoints encoded for its channel.
struct UnreadChannel {
  std::unique_ptr<Peer> peer;
  Chunks chunks;
  Bytes requests;
};

// Opens the channel; empty when the simulator did not answer as a server does.
std::string open_channel(UnreadChannel& u, const std::string& url, std::size_t count) {
  if (!u.peer->send(hello_bytes(url), 5s)) return "Hello not sent";
  if (const auto ack = u.peer->message(5s); letters(ack) != "ACK") return "Hello answered " + letters(ack);
  u.peer->send(u.chunks.open(1, 600000), 5s);
  const auto opened = u.peer->message(5s);
  if (letters(opened) != "OPN") return "OpenSecureChannel answered " + letters(opened);
  u.chunks.client.set_secure_channel_id(le32_at(opened, 8));
  u.chunks.client.set_token_id(1);
  for (std::uint32_t id = 2; id < 2 + count; ++id) {
    ua::GetEndpointsRequest request;
    request.request_header.request_handle = id;
    request.endpoint_url = ua::UAString(url);
    const auto bytes = u.chunks.encode(id, tarnwick_core::RequestMessage(std::move(request)));
    u.requests.insert(u.requests.end(), bytes.begin(), bytes.end());
  }
  return {};
}

TEST(RelayedConnections, RelayLetsGo) {
  constexpr int kChannels = 40;
  constexpr int kHosts = 13;
  constexpr std::size_t kRequests = 3000;
  constexpr auto kStall = 1000ms;
  TempDir dir;
  auto options = sim_options(dir, "127.0.0.1");
  options.unsent_answer_timeout_ms = kStall.count();
  SimHarness sim(options);
  ASSERT_TRUE(sim.ok()) << sim.error();
  const std::uint16_t port = sim.running().port;
  const std::size_t before = open_descriptors();

  std::vector<UnreadChannel> channels(kChannels);
  for (int i = 0; i < kChannels; ++i) {
    channels[i].peer = connect_peer(fmt::format("127.0.0.{}", 2 + i % kHosts), 0, "127.0.0.1", port);
    ASSERT_TRUE(channels[i].peer->connected()) << "channel " << i;
    ASSERT_EQ(open_channel(channels[i], sim.url(), kRequests), "") << "channel " << i;
  }
  // Every channel's requests at once, from threads of their own; none reads an answer.
  {
    std::vector<std::thread> senders;
    for (auto& c : channels) senders.emplace_back([&c] { c.peer->send(c.requests, 10s); });
    for (auto& t : senders) t.join();
  }
  // The server closes each once its answers have not drained for the stall timeout (and the
  // bounded wait for its closing error); then the relay must let go of both ends at once. Before
  // that the server builds each channel's answers up to what a connection may owe, beyond what
  // the sockets and the relay take: on a sanitizer build, tens of seconds of its one thread.
  auto closed = [&] {
    return static_cast<int>(std::count_if(channels.begin(), channels.end(),
                                           [](const UnreadChannel& c) { return c.peer->far_end_closed(); }));
  };
  const auto until = Clock::now() + kStall + 5s + 60s;
  while (Clock::now() < until && (closed() < kChannels || open_descriptors() > before + kChannels)) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(closed(), kChannels) << "peers that never learn the server has let their connection go";
  EXPECT_LE(open_descriptors(), before + kChannels)
      << "descriptors the simulator still holds beyond the " << kChannels << " peers' own";
}

// A client that takes none of its last answers learns that the server has ended all the same,
// where the relay could hand every answer to the system: what the system still holds for it after
// a linger is dropped with a reset, not left in front of a close the client would never reach.
TEST(RelayedConnections, AClientThatTakesNothingLearnsOfTheEnd) {
  // Answers of some hundreds of kB: more than the client's window, less than the system takes
  // from the relay without making it wait.
  constexpr std::size_t kRequests = 40;
  TempDir dir;
  SimHarness sim(sim_options(dir, "127.0.0.1"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  UnreadChannel u;
  u.peer = connect_peer("127.0.0.2", 0, "127.0.0.1", sim.running().port);
  ASSERT_TRUE(u.peer->connected());
  ASSERT_EQ(open_channel(u, sim.url(), kRequests), "");
  ua::CloseSecureChannelRequest close;
  const auto closing = u.chunks.encode(2 + kRequests, tarnwick_core::RequestMessage(std::move(close)));
  u.requests.insert(u.requests.end(), closing.begin(), closing.end());
  ASSERT_EQ(u.peer->send(u.requests, 5s), u.requests.size());
  // The server closes at once; the relay's linger is five seconds. However slow the run, the end
  // comes long before this: a client that never learns it waits here for nothing.
  const auto until = Clock::now() + 5s + 60s;
  while (!u.peer->far_end_closed() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(u.peer->far_end_closed()) << "a client that takes nothing never learns the server has ended";
}

// A client that connects and closes before it sends anything (one that checks that the port is
// open) ends its relayed connection in order: the server sees a clean close, which is no error.
TEST(RelayedConnections, AClientThatClosesBeforeItsHelloIsNoError) {
  constexpr int kClients = 3;
  TempDir dir;
  SimHarness sim(sim_options(dir, "127.0.0.1"));
  ASSERT_TRUE(sim.ok()) << sim.error();
  std::mutex mutex;
  std::vector<std::string> errors;
  const int sink = lumvar::log::add_sink([&](const lumvar::log::Event& e, std::string_view line) {
    if (e.level != lumvar::log::Level::Error) return;
    std::lock_guard lock(mutex);
    errors.emplace_back(line);
  });
  const std::size_t before = open_descriptors();
  for (const char* to : {"127.0.0.1", "::1"}) {
    for (int i = 0; i < kClients; ++i) {
      auto peer = connect_peer(to, 0, to, sim.running().port);
      ASSERT_TRUE(peer->connected()) << to;
    }
  }
  // Both relays and the server have let go of every connection once the descriptors are back.
  const auto until = Clock::now() + 10s;
  while (open_descriptors() > before && Clock::now() < until) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);
  lumvar::log::remove_sink(sink);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(errors.empty()) << errors.size() << " ERROR lines, the first: " << errors.front();
}

TEST(RelayedConnections, HoldNoMoreThanTheirBound) {
  constexpr std::size_t kBound = 4;
  constexpr std::size_t kWaiting = 2;
  TempDir dir;
  auto options = sim_options(dir, "127.0.0.1");
  options.max_relayed_connections = kBound;
  SimHarness sim(options);
  ASSERT_TRUE(sim.ok()) << sim.error();
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::size_t i = 0; i < kBound + kWaiting; ++i) {
    peers.push_back(connect_peer("127.0.0.2", 0, "127.0.0.1", sim.running().port));
    ASSERT_TRUE(peers.back()->connected()) << i;
    ASSERT_GT(peers.back()->send(hello_bytes(sim.url()), 5s), 0U) << i;
  }
  auto answers = [&](std::size_t first, std::size_t count, std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    for (std::size_t i = first; i < first + count; ++i) out.push_back(letters(peers[i]->message(wait)));
    return out;
  };
  EXPECT_EQ(answers(0, kBound, 5s), std::vector<std::string>(kBound, "ACK"));
  EXPECT_EQ(answers(kBound, kWaiting, 1s), std::vector<std::string>(kWaiting, "(nothing)"))
      << "relayed beyond the bound";
  // As connections end, the waiting ones are relayed.
  for (std::size_t i = 0; i < kWaiting; ++i) peers[i].reset();
  EXPECT_EQ(answers(kBound, kWaiting, 5s), std::vector<std::string>(kWaiting, "ACK"));
}

// ---- no port taken ----

// Runs `body` on a thread of its own inside a fresh network namespace with loopback up and
// `range` as its ephemeral ports; whatever the thread starts (the simulator's thread among it)
// lives there too. Empty when it ran; else why it could not.
std::string in_narrowed_namespace(const char* range, const std::function<void()>& body) {
  std::string why;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = fmt::format("no network namespace of its own: {}", std::strerror(errno));
      return;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, true) &&
                    ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    if (s >= 0) ::close(s);
    if (!up) {
      why = fmt::format("loopback not brought up: {}", std::strerror(errno));
      return;
    }
    {
      std::ofstream out("/proc/sys/net/ipv4/ip_local_port_range");
      out << range;
    }
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    in >> low >> high;
    if (fmt::format("{} {}", low, high) != range) {
      why = fmt::format("the ephemeral range stayed {}-{}", low, high);
      return;
    }
    body();
  });
  t.join();
  return why;
}

TEST(RelayedConnections, RelayLeavesNoPortTaken) {
  // A hundred ephemeral ports and three times as many short connections, one after another:
  // Hello, Acknowledge, and the client closes. Each client connects from a port of its own
  // outside the range, so that only what the simulator keeps can use the range up.
  constexpr const char* kRange = "40000 40099";
  constexpr int kPortsInRange = 100;
  constexpr int kConnections = 300;
  constexpr std::uint16_t kFirstClientPort = 20000;
  struct Case {
    const char* name;
    const char* client;  // the address the client connects from and to
  };
  const Case cases[] = {
      {"through the public port", "127.0.0.1"},
      {"through the listener on the other loopback family", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> refused;
    int tried = 0;
    std::string start_error;
    const auto why = in_narrowed_namespace(kRange, [&] {
      TempDir dir;
      SimHarness sim(sim_options(dir, "127.0.0.1"));
      if (!sim.ok()) {
        start_error = sim.error();
        return;
      }
      const std::uint16_t port = sim.running().port;
      const auto until = Clock::now() + 60s;
      for (; tried < kConnections && Clock::now() < until; ++tried) {
        const int i = tried;
        auto peer = connect_peer(c.client, static_cast<std::uint16_t>(kFirstClientPort + i), c.client, port);
        std::string answer = "no connection";
        if (peer->connected() && peer->send(hello_bytes(sim.url()), 5s) > 0) answer = letters(peer->message(5s));
        if (answer != "ACK") refused.push_back(fmt::format("connection {}: {}", i, answer));
      }
    });
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(start_error, "");
    // A run too slow to use the range up shows nothing of what the relay leaves behind.
    EXPECT_GT(tried, kPortsInRange) << "connections tried within the time";
    EXPECT_TRUE(refused.empty()) << refused.size() << " of " << tried << " not acknowledged, the first "
                                 << fmt::format("{}", fmt::join(refused.begin(),
                                                                refused.begin() + std::min<std::size_t>(3, refused.size()),
                                                                "; "));
  }
}

}  // namespace
}  // namespace relay_e2e_test
