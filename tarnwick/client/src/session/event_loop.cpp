/*
 * Keeps a session connected until it is stopped, gives up or must not reconnect. run() alternates
 * between connecting, with pauses from a retry backoff, and run_connected(), which races the
 * transport against the keep-alive, publish, close and stop coroutines. The first to finish ends
 * the connected state, so those that must not end it wait forever once their work is done. The
 * work itself goes through the SessionDriver, state changes go out on the watch sender, and events
 * go to the sink that run() stores before anything else.
 */
#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/async/wait_queue.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/client/session_loop.hpp"
#include "session/session_lines.hpp"

namespace tarnwick_client {

namespace {

constexpr std::string_view kLoopTarget = "tarnwick_client::session::event_loop";

using Clock = std::chrono::steady_clock;
using asio::use_awaitable;

using session_lines::kConnectTarget;
using session_lines::never;
using session_lines::session_line;

}  // namespace

SessionEventLoop::SessionEventLoop(SessionLoopSettings settings, SessionDriver& driver,
                                   lumvar::async::watch::Sender<SessionLinkState>& state,
                                   lumvar::async::watch::Receiver<bool> stop)
    : settings_(std::move(settings)), driver_(driver), state_(state), stop_(std::move(stop)) {}

bool SessionEventLoop::stop_requested() {
  // A stop sender that has gone away (the owner dropped the session) counts as a stop.
  bool stop = stop_.borrow_and_update() || !stop_.sender_alive();
  return stop;
}

// Meant as one side of a || race: it finishes only when a stop is wanted, so its index winning is
// the whole answer and the returned value is always true.
asio::awaitable<bool> SessionEventLoop::wait_for_stop() {
  while (!stop_requested()) {
    bool alive = co_await stop_.changed();
    if (!alive) break;
  }
  co_return true;
}

// Ends with success on a stop or when reconnecting is not allowed, and with a status when the
// backoff is used up or the connected state fails with an error.
asio::awaitable<std::expected<void, StatusCode>> SessionEventLoop::run(SessionEventSink sink) {
  using namespace asio::experimental::awaitable_operators;
  sink_ = std::move(sink);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause_timer(ex);

  while (true) {
    // Disconnected.
    if (stop_requested()) co_return std::expected<void, StatusCode>{};
    state_.send(SessionLinkState::Connecting);
    // Made anew for each period without a connection, so a link that was lost after a success
    // starts again with the full set of retries.
    RetryBackoff backoff(settings_.retry);
    sink_(events::ConnectStarted{});
    // Set to the present, so the first attempt goes out without a pause.
    auto next_attempt = Clock::now();

    // Connecting.
    std::unique_ptr<SessionLink> link;
    while (!link) {
      if (stop_requested()) co_return std::expected<void, StatusCode>{};
      if (next_attempt > Clock::now()) {
        pause_timer.expires_at(next_attempt);
        // Index 1 means that the stop won, so a long pause does not hold up the owner's stop.
        auto woke = co_await (pause_timer.async_wait(use_awaitable) || wait_for_stop());
        if (woke.index() == 1) co_return std::expected<void, StatusCode>{};
      }
      LUMVAR_INFO(kConnectTarget, "Attempting to create and activate session to server",
                  lumvar::log::field("endpoint_url", settings_.endpoint_url));
      // A stop request abandons the attempt in flight rather than waiting out
      // its time-outs.
      auto attempt = co_await (driver_.connect_attempt() || wait_for_stop());
      if (attempt.index() == 1) co_return std::expected<void, StatusCode>{};
      auto result = std::get<0>(std::move(attempt));
      if (result) {
        state_.send(SessionLinkState::Connected);
        link = std::move(result->link);
        sink_(events::Connected{std::move(result->mode)});
        break;
      }
      const Error& error = result.error();
      LUMVAR_WARN(kConnectTarget, fmt::format("Failed to connect to server: {}", error.fmt_text()));
      auto pause = backoff.next_pause();
      // No pause left means that the retries are spent: the loop ends with the status of the last
      // failure, and no ConnectFailed event is sent for it.
      if (!pause) co_return std::unexpected(error.into_status_code());
      next_attempt = Clock::now() + *pause;
      sink_(events::ConnectFailed{error.status});
    }

    // Connected.
    auto end = co_await run_connected(*link);
    // The old transport is destroyed before the loop turns to a new attempt. run_connected() only
    // borrows the link, so this must not come earlier.
    link.reset();
    if (!end) co_return std::unexpected(end.error());
    if (*end == ConnectedEnd::Finished) co_return std::expected<void, StatusCode>{};
  }
}

asio::awaitable<std::expected<SessionEventLoop::ConnectedEnd, StatusCode>> SessionEventLoop::run_connected(
    SessionLink& link) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;

  // The connected state's own record; lives until the state is left.
  struct Connected {
    // Counts failures in a row, since one success sets it back to 0. With a limit of 3, two
    // failures, a success and two more failures leave it at 2 and the session open.
    std::uint64_t failed_keep_alives = 0;
    bool closing = false;
    bool close_delete_subscriptions = false;
    lumvar::async::WaitQueue close_requested;
  } st;
  const std::uint32_t log_id = driver_.log_id();

  // The flag is set before the waiters are woken, because closer() tests it again after each wake
  // and would otherwise go back to waiting.
  auto request_close = [&st](bool delete_subscriptions) {
    st.closing = true;
    st.close_delete_subscriptions = delete_subscriptions;
    st.close_requested.notify_all();
  };

  auto keep_alive_source = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ex);
    SkippingTicker ticker(Clock::now(), settings_.keep_alive_interval);
    while (true) {
      timer.expires_at(ticker.due());
      co_await timer.async_wait(use_awaitable);
      auto start = Clock::now();
      auto check = co_await driver_.keep_alive_check();
      auto finish = Clock::now();
      // A check can fail and still count here: a server that answers with a non-running state has
      // given a valid round trip time.
      if (check.answered) driver_.record_round_trip(finish > start ? finish - start : Duration::zero());
      ticker.advance(finish);
      if (check.outcome.succeeded) {
        st.failed_keep_alives = 0;
      } else {
        LUMVAR_WARN(kLoopTarget, session_line(log_id, fmt::format("Keep alive failed: {}", check.outcome.status)));
        ++st.failed_keep_alives;
        // A limit of 0 switches this off. The closing test keeps later failures from asking for a
        // second close.
        if (!st.closing && settings_.max_failed_keep_alives != 0 &&
            st.failed_keep_alives >= settings_.max_failed_keep_alives) {
          LUMVAR_ERROR(kLoopTarget,
                       session_line(log_id, "Maximum number of failed keep-alives exceed limit, session will be closed."));
          // False leaves the subscriptions on the server, so they may be recovered after a
          // reconnect; a stop by the owner passes true.
          request_close(false);
        }
      }
      sink_(events::KeepAlive{check.outcome});
    }
  };

  auto publish_source = [&]() -> asio::awaitable<void> {
    std::function<void(const PublishActivity&)> report = [&](const PublishActivity& activity) {
      if (activity.kind == PublishActivity::FatalFailure && !st.closing) {
        LUMVAR_ERROR(kLoopTarget, session_line(log_id, fmt::format("Fatal error from subscription loop ({}), session will be closed.",
                                                                   activity.status)));
        request_close(false);
      }
      sink_(events::Publish{activity});
    };
    // Made in a statement of its own: no temporary may live across the wait
    // (g++ 12 may destroy such a temporary twice).
    asio::awaitable<void> loop = driver_.publish_loop(std::move(report));
    co_await std::move(loop);
  };

  // Performs the one close of this connected state, whoever asked for it. It then waits forever,
  // so that the end of the transport decides the outcome.
  auto closer = [&]() -> asio::awaitable<void> {
    while (!st.closing) co_await st.close_requested.async_wait(use_awaitable);
    co_await driver_.close_session(st.close_delete_subscriptions);
    sink_(events::Idle{});
    co_await never();
  };

  auto stop_source = [&]() -> asio::awaitable<void> {
    // A stop already requested when the state began closes at once.
    if (stop_requested()) {
      request_close(true);
      sink_(events::Idle{});
    }
    while (true) {
      bool alive = co_await stop_.changed();
      // The owner dropping its handle is a stop request too.
      if (!alive || stop_.borrow()) {
        // A close already under way keeps its own choice about deleting subscriptions.
        if (!st.closing) request_close(true);
      }
      sink_(events::Idle{});
      // With the sender gone no further change can come, and returning would win the race below.
      if (!alive) co_await never();
    }
  };

  // The order of the operands fixes the indices used in the switch: 0 is the transport, 1 the
  // keep-alive and 2 the publish loop.
  auto outcome = co_await (link.run() || keep_alive_source() || publish_source() || closer() || stop_source());

  switch (outcome.index()) {
    case 0: {
      StatusCode code = std::get<0>(outcome);
      // Our own close ends the transport with Good: that is news, not a problem.
      if (code.is_good()) {
        LUMVAR_INFO(kLoopTarget, session_line(log_id, "Transport closed"));
      } else {
        LUMVAR_WARN(kLoopTarget, session_line(log_id, fmt::format("Transport disconnected: {}", code)));
      }
      // Sent before the reconnect decision, so Session::close_session(), which waits for this
      // state, is released in both cases.
      state_.send(SessionLinkState::Disconnected);
      if (driver_.reconnect_allowed()) {
        sink_(events::TransportLost{code});
        co_return ConnectedEnd::Lost;
      }
      co_return ConnectedEnd::Finished;
    }
    case 1:
      LUMVAR_ERROR(kLoopTarget, session_line(log_id, "Session activity loop ended unexpectedly"));
      co_return std::unexpected(StatusCode::BadUnexpectedError);
    case 2:
      LUMVAR_ERROR(kLoopTarget, session_line(log_id, "Subscription event loop ended unexpectedly"));
      co_return std::unexpected(StatusCode::BadUnexpectedError);
    default:
      // The closer and the stop source never finish on their own.
      co_return std::unexpected(StatusCode::BadUnexpectedError);
  }
}

}  // namespace tarnwick_client
