#pragma once
// Where the connections that a forwarder of this process relays to the server really come from.
// The server sees the forwarder's own loopback address on each of them, while every rule it keeps
// per peer address (idle channels, sessions never activated, the anonymous share of items) is
// about the client behind it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/ip/tcp.hpp>

namespace tarnwick_server {

// A forwarder records its outgoing connection, both its ends, with its client's address before
// the server can accept it (bound first, or, with the server on the forwarder's own thread, as
// soon as the connect has given the socket its address). A record names the whole connection,
// never one end alone: the system gives the same local port to connections to different
// destinations at once, so a port of the forwarder's is also some direct client's of the same
// host, and only the pair of ends is one connection. While the connection is open no other has
// both its ends, so no outside peer can claim a client's address.
//
// The forwarder's client may leave before the server has accepted the connection, and the
// forwarder then resets it. A record let go before the server asked for it stays, marked gone,
// until the server asks, another connection takes both its ends, or a few seconds pass: the
// server, accepting such a connection late, learns that its client has gone and closes it, rather
// than take it for a client of the forwarder's own host. Make it with make_shared.
class ForwardedPeers : public std::enable_shared_from_this<ForwardedPeers> {
 public:
  using Endpoint = asio::ip::tcp::endpoint;

  // One record, let go when released or destroyed.
  class Record {
   public:
    Record() = default;
    Record(Record&& other) noexcept;
    Record& operator=(Record&& other) noexcept;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record() { release(); }
    void release();

   private:
    friend class ForwardedPeers;
    Record(std::shared_ptr<ForwardedPeers> owner, std::pair<Endpoint, Endpoint> connection, std::uint64_t id)
        : owner_(std::move(owner)), connection_(std::move(connection)), id_(id) {}
    std::shared_ptr<ForwardedPeers> owner_;
    std::pair<Endpoint, Endpoint> connection_;
    std::uint64_t id_ = 0;
  };

  // Bytes of what the server wrote that the forwarder has received and its client not taken yet.
  // The server counts bytes that have left its own socket as taken; through a forwarder its
  // client takes them only as the forwarder passes them on, and the system hands the server the
  // forwarder's progress in steps of tens of kB, over half a minute apart for a slow reader.
  // Called on the server's threads, for as long as the server holds the connection; 0 once the
  // forwarder has let the connection go.
  using Holding = std::function<std::size_t()>;

  // `from`: the local address of the forwarder's socket, `to`: where it connects, a connection
  // the server has not accepted yet; `client`: the peer it forwards; `holding`: what it holds
  // for the client (none: it holds nothing the server should know of).
  Record record(const Endpoint& from, const Endpoint& to, const Endpoint& client, Holding holding = {});
  // The client behind the connection from `from` to `to` (the accepting side's remote and local
  // ends); `from` itself when no forwarder recorded it; none when its forwarder let it go before
  // this was asked (the client has gone, the connection is to be closed unserved). An IPv4
  // address the system shows mapped into IPv6 is the IPv4 one. Asked once, by whoever accepts.
  std::optional<Endpoint> client_of(const Endpoint& from, const Endpoint& to) const;
  // What the forwarder of that connection holds for its client; empty when none said.
  Holding holding_of(const Endpoint& from, const Endpoint& to) const;

 private:
  using Clock = std::chrono::steady_clock;
  using Connection = std::pair<Endpoint, Endpoint>;
  struct Forwarded {
    Endpoint client;
    Holding holding;
    std::uint64_t id = 0;
    bool asked = false;  // the server has accepted it
    bool gone = false;   // the forwarder has let it go
  };
  static Connection connection(const Endpoint& from, const Endpoint& to);
  void release(const Connection& connection, std::uint64_t id);
  void forget_gone(Clock::time_point now);

  mutable std::mutex mutex_;
  mutable std::map<Connection, Forwarded> clients_;
  // Records let go before the server asked, oldest first.
  std::deque<std::pair<Clock::time_point, std::pair<Connection, std::uint64_t>>> gone_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tarnwick_server
