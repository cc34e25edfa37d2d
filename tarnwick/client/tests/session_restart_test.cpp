// A server that restarts has forgotten the session: the client's ActivateSession of the old
// session is refused and the client makes a new one. That is an expected step of recovery, not
// an error, and the lines about it name the status the server gave.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "fake_responder.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/client/session.hpp"

namespace session_restart_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;
using tarnwick_types::StatusCode;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using fake::TempDir;

constexpr std::uint32_t kCreateSession = 461;
constexpr std::uint32_t kActivateSession = 467;
constexpr std::uint32_t kCloseSession = 473;
constexpr std::uint32_t kRead = 631;

// What the client logged at info level or above.
class Logged {
 public:
  Logged() : previous_(lumvar::log::current_filter()) {
    lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Info));
    sink_ = lumvar::log::add_sink([this](const lumvar::log::Event& e, std::string_view) {
      std::lock_guard lock(mutex_);
      lines.push_back({e.level, std::string(e.message)});
    });
  }
  ~Logged() {
    lumvar::log::remove_sink(sink_);
    lumvar::log::set_filter(previous_);
  }
  std::vector<std::string> at(lumvar::log::Level level) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, m] : lines)
      if (l == level) out.push_back(m);
    return out;
  }
  bool any_naming(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const auto& [l, m] : lines)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  lumvar::log::Filter previous_;
  int sink_ = 0;
  std::mutex mutex_;
  std::vector<std::pair<lumvar::log::Level, std::string>> lines;
};

// Each connection is the server as it runs after a start: its first connection creates the
// session; it then stops, taking the session with it, and the next start knows no session and
// refuses the old one's activation.
fake::Server::Script restarting_server(int& connections, int& sessions) {
  return [&connections, &sessions](fake::tcp::socket& s) -> asio::awaitable<void> {
    const int connection = ++connections;
    bool known = false;  // a session of this start
    fake::Responder responder;
    while (true) {
      auto m = co_await fake::read_message(s);
      if (m.empty()) co_return;
      std::string kind(m.begin(), m.begin() + 3);
      if (kind == "HEL") {
        co_await fake::send(s, fake::acknowledge());
      } else if (kind == "OPN") {
        co_await fake::send(s, responder.open_secure_channel_response(responder.inspect(m).request_id));
      } else if (kind == "CLO") {
        co_return;
      } else if (kind == "MSG") {
        auto id = responder.inspect(m).request_id;
        switch (fake::service_type_id(m)) {
          case kCreateSession: {
            known = true;
            tarnwick_types::CreateSessionResponse r;
            r.response_header.timestamp = tarnwick_types::DateTime::now();
            r.session_id = tarnwick_types::NodeId(1, 40u + static_cast<std::uint32_t>(++sessions));
            r.authentication_token = tarnwick_types::NodeId(1, 4000u + static_cast<std::uint32_t>(sessions));
            r.revised_session_timeout = 60000;
            co_await fake::send(s, responder.encode(id, tarnwick_core::ResponseMessage(std::move(r))));
            break;
          }
          case kActivateSession: {
            if (!known) {
              co_await fake::send(s, responder.service_fault(id, StatusCode::BadSessionIdInvalid));
              break;
            }
            tarnwick_types::ActivateSessionResponse r;
            r.response_header.timestamp = tarnwick_types::DateTime::now();
            co_await fake::send(s, responder.encode(id, tarnwick_core::ResponseMessage(std::move(r))));
            if (connection == 1) co_return;  // the server stops
            break;
          }
          case kCloseSession: {
            tarnwick_types::CloseSessionResponse r;
            r.response_header.timestamp = tarnwick_types::DateTime::now();
            co_await fake::send(s, responder.encode(id, tarnwick_core::ResponseMessage(std::move(r))));
            break;
          }
          case kRead: {
            tarnwick_types::ReadResponse r;
            r.results = std::vector<tarnwick_types::DataValue>{tarnwick_types::DataValue(tarnwick_types::Variant(0))};
            co_await fake::send(s, responder.encode(id, tarnwick_core::ResponseMessage(std::move(r))));
            break;
          }
          default:
            break;
        }
      }
    }
  };
}

TEST(SessionRestart, ANewSessionAfterTheServersRestartIsNoError) {
  TempDir dir;
  ClientConfig config;
  config.application_name = "OPC Lumvar";
  config.application_uri = "urn:lumvar:client";
  config.pki_dir = dir.path / "pki";
  config.create_sample_certificate = true;
  config.request_timeout = 2s;
  config.keep_alive_interval = 3600s;
  config.session_retry_initial = 20ms;
  config.session_retry_max = 100ms;
  config.session_retry_limit = 0;
  auto client = Client::create(config);
  ASSERT_TRUE(client);

  Logged log;
  int connections = 0;
  int sessions = 0;
  std::vector<std::string> connected;
  asio::io_context io;
  {
    fake::Server fake_server(io, restarting_server(connections, sessions));
    tarnwick_types::EndpointDescription endpoint;
    endpoint.endpoint_url = tarnwick_types::UAString(fake_server.url());
    endpoint.security_policy_uri = tarnwick_types::UAString("http://opcfoundation.org/UA/SecurityPolicy#None");
    endpoint.security_mode = tarnwick_types::MessageSecurityMode::None;
    tarnwick_types::UserTokenPolicy anonymous;
    anonymous.policy_id = tarnwick_types::UAString("anonymous");
    anonymous.token_type = tarnwick_types::UserTokenType::Anonymous;
    endpoint.user_identity_tokens = std::vector<tarnwick_types::UserTokenPolicy>{anonymous};
    auto session = Session::create(*client, endpoint, identity::Anonymous{});
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await session->event_loop().run([&](const SessionEvent& e) {
            if (const auto* c = std::get_if<events::Connected>(&e))
              connected.push_back(c->mode.kind == ConnectMode::Created ? "created" : "reactivated");
          });
          ended = true;
        },
        asio::detached);
    const auto deadline = Clock::now() + 10s;
    while (connected.size() < 2 && Clock::now() < deadline) io.run_one_for(100ms);
    session->stop();
    const auto stopping = Clock::now() + 5s;
    while (!ended && Clock::now() < stopping) io.run_one_for(100ms);
    fake_server.stop();
  }
  io.run_for(200ms);

  // The old session was refused on the second start, and a new one made there.
  EXPECT_EQ(connected, (std::vector<std::string>{"created", "created"}));
  EXPECT_EQ(sessions, 2);
  EXPECT_EQ(log.at(lumvar::log::Level::Error), std::vector<std::string>{});
  EXPECT_TRUE(log.any_naming(StatusCode::BadSessionIdInvalid.name()));
}

}  // namespace

}  // namespace session_restart_test
