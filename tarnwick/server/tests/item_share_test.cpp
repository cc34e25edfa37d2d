// The anonymous share of monitored items against one address that would fill it: no address holds
// more than the share less one session's bound, so a newcomer host finds its first part free at
// once; once another address is refused, none grows past its part, and what holders free goes to
// the refused one first. Nothing held is ever taken for it. Driven over loopback as
// the peers would, and through the cache itself where the order of askers and the time matter.

#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "server_fixture.hpp"
#include "sub_fixture.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace item_share_test {

using namespace server_test;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
using sub_test::kNow;
using sub_test::kStart;

namespace {

const ua::NodeId kCurrentTime(0, 2258U);

// A server with the node services and the simulator's bound on one anonymous session's items.
struct Rig : ServicesRig {
  Rig()
      : ServicesRig([](ts::ServerConfig& config) {
          config.subscription_limits.max_monitored_items_per_sub = 5000;
          config.subscription_limits.max_monitored_items_per_session = 5000;
          config.subscription_limits.max_monitored_items_per_anonymous_session = 1250;
        }) {}
};

// An activated anonymous session of `address` (any of 127.0.0.0/8 stands for a host of its own)
// on a channel of its own, with one subscription; the items it was given.
struct Client {
  std::unique_ptr<RawChannel> raw;
  std::uint32_t subscription = 0;
  std::size_t items = 0;
};

Client client_of(Rig& rig, const std::string& address) {
  Client c{std::make_unique<RawChannel>(rig.server->port(), rig.server->url(), address)};
  if (!open_anonymous(*c.raw)) {
    ADD_FAILURE() << address << ": no anonymous session";
    return c;
  }
  c.subscription = subscription_of(*c.raw);
  EXPECT_NE(c.subscription, 0u) << address;
  return c;
}

// `count` items on the server's clock, 500 a call: how many the server took.
std::size_t take_items(Client& c, std::size_t count) {
  std::size_t good = 0;
  for (std::size_t asked = 0; asked < count;) {
    const std::size_t n = std::min<std::size_t>(500, count - asked);
    c.raw->send(items_request(c.subscription, kCurrentTime, n, static_cast<std::uint32_t>(asked)));
    const auto answer = c.raw->whole_answer(10s);
    const auto* r = answer ? answer->get_if<ua::CreateMonitoredItemsResponse>() : nullptr;
    if (!r || !r->results) break;
    for (const auto& result : *r->results) good += result.status_code.is_good() ? 1 : 0;
    asked += n;
  }
  c.items += good;
  return good;
}

// A Read of the server's state: Good while the session is open.
StatusCode reads(Client& c) {
  ua::ReadRequest read;
  read.nodes_to_read = std::vector<ua::ReadValueId>{ua::ReadValueId::from_node_id(ua::NodeId(0, 2259U))};
  return c.raw->status_of(c.raw->call(std::move(read)));
}

// ---- through the cache ----

ts::SessionKey anonymous_of(const std::string& address) {
  ts::SessionKey key{"ANONYMOUS", {}, 1};
  key.peer_address = address;
  return key;
}

std::uint32_t subscribe(ts::SubscriptionCache& cache, std::uint32_t session, const ts::SessionKey& owner) {
  ua::CreateSubscriptionRequest r;
  r.requested_publishing_interval = 100;
  r.requested_max_keep_alive_count = 10;
  r.requested_lifetime_count = 36000;
  r.publishing_enabled = true;
  auto created = cache.create_subscription(session, owner, r, kStart);
  return created ? created->subscription_id : 0;
}

// `count` items on nodes of their own offered to the cache at `instant`, as the service offers
// those its managers took: how many it filed.
std::size_t add_items(ts::SubscriptionCache& cache, std::uint32_t session, std::uint32_t subscription,
                      std::size_t count, ts::MonotonicClock::time_point instant) {
  std::vector<ts::CreateMonitoredItem> records(count);
  for (auto& r : records) {
    r.id = cache.next_monitored_item_id();
    r.subscription_id = subscription;
    r.item_to_monitor.node_id = ua::NodeId(2, r.id);
    r.status = StatusCode::Good;
  }
  if (!cache.add_monitored_items(session, subscription, records, kNow, nullptr, instant)) return 0;
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const auto& r) {
    return r.status.is_good();
  }));
}

// Anonymous sessions of a few addresses on one cache, each with a subscription; what each
// address holds is counted from what the cache filed and gave back.
struct Hosts {
  explicit Hosts(ts::SubscriptionServiceLimits limits) : cache(limits) {}
  struct Session {
    std::string address;
    std::uint32_t subscription = 0;
    std::size_t items = 0;
  };
  // A new session of `address`: its number.
  std::uint32_t open(const std::string& address) {
    const std::uint32_t id = ++last;
    sessions[id] = Session{address, subscribe(cache, id, anonymous_of(address)), 0};
    EXPECT_NE(sessions[id].subscription, 0u) << address;
    return id;
  }
  std::size_t ask(std::uint32_t session, std::size_t count, ts::MonotonicClock::time_point instant) {
    auto& s = sessions.at(session);
    const std::size_t got = add_items(cache, session, s.subscription, count, instant);
    s.items += got;
    return got;
  }
  void end(std::uint32_t session) {
    cache.session_ended(session, kNow);
    sessions.erase(session);
  }
  std::size_t held_by(const std::string& address) const {
    std::size_t n = 0;
    for (const auto& [id, s] : sessions) n += s.address == address ? s.items : 0;
    return n;
  }
  ts::SubscriptionCache cache;
  std::map<std::uint32_t, Session> sessions;
  std::uint32_t last = 0;
};

// A share of 40, a session of 10 at most: the simulator's 5,000 and 1,250 made small.
ts::SubscriptionServiceLimits small_share() {
  ts::SubscriptionServiceLimits limits;
  limits.max_monitored_items = 100;
  limits.max_anonymous_monitored_items = 40;
  limits.max_monitored_items_per_anonymous_session = 10;
  return limits;
}

}  // namespace

// 127.0.0.2 asks for the whole share in four sessions of 1,250 and is given three of them: a host
// of its own (127.0.0.3) then gets its 700 at once, with nothing taken from 127.0.0.2, and a
// second session of it what is left of the share. Refused the rest, it goes first for what
// 127.0.0.2 frees: a session of 127.0.0.2 that ends leaves its items to it, and the one 127.0.0.2
// opens again is refused.
TEST(NoAddressHoldsAWholeShare, FourSessionsOfOneHostThenAnotherHost) {
  Rig rig;
  ASSERT_TRUE(rig.server->started()) << rig.server->why();
  std::vector<Client> greedy;
  for (int i = 0; i < 4; ++i) {
    greedy.push_back(client_of(rig, "127.0.0.2"));
    EXPECT_EQ(take_items(greedy.back(), 1250), i < 3 ? 1250u : 0u)
        << "session " << i << ": one address holds no more than the share less one session's bound";
  }
  EXPECT_EQ(rig.indexed_items(), 3750u);

  auto other = client_of(rig, "127.0.0.3");
  EXPECT_EQ(take_items(other, 700), 700u) << "the newcomer host did not find its first part free";
  auto more = client_of(rig, "127.0.0.3");
  EXPECT_EQ(take_items(more, 1250), 550u) << "the rest of the share";
  ASSERT_EQ(rig.indexed_items(), 5000u);
  auto fifth = client_of(rig, "127.0.0.2");
  EXPECT_EQ(take_items(fifth, 10), 0u);

  // One of the host's sessions leaves; it asks for the same again at once.
  ASSERT_EQ(greedy.front().raw->close_session(), StatusCode::Good);
  greedy.erase(greedy.begin());
  ASSERT_EQ(rig.indexed_items(), 3750u);
  auto again = client_of(rig, "127.0.0.2");
  EXPECT_EQ(take_items(again, 1250), 0u) << "the host past its part grew again";
  EXPECT_EQ(take_items(more, 1250), 700u) << "the refused host was not given what was freed";

  for (auto& c : greedy) {
    EXPECT_EQ(reads(c), StatusCode::Good);
    EXPECT_EQ(c.items, &c == &greedy.back() ? 0u : 1250u);
  }
  EXPECT_EQ(other.items, 700u);
  EXPECT_EQ(rig.indexed_items(), 4450u);
  for (auto& c : greedy) c.raw->close_session();
}

// Scripts of asks and leaves on a share of 40 with sessions of 10 at most: at each ask, how many
// items the address is given. No address holds more than 30, the share less one session's bound,
// so a newcomer host gets its first items at once; while another waits, no address grows past its
// part (the share over the addresses wanting items, never below one session's bound), and what is
// freed goes first to the refused address holding least, of those holding alike the one refused
// first. What a session holds is never taken.
TEST(NoAddressHoldsAWholeShare, TheHolderPastItsPartIsRefusedAndNothingHeldIsTaken) {
  enum class Do { Open, Ask, End };
  struct Step {
    Do what;
    int session;  // the script's own number for it
    std::string address;  // Open
    std::size_t count = 0;  // Ask
    std::size_t given = 0;  // Ask
    int seconds = 0;  // after the script's start
  };
  const auto open = [](int session, std::string address, int seconds = 0) {
    return Step{Do::Open, session, std::move(address), 0, 0, seconds};
  };
  const auto ask = [](int session, std::size_t count, std::size_t given, int seconds = 0) {
    return Step{Do::Ask, session, {}, count, given, seconds};
  };
  const auto end = [](int session, int seconds = 0) { return Step{Do::End, session, {}, 0, 0, seconds}; };
  // Four sessions of A (127.0.0.2), numbered 1 to 4, asking for the whole share: the fourth is
  // refused, and 10 stay free.
  std::vector<Step> fill;
  for (int s = 1; s <= 4; ++s) {
    fill.push_back(open(s, "127.0.0.2"));
    fill.push_back(ask(s, 10, s < 4 ? 10 : 0));
  }
  struct Case {
    const char* name;
    std::vector<Step> steps;  // after `fill`
    std::map<std::string, std::size_t> held;  // at the end
  };
  const Case cases[] = {
      {"the newcomer host gets its first part at once, and what is freed once refused",
       {open(10, "127.0.0.3"), ask(10, 10, 10), open(11, "127.0.0.3"), ask(11, 10, 0), end(1),
        open(5, "127.0.0.2"), ask(5, 10, 0), ask(11, 10, 10), ask(5, 1, 0), ask(4, 1, 0)},
       {{"127.0.0.2", 20}, {"127.0.0.3", 20}}},
      {"a lone address grows back only to the share less one session's bound",
       {open(10, "127.0.0.3"), ask(10, 10, 10), end(10), ask(4, 10, 0), end(1), open(5, "127.0.0.2"),
        ask(5, 10, 10), ask(4, 10, 0)},
       {{"127.0.0.2", 30}}},
      {"a refusal is remembered a minute after the last one",
       {open(10, "127.0.0.3"), ask(10, 10, 10, 0), open(11, "127.0.0.3"), ask(11, 5, 0, 0), ask(11, 5, 0, 40),
        end(1, 40), open(5, "127.0.0.2", 40), ask(5, 10, 0, 90), ask(5, 10, 10, 101)},
       {{"127.0.0.2", 30}, {"127.0.0.3", 10}}},
      {"the refused address holding least first",
       {open(10, "127.0.0.3"), ask(10, 4, 4, 1), open(11, "127.0.0.4"), ask(11, 6, 6, 2), open(12, "127.0.0.4", 3),
        ask(12, 1, 0, 3), open(13, "127.0.0.3", 4), ask(13, 1, 0, 4), end(1, 5), ask(12, 10, 1, 5),
        ask(13, 10, 9, 5), open(5, "127.0.0.2", 5), ask(5, 1, 0, 5)},
       {{"127.0.0.2", 20}, {"127.0.0.3", 13}, {"127.0.0.4", 7}}},
      {"of refused addresses holding alike, the one refused first",
       {open(10, "127.0.0.3"), ask(10, 5, 5, 1), open(11, "127.0.0.4"), ask(11, 5, 5, 2), open(12, "127.0.0.4", 3),
        ask(12, 1, 0, 3), open(13, "127.0.0.3", 4), ask(13, 1, 0, 4), end(1, 5), ask(13, 10, 2, 5),
        ask(12, 10, 8, 5)},
       {{"127.0.0.2", 20}, {"127.0.0.3", 7}, {"127.0.0.4", 13}}},
      {"a part is never below one session's bound",
       {open(10, "127.0.0.3"), ask(10, 10, 10, 0), open(11, "127.0.0.4"), ask(11, 1, 0, 2), open(12, "127.0.0.5"),
        ask(12, 1, 0, 3), open(13, "127.0.0.6"), ask(13, 1, 0, 4), open(14, "127.0.0.7"), ask(14, 1, 0, 5),
        end(1, 6), end(2, 6), ask(4, 10, 0, 6), ask(11, 10, 10, 6), ask(12, 10, 10, 6), ask(13, 1, 0, 6)},
       {{"127.0.0.2", 10}, {"127.0.0.3", 10}, {"127.0.0.4", 10}, {"127.0.0.5", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hosts hosts(small_share());
    std::map<int, std::uint32_t> ids;
    std::vector<Step> steps = fill;
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& step = steps[i];
      const auto instant = kStart + std::chrono::seconds(step.seconds);
      switch (step.what) {
        case Do::Open:
          ids[step.session] = hosts.open(step.address);
          break;
        case Do::Ask:
          EXPECT_EQ(hosts.ask(ids.at(step.session), step.count, instant), step.given)
              << "step " << i << ": session " << step.session << " of "
              << hosts.sessions.at(ids.at(step.session)).address << " asks " << step.count << " at "
              << step.seconds << " s";
          break;
        case Do::End:
          hosts.end(ids.at(step.session));
          break;
      }
    }
    std::map<std::string, std::size_t> held;
    for (const auto& [id, s] : hosts.sessions)
      if (s.items != 0) held[s.address] += s.items;
    EXPECT_EQ(held, c.held);
    std::size_t filed = 0;
    for (const auto& [address, items] : held) filed += items;
    EXPECT_EQ(hosts.cache.index_size(), filed) << "items filed beyond those the sessions were given";
  }
}

// What one address may hold of shares large and small, asking session after session for a
// session's bound (10 a session where none is set): the share less one session's bound, but never
// less than one session's bound, which keeps a share of two bounds or less usable; what a newcomer
// host then gets at once.
TEST(NoAddressHoldsAWholeShare, OneAddressHoldsTheShareLessOneSessionsBound) {
  struct Case {
    const char* name;
    std::uint32_t share;
    std::uint32_t per_session;
    std::size_t lone;  // what one address ends up holding
    std::size_t newcomer;  // what another then gets at once
  };
  const Case cases[] = {
      {"the simulator's", 5000, 1250, 3750, 1250},
      {"the library's defaults", 5000, 1000, 4000, 1000},
      {"more than two bounds", 40, 10, 30, 10},
      {"two bounds", 20, 10, 10, 10},
      {"between one and two bounds", 15, 10, 10, 5},
      {"one bound", 10, 10, 10, 0},
      {"less than one bound", 8, 10, 8, 0},
      {"no bound on a session", 40, 0, 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::SubscriptionServiceLimits limits;
    limits.max_monitored_items = 10000;
    limits.max_anonymous_monitored_items = c.share;
    limits.max_monitored_items_per_anonymous_session = c.per_session;
    Hosts hosts(limits);
    const std::size_t ask = c.per_session != 0 ? c.per_session : 10;
    for (std::size_t s = 0; s <= c.share / ask + 1; ++s)
      if (hosts.ask(hosts.open("127.0.0.2"), ask, kStart) < ask) break;
    EXPECT_EQ(hosts.held_by("127.0.0.2"), c.lone);
    EXPECT_EQ(hosts.ask(hosts.open("127.0.0.3"), ask, kStart + 1s), c.newcomer);
  }
}

// Two refused addresses and the holder ask for what the holder freed at the same instant, each on
// a thread of its own: the address refused first gets it, whoever asks first, and the share is
// never passed.
TEST(NoAddressHoldsAWholeShare, TwoRefusedAddressesAndTheHolderAskingAtOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Hosts hosts(small_share());
    std::vector<std::uint32_t> greedy;
    for (int s = 0; s < 3; ++s) {
      greedy.push_back(hosts.open("127.0.0.2"));
      ASSERT_EQ(hosts.ask(greedy.back(), 10, kStart), 10u);
    }
    ASSERT_EQ(hosts.ask(hosts.open("127.0.0.5"), 10, kStart), 10u);
    const auto first = hosts.open("127.0.0.3");
    const auto second = hosts.open("127.0.0.4");
    ASSERT_EQ(hosts.ask(first, 1, kStart + 1s), 0u);
    ASSERT_EQ(hosts.ask(second, 1, kStart + 2s), 0u);
    hosts.end(greedy[0]);
    const auto holder = hosts.open("127.0.0.2");
    // Started in the order opposite to the one the share serves them in.
    const std::uint32_t askers[] = {holder, second, first};
    std::map<std::uint32_t, std::size_t> got;
    for (const auto session : askers) got[session] = 0;
    std::vector<std::thread> threads;
    for (const auto session : askers) {
      const auto subscription = hosts.sessions.at(session).subscription;
      threads.emplace_back([&, session, subscription, &given = got.at(session)] {
        given = add_items(hosts.cache, session, subscription, 10, kStart + 3s);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(got.at(first), 10u);
    EXPECT_EQ(got.at(second), 0u);
    EXPECT_EQ(got.at(holder), 0u);
    EXPECT_EQ(hosts.cache.index_size(), 40u);
  }
}

// A minute of a peer's loop at full speed, a cycle a millisecond: the peer's oldest session ends
// and a new one asks for a whole session's items at once, from one address or from a fresh address
// each time. The bench host (127.0.0.1) asks for the nine items it needs every five seconds. Beside
// one address it gets them at its first ask, the address never holding more than the share less
// one session's bound; beside four addresses filling the share it is refused, gets them at its
// next ask, and holds them to the end. What the server remembers of refusals never exceeds the
// addresses that have a session.
TEST(NoAddressHoldsAWholeShare, AMinuteOfAPeerLoopAtFullSpeed) {
  for (const bool rotate : {false, true}) {
    SCOPED_TRACE(rotate ? "a fresh address each cycle" : "one address");
    Hosts hosts(small_share());
    std::deque<std::uint32_t> peer;
    std::uint32_t fresh = 0;
    const auto peer_address = [&] {
      return rotate ? fmt::format("127.0.{}.{}", (fresh / 250) % 250 + 1, fresh % 250 + 2) : std::string("127.0.0.2");
    };
    for (int s = 0; s < 4; ++s) {
      peer.push_back(hosts.open(peer_address()));
      ++fresh;
      ASSERT_EQ(hosts.ask(peer.back(), 10, kStart), rotate || s < 3 ? 10u : 0u) << "session " << s;
    }
    const auto bench = hosts.open("127.0.0.1");
    std::optional<int> refused_at;
    std::optional<int> served_at;
    std::size_t most_remembered = 0;
    for (int ms = 0; ms < 60000; ++ms) {
      const auto instant = kStart + std::chrono::milliseconds(ms);
      if (ms % 5000 == 0) {
        const std::size_t lacks = 9 - hosts.sessions.at(bench).items;
        if (lacks != 0 && hosts.ask(bench, lacks, instant) < lacks && !refused_at) refused_at = ms;
        if (hosts.sessions.at(bench).items == 9 && !served_at) served_at = ms;
      }
      hosts.end(peer.front());
      peer.pop_front();
      peer.push_back(hosts.open(peer_address()));
      ++fresh;
      hosts.ask(peer.back(), 10, instant);
      if (!rotate) {
        ASSERT_LE(hosts.held_by("127.0.0.2"), 30u) << "at " << ms << " ms";
      }
      if (served_at) {
        ASSERT_EQ(hosts.sessions.at(bench).items, 9u) << "at " << ms << " ms";
      }
      most_remembered = std::max(most_remembered, hosts.cache.remembered_share_refusals());
    }
    EXPECT_LE(most_remembered, 6u) << "more refusals remembered than addresses with a session";
    EXPECT_TRUE(served_at) << "the bench host never got its items in the minute";
    if (rotate) {
      EXPECT_EQ(refused_at, 0) << "the bench host was not refused: the peer did not fill the share";
      EXPECT_EQ(served_at, 5000) << "the bench host waited past its next ask";
    } else {
      EXPECT_FALSE(refused_at) << "the bench host was refused beside one address";
      EXPECT_EQ(served_at, 0);
    }
  }
}

}  // namespace item_share_test
