// A TCP relay on 127.0.0.1 that forwards whole UA TCP chunks, so a test can
// look at or rewrite each chunk, and choose the backend of every connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace interop {

inline std::uint32_t le_u32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

// Bounded: gives up after 30 s without data.
inline bool read_full(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) <= 0) return false;
    auto got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

inline bool write_full(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Where a relay listens: by default a free port of 127.0.0.1. Another loopback address on the
// server's own port relays a secured channel untouched (the server takes the endpoint URL's port
// for its own, and the chunks cannot be rewritten).
struct RelayListen {
  const char* address = "127.0.0.1";
  std::uint16_t port = 0;
};

class FramedRelay {
 public:
  // `backend`: the port the n-th accepted connection (from 0) goes to.
  // `hook`: sees (and may rewrite in place) every chunk; runs on the pump's thread.
  using Backend = std::function<std::uint16_t(int)>;
  using Hook = std::function<void(std::vector<std::uint8_t>& chunk, bool from_server)>;
  // The same, told which accepted connection (from 0) the chunk travels on.
  using StreamHook = std::function<void(int connection, std::vector<std::uint8_t>& chunk, bool from_server)>;

  using Listen = RelayListen;

  FramedRelay(Backend backend, Hook hook, Listen at = {})
      : FramedRelay(std::move(backend), hook ? StreamHook([hook = std::move(hook)](int, std::vector<std::uint8_t>& chunk,
                                                                                   bool from_server) {
          hook(chunk, from_server);
        })
                                             : StreamHook(), at) {}
  FramedRelay(Backend backend, StreamHook hook, Listen at = {}) : backend_(std::move(backend)), hook_(std::move(hook)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, at.address, &a.sin_addr);
    a.sin_port = htons(at.port);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FramedRelay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  FramedRelay(const FramedRelay&) = delete;
  FramedRelay& operator=(const FramedRelay&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return accepted_.load(); }

  // A client that closed its socket may return before the relay has read what
  // it wrote last; this waits until every accepted connection's client side has
  // ended, so each chunk the client sent has been through the hook.
  bool wait_until_clients_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [this] { return clients_ended_ == pumps_.size() / 2; });
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int index = accepted_++;
      a.sin_port = htons(backend_(index));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server, index] { forward(client, server, false, index); });
      pumps_.emplace_back([this, client, server, index] { forward(server, client, true, index); });
    }
  }

  void forward(int from, int to, bool from_server, int index) {
    std::vector<std::uint8_t> chunk;
    while (!stop_) {
      std::uint8_t header[8];
      if (!read_full(from, header, 8)) break;
      auto size = le_u32(header + 4);
      if (size < 8 || size > (1u << 24)) break;
      chunk.assign(header, header + 8);
      chunk.resize(size);
      if (!read_full(from, chunk.data() + 8, size - 8)) break;
      if (hook_) hook_(index, chunk, from_server);
      if (!write_full(to, chunk.data(), chunk.size())) break;
    }
    ::shutdown(to, SHUT_RDWR);
    if (!from_server) {
      std::lock_guard lock(mutex_);
      ++clients_ended_;
      ended_.notify_all();
    }
  }

  Backend backend_;
  StreamHook hook_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
  std::condition_variable ended_;
  std::size_t clients_ended_ = 0;
};

// Replaces every `from` text in the chunk with `to` of the same length.
inline void replace_in_chunk(std::vector<std::uint8_t>& chunk, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) return;
  auto it = chunk.begin();
  while ((it = std::search(it, chunk.end(), from.begin(), from.end())) != chunk.end()) {
    std::copy(to.begin(), to.end(), it);
  }
}

// A relay to a server on this host whose chunks name the relay's port where they named the
// server's, and back: the endpoint URLs the server hands out lead to the relay, so a session made
// through it stays on it. `hook` sees each chunk first (and may spoil or hold it). Port texts of
// different lengths cannot be swapped in place: `rewrites()` says whether they can.
class PortRelay {
 public:
  PortRelay(FramedRelay::Backend backend, std::uint16_t server_port, FramedRelay::Hook hook = {})
      : server_(port_text(server_port)),
        relay_(std::move(backend), [this, hook = std::move(hook)](std::vector<std::uint8_t>& chunk, bool from_server) {
          if (hook) hook(chunk, from_server);
          if (from_server) {
            replace_in_chunk(chunk, server_, relay_text_);
          } else {
            replace_in_chunk(chunk, relay_text_, server_);
          }
        }) {
    relay_text_ = port_text(relay_.port());
  }
  std::uint16_t port() const { return relay_.port(); }
  std::string url() const { return "opc.tcp://127.0.0.1" + relay_text_; }
  bool rewrites() const { return relay_text_.size() == server_.size(); }

 private:
  static std::string port_text(std::uint16_t port) { return ":" + std::to_string(port) + "/"; }
  std::string server_;
  std::string relay_text_;  // set before any client can connect
  FramedRelay relay_;
};

}  // namespace interop
