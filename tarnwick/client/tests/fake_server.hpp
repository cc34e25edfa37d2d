/*
 * Accepts loopback connections and hands each socket to a coroutine supplied by the test, with
 * helpers that read, send and wait on raw bytes. Constructing a Server binds the port and queues
 * the accept loop, but nothing is accepted until the io_context runs. The Server and its
 * coroutines share one State, so a script still running keeps it alive after the Server is gone.
 * Socket errors in the helpers become an empty result or a plain return, not an exception.
 */
#pragma once
// A scripted UA TCP server on 127.0.0.1 for fault tests: each accepted
// connection runs the script, which reads and writes raw bytes as the fault
// under test requires. Runs on the test's io_context, beside the client.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace fake {

// A folder of the test's own (the client's certificates), removed with it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/lumvar-client-test-XXXXXX";
    // mkdtemp creates the folder and writes its name over the X's, so the template has to be a
    // writable array.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing from the destructor.
    std::filesystem::remove_all(path, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Needs four readable bytes at p; the casts come before the shifts so that a high top byte does
// not shift into the sign bit of an int.
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// One whole UA TCP message (header included); empty when the peer closed.
inline asio::awaitable<Bytes> read_message(tcp::socket& s) {
  using asio::experimental::as_tuple;
  Bytes header(8);
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(header), as_tuple(asio::use_awaitable));
  if (ec) co_return Bytes{};
  std::uint32_t size = le32(header.data() + 4);
  // The size includes the header, so a value below 8 would make size - 8 wrap around; the upper
  // bound of 16 MiB limits the allocation.
  if (size < 8 || size > (1u << 24)) co_return Bytes{};
  Bytes out = header;
  out.resize(size);
  auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(out.data() + 8, size - 8), as_tuple(asio::use_awaitable));
  if (ec2) co_return Bytes{};
  co_return out;
}

// Taking the bytes by value keeps them in the coroutine's frame until the write ends.
inline asio::awaitable<void> send(tcp::socket& s, Bytes bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
}

// Waits until the client closes the connection.
inline asio::awaitable<void> until_closed(tcp::socket& s) {
  std::uint8_t sink[256];
  while (true) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

class Server {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

  Server(asio::io_context& io, Script script)
      : state_(std::make_shared<State>(io, std::move(script))) {
    asio::co_spawn(io, accept_loop(state_), asio::detached);
  }
  ~Server() { stop(); }

  // Closing the acceptor fails the pending accept, which ends accept_loop; connections already
  // accepted go on. A second call, as from the destructor, does no harm.
  void stop() {
    std::error_code ec;
    state_->acceptor.close(ec);
  }
  std::uint16_t port() const { return state_->port; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port()) + "/fake"; }
  int accepted() const { return state_->accepted; }
  const std::vector<Bytes>& first_messages() const { return state_->first_messages; }

 private:
  struct State {
    State(asio::io_context& io, Script s)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script(std::move(s)) {
      // Port 0 in the bind lets the system pick a free port, which is read back here.
      port = acceptor.local_endpoint().port();
    }
    tcp::acceptor acceptor;
    Script script;
    std::uint16_t port = 0;
    int accepted = 0;
    std::vector<Bytes> first_messages;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    while (true) {
      auto [ec, socket] = co_await state->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++state->accepted;
      // Each connection gets its own coroutine, so a waiting script does not hold up the next
      // accept.
      asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket) {
    // The socket belongs to this frame, so the connection closes once the script returns.
    co_await state->script(socket);
  }

  std::shared_ptr<State> state_;
};

}  // namespace fake

