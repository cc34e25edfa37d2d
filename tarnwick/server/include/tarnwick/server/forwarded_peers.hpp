#pragma once
// Where the connections that a forwarder of this process relays to the server really come from.
// The server sees the forwarder's own loopback address on each of them, while every rule it keeps
// per peer address (idle channels, sessions never activated, the anonymous share of items) is
// about the client behind it.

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

  // `from`: the local address of the forwarder's socket, whose connection the server has not
  // accepted yet; `client`: the peer it forwards.
  Record record(const asio::ip::tcp::endpoint& from, const asio::ip::tcp::endpoint& client);
  // The client behind a connection that comes from `from`; `from` itself when no forwarder
  // recorded it.
  asio::ip::tcp::endpoint client_of(const asio::ip::tcp::endpoint& from) const;

 private:
  mutable std::mutex mutex_;
  std::map<asio::ip::tcp::endpoint, asio::ip::tcp::endpoint> clients_;
};

}  // namespace tarnwick_server
