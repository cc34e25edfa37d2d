// A newcomer against full shares: the session table, and the anonymous share of monitored items.
// What a newcomer may take is a place it then holds; a session whose client reads it, a
// subscription whose Publish requests wait, is not closed for a peer that only asks.

#include <algorithm>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "raw_client.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "wire_link.hpp"

namespace newcomer_test {

using namespace server_test;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;

namespace {

const ua::NodeId kCurrentTime(0, 2258U);

// A server with the node services, whose state a test reads on the server's thread.
struct Rig : ServicesRig {
  using ServicesRig::ServicesRig;
  std::size_t activated_sessions() {
    return server->on_server([&] {
      std::size_t n = 0;
      std::shared_lock lock(server->handle().sessions()->mutex());
      server->handle().sessions()->for_each([&](const ts::SessionRef& s) {
        std::shared_lock session_lock(s->mutex);
        n += s->is_active() ? 1 : 0;
      });
      return n;
    });
  }
};

// An activated anonymous session of `address` (any of 127.0.0.0/8 stands for a host of its own)
// on a channel of its own, with a subscription or without.
struct Client {
  std::unique_ptr<RawChannel> raw;
  std::string address;
  std::uint32_t subscription = 0;
  std::size_t items = 0;
};

Client client_of(Rig& rig, const std::string& address, bool subscribed) {
  Client c{std::make_unique<RawChannel>(rig.server->port(), rig.url(), address), address};
  if (!open_anonymous(*c.raw)) {
    ADD_FAILURE() << address << ": no anonymous session";
    return c;
  }
  if (!subscribed) return c;
  c.subscription = subscription_of(*c.raw);
  EXPECT_NE(c.subscription, 0u) << address;
  return c;
}

// Two Publish requests kept waiting, as a client that reads its subscription does.
void publishes(Client& c) {
  for (int i = 0; i < 2; ++i) c.raw->send(ua::PublishRequest{});
}

// `count` items on the server's clock in one CreateMonitoredItems: the status of each.
std::vector<StatusCode> take_items(Client& c, std::size_t count) {
  c.raw->send(items_request(c.subscription, kCurrentTime, count));
  const auto answer = c.raw->whole_answer(10s);
  const auto* r = answer ? answer->get_if<ua::CreateMonitoredItemsResponse>() : nullptr;
  std::vector<StatusCode> statuses;
  if (!r || !r->results) return statuses;
  for (const auto& result : *r->results) {
    statuses.push_back(result.status_code);
    c.items += result.status_code.is_good() ? 1 : 0;
  }
  return statuses;
}

}  // namespace

// A full table: anonymous clients of 127.0.0.1 (the address every local client shares), some with
// a subscription whose Publish requests wait, some only reading, and readers of hosts of their
// own. A peer of 127.0.0.2 sends CreateSession on a fresh channel, again and again, and activates
// or never does. A session never activated takes no place; an activated one takes the place of a
// session of the host holding the most while that host keeps as many as the peer then holds, a
// reader before a subscribed one, and the peer keeps every place it took.
TEST(NoNewcomerClosesALiveSession, WhateverTheNewcomerDoes) {
  const std::size_t places = ts::ServerConfig{}.max_sessions;
  struct Case {
    const char* name;
    std::size_t local_subscribed;
    std::size_t local_readers;  // of 127.0.0.1 too
    bool activates;
    std::size_t tries;
    std::size_t subscribed_closed;
    std::size_t readers_closed;  // of 127.0.0.1; no host of its own loses its one session here
  };
  const Case cases[] = {
      {"never activated, two subscribed among readers of their own hosts", 2, 0, false, 6, 0, 0},
      {"never activated, one host holding all", 2, places - 2, false, 6, 0, 0},
      {"activated, a reader of the host holding most gives way, then nobody", 2, 1, true, 3, 0, 1},
      // Only subscribed sessions may give way: they go last, not never.
      {"activated, only subscribed sessions hold more than the peer", 2, 0, true, 3, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    std::vector<Client> table;
    // The subscribed clients first: they are the ones idle longest.
    for (std::size_t i = 0; i < c.local_subscribed; ++i) table.push_back(client_of(rig, "127.0.0.1", true));
    for (std::size_t i = 0; i < c.local_readers; ++i) table.push_back(client_of(rig, "127.0.0.1", false));
    for (std::size_t h = 0; table.size() < places; ++h)
      table.push_back(client_of(rig, fmt::format("127.0.0.{}", 3 + h), false));
    for (auto& client : table) {
      if (client.subscription != 0) publishes(client);
      else ASSERT_EQ(reads(*client.raw), StatusCode::Good) << client.address;
    }
    ASSERT_EQ(rig.activated_sessions(), places);

    std::vector<std::unique_ptr<RawChannel>> peer;
    std::vector<std::string> outcomes;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < c.tries; ++i) {
      peer.push_back(std::make_unique<RawChannel>(rig.server->port(), rig.url(), "127.0.0.2"));
      ASSERT_EQ(letters(peer.back()->open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
      auto status = peer.back()->create_session();
      std::string outcome = fmt::format("CreateSession {}", status.name());
      if (c.activates && status == StatusCode::Good) {
        status = peer.back()->activate_session();
        outcome = fmt::format("ActivateSession {}", status.name());
        kept += status == StatusCode::Good ? 1 : 0;
      }
      outcomes.push_back(outcome);
      std::this_thread::sleep_for(100ms);
    }

    std::size_t subscribed_closed = 0, readers_closed = 0, others_closed = 0;
    for (auto& client : table) {
      const auto status = reads(*client.raw);
      if (status == StatusCode::Good) continue;
      EXPECT_TRUE(status == StatusCode::BadSessionIdInvalid || status == StatusCode::BadSessionClosed)
          << client.address << " answered " << status.name();
      if (client.subscription != 0) ++subscribed_closed;
      else if (client.address == "127.0.0.1") ++readers_closed;
      else ++others_closed;
    }
    const auto said = fmt::format("the peer's tries: {}", fmt::join(outcomes, ", "));
    EXPECT_EQ(subscribed_closed, c.subscribed_closed) << "subscribed sessions closed; " << said;
    EXPECT_EQ(readers_closed, c.readers_closed) << "readers of 127.0.0.1 closed; " << said;
    EXPECT_EQ(others_closed, 0u) << "sessions of hosts of their own closed; " << said;
    EXPECT_EQ(rig.held_subscriptions(), c.local_subscribed - c.subscribed_closed);
    // The peer closed no more than it keeps, and keeps them.
    EXPECT_EQ(kept, c.subscribed_closed + c.readers_closed) << said;
    if (c.activates)
      for (auto& raw : peer) {
        const auto status = reads(*raw);
        // A refused activation leaves the session in the pool of those never activated.
        if (status != StatusCode::Good) EXPECT_EQ(status, StatusCode::BadSessionNotActivated);
        kept -= status == StatusCode::Good ? 1 : 0;
      }
    EXPECT_EQ(kept, 0u) << "places the peer took and lost";
    EXPECT_EQ(rig.activated_sessions(), places);
    // Every session ends with its client, its waiting Publish requests answered, before the
    // server stops.
    for (auto& client : table) client.raw->close_session();
    for (auto& raw : peer) raw->close_session();
  }
}

// The anonymous share of items full, held by sessions of a few sizes (1,250 items a session at
// most, as the simulator has it; 127.0.0.1 with the bench's subscription of 1,200). Sessions of
// fresh addresses ask for one item each: each is refused for the full share, and every holder
// keeps its session and its items.
TEST(NoNewcomerClosesALiveSession, OneItemAgainstAFullAnonymousShare) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::size_t>>> holders;  // items of each session
  };
  const Case cases[] = {
      {"one host holds all it may, another the rest", {{"127.0.0.2", {1250, 1250, 1250}}, {"127.0.0.3", {1250}}}},
      {"three hosts and 127.0.0.1",
       {{"127.0.0.2", {1000, 234}}, {"127.0.0.3", {1000, 234}}, {"127.0.0.4", {1000, 234}}, {"127.0.0.1", {1200, 98}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig([](ts::ServerConfig& config) {
      config.subscription_limits.max_monitored_items_per_sub = 1250;
      config.subscription_limits.max_monitored_items_per_anonymous_session = 1250;
    });
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    const auto share = ts::SubscriptionLimits{}.max_anonymous_monitored_items;
    std::vector<Client> holders;
    for (const auto& [address, sizes] : c.holders) {
      for (const std::size_t size : sizes) {
        holders.push_back(client_of(rig, address, true));
        for (std::size_t taken = 0; taken < size;) {
          const auto asked = std::min<std::size_t>(500, size - taken);
          take_items(holders.back(), asked);
          if (holders.back().items != taken + asked) break;
          taken += asked;
        }
        ASSERT_EQ(holders.back().items, size) << address;
      }
    }
    ASSERT_EQ(rig.indexed_items(), share);
    for (auto& holder : holders) publishes(holder);
    for (int i = 0; i < 4; ++i) {
      auto newcomer = client_of(rig, fmt::format("127.0.0.{}", 40 + i), true);
      EXPECT_EQ(take_items(newcomer, 1), std::vector<StatusCode>{StatusCode::BadTooManyMonitoredItems}) << "try " << i;
      EXPECT_EQ(reads(*newcomer.raw), StatusCode::Good);
    }
    std::size_t held = 0;
    std::vector<std::string> closed;
    for (auto& holder : holders) {
      if (const auto status = reads(*holder.raw); status == StatusCode::Good)
        held += holder.items;
      else
        closed.push_back(fmt::format("{} of {} items: {}", holder.address, holder.items, status.name()));
    }
    EXPECT_EQ(closed, std::vector<std::string>{}) << "sessions closed for one item";
    EXPECT_EQ(held, share);
    EXPECT_EQ(rig.indexed_items(), share);
    for (auto& holder : holders) holder.raw->close_session();
  }
}

// One host's anonymous sessions fill the table. A signed-in user of that host is served, as an
// anonymous session of its host gives way; another anonymous session of it is refused, and nothing
// is closed for it.
TEST(NoNewcomerClosesALiveSession, ASignedInNewcomerTakesAnAnonymousPlaceOfItsOwnHost) {
  const std::size_t places = ts::ServerConfig{}.max_sessions;
  for (const bool user : {true, false}) {
    SCOPED_TRACE(user ? "a signed-in user" : "anonymous");
    Rig rig([](ts::ServerConfig& config) { config.allow_clear_text_passwords = true; });
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    std::vector<Client> table;
    for (std::size_t i = 0; i < places; ++i) table.push_back(client_of(rig, "127.0.0.2", false));
    ASSERT_EQ(rig.activated_sessions(), places);

    RawChannel newcomer(rig.server->port(), rig.url(), "127.0.0.2");
    ASSERT_EQ(letters(newcomer.open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
    auto status = newcomer.create_session();
    if (status == StatusCode::Good)
      status = activate_as(newcomer, user ? operator_identity(rig.password) : Link::anonymous());
    EXPECT_EQ(status, user ? StatusCode::Good : StatusCode::BadTooManySessions);
    if (user) EXPECT_EQ(reads(newcomer), StatusCode::Good);
    std::size_t open = 0;
    for (auto& client : table) open += reads(*client.raw) == StatusCode::Good ? 1 : 0;
    EXPECT_EQ(open, user ? places - 1 : places);
    EXPECT_EQ(rig.activated_sessions(), places);
  }
}

}  // namespace newcomer_test
