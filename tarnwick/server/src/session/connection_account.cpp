/*
 * Totals the bytes that running tasks and parked requests hold, and notifies after changes.
 */
#include "tarnwick/server/connection_account.hpp"

namespace tarnwick_server {

std::size_t ConnectionAccount::task_charge(std::size_t message_bound, std::size_t answer_bound,
                                           std::size_t request_bytes) const {
  std::size_t answer = message_bound;
  // Zero means no bound given: 800 and 0 yield 800, 800 and 500 yield 500.
  if (answer_bound != 0 && (answer == 0 || answer_bound < answer)) answer = answer_bound;
  if (answer == 0) answer = bound_;
  return answer + decoded_ratio_ * request_bytes;
}

void ConnectionAccount::task_started(std::size_t charge) {
  running_bytes_ += charge;
  if (charge != 0) running_charges_.insert(charge);
  notify();
}

void ConnectionAccount::task_ended(std::size_t charge) {
  if (charge == 0) return;
  running_bytes_ -= charge;
  // The charge must match an earlier task_started, or erase would receive end().
  running_charges_.erase(running_charges_.find(charge));
  notify();
}

void ConnectionAccount::parked(std::size_t bytes) {
  parked_bytes_ += bytes;
  notify();
}

void ConnectionAccount::unparked(std::size_t bytes) {
  // Takes the same count as parked did, or the total drifts.
  parked_bytes_ -= bytes;
  notify();
}

}  // namespace tarnwick_server
