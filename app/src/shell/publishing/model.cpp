/*
 * Turns the engine's records of a subscription into figures and warnings for display. build_model
 * takes a snapshot at one moment: it counts messages over the last 60 seconds, cuts out the last
 * 11 for the timeline and makes a row for each item. stats and the banner functions then work from
 * that Model, so their texts describe the same moment. build_model does not fill in m.pause, which
 * has to be set before overflow_banner can name a pause as the cause.
 */
#include "lumvar/app/shell/publishing/model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"

namespace lumvar::app::shell::publishing {

namespace {

constexpr Nanos kMinute = std::chrono::seconds(60);
constexpr Nanos kTimelineWindow = std::chrono::seconds(11);

// A time later than now counts as age 0, so no caller has to deal with negative ages.
Nanos age(Instant now, Instant at) { return at > now ? Nanos(0) : now - at; }

std::int64_t wall_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Written as !(ms > 0) so that NaN gives 0 as well. Large values are capped before the cast, which
// is undefined for what does not fit.
std::uint32_t whole(double ms) {
  if (!(ms > 0)) return 0;
  if (ms >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::round(ms));
}

std::string interval_text(double ms) { return format_interval_ms(whole(ms)); }

// The samples taken over a span, at least one: over a publishing interval, what the queue must
// hold between two publishes.
std::uint64_t samples_in(double span_ms, double sampling_ms) {
  // Zero, negative and NaN inputs leave here with 1, before the division.
  if (!(span_ms > 0) || !(sampling_ms > 0)) return 1;
  // Rounds up: 1000 ms sampled every 300 ms is 3.33 and gives 4.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(span_ms / sampling_ms)));
}

// Whether the item's last overflow flag tells of it as it is now. Flags from before its sampling
// or queue last changed do not, nor do those the publishes just after the change bring: they
// carry the values the old queue held.
bool overflowed_since_change(const opc_engine::ItemRecord& it, double effective_ms) {
  if (!it.last_overflow_at) return false;
  if (!it.modified_at) return true;
  // Two publishing intervals of grace: at 500 ms, a flag has to come more than 1 s after the
  // change to count.
  const auto settled = std::chrono::duration_cast<Nanos>(std::chrono::duration<double, std::milli>(2 * effective_ms));
  return *it.last_overflow_at > *it.modified_at + settled;
}

std::uint32_t saturating_add1(std::uint64_t v) {
  return v >= std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(v + 1);
}

}  // namespace

std::pair<std::optional<Nanos>, std::optional<Nanos>> latency_figures(std::vector<Nanos> samples) {
  if (samples.empty()) return {std::nullopt, std::nullopt};
  std::sort(samples.begin(), samples.end());
  Nanos sum(0);
  for (auto s : samples) sum += s;
  const std::size_t n = samples.size();
  // Whole-number arithmetic picks the 95th percentile: 95 * 20 / 100 is index 19, the largest of
  // 20 samples, and 100 samples give index 95.
  const std::size_t i = std::min(n - 1, 95 * n / 100);
  return {sum / static_cast<std::int64_t>(n), samples[i]};
}

std::uint64_t values_in_window(const std::array<std::uint32_t, 60>& counters, std::int64_t newest_second,
                               std::int64_t now_s) {
  // The minimum marks an item that has counted nothing yet; returning here also avoids an overflow
  // in newest_second - 60.
  if (newest_second == std::numeric_limits<std::int64_t>::min()) return 0;
  // With newest 100 and now 110 the floor is 50, so seconds 100 down to 51 are summed. If newest
  // is ahead of now, the window follows newest.
  const std::int64_t floor_s = std::max(now_s, newest_second) - 60;
  std::uint64_t sum = 0;
  for (std::int64_t k = newest_second; k > newest_second - 60 && k > floor_s; --k) {
    // The counters form a ring with a slot for each second modulo 60. The second modulo keeps the
    // index from going negative: second -1 uses slot 59.
    sum += counters[static_cast<std::size_t>(((k % 60) + 60) % 60)];
  }
  return sum;
}

// Three publishing intervals, held between 10 s and an hour: 5000 ms gives 15 s, while 1000 ms
// gives 3 s and is raised to 10. Bounding s before the cast keeps the nanoseconds in range.
Nanos recency_limit(double effective_ms) {
  double s = 3 * effective_ms / 1000.0;
  if (!(s > 0)) s = 0;
  s = std::min(s, 3600.0);
  s = std::max(s, 10.0);
  return std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(s));
}

// now and unix_now_s have to stand for the same moment: message and overflow times are compared
// with now, while the per-second counters run on unix_now_s.
Model build_model(const opc_engine::ConnectionRecord& conn, const opc_engine::SubscriptionRecord& sub, Instant now,
                  std::int64_t unix_now_s) {
  Model m;
  m.requested_ms = sub.requested_publishing_ms;
  m.revised_ms = sub.revised_publishing_ms;
  m.requested_keep_alive = sub.requested_keep_alive_count;
  m.revised_keep_alive = sub.revised_keep_alive_count;
  m.requested_lifetime = sub.requested_lifetime_count;
  m.revised_lifetime = sub.revised_lifetime_count;
  m.max_notifications = sub.max_notifications_per_publish;
  m.publishing_enabled = sub.publishing_enabled;
  m.priority = sub.priority;
  m.state = sub.state;
  m.status = sub.failure_status.code;
  m.failure_text = sub.failure_text;
  m.connection_ended = conn.state == opc_engine::ConnState::Closed || conn.state == opc_engine::ConnState::Failed;
  m.silent_since = sub.silent_since;
  m.recreated = sub.recreated_count;
  m.outstanding = conn.publish_in_flight;
  m.subscriptions = conn.subscriptions.size();

  // Windows are tails of logs kept in time order.
  const auto& log = sub.timeline;
  // A binary search for the first entry inside the window, which is right only while ages fall
  // from front to back.
  auto first_in = [&](Nanos window) {
    return std::partition_point(log.begin(), log.end(), [&](const auto& e) { return age(now, e.received_at) > window; });
  };
  Nanos oldest(0);
  for (auto it = first_in(kMinute); it != log.end(); ++it) {
    oldest = std::max(oldest, age(now, it->received_at));
    if (it->kind == opc_engine::PublishKind::DataChange) {
      ++m.data_changes;
      m.values += it->data_change_count;
      m.overflow_values += it->overflow_count;
    } else if (it->kind == opc_engine::PublishKind::KeepAlive) {
      ++m.keep_alives;
    }
    m.republished += it->republished ? 1 : 0;
  }
  // The rate goes by the age of the oldest message in the window, so a young subscription does not
  // look slow: 60 values with the oldest 30 s ago give 2 per second. The lower limit of 1 s avoids
  // a huge rate just after the start.
  const double span = std::clamp(std::chrono::duration<double>(oldest).count(), 1.0, 60.0);
  m.rate = m.values / span;
  m.timeline.assign(first_in(kTimelineWindow), log.end());
  m.now = now;
  for (const auto& other : conn.subscriptions) {
    const auto& l = other.timeline;
    auto from = std::partition_point(l.begin(), l.end(),
                                     [&](const auto& e) { return age(now, e.received_at) > kTimelineWindow; });
    m.lanes.push_back(Lane{other.sub, std::vector<opc_engine::PublishRecord>(from, l.end())});
  }
  // Both connection windows are filtered entry by entry and so need no time order.
  for (const auto& t : conn.publish_request_window.items()) {
    if (age(now, t) <= kTimelineWindow) m.requests.push_back(t);
  }
  std::vector<Nanos> latencies;
  for (const auto& [at, latency] : conn.publish_response_window.items()) {
    if (age(now, at) <= kMinute) latencies.push_back(latency);
  }
  std::tie(m.latency_average, m.latency_p95) = latency_figures(std::move(latencies));
  if (!log.empty()) {
    const auto& e = log.back();
    m.last = LastMessage{e.sequence_number, e.kind, e.republished, wall_ms(e.received_wall)};
    // A keep-alive carries the next sequence number without using it up, so 8 means that 7 was the
    // last one used. 0 is left as it is, since subtracting would wrap around.
    m.last_sequence_used = e.kind == opc_engine::PublishKind::KeepAlive && e.sequence_number != 0
                               ? e.sequence_number - 1
                               : e.sequence_number;
  }
  const Nanos recent = recency_limit(m.effective_ms());
  for (const auto& it : sub.items) {
    ItemRow r;
    r.revised = it.revised;
    r.state = it.state;
    r.requested_sampling = it.sampling_ms;
    r.requested_queue = it.queue_size;
    r.values_60s = values_in_window(it.per_second, it.newest_second, unix_now_s);
    r.overflow_total = it.overflows;
    r.handle = it.handle;
    r.last_overflow_at = it.last_overflow_at;
    // overflowed_since_change is false without an overflow time, so the dereference behind it is
    // reached only when there is one.
    r.overflowed_recently = overflowed_since_change(it, m.effective_ms()) && age(now, *it.last_overflow_at) <= recent;
    m.items.push_back(r);
  }
  return m;
}

std::array<Stat, 6> stats(const Model& m) {
  std::array<Stat, 6> s;
  const double p = m.effective_ms();
  const std::string p_text = interval_text(p);
  // A difference under half a millisecond counts as unchanged; revised_banner draws the line at
  // the same place.
  const bool revised_differs = m.revised_ms && std::abs(*m.revised_ms - m.requested_ms) >= 0.5;
  s[0] = {"Publishing", p_text,
          !m.revised_ms ? "requested, not answered yet"
                        : (revised_differs ? fmt::format("requested {} \xC2\xB7 revised", interval_text(m.requested_ms))
                                           : "as requested"),
          revised_differs};
  // The counts are in publishing intervals: a keep-alive count of 10 at 500 ms makes 5000 ms.
  auto product = [&](const std::optional<std::uint32_t>& count) {
    return count ? interval_text(static_cast<double>(*count) * p) : std::string("-");
  };
  auto times = [&](const std::optional<std::uint32_t>& count) {
    return count ? fmt::format("{} \xC3\x97 {}", *count, p_text) : std::string("not answered yet");
  };
  s[1] = {"Keep-alive", product(m.revised_keep_alive), fmt::format("{} \xC2\xB7 MaxKeepAliveCount", times(m.revised_keep_alive)),
          false};
  s[2] = {"Lifetime", product(m.revised_lifetime),
          fmt::format("{} \xC2\xB7 \xE2\x89\xA5 3 \xC3\x97 keep-alive", times(m.revised_lifetime)), false};
  s[3] = {"Notifications", fmt::format("{:.1f}/s", m.rate),
          m.republished != 0
              ? fmt::format("{} data \xC2\xB7 {} keep-alive \xC2\xB7 {} republished \xC2\xB7 last 60 s", m.data_changes,
                            m.keep_alives, m.republished)
              : fmt::format("{} data \xC2\xB7 {} keep-alive \xC2\xB7 last 60 s", m.data_changes, m.keep_alives),
          false};
  // build_model sets last_sequence_used together with m.last, so it is shown only when there is a
  // message.
  s[4] = {"Sequence", m.last ? fmt::format("{}", m.last_sequence_used) : std::string("-"), "last sequence number used",
          false};
  s[5] = {"Queue overflow", fmt::format("{}", m.overflow_values), "overflow flags \xC2\xB7 last 60 s",
          m.overflow_values != 0};
  return s;
}

std::optional<Banner> revised_banner(const Model& m) {
  if (!m.revised_ms || std::abs(*m.revised_ms - m.requested_ms) < 0.5) return std::nullopt;
  const std::string req = interval_text(m.requested_ms), rev = interval_text(*m.revised_ms);
  Banner b;
  b.title = fmt::format("Publishing interval revised: {} \xE2\x86\x92 {}.", req, rev);
  // Requested 5000 and revised 1000 takes the first text, a limit on slow rates; requested 100 and
  // revised 500 takes the second.
  b.message = whole(m.requested_ms) >= whole(*m.revised_ms)
                  ? fmt::format("The server will not publish slower than {} here; ask for the rate you need, or take "
                                "the server's.",
                                rev)
                  : fmt::format("The server will not publish faster than {} here; sample faster and queue (each "
                                "notification then carries several values per item).",
                                rev);
  return b;
}

std::optional<Banner> silence_banner(const Model& m) {
  // Silence is expected once the connection has ended, so it gets no banner then.
  if (!m.silent_since || m.connection_ended) return std::nullopt;
  const auto silent_ms = std::chrono::duration<double, std::milli>(m.now - *m.silent_since).count();
  Banner b;
  b.title = fmt::format("The server has sent nothing for {}.", interval_text(std::max(0.0, silent_ms)));
  const std::string keep_alive =
      m.revised_keep_alive ? interval_text(static_cast<double>(*m.revised_keep_alive) * m.effective_ms()) : "-";
  b.message = fmt::format(
      "No data and no keep-alive within its keep-alive time ({}): the values shown are the last it sent. The "
      "subscription is asked after with Republish, and made again if the server has forgotten it{}.",
      keep_alive, m.recreated != 0 ? fmt::format(" (made again {} times so far)", m.recreated) : "");
  return b;
}

// Asks for one more than the samples of an interval and for more than the present queue. 1000 ms
// sampled every 100 ms is 10 samples: a queue of 5 gives 11, one of 20 gives 21, and one of 1000
// gives nothing.
std::optional<std::uint32_t> suggested_queue_size(double publishing_ms, double sampling_ms, std::uint32_t queue) {
  constexpr std::uint32_t kCap = 1000;
  const std::uint64_t n = samples_in(publishing_ms, sampling_ms);
  const std::uint32_t wanted = std::max(saturating_add1(n), saturating_add1(queue));
  const std::uint32_t size = std::min(wanted, kCap);
  if (size <= queue) return std::nullopt;  // the queue is at or past the cap already
  return size;
}

namespace {

struct Held {
  double paused_ms = 0;
  std::uint64_t samples = 0;
};
// What a pause held back from the item, when the pause explains its overflow: the flags came
// after the pause began and soon after it ended (the queued values go out with the first
// publishes after Resume), and the pause lasted for more samples than the queue holds.
std::optional<Held> held_by_pause(const Model& m, const ItemRow& r, double sampling_ms, std::uint32_t queue) {
  if (!m.pause || !r.last_overflow_at || *r.last_overflow_at < m.pause->from) return std::nullopt;
  // A pause that is still running is measured up to the time of the snapshot.
  const Instant end = m.pause->to.value_or(m.now);
  if (*r.last_overflow_at > end + recency_limit(m.effective_ms())) return std::nullopt;
  Held h;
  h.paused_ms = std::chrono::duration<double, std::milli>(end - m.pause->from).count();
  // A pause of 10 s sampled every 1000 ms is 10 samples, which explains the overflow of a queue of
  // 5 but not of a queue of 10.
  h.samples = samples_in(h.paused_ms, sampling_ms);
  if (h.samples <= queue) return std::nullopt;
  return h;
}

}  // namespace

std::optional<Banner> overflow_banner(const Model& m,
                                      const std::function<std::optional<std::string>(opc_engine::ItemHandle)>& name) {
  // Reports one item, the first in the list with a recent overflow.
  for (const auto& r : m.items) {
    if (!r.overflowed_recently) continue;
    const double p = m.effective_ms();
    double s = r.revised ? r.revised->revised_sampling_ms : r.requested_sampling;
    // Without a usable sampling interval the item is taken as sampled once per publish, so n
    // becomes 1.
    if (!(s > 0)) s = p;
    const std::uint32_t q = r.revised ? r.revised->revised_queue_size : r.requested_queue;
    // Weighed against q to find the cause: publishing at 1000 ms and sampling at 250 ms gives 4. A
    // queue of 10 holds that, so a pause is looked for, while a queue of 3 is too small by itself.
    const std::uint64_t n = samples_in(p, s);
    Banner b;
    b.item = r.handle;
    // name may be an empty function or know nothing of the handle; the handle's number is shown
    // then.
    const auto display = name ? name(r.handle) : std::nullopt;
    const std::string shown = display ? *display : fmt::format("Item {}", r.handle.value);
    // Rates that overflow the queue are the lasting cause, also just after a pause: a larger
    // queue mends them. A pause's overflow ends by itself, and no queue size is offered for it.
    if (const auto held = n <= q ? held_by_pause(m, r, s, q) : std::nullopt) {
      b.title = fmt::format("{} overflowed its queue while publishing was paused.", shown);
      b.message = fmt::format(
          "Sampled every {}, not published for {}: {} {} for a queue of {}. The oldest were discarded and the first "
          "value after Resume carries the Overflow bit (0x0080).",
          interval_text(s), interval_text(held->paused_ms), held->samples, held->samples == 1 ? "sample" : "samples", q);
      return b;
    }
    b.title = fmt::format("{} overflows its queue.", shown);
    b.message = fmt::format(
        "Sampled every {}, published every {}: {} {} for a queue of {}. The oldest is discarded and the next value "
        "carries the Overflow bit (0x0080).",
        interval_text(s), interval_text(p), n, n == 1 ? "sample" : "samples", q);
    // Stays empty when the queue has reached the cap, and the banner then offers no size.
    b.queue_size = suggested_queue_size(p, s, q);
    return b;
  }
  return std::nullopt;
}

}  // namespace lumvar::app::shell::publishing
