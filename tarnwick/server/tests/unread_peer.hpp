#pragma once
// Peers that pipeline requests and read none of the answers: what the server holds for them
// stays near its bound on what a connection owes, they are closed once their answers stop
// draining for the timeout, and a well-formed client is answered throughout.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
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

// Sends the requests from a thread of its own, as far as the server takes them within `limit`,
// a few kB at a time: how far it got shows each time the system takes more of them.
class Sender {
 public:
  using Clock = std::chrono::steady_clock;

  Sender(RawClient& peer, std::vector<Bytes> requests, std::chrono::milliseconds limit)
      : thread_([&peer, requests = std::move(requests), limit, this] {
          constexpr std::size_t kPiece = 4096;
          const auto until = Clock::now() + limit;
          for (const auto& r : requests) {
            for (std::size_t at = 0; at < r.size();) {
              const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
              const Bytes piece(r.begin() + static_cast<std::ptrdiff_t>(at),
                                r.begin() + static_cast<std::ptrdiff_t>(std::min(r.size(), at + kPiece)));
              if (left <= std::chrono::milliseconds(0) || peer.send_within(piece, left) < piece.size()) return;
              at += piece.size();
              bytes_ += piece.size();
            }
            ++sent_;
          }
        }) {}
  ~Sender() { thread_.join(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  std::size_t sent() const { return sent_; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> bytes_{0};
  std::thread thread_;
};

// When one connection between the server's port and a peer's last moved, as far as the peer and
// the system can tell: the bytes each end has queued to send or left unread (the system's table of
// connections) and how far the peer's sender got. Looked at every 10 ms from a thread of its own.
// A server that reads nothing more of a peer that takes nothing leaves all of them still, once the
// buffers both ways are full: from then on it owes answers the peer does not take, and the time it
// gives such a peer runs.
class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionWatch(std::uint16_t server_port, std::uint16_t peer_port, const Sender* sender = nullptr)
      : thread_([=, this](std::stop_token stop) {
          std::vector<std::size_t> seen;
          while (!stop.stop_requested()) {
            auto now = queues(server_port, peer_port);
            now.push_back(sender ? sender->bytes() : 0);
            if (now != seen) {
              seen = std::move(now);
              std::lock_guard guard(mutex_);
              moves_.push_back(Clock::now());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // The last time the connection was seen to move before `at`.
  Clock::time_point last_moved_before(Clock::time_point at) const {
    std::lock_guard guard(mutex_);
    auto it = std::lower_bound(moves_.begin(), moves_.end(), at);
    return it == moves_.begin() ? Clock::time_point{} : *std::prev(it);
  }

  // The send and receive queues of both ends of the connection (the server's end first); empty
  // where an end is gone.
  static std::vector<std::size_t> queues(std::uint16_t server_port, std::uint16_t peer_port) {
    std::vector<std::size_t> out;
    for (const auto& [local, remote] : {std::pair(server_port, peer_port), std::pair(peer_port, server_port)}) {
      for (const auto& row : connection_rows(local, remote)) {
        out.push_back(row.send_queue);
        out.push_back(row.receive_queue);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  // The connection is there when the watch starts: that counts as its first move, so a watch
  // thread the machine kept waiting past the close still measures from a time no later than the
  // real last move.
  std::vector<Clock::time_point> moves_{Clock::now()};
  std::jthread thread_;
};

// A well-formed client's Reads, one every 20 ms while `go_on` holds: each answered Good. Their
// slowest round trip shows how late the server's one thread runs in this run.
template <class GoOn>
std::chrono::steady_clock::duration served_while(Link& good, GoOn go_on) {
  using Clock = std::chrono::steady_clock;
  Clock::duration slowest{};
  while (go_on()) {
    const auto asked = Clock::now();
    EXPECT_EQ(good.read_state(), StatusCode::Good);
    slowest = std::max(slowest, Clock::now() - asked);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return slowest;
}

// A peer that takes nothing is closed at `at` once its connection has stood still for the
// timeout, and not long after: within a second more, twice the slowest Read a well-formed client
// saw meanwhile (the server looks at the connection a few times a timeout, on its one thread).
inline void expect_closed_in_time(const ConnectionWatch& watch, std::chrono::steady_clock::time_point at,
                                  std::chrono::milliseconds timeout, std::chrono::steady_clock::duration slowest) {
  using namespace std::chrono_literals;
  const auto still = watch.last_moved_before(at);
  const auto allowed = timeout + 1s + 2 * slowest;
  EXPECT_LT(at - still, allowed) << "closed "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(at - still).count()
                                 << " ms after its connection last moved; the slowest Read meanwhile took "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
}

// What the server may hold for the peer, beyond the heap before it sent anything.
struct UnreadBounds {
  std::size_t owed;                  // the server's bound on what a connection owes
  std::chrono::milliseconds timeout;  // the server's time without progress before it closes
  std::size_t most_held;             // the most the heap may grow while the peer sends
};

// A raw peer (receive buffer 4 kB) opens a session, pipelines `count` requests from `make` and
// reads none of the answers. Until it is closed the heap grows by less than `most_held` and a
// well-formed client is answered; the peer is closed not before the timeout, and not long after
// its connection stood still (by the pace of this run: expect_closed_in_time), and what it held
// is freed. The peer has sent all it will long before it is closed: the server looks at what it
// owes without reading.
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
    ConnectionWatch watch(server.port(), raw.peer.local_port(), &sender);
    // However slow the run, the close comes long before this.
    const auto given_up = started + bounds.timeout + 60s;
    const auto slowest = served_while(good, [&] {
      most = std::max(most, growth());
      return !closed.at() && Clock::now() < given_up;
    });
    EXPECT_LT(most, bounds.most_held) << "the server held " << most << " bytes more for a peer that reads nothing";
    const auto at = closed.at();
    ASSERT_TRUE(at) << "a peer that takes none of its answers is never closed (" << sender.sent()
                    << " requests sent, the server held " << most << " bytes more)";
    EXPECT_GE(*at - started, bounds.timeout);
    expect_closed_in_time(watch, *at, bounds.timeout, slowest);
    EXPECT_TRUE(raw.peer.closed_within(5s));
  }
  EXPECT_EQ(good.read_state(), StatusCode::Good);
  EXPECT_LT(growth(), 2 * bounds.owed) << "what the closed connection held is freed";
}

}  // namespace server_test
