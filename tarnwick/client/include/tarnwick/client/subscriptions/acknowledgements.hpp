#pragma once
// The acknowledgements a session owes the server: each delivered notification
// message is acknowledged by exactly one later Publish. A Publish takes the whole
// list when it is built; if it fails, its acknowledgements go back behind the
// ones that arrived meanwhile, so none is lost and none is sent twice.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tarnwick/types/status_code.hpp"

namespace tarnwick_client {

struct Acknowledgement {
  std::uint32_t subscription_id = 0;
  std::uint32_t sequence_number = 0;
  friend bool operator==(const Acknowledgement&, const Acknowledgement&) = default;
};

class AcknowledgementQueue {
 public:
  // Takes every pending acknowledgement out; the queue is left empty.
  std::vector<Acknowledgement> take() { return std::exchange(pending_, {}); }

  // Puts back what a failed Publish had taken, after what arrived since.
  void put_back(std::vector<Acknowledgement> taken) {
    if (pending_.empty()) {
      pending_ = std::move(taken);
      return;
    }
    pending_.insert(pending_.end(), taken.begin(), taken.end());
  }

  void push(Acknowledgement ack) { pending_.push_back(ack); }
  // Forgets every pending acknowledgement (they belonged to a server session that is gone).
  void clear() { pending_.clear(); }

  const std::vector<Acknowledgement>& pending() const { return pending_; }
  bool empty() const { return pending_.empty(); }

 private:
  std::vector<Acknowledgement> pending_;
};

struct RejectedAcknowledgement {
  Acknowledgement ack;
  tarnwick_types::StatusCode status;
};

// The acknowledgements the server refused for a reason worth a warning: every
// result that is not Good, except BadSequenceNumberUnknown (the message was
// already gone, which is harmless). Results pair with the sent list by position.
inline std::vector<RejectedAcknowledgement> rejected_acknowledgements(
    std::span<const Acknowledgement> sent, std::span<const tarnwick_types::StatusCode> results) {
  std::vector<RejectedAcknowledgement> out;
  std::size_t n = sent.size() < results.size() ? sent.size() : results.size();
  for (std::size_t i = 0; i < n; ++i) {
    tarnwick_types::StatusCode r = results[i];
    if (r.is_good()) continue;
    if (r.sub_code() == tarnwick_types::StatusCode::BadSequenceNumberUnknown) continue;
    out.push_back({sent[i], r});
  }
  return out;
}

}  // namespace tarnwick_client
