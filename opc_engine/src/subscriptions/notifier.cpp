/*
 * Decides which notification messages of a subscription still have to be applied, and arranges for
 * skipped ones to be fetched again. A message from a Publish or from a probe ends up in take,
 * which asks the sequence window for a verdict, merges the message into the engine's shared
 * records, and then offers the numbers of a gap to the queue that the republish task empties.
 * Numbers that find no place there are counted as lost and withdrawn from the window. Silence,
 * loss and re-creation update the same records and leave a probe or a timed ask in the queue. The
 * window, the queue and the records have a mutex each, and the functions here release one before
 * they lock another.
 */
#include "subscriptions/notifier.hpp"

#include <algorithm>
#include <limits>

#include "lumvar/log.hpp"

namespace opc_engine::detail {

namespace {
constexpr std::string_view kNotifierTarget = "opc_engine::engine::sub";

// The sum is formed in 64 bits, so a loss counter sticks at 4294967295 instead of wrapping back to
// a small number.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  auto sum = static_cast<std::uint64_t>(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}
}  // namespace

SequenceWindow::Step SequenceWindow::arrived(std::uint32_t seq, bool carries, bool fetch) {
  Step step;
  // Message 7 makes 8 the next expected; a keep-alive naming 8 also leaves 8 expected, as it uses
  // up no number.
  const auto next = carries ? next_sequence_number(seq) : seq;
  // The first arrival only sets the starting point: numbers before it are not reported as missing.
  if (!next_) {
    next_ = next;
    return step;
  }
  const auto expected = *next_;
  // The signed difference keeps the order right across the wrap: with 2 expected, 0xFFFFFFFF gives
  // -3 and counts as behind, not far ahead.
  if (static_cast<std::int32_t>(seq - expected) < 0) {
    if (expected - seq <= kRepeatHorizon) {
      // The erase both tests and claims the number, so when its fetch ends later, settle returns
      // false and that answer is not applied a second time.
      if (carries) step.verdict = awaited_.erase(seq) > 0 ? Verdict::Fills : Verdict::Repeat;
      return step;
    }
    // Far behind anything the client could be answered twice: a server numbering afresh without a
    // word. Its messages are taken, not dropped until its numbers catch up.
    restart();
    // Example: with 5000 expected, message 1 is 4999 behind, beyond the horizon of 1024, so the
    // window starts over and expects 2.
    next_ = next;
    return step;
  }
  // The window moves on before the gap is filled; from here the skipped numbers are remembered
  // only in awaited_.
  next_ = next;
  // The numbers from the one expected up to this one, 0 passed over.
  const auto span = seq - expected;
  // The range wrapped past 0, which no message carries, so it must not count as missing. With
  // 0xFFFFFFFE expected and 2 arriving, span is 4, but only 0xFFFFFFFE, 0xFFFFFFFF and 1 were
  // skipped.
  const bool past_zero = span != 0 && (expected == 0 || (seq != 0 && seq < expected));
  const auto skipped = span - static_cast<std::uint32_t>(past_zero);
  if (skipped == 0 || !fetch) return step;
  const auto room = awaited_.size() < kAwaitedLimit ? kAwaitedLimit - awaited_.size() : 0;
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>({skipped, kMaxMissingPerMessage, room}));
  // When not all can be awaited, the oldest are given up, because the loop below walks back from
  // seq. With 10 expected, 110 arriving and room enough, 100 are skipped: 46 to 109 are awaited
  // and 10 to 45 given up.
  step.given_up = skipped - count;
  step.missing.resize(count);
  auto n = seq;
  for (auto i = count; i > 0; --i) {
    // Steps back over 0, the reverse of next_sequence_number.
    n = n == 1 ? 0xFFFFFFFFU : n - 1;
    step.missing[i - 1] = n;
    awaited_.insert(n);
  }
  return step;
}

bool SequenceWindow::settle(std::uint32_t seq) { return awaited_.erase(seq) > 0; }

void SequenceWindow::restart() {
  next_.reset();
  awaited_.clear();
}

RepublishQueue::Offer RepublishQueue::offer(std::uint32_t n) {
  {
    std::lock_guard lock(mutex_);
    // A number stays pending from its offer until done, also while the task is fetching it, so it
    // cannot be queued twice. The two refusals below take the entry out again, or later offers
    // would wrongly report AlreadyPending.
    if (!pending_.insert(n).second) return Offer::AlreadyPending;
    if (closed_) {
      pending_.erase(n);
      return Offer::Closed;
    }
    if (channel_.size() >= kRepublishQueueCapacity) {
      pending_.erase(n);
      return Offer::Full;
    }
    channel_.push_back(n);
  }
  wake_.notify_all();
  return Offer::Queued;
}

std::optional<std::uint32_t> RepublishQueue::take() {
  std::lock_guard lock(mutex_);
  if (channel_.empty()) return std::nullopt;
  // The number leaves the channel but stays in pending_ until the task calls done.
  auto n = channel_.front();
  channel_.pop_front();
  return n;
}

void RepublishQueue::done(std::uint32_t n) {
  std::lock_guard lock(mutex_);
  pending_.erase(n);
}

std::size_t RepublishQueue::discard_all() {
  std::lock_guard lock(mutex_);
  // Counts only the numbers still waiting; one already taken for fetching is forgotten as well but
  // is not in the result.
  auto n = channel_.size();
  channel_.clear();
  pending_.clear();
  return n;
}

// Does not wake the task; the caller has to notify wake() if a waiting task is to notice.
void RepublishQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  channel_.clear();
  pending_.clear();
}

bool RepublishQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t RepublishQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return channel_.size();
}

bool RepublishQueue::pending(std::uint32_t n) const {
  std::lock_guard lock(mutex_);
  return pending_.contains(n);
}

void RepublishQueue::ask_probe(std::optional<std::uint32_t> from) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Sets the outer optional even when `from` is empty, so a probe asked for before the first
    // message still counts as asked.
    probe_ = from;
  }
  wake_.notify_all();
}

bool RepublishQueue::probe_asked() const {
  std::lock_guard lock(mutex_);
  return probe_.has_value();
}

std::optional<std::optional<std::uint32_t>> RepublishQueue::take_probe() {
  std::lock_guard lock(mutex_);
  return std::exchange(probe_, std::nullopt);
}

void RepublishQueue::ask_remake(std::chrono::steady_clock::time_point at) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    remake_ = at;
  }
  wake_.notify_all();
}

void RepublishQueue::drop_remake() {
  std::lock_guard lock(mutex_);
  remake_.reset();
}

std::optional<std::chrono::steady_clock::time_point> RepublishQueue::remake_at() const {
  std::lock_guard lock(mutex_);
  return remake_;
}

bool RepublishQueue::take_remake(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!remake_ || now < *remake_) return false;
  remake_.reset();
  return true;
}

bool RecreationPace::take_try(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (next_ && now < *next_) return false;
  // The pause grows with the times it was made again unheard: 2 s at none, 4 s at one, 16 s at
  // three. The cap of 16 keeps the shift within 32 bits. A refused try leaves next_ as it was.
  next_ = now + kRecreationPause * (1U << std::min<std::uint32_t>(unheard_.load(), 16));
  return true;
}

std::chrono::seconds recreation_ask_pause(std::uint32_t failures) {
  auto pause = kRecreationAskPause;
  // Gives 2, 4, 8 and 16 s for the first four refusals, then 30 s, since the fifth reaches 32 and
  // is cut. Stopping at the limit keeps a large count from overflowing the pause.
  for (std::uint32_t i = 1; i < failures && pause < kRecreationAskLongest; ++i) pause *= 2;
  return std::min(pause, kRecreationAskLongest);
}

std::optional<std::chrono::steady_clock::time_point> next_recreation_ask(std::uint32_t failures,
                                                                         std::chrono::steady_clock::time_point now) {
  if (failures >= kRecreationAsks) return std::nullopt;
  return now + recreation_ask_pause(failures);
}

void count_unfetched(EngineShared& shared, ConnId conn, SubId sub, std::uint32_t n) {
  if (n == 0) return;
  {
    std::unique_lock lock(shared.mutex);
    auto stamp = ++shared.revision;
    if (auto* rec = shared.find_record(conn)) {
      for (auto& s : rec->subscriptions) {
        if (s.sub != sub) continue;
        s.unfetched_count = saturating_add(s.unfetched_count, n);
        s.stamp = stamp;
        break;
      }
      rec->revision = stamp;
    }
  }
  shared.notify();
}

std::vector<std::uint32_t> queue_missing(EngineShared& shared, RepublishQueue& queue, ConnId conn, SubId sub,
                                         std::span<const std::uint32_t> missing, std::uint32_t given_up) {
  std::uint32_t full = 0;
  std::uint32_t closed = 0;
  std::vector<std::uint32_t> refused;
  for (auto n : missing) {
    switch (queue.offer(n)) {
      case RepublishQueue::Offer::Full:
        ++full;
        refused.push_back(n);
        break;
      case RepublishQueue::Offer::Closed:
        ++closed;
        refused.push_back(n);
        break;
      // A number already pending is neither lost nor refused, as its earlier offer still stands.
      default: break;
    }
  }
  if (full > 0) {
    LUMVAR_WARN(kNotifierTarget, "the Republish queue is full; missing messages are not fetched",
                lumvar::log::field("sub", display(sub)), lumvar::log::field("dropped", full));
  }
  if (given_up > 0) {
    LUMVAR_WARN(kNotifierTarget, "more messages are missing than are fetched again",
                lumvar::log::field("sub", display(sub)), lumvar::log::field("given_up", given_up));
  }
  count_unfetched(shared, conn, sub, saturating_add(saturating_add(full, closed), given_up));
  return refused;
}

// Only this notifier offers the republish task work. The task waits on the queue that its
// own frame keeps alive, so nothing else would ever end it: the waiting frame, the queue and
// the engine state it holds would outlive the subscription, and the engine itself.
SubscriptionNotifier::~SubscriptionNotifier() {
  if (!queue_) return;
  // Closed before the wake-up, so that the woken task finds the queue closed and does not go back
  // to waiting.
  queue_->close();
  queue_->wake().notify_all();
}

std::optional<std::uint32_t> SubscriptionNotifier::next_expected() const {
  std::lock_guard lock(sequence_mutex_);
  return numbers_.next_expected();
}

bool SubscriptionNotifier::awaits(std::uint32_t n) const {
  std::lock_guard lock(sequence_mutex_);
  return numbers_.awaits(n);
}

bool SubscriptionNotifier::settle(std::uint32_t n) {
  std::lock_guard lock(sequence_mutex_);
  return numbers_.settle(n);
}

void SubscriptionNotifier::give_up_awaited() {
  std::lock_guard lock(sequence_mutex_);
  numbers_.give_up_all();
}

void SubscriptionNotifier::restart() {
  std::lock_guard lock(sequence_mutex_);
  numbers_.restart();
}

void SubscriptionNotifier::on_recreated() {
  restart();
  pace_.made();
  recreation_failures_ = 0;
  // A timed ask left from an earlier refusal would otherwise have the task ask for a subscription
  // that is held again.
  queue_->drop_remake();
  apply_recreation(*shared_, conn_, sub_);
}

bool SubscriptionNotifier::on_recreation_failed(const StackError& why) {
  const auto failures = ++recreation_failures_;
  const auto next = next_recreation_ask(failures, std::chrono::steady_clock::now());
  const bool again = next.has_value();
  LUMVAR_WARN(kNotifierTarget, "the subscription the server lost could not be made again",
              lumvar::log::field("sub", display(sub_)), lumvar::log::field("failures", failures),
              lumvar::log::field("error", why.text()), lumvar::log::field("asked_again", again));
  apply_recreation_failed(*shared_, conn_, sub_, why, failures, !again);
  // Asked only after the records show the failure, so the next try cannot run ahead of them.
  if (next) queue_->ask_remake(*next);
  return again;
}

void SubscriptionNotifier::on_silence(std::chrono::nanoseconds silent_for) {
  const auto since = std::chrono::steady_clock::now() -
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(silent_for);
  // The exchange tells the start of a silence from its repeats: repeats keep silent_since, add
  // nothing to silences and log nothing, yet each still asks for a probe.
  bool first = !silent_.exchange(true);
  {
    std::unique_lock lock(shared_->mutex);
    auto stamp = ++shared_->revision;
    if (auto* rec = shared_->find_record(conn_)) {
      for (auto& s : rec->subscriptions) {
        if (s.sub != sub_) continue;
        if (first || !s.silent_since) {
          s.silent_since = since;
          ++s.silences;
        }
        s.stamp = stamp;
      }
      rec->revision = stamp;
    }
  }
  shared_->notify();
  if (first) {
    LUMVAR_WARN(kNotifierTarget, "the server has sent nothing for the subscription for longer than its keep-alive time",
                lumvar::log::field("sub", display(sub_)),
                lumvar::log::field("silent_ms", std::chrono::duration_cast<std::chrono::milliseconds>(silent_for).count()));
  }
  queue_->ask_probe(next_expected());
}

void SubscriptionNotifier::suspect_lost() {
  if (!suspected_.exchange(true)) {
    LUMVAR_WARN(kNotifierTarget, "the server answered a command as if it no longer held the subscription; asking after it",
                lumvar::log::field("sub", display(sub_)));
  }
  queue_->ask_probe(next_expected());
}

void SubscriptionNotifier::on_data_change(EngineNotification n) {
  // The server sends for it, a keep-alive at least: it keeps what it was made with.
  pace_.heard();
  // The records are locked here only when a silence ends, not for each message.
  if (silent_.exchange(false)) {
    std::unique_lock lock(shared_->mutex);
    auto stamp = ++shared_->revision;
    if (auto* rec = shared_->find_record(conn_)) {
      for (auto& s : rec->subscriptions) {
        if (s.sub != sub_) continue;
        s.silent_since.reset();
        s.stamp = stamp;
      }
      rec->revision = stamp;
    }
  }
  take(std::move(n), false);
}

// Unlike on_data_change, this neither ends the silence nor resets the re-creation pace.
void SubscriptionNotifier::probed(EngineNotification n) { take(std::move(n), true); }

void SubscriptionNotifier::take(EngineNotification n, bool republished) {
  SequenceWindow::Step step;
  {
    std::lock_guard lock(sequence_mutex_);
    step = numbers_.arrived(n.sequence_number, n.carries);
  }
  if (step.verdict == SequenceWindow::Verdict::Repeat) {
    LUMVAR_DEBUG(kNotifierTarget, "a notification message applied already came again; dropped",
                 lumvar::log::field("sub", display(sub_)), lumvar::log::field("sequence_number", n.sequence_number),
                 lumvar::log::field("republished", republished));
    return;
  }
  n.republished = republished;
  // Messages with the verdict Fills are applied like new ones; only a Repeat is dropped above.
  apply_notification(*shared_, conn_, sub_, window_, std::move(n));
  if (step.missing.empty() && step.given_up == 0) return;
  // Those the queue has no room for are lost, and counted so: a late answer for one is a repeat.
  const auto refused = queue_missing(*shared_, *queue_, conn_, sub_, step.missing, step.given_up);
  if (refused.empty()) return;
  std::lock_guard lock(sequence_mutex_);
  // arrived has already marked these as awaited, so they must be withdrawn, or a late answer would
  // be applied as filling a gap already counted as lost.
  for (auto r : refused) numbers_.settle(r);
}

}  // namespace opc_engine::detail
