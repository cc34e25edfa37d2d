// The engine's subscribed connection from 127.0.0.1, beside a busier client of that address, in
// the simulator's full session table: a peer of another address that only creates sessions must
// not close it, however often it tries.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../../tarnwick/server/tests/raw_client.hpp"
#include "engine_fixture.hpp"
#include "opc_engine/engine.hpp"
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

// An activated anonymous session of `address` on a channel of its own; null when refused.
std::unique_ptr<RawChannel> reader(const std::string& url, std::uint16_t port, const std::string& address) {
  auto raw = std::make_unique<RawChannel>(port, url, address);
  if (!server_test::open_anonymous(*raw)) return nullptr;
  return raw;
}

TEST(NoNewcomerClosesALiveSession, TheEngineSubscribedBesideABusierClientOfItsAddress) {
  sim_test::TempDir dir;
  auto sim = start_sim(dir.path);
  ASSERT_TRUE(sim->ok()) << sim->error();
  const std::string url = sim->url();
  const auto port = engine_fixture::port_of(url);

  auto started = engine_fixture::start_engine_in(dir.path);
  ASSERT_TRUE(started) << started.error();
  auto& engine = *started;
  auto& shared = *engine.shared();
  const ConnId conn{1};
  ASSERT_TRUE(engine_fixture::connect_subscribed(engine, conn, url));
  const auto before = shared.read([&](const EngineShared& s) {
    const auto* r = s.find_record(conn);
    return std::pair(*r->session_id, s.errors.size());
  });

  // The table filled: the busier client of 127.0.0.1, then readers of hosts of their own.
  const std::size_t places = tarnwick_server::ServerConfig{}.max_sessions;
  std::vector<std::unique_ptr<RawChannel>> table;
  table.push_back(reader(url, port, "127.0.0.1"));
  ASSERT_TRUE(table.back());
  for (std::size_t h = 0; table.size() + 1 < places; ++h) {
    table.push_back(reader(url, port, fmt::format("127.0.0.{}", 3 + h)));
    ASSERT_TRUE(table.back()) << "reader " << h;
  }

  std::vector<std::unique_ptr<RawChannel>> peer;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(reads(*table.front()), ua::StatusCode::Good) << "the busier client, try " << i;
    peer.push_back(std::make_unique<RawChannel>(port, url, "127.0.0.2"));
    ASSERT_EQ(letters(peer.back()->open(ua::SecurityTokenRequestType::Issue, 0)), "OPN");
    peer.back()->create_session();
    std::this_thread::sleep_for(300ms);
  }

  const auto after = shared.read([&](const EngineShared& s) {
    const auto* r = s.find_record(conn);
    return std::pair(r && r->session_id ? *r->session_id : NodeId{}, s.errors.size());
  });
  EXPECT_EQ(after.first, before.first) << "the engine's session was made again";
  EXPECT_EQ(after.second, before.second) << "the engine logged errors";
  for (auto& raw : table) EXPECT_EQ(reads(*raw), ua::StatusCode::Good);
  for (auto& raw : table) raw->close_session();
}

}  // namespace
}  // namespace opc_engine
