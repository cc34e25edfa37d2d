/*
 * Carries tapped wire chunks from the transport to the connection's record in two stages that
 * share only the queue. The pushing side is bounded by record count and by bytes, with a small
 * side list for records that carry session facts. The taking side empties it into a batch, which
 * is then applied under the engine's lock: facts mirrored, Publish figures counted, the chunk
 * added to the trace. The GUI is woken and copies are offered to a recording only after that lock
 * is released.
 */
#include "trace_intake.hpp"

#include <algorithm>
#include <limits>

namespace opc_engine::detail {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compared by subtraction because a + b could itself wrap before the test.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool carries_session_fact(const TraceRecord& r) {
  return r.channel_open || r.session_created || r.revised_session_timeout || r.session_id || r.session_name ||
         r.channel_token;
}

// Replaces `stored` with what the record carries; true when that changes it.
template <class T, class Eq>
bool mirror(std::optional<T>& stored, std::optional<T>& carried, Eq same) {
  if (!carried) return false;
  // Compared before the move below overwrites the stored value.
  bool changed = !stored || !same(*stored, *carried);
  stored = std::move(carried);
  return changed;
}

template <class Window, class InstantOf>
void trim_by_age(Window& window, MonoTime now, std::chrono::nanoseconds age, InstantOf instant_of) {
  // Relies on the oldest entry being at the front; one exactly `age` old stays.
  auto& items = window.items();
  while (!items.empty() && now - instant_of(items.front()) > age) items.pop_front();
}

void count_publish(ConnectionRecord& rec, const TraceRecord& t, std::chrono::nanoseconds window) {
  // A record without Publish news also skips the trimming below, so the windows shrink only when
  // such news arrives.
  if (std::holds_alternative<publish::None>(t.publish)) return;
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, publish::Sent>) {
          // The in-flight figure is copied from the record, not counted here, so a dropped record
          // cannot make it drift.
          rec.publish_in_flight = p.in_flight;
          rec.publish_requests = saturating_add(rec.publish_requests, 1);
          rec.publish_request_window.push(t.tapped_at);
        } else if constexpr (std::is_same_v<P, publish::Answered>) {
          rec.publish_in_flight = p.in_flight;
          rec.publish_responses = saturating_add(rec.publish_responses, 1);
          rec.publish_response_window.push({t.tapped_at, p.latency});
        } else if constexpr (std::is_same_v<P, publish::OtherAnswer>) {
          rec.publish_in_flight = p.in_flight;
        } else if constexpr (std::is_same_v<P, publish::Forgotten>) {
          rec.publish_in_flight = 0;
        }
      },
      t.publish);
  // Age is measured from this record's tap time, not from the clock at intake.
  trim_by_age(rec.publish_request_window, t.tapped_at, window, [](MonoTime at) { return at; });
  trim_by_age(rec.publish_response_window, t.tapped_at, window, [](const auto& e) { return e.first; });
}

// The trace must not be empty. Removing entries through here keeps `trace_bytes` in step with
// them.
void drop_oldest_trace(ConnectionRecord& rec) {
  auto& items = rec.trace.items();
  auto length = items.front().record.bytes.size();
  rec.trace_bytes = rec.trace_bytes >= length ? rec.trace_bytes - length : 0;
  items.pop_front();
}

}  // namespace

bool TapQueue::push(TraceRecord record) {
  auto length = record.bytes.size();
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    // The first test keeps the subtraction from wrapping. With 16777000 bytes queued, a record of
    // 216 still fits and one of 217 does not.
    bool fits = length <= kTapByteBudget && queued_bytes_ <= kTapByteBudget - length;
    if (fits && records_.size() < kTapQueueLimit) {
      queued_bytes_ += length;
      records_.push_back(std::move(record));
      return true;
    }
  }
  // The queue's lock is already released here, so the two mutexes are never held together.
  if (carries_session_fact(record)) {
    std::lock_guard lock(overflow_mutex_);
    if (overflow_.size() < kTapOverflowLimit - 1) {
      overflow_.push_back(std::move(record));
      return true;
    }
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::uint64_t TapQueue::take(std::vector<TraceRecord>& batch, std::size_t limit) {
  {
    std::lock_guard lock(mutex_);
    // The limit covers the main queue only: with 300 queued and a limit of 256, 44 stay behind
    // while the whole overflow list still goes.
    for (std::size_t n = 0; n < limit && !records_.empty(); ++n) {
      queued_bytes_ -= records_.front().bytes.size();
      batch.push_back(std::move(records_.front()));
      records_.pop_front();
    }
  }
  {
    std::lock_guard lock(overflow_mutex_);
    for (auto& r : overflow_) batch.push_back(std::move(r));
    overflow_.clear();
  }
  // Read and reset in one step, so a drop counted by a concurrent push lands in this count or the
  // next.
  return dropped_.exchange(0, std::memory_order_relaxed);
}

// Records already queued stay and can still be taken.
void TapQueue::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

std::size_t TapQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

std::size_t TapQueue::overflow_size() const {
  std::lock_guard lock(overflow_mutex_);
  return overflow_.size();
}

std::optional<std::uint64_t> wire_size(SecurityPolicyChoice policy, SecurityModeChoice mode,
                                       const std::vector<std::uint8_t>& chunk) {
  auto len = static_cast<std::uint64_t>(chunk.size());
  if (policy == SecurityPolicyChoice::None || mode == SecurityModeChoice::None) return len;
  // Tested after the unsecured case, so an OPN chunk without security still gets its plain size.
  if (chunk.size() >= 3 && chunk[0] == 'O' && chunk[1] == 'P' && chunk[2] == 'N') return std::nullopt;
  if (mode == SecurityModeChoice::Sign) return len + 32;
  // Sizes move in steps of 16: 100 and 111 both give 111 + 33 = 144, while 112 gives 127 + 33 =
  // 160.
  if (len > 15) return (len | 0xF) + 33;
  return std::nullopt;
}

void apply_trace_records(EngineShared& shared, ConnId conn, std::vector<TraceRecord>& batch,
                         const EngineConfig& config, std::uint64_t dropped) {
  if (batch.empty() && dropped == 0) return;
  auto recorder = shared.recording_for(conn);
  std::vector<recording::ChunkRecord> recorded;
  bool visible = false;
  bool found = false;
  {
    std::unique_lock lock(shared.mutex);
    ++shared.revision;
    if (auto* rec = shared.find_record(conn)) {
      found = true;
      rec->dropped_trace_records = saturating_add(rec->dropped_trace_records, dropped);
      auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(config.publish_window);
      for (auto& t : batch) {
        // A NaN timeout never equals itself, so it always counts as a change.
        visible |= mirror(rec->revised_session_timeout, t.revised_session_timeout,
                          [](double a, double b) { return a == b; });
        // `|=` does not short-circuit, so each fact is stored even once `visible` is true; `||`
        // would skip the rest.
        visible |= mirror(rec->session_name, t.session_name, std::equal_to<>{});
        visible |= mirror(rec->channel_token, t.channel_token, std::equal_to<>{});
        visible |= mirror(rec->session_id, t.session_id, std::equal_to<>{});
        auto size = wire_size(rec->policy, rec->mode, t.bytes);
        count_publish(*rec, t, window);
        if (recorder) {
          // The bytes are copied because the record itself is moved into the trace below.
          recorded.push_back(recording::ChunkRecord{size, t.bytes, t.token_id, t.tapped_at, t.tapped_wall,
                                                    t.channel_id, t.sequence_number, t.request_id, t.received});
        }
        // The entry bound is kept before each push, the byte budget once after the batch, where
        // the newest record stays even if it alone exceeds the budget.
        if (rec->trace.size() >= rec->trace.bound()) drop_oldest_trace(*rec);
        auto length = t.bytes.size();
        rec->trace.push(TraceEntry{std::move(t), size});
        rec->trace_bytes = saturating_add(rec->trace_bytes, length);
        rec->trace_total = saturating_add(rec->trace_total, 1);
      }
      while (rec->trace_bytes > config.trace_byte_budget && rec->trace.size() > 1) drop_oldest_trace(*rec);
      rec->revision = shared.revision;
    }
  }
  bool watched;
  {
    std::lock_guard lock(shared.watch_mutex);
    // With no watcher set given, every connection counts as watched.
    watched = !shared.trace_watchers || shared.trace_watchers->contains(conn);
  }
  if (visible || watched) shared.notify();
  if (found && recorder) {
    for (auto& c : recorded) recorder->offer_chunk(std::move(c));
  }
  batch.clear();
}

}  // namespace opc_engine::detail
