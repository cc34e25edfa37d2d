#pragma once
// Peers that pipeline requests and read none of the answers: what the server holds for them
// stays near its bound on what a connection owes, they are closed once their answers stop
// draining for the timeout, and a well-formed client is answered throughout.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "heap_figures.hpp"
#include "lumvar/log.hpp"
#include "raw_client.hpp"
#include "server_fixture.hpp"
#include "wire_link.hpp"

namespace server_test {

// A server whose handshakes and closing errors end within a second, for the peers that misbehave.
inline tarnwick_server::ServerConfig fast_config(const std::filesystem::path& dir) {
  auto c = test_config(dir, random_text("pw-"));
  c.hello_timeout = 1;
  c.error_linger_ms = 1000;
  return c;
}

// Records when a line containing `text` is logged.
class LogWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogWatch(std::string text) : text_(std::move(text)) {
    sink_ = lumvar::log::add_sink([this](const lumvar::log::Event& e, std::string_view) {
      if (e.message.find(text_) != std::string_view::npos) at_ = Clock::now().time_since_epoch().count();
    });
  }
  ~LogWatch() { lumvar::log::remove_sink(sink_); }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  std::optional<Clock::time_point> at() const {
    const auto v = at_.load();
    if (v == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(v));
  }
  // Waits (bounded) for the line.
  std::optional<Clock::time_point> wait(std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (!at() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return at();
  }

 private:
  std::string text_;
  std::atomic<Clock::rep> at_{0};
  int sink_ = 0;
};

// Requests encoded for a raw channel's session, to be sent at once.
template <class Make>
std::vector<Bytes> pipelined(RawChannel& raw, std::size_t count, Make make) {
  std::vector<Bytes> requests;
  raw.c.client.set_token_id(raw.tokens);
  for (std::size_t i = 0; i < count; ++i) {
    auto request = make();
    request.request_header.authentication_token = raw.authentication_token;
    request.request_header.request_handle = raw.next_id;
    requests.push_back(raw.c.encode(raw.next_id++, tarnwick_core::RequestMessage(std::move(request))));
  }
  return requests;
}

// Sends the requests from a thread of its own, as far as the server takes them within `limit`.
class Sender {
 public:
  using Clock = std::chrono::steady_clock;

  Sender(RawClient& peer, std::vector<Bytes> requests, std::chrono::milliseconds limit)
      : thread_([&peer, requests = std::move(requests), limit, this] {
          const auto until = Clock::now() + limit;
          for (const auto& r : requests) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left <= std::chrono::milliseconds(0) || peer.send_within(r, left) < r.size()) break;
            ++sent_;
          }
        }) {}
  ~Sender() { thread_.join(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  std::size_t sent() const { return sent_; }

 private:
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// What the server may hold for the peer, beyond the heap before it sent anything.
struct UnreadBounds {
  std::size_t owed;                  // the server's bound on what a connection owes
  std::chrono::milliseconds timeout;  // the server's time without progress before it closes
  std::size_t most_held;             // the most the heap may grow while the peer sends
};

// A raw peer (receive buffer 4 kB) opens a session, pipelines `count` requests from `make` and
// reads none of the answers. Until shortly before the timeout the heap grows by less than
// `most_held` and a well-formed client is answered; then the peer is closed, not before the
// timeout and not long after, and what it held is freed. The peer has sent all it will long
// before it is closed: the server looks at what it owes without reading.
template <class Make>
void expect_unread_answers_bounded(RunningServer& server, const fs::path& dir, std::size_t count, Make make,
                                   const UnreadBounds& bounds) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  LogWatch closed("answers not taken");
  Link good(client_config(dir), server.url());
  ASSERT_TRUE(good.open());
  ASSERT_TRUE(good.create_and_activate(server.url()));

  RawChannel raw(server.port(), server.url(), {}, 4096);
  ASSERT_EQ(letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
  ASSERT_EQ(raw.create_session(), StatusCode::Good);
  ASSERT_EQ(raw.activate_session(), StatusCode::Good);
  auto requests = pipelined(raw, count, make);
  const std::size_t before = live_heap_bytes();
  auto growth = [before] {
    const auto now = live_heap_bytes();
    return now > before ? now - before : 0;
  };
  const auto started = Clock::now();
  std::size_t most = 0;
  {
    Sender sender(raw.peer, std::move(requests), 15s);
    while (Clock::now() - started < bounds.timeout - 400ms) {
      most = std::max(most, growth());
      EXPECT_EQ(good.read_state(), StatusCode::Good);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(most, bounds.most_held) << "the server held " << most << " bytes more for a peer that reads nothing";
    const auto at = closed.wait(5s);
    ASSERT_TRUE(at) << "a peer that takes none of its answers is never closed (" << sender.sent()
                    << " requests sent, the server held " << most << " bytes more)";
    EXPECT_GE(*at - started, bounds.timeout);
    EXPECT_LT(*at - started, bounds.timeout + 2s);
    EXPECT_TRUE(raw.peer.closed_within(5s));
  }
  EXPECT_EQ(good.read_state(), StatusCode::Good);
  EXPECT_LT(growth(), 2 * bounds.owed) << "what the closed connection held is freed";
}

}  // namespace server_test
