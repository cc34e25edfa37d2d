// Publish, the publish loop and the services object's own set-up.

#include <deque>
#include <list>
#include <random>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/async/task.hpp"
#include "lumvar/async/wait_queue.hpp"
#include "services/frame.hpp"
#include "tarnwick/client/services/session_services.hpp"

namespace tarnwick_client {

using namespace detail;
namespace ua = tarnwick_types;

namespace {
// How often a silence due is looked at again while the connection is behind what arrived.
constexpr Duration kBehindRecheck = std::chrono::milliseconds(50);

lumvar::async::watch::Sender<PublishLimits> new_limits_sender() {
  return lumvar::async::watch::channel(PublishLimits{}).first;
}
lumvar::async::watch::Sender<Instant> new_trigger_sender() { return lumvar::async::watch::channel(Instant{}).first; }
}  // namespace

SessionServices::SessionServices(ServiceChannel& channel, ServiceSettings settings,
                                 std::function<std::uint32_t()> log_number)
    : channel_(channel),
      settings_(settings),
      log_number_(std::move(log_number)),
      trigger_(new_trigger_sender()),
      state_(settings.min_publishing_interval, new_limits_sender()) {}

SessionServices::~SessionServices() = default;

asio::awaitable<ServiceResult<bool>> SessionServices::publish() {
  Frame f(log_number(), kSubscriptionServiceTarget);
  std::vector<Acknowledgement> taken;
  Duration wait = settings_.publish_timeout;
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    taken = state_.acknowledgements().take();
    const auto& limits = state_.publish_limits();
    wait = publish_wait(settings_.publish_timeout, state_.longest_keep_alive(), limits.max_publish_requests,
                        limits.message_round_trip);
  }
  ua::PublishRequest request;
  request.request_header = channel_.make_request_header(settings_.request_timeout);
  request.request_header.timeout_hint = timeout_hint_ms(wait);
  auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  f.opening("Publish", {lumvar::log::field("num_acks", taken.size()), lumvar::log::field("timeout_ms", timeout_ms)});
  if (f.debug_enabled()) {
    std::vector<std::uint32_t> seqs;
    for (const auto& a : taken) seqs.push_back(a.sequence_number);
    f.debug(fmt::format("publish, acknowledging subscription acknowledgements with sequence nrs [{}]",
                        fmt::join(seqs, ", ")));
  }
  if (!taken.empty()) {
    std::vector<ua::SubscriptionAcknowledgement> acks(taken.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      acks[i].subscription_id = taken[i].subscription_id;
      acks[i].sequence_number = taken[i].sequence_number;
    }
    request.subscription_acknowledgements = std::move(acks);
  }
  auto put_back = [&] {
    if (taken.empty()) return;
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    state_.acknowledgements().put_back(std::move(taken));
  };
  // A server without subscriptions (the last one deleted, or the session
  // closing) answers the Publish requests still out with BadNoSubscription,
  // and once we close the session some answer them with BadSessionClosed:
  // the expected end of each, not a fault.
  const ServiceChannel* channel = &channel_;
  auto response = co_await exchange<ua::PublishResponse>(
      channel_, f, std::move(request), wait, "publish failed {}", [channel](StatusCode status) {
        return status == StatusCode::BadNoSubscription ||
               (status == StatusCode::BadSessionClosed && channel->closing());
      });
  if (!response) {
    put_back();
    co_return std::unexpected(std::move(response.error()));
  }
  auto& r = **response;
  if (auto ok = process_service_result(f, r.response_header); !ok) {
    put_back();
    co_return std::unexpected(ok.error());
  }
  f.debug("publish success");
  if (r.results && !taken.empty()) {
    for (const auto& rejected : rejected_acknowledgements(taken, *r.results)) {
      LUMVAR_WARN(kSubscriptionServiceTarget,
                  fmt::format("Server rejected ack for subscription {} seq {}: {}", rejected.ack.subscription_id,
                              rejected.ack.sequence_number, rejected.status));
    }
  }
  {
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    const auto& data = r.notification_message.notification_data;
    bool has_data = data && !data->empty();
    // Only messages with data are acknowledged; keep-alives carry no sequence of their own.
    if (has_data) state_.acknowledgements().push({r.subscription_id, r.notification_message.sequence_number});
    if (Subscription* sub = state_.find(r.subscription_id)) {
      sub->last_heard = SteadyClock::now();
      sub->silence_reports = 0;
      if (sub->callback) {
        sub->callback->on_notification(std::move(r.notification_message), sub->monitored_items, sub->client_handles);
      }
    } else if (has_data) {
      LUMVAR_WARN(kSubscriptionStateTarget,
                  fmt::format("Received notification for unknown subscription {}", r.subscription_id));
    }
  }
  co_return r.more_notifications;
}

asio::awaitable<void> SessionServices::publish_loop(std::function<void(const PublishOutcome&)> report) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;

  // Completed Publish results, handed from the Publish coroutines to the loop.
  // The loop waits on `wake` alone: a completion, the publish timer and a
  // trigger each notify it. (Racing three waits with `||` cost two cancelled
  // waits, each unwinding by a thrown and caught exception, on every wake-up.)
  struct Completions {
    std::deque<ServiceResult<bool>> done;
    lumvar::async::WaitQueue wake;
  };
  auto completions = std::make_shared<Completions>();
  std::list<lumvar::async::Task<void>> tasks;  // dropping the loop abandons them
  std::size_t in_flight = 0;

  auto trigger = trigger_.subscribe();
  Instant last_trigger = trigger.borrow();
  // Turns trigger changes into wake-ups; dropped (and cancelled) with the loop.
  auto trigger_watch = lumvar::async::spawn_task(
      ex, [](lumvar::async::watch::Receiver<Instant> changes, std::shared_ptr<Completions> c) -> asio::awaitable<void> {
        while (co_await changes.changed()) c->wake.notify_all();
      }(trigger_.subscribe(), completions));
  lumvar::async::watch::Receiver<PublishLimits> limits;
  {
    std::lock_guard lock(state_mutex_);
    limits = state_.subscribe_publish_limits();
  }
  PublishLoopLogic logic(!next_publish_time(false).has_value());
  std::minstd_rand rng(static_cast<std::uint32_t>(SteadyClock::now().time_since_epoch().count()));
  asio::steady_timer timer(ex);
  std::optional<Instant> timer_due;  // what the timer is armed for
  // The timer only wakes the loop; a plain handler, so that re-arming it
  // (which aborts the earlier wait) throws nothing.
  auto arm_timer = [&](std::optional<Instant> due) {
    if (due == timer_due) return;
    timer_due = due;
    if (!due) {
      timer.cancel();
      return;
    }
    timer.expires_at(*due);
    timer.async_wait([c = completions](std::error_code ec) {
      if (!ec) c->wake.notify_all();
    });
  };
  const std::uint32_t n = log_number();

  auto start_publish = [&] {
    ++in_flight;
    tasks.push_back(lumvar::async::spawn_task(ex, [](SessionServices* self, std::shared_ptr<Completions> c)
                                                      -> asio::awaitable<void> {
      auto result = co_await self->publish();
      c->done.push_back(std::move(result));
      c->wake.notify_all();
    }(this, completions)));
  };
  auto act = [&](const PublishDecision& d) {
    if (!d.log.empty()) LUMVAR_DEBUG(kEventLoopTarget, std::string(d.log));
    // Nothing may follow our CloseSession: the loop only collects the answers
    // to what is already out.
    if (d.send && !channel_.closing()) start_publish();
  };

  // Each subscription's silence is told when it passes its limit (SubscriptionState::tell_silences).
  // A connection behind what arrived (an answer waiting to be decoded holds up those after it) may
  // hold the very answers that would end the silence: it is measured up to when the connection
  // fell behind, and looked at again shortly while it is.
  auto silences = [&]() -> std::optional<Instant> {
    const Instant now = SteadyClock::now();
    const auto behind = channel_.behind_since();
    std::lock_guard lock(state_mutex_);
    LUMVAR_LOCK_TRACE("self.subscription_state");
    auto next = state_.tell_silences(behind ? std::min(now, *behind) : now, limits.borrow().message_round_trip);
    if (behind && next && *next <= now) next = now + kBehindRecheck;
    return next;
  };
  for (;;) {
    std::optional<Instant> next = next_publish_time(false);
    for (;;) {
      std::optional<Instant> silence_due = silences();
      bool armed = logic.tick_armed(next.has_value(), in_flight);
      bool ready[3] = {trigger.borrow() > last_trigger, armed && SteadyClock::now() >= *next,
                       !completions->done.empty()};
      int chosen = -1;
      int start = static_cast<int>(rng() % 3);
      for (int k = 0; k < 3 && chosen < 0; ++k) {
        if (ready[(start + k) % 3]) chosen = (start + k) % 3;
      }
      if (chosen < 0) {
        std::optional<Instant> due = armed ? next : std::nullopt;
        if (silence_due && (!due || *silence_due < *due)) due = silence_due;
        arm_timer(due);
        co_await completions->wake.async_wait(asio::use_awaitable);
        // A timer that fired is spent: arm it again for whatever is due next.
        if (timer_due && SteadyClock::now() >= *timer_due) timer_due.reset();
        continue;
      }
      if (chosen == 0) {
        Instant t = trigger.borrow();
        PublishDecision d = logic.on_trigger();
        act(d);
        if (d.send) next = next_publish_time(true);
        last_trigger = t;
        continue;
      }
      if (chosen == 1) {
        act(logic.on_tick(in_flight, limits.borrow().max_publish_requests));
        next = next_publish_time(true);
        continue;
      }
      break;  // a completion ends the step
    }
    ServiceResult<bool> result = std::move(completions->done.front());
    completions->done.pop_front();
    --in_flight;
    tasks.remove_if([](const lumvar::async::Task<void>& t) { return t.done(); });
    if (result) {
      PublishDecision d = logic.on_response(*result, in_flight, limits.borrow().min_publish_requests);
      act(d);
      if (d.send) next_publish_time(true);
      report(PublishOutcome::delivered());
      continue;
    }
    std::uint32_t status = result.error().status.bits();
    PublishOutcome outcome = logic.on_failure(status);
    std::string_view text = PublishLoopLogic::failure_text(status);
    if (!text.empty()) {
      std::string message = fmt::format("session:{} {}", n, text);
      // Answers to Publish requests still out when we closed (BadSessionClosed,
      // BadNoSubscription) are the close's echo, not faults.
      if (outcome.kind == PublishOutcome::Kind::Fatal && !channel_.closing()) {
        LUMVAR_ERROR(kEventLoopTarget, message);
      } else {
        LUMVAR_DEBUG(kEventLoopTarget, message);
      }
    }
    report(outcome);
  }
}

}  // namespace tarnwick_client
