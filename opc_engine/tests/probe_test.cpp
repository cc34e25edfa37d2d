// The reachability probe before a session connects: only a missed deadline fails it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "session_stream.hpp"

namespace opc_engine::detail {
namespace {

using namespace std::chrono_literals;

// A port is taken only when the whole text is a number from 0 to 65535, with a leading plus
// allowed: "+4841" gives 4841 and "0" stays 0. Absent, empty, negative, too large (65536) or
// half-numeric ("48x") text falls back to 4840.
TEST(Probe, PortText) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint16_t port;
  } cases[] = {{"4841", 4841}, {"+4841", 4841}, {std::nullopt, 4840}, {"", 4840},
               {"65536", 4840}, {"-1", 4840},   {"48x", 4840},        {"0", 0}};
  for (const auto& c : cases) EXPECT_EQ(probe_port(c.text), c.port) << c.text.value_or("(none)");
}

// The outer optional is empty when the coroutine threw or did not finish within 10 s; the inner
// one is the probe's own verdict, empty for a pass.
std::optional<std::optional<StackError>> probe(asio::io_context& io, std::string url, std::chrono::milliseconds limit) {
  std::optional<std::optional<StackError>> out;
  asio::co_spawn(io, probe_server(url, limit), [&](std::exception_ptr e, std::optional<StackError> r) {
    if (!e) out = std::move(r);
    io.stop();
  });
  io.run_for(10s);
  // A stopped context returns from run_for at once, so without this the next probe on the same io
  // would never run.
  io.restart();
  return out;
}

TEST(Probe, OnlyTheDeadlineFails) {
  asio::io_context io;
  asio::ip::tcp::acceptor listening(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = listening.local_endpoint().port();
  auto answered = probe(io, fmt::format("opc.tcp://127.0.0.1:{}/x", port), 2000ms);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(*answered) << "a listening server passes";

  // Closing frees the port but keeps its number, so the same URL now meets a refusal.
  listening.close();
  auto refused = probe(io, fmt::format("opc.tcp://127.0.0.1:{}/x", port), 2000ms);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused) << "a refusal is left to the session's own connect";

  auto unnamed = probe(io, "no url at all", 2000ms);
  ASSERT_TRUE(unnamed);
  EXPECT_FALSE(*unnamed);
}

// A listener whose accept queue is full drops further connection attempts, so
// the connect neither succeeds nor fails before the deadline.
TEST(Probe, AServerThatNeverCompletesTheConnectFailsAtTheDeadline) {
  asio::io_context io;
  asio::ip::tcp::acceptor full(io);
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  full.open(at.protocol());
  full.bind(at);
  full.listen(0);
  at = full.local_endpoint();
  // Destroying a socket cancels its connect, so the fillers stay owned here until the probe is
  // over.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    fillers.back()->async_connect(at, [](std::error_code) {});
  }
  io.run_for(200ms);
  io.restart();
  auto late = probe(io, fmt::format("opc.tcp://127.0.0.1:{}/x", at.port()), 1500ms);
  ASSERT_TRUE(late);
  ASSERT_TRUE(*late);
  // The 1500 ms limit reads as "2 s", so the message's seconds are not truncated.
  EXPECT_EQ((*late)->message, fmt::format("127.0.0.1:{} did not answer within 2 s", at.port()));
  EXPECT_EQ((*late)->status, status::BadTimeout);
}

}  // namespace
}  // namespace opc_engine::detail
