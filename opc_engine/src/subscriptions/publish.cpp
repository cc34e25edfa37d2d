/*
 * Merges three kinds of news about a subscription into the shared records: a notification message,
 * a re-creation, and a failed re-creation. The apply functions work alike: they fetch the
 * recorder, take the exclusive lock, advance the shared revision and stamp what they change with
 * it. Rows for the recording gather in local vectors and are offered once the lock is released,
 * before any wake-up. Gap rows have to be built before items are marked lost or Failed, because
 * both marks decide which items get a row.
 */
#include "subscriptions/publish.hpp"

#include <cmath>
#include <limits>

#include "opc_core/value_text.hpp"

namespace opc_engine::detail {

namespace {

// Only finite numeric scalars under a status without the top bit become chart points. An Uncertain
// status such as 0x40000000 passes; a Bad one such as 0x80000000 does not.
std::optional<double> chart_value(const DataValue& v) {
  if (v.status && (v.status->code & 0x80000000U) != 0) return std::nullopt;
  if (!v.value) return std::nullopt;
  const auto* s = v.value->scalar();
  if (!s) return std::nullopt;
  std::optional<double> out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // bool counts as arithmetic in C++, so it has to be excluded by name.
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) out = static_cast<double>(x);
      },
      s->base());
  if (out && !std::isfinite(*out)) return std::nullopt;
  return out;
}

// The timestamp that orders values: the server's when present, else the source's.
std::optional<std::int64_t> ordering_ticks(const DataValue& v) {
  if (v.server_timestamp) return v.server_timestamp->ticks;
  if (v.source_timestamp) return v.source_timestamp->ticks;
  return std::nullopt;
}

// Equal timestamps are not stale, and neither is a value when one side has no timestamp: in doubt
// the value is applied.
bool stale(const ItemRecord& item, const DataValue& v) {
  auto fresh = ordering_ticks(v);
  auto current = ordering_ticks(item.last_value);
  return fresh && current && *fresh < *current;
}

// The upper half holds severity and subcode; flags such as overflow sit in the lower half. So
// 0x00000480 and a missing status both yield 0 and compare as equal.
std::uint32_t high_status(const std::optional<StatusCode>& s) { return s ? (s->code >> 16) : 0; }

// The remainder takes the sign of the dividend: -1 % 60 is -1, which becomes slot 59 here.
std::int64_t mod60(std::int64_t s) {
  auto r = s % 60;
  return r < 0 ? r + 60 : r;
}

// A ring with one slot per second of the last minute. With newest_second 100 and now_s 103, slots
// 41, 42 and 43 are cleared of counts a minute old, then slot 43 is incremented.
void count_second(ItemRecord& item, std::int64_t now_s) {
  if (now_s > item.newest_second) {
    // The minimum marks an item with nothing counted yet. It is tested first because subtracting
    // it from now_s would overflow.
    if (item.newest_second == std::numeric_limits<std::int64_t>::min() || now_s - item.newest_second >= 60) {
      item.per_second.fill(0);
    } else {
      for (auto s = item.newest_second + 1; s <= now_s; ++s) item.per_second[mod60(s)] = 0;
    }
    item.newest_second = now_s;
  }
  // After the clock steps back, values still count in the newest second seen, so older slots are
  // not reopened.
  auto& slot = item.per_second[mod60(item.newest_second)];
  if (slot != std::numeric_limits<std::uint32_t>::max()) ++slot;
}

// Which of its values are gone is not known: none of those shown is current.
void mark_items_lost(SubscriptionRecord& s, std::uint64_t stamp) {
  for (auto& item : s.items) {
    if (item.state != LifecycleState::Active) continue;
    // last_value stays in place; apply_notification clears this mark when the item's next value is
    // applied.
    item.loss_status = StatusCode{status::BadDataLost};
    item.stamp = stamp;
  }
}

// A BadDataLost row for each active item whose gap opens now: one already marked lost has had
// its row, and its gap goes on until its next value.
std::vector<recording::ValueRecord> gap_rows(const SubscriptionRecord& s, const MergeClock& clock);

}  // namespace

std::int64_t unix_ms(FeatureWallTime wall) {
  auto d = wall.time_since_epoch();
  if (d.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms;
}

namespace {

std::vector<recording::ValueRecord> gap_rows(const SubscriptionRecord& s, const MergeClock& clock) {
  std::vector<recording::ValueRecord> rows;
  DataValue lost;
  lost.status = StatusCode{status::BadDataLost};
  lost.server_timestamp = DateTime{opc_core::unix_ms_to_ticks(unix_ms(clock.wall))};
  for (const auto& item : s.items) {
    // Reads the mark that mark_items_lost sets, so calling this after it would yield no rows.
    if (item.state == LifecycleState::Active && !item.loss_status) {
      rows.push_back(recording::ValueRecord{item.node, item.display_name, lost});
    }
  }
  return rows;
}

// The pointer leads into the record's own container, so use it only while the lock is held.
SubscriptionRecord* find_subscription(ConnectionRecord& rec, SubId sub) {
  for (auto& candidate : rec.subscriptions) {
    if (candidate.sub == sub) return &candidate;
  }
  return nullptr;
}

// Each active item's values from now on unknown; when recorded, the rows that open their gaps
// and the namespaces those rows name nodes by.
void lose_values(const ConnectionRecord& rec, SubscriptionRecord& s, std::uint64_t stamp, const MergeClock& clock,
                 bool recorded, std::vector<recording::ValueRecord>& rows, std::vector<std::string>& namespaces) {
  if (recorded) {
    rows = gap_rows(s, clock);
    namespaces = rec.namespaces;
  }
  mark_items_lost(s, stamp);
}

void offer_to_recording(const std::shared_ptr<recording::RecordingHandle>& recorder,
                        std::vector<recording::ValueRecord> rows, const std::vector<std::string>& namespaces,
                        const MergeClock& clock) {
  if (!recorder || rows.empty()) return;
  recorder->offer_namespaces(namespaces);
  recorder->offer_values(std::move(rows), unix_ms(clock.wall));
}

}  // namespace

void apply_notification(EngineShared& shared, ConnId conn, SubId sub, std::chrono::nanoseconds window,
                        EngineNotification n, const MergeClock& clock) {
  bool wake = false;
  auto recorder = shared.recording_for(conn);
  std::vector<recording::ValueRecord> recorded;
  std::vector<std::string> namespaces;
  {
    std::unique_lock lock(shared.mutex);
    auto stamp = ++shared.revision;
    auto* rec = shared.find_record(conn);
    SubscriptionRecord* s = rec ? find_subscription(*rec, sub) : nullptr;
    if (s) {
      wake = n.status_change.has_value();
      auto now_ms = unix_ms(clock.wall);
      auto now_s = now_ms / 1000;
      std::uint32_t overflow_count = 0;
      for (auto& change : n.data_changes) {
        auto* item = s->find_item(ItemHandle{change.client_handle});
        if (!item) continue;
        auto& v = change.value;
        // A republished message can arrive after newer ones. A stale value is skipped whole: no
        // chart point, count or recorded row.
        if (n.republished && stale(*item, v)) continue;
        if (auto point = chart_value(v)) {
          auto ticks = ordering_ticks(v);
          // Zero ticks mean 1601 in OPC UA time, so such a point is placed at the merge's own
          // clock instead.
          auto at = ticks && *ticks != 0 ? opc_core::ticks_to_unix_ms(*ticks) : now_ms;
          if (!item->chart.empty() && item->chart.size() >= item->chart_limit) item->chart.pop_front();
          item->chart.emplace_back(at, *point);
        }
        // Has to come before last_value is overwritten below.
        if (high_status(item->last_value.status) != high_status(v.status)) wake = true;
        if (v.status && (v.status->code & 0x80U) != 0) {
          ++overflow_count;
          ++item->overflows;
          item->last_overflow_at = clock.mono;
        }
        count_second(*item, now_s);
        // Copies the value, so it must precede the move into last_value.
        if (recorder) recorded.push_back(recording::ValueRecord{item->node, item->display_name, v});
        item->last_value = std::move(v);
        item->loss_status.reset();
        ++item->notifications;
        item->stamp = stamp;
      }
      // Runs after the values are applied: an item updated by this very message is marked lost
      // too, and its gap row follows its value in the recording.
      if (n.lost_bodies > 0) {
        // Which items the lost bodies held is not known: none of the values shown is current.
        wake = true;
        ++s->lost_messages;
        if (recorder) {
          auto rows = gap_rows(*s, clock);
          recorded.insert(recorded.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
        }
        mark_items_lost(*s, stamp);
      }
      if (n.republished) ++s->republished_count;
      if (n.status_change) s->last_status_change = n.status_change;
      while (!s->timeline.empty() && clock.mono - s->timeline.front().received_at > window) s->timeline.pop_front();
      if (!s->timeline.empty() && s->timeline.size() >= s->timeline_limit) s->timeline.pop_front();
      PublishRecord p;
      p.publish_time = n.publish_time;
      p.received_at = clock.mono;
      p.received_wall = clock.wall;
      p.publish_latency = n.publish_latency;
      p.sequence_number = n.sequence_number;
      // Counts every change in the message, including those skipped for an unknown handle or as
      // stale; overflow_count covers only applied ones.
      p.data_change_count = static_cast<std::uint32_t>(n.data_changes.size());
      p.overflow_count = overflow_count;
      p.republished = n.republished;
      // A message with both data and a status change is listed as DataChange; last_status_change
      // still keeps the status.
      p.kind = p.data_change_count != 0 ? PublishKind::DataChange
               : n.status_change       ? PublishKind::StatusChange
                                       : PublishKind::KeepAlive;
      s->timeline.push_back(p);
      s->stamp = stamp;
      rec->revision = stamp;
      if (recorder) namespaces = rec->namespaces;
    }
  }
  offer_to_recording(recorder, std::move(recorded), namespaces, clock);
  if (!wake) {
    // Without a reason of its own to wake, the merge notifies only if this subscription is in the
    // wake set.
    std::lock_guard lock(shared.wake_set_mutex);
    wake = shared.wake_set.contains(sub);
  }
  if (wake) shared.notify();
}

void apply_recreation(EngineShared& shared, ConnId conn, SubId sub, const MergeClock& clock) {
  auto recorder = shared.recording_for(conn);
  std::vector<recording::ValueRecord> recorded;
  std::vector<std::string> namespaces;
  {
    std::unique_lock lock(shared.mutex);
    auto stamp = ++shared.revision;
    auto* rec = shared.find_record(conn);
    if (!rec) return;
    auto* s = find_subscription(*rec, sub);
    if (!s) return;
    ++s->recreated_count;
    s->recreation_failures = 0;
    lose_values(*rec, *s, stamp, clock, recorder != nullptr, recorded, namespaces);
    s->stamp = stamp;
    rec->revision = stamp;
  }
  offer_to_recording(recorder, std::move(recorded), namespaces, clock);
  shared.notify();
}

void apply_recreation_failed(EngineShared& shared, ConnId conn, SubId sub, const StackError& why,
                             std::uint32_t failures, bool given_up, const MergeClock& clock) {
  auto recorder = shared.recording_for(conn);
  std::vector<recording::ValueRecord> recorded;
  std::vector<std::string> namespaces;
  // Name lookup before :: ignores variables, so status:: still means the namespace here.
  const StatusCode status{why.status.value_or(status::BadUnexpectedError)};
  std::string text;
  {
    std::unique_lock lock(shared.mutex);
    auto stamp = ++shared.revision;
    auto* rec = shared.find_record(conn);
    if (!rec) return;
    auto* s = find_subscription(*rec, sub);
    if (!s) return;
    // Its old id names nothing on the server, or another subscription the server made since.
    s->server_subscription_id.reset();
    s->recreation_failures = failures;
    s->recreation_status = status;
    // Must precede the Failed states set below, since both the gap rows and the loss marks skip
    // items that are not Active.
    lose_values(*rec, *s, stamp, clock, recorder != nullptr, recorded, namespaces);
    // Otherwise the subscription stays Active without a server id, the state remake_waiting looks
    // for before its next try.
    if (given_up) {
      text = fmt::format("the server no longer held it and refused to make it again each of the {} times it was "
                         "asked ({}); it is no longer asked",
                         failures, why.text());
      s->state = LifecycleState::Failed;
      s->failure_status = status;
      s->failure_text = text;
      for (auto& item : s->items) {
        item.state = LifecycleState::Failed;
        item.failure_status = status;
        item.stamp = stamp;
      }
    }
    s->stamp = stamp;
    rec->revision = stamp;
  }
  offer_to_recording(recorder, std::move(recorded), namespaces, clock);
  // Uses the local copy of the text, as the record may no longer be read once the lock is
  // released.
  if (given_up) shared.push_error(conn, StackError::of(fmt::format("{}: {}", display(sub), text), status.code), sub);
  shared.notify();
}

}  // namespace opc_engine::detail
