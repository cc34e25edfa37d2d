#pragma once
// A subscription's notification handler: sequence tracking, the merge, and the
// queue of missing sequence numbers that its republish task fetches again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "lumvar/async/wait_queue.hpp"
#include "subscriptions/glue.hpp"

namespace opc_engine::detail {

inline constexpr std::size_t kRepublishQueueCapacity = 256;
inline constexpr std::uint32_t kMaxMissingPerMessage = 64;

// A subscription the server lost and refused to make again is asked again after pauses that
// double from 2 s up to 30 s, the longest pause the session's own reconnects default to: at most
// six tries in any minute, the 9th some 150 s after the first, so a server refusing for two
// minutes while it is at its limit gets it back. After this many refusals in a row (some 8
// minutes of them) it is Failed with the server's answer.
inline constexpr std::uint32_t kRecreationAsks = 20;
inline constexpr std::chrono::seconds kRecreationAskPause{2};
inline constexpr std::chrono::seconds kRecreationAskLongest{30};
// The pause after the `failures`-th refusal in a row (the first: 1).
std::chrono::seconds recreation_ask_pause(std::uint32_t failures);
// When a subscription refused `failures` times in a row is asked again, counted from `now`; none
// once the tries are spent. Data and event subscriptions alike.
std::optional<std::chrono::steady_clock::time_point> next_recreation_ask(std::uint32_t failures,
                                                                         std::chrono::steady_clock::time_point now);

// How often a subscription the server keeps losing is made again: at once the first time, then
// after pauses that double from kRecreationPause, until it was made again kRecreationTries times
// without a word from the server in between; a server that drops each subscription it makes would
// otherwise be asked for one for ever. Data and event subscriptions alike.
inline constexpr std::uint32_t kRecreationTries = 3;
inline constexpr std::chrono::seconds kRecreationPause{2};
class RecreationPace {
 public:
  // The server sent something for it: it keeps what it is made with.
  void heard() { unheard_ = 0; }
  // It was made again.
  void made() { ++unheard_; }
  std::uint32_t unheard() const { return unheard_.load(); }
  // Whether it may be made again at `now`; if so, the next try waits for the pause now due.
  bool take_try(std::chrono::steady_clock::time_point now);

 private:
  std::atomic<std::uint32_t> unheard_{0};
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> next_;  // under mutex_
};

// The number after `n`: numbers wrap at 2^32, and 0 is never a message's.
constexpr std::uint32_t next_sequence_number(std::uint32_t n) { return n == 0xFFFFFFFFU ? 1 : n + 1; }

// Which notification messages of one subscription are still to apply, whichever answer brings
// them: a Publish, the Republish that fills a gap, or the Republish of a silent subscription's
// probe. A server that comes back after a stall answers the Publish it holds and the probe's
// Republish with the same message, and an answer late behind the ones after it arrives after its
// number was fetched again: each message is applied once, by the answer that brings it first.
//
// Every number before the next one expected has been applied or given up as lost, save those a gap
// left to be fetched again, awaited until their fetch settles: those are all it keeps, bounded by
// what is fetched again. Data and event subscriptions alike; not locked (its notifier's lock
// guards it).
class SequenceWindow {
 public:
  // Numbers awaited at once at most: as many as the Republish queue holds.
  static constexpr std::size_t kAwaitedLimit = kRepublishQueueCapacity;
  // How far behind the next expected number a message may be and still be one the client had, or
  // awaits: a few times what it fetches again.
  static constexpr std::uint32_t kRepeatHorizon = 4 * kAwaitedLimit;
  enum class Verdict : std::uint8_t {
    New,     // the next expected, or after it
    Fills,   // an awaited number: it takes its place, and its fetch's answer is dropped
    Repeat,  // neither expected nor awaited: applied already, or given up; dropped
  };
  struct Step {
    Verdict verdict = Verdict::New;
    std::vector<std::uint32_t> missing;  // awaited from now on, ascending, at most kMaxMissingPerMessage
    std::uint32_t given_up = 0;          // skipped beyond those, not awaited
  };
  // A message as a Publish, or the probe's Republish, brings it. `carries`: it has a number of its
  // own; a keep-alive names the next number, is never a repeat, and one behind tells nothing.
  // `fetch`: the numbers it finds skipped are fetched again; else they are passed over untold.
  Step arrived(std::uint32_t sequence_number, bool carries, bool fetch = true);
  // The fetch of a skipped number ended, with its message or without: true when its place still
  // waited for it (the fetch's answer then fills it); it waits no more.
  bool settle(std::uint32_t sequence_number);
  bool awaits(std::uint32_t sequence_number) const { return awaited_.contains(sequence_number); }
  // Nothing skipped is fetched any more (counted lost by the caller).
  void give_up_all() { awaited_.clear(); }
  std::optional<std::uint32_t> next_expected() const { return next_; }
  // The subscription was made anew: its numbers start again, and nothing of the old one waits.
  void restart();

 private:
  std::optional<std::uint32_t> next_;
  std::unordered_set<std::uint32_t> awaited_;
};

// Shared by the notifier (which offers numbers) and the republish task (which
// takes them). The wake-up is for the connection's thread only.
class RepublishQueue {
 public:
  enum class Offer : std::uint8_t { Queued, AlreadyPending, Full, Closed };
  Offer offer(std::uint32_t sequence_number);
  std::optional<std::uint32_t> take();
  // The number's fetch has ended, whatever its outcome.
  void done(std::uint32_t sequence_number);
  // Throws away every waiting number and forgets every pending one; how many were waiting.
  std::size_t discard_all();
  // Either end has gone: the receiving task (later offers are refused) or the notifier
  // (the task ends once it finds nothing left to take).
  void close();
  bool closed() const;
  lumvar::async::WaitQueue& wake() { return wake_; }
  std::size_t waiting() const;
  bool pending(std::uint32_t n) const;
  // The subscription went silent: the task asks the server what became of it, by a Republish
  // of `from` (the next number expected; none before the first message).
  void ask_probe(std::optional<std::uint32_t> from);
  // The probe asked for since the last take, if any.
  std::optional<std::optional<std::uint32_t>> take_probe();
  bool probe_asked() const;
  // The subscription waits to be made again: the task asks the server at `at` (a later ask
  // replaces an earlier one). Dropped once it is made again by other means.
  void ask_remake(std::chrono::steady_clock::time_point at);
  void drop_remake();
  std::optional<std::chrono::steady_clock::time_point> remake_at() const;
  // True, and the ask forgotten, when one is due at `now`.
  bool take_remake(std::chrono::steady_clock::time_point now);

 private:
  mutable std::mutex mutex_;
  std::optional<std::optional<std::uint32_t>> probe_;
  std::optional<std::chrono::steady_clock::time_point> remake_;
  std::deque<std::uint32_t> channel_;
  std::unordered_set<std::uint32_t> pending_;
  bool closed_ = false;
  lumvar::async::WaitQueue wake_;
};

// Adds `n` given-up numbers to the subscription's `unfetched_count` and wakes the GUI.
void count_unfetched(EngineShared& shared, ConnId conn, SubId sub, std::uint32_t n);

// Offers the missing numbers (ascending) of one message; those that cannot be
// queued are counted, and returned. `given_up` more were lost beyond the per-message window.
std::vector<std::uint32_t> queue_missing(EngineShared& shared, RepublishQueue& queue, ConnId conn, SubId sub,
                                         std::span<const std::uint32_t> missing, std::uint32_t given_up);

class SubscriptionNotifier final : public NotificationHandler {
 public:
  SubscriptionNotifier(std::shared_ptr<EngineShared> shared, std::shared_ptr<RepublishQueue> queue, ConnId conn,
                       SubId sub, std::chrono::nanoseconds window)
      : shared_(std::move(shared)), queue_(std::move(queue)), conn_(conn), sub_(sub), window_(window) {}
  SubscriptionNotifier(const SubscriptionNotifier&) = delete;
  SubscriptionNotifier& operator=(const SubscriptionNotifier&) = delete;
  ~SubscriptionNotifier() override;

  void on_data_change(EngineNotification n) override;
  // A data subscription carries no event items.
  void on_events(std::uint32_t, EventBatch) override {}
  // Marks the subscription silent and asks the republish task to probe it.
  void on_silence(std::chrono::nanoseconds silent_for) override;

  // A message the probe of the silent subscription fetched by Republish: applied as a Publish
  // answer would be, unless that answer brought it first.
  void probed(EngineNotification n);
  std::optional<std::uint32_t> next_expected() const;
  // Whether a gap's number is still to be fetched: not once its late Publish answer filled it.
  bool awaits(std::uint32_t sequence_number) const;
  // The fetch of a gap's number ended: true when the message it brought is to be applied.
  bool settle(std::uint32_t sequence_number);
  // The numbers waiting to be fetched were given up (and counted so).
  void give_up_awaited();
  // The server made the subscription anew: its numbers start again.
  void restart();
  // The session made it again after the server lost it: what it missed is marked lost.
  void on_recreated() override;
  // The session could not make it again: marked in the records, and asked again after the
  // next pause while refusals remain (the subscription waits), else Failed with the server's
  // answer. Yields whether it waits.
  bool on_recreation_failed(const StackError& why) override;
  // Refusals in a row since it was last made.
  std::uint32_t recreation_failures() const { return recreation_failures_.load(); }
  SubId sub() const { return sub_; }

  RecreationPace& pace() { return pace_; }

  // Who makes on the server what was kept for the subscription while the server held none of it
  // (its subscription task), told each time the session holds it again; on the connection's thread.
  void on_held_again(std::function<void()> told) { held_again_ = std::move(told); }
  void held_again() const {
    suspected_ = false;
    if (held_again_) held_again_();
  }
  // The server answered a command on it as one it does not hold, before the engine found out that
  // it let it go: it is asked after as a silent one is, and counts as not held until the answer
  // (held again, or still held after all).
  void suspect_lost();
  bool suspected() const { return suspected_.load(); }

 private:
  // A Publish answer, or the probe's Republish answer: applied unless its number was already.
  void take(EngineNotification n, bool republished);

  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<RepublishQueue> queue_;
  ConnId conn_;
  SubId sub_;
  std::chrono::nanoseconds window_;
  mutable std::mutex sequence_mutex_;
  SequenceWindow numbers_;
  std::atomic<bool> silent_{false};
  RecreationPace pace_;
  std::atomic<std::uint32_t> recreation_failures_{0};
  // Cleared by held_again, which a const view of the notifier may call (the session's handler is).
  mutable std::atomic<bool> suspected_{false};
  std::function<void()> held_again_;
};

}  // namespace opc_engine::detail
