// A newcomer that takes a place of a full session table and leaves, again and again, while the
// clients it closed come back: what it took still counts to its address after it left, so it
// closes no more than one that kept its session would, however it leaves and however fast it
// comes back.

#include <chrono>
#include <atomic>
#include <functional>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "lumvar/log.hpp"
#include "raw_client.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "wire_link.hpp"

namespace churn_test {

using namespace server_test;
namespace ts = tarnwick_server;
namespace ua = tarnwick_types;
using Clock = std::chrono::steady_clock;

namespace {

// A server with the node services (Read, subscriptions) that takes clear-text passwords.
struct Rig : ServicesRig {
  explicit Rig(const std::function<void(ts::ServerConfig&)>& adjust = nullptr)
      : ServicesRig([&](ts::ServerConfig& config) {
          config.allow_clear_text_passwords = true;
          if (adjust) adjust(config);
        }) {}
};

// A client of the table: an activated anonymous session of `address` on a channel of its own,
// subscribed with two Publish requests waiting (a client that reads its subscription), or only
// reading. Null `raw` when the server refused it.
struct Client {
  std::unique_ptr<RawChannel> raw;
  std::string address;
  bool subscribed = false;
};

Client client_of(Rig& rig, const std::string& address, bool subscribed) {
  Client c{std::make_unique<RawChannel>(rig.server->port(), rig.url(), address), address, subscribed};
  if (!open_anonymous(*c.raw) || (subscribed && subscription_of(*c.raw) == 0)) {
    c.raw.reset();
    return c;
  }
  if (!subscribed) return c;
  for (int i = 0; i < 2; ++i) c.raw->send(ua::PublishRequest{});
  return c;
}

// The client made again, as a client whose session was closed reconnects: tried until the server
// takes it (a place the newcomer left behind frees once the server has seen its connection end).
bool comes_back(Rig& rig, Client& c) {
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    auto again = client_of(rig, c.address, c.subscribed);
    if (again.raw) {
      c = std::move(again);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The full table of 20: `subscribed` clients of 127.0.0.1, the address every local client shares,
// then readers of hosts of their own.
std::vector<Client> full_table(Rig& rig, std::size_t subscribed) {
  const std::size_t places = ts::ServerConfig{}.max_sessions;
  std::vector<Client> table;
  for (std::size_t i = 0; i < subscribed; ++i) table.push_back(client_of(rig, "127.0.0.1", true));
  for (std::size_t h = 0; table.size() < places; ++h)
    table.push_back(client_of(rig, fmt::format("127.0.0.{}", 3 + h), false));
  for (auto& c : table) EXPECT_TRUE(c.raw) << c.address << ": not in the table";
  return table;
}

// How the newcomer leaves once served.
enum class Leave { CloseSession, Reset, CloseSecureChannel };

struct Newcomer {
  std::function<std::string(std::size_t)> address;  // of each cycle
  std::function<ua::ExtensionObject()> identity;
  Leave leave = Leave::CloseSession;
};

// The loop's pace: a pause between cycles, as many cycles, within a time at most.
struct Pace {
  std::chrono::milliseconds pause;
  std::size_t cycles;
  std::chrono::milliseconds within;
};

struct Outcome {
  std::size_t cycles = 0;
  std::size_t served = 0;
  std::size_t subscribed_closed = 0;  // sessions of the table's subscribed clients closed
  std::size_t readers_closed = 0;     // sessions of the readers of hosts of their own closed
  std::string said;                   // the newcomer's answers, for a failure's text
};

// The newcomer's loop against the table: each cycle a fresh channel, CreateSession,
// ActivateSession, a Read, and away; then each client of the table whose session was closed comes
// back when `come_back`.
Outcome churn(Rig& rig, std::vector<Client>& table, const Newcomer& newcomer, const Pace& pace, bool come_back) {
  Outcome o;
  std::map<std::string, std::size_t> answers;
  const auto until = Clock::now() + pace.within;
  for (; o.cycles < pace.cycles && Clock::now() < until; ++o.cycles) {
    {
      RawChannel raw(rig.server->port(), rig.url(), newcomer.address(o.cycles));
      EXPECT_EQ(letters(raw.open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
      auto status = raw.create_session();
      std::string answer = fmt::format("CreateSession {}", status.name());
      if (status == StatusCode::Good) {
        status = activate_as(raw, newcomer.identity());
        answer = fmt::format("ActivateSession {}", status.name());
        if (status == StatusCode::Good && reads(raw) == StatusCode::Good) ++o.served;
      }
      ++answers[answer];
      switch (newcomer.leave) {
        case Leave::CloseSession:
          raw.close_session();
          break;
        case Leave::Reset:
          raw.peer.reset();
          break;
        case Leave::CloseSecureChannel:
          raw.send(ua::CloseSecureChannelRequest{});
          break;
      }
    }
    for (auto& c : table) {
      if (!c.raw || reads(*c.raw) == StatusCode::Good) continue;
      ++(c.subscribed ? o.subscribed_closed : o.readers_closed);
      c.raw.reset();
      if (come_back) EXPECT_TRUE(comes_back(rig, c)) << c.address << " did not come back";
    }
    if (pace.pause.count() != 0) std::this_thread::sleep_for(pace.pause);
  }
  o.said = fmt::format("{} cycles, the newcomer's answers {}", o.cycles, answers);
  return o;
}

const Pace kPeriod{250ms, 8, 60s};
// No pause: as many cycles as fit in the time (every cycle waits on the server at each step).
const Pace kFullSpeed{0ms, 1000000, 4s};

std::function<std::string(std::size_t)> always(const std::string& address) {
  return [address](std::size_t) { return address; };
}

}  // namespace

// The table of 20 holds two subscribed clients of 127.0.0.1 and readers of 18 other hosts; a
// client of 127.0.0.2 takes a session, reads and leaves, each way a client may leave, at a period
// and with no pause, and every client it closed comes back. The first cycle takes the place of a
// subscribed session (127.0.0.1 holds the most); after that the newcomer counts as still holding
// it and nothing more is closed for it.
TEST(ChurnClosesNoMoreThanItKeeps, AnAnonymousNewcomerThatLeavesEachWayAtAPeriodAndAtFullSpeed) {
  struct Case {
    const char* name;
    Leave leave;
    Pace pace;
  };
  const Case cases[] = {
      {"CloseSession, every 250 ms", Leave::CloseSession, kPeriod},
      {"a TCP reset, every 250 ms", Leave::Reset, kPeriod},
      {"CloseSecureChannel alone, every 250 ms", Leave::CloseSecureChannel, kPeriod},
      {"CloseSession, no pause", Leave::CloseSession, kFullSpeed},
      {"a TCP reset, no pause", Leave::Reset, kFullSpeed},
      {"CloseSecureChannel alone, no pause", Leave::CloseSecureChannel, kFullSpeed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    auto table = full_table(rig, 2);
    const Newcomer newcomer{always("127.0.0.2"), [] { return Link::anonymous(); }, c.leave};
    const auto o = churn(rig, table, newcomer, c.pace, true);
    EXPECT_GE(o.cycles, 8u) << o.said;
    EXPECT_EQ(o.subscribed_closed, 1u) << "subscribed sessions of 127.0.0.1 closed; " << o.said;
    EXPECT_EQ(o.readers_closed, 0u) << "sessions of hosts of their own closed; " << o.said;
    for (auto& client : table) {
      ASSERT_TRUE(client.raw) << client.address;
      EXPECT_EQ(reads(*client.raw), StatusCode::Good) << client.address;
    }
    for (auto& client : table) client.raw->close_session();
  }
}

// The bench host's lone anonymous subscribed client among readers of 19 other hosts; a signed-in
// client of the bench host (the operator account) takes a session and leaves, at a period and with
// no pause. It takes the anonymous place of its host once, and not again while that counts.
TEST(ChurnClosesNoMoreThanItKeeps, ASignedInNewcomerOfTheBenchHost) {
  for (const auto& pace : {kPeriod, kFullSpeed}) {
    SCOPED_TRACE(pace.pause.count() != 0 ? "every 250 ms" : "no pause");
    Rig rig;
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    auto table = full_table(rig, 1);
    const Newcomer newcomer{always("127.0.0.1"), [&] { return operator_identity(rig.password); },
                            Leave::CloseSession};
    const auto o = churn(rig, table, newcomer, pace, true);
    EXPECT_GE(o.cycles, 8u) << o.said;
    EXPECT_EQ(o.subscribed_closed, 1u) << "the bench host's anonymous session closed; " << o.said;
    EXPECT_EQ(o.readers_closed, 0u) << o.said;
    for (auto& client : table) {
      ASSERT_TRUE(client.raw) << client.address;
      EXPECT_EQ(reads(*client.raw), StatusCode::Good) << client.address;
    }
    for (auto& client : table) client.raw->close_session();
  }
}

// What was taken is remembered for a while and for a few takers only: a churner takes again once
// its last place is forgotten, never faster; addresses that each take a place and go take no more
// than the memory holds, however many there are. And a polling script is served on every cycle
// while the place it freed stays free.
TEST(ChurnClosesNoMoreThanItKeeps, WhatWasTakenIsRememberedForAWhileAndForAFew) {
  constexpr std::size_t kLength = 4;
  const auto kept = std::chrono::milliseconds(ts::ServerConfig{}.taken_place_history_ms);
  struct Case {
    const char* name;
    std::function<std::string(std::size_t)> address;
    Pace pace;
    std::chrono::milliseconds history;
    bool come_back;
    std::size_t closed_at_least;
    std::size_t closed_at_most;  // 0: one more than the history's times in the loop's time
    bool served_each_cycle;
  };
  const Case cases[] = {
      {"one address with no pause, for three histories and a half", always("127.0.0.2"), {0ms, 1000000, 3500ms},
       1000ms, true, 2, 0, false},
      {"a fresh address each cycle", [](std::size_t i) { return fmt::format("127.0.1.{}", 1 + i); }, {0ms, 12, 60s},
       kept, true, kLength, kLength, false},
      {"a polling script, the place it freed left free", always("127.0.0.2"), {250ms, 8, 60s}, kept, false, 1, 1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig([&](ts::ServerConfig& config) {
      config.taken_place_history_ms = static_cast<std::uint64_t>(c.history.count());
      config.taken_place_history_length = kLength;
    });
    ASSERT_TRUE(rig.server->started()) << rig.server->why();
    auto table = full_table(rig, 2);
    const Newcomer newcomer{c.address, [] { return Link::anonymous(); }, Leave::CloseSession};
    const auto start = Clock::now();
    const auto o = churn(rig, table, newcomer, c.pace, c.come_back);
    const auto took = Clock::now() - start;
    const std::size_t at_most =
        c.closed_at_most != 0 ? c.closed_at_most : 1 + static_cast<std::size_t>(took / c.history);
    const std::size_t closed = o.subscribed_closed + o.readers_closed;
    EXPECT_GE(closed, c.closed_at_least) << o.said;
    EXPECT_LE(closed, at_most) << fmt::format(
        "sessions closed in {} ms; ", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) << o.said;
    EXPECT_EQ(o.readers_closed, 0u) << o.said;
    if (c.served_each_cycle) EXPECT_EQ(o.served, o.cycles) << o.said;
    for (auto& client : table)
      if (client.raw) client.raw->close_session();
  }
}

// A newcomer refused a place of the full table at full speed, again and again: the server writes
// the first refusal of each kind at once and then at most one line a period, which counts the
// refusals it did not write; a peer cannot fill the log at will.
TEST(ChurnClosesNoMoreThanItKeeps, RefusalsOfAFullTableAreWrittenInBoundedVolume) {
  constexpr int kCycles = 300;
  Rig rig;
  std::vector<Client> table;
  const std::size_t places = ts::ServerConfig{}.max_sessions;
  for (std::size_t i = 0; i < places; ++i) table.push_back(client_of(rig, "127.0.0.2", false));
  for (auto& c : table) ASSERT_TRUE(c.raw) << "not in the table";
  std::mutex lock;
  std::vector<std::string> lines;
  const int sink = lumvar::log::add_sink([&](const lumvar::log::Event& e, std::string_view line) {
    if (e.level != lumvar::log::Level::Warn || std::string_view(line).find("places of the table") == std::string_view::npos) {
      return;
    }
    std::lock_guard guard(lock);
    lines.emplace_back(line);
  });
  int refused = 0;
  for (int i = 0; i < kCycles; ++i) {
    RawChannel c(rig.server->port(), rig.url(), "127.0.0.2");
    ASSERT_EQ(letters(c.open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
    if (c.create_session() != StatusCode::Good || c.activate_session() != StatusCode::Good) ++refused;
  }
  lumvar::log::remove_sink(sink);
  EXPECT_EQ(refused, kCycles);
  std::lock_guard guard(lock);
  // One line of each kind began its run; the next of a kind comes a period on at the soonest.
  EXPECT_LE(lines.size(), 4U) << fmt::format("{}", fmt::join(lines, "\n"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("of 127.0.0.2 refused"), std::string::npos) << lines.front();
  for (const auto& c : table) EXPECT_EQ(reads(*c.raw), StatusCode::Good) << "a session of the table was closed";
}

// The count each written line carries is of the refusals since the line before, none lost.
TEST(ChurnClosesNoMoreThanItKeeps, ARefusalLineCountsTheRefusalsBeforeIt) {
  ts::RefusalLog log;
  const auto start = ts::RefusalLog::Clock::now();
  EXPECT_EQ(log.take(start), std::optional<std::uint64_t>(0));
  for (int i = 1; i <= 1000; ++i) EXPECT_EQ(log.take(start + std::chrono::milliseconds(i)), std::nullopt);
  EXPECT_EQ(log.take(start + ts::RefusalLog::kPeriod), std::optional<std::uint64_t>(1000));
  EXPECT_EQ(log.take(start + ts::RefusalLog::kPeriod + 1s), std::nullopt);
  EXPECT_EQ(log.take(start + 5 * ts::RefusalLog::kPeriod), std::optional<std::uint64_t>(1));
}

}  // namespace churn_test
