// Closing a session against a scripted server: whatever the answer to
// CloseSession (success, a Bad service result, a ServiceFault, no answer at
// all), the caller gets it, the channel is closed after it, and no request of
// the session reaches the server once CloseSession has gone out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "fake_responder.hpp"
#include "lumvar/async/task.hpp"
#include "tarnwick/client/session.hpp"

namespace session_close_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;
using tarnwick_types::StatusCode;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using fake::TempDir;

// Drop sends nothing but leaves the connection open, so only the client's own request timeout can
// end its wait.
enum class CloseAnswer { Good, BadResult, Fault, Drop };

// Matched against the type id of each MSG; a request with an id not listed here gets no answer.
constexpr std::uint32_t kCreateSession = 461;
constexpr std::uint32_t kActivateSession = 467;
constexpr std::uint32_t kCloseSession = 473;
constexpr std::uint32_t kRead = 631;

// What the server saw after CloseSession.
struct Seen {
  // Set when CloseSession arrives, whatever the answer will be; after_close is filled only from
  // the next message on.
  bool close_session = false;
  std::vector<std::string> after_close;  // message kinds and service type ids
};

fake::Server::Script server(CloseAnswer answer, Seen& seen) {
  return [answer, &seen](fake::tcp::socket& s) -> asio::awaitable<void> {
    fake::Responder responder;
    while (true) {
      auto m = co_await fake::read_message(s);
      // Has to come before the kind is taken, which reads the first three bytes of the message.
      if (m.empty()) co_return;
      std::string kind(m.begin(), m.begin() + 3);
      // Recording comes before the dispatch below, so CloseSession, which sets the flag there, is
      // not listed itself, while the CLO that ends the script is.
      if (seen.close_session) {
        seen.after_close.push_back(kind == "MSG" ? "MSG " + std::to_string(fake::service_type_id(m)) : kind);
      }
      if (kind == "HEL") {
        co_await fake::send(s, fake::acknowledge());
      } else if (kind == "OPN") {
        co_await fake::send(s, responder.open_secure_channel_response(responder.inspect(m).request_id));
      } else if (kind == "CLO") {
        co_return;
      } else if (kind == "MSG") {
        // Answers carry the id of the request they belong to; the client matches them by it, as a
        // Read and the close can be out together.
        auto id = responder.inspect(m).request_id;
        switch (fake::service_type_id(m)) {
          case kCreateSession: {
            tarnwick_types::CreateSessionResponse r;
            r.response_header.timestamp = tarnwick_types::DateTime::now();
            r.session_id = tarnwick_types::NodeId(1, 42u);
            r.authentication_token = tarnwick_types::NodeId(1, 4242u);
            r.revised_session_timeout = 60000;
            co_await fake::send(s, responder.encode(id, tarnwick_core::ResponseMessage(std::move(r))));
            break;
          }
          case kActivateSession: {
            tarnwick_types::ActivateSessionResponse r;
            r.response_header.timestamp = tarnwick_types::DateTime::now();
            co_await fake::send(s, responder.encode(id, tarnwick_core::ResponseMessage(std::move(r))));
            break;
          }
          case kRead: {
            tarnwick_types::ReadResponse r;
            r.results = std::vector<tarnwick_types::DataValue>{tarnwick_types::DataValue(tarnwick_types::Variant(1.0))};
            co_await fake::send(s, responder.encode(id, tarnwick_core::ResponseMessage(std::move(r))));
            break;
          }
          case kCloseSession: {
            seen.close_session = true;
            // The two failures use different statuses, so the test can tell a ServiceFault from a
            // CloseSessionResponse with a Bad service result.
            if (answer == CloseAnswer::Fault) {
              co_await fake::send(s, responder.service_fault(id, StatusCode::BadSessionIdInvalid));
            } else if (answer != CloseAnswer::Drop) {
              tarnwick_types::CloseSessionResponse r;
              if (answer == CloseAnswer::BadResult) r.response_header.service_result = StatusCode::BadSessionClosed;
              co_await fake::send(s, responder.encode(id, tarnwick_core::ResponseMessage(std::move(r))));
            }
            break;
          }
          default:
            break;
        }
      }
    }
  };
}

// closed stays empty when the close did not finish in time. The reads are listed by when their
// reply came, so a Read sent before the close can be among them.
struct Outcome {
  std::optional<std::expected<void, Error>> closed;
  std::vector<Reply> reads_while_closing;
};

// Connects a session, keeps Reads going while it closes, and returns what
// the close gave.
Outcome close_against(CloseAnswer answer, Seen& seen, Duration request_timeout = 2s) {
  TempDir dir;
  ClientConfig config;
  config.application_name = "OPC Lumvar";
  config.application_uri = "urn:lumvar:client";
  config.pki_dir = dir.path / "pki";
  config.request_timeout = request_timeout;
  // An hour, so that no keep-alive mixes with the messages the server records.
  config.keep_alive_interval = 3600s;
  config.session_retry_limit = 0;
  auto client = Client::create(config);
  EXPECT_TRUE(client);
  Outcome out;
  if (!client) return out;

  asio::io_context io;
  bool finished = false;
  {
    fake::Server fake_server(io, server(answer, seen));
    tarnwick_types::EndpointDescription endpoint;
    endpoint.endpoint_url = tarnwick_types::UAString(fake_server.url());
    endpoint.security_policy_uri = tarnwick_types::UAString("http://opcfoundation.org/UA/SecurityPolicy#None");
    endpoint.security_mode = tarnwick_types::MessageSecurityMode::None;
    tarnwick_types::UserTokenPolicy anonymous;
    anonymous.policy_id = tarnwick_types::UAString("anonymous");
    anonymous.token_type = tarnwick_types::UserTokenType::Anonymous;
    // The endpoint is made by hand, so it has to offer the anonymous token that the session below
    // logs in with.
    endpoint.user_identity_tokens = std::vector<tarnwick_types::UserTokenPolicy>{anonymous};
    auto session = Session::create(*client, endpoint, identity::Anonymous{});

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      bool closing = false;
      auto reader = [&]() -> asio::awaitable<void> {
        // Reads one after the other until the close is done.
        while (!out.closed) {
          tarnwick_types::ReadRequest request;
          request.request_header = session->make_request_header();
          request.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
              tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(1, 1000u))};
          RequestMessage message(std::move(request));
          auto reply = co_await session->send(std::move(message));
          if (closing) out.reads_while_closing.push_back(std::move(reply));
          // Refused Reads need not wait for the network, so the cap keeps this loop from spinning
          // until the close is done.
          if (out.reads_while_closing.size() >= 3) break;
        }
      };
      auto script = [&]() -> asio::awaitable<void> {
        auto link = session->watch_state();
        // Reads and close both need an open session; the event loop running alongside brings it
        // up.
        co_await link.wait_for([](SessionLinkState s) { return s == SessionLinkState::Connected; });
        auto reads = lumvar::async::spawn_task(co_await asio::this_coro::executor, reader());
        // Gives the Reads time to get going, so the close starts with traffic under way.
        asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
        co_await pause.async_wait(asio::use_awaitable);
        // Raised before the close begins, so the reply to a Read already out is recorded too.
        closing = true;
        out.closed = co_await session->close_session(true, true);
        // The reader uses locals of this coroutine by reference, so it must end before they go;
        // setting out.closed has just made its loop condition false.
        co_await reads.join();
      };
      // Whichever side ends first cancels the other: the script finishing stops the loop, and a
      // loop that ends early keeps the script from waiting forever.
      co_await (session->event_loop().run([](const SessionEvent&) {}) || script());
      finished = true;
    }, asio::detached);

    auto deadline = Clock::now() + 10s;
    while (!finished && Clock::now() < deadline) io.run_one_for(100ms);
    // Stopped while still in scope; the run after the block lets handlers that were cut off finish
    // while io and the client still exist.
    fake_server.stop();
  }
  io.run_for(200ms);
  return out;
}

TEST(SessionClose, CallerGetsTheAnswerAndTheChannelClosesAfterIt) {
  struct Case {
    const char* name;
    CloseAnswer answer;
    std::optional<StatusCode> failure;  // empty: success
  };
  const Case cases[] = {
      {"success", CloseAnswer::Good, std::nullopt},
      {"bad service result", CloseAnswer::BadResult, StatusCode::BadSessionClosed},
      {"service fault", CloseAnswer::Fault, StatusCode::BadSessionIdInvalid},
      {"no answer", CloseAnswer::Drop, StatusCode::BadTimeout},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto out = close_against(c.answer, seen, 500ms);
    // Two layers: the optional says whether the close finished, the expected inside it how it
    // ended.
    ASSERT_TRUE(out.closed) << c.name << ": close did not finish";
    if (c.failure) {
      ASSERT_FALSE(*out.closed) << c.name;
      EXPECT_EQ(out.closed->error().status, *c.failure) << c.name << ": " << out.closed->error().fmt_text();
    } else {
      // error() is read only when the check fails, as the message is streamed only then.
      EXPECT_TRUE(*out.closed) << c.name << ": " << out.closed->error().fmt_text();
    }
    ASSERT_TRUE(seen.close_session) << c.name;
    // After CloseSession only the channel's close: none of the Reads still
    // going, whose callers are refused without a word on the wire.
    EXPECT_EQ(seen.after_close, std::vector<std::string>{"CLO"}) << c.name;
    // A Read that was already out may still succeed; a failed one must say that the session was
    // closed, not that it timed out.
    for (const auto& reply : out.reads_while_closing) {
      if (!reply) {
        EXPECT_EQ(reply.error().status, StatusCode::BadSessionClosed) << c.name << ": " << reply.error().fmt_text();
      }
    }
  }
}

}  // namespace

}  // namespace session_close_test
