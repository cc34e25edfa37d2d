// The engine's subscribed connection from 127.0.0.1, beside another subscribed client of that
// address, in the simulator's full session table (through its public port): a client of another
// address that takes a session and leaves, again and again, while the client it closed comes
// back, closes one session in all and never the engine's.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "../../tarnwick/server/tests/raw_client.hpp"
#include "engine_fixture.hpp"
#include "opc_engine/engine.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_engine/model.hpp"
#include "tarnwick/server/config.hpp"

namespace opc_engine {
namespace {

using namespace std::chrono_literals;
using engine_fixture::start_sim;
using engine_fixture::wait_for;
using server_test::letters;
using server_test::RawChannel;
namespace ua = tarnwick_types;
using Clock = std::chrono::steady_clock;

// An activated anonymous session of `address` on a channel of its own, subscribed with two
// Publish requests waiting when `subscribed`; null when refused.
std::unique_ptr<RawChannel> client(const std::string& url, std::uint16_t port, const std::string& address,
                                   bool subscribed) {
  auto raw = std::make_unique<RawChannel>(port, url, address);
  if (!server_test::open_anonymous(*raw)) return nullptr;
  if (!subscribed) return raw;
  if (server_test::subscription_of(*raw) == 0) return nullptr;
  for (int i = 0; i < 2; ++i) raw->send(ua::PublishRequest{});
  return raw;
}

TEST(ChurnClosesNoMoreThanItKeeps, TheEngineSubscribedBesideAnotherSubscribedClientOfItsAddress) {
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;
    std::size_t cycles;
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"every 300 ms", 300ms, 8, 60s},
      {"no pause", 0ms, 1000000, 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_test::TempDir dir;
    auto sim = start_sim(dir.path);
    ASSERT_TRUE(sim->ok()) << sim->error();
    const std::string url = sim->url();
    const auto port = engine_fixture::port_of(url);

    // Another subscribed client of 127.0.0.1, idle longer than the engine: the first place taken
    // is its.
    auto other = client(url, port, "127.0.0.1", true);
    ASSERT_TRUE(other);

    auto started = engine_fixture::start_engine_in(dir.path);
    ASSERT_TRUE(started) << started.error();
    auto& engine = *started;
    auto& shared = *engine.shared();
    const ConnId conn{1};
    ASSERT_TRUE(engine_fixture::connect_subscribed(engine, conn, url));
    const auto engine_session = [&] {
      return shared.read([&](const EngineShared& s) {
        const auto* r = s.find_record(conn);
        return r && r->session_id ? opc_core::fmt_node_id_text(*r->session_id) : std::string();
      });
    };
    const std::string first = engine_session();

    // The table filled with readers of hosts of their own.
    const std::size_t places = tarnwick_server::ServerConfig{}.max_sessions;
    std::vector<std::unique_ptr<RawChannel>> readers;
    for (std::size_t h = 0; readers.size() + 2 < places; ++h) {
      readers.push_back(client(url, port, fmt::format("127.0.0.{}", 3 + h), false));
      ASSERT_TRUE(readers.back()) << "reader " << h;
    }

    // The other client reads, and comes back as soon as it finds its session closed.
    std::size_t other_closed = 0;
    const auto check_other = [&] {
      if (reads(*other) == ua::StatusCode::Good) return true;
      ++other_closed;
      other.reset();
      for (const auto again = Clock::now() + 10s; !other && Clock::now() < again;) {
        other = client(url, port, "127.0.0.1", true);
        if (!other) std::this_thread::sleep_for(20ms);
      }
      return other != nullptr;
    };
    // The newcomer of 127.0.0.2: a session, a Read, CloseSession. From its second cycle on, the
    // other client has read just before it comes: the engine is then the session of 127.0.0.1
    // idle longest, the one a newcomer counted as holding nothing would take.
    std::size_t cycles = 0, served = 0;
    std::set<std::string> engine_sessions{first};
    const auto until = Clock::now() + c.within;
    for (; cycles < c.cycles && Clock::now() < until; ++cycles) {
      if (cycles > 0) ASSERT_TRUE(check_other()) << "the other client of 127.0.0.1 did not come back";
      {
        RawChannel peer(port, url, "127.0.0.2");
        ASSERT_EQ(letters(peer.open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
        if (peer.create_session() == ua::StatusCode::Good && peer.activate_session() == ua::StatusCode::Good &&
            reads(peer) == ua::StatusCode::Good)
          ++served;
        peer.close_session();
      }
      if (const auto now = engine_session(); !now.empty()) engine_sessions.insert(now);
      if (c.pause.count() != 0) std::this_thread::sleep_for(c.pause);
    }
    ASSERT_TRUE(check_other()) << "the other client of 127.0.0.1 did not come back";
    const auto said = fmt::format("{} cycles, the newcomer served {}, the other client closed {}, the engine's "
                                  "sessions {}",
                                  cycles, served, other_closed, fmt::join(engine_sessions, ", "));
    EXPECT_GE(cycles, 8u) << said;
    // One place taken, as by a newcomer that kept it: the other client's, idle longest; the
    // engine's session, which the newcomer might take next were it counted as holding nothing
    // once gone, is never closed.
    EXPECT_EQ(other_closed + (engine_sessions.size() - 1), 1u) << said;
    EXPECT_EQ(engine_sessions.size(), 1u) << "the engine's session was closed; " << said;
    EXPECT_EQ(engine_session(), first) << said;
    EXPECT_EQ(reads(*other), ua::StatusCode::Good);
    for (auto& raw : readers) EXPECT_EQ(reads(*raw), ua::StatusCode::Good);
    other->close_session();
    for (auto& raw : readers) raw->close_session();
  }
}

}  // namespace
}  // namespace opc_engine
