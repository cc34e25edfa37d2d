#pragma once
// A blocking loopback client that speaks raw UA TCP bytes, for the tests of
// what the server does with broken, hostile or slow peers. Every read is bounded.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "tarnwick/core/tcp_types.hpp"

namespace server_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hello_bytes(const std::string& url, std::uint32_t version = 0, std::uint32_t receive = 65536,
                         std::uint32_t send = 65536, std::uint32_t max_message = 0, std::uint32_t max_chunks = 0) {
  Bytes out;
  tarnwick_core::HelloMessage::make(tarnwick_types::UAString(url), version, receive, send, max_message, max_chunks)
      .encode(out);
  return out;
}

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    std::error_code ec;
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  bool send(const Bytes& bytes) {
    std::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

  // Bytes that arrive within `limit`, until `want` bytes or the end of the stream.
  Bytes receive(std::size_t want, std::chrono::milliseconds limit) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buffer[4096];
      std::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buffer, std::min(sizeof buffer, want - out.size())), ec);
      if (ec) {
        ended_ = true;
        break;
      }
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  // The next whole message's bytes (header first), within `limit`.
  Bytes message(std::chrono::milliseconds limit) {
    auto header = receive(8, limit);
    if (header.size() < 8) return header;
    std::uint32_t size = header[4] | (header[5] << 8) | (header[6] << 16) | (static_cast<std::uint32_t>(header[7]) << 24);
    if (size < 8 || size > (1u << 24)) return header;
    auto rest = receive(size - 8, limit);
    header.insert(header.end(), rest.begin(), rest.end());
    return header;
  }

  // The ERR message that must come next, decoded.
  std::optional<tarnwick_core::ErrorMessage> error(std::chrono::milliseconds limit) {
    auto bytes = message(limit);
    if (bytes.size() < 16 || bytes[0] != 'E' || bytes[1] != 'R' || bytes[2] != 'R') return std::nullopt;
    tarnwick_types::BinaryReader r(bytes);
    auto err = tarnwick_core::ErrorMessage::decode(r, tarnwick_types::DecodingOptions{});
    if (!err) return std::nullopt;
    return *err;
  }

  // True once the server closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) receive(1 << 20, std::chrono::milliseconds(50));
    return ended_;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace server_test
