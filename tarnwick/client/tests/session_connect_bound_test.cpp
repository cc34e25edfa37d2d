// The connect timeout bounds the whole opening of a session's connection,
// Hello and the first OpenSecureChannel together, whatever the request
// timeout; the failure names the step the server did not answer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "fake_server.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/client/session.hpp"

namespace session_connect_bound_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;
using tarnwick_types::StatusCode;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Reads what the client sends; answers Hello when `ack` is set, nothing else.
fake::Server::Script answer_only_hello(bool ack) {
  return [ack](fake::tcp::socket& s) -> asio::awaitable<void> {
    while (true) {
      auto m = co_await fake::read_message(s);
      if (m.empty()) co_return;
      if (ack && std::string(m.begin(), m.begin() + 3) == "HEL") {
        tarnwick_core::AcknowledgeMessage a;
        a.receive_buffer_size = 65535;
        a.send_buffer_size = 65535;
        fake::Bytes out;
        a.encode(out);
        co_await fake::send(s, out);
      }
    }
  };
}

struct Outcome {
  std::optional<StatusCode> status;  // the loop's end
  std::string failure;               // the logged reason of the failed attempt
  Clock::duration elapsed{};
};

Outcome connect_against(fake::Server::Script script, Duration connect_timeout) {
  char tmpl[] = "/tmp/lumvar-client-bound-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  ClientConfig config;
  config.application_name = "OPC Lumvar";
  config.application_uri = "urn:lumvar:client";
  config.pki_dir = dir / "pki";
  config.connect_timeout = connect_timeout;  // the request timeout keeps its 60 s default
  config.session_retry_limit = 0;
  Outcome out;
  auto client = Client::create(config);
  EXPECT_TRUE(client);
  if (!client) return out;

  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Warn));
  const int sink = lumvar::log::add_sink([&](const lumvar::log::Event& e, std::string_view) {
    std::string_view m = e.message;
    if (m.starts_with("Failed to connect to server: ")) out.failure = std::string(m);
  });
  asio::io_context io;
  {
    fake::Server server(io, std::move(script));
    tarnwick_types::EndpointDescription endpoint;
    endpoint.endpoint_url = tarnwick_types::UAString(server.url());
    endpoint.security_policy_uri = tarnwick_types::UAString("http://opcfoundation.org/UA/SecurityPolicy#None");
    endpoint.security_mode = tarnwick_types::MessageSecurityMode::None;
    auto session = Session::create(*client, endpoint, identity::Anonymous{});
    const auto start = Clock::now();
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto ended = co_await session->event_loop().run([](const SessionEvent&) {});
          out.elapsed = Clock::now() - start;
          out.status = ended ? StatusCode::Good : ended.error();
          finished = true;
        },
        asio::detached);
    // Well short of the request timeout: a connect that waits for that fails here.
    const auto deadline = Clock::now() + 5s;
    while (!finished && Clock::now() < deadline) io.run_one_for(100ms);
    session->stop();
    server.stop();
    io.run_for(200ms);
  }
  lumvar::log::remove_sink(sink);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

TEST(SessionConnectBound, ConnectTimeoutBoundsHelloAndOpenSecureChannelTogether) {
  struct Case {
    const char* name;
    bool answers_hello;
    const char* step;
  };
  const Case cases[] = {
      {"accepts and never answers", false, "did not answer Hello within 400 ms"},
      {"answers Hello only", true, "did not answer OpenSecureChannel within the 400 ms connect timeout"},
  };
  for (const auto& c : cases) {
    auto out = connect_against(answer_only_hello(c.answers_hello), 400ms);
    ASSERT_TRUE(out.status) << c.name << ": still connecting after 5 s";
    EXPECT_EQ(*out.status, StatusCode::BadTimeout) << c.name << ": " << out.status->text();
    EXPECT_GE(out.elapsed, 400ms) << c.name;
    EXPECT_LT(out.elapsed, 2s) << c.name;
    EXPECT_NE(out.failure.find(c.step), std::string::npos) << c.name << ": " << out.failure;
  }
}

}  // namespace

}  // namespace session_connect_bound_test
