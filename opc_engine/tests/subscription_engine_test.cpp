// Engine features through EngineHandle on a connection that never becomes
// ready: every pending subscription, item, event subscription and request ends
// in a recorded failure, never left pending.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "opc_engine/engine.hpp"

namespace opc_engine {
namespace {

using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1 and never answers.
class MuteServer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back from the acceptor. The first
  // accept is queued before the thread starts, because run() returns at once when it finds no
  // work.
  MuteServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MuteServer() {
    // Stopping makes run() return although an accept is still outstanding. The join must follow,
    // since destroying a joinable thread terminates the process.
    io_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("opc.tcp://127.0.0.1:{}/mute", acceptor_.local_endpoint().port()); }

 private:
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      // Keeping the socket holds the connection open. Dropped here, it would close, and the client
      // would see an end of stream instead of silence.
      sockets_.push_back(std::move(s));
      accept();
    });
  }
  // Declared first so that it is destroyed last, after the acceptor and sockets that depend on it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> sockets_;
  std::thread thread_;
};

TEST(SubscriptionEngine, WorkWaitingForAConnectionFailsWhenItEnds) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/lumvar-engine-sub-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  MuteServer server;
  {
    // The inner scope destroys the engine before the directory holding its pki root is removed and
    // before the mute server goes.
    StartOptions o;
    o.pki_root = dir / "pki";
    auto engine = start_engine(o);
    ASSERT_TRUE(engine) << engine.error();
    auto& shared = *engine->shared();
    // Polls the predicate through shared.read every 5 ms and returns false after 10 s, so a state
    // that never comes fails the assertion instead of hanging the test.
    auto wait_for = [&](auto pred) {
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (shared.read([&](const EngineShared& s) { return pred(s); })) return true;
        std::this_thread::sleep_for(5ms);
      }
      return false;
    };
    ConnectionProfile p;
    p.name = "mute";
    p.endpoint_url = server.url();
    engine->send(cmd::Connect{ConnId{1}, p});
    // The commands below name this connection, so its record must exist before they are sent.
    ASSERT_TRUE(wait_for([](const EngineShared& s) { return s.find_record(ConnId{1}) != nullptr; }));
    std::vector<ItemRequest> items = {{ItemHandle{1}, NodeId{2, std::string("Tank")}, std::nullopt, 100, 1},
                                      {ItemHandle{2}, NodeId{0, std::uint32_t{2258}}, std::nullopt, 100, 1}};
    engine->send(cmd::CreateSubscription{ConnId{1}, SubId{4}, std::nullopt, items, std::nullopt, std::nullopt});
    engine->send(cmd::CreateEventSubscription{ConnId{1}, SubId{5}, NodeId{0, std::uint32_t{2253}}, 500.0, {}});
    engine->send(cmd::HistoryReadRaw{ConnId{1}, RequestId{1}, NodeId{2, std::string("Tank")}, {}, {}, 10, false});
    engine->send(cmd::Acknowledge{ConnId{1}, RequestId{2}, NodeId{2, std::string("A")}, {1}, "x"});
    ASSERT_TRUE(wait_for([](const EngineShared& s) {
      const auto* r = s.find_record(ConnId{1});
      return r && r->subscriptions.size() == 1 && r->event_subscriptions.size() == 1;
    }));
    // Takes a copy, so the checks look at one consistent moment, before the disconnect is sent.
    auto pending = shared.read([](const EngineShared& s) { return *s.find_record(ConnId{1}); });
    EXPECT_EQ(pending.subscriptions[0].state, LifecycleState::Pending);
    EXPECT_EQ(pending.subscriptions[0].items[0].display_name, "ns=2;s=Tank") << "the NodeId text names an unseen node";
    EXPECT_EQ(pending.subscriptions[0].items[1].display_name, "i=2258");
    EXPECT_EQ(pending.subscriptions[0].requested_publishing_ms, 1000.0) << "the connection's default";
    EXPECT_EQ(pending.event_subscriptions[0].state, LifecycleState::Pending);

    engine->send(cmd::Disconnect{ConnId{1}});
    // The record has to outlive the disconnect, as the failures are read from it. One predicate
    // covers both subscriptions and both requests, so one left pending times out.
    ASSERT_TRUE(wait_for([](const EngineShared& s) {
      const auto* r = s.find_record(ConnId{1});
      return r && !r->subscriptions.empty() && r->subscriptions[0].state == LifecycleState::Failed &&
             !r->event_subscriptions.empty() && r->event_subscriptions[0].state == LifecycleState::Failed &&
             s.answers.contains(RequestId{1}) && s.answers.contains(RequestId{2});
    }));
    auto ended = shared.read([](const EngineShared& s) { return *s.find_record(ConnId{1}); });
    const auto& sub = ended.subscriptions[0];
    for (const auto& item : sub.items) {
      EXPECT_EQ(item.state, LifecycleState::Failed);
      EXPECT_EQ(item.failure_status, sub.failure_status) << "the items fail with the subscription's status";
    }
    // The top bit of an OPC UA status code marks Bad severity.
    EXPECT_NE(sub.failure_status.code & 0x80000000u, 0u);
    auto answers = shared.read([](const EngineShared& s) { return s.answers; });
    EXPECT_TRUE(failed(answers.at(RequestId{1}).answer));
    EXPECT_TRUE(failed(answers.at(RequestId{2}).answer));
  }
  // With an error code passed in, a failed cleanup does not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace opc_engine
