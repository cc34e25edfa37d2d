// Faults of a server during the connection's opening, against a scripted
// server on loopback: every one ends with its status, in bounded time.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "fake_server.hpp"
#include "tarnwick/client/hello.hpp"

namespace connection_fault_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;
using tarnwick_types::StatusCode;
using Clock = std::chrono::steady_clock;

namespace {

// The receive size comes before the send size, and swapped arguments would still compile.
fake::Bytes ack_bytes(std::uint32_t version, std::uint32_t recv, std::uint32_t send, std::uint32_t max_msg,
                      std::uint32_t max_chunks) {
  tarnwick_core::AcknowledgeMessage ack;
  ack.protocol_version = version;
  ack.receive_buffer_size = recv;
  ack.send_buffer_size = send;
  ack.max_message_size = max_msg;
  ack.max_chunk_count = max_chunks;
  fake::Bytes out;
  ack.encode(out);
  return out;
}

// Reads the Hello, then answers with `reply` (nothing when empty) and either
// closes or waits for the client to go.
fake::Server::Script answer_hello(fake::Bytes reply, bool close_after) {
  // The captures live in the lambda object, not in the coroutine's frame, so whoever holds the
  // script must keep it alive while the coroutine runs.
  return [reply, close_after](fake::tcp::socket& s) -> asio::awaitable<void> {
    auto hello = co_await fake::read_message(s);
    if (hello.empty()) co_return;
    // An empty reply combined with close_after false makes a server that stays silent.
    if (!reply.empty()) co_await fake::send(s, reply);
    if (close_after) {
      std::error_code ec;
      s.close(ec);
      co_return;
    }
    // Returning here would drop the socket, and the client would see a close instead of the fault
    // under test.
    co_await fake::until_closed(s);
  };
}

// An empty result means the attempt never completed; otherwise it holds the connection or the
// error.
struct Outcome {
  std::optional<std::expected<OpenedConnection, tarnwick_types::Error>> result;
  Clock::duration elapsed{};
};

// Runs one opening attempt to its end on an io_context of its own, so the caller can treat it as a
// blocking call.
Outcome open_against(fake::Server::Script script, Duration timeout = 2s, TransportSettings settings = {}) {
  asio::io_context io;
  Outcome out;
  {
    // The constructor already binds the port, so url() is usable before io runs.
    fake::Server server(io, std::move(script));
    auto start = Clock::now();
    asio::co_spawn(io, open_connection(server.url(), settings, tarnwick_types::DecodingOptions{}, timeout),
                   [&](std::exception_ptr e, std::expected<OpenedConnection, tarnwick_types::Error> r) {
                     if (e) std::rethrow_exception(e);
                     // Taken in the completion handler, so the teardown below does not count.
                     out.elapsed = Clock::now() - start;
                     out.result.emplace(std::move(r));
                   });
    // Each call waits at most 10 s for a handler; if none runs it returns 0 and the loop ends with
    // no result, which the tests report as a failure instead of hanging.
    while (!out.result && io.run_one_for(10s)) {
    }
    // Closing the client's socket lets the script see the end and finish.
    if (out.result && *out.result) (*out.result)->reader.reset();
    server.stop();
  }
  // Gives the script and the accept loop a chance to finish after their sockets close; it returns
  // sooner than 1 s once no work is left.
  io.run_for(1s);
  return out;
}

TEST(ConnectionFaults, ServerThatNeverAnswersHelloFailsWithinTheTimeout) {
  auto out = open_against(answer_hello({}, false), 200ms);
  ASSERT_TRUE(out.result);
  ASSERT_FALSE(*out.result);
  EXPECT_EQ(out.result->error().status, StatusCode::BadTimeout);
  // The lower bound shows that the timer ended the attempt, not an earlier error.
  EXPECT_GE(out.elapsed, 200ms);
  EXPECT_LT(out.elapsed, 2s);
}

TEST(ConnectionFaults, AnswersOtherThanAnAcknowledge) {
  tarnwick_core::ErrorMessage err =
      tarnwick_core::ErrorMessage::make(StatusCode::BadTcpServerTooBusy, tarnwick_types::UAString("too busy"));
  fake::Bytes err_bytes;
  err.encode(err_bytes);
  // A header announcing far more than a connection message may hold.
  fake::Bytes huge{'A', 'C', 'K', 'F', 0x00, 0x00, 0x00, 0x10};

  struct Case {
    const char* name;
    fake::Server::Script script;
    StatusCode status;
    const char* context_part;
  };
  // The size bytes of the huge header read little-endian as 0x10000000, or 268435456 bytes; only
  // the header is sent, so the client has to refuse without waiting for a body. In the tiny
  // buffers case 8191 is one below the minimum, and one short side is enough to fail.
  const Case cases[] = {
      // The server's refusal keeps its own code.
      {"error message", answer_hello(err_bytes, false), StatusCode::BadTcpServerTooBusy, "too busy"},
      {"closed after hello", answer_hello({}, true), StatusCode::BadConnectionClosed, "end of stream"},
      {"oversized announcement", answer_hello(huge, false), StatusCode::BadConnectionClosed, "BadTcpMessageTooLarge"},
      {"newer protocol", answer_hello(ack_bytes(1, 65535, 65535, 0, 0), false), StatusCode::BadProtocolVersionUnsupported,
       "Server returned protocol_version 1, higher than client's 0"},
      {"tiny buffers", answer_hello(ack_bytes(0, 65535, 8191, 0, 0), false), StatusCode::BadTcpInternalError,
       "ACK buffer sizes (send=8191, recv=65535) below minimum chunk size 8192"},
  };
  for (const auto& c : cases) {
    auto out = open_against(c.script);
    ASSERT_TRUE(out.result) << c.name;
    ASSERT_FALSE(*out.result) << c.name;
    EXPECT_EQ(out.result->error().status, c.status) << c.name;
    // Looks for a part of the context, so text around it may change.
    EXPECT_NE(out.result->error().context.find(c.context_part), std::string::npos)
        << c.name << ": " << out.result->error().context;
  }
}

TEST(ConnectionFaults, AcknowledgeLowersTheSendLimits) {
  // Filled by the script through its reference capture, and read after open_against has returned.
  fake::Bytes hello_seen;
  auto script = [&](fake::tcp::socket& s) -> asio::awaitable<void> {
    hello_seen = co_await fake::read_message(s);
    // The server's receive size of 8192 is what bounds the client's sending, so it replaces the
    // client's 65535; the message limit likewise drops from 16777216 to 4194304.
    co_await fake::send(s, ack_bytes(0, 8192, 65535, 4194304, 0));
    co_await fake::until_closed(s);
  };
  auto out = open_against(script);
  ASSERT_TRUE(out.result && *out.result) << (out.result ? out.result->error().context : "none");
  const auto& limits = (*out.result)->limits;
  EXPECT_EQ(limits.send_buffer_size, 8192u);
  EXPECT_EQ(limits.max_message_size, 4194304u);
  EXPECT_EQ(limits.max_chunk_count, 256u);  // the server's 0 leaves the client's own

  // The Hello as sent: 32 bytes plus the URL, then the client's limits.
  ASSERT_GE(hello_seen.size(), 32u);
  // The URL starts after the 8 header bytes, five 4-byte numbers and the 4-byte length of the
  // string: 8 + 20 + 4 = 32.
  std::string url(hello_seen.begin() + 32, hello_seen.end());
  // The size field counts the whole message, header included.
  EXPECT_EQ(fake::le32(hello_seen.data() + 4), 32 + url.size());
  EXPECT_EQ(fake::le32(hello_seen.data() + 8), 0u);        // protocol version
  EXPECT_EQ(fake::le32(hello_seen.data() + 12), 65535u);   // receive buffer
  EXPECT_EQ(fake::le32(hello_seen.data() + 16), 65535u);   // send buffer
  EXPECT_EQ(fake::le32(hello_seen.data() + 20), 16777216u);
  EXPECT_EQ(fake::le32(hello_seen.data() + 24), 256u);
  EXPECT_TRUE(url.ends_with("/fake")) << url;

  // Calls the revision directly, without a server, for cases the exchange above does not reach.
  TransportSettings unlimited;
  unlimited.max_chunk_count = 0;
  tarnwick_core::AcknowledgeMessage ack;
  ack.receive_buffer_size = 1000000;
  ack.max_chunk_count = 10;
  auto revised = revise_send_limits(unlimited, ack);
  EXPECT_EQ(revised.max_chunk_count, 0u);  // a client without a limit keeps none
  // The server's 1000000 does not raise the client's own size.
  EXPECT_EQ(revised.send_buffer_size, 65535u);
}

}  // namespace

}  // namespace connection_fault_test
