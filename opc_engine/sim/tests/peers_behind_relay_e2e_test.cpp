// Hostile peers and a well-formed newcomer, all through the simulator's public port: the server
// behind the front relay must tell them apart by their own addresses. The attackers connect from
// 127.0.0.2 and up, the newcomer from 127.0.0.1.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "opc_engine/sim/options.hpp"
#include "raw_client.hpp"
#include "sim_fixture.hpp"
#include "subscription_probe.hpp"
#include "tarnwick/server/config.hpp"

namespace peers_behind_relay_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace ua = tarnwick_types;
using server_test::Bytes;
using server_test::error_status;
using server_test::letters;
using server_test::RawChannel;
using server_test::RawClient;
using sim_test::SimHarness;
using sim_test::TempDir;
using ua::StatusCode;
using Clock = std::chrono::steady_clock;

constexpr const char* kNewcomer = "127.0.0.1";
// No attack outlives this, whatever the test does meanwhile.
constexpr auto kLongestAttack = 90s;

std::string attacker_address(int host) { return fmt::format("127.0.0.{}", 2 + host); }

std::string describe(const Bytes& answer) {
  if (letters(answer) == "ERR") return fmt::format("ERR {}", error_status(answer).name());
  return letters(answer);
}

using Sim = sim_test::DefaultSim;

// Attacking threads, one per host, each running `attack(host address, stop)` until the test ends
// (stopped and joined on every way out of it) or the longest attack is over.
class Attack {
 public:
  using Body = std::function<void(const std::string& address, const std::function<bool()>& go_on)>;
  Attack(int hosts, Body attack) : end_(Clock::now() + kLongestAttack) {
    for (int host = 0; host < hosts; ++host) {
      threads_.emplace_back([this, attack, address = attacker_address(host)] {
        attack(address, [this] { return !stop_ && Clock::now() < end_; });
      });
    }
  }
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;
  ~Attack() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  const Clock::time_point end_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A channel of its own from `from`, opened; null when the server refused it.
std::unique_ptr<RawChannel> open_channel(Sim& sim, const std::string& from, std::string* why = nullptr) {
  auto c = std::make_unique<RawChannel>(sim.port(), sim.url(), from, 0, RawChannel::Hello::MayBeRefused);
  if (!c->acknowledged()) {
    if (why) *why = "Hello answered " + describe(c->hello_answer);
    return nullptr;
  }
  const auto opened = c->open(ua::SecurityTokenRequestType::Issue, 0);
  if (letters(opened) != "OPN") {
    if (why) *why = "OpenSecureChannel answered " + describe(opened);
    return nullptr;
  }
  return c;
}

StatusCode read_state(RawChannel& c) {
  ua::ReadRequest read;
  read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(ua::NodeId(0, 2259U))};
  return c.status_of(c.call(std::move(read)));
}

// One session of the newcomer on a connection of its own: created, activated `delay` later, used
// for a Read and closed. Empty when it was served; else what went wrong.
std::string newcomer_session(Sim& sim, std::chrono::milliseconds delay) {
  std::string why;
  auto c = open_channel(sim, kNewcomer, &why);
  if (!c) return why;
  if (const auto s = c->create_session(); s != StatusCode::Good) return fmt::format("CreateSession {}", s.name());
  std::this_thread::sleep_for(delay);
  if (const auto s = c->activate_session(); s != StatusCode::Good) return fmt::format("ActivateSession {}", s.name());
  if (const auto s = read_state(*c); s != StatusCode::Good) return fmt::format("Read {}", s.name());
  if (const auto s = c->close_session(); s != StatusCode::Good) return fmt::format("CloseSession {}", s.name());
  return {};
}

// ---- the peer's address ----

// The addresses the server holds its sessions under, as it sees them.
std::multiset<std::string> session_addresses(Sim& sim) {
  return sim.harness.on_sim([&] {
    std::multiset<std::string> addresses;
    sim.harness.running().control->with_instance([&](opc_engine::sim::ServerInstance* instance) {
      if (!instance) return;
      const auto& sessions = instance->handle().sessions();
      std::shared_lock lock(sessions->mutex());
      sessions->for_each([&](const auto& session) { addresses.insert(session->peer_address); });
    });
    return addresses;
  });
}

// Whichever way a client comes in, straight to the public port or through the listener on the
// other loopback family, the server knows it by its own address, not the relay's.
TEST(PeersBehindTheRelay, TheServerKnowsEachClientByItsOwnAddress) {
  struct Case {
    const char* name;
    const char* host;  // of the public listener; 127.0.0.1 is then the other family's listener
  };
  const Case cases[] = {
      {"the public port", "127.0.0.1"},
      {"the listener on the other loopback family", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(c.host);
    ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
    std::vector<std::unique_ptr<RawChannel>> clients;
    for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.4"}) {
      std::string why;
      clients.push_back(open_channel(sim, from, &why));
      ASSERT_TRUE(clients.back()) << from << ": " << why;
      ASSERT_EQ(clients.back()->create_session(), StatusCode::Good) << from;
    }
    EXPECT_EQ(session_addresses(sim), (std::multiset<std::string>{"127.0.0.3", "127.0.0.4", "127.0.0.4"}));
  }
}

// The local ports of the relay's connections to the server, as the system lists them.
std::set<std::uint16_t> relay_ports_to(std::uint16_t server_port) {
  std::set<std::uint16_t> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state != "01" || local.rfind("0100007F:", 0) != 0) continue;
    if (remote != fmt::format("0100007F:{:04X}", server_port)) continue;
    ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
  }
  return ports;
}

// A connection of the relay's own host to the public port, from the port the system picks.
struct Unbound {
  int fd = -1;
  std::uint16_t port = 0;
};
Unbound connect_unbound(std::uint16_t port) {
  Unbound u;
  u.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (u.fd < 0 || ::connect(u.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(u.fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    if (u.fd >= 0) ::close(u.fd);
    u.fd = -1;
    return u;
  }
  u.port = ntohs(local.sin_port);
  return u;
}
void reset(int fd) {
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

// Readers of 18 hosts hold a session each through the public port, and a client of the relay's
// own host connects at full speed from the port the system picks, as any client that binds no
// address does. The system gives such a connection the local port of one of the relay's
// connections to the server whenever it can, the destinations being different: the server knows
// each connection that shares that port by its own client, and no reader's session is taken.
TEST(PeersBehindTheRelay, ARelayedConnectionIsItsOwnClients) {
  constexpr int kReaders = 18;
  constexpr int kSharedPorts = 3;  // connections that share a port with a reader's, then enough
  Sim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  std::vector<std::unique_ptr<RawChannel>> readers;
  std::multiset<std::string> expected;
  for (int h = 0; h < kReaders; ++h) {
    const auto from = fmt::format("127.0.0.{}", 3 + h);
    std::string why;
    readers.push_back(open_channel(sim, from, &why));
    ASSERT_TRUE(readers.back()) << from << ": " << why;
    ASSERT_EQ(readers.back()->create_session(), StatusCode::Good) << from;
    ASSERT_EQ(readers.back()->activate_session(), StatusCode::Good) << from;
    expected.insert(from);
  }
  const auto shared = relay_ports_to(sim.server_port());
  ASSERT_GE(shared.size(), static_cast<std::size_t>(kReaders));
  std::vector<std::string> wrong;
  int met = 0;
  std::size_t tries = 0;
  const auto until = Clock::now() + 60s;
  while (met < kSharedPorts && Clock::now() < until) {
    auto u = connect_unbound(sim.port());
    ++tries;
    if (u.fd < 0) continue;
    if (!shared.contains(u.port)) {
      reset(u.fd);
      continue;
    }
    ++met;
    RawChannel c(RawClient::Connected{u.fd}, sim.url());
    ASSERT_TRUE(c.acknowledged()) << describe(c.hello_answer);
    ASSERT_EQ(letters(c.open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
    ASSERT_EQ(c.create_session(), StatusCode::Good);
    auto now = expected;
    now.insert(kNewcomer);
    if (const auto seen = session_addresses(sim); seen != now) {
      wrong.push_back(fmt::format("from port {}: the server holds sessions of {}", u.port, fmt::join(seen, ", ")));
    }
    EXPECT_EQ(c.close_session(), StatusCode::Good);
  }
  EXPECT_EQ(met, kSharedPorts) << "in " << tries << " connections";
  EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "; "));
  for (int h = 0; h < kReaders; ++h) {
    EXPECT_EQ(read_state(*readers[h]), StatusCode::Good) << "the reader of 127.0.0." << 3 + h;
  }
}

// ---- connection slots and unactivated sessions ----

// One host keeps the server's hundred connections open, each replaced after 4 s, so that none is
// ever old enough to give way.
void hold_connections_young(Sim& sim, const std::string& address, const std::function<bool()>& go_on) {
  std::deque<std::pair<Clock::time_point, std::unique_ptr<RawChannel>>> held;
  while (go_on()) {
    while (!held.empty() && Clock::now() - held.front().first >= 4s) held.pop_front();
    while (held.size() < 100 && go_on()) {
      auto c = std::make_unique<RawChannel>(sim.port(), sim.url(), address, 0, RawChannel::Hello::MayBeRefused);
      if (!c->acknowledged()) break;  // refused: again on the next round
      held.emplace_back(Clock::now(), std::move(c));
    }
    std::this_thread::sleep_for(20ms);
  }
}

// A host opens a fresh channel for every session it creates and never activates, as fast as the
// server answers, and keeps its latest twelve channels (with their sessions) open.
void fresh_channel_per_session(Sim& sim, const std::string& address, const std::function<bool()>& go_on,
                               std::atomic<std::size_t>& created) {
  std::deque<std::unique_ptr<RawChannel>> kept;
  while (go_on()) {
    auto c = open_channel(sim, address);
    if (!c) {
      std::this_thread::sleep_for(1ms);  // refused: a flood of connections is not this attack
      continue;
    }
    if (c->create_session() == StatusCode::Good) ++created;
    kept.push_back(std::move(c));
    if (kept.size() > 12) kept.pop_front();
  }
}

TEST(PeersBehindTheRelay, ANewcomerGetsEverySessionItAsksForWhateverOneHostDoesWithConnectionsAndSessions) {
  constexpr int kTries = 30;
  struct Case {
    const char* name;
    int hosts;
    bool young_connections;  // else a fresh channel per unactivated session
    std::chrono::milliseconds before_activation;
  };
  const Case cases[] = {
      {"one host holds every connection, each younger than the bound", 1, true, 1ms},
      {"four hosts open a fresh channel per unactivated session, the newcomer activating at once", 4, false, 1ms},
      {"four hosts open a fresh channel per unactivated session, the newcomer activating 50 ms later", 4, false,
       50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
    std::atomic<std::size_t> created{0};
    Attack attack(c.hosts, [&](const std::string& address, const std::function<bool()>& go_on) {
      if (c.young_connections) {
        hold_connections_young(sim, address, go_on);
      } else {
        fresh_channel_per_session(sim, address, go_on, created);
      }
    });
    // The attack is in full swing before the newcomer comes.
    if (c.young_connections) {
      std::this_thread::sleep_for(2s);
    } else {
      const auto warm = Clock::now() + 20s;
      while (created < 200 && Clock::now() < warm) std::this_thread::sleep_for(5ms);
      EXPECT_GE(created, 200U);
    }
    std::vector<std::string> refused;
    for (int i = 0; i < kTries; ++i) {
      if (auto why = newcomer_session(sim, c.before_activation); !why.empty()) {
        refused.push_back(fmt::format("try {}: {}", i, why));
      }
      std::this_thread::sleep_for(100ms);  // the tries spread over the attack's rounds
    }
    attack.stop();
    const int served = kTries - static_cast<int>(refused.size());
    EXPECT_EQ(served, kTries) << fmt::format("{}", fmt::join(refused, "; "));
  }
}

// ---- the anonymous share of monitored items ----

std::uint32_t create_subscription(RawChannel& c) {
  ua::CreateSubscriptionRequest r;
  r.requested_publishing_interval = 1000;
  r.requested_lifetime_count = 600;  // ten minutes without a Publish
  r.requested_max_keep_alive_count = 20;
  r.publishing_enabled = true;
  auto response = c.decoded(c.call(std::move(r)));
  if (!response) return 0;
  const auto* created = response->get_if<ua::CreateSubscriptionResponse>();
  return created ? created->subscription_id : 0;
}

// `count` items on the server's clock in one call; the status of each.
std::vector<StatusCode> watch_clock(RawChannel& c, std::uint32_t subscription, std::size_t count) {
  std::vector<StatusCode> statuses;
  auto response = c.decoded(c.call(sim_test::watch_request(subscription, ua::NodeId(0, 2258U), count)));
  if (!response) return statuses;
  const auto* created = response->get_if<ua::CreateMonitoredItemsResponse>();
  if (!created || !created->results) return statuses;
  for (const auto& result : *created->results) statuses.push_back(result.status_code);
  return statuses;
}

// An anonymous session of its own channel from `from`, with a subscription; null when refused.
struct AnonymousSubscriber {
  std::unique_ptr<RawChannel> channel;
  std::uint32_t subscription = 0;
};
AnonymousSubscriber anonymous_subscriber(Sim& sim, const std::string& from) {
  AnonymousSubscriber s;
  s.channel = open_channel(sim, from);
  if (!s.channel || s.channel->create_session() != StatusCode::Good ||
      s.channel->activate_session() != StatusCode::Good) {
    s.channel.reset();
    return s;
  }
  s.subscription = create_subscription(*s.channel);
  return s;
}

// What a newcomer from the well-formed client's address gets for ten items on the clock: the
// names of their statuses, empty when it got no session or subscription.
std::vector<std::string> newcomers_ten_items(Sim& sim) {
  std::vector<std::string> names;
  auto newcomer = anonymous_subscriber(sim, kNewcomer);
  if (!newcomer.channel || newcomer.subscription == 0) return names;
  for (const auto& s : watch_clock(*newcomer.channel, newcomer.subscription, 10)) names.emplace_back(s.name());
  return names;
}

// One host's five sessions take what they can of the anonymous share, which is all of it but one
// session's part; a newcomer from another address gets its items in that part, and no session of
// the host is closed.
TEST(PeersBehindTheRelay, FiveAnonymousSessionsOfOneHostKeepTheirItemsAgainstANewcomer) {
  Sim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  // Each of the host's sessions takes items, 500 a call, until the server refuses them.
  std::vector<AnonymousSubscriber> greedy;
  std::size_t taken = 0;
  for (int i = 0; i < 5; ++i) {
    greedy.push_back(anonymous_subscriber(sim, attacker_address(0)));
    ASSERT_TRUE(greedy.back().channel) << "session " << i;
    ASSERT_NE(greedy.back().subscription, 0U) << "session " << i;
    for (int call = 0; call < 6; ++call) {
      const auto statuses = watch_clock(*greedy.back().channel, greedy.back().subscription, 500);
      ASSERT_EQ(statuses.size(), 500U) << "session " << i << ", call " << call;
      const auto good = static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), StatusCode::Good));
      taken += good;
      if (good < statuses.size()) break;
    }
  }
  EXPECT_EQ(taken, tarnwick_server::SubscriptionLimits{}.max_anonymous_monitored_items -
                       opc_engine::sim::kItemsPerAnonymousSession)
      << "one host alone takes the anonymous share less one session's part";

  EXPECT_EQ(newcomers_ten_items(sim), std::vector<std::string>(10, std::string(StatusCode::Good.name())));
  for (auto& session : greedy) EXPECT_EQ(read_state(*session.channel), StatusCode::Good);
}

TEST(PeersBehindTheRelay, AnonymousShareLeavesRoom) {
  Sim sim;
  ASSERT_TRUE(sim.harness.ok()) << sim.harness.error();
  // Two hosts each ask for as many items as the whole anonymous share holds, 500 a call.
  constexpr std::size_t kAsked = 5000;
  std::vector<AnonymousSubscriber> attackers;
  std::map<std::string, std::size_t> taken;
  for (int host = 0; host < 2; ++host) {
    const auto address = attacker_address(host);
    attackers.push_back(anonymous_subscriber(sim, address));
    ASSERT_TRUE(attackers.back().channel) << address;
    ASSERT_NE(attackers.back().subscription, 0U) << address;
    for (std::size_t asked = 0; asked < kAsked; asked += 500) {
      const auto statuses = watch_clock(*attackers.back().channel, attackers.back().subscription, 500);
      ASSERT_EQ(statuses.size(), 500U) << address;
      taken[address] += static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), StatusCode::Good));
    }
  }
  for (const auto& [address, items] : taken) EXPECT_GT(items, 0U) << address;

  EXPECT_EQ(newcomers_ten_items(sim), std::vector<std::string>(10, std::string(StatusCode::Good.name())))
      << fmt::format("after the two hosts took {}", taken);
}

}  // namespace
}  // namespace peers_behind_relay_e2e_test
