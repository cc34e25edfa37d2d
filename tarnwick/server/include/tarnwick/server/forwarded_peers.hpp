#pragma once
// Where the connections that a forwarder of this process relays to the server really come from.
// The server sees the forwarder's own loopback address on each of them, while every rule it keeps
// per peer address (idle channels, sessions never activated, the anonymous share of items) is
// about the client behind it.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <asio/ip/tcp.hpp>

namespace tarnwick_server {

// A forwarder records its outgoing socket's address with its client's before the server can
// accept the connection (bound first, or, with the server on the forwarder's own thread, as soon
// as the connect has given the socket its address). While the socket holds that address nobody
// else can connect from it, so no outside peer can claim a client's address; the record goes
// before the socket is closed. Make it with make_shared.
class ForwardedPeers : public std::enable_shared_from_this<ForwardedPeers> {
 public:
  // One record, removed when released or destroyed.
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
    Record(std::shared_ptr<ForwardedPeers> owner, asio::ip::tcp::endpoint from)
        : owner_(std::move(owner)), from_(from) {}
    std::shared_ptr<ForwardedPeers> owner_;
    asio::ip::tcp::endpoint from_;
  };

  // Bytes of what the server wrote that the forwarder has received and its client not taken yet.
  // The server counts bytes that have left its own socket as taken; through a forwarder its
  // client takes them only as the forwarder passes them on, and the system hands the server the
  // forwarder's progress in steps of tens of kB, over half a minute apart for a slow reader.
  // Called on the server's threads, for as long as the server holds the connection; 0 once the
  // forwarder has let the connection go.
  using Holding = std::function<std::size_t()>;

  // `from`: the local address of the forwarder's socket, whose connection the server has not
  // accepted yet; `client`: the peer it forwards; `holding`: what it holds for the client (none:
  // it holds nothing the server should know of).
  Record record(const asio::ip::tcp::endpoint& from, const asio::ip::tcp::endpoint& client, Holding holding = {});
  // The client behind a connection that comes from `from`; `from` itself when no forwarder
  // recorded it.
  asio::ip::tcp::endpoint client_of(const asio::ip::tcp::endpoint& from) const;
  // What the forwarder of a connection from `from` holds for its client; empty when none said.
  Holding holding_of(const asio::ip::tcp::endpoint& from) const;

 private:
  struct Forwarded {
    asio::ip::tcp::endpoint client;
    Holding holding;
  };
  mutable std::mutex mutex_;
  std::map<asio::ip::tcp::endpoint, Forwarded> clients_;
};

}  // namespace tarnwick_server
