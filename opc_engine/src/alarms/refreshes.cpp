// The connection's refresh keeper. A refresh is one unit: what its events report is only known
// once its RefreshEnd follows its RefreshStart with nothing lost between. When the server drops
// events (it says so with an overflow event, or a RefreshEnd comes without its start) the
// conditions may be stale, and a refresh asked for may never end; the keeper asks again, a few
// times, then gives up and says why.
#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "alarms/alarms.hpp"
#include "lumvar/async/task.hpp"
#include "requests.hpp"

namespace opc_engine::detail {

namespace {

// Between news the keeper looks again each second: a refresh asked for elsewhere (the page, a
// reconnect) gets its deadline from the next look.
constexpr auto kIdleLook = std::chrono::seconds(1);
constexpr auto kLeastBudget = std::chrono::seconds(2);

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

void give_up(EventSubscriptionRecord& e, RefreshRetry why) {
  e.refresh_open = false;
  e.refresh_wanted = false;
  // A call the server refused already says why on the page.
  if (e.refresh_state == RefreshState::Failed) return;
  e.refresh_state = RefreshState::Failed;
  if (why == RefreshRetry::NoEnd) {
    e.refresh_status = StatusCode{status::BadTimeout};
    e.refresh_problem = fmt::format(
        "The server did not end ConditionRefresh: no event of it came within {} of the last, {} times in a row",
        seconds_text(refresh_budget(e)), e.refresh_tries);
    return;
  }
  e.refresh_status = StatusCode{status::BadDataLost};
  e.refresh_problem =
      e.revised_queue_size
          ? fmt::format("The server dropped events of every ConditionRefresh asked, {} times in a row: its event "
                        "queue for this subscription holds {} events",
                        e.refresh_tries, *e.revised_queue_size)
          : fmt::format("The server dropped events of every ConditionRefresh asked, {} times in a row", e.refresh_tries);
}

struct Look {
  std::vector<std::pair<SubId, RefreshRetry>> ask;
  std::optional<FeatureMonoTime> next;  // the earliest deadline still ahead
  bool ended = false;                   // the connection's record is gone
};

// One look at the connection's event subscriptions under one write section: a deadline that
// passed, or a loss, asks for a refresh, or gives up when the tries are used up.
Look look(EngineShared& shared, ConnId conn, FeatureMonoTime now) {
  Look out;
  bool changed = false;
  {
    std::unique_lock lock(shared.mutex);
    auto* rec = shared.find_record(conn);
    if (!rec) {
      out.ended = true;
      return out;
    }
    // Without a connection nothing arrives; a reconnect refreshes every subscription anyway.
    if (rec->state != ConnState::Connected) return out;
    for (auto& e : rec->event_subscriptions) {
      if (e.state != LifecycleState::Active || !e.server_subscription_id) continue;
      const bool waiting = (e.refresh_state == RefreshState::Requested && !e.refresh_wanted) ||
                           (e.refresh_state == RefreshState::Running && e.refresh_open);
      RefreshRetry why = RefreshRetry::None;
      if (waiting) {
        const auto deadline = e.refresh_progress_at + refresh_budget(e);
        if (now < deadline) {
          out.next = out.next ? std::min(*out.next, deadline) : deadline;
          continue;
        }
        why = RefreshRetry::NoEnd;
      } else if (e.refresh_wanted) {
        why = RefreshRetry::EventsLost;
      } else {
        continue;
      }
      if (e.refresh_tries >= kRefreshTries) {
        give_up(e, why);
        changed = true;
        continue;
      }
      out.ask.emplace_back(e.sub, why);
    }
    if (changed) {
      auto stamp = ++shared.revision;
      rec->alarms_stamp = stamp;
      rec->revision = stamp;
    }
  }
  if (changed) shared.notify();
  return out;
}

asio::awaitable<void> wait_for_news(lumvar::async::WaitQueue& news) {
  (void)co_await news.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

std::chrono::milliseconds refresh_budget(const EventSubscriptionRecord& e) {
  const double interval = e.revised_publishing_ms.value_or(e.requested_publishing_ms);
  const double keep_alive = std::max<std::uint32_t>(e.revised_keep_alive_count, 1);
  const double ms = std::min(3.0 * interval * keep_alive, 86'400'000.0);
  return std::max<std::chrono::milliseconds>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)), kLeastBudget);
}

asio::awaitable<void> keep_condition_refreshes(RequestContext ctx, std::shared_ptr<EventSubscriptions> made) {
  for (;;) {
    auto remake = co_await remake_event_subscriptions(ctx, made);
    auto seen = look(*ctx.shared, ctx.conn, std::chrono::steady_clock::now());
    if (seen.ended) co_return;
    if (remake) seen.next = seen.next ? std::min(*seen.next, *remake) : *remake;
    if (!seen.ask.empty()) {
      auto ready = co_await wait_connection_ready(ctx.shared, ctx.watch, ctx.conn);
      if (!ready) co_return;
      auto handle = *ready;
      for (const auto& [sub, why] : seen.ask) {
        (void)co_await refresh_conditions(*ctx.shared, *handle->session, ctx.conn, sub, why);
      }
      continue;
    }
    std::chrono::milliseconds wait = kIdleLook;
    if (seen.next) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*seen.next - std::chrono::steady_clock::now());
      wait = std::clamp<std::chrono::milliseconds>(left + std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                                   kIdleLook);
    }
    (void)co_await lumvar::async::with_timeout(wait_for_news(made->news()), wait);
  }
}

}  // namespace opc_engine::detail
