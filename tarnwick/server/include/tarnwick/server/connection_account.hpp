#pragma once
// What one connection owes its peer, in bytes: the answers queued for the socket, what each
// running task holds and may answer, and what its parked Publish requests keep. Past the bound
// the connection reads no further request until it owes less.

#include <cstddef>
#include <cstdint>
#include <set>

#include "lumvar/async/wait_queue.hpp"

namespace tarnwick_server {

class ConnectionAccount {
 public:
  // `bound`: what the connection may owe before its reading waits (0: no bound).
  // `decoded_ratio`: what a request holds once decoded, per byte it came in.
  ConnectionAccount(std::size_t bound, std::uint64_t decoded_ratio) : bound_(bound), decoded_ratio_(decoded_ratio) {}

  std::size_t bound() const { return bound_; }

  // What a task holds while it runs: the largest answer it may give (the smaller of the channel's
  // message bound and what its service says it may answer, a page for the services that page,
  // 0 meaning none; with neither, the whole bound) and its request, which takes several times its
  // bytes once decoded. A peer that asks for small answers still pays for the large requests it
  // leaves running.
  std::size_t task_charge(std::size_t message_bound, std::size_t answer_bound, std::size_t request_bytes) const;

  void task_started(std::size_t charge);
  void task_ended(std::size_t charge);
  void parked(std::size_t bytes);
  void unparked(std::size_t bytes);

  // Everything owed, `unsent` being what waits for the socket. The largest running task is left
  // out: a task that waits (a long history read, a method) must not hold up the requests behind
  // it, so one such task runs beside what the bound allows.
  std::size_t owed(std::size_t unsent) const {
    const std::size_t largest = running_charges_.empty() ? 0 : *running_charges_.rbegin();
    return unsent + running_bytes_ - largest + parked_bytes_;
  }
  bool too_much(std::size_t unsent) const { return bound_ != 0 && owed(unsent) > bound_; }

  // Woken whenever the account may have grown past the bound or shrunk.
  lumvar::async::WaitQueue& changed() { return changed_; }
  void notify() { changed_.notify_all(); }

 private:
  std::size_t bound_ = 0;
  std::uint64_t decoded_ratio_ = 0;
  std::size_t running_bytes_ = 0;
  std::multiset<std::size_t> running_charges_;  // of the tasks still running, for the largest
  std::size_t parked_bytes_ = 0;
  lumvar::async::WaitQueue changed_;
};

}  // namespace tarnwick_server
