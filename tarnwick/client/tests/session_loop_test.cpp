/*
 * Runs SessionEventLoop on a real io_context and clock against a driver with scripted connect
 * attempts and keep-alives, and checks the events, the end result and the link state. The harness
 * starts the loop as a coroutine, stores each event as a name and runs the context until a
 * condition holds. The driver gives its links to the loop but keeps their shared state, so a test
 * or a close can end the transport the loop waits on. Settings must be in place before start(),
 * which builds the loop from them and opens the stop channel.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/async/wait_queue.hpp"
#include "lumvar/async/watch.hpp"
#include "tarnwick/client/session_loop.hpp"

namespace session_loop_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;
namespace la = lumvar::async;

namespace {

using Clock = std::chrono::steady_clock;

// A connection whose transport runs until the test (or a close) ends it.
struct FakeLink : SessionLink {
  // Shared between the link and the driver: the loop owns the link, yet the driver can still end
  // its transport through this.
  struct Shared {
    la::WaitQueue wake;
    std::optional<StatusCode> closed_with;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  asio::awaitable<StatusCode> run() override {
    // The copy keeps the state alive across suspensions even if the link goes. A link already
    // ended returns at once, since the status is tested before waiting.
    auto s = shared;
    while (!s->closed_with) co_await s->wake.async_wait(asio::use_awaitable);
    co_return *s->closed_with;
  }
};

struct FakeDriver : SessionDriver {
  std::deque<std::optional<Error>> attempts;  // nullopt: the attempt succeeds
  std::deque<KeepAliveOutcome> keep_alives;   // when empty, keep-alives succeed
  std::vector<Clock::time_point> attempt_times;
  std::vector<bool> closes;                   // delete_subscriptions of each close
  std::vector<Duration> round_trips;
  std::shared_ptr<FakeLink::Shared> live;
  bool reconnect = true;
  bool created_once = false;

  asio::awaitable<std::expected<ConnectSuccess, Error>> connect_attempt() override {
    attempt_times.push_back(Clock::now());
    std::optional<Error> failure;
    if (!attempts.empty()) {
      failure = attempts.front();
      attempts.pop_front();
    }
    if (failure) co_return std::unexpected(*failure);
    auto link = std::make_unique<FakeLink>();
    // Taken before the link is moved into the result; drop_link() acts on the newest link only.
    live = link->shared;
    ConnectMode mode{created_once ? ConnectMode::Reactivated : ConnectMode::Created, NodeId(1, 42u)};
    created_once = true;
    co_return ConnectSuccess{std::move(link), mode};
  }
  asio::awaitable<KeepAliveCheck> keep_alive_check() override {
    KeepAliveOutcome o = KeepAliveOutcome::ok();
    if (!keep_alives.empty()) {
      o = keep_alives.front();
      keep_alives.pop_front();
    }
    co_return KeepAliveCheck{o, true};
  }
  void record_round_trip(Duration d) override { round_trips.push_back(d); }
  asio::awaitable<void> close_session(bool delete_subscriptions) override {
    closes.push_back(delete_subscriptions);
    drop_link(StatusCode::Good);  // the server ends the connection after CloseSecureChannel
    co_return;
  }
  asio::awaitable<void> publish_loop(std::function<void(const PublishActivity&)>) override {
    // Never notified, so this ends only by cancellation and reports no publish activity.
    la::WaitQueue forever;
    co_await forever.async_wait(asio::use_awaitable);
  }
  bool reconnect_allowed() const override { return reconnect; }
  std::uint32_t log_id() const override { return 7; }

  void drop_link(StatusCode status) {
    // The first status stays: ending a link twice, or before any connect, does nothing.
    if (live && !live->closed_with) {
      live->closed_with = status;
      live->wake.notify_all();
    }
  }
};

// An event type added to the variant needs a branch here, as the lambda has no return after the
// last one.
std::string name(const SessionEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, events::ConnectStarted>) return "ConnectStarted";
        if constexpr (std::is_same_v<T, events::Connected>)
          return v.mode.kind == ConnectMode::Created ? "Connected(Created)" : "Connected(Reactivated)";
        if constexpr (std::is_same_v<T, events::ConnectFailed>) return "ConnectFailed";
        if constexpr (std::is_same_v<T, events::TransportLost>) return "TransportLost";
        if constexpr (std::is_same_v<T, events::KeepAlive>) return v.outcome.succeeded ? "KeepAlive" : "KeepAliveFailed";
        if constexpr (std::is_same_v<T, events::Publish>) return "Publish";
        if constexpr (std::is_same_v<T, events::Idle>) return "Idle";
      },
      e);
}

struct Harness {
  asio::io_context io;
  FakeDriver driver;
  la::watch::Sender<SessionLinkState> state;
  la::watch::Receiver<SessionLinkState> state_rx;
  la::watch::Sender<bool> stop;
  std::vector<std::string> events;
  std::optional<std::expected<void, StatusCode>> result;
  SessionLoopSettings settings;
  // Declared last so it goes first, before the driver and state it was built on.
  std::unique_ptr<SessionEventLoop> loop;

  Harness() {
    auto [s, r] = la::watch::channel(SessionLinkState::Disconnected);
    state = std::move(s);
    state_rx = std::move(r);
    settings.endpoint_url = "opc.tcp://127.0.0.1:4840";
    settings.retry = RetrySettings{std::nullopt, 200ms, 20ms};
    settings.keep_alive_interval = 1h;  // quiet unless a test asks for keep-alives
  }

  // Every test ends with the loop finished, so no coroutine is left suspended.
  ~Harness() {
    if (!loop || result) return;
    stop.send(true);
    run_until([&] { return result.has_value(); });
  }

  void start(bool keep_all_keep_alives = false) {
    auto [s, r] = la::watch::channel(false);
    stop = std::move(s);
    loop = std::make_unique<SessionEventLoop>(settings, driver, state, std::move(r));
    asio::co_spawn(io, loop->run([this, keep_all_keep_alives](const SessionEvent& e) {
      auto n = name(e);
      // How many successful keep-alives arrive depends on timing, so they are left out unless
      // asked for; failed ones carry another name and stay.
      if (!keep_all_keep_alives && n == "KeepAlive") return;
      events.push_back(n);
    }), [this](std::exception_ptr e, std::expected<void, StatusCode> r) {
      // Comes out of run_until(), so an exception in the loop fails the test instead of leaving it
      // waiting for a result.
      if (e) std::rethrow_exception(e);
      result = r;
    });
  }

  // Runs the context until `done` holds, at most `limit`.
  template <typename Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = 5s) {
    auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) io.run_for(1ms);
    // Asked once more, as the last slice may have met the condition just as time ran out.
    return done();
  }
};

// A limit of 2 allows three attempts, with pauses of 30 ms and then 60 ms between them. The third
// failure ends the loop and shows as its result, not as a ConnectFailed event.
TEST(SessionEventLoop, RetriesWithDoublingPausesThenGivesUpWithTheLastStatus) {
  Harness h;
  h.settings.retry = RetrySettings{2u, 1s, 30ms};
  for (int i = 0; i < 3; ++i) {
    h.driver.attempts.push_back(Error::make(StatusCode::BadCommunicationError, "refused"));
  }
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.result.has_value(); }));
  EXPECT_EQ(h.events, (std::vector<std::string>{"ConnectStarted", "ConnectFailed", "ConnectFailed"}));
  ASSERT_FALSE(*h.result);
  EXPECT_EQ(h.result->error(), StatusCode::BadCommunicationError);
  ASSERT_EQ(h.driver.attempt_times.size(), 3u);
  EXPECT_GE(h.driver.attempt_times[1] - h.driver.attempt_times[0], 30ms);
  EXPECT_GE(h.driver.attempt_times[2] - h.driver.attempt_times[1], 60ms);
  EXPECT_EQ(h.state_rx.borrow(), SessionLinkState::Connecting);  // untouched by failures
}

// Zero retries still allow the first attempt; its failure comes back as the result alone.
TEST(SessionEventLoop, RetryLimitZeroGivesUpAfterTheFirstFailure) {
  Harness h;
  h.settings.retry.limit = 0u;
  h.driver.attempts.push_back(Error::make(StatusCode::BadTimeout, "no answer"));
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.result.has_value(); }));
  EXPECT_EQ(h.events, (std::vector<std::string>{"ConnectStarted"}));
  EXPECT_EQ(h.result->error(), StatusCode::BadTimeout);
}

TEST(SessionEventLoop, ReconnectsAfterLossAndClosesOnStop) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.events.size() == 2; }));
  EXPECT_EQ(h.state_rx.borrow(), SessionLinkState::Connected);
  // Queued before the context runs again, so the reconnect meets one failure and then, with the
  // queue empty, succeeds.
  h.driver.attempts.push_back(Error::make(StatusCode::BadCommunicationError, "server restarting"));
  h.driver.drop_link(StatusCode::BadConnectionClosed);
  ASSERT_TRUE(h.run_until([&] { return h.events.size() == 6; }));
  EXPECT_EQ(h.events, (std::vector<std::string>{"ConnectStarted", "Connected(Created)", "TransportLost",
                                                "ConnectStarted", "ConnectFailed", "Connected(Reactivated)"}));
  // Stop: the session is closed with its subscriptions, the link goes down, the loop ends.
  h.stop.send(true);
  ASSERT_TRUE(h.run_until([&] { return h.result.has_value(); }));
  EXPECT_TRUE(*h.result);
  // A stop deletes the subscriptions; the close after failed keep-alives further down does not.
  EXPECT_EQ(h.driver.closes, (std::vector<bool>{true}));
  EXPECT_EQ(h.state_rx.borrow(), SessionLinkState::Disconnected);
  EXPECT_EQ(h.events.back(), "TransportLost");
}

TEST(SessionEventLoop, LossWithoutReconnectEndsTheLoop) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.events.size() == 2; }));
  // Set before the link drops, as the loop asks about reconnecting once it is lost.
  h.driver.reconnect = false;  // the owner's disconnect
  h.driver.drop_link(StatusCode::BadConnectionClosed);
  ASSERT_TRUE(h.run_until([&] { return h.result.has_value(); }));
  EXPECT_TRUE(*h.result);
  EXPECT_EQ(h.events, (std::vector<std::string>{"ConnectStarted", "Connected(Created)"}));
  EXPECT_EQ(h.state_rx.borrow(), SessionLinkState::Disconnected);
}

TEST(SessionEventLoop, StopWhileWaitingToRetryEndsAtOnce) {
  Harness h;
  // Pauses of an hour, so ending within the one second allowed below shows that the stop cuts the
  // wait short.
  h.settings.retry = RetrySettings{std::nullopt, 1h, 1h};
  h.driver.attempts.push_back(Error::make(StatusCode::BadCommunicationError, "refused"));
  h.start();
  ASSERT_TRUE(h.run_until([&] { return h.events.size() == 2; }));
  h.stop.send(true);
  ASSERT_TRUE(h.run_until([&] { return h.result.has_value(); }, 1s));
  EXPECT_TRUE(*h.result);
  EXPECT_EQ(h.driver.attempt_times.size(), 1u);
}

// The count runs 1, 2, back to 0, then 1, 2, 3. Without the reset the first failure after the
// success would already reach 3 and close.
TEST(SessionEventLoop, FailedKeepAlivesCloseTheSessionOnceAtTheLimit) {
  Harness h;
  h.settings.keep_alive_interval = 5ms;
  h.settings.max_failed_keep_alives = 3;
  auto bad = KeepAliveOutcome::failed(StatusCode::BadServerHalted);
  // A success in between resets the count; then three in a row reach the limit.
  h.driver.keep_alives = {bad, bad, KeepAliveOutcome::ok(), bad, bad, bad};
  // The close takes the link down; the loop then reconnects.
  h.start(true);
  // At least 12: after the reconnect the empty queue yields successes that add more events, so
  // only the first 12 are compared.
  ASSERT_TRUE(h.run_until([&] { return h.driver.closes.size() == 1 && h.events.size() >= 12; }));
  std::vector<std::string> expected{"ConnectStarted", "Connected(Created)", "KeepAliveFailed", "KeepAliveFailed",
                                    "KeepAlive",      "KeepAliveFailed",    "KeepAliveFailed", "KeepAliveFailed",
                                    "Idle",           "TransportLost",      "ConnectStarted",  "Connected(Reactivated)"};
  EXPECT_EQ(std::vector<std::string>(h.events.begin(), h.events.begin() + 12), expected);
  EXPECT_EQ(h.driver.closes, (std::vector<bool>{false}));
  EXPECT_GE(h.driver.round_trips.size(), 6u);
}

TEST(SessionEventLoop, KeepAliveLimitZeroNeverCloses) {
  Harness h;
  h.settings.keep_alive_interval = 2ms;
  h.settings.max_failed_keep_alives = 0;
  for (int i = 0; i < 10; ++i) h.driver.keep_alives.push_back(KeepAliveOutcome::failed(StatusCode::BadTimeout));
  h.start(true);
  ASSERT_TRUE(h.run_until([&] { return h.driver.keep_alives.empty(); }));
  // The predicate never holds, so this runs the full 10 ms and leaves time for a close to show
  // after the last failure.
  h.run_until([] { return false; }, 10ms);
  EXPECT_TRUE(h.driver.closes.empty());
  // Stopped here, not left to the destructor, which does not check that the loop ended.
  h.stop.send(true);
  ASSERT_TRUE(h.run_until([&] { return h.result.has_value(); }));
}

}  // namespace

}  // namespace session_loop_test
