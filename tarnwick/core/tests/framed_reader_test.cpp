// The framed reader over a loopback socket: however the peer's bytes are cut
// into segments, the messages come out whole and in order, a message larger
// than the buffer grows it, the end of the stream follows the last message,
// a wait abandoned by cancellation loses nothing, and a receive tried at once
// for an expected reply changes none of that.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tarnwick/core/framed_reader.hpp"

namespace tarnwick_core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes chunk_bytes(std::uint32_t size, std::uint8_t fill) {
  Bytes b{'M', 'S', 'G', 'F'};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(i == 0 ? 7 : 0);  // channel 7
  while (b.size() < size) b.push_back(fill);
  return b;
}

struct Loopback {
  asio::io_context io;
  asio::ip::tcp::socket peer{io};
  std::optional<FramedReader> reader;

  explicit Loopback(std::size_t capacity) {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acceptor.local_endpoint());
    reader.emplace(acceptor.accept(), TcpCodec(tarnwick_types::DecodingOptions{}, 0), capacity);
  }
};

// The chunks a reader yields until its stream fails, and how it failed.
struct Read {
  std::vector<Bytes> chunks;
  std::optional<ReadFailure::Kind> end;
};

asio::awaitable<void> read_all(FramedReader& reader, Read& out) {
  while (true) {
    auto message = co_await reader.next();
    if (!message) {
      out.end = message.error().kind;
      co_return;
    }
    auto* chunk = std::get_if<MessageChunk>(&*message);
    if (!chunk) co_return;
    out.chunks.emplace_back(chunk->data().begin(), chunk->data().end());
  }
}

// Reads as read_all does, at most `most` chunks, telling the reader before
// every wait that a reply is due; `taken` runs after each chunk.
asio::awaitable<void> read_expecting_replies(FramedReader& reader, Read& out, std::size_t most,
                                             std::function<void()> taken) {
  while (out.chunks.size() < most) {
    reader.expect_reply();
    auto message = co_await reader.next();
    if (!message) {
      out.end = message.error().kind;
      co_return;
    }
    const auto& data = std::get<MessageChunk>(*message).data();
    out.chunks.emplace_back(data.begin(), data.end());
    taken();
  }
}

TEST(FramedReader, MessagesComeOutWholeHoweverTheStreamIsCut) {
  const std::vector<Bytes> sent = {chunk_bytes(40, 1), chunk_bytes(9000, 2), chunk_bytes(100, 3)};
  Bytes stream;
  for (const auto& c : sent) stream.insert(stream.end(), c.begin(), c.end());
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;  // the rest goes in one last piece
  };
  const Case cases[] = {
      {"all at once", {}},
      {"header split", {3, 5}},
      {"one byte at a time at first", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 40}},
      {"the large chunk in pieces", {40, 4000, 4000, 1000}},
      {"two chunks in one piece, the third split", {9040, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback loop(1024);  // the 9000-byte chunk grows the buffer
    Read read;
    bool finished = false;
    asio::co_spawn(loop.io, read_all(*loop.reader, read), [&](std::exception_ptr) { finished = true; });
    std::thread writer([&] {
      std::size_t at = 0;
      for (auto n : c.pieces) {
        asio::write(loop.peer, asio::buffer(stream.data() + at, n));
        at += n;
        std::this_thread::sleep_for(2ms);  // a segment of its own: the reader waits in between
      }
      asio::write(loop.peer, asio::buffer(stream.data() + at, stream.size() - at));
      std::this_thread::sleep_for(2ms);
      loop.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!finished && std::chrono::steady_clock::now() < deadline) loop.io.run_for(20ms);
    writer.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(read.chunks, sent);
    EXPECT_EQ(read.end, ReadFailure::EndOfStream);
  }
}

TEST(FramedReader, ACancelledWaitLosesNoBytes) {
  using namespace asio::experimental::awaitable_operators;
  Loopback loop(1024);
  const Bytes first = chunk_bytes(60, 4);
  // Half a chunk arrives, then the wait for the rest is abandoned.
  asio::write(loop.peer, asio::buffer(first.data(), 30));
  bool timer_won = false;
  Read read;
  bool finished = false;
  asio::co_spawn(
      loop.io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        auto raced = co_await (loop.reader->next() || timer.async_wait(asio::use_awaitable));
        timer_won = raced.index() == 1;  // the reader's wait was cancelled
        // The rest arrives after the abandoned wait; the next wait finds the whole chunk.
        asio::write(loop.peer, asio::buffer(first.data() + 30, first.size() - 30));
        loop.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
        co_await read_all(*loop.reader, read);
      },
      [&](std::exception_ptr) { finished = true; });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!finished && std::chrono::steady_clock::now() < deadline) loop.io.run_for(20ms);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(read.chunks, std::vector<Bytes>{first});
  EXPECT_EQ(read.end, ReadFailure::EndOfStream);
}

TEST(FramedReader, ACloseArrivingWithTheLastBytesEndsTheStream) {
  // The reader already waits when the peer's last chunk and its close both
  // arrive before the wait wakes: one readiness edge covers both, and the end
  // of the stream must still be seen without more data or a deadline.
  Loopback loop(1024);
  const Bytes first = chunk_bytes(60, 5), last = chunk_bytes(70, 6);
  asio::write(loop.peer, asio::buffer(first));
  Read read;
  bool finished = false;
  asio::co_spawn(loop.io, read_all(*loop.reader, read), [&](std::exception_ptr) { finished = true; });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (read.chunks.empty() && std::chrono::steady_clock::now() < deadline) loop.io.run_for(5ms);
  ASSERT_EQ(read.chunks.size(), 1u);
  loop.io.poll();  // the reader is waiting again
  asio::write(loop.peer, asio::buffer(last));
  loop.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!finished && std::chrono::steady_clock::now() < deadline) loop.io.run_for(20ms);
  ASSERT_TRUE(finished);
  EXPECT_EQ(read.chunks, (std::vector<Bytes>{first, last}));
  EXPECT_EQ(read.end, ReadFailure::EndOfStream);
}


TEST(FramedReader, RepliesTakenAtOnceKeepOrderEndAndTheLoopsTurns) {
  // Every wait is told a reply is due. Forty chunks and the close are all in
  // the socket before the reader starts: each receive finds bytes at once, yet
  // the chunks come out whole and in order, the close still ends the stream,
  // and work queued on the loop meanwhile runs before the reader is done.
  Loopback loop(1024);
  std::vector<Bytes> sent;
  for (std::uint8_t i = 0; i < 40; ++i) sent.push_back(chunk_bytes(1000, i));
  for (const auto& c : sent) asio::write(loop.peer, asio::buffer(c));
  loop.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
  Read read;
  std::optional<std::size_t> taken_when_loop_ran;
  bool finished = false;
  asio::co_spawn(
      loop.io,
      read_expecting_replies(*loop.reader, read, sent.size() + 1,
                             [&] {
                               if (read.chunks.size() == 1)
                                 asio::post(loop.io, [&] { taken_when_loop_ran = read.chunks.size(); });
                             }),
      [&](std::exception_ptr) { finished = true; });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!finished && std::chrono::steady_clock::now() < deadline) loop.io.run_for(20ms);
  ASSERT_TRUE(finished);
  EXPECT_EQ(read.chunks, sent);
  EXPECT_EQ(read.end, ReadFailure::EndOfStream);
  ASSERT_TRUE(taken_when_loop_ran);
  EXPECT_LT(*taken_when_loop_ran, sent.size());
}

TEST(FramedReader, AReplyNotThereYetIsWaitedFor) {
  // The receive tried at once finds nothing: the reader waits for the edge as
  // usual, and a reply arriving later, even split, comes out whole.
  Loopback loop(1024);
  const Bytes reply = chunk_bytes(300, 8);
  Read read;
  bool finished = false;
  asio::co_spawn(loop.io, read_expecting_replies(*loop.reader, read, 3, [] {}),
      [&](std::exception_ptr) { finished = true; });
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(20ms);
      asio::write(loop.peer, asio::buffer(reply.data(), 100));
      std::this_thread::sleep_for(5ms);
      asio::write(loop.peer, asio::buffer(reply.data() + 100, reply.size() - 100));
    }
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!finished && std::chrono::steady_clock::now() < deadline) loop.io.run_for(20ms);
  writer.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(read.chunks, (std::vector<Bytes>{reply, reply, reply}));
  EXPECT_FALSE(read.end);
}

TEST(FramedReader, TrickledMessageKeepsTheTimeOfItsFirstByte) {
  // A peer that sends a message a byte at a time must not move the time its
  // message started: the bound on an unfinished message counts from there.
  Loopback loop(1024);
  const Bytes first = chunk_bytes(40, 9), second = chunk_bytes(30, 10);
  Read read;
  bool finished = false;
  asio::co_spawn(loop.io, read_all(*loop.reader, read), [&](std::exception_ptr) { finished = true; });
  // Runs the reader until it has taken every byte sent so far.
  auto taken = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    loop.io.run_for(1ms);
    while (loop.reader->socket().available() > 0 && std::chrono::steady_clock::now() < deadline) {
      loop.io.run_for(1ms);
    }
    EXPECT_EQ(loop.reader->socket().available(), 0u);
  };
  // The first message whole and the first byte of the second in one segment: the second
  // started with that receive.
  Bytes opening = first;
  opening.push_back(second[0]);
  asio::write(loop.peer, asio::buffer(opening));
  taken();
  ASSERT_EQ(read.chunks, std::vector<Bytes>{first});
  const auto started = loop.reader->partial_since();
  ASSERT_TRUE(started);
  for (std::size_t k = 1; k + 1 < second.size(); ++k) {
    std::this_thread::sleep_for(1ms);  // each byte arrives on a later tick of the clock
    asio::write(loop.peer, asio::buffer(&second[k], 1));
    taken();
    ASSERT_EQ(loop.reader->partial_since(), started) << "after byte " << k;
  }
  asio::write(loop.peer, asio::buffer(&second.back(), 1));
  loop.peer.shutdown(asio::ip::tcp::socket::shutdown_send);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!finished && std::chrono::steady_clock::now() < deadline) loop.io.run_for(5ms);
  ASSERT_TRUE(finished);
  EXPECT_EQ(read.chunks, (std::vector<Bytes>{first, second}));
  EXPECT_EQ(loop.reader->last_started(), *started);
  EXPECT_FALSE(loop.reader->partial_since());
}

}  // namespace
}  // namespace tarnwick_core
