// The session as the services' channel, and the services as the session's
// hooks: requests and responses boxed for the services, the publish loop's
// outcomes reported to the event loop, recovery after each activation, and
// the keep-alive round trip for the publish limits.

#include <mutex>

#include "tarnwick/client/session.hpp"

namespace tarnwick_client {

namespace {

PublishActivity activity_of(const PublishOutcome& outcome) {
  PublishActivity a;
  switch (outcome.kind) {
    case PublishOutcome::Kind::Delivered:
      a.kind = PublishActivity::Published;
      break;
    case PublishOutcome::Kind::Failed:
      a.kind = PublishActivity::Failure;
      a.status = StatusCode(outcome.status);
      break;
    case PublishOutcome::Kind::Fatal:
      a.kind = PublishActivity::FatalFailure;
      a.status = StatusCode(outcome.status);
      break;
  }
  return a;
}

// A coroutine of its own with its arguments by value: the frame must not
// depend on the hook object that started it. The loop is made in a statement
// of its own so that no temporary lives across the wait (g++ 12 may destroy
// such a temporary twice).
asio::awaitable<void> run_publish_loop(SessionServices* services, std::function<void(const PublishActivity&)> report) {
  std::function<void(const PublishOutcome&)> translate = [&report](const PublishOutcome& outcome) {
    report(activity_of(outcome));
  };
  asio::awaitable<void> loop = services->publish_loop(std::move(translate));
  co_await std::move(loop);
}

}  // namespace

SessionHooks session_hooks_for(SessionServices& services) {
  SessionServices* s = &services;
  SessionHooks hooks;
  hooks.publish_loop = [s](std::function<void(const PublishActivity&)> report) {
    return run_publish_loop(s, std::move(report));
  };
  hooks.transfer_subscriptions = [s] { return s->recover_subscriptions(); };
  hooks.record_round_trip = [s](Duration round_trip) { s->record_round_trip(round_trip); };
  return hooks;
}

asio::awaitable<Reply> Session::refuse_after_close() {
  co_return std::unexpected(
      Error::make(StatusCode::BadSessionClosed, "The session is closing: no request may follow CloseSession"));
}

asio::awaitable<std::expected<ServiceMessage, Error>> Session::send(ServiceMessage request, Duration timeout) {
  if (closing_.load()) {
    co_return std::unexpected(
        Error::make(StatusCode::BadSessionClosed, "The session is closing: no request may follow CloseSession"));
  }
  std::optional<RequestMessage> message = RequestMessage::from_dyn(std::move(request));
  if (!message) {
    co_return std::unexpected(Error::make(StatusCode::BadInvalidArgument, "The message to send is not a service request"));
  }
  Reply reply = co_await channel_->send(std::move(*message), timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(*reply).into_dyn();
}

std::optional<std::chrono::steady_clock::time_point> Session::behind_since() const {
  return channel_->state()->behind_since();
}

lumvar::async::watch::Receiver<PublishLimits> Session::watch_publish_limits() const {
  std::lock_guard lock(services_->state_mutex());
  return services_->state().subscribe_publish_limits();
}

}  // namespace tarnwick_client
