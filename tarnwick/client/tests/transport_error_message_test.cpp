// An Error message from the server ends the connection with the status it
// carries, and never with a status that is not Bad.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "fake_server.hpp"
#include "tarnwick/client/transport.hpp"

namespace transport_error_message_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;
using tarnwick_types::StatusCode;

namespace {

fake::Bytes encoded(const auto& message) {
  fake::Bytes out;
  message.encode(out);
  return out;
}

// Acknowledges the Hello, then sends `error` at once.
fake::Server::Script acknowledge_then(fake::Bytes error) {
  return [error](fake::tcp::socket& s) -> asio::awaitable<void> {
    auto hello = co_await fake::read_message(s);
    if (hello.empty()) co_return;
    tarnwick_core::AcknowledgeMessage ack;
    ack.receive_buffer_size = 65535;
    ack.send_buffer_size = 65535;
    co_await fake::send(s, encoded(ack));
    co_await fake::send(s, error);
    co_await fake::until_closed(s);
  };
}

// Runs a transport against the script until it closes; its closing status.
std::optional<StatusCode> close_status(fake::Server::Script script) {
  asio::io_context io;
  std::optional<StatusCode> out;
  {
    fake::Server server(io, std::move(script));
    auto context = std::make_shared<tarnwick_core::SharedEncodingContext>();
    auto secure_channel = std::make_shared<LockedSecureChannel>(
        tarnwick_core::SecureChannel(std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Client, context));
    auto state = std::make_shared<ChannelState>(secure_channel, std::make_shared<SharedNodeId>(), false);
    auto queue = lumvar::async::bounded_queue<OutgoingRequest>(16);
    auto sender = std::move(queue.first);
    asio::co_spawn(io, [&, receiver = std::move(queue.second)]() mutable -> asio::awaitable<void> {
      auto transport = co_await TcpTransport::connect(server.url(), state, std::move(receiver), TransportSettings{}, 2s);
      if (!transport) co_return;
      out = co_await (*transport)->run();
    }, asio::detached);
    for (int i = 0; i < 200 && !out; ++i) io.run_for(10ms);
    server.stop();
  }
  io.run_for(100ms);
  return out;
}

TEST(TransportErrorMessage, EndsWithTheServersStatusAndNeverWithAGoodOne) {
  struct Case {
    const char* name;
    StatusCode sent;
    StatusCode expected;
  };
  const Case cases[] = {
      {"refused certificate", StatusCode::BadSecurityChecksFailed, StatusCode::BadSecurityChecksFailed},
      // A peer that put something else where the code belongs (a channel id).
      {"code that is not Bad", StatusCode(2), StatusCode::BadCommunicationError},
      {"uncertain code", StatusCode::UncertainNoCommunicationLastUsableValue, StatusCode::BadCommunicationError},
  };
  for (const auto& c : cases) {
    auto error = tarnwick_core::ErrorMessage::make(c.sent, tarnwick_types::UAString("refused"));
    auto status = close_status(acknowledge_then(encoded(error)));
    ASSERT_TRUE(status) << c.name << ": the transport did not close";
    EXPECT_EQ(*status, c.expected) << c.name << ": " << status->text();
  }
}

TEST(TransportErrorMessage, LargerThanTheReceiveBufferKeepsTheServersCode) {
  // Far past what the client accepts of an Error message: its code still
  // ends the connection, with the reason cut to what fits.
  auto error = tarnwick_core::ErrorMessage::make(StatusCode::BadSecurityChecksFailed,
                                                 tarnwick_types::UAString(std::string(200000, 'r')));
  auto status = close_status(acknowledge_then(encoded(error)));
  ASSERT_TRUE(status) << "the transport did not close";
  EXPECT_EQ(*status, StatusCode::BadSecurityChecksFailed) << status->text();
}

}  // namespace

}  // namespace transport_error_message_test
