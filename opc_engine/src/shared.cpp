/*
 * Holds the state the engine thread shares with its readers and tells them when it moves. A writer
 * takes `mutex` exclusively, raises `revision`, releases the lock and then calls notify(), which
 * marks `changed` and wakes run_wake_task() on the engine thread to repaint. A thread that needs
 * one particular answer registers itself in wait_for_answer() and is completed by answer_stored().
 * Read locks may nest on one thread, because a thread-local list records what that thread already
 * holds.
 */
#include "opc_engine/shared.hpp"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/log.hpp"
#include "opc_engine/convert.hpp"

namespace opc_engine {

namespace {
constexpr std::string_view kSharedTarget = "opc_engine::engine::shared";

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}

// Takes exactly one set bit between 1 and 128 and returns its position plus one: 8 is bit 3, so
// the enumerator with value 4. Zero, negatives, larger values and mixtures such as 6 (6 & 5 is 4)
// become Unspecified. The cast relies on the order of the enumerators.
NodeClassKind node_class_kind(std::int64_t v) {
  if (v <= 0 || v > 128 || (v & (v - 1)) != 0) return NodeClassKind::Unspecified;
  int bit = 0;
  while ((1 << bit) != v) ++bit;
  return static_cast<NodeClassKind>(bit + 1);
}

SharedStateLock::SharedStateLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // A new reader queues behind a waiting writer, so steady reading cannot starve writers. The
  // price is that a second rdlock by a thread already reading can deadlock against that writer,
  // which is why nested reads never reach the rwlock.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
SharedStateLock::~SharedStateLock() { pthread_rwlock_destroy(&lock_); }

namespace {
// The shared-state locks this thread reads under, once per nesting level.
thread_local std::vector<const SharedStateLock*> t_reading;

bool reading(const SharedStateLock* lock) {
  return std::find(t_reading.begin(), t_reading.end(), lock) != t_reading.end();
}
}  // namespace

// Only the outermost level touches the rwlock; deeper levels just add an entry to `t_reading`.
// `waiting_` covers the time spent blocked and `taken_` counts outermost acquisitions, and
// let_waiting_in() compares the two.
void SharedStateLock::lock_shared() {
  if (!reading(this)) {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    pthread_rwlock_rdlock(&lock_);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    taken_.fetch_add(1, std::memory_order_relaxed);
  }
  t_reading.push_back(this);
}

// A nested try succeeds even while a writer waits, since this thread already reads. After a false
// nothing was recorded, so unlock_shared() must not follow.
bool SharedStateLock::try_lock_shared() {
  if (!reading(this)) {
    if (pthread_rwlock_tryrdlock(&lock_) != 0) return false;
    taken_.fetch_add(1, std::memory_order_relaxed);
  }
  t_reading.push_back(this);
  return true;
}

// Yields until as many outermost reads have begun as were waiting at the call, or until `most` has
// passed. With 10 taken and 3 waiting it ends at 13, whichever readers made up the three. A caller
// that still holds the lock exclusively would only use up the time.
void SharedStateLock::let_waiting_in(std::chrono::microseconds most) const {
  const auto taken = taken_.load(std::memory_order_relaxed);
  const auto waiting = waiting_.load(std::memory_order_relaxed);
  if (waiting == 0) return;
  const auto until = std::chrono::steady_clock::now() + most;
  while (taken_.load(std::memory_order_relaxed) - taken < waiting && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

void SharedStateLock::unlock_shared() {
  auto it = std::find(t_reading.rbegin(), t_reading.rend(), this);
  // Drops the innermost entry; next(it).base() is the forward iterator to the element `it` names.
  // With entries A, B, A, unlocking A erases the third, and the rwlock stays held for the first.
  if (it != t_reading.rend()) t_reading.erase(std::next(it).base());
  if (!reading(this)) pthread_rwlock_unlock(&lock_);
}

EngineShared::EngineShared(std::optional<CertificateSummary> own) : own_certificate(std::move(own)) {}

namespace {
// The state whose engine thread this is, if any.
thread_local const EngineShared* t_engine_of = nullptr;
}  // namespace

void EngineShared::wake_here() {
  // With nobody waiting, the signal is kept as a permit and the wake-up task skips its next wait.
  // Several such signals merge into one.
  if (!wake_.notify_one()) wake_permit_ = true;
}

void EngineShared::notify() {
  // Must come before the exchange on `wake_posted_`. The task clears that flag first and `changed`
  // second, so a caller that finds a post outstanding knows its change will still be seen.
  changed.store(true);
  if (t_engine_of == this) {
    wake_here();
    return;
  }
  if (wake_posted_.exchange(true)) return;
  // Held across the post, so that detach_engine_thread() cannot drop the executor between the
  // check and its use.
  std::lock_guard lock(engine_mutex_);
  if (!engine_executor_) {
    // No engine thread: the caller runs the wake-up task itself (tests that drive the tasks).
    wake_posted_.store(false);
    wake_here();
    return;
  }
  // Cleared by the wake-up task when it takes the change: the changes up to its repaint post
  // once between them, not once each (each post is a turn of the engine thread).
  asio::post(*engine_executor_, [this] { wake_here(); });
}

// Call it on the engine thread itself: `t_engine_of` is thread-local, and it is what lets notify()
// skip the post there. The same goes for detach_engine_thread().
void EngineShared::attach_engine_thread(asio::any_io_executor ex) {
  t_engine_of = this;
  std::lock_guard lock(engine_mutex_);
  engine_executor_ = std::move(ex);
}

void EngineShared::detach_engine_thread() {
  std::lock_guard lock(engine_mutex_);
  engine_executor_.reset();
  t_engine_of = nullptr;
}

// Estimates the memory an answer keeps, using string capacity rather than length because that is
// what is allocated. Kinds without a branch count as the bare entry.
std::size_t answer_bytes(const EngineAnswer& answer) {
  auto text = [](const std::optional<std::string>& t) { return t ? t->capacity() : std::size_t{0}; };
  return sizeof(AnswerEntry) + std::visit(
      [&](const auto& a) -> std::size_t {
        using T = std::decay_t<decltype(a)>;
        std::size_t n = 0;
        if constexpr (std::is_same_v<T, answer::Values>) {
          // The DataValue embedded in the item is subtracted so that it is not counted again with
          // data_value_bytes().
          for (const auto& item : a.items) n += sizeof(ValueItem) - sizeof(DataValue) + data_value_bytes(item.value);
        } else if constexpr (std::is_same_v<T, answer::History>) {
          for (const auto& v : a.values) n += data_value_bytes(v);
        } else if constexpr (std::is_same_v<T, answer::Called>) {
          for (const auto& v : a.outputs) n += value_bytes(v);
        } else if constexpr (std::is_same_v<T, answer::References>) {
          for (const auto& r : a.references)
            n += sizeof(ReferenceEntry) + r.reference_type_name.capacity() + text(r.browse_name.name) +
                 text(r.display_name.text) + text(r.display_name.locale);
        }
        return n;
      },
      answer);
}

// The caller holds `mutex` exclusively, and calls answer_stored() once it is released. Were the
// byte bound 100 with 90 in use, a new answer of 30 would push out the oldest ones until at most
// 70 remained.
void EngineShared::insert_answer(RequestId request, ConnId conn, EngineAnswer answer) {
  ++revision;
  auto now = std::chrono::steady_clock::now();
  auto wall = std::chrono::system_clock::now();
  const std::size_t bytes = answer_bytes(answer);
  auto existing = answers.find(request);
  if (existing != answers.end()) {
    // A replaced answer keeps its place in the order: it is not appended a second time, so
    // the newer answer is never evicted as the older one.
    answers_bytes = answers_bytes - std::min(answers_bytes, existing->second.bytes) + bytes;
    existing->second = AnswerEntry{std::move(answer), now, wall, conn, bytes};
    return;
  }
  // The oldest go while the count or the bytes would pass their bound; the newest is kept
  // whatever it takes.
  while (!answer_order.empty() &&
         (answer_order.size() >= kAnswerLimit || answers_bytes + bytes > kAnswerByteLimit)) {
    // An id in the order may have no answer any more; it is then only popped. The min() keeps the
    // unsigned total from wrapping below zero.
    if (auto oldest = answers.find(answer_order.front()); oldest != answers.end()) {
      answers_bytes -= std::min(answers_bytes, oldest->second.bytes);
      answers.erase(oldest);
    }
    answer_order.pop_front();
  }
  answer_order.push_back(request);
  answers_bytes += bytes;
  answers.emplace(request, AnswerEntry{std::move(answer), now, wall, conn, bytes});
}

void EngineShared::store_answer(RequestId request, ConnId conn, EngineAnswer answer) {
  {
    std::unique_lock lock(mutex);
    insert_answer(request, conn, std::move(answer));
  }
  answer_stored(request);
}

void EngineShared::answer_stored(RequestId request) {
  // A waiter registers before it looks for its answer, and this runs after the answer is in
  // and the lock released: a waiter either finds the answer or is completed here.
  if (waiter_count_.load() > 0) {
    bool woke = false;
    {
      // The waiters are objects on the stacks of their threads. They leave the list under this
      // same mutex, so each pointer stays valid throughout the loop.
      std::lock_guard lock(waiters_mutex_);
      for (auto* w : waiters_) {
        if (w->request == request) {
          w->done.store(true, std::memory_order_release);
          woke = true;
        }
      }
    }
    // All waiters share one condition variable, so all are woken, and those with another request
    // see their own flag unset and sleep on.
    if (woke) waiters_cv_.notify_all();
  }
  notify();
}

// Looks once, spins briefly, then sleeps until the deadline. With a budget of 5 ms and a spin of
// 20 us it sleeps from about 20 us on; a spin longer than the budget is cut to it. True means the
// answer was stored, and the caller still has to fetch it.
bool EngineShared::wait_for_answer(RequestId request, std::chrono::nanoseconds budget,
                                   std::chrono::nanoseconds spin) const {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + budget;
  AnswerWaiter waiter{request};
  {
    std::lock_guard lock(waiters_mutex_);
    waiters_.push_back(&waiter);
    waiter_count_.fetch_add(1);
  }
  bool done = read([&](const EngineShared& s) { return s.answers.contains(request); });
  // The spin yields: when the engine thread shares this core it gets it at once, instead of
  // after this thread's whole time slice.
  const auto spin_until = start + std::min(spin, budget);
  while (!done && !(done = waiter.done.load(std::memory_order_acquire)) &&
         std::chrono::steady_clock::now() < spin_until) {
    cpu_relax();
    std::this_thread::yield();
  }
  {
    std::unique_lock lock(waiters_mutex_);
    if (!done) {
      // The flag is tested under the mutex before sleeping, so a completion that came just after
      // the spin is not missed.
      done = waiters_cv_.wait_until(lock, deadline, [&] { return waiter.done.load(std::memory_order_acquire); });
    }
    // Must happen before returning, or the list would point into a dead stack frame.
    std::erase(waiters_, &waiter);
    waiter_count_.fetch_sub(1);
  }
  return done;
}

// Returns shared ownership, so the handle stays usable after the mutex is released. Entries
// without a handle are passed over.
std::shared_ptr<recording::RecordingHandle> EngineShared::recording_for(ConnId conn) {
  std::lock_guard lock(recordings_mutex);
  for (auto& [id, r] : recordings) {
    if (id == conn && r.handle) return r.handle;
  }
  return nullptr;
}

void EngineShared::signal_from_any_thread() {
  {
    std::unique_lock lock(mutex);
    ++revision;
  }
  changed.store(true, std::memory_order_release);
  // Runs on the calling thread, outside the lock and without the spacing that run_wake_task()
  // applies.
  if (repaint) repaint();
}

void EngineShared::push_error(std::optional<ConnId> conn, StackError error, std::optional<SubId> sub) {
  LUMVAR_WARN(kSharedTarget, "engine error",
              lumvar::log::field("conn", conn ? fmt::format("Some({})", debug_text(*conn)) : std::string("None")),
              lumvar::log::field("error", error.text()));
  {
    std::unique_lock lock(mutex);
    ++revision;
    // The emptiness check matters if the limit were zero: pop_front() on an empty deque is
    // undefined.
    if (errors.size() >= kErrorLimit && !errors.empty()) errors.pop_front();
    errors.push_back(EngineErrorRecord{std::move(error), conn, std::chrono::steady_clock::now(),
                                       std::chrono::system_clock::now(), sub});
  }
  notify();
}

// Revisions must not decrease from call to call, since since() searches by bisection. Dropping a
// change of revision 7 moves `complete_from` to 8: a reader asking from 7 can no longer be told
// everything.
void TreeChanges::note(std::uint64_t revision, const NodeId& node, bool reset) {
  changes.push_back({revision, node, reset});
  while (changes.size() > kLimit) {
    complete_from = std::max(complete_from, changes.front().revision + 1);
    changes.pop_front();
  }
}

void TreeChanges::start_anew(std::uint64_t revision) {
  changes.clear();
  complete_from = revision;
}

// The tree revision strictly rises and reaches at least `floor`: 5 with a floor of 9 becomes 9,
// with a floor of 3 it becomes 6. The old nodes are handed back, so the caller chooses when that
// map is destroyed.
std::unordered_map<NodeId, TreeNode, opc_core::NodeIdHasher> ConnectionRecord::start_tree_anew(std::uint64_t floor) {
  tree_revision = std::max(tree_revision + 1, floor);
  tree_started = tree_revision;
  tree_changes.start_anew(tree_revision);
  return std::exchange(nodes, {});
}

// The range includes `revision` itself: with changes 4, 6 and 9, asking from 5 gives 6 and 9. No
// value means the log does not reach back that far, while an empty range means nothing changed.
// The iterators last only until the log is next modified.
std::optional<std::pair<std::deque<TreeChanges::Change>::const_iterator, std::deque<TreeChanges::Change>::const_iterator>>
TreeChanges::since(std::uint64_t revision) const {
  if (revision < complete_from) return std::nullopt;
  const auto first = std::partition_point(changes.begin(), changes.end(),
                                          [&](const Change& c) { return c.revision < revision; });
  return std::pair{first, changes.end()};
}

const ConnectionRecord* EngineShared::find_record(ConnId conn) const {
  for (const auto& r : records) {
    if (r.conn == conn) return &r;
  }
  return nullptr;
}
ConnectionRecord* EngineShared::find_record(ConnId conn) {
  for (auto& r : records) {
    if (r.conn == conn) return &r;
  }
  return nullptr;
}

// `change` runs under the exclusive lock, so it must not take `mutex` or call something that does,
// such as push_error(). For an unknown connection it is not called, though the revision still
// rises.
void EngineShared::update_record(ConnId conn, const std::function<void(ConnectionRecord&)>& change) {
  {
    std::unique_lock lock(mutex);
    ++revision;
    if (auto* r = find_record(conn)) {
      change(*r);
      r->revision = revision;
    }
  }
  notify();
}

asio::awaitable<void> EngineShared::run_wake_task(std::function<void()> repaint) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<std::chrono::steady_clock::time_point> last;
  while (true) {
    if (!wake_permit_) co_await wake_.async_wait(asio::use_awaitable);
    wake_permit_ = false;
    if (!changed.load()) {
      // A change marked before the clear is seen by the second look; one after it posts again.
      wake_posted_.exchange(false);
      if (!changed.load()) continue;
    }
    auto now = std::chrono::steady_clock::now();
    // Repaints start at least 16 ms apart: after one at 95 ms, a change at 100 ms waits until 111
    // ms and shares that repaint with whatever else arrives meanwhile. The first change is not
    // delayed.
    auto deadline = last ? std::max(now, *last + std::chrono::milliseconds(16)) : now;
    if (deadline > now) {
      timer.expires_at(deadline);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Read-modify-writes: a change another thread marked, whose post this takes the place of,
    // is seen by the repaint below.
    wake_posted_.exchange(false);
    changed.exchange(false);
    last = std::chrono::steady_clock::now();
    // Comes after both clears, so a change made during the repaint marks `changed` again and leads
    // to another round.
    if (repaint) repaint();
  }
}

// A command that carries a request also gets a Failed answer, so that its waiter ends now instead
// of running out its budget. The message is copied there and moved only in the last use.
void fail_command(EngineShared& shared, ConnId conn, const Command& command, std::string_view reason) {
  auto message = fmt::format("{}: {}", reason, display(conn));
  if (auto request = command_request(command)) {
    shared.store_answer(*request, conn, answer::Failed{StackError::of(message)});
  }
  shared.push_error(conn, StackError::of(std::move(message)));
}

}  // namespace opc_engine
