// Requests answered by service tasks: a task that answers at once is answered
// in the pass that read its request, one that waits does not hold up the
// requests behind it (nor do the requests the service answers without a task),
// and one that outlives its deadline is answered BadTimeout and cancelled while
// the connection goes on. CloseSession ends what its session still runs, and so does the end of
// the connection.

#include <gtest/gtest.h>

#include <atomic>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "raw_client.hpp"
#include "server_fixture.hpp"

namespace answer_timing_test {

using namespace server_test;
using namespace tarnwick_client;
using tarnwick_types::StatusCode;

namespace {

constexpr std::uint32_t kSlowNode = 1;  // ns=1;i=1 waits `slow_for`, every other node answers at once
constexpr double kValue = 7.5;

// Read only: the value of every node is kValue. With `answer_at_once` every
// node but the slow one is answered without a task.
class TimedServices : public tarnwick_server::ServiceHandlers {
 public:
  std::chrono::milliseconds slow_for{5000};
  bool answer_at_once = false;
  std::atomic<int> cancelled{0};
  std::atomic<int> finished_slow{0};
  std::atomic<int> tasks{0};
  std::atomic<int> answered_now{0};

  std::optional<tarnwick_core::ResponseMessage> answer_now(tarnwick_server::ServiceCall& call) override {
    const auto& nodes = *call.request.get_if<tarnwick_types::ReadRequest>()->nodes_to_read;
    if (!answer_at_once || (!nodes.empty() && nodes.front().node_id == tarnwick_types::NodeId(1, kSlowNode))) {
      return std::nullopt;
    }
    if (is_test_read(nodes)) ++answered_now;
    return values_for(call.request_handle, nodes.size());
  }
  // The test's own Reads, not those the session makes of namespace 0 as it connects.
  static bool is_test_read(const std::vector<tarnwick_types::ReadValueId>& nodes) {
    return !nodes.empty() && nodes.front().node_id.namespace_index == 1;
  }
  static tarnwick_core::ResponseMessage values_for(std::uint32_t handle, std::size_t count) {
    tarnwick_types::ReadResponse response;
    response.response_header = tarnwick_core::response_header_good(handle);
    std::vector<tarnwick_types::DataValue> results(count);
    for (auto& r : results) r.value = tarnwick_types::Variant(kValue);
    response.results = std::move(results);
    return tarnwick_core::ResponseMessage(std::move(response));
  }

  bool serves(tarnwick_core::RequestMessage::Kind kind) const override {
    return kind == tarnwick_core::RequestMessage::Kind::Read;
  }
  asio::awaitable<tarnwick_core::ResponseMessage> call(tarnwick_server::ServiceCall call) override {
    const auto* request = call.request.get_if<tarnwick_types::ReadRequest>();
    const auto& nodes = *request->nodes_to_read;
    if (is_test_read(nodes)) ++tasks;
    if (!nodes.empty() && nodes.front().node_id == tarnwick_types::NodeId(1, kSlowNode)) {
      asio::steady_timer timer(co_await asio::this_coro::executor, slow_for);
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const std::system_error&) {
        ++cancelled;
        throw;
      }
      ++finished_slow;
    }
    co_return values_for(call.request_handle, nodes.size());
  }
};

// A server of our own running `TimedServices`, on its own thread.
class TimedServer {
 public:
  TimedServer(tarnwick_server::ServerConfig config, std::shared_ptr<TimedServices> services) {
    tarnwick_server::ServerBuilder builder(std::move(config));
    builder.service_builder([services](const std::shared_ptr<tarnwick_server::ServerInfo>&) { return services; });
    auto built = std::move(builder).build();
    if (!built) return;
    auto [server, handle] = std::move(*built);
    handle_.emplace(std::move(handle));
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    asio::co_spawn(io_, tarnwick_server::Server::run(std::move(server), std::move(acceptor)),
                   [this](std::exception_ptr, std::expected<void, std::string>) { done_.set_value(); });
    thread_ = std::thread([this] { io_.run(); });
  }
  TimedServer(const TimedServer&) = delete;
  TimedServer& operator=(const TimedServer&) = delete;
  ~TimedServer() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { handle_->stop(); });
    // Whatever the server left behind (a task nobody cancelled) holds up no test.
    done_.get_future().wait_for(20s);
    io_.stop();
    thread_.join();
  }
  bool started() const { return handle_.has_value(); }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The sessions in the server's table.
  std::size_t sessions() {
    std::packaged_task<std::size_t()> count([this] {
      std::shared_lock lock(handle_->sessions()->mutex());
      return handle_->sessions()->size();
    });
    auto counted = count.get_future();
    asio::post(io_, [&count] { count(); });
    return counted.get();
  }

 private:
  asio::io_context io_;
  std::optional<tarnwick_server::ServerHandle> handle_;
  std::uint16_t port_ = 0;
  std::promise<void> done_;
  std::thread thread_;
};

struct Fixture {
  TempDir dir;
  std::shared_ptr<TimedServices> services = std::make_shared<TimedServices>();
  std::optional<TimedServer> server;
  std::optional<tarnwick_types::EndpointDescription> endpoint;

  explicit Fixture(bool answer_at_once) {
    services->answer_at_once = answer_at_once;
    auto config = test_config(dir.path, random_text("pw-"));
    config.request_timeout_ms = 0;  // the request's own hint is its deadline
    server.emplace(std::move(config), services);
    if (server->started()) endpoint = find(discover(client_config(dir.path), server->url()), kNone, MessageSecurityMode::None);
  }
};

asio::awaitable<Reply> read_node(Session& session, std::uint32_t id, std::uint32_t timeout_hint_ms) {
  tarnwick_types::ReadRequest request;
  request.request_header = session.make_request_header();
  request.request_header.timeout_hint = timeout_hint_ms;
  request.timestamps_to_return = tarnwick_types::TimestampsToReturn::Neither;
  request.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
      tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(1, id))};
  co_return co_await session.send(tarnwick_core::RequestMessage(std::move(request)));
}

StatusCode status_of(const Reply& reply) {
  if (!reply) return reply.error().status;
  return reply->response_header().service_result;
}

bool has_value(const Reply& reply) {
  if (!reply) return false;
  const auto* r = reply->get_if<tarnwick_types::ReadResponse>();
  return r && r->results && r->results->size() == 1 && r->results->front().value &&
         r->results->front().value->get_if<double>() && *r->results->front().value->get_if<double>() == kValue;
}

// Each test runs with every quick Read served by a task, and with those Reads
// answered at once where they were read.
class ServiceAnswers : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(QuickReads, ServiceAnswers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "answered_now" : "by_task"; });

TEST_P(ServiceAnswers, ATaskPastItsDeadlineIsAnsweredBadTimeoutAndCancelled) {
  Fixture f(GetParam());
  ASSERT_TRUE(f.server->started());
  ASSERT_TRUE(f.endpoint);
  std::vector<Reply> replies;
  auto outcome = run_session(client_config(f.dir.path), *f.endpoint, identity::Anonymous{},
                             [&](Session& session) -> asio::awaitable<void> {
                               replies.push_back(co_await read_node(session, kSlowNode, 300));
                               // The connection goes on: the next request is served.
                               replies.push_back(co_await read_node(session, 2, 300));
                             });
  ASSERT_TRUE(outcome.connected) << outcome.failure;
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(status_of(replies[0]), StatusCode::BadTimeout);
  EXPECT_TRUE(has_value(replies[1])) << status_of(replies[1]).text();
  EXPECT_EQ(f.services->cancelled.load(), 1);
  EXPECT_EQ(f.services->finished_slow.load(), 0);
  EXPECT_EQ(f.services->answered_now.load(), GetParam() ? 1 : 0);
  EXPECT_EQ(f.services->tasks.load(), GetParam() ? 1 : 2);
  EXPECT_TRUE(outcome.closed_cleanly) << outcome.failure;
}

TEST_P(ServiceAnswers, AWaitingTaskDoesNotHoldUpTheRequestsBehindIt) {
  Fixture f(GetParam());
  ASSERT_TRUE(f.server->started());
  ASSERT_TRUE(f.endpoint);
  f.services->slow_for = std::chrono::milliseconds(1500);
  std::vector<std::string> order;
  std::optional<Reply> slow_reply, fast_reply;
  auto outcome = run_session(
      client_config(f.dir.path), *f.endpoint, identity::Anonymous{}, [&](Session& session) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto slow = [&]() -> asio::awaitable<void> {
          slow_reply = co_await read_node(session, kSlowNode, 10000);
          order.push_back("slow");
        };
        auto fast = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 5; ++i) {
            fast_reply = co_await read_node(session, 2, 10000);
            if (!has_value(*fast_reply)) break;
          }
          order.push_back("fast");
        };
        co_await (slow() && fast());
      });
  ASSERT_TRUE(outcome.connected) << outcome.failure;
  ASSERT_TRUE(slow_reply && fast_reply);
  EXPECT_TRUE(has_value(*slow_reply)) << status_of(*slow_reply).text();
  EXPECT_TRUE(has_value(*fast_reply)) << status_of(*fast_reply).text();
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
  EXPECT_EQ(f.services->finished_slow.load(), 1);
  EXPECT_EQ(f.services->cancelled.load(), 0);
  EXPECT_EQ(f.services->answered_now.load(), GetParam() ? 5 : 0);
}

// CloseSession while a task of its session still waits: the running request is answered
// BadSessionClosed at once and its task cancelled, the close is answered after it, and the
// connection goes on serving. (What the running tasks may answer counts against the connection's
// account, so only one such task runs beside the reading.)
TEST(SessionClose, CloseSessionEndsWhatItRuns) {
  using Steady = std::chrono::steady_clock;
  constexpr int running = 1;
  {
    Fixture f(false);
    ASSERT_TRUE(f.server->started());
    ASSERT_TRUE(f.endpoint);
    f.services->slow_for = std::chrono::milliseconds(8000);
    std::vector<std::string> order;
    std::vector<StatusCode> slow_status;
    // When each slow request was sent and answered: a task cannot have ended before its request
    // was sent and its time had passed.
    std::vector<std::pair<Steady::time_point, Steady::time_point>> slow_times;
    std::optional<Reply> close_reply, discovery_reply;
    auto outcome = run_session(
        client_config(f.dir.path), *f.endpoint, identity::Anonymous{}, [&](Session& session) -> asio::awaitable<void> {
          auto slow = [&]() -> asio::awaitable<void> {
            const auto sent = Steady::now();
            auto reply = co_await read_node(session, kSlowNode, 30000);
            slow_times.emplace_back(sent, Steady::now());
            slow_status.push_back(status_of(reply));
            order.push_back("slow");
          };
          auto closer = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int i = 0; i < 200 && f.services->tasks.load() < running; ++i) {
              timer.expires_after(std::chrono::milliseconds(10));
              co_await timer.async_wait(asio::use_awaitable);
            }
            tarnwick_types::CloseSessionRequest close;
            close.request_header = session.make_request_header();
            close.delete_subscriptions = true;
            close_reply = co_await session.send(tarnwick_core::RequestMessage(std::move(close)));
            order.push_back("close");
            // The same connection reads and answers on.
            tarnwick_types::GetEndpointsRequest discovery;
            discovery.request_header = session.make_request_header();
            discovery.endpoint_url = tarnwick_types::UAString(f.server->url());
            discovery_reply = co_await session.send(tarnwick_core::RequestMessage(std::move(discovery)));
          };
          using namespace asio::experimental::awaitable_operators;
          co_await (slow() && closer());
        });
    ASSERT_TRUE(outcome.connected) << outcome.failure;
    ASSERT_EQ(slow_status.size(), static_cast<std::size_t>(running));
    for (std::size_t i = 0; i < slow_status.size(); ++i) {
      EXPECT_EQ(slow_status[i], StatusCode::BadSessionClosed) << slow_status[i].text();
      // Answered by the close, before its task could have ended.
      const auto [sent, answered] = slow_times[i];
      EXPECT_LT(answered, sent + f.services->slow_for);
    }
    std::vector<std::string> expected(static_cast<std::size_t>(running), "slow");
    expected.push_back("close");
    EXPECT_EQ(order, expected);
    ASSERT_TRUE(close_reply);
    EXPECT_EQ(status_of(*close_reply), StatusCode::Good);
    ASSERT_TRUE(discovery_reply && *discovery_reply) << "the connection no longer serves";
    const auto* endpoints = (*discovery_reply)->get_if<tarnwick_types::GetEndpointsResponse>();
    ASSERT_NE(endpoints, nullptr);
    EXPECT_TRUE(endpoints->endpoints && !endpoints->endpoints->empty());
    // The tasks were ended, not left to run on.
    EXPECT_EQ(f.services->cancelled.load(), running);
    EXPECT_EQ(f.services->finished_slow.load(), 0);
  }
}

// A task whose connection ends is cancelled with it: nobody is left to take its answer, and while
// it ran its session would never time out. Its session then expires after its timeout, as one
// whose client has gone. Rows: how the connection ends; a peer that closes may have closed only
// its sending half, and its tasks get the linger to answer.
TEST(SessionClose, ATaskIsCancelledWhenItsConnectionEnds) {
  using Steady = std::chrono::steady_clock;
  constexpr auto kSessionTimeout = std::chrono::milliseconds(1000);
  const auto linger = std::chrono::milliseconds(tarnwick_server::ServerConfig{}.error_linger_ms);
  const struct {
    const char* name;
    bool reset;
    std::chrono::milliseconds grace;  // what the tasks have to answer once the connection ended
  } cases[] = {{"the peer closes", false, linger}, {"the peer resets", true, std::chrono::milliseconds(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(false);
    ASSERT_TRUE(f.server->started());
    f.services->slow_for = std::chrono::hours(1);
    std::optional<RawChannel> raw(std::in_place, f.server->port(), f.server->url());
    ASSERT_EQ(letters(raw->open(tarnwick_types::SecurityTokenRequestType::Issue, 0)), "OPN");
    ASSERT_EQ(raw->create_session(static_cast<double>(kSessionTimeout.count())), StatusCode::Good);
    ASSERT_EQ(raw->activate_session(), StatusCode::Good);
    tarnwick_types::ReadRequest slow;
    slow.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
        tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(1, kSlowNode))};
    raw->send(std::move(slow));
    const auto until = Steady::now() + std::chrono::seconds(5);
    while (f.services->tasks.load() < 1 && Steady::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(f.services->tasks.load(), 1);
    if (c.reset) raw->peer.reset();
    raw.reset();
    const auto ended = Steady::now();
    while (f.services->cancelled.load() == 0 && Steady::now() < ended + c.grace + std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(f.services->cancelled.load(), 1) << "the task runs on without its connection";
    const auto cancelled = Steady::now();
    while (f.server->sessions() != 0 && Steady::now() < cancelled + kSessionTimeout + std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(f.server->sessions(), 0u) << "the session of a connection that ended does not expire";
    EXPECT_EQ(f.services->finished_slow.load(), 0);
  }
}

}  // namespace

}  // namespace answer_timing_test
